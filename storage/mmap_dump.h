// Image files: the dumpfile writer and reader (layout in dumpfile.h).
#ifndef ORVO_MMAP_DUMP_H
#define ORVO_MMAP_DUMP_H

#include <stdint.h>
#include <sys/stat.h>

#include "dumpfile.h"
#include "dumper.h"

#ifdef __cplusplus
extern "C" {
#endif

// Turns a binfile into a dumpfile: restores it straight into a shared
// mapping of the new file, so that its addresses are the mapping's own.
// 0 on success, -1 on any fault; the dumpfile may then remain partly
// written, so callers write under a temporary name.
int brp_create_mmap_dump(const char* binfile, const char* dumpfile);

// Allocate callback of the binfile reader: creates the dumpfile named by
// `dumpfile_path` (a const char*), maps it shared, writes the header and
// answers the zeroed data area, or null after a perror-form message.
void* mmapdumpfile_calloc(uint64_t size, void* dumpfile_path);

// Unmaps a dumpfile mapping, given its data address (null: nothing).
void mmapdumpfile_free(void* data);

// Maps a dumpfile privately at the address that it records. Answers its
// region and stores the release operation through `release`, or answers
// null with nothing mapped and no descriptor left open.
void* brp_restore_mmap_dump(const char* path, brp_release_cb* release);

// brp_restore_mmap_dump that also stores, on success, the status of the
// descriptor it mapped through `opened` (may be null): which file was
// mapped, for a caller that chose it by an earlier status read.
void* brp_restore_mmap_dump_st(const char* path, brp_release_cb* release, struct stat* opened);

#ifdef __cplusplus
}
#endif

#endif
