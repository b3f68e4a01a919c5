<?php
echo "index runs\n";
