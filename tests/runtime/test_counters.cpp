// Rule timing counters, totals and traffic counters. A settable clock
// makes every total exact.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <climits>
#include <iterator>
#include <cstdint>
#include <set>
#include <vector>

#include "counters/counters_internal.h"
#include "orvo.h"
#include "counters/counters_test_hooks.h"

namespace {

// Drives the counter library through its own functions and also looks directly into its global
// state, orvo_counters. The variable below is the time that the library sees while test_clock is
// installed, so a test picks an interval by passing a start of g_now minus some number. The
// fixture Counters clears the state and switches counting on before a test, then puts the real
// clock back afterwards. Most fixture tests run the same steps over both rows of kTables, so the
// rules table and the debug table are held to the same behaviour. The clock and export tests stand
// outside the fixture and do their own setup.
uint64_t g_now = 0;
// Read anew at each call, so assigning g_now takes effect on the library's next time reading.
uint64_t test_clock() { return g_now; }

using add_fn = int32_t (*)(uint32_t, uint64_t);
using iterate_fn = const orvo_counter_slot* (*)(int32_t*);
using index_fn = const orvo_counter_slot* (*)(int32_t);
using items_fn = int32_t (*)(void);

// The two tables behind one set of calls.
struct Table {
    const char* name;
    // Direct access to the table's memory. It is needed for slot numbers, for checking free slots,
    // and for reading totals while counting is off, when index and iterate answer null.
    orvo_counter_table* state;
    add_fn add;
    // Takes a cursor that the caller starts at 0: the call returns the slot at that position and
    // moves the cursor on by one. At the end it returns null and leaves the cursor alone.
    iterate_fn iterate;
    // The argument is a position in order of arrival, not a slot number: the first key added is at
    // 0 wherever its hash put it.
    index_fn index;
    items_fn items;
};
const Table kTables[] = {
    {"rules", &orvo_counters.rules, orvo_counter_saver_add_rule, orvo_counter_saver_iterate,
     orvo_counter_saver_index, orvo_counter_saver_get_items},
    {"debug", &orvo_counters.debug, orvo_dbgcounter_saver_add_rule, orvo_dbgcounter_saver_iterate,
     orvo_dbgcounter_saver_index, orvo_dbgcounter_saver_get_items},
};

// Slot number of a slot handed out by a table.
long slot_number(const Table& t, const orvo_counter_slot* slot) { return slot - t.state->slots; }

class Counters : public ::testing::Test {
protected:
    void SetUp() override {
        orvo::counters_clear_all();
        g_now = 1000000;
        orvo::counter_set_clock(test_clock);
        orvo_counter_saver_set_active(1, 1);
    }
    void TearDown() override {
        orvo::counter_set_clock(nullptr);
        orvo::counters_clear_all();
    }
};

// ---- slot hash ------------------------------------------------------------

TEST_F(Counters, KeysLandInTheirHashSlots) {
    const struct {
        uint32_t key;
        // Signed like the pointer difference from slot_number, so the two compare without a cast.
        long slot;
    } cases[] = {
        {1, 386}, {301, 174}, {400, 121},
        // The high half shifted down unsigned, the sums wrapping in 32 bits.
        {2, 385}, {0xFFFF, 632}, {0x10000, 388}, {0x12345678, 501}, {0x7FFFFFFF, 883}, {0x80000000u, 387},
        {0xFFFFFFFFu, 627},
    };
    // The ten slots listed are all different. That matters: 385 to 388 are neighbours, and a
    // repeated hash would push a key into the next one and make its slot differ from its hash.
    const int32_t n = static_cast<int32_t>(std::size(cases));
    for (const Table& t : kTables) {
        for (const auto& c : cases) {
            EXPECT_EQ(orvo_counter_saver_hash_long(c.key), static_cast<uint32_t>(c.slot)) << c.key;
            ASSERT_EQ(t.add(c.key, g_now - 5), 1);
        }
        // Positions follow the order of the adds above, so position i belongs to cases[i].
        for (int32_t i = 0; i < n; ++i) {
            const orvo_counter_slot* s = t.index(i);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->key, cases[i].key) << t.name;
            EXPECT_EQ(slot_number(t, s), cases[i].slot) << t.name << " key " << cases[i].key;
            EXPECT_EQ(s->total, 5u);
        }
    }
}

