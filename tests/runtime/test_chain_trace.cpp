// The trace callback of the rule chain: it names the rule, the walk and
// the test that decided for every rule a check tries, and it observes
// only: with and without it the checks give the same result records, leave
// the same subject bytes and count the same counters.
#include <algorithm>
#include <fstream>
#include <random>

#include "make_pd/pd_writer.h"
#include "test_chain_fixture.h"
#include "trace_event.h"
#include "counters/counters_test_hooks.h"

namespace {

// The whitelists written in this file do not list this path, so where a case wants the whitelist
// step it switches to "/srv/site/wl.php" instead.
const std::string kScript = "/srv/site/index.php";

// The number fields of one event, in the order the expected rows are written: {101, kGroup,
// ORVO_TRACE_STEP_MATCHED, 1} is rule 101, the walk, the step, group 1. Reordering the fields
// would change the meaning of those rows without a compile error, as three of them share a type.
struct Seen {
    int64_t rule_id;
    int32_t recognizer, step, group_id;
    bool operator==(const Seen&) const = default;
};

// gtest finds this by argument lookup and uses it for single values and for vectors of them. It
// prints the group before the step, which is not the order of the fields.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{rule " << s.rule_id << ", " << orvo_trace_recognizer_name(s.recognizer) << ", group "
              << s.group_id << ", " << orvo_trace_step_name(s.step) << "}";
}

// The argument must be the vector that was registered with the callback, and it must live until
// the callback is removed. The fields are copied out, so nothing of the event is used after the
// call returns.
void record(const orvo_trace_event* ev, void* arg) {
    static_cast<std::vector<Seen>*>(arg)->push_back({ev->rule_id, ev->recognizer, ev->step, ev->group_id});
}

// Leaves its argument untouched, so a run with it shows the effect of a callback being set, apart
// from what recording does.
void ignore(const orvo_trace_event*, void*) {}

// A fake clock, so that two runs of the same walk add the same totals.
uint64_t g_now = 0;
// Each reading is 7 later than the one before: from 0 it gives 7, 14, 21. Totals therefore depend
// on how often the clock is read and not on real time, and a walk that read it once more while
// traced could show up as a different total.
uint64_t fake_clock() { return g_now += 7; }

struct CounterSlot {
    uint32_t key;
    uint64_t total;
    bool operator==(const CounterSlot&) const = default;
};

// The index starts at 0 and is moved on by the iterator itself; a null slot ends the loop. Key and
// total are copied, so the list stays usable after the saver is reset. The saver's own order is
// kept, which the test of the walk's order relies on.
std::vector<CounterSlot> counters() {
    std::vector<CounterSlot> out;
    int32_t index = 0;
    for (const orvo_counter_slot* s = orvo_counter_saver_iterate(&index); s != nullptr;
         s = orvo_counter_saver_iterate(&index))
        out.push_back({s->key, s->total});
    return out;
}

class ChainTraceTest : public ChainTest {
protected:
    // The callback, the saver's state and the clock belong to the library and not to the fixture
    // object, so without this they would carry over into the next test. They are put back before
    // the base class takes down its part.
    void TearDown() override {
        orvo_set_trace_callback(nullptr, nullptr);
        orvo_counter_saver_set_active(0, 0);
        orvo::counter_set_clock(nullptr);
        orvo::counters_clear_all();
        ChainTest::TearDown();
    }
    // Runs one traced check and returns its events; the result record stays in result_ for the
    // caller to look at. The history is copied first because the check gets a writable subject and
    // a match may change its bytes.
    std::vector<Seen> trace_call(const char* func, const std::string& history, int32_t level = 0,
                                 int32_t group = 0) {
        std::vector<Seen> seen;
        orvo_set_trace_callback(record, &seen);
        std::string subject = history;
        orvo_check_chain(nullptr, &result_, 0, func, subject.data(), subject.size(), level, group);
        // The callback holds the address of a local vector, so it has to be removed before the
        // function returns.
        orvo_set_trace_callback(nullptr, nullptr);
        return seen;
    }
    // Not cleared between calls. A case that expects rule 0 right after one that hit, such as the
    // whitelist row after the 101 row, thus also proves that a miss overwrites the old id.
    orvo_check_result result_{};
};

constexpr int32_t kGroup = ORVO_TRACE_GROUP_WALK;

