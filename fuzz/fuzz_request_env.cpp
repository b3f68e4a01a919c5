// Fuzz target of the environment walk and the name filter. The input is an
// environment block as "/proc/self/environ" holds it (entries ended by a 0,
// the last one perhaps not). It is walked from an exactly sized heap copy,
// so a read past its end is a finding, and from a file through the whole-
// file reader; both must keep exactly the entries that a plain model keeps
// (name = the bytes before the first '=', one of the 21 request names,
// value cut to 1024 characters), in order, with index values 1, 2, ...
// Every name test of an entry and every prefix length of the filter must
// agree with the model too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "orvo.h"
#include "request_env/request_env_internal.h"

namespace {

const std::set<std::string_view>& names() {
    static const std::set<std::string_view> set = {
        "REQUEST_METHOD", "PHPE_REQUEST_METHOD", "QUERY_STRING",     "DOCUMENT_ROOT",      "PHPE_DOCUMENT_ROOT",
        "SERVER_NAME",    "PHPE_SERVER_NAME",    "SCRIPT_NAME",      "SCRIPT_FILENAME",    "REQUEST_SCHEME",
        "PHPE_REQUEST_SCHEME", "SERVER_PORT",    "PHPE_REQUEST_URI", "REMOTE_ADDR",        "REQUEST_URI",
        "SCRIPT_URI",     "PHPE_SCRIPT_URI",     "HTTP_JENKINS_JOB", "HTTP_TEST_SUITE",    "HTTP_REPEATER_HASH",
        "HTTP_HOST",
    };
    return set;
}

bool model_keeps(std::string_view entry) {
    const size_t eq = entry.find('=');
    return names().count(entry.substr(0, eq)) != 0;
}

std::vector<std::string> model(std::string_view block) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\0', pos);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view entry = block.substr(pos, end - pos);
        if (!entry.empty() && model_keeps(entry)) out.emplace_back(entry.substr(0, ORVO_ENV_ENTRY_MAX));
        pos = end + 1;
    }
    return out;
}

void check_saved(const std::vector<std::string>& expected) {
    const orvo_param_list* list = orvo_get_global_server();
    FUZZ_CHECK(list->count == static_cast<int32_t>(expected.size()));
    FUZZ_CHECK(list->failed == 0);
    size_t i = 0;
    for (const orvo_param_node* n = list->head; n != nullptr; n = n->next, ++i) {
        FUZZ_CHECK(i < expected.size());
        FUZZ_CHECK(n->value != nullptr && n->value == expected[i]);
        FUZZ_CHECK(n->length == static_cast<int32_t>(expected[i].size()));
        FUZZ_CHECK(n->index == static_cast<int32_t>(i + 1));
        FUZZ_CHECK(n->name == nullptr);
    }
    FUZZ_CHECK(i == expected.size());
}

// Each entry's name test, from its own exactly sized copy.
void check_entry(const char* entry, size_t length, void*) {
    std::unique_ptr<char[]> copy(new char[length]);
    std::memcpy(copy.get(), entry, length);
    const std::string_view view(copy.get(), length);
    const int32_t tested = static_cast<int32_t>(length);
    FUZZ_CHECK(orvo_need_save_env_variable(copy.get(), tested) == (model_keeps(view) ? 1 : 0));
    for (uint32_t n = 0; n <= length && n <= ORVO_ENV_NAME_MAX + 1; ++n) {
        const char* hit = orvo_env_filter_check(copy.get(), n);
        const bool in_set = names().count(view.substr(0, n)) != 0;
        FUZZ_CHECK((hit != nullptr) == in_set);
        if (hit != nullptr) FUZZ_CHECK(std::memcmp(hit, copy.get(), n) == 0 && hit[n] == '\0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> expected = model(block);

    std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(exact.get(), data, size);
    orvo::iter_env_block(exact.get(), size, check_entry, nullptr);

    orvo_clean_global_server();
    orvo::iter_env_block(exact.get(), size, orvo_init_global_server_cb, nullptr);
    check_saved(expected);

    orvo_clean_global_server();
    const int fd_before = fuzz_lowest_free_fd();
    const std::string path = fuzz_write_file("environ", data, size);
    FUZZ_CHECK(iter_proc_self_environ(orvo_init_global_server_cb, path.c_str(), nullptr) == 0);
    FUZZ_CHECK(fuzz_lowest_free_fd() == fd_before);
    check_saved(expected);
    orvo_clean_global_server();
    FUZZ_CHECK(orvo_get_global_server()->head == nullptr);
    return 0;
}
