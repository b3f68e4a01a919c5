// Generated rule sources. Everything random comes from one splitmix64
// stream seeded by the options, and nothing depends on the standard
// library's distributions (which differ between implementations), so a seed
// names the same bytes everywhere.

#include "rule_source_gen.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform enough for picking among a few choices; n > 0.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    bool one_in(size_t n) { return below(n) == 0; }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

// The class letters of the hooked functions, as the class section lists them.
struct FunctionClass {
    char letter;
    const char* label;
    std::vector<const char*> functions;
};

const std::vector<FunctionClass>& classes() {
    static const std::vector<FunctionClass> list = {
        {'f',
         "file",
         {"file_get_contents", "file_put_contents", "fopen", "fwrite", "file", "symlink", "move_uploaded_file",
          "parse_ini_file", "show_source"}},
        {'i', "include", {"include", "include_once", "require", "require_once"}},
        {'e',
         "exec",
         {"exec", "passthru", "system", "shell_exec", "proc_open", "popen", "pcntl_exec", "curl_multi_exec"}},
        {'n',
         "network",
         {"curl_exec", "curl_init", "socket_connect", "fsockopen", "pfsockopen", "stream_socket_client", "url"}},
        {'m', "mail", {"mail"}},
        {'q', "database", {"mysql_query"}},
        {'v',
         "eval",
         {"eval", "assert", "create_function", "call_user_func", "preg_replace", "register_shutdown_function",
          "register_tick_function", "set_exception_handler"}},
        {'o',
         "obfuscation",
         {"base64_decode", "str_rot13", "gzinflate", "gzdeflate", "gzuncompress", "rawurldecode", "strrev",
          "openssl_decrypt", "str_replace", "trim", "obf_ops", "string_ops"}},
    };
    return list;
}

const char* const kDangerous[] = {"exec",  "passthru",   "system", "shell_exec", "proc_open",
                                  "popen", "pcntl_exec", "eval",   "assert",     "create_function"};
const char* const kWriteloggers[] = {"file_put_contents", "fwrite", "move_uploaded_file", "mail"};

const char* const kWords[] = {"cache",  "admin",   "loader", "mailer", "upload", "import", "export", "backup",
                              "editor", "gallery", "forms",  "seo",    "shop",   "cart",   "stats",  "login",
                              "widget", "slider",  "theme",  "cron",   "feed",   "search", "media",  "users",
                              "notify", "payment", "maps",   "social", "events", "survey", "wiki",   "ticket"};
const char* const kTlds[] = {"com", "net", "org", "io", "ru", "cn", "info", "top", "xyz", "biz"};
const char* const kSuspiciousGroups[] = {"webshells", "uploads", "miners", "backdoors"};
const char* const kSuspiciousExts[] = {".php", ".phtml", ".phar", ".php5", ".inc"};
const char* const kScripts[] = {"wp-cron.php", "xmlrpc.php", "index.php", "wp-login.php"};

constexpr char kLetters[] = {'f', 'i', 'e', 'n', 'm', 'q', 'v', 'o'};

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A double-quoted YAML scalar: backslashes and quotes escaped, so regular
// expressions are written as they are meant.
std::string yaml_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string s;
    (s.append(parts), ...);
    return s;
}

std::string num(uint64_t v) { return std::to_string(v); }

// Three distinct lower-case class letters, the first being `first`.
struct Letters {
    char a, b, c;
};

Letters distinct_letters(char first, Rng& rng) {
    Letters l{first, first, first};
    while (l.b == l.a) l.b = rng.pick(kLetters);
    while (l.c == l.a || l.c == l.b) l.c = rng.pick(kLetters);
    return l;
}

// Up to two more calls of history after a match: an anchored expression
// without "$" still matches.
std::string tail(Rng& rng) {
    std::string t;
    const size_t n = rng.below(3);
    for (size_t i = 0; i < n; ++i) t += rng.pick(kLetters);
    return t;
}

struct Detection {
    std::string text;  // the value of `detection`
    std::string right, wrong;
    bool samples = false;  // only expressions get samples
};

