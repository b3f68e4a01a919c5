// The pattern database's rule index against the plain walk over every
// rule: generated files (many rules on a few functions, masks sharing bits,
// empty masks, bits of the initial vector and of word 0's fixed tests,
// exclusion records, groups on and off, levels, a whitelist) and thousands
// of generated calls, each judged once with the index and once without.
// The result, word 0 of the final vector, the subject and the call history
// afterwards must be the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "check_result.h"
#include "current_script.h"
#include "make_pd/pd_writer.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"
#include "temp_dir.h"
#include "trace_event.h"
#include "whitelist_writer.h"

namespace {

// Four 64-bit words give bits 0 to 255. Word 0 is left to the fixed tests, and the 192 pattern
// bits from 64 fill words 1 to 3 exactly, so these constants must change together.
constexpr int32_t kWords = 4;
constexpr uint32_t kFirstPatternBit = 64;
constexpr uint32_t kPatternBits = 192; // 64 .. 255, one parameter token each
constexpr uint32_t kSharedBits = 24;   // 64 .. 87: the bits most masks and parameters use
constexpr uint64_t kInitialWord0 = PD_BIT_FALLBACK | PD_BIT_EXCLUDE_ARG_MISS | PD_BIT_EXCLUDE_SCRIPT_MISS |
                                   PD_BIT_NOT_READ_ONLY;
// Lies inside the shared range 64 to 87, so many masks ask for it. Since it is normally set
// already, it cannot tell one call from another and must not become a rule's anchor.
constexpr uint32_t kInitialPatternBit = 70; // set by every check unless an exclusion clears it
constexpr const char* kWhitelistedScript = "/srv/site/w.php";

// The closing letter keeps one token from being found inside another: without it, the pattern for
// bit 64 would need care beside longer numbers, as "t7" is part of "t70" while "t7z" is not part
// of "t70z".
std::string token(uint32_t bit) { return "t" + std::to_string(bit) + "z"; }

// Bits the generated masks draw from: a few pattern bits many rules share,
// the initial vector's pattern bit, bits of word 0 (fixed tests, a pattern
// id, the history) and rarely any pattern bit.
uint32_t pick_bit(std::mt19937& rng) {
    static const uint32_t word0[] = {0, 1, 7, 8, 9, 12, 13, 40};
    // Of 20 equally likely rolls, 14 give a shared bit, 1 the initial bit, 3 a bit of word 0 and 2
    // any pattern bit.
    const uint32_t roll = rng() % 20;
    if (roll < 14) return kFirstPatternBit + rng() % kSharedBits;
    if (roll < 15) return kInitialPatternBit;
    if (roll < 18) return word0[rng() % std::size(word0)];
    return kFirstPatternBit + rng() % kPatternBits;
}

// Draws 0 to max_bits bits, both ends included. The same bit may be drawn twice, so the mask can
// hold fewer bits than were drawn, and a draw of 0 leaves it empty.
std::vector<uint64_t> random_mask(std::mt19937& rng, int max_bits) {
    std::vector<uint64_t> mask(kWords, 0);
    const int bits = static_cast<int>(rng() % static_cast<uint32_t>(max_bits + 1));
    for (int i = 0; i < bits; ++i) pd_writer::set_mask_bit(mask, pick_bit(rng));
    return mask;
}

pd_writer::rule random_rule(std::mt19937& rng, int32_t id) {
    static const char* groups[] = {"on", "on", "on", "off", "also", ""};
    pd_writer::rule r;
    r.id = id;
    r.action = rng() % 5;
    r.level = static_cast<int32_t>(rng() % 4);
    r.group = groups[rng() % std::size(groups)];
    // Few rules match every call: the later rules must be reached too.
    const bool any_call = rng() % 40 == 0;
    r.mask = random_mask(rng, any_call ? 0 : 2);
    // Two to four more shared bits on top of the first draw keep an ordinary rule from having an
    // empty mask. Repeats can still shrink it, at the extreme to bit 70 alone, which has no
    // anchor.
    for (int i = 0, n = any_call ? 0 : 2 + static_cast<int>(rng() % 3); i < n; ++i)
        pd_writer::set_mask_bit(r.mask, kFirstPatternBit + rng() % kSharedBits);
    // 3 is the highest level the generated calls use. A rule below the call's level is passed
    // over, so this level keeps the empty mask in play for each of them.
    if (any_call) r.level = 3;
    if (rng() % 3 == 0) r.description = "rule " + std::to_string(id);
    return r;
}

// A file with three functions of many rules each, one whose rules are each
// anchored on their own bit (a check setting many of them overflows the
// merge and walks every rule), and the request-start function.
pd_writer::description generate(uint32_t seed) {
    // The whole file follows from this one generator, so a failing seed can be run again. Adding,
    // dropping or reordering a draw changes the files of all seeds, and with them the counts the
    // tests compare with their thresholds.
    std::mt19937 rng(seed);
    pd_writer::description d;
    d.words = kWords;
    d.confirm_base = 1000;
    d.initial.assign(kWords, 0);
    d.initial[0] = kInitialWord0;
    pd_writer::set_mask_bit(d.initial, kInitialPatternBit);

    pd_writer::database params{"params", {}};
    for (uint32_t b = 0; b < kPatternBits; ++b)
        params.patterns.push_back({kFirstPatternBit + b, token(kFirstPatternBit + b), false, ""});
    for (uint32_t b : {0u, 1u, 40u}) params.patterns.push_back({b, token(b), false, ""});
    // Bits 72 to 74 are in the shared range, so the call history decides many rules. Bit 9 is one
    // of the word 0 bits pick_bit hands out, so a history match also reaches masks through word 0.
    pd_writer::database history{"history", {}};
    history.patterns.push_back({72, "^a\\|", false, ""});
    history.patterns.push_back({73, "^b\\|", false, ""});
    history.patterns.push_back({74, "a\\|b\\|", false, ""});
    history.patterns.push_back({9, "^c", false, ""});
    // These fit paths in kScripts: the one under "/up/" sets bit 75, and the one ending in ".inc"
    // sets bit 70, which the initial vector already holds.
    pd_writer::database scripts{"scripts", {}};
    scripts.patterns.push_back({75, "/up/", false, ""});
    scripts.patterns.push_back({kInitialPatternBit, "\\.inc$", false, ""});
    // Matches the cache path among random_param's fixed values and sets bit 1, which masks and
    // exclusion records can ask for.
    pd_writer::database excluded{"excluded", {}};
    excluded.patterns.push_back({1, "^/var/cache/", false, ""});
    d.databases = {params, history, scripts, excluded};
    d.exclude_db = "excluded";
    d.groups = {{"on", 1, 1}, {"off", 2, 0}, {"also", 3, 1}};

    const uint64_t scans = PD_FUNC_SCAN_HISTORY | PD_FUNC_SCAN_PARAMS | PD_FUNC_SCAN_SCRIPT | PD_FUNC_EXCLUDE_ARGS |
                           PD_FUNC_EXCLUDE_SCRIPT;
    const struct {
        const char* name;
        uint8_t letter;
        int rules;
        bool listed;
    } shapes[] = {{"system", 'e', 400, true}, {"include", 'i', 120, true}, {"request", 0, 60, false}};
    // Runs on across all functions, so an id names one rule in the whole file: 10000 to 10579 for
    // the three shapes, then 300 more for the wide function. The whitelist and the set of matched
    // ids depend on this.
    int32_t id = 10000;
    for (const auto& shape : shapes) {
        pd_writer::function f;
        f.name = shape.name;
        f.letter = shape.letter;
        // The copied flag bits end up in word 0 of the function's starting vector. Giving them to
        // about half of the functions makes the set of usable anchor bits differ between functions
        // with similar masks.
        f.flags = scans | (rng() % 2 == 0 ? PD_FUNC_COPIED_BITS : 0);
        f.history = "history";
        f.params = "params";
        f.script = "scripts";
        f.listed = shape.listed;
        for (int e = 0, n = static_cast<int>(rng() % 4); e < n; ++e)
            f.exclusions.push_back({static_cast<int32_t>(pick_bit(rng)), random_mask(rng, 2)});
        for (int i = 0; i < shape.rules; ++i) f.rules.push_back(random_rule(rng, id++));
        d.functions.push_back(f);
    }
    d.request_start = "request";

    pd_writer::function wide;
    wide.name = "wide";
    wide.letter = 'w';
    wide.flags = PD_FUNC_SCAN_PARAMS;
    wide.params = "params";
    // Rules 0 to 191 each take one bit of their own; rule 6 gets bit 70 and so has no anchor.
    // Rules 192 to 299 start again at bit 64 and add a second bit: for 192, (192 * 7 + 3) % 192 is
    // 3, so it needs bits 64 and 67. The two never coincide, because 7j + 3 and j always differ by
    // an odd number.
    for (uint32_t i = 0; i < 300; ++i) {
        pd_writer::rule r;
        r.id = id++;
        r.action = 1;
        r.group = i % 5 == 0 ? "off" : "on";
        pd_writer::set_mask_bit(r.mask, kFirstPatternBit + i % kPatternBits);
        if (i >= kPatternBits) pd_writer::set_mask_bit(r.mask, kFirstPatternBit + (i * 7 + 3) % kPatternBits);
        wide.rules.push_back(r);
    }
    d.functions.push_back(wide);
    return d;
}

// Every id of the file, for the whitelist of one script.
std::vector<uint32_t> some_ids(const pd_writer::description& d, std::mt19937& rng) {
    // Each id is kept with a chance of one in four, so the whitelisted script meets both listed
    // and unlisted rules of the same function.
    std::vector<uint32_t> ids;
    for (const auto& f : d.functions)
        for (const auto& r : f.rules)
            if (rng() % 4 == 0) ids.push_back(static_cast<uint32_t>(r.id));
    return ids;
}

std::string random_param(std::mt19937& rng) {
    static const char* fixed[] = {"/var/cache/site/x", "r", "abc", ""};
    if (rng() % 6 == 0) return fixed[rng() % std::size(fixed)];
    std::string p;
    // Joins zero to six tokens with spaces. Seven rolls in ten pick a shared bit, so that whole
    // masks of several bits are often satisfied; one picks bit 0 or 40 of word 0, and two pick any
    // pattern bit.
    for (int i = 0, n = static_cast<int>(rng() % 7); i < n; ++i) {
        if (!p.empty()) p += ' ';
        const uint32_t roll = rng() % 10;
        p += token(roll < 7   ? kFirstPatternBit + rng() % kSharedBits
                   : roll < 8 ? (rng() % 2 == 0 ? 0 : 40)
                              : kFirstPatternBit + rng() % kPatternBits);
    }
    return p;
}

// Every pattern bit's token: sets far more anchors than a check merges.
std::string every_token() {
    std::string p;
    for (uint32_t b = 0; b < kPatternBits; ++b) p += token(kFirstPatternBit + b) + " ";
    return p;
}

// Holds what three separate entries give for one call: the full check, the bare rule match (rule
// and word0) and the request-start check (rinit). A difference in rule or word0 narrows a failure
// down to the matching itself.
struct Outcome {
    orvo_check_result result;
    std::string subject_after;
    std::string history_after;
    const pd_rule* rule;
    uint64_t word0;
    orvo_check_result rinit;
};

// Starts from an empty buffer each time, so the history depends on the given letters alone and not
// on calls judged before.
void set_history(const std::string& letters) {
    orvo_queue_buffer_init(0);
    for (char c : letters) orvo_queue_buffer_add(c);
}

class PdIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(orvo_set_root_dir((dir_.path() + "/").c_str()), 0);
        // Both database paths name the same file, so whichever one the library opens, it reads the
        // generated database.
        path_ = dir_.file("db.v2");
        orvo_pd_set_v2_database_paths(path_.c_str(), path_.c_str());
        std::memset(&wl_, 0, sizeof wl_);
        orvo_free_func_params_new();
        orvo_reset_cur_php_fname();
    }
    void TearDown() override {
        // The callback, the index switch, the parameters and the script name are process-wide and
        // would carry over into the next test. The callback's argument may be a log local to a
        // test body that has already ended, so it is cleared first.
        orvo_set_trace_callback(nullptr, nullptr);
        orvo::pd_index_plain = 0;
        orvo_pd_database_deinit();
        orvo_free_func_params_new();
        orvo_reset_cur_php_fname();
        orvo_free_rules_whitelist(&wl_);
        orvo_set_root_dir(nullptr);
    }

    bool load(const pd_writer::description& d) {
        std::string file, error;
        EXPECT_TRUE(pd_writer::build(d, &file, &error)) << error;
        dir_.write("db.v2", file);
        if (orvo_pd_database_init() != 1) return false;
        // Records of an earlier load belong to a file that has been replaced, so both lists are
        // refilled. They stay parallel: names_[i] is the name of functions_[i].
        functions_.clear();
        names_.clear();
        // The callback is a plain function pointer and cannot capture this, so it finds the
        // fixture through current(). A test must set current() before it calls load, or the
        // callback would go through a null pointer.
        orvo_pd_database_func_foreach([](const char* name, const char*, int32_t, int32_t, const void* rec) {
            current()->functions_.push_back(rec);
            current()->names_.push_back(name);
        });
        return true;
    }

    void use_whitelist(const std::vector<uint32_t>& ids) {
        // Called once per generated file on the same map, so the previous list has to be released
        // before the next one is read into it.
        orvo_free_rules_whitelist(&wl_);
        dir_.write("wl", wl_v3_file({{kWhitelistedScript, ids}}));
        orvo_read_whitelist_from_file(&wl_, dir_.file("wl").c_str());
    }
    void set_script(const std::string& name) { set_current_script(&script_, name, &wl_); }

    // One call judged with the index or without.
    Outcome judge(const void* function, const std::string& history, int32_t level, int32_t group, bool plain) {
        orvo::pd_index_plain = plain ? 1 : 0;
        Outcome o;
        set_history(history);
        // A writable copy of the history, so that changes the check makes to its subject show up
        // in subject_after and stay apart from the buffer itself.
        std::string subject(orvo_queue_buffer_string(), orvo_queue_buffer_string_len());
        // Gives both runs the same starting bytes. The results are compared with memcmp, so a
        // field the check leaves unwritten must not hold leftovers of the stack.
        std::memset(&o.result, 0x5a, sizeof o.result);
        orvo_pd_database_check(&o.result, function, subject.data(), subject.size(), 0, level, group);
        o.subject_after = subject;
        o.history_after.assign(orvo_queue_buffer_string(), orvo_queue_buffer_string_len());
        // The check may have changed the history, so it is set again and the bare match starts
        // from the same buffer as the check did.
        set_history(history);
        o.word0 = 0x5a5a5a5a5a5a5a5aULL;
        o.rule = orvo::match_rules(function, orvo::stored_call(nullptr, subject.data(), subject.size()), level, group, &o.word0);
        std::memset(&o.rinit, 0, sizeof o.rinit);
        EXPECT_EQ(orvo_pd_database_check_rinit(&o.rinit, level, group, subject.data(), subject.size()), 1);
        // Back to the default, so that code running between two judgements, or a later direct
        // call, uses the index.
        orvo::pd_index_plain = 0;
        return o;
    }

    static PdIndexTest*& current() {
        static PdIndexTest* t = nullptr;
        return t;
    }

    TempDir dir_;
    std::string path_, script_;
    map_record wl_{};
    std::vector<const void*> functions_;
    std::vector<std::string> names_;
};

