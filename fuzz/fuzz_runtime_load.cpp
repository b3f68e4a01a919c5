// Fuzz target of the runtime's loading of the rules: the input becomes the
// files under a root directory (both candidates' binfiles and dumpfiles,
// the lock file, the default whitelist) and orvo_make_global_copy loads
// from there, then orvo_free_global_copy releases.
//
// Input: three control bytes, then parts separated by "@@ORVO@@":
//   byte 0  bit 0 A binfile, 1 A dumpfile, 2 B binfile, 3 B dumpfile,
//           4 lock file, 5 whitelist, 6 load B's binfile by rules_path,
//           7 dumpfiles are made from their binfiles (else raw part bytes)
//   byte 1  modification seconds: bits 0-1 A's dumpfile against its
//           binfile (-1, 0, +1, +2), bits 2-3 B's, bits 4-5 B's binfile
//           against A's
//   byte 2  application id: 0 none, 1 "-1", 2 "-17", 3 "42", else "7"
//   part 0, 1  plain images of A and B: u16 relocation count N, N records
//              of u32 position and u32 target, then the region's bytes
//              with the addresses of the writing process. The harness
//              writes them as binfiles with the right CRC and scrambling,
//              so that mutations reach the region content.
//   part 2     the whitelist file
//   part 3, 4  raw dumpfiles of A and B (with bit 7 clear)
//
// Checked for every input: the result is one of the documented codes, and
// 1 and 4 come only with rules_path; after a failure nothing is loaded;
// after a success the record lies inside the loaded image and its rule
// list ends inside it, and a worker's checks (chain_calls.h) run on the
// loaded rules without a stray read; release leaves no descriptor open and gives back
// the range of a mapped dumpfile.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binfile.h"
#include "chain_calls.h"
#include "crc32.h"
#include "dumper.h"
#include "dumpfile.h"
#include "fuzz_support.h"
#include "global_data.h"
#include "loading/loading_internal.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "region.h"
#include "rule.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

const std::string kSeparator = "@@ORVO@@";

std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> parts;
    const std::string all(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (;;) {
        const size_t next = all.find(kSeparator, at);
        if (next == std::string::npos) {
            parts.push_back(all.substr(at));
            break;
        }
        parts.push_back(all.substr(at, next - at));
        at = next + kSeparator.size();
    }
    return parts;
}

template <class T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The binfile of a plain image part, or the part's bytes when it is too
// short to be one (so the reader sees files cut short, too).
std::string binfile_of(const std::string& part) {
    if (part.size() < 2) return part;
    uint16_t count;
    std::memcpy(&count, part.data(), sizeof count);
    const size_t records_end = 2 + 8 * static_cast<size_t>(count);
    if (part.size() <= records_end) return part.substr(2);
    std::string content = part.substr(records_end);
    std::string out;
    put<uint8_t>(out, BINFILE_TAG);
    put<uint64_t>(out, content.size());
    uint32_t crc = orvo_crc32(content.data(), static_cast<int32_t>(content.size()), 0);
    put<uint32_t>(out, crc == 0 ? 1 : crc);
    put<uint64_t>(out, count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t position, target;
        std::memcpy(&position, part.data() + 2 + 8 * i, 4);
        std::memcpy(&target, part.data() + 2 + 8 * i + 4, 4);
        put<uint64_t>(out, position);
        put<uint64_t>(out, target);
    }
    brp_scramble(reinterpret_cast<uint8_t*>(content.data()), content.size(), ORVO_SCRAMBLE_KEY);
    return out + content;
}

void write_file(const std::string& path, const std::string& bytes, time_t mtime) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fuzz_fail(__FILE__, __LINE__, "cannot write a candidate file");
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fuzz_fail(__FILE__, __LINE__, "short write");
    close(fd);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const std::string& root_dir() {
    static const std::string root = [] {
        const std::string r = fuzz_scratch_dir() + "/root";
        mkdir(r.c_str(), 0755);
        mkdir((r + "/sigs").c_str(), 0755);
        mkdir((r + "/sigs/PA_RULES_VERSION").c_str(), 0755);
        mkdir((r + "/applications").c_str(), 0755);
        return r;
    }();
    return root;
}

int signed_two_bits(uint8_t v) { return static_cast<int>(v & 3) - 1; }

