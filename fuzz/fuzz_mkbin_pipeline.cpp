// Fuzz target of the whole mkbin pipeline, in process. The input is a
// rule-source directory, "rules.yaml" and its list files, in the format of
// mkbin_input.h; it is laid out in this process's scratch directory, which
// is the working directory from the first run on (the tool reads fixed
// names there).
//
// One input runs what mkbin runs, without the fork: the child's part (the
// sizing build, the two builds in heap regions of s + s/10, the binfile
// writer), then the parent's (restore the binfile, test it against the
// sources with the image as the region). A numbered failure anywhere in
// that is the tool's answer to a bad source. Past the parent's test the
// image would be published, and then this harness also does what mkdump and
// `test` do with it: make the dumpfile, map it, test it without a region.
// These are the findings, each an abort:
//
//   - `test` rejects, with a numbered failure, an image that mkbin published;
//   - mkdump cannot make, or `test` cannot map, the dumpfile of such an image;
//   - the binfile that the child wrote does not restore;
//   - the two heap builds differ anywhere but in words that hold the same
//     in-region address in both, and inside study blocks: a build that does
//     not repeat itself, which the writer would silently freeze into the
//     image as the first build's bytes.
//
// The process-wide lists (fp rule info, suspicious-file scratch list) are
// emptied where a process of the tool starts or ends: before the builds, in
// the parent after them (the child's state dies with the child), and before
// the test of the dumpfile, which `test` runs in a process of its own.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "build.h"
#include "dumper.h"
#include "fp_rules.h"
#include "fuzz_support.h"
#include "image_build.h"
#include "list_files.h"
#include "messages.h"
#include "mkbin_input.h"
#include "mmap_dump.h"
#include "region.h"
#include "region_alloc.h"
#include "stored_regex.h"

