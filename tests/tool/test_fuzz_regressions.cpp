// Files that the fuzz targets of fuzz/ found to break a reader, each cut down
// to the smallest file that still shows the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "binfile_decoder.h"
#include "dumper.h"
#include "mmap_dump.h"
#include "region.h"
#include "region_alloc.h"
#include "temp_dir.h"

namespace {

using namespace binfile_decoder;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapPtr = std::unique_ptr<uint8_t, FreeDeleter>;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// fuzz_binfile: a relocation record over the region size. The reader checks
// the region header's size against the file before it applies the records,
// so a record at position 1 rewrote the size (and the init mark) with an
// address afterwards, and the restored region claimed to be as large as
// that address: allocations in it would run past the buffer. The words in
// front of the rover hold no address, and a record over any of their bytes
// is refused now. The smallest region shows it as the fuzzer's image did.
TEST(FuzzRegressionBinfile, RecordOverTheHeaderWordsBeforeTheRoverIsRefused) {
    constexpr uint64_t n = 68;  // the smallest region that initialises
    std::vector<uint8_t> plain(n);
    ASSERT_EQ(brp_malloc_init2(plain.data(), n), 0);
    ASSERT_EQ(get64(&plain[8]), n);

    struct Case {
        uint64_t position;
        bool accepted;
    };
    const Case cases[] = {
        {0, false},   // algorithm and init mark
        {1, false},   // the fuzzer's record: mark and size
        {8, false},   // the size itself
        {15, false},  // the size's last byte and the rover
        {16, true},   // the rover, which the writer does record
        {n - 8, true},
    };
    TempDir dir;
    const std::string path = dir.file("image.bin");
    for (const Case& c : cases) {
        dir.write("image.bin", bytes(encode_binfile(plain, {{c.position, 0}})));
        HeapPtr r(static_cast<uint8_t*>(brp_restore_dump(path.c_str(), key)));
        if (!c.accepted) {
            EXPECT_EQ(r, nullptr) << "record at " << c.position;
            continue;
        }
        ASSERT_NE(r, nullptr) << "record at " << c.position;
        EXPECT_EQ(get64(r.get() + 8), n) << "record at " << c.position;
        EXPECT_EQ(get64(r.get() + c.position), addr(r.get())) << "record at " << c.position;
        EXPECT_EQ(brp_get_region_size(r.get()), n) << "record at " << c.position;
    }

    // The dumpfile maker reads binfiles with the same reader.
    dir.write("image.bin", bytes(encode_binfile(plain, {{1, 0}})));
    EXPECT_EQ(brp_create_mmap_dump(path.c_str(), dir.file("image.dump").c_str()), -1);
}

}  // namespace
