// Failures of the image files: a binfile writer that cannot write all of
// its file (a full disk, a file size limit) must say so, and a reader that
// refuses a file must leave the reason readable afterwards.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "binfile_decoder.h"
#include "mmap_dump.h"
#include "region_alloc.h"
#include "temp_dir.h"

namespace {

using namespace binfile_decoder;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A region larger than a stream buffer, with enough addresses that the
// relocation records alone fill several buffers: a write failure can then
// show in the middle of the writing as well as at the close.
constexpr uint64_t image_size = 64 * 1024;
constexpr int node_count = 1000;

struct __attribute__((packed)) Node {
    Node* next;
    char* label;
};

void build_fixture(uint8_t* r) {
    ASSERT_EQ(brp_malloc_init2(r, image_size), 0);
    ASSERT_EQ(brp_make_pointers_table(r, 1), 0);
    Node* head = nullptr;
    for (int i = 0; i < node_count; ++i) {
        auto* node = static_cast<Node*>(brp_calloc(r, 1, sizeof(Node)));
        ASSERT_NE(node, nullptr);
        node->label = brp_strdup(r, ("n" + std::to_string(i)).c_str());
        ASSERT_NE(node->label, nullptr);
        node->next = head;
        head = node;
    }
    brp_set_pointer_to_number(r, 0, head);
}

// Two builds of the fixture at two addresses, as the tool makes them. The
// writer scrambles the first one, so a pair is written once; a child
// process writes its own copy and leaves the pair as it was.
struct BuildPair {
    Bytes first = Bytes(image_size);
    Bytes second = Bytes(image_size);
    BuildPair() {
        build_fixture(first.data());
        build_fixture(second.data());
    }
    int dump(const std::string& path) { return brp_dump_area(first.data(), second.data(), path.c_str(), key); }
};

// brp_dump_area's result in a child under a file size limit (none for
// RLIM_INFINITY); 99 when the child did not get as far.
int dump_in_child(BuildPair& builds, const std::string& path, rlim_t limit) {
    const pid_t pid = fork();
    if (pid < 0) return 99;
    if (pid == 0) {
        // Over the limit a write fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(99);
        const int rc = builds.dump(path);
        _exit(rc == 0 ? 0 : rc == -1 ? 1 : 2);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
    switch (WEXITSTATUS(status)) {
    case 0: return 0;
    case 1: return -1;
    default: return 99;
    }
}

class ImageFileErrors : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string dir_path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// ---------------------------------------------------------------------------
// The writer.

TEST_F(ImageFileErrors, WriterReportsAFullDevice) {
    // Directly, and through a name that points to it, as a raw image name
    // could.
    const std::string link = file("image.bin");
    std::filesystem::create_symlink("/dev/full", link);
    for (const std::string& path : {std::string("/dev/full"), link}) {
        BuildPair builds;
        EXPECT_EQ(builds.dump(path), -1) << path;
    }
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << "the writer leaves names alone";
}

// A file size limit cuts the file wherever it falls: in the header, in the
// records, in the content, on its last byte. Only a limit that holds the
// whole file lets the writer succeed. Each write runs in a child, which
// takes the limit without the test process taking it too.
TEST_F(ImageFileErrors, WriterReportsEveryCutBySizeLimit) {
    BuildPair builds;
    const std::string reference = file("whole.bin");
    ASSERT_EQ(dump_in_child(builds, reference, RLIM_INFINITY), 0);
    const uint64_t whole = read_file(reference).size();
    Decoded d;
    ASSERT_TRUE(decode_binfile(read_file(reference), &d));
    ASSERT_GT(d.records.size() * record_bytes, 2u * BUFSIZ) << "the records must outgrow a stream buffer";

    struct Case {
        const char* what;
        uint64_t limit;
        int expected;
    };
    const Case cases[] = {
        {"nothing may be written", 0, -1},
        {"cut inside the header", 10, -1},
        {"cut inside the records", header_bytes + record_bytes * 3 + 5, -1},
        {"cut inside the content", whole - image_size / 2, -1},
        {"cut before the last byte", whole - 1, -1},
        {"room for the whole file", whole, 0},
    };
    for (const Case& c : cases) {
        const std::string path = file("limited.bin");
        std::filesystem::remove(path);
        EXPECT_EQ(dump_in_child(builds, path, c.limit), c.expected) << c.what;

        // What the writer left is what the reader gets to see.
        void* restored = brp_restore_dump(path.c_str(), key);
        if (c.expected == 0) {
            EXPECT_NE(restored, nullptr) << c.what;
        } else {
            EXPECT_EQ(restored, nullptr) << c.what;
            EXPECT_LE(std::filesystem::file_size(path), c.limit) << c.what;
        }
        std::free(restored);
    }
}

// ---------------------------------------------------------------------------
// The binfile reader's reasons.

void* failing_allocate(uint64_t, void*) { return nullptr; }

TEST_F(ImageFileErrors, BinfileRefusalsSayWhy) {
    BuildPair builds;
    const std::string good = file("good.bin");
    ASSERT_EQ(builds.dump(good), 0);
    const Bytes sound = read_file(good);
    Decoded d;
    ASSERT_TRUE(decode_binfile(sound, &d));
    const size_t content = sound.size() - image_size;

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        brp_restore_error expected;
    };
    const Case cases[] = {
        {"empty file", [](Bytes& f) { f.clear(); }, BRP_RESTORE_SHORT_READ},
        {"cut inside the header", [](Bytes& f) { f.resize(header_bytes - 1); }, BRP_RESTORE_SHORT_READ},
        {"wrong tag", [](Bytes& f) { f[0] = 29; }, BRP_RESTORE_TAG},
        {"size 0", [](Bytes& f) { put64(&f[1], 0); }, BRP_RESTORE_HEADER},
        {"CRC 0", [](Bytes& f) { put32(&f[9], 0); }, BRP_RESTORE_HEADER},
        {"size of 2 GiB", [](Bytes& f) { put64(&f[1], uint64_t{1} << 31); }, BRP_RESTORE_SIZE_LIMIT},
        {"2^31 records", [](Bytes& f) { put64(&f[13], uint64_t{1} << 31); }, BRP_RESTORE_SIZE_LIMIT},
        {"one record more than the file holds", [](Bytes& f) { put64(&f[13], get64(&f[13]) + 1); },
         BRP_RESTORE_FILE_SIZE},
        {"cut inside the content", [](Bytes& f) { f.pop_back(); }, BRP_RESTORE_FILE_SIZE},
        {"a byte after the content", [](Bytes& f) { f.push_back(0); }, BRP_RESTORE_FILE_SIZE},
        {"changed content byte", [&](Bytes& f) { f[content + 100] ^= 0x10; }, BRP_RESTORE_CRC},
        {"changed CRC", [](Bytes& f) { put32(&f[9], get32(&f[9]) ^ 1); }, BRP_RESTORE_CRC},
        {"record past the end",
         [&](Bytes& f) { put64(&f[header_bytes], image_size - 7); }, BRP_RESTORE_RELOCATION},
        {"record onto the region size",
         [&](Bytes& f) { put64(&f[header_bytes], 8); }, BRP_RESTORE_RELOCATION},
        {"record target past the end",
         [&](Bytes& f) { put64(&f[header_bytes + 8], image_size); }, BRP_RESTORE_RELOCATION},
        {"region header with another size",
         [&](Bytes& f) {
             Bytes plain = d.plain;
             put64(&plain[8], image_size * 2);
             f = encode_binfile(plain, d.records);
         },
         BRP_RESTORE_REGION},
    };
    const std::string path = file("damaged.bin");
    for (const Case& c : cases) {
        Bytes f = sound;
        c.damage(f);
        write_file(path, f);
        EXPECT_EQ(brp_restore_dump(path.c_str(), key), nullptr) << c.what;
        EXPECT_EQ(brp_last_restore_error(), c.expected)
            << c.what << ": " << brp_restore_error_text(brp_last_restore_error());
    }

    struct PathCase {
        const char* what;
        std::string path;
        brp_alloc_cb allocate;
        brp_restore_error expected;
    };
    const PathCase path_cases[] = {
        {"missing file", file("absent.bin"), stateless_calloc, BRP_RESTORE_OPEN},
        {"a directory", dir_path(), stateless_calloc, BRP_RESTORE_NOT_REGULAR},
        {"no buffer", good, failing_allocate, BRP_RESTORE_ALLOCATION},
        {"no allocate callback", good, nullptr, BRP_RESTORE_ARGUMENT},
    };
    for (const PathCase& c : path_cases) {
        EXPECT_EQ(brp_restore_dump_ex(c.path.c_str(), key, c.allocate, nullptr, std::free), nullptr) << c.what;
        EXPECT_EQ(brp_last_restore_error(), c.expected) << c.what;
    }
    EXPECT_EQ(brp_restore_dump(nullptr, key), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_ARGUMENT);
    // The wrong key unscrambles to other bytes.
    EXPECT_EQ(brp_restore_dump(good.c_str(), static_cast<uint8_t>(key ^ 1)), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_CRC);

    // A success clears the reason of the failure before it.
    void* r = brp_restore_dump(good.c_str(), key);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_NONE);
    std::free(r);
}

