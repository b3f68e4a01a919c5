// Helpers that the runtime and the tool share but the PHP module does not
// call: they are not exported from the shared library.
#ifndef ORVO_HELPERS_INTERNAL_H
#define ORVO_HELPERS_INTERNAL_H

#include <stddef.h>

#include "orvo.h"

// The char, lowered when it is 'A' to 'Z'.
char orvo_lc(char c);

// 1 when the two chars are equal after lowering both, else 0.
int orvo_ci_eq(char a, char b);

// 1 when the needle occurs in the first text_len bytes of the text ignoring
// case; 0 for an empty or longer needle.
int orvo_ci_contains(const char* text, size_t text_len, const char* needle, size_t needle_len);

// 1 when the first text_len bytes begin with the NUL-terminated prefix
// ignoring case, else 0.
int orvo_ci_prefix(const char* text, size_t text_len, const char* prefix);

// Exchanges the two chars.
void orvo_swap(char* a, char* b);

// Reverses the first count chars of the text in place.
void orvo_reverse(char* text, size_t count);

// Lexical normalisation (runs of '/', "/./", "/../", a trailing '/') into a
// ORVO_PATH_BUF_SIZE-byte output; the output, or null when the result would
// exceed 4095 characters.
char* orvo_resolve_path(const char* path, char* out);

// The canonical path of an existing file (what realpath answers) into an
// ORVO_PATH_BUF_SIZE-byte output, without heap memory except for link
// targets and expansions over a path buffer: 0, or -1 when realpath would
// fail.
int orvo_canonical_path(const char* name, char* out);

// SHA-256 of the NUL-terminated text as 64 digits and a terminator (65
// bytes); an empty text if the digest cannot be computed.
void orvo_get_sha256(const char* text, char* out);

// 1 when the text begins with the upper-case word ignoring case and the word
// is not followed by a letter, a digit or '_'; else 0.
int orvo_sql_first_word_is(const char* text, size_t length, const char* word);

#endif
