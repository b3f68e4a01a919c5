// Whether a rule source is well-formed YAML, checked once with libyaml's
// event parser before any section reader walks its tokens. The token walks
// only see what the scanner hands out, so a file the scanner gets through
// (an unclosed flow collection at its end, a block entry inside a flow
// collection) would otherwise be built as if it had been read as written.
#ifndef ORVO_YAML_CHECK_H
#define ORVO_YAML_CHECK_H

#include <cstddef>

// What the parser made of a file.
enum class yaml_check_result {
    well_formed,      // every event up to the stream end
    not_well_formed,  // the parser (or the reader, for bad encoding) refused it
    unreadable,       // no parser, no file, or the file could not be read
    no_memory,        // the parser ran out of memory in the middle of the file
};

// Where and why a file is not well-formed. Line and column are counted
// from 1; `problem` is libyaml's own text, a literal that lives for ever.
struct yaml_problem {
    size_t line = 0;
    size_t column = 0;
    const char* problem = nullptr;
};

// Parses the whole file (events only, no document tree). `out` is filled
// for not_well_formed and no_memory.
yaml_check_result yaml_check_file(const char* path, yaml_problem* out);

// Returns when the file is well-formed YAML, and also when it cannot be
// opened or read: the section readers report that with their own messages,
// as they always have. Raises [0280] (line, column, problem)
// when it is not well-formed and [0281] when memory ran out.
void require_well_formed_yaml(const char* path);

#endif