constexpr size_t kDetectionForms = 10;

// One detection of the given form. The call history has one class letter
// per call, newest first, upper case when a parameter check hit; rule
// expressions are matched anchored at the start. Every wrong sample either
// starts with a letter the expression cannot start with or misses by one
// call, as the comments say.
Detection make_detection(size_t form, char first, Rng& rng) {
    const Letters l = distinct_letters(first, rng);
    const std::string a(1, l.a), b(1, l.b), c(1, l.c), A(1, upper(l.a)), C(1, upper(l.c));
    Detection d;
    d.samples = true;
    switch (form) {
        case 0:  // "r:ab" or "r:Ab"; wrong: swapped, or the same letters without the parameter hit
            if (rng.one_in(2)) {
                d.text = cat("r:", a, b);
                d.right = cat(a, b, tail(rng));
                d.wrong = cat(b, a, tail(rng));
            } else {
                d.text = cat("r:", A, b);
                d.right = cat(A, b, tail(rng));
                d.wrong = cat(a, b, tail(rng));
            }
            break;
        case 1:  // "r:a[bB]+"; wrong: a then a third letter
            d.text = cat("r:", a, "[", b, std::string(1, upper(l.b)), "]+");
            d.right = cat(a, b, std::string(1, upper(l.b)), rng.one_in(2) ? b : std::string(), tail(rng));
            d.wrong = cat(a, c, tail(rng));
            break;
        case 2: {  // "r:a{k,}"; wrong: one call short
            const size_t k = 2 + rng.below(3);
            d.text = cat("r:", a, "{", num(k), ",}");
            d.right = cat(std::string(k + rng.below(2), l.a), b);
            d.wrong = cat(std::string(k - 1, l.a), b, tail(rng));
            break;
        }
        case 3:  // "r:(a|b)c"; wrong starts with c
            d.text = cat("r:(", a, "|", b, ")", c);
            d.right = cat(rng.one_in(2) ? a : b, c, tail(rng));
            d.wrong = cat(c, a, tail(rng));
            break;
        case 4:  // already anchored: "r:^a[cC]"; wrong: a twice
            d.text = cat("r:^", a, "[", c, C, "]");
            d.right = cat(a, rng.one_in(2) ? c : C, tail(rng));
            d.wrong = cat(a, a, tail(rng));
            break;
        case 5:  // no prefix, read as an expression: "ab?c"; wrong: a twice
            d.text = cat(a, b, "?", c);
            d.right = cat(a, rng.one_in(2) ? b : std::string(), c, tail(rng));
            d.wrong = cat(a, a, c, tail(rng));
            break;
        case 6:  // "r:[aA]b"; wrong starts with b
            d.text = cat("r:[", a, A, "]", b);
            d.right = cat(A, b, tail(rng));
            d.wrong = cat(b, A, tail(rng));
            break;
        case 7:  // "r:a"; wrong: the parameter-hit form of the letter
            d.text = cat("r:", a);
            d.right = cat(a, tail(rng));
            d.wrong = cat(A, a, tail(rng));
            break;
        case 8:  // plain text
            d.text = cat("s:", a, b);
            d.samples = false;
            break;
        default:  // one character
            d.text = cat("c:", a);
            d.samples = false;
            break;
    }
    return d;
}

// The fp rules: expressions over PHP source text, matched anchored.
struct FpRule {
    std::string filename;
    std::string detection, right, wrong;
};

