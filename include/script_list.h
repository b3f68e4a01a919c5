// Names and layout of the per-script images. Rules that apply to one PHP
// script only are kept out of the rules image: each script has its own
// image (a binfile whose slot 0 holds the first of its rule records, linked
// through `next` in rules-file order), and one list image names them.
//
// List image: slot 0 of its pointers table holds a map_record (map.h), the
// region's first allocation. Its keys are the script texts; each value is
// 8 bytes, the address of the script's file base name (with its zero)
// inside the same region. The record's staging value holds the address of
// the name stored last.
//
// File base name of a script: SCRIPT_BASE_PREFIX followed by the SHA-256 of
// the script text together with its terminating zero byte, as 64 lower-case
// hexadecimal digits, high nibble first. It depends on nothing but the
// text, and holds no character that could leave the images' directory.
#ifndef ORVO_SCRIPT_LIST_H
#define ORVO_SCRIPT_LIST_H

#include "map.h"
#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCRIPT_LIST_NAME "autorules.slist"
#define SCRIPT_LIST_RAW_NAME "autorules.slist.raw"    // as the build writes it
#define SCRIPT_LIST_DUMP_NAME "autorules.slistdump"   // its dumpfile
#define SCRIPT_IMAGE_SUFFIX ".srule"
#define SCRIPT_IMAGE_RAW_SUFFIX ".srule.raw"          // as the build writes it
#define SCRIPT_IMAGE_DUMP_SUFFIX ".sruledump"         // its dumpfile

#define SCRIPT_BASE_PREFIX "autorules."
#define SCRIPT_DIGEST_HEX_LEN 64 // two digits per byte of a SHA-256 digest
// "autorules." and the digits; the zero is not counted.
#define SCRIPT_BASE_NAME_LEN (sizeof(SCRIPT_BASE_PREFIX) - 1 + SCRIPT_DIGEST_HEX_LEN)
ORVO_STATIC_ASSERT(SCRIPT_BASE_NAME_LEN == 74, "a file base name is 74 characters");

// The value of a list entry: the address of the file base name.
#define SCRIPT_LIST_VALUE_SIZE 8
ORVO_STATIC_ASSERT(sizeof(char*) == SCRIPT_LIST_VALUE_SIZE, "list values are 8-byte addresses");
ORVO_STATIC_ASSERT(sizeof(((map_record*)0)->value) == SCRIPT_LIST_VALUE_SIZE,
                   "the staging value of the list record holds one name address");

#ifdef __cplusplus
}
#endif

#endif
