// Dumpfile writer and reader, in process.
//
// Binfiles are built here through the allocator, twice at two heap
// addresses, as the tool does. A mapped dumpfile is checked against the
// heap restore of the same binfile: the two may differ only in the words
// the binfile lists as addresses, and each of those must point to the same
// offset in its own copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mmap_dump.h"
#include "region_alloc.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Not a multiple of the page size, and spread over several pages, so that
// mapping lengths and truncations inside the data are both exercised.
constexpr uint64_t region_size = 3 * 4096 + 123;
constexpr int node_count = 12;
const char* const title_text = "dumpfile fixture";

uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------
// The fixture image: a root record in slot 0 with a title and a chain of
// nodes, separated by filler blocks so that the pointers cross pages.

struct __attribute__((packed)) Node {
    Node* next;
    uint32_t value;
    char* label;
};
struct __attribute__((packed)) Root {
    uint8_t pad[3];  // keeps the pointers below unaligned
    char* title;
    Node* head;
};

void build_fixture(uint8_t* r) {
    ASSERT_EQ(brp_malloc_init2(r, region_size), 0);
    ASSERT_EQ(brp_make_pointers_table(r, 2), 0);
    auto* root = static_cast<Root*>(brp_calloc(r, 1, sizeof(Root)));
    ASSERT_NE(root, nullptr);
    brp_set_pointer_to_number(r, 0, root);
    root->title = brp_strdup(r, title_text);
    // Where the next node's address goes; the fields are unaligned.
    uint8_t* link = reinterpret_cast<uint8_t*>(root) + offsetof(Root, head);
    for (int i = 0; i < node_count; ++i) {
        std::memset(brp_malloc(r, 700), 0x5A, 700);
        auto* node = static_cast<Node*>(brp_calloc(r, 1, sizeof(Node)));
        ASSERT_NE(node, nullptr);
        node->value = 1000u + static_cast<uint32_t>(i);
        node->label = brp_strdup(r, ("node-" + std::to_string(i)).c_str());
        std::memcpy(link, &node, sizeof node);
        link = reinterpret_cast<uint8_t*>(node) + offsetof(Node, next);
    }
    brp_set_pointer_to_number(r, 1, root->title);
}

void write_binfile(const std::string& path) {
    Bytes first(region_size), second(region_size);
    build_fixture(first.data());
    build_fixture(second.data());
    ASSERT_EQ(brp_dump_area(first.data(), second.data(), path.c_str(), ORVO_SCRAMBLE_KEY), 0);
}

// Positions of the words that the binfile lists as addresses.
std::set<uint64_t> relocated_positions(const std::string& binfile) {
    const Bytes b = read_file(binfile);
    std::set<uint64_t> positions;
    if (b.size() < 21) return positions;
    const uint64_t count = get64(&b[13]);
    for (uint64_t i = 0; i < count && 21 + 16 * (i + 1) <= b.size(); ++i) positions.insert(get64(&b[21 + 16 * i]));
    return positions;
}

// The mapped region says what the binfile says, with its addresses moved
// into the mapping.
void expect_same_region(const uint8_t* mapped, const std::string& binfile) {
    auto* heap = static_cast<uint8_t*>(brp_restore_dump(binfile.c_str(), ORVO_SCRAMBLE_KEY));
    ASSERT_NE(heap, nullptr);
    const std::set<uint64_t> words = relocated_positions(binfile);
    EXPECT_GT(words.size(), static_cast<size_t>(node_count));
    for (uint64_t pos = 0; pos < region_size;) {
        if (words.count(pos) != 0) {
            EXPECT_EQ(get64(mapped + pos) - addr(mapped), get64(heap + pos) - addr(heap)) << "word at " << pos;
            pos += 8;
        } else {
            EXPECT_EQ(mapped[pos], heap[pos]) << "byte at " << pos;
            ++pos;
        }
    }
    std::free(heap);

    // Walk the image through its own pointers.
    auto* root = static_cast<Root*>(brp_get_pointer_with_number(const_cast<uint8_t*>(mapped), 0));
    ASSERT_NE(root, nullptr);
    const uintptr_t lo = addr(mapped), hi = lo + region_size;
    ASSERT_TRUE(addr(root) > lo && addr(root) < hi);
    EXPECT_STREQ(root->title, title_text);
    int i = 0;
    for (Node* n = root->head; n != nullptr && i <= node_count; n = n->next, ++i) {
        ASSERT_TRUE(addr(n) > lo && addr(n) < hi);
        EXPECT_EQ(n->value, 1000u + static_cast<uint32_t>(i));
        EXPECT_EQ(std::string(n->label), "node-" + std::to_string(i));
    }
    EXPECT_EQ(i, node_count);
}

