// Public C interface of the runtime detection library.
#ifndef ORVO_H
#define ORVO_H

#include <stdint.h>

#include "crc32.h"
#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- String, path, digest and SQL helpers ---------------------------------
// Byte strings throughout; "ignoring case" means ASCII only: 'A' to 'Z' are
// lowered, every other byte (0x80 and up included) is compared as it is.

// Size of every path buffer: at most 4095 characters and the terminator.
#define ORVO_PATH_BUF_SIZE 4096
// Length of a SHA-256 digest written as lower-case hexadecimal digits.
#define ORVO_SHA256_HEX_LEN 64

// -- Case-insensitive matching
// 1 when the needle occurs in the text ignoring case; 0 for null texts or an
// empty needle.
ORVO_API int orvo_name_has_ci(const char* text, const char* needle);
// 1 when the text begins with the prefix (exact bytes), 0 when not, -1 when
// either is null.
ORVO_API int orvo_has_prefix(const char* text, const char* prefix);

// -- Trimming and number texts
// New heap copy (release with free) of the text without leading and
// trailing locale white space; null only when memory runs out or for null.
ORVO_API char* orvo_my_strtrim(const char* text);
// Digits of a positive value in base 2 to 36, most significant first and
// terminated; a value of 0 or below writes "0". Number of digits written;
// a base outside 2 to 36 writes an empty text and gives 0. The output must
// hold the digits and the terminator (33 bytes for itoa, 65 for the others,
// in base 2).
ORVO_API int orvo_itoa(int32_t value, char* out, int32_t base);
ORVO_API int orvo_ltoa(long value, char* out, long base);
ORVO_API int orvo_lltoa(long long value, char* out, long long base);
// Significant hexadecimal digits of the value, terminated (at most 17
// bytes); number of digits written, 0 (empty text) for the value 0.
ORVO_API long orvo_hex(uint64_t value, char* out);
// Appends min(*remaining, src_len) bytes at buffer + size - *remaining and
// lowers *remaining; terminates only while free space is left, so an exact
// fill leaves the last byte unterminated. Does nothing when *remaining
// exceeds size.
ORVO_API void orvo_strnadd(char* buffer, const char* src, size_t src_len, size_t size, size_t* remaining);

// -- Paths
// The path made absolute against the base and normalised, cut to size - 1
// characters; the output, or null on failure.
ORVO_API char* orvo_realpath_local(const char* path, const char* base, char* out, int size);
// The canonical file-system path of the path taken against the base; 0 on
// success, 1 when it cannot be resolved or does not fit in size bytes.
ORVO_API int orvo_translate_to_real_path(const char* path, const char* base, char* out, int size);
// 1 when the marks directory (open descriptor) holds the mark of the file,
// named against the script's directory, or of the target of that file when
// it is a symbolic link; else 0.
ORVO_API int orvo_check_if_file_marked_as_danger(const char* name, const char* script_path, int marks_dir_fd);
// Moves the root of the runtime's fixed paths (default
// "/usr/share/orvo-php-opts/"), for tests and demos; null restores the
// default. 0, or -1 (root unchanged) for an empty or too long directory.
ORVO_API int orvo_set_root_dir(const char* dir);

// -- Digests
// SHA-256 of the data as 64 lower-case hexadecimal digits, not terminated.
ORVO_API void orvo_make_sha256_ex(const void* data, size_t length, char* out);

// -- Memory
// 1 when the page holding the address is mapped in this process, else 0.
ORVO_API int orvo_is_valid_ptr(uint64_t address);

// -- SQL text
// 1 for an INSERT, UPDATE or REPLACE statement (after white space and '('),
// else 0.
ORVO_API int orvo_sql_is_write(const char* sql, size_t length);
// 1 when the text holds an injection marker ("eval(", "<script", ...) or
// eight backslash-x escapes, else 0.
ORVO_API int orvo_sql_has_marker(const char* text, size_t length);
// ---- end of string, path, digest and SQL helpers ---------------------------

// ---- Rules whitelist ---------------------------------------------------------
// A whitelist file maps PHP script names to rule ids that must not fire for
// them. A read loads the whole file into one process-wide buffer and adds,
// to a zeroed heap map record (map.h), each script name with an 8-byte
// address into that buffer: version 3 the record's 32 ids, version 4 its
// count byte followed by the ids. Id lists holding a non-zero id are sorted
// largest first. The first record with an empty name and a non-zero id
// becomes the default entry instead. Release the map with
// orvo_free_rules_whitelist before the next read or orvo_free_wl_buffer.
// Nothing is reported: a missing, short or malformed file adds fewer records.
struct map_record;

// orvo_read_whitelist_from_file2 with no output.
ORVO_API void orvo_read_whitelist_from_file(struct map_record* map, const char* path);
// Reads the file into the map; with fd not negative, writes its content to
// fd as YAML. The result of closing the file, or 0 when it cannot be opened.
ORVO_API int orvo_read_whitelist_from_file2(struct map_record* map, const char* path, int fd);
// The record parsers, over a whole file image (header included) of size
// bytes; they sort id lists in place and store addresses into the buffer.
ORVO_API void orvo_parse_whitelist_data_ver3(void* buffer, uint32_t size, struct map_record* map, int fd);
ORVO_API void orvo_parse_whitelist_data_ver4(void* buffer, uint32_t size, struct map_record* map, int fd);
// Writes one record as YAML to fd (nothing when fd is negative): the name,
// then the count ids (unaligned 32-bit values) in the given order, zeros
// only with print_zeros; with empty set just the name and an empty list.
ORVO_API void orvo_dump_rules(int fd, int empty, const char* name, const void* ids, uint32_t count,
                              int print_zeros);
// Comparison of two unsigned 32-bit ids (unaligned) for qsort and bsearch,
// largest first: 1 when the first is smaller, -1 when larger, 0 when equal.
ORVO_API int orvo_wl_item_comp(const void* a, const void* b);
// Empties and zeroes the map record and forgets the default entry.
ORVO_API void orvo_free_rules_whitelist(struct map_record* map);
// Returns the buffer to its static area, releasing a heap block.
ORVO_API void orvo_free_wl_buffer(void);
// ---- end of rules whitelist --------------------------------------------------

// ---- Image loading and global copy -----------------------------------------
// ---- end of image loading and global copy

// ---- Script rules, exclude list and malware directory ----------------------
// ---- end of script rules, exclude list and malware directory

// ---- Configuration, environment values and debug log -----------------------
// ---- end of configuration, environment values and debug log

// ---- Counters and statistics -----------------------------------------------
// ---- end of counters and statistics

// ---- Call capture ----------------------------------------------------------
// ---- end of call capture

// ---- Request environment and prepared buffers ------------------------------
// ---- end of request environment and prepared buffers

#ifdef __cplusplus
}
#endif

#endif