TEST_F(Counters, CollidingKeysTakeTheNextFreeSlotWrappingAtTheEnd) {
    // Keys found by their hash: two more for slot 386, two for the last
    // slot (the second wraps to 0, the third to 1).
    auto keys_for = [](uint32_t slot, size_t n) {
        // Searches upwards from 1, skipping key 0, which is never stored. Since key 1 hashes to
        // 386, it is the first key found for that slot.
        std::vector<uint32_t> keys;
        for (uint32_t k = 1; keys.size() < n; ++k) {
            if (orvo_counter_saver_hash_long(k) == slot) keys.push_back(k);
        }
        return keys;
    };
    const std::vector<uint32_t> mid = keys_for(386, 3);
    const std::vector<uint32_t> last = keys_for(1023, 3);
    for (const Table& t : kTables) {
        // These adds use a start equal to now, so the totals stay 0 and the later intervals of 4
        // and 6 show up unmixed.
        for (uint32_t k : mid) ASSERT_EQ(t.add(k, g_now), 1);
        for (uint32_t k : last) ASSERT_EQ(t.add(k, g_now), 1);
        // In order of arrival: the three mid keys take 386, 387 and 388. The first last key takes
        // 1023, the second finds it taken and wraps to 0, and the third passes 1023 and 0 to reach
        // 1.
        const long want[] = {386, 387, 388, 1023, 0, 1};
        for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(slot_number(t, t.index(i)), want[i]) << t.name << " " << i;
        // Known keys are found again past the collisions.
        g_now += 10;
        // last[2] arrived sixth and mid[1] second, so their totals are read at positions 5 and 1.
        // The item count staying at 6 shows that probing found the old slots and took no new ones.
        ASSERT_EQ(t.add(last[2], g_now - 4), 1);
        ASSERT_EQ(t.add(mid[1], g_now - 6), 1);
        EXPECT_EQ(t.items(), 6);
        EXPECT_EQ(t.index(5)->total, 4u);
        EXPECT_EQ(t.index(1)->total, 6u);
    }
}

// ---- adding --------------------------------------------------------------

TEST_F(Counters, RepeatedKeySumsItsIntervals) {
    for (const Table& t : kTables) {
        // Set again for each table, because the previous pass left the clock at 9000. The
        // intervals 100 and 200 must add up to 300, whatever time passed between the two calls.
        g_now = 5000;
        ASSERT_EQ(t.add(77, g_now - 100), 1);
        g_now = 9000;
        ASSERT_EQ(t.add(77, g_now - 200), 1);
        EXPECT_EQ(t.items(), 1) << t.name;
        ASSERT_NE(t.index(0), nullptr);
        EXPECT_EQ(t.index(0)->key, 77u);
        EXPECT_EQ(t.index(0)->total, 300u) << t.name;
    }
}

TEST_F(Counters, StartInTheFutureAddsNothing) {
    for (const Table& t : kTables) {
        // The key is accepted and stored, but its interval counts as 0. A plain unsigned
        // subtraction would give 1000000 - 1000001 = UINT64_MAX here and ruin the total.
        ASSERT_EQ(t.add(9, g_now + 1), 1);
        ASSERT_EQ(t.add(9, UINT64_MAX), 1);
        ASSERT_EQ(t.add(9, g_now), 1);
        EXPECT_EQ(t.index(0)->total, 0u) << t.name;
        EXPECT_EQ(t.items(), 1);
    }
}

TEST_F(Counters, FullTableRefusesNewAndKnownKeys) {
    for (const Table& t : kTables) {
        // Keys 1 to 1024 each add an interval of 1, so any later change to a total is visible.
        for (uint32_t k = 1; k <= ORVO_COUNTER_SLOTS; ++k) ASSERT_EQ(t.add(k, g_now - 1), 1) << t.name << " " << k;
        ASSERT_EQ(t.items(), ORVO_COUNTER_SLOTS);
        // Every slot is taken once, in order of arrival.
        std::set<long> slots;
        for (int32_t i = 0; i < ORVO_COUNTER_SLOTS; ++i) {
            ASSERT_EQ(t.index(i)->key, static_cast<uint32_t>(i + 1));
            slots.insert(slot_number(t, t.index(i)));
        }
        // As many different slot numbers as there are slots means that probing neither skipped a
        // slot nor handed one out twice.
        EXPECT_EQ(slots.size(), static_cast<size_t>(ORVO_COUNTER_SLOTS));

        EXPECT_EQ(t.add(ORVO_COUNTER_SLOTS + 1, g_now - 1), 0) << t.name;
        // Key 5 sits at position 4. Had this interval been counted, its total would be 1001
        // instead of 1, so a full table stops adding time even for keys it holds.
        EXPECT_EQ(t.add(5, g_now - 1000), 0) << "a known key is refused too";
        EXPECT_EQ(t.index(4)->total, 1u);
        EXPECT_EQ(t.items(), ORVO_COUNTER_SLOTS);
    }
}