const char* const kScripts[] = {"", kWhitelistedScript, "/srv/site/up/a.php", "/srv/lib/x.inc", "/var/www/i.php"};
// Eight letters, matching the % 8 where histories are drawn. std::size would give 9 here, as it
// counts the closing null character.
const char kLetters[] = "abcefiw|";

TEST_F(PdIndexTest, EveryCallIsJudgedAsByThePlainWalk) {
    current() = this;
    int matched = 0, unmatched = 0, calls = 0, whitelisted_script_hits = 0;
    std::set<int32_t> rule_ids;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "file seed " << seed);
        const pd_writer::description d = generate(seed);
        ASSERT_TRUE(load(d));
        // A generator apart from the one that built the file, so changing how calls are drawn
        // leaves the files as they are.
        std::mt19937 rng(seed * 7919);
        use_whitelist(some_ids(d, rng));
        // Without an index both runs would walk every rule and agree trivially, so its presence is
        // required before anything is compared.
        for (const void* f : functions_) ASSERT_NE(orvo::pd_index_find(f), nullptr);
        for (int call = 0; call < 2500; ++call) {
            std::vector<std::string> params;
            for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) params.push_back(random_param(rng));
            // About one call in 25 carries all 192 tokens, which drives the wide function past the
            // merge limit and into the full walk.
            if (rng() % 25 == 0) params.push_back(every_token());
            orvo_free_func_params_new();
            for (const std::string& p : params) orvo_add_func_param_new(p.data(), p.size());
            set_script(kScripts[rng() % std::size(kScripts)]);
            std::string history;
            for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) history += kLetters[rng() % 8];
            const int32_t level = static_cast<int32_t>(rng() % 4);
            static const int32_t groups[] = {0, 0, 1, 2, 3, 9};
            // Groups 1 to 3 are those of the file and 9 is not one of them. 0 is drawn twice as
            // often and still lets rules of group 1 match.
            const int32_t group = groups[rng() % std::size(groups)];
            for (size_t fi = 0; fi < functions_.size(); ++fi) {
                SCOPED_TRACE(testing::Message() << "call " << call << " " << names_[fi] << " level " << level
                                                << " group " << group << " script " << script_ << " history "
                                                << history << " params " << testing::PrintToString(params));
                const Outcome indexed = judge(functions_[fi], history, level, group, false);
                const Outcome plain = judge(functions_[fi], history, level, group, true);
                ++calls;
                EXPECT_EQ(std::memcmp(&indexed.result, &plain.result, sizeof plain.result), 0)
                    << "rule " << indexed.result.rule_id << " against " << plain.result.rule_id;
                EXPECT_EQ(indexed.rule, plain.rule);
                EXPECT_EQ(indexed.word0, plain.word0);
                EXPECT_EQ(indexed.subject_after, plain.subject_after);
                EXPECT_EQ(indexed.history_after, plain.history_after);
                EXPECT_EQ(std::memcmp(&indexed.rinit, &plain.rinit, sizeof plain.rinit), 0)
                    << "request start " << indexed.rinit.rule_id << " against " << plain.rinit.rule_id;
                // Stops at the first call that differs; the scoped traces have then printed its
                // seed, function and inputs. Going on would bury it under thousands of follow-up
                // failures.
                if (::testing::Test::HasFailure()) return;
                (plain.rule != nullptr ? matched : unmatched)++;
                if (plain.rule != nullptr) rule_ids.insert(plain.result.rule_id);
                if (plain.rule != nullptr && script_ == kWhitelistedScript) ++whitelisted_script_hits;
            }
        }
    }
    // The generated calls reach many rules and miss often enough.
    EXPECT_GT(matched, calls / 5);
    // Guards against a generator that has become one-sided. Three seeds, 2500 calls and three
    // listed functions make 22500 judgements, so more than 4500 must match and more than 2250 must
    // not.
    EXPECT_GT(unmatched, calls / 10);
    EXPECT_GT(rule_ids.size(), 100u);
    EXPECT_GT(whitelisted_script_hits, 100);
}

