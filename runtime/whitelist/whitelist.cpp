// Reader of the rules whitelist files. The whole file goes into one
// process-wide buffer and the map keeps addresses into it, so the records
// are parsed in place. The files come from outside this system: every
// length and count is checked against the bytes actually read before it
// is used, and a bad record ends in fewer records, never in a message.
#include "whitelist/whitelist_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "map.h"
#include "maps.h"
#include "orvo.h"
#include "whitelist/whitelist_test_hooks.h"

namespace {

// The buffer, its capacity and the heap block behind it (null while the
// static area is in use). One thread per process uses the runtime.
alignas(ORVO_WL_BUFFER_ALIGN) unsigned char g_static_buffer[ORVO_WL_STATIC_BUFFER_SIZE];
unsigned char* g_buffer = g_static_buffer;
size_t g_capacity = sizeof g_static_buffer;
void* g_heap_block = nullptr;

uint32_t g_api_version = ORVO_WL_API_V3;
void* g_default_entry = nullptr;

void* aligned_block(size_t size) {
    void* block = nullptr;
    return posix_memalign(&block, ORVO_WL_BUFFER_ALIGN, size) == 0 ? block : nullptr;
}

orvo_wl_block_alloc_fn g_alloc_block = aligned_block;
orvo_wl_read_fn g_read = read;

// Makes room for a file of `size` bytes. The old buffer stays in place
// when no block can be had, so nothing is ever read into a missing block.
bool reserve(size_t size) {
    if (size < g_capacity) return true;
    void* block = g_alloc_block(size);
    if (block == nullptr) return false;
    free(g_heap_block);
    g_heap_block = block;
    g_buffer = static_cast<unsigned char*>(block);
    g_capacity = size;
    return true;
}

// Reads up to `size` bytes; the count actually read, which is what gets
// parsed, so a file that shrank after its size was taken never exposes
// the previous content of the buffer.
size_t read_up_to(int file, unsigned char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = g_read(file, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

uint32_t id_at(const unsigned char* ids, uint32_t i) {
    uint32_t id;
    memcpy(&id, ids + 4 * static_cast<size_t>(i), sizeof id);
    return id;
}

bool any_nonzero(const unsigned char* ids, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (id_at(ids, i) != 0) return true;
    }
    return false;
}

// Files a parsed record: the first empty name with a real id becomes the
// default entry, every other record goes into the map. `entry` is what the
// runtime is handed (ids for version 3, the count byte for version 4).
void keep_record(map_record* map, const char* name, void* entry, unsigned char* ids, uint32_t count, bool any) {
    if (any) qsort(ids, count, sizeof(uint32_t), orvo_wl_item_comp);
    if (name[0] == '\0' && g_default_entry == nullptr && any) {
        g_default_entry = entry;
        return;
    }
    // The value slot keeps the last stored address. A failed insertion
    // leaves the script without exemptions, which errs on the safe side.
    memcpy(map->value, &entry, sizeof entry);
    map_set_(&map->base, name, map->value, ORVO_WL_ENTRY_SIZE);
}

}  // namespace

int orvo_wl_item_comp(const void* a, const void* b) {
    uint32_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? 1 : (x > y ? -1 : 0);
}

void orvo_dump_rules(int fd, int empty, const char* name, const void* ids, uint32_t count, int print_zeros) {
    if (fd < 0) return;
    if (name == nullptr) name = "";
    if (empty) {
        dprintf(fd, "\"%s\": []\n", name);
        return;
    }
    dprintf(fd, "\"%s\":\n", name);
    // Version 4 ids are aligned only when the names happen to allow it.
    if (reinterpret_cast<uintptr_t>(ids) % 4 == 0) {
        dprintf(fd, "# rules padding ok [%p]\n", ids);
    } else {
        dprintf(fd, "# rules bad padding warning [%p]\n", ids);
    }
    if (ids == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(ids);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = id_at(bytes, i);
        if (id != 0 || print_zeros) dprintf(fd, "- %u\n", id);
    }
}

void orvo_parse_whitelist_data_ver3(void* buffer, uint32_t size, map_record* map, int fd) {
    if (buffer == nullptr || map == nullptr || size < sizeof(wl_file_header)) return;
    const uint32_t body = size - static_cast<uint32_t>(sizeof(wl_file_header));
    // A file that is not whole records is not trusted at all.
    if (body % sizeof(wl_v3_record) != 0) return;
    unsigned char* records = static_cast<unsigned char*>(buffer) + sizeof(wl_file_header);
    for (uint32_t i = 0; i < body / sizeof(wl_v3_record); ++i) {
        unsigned char* at = records + static_cast<size_t>(i) * sizeof(wl_v3_record);
        const auto* record = reinterpret_cast<const wl_v3_record*>(at);
        // A name that fills its field without a terminator would run into
        // the ids; such a record is no script's.
        if (memchr(record->name, '\0', sizeof record->name) == nullptr) continue;
        unsigned char* ids = at + offsetof(wl_v3_record, ids);
        const bool any = any_nonzero(ids, ORVO_WL_V3_ID_SLOTS);
        orvo_dump_rules(fd, !any, record->name, ids, ORVO_WL_V3_ID_SLOTS, 0);
        keep_record(map, record->name, ids, ids, ORVO_WL_V3_ID_SLOTS, any);
    }
}

void orvo_parse_whitelist_data_ver4(void* buffer, uint32_t size, map_record* map, int fd) {
    if (buffer == nullptr || map == nullptr || size < sizeof(wl_file_header)) return;
    unsigned char* at = static_cast<unsigned char*>(buffer) + sizeof(wl_file_header);
    const unsigned char* const end = static_cast<unsigned char*>(buffer) + size;
    for (;;) {
        size_t left = static_cast<size_t>(end - at);
        // The name must start before the end.
        if (left <= sizeof(wl_v4_name)) return;
        const uint16_t name_len = reinterpret_cast<const wl_v4_name*>(at)->name_len;
        char* name = reinterpret_cast<char*>(at + sizeof(wl_v4_name));
        left -= sizeof(wl_v4_name);
        // The count byte must lie before the end.
        if (name_len >= left) return;
        // The name's bytes must hold its terminator, or it would be read
        // on into the ids.
        if (memchr(name, '\0', name_len) == nullptr) return;
        unsigned char* count_byte = at + sizeof(wl_v4_name) + name_len;
        const uint8_t count = reinterpret_cast<const wl_v4_id_list*>(count_byte)->count;
        left -= static_cast<size_t>(name_len) + sizeof(wl_v4_id_list);
        // The ids must start before the end, so a count of 0 in the very
        // last byte ends the list without its record, as the file format
        // has always been read; the ids themselves may end at the end.
        if (left == 0) return;
        const size_t ids_size = sizeof(uint32_t) * static_cast<size_t>(count);
        if (ids_size > left) return;
        unsigned char* ids = count_byte + offsetof(wl_v4_id_list, ids);
        const bool any = any_nonzero(ids, count);
        orvo_dump_rules(fd, count == 0, name, ids, count, 1);
        keep_record(map, name, count_byte, ids, count, any);
        at = ids + ids_size;
    }
}

int orvo_read_whitelist_from_file2(map_record* map, const char* path, int fd) {
    if (path == nullptr) return 0;
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    if (fd >= 0) dprintf(fd, "---\n");
    struct stat st;
    if (fstat(file, &st) != 0) return close(file);

    // The buffer is about to change under any entry of an earlier read.
    g_default_entry = nullptr;
    size_t got = 0;
    // The parsers count in 32 bits; a larger file is not read at all.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
        const size_t size = static_cast<size_t>(st.st_size);
        if (reserve(size)) got = read_up_to(file, g_buffer, size);
    }
    // Fewer than 4 bytes carry no API version; whatever follows them in
    // the buffer belongs to an earlier file.
    if (got >= sizeof(wl_file_header)) {
        g_api_version = reinterpret_cast<const wl_file_header*>(g_buffer)->api_version;
        if (fd >= 0) dprintf(fd, "# API_VER: %u\n", g_api_version);
        const uint32_t size = static_cast<uint32_t>(got);
        if (g_api_version == ORVO_WL_API_V3) {
            orvo_parse_whitelist_data_ver3(g_buffer, size, map, fd);
        } else if (g_api_version == ORVO_WL_API_V4) {
            orvo_parse_whitelist_data_ver4(g_buffer, size, map, fd);
        }
    }
    if (fd >= 0) dprintf(fd, "...\n");
    return close(file);
}