TEST_F(Counters, TablesAreSeparate) {
    ASSERT_EQ(orvo_counter_saver_add_rule(3, g_now - 7), 1);
    EXPECT_EQ(orvo_counter_saver_get_items(), 1);
    EXPECT_EQ(orvo_dbgcounter_saver_get_items(), 0);
    ASSERT_EQ(orvo_dbgcounter_saver_add_rule(3, g_now - 2), 1);
    ASSERT_EQ(orvo_dbgcounter_saver_add_rule(4, g_now - 2), 1);
    EXPECT_EQ(orvo_counter_saver_get_items(), 1);
    EXPECT_EQ(orvo_counter_saver_index(0)->total, 7u);
    EXPECT_EQ(orvo_dbgcounter_saver_index(0)->total, 2u);
    // A full rules table leaves the debug table taking keys.
    for (uint32_t k = 1; k <= ORVO_COUNTER_SLOTS; ++k) orvo_counter_saver_add_rule(k, g_now);
    // Key 3 was stored before the loop, so the loop brought in 1023 new keys and the table is
    // exactly full.
    EXPECT_EQ(orvo_counter_saver_add_rule(5000, g_now), 0);
    EXPECT_EQ(orvo_dbgcounter_saver_add_rule(5000, g_now), 1);
}

TEST_F(Counters, KeyZeroIsNeverStored) {
    // 0 marks a free slot: taken as a key, every call would take another
    // slot and the table would fill.
    for (const Table& t : kTables) {
        // The answer is 1 although nothing is stored, so a caller cannot tell an ignored key 0
        // from a counted one. Three times the table size would overrun it if each call took a
        // slot.
        for (int i = 0; i < 3 * ORVO_COUNTER_SLOTS; ++i) ASSERT_EQ(t.add(0, g_now - 3), 1) << t.name;
        EXPECT_EQ(t.items(), 0) << t.name;
        // Goes over the raw slots because index reaches only those listed as items; time added to
        // a free slot would go unseen there.
        for (const orvo_counter_slot& s : t.state->slots) ASSERT_EQ(s.total, 0u);
        // Real keys still go in, and key 0 between them changes nothing.
        ASSERT_EQ(t.add(1, g_now - 3), 1);
        ASSERT_EQ(t.add(0, g_now - 3), 1);
        ASSERT_EQ(t.add(2, g_now - 3), 1);
        EXPECT_EQ(t.items(), 2);
        EXPECT_EQ(t.index(0)->total, 3u);
        int32_t i = 0;
        while (const orvo_counter_slot* s = t.iterate(&i)) EXPECT_NE(s->key, 0u);
        EXPECT_EQ(i, 2);
        // Low 32 bits of a rule id that is a multiple of 2^32.
        const uint64_t id = uint64_t{3} << 32;
        // 3 * 2^32 has no bits set in its low half, so the cast yields 0 and the call is ignored
        // like any key 0.
        ASSERT_EQ(t.add(static_cast<uint32_t>(id), g_now - 3), 1);
        EXPECT_EQ(t.items(), 2);
    }
    // With the table full, key 0 still answers 1.
    for (uint32_t k = 3; k <= ORVO_COUNTER_SLOTS; ++k) orvo_counter_saver_add_rule(k, g_now);
    // Keys 1 and 2 are left from the loop over the tables, so 3 to 1024 fill the rest. The answer
    // of 1 on the next line then shows that key 0 is dealt with before fullness is considered.
    ASSERT_EQ(orvo_counter_saver_get_items(), ORVO_COUNTER_SLOTS);
    EXPECT_EQ(orvo_counter_saver_add_rule(0, g_now), 1);
}

// ---- activity ------------------------------------------------------------

