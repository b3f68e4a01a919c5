// Region allocator: next-fit search with lazy merging of free chunks.
//
// A region is a caller-supplied block: a 56-byte header, then chunks of an
// 11-byte header and their data tiling the block. Nothing is aligned, so
// every header is reached through the packed layouts of region.h.

#include "region_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unaligned.h"

namespace {

brp_region_header* header_of(void* region) { return static_cast<brp_region_header*>(region); }

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

brp_chunk_header* chunk_at(uintptr_t a) { return reinterpret_cast<brp_chunk_header*>(a); }

brp_chunk_header* first_chunk(void* region) { return chunk_at(addr(region) + BRP_REGION_HEADER_SIZE); }

uint8_t* data_of(brp_chunk_header* h) { return reinterpret_cast<uint8_t*>(h) + BRP_CHUNK_HEADER_SIZE; }

brp_chunk_header* header_from_data(void* data) { return chunk_at(addr(data) - BRP_CHUNK_HEADER_SIZE); }

// The last walk that found nothing. A failed walk passes every chunk and
// merges every run of free chunks on its way, so until a chunk or the rover
// changes, any request at least as large would walk the same way, find
// nothing and change nothing: it is answered at once. Any allocation, free
// or initialisation forgets it; the header fields are compared as well, so
// that another region at the same address is never taken for this one.
struct failed_walk {
    // Null means that no failure is remembered.
    const void* region = nullptr;
    const brp_chunk_header* rover = nullptr;
    uint64_t region_size = 0;
    // The request that failed. Only requests of this size or more may be answered from the memo,
    // since a smaller one might still fit somewhere.
    uint64_t size = 0;
    uint64_t requested_total = 0;
    uint64_t request_count = 0;
};
// Per thread: a region is used by one thread at a time, and no thread may
// see another's memo.
thread_local failed_walk g_failed_walk;

// Clearing the region alone is enough: the other fields go stale, but they count only when the
// region matches.
void forget_failed_walk() { g_failed_walk.region = nullptr; }

// Calls the lock hooks for one public operation, on every way out.
class RegionLock {
public:
    // The choice is kept in on_ so that the destructor mirrors the constructor. An operation that
    // already holds the guard calls the internal functions with with_lock 0, which keeps the hooks
    // to one pair per operation.
    RegionLock(void* region, int with_lock) : region_(region), on_(with_lock != 0) {
        if (on_) lock(region_);
    }
    ~RegionLock() {
        if (on_) unlock(region_);
    }
    // A copy would call unlock a second time for the same lock.
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;

private:
    void* region_;
    bool on_;
};

// The algorithm test in front of every public operation.
bool usable(void* region, const char* short_name) {
    // A region without the init mark reports -1 as its algorithm, so this one comparison turns
    // away uninitialised regions too.
    if (brp_get_alloc_alg(region) == static_cast<int>(BRP_ALG_SBRK)) return true;
    std::fprintf(stderr, "%s was used without init of array\n", short_name);
    return false;
}

// The three bad-pointer tests shared by free and the resizes. Writes the
// finding's message and answers false for a pointer that must not be used.
bool valid_block(void* region, void* data) {
    brp_chunk_header* h = header_from_data(data);
    // The address is tested before the sign is read, so that a header lying below the first chunk
    // is never dereferenced.
    if (addr(h) < addr(first_chunk(region))) {
        std::fprintf(stderr, "%p corrupted, out of storage\n", data);
        return false;
    }
    if (!brp_set_is_sign(h)) {
        std::fprintf(stderr, "%p is garbage\n", data);
        return false;
    }
    if (h->status == BRP_STATUS_FREE) {
        std::fprintf(stderr, "%p is freed earlier\n", data);
        return false;
    }
    return true;
}

void write_chunk(brp_chunk_header* h, uint64_t size, uint8_t status) {
    brp_set_sign(h);
    h->size = size;
    h->status = status;
}

// Signed 32-bit product widened to 64 bits, wrapping as the 32-bit
// arithmetic of the interface does (a negative product becomes a request
// that cannot fit).
uint64_t calloc_request(int32_t count, int32_t size) {
    // The multiplication is unsigned because signed overflow is undefined. For example, 2 times
    // 0x40000000 gives 0x80000000, which reads back as -2^31 and widens to 2^64 - 2^31, more than
    // any region has room for.
    const uint32_t wrapped = static_cast<uint32_t>(count) * static_cast<uint32_t>(size);
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(wrapped)));
}

}  // namespace

