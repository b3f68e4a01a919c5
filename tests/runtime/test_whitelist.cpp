// The rules whitelist reader: both layouts, the YAML it prints, the map and
// default entry it leaves, and what it does with short, truncated and
// lying files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "map.h"
#include "maps.h"
#include "orvo.h"
#include "temp_dir.h"
#include "whitelist/whitelist_internal.h"
#include "whitelist_writer.h"
#include "whitelist/whitelist_test_hooks.h"

namespace {

std::string padding_line(const void* ids) {
    char line[80];
    if (reinterpret_cast<uintptr_t>(ids) % 4 == 0) {
        snprintf(line, sizeof line, "# rules padding ok [%p]\n", ids);
    } else {
        snprintf(line, sizeof line, "# rules bad padding warning [%p]\n", ids);
    }
    return line;
}

// The YAML the reader is expected to print, line by line.
struct Yaml {
    std::string text = "---\n";
    Yaml& version(uint32_t v) {
        text += "# API_VER: " + std::to_string(v) + "\n";
        return *this;
    }
    Yaml& record(const std::string& name, const void* ids, const std::vector<uint32_t>& shown) {
        text += "\"" + name + "\":\n" + padding_line(ids);
        for (uint32_t id : shown) text += "- " + std::to_string(id) + "\n";
        return *this;
    }
    Yaml& empty(const std::string& name) {
        text += "\"" + name + "\": []\n";
        return *this;
    }
    std::string done() const { return text + "...\n"; }
};

const unsigned char* wl_buffer() { return static_cast<const unsigned char*>(orvo::wl_buffer()); }

// The first `kept` records of a version 4 file as the reader prints them
// from the current buffer: every id, zeros included.
Yaml v4_yaml(const std::vector<WlRecord>& records, size_t kept) {
    Yaml y;
    y.version(4);
    const WlV4Offsets off = wl_v4_offsets(records);
    for (size_t i = 0; i < kept; ++i) {
        if (records[i].ids.empty()) {
            y.empty(records[i].name);
        } else {
            y.record(records[i].name, wl_buffer() + off.ids[i], records[i].ids);
        }
    }
    return y;
}

// The same for version 3: zeros are not printed, all-zero lists are empty.
Yaml v3_yaml(const std::vector<WlRecord>& records, const std::vector<size_t>& slots) {
    Yaml y;
    y.version(3);
    for (size_t i : slots) {
        std::vector<uint32_t> shown;
        for (uint32_t id : records[i].ids) {
            if (id != 0) shown.push_back(id);
        }
        if (shown.empty()) {
            y.empty(records[i].name);
        } else {
            y.record(records[i].name, wl_buffer() + wl_v3_ids_offset(i), shown);
        }
    }
    return y;
}

std::vector<size_t> first_n(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

bool all_zero(const map_record& m) {
    static const map_record zero{};
    return memcmp(&m, &zero, sizeof zero) == 0;
}

// The ids of an entry; a missing entry fails the test instead of crashing.
std::vector<uint32_t> v3_ids(const void* entry) {
    if (entry == nullptr) {
        ADD_FAILURE() << "no entry";
        return {};
    }
    std::vector<uint32_t> ids(ORVO_WL_V3_ID_SLOTS);
    memcpy(ids.data(), entry, 4 * ids.size());
    return ids;
}

std::vector<uint32_t> v4_ids(const void* entry) {
    if (entry == nullptr) {
        ADD_FAILURE() << "no entry";
        return {};
    }
    const auto* bytes = static_cast<const unsigned char*>(entry);
    std::vector<uint32_t> ids(bytes[0]);
    if (!ids.empty()) memcpy(ids.data(), bytes + 1, 4 * ids.size());
    return ids;
}

std::vector<uint32_t> padded32(std::vector<uint32_t> ids) {
    ids.resize(ORVO_WL_V3_ID_SLOTS, 0);
    return ids;
}

// A reader that hands out at most g_read_limit bytes of a file in all,
// in pieces of at most 7, as a file that shrank after its size was taken.
size_t g_read_limit = 0;
size_t g_read_so_far = 0;
ssize_t limited_read(int fd, void* buf, size_t count) {
    size_t n = std::min({count, g_read_limit - g_read_so_far, size_t{7}});
    if (n == 0) return 0;
    const ssize_t got = ::read(fd, buf, n);
    if (got > 0) g_read_so_far += static_cast<size_t>(got);
    return got;
}

int g_alloc_calls = 0;
void* failing_alloc(size_t) {
    ++g_alloc_calls;
    return nullptr;
}

class Whitelist : public ::testing::Test {
protected:
    void SetUp() override { g_alloc_calls = 0; }
    void TearDown() override {
        orvo_free_rules_whitelist(&map);
        orvo_free_wl_buffer();
        orvo::wl_set_block_allocator(nullptr);
        orvo::wl_set_reader(nullptr);
    }

    // Reads the path into the map with output to an anonymous memory file
    // (no disk traffic across thousands of reads); the output.
    std::string read_path(const std::string& path, int* result = nullptr) {
        const int out = memfd_create("yaml", MFD_CLOEXEC);
        EXPECT_GE(out, 0);
        const int r = orvo_read_whitelist_from_file2(&map, path.c_str(), out);
        if (result != nullptr) *result = r;
        std::string text;
        char chunk[4096];
        ssize_t n;
        lseek(out, 0, SEEK_SET);
        while ((n = ::read(out, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
        close(out);
        return text;
    }
    std::string read(const std::string& content, int* result = nullptr) {
        unlink(dir.file("wl").c_str());
        dir.write("wl", content);
        return read_path(dir.file("wl"), result);
    }
    // Releases what a read stored, as the runtime must before the next read.
    void release() { orvo_free_rules_whitelist(&map); }

    // The entry stored under the key, or null.
    void* entry(const std::string& key) {
        void* value = map_get_(&map.base, key.c_str());
        if (value == nullptr) return nullptr;
        void* e;
        memcpy(&e, value, sizeof e);
        return e;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> k;
        map_iter_t it = map_iter_();
        while (const char* key = map_next_(&map.base, &it)) k.push_back(key);
        std::sort(k.begin(), k.end());
        return k;
    }

    TempDir dir;
    map_record map{};
};

// ---- the two layouts --------------------------------------------------------

TEST_F(Whitelist, Version4PrintsFileOrderAndStoresSortedLists) {
    const std::vector<WlRecord> records = {{"a.php", {7, 0, 9}}, {"", {5}}};
    int result = -1;
    const std::string out = read(wl_v4_file(records), &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(wl_buffer()) % ORVO_WL_BUFFER_ALIGN, 0u);
    EXPECT_EQ(out, v4_yaml(records, 2).done());
    // The ids of a.php sit at file offset 13, those of the empty name at 29.
    EXPECT_NE(out.find("\"a.php\":\n# rules bad padding warning ["), std::string::npos) << out;
    EXPECT_NE(out.find("- 7\n- 0\n- 9\n"), std::string::npos) << out;

    EXPECT_EQ(orvo::wl_api_version(), 4u);
    EXPECT_EQ(keys(), std::vector<std::string>{"a.php"});
    void* a = entry("a.php");
    EXPECT_EQ(a, wl_buffer() + 12);  // the count byte
    EXPECT_EQ(v4_ids(a), (std::vector<uint32_t>{9, 7, 0}));
    void* d = orvo::wl_default_entry();
    EXPECT_EQ(d, wl_buffer() + 28);
    EXPECT_EQ(v4_ids(d), std::vector<uint32_t>{5});
    // The value slot keeps the last address stored in the map.
    void* slot;
    memcpy(&slot, map.value, sizeof slot);
    EXPECT_EQ(slot, a);
}

TEST_F(Whitelist, Version3PrintsNoZerosAndStoresSortedSlots) {
    const std::vector<WlRecord> records = {{"a.php", {7, 0, 9}}, {"", {5}}, {"dir/b.php", {0xFFFFFFFFu, 3, 0x80000000u}}};
    const std::string out = read(wl_v3_file(records));
    EXPECT_EQ(out, v3_yaml(records, first_n(3)).done());
    EXPECT_EQ(out.find("bad padding"), std::string::npos) << "every version 3 id list is aligned";
    EXPECT_EQ(out.find("- 0\n"), std::string::npos);

    EXPECT_EQ(orvo::wl_api_version(), 3u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a.php", "dir/b.php"}));
    EXPECT_EQ(entry("a.php"), wl_buffer() + wl_v3_ids_offset(0));
    EXPECT_EQ(v3_ids(entry("a.php")), padded32({9, 7}));
    EXPECT_EQ(v3_ids(entry("dir/b.php")), padded32({0xFFFFFFFFu, 0x80000000u, 3}));
    EXPECT_EQ(orvo::wl_default_entry(), wl_buffer() + wl_v3_ids_offset(1));
    EXPECT_EQ(v3_ids(orvo::wl_default_entry()), padded32({5}));
}

TEST_F(Whitelist, PaddingLineFollowsTheAddressOfTheIds) {
    // A first v4 record's ids start at file offset 7 + L.
    const struct {
        std::string name;
        bool aligned;
    } cases[] = {{"a.php", false}, {"", true}, {"abcde", false}, {"abcd", true}, {"abc", false}};
    for (const auto& c : cases) {
        const std::string out = read(wl_v4_file({{c.name, {1}}}));
        EXPECT_EQ(out.find("# rules padding ok [") != std::string::npos, c.aligned) << c.name << "\n" << out;
        EXPECT_EQ(out.find("# rules bad padding warning [") != std::string::npos, !c.aligned) << c.name;
        release();
    }
}

TEST_F(Whitelist, ListsWithoutIdsAndTheEmptyKey) {
    // Only the first empty name with a real id becomes the default entry;
    // empty names without ids and later ones go into the map under "".
    const std::vector<WlRecord> v3 = {{"z.php", {}}, {"", {}}, {"", {5, 4}}, {"", {6}}};
    EXPECT_EQ(read(wl_v3_file(v3)), v3_yaml(v3, first_n(4)).done());
    EXPECT_EQ(keys(), (std::vector<std::string>{"", "z.php"}));
    EXPECT_EQ(entry("z.php"), wl_buffer() + wl_v3_ids_offset(0));
    EXPECT_EQ(v3_ids(entry("z.php")), padded32({}));
    EXPECT_EQ(entry(""), wl_buffer() + wl_v3_ids_offset(3));  // the later record replaced the first
    EXPECT_EQ(orvo::wl_default_entry(), wl_buffer() + wl_v3_ids_offset(2));
    EXPECT_EQ(v3_ids(orvo::wl_default_entry()), padded32({5, 4}));
    release();

    const std::vector<WlRecord> v4 = {{"c.php", {}}, {"", {0, 0}}, {"", {3, 8}}, {"", {6}}};
    const WlV4Offsets off = wl_v4_offsets(v4);
    const std::string out = read(wl_v4_file(v4));
    EXPECT_EQ(out, v4_yaml(v4, 4).done());
    EXPECT_NE(out.find("\"c.php\": []\n"), std::string::npos);
    EXPECT_EQ(keys(), (std::vector<std::string>{"", "c.php"}));
    EXPECT_EQ(v4_ids(entry("c.php")), std::vector<uint32_t>{});
    EXPECT_EQ(entry(""), wl_buffer() + off.count_byte[3]);
    EXPECT_EQ(orvo::wl_default_entry(), wl_buffer() + off.count_byte[2]);
    EXPECT_EQ(v4_ids(orvo::wl_default_entry()), (std::vector<uint32_t>{8, 3}));
}

// ---- whole files that hold no records ---------------------------------------

TEST_F(Whitelist, FilesWithoutRecordsPrintOnlyTheirFrame) {
    const struct {
        const char* what;
        std::string content;
        std::string out;
    } cases[] = {
        {"empty file", "", "---\n...\n"},
        {"one byte", std::string("\x04", 1), "---\n...\n"},
        {"three bytes", std::string("\x03\x00\x00", 3), "---\n...\n"},
        {"v3 header only", WlWriter(3).bytes(), "---\n# API_VER: 3\n...\n"},
        {"v3 record and a byte", WlWriter(3).v3({"a.php", {1}}).raw("x").bytes(), "---\n# API_VER: 3\n...\n"},
        {"v3 record short by a byte", WlWriter(3).v3({"a.php", {1}}).bytes().substr(0, 4 + 4227),
         "---\n# API_VER: 3\n...\n"},
        {"v4 header only", WlWriter(4).bytes(), "---\n# API_VER: 4\n...\n"},
        {"unknown version 5", WlWriter(5).v4({"a.php", {1}}).bytes(), "---\n# API_VER: 5\n...\n"},
        {"unknown version 0", WlWriter(0).v3({"a.php", {1}}).bytes(), "---\n# API_VER: 0\n...\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.content), c.out) << c.what;
        EXPECT_TRUE(all_zero(map)) << c.what;
        EXPECT_EQ(orvo::wl_default_entry(), nullptr) << c.what;
        release();
    }
}

TEST_F(Whitelist, ShortFileAfterAGoodOneReportsNothingOfTheFirst) {
    // The buffer still holds the earlier file; a file of fewer than 4 bytes
    // must not be taken for it, whichever of its bytes agree with it.
    const std::string good = wl_v4_file({{"a.php", {7}}, {"", {5}}});
    for (const std::string& shorter :
         {std::string(), std::string("\x04", 1), std::string("\x04\x00", 2), std::string("\x04\x00\x00", 3)}) {
        ASSERT_NE(read(good), "---\n...\n");
        ASSERT_NE(orvo::wl_default_entry(), nullptr);
        release();
        int result = -1;
        EXPECT_EQ(read(shorter, &result), "---\n...\n") << shorter.size() << " bytes";
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(all_zero(map)) << shorter.size() << " bytes";
        EXPECT_EQ(orvo::wl_default_entry(), nullptr);
        release();
    }
}

TEST_F(Whitelist, PathsThatCannotBeReadAsFiles) {
    int result = -1;
    EXPECT_EQ(read_path(dir.file("missing"), &result), "") << "nothing at all, not even the frame";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(orvo_read_whitelist_from_file2(&map, nullptr, -1), 0);
    // A directory opens but yields no bytes.
    EXPECT_EQ(read_path(dir.path(), &result), "---\n...\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(all_zero(map));
}

// ---- truncated and lying files -------------------------------------------------

TEST_F(Whitelist, Version4CutAtEveryLengthKeepsTheWholeRecordsBeforeTheCut) {
    const std::vector<WlRecord> records = {
        {"a.php", {7, 0, 9}}, {"b", {}}, {"", {5}}, {"long/name.php", {1, 2}}, {"e", {}}};
    const std::string file = wl_v4_file(records);
    const WlV4Offsets off = wl_v4_offsets(records);
    ASSERT_EQ(off.end.back(), file.size());
    for (size_t len = 0; len <= file.size(); ++len) {
        const std::string out = read(file.substr(0, len));
        size_t kept = 0;
        // A record is read when it ends before the cut, or at the cut when
        // it has ids: a count of 0 in the last byte is not read.
        while (kept < records.size() &&
               (off.end[kept] < len || (off.end[kept] == len && !records[kept].ids.empty())))
            ++kept;
        const std::string want = len < 4 ? "---\n...\n" : v4_yaml(records, kept).done();
        EXPECT_EQ(out, want) << "cut at " << len;
        const bool has_default = kept > 2;
        EXPECT_EQ(orvo::wl_default_entry() != nullptr, has_default) << "cut at " << len;
        EXPECT_EQ(map.base.node_count, kept - (has_default ? 1 : 0)) << "cut at " << len;
        release();
    }
}

TEST_F(Whitelist, Version4RecordWithoutIdsInTheLastByteIsLost) {
    // The ids of a record must start before the end of the file, so a name
    // and a count of 0 at the very end are not read; the same record with
    // a record behind it is.
    const std::vector<WlRecord> last = {{"a.php", {1}}, {"last.php", {}}};
    EXPECT_EQ(read(wl_v4_file(last)), v4_yaml(last, 1).done());
    EXPECT_EQ(keys(), (std::vector<std::string>{"a.php"}));
    release();

    const std::vector<WlRecord> inside = {{"a.php", {1}}, {"empty.php", {}}, {"b.php", {2}}};
    EXPECT_EQ(read(wl_v4_file(inside)), v4_yaml(inside, 3).done());
    EXPECT_EQ(keys(), (std::vector<std::string>{"a.php", "b.php", "empty.php"}));
    EXPECT_EQ(v4_ids(entry("empty.php")), std::vector<uint32_t>{});
}

TEST_F(Whitelist, Version3CutAtEveryLengthKeepsWholeFilesOnly) {
    const std::vector<WlRecord> records = {{"a.php", {3, 0, 1}}, {"", {2}}};
    const std::string file = wl_v3_file(records);
    // Written once and cut back step by step: thousands of lengths.
    dir.write("wl", file);
    for (size_t len = file.size() + 1; len-- > 0;) {
        ASSERT_EQ(truncate(dir.file("wl").c_str(), static_cast<off_t>(len)), 0);
        const std::string out = read_path(dir.file("wl"));
        std::string want = "---\n...\n";
        if (len >= 4 && (len - 4) % WlWriter::kV3RecordSize == 0) {
            want = v3_yaml(records, first_n((len - 4) / WlWriter::kV3RecordSize)).done();
        } else if (len >= 4) {
            want = "---\n# API_VER: 3\n...\n";
        }
        ASSERT_EQ(out, want) << "cut at " << len;
        release();
    }
}

TEST_F(Whitelist, Version4StopsSilentlyAtALyingRecord) {
    const WlRecord good{"good.php", {4, 2}};
    const struct {
        const char* what;
        std::string tail;  // bytes after one good record
    } cases[] = {
        {"name length far beyond the end", WlWriter(0).v4_raw(0xFFFF, "x.php", 0, {}).bytes().substr(4)},
        {"count byte would be the first byte past the end",
         WlWriter(0).u16(6).raw(std::string("x.php\0", 6)).bytes().substr(4)},
        {"count larger than the ids present", WlWriter(0).v4_raw(6, std::string("x.php\0", 6), 255, {1, 2, 3}).bytes().substr(4)},
        {"ids cut inside the last one", WlWriter(0).v4_raw(6, std::string("x.php\0", 6), 2, {1}).raw(std::string("\x02\x00\x00", 3)).bytes().substr(4)},
        {"name length 0 has no terminator", WlWriter(0).v4_raw(0, "", 0, {}).v4({"c.php", {1}}).bytes().substr(4)},
        {"name bytes without terminator", WlWriter(0).v4_raw(5, "x.php", 1, {9}).v4({"c.php", {1}}).bytes().substr(4)},
        {"a lone length byte", std::string("\x01", 1)},
        {"a length and nothing else", std::string("\x01\x00", 2)},
        {"a length and a name, no count", WlWriter(0).u16(1).raw(std::string(1, '\0')).bytes().substr(4)},
        // A name length of 0 leaves no room for the terminator: whatever
        // follows is not read as the rest of that record or as a new one.
        {"name length 0 before a count and ids", WlWriter(0).v4_raw(0, "", 1, {9}).v4({"c.php", {1}}).bytes().substr(4)},
        {"name length 0 before a whole record", WlWriter(0).u16(0).v4({"c.php", {1}}).bytes().substr(4)},
        {"name length 0 as the last two bytes", WlWriter(0).u16(0).bytes().substr(4)},
    };
    const std::vector<WlRecord> kept = {good};
    for (const auto& c : cases) {
        const std::string out = read(WlWriter(4).v4(good).raw(c.tail).bytes());
        EXPECT_EQ(out, v4_yaml(kept, 1).done()) << c.what;
        EXPECT_EQ(keys(), std::vector<std::string>{"good.php"}) << c.what;
        EXPECT_EQ(orvo::wl_default_entry(), nullptr) << c.what;
        release();
    }
}

TEST_F(Whitelist, Version4NameLengthZeroStopsTheParseAtOnce) {
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"first record, a count and ids behind it", WlWriter(4).v4_raw(0, "", 1, {9}).v4({"a.php", {1}}).bytes()},
        {"first record, the empty name's record behind it", WlWriter(4).u16(0).v4({"", {5}}).bytes()},
        {"first record, nothing behind it", WlWriter(4).u16(0).bytes()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.file), "---\n# API_VER: 4\n...\n") << c.what;
        EXPECT_TRUE(all_zero(map)) << c.what;
        EXPECT_EQ(orvo::wl_default_entry(), nullptr) << c.what;
        release();
    }
}

TEST_F(Whitelist, Version4WithScrambledBytesKeepsEveryEntryInsideTheFile) {
    // Random damage to a valid file, repeatable by its seed: every entry
    // left behind must lie, with all its ids, inside the bytes read.
    const std::string good = wl_v4_file({{"a.php", {7, 0, 9}}, {"", {5}}, {"b/c.php", {1, 2, 3, 4}}, {"d", {}}});
    std::mt19937 rng(20240601);
    for (int round = 0; round < 2000; ++round) {
        std::string file = good;
        const int damage = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < damage; ++i) file[4 + rng() % (file.size() - 4)] = static_cast<char>(rng());
        file.resize(4 + rng() % (file.size() - 3));
        const std::string out = read(file);
        ASSERT_EQ(out.substr(out.size() - 4), "...\n") << "round " << round;
        const unsigned char* begin = wl_buffer() + 4;
        const unsigned char* end = wl_buffer() + file.size();
        auto inside = [&](const void* e) {
            const auto* count = static_cast<const unsigned char*>(e);
            return count >= begin && count < end && count + 1 + 4 * size_t{*count} <= end;
        };
        map_iter_t it = map_iter_();
        while (map_next_(&map.base, &it)) {
            void* e;
            memcpy(&e, map_value_(&it), sizeof e);
            ASSERT_TRUE(inside(e)) << "round " << round;
        }
        if (orvo::wl_default_entry() != nullptr) {
            ASSERT_TRUE(inside(orvo::wl_default_entry())) << "round " << round;
        }
        release();
    }
}

TEST_F(Whitelist, Version4NameWithInnerZeroIsCutThere) {
    const std::string file = WlWriter(4).v4_raw(8, std::string("ab\0c.php", 8), 1, {3}).bytes();
    const std::string out = read(file);
    EXPECT_EQ(out, Yaml().version(4).record("ab", wl_buffer() + 4 + 2 + 8 + 1, {3}).done());
    EXPECT_EQ(keys(), std::vector<std::string>{"ab"});
}

TEST_F(Whitelist, Version3RecordWithUnterminatedNameIsSkipped) {
    const std::vector<WlRecord> records = {{"a.php", {1}}, {std::string(4096, 'x'), {2}}, {"c.php", {3}}};
    const std::string out = read(wl_v3_file(records));
    EXPECT_EQ(out, v3_yaml(records, {0, 2}).done());
    EXPECT_EQ(keys(), (std::vector<std::string>{"a.php", "c.php"}));
    // A name of 4095 characters still fits its field.
    release();
    const std::vector<WlRecord> longest = {{std::string(4095, 'y'), {5}}};
    EXPECT_EQ(read(wl_v3_file(longest)), v3_yaml(longest, {0}).done());
    EXPECT_EQ(keys(), std::vector<std::string>{std::string(4095, 'y')});
}

TEST_F(Whitelist, ParsersRefuseBuffersTooShortForTheHeader) {
    // (0 - 4) is a multiple of the v3 record size in 32 bits.
    alignas(16) unsigned char bytes[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t size : {0u, 1u, 2u, 3u}) {
        orvo_parse_whitelist_data_ver3(bytes, size, &map, -1);
        bytes[0] = 4;
        orvo_parse_whitelist_data_ver4(bytes, size, &map, -1);
        bytes[0] = 3;
    }
    orvo_parse_whitelist_data_ver3(nullptr, 4232, &map, -1);
    orvo_parse_whitelist_data_ver4(nullptr, 100, &map, -1);
    EXPECT_TRUE(all_zero(map));
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);

    // A caller's own buffer is parsed in place.
    std::string file = wl_v4_file({{"p.php", {1, 3}}});
    orvo_parse_whitelist_data_ver4(file.data(), static_cast<uint32_t>(file.size()), &map, -1);
    EXPECT_EQ(entry("p.php"), file.data() + 12);
    EXPECT_EQ(v4_ids(entry("p.php")), (std::vector<uint32_t>{3, 1}));
    map_deinit_(&map.base);
    memset(&map, 0, sizeof map);
}

// A buffer whose last byte is the last byte before an inaccessible page:
// a parser that reads one byte past the size it was given faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        data_pages_ = (capacity + page - 1) / page * page;
        size_ = data_pages_ + page;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
        if (base_ != nullptr && mprotect(base_ + data_pages_, page, PROT_NONE) != 0) {
            munmap(base_, size_);
            base_ = nullptr;
        }
    }
    ~GuardedBuffer() {
        if (base_ != nullptr) munmap(base_, size_);
    }
    bool ok() const { return base_ != nullptr; }
    // The bytes copied so that they end at the guard page; their start.
    unsigned char* place(const std::string& bytes) {
        unsigned char* at = base_ + data_pages_ - bytes.size();
        memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    unsigned char* base_ = nullptr;
    size_t data_pages_ = 0;
    size_t size_ = 0;
};

TEST_F(Whitelist, ParsersReadNothingPastTheSizeTheyAreGiven) {
    // Every prefix of each file, parsed from memory that ends where the
    // prefix ends: the 2-byte name length, the name, the count and the ids
    // are each read only when all their bytes are there.
    const std::string v4 = wl_v4_file({{"a.php", {7, 0, 9}}, {"", {}}, {"bb", {5}}, {"", {1, 2}}});
    const std::string v3 = wl_v3_file({{"a.php", {3}}, {std::string(4096, 'n'), {1}}});
    GuardedBuffer guard(v3.size());
    ASSERT_TRUE(guard.ok());
    const struct {
        const std::string* file;
        void (*parse)(void*, uint32_t, map_record*, int);
    } files[] = {{&v4, orvo_parse_whitelist_data_ver4}, {&v3, orvo_parse_whitelist_data_ver3}};
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    for (const auto& f : files) {
        for (size_t len = 0; len <= f.file->size(); ++len) {
            unsigned char* at = guard.place(f.file->substr(0, len));
            f.parse(at, static_cast<uint32_t>(len), &map, out);
            map_iter_t it = map_iter_();
            while (map_next_(&map.base, &it)) {
                unsigned char* e;
                memcpy(&e, map_value_(&it), sizeof e);
                ASSERT_TRUE(e >= at + 4 && e < at + len) << "cut at " << len;
            }
            release();
        }
    }
    close(out);
}

TEST_F(Whitelist, FileYieldingFewerBytesThanItsSizeIsParsedAsFarAsRead) {
    // The buffer first holds the whole file, so parsing beyond the bytes
    // read would find the records of the earlier read still in place.
    const std::vector<WlRecord> records = {{"a.php", {7, 0, 9}}, {"", {5}}, {"b.php", {1}}, {"c", {2, 3}}};
    const std::string v4 = wl_v4_file(records);
    const WlV4Offsets off = wl_v4_offsets(records);
    const std::string v3 = wl_v3_file(records);
    for (size_t limit : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, off.end[0], off.end[1] + 3, off.end[2],
                         v4.size() - 1}) {
        ASSERT_EQ(read(v4), v4_yaml(records, 4).done());
        release();
        g_read_limit = limit;
        g_read_so_far = 0;
        orvo::wl_set_reader(limited_read);
        size_t kept = 0;
        while (kept < records.size() && off.end[kept] <= limit) ++kept;
        const std::string out = read(v4);
        EXPECT_EQ(out, limit < 4 ? "---\n...\n" : v4_yaml(records, kept).done()) << "limit " << limit;
        EXPECT_EQ(g_read_so_far, limit);
        release();
        orvo::wl_set_reader(nullptr);
    }
    // Version 3: short by one record, or by a byte, against the size.
    for (size_t limit : {v3.size() - WlWriter::kV3RecordSize, v3.size() - 1}) {
        ASSERT_EQ(read(v3), v3_yaml(records, first_n(4)).done());
        release();
        g_read_limit = limit;
        g_read_so_far = 0;
        orvo::wl_set_reader(limited_read);
        const std::string want = limit == v3.size() - 1 ? "---\n# API_VER: 3\n...\n" : v3_yaml(records, first_n(3)).done();
        EXPECT_EQ(read(v3), want) << "limit " << limit;
        release();
        orvo::wl_set_reader(nullptr);
    }
}

TEST_F(Whitelist, ReadOfNoBytesParsesNothingLeftInTheBuffer) {
    // A directory opens, has a size on most file systems, and reads no
    // bytes: what is parsed is what was read, never the size the file
    // claims over the previous file's content.
    const std::string good = wl_v4_file({{"a.php", {7}}, {"", {5}}});
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    if (static_cast<size_t>(st.st_size) < good.size()) GTEST_SKIP() << "directories have no size here";
    ASSERT_NE(read(good), "---\n...\n");
    release();
    int result = -1;
    EXPECT_EQ(read_path(dir.path(), &result), "---\n...\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(all_zero(map));
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);
}

// ---- the buffer ----------------------------------------------------------------

std::vector<WlRecord> v3_records(size_t n) {
    std::vector<WlRecord> r;
    for (size_t i = 0; i < n; ++i) {
        // Appended, not "s" + std::to_string(i): g++ 12 at -O3 reports a
        // false -Wrestrict inside std::string for that operator+.
        std::string name = "s";
        name += std::to_string(i);
        name += ".php";
        r.push_back({name, {static_cast<uint32_t>(i + 1)}});
    }
    return r;
}

TEST_F(Whitelist, BufferGrowsForLargeFilesAndReturnsToTheStaticArea) {
    const void* static_area = orvo::wl_buffer();
    EXPECT_EQ(orvo::wl_buffer_capacity(), 100000u);
    EXPECT_EQ(orvo::wl_buffer_is_heap(), 0);

    const auto big = v3_records(36);  // 152212 bytes
    std::string out = read(wl_v3_file(big));
    EXPECT_EQ(orvo::wl_buffer_is_heap(), 1);
    EXPECT_EQ(orvo::wl_buffer_capacity(), 4 + 36 * WlWriter::kV3RecordSize);
    const void* heap = orvo::wl_buffer();
    EXPECT_NE(heap, static_area);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap) % ORVO_WL_BUFFER_ALIGN, 0u);
    EXPECT_EQ(out, v3_yaml(big, first_n(36)).done());
    EXPECT_EQ(entry("s35.php"), wl_buffer() + wl_v3_ids_offset(35));
    release();

    const auto smaller = v3_records(29);  // 122616 bytes
    out = read(wl_v3_file(smaller));
    EXPECT_EQ(orvo::wl_buffer(), heap) << "a smaller file reuses the block";
    EXPECT_EQ(orvo::wl_buffer_capacity(), 4 + 36 * WlWriter::kV3RecordSize);
    EXPECT_EQ(out, v3_yaml(smaller, first_n(29)).done());
    release();

    orvo_free_wl_buffer();
    EXPECT_EQ(orvo::wl_buffer(), static_area);
    EXPECT_EQ(orvo::wl_buffer_capacity(), 100000u);
    EXPECT_EQ(orvo::wl_buffer_is_heap(), 0);

    // A file exactly as large as the static area takes a block of its own.
    std::string exact = WlWriter(4).v4({"x.php", {1}}).bytes();
    exact.append(100000 - exact.size(), '\xFF');
    out = read(exact);
    EXPECT_EQ(orvo::wl_buffer_is_heap(), 1);
    EXPECT_EQ(orvo::wl_buffer_capacity(), 100000u);
    EXPECT_EQ(keys(), std::vector<std::string>{"x.php"});
}