// The event of the rule that decided the call: the last one the walk saw.
TEST_F(ChainTraceTest, NamesTheTestThatDecidedEachRule) {
    // Exempts rule 101 for one script only. The first two rows use the same function and history,
    // so the script alone turns the hit into a whitelist exit.
    use_whitelist(wl_v4_file({{"/srv/site/wl.php", {101}}}));
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> params;
        const char* func;
        const char* history;
        // May stand anywhere in the trace, as a rule that fails does not end the walk: with
        // history "t|" rule 101 stops at its detection and the walk goes on to a hit by 701.
        Seen decisive;  // the event of the rule the case is about
        // The id the check must report, 0 for no hit. It differs from the decisive event's rule
        // when a later rule takes the call.
        int32_t result_rule;
    } cases[] = {
        {"every test passes", kScript, {}, "exec", "a|", {101, kGroup, ORVO_TRACE_STEP_MATCHED, 1}, 101},
        {"the whitelist exempts the rule", "/srv/site/wl.php", {}, "exec", "a|",
         {101, kGroup, ORVO_TRACE_STEP_WHITELIST, 1}, 0},
        {"the detection does not match", kScript, {}, "exec", "t|", {101, kGroup, ORVO_TRACE_STEP_DETECTION, 1},
         701},
        {"check_buf: no parameter begins with the text", kScript, {"DELETE x"}, "exec", "i|",
         {1001, kGroup, ORVO_TRACE_STEP_CHECK_BUF, 1}, 0},
        {"file_op_name: parameter 0", kScript, {"/tmp/x", "<?php"}, "fopen", "o|",
         {1003, kGroup, ORVO_TRACE_STEP_FILE_OP_NAME, 1}, 0},
        {"file_op_content: parameter 1", kScript, {"/etc/x", "plain"}, "fopen", "o|",
         {1003, kGroup, ORVO_TRACE_STEP_FILE_OP_CONTENT, 1}, 0},
        {"both file operation checks pass", kScript, {"/etc/x", "<?php"}, "fopen", "o|",
         {1003, kGroup, ORVO_TRACE_STEP_MATCHED, 1}, 1003},
        {"parameter extension", kScript, {"a.txt"}, "exec", "s|", {1004, kGroup, ORVO_TRACE_STEP_PARAMS_EXT, 1},
         0},
        {"function name", kScript, {}, "fopen", "z|", {1005, kGroup, ORVO_TRACE_STEP_FUNCTION_NAME, 1}, 0},
        {"suspicious files", kScript, {"/srv/x.txt"}, "fopen", "f|", {1006, kGroup, ORVO_TRACE_STEP_SUSP_FILES, 1},
         0},
        {"script extension", kScript, {}, "exec", "e|", {1007, kGroup, ORVO_TRACE_STEP_SCRIPT_EXT, 1}, 0},
        {"mail heuristic: not a mail port", kScript, {"host", "80"}, "fsockopen", "m|",
         {401, kGroup, ORVO_TRACE_STEP_MAIL, 1}, 0},
        {"mail heuristic: a mail port", kScript, {"host", "587"}, "fsockopen", "m|",
         {401, kGroup, ORVO_TRACE_STEP_MATCHED, 1}, 401},
        {"check_block: no marked file", kScript, {"/srv/a.php"}, "exec", "b|",
         {503, kGroup, ORVO_TRACE_STEP_CHECK_BLOCK, 1}, 0},
        {"target: an excluded parameter", kScript, {"/srv/site/excluded.php"}, "exec", "u|",
         {801, kGroup, ORVO_TRACE_STEP_TARGET, 1}, 0},
        {"the fp list", "/srv/fp-script.php", {}, "exec", "p|z|", {601, kGroup, ORVO_TRACE_STEP_FP_LIST, 1}, 0},
        {"the script's own rules", "/srv/site/custom.php", {}, "exec", "E|",
         {5001, ORVO_TRACE_SCRIPT_RULES, ORVO_TRACE_STEP_MATCHED, 0}, 5001},
        {"the rules of *", "/srv/site/custom.php", {}, "exec", "F|",
         {5002, ORVO_TRACE_SCRIPT_ANY, ORVO_TRACE_STEP_MATCHED, 0}, 5002},
    };
    // Neighbouring rows change one input to move a rule one test further. For rule 1003, "/tmp/x"
    // stops at the name, "/etc/x" with "plain" gets past it and stops at the content, and "/etc/x"
    // with "<?php" matches.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(c.script);
        set_params(c.params);
        const std::vector<Seen> seen = trace_call(c.func, c.history);
        EXPECT_NE(std::find(seen.begin(), seen.end(), c.decisive), seen.end())
            << "missing " << c.decisive << testing::PrintToString(seen);
        EXPECT_EQ(result_.rule_id, c.result_rule);
        // A hit ends the walk: its event is the last, and the only match.
        const auto matches = std::count_if(seen.begin(), seen.end(),
                                           [](const Seen& s) { return s.step == ORVO_TRACE_STEP_MATCHED; });
        // Guards the back() calls below, which are undefined on an empty vector. A failure here
        // leaves the whole test, so the remaining rows are not run.
        ASSERT_FALSE(seen.empty());
        if (c.result_rule != 0) {
            EXPECT_EQ(matches, 1);
            EXPECT_EQ(seen.back().rule_id, c.result_rule);
            EXPECT_EQ(seen.back().step, ORVO_TRACE_STEP_MATCHED);
        } else {
            EXPECT_EQ(matches, 0);
        }
    }
}

