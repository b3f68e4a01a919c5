<?php
// CALLS calls of trim(), which the example rules hook: nanoseconds per
// call (the loop's own cost included, as it is without the extension).
$calls = (int)($argv[1] ?? 1000000);
$s = " x ";
$start = hrtime(true);
for ($i = 0; $i < $calls; $i++) {
    trim($s);
}
printf("%.1f\n", (hrtime(true) - $start) / $calls);