TEST_F(Whitelist, FailedBlockAllocationReadsNothing) {
    const void* static_area = orvo::wl_buffer();
    orvo::wl_set_block_allocator(failing_alloc);
    EXPECT_EQ(read(wl_v3_file(v3_records(36))), "---\n...\n");
    EXPECT_EQ(g_alloc_calls, 1);
    EXPECT_TRUE(all_zero(map));
    EXPECT_EQ(orvo::wl_buffer(), static_area);
    EXPECT_EQ(orvo::wl_buffer_capacity(), 100000u);
    // Files that fit need no block.
    const std::vector<WlRecord> small = {{"a.php", {1}}};
    EXPECT_EQ(read(wl_v4_file(small)), v4_yaml(small, 1).done());
    EXPECT_EQ(g_alloc_calls, 1);
    release();

    // With a block in use, a failed larger one keeps it.
    orvo::wl_set_block_allocator(nullptr);
    read(wl_v3_file(v3_records(30)));
    const void* heap = orvo::wl_buffer();
    const size_t capacity = orvo::wl_buffer_capacity();
    ASSERT_EQ(orvo::wl_buffer_is_heap(), 1);
    release();
    orvo::wl_set_block_allocator(failing_alloc);
    EXPECT_EQ(read(wl_v3_file(v3_records(40))), "---\n...\n");
    EXPECT_EQ(g_alloc_calls, 2);
    EXPECT_TRUE(all_zero(map));
    EXPECT_EQ(orvo::wl_buffer(), heap);
    EXPECT_EQ(orvo::wl_buffer_capacity(), capacity);
    EXPECT_EQ(read(wl_v3_file(v3_records(2))), v3_yaml(v3_records(2), first_n(2)).done());
}

