<?php
// A worker that loads and judges while a second process republishes the
// rules image between two source sets: every load gives a whole image, and
// every verdict is that of set A or of set B, the one whose signature the
// loaded image carries.
declare(strict_types=1);

require __DIR__ . '/lib.php';

$root = T::tempDir();
$site = T::tempDir();
$srcA = T::tempDir();
$srcB = T::tempDir();
mkdir("$site/wp-content/uploads", 0777, true);

// Set B: another signature, and rule 2001 only logs.
$yaml = file_get_contents(T::env('EXAMPLES_DIR') . '/rules.yaml');
$yamlB = preg_replace('/^signs: 0x20261220$/m', 'signs: 0x20261221', $yaml, 1, $n1);
$yamlB = preg_replace('/(\n      id: 2001\n(?:      [a-z_]+: .*\n)*?      action: )BLOCK/', '${1}LOG', $yamlB, 1, $n2);
if ($n1 !== 1 || $n2 !== 1) {
    fwrite(STDERR, "examples/rules.yaml changed: set B cannot be made from it (signs $n1, rule 2001 $n2)\n");
    exit(1);
}
T::copyExamples($srcA);
T::copyExamples($srcB, ['rules.yaml' => $yamlB]);
T::publishExamples($root);

// Calls whose verdicts tell the sets apart (the first) or not (the rest).
$calls = [
    ["$site/blog.php", 'file_put_contents', ["$site/cache.php", "<?php echo 1;\n"]],
    ["$site/wp-content/uploads/x.php", 'system', ['id']],
    ["$site/blog.php", 'include', ["$site/wp-content/uploads/a.php"]],
];
$judge = static function (Orvo\Orvo $o) use ($calls): array {
    $out = [$o->signature()];
    foreach ($calls as [$script, $fn, $params]) {
        $o->requestStart($script);
        $v = $o->call($fn, $params);
        $out[] = [$v->ruleId, $v->block, $v->action, $v->description];
    }
    return $out;
};

// The verdicts of each set, from its own binfile.
$o = T::client($root);
$expected = [];
foreach (['A' => $srcA, 'B' => $srcB] as $set => $src) {
    T::tool(['mkbin'], $src);
    T::same(Orvo\Orvo::LOAD_OK, $o->load("$src/.rules"), "load of set $set");
    $expected[$set] = $judge($o);
}
T::same(0x20261220, $expected['A'][0], 'signature of set A');
T::same(0x20261221, $expected['B'][0], 'signature of set B');
T::same([2001, 1, 1], array_slice($expected['A'][1], 0, 3), 'set A blocks the PHP file write');
T::same([2001, 0, 0], array_slice($expected['B'][1], 0, 3), 'set B only logs it');
T::same(array_slice($expected['A'], 2), array_slice($expected['B'], 2), 'the other verdicts agree');

$rounds = 40;
$publisher = proc_open([PHP_BINARY, '-d', 'ffi.enable=1', __DIR__ . '/republish_worker.php', $root, $srcA, $srcB, (string)$rounds],
    [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
stream_set_blocking($pipes[1], false);
stream_set_blocking($pipes[2], false);
$seen = ['A' => 0, 'B' => 0];
$loads = 0;
$bad = 0;
$publisherOut = '';
$status = null;
while (true) {
    // Only the first status that sees the end carries the exit code.
    $st = proc_get_status($publisher);
    $running = $st['running'];
    if (!$running) $status = $st['exitcode'];
    $rc = $o->load();
    $loads++;
    if ($rc !== Orvo\Orvo::LOAD_OK) {
        $bad++;
        T::same(Orvo\Orvo::LOAD_OK, $rc, "load $loads while republishing");
    } else {
        $got = $judge($o);
        $set = array_search($got, $expected, true);
        if ($set === false) {
            $bad++;
            T::check(false, "load $loads: verdicts of neither set: " . json_encode($got));
        } else {
            $seen[$set]++;
        }
    }
    $publisherOut .= stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    if (!$running || $bad > 10) break;
}
stream_set_blocking($pipes[1], true);
stream_set_blocking($pipes[2], true);
$publisherOut .= stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
fclose($pipes[1]);
fclose($pipes[2]);
$closed = proc_close($publisher);
$status ??= $closed;
T::check($status === 0 || $bad > 10, "the publisher ran through (status $status): $publisherOut");
T::check(str_contains($publisherOut, "published $rounds rounds"), "the publisher finished: $publisherOut");
// Loads spread over the rounds: both sets must have been judged, or the
// test showed nothing about replacement.
T::check($seen['A'] > 0 && $seen['B'] > 0, "both sets loaded while republishing: " . json_encode($seen));
printf("%d loads while republishing: set A %d, set B %d\n", $loads, $seen['A'], $seen['B']);

// Once the publisher is done, the last round's set is what loads (round i
// publishes B when i is even).
T::same(Orvo\Orvo::LOAD_OK, $o->load(), 'load after republishing');
$last = ($rounds - 1) % 2 === 0 ? 'B' : 'A';
T::same($expected[$last], $judge($o), "set $last after the last round");

T::finish();
