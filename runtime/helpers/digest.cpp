// SHA-256 digests as lower-case hexadecimal text: the names of script
// images and of the marks of dangerous files.
#include <openssl/sha.h>
#include <string.h>

#include "helpers/helpers_internal.h"
#include "orvo.h"

static_assert(ORVO_SHA256_HEX_LEN == 2 * SHA256_DIGEST_LENGTH, "two digits per digest byte");

namespace {

void write_hex(const unsigned char* digest, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0xF];
    }
}

}  // namespace

// The streaming calls are deprecated in OpenSSL 3 but remain its plain
// SHA-256 interface; only that warning is silenced, here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The one-shot SHA256() of OpenSSL 3 goes through EVP and takes heap
// memory on every call; the context on the stack takes none.
void orvo_make_sha256_ex(const void* data, size_t length, char* out) {
    if (out == nullptr) return;
    static const unsigned char empty = 0;
    if (data == nullptr) {
        if (length != 0) {
            // No digest to give; zero bytes can never pass for digits.
            memset(out, 0, ORVO_SHA256_HEX_LEN);
            return;
        }
        data = &empty;
    }
    SHA256_CTX ctx;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data, length) != 1 || SHA256_Final(digest, &ctx) != 1) {
        memset(out, 0, ORVO_SHA256_HEX_LEN);
        return;
    }
    write_hex(digest, out);
}

void orvo_get_sha256(const char* text, char* out) {
    if (out == nullptr) return;
    out[0] = '\0';
    if (text == nullptr) return;
    SHA256_CTX ctx;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, text, strlen(text)) != 1 ||
        SHA256_Final(digest, &ctx) != 1) {
        out[0] = '\0';
        return;
    }
    write_hex(digest, out);
    out[ORVO_SHA256_HEX_LEN] = '\0';
}
#pragma GCC diagnostic pop
