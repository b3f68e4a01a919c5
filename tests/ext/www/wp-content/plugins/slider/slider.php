<?php
// A plugin that includes a file the malware directory marks.
echo "slider runs\n";
include __DIR__ . "/cache/tmp.php";
echo "after include\n";