// Each rule's anchor is a bit of its own mask that the initial vector
// leaves unset; a rule with an empty mask has none and is always tried.
TEST_F(PdIndexTest, AnchorsAreBitsOfTheirOwnMask) {
    current() = this;
    const pd_writer::description d = generate(4);
    ASSERT_TRUE(load(d));
    int anchored = 0, always = 0;
    for (const auto& f : d.functions) {
        const void* record = nullptr;
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == f.name) record = functions_[i];
        // The request-start function is not listed, so the walk in load does not report it; its
        // record is reached through the header of the loaded file.
        if (f.name == "request") record = orvo_pd_database_ptr(reinterpret_cast<const pd_header*>(orvo::g_rules->pd.base)->rinit_function);
        ASSERT_NE(record, nullptr) << f.name;
        const orvo_pd_function_index* ix = orvo::pd_index_find(record);
        ASSERT_NE(ix, nullptr) << f.name;
        ASSERT_EQ(ix->rule_count, f.rules.size());
        for (uint32_t p = 0; p < f.rules.size(); ++p) {
            SCOPED_TRACE(testing::Message() << f.name << " rule " << p);
            const int32_t anchor = orvo::pd_index_anchor(record, p);
            std::vector<uint64_t> mask = f.rules[p].mask;
            // The writer accepts masks shorter than the vector; the missing words count as zero.
            mask.resize(kWords, 0);
            std::vector<uint64_t> usual = d.initial;
            // Bits copied from the function's flags are set in each of its calls, just like the
            // initial vector, so they are ruled out as anchors too.
            usual[0] |= f.flags & PD_FUNC_COPIED_BITS;
            bool usable = false;
            for (int w = 0; w < kWords; ++w) usable = usable || (mask[w] & ~usual[w]) != 0;
            // Covers more than empty masks: a mask of bit 70 alone also has no anchor, since
            // filing the rule under a bit that is usually set would save nothing.
            if (!usable) {
                EXPECT_EQ(anchor, -1);
                ++always;
                continue;
            }
            ASSERT_GE(anchor, 0);
            ++anchored;
            // Anchors are plain bit numbers: 200 means word 3, bit 8.
            const uint64_t bit = uint64_t{1} << (anchor % 64);
            EXPECT_NE(mask[anchor / 64] & bit, 0u);
            EXPECT_EQ(usual[anchor / 64] & bit, 0u);
        }
        // Positions run from 0 to the rule count less one. The first one past the end gives -2,
        // distinct from the -1 of a rule without an anchor.
        EXPECT_EQ(orvo::pd_index_anchor(record, static_cast<uint32_t>(f.rules.size())), -2);
    }
    EXPECT_GT(anchored, 100);
    EXPECT_GT(always, 10);
}

