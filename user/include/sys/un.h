// Local-domain socket addresses: a path in the file system (the kernel's 106-byte record).
#pragma once

#include "sys/socket.h"

struct sockaddr_un {
    uint8_t sun_len;                       // bytes used, the path's ending zero included
    uint8_t sun_family;                    // AF_LOCAL
    char sun_path[104];
};
static_assert(sizeof(struct sockaddr_un) == 106);
