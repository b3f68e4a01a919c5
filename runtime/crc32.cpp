// CRC-32 of binfile contents: polynomial 0x04C11DB7, most significant bit
// first, no reflection and no final XOR, so a CRC can be continued by
// passing the previous result as the initial value.
#include <array>
#include <cstdint>

#include "orvo.h"

namespace {

constexpr uint32_t crc_polynomial = 0x04C11DB7u;

// table[i] is the register after shifting the byte i through it, top bit
// first.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ crc_polynomial : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();
static_assert(crc_table[0] == 0 && crc_table[1] == crc_polynomial, "table is MSB first");

}  // namespace

// data: `length` bytes (nothing is read for a length of 0 or less);
// initial: the starting register. Result: the register after the data.
uint32_t orvo_crc32(const void* data, int32_t length, uint32_t initial) {
    uint32_t reg = initial;
    if (data == nullptr || length <= 0) return reg;
    const auto* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < length; ++i)
        reg = (reg << 8) ^ crc_table[(reg >> 24) ^ p[i]];
    return reg;
}