// ---------------------------------------------------------------------------
// What a process holds: descriptors, mappings, pages.

size_t open_fd_count() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Lines of /proc/self/maps that map the file at `path`.
std::vector<std::string> mappings_of(const std::string& path) {
    std::ifstream in("/proc/self/maps");
    std::vector<std::string> found;
    const std::string tail = " " + path;
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            found.push_back(line);
    }
    return found;
}

// The /proc/self/maps line of the mapping that starts at `start`, or "".
std::string mapping_at(uintptr_t start) {
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == start) return line;
    }
    return "";
}

bool page_mapped(uintptr_t page) {
    unsigned char v;
    return mincore(reinterpret_cast<void*>(page), 1, &v) == 0;
}

// Standard error of a stretch of code, caught in the test's own directory.
class StderrCapture {
public:
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        const Bytes b = read_file(path_);
        std::filesystem::remove(path_);
        return std::string(b.begin(), b.end());
    }

private:
    std::string path_;
    int saved_;
};

void must_not_be_stored(void*) { ADD_FAILURE() << "a refused dumpfile stored a release operation"; }

struct Header {
    uint64_t address, header_size, data_length;
};
Header header_of(const Bytes& file) { return {get64(&file[8]), get64(&file[16]), get64(&file[24])}; }

class DumpfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_binfile(binfile);
        ASSERT_EQ(brp_create_mmap_dump(binfile.c_str(), dumpfile.c_str()), 0);
        good = read_file(dumpfile);
        ASSERT_EQ(good.size(), DUMPFILE_HEADER_SIZE + region_size);
        recorded = header_of(good);
    }

    // brp_restore_mmap_dump refuses `path` and leaves the process as it
    // was: no descriptor, no mapping of the file, nothing in the recorded
    // range, no release operation stored. Quiet unless `quiet` is false.
    void expect_refused(const std::string& path, const std::string& what, bool quiet = true) {
        SCOPED_TRACE(what);
        StderrCapture err(dir.file("stderr"));
        const size_t fds = open_fd_count();
        brp_release_cb release = must_not_be_stored;
        void* data = brp_restore_mmap_dump(path.c_str(), &release);
        const size_t fds_after = open_fd_count();
        const std::string said = err.finish();
        EXPECT_EQ(data, nullptr);
        if (data != nullptr) release(data);
        EXPECT_EQ(fds_after, fds);
        EXPECT_TRUE(mappings_of(path).empty());
        for (uint64_t off = 0; off < DUMPFILE_HEADER_SIZE + region_size; off += page_size())
            EXPECT_FALSE(page_mapped(recorded.address + off)) << "page " << off / page_size();
        if (quiet) {
            EXPECT_EQ(said, "");
        }
    }

    TempDir dir;
    const std::string binfile = dir.file("image.rules");
    const std::string dumpfile = dir.file("image.rulesdump");
    Bytes good;
    Header recorded{};
};

// ---------------------------------------------------------------------------
// Writing.

