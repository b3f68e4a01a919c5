--TEST--
block mode: the bytes after a NUL in a parameter are judged as PHP writes them
--SKIPIF--
<?php if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded'); ?>
--INI--
orvo.mode=block
--FILE--
<?php
// A web shell marker behind a leading NUL: PHP writes every byte, so the
// content check must see them too.
$dir = getenv('ORVO_WORK');
foreach (["\0<?php eval(\$_GET['x']);", "<?php /*\0*/ eval(\$_GET['x']);", "plain text\0"] as $i => $content) {
    try {
        file_put_contents("$dir/out$i.txt", $content);
        echo "$i written\n";
    } catch (Error $e) {
        echo "$i ", $e->getMessage(), "\n";
    }
}
?>
--EXPECT--
0 orvo: file_put_contents() blocked by rule 2003: Web shell markers written to a file
1 orvo: file_put_contents() blocked by rule 2003: Web shell markers written to a file
2 written
