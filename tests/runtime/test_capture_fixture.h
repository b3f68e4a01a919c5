// A global data record built in memory for the call capture tests: heap
// maps in place of the image's region maps (the read-only lookups serve
// both), PCRE patterns compiled here, group records on the heap. The
// capture reads it instead of a loaded image while the fixture lives.
#ifndef ORVO_TESTS_CAPTURE_FIXTURE_H
#define ORVO_TESTS_CAPTURE_FIXTURE_H

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "group.h"
#include "maps.h"
#include "capture/capture_test_hooks.h"

class CaptureRecord {
public:
    CaptureRecord() {
        std::memset(&rec_, 0, sizeof rec_);
        orvo::capture_use_record(&rec_, 1);
    }
    ~CaptureRecord() {
        orvo::capture_use_record(nullptr, 0);
        for (map_record* m : {&rec_.func_dict, &rec_.black_urls, &rec_.group_labels, &rec_.writeloggers,
                              &rec_.rules_whitelist})
            map_deinit_(&m->base);
        for (auto& p : patterns_) {
            pcre_free(p->compiled.code);
            if (p->compiled.study != nullptr) pcre_free_study(static_cast<pcre_extra*>(p->compiled.study));
        }
    }
    CaptureRecord(const CaptureRecord&) = delete;
    CaptureRecord& operator=(const CaptureRecord&) = delete;

    global_data_record& rec() { return rec_; }

    // Views on (1) or off (0), as with and without a classic image.
    void views(int on) { orvo::capture_use_record(&rec_, on); }

    void hook(const char* name, const char* class_str) { set_text(rec_.func_dict, name, class_str); }
    void black_url(const char* domain) { set_int(rec_.black_urls, domain); }
    void writelogger(const char* name) { set_int(rec_.writeloggers, name); }
    void label(const char* key, const char* text) { set_text(rec_.group_labels, key, text); }
    void whitelist(const char* name, void* entry) {
        ASSERT_EQ(map_set_(&rec_.rules_whitelist.base, name, &entry, sizeof entry), 0);
    }

    // Appends a pattern to the RCE list (state 1 unless given), with its
    // study block when PCRE makes one.
    rce_pattern& rce(const char* regex, int32_t log = 0, int32_t state = 1) {
        const char* err = nullptr;
        int off = 0;
        pcre* code = pcre_compile(regex, 0, &err, &off, nullptr);
        EXPECT_NE(code, nullptr) << regex << ": " << (err ? err : "");
        auto p = std::make_unique<rce_pattern>();
        std::memset(p.get(), 0, sizeof *p);
        p->compiled.code = code;
        p->compiled.study = pcre_study(code, 0, &err);
        p->state = state;
        p->log = log;
        rce_pattern* raw = p.get();
        if (patterns_.empty()) {
            rec_.rce_patterns = raw;
        } else {
            patterns_.back()->next = raw;
        }
        patterns_.push_back(std::move(p));
        return *raw;
    }

    // Appends a group record.
    void group(int32_t id, const char* name, int32_t enabled) {
        auto g = std::make_unique<group_record>();
        std::memset(g.get(), 0, sizeof *g);
        g->group_id = id;
        g->group_name = const_cast<char*>(name);
        g->enabled = enabled;
        group_record* raw = g.get();
        if (groups_.empty()) {
            rec_.groups = raw;
        } else {
            groups_.back()->next = raw;
        }
        groups_.push_back(std::move(g));
    }

private:
    static void set_text(map_record& m, const char* key, const char* text) {
        ASSERT_EQ(map_set_(&m.base, key, text, static_cast<int32_t>(std::strlen(text) + 1)), 0);
    }
    static void set_int(map_record& m, const char* key) {
        const int32_t one = 1;
        ASSERT_EQ(map_set_(&m.base, key, &one, sizeof one), 0);
    }

    global_data_record rec_;
    std::vector<std::unique_ptr<rce_pattern>> patterns_;
    std::vector<std::unique_ptr<group_record>> groups_;
};

// Replaces the stored parameters of the current call.
inline void set_params(const std::vector<std::string>& values) {
    orvo_free_func_params_new();
    for (const auto& v : values) ASSERT_EQ(orvo_add_func_param_new(v.data(), v.size()), 0);
}

#endif
