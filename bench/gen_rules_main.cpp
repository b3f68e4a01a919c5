// gen-rules DIR RULES [LIST_LINES] [SEED]: writes a generated rule-source
// directory (created when missing) for trying the tool on a large rule set.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rule_source_gen.h"

namespace {

// Turns the command line into options for write_rule_source_dir and prints the counts it hands
// back. The numbers are parsed before the disk is touched, so a malformed one leaves nothing
// behind. Exit status is 2 for bad arguments, 1 when creating or writing fails, 0 on success.
int usage() {
    std::fprintf(stderr,
                 "usage: gen-rules DIR RULES [LIST_LINES] [SEED]\n"
                 "  writes rules.yaml with RULES rules and list files of LIST_LINES entries (default 100)\n"
                 "  into DIR; the same SEED (default 1) gives the same files\n");
    return 2;
}

// A whole decimal or 0x number, nothing else.
bool parse_count(const char* text, unsigned long long* out) {
    if (text == nullptr || *text == 0 || *text == '-') return false;
    // strtoull reports overflow only through errno and leaves it alone on success, so a stale
    // value would reject a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the radix from the prefix: 0x10 gives 16, 010 gives 8.
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != 0) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return usage();
    RuleSourceOptions options;
    unsigned long long v = 0;
    if (!parse_count(argv[2], &v)) return usage();
    options.rules = static_cast<size_t>(v);
    if (argc > 3) {
        if (!parse_count(argv[3], &v)) return usage();
        options.list_lines = static_cast<size_t>(v);
    }
    if (argc > 4) {
        if (!parse_count(argv[4], &v)) return usage();
        options.seed = v;
    }
    const char* dir = argv[1];
    // EEXIST also covers a plain file of that name; opening the first output inside it then fails.
    // Missing parent directories are not created.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "gen-rules: cannot create %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    RuleSourceSummary summary;
    std::string error;
    if (write_rule_source_dir(dir, options, &summary, &error) != 0) {
        std::fprintf(stderr, "gen-rules: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %zu rules, %zu groups, %zu fp rules, %zu files\n", dir, summary.rules, summary.groups,
                summary.fp_rules, summary.files.size());
    return 0;
}
