// The well-formedness check of a rule source: libyaml's event parser over
// the whole file, every event released as soon as it is seen.

#include "yaml_check.h"

#include <yaml.h>

#include <cstdio>

#include "messages.h"

namespace {

class InputFile {
public:
    explicit InputFile(const char* path) : f_(path != nullptr ? std::fopen(path, "rb") : nullptr) {}
    ~InputFile() {
        if (f_ != nullptr) std::fclose(f_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};

class EventParser {
public:
    EventParser() : ok_(yaml_parser_initialize(&p_) != 0) {}
    ~EventParser() {
        if (ok_) yaml_parser_delete(&p_);
    }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;
    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &p_; }

private:
    yaml_parser_t p_;
    bool ok_;
};

class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&e_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* get() { return &e_; }

private:
    yaml_event_t e_{};
};

// A reader error (bad encoding, a control character) carries a byte offset
// and no mark: the line and column are counted here from the file's bytes
// as libyaml counts them for its own marks, in characters, a leading byte
// order mark not counted, "\r\n", "\r", "\n" and the UTF-8 forms of NEL,
// LS and PS each one line break. Sources are UTF-8; a UTF-16 one gets a
// count of its bytes.
void mark_of_offset(FILE* f, size_t offset, yaml_problem* out) {
    out->line = 1;
    out->column = 1;
    if (std::fseek(f, 0, SEEK_SET) != 0) return;
    int prev = EOF, prev2 = EOF;
    for (size_t at = 0; at < offset; ++at) {
        const int c = std::fgetc(f);
        if (c == EOF) return;
        const bool bom = at == 2 && prev2 == 0xEF && prev == 0xBB && c == 0xBF;
        const bool nel = prev == 0xC2 && c == 0x85;
        const bool ls_ps = prev2 == 0xE2 && prev == 0x80 && (c == 0xA8 || c == 0xA9);
        if (bom) {
            out->column = 1;
        } else if ((c == '\n' && prev != '\r') || c == '\r' || nel || ls_ps) {
            ++out->line;
            out->column = 1;
        } else if (c != '\n' && (c & 0xC0) != 0x80) {
            ++out->column;
        }
        prev2 = prev;
        prev = c;
    }
}

}  // namespace

yaml_check_result yaml_check_file(const char* path, yaml_problem* out) {
    yaml_problem unused;
    if (out == nullptr) out = &unused;
    *out = yaml_problem{};

    InputFile file(path);
    if (file.get() == nullptr) return yaml_check_result::unreadable;
    EventParser parser;
    if (!parser.ok()) return yaml_check_result::unreadable;
    yaml_parser_t* p = parser.get();
    yaml_parser_set_input_file(p, file.get());

    for (;;) {
        Event event;
        if (yaml_parser_parse(p, event.get()) == 0) {
            // libyaml reports a failed read as a reader error: that is a file
            // that could not be read, not one that is badly written.
            if (p->error == YAML_READER_ERROR && std::ferror(file.get()) != 0) return yaml_check_result::unreadable;
            if (p->error == YAML_MEMORY_ERROR) {
                out->problem = "not enough memory";
                return yaml_check_result::no_memory;
            }
            out->problem = p->problem != nullptr ? p->problem : "malformed YAML";
            if (p->error == YAML_READER_ERROR) {
                mark_of_offset(file.get(), p->problem_offset, out);
            } else {
                out->line = p->problem_mark.line + 1;
                out->column = p->problem_mark.column + 1;
            }
            return yaml_check_result::not_well_formed;
        }
        const yaml_event_type_t type = event.get()->type;
        if (type == YAML_STREAM_END_EVENT) return yaml_check_result::well_formed;
        // The parser hands out empty events only after its stream end; one
        // before it would make this loop wait for ever.
        if (type == YAML_NO_EVENT) {
            out->line = p->mark.line + 1;
            out->column = p->mark.column + 1;
            out->problem = "no stream end";
            return yaml_check_result::not_well_formed;
        }
    }
}

void require_well_formed_yaml(const char* path) {
    yaml_problem problem;
    switch (yaml_check_file(path, &problem)) {
    case yaml_check_result::well_formed:
    case yaml_check_result::unreadable:
        return;
    case yaml_check_result::not_well_formed:
        raise_message(MSG_0280_YAML_NOT_WELL_FORMED, path, problem.line, problem.column, problem.problem);
    case yaml_check_result::no_memory:
        raise_message(MSG_0281_YAML_CHECK_MEMORY, path);
    }
}
