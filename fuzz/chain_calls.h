// The checks a worker makes with loaded rules, for the fuzz targets of the
// image readers: an image that loads must also be safe to judge calls
// with. A script name and parameters, the hooked-function lookups and the
// fast parameter checks, the chain for a few functions and histories
// (plainly, through the function indexes, and with a trace that reads
// every rule's description), the request-start check and the listing of
// the hooked functions. The answers are not checked here: the sanitizers
// and the fuzzer watch every read.
#ifndef ORVO_FUZZ_CHAIN_CALLS_H
#define ORVO_FUZZ_CHAIN_CALLS_H

#include <cstring>

#include "check_result.h"
#include "orvo.h"
#include "trace_event.h"

namespace fuzz_chain {

inline void read_text(const char* s, volatile size_t* sink) {
    if (s != nullptr) *sink = *sink + std::strlen(s);
}

inline void trace(const orvo_trace_event* ev, void* arg) {
    auto* sink = static_cast<volatile size_t*>(arg);
    read_text(ev->description, sink);
    read_text(ev->func_name, sink);
}

inline void judge(const char* script, const char* const* params, size_t param_count) {
    static volatile size_t sink = 0;
    orvo_set_cur_php_fname(script, nullptr, 1);
    orvo_free_func_params_new();
    for (size_t i = 0; i < param_count; ++i) orvo_add_func_param_new(params[i], std::strlen(params[i]));
    orvo_func_foreach([](const char* name, const char* cls, int32_t, int32_t, const void*) {
        read_text(name, &sink);
        read_text(cls, &sink);
    });
    orvo_check_result result;
    for (int traced = 0; traced < 2; ++traced) {
        orvo_set_trace_callback(traced != 0 ? trace : nullptr, const_cast<size_t*>(&sink));
        for (const char* func : {"eval", "system", "fopen", "mail", "file_put_contents", "include", "absent_fn"}) {
            char cls[4] = {};
            char letter = 'e';
            if (orvo_is_function_hooked(func, cls) != nullptr)
                orvo_param_check(&letter, nullptr, orvo_get_params_flags(cls));
            for (const char* history : {"e", "aEs", ""}) {
                char subject[8];
                std::strcpy(subject, history);
                orvo_check_chain(nullptr, &result, 0, func, subject, std::strlen(subject), 0, 0);
                read_text(result.description, &sink);
                orvo_check_chain(nullptr, &result, 1, func, subject, std::strlen(subject), 1, 1);
                read_text(result.description, &sink);
            }
        }
        orvo_check_chain_rinit(&result, 0, 0, 0, script);
        read_text(result.description, &sink);
    }
    orvo_set_trace_callback(nullptr, nullptr);
    orvo_free_func_params_new();
    orvo_reset_cur_php_fname();
}

}  // namespace fuzz_chain

#endif
