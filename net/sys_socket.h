// The file-operation table of socket descriptors (see net/sys_socket.cc for the rules).
#pragma once

#include "core/file.h"

struct socket;

extern const fileops socketops;

int sofile_read(file* fp, off_t* offset, uio* uio, cred* cred, int flags);
int sofile_write(file* fp, off_t* offset, uio* uio, cred* cred, int flags);
int sofile_ioctl(file* fp, uint32_t cmd, void* data, proc* p);
int sofile_fcntl(file* fp, uint32_t cmd, void* data, proc* p);
int sofile_poll(file* fp, int events, proc* p);
int sofile_stat(file* fp, stat* sb, proc* p);
int sofile_close(file* fp, proc* p);
