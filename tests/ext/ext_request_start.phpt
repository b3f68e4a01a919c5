--TEST--
request start: a script of the upload directory is refused (403 through php-cgi, a failed run under the CLI), an ordinary one runs
--SKIPIF--
<?php
if (!extension_loaded('orvo')) die('skip the orvo extension is not loaded');
if (getenv('ORVO_PHP_CGI') === false || getenv('ORVO_PHP_CGI') === '') die('skip php-cgi is not installed (Debian package php8.2-cgi)');
?>
--INI--
orvo.mode=off
--FILE--
<?php
require __DIR__ . '/lib.inc';
$www = orvo_env('ORVO_WWW');
$log = orvo_env('ORVO_WORK') . '/request.log';
$ini = orvo_child_ini(orvo_env('ORVO_ROOT'), 'block', $log);
// php-cgi as a web server runs it, one process per request; with the
// opcode cache on where PHP has it, since it wraps the compiler too.
$opcache = ini_get('extension_dir') . '/opcache.so';
$cgi_ini = is_file($opcache) ? array_merge($ini, ['-d', "zend_extension=$opcache", '-d', 'opcache.enable=1']) : $ini;
foreach (['wp-content/uploads/2026/12/avatar.php', 'index.php'] as $script) {
    [$rc, $out, $err] = orvo_run(array_merge([orvo_env('ORVO_PHP_CGI')], $cgi_ini), [
        'GATEWAY_INTERFACE' => 'CGI/1.1', 'REQUEST_METHOD' => 'GET', 'REDIRECT_STATUS' => '200',
        'SCRIPT_FILENAME' => "$www/$script", 'SCRIPT_NAME' => "/$script", 'REQUEST_URI' => "/$script",
        'SERVER_NAME' => 'localhost', 'SERVER_PROTOCOL' => 'HTTP/1.1',
    ]);
    [$head, $body] = explode("\r\n\r\n", $out, 2) + [1 => ''];
    preg_match('/^Status: (.*)$/m', $head, $m);
    echo "php-cgi $script: status ", trim($m[1] ?? '200 (none sent)'), ", exit $rc, body: ", trim($body), "\n";
}
foreach (['wp-content/uploads/2026/12/avatar.php', 'index.php'] as $script) {
    [$rc, $out, $err] = orvo_run(array_merge([PHP_BINARY], $ini, ["$www/$script"]));
    echo "php $script: exit $rc, output: ", trim($out), ", error: ", orvo_short(trim($err)), "\n";
}
// The CLI names the script as typed; the rules see its full path.
[$rc, $out, $err] = orvo_run(array_merge([PHP_BINARY], $ini, ['wp-content/uploads/2026/12/avatar.php']), [], $www);
echo "php, relative path: exit $rc, output: ", trim($out), ", error: ", orvo_short(trim($err)), "\n";
orvo_print_log($log);
?>
--EXPECT--
php-cgi wp-content/uploads/2026/12/avatar.php: status 403 Forbidden, exit 0, body: Forbidden
php-cgi index.php: status 200 (none sent), exit 0, body: index runs
php wp-content/uploads/2026/12/avatar.php: exit 1, output: , error: orvo: request for WWW/wp-content/uploads/2026/12/avatar.php refused by rule 2011: Request for a PHP script in the upload directory
php index.php: exit 0, output: index runs, error: 
php, relative path: exit 1, output: , error: orvo: request for WWW/wp-content/uploads/2026/12/avatar.php refused by rule 2011: Request for a PHP script in the upload directory
TIME | WWW/wp-content/uploads/2026/12/avatar.php | (request) | 2011 | Request for a PHP script in the upload directory | block
TIME | WWW/wp-content/uploads/2026/12/avatar.php | (request) | 2011 | Request for a PHP script in the upload directory | block
TIME | WWW/wp-content/uploads/2026/12/avatar.php | (request) | 2011 | Request for a PHP script in the upload directory | block
