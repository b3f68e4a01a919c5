// The check of the rule sources that runs before anything is built. The
// section readers take what they do not recognise in silence (a misspelt
// key, a rule without id, an expression PCRE refuses, a list line in the
// wrong form), and the image they build then says something else than its
// author wrote. This check reads the sources once, as a document with
// line and column marks, and answers every such mistake with its numbered
// message, "FILE:LINE:COLUMN: what", naming the rule, fp rule or group.
//
// A lenient check answers the same mistakes as warnings, for stored
// sources that rely on the readers' own reading; the build then goes on
// as it always did. Samples (`check_right`, `check_wrong`) that contradict
// their rule's detection are warnings in both modes: such a file builds.
//
// A file that cannot be read or is not well-formed YAML is left to the
// builders, which report it with their own messages.
#ifndef ORVO_SOURCE_CHECK_H
#define ORVO_SOURCE_CHECK_H

#include <string>
#include <vector>

#include "report.h"

struct source_check {
    std::vector<tool_message> errors;    // each refuses the sources
    std::vector<tool_message> warnings;  // printed, the build goes on
};

// mkbin's sources in `dir`: "rules.yaml" and the list files beside it.
// Messages name the files as the tool reads them, relative to `dir`.
source_check check_image_sources(const std::string& dir, bool lenient);

// mksbins' rules file, named in messages as given; the suspicious-file
// lists that its rules name are looked up in `dir`.
source_check check_script_rules(const std::string& path, const std::string& dir, bool lenient);

#endif
