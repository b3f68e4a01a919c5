// String helpers: ASCII case-insensitive matching, trimming, number texts
// and a bounded append. None of them allocates except the trim, and none
// keeps state.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "helpers/helpers_internal.h"
#include "orvo.h"

namespace {

// Digit of value d in the number texts: '0' + d below 10, 'a' + d - 10 on.
template <typename T>
char digit_char(T d) {
    return d < 10 ? static_cast<char>('0' + d) : static_cast<char>('a' + (d - 10));
}

// One algorithm for every width: digits least significant first, then
// reversed in place. Values of 0 and below are written as the single digit
// 0 (no sign is ever written). The base is checked because 0 would divide
// by zero and 1 would never end.
template <typename T>
int number_to_text(T value, char* out, T base) {
    if (out == nullptr) return 0;
    if (base < 2 || base > 36) {
        out[0] = '\0';
        return 0;
    }
    if (value <= 0) {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    int n = 0;
    while (value > 0) {
        out[n++] = digit_char(value % base);
        value /= base;
    }
    out[n] = '\0';
    orvo_reverse(out, static_cast<size_t>(n));
    return n;
}

bool is_locale_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

char orvo_lc(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int orvo_ci_eq(char a, char b) { return orvo_lc(a) == orvo_lc(b) ? 1 : 0; }

int orvo_ci_contains(const char* text, size_t text_len, const char* needle, size_t needle_len) {
    if (text == nullptr || needle == nullptr) return 0;
    if (needle_len == 0 || needle_len > text_len) return 0;
    for (size_t start = 0; start + needle_len <= text_len; ++start) {
        size_t i = 0;
        while (i < needle_len && orvo_lc(text[start + i]) == orvo_lc(needle[i])) ++i;
        if (i == needle_len) return 1;
    }
    return 0;
}

int orvo_ci_prefix(const char* text, size_t text_len, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return 0;
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text_len || orvo_lc(text[i]) != orvo_lc(prefix[i])) return 0;
    }
    return 1;
}

int orvo_name_has_ci(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr || needle[0] == '\0') return 0;
    for (size_t start = 0; text[start] != '\0'; ++start) {
        size_t i = 0;
        while (text[start + i] != '\0' && needle[i] != '\0' && orvo_ci_eq(text[start + i], needle[i])) ++i;
        if (needle[i] == '\0') return 1;
    }
    return 0;
}

int orvo_has_prefix(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return -1;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

char* orvo_my_strtrim(const char* text) {
    if (text == nullptr) return nullptr;
    while (is_locale_space(*text)) ++text;
    size_t len = strlen(text);
    while (len > 0 && is_locale_space(text[len - 1])) --len;
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

void orvo_swap(char* a, char* b) {
    char t = *a;
    *a = *b;
    *b = t;
}

void orvo_reverse(char* text, size_t count) {
    if (text == nullptr || count < 2) return;
    for (size_t i = 0, j = count - 1; i < j; ++i, --j) orvo_swap(&text[i], &text[j]);
}

int orvo_itoa(int32_t value, char* out, int32_t base) { return number_to_text(value, out, base); }

int orvo_ltoa(long value, char* out, long base) { return number_to_text(value, out, base); }

int orvo_lltoa(long long value, char* out, long long base) { return number_to_text(value, out, base); }

long orvo_hex(uint64_t value, char* out) {
    static const char digits[] = "0123456789abcdef";
    if (out == nullptr) return 0;
    if (value == 0) {
        out[0] = '\0';
        return 0;
    }
    int bits = std::numeric_limits<uint64_t>::digits - __builtin_clzll(value);
    long count = (bits + 3) / 4;
    for (long i = 0; i < count; ++i) out[i] = digits[(value >> (4 * (count - 1 - i))) & 0xF];
    out[count] = '\0';
    return count;
}

void orvo_strnadd(char* buffer, const char* src, size_t src_len, size_t size, size_t* remaining) {
    // A free space larger than the buffer would place the copy before it.
    if (buffer == nullptr || remaining == nullptr || *remaining > size) return;
    size_t n = *remaining < src_len ? *remaining : src_len;
    if (n > 0) {
        if (src == nullptr) return;
        memcpy(buffer + size - *remaining, src, n);
    }
    *remaining -= n;
    if (*remaining > 0) buffer[size - *remaining] = '\0';
}