namespace {

constexpr const char* kDumpfile = ".rulesdump";

void forget_process_lists() {
    fp_rule_info_clear();
    free_susp_list();
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- repeatability of the two heap builds -----------------------------------

struct Range {
    uint64_t begin;
    uint64_t end;
};

// The study data of every used chunk that holds a study block in both
// builds: a header with only the study-data flag whose pointer aims right
// behind itself. Its bytes are PCRE's to fill.
std::vector<Range> study_data_ranges(const uint8_t* a, const uint8_t* b, uint64_t n) {
    std::vector<Range> ranges;
    const auto base_a = reinterpret_cast<uintptr_t>(a);
    const auto base_b = reinterpret_cast<uintptr_t>(b);
    uint64_t at = BRP_REGION_HEADER_SIZE;
    while (at + BRP_CHUNK_HEADER_SIZE <= n) {
        brp_chunk_header h;
        std::memcpy(&h, a + at, sizeof h);
        if (h.sign[0] != BRP_SIGN_0 || h.sign[1] != BRP_SIGN_1) break;
        const uint64_t data = at + BRP_CHUNK_HEADER_SIZE;
        if (h.size > n - data) break;
        if (h.status == BRP_STATUS_USED && h.size >= STORED_STUDY_HEADER_SIZE &&
            load_u64(a + data) == STORED_STUDY_FLAGS && load_u64(b + data) == STORED_STUDY_FLAGS &&
            load_u64(a + data + 8) == base_a + data + STORED_STUDY_HEADER_SIZE &&
            load_u64(b + data + 8) == base_b + data + STORED_STUDY_HEADER_SIZE) {
            ranges.push_back({data + STORED_STUDY_HEADER_SIZE, data + h.size});
        }
        at = data + h.size;
    }
    return ranges;
}

// The in-region offset of the address in the 8 bytes at `pos`, or -1.
int64_t address_word(const uint8_t* region, uint64_t n, uint64_t pos) {
    if (pos + 8 > n) return -1;
    const uint64_t v = load_u64(region + pos);
    const auto base = reinterpret_cast<uintptr_t>(region);
    if (v < base || v - base >= n) return -1;
    return static_cast<int64_t>(v - base);
}

void check_builds_repeat(const uint8_t* a, const uint8_t* b, uint64_t n) {
    if (std::memcmp(a, b, n) == 0) return;
    const std::vector<Range> study = study_data_ranges(a, b, n);
    size_t next_study = 0;
    uint64_t pos = 0;
    while (pos < n) {
        if (a[pos] == b[pos]) {
            ++pos;
            continue;
        }
        while (next_study < study.size() && study[next_study].end <= pos) ++next_study;
        if (next_study < study.size() && study[next_study].begin <= pos) {
            pos = study[next_study].end;
            continue;
        }
        // Any byte of an address word may be the first that differs.
        bool covered = false;
        for (uint64_t back = 0; back < 8 && back <= pos; ++back) {
            const uint64_t start = pos - back;
            const int64_t in_a = address_word(a, n, start);
            if (in_a >= 0 && in_a == address_word(b, n, start)) {
                pos = start + 8;
                covered = true;
                break;
            }
        }
        if (!covered) {
            std::fprintf(stderr, "builds differ at offset %llu of %llu: %02x / %02x\n",
                         static_cast<unsigned long long>(pos), static_cast<unsigned long long>(n), a[pos], b[pos]);
            finding("the two heap builds differ outside address words and study data");
        }
    }
}

// ---- the child's part ------------------------------------------------------------

struct BuildContext {
    void* first = nullptr;
};

// mkbin's builder, and after the second heap build the comparison of the
// two, before the writer scrambles the first.
void build_rules(void* region, BuildPass pass, void* context) {
    build_rules_image(region, pass, nullptr);
    auto* ctx = static_cast<BuildContext*>(context);
    if (pass == BuildPass::first) ctx->first = region;
    if (pass == BuildPass::second) {
        const uint64_t n = brp_get_region_size(region);
        FUZZ_CHECK(ctx->first != nullptr && brp_get_region_size(ctx->first) == n);
        check_builds_repeat(static_cast<const uint8_t*>(ctx->first), static_cast<const uint8_t*>(region), n);
    }
}

// True when ".rules.raw" was written, as the child's exit status 0 says.
bool child_part() {
    forget_process_lists();
    BuildContext ctx;
    const bool written =
        fuzz_step_passes([&] { build_image_file(kRulesImageSteps, RULES_RAW, build_rules, &ctx); });
    forget_process_lists();
    return written;
}

// ---- the parent's part and the published image --------------------------------------

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// True when the image passed and ".rules" was published.
bool parent_part() {
    std::unique_ptr<void, FreeDeleter> image(brp_restore_dump(RULES_RAW, ORVO_SCRAMBLE_KEY));
    if (!image) finding("the binfile that the build wrote does not restore");
    const bool passed = fuzz_step_passed(test_restore_data(image.get(), image.get()));
    image.reset();
    if (!passed) return false;
    FUZZ_CHECK(std::rename(RULES_RAW, RULES_FINAL) == 0);
    return true;
}

// mkdump and then `test`, each as in a process of its own.
void test_published() {
    if (brp_create_mmap_dump(RULES_FINAL, kDumpfile) != 0) finding("mkdump fails on a published image");
    forget_process_lists();
    brp_release_cb release = nullptr;
    void* mapped = brp_restore_mmap_dump(kDumpfile, &release);
    if (mapped == nullptr || release == nullptr) finding("the dumpfile of a published image does not map");
    if (!fuzz_step_passed(test_restore_data(mapped, nullptr))) finding("`test` rejects the dumpfile of a published image");
    release(mapped);
    forget_process_lists();
    // For whoever replays an input: how far it went.
    static const bool verbose = std::getenv("ORVO_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fputs("published, and its dumpfile passed the test\n", stderr);
}

// ---- the working directory ------------------------------------------------------------

// Lays the input's files out in the working directory and removes every
// other file there, so that nothing of an earlier input is read. Files
// that stay are rewritten in place.
void lay_out(const std::vector<mkbin_input::File>& files) {
    std::set<std::string> wanted;
    for (const auto& f : files) wanted.insert(f.name);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), ::closedir);
    FUZZ_CHECK(dir != nullptr);
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || wanted.count(name) != 0) continue;
        FUZZ_CHECK(::unlink(name.c_str()) == 0);
    }
    dir.reset();
    for (const auto& f : files) {
        (void)fuzz_write_file(f.name.c_str(), reinterpret_cast<const uint8_t*>(f.content.data()), f.content.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool in_scratch = [] {
        FUZZ_CHECK(::chdir(fuzz_scratch_dir().c_str()) == 0);
        return true;
    }();
    (void)in_scratch;

    lay_out(mkbin_input::parse(data, size));
    const int free_fd = fuzz_lowest_free_fd();

    if (child_part() && parent_part()) test_published();
    forget_process_lists();

    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    return 0;
}