TEST_F(Whitelist, FileBeyondThirtyTwoBitSizesIsNotRead) {
    const std::string path = dir.file("huge");
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f, 0);
    const std::string head = WlWriter(4).v4({"a.php", {1}}).bytes();
    ASSERT_EQ(write(f, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const bool sparse = ftruncate(f, (off_t{1} << 32) + 4) == 0;
    close(f);
    if (!sparse) GTEST_SKIP() << "no sparse files here";
    orvo::wl_set_block_allocator(failing_alloc);
    EXPECT_EQ(read_path(path), "---\n...\n");
    EXPECT_EQ(g_alloc_calls, 0);
    EXPECT_TRUE(all_zero(map));
}

// ---- release --------------------------------------------------------------------

TEST_F(Whitelist, ReleaseEmptiesTheMapAndForgetsTheDefaultEntry) {
    orvo_free_rules_whitelist(nullptr);
    orvo_free_rules_whitelist(&map);
    EXPECT_TRUE(all_zero(map));

    read(wl_v4_file({{"a.php", {1}}, {"b.php", {2}}, {"", {3}}}));
    ASSERT_EQ(map.base.node_count, 2u);
    orvo_free_rules_whitelist(&map);
    EXPECT_TRUE(all_zero(map));
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);

    // A file whose only record is the default entry leaves the map record
    // all zero; the entry must still go with the release.
    read(wl_v4_file({{"", {3}}}));
    ASSERT_TRUE(all_zero(map));
    ASSERT_NE(orvo::wl_default_entry(), nullptr);
    orvo_free_rules_whitelist(&map);
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);

    read(wl_v4_file({{"", {4}}}));
    ASSERT_NE(orvo::wl_default_entry(), nullptr);
    orvo_free_wl_buffer();
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);
}

