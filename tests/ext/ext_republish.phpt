--TEST--
republish: a long-running server takes newly published rules at its next request and keeps them when a damaged image follows
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=off
--FILE--
<?php
require __DIR__ . '/lib.inc';
$work = orvo_env('ORVO_WORK');
$root = "$work/live-root";
$docroot = "$work/docroot";
$log = "$work/republish.log";
mkdir($root);
mkdir($docroot);
touch("$root/.orvo-lock");
file_put_contents("$docroot/index.php", <<<'PHP'
<?php
ob_start();
phpinfo(INFO_MODULES);
preg_match('/signature\s*(?:<\/td><td[^>]*>)?\s*(0x[0-9a-f]+)/', ob_get_clean(), $m);
echo 'signature ', $m[1] ?? 'none', ': ';
try {
    system('echo exec ran');
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// fputs() counts in the history as the fwrite() it aliases while the
// rules hook fwrite, and not at all once they do not.
$fh = fopen('php://memory', 'w');
base64_decode('ZWNobw==');
fputs($fh, 'x');
try {
    exec('echo chain ran', $out);
    echo '  ', $out[0], "\n";
} catch (Error $e) {
    echo '  ', $e->getMessage(), "\n";
}
PHP);

// Rule set 2 blocks every exec, not only those of the upload directory,
// and hooks no fwrite.
orvo_compile_examples("$work/set1");
orvo_compile_examples("$work/set2", ['signs: 0x20261220' => 'signs: 0x20261221',
    'script_ext: "r:/uploads/.*\\\\.php$"' => 'script_ext: "r:\\\\.php$"', 'fopen, fwrite,' => 'fopen,'],
    ['params_pattern_list' => ["fwrite: rce_patterns_list\n" => '']]);
mkdir("$work/damaged");
// Anywhere in the binfile's content its CRC tells the damage. A dumpfile
// carries no checksum, and damage in bytes no load looks at (a study
// block, a text) leaves it sound: its damage goes over the region header
// behind its own 32-byte header, which every load reads first.
foreach (['.rules' => null, '.rulesdump' => 32] as $f => $at) {
    $bytes = file_get_contents("$work/set1/$f");
    $at ??= intdiv(strlen($bytes), 2);
    file_put_contents("$work/damaged/$f", substr($bytes, 0, $at) . str_repeat("\xA5", 64) . substr($bytes, $at + 64));
}

// Publishing renames the files into place, binfile first, as make-storage does.
function publish(string $from, string $root): void
{
    foreach (['.rules', '.rulesdump'] as $f) {
        copy("$from/$f", "$root/$f.tmp");
        rename("$root/$f.tmp", "$root/$f");
    }
    // Past the runtime's interval for looking at every file again.
    usleep(1200000);
}

$sock = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($sock, false), ':'), 1);
fclose($sock);
$server = proc_open(array_merge([PHP_BINARY], orvo_child_ini($root, 'block', $log), ['-S', "127.0.0.1:$port", '-t', $docroot]),
    [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', "$work/server.err", 'w']], $pipes);
$get = function () use ($port): string {
    for ($i = 0; $i < 100; $i++) {
        $body = @file_get_contents("http://127.0.0.1:$port/index.php");
        if ($body !== false) return rtrim($body);
        usleep(50000);
    }
    return 'no answer';
};
echo "nothing published: ", $get(), "\n";
echo "again: ", $get(), "\n";
publish("$work/set1", $root);
echo "rule set 1: ", $get(), "\n";
publish("$work/set2", $root);
echo "rule set 2: ", $get(), "\n";
publish("$work/damaged", $root);
echo "damaged image: ", $get(), "\n";
proc_terminate($server);
proc_close($server);
orvo_print_log($log);
?>
--EXPECTF--
nothing published: signature none: exec ran
  chain ran
again: signature none: exec ran
  chain ran
rule set 1: signature 0x20261220: exec ran
  chain ran
rule set 2: signature 0x20261221: orvo: system() blocked by rule 1007: Any exec-class call in a script of the upload directory
  orvo: exec() blocked by rule 1001: Command execution right after an obfuscated decode
damaged image: signature 0x20261221: orvo: system() blocked by rule 1007: Any exec-class call in a script of the upload directory
  orvo: exec() blocked by rule 1001: Command execution right after an obfuscated decode
TIME | - | - | 0 | no rules loaded under WORK/live-root (load result %d); nothing is judged | none
TIME | - | - | 0 | rules loaded from WORK/live-root/.rules, signature 0x20261220 | none
TIME | - | - | 0 | rules loaded from WORK/live-root/.rules, signature 0x20261221 | none
TIME | WORK/docroot/index.php | system | 1007 | Any exec-class call in a script of the upload directory | block
TIME | WORK/docroot/index.php | exec | 1001 | Command execution right after an obfuscated decode | block
TIME | - | - | 0 | newer rules under WORK/live-root could not be loaded (result %i); the rules in use stay | none
TIME | WORK/docroot/index.php | system | 1007 | Any exec-class call in a script of the upload directory | block
TIME | WORK/docroot/index.php | exec | 1001 | Command execution right after an obfuscated decode | block