FpRule make_fp_rule(size_t index, const std::vector<std::string>& files, Rng& rng) {
    FpRule fp;
    fp.filename = files[rng.below(files.size())];
    const FunctionClass& fc = classes()[rng.below(classes().size())];
    const std::string name = fc.functions[rng.below(fc.functions.size())];
    const std::string var = cat(rng.pick(kWords), num(index % 100));
    switch (rng.below(4)) {
        case 0:  // a named variable; wrong: a request array
            fp.detection = cat(name, "\\(\\$", var, "\\b");
            fp.right = cat(name, "($", var, ", 10)");
            fp.wrong = cat(name, "($_POST['", var, "'])");
            break;
        case 1:  // a nested call; wrong: a variable
            fp.detection = cat(name, "\\((substr|trim)\\(");
            fp.right = cat(name, rng.one_in(2) ? "(substr(" : "(trim(", "$data, 10))");
            fp.wrong = cat(name, "($_GET['x'])");
            break;
        case 2:  // a method on a member; wrong: the plain call
            fp.detection = cat("\\$this->", var, "->", name, "\\(");
            fp.right = cat("$this->", var, "->", name, "($args)");
            fp.wrong = cat(name, "($this->", var, ")");
            break;
        default:  // a literal first argument; wrong: a variable
            fp.detection = cat(name, "\\('[a-z0-9_]+'");
            fp.right = cat(name, "('", var, "_cfg', $b)");
            fp.wrong = cat(name, "($_REQUEST['c'])");
            break;
    }
    return fp;
}

std::vector<std::string> fp_file_names(size_t count, Rng& rng) {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const std::string w = rng.pick(kWords);
        switch (i % 3) {
            case 0:
                names.push_back(cat("wp-content/plugins/", w, num(i), "/includes/class-", rng.pick(kWords), ".php"));
                break;
            case 1: names.push_back(cat("vendor/", w, num(i), "/", rng.pick(kWords), "/src/Loader.php")); break;
            default: names.push_back(cat("wp-includes/class-", w, "-", num(i), ".php")); break;
        }
    }
    return names;
}

// Comma-separated items, sometimes with the stray spaces the compiler trims.
std::string comma_list(const std::vector<std::string>& items, Rng& rng) {
    std::string s;
    const bool loose = rng.one_in(8);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += loose ? " ,  " : ", ";
        s += items[i];
    }
    return s;
}

struct Shape {
    size_t rules, groups, fp_rules, suspicious_groups;
};

// The sections before "rules": classes, danger marks, writers, signature,
// labels, fp rules, groups.
void write_head(std::string& y, const RuleSourceOptions& o, const Shape& shape, const std::vector<FpRule>& fps) {
    y += cat("# Generated rule sources: ", num(shape.rules), " rules, ", num(shape.groups), " groups, ",
             num(shape.fp_rules), " fp rules, seed ", num(o.seed), ".\n");
    y += "# Section order matters: \"rules_group\" comes just before \"rules\", \"rules\" last.\n\n";
    y += "preffix:\n";
    for (const FunctionClass& fc : classes()) {
        y += cat("  - ", std::string(1, fc.letter), ": [");
        for (size_t i = 0; i < fc.functions.size(); ++i) y += cat(i > 0 ? ", " : "", fc.functions[i]);
        y += "]\n";
    }
    y += "\ndanger:\n  - d: [";
    for (size_t i = 0; i < std::size(kDangerous); ++i) y += cat(i > 0 ? ", " : "", kDangerous[i]);
    y += "]\n\nwriteloggers:\n";
    for (const char* w : kWriteloggers) y += cat("  - ", w, "\n");
    char signs[32];
    std::snprintf(signs, sizeof signs, "0x%08llx", static_cast<unsigned long long>(o.seed & 0x7fffffffULL));
    y += cat("\nsigns: ", signs, "\n\ngroups:\n");
    for (const FunctionClass& fc : classes()) y += cat("  - ", fc.label, ": [", std::string(1, fc.letter), "]\n");

    // The reader wants fp_id, filename, detection, check_right, check_wrong
    // in this order: check_wrong closes the file name of the fp rule.
    y += "\nfp_rules:\n";
    for (size_t i = 0; i < fps.size(); ++i) {
        y += cat("  - fp_rule:\n      fp_id: ", num(i + 1), "\n      filename: ", fps[i].filename,
                 "\n      detection: ", yaml_quoted(fps[i].detection),
                 "\n      check_right: ", yaml_quoted(fps[i].right), "\n      check_wrong: ", yaml_quoted(fps[i].wrong),
                 "\n");
    }

    static const char* const kAppIds[] = {"0", "0x10", "010", "7", "0"};
    static const char* const kThemes[] = {
        "Remote code execution", "Web shells and uploads", "Obfuscated payloads", "Mail abuse",
        "Database abuse",        "Network callbacks",      "Experimental"};
    y += "\nrules_group:\n";
    for (size_t g = 0; g < shape.groups; ++g) {
        const uint64_t id = g + 1;
        // One identifier with leading zeros: rules name it as plain 3.
        const std::string id_text = id == 3 ? "003" : num(id);
        y += cat("  - group:\n      group_id: ", id_text,
                 "\n      group_name: ", yaml_quoted(cat(kThemes[g % std::size(kThemes)], " ", num(id))),
                 "\n      app_name_id: ", kAppIds[g % std::size(kAppIds)],
                 "\n      enabled: ", g % 5 == 4 ? "no" : "yes", "\n");
    }
}