TEST_F(DumpfileTest, HeaderRecordsTheWritersMapping) {
    EXPECT_EQ(get64(&good[0]) & 0xffffffffu, DUMPFILE_TAG);
    EXPECT_EQ(get64(&good[0]) >> 32, 0u) << "the unused word is left zero";
    EXPECT_NE(recorded.address, 0u);
    EXPECT_EQ(recorded.address % page_size(), 0u);
    EXPECT_EQ(recorded.header_size, DUMPFILE_HEADER_SIZE);
    EXPECT_EQ(recorded.data_length, region_size);
    // The stored addresses are already the mapping's own: the region
    // header's pointers table lies inside [address + 32, address + 32 + size).
    const uint64_t table = get64(&good[DUMPFILE_HEADER_SIZE + offsetof(brp_region_header, pointers_table)]);
    EXPECT_GT(table, recorded.address + DUMPFILE_HEADER_SIZE);
    EXPECT_LT(table, recorded.address + DUMPFILE_HEADER_SIZE + region_size);
    struct stat st {};
    ASSERT_EQ(stat(dumpfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u) << "created with mode 0644 at most";
}

TEST_F(DumpfileTest, AStaleLargerFileIsReplacedExactly) {
    // What a killed run leaves: a file of another length and other bytes.
    const std::string stale = dir.file("stale");
    write_file(stale, Bytes(5 * region_size, 0xFF));
    ASSERT_EQ(brp_create_mmap_dump(binfile.c_str(), stale.c_str()), 0);
    const Bytes made = read_file(stale);
    ASSERT_EQ(made.size(), DUMPFILE_HEADER_SIZE + region_size);
    EXPECT_EQ(get64(&made[0]) >> 32, 0u);

    brp_release_cb release = nullptr;
    auto* data = static_cast<uint8_t*>(brp_restore_mmap_dump(stale.c_str(), &release));
    ASSERT_NE(data, nullptr);
    expect_same_region(data, binfile);
    release(data);
}

TEST_F(DumpfileTest, AllocateCallbackSizesMapsAndZeroes) {
    const std::string path = dir.file("raw");
    write_file(path, Bytes(9000, 0xEE));
    auto* data = static_cast<uint8_t*>(mmapdumpfile_calloc(100, const_cast<char*>(path.c_str())));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + 100), Bytes(100, 0));
    EXPECT_EQ(get64(data - 24), addr(data - 32)) << "the header holds the mapping's start";
    std::memset(data, 0x42, 100);
    mmapdumpfile_free(data);
    EXPECT_TRUE(mappings_of(path).empty());
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), 132u);
    EXPECT_EQ(Bytes(file.begin() + 32, file.end()), Bytes(100, 0x42)) << "the mapping is shared with the file";
}

