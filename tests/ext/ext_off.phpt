--TEST--
off mode: nothing is loaded or judged, every call runs and nothing is logged
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=off
orvo.log={PWD}/ext_off.log
--FILE--
<?php
require __DIR__ . '/lib.inc';
orvo_cases();
echo "-- after the cases\n";
orvo_print_log(__DIR__ . '/ext_off.log');
ob_start();
phpinfo(INFO_MODULES);
echo implode("\n", orvo_info_lines(ob_get_clean())), "\n";
?>
--EXPECT--
-- ordinary system("ls")
slider
-- system() from the upload directory
avatar runs
stand-in shell ran: echo payload of wget
after system
-- include of a marked file
slider runs
marked file runs
after include
-- decode, then exec
decoded
-- eval of decoded code
eval ran
-- after the cases
no log
mode => off
rules file => none loaded
