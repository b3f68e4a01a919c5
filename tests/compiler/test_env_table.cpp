// The environment table: its CRC, the slots of the names, and the check of
// a restored table.

#include <gtest/gtest.h>

#include "raised.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "env_table.h"
#include "global_data.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "temp_dir.h"

namespace {

// A name's slot number is its 8-bit CRC, and each slot is an 8-byte text pointer, null where no
// name hashes to it.
constexpr size_t kSlots = GLOBAL_ENV_TABLE_ENTRIES;

struct NameSlot {
    const char* name;
    // Written out as a number and not computed with orvo_env_gencrc, so a changed CRC shows up as
    // a mismatch instead of moving both sides together.
    unsigned slot;
};

// The published slot of every name, in build order.
const std::vector<NameSlot> kTable = {
    {"REQUEST_METHOD", 154},   {"PHPE_REQUEST_METHOD", 110}, {"QUERY_STRING", 255},      {"DOCUMENT_ROOT", 63},
    {"PHPE_DOCUMENT_ROOT", 14}, {"SERVER_NAME", 151},        {"PHPE_SERVER_NAME", 163},  {"SCRIPT_NAME", 248},
    {"SCRIPT_FILENAME", 167},  {"REQUEST_SCHEME", 113},      {"PHPE_REQUEST_SCHEME", 133}, {"SERVER_PORT", 200},
    {"PHPE_REQUEST_URI", 249}, {"REMOTE_ADDR", 120},         {"REQUEST_URI", 205},       {"SCRIPT_URI", 142},
    {"PHPE_SCRIPT_URI", 107},  {"HTTP_JENKINS_JOB", 181},    {"HTTP_TEST_SUITE", 71},    {"HTTP_REPEATER_HASH", 40},
    {"HTTP_HOST", 96},
};

// Slots may start at an odd address, so the pointer is copied out with memcpy; reading it through
// a cast pointer would be undefined behaviour.
const char* slot_text(const void* slots, size_t i) {
    const char* text;
    std::memcpy(&text, static_cast<const uint8_t*>(slots) + i * 8, sizeof text);
    return text;
}

// Stores just the pointer, so the text must outlive the slot; the callers here pass literals or
// null.
void set_slot(void* slots, size_t i, const char* text) {
    std::memcpy(static_cast<uint8_t*>(slots) + i * 8, &text, sizeof text);
}

class Region : public TestRegion {
public:
    explicit Region(uint64_t size = 1u << 16) : TestRegion(size) {}
};

TEST(EnvCrc, KnownValues) {
    struct Case {
        const char* text;
        uint8_t crc;
    };
    // The empty text gives 0xFF, the value before a byte is mixed in. HB gives 96, the slot of
    // HTTP_HOST, and the collision case in the death test relies on that clash.
    const std::vector<Case> cases = {{"123456789", 0xF7}, {"abc", 0xE2}, {"", 0xFF}, {"HB", 96}};
    for (const auto& c : cases) EXPECT_EQ(orvo_env_gencrc(c.text), c.crc) << c.text;
    // Bytes of 0x80 and up enter as they are.
    EXPECT_NE(orvo_env_gencrc("\x80"), orvo_env_gencrc("\x7f"));
}

TEST(EnvTable, TheNameListMatchesThePublishedSlots) {
    // The sizes must agree before the loop, which reads orvo_env_names by the index of kTable.
    ASSERT_EQ(kTable.size(), static_cast<size_t>(ORVO_ENV_NAME_COUNT));
    for (size_t i = 0; i < kTable.size(); ++i) {
        EXPECT_STREQ(orvo_env_names[i], kTable[i].name);
        EXPECT_EQ(orvo_env_gencrc(kTable[i].name), kTable[i].slot) << kTable[i].name;
    }
}

TEST(EnvTable, BuildFillsExactlyTheSlotsOfTheNames) {
    Region region;
    // Any address will do: slots in a region are unaligned, and the build
    // clears whatever the slots held.
    std::vector<uint8_t> buffer(3 + kSlots * 8 + 1, 0xEE);
    // Three 0xEE bytes before the slots and one after them act as guards: a write just outside the
    // table changes them. The offset of 3 also makes the slots unaligned.
    void* slots = buffer.data() + 3;
    orvo_make_env_table(region.get(), slots, 0);

    std::vector<std::string> expected(kSlots);
    // Two names of one slot would overwrite each other here and leave the used count below
    // kTable.size(), so the final count also proves the slots distinct.
    for (const auto& e : kTable) expected[e.slot] = e.name;
    size_t used = 0;
    for (size_t i = 0; i < kSlots; ++i) {
        const char* text = slot_text(slots, i);
        if (expected[i].empty()) {
            EXPECT_EQ(text, nullptr) << "slot " << i;
            continue;
        }
        ++used;
        ASSERT_NE(text, nullptr) << "slot " << i;
        // A pointer to the name's literal would pass the text comparison as well, but a table that
        // is dumped with its region needs the text inside that region.
        EXPECT_TRUE(region.holds(text)) << "slot " << i << " is not a region copy";
        EXPECT_EQ(text, expected[i]) << "slot " << i;
    }
    EXPECT_EQ(used, kTable.size());
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer.back(), 0xEE);
}

