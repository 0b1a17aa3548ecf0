// Directory reading over getdents: entries of {32-bit file id, 16-bit record length, type,
// name length, name}.
#pragma once

#include "sys/types.h"

struct dirent {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[256];
};
static_assert(offsetof(struct dirent, d_name) == 8);
enum : uint8_t { DT_UNKNOWN = 0, DT_FIFO = 1, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8,
                 DT_LNK = 10, DT_SOCK = 12, DT_WHT = 14 };

struct DIR {
    int fd;
    int pos;                               // next record in buf
    int len;                               // bytes in buf
    char buf[4096];
    struct dirent ent;                     // the entry handed out last
};
typedef struct DIR DIR;

ULIB_BEGIN
DIR* opendir(const char* path);
struct dirent* readdir(DIR* d);
int closedir(DIR* d);
int getdents(int fd, char* buf, size_t size);
// Takes the next well-formed entry of buf[*pos, len) into *out; false at the end or when the
// record is malformed (a record length below 12, not a multiple of 4, past the end, or a
// name that does not fit it).
bool dirent_next(const char* buf, int len, int* pos, struct dirent* out);
ULIB_END
