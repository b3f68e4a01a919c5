// The tool's commands; each answers the process exit status.
#ifndef ORVO_COMMANDS_H
#define ORVO_COMMANDS_H

#include "build.h"

int mk_binfile(void);
int mk_mmap_dumpfile(const char* binfile, const char* dumpfile);
int test_mmap_dumpfile(const char* dumpfile, int quick);
// Whether qtest and test refuse a mapped dumpfile's image before following
// it: the runtime's bounds walk fails, or a text that only the image test
// reads lies outside the image.
bool dumpfile_image_damaged(void* image);
int rules_whitelist_dumpfile(const char* path);
int mk_host_binfiles(const char* rules_file);
void print_help(const char* program);
int run_command(int argc, char** argv);

#endif
