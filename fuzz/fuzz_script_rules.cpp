// Fuzz target of the per-script rules: a script list and a script image
// from the input, under a root directory of the scratch area, then the
// lookups the chain makes.
//
// Input: one flags byte (bit 0: the list is a dumpfile, bit 1: the image
// is a dumpfile), the list's length as 2 bytes (little-endian), the list's
// bytes, and the image's bytes. The image is placed under the base name of
// each of a few fixed keys, so a list that names them reaches it. A binfile
// whose CRC does not fit its content is given one that does, so mutations
// of the content reach the checks of the list map and the rule records
// instead of ending at the CRC.
//
// Promises: no crash or stray read, also when the chain judges calls of
// the scripts with their rules (chain_calls.h); a handle's rules are a list that ends
// and lies in its image; the same token answers the same; no descriptor
// is left open and nothing leaks after the release.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binfile.h"
#include "chain_calls.h"
#include "dumper.h"
#include "fuzz_support.h"
#include "orvo.h"
#include "rule.h"
#include "script_list.h"
#include "script_rules/script_rules_internal.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

const char* const kKeys[] = {"wp-cron.php", "wp-admin/async-upload.php", "*"};

std::string base_name(const char* key) {
    char hex[ORVO_SHA256_HEX_LEN];
    orvo_make_sha256_ex(key, std::strlen(key) + 1, hex);
    return std::string(SCRIPT_BASE_PREFIX) + std::string(hex, sizeof hex);
}

const std::string& images_dir() {
    static const std::string* dir = [] {
        auto* d = new std::string(fuzz_scratch_dir() + "/root/" ORVO_SCRIPT_RULES_DIR);
        std::filesystem::create_directories(*d);
        FUZZ_CHECK(orvo_set_root_dir((fuzz_scratch_dir() + "/root").c_str()) == 0);
        return d;
    }();
    return *dir;
}

// The bytes, with a fitting CRC when they are shaped like a binfile.
std::vector<uint8_t> with_fitting_crc(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    binfile_header h;
    if (size < sizeof h) return out;
    std::memcpy(&h, data, sizeof h);
    if (h.tag != BINFILE_TAG || h.size == 0 || h.relocation_count > size / sizeof(binfile_relocation)) return out;
    const uint64_t records = h.relocation_count * sizeof(binfile_relocation);
    if (size != sizeof h + records + h.size) return out;
    std::vector<uint8_t> content(data + sizeof h + records, data + size);
    brp_unscramble(content.data(), content.size(), ORVO_SCRAMBLE_KEY);
    h.crc = orvo_crc32(content.data(), static_cast<int32_t>(content.size()), 0);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), bytes.size(), 1, f) == 1);
    FUZZ_CHECK(std::fclose(f) == 0);
}

// Places the bytes as the binfile or the dumpfile of the name, and
// removes the other form.
void place(const std::string& name, const char* bin_suffix, const char* dump_suffix, bool dump,
           const std::vector<uint8_t>& bytes) {
    const std::string bin = images_dir() + name + bin_suffix;
    const std::string dumpfile = images_dir() + name + dump_suffix;
    std::remove(dump ? bin.c_str() : dumpfile.c_str());
    write_file(dump ? dumpfile : bin, bytes);
}

// Walks what the chain would: every record and the bytes of each usable
// detection pattern.
void walk(const orvo_script_rules_handle* h) {
    FUZZ_CHECK(h->image != nullptr && h->release != nullptr && h->first != nullptr);
    uint64_t region_size = 0;
    std::memcpy(&region_size, static_cast<const uint8_t*>(h->image) + 8, sizeof region_size);
    const auto begin = reinterpret_cast<uintptr_t>(h->image);
    uint64_t seen = 0;
    volatile uint8_t sink = 0;
    for (const rule_record* r = h->first; r != nullptr; r = r->next) {
        const auto at = reinterpret_cast<uintptr_t>(r);
        FUZZ_CHECK(at >= begin && at - begin + sizeof *r <= region_size);
        FUZZ_CHECK(++seen <= region_size / sizeof *r);
        if (r->detection_state > 0) {
            const auto* code = static_cast<const uint8_t*>(r->detection_code);
            for (uint64_t i = 0; i < r->detection_code_size; ++i) sink = sink ^ code[i];
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool list_dump = (data[0] & 1) != 0;
    const bool image_dump = (data[0] & 2) != 0;
    size_t list_len = data[1] | (size_t{data[2]} << 8);
    data += 3;
    size -= 3;
    if (list_len > size) list_len = size;
    const std::vector<uint8_t> list =
        list_dump ? std::vector<uint8_t>(data, data + list_len) : with_fitting_crc(data, list_len);
    const std::vector<uint8_t> image = image_dump ? std::vector<uint8_t>(data + list_len, data + size)
                                                  : with_fitting_crc(data + list_len, size - list_len);

    images_dir();
    place("autorules", ".slist", ".slistdump", list_dump, list);
    for (const char* key : kKeys) place(base_name(key), SCRIPT_IMAGE_SUFFIX, SCRIPT_IMAGE_DUMP_SUFFIX, image_dump, image);

    const int free_fd = fuzz_lowest_free_fd();
    orvo_load_script_rules();
    // Two tokens per key and round, never shared between keys.
    static char tokens[2][8];
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 3; ++k) {
            orvo_script_rules_handle* first = orvo_get_script_rules(kKeys[k], &tokens[round][2 * k]);
            if (first != nullptr) walk(first);
            // Same token: the cached answer; new token: the remembered one.
            FUZZ_CHECK(orvo_get_script_rules(kKeys[k], &tokens[round][2 * k]) == first);
            FUZZ_CHECK(orvo_get_script_rules(kKeys[k], &tokens[round][2 * k + 1]) == first);
        }
        // The chain on the rules of a script and of "*", as a worker's calls
        // reach them.
        const char* const params[] = {"/var/www/html/uploads/shell.php", "http://www.example.com/a", "rb"};
        fuzz_chain::judge(kKeys[round], params, 3);
        // A key the seeds do not list (a mutated list may name it).
        (void)orvo_get_script_rules("absent.php", &tokens[round][7]);
        orvo_reset_script_rules();
    }
    orvo_free_script_rules();
    FUZZ_CHECK(orvo::script_list_root() == nullptr);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    return 0;
}
