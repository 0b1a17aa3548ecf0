// Truncations as the ordinary test user, each file read back against what it must hold:
// a shrink into a hole followed by writes into the block of the new last byte, and shrinks
// followed by growth, where the bytes the shrink removed must read as zeros. The file
// system's own check (fsck, or the host's checker) afterwards shows whether any block was
// freed twice.
//
//     t_truncate DIR      (run as root; DIR is made and given to the user)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "as_uid.h"
#include "report.h"

namespace {

constexpr int max_size = 32768;
char model[max_size];
char got[max_size + 100];

struct step {
    enum kind_t { write, truncate, end } kind;
    int off;                               // write: where; truncate: the new length
    int len;
    char byte;
};

// Runs the steps on a new file: 0, or the first step after which the file read back wrong
// (1-based), or -1 when a call failed.
int run(const char* path, const step* steps) {
    const int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    int size = 0;
    int result = 0;
    for (int n = 1; steps->kind != step::end && result == 0; ++steps, ++n) {
        char piece[max_size];
        if (steps->kind == step::write) {
            memset(piece, steps->byte, size_t(steps->len));
            if (pwrite(fd, piece, size_t(steps->len), steps->off) != steps->len) {
                result = -1;
                break;
            }
            if (steps->off + steps->len > size) {
                memset(model + size, 0, size_t(steps->off + steps->len - size));
                size = steps->off + steps->len;
            }
            memcpy(model + steps->off, piece, size_t(steps->len));
        } else {
            if (ftruncate(fd, steps->off) != 0) {
                result = -1;
                break;
            }
            if (steps->off > size) memset(model + size, 0, size_t(steps->off - size));
            size = steps->off;
        }
        const ssize_t r = pread(fd, got, sizeof got, 0);
        if (r != size || memcmp(got, model, size_t(size)) != 0) result = n;
    }
    close(fd);
    return result;
}

const step hole_then_written[] = {
    {step::truncate, 20000, 0, 0}, {step::truncate, 3863, 0, 0}, {step::write, 666, 1972, 0x5a},
    {step::write, 0, 3863, 0x61},  {step::end, 0, 0, 0},
};
const step shrink_then_grow[] = {
    {step::write, 0, 32768, 0x44}, {step::truncate, 5000, 0, 0}, {step::truncate, 32768, 0, 0},
    {step::end, 0, 0, 0},
};
const step shrink_then_write[] = {
    {step::write, 0, 32768, 0x44}, {step::truncate, 5000, 0, 0}, {step::write, 32767, 1, 0x12},
    {step::end, 0, 0, 0},
};

}  // namespace

int main(int argc, char** argv, char**) {
    test_report rep{"truncate", 0};
    if (argc != 2) {
        dprintf(2, "usage: t_truncate DIR\n");
        return 2;
    }
    const char* top = argv[1];
    const bool made = mkdir(top, 0755) == 0 && chown(top, test_user, test_user) == 0 && chdir(top) == 0;
    test_check(rep, "setup", made, "cannot make %s for the user", top);
    if (!made) return test_done(rep);
    struct named { const char* name; const step* steps; };
    const named cases[] = {{"hole_then_written", hole_then_written},
                           {"shrink_then_grow", shrink_then_grow},
                           {"shrink_then_write", shrink_then_write}};
    for (const named& c : cases) {
        const int r = run_as_user([&c] {
            const int n = run(c.name, c.steps);
            return n < 0 ? 200 : n;
        });
        test_check(rep, c.name, r == 0, "wrong after step %d", r);
    }
    return test_done(rep);
}
