--TEST--
aliases: fputs() and gzwrite() are judged as the fwrite() the rules name, highlight_file() as show_source(), verdict, parameters and history letter alike
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=off
--FILE--
<?php
require __DIR__ . '/lib.inc';
$work = orvo_env('ORVO_WORK');
// The examples, with the web shell rule (2003) on fwrite too, whose
// second parameter is the content as well.
$root = "$work/alias-root";
orvo_compile_examples($root, ["funcname: \"file_put_contents\"\n      file_op_content:" =>
    "funcname: \"file_put_contents, fwrite\"\n      file_op_content:"]);
$site = "$work/alias-site";
mkdir($site);
file_put_contents("$site/wp-config.php", "<?php define('DB_PASSWORD', 'x');\n");
file_put_contents("$site/index.php", <<<'PHP'
<?php
$fh = fopen(__DIR__ . '/out.txt', 'w');
$shell = '<?php system($_GET["c"]);';
$chain = function (string $write) use ($fh) {
    base64_decode('ZWNobyBydW4=');
    $write($fh, 'x');
    exec('echo exec ran', $out);
    echo $out[0], "\n";
};
$cases = [
    'fwrite of a web shell' => fn() => fwrite($fh, $shell),
    'fputs of a web shell' => fn() => fputs($fh, $shell),
    // zlib's alias of fwrite, from another module.
    'gzwrite of a web shell' => fn() => gzwrite($fh, $shell),
    'show_source of the configuration' => fn() => show_source(__DIR__ . '/wp-config.php', true),
    'highlight_file of the configuration' => fn() => highlight_file(__DIR__ . '/wp-config.php', true),
    // The write between the decode and the exec keeps rule 1001 off.
    'decode, fwrite, exec' => fn() => $chain('fwrite'),
    'decode, fputs, exec' => fn() => $chain('fputs'),
];
foreach ($cases as $name => $case) {
    try {
        $r = $case();
        echo "$name: ", $r === null ? 'ran' : 'returned ' . gettype($r), "\n";
    } catch (Error $e) {
        echo "$name: ", $e->getMessage(), "\n";
    }
}
PHP);
[$rc, $out, $err] = orvo_run(array_merge([PHP_BINARY], orvo_child_ini($root, 'block', "$work/alias.log"),
    ["$site/index.php"]));
echo "exit $rc\n", $out, $err;
orvo_print_log("$work/alias.log");
?>
--EXPECT--
exit 0
fwrite of a web shell: orvo: fwrite() blocked by rule 2003: Web shell markers written to a file
fputs of a web shell: orvo: fwrite() blocked by rule 2003: Web shell markers written to a file
gzwrite of a web shell: orvo: fwrite() blocked by rule 2003: Web shell markers written to a file
show_source of the configuration: returned string
highlight_file of the configuration: returned string
exec ran
decode, fwrite, exec: ran
exec ran
decode, fputs, exec: ran
TIME | WORK/alias-site/index.php | fwrite | 2003 | Web shell markers written to a file | block
TIME | WORK/alias-site/index.php | fwrite | 2003 | Web shell markers written to a file | block
TIME | WORK/alias-site/index.php | fwrite | 2003 | Web shell markers written to a file | block
TIME | WORK/alias-site/index.php | show_source | 2008 | Source of the site configuration shown | log
TIME | WORK/alias-site/index.php | show_source | 2008 | Source of the site configuration shown | log