TEST_F(DumpfileTest, WriterFailures) {
    Bytes bin = read_file(binfile);
    const std::string bad_crc = dir.file("bad-crc.rules");
    bin[bin.size() / 2] ^= 0x01;  // a content byte
    write_file(bad_crc, bin);

    enum class Left { nothing, sized_file, what_was_there };
    struct Case {
        const char* name;
        std::string binfile, dumpfile;
        std::string message;  // on standard error
        Left left;            // what stays at the dumpfile path
    };
    const std::vector<Case> cases = {
        {"missing binfile", dir.file("nothing"), dir.file("d1"), "", Left::nothing},
        // The file was sized and partly written before the CRC check.
        {"CRC mismatch", bad_crc, dir.file("d2"), "", Left::sized_file},
        {"no such directory", binfile, dir.file("no/d3"),
         "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n", Left::nothing},
        {"dumpfile is a directory", binfile, dir.path(), "open(dumpfile, O_CREAT | O_RDWR, 0644): Is a directory\n",
         Left::what_was_there},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t fds = open_fd_count();
        StderrCapture err(dir.file("stderr"));
        const int rc = brp_create_mmap_dump(c.binfile.c_str(), c.dumpfile.c_str());
        EXPECT_EQ(err.finish(), c.message);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(mappings_of(c.dumpfile).empty());
        if (c.left == Left::nothing) {
            EXPECT_FALSE(std::filesystem::exists(c.dumpfile));
        } else if (c.left == Left::sized_file) {
            EXPECT_EQ(std::filesystem::file_size(c.dumpfile), DUMPFILE_HEADER_SIZE + region_size);
        }
    }
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(DumpfileTest, MapsInAnotherProcessAtTheRecordedAddress) {
    // A second dumpfile written by a child process: the address it records
    // is one that the child chose.
    const std::string other = dir.file("child.rulesdump");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(brp_create_mmap_dump(binfile.c_str(), other.c_str()) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Header h = header_of(read_file(other));
    brp_release_cb release = nullptr;
    const size_t fds = open_fd_count();
    auto* data = static_cast<uint8_t*>(brp_restore_mmap_dump(other.c_str(), &release));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(open_fd_count(), fds) << "the descriptor is closed once mapped";
    EXPECT_EQ(addr(data), h.address + DUMPFILE_HEADER_SIZE);
    ASSERT_EQ(release, &mmapdumpfile_free);

    // One private, writable mapping of the whole file, at the address.
    const std::vector<std::string> maps = mappings_of(other);
    ASSERT_EQ(maps.size(), 1u);
    std::istringstream fields(maps[0]);
    std::string range, perms;
    fields >> range >> perms;
    EXPECT_EQ(std::stoull(range.substr(0, range.find('-')), nullptr, 16), h.address);
    EXPECT_EQ(perms, "rw-p");

    expect_same_region(data, binfile);
    release(data);
    EXPECT_TRUE(mappings_of(other).empty());
}

TEST_F(DumpfileTest, WritesIntoTheMappingStayPrivate) {
    brp_release_cb release = nullptr;
    auto* data = static_cast<uint8_t*>(brp_restore_mmap_dump(dumpfile.c_str(), &release));
    ASSERT_NE(data, nullptr);
    // The region is usable as a region: it can allocate from its spare room.
    void* more = brp_malloc(data, 64);
    EXPECT_NE(more, nullptr);
    std::memset(data + 100, 0xAB, region_size - 100);
    release(data);
    EXPECT_EQ(read_file(dumpfile), good);

    // The next reader sees the file, not the earlier reader's writes.
    data = static_cast<uint8_t*>(brp_restore_mmap_dump(dumpfile.c_str(), &release));
    ASSERT_NE(data, nullptr);
    expect_same_region(data, binfile);
    release(data);
}

TEST_F(DumpfileTest, AnOccupiedRangeIsRefusedAndNothingStaysMapped) {
    const uint64_t page = page_size();
    const uint64_t pages = (DUMPFILE_HEADER_SIZE + region_size + page - 1) / page;
    ASSERT_GE(pages, 3u);
    struct Blocker {
        const char* name;
        uint64_t first_page, page_count;
    };
    const std::vector<Blocker> blockers = {
        {"whole range", 0, pages}, {"first page", 0, 1}, {"a middle page", 1, 1}, {"last page", pages - 1, 1},
    };
    for (const Blocker& b : blockers) {
        SCOPED_TRACE(b.name);
        const uintptr_t at = recorded.address + b.first_page * page;
        const size_t len = b.page_count * page;
        void* block = mmap(reinterpret_cast<void*>(at), len, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(block, reinterpret_cast<void*>(at)) << "the recorded range should be free before the test";

        const size_t fds = open_fd_count();
        StderrCapture err(dir.file("stderr"));
        brp_release_cb release = must_not_be_stored;
        void* data = brp_restore_mmap_dump(dumpfile.c_str(), &release);
        EXPECT_EQ(err.finish(), "") << "an occupied range is not a fault to report";
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(mappings_of(dumpfile).empty());
        // The mapping that was there first is intact; the rest of the
        // range holds nothing.
        const std::string line = mapping_at(at);
        EXPECT_NE(line.find(" ---p "), std::string::npos) << line;
        for (uint64_t p = 0; p < pages; ++p) {
            const bool blocked = p >= b.first_page && p < b.first_page + b.page_count;
            EXPECT_EQ(page_mapped(recorded.address + p * page), blocked) << "page " << p;
        }
        ASSERT_EQ(munmap(block, len), 0);
    }
    // With the range free again the same file maps.
    brp_release_cb release = nullptr;
    void* data = brp_restore_mmap_dump(dumpfile.c_str(), &release);
    ASSERT_NE(data, nullptr);
    release(data);
}

TEST_F(DumpfileTest, EveryShortOrLongFileIsRefused) {
    const uint64_t full = good.size();
    const uint64_t page = page_size();
    std::vector<uint64_t> lengths = {0, 1, 4, 8, 16, 24, 31, 32, 33, 32 + sizeof(brp_region_header) - 1,
                                     page - 1, page, page + 1, full / 2, full - 8, full - 1};
    for (uint64_t n = 40; n < full; n += 997) lengths.push_back(n);
    const std::string cut = dir.file("cut");
    for (const uint64_t n : lengths) {
        write_file(cut, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
        expect_refused(cut, "cut to " + std::to_string(n));
    }
    for (const uint64_t extra : {1ull, 31ull, 4096ull}) {
        Bytes longer = good;
        longer.resize(full + extra, 0);
        write_file(cut, longer);
        expect_refused(cut, "longer by " + std::to_string(extra));
    }
    expect_refused(dir.file("missing"), "missing file");
    expect_refused(dir.path(), "a directory");
}

TEST_F(DumpfileTest, DamagedHeadersAreRefused) {
    const uint64_t a = recorded.address;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const std::vector<Case> cases = {
        {"tag 0", [](Bytes& f) { put32(&f[0], 0); }},
        {"tag 29", [](Bytes& f) { put32(&f[0], 29); }},
        {"tag in the wrong byte", [](Bytes& f) { put32(&f[0], DUMPFILE_TAG << 8); }},
        {"mapping address 0", [](Bytes& f) { put64(&f[8], 0); }},
        {"mapping address off a page", [a](Bytes& f) { put64(&f[8], a + 8); }},
        {"mapping address at the top", [](Bytes& f) { put64(&f[8], ~uint64_t{0} & ~uint64_t{0xfff}); }},
        {"header size 0", [](Bytes& f) { put64(&f[16], 0); }},
        {"header size 31", [](Bytes& f) { put64(&f[16], 31); }},
        {"header size 33", [](Bytes& f) { put64(&f[16], 33); }},
        {"header size 2^63", [](Bytes& f) { put64(&f[16], uint64_t{1} << 63); }},
        {"data length 0", [](Bytes& f) { put64(&f[24], 0); }},
        {"data length - 1", [](Bytes& f) { put64(&f[24], region_size - 1); }},
        {"data length + 1", [](Bytes& f) { put64(&f[24], region_size + 1); }},
        {"data length wraps the mapping length", [](Bytes& f) { put64(&f[24], ~uint64_t{0} - 31); }},
        {"data length all ones", [](Bytes& f) { put64(&f[24], ~uint64_t{0}); }},
        {"region size disagrees",
         [](Bytes& f) { put64(&f[32 + offsetof(brp_region_header, region_size)], region_size - 1); }},
        {"region not initialised", [](Bytes& f) { put32(&f[32 + offsetof(brp_region_header, init_mark)], 0); }},
    };
    const std::string bad = dir.file("bad");
    for (const Case& c : cases) {
        Bytes f = good;
        c.change(f);
        write_file(bad, f);
        expect_refused(bad, c.name);
    }

    // The unused word is not checked: nothing ever writes it.
    Bytes f = good;
    put32(&f[4], 0xDEADBEEF);
    write_file(bad, f);
    brp_release_cb release = nullptr;
    void* data = brp_restore_mmap_dump(bad.c_str(), &release);
    ASSERT_NE(data, nullptr);
    release(data);
}

}  // namespace
