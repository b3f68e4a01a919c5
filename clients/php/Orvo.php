<?php
// The runtime library driven from PHP through FFI, in the order a PHP module
// drives it: the root of the fixed paths moved to a directory of its own,
// the rules loaded once per process, and for every hooked call the script
// name, the parameters and the class letter stored before the check is
// asked for: of the rule chain, or of the pattern database when that is
// what loaded. Requires the FFI extension with ffi.enable=1.
declare(strict_types=1);

namespace Orvo;

use FFI;
use FFI\CData;

// One check result record (40 bytes) read into PHP values.
final class Verdict
{
    public function __construct(
        public readonly bool $matched,
        public readonly int $recognizer,
        public readonly string $recognizerName,
        public readonly int $ruleId,
        public readonly ?string $description,
        public readonly int $block,
        // orvo_result_action of the record with the block decision as the
        // action asked for: 0 where the library says no action follows.
        public readonly int $action,
    ) {
    }

    public function __toString(): string
    {
        return $this->matched
            ? sprintf('rule %d (%s) block %d action %d', $this->ruleId, $this->recognizerName, $this->block, $this->action)
            : 'no rule';
    }
}

// The library keeps its state per process (one thread): one object per
// process, like the module it stands for.
final class Orvo
{
    public const LOAD_OK = 0;

    public readonly FFI $ffi;
    private CData $result;
    private CData $classStr;
    private CData $letter;
    // Script names as C strings owned here: the library caches the per-script
    // rules by the pointer passed with the name, so each script keeps one
    // pointer for as long as this object lives, and no two scripts share one.
    private array $scriptNames = [];
    // The library keeps the malware directory's pointer, not a copy.
    private ?CData $malwareDir = null;
    private bool $loaded = false;
    // With the pattern database loaded: hooked function name => its record
    // in the mapped database, as the library's function walk gives them.
    private ?array $pdFunctions = null;

    // The declarations file beside this one, the library's path, the root
    // directory of the runtime's fixed paths.
    public function __construct(string $library, string $rootDir, ?string $declarations = null)
    {
        if (!extension_loaded('ffi')) {
            throw new \RuntimeException('the FFI extension is not loaded');
        }
        $declarations ??= __DIR__ . '/orvo_ffi.h';
        $code = file_get_contents($declarations);
        if ($code === false) {
            throw new \RuntimeException("cannot read $declarations");
        }
        $this->ffi = FFI::cdef($code, $library);
        if ($this->ffi->orvo_set_root_dir($rootDir) !== 0) {
            throw new \RuntimeException("root directory refused: $rootDir");
        }
        $this->result = $this->ffi->new('orvo_check_result');
        $this->classStr = $this->ffi->new('char[4]');
        $this->letter = $this->ffi->new('char[1]');
    }

    public function __destruct()
    {
        $this->release();
        // The library must not keep pointers into buffers freed with this
        // object.
        $this->ffi->orvo_set_malware_directory_config(null);
        $this->ffi->orvo_set_root_dir(null);
    }

    // Loads the rules as a worker does at start: the newest image under the
    // root (or the binfile given), the whitelist of the application, the
    // script rules, then the exclude list of the root. One of the
    // ORVO_LOAD_ codes.
    public function load(?string $rulesPath = null, ?string $appId = null): int
    {
        $this->release();
        $options = $this->ffi->new('orvo_load_options');
        // The texts must live through the call.
        $path = $rulesPath === null ? null : $this->cString($rulesPath);
        $app = $appId === null ? null : $this->cString($appId);
        $options->rules_path = $path === null ? null : FFI::cast('const char*', FFI::addr($path[0]));
        $options->app_id = $app === null ? null : FFI::cast('const char*', FFI::addr($app[0]));
        $rc = $this->ffi->orvo_make_global_copy(FFI::addr($options));
        if ($rc !== self::LOAD_OK) {
            return $rc;
        }
        $this->loaded = true;
        if ($this->ffi->orvo_get_database_version() === 1) {
            $this->pdFunctions = [];
            $this->ffi->orvo_pd_database_func_foreach(function ($name, $classStr, $hooked, $writeLog, $record): void {
                if ($hooked === 1 && !isset($this->pdFunctions[$name])) {
                    $this->pdFunctions[$name] = $this->addressOf($record);
                }
            });
        }
        $this->ffi->orvo_set_exclude_list_opt(1);
        $this->ffi->orvo_load_exclude_list('/');
        $this->ffi->orvo_queue_buffer_init(0);
        return self::LOAD_OK;
    }

    public function release(): void
    {
        if (!$this->loaded) {
            return;
        }
        $this->ffi->orvo_free_global_copy();
        $this->loaded = false;
        $this->pdFunctions = null;
    }

    // The signature of the loaded rules (the image's signs).
    public function signature(): int
    {
        return $this->ffi->orvo_get_current_db_sig();
    }

    // Whether the pattern database, not the classic image, is loaded.
    public function usesPatternDatabase(): bool
    {
        return $this->pdFunctions !== null;
    }

    public function databasePath(): string
    {
        return self::text($this->ffi->orvo_get_current_db_path());
    }

    // Names the directory of file marks used by the inclusion tests.
    public function setMalwareDirectory(?string $path): void
    {
        $old = $this->malwareDir;
        $this->malwareDir = $path === null ? null : $this->cString($path);
        $this->ffi->orvo_set_malware_directory_config(
            $this->malwareDir === null ? null : FFI::cast('const char*', FFI::addr($this->malwareDir[0])));
        unset($old); // only now that the library has let go of it
    }

