// Function classes and side tables: the readers of the `preffix`, `danger`,
// `writeloggers` and `signs` sections of "rules.yaml", and the two tables in
// the older form derived from the func dict and the function id table.
//
// Each reader scans the whole file from the start on every call. With `test`
// clear it builds into the given table, allocating in `region` only what it
// stores, in file order; with `test` set it compares a restored image's
// table with the file instead and returns 1 at the first difference (the
// region is then not used). Every other outcome is 0; every fault ends the
// process with a numbered message.
#ifndef ORVO_FUNC_CLASSES_H
#define ORVO_FUNC_CLASSES_H

#include "map.h"

// Func dict from `preffix`: every function name listed under a key gets the
// class string "<key>s0" (the first listing wins). Testing compares the
// class letter of every listing, so a name listed under keys with different
// first letters fails; a name the image lacks is no difference.
int make_transformators(const char* path, map_record* func_dict, void* region, int test);

// Danger marks from `danger`: byte 1 of the class string of each listed name
// becomes 'd'; names the func dict lacks are ignored. Testing requires the
// 'd' of every listed name that the func dict holds.
int make_danger(const char* path, map_record* func_dict, void* region, int test);

// The set of writing functions from `writeloggers`: name -> int32 1.
// Testing requires every listed name.
int make_writeloggers(const char* path, map_record* writeloggers, void* region, int test);

// The rule set's signed 64-bit number from `signs`; `signs` points at the
// eight bytes of the record field, at any alignment. Without the section
// nothing is stored and nothing is compared.
int make_signs(const char* path, void* signs, void* region, int test);

// old_format: function name -> int32 id of every row of the function id
// table (a later row of the same name wins). old_convert: class letter ->
// the first function of that class in the func dict's iteration order.
void make_old_format(map_record* old_format, map_record* old_convert, map_record* func_dict, void* region);

#endif
