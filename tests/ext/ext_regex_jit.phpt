--TEST--
orvo.regex_jit=1: the example rules' expressions run as machine code and give the verdicts of block mode without it
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=block
orvo.regex_jit=1
orvo.log={PWD}/ext_regex_jit.log
--FILE--
<?php
require __DIR__ . '/lib.inc';
function machine_code_row(): string
{
    ob_start();
    phpinfo(INFO_MODULES);
    $info = html_entity_decode(strip_tags(str_replace('</td><td', "</td> => <td", ob_get_clean())));
    preg_match('/^expressions run as machine code => (.*?)\s*$/m', $info, $m);
    return $m[1] ?? 'missing';
}
orvo_cases();
echo "-- after the cases\n";
orvo_print_log(__DIR__ . '/ext_regex_jit.log');
$after = machine_code_row();
echo "after the cases: ", preg_match('/^[1-9][0-9]* \([0-9]+ KiB\)$/', $after) ? 'some' : $after, "\n";
ob_start();
phpinfo(INFO_MODULES);
preg_match('/^orvo.regex_jit => (\S+)/m', strip_tags(str_replace('</td><td', "</td> => <td", ob_get_clean())), $m);
echo "orvo.regex_jit => $m[1]\n";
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
after the cases: some
orvo.regex_jit => 1
