--TEST--
log mode: every call runs and each verdict of the example rules is logged
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=log
orvo.log={PWD}/ext_log.log
--FILE--
<?php
require __DIR__ . '/lib.inc';
orvo_cases();
echo "-- after the cases\n";
orvo_print_log(__DIR__ . '/ext_log.log');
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
TIME | WWW/wp-content/uploads/2026/12/avatar.php | system | 1007 | Any exec-class call in a script of the upload directory | would-block
TIME | WWW/wp-content/plugins/slider/slider.php | include | 2010 | Include of a file marked as malware | would-block
TIME | WORK/lib.inc | exec | 1001 | Command execution right after an obfuscated decode | would-block
TIME | WORK/lib.inc | eval | 1002 | Eval of decoded data | would-block
mode => log
rules file => WORK/root/.rules
rules form => rules image
signature => 0x20261220
rules => 34
