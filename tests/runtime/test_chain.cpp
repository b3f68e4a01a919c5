// The call check and the request-start check against an image that the
// built tool compiled from a small rules source (test_chain_fixture.h): which
// rule is reported, by which recognizer, with which block decision, and
// what the history looks like afterwards.
#include <sys/stat.h>

#include <fstream>

#include "loading/loading_internal.h"
#include "test_chain_fixture.h"
#include "counters/counters_test_hooks.h"

namespace {

// One row of the tables below: the call, then the result and the subject expected. Rows are filled
// by position, so "0, 0, 0, 1, kCommon, 101, 0" reads level 0, group 0, no log flag, then matched,
// common recognizer, rule 101, block 0. A field inserted in the middle shifts the meaning of every
// row.
struct CallCase {
    const char* what;
    const char* func;
    std::vector<std::string> params;
    std::string script;   // current PHP file name; empty for none
    std::string history;  // the subject
    // Smallest rule level to try: rule 301 matches with 5 here and is skipped with 6.
    int32_t level;
    // 0 asks for no extra group; another number switches that group on beside those already
    // enabled.
    int32_t group;
    int32_t log;
    // Expected.
    int32_t matched;
    int32_t recognizer;
    int32_t rule_id;
    // In these tables 0 is no block, 1 a block and 2 an exclusion block.
    int32_t block;
    std::string after;  // the subject afterwards
};

constexpr int32_t kCommon = ORVO_RECOGNIZER_COMMON;
constexpr int32_t kInternal = ORVO_RECOGNIZER_INTERNAL;
constexpr int32_t kLog = ORVO_RECOGNIZER_LOG;

const char* expected_name(int32_t recognizer) {
    switch (recognizer) {
    case ORVO_RECOGNIZER_COMMON: return "Common recognizer";
    case ORVO_RECOGNIZER_INTERNAL: return "Internal recognizer";
    case ORVO_RECOGNIZER_LOG: return "Log recognizer";
    default: return nullptr;
    }
}

class ChainCallTest : public ChainTest {
protected:
    // Sets up the state of one row and makes the call. The current script and the parameters are
    // not arguments of orvo_check_chain; it takes them from state stored beforehand, so both are
    // set again for each row, and no row depends on what the one before it left there.
    orvo_check_result run(const CallCase& c, std::string* after) {
        set_script(c.script);
        set_params(c.params);
        // The check upper-cases the first letter in place on some hits, so it needs a writable
        // copy; the row itself stays unchanged.
        std::vector<char> subject(c.history.begin(), c.history.end());
        // The terminator is outside the length passed. It also gives an empty history a first byte
        // to read, which the check looks at whatever the length.
        subject.push_back('\0');
        orvo_check_result r;
        std::memset(&r, 0x5a, sizeof r);  // every field must be written
        orvo_check_chain(nullptr, &r, c.log, c.func, subject.data(), c.history.size(), c.level, c.group);
        *after = std::string(subject.data(), c.history.size());
        return r;
    }
    void expect(const CallCase& c) {
        SCOPED_TRACE(c.what);
        std::string after;
        const orvo_check_result r = run(c, &after);
        EXPECT_EQ(r.matched, c.matched);
        EXPECT_EQ(r.recognizer, c.recognizer);
        EXPECT_EQ(r.rule_id, c.rule_id);
        EXPECT_EQ(r.block, c.block);
        EXPECT_EQ(r.spare, 0);
        EXPECT_EQ(r.padding, 0);
        if (expected_name(c.recognizer) == nullptr) {
            EXPECT_EQ(r.recognizer_name, nullptr);
        } else {
            ASSERT_NE(r.recognizer_name, nullptr);
            EXPECT_STREQ(r.recognizer_name, expected_name(c.recognizer));
        }
        if (c.recognizer == kLog || c.matched == 0) {
            EXPECT_EQ(r.description, nullptr);
        }
        EXPECT_EQ(after, c.after);
    }
};

const std::string kSite = "/srv/site/index.php";

TEST_F(ChainCallTest, DetectionsRecognizersAndBlockDecisions) {
    // The newest history entry stands first, and a rule's hit here upper-cases its letter: "a|e|"
    // becomes "A|e|". The letter detection is case-sensitive, so "C|" no longer matches the rule
    // that "c|" hit, and the same entry is not reported by it twice. The id counts too: 80500 is
    // above 79999 and gives block 1 whatever the action, and 120500, above 119999, also moves to
    // the internal recognizer.
    const CallCase cases[] = {
        {"regex detection, no fp check: the newest letter is upper-cased", "exec", {}, kSite, "a|e|", 0, 0, 0,
         1, kCommon, 101, 0, "A|e|"},
        {"regex detection is anchored", "exec", {}, kSite, "e|a|", 0, 0, 0, 0, 0, 0, 0, "e|a|"},
        {"text detection with action block", "exec", {}, kSite, "bb|", 0, 0, 0, 1, kCommon, 102, 1, "Bb|"},
        {"text detection longer than the subject never matches", "exec", {}, kSite, "bb", 0, 0, 0, 0, 0, 0, 0,
         "bb"},
        {"char detection matches its own letter", "exec", {}, kSite, "c|", 0, 0, 0, 1, kCommon, 103, 0, "C|"},
        {"char detection is case-sensitive", "exec", {}, kSite, "C|", 0, 0, 0, 0, 0, 0, 0, "C|"},
        {"an id above 79999 asks to block whatever the action", "exec", {}, kSite, "d|", 0, 0, 0, 1, kCommon,
         80500, 1, "D|"},
        {"an id above 119999 is the internal recognizer's", "exec", {}, kSite, "g|", 0, 0, 0, 1, kInternal, 120500,
         1, "G|"},
        {"no rule and no log flag: nothing", "exec", {}, kSite, "w|", 0, 0, 0, 0, 0, 0, 0, "w|"},
        {"no rule with the log flag: the log recognizer", "exec", {}, kSite, "w|", 0, 0, 1, 1, kLog, 0, 0, "w|"},
        {"a hit with the log flag stays the rule's", "exec", {}, kSite, "a|", 0, 0, 1, 1, kCommon, 101, 0, "A|"},
        {"empty history", "exec", {}, kSite, "", 0, 0, 0, 0, 0, 0, 0, ""},
        {"a disabled group is skipped", "exec", {}, kSite, "k|", 0, 0, 0, 0, 0, 0, 0, "k|"},
        {"a disabled group applies when asked for", "exec", {}, kSite, "k|", 0, 2, 0, 1, kCommon, 201, 1, "K|"},
        {"asking for one group leaves the enabled ones on", "exec", {}, kSite, "a|", 0, 2, 0, 1, kCommon, 101, 0,
         "A|"},
        {"a rule at the minimum level is tried", "exec", {}, kSite, "l|", 5, 0, 0, 1, kCommon, 301, 0, "L|"},
        {"a rule below the minimum level is skipped", "exec", {}, kSite, "l|", 6, 0, 0, 0, 0, 0, 0, "l|"},
        {"request-start rules never match a call", "exec", {}, kSite, "x|", 0, 0, 0, 0, 0, 0, 0, "x|"},
        {"target bit 8 with another bit still runs only at request start", "fopen", {"/tmp/a.txt", "w"}, kSite,
         "Y|", 0, 0, 0, 0, 0, 0, 0, "Y|"},
    };
    for (const CallCase& c : cases) expect(c);
}

// Each row has the history "m|", so the function and its parameters alone decide whether rule 401
// is reported. Its hits leave the letter in lower case, unlike the rule hits of the test above.
TEST_F(ChainCallTest, MailHeuristic) {
    const CallCase cases[] = {
        {"mail", "mail", {}, kSite, "m|", 0, 0, 0, 1, kCommon, 401, 1, "m|"},
        {"fsockopen to 587", "fsockopen", {"smtp.example.org", "587"}, kSite, "m|", 0, 0, 0, 1, kCommon, 401, 1,
         "m|"},
        {"pfsockopen to 465", "pfsockopen", {"smtp.example.org", "465"}, kSite, "m|", 0, 0, 0, 1, kCommon, 401, 1,
         "m|"},
        {"fsockopen to 80", "fsockopen", {"example.org", "80"}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
        {"fsockopen with one parameter", "fsockopen", {"example.org"}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
        {"fsockopen with an empty port", "fsockopen", {"example.org", ""}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
        {"port read like atoi", "fsockopen", {"example.org", "25abc"}, kSite, "m|", 0, 0, 0, 1, kCommon, 401, 1,
         "m|"},
        {"stream_socket_client host:25", "stream_socket_client", {"mail.example.org:25"}, kSite, "m|", 0, 0, 0, 1,
         kCommon, 401, 1, "m|"},
        {"stream_socket_client scheme://host:25 reads after the first colon", "stream_socket_client",
         {"tcp://mail.example.org:25"}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
        {"stream_socket_client without a colon", "stream_socket_client", {"mail.example.org"}, kSite, "m|", 0, 0,
         0, 0, 0, 0, 0, "m|"},
        {"stream_socket_client: the colon beyond 255 bytes is not seen", "stream_socket_client",
         {std::string(300, 'h') + ":25"}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
        {"socket_connect to 25 in the third parameter", "socket_connect", {"sock", "10.0.0.1", "25"}, kSite, "m|",
         0, 0, 0, 1, kCommon, 401, 1, "m|"},
        {"socket_connect with two parameters", "socket_connect", {"sock", "25"}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0,
         "m|"},
        {"names are compared whole", "mailx", {}, kSite, "m|", 0, 0, 0, 0, 0, 0, 0, "m|"},
    };
    for (const CallCase& c : cases) expect(c);
}

TEST_F(ChainCallTest, ParameterChecks) {
    // Rule 1001 looks for "SELECT" at the start of any parameter: six bytes are enough, five are
    // not. Rule 1003 ties each test to a place, name first and content second, so swapping them
    // fails. Rule 1004 wants a parameter that ends in ".php", so "x.phps" misses. Strings with a
    // NUL are built with an explicit length, since a C string would lose what follows it: the 22
    // bytes of "/var/www/a.jpg\0c99.php" end in "c99.php", and rule 1006 matches.
    const CallCase cases[] = {
        {"buffer text check: a parameter begins with it", "q", {"x", "SELECT * FROM t"}, kSite, "i|", 0, 0, 0, 1,
         kCommon, 1001, 0, "I|"},
        {"buffer text check: no parameter begins with it", "q", {"x", "select"}, kSite, "i|", 0, 0, 0, 0, 0, 0, 0,
         "i|"},
        {"buffer text check: a parameter exactly as long as the text", "q", {"SELECT"}, kSite, "i|", 0, 0, 0, 1,
         kCommon, 1001, 0, "I|"},
        {"buffer text check: a parameter one byte shorter", "q", {"SELEC"}, kSite, "i|", 0, 0, 0, 0, 0, 0, 0, "i|"},
        {"buffer text check: no parameters", "q", {}, kSite, "i|", 0, 0, 0, 0, 0, 0, 0, "i|"},
        {"buffer expression, unanchored, first parameter only with a target", "eval", {"x; eval(1)", "y"}, kSite,
         "j|", 0, 0, 0, 1, kCommon, 1002, 0, "J|"},
        {"buffer expression only in the second parameter with a target", "eval", {"x", "eval(1)"}, kSite, "j|", 0,
         0, 0, 0, 0, 0, 0, "j|"},
        {"file operation name and content", "fwrite", {"/etc/passwd", "a<?php b"}, kSite, "o|", 0, 0, 0, 1, kCommon,
         1003, 0, "O|"},
        {"file operation content missing", "fwrite", {"/etc/passwd"}, kSite, "o|", 0, 0, 0, 0, 0, 0, 0, "o|"},
        {"file operation name in the wrong place", "fwrite", {"a<?php b", "/etc/passwd"}, kSite, "o|", 0, 0, 0, 0,
         0, 0, 0, "o|"},
        {"parameter extension", "fopen", {"a", "/tmp/x.php"}, kSite, "s|", 0, 0, 0, 1, kCommon, 1004, 0, "S|"},
        {"parameter extension absent", "fopen", {"a", "/tmp/x.phps"}, kSite, "s|", 0, 0, 0, 0, 0, 0, 0, "s|"},
        {"the extension itself is long enough", "fopen", {".php"}, kSite, "s|", 0, 0, 0, 1, kCommon, 1004, 0, "S|"},
        {"function listed", "system", {}, kSite, "z|", 0, 0, 0, 1, kCommon, 1005, 0, "Z|"},
        {"function not listed", "passthru", {}, kSite, "z|", 0, 0, 0, 0, 0, 0, 0, "z|"},
        {"no function name", nullptr, {}, kSite, "z|", 0, 0, 0, 0, 0, 0, 0, "z|"},
        {"suspicious file as a suffix, fp check on: upper-cased", "fopen", {"/var/www/c99.php"}, kSite, "f|", 0, 0,
         0, 1, kCommon, 1006, 0, "F|"},
        {"suspicious file only in a 4-byte parameter", "fopen", {"c99."}, kSite, "f|", 0, 0, 0, 0, 0, 0, 0, "f|"},
        // A NUL byte hides nothing after it: every recorded byte is looked at.
        {"suspicious file after a NUL byte", "fopen", {std::string("/var/www/a.jpg\0c99.php", 22)}, kSite, "f|", 0,
         0, 0, 1, kCommon, 1006, 0, "F|"},
        {"a NUL byte is no end of a suffix", "fopen", {std::string("/var/www/c99.php\0.jpg", 21)}, kSite, "f|", 0,
         0, 0, 0, 0, 0, 0, "f|"},
        {"buffer expression after a NUL in a comment", "eval", {std::string("/* \0 */ eval(1)", 16)}, kSite, "j|", 0,
         0, 0, 1, kCommon, 1002, 0, "J|"},
        {"file content that starts with a NUL", "file_put_contents", {"/etc/x", std::string("\0<?php x", 9)}, kSite,
         "o|", 0, 0, 0, 1, kCommon, 1003, 0, "O|"},
        {"a mode with a NUL after r is no read-only fopen", "fopen", {"/srv/site/fine.php", std::string("r\0", 2)},
         kSite, "v|", 0, 0, 0, 1, kCommon, 802, 0, "V|"},
        {"script extension expression", "exec", {}, "/srv/site/lib.inc", "e|", 0, 0, 0, 1, kCommon, 1007, 0,
         "E|"},
        {"script extension expression fails", "exec", {}, "/srv/site/lib.php", "e|", 0, 0, 0, 0, 0, 0, 0, "e|"},
        {"script extension without a current script", "exec", {}, "", "e|", 0, 0, 0, 0, 0, 0, 0, "e|"},
    };
    for (const CallCase& c : cases) expect(c);
}

// Three rules with different targets, told apart by the history letter. For "u|" (801) one
// excluded parameter clears the call. For "v|" (802) a read-only fopen clears it, but an excluded
// file does so just when the script is excluded as well or there is no script. For "y|" (803) a
// read-only mode or an excluded file is enough.
TEST_F(ChainCallTest, TargetsAndExcludedFiles) {
    const std::string excluded = "/srv/site/excluded.php";
    const std::string in_dir = "/srv/blocked.dir/new.php";
    // Relative names are joined to the directory of the current script: "etc/ld.so.conf" becomes
    // "/etc/ld.so.conf" from "/x.php", and also from "x.php", which has no directory. From
    // "/srv/x.php" the name does not resolve, and 801 is reported. A path ends at its first NUL,
    // so "excluded.php\0.txt" is looked up as the excluded file; in the parameter checks above,
    // the bytes after a NUL still count.
    const CallCase cases[] = {
        {"fpa_negative: nothing excluded", "fopen", {"/srv/site/fine.php"}, kSite, "u|", 0, 0, 0, 1, kCommon, 801, 0,
         "U|"},
        {"fpa_negative: an excluded file", "fopen", {excluded}, kSite, "u|", 0, 0, 0, 0, 0, 0, 0, "u|"},
        {"fpa_negative: a file in an excluded directory", "fopen", {in_dir}, kSite, "u|", 0, 0, 0, 0, 0, 0, 0,
         "u|"},
        {"fpa_negative: a path ends at its first NUL, as the system call reads it", "fopen",
         {excluded + std::string("\0.txt", 5)}, kSite, "u|", 0, 0, 0, 0, 0, 0, 0, "u|"},
        {"fpa_negative: a relative name that does not resolve is looked up as it stands", "fopen", {"excluded.php"},
         kSite, "u|", 0, 0, 0, 0, 0, 0, 0, "u|"},
        {"fpa_negative: short parameters are not looked at", "fopen", {"a.ph"}, kSite, "u|", 0, 0, 0, 1, kCommon,
         801, 0, "U|"},
        {"notblock: read-only fopen", "fopen", {"/srv/site/fine.php", "r"}, kSite, "v|", 0, 0, 0, 0, 0, 0, 0, "v|"},
        {"notblock: fopen rb", "fopen", {"/srv/site/fine.php", "rb"}, kSite, "v|", 0, 0, 0, 0, 0, 0, 0, "v|"},
        {"notblock: fopen r+ writes", "fopen", {"/srv/site/fine.php", "r+"}, kSite, "v|", 0, 0, 0, 1, kCommon, 802,
         0, "V|"},
        {"notblock: excluded file from a script that is not", "fopen", {excluded, "w"}, kSite, "v|", 0, 0, 0, 1,
         kCommon, 802, 0, "V|"},
        {"notblock: excluded file from an excluded script", "fopen", {excluded, "w"}, excluded, "v|", 0, 0, 0, 0, 0,
         0, 0, "v|"},
        {"notblock: excluded file without a current script", "fopen", {excluded, "w"}, "", "v|", 0, 0, 0, 0, 0, 0,
         0, "v|"},
        {"negative_only: read-only fopen", "fopen", {"/srv/site/fine.php", "r"}, kSite, "y|", 0, 0, 0, 0, 0, 0, 0,
         "y|"},
        {"negative_only: written file", "fopen", {"/srv/site/fine.php", "w"}, kSite, "y|", 0, 0, 0, 1, kCommon, 803,
         0, "Y|"},
        {"negative_only: excluded file", "fopen", {excluded, "w"}, kSite, "y|", 0, 0, 0, 0, 0, 0, 0, "y|"},
        {"a script directly under / resolves against /", "fopen", {"etc/ld.so.conf"}, "/x.php", "u|", 0, 0, 0, 0, 0,
         0, 0, "u|"},
        {"a script name without / resolves against /", "fopen", {"etc/ld.so.conf"}, "x.php", "u|", 0, 0, 0, 0, 0, 0,
         0, "u|"},
        {"a script elsewhere does not resolve the same name", "fopen", {"etc/ld.so.conf"}, "/srv/x.php", "u|", 0, 0,
         0, 1, kCommon, 801, 0, "U|"},
    };
    for (const CallCase& c : cases) expect(c);
}

TEST_F(ChainCallTest, BlockChecksTestNothingElse) {
    // Using the directory of the tests' own world lets "excluded-by-list/a.txt" be resolved
    // against the script's directory. The same parameter with kSite as the script finds nothing
    // there and gives no hit.
    const std::string site = ChainWorld::get().site();
    const std::string script = site + "/index.php";
    const std::string listed = site + "/excluded-by-list/a.txt";
    // A hit by these rules leaves the history letter as it was, and block is 2 rather than 1; with
    // no_action (502) the rule is still reported but block stays 0. Rule 504 needs both halves,
    // the listed directory and a suspicious name: c99.php in that directory matches, a.txt beside
    // it does not.
    const CallCase cases[] = {
        {"exclusion block: the exclude list expression matches; its extension and buffer tests are not looked at",
         "fopen", {listed}, script, "n|", 0, 0, 0, 1, kCommon, 501, 2, "n|"},
        {"exclusion block: a relative parameter resolved against the script's directory", "fopen",
         {"excluded-by-list/a.txt"}, script, "n|", 0, 0, 0, 1, kCommon, 501, 2, "n|"},
        {"exclusion block: a relative parameter from another directory does not resolve there", "fopen",
         {"excluded-by-list/a.txt"}, kSite, "n|", 0, 0, 0, 0, 0, 0, 0, "n|"},
        {"exclusion block: an empty parameter is skipped", "fopen", {"", listed}, script, "n|", 0, 0, 0, 1, kCommon,
         501, 2, "n|"},
        {"exclusion block: no parameter matches", "fopen", {site + "/a.txt"}, script, "n|", 0, 0, 0, 0, 0, 0, 0,
         "n|"},
        {"exclusion block: no parameters", "fopen", {}, script, "n|", 0, 0, 0, 0, 0, 0, 0, "n|"},
        {"exclusion block: function not listed", "file", {listed}, script, "n|", 0, 0, 0, 0, 0, 0, 0, "n|"},
        {"exclusion block with no_action keeps block 0", "fopen", {listed}, script, "N|", 0, 0, 0, 1, kCommon, 502,
         0, "N|"},
        {"plain block check needs a malware directory", "fopen", {listed}, script, "b|", 0, 0, 0, 0, 0, 0, 0, "b|"},
        {"exclusion block through the exclude list still asks for a suspicious file", "fopen",
         {site + "/excluded-by-list/c99.php"}, script, "H|", 0, 0, 0, 1, kCommon, 504, 2, "H|"},
        {"exclusion block through the exclude list without a suspicious file", "fopen", {listed}, script, "H|", 0,
         0, 0, 0, 0, 0, 0, "H|"},
    };
    for (const CallCase& c : cases) expect(c);

    // With the exclude list option off the expression is not consulted.
    orvo_set_exclude_list_opt(0);
    // The same call as the first row of the table, so the miss comes from the option alone.
    expect({"exclude list off", "fopen", {listed}, script, "n|", 0, 0, 0, 0, 0, 0, 0, "n|"});
    // On again before the list is freed; otherwise the last case would pass because of the option
    // and not because the list is gone.
    orvo_set_exclude_list_opt(1);
    orvo_free_exclude_list();
    expect({"no exclude list loaded", "fopen", {listed}, script, "n|", 0, 0, 0, 0, 0, 0, 0, "n|"});
}

// A matching fp record turns a hit into a miss. The history "p|z|" is reported as 601 from kSite,
// but from /srv/fp-script.php that script's record matches and nothing is reported; "p|q|" from
// the same script does not match the record, so 601 stands.
TEST_F(ChainCallTest, FalsePositiveRecords) {
    // Group 4 brings in rule 602, which has an fp list of its own. That list has no entry for
    // /srv/own-fp.php, so "q|q|" is reported as 602 although the record's list knows the script: a
    // rule with its own list does not fall back to the other one. An A record stands for the empty
    // subject, so "" is cleared and "r|" is not.
    const CallCase cases[] = {
        {"the record's fp list: the script's record matches", "exec", {}, "/srv/fp-script.php", "p|z|", 0, 0, 0, 0,
         0, 0, 0, "p|z|"},
        {"the record's fp list: the script's record does not match", "exec", {}, "/srv/fp-script.php", "p|q|", 0, 0,
         0, 1, kCommon, 601, 0, "p|q|"},
        {"the record's fp list: another script", "exec", {}, kSite, "p|z|", 0, 0, 0, 1, kCommon, 601, 0, "p|z|"},
        {"the rule's own fp list decides, not the record's", "exec", {}, "/srv/own-fp.php", "q|q|", 0, 0, 0, 0, 0, 0,
         0, "q|q|"},
        {"the rule's own fp list: no match", "exec", {}, "/srv/own-fp.php", "q|r|", 0, 0, 0, 1, kCommon, 603, 0,
         "q|r|"},
        {"an own fp list without the script: the record's list, which has it, is not asked", "exec", {},
         "/srv/own-fp.php", "q|q|", 0, 4, 0, 1, kCommon, 602, 0, "q|q|"},
        {"an A record: a non-empty subject is no false positive", "exec", {}, "/srv/empty-fp.php", "r|", 0, 4, 0, 1,
         kCommon, 602, 0, "r|"},
        {"an A record: the empty subject is one", "exec", {}, "/srv/empty-fp.php", "", 0, 4, 0, 0, 0, 0, 0, ""},
        {"an A record's script only", "exec", {}, kSite, "", 0, 4, 0, 1, kCommon, 602, 0, ""},
    };
    for (const CallCase& c : cases) expect(c);
}

// The first letter, its upper-casing and an "A" fp record read the
// subject's first byte, whatever length the caller passes.
TEST_F(ChainCallTest, FirstByteDecidesWhateverTheLength) {
    struct Case {
        const char* what;
        std::string script;
        int32_t group;
        int32_t rule_id;  // 0: no match
        const char* after;
    } const cases[] = {
        {"char detection with length 0, upper-cased", kSite, 0, 103, "C|"},
        {"an A record with length 0 and a non-empty subject is no false positive", "/srv/empty-fp.php", 4, 602,
         "r|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(c.script);
        set_params({});
        std::string subject = c.rule_id == 103 ? "c|" : "r|";
        orvo_check_result r;
        // Length 0 goes with a subject that has text. Judged by the length, the first case would
        // see an empty history and miss rule 103, and the second would be cleared by the A record,
        // as the empty subject is in the test above.
        orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), 0, 0, c.group);
        EXPECT_EQ(r.rule_id, c.rule_id);
        EXPECT_EQ(subject, c.after);
    }
}

// The current script's own records are asked first, and if there are some, their answer is final.
// Without a slot, or with a slot that holds no records, the entry "***" is asked, provided the
// wildcard argument is set. Thus "w|" gives 0 from fp-script.php, 1 from other.php with the
// wildcard, and 0 from other.php without it.
TEST_F(ChainTest, CheckFpWildcard) {
    struct Case {
        const char* what;
        std::string script;
        std::string subject;
        int32_t wildcard;
        int32_t expected;
    } cases[] = {
        {"own slot, its record matches", "/srv/fp-script.php", "p|z|", 0, 1},
        {"own slot, its record does not: *** is never consulted", "/srv/fp-script.php", "w|", 1, 0},
        {"no slot: *** with the wildcard", "/srv/other.php", "w|", 1, 1},
        {"no slot: *** only with the wildcard", "/srv/other.php", "w|", 0, 0},
        {"no slot, *** does not match", "/srv/other.php", "p|z|", 1, 0},
        {"a slot without records falls through to ***", "/srv/slot-only.php", "w|", 1, 1},
        {"a slot without records and no wildcard", "/srv/slot-only.php", "w|", 0, 0},
        {"*** has no A record semantics for the empty subject", "/srv/other.php", "", 1, 0},
        {"an A record in the record's list", "/srv/empty-fp.php", "", 0, 1},
        {"no current script: *** still applies", "", "w|", 1, 1},
    };
    // The fp rule without a detection leaves its script a slot of its own
    // with no records: that slot is found, and yet "***" decides.
    const fp_list_record* list = orvo::fp_list_view();
    ASSERT_NE(list, nullptr);
    // 18 is the length of the path. The keys and the record chains share one index, so the result
    // is checked against 0 and rule_count before it is used to reach the chain.
    const int slot = orvo_rev_ordered_find_partial(&list->keys, "/srv/slot-only.php", 18);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, list->rule_count);
    EXPECT_EQ(fp_list_head(list, slot), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(c.script);
        EXPECT_EQ(orvo_check_fp(c.subject.c_str(), c.subject.size(), c.wildcard), c.expected);
    }
    orvo_free_global_copy();
    set_script("/srv/other.php");
    // The same script, subject and wildcard gave 1 in the table, so the 0 comes from the freed
    // image.
    EXPECT_EQ(orvo_check_fp("w|", 2, 1), 0) << "no image, no fp list";
}

// Rules bound to a script are tried after the group rules, first those of the script itself, then
// those for "*". From custom.php, "E|" stops at 5001 and "F|" goes on to 5002, while "a|" is
// already answered by 101. Level 6 is enough to skip the group rule 301, yet 99 does not hold back
// 5002.
TEST_F(ChainCallTest, ScriptDefaultRecognizer) {
    const CallCase cases[] = {
        {"the script's own rule", "exec", {}, "/srv/site/custom.php", "E|", 0, 0, 0, 1, kCommon, 5001, 0, "E|"},
        {"the * rule for another script", "exec", {}, kSite, "E|", 0, 0, 0, 1, kCommon, 5002, 0, "E|"},
        {"the * rule after the script's own rules", "exec", {}, "/srv/site/custom.php", "F|", 0, 0, 0, 1, kCommon,
         5002, 0, "F|"},
        {"group rules come first", "exec", {}, "/srv/site/custom.php", "a|", 0, 0, 0, 1, kCommon, 101, 0, "A|"},
        {"a level does not restrict script rules", "exec", {}, kSite, "E|", 99, 0, 0, 1, kCommon, 5002, 0, "E|"},
        {"without a current script no per-script rules", "exec", {}, "", "E|", 0, 0, 0, 0, 0, 0, 0, "E|"},
    };
    for (const CallCase& c : cases) expect(c);
}

// Each case checks the whitelist in two ways: through a call, where an exempt rule is not
// reported, and through the direct question whether 701 is exempt.
TEST_F(ChainCallTest, RulesWhitelist) {
    // 32 ids; the reader sorts them from the largest down, so the one
    // looked for, the smallest, ends in the last slot.
    std::vector<uint32_t> full_v3{701};
    // Adds 702 to 732, 31 ids beside 701, which makes 32 in all.
    for (uint32_t id = 702; id < 702 + 31; ++id) full_v3.push_back(id);
    // The two formats differ on an empty list: written as v3 it counts as a first id of 0, which
    // exempts every rule; written as v4 it exempts nothing, and the 0 has to be given explicitly.
    // The entry with an empty name is the default: it holds for a script without an entry, and the
    // last v4 case shows it applying beside the script's own entry as well.
    struct Case {
        const char* what;
        std::string file;
        std::string script;
        std::string history;
        int32_t rule_id;  // expected; 0 for no hit
        int32_t exempt_701;
    } cases[] = {
        {"v3: the script's list holds the id", wl_v3_file({{kSite, {5, 701, 9}}}), kSite, "t|", 0, 1},
        {"v3: another script's list", wl_v3_file({{"/srv/other.php", {701}}}), kSite, "t|", 701, 0},
        {"v3: a first id of 0 exempts every rule", wl_v3_file({{kSite, {}}}), kSite, "a|", 0, 1},
        {"v3: the default entry holds the id", wl_v3_file({{"", {701}}}), kSite, "t|", 0, 1},
        {"v3: the default entry, another id", wl_v3_file({{"", {702}}}), kSite, "t|", 701, 0},
        {"v3: the default entry holds for a script without an entry", wl_v3_file({{"", {701}}}), "/a/b.php", "t|",
         0, 1},
        {"v3: a full entry whose id sorts into its last slot", wl_v3_file({{kSite, full_v3}}), kSite, "t|", 0, 1},
        {"v4: the script's list holds the id", wl_v4_file({{kSite, {3, 701}}}), kSite, "t|", 0, 1},
        {"v4: not in the list", wl_v4_file({{kSite, {3, 702}}}), kSite, "t|", 701, 0},
        {"v4: a first id of 0 exempts every rule", wl_v4_file({{kSite, {0}}}), kSite, "a|", 0, 1},
        {"v4: an empty list exempts nothing", wl_v4_file({{kSite, {}}}), kSite, "a|", 101, 0},
        {"v4: the default entry", wl_v4_file({{"", {701}}}), kSite, "t|", 0, 1},
        {"v4: an id of the default entry beside a script entry", wl_v4_file({{"", {701}}, {kSite, {9}}}), kSite,
         "t|", 0, 1},
        {"unknown version: nothing exempt", std::string("\x05\0\0\0", 4), kSite, "t|", 701, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_whitelist(c.file);
        set_script(c.script);
        set_params({});
        std::string subject = c.history;
        orvo_check_result r;
        orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
        EXPECT_EQ(r.rule_id, c.rule_id);
        EXPECT_EQ(r.matched, c.rule_id != 0 ? 1 : 0);
        EXPECT_EQ(orvo_is_file_white_listed(701), c.exempt_701);
    }
}

// The action asked for is either passed on or replaced by 0: with 2, rule 80500 gives 2, while a
// result of the internal recognizer gives 0. A miss hands the 2 back unchanged.
TEST_F(ChainTest, InternalRecognizerAndResultAction) {
    struct Case {
        const char* what;
        std::string history;
        bool rce_log;
        int32_t rule_id, recognizer, action_for_2;
    } cases[] = {
        {"a rule in the block range acts", "d|", false, 80500, kCommon, 2},
        {"an internal rule never acts", "g|", false, 120500, kInternal, 0},
        {"rule 127510 never acts", "h|", false, 127510, kInternal, 0},
        {"the RCE logger mode turns a hit internal", "a|", true, 101, kInternal, 0},
        {"the RCE logger mode leaves a miss alone", "w|", true, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(kSite);
        if (c.rce_log) orvo_set_logger_rce();
        std::string subject = c.history;
        orvo_check_result r;
        orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
        // Off before the result is judged, so the 0 for "a|" comes from what the check recorded in
        // r and not from the mode still being on. It also keeps the mode out of the next case.
        orvo_reset_logger_rce();
        EXPECT_EQ(r.rule_id, c.rule_id);
        EXPECT_EQ(r.recognizer, c.recognizer);
        EXPECT_EQ(orvo_result_action(&r, 2), c.action_for_2);
    }
    // Built by hand, since the image's rule 127510 is reported as internal and would be refused
    // for that alone. With the common recognizer the id itself must decide: 127510 gives 0, its
    // neighbour 127511 passes the action through.
    orvo_check_result r{};
    r.rule_id = 127510;
    r.recognizer = kCommon;
    EXPECT_EQ(orvo_result_action(&r, 1), 0);
    r.rule_id = 127511;
    EXPECT_EQ(orvo_result_action(&r, 1), 1);
    EXPECT_EQ(orvo_result_action(nullptr, 1), 0);
}

// The path passed in decides about exclusion, not the current script: with excluded.php as the
// current script and x.php as the path, rule 901 is still reported, while the excluded path under
// kSite gives nothing.
TEST_F(ChainTest, RequestStart) {
    struct Case {
        const char* what;
        std::string script;       // current PHP file name
        const char* path;         // requested script path
        int32_t level, log;
        // Not the order of CallCase: here the rule id and block come before matched and
        // recognizer.
        int32_t rule_id, block, matched, recognizer;
    } cases[] = {
        {"a request-start rule", kSite, "/srv/site/index.php", 0, 0, 901, 0, 1, kCommon},
        {"an excluded script path", kSite, "/srv/site/excluded.php", 0, 0, 0, 0, 0, 0},
        {"a script path in an excluded directory", kSite, "/srv/blocked.dir/a.php", 0, 0, 0, 0, 0, 0},
        {"a null script path is not excluded", kSite, nullptr, 0, 0, 901, 0, 1, kCommon},
        {"an empty script path is not excluded", kSite, "", 0, 0, 901, 0, 1, kCommon},
        {"below the level", kSite, "/srv/site/index.php", 3, 0, 0, 0, 0, 0},
        {"below the level with the log flag", kSite, "/srv/site/index.php", 3, 1, 0, 0, 1, kLog},
        {"the script extension of the current script", "/srv/site/excluded.php", "/srv/site/x.php", 0, 0, 901, 0,
         1, kCommon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_script(c.script);
        orvo_check_result r;
        std::memset(&r, 0x5a, sizeof r);
        orvo_check_chain_rinit(&r, c.log, c.level, 0, c.path);
        EXPECT_EQ(r.rule_id, c.rule_id);
        EXPECT_EQ(r.block, c.block);
        EXPECT_EQ(r.matched, c.matched);
        EXPECT_EQ(r.recognizer, c.recognizer);
        EXPECT_EQ(r.spare, 0);
    }
}

TEST_F(ChainTest, RequestStartDoesNotConsultTheWhitelist) {
    use_whitelist(wl_v3_file({{"/srv/site/lib.inc", {901}}}));
    set_script("/srv/site/lib.inc");
    orvo_check_result r;
    orvo_check_chain_rinit(&r, 0, 0, 0, "/srv/site/lib.inc");
    EXPECT_EQ(r.rule_id, 901);
}

TEST_F(ChainTest, CountersTimeEveryRuleTried) {
    // Static because the clock is a lambda without captures, which could not reach an ordinary
    // local.
    static uint64_t now = 0;
    // Each reading moves the time on by 10, so the start and the end of a timed rule differ and
    // its total is above 0.
    orvo::counter_set_clock([]() -> uint64_t { return now += 10; });
    orvo_counter_saver_set_active(1, 1);
    orvo_counter_saver_reset();
    set_script(kSite);
    std::string subject = "c|";
    orvo_check_result r;
    orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
    ASSERT_EQ(r.rule_id, 103);
    std::vector<uint32_t> keys;
    // Cursor of the iteration: it starts at 0 and is moved by the calls, which is why it goes back
    // to 0 before the second walk.
    int32_t index = 0;
    for (const orvo_counter_slot* s = orvo_counter_saver_iterate(&index); s != nullptr;
         s = orvo_counter_saver_iterate(&index)) {
        keys.push_back(s->key);
        EXPECT_GT(s->total, 0u) << s->key;
    }
    // The rules of the group up to the hit, in order; none after it.
    EXPECT_EQ(keys, (std::vector<uint32_t>{101, 102, 103}));

    orvo_counter_saver_reset();
    orvo_check_chain_rinit(&r, 0, 0, 0, "/srv/site/index.php");
    index = 0;
    const orvo_counter_slot* s = orvo_counter_saver_iterate(&index);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key, 901u);
    EXPECT_EQ(orvo_counter_saver_iterate(&index), nullptr) << "only request-start rules are tried";

    // Counters and clock are process-wide; left as they are, they would go on timing the rules of
    // later tests with the fake clock.
    orvo_counter_saver_set_active(0, 0);
    orvo::counter_set_clock(nullptr);
    orvo::counters_clear_all();
}

TEST_F(ChainTest, NullFileSizeAndInclusionAtRequestStart) {
    TempDir files;
    files.write("full.txt", "x");
    files.write("empty.txt", "");
    set_script(files.file("script.php"));
    struct Case {
        const char* what;
        const char* path;
        int32_t expected;
    } cases[] = {
        {"null", nullptr, 1},
        {"empty", "", 1},
        {"a file with content, absolute", nullptr, 0},
        {"a file with content, against the script's directory", "full.txt", 0},
        {"an empty file", "empty.txt", 1},
        {"a missing file", "missing.txt", 1},
    };
    const std::string full = files.file("full.txt");
    // Filled in here because the path is known just at run time; full is a named string so that
    // the pointer stays valid through the loop.
    cases[2].path = full.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvo_check_null_file_size(c.path), c.expected);
    }
    // No malware directory is configured: nothing is a marked file.
    orvo_set_malware_directory_config(nullptr);
    EXPECT_EQ(orvo_precheck_params_for_inclusion_rinit(full.c_str()), 0);
    EXPECT_EQ(orvo_precheck_params_for_inclusion_rinit(nullptr), 0);
    orvo_set_malware_directory_config(files.path().c_str());
    EXPECT_EQ(orvo_precheck_params_for_inclusion_rinit("/srv/index.php"), 0);
    EXPECT_EQ(orvo_precheck_params_for_inclusion_rinit(full.c_str()), 0) << "no mark in the directory";
    orvo_set_malware_directory_config(nullptr);
}

TEST_F(ChainTest, NoImageNoRules) {
    // With the image loaded, "a|" is a hit of rule 101 and becomes "A|"; without it the history
    // must come back untouched.
    orvo_free_global_copy();
    set_script(kSite);
    std::string subject = "a|";
    orvo_check_result r;
    orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
    EXPECT_EQ(r.matched, 0);
    EXPECT_EQ(subject, "a|");
    orvo_check_chain_rinit(&r, 1, 0, 0, "/srv/site/index.php");
    EXPECT_EQ(r.recognizer, kLog);
    orvo_check_chain(nullptr, nullptr, 1, "exec", subject.data(), subject.size(), 0, 0);  // no record: no crash
    orvo_check_chain_rinit(nullptr, 1, 0, 0, nullptr);
}

TEST_F(ChainTest, HostileInputs) {
    // Inputs at and beyond every limit: nothing crashes (the sanitizer
    // build checks the reads), and the answers stay those of the rules.
    const std::string long_param(5000, 'p');
    const std::string long_name = "/" + std::string(4200, 'n') + ".php";
    // 1 + 4094 makes 4095 bytes, one short of 4096, while the name above has 4205.
    const std::string name_4095 = "/" + std::string(4094, 'n');
    std::string nul_param("/a\0/c99.php", 11);
    for (const std::string& script : {long_name, name_4095, std::string("/x.php"), std::string("x.php")}) {
        SCOPED_TRACE(script.size());
        set_script(script);
        orvo_free_func_params_new();
        // Twelve values for ten slots: the last two are refused, and each stored one is cut from
        // 5000 to 1023 bytes.
        for (int i = 0; i < 12; ++i) orvo_add_func_param_new(long_param.c_str(), long_param.size());
        orvo_queue_buffer_init(0);
        for (int i = 0; i < 600; ++i) orvo_queue_buffer_add(static_cast<char>('a' + i % 26));
        for (const char* func : {"fopen", "stream_socket_client", "fsockopen", "socket_connect", "mail", "exec"}) {
            std::string subject(orvo_queue_buffer_string(), orvo_queue_buffer_string_len());
            // The first letter decides which rules get past their detection, so each lead sends
            // the oversized inputs into another check: "n" to the exclude list, "i" to the buffer
            // text, "m" to the ports. The empty lead leaves the history as the buffer holds it.
            for (const char* lead : {"a", "n", "u", "v", "f", "s", "i", "j", "o", "m", "p", "E", ""}) {
                std::string s = std::string(lead) + subject;
                orvo_check_result r;
                // With the log flag a call is reported either by a rule or by the log recognizer,
                // so matched is 1 whichever rules apply.
                orvo_check_chain(nullptr, &r, 1, func, s.data(), s.size(), 0, 0);
                EXPECT_EQ(r.matched, 1);
                orvo_check_chain_rinit(&r, 0, 0, 0, script.c_str());
                EXPECT_EQ(orvo_check_fp(s.data(), s.size(), 1), 0);
            }
        }
        // The table is full at this point; without the clear the next two values would be refused.
        orvo_free_func_params_new();
        orvo_add_func_param_new(nul_param.data(), nul_param.size());
        orvo_add_func_param_new(nul_param.data(), nul_param.size());
        std::string s = "f|";
        orvo_check_result r;
        orvo_check_chain(nullptr, &r, 0, "fopen", s.data(), s.size(), 0, 0);
        EXPECT_EQ(r.rule_id, 1006) << "a NUL byte hides nothing of the parameter after it";
        EXPECT_EQ(orvo_check_null_file_size(long_param.c_str()), 1);
    }
}

}  // namespace