struct TraceLog {
    std::vector<std::pair<int64_t, int32_t>> events;
};

// The argument is the log given to orvo_set_trace_callback, so each run writes to its own list.
void record_event(const orvo_trace_event* ev, void* arg) {
    static_cast<TraceLog*>(arg)->events.emplace_back(ev->rule_id, ev->step);
}

// A trace reports every rule tried, so with a trace set the index is not
// used: the events are those of the plain walk, one per rule up to the
// match.
TEST_F(PdIndexTest, WithATraceEveryRuleIsTried) {
    current() = this;
    const pd_writer::description d = generate(5);
    ASSERT_TRUE(load(d));
    const void* system = functions_[0];
    ASSERT_EQ(names_[0], "system");
    std::mt19937 rng(55);
    int compared = 0;
    for (int call = 0; call < 200; ++call) {
        const std::string p = random_param(rng);
        orvo_free_func_params_new();
        orvo_add_func_param_new(p.data(), p.size());
        // judge runs the check, the bare match and the request-start check, so each log holds the
        // events of all three in order.
        TraceLog with_index, plain;
        orvo_set_trace_callback(record_event, &with_index);
        const Outcome a = judge(system, "a|", 0, 0, false);
        orvo_set_trace_callback(record_event, &plain);
        const Outcome b = judge(system, "a|", 0, 0, true);
        orvo_set_trace_callback(nullptr, nullptr);
        ASSERT_EQ(with_index.events, plain.events) << p;
        ASSERT_EQ(a.rule, b.rule);
        ++compared;
    }
    EXPECT_EQ(compared, 200);
    // Unmatched, every rule of the function was reported.
    orvo_free_func_params_new();
    // Level 99 is above the 0 to 3 of the generated rules, so none applies and the walk goes to
    // the end. match_rules is called directly, not through judge, so that the log holds one walk
    // and its size can equal the function's 400 rules.
    TraceLog log;
    orvo_set_trace_callback(record_event, &log);
    orvo::pd_index_plain = 0;
    uint64_t word0 = 0;
    const pd_rule* r = orvo::match_rules(system, orvo::stored_call(nullptr, nullptr, 0), 99, 0, &word0);
    orvo_set_trace_callback(nullptr, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(log.events.size(), d.functions[0].rules.size());
}

// The index belongs to the loaded file: gone after the release, rebuilt for
// the next file.
TEST_F(PdIndexTest, IndexFollowsTheLoadedFile) {
    current() = this;
    ASSERT_TRUE(load(generate(6)));
    const void* first = functions_[0];
    ASSERT_NE(orvo::pd_index_find(first), nullptr);
    // The lookup takes the exact address of a function record; an address 8 bytes into it finds
    // nothing.
    EXPECT_EQ(orvo::pd_index_find(static_cast<const unsigned char*>(first) + 8), nullptr);
    orvo_pd_database_deinit();
    EXPECT_EQ(orvo::g_rules->pd_index, nullptr);
    EXPECT_EQ(orvo::pd_index_find(first), nullptr);

    // The smallest useful file: one word, no initial bits, no pattern databases and a single rule
    // with an empty mask.
    pd_writer::description small;
    small.words = 1;
    pd_writer::function f;
    f.name = "system";
    f.letter = 'e';
    pd_writer::rule always;
    always.id = 7;
    always.group = "on";
    f.rules.push_back(always);
    small.groups.push_back({"on", 1, 1});
    small.functions.push_back(f);
    // Loads the large file again without a release afterwards, so that the next load meets a live
    // index.
    ASSERT_TRUE(load(generate(6)));
    ASSERT_TRUE(load(small)); // a reload replaces the index
    ASSERT_EQ(functions_.size(), 1u);
    const orvo_pd_function_index* ix = orvo::pd_index_find(functions_[0]);
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->rule_count, 1u);
    EXPECT_EQ(orvo::pd_index_anchor(functions_[0], 0), -1);
    // A rule with an empty mask matches every call.
    orvo_check_result r;
    char subject[] = "";
    orvo_pd_database_check(&r, functions_[0], subject, 0, 0, 0, 0);
    EXPECT_EQ(r.rule_id, 7);
}

