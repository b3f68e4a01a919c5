// Writes rules whitelist files of versions 3 and 4 for the tests, byte by
// byte from the file format (little-endian, unaligned), independently of
// the reader's record types. Raw pieces let a test build lying files.
#ifndef ORVO_TESTS_WHITELIST_WRITER_H
#define ORVO_TESTS_WHITELIST_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct WlRecord {
    std::string name;           // without terminator
    std::vector<uint32_t> ids;  // in file order
};

class WlWriter {
public:
    static constexpr size_t kV3NameField = 4096;
    static constexpr size_t kV3Slots = 32;
    static constexpr size_t kV3RecordSize = 4 + kV3NameField + 4 * kV3Slots;  // 4228

    explicit WlWriter(uint32_t api_version) { u32(api_version); }

    // Version 3 record: reserved word, name padded with zeros to 4096
    // bytes, 32 id slots padded with zeros. A name of 4096 bytes leaves no
    // room for its terminator, as a lying file would.
    WlWriter& v3(const WlRecord& r, uint32_t reserved = 0) {
        u32(reserved);
        std::string name = r.name.substr(0, kV3NameField);
        name.resize(kV3NameField, '\0');
        bytes_ += name;
        for (size_t i = 0; i < kV3Slots; ++i) u32(i < r.ids.size() ? r.ids[i] : 0);
        return *this;
    }

    // Version 4 record: length of the name with its terminator, the name
    // and its 0, the id count and the ids.
    WlWriter& v4(const WlRecord& r) {
        return v4_raw(static_cast<uint16_t>(r.name.size() + 1), r.name + std::string(1, '\0'),
                      static_cast<uint8_t>(r.ids.size()), r.ids);
    }

    // A version 4 record whose fields need not agree with each other.
    WlWriter& v4_raw(uint16_t name_len, const std::string& name_bytes, uint8_t count,
                     const std::vector<uint32_t>& ids) {
        u16(name_len);
        bytes_ += name_bytes;
        bytes_.push_back(static_cast<char>(count));
        for (uint32_t id : ids) u32(id);
        return *this;
    }

    WlWriter& raw(const std::string& b) {
        bytes_ += b;
        return *this;
    }
    WlWriter& u16(uint16_t v) {
        for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    WlWriter& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }

    size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

inline std::string wl_v3_file(const std::vector<WlRecord>& records) {
    WlWriter w(3);
    for (const auto& r : records) w.v3(r);
    return w.bytes();
}

inline std::string wl_v4_file(const std::vector<WlRecord>& records) {
    WlWriter w(4);
    for (const auto& r : records) w.v4(r);
    return w.bytes();
}

// File offset of the ids of each version 4 record, and of the end of each.
struct WlV4Offsets {
    std::vector<size_t> count_byte, ids, end;
};
inline WlV4Offsets wl_v4_offsets(const std::vector<WlRecord>& records) {
    WlV4Offsets o;
    size_t at = 4;
    for (const auto& r : records) {
        at += 2 + r.name.size() + 1;
        o.count_byte.push_back(at);
        o.ids.push_back(at + 1);
        at += 1 + 4 * r.ids.size();
        o.end.push_back(at);
    }
    return o;
}

// File offset of the ids of version 3 record i.
inline size_t wl_v3_ids_offset(size_t i) { return 4 + i * WlWriter::kV3RecordSize + 4 + WlWriter::kV3NameField; }

#endif
