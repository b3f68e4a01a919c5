// Root directory of the runtime's fixed paths. Every fixed file of the
// runtime lives under one root, "/usr/share/orvo-php-opts/" unless
// orvo_set_root_dir moved it, so that tests and demos can run the runtime
// against a directory of their own.
#ifndef ORVO_ROOT_DIR_H
#define ORVO_ROOT_DIR_H

#include <stddef.h>

// The default root, with its trailing '/'.
#define ORVO_DEFAULT_ROOT_DIR "/usr/share/orvo-php-opts/"

// The current root, always ending in '/', never null.
const char* orvo_root_dir(void);

// The current root followed by the relative name, terminated, in out; the
// output, or null (out emptied) when it does not fit in size bytes.
char* orvo_root_path(const char* relative, char* out, size_t size);

#endif