// Extra keys a rule carries besides its detection, function names, group
// and action; rule i has extra i % kExtras and sometimes one more.
enum Extra : size_t {
    kCheckBufRegex,
    kCheckBufText,
    kFileOpNameRegex,
    kFileOpNameText,
    kFileOpContentRegex,
    kFileOpContentText,
    kCheckExt,
    kScriptExt,
    kDangerFiles,
    kCheckFpList,
    kTarget,
    kCheckMail,
    kCheckBlock,
    kCheckFp,
    kScript,
    kFlowFuncname,  // function names as a flow sequence instead of a comma list
    kExtras,
};

// The rule key an extra sets: the two forms of a prefixed check share it.
size_t extra_key(size_t extra) { return extra <= kFileOpContentText ? extra / 2 : extra; }

struct RuleState {
    size_t danger_rules = 0;
};

void write_extra(std::string& y, size_t extra, size_t rule_index, const RuleSourceOptions& o, const Shape& shape,
                 RuleState& st, Rng& rng) {
    static const char* const kBufRegex[] = {"r:(wget|curl|nc) ",
                                            "r:/e[a-z]*$",
                                            "r:^(metsys|cexe|lave|tressa)$",
                                            "r:[A-Za-z0-9+/]{200,}",
                                            "r:(\\r|\\n)(bcc|cc|to):",
                                            "r:https?://[^ ]+\\.(php|txt)\\b"};
    static const char* const kBufText[] = {"s:c99shell", "s:FilesMan", "s:eval(", "s:/bin/sh"};
    static const char* const kNameRegex[] = {"r:\\.(php[0-9]?|phtml|phar)$", "r:/wp-content/uploads/",
                                             "r:^(https?|ftp|php|data|expect)://", "r:\\.ph(p|tml|ar)$"};
    static const char* const kNameText[] = {"s:.log", "s:.htaccess", "s:/tmp/"};
    static const char* const kContentRegex[] = {"r:(eval|assert|system)\\s*\\(\\s*\\$_(GET|POST|REQUEST|COOKIE)",
                                                "r:<\\?php", "r:base64_decode\\s*\\("};
    static const char* const kContentText[] = {"s:/etc/", "s:<?php", "s:passthru"};
    static const char* const kExts[] = {".ini", ".log", ".sql", ".bak"};
    static const char* const kScriptExts[] = {"r:/uploads/.*\\.php$", "s:/cache/", "r:^/tmp/"};
    static const char* const kTargets[] = {"fpa_negative", "fpa_notblock_postitive_script_negative",
                                           "fpa_negative_only, before_execution_negative",
                                           "fpa_negative, before_execution_negative, unknown_word"};
    static const char* const kCheckBlocks[] = {"check_block: yes", "check_block: 0", "check_block: 1",
                                               "check_block_excl: \"true\"", "check_block: true"};
    static const char* const kCheckFps[] = {"no", "0", "false", "1"};

    const char* ind = "      ";
    switch (extra) {
        case kCheckBufRegex: y += cat(ind, "check_buf: ", yaml_quoted(rng.pick(kBufRegex)), "\n"); break;
        case kCheckBufText: y += cat(ind, "check_buf: ", yaml_quoted(rng.pick(kBufText)), "\n"); break;
        case kFileOpNameRegex: y += cat(ind, "file_op_name: ", yaml_quoted(rng.pick(kNameRegex)), "\n"); break;
        case kFileOpNameText: y += cat(ind, "file_op_name: ", yaml_quoted(rng.pick(kNameText)), "\n"); break;
        case kFileOpContentRegex: y += cat(ind, "file_op_content: ", yaml_quoted(rng.pick(kContentRegex)), "\n"); break;
        case kFileOpContentText: y += cat(ind, "file_op_content: ", yaml_quoted(rng.pick(kContentText)), "\n"); break;
        case kCheckExt: y += cat(ind, "check_ext: ", yaml_quoted(rng.pick(kExts)), "\n"); break;
        case kScriptExt: y += cat(ind, "script_ext: ", yaml_quoted(rng.pick(kScriptExts)), "\n"); break;
        case kDangerFiles: {
            if (st.danger_rules >= o.max_danger_files_rules) break;
            ++st.danger_rules;
            std::vector<std::string> names = {kSuspiciousGroups[0]};
            if (shape.suspicious_groups > 1 && rng.one_in(2))
                names.push_back(kSuspiciousGroups[1 + rng.below(shape.suspicious_groups - 1)]);
            y += cat(ind, "danger_files: ", yaml_quoted(comma_list(names, rng)), "\n");
            break;
        }
        case kCheckFpList: {
            std::vector<std::string> ids;
            const size_t n = 1 + rng.below(3);
            for (size_t k = 0; k < n; ++k) ids.push_back(num(1 + rng.below(shape.fp_rules)));
            if (rng.one_in(6)) ids.push_back(ids.front());  // a number given twice counts twice
            y += cat(ind, "check_fp_list: ", yaml_quoted(comma_list(ids, rng)), "\n");
            break;
        }
        case kTarget: y += cat(ind, "target: ", rng.pick(kTargets), "\n"); break;
        case kCheckMail: y += cat(ind, "check_mail: ", num(1 + rng.below(2)), "\n"); break;
        case kCheckBlock: y += cat(ind, kCheckBlocks[(rule_index / kExtras) % std::size(kCheckBlocks)], "\n"); break;
        case kCheckFp:
            y += cat(ind, "check_fp: ", kCheckFps[(rule_index / kExtras) % std::size(kCheckFps)], "\n");
            break;
        case kScript: y += cat(ind, "script: ", rng.pick(kScripts), "\n"); break;
        default: break;
    }
}

