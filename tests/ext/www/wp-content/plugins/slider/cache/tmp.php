<?php
echo "marked file runs\n";
