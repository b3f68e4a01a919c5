/* The library's own share of one hooked call, as the PHP extension makes
 * it: for trim(" x ") from one script, the parameters stored, the fast
 * parameter checks, the history and the rule chain, with the rules under
 * ROOT, whatever its verdict (the extension in log mode lets every call
 * run). scripts/bench-php subtracts it from the extension's cost per call.
 *
 *   ext_call_library ROOT SCRIPT CALLS     prints nanoseconds per call */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "check_result.h"
#include "orvo.h"

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: ext_call_library ROOT SCRIPT CALLS\n");
        return 2;
    }
    const long calls = atol(argv[3]);
    if (orvo_set_root_dir(argv[1]) != 0 || orvo_make_global_copy(NULL) != ORVO_LOAD_OK) {
        fprintf(stderr, "ext_call_library: no rules under %s\n", argv[1]);
        return 1;
    }
    char cls[4] = {0};
    if (orvo_is_function_hooked("trim", cls) == NULL) {
        fprintf(stderr, "ext_call_library: trim is not hooked by these rules\n");
        return 1;
    }
    orvo_set_cur_php_fname(argv[2], NULL, 1);
    orvo_queue_buffer_init(0);
    orvo_check_result r;
    const double start = now_ns();
    for (long i = 0; i < calls; ++i) {
        orvo_free_func_params_new();
        orvo_add_func_param_new(" x ", 3);
        char letter = cls[0];
        orvo_reset_logger_rce();
        orvo_param_check(&letter, NULL, orvo_get_params_flags(cls));
        orvo_queue_buffer_add(letter);
        orvo_check_chain(NULL, &r, 0, "trim", orvo_queue_buffer_string(), orvo_queue_buffer_string_len(), 0, 0);
    }
    const double per_call = (now_ns() - start) / (double)calls;
    orvo_free_global_copy();
    printf("%.1f\n", per_call);
    return 0;
}