void write_rule(std::string& y, size_t i, const RuleSourceOptions& o, const Shape& shape, RuleState& st, Rng& rng) {
    static const char* const kActions[] = {"BLOCK", "LOG", "KILL", "no_action", nullptr, "LOG", "BLOCK"};
    const FunctionClass& fc = classes()[rng.below(classes().size())];
    const Detection d = make_detection(i % kDetectionForms, fc.letter, rng);

    std::vector<std::string> funcs;
    const size_t nfuncs = 1 + rng.below(fc.functions.size() < 4 ? fc.functions.size() : 4);
    for (size_t k = 0; k < nfuncs; ++k) funcs.push_back(fc.functions[(i + k * 3) % fc.functions.size()]);

    y += cat("  - rule:\n      id: ", num(100000 + i),
             "\n      description: ", yaml_quoted(cat("Generated ", fc.label, " rule ", num(i + 1), ": ", d.text)),
             "\n      detection: ", yaml_quoted(d.text), "\n");
    if (d.samples)
        y += cat("      check_right: ", yaml_quoted(d.right), "\n      check_wrong: ", yaml_quoted(d.wrong), "\n");

    const size_t extra = i % kExtras;
    if (extra == kFlowFuncname) {
        y += "      funcname: [";
        for (size_t k = 0; k < funcs.size(); ++k) y += cat(k > 0 ? ", " : "", funcs[k]);
        y += "]\n";
    } else {
        y += cat("      funcname: ", yaml_quoted(comma_list(funcs, rng)), "\n");
    }
    write_extra(y, extra, i, o, shape, st, rng);
    if (rng.one_in(2)) {
        // A second extra, never one that reads a suspicious-file list: how
        // many rules do that is the option's to say.
        // Nor one that sets the same key again.
        const size_t more = rng.below(kExtras);
        if (more != kDangerFiles && more != kFlowFuncname && extra_key(more) != extra_key(extra))
            write_extra(y, more, i, o, shape, st, rng);
    }
    y += cat("      group_id: ", num(1 + rng.below(shape.groups)), "\n");
    if (rng.one_in(3)) y += cat("      level: ", num(1 + rng.below(3)), "\n");
    const char* action = kActions[i % std::size(kActions)];
    if (action != nullptr) y += cat("      action: ", action, "\n");
}