TEST_F(Counters, InactiveCountersChangeNothing) {
    // Something counted while active, to see that nothing moves after.
    uint64_t script_start = g_now - 50, pd_start = g_now - 60;
    orvo_counter_saver_add_script(&script_start);
    orvo_counter_saver_add_pd(&pd_start);
    for (const Table& t : kTables) ASSERT_EQ(t.add(11, g_now - 9), 1);

    const struct {
        int32_t a, b;
    } switches[] = {{0, 0}, {1, 0}, {0, 1}, {0, -5}};
    // One nonzero argument is not enough, whichever it is, and a negative one counts as nonzero:
    // -1 and 7 switch counting on at the end.
    for (const auto& s : switches) {
        orvo_counter_saver_set_active(s.a, s.b);
        EXPECT_EQ(orvo_counter_saver_is_active(), 0) << s.a << "," << s.b;
        g_now += 1000;
        for (const Table& t : kTables) {
            // Inactive adds still answer 1. The 0 from a full table is a refusal; being switched
            // off is not.
            EXPECT_EQ(t.add(12, g_now - 1), 1) << t.name;
            EXPECT_EQ(t.add(11, g_now - 1), 1) << t.name;
            EXPECT_EQ(t.items(), 1) << t.name;
            // Read through the state, since index answers null while inactive. The item count, in
            // contrast, stays readable.
            EXPECT_EQ(t.state->items[0]->total, 9u) << t.name;
            int32_t i = 0;
            EXPECT_EQ(t.iterate(&i), nullptr);
            EXPECT_EQ(i, 0);
            EXPECT_EQ(t.index(0), nullptr);
        }
        // An arbitrary mark: it must survive, because an inactive savetimer does not write to its
        // argument.
        uint64_t start = 123;
        orvo_counter_saver_savetimer(&start);
        EXPECT_EQ(start, 123u);
        uint64_t s1 = g_now - 5, s2 = g_now - 5;
        orvo_counter_saver_add_script(&s1);
        orvo_counter_saver_add_pd(&s2);
        // When active, these calls move the start to now. Here both the starts and the totals of
        // 50 and 60 must stay put, while the totals can still be read.
        EXPECT_EQ(s1, g_now - 5);
        EXPECT_EQ(s2, g_now - 5);
        EXPECT_EQ(orvo_counter_saver_global_counter_get(), 50u);
        EXPECT_EQ(orvo_counter_saver_global_counter_in_pd_get(), 60u);
        orvo_counter_saver_reset();
        EXPECT_EQ(orvo_counters.rules.item_count, 1) << "reset while inactive does nothing";
        EXPECT_EQ(orvo_counter_saver_global_counter_get(), 50u);
    }
    // Switched on again, everything is where it was.
    orvo_counter_saver_set_active(-1, 7);
    EXPECT_EQ(orvo_counter_saver_is_active(), 1);
    EXPECT_EQ(orvo_counter_saver_index(0)->total, 9u);
}

TEST_F(Counters, ResetWhileActiveZeroesTablesAndTotals) {
    uint64_t a = g_now - 10, b = g_now - 20;
    orvo_counter_saver_add_script(&a);
    orvo_counter_saver_add_pd(&b);
    for (const Table& t : kTables) {
        // Key k gets an interval of k, so the slots hold nonzero totals before the reset has to
        // clear them.
        for (uint32_t k = 1; k <= 40; ++k) t.add(k, g_now - k);
    }
    orvo_packets_stats_rinit();
    orvo_packets_stats_new_sent();
    orvo_connections_stats_new_conn();

    orvo_counter_saver_reset();
    EXPECT_EQ(orvo_counter_saver_global_counter_get(), 0u);
    EXPECT_EQ(orvo_counter_saver_global_counter_in_pd_get(), 0u);
    for (const Table& t : kTables) {
        EXPECT_EQ(t.items(), 0) << t.name;
        EXPECT_EQ(t.index(0), nullptr);
        // Checks the whole slot array, since a leftover key in a slot would push later keys off
        // their hash slots even with an item count of 0.
        for (const orvo_counter_slot& s : t.state->slots) ASSERT_TRUE(s.key == 0 && s.total == 0) << t.name;
        // Keys return to their own slots with fresh totals.
        ASSERT_EQ(t.add(1, g_now - 2), 1);
        EXPECT_EQ(slot_number(t, t.index(0)), 386);
        EXPECT_EQ(t.index(0)->total, 2u);
    }
    // The traffic counters are not part of it.
    EXPECT_EQ(orvo_packets_stats_get_rinit_cnt(), 1u);
    EXPECT_EQ(orvo_packets_stats_by_id(1), 1u);
    EXPECT_EQ(orvo_connections_stats_get_total(), 1u);
}

