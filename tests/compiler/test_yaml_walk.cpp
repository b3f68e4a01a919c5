// The token walk under every reader of "rules.yaml".

#include <gtest/gtest.h>

#include "raised.h"

#include <string>
#include <vector>

#include "temp_dir.h"
#include "yaml_walk.h"

namespace {

// Each text has its own number, so a raised message shows which step failed. The third is a
// format: the line number fills %zu, then the problem text fills %s.
const YamlReaderMessages kMsgs = {"[9001] init\n", "[9002] open\n", "[9003] scan line %zu: %s\n"};

// key/value scalars as "K:text" / "V:text", other tokens by a short name.
std::vector<std::string> walk(const std::string& path) {
    std::vector<std::string> seen;
    yaml_walk(path.c_str(), kMsgs, [&](const YamlToken& t) {
        switch (t.type) {
        case YAML_SCALAR_TOKEN:
            // The scalar is copied into a new string, so the list does not rely on the token once
            // the callback has returned.
            seen.push_back(std::string(t.key_expected ? "K:" : "V:") + std::string(t.scalar));
            break;
        case YAML_BLOCK_MAPPING_START_TOKEN: seen.push_back("{"); break;
        case YAML_BLOCK_END_TOKEN: seen.push_back("}"); break;
        case YAML_STREAM_END_TOKEN: seen.push_back("end"); break;
        // Block sequence starts are dropped here while their block ends are still recorded, so "}"
        // can outnumber "{".
        default: break;
        }
        return true;
    });
    return seen;
}

TEST(YamlWalk, ScalarsAreKeysOrValuesByTheFlag) {
    TempDir dir;
    dir.write("rules.yaml", "rules:\n  - id: 7\n    name: \"a b\"\nsigns: 12\n");
    // After "V:a b" the first "}" closes the inner mapping and the second closes the sequence,
    // whose start left no entry.
    const std::vector<std::string> expected = {"{", "K:rules", "{", "K:id", "V:7", "K:name", "V:a b", "}", "}",
                                               "K:signs", "V:12", "}", "end"};
    EXPECT_EQ(walk(dir.file("rules.yaml")), expected);
}

TEST(YamlWalk, StopsEarlyWhenTheReaderSaysSo) {
    TempDir dir;
    dir.write("rules.yaml", "a: 1\nb: 2\n");
    int scalars = 0;
    yaml_walk(dir.file("rules.yaml").c_str(), kMsgs, [&](const YamlToken& t) {
        if (t.type == YAML_SCALAR_TOKEN) ++scalars;
        // False comes at the second scalar, the value 1; a walk that carried on would count 4.
        return scalars < 2;
    });
    EXPECT_EQ(scalars, 2);
}

TEST(YamlWalkTest, UnreadableOrMalformedFilesEndWithTheReadersMessage) {
    struct Case {
        const char* name;
        std::string content;  // empty name below means: no file at all
        const char* message;  // regex on standard error
    };
    // The garbage bytes are given with their length, 7, because the zero among them would
    // otherwise end the string after two.
    const std::vector<Case> cases = {
        {"missing", "", "^\\[9002\\] open\n$"},
        {"unclosed quote", "a: \"open\nb: 1\n", "^\\[9003\\] scan line [0-9]+: .+\n$"},
        {"tab indentation", "a:\n\t- b\n", "^\\[9003\\] scan line 2: .+\n$"},
        {"binary garbage", std::string("\xff\xfe\x00\x01\x80zz", 7), "^\\[9003\\] scan line [0-9]+: .+\n$"},
        {"truncated inside a key", "rules:\n  - id: 7\n    name", "^\\[9003\\] scan line 4: .+\n$"},
        {"reserved indicator", "a: 1\nb: @c\n", "^\\[9003\\] scan line 2: .+\n$"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Empty content writes no file, which gives the "missing" case its open failure.
        if (!c.content.empty()) dir.write("rules.yaml", c.content);
        EXPECT_TRUE(raised_matches([&] { walk(dir.file("rules.yaml")); }, c.message)) << c.name;
    }
}

TEST(YamlWalk, TruncatedDocumentStillEndsAtTheStreamEnd) {
    TempDir dir;
    // The colon already makes "name" a complete key, so unlike a cut inside the key this raises no
    // scan error.
    dir.write("rules.yaml", "rules:\n  - id: 7\n    name: ");
    const std::vector<std::string> seen = walk(dir.file("rules.yaml"));
    // back() on an empty vector is undefined, so the test stops here first.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "end");
}

}  // namespace
