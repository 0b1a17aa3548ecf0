// ffscheck: checks an FFS image; prints every inconsistency and exits 1 when there is one.
//
//   ffscheck [-s BYTES] IMAGE      (-s: the image must be exactly BYTES long)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ffscheck/ffs_check.h"

int main(int argc, char** argv) {
    long want = -1;
    int i = 1;
    if (argc == 4 && std::string(argv[1]) == "-s") {
        want = std::strtol(argv[2], nullptr, 0);
        i = 3;
    }
    if (argc - i != 1) {
        std::fputs("usage: ffscheck [-s bytes] image\n", stderr);
        return 2;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ffscheck: cannot read %s\n", argv[i]);
        return 2;
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int bad = 0;
    if (want >= 0 && static_cast<long>(image.size()) != want) {
        std::fprintf(stderr, "ffscheck: %s: %zu bytes, want %ld\n", argv[i], image.size(), want);
        bad = 1;
    }
    for (const std::string& f : ffscheck::check_image(image.data(), image.size())) {
        std::fprintf(stderr, "ffscheck: %s: %s\n", argv[i], f.c_str());
        bad = 1;
    }
    return bad;
}
