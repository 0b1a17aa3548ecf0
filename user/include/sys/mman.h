// Mappings of memory: anonymous (zero-filled) or of a file or device.
#pragma once

#include "sys/types.h"

enum : int { PROT_NONE = 0x0, PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4 };
// MAP_SHARED: the pages are the same in a forked child; MAP_PRIVATE: copied on a write.
enum : int { MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_ANON = 0x1000 };
#define MAP_FAILED (reinterpret_cast<void*>(-1))

ULIB_BEGIN
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int munmap(void* addr, size_t len);
ULIB_END
