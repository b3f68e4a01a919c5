// What a compiler or tool step reported: the text of the numbered message
// it raised, empty when it raised none.
#ifndef ORVO_TESTS_RAISED_H
#define ORVO_TESTS_RAISED_H

#include <regex>
#include <string>

#include "report.h"

template <class Step>
std::string raised(Step&& step) {
    return reporting(step).text;
}

// Whether the reported text matches the regular expression (ECMAScript).
template <class Step>
bool raised_matches(Step&& step, const std::string& pattern) {
    return std::regex_search(raised(step), std::regex(pattern));
}

#endif
