// The file status calls. The 96-byte record and the file-type bits are the kernel's own
// (sys/filestat.h); the permission bits and the type tests are added here.
#pragma once

#include "sys/filestat.h"
#include "sys/types.h"

enum : uint32_t { S_ISUID = 04000, S_ISGID = 02000, S_ISVTX = 01000 };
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
