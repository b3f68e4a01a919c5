// SHA-256 digests as hexadecimal text, checked against published vectors.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "helpers/helpers_internal.h"
#include "orvo.h"

namespace {

// Pairs a text with its expected digest in lower-case digits; data is a std::string, so the empty
// and the million-byte text carry their own lengths.
struct Vector {
    std::string data;
    const char* hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the padding spills into a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Ex, KnownVectorsAsSixtyFourDigitsUnterminated) {
    for (const auto& v : kVectors) {
        // Eight spare bytes filled with '#' reveal a write behind the last digit, a terminator
        // included.
        char out[ORVO_SHA256_HEX_LEN + 8];
        memset(out, '#', sizeof(out));
        orvo_make_sha256_ex(v.data.data(), v.data.size(), out);
        EXPECT_EQ(std::string(out, ORVO_SHA256_HEX_LEN), v.hex) << "length " << v.data.size();
        for (size_t i = ORVO_SHA256_HEX_LEN; i < sizeof(out); ++i) EXPECT_EQ(out[i], '#') << "byte " << i;
    }
}

TEST(Sha256Ex, EmptyDataMayComeWithoutAPointer) {
    // Holds the digits and nothing more, so the comparison has to build its string from a length.
    char out[ORVO_SHA256_HEX_LEN];
    orvo_make_sha256_ex(nullptr, 0, out);
    EXPECT_EQ(std::string(out, sizeof(out)), kVectors[0].hex);
}

TEST(Sha256Ex, CoversBytesPastANul) {
    // Script image names hash the text together with its terminator.
    char out[ORVO_SHA256_HEX_LEN];
    // Length 4 takes in the literal's closing zero, so the digest differs from the one kVectors
    // lists for "abc".
    orvo_make_sha256_ex("abc", 4, out);
    EXPECT_EQ(std::string(out, sizeof(out)), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc");
}

TEST(GetSha256, KnownVectorsTerminated) {
    for (const auto& v : kVectors) {
        char out[ORVO_SHA256_HEX_LEN + 8];
        memset(out, '#', sizeof(out));
        // No length is passed, so the text ends at its first zero byte; no vector contains one.
        orvo_get_sha256(v.data.c_str(), out);
        EXPECT_STREQ(out, v.hex) << "length " << v.data.size();
        // Starts one byte later than the Sha256Ex check, because the terminator fills the byte
        // after the digits.
        for (size_t i = ORVO_SHA256_HEX_LEN + 1; i < sizeof(out); ++i) EXPECT_EQ(out[i], '#') << "byte " << i;
    }
}

TEST(GetSha256, NullTextGivesAnEmptyText) {
    char out[ORVO_SHA256_HEX_LEN + 1];
    // Without this fill a call that wrote nothing could pass by chance.
    memset(out, '#', sizeof(out));
    orvo_get_sha256(nullptr, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
