--TEST--
objects: a Stringable parameter or include operand is judged by the string the call uses, and a throwing __toString stops the call
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=block
--FILE--
<?php
require __DIR__ . '/lib.inc';
$work = orvo_env('ORVO_WORK') . '/out';
mkdir($work);
class Str
{
    public function __construct(private string $s) {}
    public function __toString(): string { return $this->s; }
}
$cases = [
    'file name' => fn() => file_put_contents(new Str("$work/shell.php"), 'x'),
    'content' => fn() => file_put_contents("$work/notes.txt", new Str('<?php eval($_GET["x"]);')),
    'include of a marked file' => fn() => include new Str(orvo_env('ORVO_WWW') . '/wp-content/plugins/slider/cache/tmp.php'),
    // The hooked trim() inside __toString must not stand in for the
    // parameters of the call being judged.
    'name from a hooked call' => fn() => file_put_contents(new class($work) {
        public function __construct(private string $dir) {}
        public function __toString(): string { return trim(" {$this->dir}/other.php "); }
    }, 'x'),
    'throwing __toString' => fn() => file_put_contents(new class {
        public function __toString(): string { throw new RuntimeException('no name'); }
    }, 'x'),
    'throwing include operand' => fn() => include new class {
        public function __toString(): string { throw new RuntimeException('no path'); }
    },
    'ordinary file' => fn() => file_put_contents(new Str("$work/page.html"), 'x'),
];
foreach ($cases as $name => $case) {
    try {
        $r = $case();
        echo "$name: ", var_export($r, true), "\n";
    } catch (Throwable $e) {
        echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
    }
}
echo 'written: ', implode(' ', array_map('basename', glob("$work/*"))), "\n";
?>
--EXPECT--
file name: Error: orvo: file_put_contents() blocked by rule 2001: PHP file written by a script
content: Error: orvo: file_put_contents() blocked by rule 2003: Web shell markers written to a file
include of a marked file: Error: orvo: include() blocked by rule 2010: Include of a file marked as malware
name from a hooked call: Error: orvo: file_put_contents() blocked by rule 2001: PHP file written by a script
throwing __toString: RuntimeException: no name
throwing include operand: RuntimeException: no path
ordinary file: 1
written: page.html
