// Readers of the plain list files beside "rules.yaml", and the small
// conversions the compiler shares. Each reader reads its file from the start
// and allocates in the region only what it stores, in file order, so that
// repeated builds make the same allocation requests.
//
// List files are read line by line through a 4096-byte buffer: a line
// longer than 4095 bytes (line feed included) arrives in pieces of at most
// 4095 bytes, each handled as a line of its own, and a NUL byte ends the
// text of its piece. A null path, a missing file or one that cannot be
// opened or read (a directory, say) reads as an empty file.
#ifndef ORVO_LIST_FILES_H
#define ORVO_LIST_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "heap_text.h"
#include "map.h"
#include "rce_pattern.h"
#include "rev_ordered_set.h"

// Size of the buffer through which every list file line is read.
constexpr size_t kListLineBufferSize = 4096;

// ---- numbers -----------------------------------------------------------------

// Base-0 conversions (decimal, "0x" hexadecimal, leading "0" octal). The
// whole text must convert, with no range error. 0 on success, with out
// written; otherwise out is untouched and the result is the conversion's
// error number, or EINVAL when it set none (null, empty or trailing text).
int parse_long(const char* text, int64_t* out);
int parse_ulong(const char* text, uint64_t* out);

// ---- line reading -------------------------------------------------------------

// Calls handle(char* line, size_t length) for every line of the file, in
// order, with the line's text in a writable 4096-byte buffer (length =
// strlen, line feed included when the piece has one). A handler returning
// false stops the reading. The file is closed on every path.
struct list_file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

template <class Handle>
void for_each_list_line(const char* path, Handle&& handle) {
    if (path == nullptr) return;
    std::unique_ptr<std::FILE, list_file_closer> file(std::fopen(path, "re"));
    if (!file) return;
    char line[kListLineBufferSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        if (!handle(line, std::strlen(line))) return;
    }
}

// ---- black URLs -------------------------------------------------------------------

// Stores every non-blank line of the file, leading spaces and trailing
// blanks cut, as a key with the int32 value 1 in the region map.
void read_file_from_map(const char* path, map_record* map, void* region);
// One line of it: 0 = handled (or blank), -1 = the heap copy failed. A key
// the map cannot store raises [0001].
int add_file_value_item_map(const char* line, size_t length, map_record* map, void* region);

// ---- list flags -----------------------------------------------------------------

// Flag bits of the list names in "params_pattern_list".
constexpr int kListFlagSuspiciousFiles = 1;
constexpr int kListFlagBlackUrls = 2;
constexpr int kListFlagRcePatterns = 4;
constexpr int kListFlagLogCheck = 8;

// One line of "params_pattern_list", parsed: the function name (a view into
// the line) and the union of the list names' bits.
struct params_line {
    std::string_view name;
    int flags;
};
// False for a line that names no function (no ':' and no space after the
// leading spaces); the image test parses the lines the same way.
bool parse_params_line(std::string_view line, params_line* out);

// Writes the flags of each line into byte 2 of the class string that the
// func dict holds for the function ('0' + flags). Names the dict lacks, and
// lines without a known list name, change nothing.
void read_file_params_from_map(const char* path, map_record* map, void* region);
// One line of it; always 0.
int add_params_value_item_map(const char* line, size_t length, map_record* map, void* region);

// ---- RCE patterns -------------------------------------------------------------------

// The list of compiled RCE patterns, in file order, or null for none. If a
// node or its text cannot be stored, the whole list is dropped (null).
rce_pattern* read_file_from_storage(const char* path, void* region);
// Adds the pattern of one line behind prev. The node that is now last:
// prev itself for a blank line, null when the node or its text does not fit
// in the region. A pattern that does not compile or study, or whose copies
// do not fit, is kept with state STORED_REGEX_FAILED.
rce_pattern* add_file_value_item_storage(rce_pattern* prev, const char* line, size_t length, void* region);

// ---- suspicious-file list and exclude set ----------------------------------------

// A process-wide scratch list on the heap, emptied before and after each
// use. No entry is a suffix of another.
struct susp_node {
    char* str;        // heap copy of the entry
    susp_node* next;
    susp_node* prev;
};

// Appends the entries of the file ('#' starts a comment, blanks trimmed),
// dropping the ones an entry already covers and removing the ones a new
// entry covers. Memory faults raise [0003] or [0004].
void add_susp_file_to_list(const char* path);
void free_susp_list();
// The first entry of the list, or null when it is empty.
const susp_node* susp_list_head();
// Cuts the line at its first '#', then trims blanks at both ends (moving
// the text to the start of the buffer).
void prepare_file_name(char* line);
// 1 when the entry is to be dropped, 0 when it is to be appended; removes
// (and frees) every entry that ends with it on the way.
int chek_susp_file_substring(const char* entry);
// 1 when text ends with suffix; 0 when either is null or empty, or the
// suffix is longer.
int strstr_rev(const char* text, const char* suffix);
// Builds the set from the list, sized to its entries; an empty list leaves
// the set untouched. A null region builds on the heap.
void read_rev_ordered_set_from_list(rev_ordered_set* set, void* region);
// The file's entries as a set, through the list.
void read_rev_ordered_set_from_file(const char* path, rev_ordered_set* set, void* region);

// A NUL-terminated copy of a short text without touching the heap; longer
// texts go to the heap. text() is null only when that heap copy failed.
class KeyBuffer {
public:
    explicit KeyBuffer(std::string_view s) {
        if (s.size() < sizeof local_) {
            std::memcpy(local_, s.data(), s.size());
            local_[s.size()] = 0;
            text_ = local_;
        } else {
            heap_ = orvo_inner_strndup(s.data(), s.size());
            text_ = heap_;
        }
    }
    ~KeyBuffer() { std::free(heap_); }
    KeyBuffer(const KeyBuffer&) = delete;
    KeyBuffer& operator=(const KeyBuffer&) = delete;
    const char* text() const { return text_; }

private:
    char local_[kListLineBufferSize];
    char* heap_ = nullptr;
    const char* text_ = nullptr;
};


#endif
