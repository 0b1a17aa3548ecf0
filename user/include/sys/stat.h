// The file status record the stat calls fill (96 bytes) and the mode bits.
#pragma once

#include "sys/types.h"
#include <time.h>

struct stat {                              // 96 bytes, fields in this order
    dev_t st_dev;
    ino_t st_ino;
    uint16_t st_mode;                      // type and permission bits
    uint16_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    dev_t st_rdev;
    timespec st_atim;
    timespec st_mtim;
    timespec st_ctim;
    off_t st_size;
    int64_t st_blocks;                     // 512-byte units
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int32_t st_lspare;
    int64_t st_qspare[2];
};
static_assert(sizeof(struct stat) == 96 && offsetof(struct stat, st_atim) == 24 &&
              offsetof(struct stat, st_size) == 48 && offsetof(struct stat, st_blksize) == 64);

enum : uint32_t {
    S_IFMT = 0xf000, S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFBLK = 0x6000,
    S_IFREG = 0x8000, S_IFLNK = 0xa000, S_IFSOCK = 0xc000,
    S_ISUID = 04000, S_ISGID = 02000, S_ISVTX = 01000,
};
constexpr bool S_ISDIR(uint32_t m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISREG(uint32_t m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISLNK(uint32_t m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISCHR(uint32_t m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(uint32_t m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(uint32_t m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(uint32_t m) { return (m & S_IFMT) == S_IFSOCK; }

ULIB_BEGIN
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int mkdir(const char* path, mode_t mode);
int mkfifo(const char* path, mode_t mode);
int mknod(const char* path, mode_t mode, dev_t dev);
int chmod(const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
mode_t umask(mode_t mask);
ULIB_END
