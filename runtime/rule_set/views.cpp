// The views of the current global data record that the checks and the
// call capture read, and the loaded image as the tests see it.
#include "rule_set/rule_set_internal.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

// The classic image of the rule set in use.
orvo_loading_state& g() { return orvo::g_rules->loaded; }

}  // namespace

map_record* orvo::func_dict_view(void) { return g().func_dict; }
map_record* orvo::black_urls_view(void) { return g().black_urls; }
map_record* orvo::writeloggers_view(void) { return g().writeloggers; }
fp_list_record* orvo::fp_list_view(void) { return g().fp_list; }
rev_ordered_set* orvo::exclude_files_view(void) { return g().exclude_files; }

void* orvo::loaded_image(void) { return g().image; }
brp_release_cb orvo::release_operation(void) { return g().release; }

char* orvo::current_db_path_buffer(void) { return g().db_path; }
