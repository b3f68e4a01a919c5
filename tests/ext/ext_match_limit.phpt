--TEST--
orvo.match_limit bounds every expression run: at one step and one level the examples' rules 1007 and 1002 (regular expressions on the script and the history) are cut and miss, the cuts counted in phpinfo
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=log
orvo.match_limit=1
orvo.match_limit_recursion=1
orvo.log={PWD}/ext_match_limit.log
--FILE--
<?php
require __DIR__ . '/lib.inc';
orvo_cases();
echo "-- log\n";
orvo_print_log(__DIR__ . '/ext_match_limit.log');
ob_start();
phpinfo(INFO_MODULES);
$info = html_entity_decode(strip_tags(str_replace('</td><td', "</td> => <td", ob_get_clean())));
preg_match('/^expression runs cut by the match bound => (\d+)/m', $info, $m);
echo "cut runs: ", ((int)$m[1]) > 0 ? "some" : "none", "\n";
preg_match('/^orvo.match_limit => (\S+)/m', $info, $m);
echo "orvo.match_limit => $m[1]\n";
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
-- log
TIME | WWW/wp-content/plugins/slider/slider.php | include | 2010 | Include of a file marked as malware | would-block
TIME | WORK/lib.inc | exec | 1001 | Command execution right after an obfuscated decode | would-block
cut runs: some
orvo.match_limit => 1