// Every rule the walk tries appears once, in the walk's order, so the
// trace's ids are the counters' keys.
TEST_F(ChainTraceTest, SeesEveryRuleTriedInOrder) {
    orvo::counter_set_clock(fake_clock);
    orvo_counter_saver_set_active(1, 1);
    // Drops what earlier calls counted; the key list is compared as a whole, so one leftover slot
    // would break it.
    orvo_counter_saver_reset();
    set_script(kScript);
    // Rules 101 and 102 are tried and miss, then 103 hits and ends the walk. Neither list is
    // sorted before the comparison, so the order is tested along with the ids.
    const std::vector<Seen> seen = trace_call("exec", "c|");
    ASSERT_EQ(result_.rule_id, 103);
    std::vector<uint32_t> ids;
    for (const Seen& s : seen) ids.push_back(static_cast<uint32_t>(s.rule_id));
    std::vector<uint32_t> keys;
    for (const CounterSlot& s : counters()) keys.push_back(s.key);
    EXPECT_EQ(ids, (std::vector<uint32_t>{101, 102, 103}));
    EXPECT_EQ(ids, keys);

    // Rules below the level and request-start rules are skipped, not tried.
    orvo_counter_saver_reset();
    const std::vector<Seen> high = trace_call("exec", "x|", 5);
    for (const Seen& s : high) {
        EXPECT_NE(s.rule_id, 901);
        EXPECT_NE(s.rule_id, 101) << "level 1 is below 5";
    }
    // Without this the loop above would also pass on an empty trace. Rule 301 must still be tried
    // at level 5.
    EXPECT_NE(std::find_if(high.begin(), high.end(), [](const Seen& s) { return s.rule_id == 301; }), high.end());
}

