// Is an address mapped? Asked of the kernel page by page with mincore,
// which fails with ENOMEM for a page that is not mapped and never touches
// the page itself.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "orvo.h"

namespace {

// Read once; a page size is a power of two.
uint64_t g_page_size = 0;

uint64_t page_size() {
    if (g_page_size == 0) {
        long size = sysconf(_SC_PAGESIZE);
        g_page_size = size > 0 ? static_cast<uint64_t>(size) : 4096;
    }
    return g_page_size;
}

}  // namespace

// Every call asks the kernel: a remembered range of pages once seen mapped
// would go on vouching for pages unmapped since, and the caller is about to
// read through the address.
int orvo_is_valid_ptr(uint64_t address) {
    const uint64_t size = page_size();
    const uint64_t start = address & ~(size - 1);
    if (start == 0) return 0;
    const int saved_errno = errno;
    unsigned char residency = 0;
    int rc;
    do {
        rc = mincore(reinterpret_cast<void*>(start), size, &residency);
    } while (rc != 0 && errno == EAGAIN);
    errno = saved_errno;
    return rc == 0 ? 1 : 0;
}
