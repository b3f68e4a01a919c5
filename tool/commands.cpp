// The command dispatcher of make-storage and the usage text.

#include <libgen.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "image_build.h"

namespace {

struct Command {
    const char* name;
    int min_argc;  // arguments counted from the program name on
    int (*run)(char** argv);
};

// Tried in this order; the first whose name and argument count match runs.
constexpr Command kCommands[] = {
    {"mkbin", 2, [](char**) { return mk_binfile(); }},
    {"mkdump", 4, [](char** argv) { return mk_mmap_dumpfile(argv[2], argv[3]); }},
    {"qtest", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 1); }},
    {"test", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 0); }},
    {"rwldump", 3, [](char** argv) { return rules_whitelist_dumpfile(argv[2]); }},
    {"mksbins", 3, [](char** argv) { return mk_host_binfiles(argv[2]); }},
};

}  // namespace

void print_help(const char* program) {
    // basename may modify its argument.
    std::string copy = program != nullptr ? program : "make-storage";
    const char* n = basename(copy.data());
    std::printf(
        "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n"
        "\tcreate dump for mmap from the preivous step .rules file\n  %s qtest dumpfile\n\tdumpfile quicktest\n"
        "  %s test dumpfile\n\tdumpfile more thourough integrity test\n  %s rwldump rules_whitelist_file\n"
        "\tdump rules whitelist file (v3, v4) content as yaml\n  %s mksbins rulesfile\n"
        "       create per script rules files",
        n, n, n, n, n, n);
}

int run_command(int argc, char** argv) {
    if (argc >= 2) {
        for (const Command& c : kCommands) {
            if (std::strcmp(argv[1], c.name) != 0 || argc < c.min_argc) continue;
            // The one place where a numbered failure is printed and ends
            // the command.
            int status = 0;
            const tool_message failure = reporting([&] { status = c.run(argv); });
            if (!failure) return status;
            print_tool_message(failure);
            return kChildReported;
        }
    }
    print_help(argc > 0 ? argv[0] : nullptr);
    return 0;
}