void orvo_read_whitelist_from_file(map_record* map, const char* path) {
    orvo_read_whitelist_from_file2(map, path, -1);
}

void orvo_free_rules_whitelist(map_record* map) {
    // A file whose only record was the default entry leaves the map empty;
    // its entry must be forgotten all the same, or it would outlive the
    // buffer content it points into.
    g_default_entry = nullptr;
    if (map == nullptr) return;
    static const map_record zero{};
    if (memcmp(map, &zero, sizeof zero) == 0) return;
    // Releasing every node at once leaves the same empty map as removing
    // the keys one by one, without rescanning the buckets for each key.
    map_deinit_(&map->base);
    memset(map, 0, sizeof *map);
}

void orvo_free_wl_buffer(void) {
    g_default_entry = nullptr;
    if (g_heap_block == nullptr) return;
    free(g_heap_block);
    g_heap_block = nullptr;
    g_buffer = g_static_buffer;
    g_capacity = sizeof g_static_buffer;
}

uint32_t orvo::wl_api_version(void) { return g_api_version; }

void* orvo::wl_default_entry(void) { return g_default_entry; }

const void* orvo::wl_buffer(void) { return g_buffer; }

size_t orvo::wl_buffer_capacity(void) { return g_capacity; }

int orvo::wl_buffer_is_heap(void) { return g_heap_block != nullptr ? 1 : 0; }

void orvo::wl_set_block_allocator(orvo_wl_block_alloc_fn alloc) {
    g_alloc_block = alloc != nullptr ? alloc : aligned_block;
}

void orvo::wl_set_reader(orvo_wl_read_fn reader) { g_read = reader != nullptr ? reader : read; }
