<?php
// Shared pieces of the PHP end-to-end tests: where the built library and
// tool are (environment of run_php_test.sh), temporary directories, the
// tool run on rule sources, a whitelist writer and the failure count.
declare(strict_types=1);

require_once getenv('ORVO_CLIENT_DIR') . '/Orvo.php';

final class T
{
    public static int $checks = 0;
    public static array $failures = [];

    public static function env(string $name): string
    {
        $v = getenv($name);
        if ($v === false || $v === '') {
            fwrite(STDERR, "environment variable $name not set (run through run_php_test.sh)\n");
            exit(1);
        }
        return $v;
    }

    public static function check(bool $ok, string $what): void
    {
        self::$checks++;
        if (!$ok) {
            self::$failures[] = $what;
            fwrite(STDERR, "FAILED: $what\n");
        }
    }

    public static function same(mixed $expected, mixed $actual, string $what): void
    {
        self::check($expected === $actual,
            "$what: expected " . var_export($expected, true) . ', got ' . var_export($actual, true));
    }

    // Ends the test: status 1 on any failure (or when nothing was checked).
    public static function finish(): never
    {
        if (self::$checks === 0) {
            fwrite(STDERR, "FAILED: the test checked nothing\n");
            exit(1);
        }
        printf("%d checks, %d failed\n", self::$checks, count(self::$failures));
        exit(self::$failures ? 1 : 0);
    }

    // A fresh directory under /tmp, removed when the process ends.
    public static function tempDir(): string
    {
        for ($i = 0; $i < 100; $i++) {
            $dir = sys_get_temp_dir() . '/orvo-test-' . bin2hex(random_bytes(6));
            if (@mkdir($dir, 0700)) {
                $pid = getmypid();
                register_shutdown_function(static function () use ($dir, $pid): void {
                    if (getmypid() === $pid) self::removeTree($dir);
                });
                return $dir;
            }
        }
        throw new RuntimeException('cannot make a temporary directory');
    }

    public static function removeTree(string $dir): void
    {
        if (!is_dir($dir) || is_link($dir)) {
            @unlink($dir);
            return;
        }
        foreach (scandir($dir) as $e) {
            if ($e !== '.' && $e !== '..') self::removeTree("$dir/$e");
        }
        @rmdir($dir);
    }

    // Runs make-storage in the directory; its output on failure.
    public static function tool(array $args, string $cwd): void
    {
        $cmd = array_merge([self::env('MAKE_STORAGE')], $args);
        $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $cwd);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        $rc = proc_close($p);
        if ($rc !== 0) {
            throw new RuntimeException('make-storage ' . implode(' ', $args) . " in $cwd: status $rc\n$out");
        }
    }

    // The rule sources of examples/ copied into the directory, with the
    // given files replaced.
    public static function copyExamples(string $dir, array $replace = []): void
    {
        $src = self::env('EXAMPLES_DIR');
        foreach (scandir($src) as $e) {
            if (is_file("$src/$e")) copy("$src/$e", "$dir/$e");
        }
        foreach ($replace as $name => $content) file_put_contents("$dir/$name", $content);
    }

    // The root directory as a worker finds it: rule sources compiled in
    // place (mkbin, then the dumpfile beside it: candidate B), the lock
    // file, and the per-script images in their directory.
    public static function publishExamples(string $root, array $replace = []): void
    {
        self::copyExamples($root, $replace);
        touch("$root/.orvo-lock");
        self::tool(['mkbin'], $root);
        self::tool(['mkdump', '.rules', '.rulesdump'], $root);
        $sdir = "$root/phpquillon.compiled.rules";
        @mkdir($sdir);
        copy("$root/script_rules.yaml", "$sdir/script_rules.yaml");
        self::tool(['mksbins', 'script_rules.yaml'], $sdir);
    }

    // A version 4 rules whitelist: script name => rule ids.
    public static function whitelistV4(array $entries): string
    {
        $out = pack('V', 4);
        foreach ($entries as $name => $ids) {
            $out .= pack('v', strlen((string)$name) + 1) . $name . "\0" . chr(count($ids));
            foreach ($ids as $id) $out .= pack('V', $id);
        }
        return $out;
    }

    public static function client(string $root): Orvo\Orvo
    {
        return new Orvo\Orvo(self::env('ORVO_LIB'), $root);
    }
}
