// Test images for the image-file benchmarks: regions of a given size full
// of address words, their binfiles and dumpfiles, in a private directory
// removed when the program ends, and the bare file operations that the
// benchmarks measure the image code against.
#ifndef ORVO_BENCH_IMAGES_H
#define ORVO_BENCH_IMAGES_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "dumper.h"
#include "dumpfile.h"
#include "mmap_dump.h"
#include "region_alloc.h"

namespace bench_images {

constexpr uint64_t MiB = 1u << 20;

// A linked list of small records, each with a pointer to the next and one
// to a shared string, until the region is nearly full: about one address
// word per 15 bytes, denser than a rules image (about one per 50).
inline void build(uint8_t* r, uint64_t size) {
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    char* name = brp_strdup(r, "benchmark image");
    uint8_t* prev = nullptr;
    for (uint32_t i = 0;; ++i) {
        auto* node = static_cast<uint8_t*>(brp_malloc(r, 20));
        if (node == nullptr) break;
        std::memset(node, 0, 8);
        std::memcpy(node + 8, &name, 8);
        std::memcpy(node + 16, &i, 4);
        if (prev != nullptr)
            std::memcpy(prev, &node, 8);
        else
            brp_set_pointer_to_number(r, 0, node);
        prev = node;
    }
}

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

inline heap_bytes heap_block(uint64_t size) { return heap_bytes(static_cast<uint8_t*>(std::calloc(1, size))); }

// The same build twice, at two addresses: what the binfile writer takes.
struct region_pair {
    uint64_t size = 0;
    heap_bytes first, second;
    explicit region_pair(uint64_t n) : size(n), first(heap_block(n)), second(heap_block(n)) {
        if (!first || !second) return;
        build(first.get(), n);
        build(second.get(), n);
    }
    bool ok() const { return first && second; }
};

// The files, made on first use: binfile and dumpfile of each size.
class image_files {
public:
    static image_files& get() {
        static image_files files;
        return files;
    }
    image_files(const image_files&) = delete;
    image_files& operator=(const image_files&) = delete;
    ~image_files() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    const std::string& dir() const { return dir_; }

    // Empty when it could not be written.
    const std::string& binfile(uint64_t size) {
        auto found = binfiles_.find(size);
        if (found != binfiles_.end()) return found->second;
        std::string path;
        if (!dir_.empty()) {
            path = dir_ + "/image" + std::to_string(size) + ".rules";
            region_pair pair(size);
            if (!pair.ok() ||
                brp_dump_area(pair.first.get(), pair.second.get(), path.c_str(), ORVO_SCRAMBLE_KEY) != 0)
                path.clear();
        }
        return binfiles_.emplace(size, path).first->second;
    }

    const std::string& dumpfile(uint64_t size) {
        auto found = dumpfiles_.find(size);
        if (found != dumpfiles_.end()) return found->second;
        std::string path;
        const std::string& bin = binfile(size);
        if (!bin.empty()) {
            path = dir_ + "/image" + std::to_string(size) + ".rulesdump";
            if (brp_create_mmap_dump(bin.c_str(), path.c_str()) != 0) path.clear();
        }
        return dumpfiles_.emplace(size, path).first->second;
    }

private:
    image_files() {
        char templ[] = "/tmp/orvo-image-bench-XXXXXX";
        if (mkdtemp(templ) != nullptr) dir_ = templ;
    }
    std::string dir_;
    std::map<uint64_t, std::string> binfiles_, dumpfiles_;
};

// The floor of every restore: the file into a heap buffer of its size.
inline void* read_whole(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat st;
    void* buf = nullptr;
    if (fstat(fd, &st) == 0) {
        buf = std::malloc(static_cast<size_t>(st.st_size));
        if (buf != nullptr && read(fd, buf, static_cast<size_t>(st.st_size)) != st.st_size) {
            std::free(buf);
            buf = nullptr;
        }
    }
    close(fd);
    return buf;
}

// The bare sequence a dumpfile load is measured against: open, read the
// 32-byte header, map the file; the mapping's length, or 0 on failure.
inline uint64_t bare_map(const char* path, void** mapping) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    dumpfile_header h;
    uint64_t length = 0;
    if (read(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h)) {
        length = h.header_size + h.data_length;
        *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (*mapping == MAP_FAILED) length = 0;
    }
    close(fd);
    return length;
}

}  // namespace bench_images

#endif