// ---- reading ---------------------------------------------------------------

TEST_F(Counters, ReadingInOrderOfArrival) {
    const uint32_t keys[] = {400, 1, 301, 0x80000000u, 0xFFFFFFFFu};
    for (const Table& t : kTables) {
        // The interval comes from the key's low byte, so a total identifies its key: 400 gives
        // 144, 1 gives 1, 301 gives 45, 0x80000000 gives 0 and 0xFFFFFFFF gives 255.
        for (uint32_t k : keys) ASSERT_EQ(t.add(k, g_now - (k & 0xFF)), 1);
        int32_t i = 0;
        std::vector<uint32_t> seen;
        while (const orvo_counter_slot* s = t.iterate(&i)) {
            seen.push_back(s->key);
            EXPECT_EQ(s->total, s->key & 0xFF);
            // The cursor has already moved on when the slot is returned, hence i - 1.
            EXPECT_EQ(s, t.index(i - 1));
        }
        EXPECT_EQ(seen, std::vector<uint32_t>(std::begin(keys), std::end(keys))) << t.name;
        EXPECT_EQ(i, 5) << "the end leaves the index where it is";
        EXPECT_EQ(t.iterate(&i), nullptr);
        EXPECT_EQ(i, 5);

        // Five keys are stored, so 5 is the first position past the end; the extremes check that
        // the range test itself does not overflow.
        const int32_t bad[] = {-1, -1000, INT32_MIN, 5, 6, INT32_MAX};
        for (int32_t b : bad) {
            int32_t at = b;
            EXPECT_EQ(t.iterate(&at), nullptr) << t.name << " " << b;
            EXPECT_EQ(at, b) << "a refused index is left alone";
            EXPECT_EQ(t.index(b), nullptr) << t.name << " " << b;
        }
        EXPECT_EQ(t.iterate(nullptr), nullptr);
    }
}

// ---- clock and totals --------------------------------------------------------

TEST_F(Counters, TimersAndDifferences) {
    g_now = 777;
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    EXPECT_EQ(start, 777u);
    orvo_counter_saver_savetimer(nullptr);
    // Counting stays off for the rest of the test, so the differences below also show that
    // orvo_counter_saver_get_differ works while inactive.
    orvo_counter_saver_set_active(0, 0);
    g_now = 888;
    uint64_t always = 0;
    orvo_counter_saver_savetimer_alltime(&always);
    EXPECT_EQ(always, 888u) << "active or not";
    orvo_counter_saver_savetimer_alltime(nullptr);

    const struct {
        // A start later than now gives 0 instead of wrapping, and the last case shows that the
        // full 64-bit range comes through uncut.
        uint64_t now, start, want;
    } cases[] = {{1000, 400, 600}, {1000, 1000, 0}, {1000, 1001, 0}, {1000, UINT64_MAX, 0}, {UINT64_MAX, 0, UINT64_MAX}};
    for (const auto& c : cases) {
        g_now = c.now;
        EXPECT_EQ(orvo_counter_saver_get_differ(c.start), c.want) << c.now << " - " << c.start;
    }
}

TEST_F(Counters, TotalsMeasureConsecutiveSpans) {
    uint64_t script = 100, pd = 40;
    g_now = 250;
    orvo_counter_saver_add_script(&script);
    // The call adds 250 - 100 = 150 and moves the start to 250. The next one adds 400 - 250 = 150,
    // which makes 300 with no gap or overlap between spans; pd adds 400 - 40 = 360 in one go.
    EXPECT_EQ(script, 250u);
    g_now = 400;
    orvo_counter_saver_add_script(&script);
    orvo_counter_saver_add_pd(&pd);
    EXPECT_EQ(orvo_counter_saver_global_counter_get(), 300u);
    EXPECT_EQ(orvo_counter_saver_global_counter_in_pd_get(), 360u);
    EXPECT_EQ(pd, 400u);
    // A start in the future adds nothing and is moved to now.
    uint64_t ahead = 10000;
    orvo_counter_saver_add_pd(&ahead);
    EXPECT_EQ(orvo_counter_saver_global_counter_in_pd_get(), 360u);
    EXPECT_EQ(ahead, 400u);
    orvo_counter_saver_add_pd(nullptr);
    orvo_counter_saver_add_script(nullptr);
}

