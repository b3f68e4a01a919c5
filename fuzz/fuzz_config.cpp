// Fuzz target of the internal configuration reader. The input is the file,
// as it is, unless its first byte is 0x01: then the rest is expanded first,
// each "\x01 <count high> <count low> <byte>" becoming count copies of the
// byte, so that lines longer than the reader's 30000-byte buffer are within
// reach of short inputs (up to 120000 bytes of expansion in all).
//
// Checked after each read, against a plain model of the format (lines of at
// most 29999 characters, text up to the first NUL, split at the first '=',
// both sides trimmed, the last line for a key winning): the configuration
// holds exactly the model's keys and values, every lookup answers the
// stored text, a second read gives the same, no descriptor is left open,
// and the release leaves the map record all zero.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "config/config_internal.h"
#include "fuzz_support.h"
#include "maps.h"
#include "orvo.h"

namespace {

constexpr uint8_t kExpand = 0x01;
constexpr size_t kLongestLine = ORVO_CONFIG_LINE_BUF_SIZE - 1;
// Room for a few lines longer than the buffer; more only slows the runs.
constexpr size_t kMostExpanded = 4 * ORVO_CONFIG_LINE_BUF_SIZE;

std::string file_of(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] != kExpand) return std::string(reinterpret_cast<const char*>(data), size);
    std::string out;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == kExpand && i + 3 < size) {
            const size_t count = (size_t{data[i + 1]} << 8) | data[i + 2];
            out.append(std::min(count, kMostExpanded - std::min(out.size(), kMostExpanded)),
                       static_cast<char>(data[i + 3]));
            i += 3;
        } else {
            out.push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

using Entries = std::map<std::string, std::string>;

Entries model(const std::string& file) {
    Entries entries;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(at, end - at);
        at = end + 1;
        if (line.size() > kLongestLine) continue;
        line = line.substr(0, line.find('\0'));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        entries[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
    }
    return entries;
}

Entries stored() {
    Entries entries;
    map_record* config = orvo::config_map();
    map_iter_t it = map_iter_();
    uint32_t keys = 0;
    while (const char* key = map_next_(&config->base, &it)) {
        ++keys;
        const char* value = static_cast<const char*>(map_value_(&it));
        FUZZ_CHECK(value != nullptr);
        FUZZ_CHECK(orvo_get_config_key(key) == value);
        FUZZ_CHECK(entries.emplace(key, value).second);
    }
    FUZZ_CHECK(keys == config->base.node_count);
    return entries;
}

bool record_is_zero() {
    static const map_record zero{};
    return std::memcmp(orvo::config_map(), &zero, sizeof zero) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = file_of(data, size);
    const std::string path =
        fuzz_write_file("config", reinterpret_cast<const uint8_t*>(file.data()), file.size());
    const int free_fd = fuzz_lowest_free_fd();

    orvo_read_internal_config(path.c_str());
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    const Entries want = model(file);
    const Entries got = stored();
    FUZZ_CHECK(got == want);
    // Lookups of texts that are not keys: the raw start of each line.
    for (size_t at = 0; at < file.size() && at < 4096;) {
        size_t end = file.find_first_of("=\n", at);
        if (end == std::string::npos) end = file.size();
        const std::string probe = file.substr(at, std::min<size_t>(end - at, 64)).c_str();
        const char* value = orvo_get_config_key(probe.c_str());
        const auto it = want.find(probe);
        FUZZ_CHECK((value == nullptr) == (it == want.end()));
        if (value != nullptr) FUZZ_CHECK(it->second == value);
        at = end + 1;
    }

    // Reading again replaces everything with the same.
    orvo_read_internal_config(path.c_str());
    FUZZ_CHECK(stored() == want);
    orvo_free_internal_config();
    FUZZ_CHECK(record_is_zero());
    FUZZ_CHECK(orvo_get_config_key("") == nullptr);
    return 0;
}
