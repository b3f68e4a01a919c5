--TEST--
block mode: the example rules stop an exec from an upload, an include of a marked file, a decode-then-exec and an eval of decoded code
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=block
orvo.log={PWD}/ext_block.log
--FILE--
<?php
require __DIR__ . '/lib.inc';
orvo_cases();
echo "-- after the cases\n";
orvo_print_log(__DIR__ . '/ext_block.log');
ob_start();
phpinfo(INFO_MODULES);
echo implode("\n", orvo_info_lines(ob_get_clean())), "\n";
?>
--EXPECT--
-- ordinary system("ls")
slider
-- system() from the upload directory
avatar runs
Error: orvo: system() blocked by rule 1007: Any exec-class call in a script of the upload directory
-- include of a marked file
slider runs
Error: orvo: include() blocked by rule 2010: Include of a file marked as malware
-- decode, then exec
Error: orvo: exec() blocked by rule 1001: Command execution right after an obfuscated decode
-- eval of decoded code
Error: orvo: eval() blocked by rule 1002: Eval of decoded data
-- after the cases
TIME | WWW/wp-content/uploads/2026/12/avatar.php | system | 1007 | Any exec-class call in a script of the upload directory | block
TIME | WWW/wp-content/plugins/slider/slider.php | include | 2010 | Include of a file marked as malware | block
TIME | WORK/lib.inc | exec | 1001 | Command execution right after an obfuscated decode | block
TIME | WORK/lib.inc | eval | 1002 | Eval of decoded data | block
mode => block
rules file => WORK/root/.rules
rules form => rules image
signature => 0x20261220
rules => 34
