// State of the configuration subsystem, internal to the runtime (not
// exported): the configuration map, the per-thread RCE logger mode and the
// clock of the debug log.
#ifndef ORVO_CONFIG_INTERNAL_H
#define ORVO_CONFIG_INTERNAL_H

#include <stdint.h>
#include <sys/time.h>

#include "map.h"

// Size of the line buffer of the configuration reader: a line of at most
// 29999 characters (its end of line not counted) and the terminator.
#define ORVO_CONFIG_LINE_BUF_SIZE 30000
// Size of the buffer a debug log message is formatted into.
#define ORVO_DEBUG_LOG_MSG_SIZE 16000

namespace orvo {

// The process-wide configuration map record, all zero while empty.
map_record* config_map(void);

// The calling thread's RCE logger mode: on when the value is 1.
int32_t* rce_logger_mode(void);

void debug_log_now(struct timeval* now);

}  // namespace orvo

#endif
