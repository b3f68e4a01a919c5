// libyaml fails to initialise a parser only when memory runs out. Including
// this header (once per test program) puts a stand-in in front of the
// library's yaml_parser_initialize that fails while g_fail_parser_init is
// set; every other call goes to the library.
#ifndef ORVO_TESTS_YAML_INIT_SWITCH_H
#define ORVO_TESTS_YAML_INIT_SWITCH_H

#include <dlfcn.h>
#include <yaml.h>

#include <cstring>

inline bool g_fail_parser_init = false;

extern "C" int yaml_parser_initialize(yaml_parser_t* parser) {
    if (g_fail_parser_init) {
        std::memset(parser, 0, sizeof *parser);
        return 0;
    }
    using Init = int (*)(yaml_parser_t*);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "yaml_parser_initialize"));
    return real(parser);
}

#endif