// ---- plain list files ---------------------------------------------------------------

size_t lines_of(size_t count, const RuleSourceOptions& o) {
    return count == kRuleSourceListLines ? o.list_lines : count;
}

std::string black_urls(size_t n, Rng& rng) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // A few lines carry the surrounding blanks the reader cuts.
        const bool padded = i % 50 == 7;
        s += cat(padded ? "  " : "", rng.pick(kWords), num(i), ".", rng.pick(kWords), "-cdn.", rng.pick(kTlds));
        if (i % 3 == 0) s += cat("/raw/", rng.pick(kWords));
        s += padded ? " \r\n" : "\n";
    }
    return s;
}

std::string params_patterns(size_t n, Rng& rng) {
    static const char* const kListNames[] = {"suspicious_files_list", "black_urls_list", "rce_patterns_list",
                                             "log_check_list"};
    std::vector<const char*> known;
    for (const FunctionClass& fc : classes())
        for (const char* f : fc.functions) known.push_back(f);
    // The image test wants every line's lists to be what the function ends
    // up with, and the function to have a class: past the hooked functions
    // the lines repeat them with the same lists (a later line overwrites
    // with the same digit).
    std::vector<std::string> lines;
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i >= known.size()) {
            s += lines[i % known.size()];
            continue;
        }
        std::vector<std::string> lists;
        const size_t mask = 1 + rng.below(15);
        for (size_t b = 0; b < 4; ++b)
            if (mask & (size_t{1} << b)) lists.push_back(kListNames[b]);
        lines.push_back(cat(known[i], ": ", comma_list(lists, rng), "\n"));
        s += lines.back();
    }
    return s;
}

std::string rce_patterns(size_t n, Rng& rng) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const std::string k = num(i);
        switch (i % 5) {
            case 0:
                s += cat("cmd|block|(^|[;&|`])\\s*(wget|curl)\\s+[^|]*", rng.pick(kWords), k, "\\|\\s*(ba)?sh\n");
                break;
            case 1:
                s += cat("cmd|block|/dev/tcp/10\\.", num(i % 256), "\\.[0-9]+/", num(1024 + i % 60000), "\n");
                break;
            case 2: s += cat("cmd|log|\\bnc\\s+(-e|-c)\\s+", rng.pick(kWords), k, "\n"); break;
            case 3: s += cat("php|log|base64_decode\\s*\\(\\s*\\$_(GET|POST|REQUEST|COOKIE)\\[['\"]", k, "\n"); break;
            default: s += cat("file|block|cat\\s+/etc/", rng.pick(kWords), k, "\n"); break;
        }
    }
    return s;
}

// Entries end in "-<number><ext>" with a number unique to the entry, so no
// entry is a suffix of another and the reader keeps all of them.
std::string exclude_files(size_t n, Rng& rng) {
    std::string s = "# Scripts that are never judged.\n";
    for (size_t i = 0; i < n; ++i) {
        s += cat("/var/www/site", num(i % 97), "/wp-content/plugins/", rng.pick(kWords), "/", rng.pick(kWords), "-",
                 num(i), ".php");
        s += i % 20 == 3 ? "   # vendor code\n" : "\n";
    }
    return s;
}