extern "C" {

// Both hooks are empty here: the guards mark where a lock would be held but exclude nobody, so the
// rule of one thread at a time per region rests on the callers.
void lock(void*) {}
void unlock(void*) {}

// ---- byte and header work -------------------------------------------------

void brp_zero_mem(void* dst, uint64_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    // The 8-byte stores go through the unaligned helper because block addresses have no alignment.
    // For 19 bytes this makes two wide stores and leaves three single bytes to the next loop.
    for (; n >= 8; n -= 8, d += 8) orvo_store_u64(d, 0);
    for (; n > 0; --n) *d++ = 0;
}

// Copies upwards, so the blocks must not overlap: a destination starting inside the source would
// overwrite bytes that are still to be read.
void brp_mem_cpy(void* dst, const void* src, uint64_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (; n >= 8; n -= 8, d += 8, s += 8) orvo_store_u64(d, orvo_load_u64(s));
    for (; n > 0; --n) *d++ = *s++;
}

void brp_set_sign(brp_chunk_header* h) {
    h->sign[0] = BRP_SIGN_0;
    h->sign[1] = BRP_SIGN_1;
}

void brp_set_used(brp_chunk_header* h) { h->status = BRP_STATUS_USED; }

void brp_set_free(brp_chunk_header* h) { h->status = BRP_STATUS_FREE; }

// These two bytes are how a walk tells a chunk header from leftover bytes, so whatever creates a
// chunk has to write them.
int brp_set_is_sign(const brp_chunk_header* h) {
    return h->sign[0] == BRP_SIGN_0 && h->sign[1] == BRP_SIGN_1;
}

// ---- walking --------------------------------------------------------------

int brp_is_end_chank(void* region, const brp_chunk_header* h) {
    // Answers 0 when another chunk follows, otherwise 1 or 2. The last chunk usually ends exactly
    // at the region's end and then yields 2, the same answer as a size that leads outside, so
    // callers may only compare the result with 0.
    const uintptr_t start = addr(region);
    const uintptr_t end = start + header_of(region)->region_size;
    if (addr(h) == end) return 1;
    // Unsigned arithmetic: a corrupt size must not make pointer arithmetic
    // undefined; it is caught by the range test instead.
    const uintptr_t next = addr(h) + BRP_CHUNK_HEADER_SIZE + h->size;
    if (next >= end || next < start || next < addr(h)) return 2;
    // A tail of 11 bytes or fewer cannot hold a header and a data byte. The splitting code leaves
    // no such chunk behind, so the chain ends here.
    if (end - next <= BRP_CHUNK_HEADER_SIZE) return 1;
    if (!brp_set_is_sign(chunk_at(next))) return 1;
    return 0;
}

brp_chunk_header* brp_find_next_elem(void* region, brp_chunk_header* h) {
    // The chain is treated as a ring: after the last chunk comes the first again. A loop over it
    // must therefore remember where it started.
    if (brp_is_end_chank(region, h) == 0) return chunk_at(addr(h) + BRP_CHUNK_HEADER_SIZE + h->size);
    return first_chunk(region);
}

// Grows a free chunk over the run of free chunks right behind it and answers 1 if it took in at
// least one. Chunks before it are not looked at, so a free predecessor is merged only when a walk
// reaches that one.
int brp_try_concat_next(void* region, brp_chunk_header* h) {
    if (h->status != BRP_STATUS_FREE) return 0;
    brp_region_header* rh = header_of(region);
    int absorbed = 0;
    brp_chunk_header* last = h;
    while (brp_is_end_chank(region, last) == 0) {
        brp_chunk_header* next = chunk_at(addr(last) + BRP_CHUNK_HEADER_SIZE + last->size);
        if (next->status != BRP_STATUS_FREE) break;
        // The absorbed header becomes usable data: free chunks of 20 and 30 bytes make one of 20 +
        // 30 + 11 = 61. The walk goes on from `last`, whose own size field is still intact.
        h->size = h->size + next->size + BRP_CHUNK_HEADER_SIZE;
        // The absorbed header stays in memory, sign and all; a rover left on
        // it would hand out memory inside this free chunk, so it moves here.
        if (rh->rover == next) rh->rover = h;
        absorbed = 1;
        forget_failed_walk();
        last = next;
    }
    return absorbed;
}

// ---- initialisation -------------------------------------------------------

int brp_malloc_init_1(void* region, uint64_t size, uint32_t alg) {
    // The block must be larger than both headers together, which leaves at least one byte of room;
    // the first allocation subtracts this offset without a further test.
    if (size <= BRP_FIRST_DATA_OFFSET) return -1;
    forget_failed_walk();
    brp_region_header* rh = header_of(region);
    // A block that already bears the mark is left as it is, chunks and recorded size included, and
    // this counts as success. The mark is read before anything is written, so the block's memory
    // must be readable on entry.
    if (rh->init_mark == BRP_INIT_MARK) return 0;
    // Clearing the whole block also removes old sign bytes, which brp_is_end_chank could otherwise
    // mistake for a chunk header.
    brp_zero_mem(region, size);
    rh->region_size = size;
    // A null rover means that no chunk exists yet; the first allocation lays out the chain.
    rh->rover = nullptr;
    rh->alloc_alg = alg;
    rh->init_mark = BRP_INIT_MARK;
    rh->pointers_table = nullptr;
    rh->pointers_table_slots = 0;
    rh->requested_total = 0;
    rh->request_count = 0;
    return 0;
}

int brp_malloc_init2(void* region, uint64_t size) { return brp_malloc_init_1(region, size, BRP_ALG_SBRK); }

int brp_malloc_init3(void* region, uint64_t size, const char* alg_name) {
    // "SBRK" is the only algorithm, so every name selects it.
    (void)alg_name;
    return brp_malloc_init_1(region, size, BRP_ALG_SBRK);
}

int brp_get_alloc_alg(void* region) {
    const brp_region_header* rh = header_of(region);
    if (rh->init_mark != BRP_INIT_MARK) return -1;
    return static_cast<int>(rh->alloc_alg);
}

void* brp_get_storage_ptr(void* region) { return region; }

// ---- allocation -----------------------------------------------------------

void* brp_malloc_internal(void* region, uint64_t size, int with_lock) {
    // The search starts at the rover, goes round the ring once and takes the first free chunk that
    // is large enough, merging free neighbours only where a chunk is too small. The rover then
    // moves behind the chunk handed out, so the next search starts there.
    RegionLock guard(region, with_lock);
    brp_region_header* rh = header_of(region);
    const failed_walk& f = g_failed_walk;
    const bool known_to_fail = f.region == region && f.rover == rh->rover && f.region_size == rh->region_size &&
                               f.requested_total == rh->requested_total && f.request_count == rh->request_count &&
                               size >= f.size;
    // The counters move before the outcome is known, so they record what was asked for, failed
    // requests included, and freeing never lowers them.
    rh->requested_total = rh->requested_total + size;
    rh->request_count = rh->request_count + 1;
    if (known_to_fail) {
        // The memo follows the counters that this request has just moved; without that, the next
        // hopeless request would no longer match and would walk the whole chain again.
        g_failed_walk.requested_total = rh->requested_total;
        g_failed_walk.request_count = rh->request_count;
        return nullptr;
    }
    forget_failed_walk();

    if (rh->rover == nullptr) {
        // In a region of 1000 bytes the room is 1000 - 67 = 933. A first request of 100 makes a
        // used chunk of 100 and, at offset 167, a free one of 933 - 100 - 11 = 822. A request
        // beyond the room leaves the rover null, so the next one starts here again.
        const uint64_t room = rh->region_size - BRP_FIRST_DATA_OFFSET;
        if (size > room) return nullptr;
        brp_chunk_header* first = first_chunk(region);
        write_chunk(first, size, BRP_STATUS_USED);
        if (room - size > BRP_CHUNK_HEADER_SIZE) {
            brp_chunk_header* rest = chunk_at(addr(region) + BRP_FIRST_DATA_OFFSET + size);
            write_chunk(rest, room - size - BRP_CHUNK_HEADER_SIZE, BRP_STATUS_FREE);
            rh->rover = rest;
        } else {
            // At most 11 bytes are left: too few for a chunk, they stay a tail.
            rh->rover = first;
        }
        return data_of(first);
    }

    brp_chunk_header* cur;
    // A rover that no longer points at a signed header is given up for the first chunk; if that
    // one is unsigned too, there is no chain to walk.
    if (brp_set_is_sign(rh->rover)) {
        cur = rh->rover;
    } else if (brp_set_is_sign(first_chunk(region))) {
        cur = first_chunk(region);
    } else {
        return nullptr;
    }
    brp_chunk_header* stop = cur;
    // A well-formed chain brings the walk back to the stop mark; the bound
    // only keeps a damaged region from looping for ever.
    const uint64_t max_steps = rh->region_size / BRP_CHUNK_HEADER_SIZE + 2;
    uint64_t steps = 0;

    for (;;) {
        if (cur->status == BRP_STATUS_FREE) {
            if (cur->size == size) {
                brp_set_used(cur);
                rh->rover = brp_find_next_elem(region, cur);
                return data_of(cur);
            }
            if (cur->size > size) {
                // Splitting needs room for a header and at least one byte. A free chunk of 120
                // serving 100 leaves 20, which becomes a chunk of 9; one of 110 leaves only 10 and
                // is handed out whole, so a block's recorded size may exceed its request by up to
                // 11.
                if (cur->size - size > BRP_CHUNK_HEADER_SIZE) {
                    brp_chunk_header* rest = chunk_at(addr(data_of(cur)) + size);
                    // The remainder's size is taken from the old size of the chunk, so this must
                    // come before that size is cut down on the next line.
                    write_chunk(rest, cur->size - size - BRP_CHUNK_HEADER_SIZE, BRP_STATUS_FREE);
                    cur->size = size;
                }
                brp_set_used(cur);
                rh->rover = brp_find_next_elem(region, cur);
                return data_of(cur);
            }
            if (brp_try_concat_next(region, cur)) {
                // The merge may have swallowed the chunk that served as the stop mark, and the
                // walk would then never meet it again. The grown chunk becomes the new mark and
                // gets a full round of its own.
                stop = cur;
                steps = 0;
                // Tries the same chunk again without advancing, now that it is large enough for
                // one of the branches above.
                if (cur->size >= size) continue;
            }
        }
        cur = brp_find_next_elem(region, cur);
        if (cur == stop) {
            // Recorded only after a full round. Leaving through the step bound stores nothing,
            // since that walk did not prove that every chunk is too small.
            g_failed_walk = failed_walk{region, rh->rover, rh->region_size, size, rh->requested_total, rh->request_count};
            return nullptr;
        }
        if (++steps > max_steps) return nullptr;
    }
}

void* brp_calloc_internal(void* region, int32_t count, int32_t size, int with_lock) {
    RegionLock guard(region, with_lock);
    // The request is computed once so that the allocation and the clearing agree on the wrapped
    // value. Bytes of an unsplit chunk beyond the request are not cleared.
    const uint64_t request = calloc_request(count, size);
    void* data = brp_malloc_internal(region, request, 0);
    if (data != nullptr) brp_zero_mem(data, request);
    return data;
}

void brp_free_internal(void* region, void* data, int with_lock) {
    if (data == nullptr) return;
    RegionLock guard(region, with_lock);
    if (!valid_block(region, data)) return;
    forget_failed_walk();
    // Freeing only flips the status: the data stays in memory and neighbours are not merged until
    // a later allocation walks past. A bad pointer has been reported above and changes nothing.
    brp_set_free(header_from_data(data));
}

void brp_free_null_internal(void* region, void* data, int with_lock) {
    if (data == nullptr) return;
    RegionLock guard(region, with_lock);
    // Unlike brp_free_internal, which returns after the message, this variant ends the process on
    // a bad pointer.
    if (!valid_block(region, data)) std::abort();
    brp_chunk_header* h = header_from_data(data);
    forget_failed_walk();
    // Clears by the chunk's recorded size rather than the requested one, so the spare bytes of an
    // unsplit chunk are wiped too. The size has to be read while the block is still marked used,
    // before a merge can change it.
    brp_zero_mem(data, h->size);
    brp_set_free(h);
}

void* brp_malloc_1(void* region, uint64_t size) { return brp_malloc_internal(region, size, 1); }

void* brp_calloc_1(void* region, int32_t count, int32_t size) {
    return brp_calloc_internal(region, count, size, 1);
}

void brp_free_1(void* region, void* data) { brp_free_internal(region, data, 1); }

void brp_free_null_1(void* region, void* data) { brp_free_null_internal(region, data, 1); }

// Even a shrinking request needs room for the old and the new block at once. When the new one
// cannot be had, null is returned and the old block stays valid and owned by the caller.
void* brp_realloc_1(void* region, void* data, uint64_t size) {
    RegionLock guard(region, 1);
    if (data == nullptr) return brp_malloc_internal(region, size, 0);
    if (!valid_block(region, data)) return nullptr;
    // The new block is taken before the old one is freed, so they never
    // overlap and the block always moves.
    void* moved = brp_malloc_internal(region, size, 0);
    if (moved == nullptr) return nullptr;
    const uint64_t old_size = header_from_data(data)->size;
    // Copies the smaller of the two sizes: from a chunk of 100 bytes, a request for 40 takes 40
    // and a request for 300 takes 100, leaving the other 200 bytes as they were in memory.
    brp_mem_cpy(moved, data, size < old_size ? size : old_size);
    brp_free_internal(region, data, 0);
    return moved;
}

// Differs from brp_realloc_1 in that the new block starts out zeroed, so growth reads as zeros,
// and the old block is wiped when it is released.
void* brp_realloc_null_1(void* region, void* data, uint64_t size) {
    RegionLock guard(region, 1);
    const int32_t request = static_cast<int32_t>(size);
    if (data == nullptr) return brp_calloc_internal(region, 1, request, 0);
    if (!valid_block(region, data)) return nullptr;
    void* moved = brp_calloc_internal(region, 1, request, 0);
    if (moved == nullptr) return nullptr;
    const uint64_t old_size = header_from_data(data)->size;
    brp_mem_cpy(moved, data, size < old_size ? size : old_size);
    brp_free_null_internal(region, data, 0);
    return moved;
}

// The plain names test the region first and then call their _1 forms, which take the lock. The _1
// allocation calls make no such test, so their callers must know that the region is initialised.
void* brp_malloc(void* region, uint64_t size) {
    if (!usable(region, "malloc")) return nullptr;
    return brp_malloc_1(region, size);
}

void* brp_calloc(void* region, int32_t count, int32_t size) {
    if (!usable(region, "calloc")) return nullptr;
    return brp_calloc_1(region, count, size);
}

void* brp_realloc(void* region, void* data, uint64_t size) {
    if (!usable(region, "realloc")) return nullptr;
    return brp_realloc_1(region, data, size);
}

void brp_free(void* region, void* data) {
    if (!usable(region, "free")) return;
    brp_free_1(region, data);
}

void brp_free_null(void* region, void* data) {
    if (!usable(region, "free_null")) return;
    brp_free_null_1(region, data);
}

void* brp_realloc_null(void* region, void* data, uint64_t size) {
    if (!usable(region, "realloc_null")) return nullptr;
    return brp_realloc_null_1(region, data, size);
}

// ---- copies ---------------------------------------------------------------

char* brp_strdup(void* region, const char* s) {
    const size_t len = std::strlen(s);
    // The block comes back zeroed, so copying only the characters leaves the terminator in place.
    auto* copy = static_cast<char*>(brp_calloc(region, 1, static_cast<int32_t>(len + 1)));
    if (copy != nullptr) brp_mem_cpy(copy, s, len);
    return copy;
}

char* brp_strndup(void* region, const char* s, uint64_t n) {
    // Reads at most n bytes, so the source needs no terminator within them; the copy always gets
    // one.
    const size_t len = strnlen(s, n);
    auto* copy = static_cast<char*>(brp_calloc(region, 1, static_cast<int32_t>(len + 1)));
    if (copy != nullptr) brp_mem_cpy(copy, s, len);
    return copy;
}

void* brp_dup(void* region, const void* data, uint64_t length) {
    void* copy = brp_calloc(region, 1, static_cast<int32_t>(length));
    if (copy != nullptr) brp_mem_cpy(copy, data, length);
    return copy;
}

// ---- pointers table -------------------------------------------------------

int brp_make_pointers_table_1(void* region, uint64_t slots) {
    RegionLock guard(region, 1);
    brp_region_header* rh = header_of(region);
    // An existing table is kept and reported as success, even if a different number of slots is
    // asked for. The table can therefore not be resized through this call.
    if (rh->pointers_table != nullptr) return 0;
    // Eight bytes per slot, the size of a stored pointer; the zeroed block makes every slot start
    // as null.
    void* table = brp_calloc_internal(region, static_cast<int32_t>(slots), 8, 0);
    if (table == nullptr) return 1;
    rh->pointers_table = static_cast<void**>(table);
    rh->pointers_table_slots = slots;
    return 0;
}

void* brp_get_pointer_with_number_1(void* region, uint64_t n) {
    RegionLock guard(region, 1);
    const brp_region_header* rh = header_of(region);
    // A missing table and a number out of range both answer null, which a caller cannot tell from
    // a slot that was never set.
    if (rh->pointers_table == nullptr || n >= rh->pointers_table_slots) return nullptr;
    return orvo_load_ptr_at(rh->pointers_table, n);
}

void brp_set_pointer_to_number_1(void* region, uint64_t n, void* pointer) {
    RegionLock guard(region, 1);
    const brp_region_header* rh = header_of(region);
    // Without a table, or with a number beyond its slots, the call does nothing and reports
    // nothing.
    if (rh->pointers_table == nullptr || n >= rh->pointers_table_slots) return;
    orvo_store_ptr_at(rh->pointers_table, n, pointer);
}

int brp_make_pointers_table(void* region, uint64_t slots) {
    if (!usable(region, "brp_make_pointers_table")) return 1;
    return brp_make_pointers_table_1(region, slots);
}

void* brp_get_pointer_with_number(void* region, uint64_t n) {
    if (!usable(region, "brp_get_pointer_with_number")) return nullptr;
    return brp_get_pointer_with_number_1(region, n);
}

void brp_set_pointer_to_number(void* region, uint64_t n, void* pointer) {
    if (!usable(region, "brp_set_pointer_to_number")) return;
    brp_set_pointer_to_number_1(region, n, pointer);
}

// ---- accounting and inspection ---------------------------------------------

uint64_t brp_summary_allocation_size(void* region) {
    const brp_region_header* rh = header_of(region);
    // Estimates the region size that the requests so far would need if nothing were reused; the
    // extra chunk header allows for a free remainder at the end. Requests of 100 and 50 give 150 +
    // 11 * 3 + 56 = 239.
    return rh->requested_total + BRP_CHUNK_HEADER_SIZE * (rh->request_count + 1) + BRP_REGION_HEADER_SIZE;
}

uint64_t brp_get_region_size_1(void* region) {
    RegionLock guard(region, 1);
    const brp_region_header* rh = header_of(region);
    // This form tests the mark itself, so it answers 0 for an uninitialised region even when
    // called directly, though without the message.
    return rh->init_mark == BRP_INIT_MARK ? rh->region_size : 0;
}

uint64_t brp_get_region_size(void* region) {
    if (!usable(region, "brp_get_region_size")) return 0;
    return brp_get_region_size_1(region);
}

brp_chunk_header* brp_get_next_elem_1(void* region) {
    RegionLock guard(region, 1);
    // Where the next search will start; null until the first allocation has succeeded.
    return header_of(region)->rover;
}

brp_chunk_header* brp_get_next_elem(void* region) {
    if (!usable(region, "brp_get_next_elem")) return nullptr;
    return brp_get_next_elem_1(region);
}

// Steps through the chunks by data address: null asks for the first, and any other address for the
// one behind it. After the last chunk the first comes again, so the caller must compare with its
// starting point to end a loop.
void* brp_get_next_region_info_internal(void* region, void* data, brp_chunk_header** out_header,
                                        int with_lock) {
    RegionLock guard(region, with_lock);
    brp_chunk_header* found = nullptr;
    if (data == nullptr) {
        if (brp_set_is_sign(first_chunk(region))) found = first_chunk(region);
    } else {
        brp_chunk_header* h = header_from_data(data);
        if (addr(h) >= addr(first_chunk(region)) && brp_set_is_sign(h)) found = brp_find_next_elem(region, h);
    }
    if (found == nullptr) {
        // Callers tell the failure by this address value as well as by null.
        if (out_header != nullptr) *out_header = reinterpret_cast<brp_chunk_header*>(uintptr_t{1});
        return nullptr;
    }
    if (out_header != nullptr) *out_header = found;
    return data_of(found);
}

void* brp_get_next_region_info_1(void* region, void* data, brp_chunk_header** out_header) {
    return brp_get_next_region_info_internal(region, data, out_header, 1);
}

void* brp_get_next_region_info(void* region, void* data, brp_chunk_header** out_header) {
    // On this path `out_header` is left unwritten, so only the null return tells of the failure.
    if (!usable(region, "brp_get_next_region_info")) return nullptr;
    return brp_get_next_region_info_1(region, data, out_header);
}

namespace {

// Sums the sizes of the chunks with the given status, in address order.
uint64_t sum_status(void* region, uint8_t status) {
    uint64_t total = 0;
    brp_chunk_header* h = first_chunk(region);
    for (;;) {
        if (h->status == status) total += h->size;
        // Stops at the chain's end instead of using brp_find_next_elem, which would wrap round to
        // the first chunk. Before the first allocation the cleared header has size 0, so the free
        // and the used sum are both 0 although the region has room.
        if (brp_is_end_chank(region, h) != 0) break;
        h = chunk_at(addr(h) + BRP_CHUNK_HEADER_SIZE + h->size);
    }
    return total;
}

}  // namespace

uint64_t brp_get_free_1(void* region) {
    RegionLock guard(region, 1);
    // The sum leaves out chunk headers and may be spread over many chunks, so a single request of
    // this size can still fail.
    return sum_status(region, BRP_STATUS_FREE);
}

uint64_t brp_get_inuse_1(void* region) {
    RegionLock guard(region, 1);
    return sum_status(region, BRP_STATUS_USED);
}

uint64_t brp_get_free(void* region) {
    if (!usable(region, "brp_get_free")) return 0;
    return brp_get_free_1(region);
}

uint64_t brp_get_inuse(void* region) {
    if (!usable(region, "brp_get_inuse")) return 0;
    return brp_get_inuse_1(region);
}

void brp_return_allocation_picture_1(void* region, char* buffer, uint64_t buffer_size) {
    RegionLock guard(region, 1);
    brp_chunk_header* first = first_chunk(region);
    if (!brp_set_is_sign(first)) {
        std::puts("Incorrect data");
        return;
    }
    if (buffer_size < 2) {
        if (buffer_size == 1) buffer[0] = '\0';
        return;
    }
    uint64_t n = 0;
    brp_chunk_header* h = first;
    do {
        // One status character per chunk, in address order. The test follows the write and stops
        // at two below the buffer size: a buffer of 10 takes at most 8 characters and the
        // terminator, and one of 2 takes a single character and its terminator.
        buffer[n++] = static_cast<char>(h->status);
        if (n >= buffer_size - 2) break;
        h = brp_find_next_elem(region, h);
    } while (h != first);
    buffer[n] = '\0';
}

void brp_return_allocation_picture(void* region, char* buffer, uint64_t buffer_size) {
    if (!usable(region, "brp_return_allocation_picture")) return;
    brp_return_allocation_picture_1(region, buffer, buffer_size);
}

void brp_return_allocation_stdout(void* region) {
    if (!usable(region, "brp_return_allocation_stdout")) return;
    // There is no _1 form of this call, so it takes the lock itself.
    RegionLock guard(region, 1);
    brp_chunk_header* first = first_chunk(region);
    if (!brp_set_is_sign(first)) {
        std::puts("Incorrect data");
        return;
    }
    uint64_t sizes = 0;
    // Starts with the region header; each chunk then adds its data and its own header. For chunks
    // of 100 and 822 bytes the totals are SIZE 922 and DIRTY 56 + 922 + 22 = 1000, the whole
    // region. A smaller DIRTY means that a tail or a break in the chain was not reached.
    uint64_t dirty = BRP_REGION_HEADER_SIZE;
    int number = 0;
    brp_chunk_header* h = first;
    do {
        std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", ++number, h->status,
                    static_cast<unsigned long>(h->size), static_cast<unsigned long>(BRP_REGION_HEADER_SIZE),
                    static_cast<unsigned long>(BRP_CHUNK_HEADER_SIZE));
        sizes += h->size;
        dirty += h->size + BRP_CHUNK_HEADER_SIZE;
        h = brp_find_next_elem(region, h);
    } while (h != first);
    std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(sizes), static_cast<unsigned long>(dirty));
}

}  // extern "C"
