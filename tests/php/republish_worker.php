<?php
// php republish_worker.php ROOT SOURCES_A SOURCES_B ROUNDS
// The publisher of test_republish.php, in a process of its own: each round
// puts the next source set's files into the root and runs make-storage
// mkbin and mkdump there, which publish .rules and .rulesdump by rename.
declare(strict_types=1);

require __DIR__ . '/lib.php';

[$_, $root, $a, $b, $rounds] = $argv;
for ($i = 0; $i < (int)$rounds; $i++) {
    $src = $i % 2 === 0 ? $b : $a;
    // The sources only: a compiled image beside them must not be copied
    // over the published one, which only the tool's renames replace.
    foreach (scandir($src) as $e) {
        if ($e[0] !== '.' && is_file("$src/$e")) copy("$src/$e", "$root/$e");
    }
    T::tool(['mkbin'], $root);
    T::tool(['mkdump', '.rules', '.rulesdump'], $root);
}
echo "published $rounds rounds\n";
