<?php
// php ffi_layout.php ORVO_FFI_H LAYOUT_TXT LIBRARY
// The struct sizes and field offsets that PHP's FFI computes from the
// declarations file must be those the C compiler gave the real structs
// (LAYOUT_TXT, printed by check_ffi_decls.sh's program).
declare(strict_types=1);

[$_, $declFile, $layoutFile, $library] = $argv;
$ffi = FFI::cdef(file_get_contents($declFile), $library);

$failures = [];
$checked = 0;
foreach (file($layoutFile, FILE_IGNORE_NEW_LINES) as $line) {
    $w = explode(' ', $line);
    if ($w[0] === 'struct') {
        $got = FFI::sizeof($ffi->type($w[1]));
        if ($got !== (int)$w[2]) $failures[] = "$w[1]: FFI size $got, C size $w[2]";
        $checked++;
    } elseif ($w[0] === 'field') {
        $got = $ffi->type($w[1])->getStructFieldOffset($w[2]);
        if ($got !== (int)$w[3]) $failures[] = "$w[1].$w[2]: FFI offset $got, C offset $w[3]";
        $checked++;
    }
}
if ($checked === 0) $failures[] = "no layout lines in $layoutFile";
foreach ($failures as $f) fwrite(STDERR, "$f\n");
echo "layouts compared: $checked, differences: " . count($failures) . "\n";
exit($failures ? 1 : 0);