TEST_F(Whitelist, EachReadStartsWithoutADefaultEntry) {
    // A map released with map_deinit_ alone leaves the default entry set;
    // the next file's own default must still win.
    read(wl_v4_file({{"", {5}}, {"a.php", {1}}}));
    map_deinit_(&map.base);
    memset(&map, 0, sizeof map);
    const std::vector<WlRecord> second = {{"b.php", {2}}, {"", {8, 9}}};
    read(wl_v4_file(second));
    EXPECT_EQ(keys(), std::vector<std::string>{"b.php"});
    EXPECT_EQ(orvo::wl_default_entry(), wl_buffer() + wl_v4_offsets(second).count_byte[1]);
    EXPECT_EQ(v4_ids(orvo::wl_default_entry()), (std::vector<uint32_t>{9, 8}));
    release();
    read(wl_v4_file({{"c.php", {3}}}));
    EXPECT_EQ(orvo::wl_default_entry(), nullptr);
}

TEST_F(Whitelist, ReadWithoutOutputStoresTheSame) {
    dir.write("wl", wl_v3_file({{"a.php", {2, 1, 3}}}));
    orvo_read_whitelist_from_file(&map, dir.file("wl").c_str());
    EXPECT_EQ(v3_ids(entry("a.php")), padded32({3, 2, 1}));
}

