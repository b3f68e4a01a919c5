// Bounds of a loaded image: one walk over what a reader follows from it.
//
// An image is a file from outside (a dumpfile carries no checksum at all),
// so before the runtime follows any address read from one, that address
// and everything reached through it must lie inside the image, and every
// chain of links must end. Both image readers (the rules image and the
// per-script images) check through this walk, so both refuse the same
// faults in the same way.
//
// The walk's budget ends cycles: in a sound image every record, list array,
// map node, string and prepared pattern the walk visits is a block of its
// own, so the walk cannot visit more bytes than the image holds; twice that
// ends any cycle (or any pile of links to one block) without refusing a
// sound image. The blocks a sound image reaches more than once are those
// that rules share: the item arrays of their equal suspicious-file sets,
// their equal function maps and the code and study blocks of their equal
// expressions, and the fp records of the rules that list the same fp
// rules. The walk remembers each set array it checked, with the count it
// checked it for, each function map record, each expression with both its
// blocks and their sizes, and each fp record whose chain it found to end,
// and checks and charges each once (an expression or fp record at most
// twice: see shared_below); the same array under another count, or code
// under another size or with another study block, is checked and charged
// again, as any other block.
#ifndef ORVO_IMAGE_BOUNDS_H
#define ORVO_IMAGE_BOUNDS_H

#include <stdint.h>

#include <vector>

#include "fp_list.h"
#include "global_data.h"
#include "map.h"
#include "rev_ordered_set.h"
#include "rule.h"
#include "stored_regex.h"

namespace orvo_image {

// The bytes of one loaded image.
struct span {
    uintptr_t begin;
    uint64_t size;

    static span of(const void* base, uint64_t size) { return span{reinterpret_cast<uintptr_t>(base), size}; }
    // n bytes at p lie inside the image.
    bool holds(const void* p, uint64_t n) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        return at >= begin && n <= size && at - begin <= size - n;
    }
    // Bytes from p to the image's end; 0 when p is outside.
    uint64_t room(const void* p) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        if (at < begin || at - begin >= size) return 0;
        return size - (at - begin);
    }
};

// What the value of every node of a map is, as its readers take it: a
// fixed number of bytes, or a NUL-terminated text.
struct map_values {
    uint64_t size; // bytes read from the value address (text: at least its zero)
    bool text;     // the value is a NUL-terminated text
};
// A 32-bit integer (function maps, URL and logger lists).
constexpr map_values kInt32Values{4, false};
// A text (class strings, group labels).
constexpr map_values kTextValues{1, true};

// Called with every usable stored expression once its blocks were found
// inside the image: prepares it as its reader needs and answers 1 when it
// may be handed to PCRE, 0 when it must not (the image is then refused).
// Null: no preparation, and the blocks' bounds decide alone.
using expression_fn = int (*)(void* code, uint64_t code_size, void* study, uint64_t study_size);

class walk {
public:
    explicit walk(const span& image) : image_(image), budget_(2 * image.size) {}