TEST(EnvTable, ARestoredTablePassesWithoutARegion) {
    TempDir dir;
    const uint64_t size = 1u << 16;
    Region first(size), second(size);
    // The dump takes two builds of the same content, so both regions get the same calls in the
    // same order.
    for (const Region* r : {&first, &second}) {
        auto* gd = static_cast<global_data_record*>(brp_calloc(r->get(), 1, GLOBAL_DATA_SIZE));
        ASSERT_NE(gd, nullptr);
        ASSERT_EQ(brp_make_pointers_table(r->get(), 1), 0);
        // Number 0 is how the record is found again after the restore, when the image lies at
        // another address.
        brp_set_pointer_to_number(r->get(), 0, gd);
        orvo_make_env_table(r->get(), gd->env_table, 0);
    }
    const std::string raw = dir.file(".rules.raw");
    ASSERT_EQ(brp_dump_area(first.get(), second.get(), raw.c_str(), ORVO_SCRAMBLE_KEY), 0);
    std::unique_ptr<void, void (*)(void*)> image(brp_restore_dump(raw.c_str(), ORVO_SCRAMBLE_KEY), std::free);
    ASSERT_NE(image, nullptr);
    auto* gd = static_cast<global_data_record*>(brp_get_pointer_with_number(image.get(), 0));
    ASSERT_NE(gd, nullptr);
    std::vector<uint8_t> before(kSlots * 8);
    // The snapshot shows that checking leaves the table as it was: with 1 as the last argument and
    // no region, the bytes must come back unchanged.
    std::memcpy(before.data(), gd->env_table, before.size());
    orvo_make_env_table(nullptr, gd->env_table, 1);
    EXPECT_EQ(std::memcmp(before.data(), gd->env_table, before.size()), 0);
    EXPECT_STREQ(slot_text(gd->env_table, 96), "HTTP_HOST");
}

TEST(EnvTableTest, DifferencesAndFaults) {
    Region region;
    std::vector<uint8_t> buffer(kSlots * 8);
    void* slots = buffer.data();
    orvo_make_env_table(region.get(), slots, 0);

    const std::vector<uint8_t> built = buffer;
    // One slot holds another text.
    set_slot(slots, 151, "SERVER_PORT");
    EXPECT_EQ(raised([&] { orvo_make_env_table(nullptr, slots, 1); }),
              "[0121] Something wrong on env table test wrong value SERVER_NAME=>SERVER_PORT\n");
    // A name is missing; the first name of the list that is missing is named.
    buffer = built;
    set_slot(slots, 96, nullptr);
    set_slot(slots, 40, nullptr);
    EXPECT_EQ(raised([&] { orvo_make_env_table(nullptr, slots, 1); }),
              "[0120] Something wrong on env table test can't find HTTP_REPEATER_HASH\n");

    // Two names of one slot.
    const char* const colliding[] = {"REQUEST_METHOD", "HTTP_HOST", "HB"};
    EXPECT_EQ(raised([&] { env_table_build(region.get(), slots, colliding, 3); }),
              "[0122] Something wrong on env table generation HB with HTTP_HOST\n");

    // No room for the first copy.
    const uint64_t tiny_size = 80;
    const TestRegion tiny(tiny_size);
    ASSERT_EQ(brp_get_region_size(tiny.get()), tiny_size) << "the region is initialised";
    EXPECT_EQ(raised([&] { orvo_make_env_table(tiny.get(), slots, 0); }),
              "[0123] Something wrong with mem alloc for env table for string REQUEST_METHOD\n");
}

}  // namespace
