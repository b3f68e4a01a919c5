// The constant function id table. The ids are a published interface: from
// "NoCommand" on they are not the row numbers.
#include "func_id_table.h"

extern "C" {

// Maps function and marker names to numeric ids in a fixed table, whose used rows are counted by
// scanning for the first row with a zero flag. Look an id up by its field, not by position:
// "BadRCE" has id 36 but sits at index 37, after "NoCommand" with 255. Names are not unique
// either, as "exec" has ids 24 and 50 and "mail" has 9 and 53. New rows must go before the zero
// row, or the count will not reach them.
const func_id_row orvo_func_id_table[FUNC_ID_TABLE_ROWS] = {
    {1, 0, "Reserved"},
    {1, 1, "AnyOp"},
    {1, 2, "BAD"},
    {1, 3, "file_get_contents"},
    {1, 4, "file_put_contents"},
    {1, 5, "curl_exec"},
    {1, 6, "fopen"},
    {1, 7, "fwrite"},
    {1, 8, "mysql_query"},
    {1, 9, "mail"},
    {1, 10, "include"},
    {1, 11, "include_once"},
    {1, 12, "require"},
    {1, 13, "require_once"},
    {1, 14, "curl_init"},
    {1, 15, "symlink"},
    {1, 16, "socket_connect"},
    {1, 17, "register_shutdown_function"},
    {1, 18, "register_tick_function"},
    {1, 19, "base64_decode"},
    {1, 20, "str_rot13"},
    {1, 21, "str_replace"},
    {1, 22, "gzinflate"},
    {1, 23, "assert"},
    {1, 24, "exec"},
    {1, 25, "passthru"},
    {1, 26, "gzdeflate"},
    {1, 27, "system"},
    {1, 28, "shell_exec"},
    {1, 29, "proc_open"},
    {1, 30, "popen"},
    {1, 31, "curl_multi_exec"},
    {1, 32, "parse_ini_file"},
    {1, 33, "show_source"},
    {1, 34, "eval"},
    {1, 35, "pcntl_exec"},
    {1, 255, "NoCommand"},
    {1, 36, "BadRCE"},
    {1, 37, "BadSuspicious"},
    {1, 38, "BadUrl"},
    {1, 39, "rawurldecode"},
    {1, 40, "preg_replace"},
    {1, 41, "trim"},
    {1, 42, "create_function"},
    {1, 43, "call_user_func"},
    {1, 44, "set_exception_handler"},
    {1, 45, "openssl_decrypt"},
    {1, 46, "strrev"},
    {1, 48, "obf_ops"},
    {1, 49, "string_ops"},
    {1, 50, "exec"},
    {1, 51, "file"},
    {1, 52, "url"},
    {1, 53, "mail"},
    {1, 54, "fsockopen"},
    {1, 55, "stream_socket_client"},
    {1, 56, "pfsockopen"},
    {1, 47, "gzuncompress"},
    {1, 57, "move_uploaded_file"},
    {0, 0, ""},
};

// Counts the rows before the end marker by testing the flag, since id 0 also belongs to a used
// row, "Reserved". The bound is tested first, so a table without a marker would give
// FUNC_ID_TABLE_ROWS and not be read past its end.
uint32_t orvo_func_id_table_used(void) {
    uint32_t n = 0;
    while (n < FUNC_ID_TABLE_ROWS && orvo_func_id_table[n].flag != 0) ++n;
    // The index of the stopping row equals the number of rows before it: here the marker is at
    // index 59, so the result is 59.
    return n;
}

}  // extern "C"
