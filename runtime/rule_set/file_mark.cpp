// What a mapped file's descriptor said at its mapping, and whether the file
// changed in place since: the loader and the database keep one for each
// mapping of the rule set, and a refresh asks.
#include <sys/stat.h>

#include "rule_set/rule_set_internal.h"

void orvo::file_mark_of(const struct stat* st, orvo_file_mark* out) {
    out->size = st->st_size;
    out->sec = st->st_mtim.tv_sec;
    out->nsec = st->st_mtim.tv_nsec;
    out->nlink = st->st_nlink;
}

int orvo::file_changed_since(int fd, const orvo_file_mark* mark) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 2;
    orvo_file_mark now;
    orvo::file_mark_of(&st, &now);
    if (now.size != mark->size || now.sec != mark->sec || now.nsec != mark->nsec) return 2;
    return now.nlink != mark->nlink ? 1 : 0;
}
