// The rwldump command: prints a rules whitelist file as YAML on standard
// output. Whatever the file holds (or lacks), the command succeeds.
#include <unistd.h>

#include "commands.h"
#include "map.h"
#include "maps.h"
#include "orvo.h"

int rules_whitelist_dumpfile(const char* path) {
    map_record map{};
    orvo_read_whitelist_from_file2(&map, path, STDOUT_FILENO);
    map_deinit_(&map.base);
    orvo_free_wl_buffer();
    return 0;
}
