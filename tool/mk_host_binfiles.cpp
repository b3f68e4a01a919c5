// mksbins: the rules of a rules file that carry a `script` key become one
// image per script, plus a list image that maps each script text to its
// image's file base name. The images are built and written in a child
// process, like mkbin's; the parent reads every one back and only then gives
// them their final names, the scripts' images before the list, so that a
// published list never names an image that was not read back.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binfile.h"
#include "commands.h"
#include "dumper.h"
#include "fault.h"
#include "image_build.h"
#include "maps.h"
#include "messages.h"
#include "orvo.h"
#include "region_alloc.h"
#include "rule_copy.h"
#include "rules_compiler.h"
#include "script_list.h"
#include "source_check.h"
#include "unaligned.h"

static_assert(SCRIPT_DIGEST_HEX_LEN == ORVO_SHA256_HEX_LEN, "the base name holds one SHA-256 digest");

namespace {

// The command's heap state, shared by both processes; released on every
// way out of the parent (a raised failure included).
struct ScriptsWork {
    // script text -> first of a heap list of its rule records, last rule first
    map_record rules{};
    // script text -> heap copy of its file base name
    map_record names{};

    ScriptsWork() = default;
    ~ScriptsWork();
    ScriptsWork(const ScriptsWork&) = delete;
    ScriptsWork& operator=(const ScriptsWork&) = delete;
};

// Map values are unaligned address bytes.
template <class T>
T* load_address(const void* value) {
    return orvo_load_ptr<T>(value);
}

// The name an image is written under and the name it is published under.
struct ImageFiles {
    char raw[SCRIPT_BASE_NAME_LEN + sizeof(SCRIPT_IMAGE_RAW_SUFFIX)];
    char final_name[SCRIPT_BASE_NAME_LEN + sizeof(SCRIPT_IMAGE_SUFFIX)];
};

ImageFiles script_files(const char* base_name) {
    ImageFiles f;
    std::snprintf(f.raw, sizeof f.raw, "%s%s", base_name, SCRIPT_IMAGE_RAW_SUFFIX);
    std::snprintf(f.final_name, sizeof f.final_name, "%s%s", base_name, SCRIPT_IMAGE_SUFFIX);
    return f;
}

// "autorules." and the digest of the text with its terminating zero byte,
// so the name differs from the plain digest of the text. False when no
// digest could be computed.
bool make_base_name(const char* script, char (&out)[SCRIPT_BASE_NAME_LEN + 1]) {
    constexpr size_t prefix = sizeof(SCRIPT_BASE_PREFIX) - 1;
    std::memcpy(out, SCRIPT_BASE_PREFIX, prefix);
    orvo_make_sha256_ex(script, std::strlen(script) + 1, out + prefix);
    out[SCRIPT_BASE_NAME_LEN] = '\0';
    // A failed digest leaves zero bytes, never digits.
    return out[prefix] != '\0' && !fault_wanted("sbins-digest");
}

void make_names(ScriptsWork* work) {
    map_iter_t it = map_iter_();
    while (const char* script = map_next_(&work->rules.base, &it)) {
        char base[SCRIPT_BASE_NAME_LEN + 1];
        if (!make_base_name(script, base)) raise_message(MSG_0256_SCRIPT_NAME, script);
        char* copy = strdup(base);
        if (copy == nullptr) raise_message(MSG_0256_SCRIPT_NAME, script);
        if (map_set_(&work->names.base, script, &copy, static_cast<int32_t>(sizeof copy)) != 0) {
            std::free(copy);
            raise_message(MSG_0256_SCRIPT_NAME, script);
        }
    }
}

// Every script of the rules map was given a name before the fork.
const char* base_name_of(ScriptsWork* work, const char* script) {
    const void* value = map_get_(&work->names.base, script);
    if (value == nullptr) raise_message(MSG_0256_SCRIPT_NAME, script);
    return load_address<const char>(value);
}

// Leaves both maps empty, so that a second release does nothing.
void release_work(ScriptsWork* work) {
    map_iter_t it = map_iter_();
    while (map_next_(&work->names.base, &it) != nullptr) std::free(load_address<char>(map_value_(&it)));
    map_deinit_(&work->names.base);
    free_script_rules(&work->rules);
}

ScriptsWork::~ScriptsWork() { release_work(this); }

void set_root(void* region, void* root, const char* image_name) {
    if (brp_make_pointers_table(region, 1) != 0 || fault_wanted("sbins-pointers-table")) {
        raise_message(MSG_0257_POINTERS_TABLE, image_name);
    }
    brp_set_pointer_to_number(region, 0, root);
}

// ---- the list image -----------------------------------------------------------------

constexpr ImageBuildSteps kListSteps = {
    MSG_0162_LIST_SIZING_INIT, MSG_0164_LIST_HEAP_REGIONS, MSG_0165_LIST_FIRST_INIT, MSG_0167_LIST_SECOND_INIT,
    MSG_0169_LIST_BIN_CREATE,  "sbins-list-sized",         "sbins-list-built",       "sbins-list-written",
};

// By pass: the map record, and one script's entry.
constexpr const char* kListAlloc[] = {MSG_0163_LIST_SIZING_ALLOC, MSG_0166_LIST_FIRST_ALLOC,
                                      MSG_0168_LIST_SECOND_ALLOC};
constexpr const char* kListEntry[] = {MSG_0253_LIST_SIZING_ENTRY, MSG_0254_LIST_FIRST_ENTRY,
                                      MSG_0255_LIST_SECOND_ENTRY};
constexpr const char* kListEntryFault[] = {"sbins-list-entry-sizing", "sbins-list-entry-first",
                                           "sbins-list-entry-second"};

// The map record first, then every script's name copy and map node.
void build_list(void* region, BuildPass pass, void* context) {
    auto* names = static_cast<map_record*>(context);
    const auto p = static_cast<int>(pass);
    auto* list = static_cast<map_record*>(brp_calloc(region, 1, static_cast<int32_t>(sizeof(map_record))));
    if (list == nullptr) raise_message("%s", kListAlloc[p]);
    map_iter_t it = map_iter_();
    while (const char* script = map_next_(&names->base, &it)) {
        char* copy = brp_strdup(region, load_address<const char>(map_value_(&it)));
        if (copy == nullptr || fault_wanted(kListEntryFault[p])) raise_message(kListEntry[p], script);
        orvo_store_ptr(list->value, copy);
        if (brp_map_set_(&list->base, script, list->value, SCRIPT_LIST_VALUE_SIZE, region) != 0) {
            raise_message(kListEntry[p], script);
        }
    }
    set_root(region, list, SCRIPT_LIST_RAW_NAME);
}

// ---- the script images --------------------------------------------------------------

constexpr ImageBuildSteps kScriptSteps = {
    MSG_0170_SCRIPT_SIZING_INIT, MSG_0171_SCRIPT_HEAP_REGIONS, MSG_0172_SCRIPT_FIRST_INIT,
    MSG_0173_SCRIPT_SECOND_INIT, MSG_0174_SCRIPT_BIN_CREATE,   "sbins-script-sized",
    "sbins-script-built",        "sbins-script-written",
};

constexpr const char* kRuleCopy[] = {MSG_0250_SCRIPT_SIZING_COPY, MSG_0251_SCRIPT_FIRST_COPY,
                                     MSG_0252_SCRIPT_SECOND_COPY};
constexpr const char* kRuleCopyFault[] = {"sbins-rule-copy-sizing", "sbins-rule-copy-first", "sbins-rule-copy-second"};

struct ScriptImage {
    const char* script;
    const rule_record* rules; // heap list, last rule of the file first
    const char* raw_name;
};

// Copying from the heap list's front and pushing each copy in front of the
// image list turns the order around: the image holds rules-file order.
void build_script(void* region, BuildPass pass, void* context) {
    const auto* image = static_cast<const ScriptImage*>(context);
    const auto p = static_cast<int>(pass);
    rule_record* front = nullptr;
    rule_copy_shares shares(region);
    for (const rule_record* r = image->rules; r != nullptr; r = r->next) {
        rule_record* copy = copy_rule_shared(shares, r, 0);
        if (copy == nullptr || fault_wanted(kRuleCopyFault[p])) raise_message(kRuleCopy[p], image->script);
        copy->next = front;
        front = copy;
    }
    set_root(region, front, image->raw_name);
}

// ---- the two processes --------------------------------------------------------------

void build_images(void* context) {
    auto* work = static_cast<ScriptsWork*>(context);
    fault_point("sbins-child-start");
    build_image_file(kListSteps, SCRIPT_LIST_RAW_NAME, build_list, &work->names);
    map_iter_t it = map_iter_();
    while (const char* script = map_next_(&work->rules.base, &it)) {
        const ImageFiles files = script_files(base_name_of(work, script));
        ScriptImage image{script, load_address<const rule_record>(map_value_(&it)), files.raw};
        build_image_file(kScriptSteps, files.raw, build_script, &image);
    }
    fault_point("sbins-child-done");
    release_work(work);
}

// Restores the file as the runtime would; only whether it restores counts.
void read_back(const char* raw_name, const char* failure) {
    void* image = brp_restore_dump(raw_name, ORVO_SCRAMBLE_KEY);
    if (image == nullptr) raise_message(failure, raw_name);
    std::free(image);
}

void publish(const char* raw_name, const char* final_name) { publish_image(raw_name, final_name, MSG_0203_RENAME); }

}  // namespace