// The dumpfile maker runs the binfile reader; its refusal keeps the reason.
TEST_F(ImageFileErrors, DumpfileMakerKeepsTheReaderReason) {
    BuildPair builds;
    const std::string bin = file("image.bin");
    ASSERT_EQ(builds.dump(bin), 0);
    Bytes f = read_file(bin);
    f[f.size() - 1] ^= 0x40;
    write_file(bin, f);
    EXPECT_EQ(brp_create_mmap_dump(bin.c_str(), file("image.dump").c_str()), -1);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_CRC);
}

// ---------------------------------------------------------------------------
// The dumpfile reader's reasons.

// The start of an address range of `length` bytes that is free in this
// process right now. The writer's own range need not stay free once it has
// unmapped it: later mappings of the process may be placed there.
uint64_t free_range(uint64_t length) {
    void* probe = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return 0;
    munmap(probe, length);
    return addr(probe);
}

TEST_F(ImageFileErrors, DumpfileRefusalsSayWhy) {
    BuildPair builds;
    const std::string bin = file("image.bin");
    const std::string dump = file("image.dump");
    ASSERT_EQ(builds.dump(bin), 0);
    ASSERT_EQ(brp_create_mmap_dump(bin.c_str(), dump.c_str()), 0);
    Bytes sound = read_file(dump);
    ASSERT_EQ(sound.size(), 32 + image_size);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t length = (32 + image_size + page - 1) / page * page;

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        brp_restore_error expected;
    };
    const Case cases[] = {
        {"empty file", [](Bytes& f) { f.clear(); }, BRP_RESTORE_SHORT_READ},
        {"cut inside the header", [](Bytes& f) { f.resize(31); }, BRP_RESTORE_SHORT_READ},
        {"wrong tag", [](Bytes& f) { put32(&f[0], 27); }, BRP_RESTORE_TAG},
        {"mapping address 0", [](Bytes& f) { put64(&f[8], 0); }, BRP_RESTORE_HEADER},
        {"address inside a page", [](Bytes& f) { put64(&f[8], get64(&f[8]) + 8); }, BRP_RESTORE_HEADER},
        {"header size not 32", [](Bytes& f) { put64(&f[16], 64); }, BRP_RESTORE_HEADER},
        {"data length past the file", [](Bytes& f) { put64(&f[24], get64(&f[24]) + 1); },
         BRP_RESTORE_FILE_SIZE},
        {"cut inside the data", [](Bytes& f) { f.pop_back(); }, BRP_RESTORE_FILE_SIZE},
        {"data too short for a region",
         [](Bytes& f) {
             f.resize(32 + 20);
             put64(&f[24], 20);
         },
         BRP_RESTORE_REGION},
        {"region header with another size", [](Bytes& f) { put64(&f[32 + 8], image_size + 1); },
         BRP_RESTORE_REGION},
        {"region never initialised", [](Bytes& f) { put32(&f[32 + 4], 0); }, BRP_RESTORE_REGION},
        // Kernel addresses: no user mapping can be made there.
        {"address no process can map", [&](Bytes& f) { put64(&f[8], UINT64_MAX - (page * 64) + 1); },
         BRP_RESTORE_MAP},
    };
    const std::string path = file("damaged.dump");
    for (const Case& c : cases) {
        Bytes f = sound;
        // Aimed at a free range, so that only the damage can refuse it.
        put64(&f[8], free_range(length));
        ASSERT_NE(get64(&f[8]), 0u);
        c.damage(f);
        write_file(path, f);
        brp_release_cb release = nullptr;
        EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), &release), nullptr) << c.what;
        EXPECT_EQ(brp_last_restore_error(), c.expected)
            << c.what << ": " << brp_restore_error_text(brp_last_restore_error());
    }

    brp_release_cb release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(file("absent.dump").c_str(), &release), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_OPEN);
    EXPECT_EQ(brp_restore_mmap_dump(dir_path().c_str(), &release), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_NOT_REGULAR);
    EXPECT_EQ(brp_restore_mmap_dump(nullptr, &release), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_ARGUMENT);

    // The recorded range taken by another mapping of this process.
    const uint64_t recorded = free_range(length);
    put64(&sound[8], recorded);
    write_file(dump, sound);
    void* squatter = mmap(reinterpret_cast<void*>(recorded), length, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(squatter, reinterpret_cast<void*>(recorded));
    EXPECT_EQ(brp_restore_mmap_dump(dump.c_str(), &release), nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_ADDRESS);
    ASSERT_EQ(munmap(squatter, length), 0);

    // Once the range is free the same file maps, and the reason is cleared.
    void* mapped = brp_restore_mmap_dump(dump.c_str(), &release);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(brp_last_restore_error(), BRP_RESTORE_NONE);
    release(mapped);
}

// Each reason has a text of its own, for a log line that tells them apart.
TEST(RestoreErrorText, EveryReasonHasItsOwnText) {
    std::set<std::string> texts;
    for (int e = BRP_RESTORE_NONE; e <= BRP_RESTORE_ADDRESS; ++e) {
        const char* text = brp_restore_error_text(static_cast<brp_restore_error>(e));
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text), "unknown") << e;
        EXPECT_TRUE(texts.insert(text).second) << "repeated: " << text;
    }
    EXPECT_STREQ(brp_restore_error_text(static_cast<brp_restore_error>(BRP_RESTORE_ADDRESS + 1)), "unknown");
}

}  // namespace
