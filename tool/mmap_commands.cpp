// mkdump, qtest and test: publish a binfile as a dumpfile, and map a
// dumpfile to check it.
//
// mkdump writes "<dumpfile>.tmp" and renames it into place only when it is
// complete, so readers of an older dumpfile, and the older file itself,
// never see a partial one. A failed run removes the temporary file.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "commands.h"
#include "fault.h"
#include "image_bounds.h"
#include "rule_set/rule_set_internal.h"
#include "messages.h"
#include "mmap_dump.h"
#include "rce_pattern.h"

namespace {

// Size of the temporary name's buffer, terminator included.
constexpr size_t kPathBufSize = 4096;

// Both names exist and are one file (the same inode, whatever the path).
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Test builds only: the writer's allocate callback, ended by a kill once
// the temporary file is created, sized and mapped and before a byte of the
// image is in it.
void* calloc_then_die(uint64_t size, void* path) {
    void* data = mmapdumpfile_calloc(size, path);
    fault_point("mkdump-mid-write");
    return data;
}

int create_dump(const char* binfile, const char* tmpfile) {
    if (fault_wanted("mkdump-mid-write")) {
        (void)brp_restore_dump_ex(binfile, ORVO_SCRAMBLE_KEY, calloc_then_die, const_cast<char*>(tmpfile),
                                  mmapdumpfile_free);
        return -1;
    }
    return brp_create_mmap_dump(binfile, tmpfile);
}

int fail_line() {
    std::puts("fail");
    return 1;
}

}  // namespace

// The runtime refuses the image (its region or pointers table does not
// hold, or its root record leads outside it), or a text that only this
// test reads (of an RCE pattern, of the environment table) lies outside it. An image without a
// root record has nothing to follow; the image test answers it.
bool dumpfile_image_damaged(void* image) {
    orvo_image::span bounds{};
    void* root = nullptr;
    if (!orvo_image::region_root(image, &bounds, &root)) return true;
    if (root == nullptr) return false;
    const global_data_record* record = orvo::prepared_root(image);
    if (record == nullptr) return true;
    orvo_image::walk walk(bounds);
    // The runtime's walk vouched for every node of the list and its end.
    for (const rce_pattern* p = record->rce_patterns; p != nullptr; p = p->next) {
        if (p->text != nullptr && !walk.text(p->text)) return true;
    }
    for (size_t i = 0; i < GLOBAL_ENV_TABLE_ENTRIES; ++i) {
        const char* text = nullptr;
        std::memcpy(&text, reinterpret_cast<const char*>(record->env_table) + i * sizeof text, sizeof text);
        if (text != nullptr && !walk.text(text)) return true;
    }
    return false;
}

int mk_mmap_dumpfile(const char* binfile, const char* dumpfile) {
    char tmpfile[kPathBufSize];
    const int n = std::snprintf(tmpfile, sizeof tmpfile, "%s.tmp", dumpfile);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmpfile) {
        // The line still names the file that could not be written.
        std::printf("Create %s [%s.tmp] file... ", dumpfile, dumpfile);
        std::fflush(stdout);
        errno = ENAMETOOLONG;
        std::perror("tmpfile");
        return fail_line();
    }
    std::printf("Create %s [%s] file... ", dumpfile, tmpfile);
    // The line must be out before any perror-form line of the writer.
    std::fflush(stdout);

    // Writing the temporary file in place of the binfile, or renaming over
    // it, would destroy the image the dumpfile is made from.
    for (const char* name : {static_cast<const char*>(tmpfile), dumpfile}) {
        if (same_file(binfile, name)) {
            std::fprintf(stderr, "%s and %s are one file\n", binfile, name);
            return fail_line();
        }
    }

    if (create_dump(binfile, tmpfile) != 0) {
        (void)::unlink(tmpfile);
        return fail_line();
    }
    fault_point("mkdump-written");

    // Readers run as other users; the file gets its final mode before it
    // appears under its final name.
    (void)::chmod(tmpfile, 0644);
    if (std::rename(tmpfile, dumpfile) != 0) {
        std::perror("rename(tmpfile, dumpfile)");
        (void)::unlink(tmpfile);
        return fail_line();
    }
    fault_point("mkdump-renamed");
    std::puts("done");
    return 0;
}

int test_mmap_dumpfile(const char* dumpfile, int quick) {
    std::printf("%s test mmap %s file... ", quick ? "quick" : "integrity", dumpfile);
    std::fflush(stdout);
    brp_release_cb release = nullptr;
    void* image = brp_restore_mmap_dump(dumpfile, &release);
    if (image == nullptr) {
        if (brp_last_restore_error() == BRP_RESTORE_MAP) {
            errno = brp_last_restore_errno();
            std::perror("mmap()");
        }
        return fail_line();
    }
    // A dumpfile carries no checksum: before anything follows an address
    // read from it, the runtime's own bounds walk must vouch for it, or a
    // damaged file would crash this test instead of failing it.
    if (dumpfile_image_damaged(image)) {
        release(image);
        std::puts("fail");
        std::fflush(stdout);
        raise_message(MSG_0179_DUMP_DAMAGED, dumpfile);
    }
    // Without a region, the checks that rebuild tables from the sources
    // are skipped; a difference ends the command with its own message.
    if (!quick) {
        tool_message difference = test_restore_data(image, nullptr);
        if (difference) {
            release(image);
            raise_message(std::move(difference));
        }
    }
    std::puts("success");
    release(image);
    return 0;
}
