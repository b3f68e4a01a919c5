// make-storage rwldump end to end: the YAML on standard output, nothing on
// standard error and status 0 whatever the file holds.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_runner.h"
#include "whitelist_writer.h"

namespace {

constexpr const char kOk[] = "# rules padding ok [";
constexpr const char kBad[] = "# rules bad padding warning [";

// The output with the address of every padding line replaced by ADDR,
// after checking that each line's verdict fits its address.
std::string without_addresses(const std::string& out, std::vector<uintptr_t>* addresses) {
    std::istringstream lines(out);
    std::string result, line;
    while (std::getline(lines, line)) {
        const bool ok = line.rfind(kOk, 0) == 0;
        const bool bad = line.rfind(kBad, 0) == 0;
        if ((ok || bad) && line.back() == ']') {
            const size_t open = line.find('[');
            const std::string hex = line.substr(open + 1, line.size() - open - 2);
            const uintptr_t address = std::strtoull(hex.c_str(), nullptr, 16);
            EXPECT_EQ(address % 4 == 0, ok) << line;
            addresses->push_back(address);
            line = line.substr(0, open + 1) + "ADDR]";
        }
        result += line;
        if (!lines.eof()) result += "\n";
    }
    return result;
}

struct DumpCase {
    const char* name;
    std::optional<std::string> file;  // none: no such file
    std::string out;                  // addresses written as ADDR
    std::vector<size_t> id_offsets;   // file offset of the ids of each padding line
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

std::string large_v3_file() {
    WlWriter w(3);
    for (int i = 0; i < 36; ++i) {
        // Appended, not "s" + std::to_string(i): g++ 12 at -O3 reports a
        // false -Wrestrict inside std::string for that operator+.
        std::string name = "s";
        name += std::to_string(i);
        name += ".php";
        w.v3({name, {static_cast<uint32_t>(i + 1)}});
    }
    return w.bytes();
}
std::string large_v3_out() {
    std::string out = "---\n# API_VER: 3\n";
    for (int i = 0; i < 36; ++i) {
        out += "\"s" + std::to_string(i) + ".php\":\n# rules padding ok [ADDR]\n- " + std::to_string(i + 1) + "\n";
    }
    return out + "...\n";
}
std::vector<size_t> large_v3_offsets() {
    std::vector<size_t> o;
    for (size_t i = 0; i < 36; ++i) o.push_back(wl_v3_ids_offset(i));
    return o;
}

class Rwldump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(Rwldump, PrintsTheFileAsYamlAndSucceeds) {
    const DumpCase& c = GetParam();
    TempDir dir;
    if (c.file) dir.write("wl", *c.file);
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"rwldump", "wl"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<uintptr_t> addresses;
    EXPECT_EQ(without_addresses(r.out, &addresses), c.out);
    // Every id address is the buffer start plus the ids' file offset, and
    // the buffer starts at a multiple of 16.
    ASSERT_EQ(addresses.size(), c.id_offsets.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        const uintptr_t start = addresses[i] - c.id_offsets[i];
        EXPECT_EQ(start % 16, 0u) << "line " << i;
        EXPECT_EQ(start, addresses[0] - c.id_offsets[0]) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Rwldump,
    ::testing::Values(
        DumpCase{"Version4", wl_v4_file({{"a.php", {7, 0, 9}}, {"", {5}}}),
                 "---\n# API_VER: 4\n\"a.php\":\n# rules bad padding warning [ADDR]\n- 7\n- 0\n- 9\n"
                 "\"\":\n# rules bad padding warning [ADDR]\n- 5\n...\n",
                 {13, 29}},
        DumpCase{"Version4FirstRecordEmptyName", wl_v4_file({{"", {5, 6}}, {"b", {}}, {"c", {1}}}),
                 "---\n# API_VER: 4\n\"\":\n# rules padding ok [ADDR]\n- 5\n- 6\n\"b\": []\n"
                 "\"c\":\n# rules bad padding warning [ADDR]\n- 1\n...\n", {8, 26}},
        // A name and a count of 0 in the very last byte: ids would start at the end.
        DumpCase{"Version4EmptyRecordAtTheVeryEnd", wl_v4_file({{"a", {1}}, {"b", {}}}),
                 "---\n# API_VER: 4\n\"a\":\n# rules bad padding warning [ADDR]\n- 1\n...\n", {4 + 2 + 2 + 1}},
        DumpCase{"Version3", wl_v3_file({{"a.php", {7, 0, 9}}, {"", {5}}, {"z.php", {}}}),
                 "---\n# API_VER: 3\n\"a.php\":\n# rules padding ok [ADDR]\n- 7\n- 9\n"
                 "\"\":\n# rules padding ok [ADDR]\n- 5\n\"z.php\": []\n...\n",
                 {wl_v3_ids_offset(0), wl_v3_ids_offset(1)}},
        DumpCase{"Version3LargerThanTheStaticBuffer", large_v3_file(), large_v3_out(), large_v3_offsets()},
        DumpCase{"NamesArePrintedVerbatim", wl_v4_file({{"%s%n%p.php", {1}}}),
                 "---\n# API_VER: 4\n\"%s%n%p.php\":\n# rules bad padding warning [ADDR]\n- 1\n...\n", {4 + 2 + 11 + 1}},
        DumpCase{"Version4CutInsideTheLastIds",
                 wl_v4_file({{"a.php", {1}}, {"b.php", {2, 3}}}).substr(0, 4 + 12 + 13 + 2),
                 "---\n# API_VER: 4\n\"a.php\":\n# rules bad padding warning [ADDR]\n- 1\n...\n", {13}},
        DumpCase{"Version3NotWholeRecords", wl_v3_file({{"a.php", {1}}}) + "x", "---\n# API_VER: 3\n...\n", {}},
        DumpCase{"UnknownVersion", WlWriter(5).v4({"a.php", {1}}).bytes(), "---\n# API_VER: 5\n...\n", {}},
        DumpCase{"TwoBytes", std::string("\x04\x00", 2), "---\n...\n", {}},
        DumpCase{"EmptyFile", std::string(), "---\n...\n", {}},
        DumpCase{"MissingFile", std::nullopt, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RwldumpCommand, ExtraArgumentsAndDirectories) {
    TempDir dir;
    dir.write("wl", wl_v4_file({{"", {1}}}));
    ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"rwldump", "wl", "extra", "words"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("---\n# API_VER: 4\n\"\":\n# rules padding ok [", 0), 0u) << r.out;

    // A directory opens but holds no bytes to read.
    std::filesystem::create_directory(dir.file("sub"));
    r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"rwldump", "sub"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "---\n...\n");
}

}  // namespace
