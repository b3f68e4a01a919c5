// A binfile decoder written from the file layout alone, with its own CRC
// and its own unscrambler, so that a fault shared by the writer and the
// reader cannot hide. Used by every test that checks a written image.
#ifndef ORVO_TESTS_BINFILE_DECODER_H
#define ORVO_TESTS_BINFILE_DECODER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "binfile.h"

namespace binfile_decoder {

// Decodes, builds and checks binfiles for tests. decode_binfile goes through the bytes front to
// back: fixed header, relocation records, then the scrambled content, which has to be unscrambled
// before its CRC can be compared. encode_binfile runs the same steps the other way, from plain
// bytes and records. check_region_layout works on plain content, such as the bytes a decode leaves
// behind, and walks the chunks inside it. The functions share only constants and keep no state
// between calls; the two checks report the first broken rule as a failed AssertionResult.
constexpr uint8_t key = ORVO_SCRAMBLE_KEY;

// ---------------------------------------------------------------------------
// Byte helpers, little-endian, any alignment.

inline uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    // Goes from the highest byte down, so each shift makes room for the next lower one: bytes 01
    // 02 and six zeros give 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---------------------------------------------------------------------------
// The format as the test understands it.

constexpr size_t header_bytes = 21;  // tag, size, CRC, relocation count
constexpr size_t record_bytes = 16;  // position, target

// Bitwise CRC, top bit first, starting from 0 with no final inversion. A single byte 0x01 enters
// as 0x01000000, reaches 0x80000000 after seven shifts and becomes 0x04C11DB7 on the eighth. Empty
// or all-zero input gives 0.
inline uint32_t reference_crc(const uint8_t* p, size_t n) {
    uint32_t reg = 0;
    for (size_t i = 0; i < n; ++i) {
        reg ^= static_cast<uint32_t>(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

// Each byte from the third on mixes in the two scrambled bytes before it, so the loop must run
// forwards. With k = 5, plain 1 2 3 becomes 4 7 5.
inline std::vector<uint8_t> reference_scramble(const std::vector<uint8_t>& plain, uint8_t k) {
    std::vector<uint8_t> s(plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        s[i] = i < 2 ? plain[i] ^ k : plain[i] ^ s[i - 1] ^ s[i - 2] ^ k;
    return s;
}

// Needs scrambled neighbours, not plain ones, hence the separate output: overwriting s in place
// would spoil the next two bytes. With k = 5, 4 7 5 turns back into 1 2 3.
inline std::vector<uint8_t> reference_unscramble(const std::vector<uint8_t>& s, uint8_t k) {
    std::vector<uint8_t> p(s.size());
    for (size_t i = 0; i < s.size(); ++i) p[i] = i < 2 ? s[i] ^ k : s[i] ^ s[i - 1] ^ s[i - 2] ^ k;
    return p;
}

// Both fields are offsets into the plain content; position is the start of an 8-byte word.
struct Record {
    uint64_t position;
    uint64_t target;
};

// Filled in step by step, so after a failed decode it holds only what was read before the failure.
struct Decoded {
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<Record> records;
    std::vector<uint8_t> plain;
};

// Parses a whole binfile and checks everything the format promises.
inline testing::AssertionResult decode_binfile(const std::vector<uint8_t>& file, Decoded* out) {
    // Must come first: the reads below use fixed offsets up to byte 20.
    if (file.size() < header_bytes) return testing::AssertionFailure() << "no header";
    if (file[0] != 28) return testing::AssertionFailure() << "tag " << int(file[0]);
    out->size = get64(&file[1]);
    out->crc = get32(&file[9]);
    const uint64_t count = get64(&file[13]);
    // Content whose CRC works out to 0, such as all zeros, is therefore refused even when
    // encode_binfile wrote it.
    if (out->size == 0 || out->crc == 0) return testing::AssertionFailure() << "zero size or CRC";
    if (file.size() != header_bytes + record_bytes * count + out->size)
        return testing::AssertionFailure() << "file length " << file.size() << " for " << count
                                           << " records and " << out->size << " bytes";
    out->records.clear();
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* r = &file[header_bytes + record_bytes * i];
        const Record rec{get64(r), get64(r + 8)};
        // With a size of 100, the highest accepted position is 91 and the highest target 99.
        if (!(rec.position + 8 < out->size) || !(rec.target < out->size))
            return testing::AssertionFailure() << "record " << i << " out of bounds";
        // Records must ascend without their words overlapping: after position 40, 48 is accepted
        // and 47 is not.
        if (i > 0 && rec.position < out->records.back().position + 8)
            return testing::AssertionFailure() << "record " << i << " at " << rec.position
                                               << " is not 8 past " << out->records.back().position;
        out->records.push_back(rec);
    }
    // The length check above ensures that these last bytes start right behind the records.
    const std::vector<uint8_t> scrambled(file.end() - static_cast<std::ptrdiff_t>(out->size),
                                         file.end());
    out->plain = reference_unscramble(scrambled, key);
    if (reference_crc(out->plain.data(), out->plain.size()) != out->crc)
        return testing::AssertionFailure() << "CRC mismatch";
    return testing::AssertionSuccess();
}

// Writes a binfile from its parts, for files the real writer would not make.
inline std::vector<uint8_t> encode_binfile(const std::vector<uint8_t>& plain,
                                    const std::vector<Record>& records) {
    // Records are written as given, without bounds or order checks, so a test can produce files
    // that decode_binfile must refuse.
    std::vector<uint8_t> file(header_bytes + record_bytes * records.size());
    file[0] = 28;
    put64(&file[1], plain.size());
    // The CRC covers the plain bytes, not the scrambled ones.
    put32(&file[9], reference_crc(plain.data(), plain.size()));
    put64(&file[13], records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        put64(&file[header_bytes + record_bytes * i], records[i].position);
        put64(&file[header_bytes + record_bytes * i + 8], records[i].target);
    }
    const std::vector<uint8_t> s = reference_scramble(plain, key);
    file.insert(file.end(), s.begin(), s.end());
    return file;
}

// Region header fields and chunk headers, from the region layout.
constexpr uint64_t rover_field = 16;
constexpr uint64_t table_field = 24;
constexpr uint64_t first_chunk = 56;
// Two sign bytes, an 8-byte data length at offset 2 and the status byte at offset 10.
constexpr uint64_t chunk_header = 11;

// Checks that plain content, written by the region at `base`, is a sound
// region: header fields, and chunks tiling it from offset 56.
inline testing::AssertionResult check_region_layout(const std::vector<uint8_t>& plain, uintptr_t base) {
    const uint64_t size = plain.size();
    if (size < first_chunk + chunk_header) return testing::AssertionFailure() << "too small";
    if (get32(&plain[0]) != 0 || get32(&plain[4]) != 12345)
        return testing::AssertionFailure() << "algorithm or init mark";
    if (get64(&plain[8]) != size) return testing::AssertionFailure() << "region size field";

    std::vector<uint64_t> chunks;
    std::map<uint64_t, char> status_of;
    int used = 0, freed = 0;
    uint64_t off = first_chunk;
    while (true) {
        if (off + chunk_header > size) return testing::AssertionFailure() << "chunk past end";
        if (plain[off] != 'B' || plain[off + 1] != 'R')
            return testing::AssertionFailure() << "no sign at " << off;
        const char status = static_cast<char>(plain[off + 10]);
        if (status != 'U' && status != 'F')
            return testing::AssertionFailure() << "status " << status << " at " << off;
        (status == 'U' ? used : freed)++;
        // Recorded before the tail test below, which relies on the count being 1 for the first
        // chunk. In a region of 200 bytes, a first chunk of 122 data bytes ends at 189; the 11
        // bytes left cannot hold a header and data, so the walk stops.
        chunks.push_back(off);
        status_of[off] = status;
        const uint64_t next = off + chunk_header + get64(&plain[off + 2]);
        if (next > size) return testing::AssertionFailure() << "chunk at " << off << " overruns";
        if (next == size) break;
        // Only the first chunk may leave a tail too short for a chunk.
        if (chunks.size() == 1 && size - next <= chunk_header) break;
        off = next;
    }
    if (used == 0 || freed == 0)
        return testing::AssertionFailure() << used << " used and " << freed << " free chunks";

    // The field holds an absolute address, so base must be where the region lay when it was
    // written. An address below base wraps to a huge offset and matches no chunk.
    const uint64_t rover = get64(&plain[rover_field]) - base;
    if (!status_of.count(rover)) return testing::AssertionFailure() << "rover " << rover;
    const uint64_t table = get64(&plain[table_field]) - base;
    // The table field points at a chunk's data, the rover at a chunk's header, so the header size
    // is taken off here: data at offset 67 belongs to the chunk at 56.
    if (!status_of.count(table - chunk_header) || status_of[table - chunk_header] != 'U')
        return testing::AssertionFailure() << "pointers table " << table;
    // Read only once the lookup has proved that a chunk starts there. Three slots need a data
    // length of at least 24.
    if (get64(&plain[table - chunk_header + 2]) < 8 * get64(&plain[48]))
        return testing::AssertionFailure() << "pointers table smaller than its slots";
    return testing::AssertionSuccess();
}

}  // namespace binfile_decoder

#endif
