// The whitelist fuzz targets, shared by the version 3 and version 4 ones.
//
// Each input is parsed three times: in memory by the target's own parser,
// from an aligned copy as the reader's buffer is aligned; then as a file
// through orvo_read_whitelist_from_file2, which takes the file's size from
// the open file and picks the parser by the API version in the first 4
// bytes; and as a file again through a read that stops early, as a file
// that shrank after its size was taken, over a buffer still holding the
// whole file. All print to /dev/null, so the YAML printer runs on every
// record.
//
// Checked after each parse: every map value and the default entry point
// into the parsed bytes with the whole id list inside them; every id list
// is in descending order; the default entry's first id is not 0; releasing
// the map leaves it all zero and forgets the default entry.
#ifndef ORVO_FUZZ_WHITELIST_CHECK_H
#define ORVO_FUZZ_WHITELIST_CHECK_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "map.h"
#include "maps.h"
#include "orvo.h"
#include "whitelist/whitelist_internal.h"
#include "whitelist/whitelist_test_hooks.h"

namespace wl_fuzz {

using parser_fn = void (*)(void*, uint32_t, map_record*, int);

inline uint32_t id_at(const uint8_t* ids, uint32_t i) {
    uint32_t id;
    std::memcpy(&id, ids + 4 * static_cast<size_t>(i), sizeof id);
    return id;
}

// The id list of an entry, checked to lie inside [begin, end).
inline void check_entry(const void* entry, uint32_t version, const uint8_t* begin, const uint8_t* end) {
    const auto* at = static_cast<const uint8_t*>(entry);
    FUZZ_CHECK(at >= begin + sizeof(wl_file_header) && at < end);
    const uint8_t* ids = at;
    uint32_t count = ORVO_WL_V3_ID_SLOTS;
    if (version == ORVO_WL_API_V4) {
        count = *at;
        ids = at + offsetof(wl_v4_id_list, ids);
        FUZZ_CHECK(at >= begin + sizeof(wl_file_header) + sizeof(wl_v4_name) + 1);
    } else {
        FUZZ_CHECK(at >= begin + sizeof(wl_file_header) + offsetof(wl_v3_record, ids));
    }
    FUZZ_CHECK(static_cast<size_t>(end - ids) >= 4 * static_cast<size_t>(count));
    for (uint32_t i = 1; i < count; ++i) FUZZ_CHECK(id_at(ids, i - 1) >= id_at(ids, i));
}

inline void check_and_release(map_record* map, uint32_t version, const uint8_t* begin, size_t size) {
    const uint8_t* end = begin + size;
    map_iter_t it = map_iter_();
    uint32_t keys = 0;
    while (const char* key = map_next_(&map->base, &it)) {
        ++keys;
        void* entry = nullptr;
        std::memcpy(&entry, map_value_(&it), sizeof entry);
        check_entry(entry, version, begin, end);
        // The key is a name of the file: it lies in the parsed bytes too.
        FUZZ_CHECK(std::strlen(key) < size);
        FUZZ_CHECK(map_get_(&map->base, key) != nullptr);
    }
    FUZZ_CHECK(keys == map->base.node_count);
    if (const void* def = orvo::wl_default_entry(); def != nullptr) {
        check_entry(def, version, begin, end);
        const auto* ids = static_cast<const uint8_t*>(def) +
                          (version == ORVO_WL_API_V4 ? offsetof(wl_v4_id_list, ids) : 0);
        FUZZ_CHECK(id_at(ids, 0) != 0);
    }
    orvo_free_rules_whitelist(map);
    static const map_record zero{};
    FUZZ_CHECK(std::memcmp(map, &zero, sizeof zero) == 0);
    FUZZ_CHECK(orvo::wl_default_entry() == nullptr);
}

// A file read that yields at most `limit` bytes in all, in pieces of at
// most `piece`: a file that shrank after its size was taken.
inline size_t g_read_limit = 0;
inline size_t g_read_piece = 1;
inline size_t g_read_so_far = 0;
inline ssize_t limited_read(int fd, void* buf, size_t count) {
    const size_t n = std::min({count, g_read_limit - g_read_so_far, g_read_piece});
    if (n == 0) return 0;
    const ssize_t got = ::read(fd, buf, n);
    if (got > 0) g_read_so_far += static_cast<size_t>(got);
    return got;
}

inline void run(const uint8_t* data, size_t size, uint32_t version, parser_fn parse) {
    // In memory, from a copy aligned as the reader's buffer is: the parser
    // sorts the id lists in place.
    const size_t room = (size + ORVO_WL_BUFFER_ALIGN - 1) / ORVO_WL_BUFFER_ALIGN * ORVO_WL_BUFFER_ALIGN;
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(ORVO_WL_BUFFER_ALIGN, room > 0 ? room : ORVO_WL_BUFFER_ALIGN));
    FUZZ_CHECK(buffer != nullptr);
    if (size > 0) std::memcpy(buffer, data, size);
    map_record map{};
    parse(buffer, static_cast<uint32_t>(size), &map, fuzz_null_fd());
    check_and_release(&map, version, buffer, size);
    std::free(buffer);

    // As a file, through the version dispatch and the process-wide buffer.
    const std::string path = fuzz_write_file("whitelist", data, size);
    const int free_fd = fuzz_lowest_free_fd();
    FUZZ_CHECK(orvo_read_whitelist_from_file2(&map, path.c_str(), fuzz_null_fd()) == 0);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    uint32_t file_version = 0;
    if (size >= sizeof file_version) {
        std::memcpy(&file_version, data, sizeof file_version);
        FUZZ_CHECK(orvo::wl_api_version() == file_version);
    }
    if (file_version != ORVO_WL_API_V3 && file_version != ORVO_WL_API_V4) {
        FUZZ_CHECK(map.base.node_count == 0 && orvo::wl_default_entry() == nullptr);
    }
    check_and_release(&map, file_version, static_cast<const uint8_t*>(orvo::wl_buffer()), size);

    // Again, yielding only part of the file while the buffer still holds
    // all of it: what is parsed must be the bytes read, never the size.
    if (size == 0) return;
    g_read_limit = data[size - 1] % (size + 1);
    g_read_piece = 1 + data[0] % 64;
    g_read_so_far = 0;
    orvo::wl_set_reader(limited_read);
    FUZZ_CHECK(orvo_read_whitelist_from_file2(&map, path.c_str(), fuzz_null_fd()) == 0);
    orvo::wl_set_reader(nullptr);
    FUZZ_CHECK(g_read_so_far == g_read_limit);
    if (g_read_limit < sizeof(wl_file_header)) {
        FUZZ_CHECK(map.base.node_count == 0 && orvo::wl_default_entry() == nullptr);
    }
    check_and_release(&map, file_version, static_cast<const uint8_t*>(orvo::wl_buffer()), g_read_limit);
}

}  // namespace wl_fuzz

#endif