    // A request starts for the script: empty call history, the script as the
    // current file, the inclusion test of the requested file, then the
    // request-start check. The inclusion answer is true when the requested
    // file is marked as dangerous.
    public function requestStart(string $script, int $level = 0, int $group = 0, bool $log = false): array
    {
        $this->ffi->orvo_queue_buffer_init(0);
        $this->ffi->orvo_reset_logger_rce();
        $this->setScript($script);
        $marked = $this->ffi->orvo_precheck_params_for_inclusion_rinit($script) === 1;
        $this->ffi->orvo_check_chain_rinit(FFI::addr($this->result), $log ? 1 : 0, $level, $group, $script);
        return [$marked, $this->verdict()];
    }

    // The current PHP file; its whitelist entry is looked up in the loaded
    // rules whitelist.
    public function setScript(string $script): void
    {
        if (!isset($this->scriptNames[$script])) {
            $this->scriptNames[$script] = $this->cString($script);
        }
        $this->ffi->orvo_set_cur_php_fname(FFI::cast('const char*', FFI::addr($this->scriptNames[$script][0])), null, 1);
    }

    public function currentScript(): string
    {
        return self::text($this->ffi->orvo_get_cur_php_fname());
    }

    // One hooked call of the current script: null when the function is not
    // hooked (counted as an unhooked operation), else the verdict.
    public function call(string $function, array $params, int $level = 0, int $group = 0, bool $log = false): ?Verdict
    {
        $record = $this->hooked($function);
        if ($record === false) {
            $this->ffi->orvo_queue_buffer_anyop();
            return null;
        }
        $this->ffi->orvo_free_func_params_new();
        foreach ($params as $p) {
            $p = (string)$p;
            $this->ffi->orvo_add_func_param_new($p, strlen($p));
        }
        // The fast parameter checks may upper-case the call's letter before
        // it joins the history.
        $this->letter[0] = $this->classStr[0];
        $this->ffi->orvo_param_check($this->letter, null, $this->ffi->orvo_get_params_flags($this->classStr));
        $this->ffi->orvo_queue_buffer_add($this->letter[0]);
        $subject = $this->ffi->orvo_queue_buffer_string();
        $length = $this->ffi->orvo_queue_buffer_string_len();
        if ($record === null) {
            $this->ffi->orvo_check_chain(null, FFI::addr($this->result), $log ? 1 : 0, $function, $subject, $length,
                $level, $group);
        } else {
            $this->ffi->orvo_pd_database_check(FFI::addr($this->result), $record, $subject, $length, $log ? 1 : 0,
                $level, $group);
        }
        return $this->verdict();
    }

    // The class string of a hooked function (letter, danger mark, list
    // flags digit), or null.
    public function classOf(string $function): ?string
    {
        return $this->hooked($function) === false ? null : FFI::string($this->classStr, 3);
    }

    // Fills the class string of the function: false when it is not hooked,
    // else its pattern database record (null for the classic image).
    private function hooked(string $function): CData|null|false
    {
        FFI::memset($this->classStr, 0, 4);
        if ($this->pdFunctions === null) {
            return $this->ffi->orvo_is_function_hooked($function, $this->classStr) === null ? false : null;
        }
        if (!isset($this->pdFunctions[$function])) {
            return false;
        }
        $record = $this->pointerTo($this->pdFunctions[$function]);
        $this->ffi->orvo_pd_database_make_info($record, $this->classStr);
        return $record;
    }

    // The call history, newest first.
    public function history(): string
    {
        return FFI::string($this->ffi->orvo_queue_buffer_string(), $this->ffi->orvo_queue_buffer_string_len());
    }

    // Whether the loaded rules whitelist exempts the rule for the current
    // script.
    public function isWhiteListed(int $ruleId): bool
    {
        return $this->ffi->orvo_is_file_white_listed($ruleId) === 1;
    }

    private function verdict(): Verdict
    {
        $r = $this->result;
        return new Verdict(
            $r->matched === 1,
            $r->recognizer,
            $r->recognizer_name === null ? '' : self::text($r->recognizer_name),
            $r->rule_id,
            $r->description === null ? null : self::text($r->description),
            $r->block,
            $this->ffi->orvo_result_action(FFI::addr($r), $r->block),
        );
    }

    // A pointer's value as an integer, and back: the callback's argument
    // lives only for the call, and FFI's casts between pointers and
    // integers do not keep the value.
    private function addressOf(CData $pointer): int
    {
        $value = $this->ffi->new('uintptr_t');
        FFI::memcpy(FFI::addr($value), FFI::addr($pointer), FFI::sizeof($value));
        return $value->cdata;
    }

    private function pointerTo(int $address): CData
    {
        $value = $this->ffi->new('uintptr_t');
        $value->cdata = $address;
        $pointer = $this->ffi->new('const void*');
        FFI::memcpy(FFI::addr($pointer), FFI::addr($value), FFI::sizeof($value));
        return $pointer;
    }

    // FFI hands a const char* back as a PHP string, other pointers as CData.
    private static function text(string|CData $value): string
    {
        return is_string($value) ? $value : FFI::string($value);
    }

    // A NUL-terminated copy of the text, freed by PHP with the last
    // reference to it.
    private function cString(string $text): CData
    {
        $buf = $this->ffi->new('char[' . (strlen($text) + 1) . ']');
        FFI::memcpy($buf, $text, strlen($text));
        $buf[strlen($text)] = "\0";
        return $buf;
    }
}
