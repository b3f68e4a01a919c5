// orvo-mkpd: writes a pattern database file from a description file (the
// format is described in pd_writer.h). The file is written beside the
// output under a temporary name and renamed into place, mode 0644, so a
// worker that maps the old file keeps it.
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pd_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: orvo-mkpd <description> <output>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "orvo-mkpd: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    pd_writer::description d;
    std::string error, file;
    if (!pd_writer::parse(text.str(), &d, &error) || !pd_writer::build(d, &file, &error)) {
        fprintf(stderr, "orvo-mkpd: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::string tmp(argv[2]);
    tmp += ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    bool ok = out != nullptr && fwrite(file.data(), 1, file.size(), out) == file.size();
    if (out != nullptr && fclose(out) != 0) ok = false;
    if (!ok || chmod(tmp.c_str(), 0644) != 0 || rename(tmp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "orvo-mkpd: cannot write %s\n", argv[2]);
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