    const span& image() const { return image_; }
    // n bytes at p inside the image, and clear of the bytes its reader
    // writes after the walk (forbid).
    bool holds(const void* p, uint64_t n) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        return image_.holds(p, n) && (at >= forbidden_end_ || at + n <= forbidden_begin_);
    }
    // The reader writes these n bytes at p once the walk is done (the
    // record's whitelist map): nothing else the walk vouches for may lie in
    // them, or that write would change it.
    void forbid(const void* p, uint64_t n) {
        forbidden_begin_ = reinterpret_cast<uintptr_t>(p);
        forbidden_end_ = forbidden_begin_ + n;
    }

    // A record or array about to be visited: inside, and within budget.
    bool visit(const void* p, uint64_t n);

    // A NUL-terminated text at s (not null), its zero included, inside.
    bool text(const char* s);
    // n bytes at p inside (a text with its length; nothing to end).
    bool bytes(const void* p, uint64_t n) const { return holds(p, n); }

    // A map: a bucket count of 0 (empty) or a power of two whose bucket
    // array lies inside, every chain ending within budget, every node and
    // its key (with its zero) inside, every value inside as values says.
    bool map(const map_base& m, map_values values);
    // A reverse-ordered set: its count item addresses inside, each item a
    // text inside.
    bool rev_set(const rev_ordered_set& set);

    // One stored expression: looked at only when state says it is usable,
    // then the whole pattern (with room for PCRE's header) and its study
    // block (if any) inside, and then the reader's word (prepare). from is
    // the record that holds it (see shared_below), or null.
    bool expression(int32_t state, const stored_regex_blocks& blocks, expression_fn prepare,
                    const void* from = nullptr);
    bool stored(const stored_regex& re, expression_fn prepare, const void* from = nullptr) {
        return expression(re.state, re.blocks, prepare, from);
    }

    // An fp list: its names, its record lists and every fp record on them
    // (the fields a false-positive test reads). owner is the record that
    // holds the list (see shared_below), or null.
    bool fp_list(const fp_list_record& list, expression_fn prepare, const void* owner = nullptr);

    // The rule record at r, visited, and everything the chain follows from
    // it: description, stored expressions, texts with their lengths, the
    // function map, the suspicious files, its own fp list. Its `next` is
    // the caller's to follow.
    bool rule(const rule_record* r, expression_fn prepare);

    // Whether an expression or fp record that the record at from reaches
    // may be one it shares with records before it, and so is looked up and
    // remembered. The tool copies a record before the blocks it alone has,
    // and a shared block comes after the first record that has it: a block
    // at or above the record reaching it is taken for that record's own and
    // is checked and charged without a lookup. So most blocks cost no
    // bookkeeping, and a shared one is charged at most twice. From no
    // record (null), every block is looked up.
    static bool shared_below(const void* block, const void* from) {
        return from == nullptr || reinterpret_cast<uintptr_t>(block) < reinterpret_cast<uintptr_t>(from);
    }

private:
    // A rule's function map record and its map, checked and charged once
    // per walk however many rules share it.
    bool funcs(const map_record* funcs);

    // The (array, count) pairs of the sets, the function map records, the
    // expressions and the fp records checked so far: an open-address table of their keys,
    // grown by doubling, so a walk allocates a few times in all and never
    // per rule. Without memory it stops remembering, and every block is
    // checked and charged where it is met.
    class checked_blocks {
    public:
        struct key_type {
            uint64_t block;  // 0: not remembered
            uint64_t study;  // 0 for a set or map, 1 for an fp record; an expression's study block, tagged
            bool operator==(const key_type&) const = default;
            uint64_t hash() const;
        };
        // The key of a set array (count above 0) or of a function map
        // record (count 0) inside the image, at most 4 GiB into it.
        static key_type key(const span& image, const void* block, uint32_t count);
        // The key of an expression's blocks with their sizes.
        static key_type key(const span& image, const stored_regex_blocks& blocks);
        // The key of an fp record, checked with the rest of its chain.
        static key_type key(const span& image, const rule_record* fp);
        bool contains(const key_type& key) const;
        void add(const key_type& key);

    private:
        static void place(std::vector<key_type>& slots, const key_type& key);
        std::vector<key_type> slots_;  // block 0 marks a free slot; the size is 0 or a power of two
        uint64_t used_ = 0;
        bool kept_ = true;
    };

    // check() for a block that may be shared, made once per key: true
    // when the key was checked before; else check()'s answer, the key
    // remembered when it was true. A key of block 0 is never remembered.
    template <class Check>
    bool once(const checked_blocks::key_type& key, Check check);

    span image_;
    uint64_t budget_;
    uintptr_t forbidden_begin_ = 0, forbidden_end_ = 0;
    checked_blocks checked_;
};

// The region of an image whose header is that of an initialised region
// with a pointers table inside it; its root (slot 0) in *root. Both image
// readers have checked that the region's size is the size of the memory
// the image lies in. False otherwise.
bool region_root(void* image, span* bounds, void** root);

// The rules image's record and everything the chain follows from it: the
// RCE patterns, the rule list, the groups and their links (a link's rule is
// a rule of the list, or a rule record whose own fields are checked here),
// the function dictionary, the URL, logger and label maps, the fp list and
// the excluded files. False when anything leaves the image.
bool record(walk& w, const global_data_record& record, expression_fn prepare);

}  // namespace orvo_image

#endif