// A file whose index would be many times its own size (thousands of
// functions without rules, the widest vector) gets none, and its checks
// walk every rule.
TEST_F(PdIndexTest, FileTooSmallForItsIndexIsWalkedPlainly) {
    current() = this;
    pd_writer::description d;
    d.words = PD_MAX_WORDS;
    d.groups.push_back({"on", 1, 1});
    pd_writer::function system;
    system.name = "system";
    system.letter = 'e';
    for (int32_t i = 0; i < 20; ++i) {
        pd_writer::rule r;
        r.id = 100 + i;
        r.group = "on";
        r.level = i; // the rule of the call's level matches first
        system.rules.push_back(r);
    }
    d.functions.push_back(system);
    // Each of these functions adds little to the file, but its index would still need room that
    // grows with the vector's width.
    for (int i = 0; i < 6000; ++i) {
        pd_writer::function f;
        f.name = "f" + std::to_string(i);
        d.functions.push_back(f);
    }
    ASSERT_TRUE(load(d));
    EXPECT_EQ(orvo::g_rules->pd_index, nullptr);
    ASSERT_EQ(names_[0], "system");
    EXPECT_EQ(orvo::pd_index_find(functions_[0]), nullptr);
    orvo_check_result r;
    char subject[] = "";
    // All twenty masks are empty, so only the level decides: rules 100 to 106 have levels 0 to 6
    // and are passed over, and 107 is the first whose level reaches 7.
    orvo_pd_database_check(&r, functions_[0], subject, 0, 0, 7, 0);
    EXPECT_EQ(r.rule_id, 107);
}

}  // namespace
