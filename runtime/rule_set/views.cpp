// The views of the current global data record that the checks and the
// call capture read, and the loaded image as the tests see it.
#include "rule_set/rule_set_internal.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

// The classic image of the rule set in use.
orvo_loading_state& g() { return g_orvo_rules->loaded; }

}  // namespace

extern "C" {

map_record* _orvo_func_dict_view(void) { return g().func_dict; }
map_record* _orvo_black_urls_view(void) { return g().black_urls; }
map_record* _orvo_writeloggers_view(void) { return g().writeloggers; }
fp_list_record* _orvo_fp_list_view(void) { return g().fp_list; }
rev_ordered_set* _orvo_exclude_files_view(void) { return g().exclude_files; }

void* _orvo_loaded_image(void) { return g().image; }
brp_release_cb _orvo_release_operation(void) { return g().release; }

char* _orvo_current_db_path_buffer(void) { return g().db_path; }

}  // extern "C"
