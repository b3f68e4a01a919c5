// The build and test passes over the rule sources.

#include "build.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "region_alloc.h"

void die(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::exit(-1);
}

void die_stdout(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::exit(-1);
}

void fill_params_list_full(const char* rce_list, const char* suspicious_list, const char* black_url_list,
                           const char* params_list, const char* rules_yaml, const char* exclude_list,
                           void* region, void* global_data) {
    // The builders of the record join here, in their fixed order, as they
    // land; until then the record stays zero.
    (void)rce_list;
    (void)suspicious_list;
    (void)black_url_list;
    (void)params_list;
    (void)rules_yaml;
    (void)exclude_list;
    (void)region;
    (void)global_data;
}

void test_restore_data(void* image, void* region) {
    (void)region;
    if (brp_get_pointer_with_number(image, 0) == nullptr) die(MSG_0140_NO_ROOT);
}