TEST_F(ChainTraceTest, RequestStartNamesItsSteps) {
    struct Case {
        const char* what;
        std::string script;
        const char* path;
        // The complete trace, compared for order and length too. In the first case 901 matches and
        // nothing may follow it; in the second all three rules fail, so the walk reaches 804.
        std::vector<Seen> seen;
    } cases[] = {
        {"the first request-start rule applies", kScript, "/srv/site/index.php",
         {{901, ORVO_TRACE_REQUEST_START, ORVO_TRACE_STEP_MATCHED, 1}}},
        {"an excluded path, a script extension that is not the script's",
         kScript,
         "/srv/site/excluded.php",
         {{901, ORVO_TRACE_REQUEST_START, ORVO_TRACE_STEP_EXCLUDED_PATH, 1},
          {902, ORVO_TRACE_REQUEST_START, ORVO_TRACE_STEP_SCRIPT_EXT, 1},
          {804, ORVO_TRACE_REQUEST_START, ORVO_TRACE_STEP_EXCLUDED_PATH, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(c.script);
        std::vector<Seen> seen;
        orvo_set_trace_callback(record, &seen);
        orvo_check_chain_rinit(&result_, 0, 0, 0, c.path);
        orvo_set_trace_callback(nullptr, nullptr);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST_F(ChainTraceTest, TurnedOffItSeesNothing) {
    set_script(kScript);
    std::vector<Seen> seen;
    orvo_set_trace_callback(record, &seen);
    // The argument is still given, so it is the null function alone that turns tracing off.
    orvo_set_trace_callback(nullptr, &seen);
    std::string subject = "a|";
    orvo_check_chain(nullptr, &result_, 0, "exec", subject.data(), subject.size(), 0, 0);
    // Shows that the check did run and hit, so the empty trace does not come from a walk that
    // tried nothing.
    EXPECT_EQ(result_.rule_id, 101);
    EXPECT_TRUE(seen.empty());
}

TEST(ChainTraceNames, StepAndWalkNames) {
    EXPECT_STREQ(orvo_trace_step_name(ORVO_TRACE_STEP_MATCHED), "matched");
    EXPECT_STREQ(orvo_trace_step_name(ORVO_TRACE_STEP_CHECK_BLOCK), "check_block paths");
    EXPECT_STREQ(orvo_trace_step_name(ORVO_TRACE_STEP_GROUP_FILTERED), "group-level filtered");
    // The count is one past the last step, so this and -1 test both ends of the range.
    EXPECT_STREQ(orvo_trace_step_name(ORVO_TRACE_STEP_COUNT), "unknown");
    EXPECT_STREQ(orvo_trace_step_name(-1), "unknown");
    EXPECT_STREQ(orvo_trace_recognizer_name(ORVO_TRACE_GROUP_WALK), "group walk");
    EXPECT_STREQ(orvo_trace_recognizer_name(ORVO_TRACE_PATTERN_DB), "pattern database");
    EXPECT_STREQ(orvo_trace_recognizer_name(0), "unknown");
    EXPECT_STREQ(orvo_trace_recognizer_name(6), "unknown");
    // Every step has its own name.
    for (int32_t a = 0; a < ORVO_TRACE_STEP_COUNT; ++a) {
        // A step added to the enum without a name of its own fails here. The inner loop starts at
        // a + 1, so each pair is compared once and no step with itself.
        EXPECT_STRNE(orvo_trace_step_name(a), "unknown") << a;
        for (int32_t b = a + 1; b < ORVO_TRACE_STEP_COUNT; ++b)
            EXPECT_STRNE(orvo_trace_step_name(a), orvo_trace_step_name(b)) << a << " " << b;
    }
}

// Generated calls, each run without a callback, with one that records and
// with one that does nothing: the same result record byte for byte, the
// same subject afterwards and the same counters, key and total.
TEST_F(ChainTraceTest, ChangesNoResultSubjectOrCounter) {
    use_whitelist(wl_v4_file({{"/srv/site/wl.php", {101, 1004, 5002}}, {"", {603}}}));
    orvo::counter_set_clock(fake_clock);
    orvo_counter_saver_set_active(1, 1);
    orvo_set_exclude_list_opt(1);

    const std::vector<std::string> scripts = {kScript, "/srv/site/wl.php", "/srv/fp-script.php",
                                              "/srv/site/custom.php", "/srv/site/lib.inc", "own-fp.php", ""};
    const std::vector<std::string> pool = {"/srv/site/excluded.php", "SELECT 1", "eval(x)", "/etc/passwd",
                                           "<?php", "a.php", "587", "25", "host:25", "r", "rb", "w",
                                           "/srv/up/c99.php", ""};
    const char* funcs[] = {"exec", "fopen", "fsockopen", "stream_socket_client", "system", "mail", "include"};
    const std::string letters = "abcdefghijklmnopqrstuvwxyzEFNY";
    // The seed is fixed and the engine's output is set by the C++ standard, so the call number in
    // a failure message leads to the same call on the next run. Adding or moving a pick changes
    // every call after it.
    std::mt19937 rng(20261221);
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };

    int hits = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string& script = scripts[pick(scripts.size())];
        std::vector<std::string> params;
        for (size_t n = pick(4); n > 0; --n) params.push_back(pool[pick(pool.size())]);
        std::string history;
        // Adds up to three entries of a letter and a bar: a count of 2 with the letters a and E
        // gives "a|E|". A count of 0 leaves the history empty.
        for (size_t n = pick(4); n > 0; --n) (history += letters[pick(letters.size())]) += '|';
        const char* func = funcs[pick(std::size(funcs))];
        const int32_t level = static_cast<int32_t>(pick(3));
        const int32_t group = static_cast<int32_t>(pick(5));
        const int32_t log = static_cast<int32_t>(pick(2));
        // About one call in eight goes through the request-start check, which takes the script as
        // its path and gets neither function nor history. The subject comparison below is then
        // trivially true.
        const bool request = pick(8) == 0;
        set_script(script);
        set_params(params);

        struct Run {
            orvo_check_result result;
            std::string subject;
            std::vector<CounterSlot> counters;
        } runs[3];
        // One vector serves all three runs, yet holds the events of the second only: the first has
        // no callback and the third ignores its argument.
        std::vector<Seen> seen;
        for (int r = 0; r < 3; ++r) {
            orvo_set_trace_callback(r == 0 ? nullptr : r == 1 ? record : ignore, &seen);
            orvo_counter_saver_reset();
            g_now = 0;
            // The records are compared as raw bytes, padding included. The same fill in each run
            // makes bytes the check leaves alone compare equal, while a field written in only some
            // of the runs shows up as a difference.
            std::memset(&runs[r].result, 0x5a, sizeof runs[r].result);
            runs[r].subject = history;
            if (request)
                orvo_check_chain_rinit(&runs[r].result, log, level, group, script.c_str());
            else
                orvo_check_chain(nullptr, &runs[r].result, log, func, runs[r].subject.data(), history.size(), level,
                                 group);
            runs[r].counters = counters();
        }
        orvo_set_trace_callback(nullptr, nullptr);
        SCOPED_TRACE(testing::Message() << "call " << i << ": " << func << " in '" << script << "', history '"
                                        << history << "', level " << level << ", group " << group);
        for (int r = 1; r < 3; ++r) {
            EXPECT_EQ(std::memcmp(&runs[0].result, &runs[r].result, sizeof runs[0].result), 0) << r;
            EXPECT_EQ(runs[0].subject, runs[r].subject) << r;
            EXPECT_EQ(runs[0].counters, runs[r].counters) << r;
        }
        // The trace saw exactly the counted rules, and its last event is the hit.
        std::vector<uint32_t> ids, keys;
        // Sorting gives up the order here, so only the sets of rules are compared. Repeats are
        // dropped from the ids but not from the keys: a rule may report more than one event, but a
        // key counted in two slots still fails.
        for (const Seen& s : seen) ids.push_back(static_cast<uint32_t>(s.rule_id));
        for (const CounterSlot& s : runs[0].counters) keys.push_back(s.key);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(ids, keys);
        if (runs[0].result.rule_id != 0) {
            ++hits;
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().step, ORVO_TRACE_STEP_MATCHED);
            EXPECT_EQ(static_cast<int32_t>(seen.back().rule_id), runs[0].result.rule_id);
        } else {
            for (const Seen& s : seen) EXPECT_NE(s.step, ORVO_TRACE_STEP_MATCHED);
        }
        // Stops at the first bad call; otherwise one defect could be reported for thousands of
        // them.
        if (HasFailure()) break;
    }
    // The generated calls reach hits, not only misses.
    EXPECT_GT(hits, 100);
}

// ---- The pattern database's rules ----------------------------------------

struct PdSeen {
    // The event carries its texts as plain pointers, so they are copied into strings that can be
    // compared after the check has returned.
    Seen seen;
    std::string func;
    std::string description;
};

void record_pd(const orvo_trace_event* ev, void* arg) {
    // A std::string must not be built from a null pointer, so a missing function name or
    // description is recorded as empty text.
    static_cast<std::vector<PdSeen>*>(arg)->push_back(
        {{ev->rule_id, ev->recognizer, ev->step, ev->group_id}, ev->func_name != nullptr ? ev->func_name : "",
         ev->description != nullptr ? ev->description : ""});
}

// The database file stays candidate A for the whole program: the library
// keeps the path's pointer.
const std::string& pd_path() {
    // Both objects are made with new and never deleted, so the path's characters stay valid even
    // while the program exits. The directory comes first because the path is built from it.
    static TempDir* dir = new TempDir();
    static const std::string* path = new std::string(dir->file("a.rules.v2"));
    return *path;
}

class PdTraceTest : public ::testing::Test {
protected:
    // Builds a small database from text, loads it and keeps the record of "system" for the test to
    // check against. The file has to be written and its path set before the load. A failed ASSERT
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(ChainWorld::get().ok);
        ASSERT_EQ(orvo_set_root_dir(ChainWorld::get().root().c_str()), 0);
        orvo_pd_set_v2_database_paths(pd_path().c_str(), pd_path().c_str());
        pd_writer::description d;
        std::string error, file;
        // Five rules in the order the walk tries them, each meant to stop at a different point
        // when the subject is "xyz". Rule 11 has level 2 against the minimum of 3 that the test
        // passes.
        ASSERT_TRUE(pd_writer::parse(R"(words 1
database hist
pattern 5 abc
group on 1 1
group off 2 0
function system e 0x4
 history hist
 rule 10 0 5 off : its group is off
 rule 11 0 2 on : its level is below the minimum
 rule 12 0 5 on 5 : needs abc
 rule 13 0 5 on : whitelisted
 rule 14 0 5 on : catches all
)",
                                     &d, &error))
            << error;
        ASSERT_TRUE(pd_writer::build(d, &file, &error)) << error;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the load below reads the file.
        std::ofstream(pd_path(), std::ios::binary) << file;
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        ASSERT_EQ(orvo_get_database_version(), 1);
        // The lambda captures nothing, which is why the record goes into a static member.
        orvo_pd_database_func_foreach([](const char* name, const char*, int32_t, int32_t, const void* rec) {
            if (std::strcmp(name, "system") == 0) g_system = rec;
        });
        ASSERT_NE(g_system, nullptr);
        std::memset(&wl_, 0, sizeof wl_);
        wl_file_.write("wl", wl_v3_file({{"/srv/site/x.php", {13}}}));
        orvo_read_whitelist_from_file(&wl_, wl_file_.file("wl").c_str());
        script_ = "/srv/site/x.php";
        orvo_set_cur_php_fname(script_.c_str(), &wl_, 1);
    }
    // The script name was set together with the address of wl_, so it is reset before the
    // whitelist is freed. Removing the file is no error when SetUp stopped before writing it.
    void TearDown() override {
        orvo_set_trace_callback(nullptr, nullptr);
        orvo_reset_cur_php_fname();
        orvo_free_rules_whitelist(&wl_);
        orvo_free_global_copy();
        std::filesystem::remove(pd_path());
        orvo_set_root_dir(nullptr);
        g_system = nullptr;
    }
    // Points to a record of the loaded database, so TearDown clears it once that copy is freed.
    // The null check in SetUp then proves that the current load has the function.
    static inline const void* g_system = nullptr;
    map_record wl_{};
    TempDir wl_file_;
    std::string script_;
};

