// The input format of the whole-pipeline fuzz targets of mkbin: one file
// that holds a rule-source directory, "rules.yaml" and the list files beside
// it. Shared by the libFuzzer target and the driver of the whole-process
// fuzzer, so that an input of either runs in the other.
//
//   byte 0      which list files exist:
//                 bit 0 "rce_patterns_list"    bit 1 "black_urls_list"
//                 bit 2 "params_pattern_list"  bit 3 "exclude_files_list"
//                 bits 4-6 the number of "suspicious_files_list.<name>"
//                 files (0 to 7); bit 7 is not used
//   then        sections, separated by the line "--8<--": first
//               "rules.yaml", then one section per list bit that is set,
//               in bit order, then one per suspicious-file list, whose
//               first line is <name> ('/' and NUL become '_', at most 64
//               bytes, empty reads as "_") and the rest its content.
//
// A list whose section is missing exists and is empty; sections beyond the
// last one wanted are ignored. An empty input is an empty "rules.yaml" and
// no list. Only header code here: the driver links none of the tool.
#ifndef ORVO_FUZZ_MKBIN_INPUT_H
#define ORVO_FUZZ_MKBIN_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mkbin_input {

// The separator line, and the same with the line feed that ends the line
// in front of it.
inline constexpr std::string_view kMarkerLine = "--8<--\n";
inline constexpr std::string_view kSeparator = "\n--8<--\n";

inline constexpr const char* kListNames[] = {"rce_patterns_list", "black_urls_list", "params_pattern_list",
                                             "exclude_files_list"};
inline constexpr std::string_view kSuspiciousPrefix = "suspicious_files_list.";
inline constexpr size_t kMaxSuspiciousName = 64;

struct File {
    std::string name;
    std::string_view content;  // a view into the input
};

// The files of the directory that the input describes, "rules.yaml" first.
inline std::vector<File> parse(const uint8_t* data, size_t size) {
    std::vector<File> files;
    if (size == 0) {
        files.push_back({"rules.yaml", {}});
        return files;
    }
    const uint8_t selector = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool exhausted = false;
    // The next section, or an empty one once the input has run out.
    auto next_section = [&]() -> std::string_view {
        if (exhausted) return {};
        // A separator line right at the start: an empty section.
        if (rest.substr(0, kMarkerLine.size()) == kMarkerLine) {
            rest.remove_prefix(kMarkerLine.size());
            return {};
        }
        const size_t cut = rest.find(kSeparator);
        std::string_view section = rest.substr(0, cut);
        if (cut == std::string_view::npos) {
            exhausted = true;
        } else {
            // The separator's line feed in front ends the section's last line.
            section = rest.substr(0, cut + 1);
            rest.remove_prefix(cut + kSeparator.size());
        }
        return section;
    };

    files.push_back({"rules.yaml", next_section()});
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((selector & (1u << bit)) != 0) files.push_back({kListNames[bit], next_section()});
    }
    const unsigned suspicious = (selector >> 4) & 7u;
    for (unsigned i = 0; i < suspicious; ++i) {
        std::string_view section = next_section();
        const size_t eol = section.find('\n');
        std::string_view name = section.substr(0, eol);
        section = eol == std::string_view::npos ? std::string_view{} : section.substr(eol + 1);
        if (name.size() > kMaxSuspiciousName) name = name.substr(0, kMaxSuspiciousName);
        std::string file(kSuspiciousPrefix);
        if (name.empty()) file += '_';
        for (const char c : name) file += (c == '/' || c == '\0') ? '_' : c;
        files.push_back({file, section});
    }
    return files;
}

}  // namespace mkbin_input

#endif
