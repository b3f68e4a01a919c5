// CRC-32 of binfile contents: polynomial 0x04C11DB7, most significant bit
// first, no reflection and no final XOR, so a CRC can be continued by
// passing the previous result as the initial value.
//
// Every image is checked on every load, so the register takes eight bytes
// per step (slicing by eight) instead of one: the result is the same as
// that of the byte-at-a-time table walk for every input.
#include <array>
#include <cstdint>
#include <cstring>

#include "crc32.h"

namespace {

constexpr uint32_t crc_polynomial = 0x04C11DB7u;
constexpr int slices = 8;

using crc_tables = std::array<std::array<uint32_t, 256>, slices>;

// tables[0][i] is the register after shifting the byte i through it, top
// bit first; tables[k][i] is that register after k more zero bytes, which
// is what the byte i contributes when k bytes follow it in the same step.
constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ crc_polynomial : reg << 1;
        t[0][i] = reg;
    }
    for (int k = 1; k < slices; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr crc_tables crc_table = make_crc_tables();
static_assert(crc_table[0][0] == 0 && crc_table[0][1] == crc_polynomial, "table is MSB first");

inline uint32_t crc_byte(uint32_t reg, uint8_t b) { return (reg << 8) ^ crc_table[0][(reg >> 24) ^ b]; }

// The first four bytes at p as one big-endian word: the order in which
// they enter the register.
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

}  // namespace

// data: `length` bytes (nothing is read for a length of 0 or less);
// initial: the starting register. Result: the register after the data.
uint32_t orvo_crc32(const void* data, int32_t length, uint32_t initial) {
    uint32_t reg = initial;
    if (data == nullptr || length <= 0) return reg;
    const auto* p = static_cast<const uint8_t*>(data);
    auto left = static_cast<uint32_t>(length);
    for (; left >= slices; left -= slices, p += slices) {
        // The register meets the first four bytes; the eight bytes then
        // leave it with 7..0 bytes still to pass.
        const uint32_t hi = reg ^ load_be32(p);
        reg = crc_table[7][hi >> 24] ^ crc_table[6][(hi >> 16) & 0xFF] ^ crc_table[5][(hi >> 8) & 0xFF] ^
              crc_table[4][hi & 0xFF] ^ crc_table[3][p[4]] ^ crc_table[2][p[5]] ^ crc_table[1][p[6]] ^
              crc_table[0][p[7]];
    }
    for (; left > 0; --left) reg = crc_byte(reg, *p++);
    return reg;
}