// ---- comparison and printing ----------------------------------------------------

TEST(WhitelistIds, ComparisonOrdersUnsignedIdsLargestFirst) {
    const struct {
        uint32_t a, b;
        int want;
    } cases[] = {{1, 2, 1}, {2, 1, -1}, {7, 7, 0}, {0, 0xFFFFFFFFu, 1}, {0x80000000u, 0x7FFFFFFFu, -1}, {0, 1, 1}};
    for (const auto& c : cases) EXPECT_EQ(orvo_wl_item_comp(&c.a, &c.b), c.want) << c.a << " " << c.b;

    // Unaligned lists, as version 4 keeps them, sort and search in place.
    const std::vector<uint32_t> ids = {5, 0, 0xFFFFFFFFu, 0x80000000u, 1, 0x7FFFFFFFu};
    unsigned char raw[1 + 4 * 6];
    memcpy(raw + 1, ids.data(), 4 * ids.size());
    qsort(raw + 1, ids.size(), 4, orvo_wl_item_comp);
    std::vector<uint32_t> sorted(ids.size());
    memcpy(sorted.data(), raw + 1, 4 * sorted.size());
    EXPECT_EQ(sorted, (std::vector<uint32_t>{0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 5, 1, 0}));
    for (uint32_t key : ids) EXPECT_NE(bsearch(&key, raw + 1, ids.size(), 4, orvo_wl_item_comp), nullptr) << key;
    for (uint32_t key : {2u, 0x80000001u}) EXPECT_EQ(bsearch(&key, raw + 1, ids.size(), 4, orvo_wl_item_comp), nullptr);
}

