// The region allocator: a next-fit allocator with lazy merging that keeps
// all of its bookkeeping inside a caller-supplied block. The block's base
// address is the region's handle and comes first in every call.
#ifndef ORVO_REGION_ALLOC_H
#define ORVO_REGION_ALLOC_H

#include <stdint.h>

#include "region.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initialisation. 0 on success, -1 if size is 67 or less. An initialised
// region (a restored image, say) is left as it is.
int brp_malloc_init2(void* region, uint64_t size);
int brp_malloc_init3(void* region, uint64_t size, const char* alg_name);
// The algorithm of an initialised region, else -1.
int brp_get_alloc_alg(void* region);

void* brp_malloc(void* region, uint64_t size);
void* brp_calloc(void* region, int32_t count, int32_t size);
void* brp_realloc(void* region, void* data, uint64_t size);
void brp_free(void* region, void* data);
void brp_free_null(void* region, void* data);
void* brp_realloc_null(void* region, void* data, uint64_t size);

// Inspection.
void* brp_get_next_region_info(void* region, void* data, brp_chunk_header** out_header);
void brp_return_allocation_picture(void* region, char* buffer, uint64_t buffer_size);
void brp_return_allocation_stdout(void* region);
brp_chunk_header* brp_get_next_elem(void* region);
uint64_t brp_get_free(void* region);
uint64_t brp_get_inuse(void* region);
uint64_t brp_get_region_size(void* region);

// Pointers table: numbered root slots that survive a dump and restore.
int brp_make_pointers_table(void* region, uint64_t slots);
void* brp_get_pointer_with_number(void* region, uint64_t n);
void brp_set_pointer_to_number(void* region, uint64_t n, void* pointer);

// Bytes a fresh region needs to satisfy every request made so far.
uint64_t brp_summary_allocation_size(void* region);
void* brp_get_storage_ptr(void* region);

char* brp_strdup(void* region, const char* s);
char* brp_strndup(void* region, const char* s, uint64_t n);
void* brp_dup(void* region, const void* data, uint64_t length);

// Algorithm-0 layer behind each public operation.
void* brp_malloc_1(void* region, uint64_t size);
void brp_free_1(void* region, void* data);
void* brp_realloc_1(void* region, void* data, uint64_t size);
void* brp_calloc_1(void* region, int32_t count, int32_t size);
void brp_free_null_1(void* region, void* data);
void* brp_realloc_null_1(void* region, void* data, uint64_t size);
void* brp_get_next_region_info_1(void* region, void* data, brp_chunk_header** out_header);
void brp_return_allocation_picture_1(void* region, char* buffer, uint64_t buffer_size);
brp_chunk_header* brp_get_next_elem_1(void* region);
uint64_t brp_get_free_1(void* region);
uint64_t brp_get_inuse_1(void* region);
int brp_make_pointers_table_1(void* region, uint64_t slots);
void* brp_get_pointer_with_number_1(void* region, uint64_t n);
void brp_set_pointer_to_number_1(void* region, uint64_t n, void* pointer);
uint64_t brp_get_region_size_1(void* region);

// Steps reused by other operations; with_lock says whether to call the
// lock and unlock hooks (off when called from inside another operation).
void* brp_malloc_internal(void* region, uint64_t size, int with_lock);
void brp_free_internal(void* region, void* data, int with_lock);
void* brp_calloc_internal(void* region, int32_t count, int32_t size, int with_lock);
void brp_free_null_internal(void* region, void* data, int with_lock);
void* brp_get_next_region_info_internal(void* region, void* data, brp_chunk_header** out_header,
                                        int with_lock);

// Chunk-level steps.
int brp_malloc_init_1(void* region, uint64_t size, uint32_t alg);
void brp_zero_mem(void* dst, uint64_t n);
void brp_mem_cpy(void* dst, const void* src, uint64_t n);
void brp_set_sign(brp_chunk_header* h);
void brp_set_used(brp_chunk_header* h);
void brp_set_free(brp_chunk_header* h);
int brp_set_is_sign(const brp_chunk_header* h);
// 0: a chunk follows; 1: the end (or only a short tail) follows; 2: the
// chunk reaches the region end.
int brp_is_end_chank(void* region, const brp_chunk_header* h);
brp_chunk_header* brp_find_next_elem(void* region, brp_chunk_header* h);
int brp_try_concat_next(void* region, brp_chunk_header* h);

// Concurrency hooks, called on entry and on every exit of a public
// operation. Regions are for one thread at a time, so both are empty.
void lock(void* region);
void unlock(void* region);

#ifdef __cplusplus
}
#endif

#endif