int mk_host_binfiles(const char* rules_file) {
    // Mistakes in the rules file are refused before anything is read into
    // images; the suspicious-file lists are those of the working directory.
    if (const int status = refuse_source_mistakes(check_script_rules(rules_file, "", lenient_sources()));
        status != 0)
        return status;
    ScriptsWork work;
    raise_if_failed(collect_script_rules(rules_file, &work.rules));
    if (work.rules.base.node_count == 0) {
        std::fputs(MSG_0160_NO_SCRIPTS, stderr);
        return 0;
    }
    make_names(&work);

    if (const int status = run_build_child(
            BuildChildMessages{MSG_0161_FORK, MSG_0175_CHILD_EXIT, MSG_0176_CHILD_SIGNAL}, build_images, &work);
        status != 0)
        return status;

    // Every image is read back before any final name is touched.
    if (fault_wanted("sbins-list-truncate")) (void)truncate(SCRIPT_LIST_RAW_NAME, 30);
    read_back(SCRIPT_LIST_RAW_NAME, MSG_0177_LIST_RESTORE);
    map_iter_t it = map_iter_();
    while (map_next_(&work.names.base, &it) != nullptr) {
        const ImageFiles files = script_files(load_address<const char>(map_value_(&it)));
        if (fault_wanted("sbins-script-truncate")) (void)truncate(files.raw, 30);
        read_back(files.raw, MSG_0178_SCRIPT_RESTORE);
    }
    fault_point("sbins-read-back");

    it = map_iter_();
    while (map_next_(&work.names.base, &it) != nullptr) {
        const ImageFiles files = script_files(load_address<const char>(map_value_(&it)));
        publish(files.raw, files.final_name);
        fault_point("sbins-script-published");
    }
    fault_point("sbins-scripts-published");
    publish(SCRIPT_LIST_RAW_NAME, SCRIPT_LIST_NAME);
    fault_point("sbins-list-published");
    return 0;
}