std::string suspicious_files(size_t group, size_t n, Rng& rng) {
    std::string s = cat("# Suspicious files: ", kSuspiciousGroups[group], ".\n");
    for (size_t i = 0; i < n; ++i) {
        const std::string unique = num(group * n + i);
        switch (i % 3) {
            case 0: s += cat("wp-content/uploads/", rng.pick(kWords), "-", unique, rng.pick(kSuspiciousExts)); break;
            case 1: s += cat(rng.pick(kWords), "shell-", unique, rng.pick(kSuspiciousExts)); break;
            default: s += cat("tmp/", rng.pick(kWords), "/x-", unique, rng.pick(kSuspiciousExts)); break;
        }
        s += i % 25 == 11 ? "  # seen in the wild\n" : "\n";
    }
    return s;
}

bool write_file(const std::string& path, const std::string& content, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        if (error != nullptr) *error = cat("cannot create ", path, ": ", std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (written) err = errno;
    if (!written || !closed) {
        if (error != nullptr) *error = cat("cannot write ", path, ": ", std::strerror(err));
        return false;
    }
    return true;
}

int generate(const std::string& dir, const RuleSourceOptions& o, RuleSourceSummary* summary, std::string* error) {
    if (o.suspicious_groups < 1 || o.suspicious_groups > std::size(kSuspiciousGroups)) {
        if (error != nullptr) *error = "suspicious_groups must be 1 to 4";
        return -1;
    }
    Shape shape{};
    shape.rules = o.rules;
    shape.groups = o.rules / 250 > 5 ? o.rules / 250 : 5;
    shape.fp_rules = o.rules / 25 > 4 ? o.rules / 25 : 4;
    shape.suspicious_groups = o.suspicious_groups;

    // Each file has a stream of its own, so a change in one part of the
    // generator leaves the other files as they were.
    Rng fp_rng(o.seed ^ 0x0f0f0f0f00000001ULL);
    const std::vector<std::string> files = fp_file_names(shape.fp_rules * 2 / 3 + 1, fp_rng);
    std::vector<FpRule> fps;
    fps.reserve(shape.fp_rules);
    for (size_t i = 0; i < shape.fp_rules; ++i) fps.push_back(make_fp_rule(i, files, fp_rng));

    std::string yaml;
    yaml.reserve(o.rules * 400 + 8192);
    write_head(yaml, o, shape, fps);
    yaml += "\nrules:\n";
    Rng rule_rng(o.seed ^ 0x5eed000000000002ULL);
    RuleState st;
    for (size_t i = 0; i < o.rules; ++i) write_rule(yaml, i, o, shape, st, rule_rng);

    RuleSourceSummary out;
    out.rules = shape.rules;
    out.groups = shape.groups;
    out.fp_rules = shape.fp_rules;
    auto put = [&](const std::string& name, const std::string& content) {
        if (!write_file(cat(dir, "/", name), content, error)) return false;
        out.files.push_back(name);
        return true;
    };
    Rng list_rng(o.seed ^ 0x1157000000000003ULL);
    if (!put("rules.yaml", yaml)) return -1;
    if (!put("black_urls_list", black_urls(lines_of(o.black_urls_lines, o), list_rng))) return -1;
    if (!put("params_pattern_list", params_patterns(lines_of(o.params_pattern_lines, o), list_rng))) return -1;
    if (!put("rce_patterns_list", rce_patterns(lines_of(o.rce_patterns_lines, o), list_rng))) return -1;
    if (!put("exclude_files_list", exclude_files(lines_of(o.exclude_files_lines, o), list_rng))) return -1;
    for (size_t g = 0; g < shape.suspicious_groups; ++g) {
        if (!put(cat("suspicious_files_list.", kSuspiciousGroups[g]),
                 suspicious_files(g, lines_of(o.suspicious_lines, o), list_rng)))
            return -1;
    }
    if (summary != nullptr) *summary = std::move(out);
    return 0;
}

}  // namespace

int write_rule_source_dir(const std::string& dir, const RuleSourceOptions& options, RuleSourceSummary* summary,
                          std::string* error) {
    try {
        return generate(dir, options, summary, error);
    } catch (...) {
        // Only allocation can throw here; a directory that big is an error.
        if (error != nullptr) {
            try {
                *error = "out of memory";
            } catch (...) {
            }
        }
        return -1;
    }
}