TEST(WhitelistDump, PrintsOneRecordAsGiven) {
    TempDir dir;
    const std::string path = dir.file("out");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    unsigned char raw[1 + 12];
    const uint32_t ids[3] = {4, 0, 6};
    memcpy(raw + 1, ids, sizeof ids);
    orvo_dump_rules(-1, 0, "never", raw + 1, 3, 1);
    orvo_dump_rules(fd, 0, "%s%n%x", raw + 1, 3, 1);
    orvo_dump_rules(fd, 0, "q.php", raw + 1, 3, 0);
    orvo_dump_rules(fd, 1, "e.php", raw + 1, 3, 1);
    close(fd);
    EXPECT_EQ(dir.read("out"), "\"%s%n%x\":\n" + padding_line(raw + 1) + "- 4\n- 0\n- 6\n" + "\"q.php\":\n" +
                                   padding_line(raw + 1) + "- 4\n- 6\n" + "\"e.php\": []\n");
}

TEST(WhitelistExports, PublicOperationsAreExportedReaderStateIsNot) {
    void* lib = dlopen(ORVO_RUNTIME_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"orvo_read_whitelist_from_file", "orvo_read_whitelist_from_file2",
                             "orvo_parse_whitelist_data_ver3", "orvo_parse_whitelist_data_ver4", "orvo_dump_rules",
                             "orvo_wl_item_comp", "orvo_free_rules_whitelist", "orvo_free_wl_buffer"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* name : {"orvo::wl_api_version", "orvo::wl_default_entry", "orvo::wl_buffer",
                             "orvo::wl_set_block_allocator"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
