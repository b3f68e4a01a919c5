<?php
// One request of an ordinary page: configuration and a template read,
// rows sorted and rendered, a cache entry written and read back, with
// about 50 calls of functions the rules hook (file reads, fopen/fwrite,
// trim, str_replace, base64_decode, rawurldecode) among the rest. Run by
// php-cgi -T N; nothing in it may be blocked.
$dir = getenv('ORVO_BENCH_DATA');
$hooked = 0;
$config = [];
foreach (file("$dir/config.ini") as $line) {          // 1 hooked
    $line = trim($line);                                // 20 hooked
    if ($line === '' || $line[0] === ';') continue;
    [$k, $v] = array_map('strtolower', explode('=', $line, 2));
    $config[$k] = $v;
}
$template = file_get_contents("$dir/page.tpl");        // 1 hooked
$rows = [];
for ($i = 0; $i < 200; $i++) {
    $rows[] = ['id' => $i, 'name' => sprintf('item-%03d', ($i * 37) % 200), 'price' => ($i * 7919) % 1000 / 10];
}
usort($rows, fn($a, $b) => $a['name'] <=> $b['name']);
$html = '';
foreach (array_slice($rows, 0, 20) as $row) {
    $html .= str_replace(['{id}', '{name}', '{price}'],  // 20 hooked
        [$row['id'], htmlspecialchars($row['name']), number_format($row['price'], 2)], $template);
}
$token = base64_decode(base64_encode(md5($html)));     // 1 hooked
$path = rawurldecode('%2Fpage%2Findex');               // 1 hooked
// The cache in memory: a file written and closed here would make the
// kernel's write-back, not PHP, the largest cost of the page.
$fp = fopen('php://memory', 'w+');                     // 1 hooked
fwrite($fp, $html);                                    // 1 hooked
rewind($fp);
$back = stream_get_contents($fp);
fclose($fp);
$template = file_get_contents("$dir/page.tpl");        // 1 hooked
for ($i = 0; $i < 3; $i++) {
    $back = trim($back);                               // 3 hooked
}
echo $back === trim($html) ? "ok " : "mismatch ", count($config), ' ', strlen($token), ' ', $path, "\n";
