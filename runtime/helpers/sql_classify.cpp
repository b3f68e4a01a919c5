// SQL text classifiers: does a statement write, and does a text carry the
// usual signs of injected code.
#include <string.h>

#include "helpers/helpers_internal.h"
#include "orvo.h"

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Searched in this order; the first found decides.
const char* const kInjectionMarkers[] = {
    "eval(", "base64_decode(", "gzinflate(", "gzuncompress(", "str_rot13(", "create_function(", "<script", "<iframe",
};

// Hex escapes at which a text counts as obfuscated code.
constexpr int kHexEscapeLimit = 8;

}  // namespace

int orvo_sql_first_word_is(const char* text, size_t length, const char* word) {
    if (text == nullptr || word == nullptr) return 0;
    if (!orvo_ci_prefix(text, length, word)) return 0;
    size_t word_len = strlen(word);
    if (length == word_len) return 1;
    return is_word_char(text[word_len]) ? 0 : 1;
}

int orvo_sql_is_write(const char* sql, size_t length) {
    if (sql == nullptr) return 0;
    size_t i = 0;
    while (i < length && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) ++i;
    const char* rest = sql + i;
    size_t rest_len = length - i;
    return (orvo_sql_first_word_is(rest, rest_len, "INSERT") || orvo_sql_first_word_is(rest, rest_len, "UPDATE") ||
            orvo_sql_first_word_is(rest, rest_len, "REPLACE"))
               ? 1
               : 0;
}

int orvo_sql_has_marker(const char* text, size_t length) {
    if (text == nullptr) return 0;
    for (const char* marker : kInjectionMarkers) {
        if (orvo_ci_contains(text, length, marker, strlen(marker))) return 1;
    }
    int escapes = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] == '\\' && (text[i + 1] == 'x' || text[i + 1] == 'X') && ++escapes == kHexEscapeLimit) return 1;
    }
    return 0;
}