TEST(CounterClock, MonotonicNanoseconds) {
    orvo::counter_set_clock(nullptr);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const uint64_t t = orvo_rdtsc();
    clock_gettime(CLOCK_MONOTONIC, &b);
    const uint64_t lo = static_cast<uint64_t>(a.tv_sec) * 1000000000u + static_cast<uint64_t>(a.tv_nsec);
    const uint64_t hi = static_cast<uint64_t>(b.tv_sec) * 1000000000u + static_cast<uint64_t>(b.tv_nsec);
    EXPECT_GE(t, lo);
    EXPECT_LE(t, hi);
    uint64_t prev = orvo_rdtsc();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = orvo_rdtsc();
        ASSERT_GE(now, prev);
        prev = now;
    }
    // A measured span with the real clock stays within what the test saw.
    orvo::counters_clear_all();
    orvo_counter_saver_set_active(1, 1);
    clock_gettime(CLOCK_MONOTONIC, &a);
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    ASSERT_EQ(orvo_counter_saver_add_rule(42, start), 1);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const uint64_t span = (static_cast<uint64_t>(b.tv_sec) - static_cast<uint64_t>(a.tv_sec)) * 1000000000u +
                          static_cast<uint64_t>(b.tv_nsec) - static_cast<uint64_t>(a.tv_nsec);
    EXPECT_LE(orvo_counter_saver_index(0)->total, span);
    orvo::counters_clear_all();
}

// ---- traffic counters ----------------------------------------------------------

TEST_F(Counters, TrafficCountersCountAlways) {
    for (int active = 1; active >= 0; --active) {
        orvo::counters_clear_all();
        orvo_counter_saver_set_active(active, active);
        orvo_packets_stats_rinit();
        for (int i = 0; i < 3; ++i) orvo_packets_stats_new_sent();
        EXPECT_EQ(orvo_packets_stats_by_id(0), 3u);
        EXPECT_EQ(orvo_packets_stats_by_id(1), 3u);
        orvo_packets_stats_rinit();
        EXPECT_EQ(orvo_packets_stats_by_id(0), 0u);
        EXPECT_EQ(orvo_packets_stats_by_id(1), 3u);
        orvo_packets_stats_new_sent();
        EXPECT_EQ(orvo_packets_stats_by_id(0), 1u);
        EXPECT_EQ(orvo_packets_stats_by_id(1), 4u);
        EXPECT_EQ(orvo_packets_stats_get_rinit_cnt(), 2u);
        for (int32_t other : {2, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(orvo_packets_stats_by_id(other), 0u) << other;

        orvo_connections_stats_new_conn();
        orvo_connections_stats_new_conn();
        EXPECT_EQ(orvo_connections_stats_get_total(), 2u);
        orvo_connections_stats_reset();
        EXPECT_EQ(orvo_connections_stats_get_total(), 0u);
        orvo_connections_stats_new_conn();
        EXPECT_EQ(orvo_connections_stats_get_total(), 1u);
        EXPECT_EQ(orvo_packets_stats_by_id(1), 4u) << "the connection reset leaves the sent counts";
    }
}

TEST(CounterExports, PublicOperationsAreExportedStateIsNot) {
    void* lib = dlopen(ORVO_RUNTIME_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"orvo_counter_saver_set_active", "orvo_counter_saver_is_active", "orvo_counter_saver_reset",
          "orvo_counter_saver_savetimer", "orvo_counter_saver_savetimer_alltime", "orvo_counter_saver_get_differ",
          "orvo_counter_saver_add_rule", "orvo_dbgcounter_saver_add_rule", "orvo_counter_saver_add_pd",
          "orvo_counter_saver_add_script", "orvo_counter_saver_iterate", "orvo_counter_saver_index",
          "orvo_dbgcounter_saver_iterate", "orvo_dbgcounter_saver_index", "orvo_counter_saver_get_items",
          "orvo_dbgcounter_saver_get_items", "orvo_counter_saver_global_counter_get",
          "orvo_counter_saver_global_counter_in_pd_get", "orvo_packets_stats_rinit", "orvo_packets_stats_new_sent",
          "orvo_packets_stats_get_rinit_cnt", "orvo_packets_stats_by_id", "orvo_connections_stats_new_conn",
          "orvo_connections_stats_get_total", "orvo_connections_stats_reset"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* name : {"orvo_counter_saver_hash_long", "orvo_rdtsc", "orvo_counters", "orvo::counter_set_clock",
                             "orvo::counters_clear_all"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