TEST_F(PdTraceTest, NamesGroupLevelMaskWhitelistAndMatch) {
    constexpr int32_t kPd = ORVO_TRACE_PATTERN_DB;
    struct Case {
        const char* subject;
        // Rules 10 and 11 report the same step for different reasons, a group that is off and a
        // level too low; the group id tells them apart. With "abc" rule 12 matches and ends the
        // walk, so 13 and 14 must not appear.
        std::vector<Seen> seen;
    } cases[] = {
        {"xyz",
         {{10, kPd, ORVO_TRACE_STEP_GROUP_FILTERED, 2},
          {11, kPd, ORVO_TRACE_STEP_GROUP_FILTERED, 1},
          {12, kPd, ORVO_TRACE_STEP_MASK, 1},
          {13, kPd, ORVO_TRACE_STEP_WHITELIST, 1},
          {14, kPd, ORVO_TRACE_STEP_MATCHED, 1}}},
        {"abc",
         {{10, kPd, ORVO_TRACE_STEP_GROUP_FILTERED, 2},
          {11, kPd, ORVO_TRACE_STEP_GROUP_FILTERED, 1},
          {12, kPd, ORVO_TRACE_STEP_MATCHED, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        orvo_check_result plain, traced;
        // Each check gets its own copy of the subject, so a byte changed by the first cannot
        // influence the second, and the two can be compared afterwards.
        std::string s1 = c.subject, s2 = c.subject;
        orvo_pd_database_check(&plain, g_system, s1.data(), s1.size(), 0, 3, 0);
        std::vector<PdSeen> events;
        orvo_set_trace_callback(record_pd, &events);
        orvo_pd_database_check(&traced, g_system, s2.data(), s2.size(), 0, 3, 0);
        orvo_set_trace_callback(nullptr, nullptr);
        EXPECT_EQ(std::memcmp(&plain, &traced, sizeof plain), 0);
        EXPECT_EQ(s1, s2);
        std::vector<Seen> seen;
        for (const PdSeen& e : events) {
            seen.push_back(e.seen);
            EXPECT_EQ(e.func, "system");
        }
        EXPECT_EQ(seen, c.seen);
        ASSERT_FALSE(events.empty());
        // A null description counts as empty here just as in record_pd, so both sides agree for a
        // rule without one.
        EXPECT_EQ(events.back().description, plain.description != nullptr ? plain.description : "");
        EXPECT_EQ(static_cast<int32_t>(events.back().seen.rule_id), plain.rule_id);
    }
}

}  // namespace