// The candidate files of one input: present or removed.
struct Candidate {
    const char* bin;
    const char* dump;
};
const Candidate kA{"/sigs/PA_RULES_VERSION/.rules", "/sigs/PA_RULES_VERSION/.rulesdump"};
const Candidate kB{"/.rules", "/.rulesdump"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0], times = data[1], app = data[2];
    std::vector<std::string> parts = split(data + 3, size - 3);
    parts.resize(5);
    const std::string& root = root_dir();
    orvo_set_root_dir(root.c_str());

    const time_t t = 1700000000;
    const time_t a_bin_time = t;
    const time_t b_bin_time = t + signed_two_bits(times >> 4);
    const Candidate* candidates[2] = {&kA, &kB};
    const time_t bin_times[2] = {a_bin_time, b_bin_time};
    for (int c = 0; c < 2; ++c) {
        const std::string bin = root + candidates[c]->bin;
        const std::string dump = root + candidates[c]->dump;
        const bool has_bin = (flags >> (2 * c)) & 1;
        const bool has_dump = (flags >> (2 * c + 1)) & 1;
        unlink(bin.c_str());
        unlink(dump.c_str());
        if (has_bin) write_file(bin, binfile_of(parts[c]), bin_times[c]);
        if (!has_dump) continue;
        const time_t dump_time = bin_times[c] + signed_two_bits(times >> (2 * c));
        if ((flags & 0x80) != 0 && has_bin) {
            // Made here: its addresses are right for a range of this
            // process that is free again once the maker unmapped it.
            if (brp_create_mmap_dump(bin.c_str(), dump.c_str()) == 0) {
                const timespec ts[2] = {{dump_time, 0}, {dump_time, 0}};
                utimensat(AT_FDCWD, dump.c_str(), ts, 0);
            }
        } else {
            write_file(dump, parts[3 + c], dump_time);
        }
    }
    const std::string lock = root + "/.orvo-lock";
    unlink(lock.c_str());
    if (flags & 0x10) write_file(lock, "", t);
    const std::string whitelist = root + "/rules_whitelist";
    unlink(whitelist.c_str());
    if (flags & 0x20) write_file(whitelist, parts[2], t);
    const std::string app_whitelist = root + "/applications/42_rules_whitelist";
    write_file(app_whitelist, parts[2], t);

    const char* app_ids[] = {nullptr, "-1", "-17", "42", "7"};
    const std::string rules_path = root + kB.bin;
    orvo_load_options options{(flags & 0x40) != 0 ? rules_path.c_str() : nullptr, app_ids[app < 4 ? app : 4]};

    const int free_fd = fuzz_lowest_free_fd();
    const int result = orvo_make_global_copy(&options);
    FUZZ_CHECK(result >= ORVO_LOAD_OK && result <= ORVO_LOAD_NO_LOCK);
    if (result == ORVO_LOAD_NO_LOCK_FILE || result == ORVO_LOAD_NO_LOCK) FUZZ_CHECK(options.rules_path != nullptr);
    if (result != ORVO_LOAD_OK) {
        FUZZ_CHECK(orvo_get_global_data() == nullptr);
        FUZZ_CHECK(orvo::loaded_image() == nullptr);
    } else {
        const auto* image = static_cast<const uint8_t*>(orvo::loaded_image());
        const global_data_record* g = orvo_get_global_data();
        FUZZ_CHECK(image != nullptr && g != nullptr);
        brp_region_header h;
        std::memcpy(&h, image, sizeof h);
        const auto* at = reinterpret_cast<const uint8_t*>(g);
        FUZZ_CHECK(at >= image && at + sizeof *g <= image + h.region_size);
        uint64_t rules = 0;
        for (auto* r = static_cast<const rule_record*>(g->rules); r != nullptr; r = r->next) {
            const auto* rp = reinterpret_cast<const uint8_t*>(r);
            FUZZ_CHECK(rp >= image && rp + sizeof *r <= image + h.region_size);
            FUZZ_CHECK(++rules <= h.region_size / sizeof *r);
        }
        const char* const params[] = {"/var/www/html/uploads/shell.php", "http://www.example.com/a", "rb"};
        fuzz_chain::judge("/var/www/html/wp-cron.php", params, 3);
        const char* const none[] = {"x"};
        fuzz_chain::judge("index.php", none, 1);
    }
    // Set ORVO_FUZZ_VERBOSE to see which way each input loaded.
    static const bool verbose = std::getenv("ORVO_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "load result %d%s\n", result,
                     result != ORVO_LOAD_OK                          ? ""
                     : orvo::release_operation() == mmapdumpfile_free ? ", dumpfile mapped"
                                                                      : ", binfile read");
    // The range of a mapped dumpfile, which the release must give back.
    uint64_t mapped_at = 0, mapped_length = 0;
    if (result == ORVO_LOAD_OK && orvo::release_operation() == mmapdumpfile_free) {
        dumpfile_header h;
        std::memcpy(&h, static_cast<const uint8_t*>(orvo::loaded_image()) - DUMPFILE_HEADER_SIZE, sizeof h);
        mapped_at = h.mapping_address;
        mapped_length = h.header_size + h.data_length;
    }
    orvo_free_global_copy();
    FUZZ_CHECK(orvo_get_global_data() == nullptr);
    if (mapped_length != 0) {
        void* const want = reinterpret_cast<void*>(mapped_at);
        void* probe = mmap(want, mapped_length, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        FUZZ_CHECK(probe == want);
        munmap(probe, mapped_length);
    }
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    orvo_set_root_dir(nullptr);
    return 0;
}
