// ffscheck: checks an FFS image; prints every inconsistency and exits 1 when there is one.
//
//   ffscheck [-s BYTES] [-p] IMAGE
//   -s: the image must be exactly BYTES long.
//   -p: the image is a disk or partition: the file system may end before it does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/ffscheck/ffs_check.h"

int main(int argc, char** argv) {
    long long want = -1;
    bool partition = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string flag = argv[i];
        if (flag == "-s" && i + 1 < argc) want = std::strtoll(argv[++i], nullptr, 0);
        else if (flag == "-p") partition = true;
        else break;
    }
    if (argc - i != 1) {
        std::fputs("usage: ffscheck [-s bytes] [-p] image\n", stderr);
        return 2;
    }
    int fd = open(argv[i], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "ffscheck: cannot read %s\n", argv[i]);
        return 2;
    }
    int bad = 0;
    if (want >= 0 && st.st_size != want) {
        std::fprintf(stderr, "ffscheck: %s: %lld bytes, want %lld\n", argv[i], static_cast<long long>(st.st_size), want);
        bad = 1;
    }
    for (const std::string& f : ffscheck::check_file(fd, uint64_t(st.st_size), partition)) {
        std::fprintf(stderr, "ffscheck: %s: %s\n", argv[i], f.c_str());
        bad = 1;
    }
    close(fd);
    return bad;
}
