// CRC-32 of binfile contents, checked against published values and against
// a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orvo.h"

namespace {

// The definition itself: shift each byte in top bit first.
uint32_t reference_crc(const uint8_t* p, size_t n, uint32_t reg) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= static_cast<uint32_t>(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

uint32_t crc_of(const std::string& s, uint32_t initial = 0) {
    return orvo_crc32(s.data(), static_cast<int32_t>(s.size()), initial);
}

TEST(Crc32, PublishedValues) {
    struct Case {
        std::string data;
        uint32_t initial;
        uint32_t expected;
    };
    const Case cases[] = {
        {"abc", 0, 0x2C17398Cu},
        {"", 0, 0},
        {"", 0xDEADBEEFu, 0xDEADBEEFu},
        // The same register run from all ones is the MPEG-2 CRC, whose check
        // value over "123456789" is published.
        {"123456789", 0xFFFFFFFFu, 0x0376E6E7u},
        {std::string(1, '\0'), 0, 0},
        {std::string(1, '\x01'), 0, 0x04C11DB7u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc_of(c.data, c.initial), c.expected) << "data \"" << c.data << "\"";
}

TEST(Crc32, MatchesBitwiseReference) {
    std::mt19937 rng(7);
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 31u, 256u, 1000u, 4099u}) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const uint32_t initial = static_cast<uint32_t>(rng());
        EXPECT_EQ(orvo_crc32(data.data(), static_cast<int32_t>(n), 0),
                  reference_crc(data.data(), n, 0))
            << "length " << n;
        EXPECT_EQ(orvo_crc32(data.data(), static_cast<int32_t>(n), initial),
                  reference_crc(data.data(), n, initial))
            << "length " << n;
    }
}

// Without a final XOR the register continues: a CRC over two pieces, the
// second started from the first's result, is the CRC of the whole.
TEST(Crc32, ContinuesAcrossPieces) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    for (size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(crc_of(text.substr(cut), crc_of(text.substr(0, cut))), crc_of(text))
            << "cut at " << cut;
}

TEST(Crc32, NonPositiveLengthReadsNothing) {
    const char byte = 'x';
    EXPECT_EQ(orvo_crc32(&byte, 0, 0x1234u), 0x1234u);
    EXPECT_EQ(orvo_crc32(&byte, -1, 0x1234u), 0x1234u);
    EXPECT_EQ(orvo_crc32(nullptr, 5, 0x1234u), 0x1234u);
}

}  // namespace
