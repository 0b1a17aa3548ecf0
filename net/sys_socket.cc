// The file operations of a socket descriptor (`socketops`): read, write, ioctl, fcntl, poll,
// stat and close reach the socket held in the open file.
//
// Rules:
// - Process context; read, write and close may sleep.
// - The file offset is never used: a socket is a stream or a sequence of messages.
#include "net/sys_socket.h"

#include "core/lib/libkern.h"
#include "core/param.h"
#include "sys/filestat.h"
#include "net/uipc_syscalls.h"
#include "sys/fcntl.h"

namespace {
socket* file_socket(const file* fp) { return static_cast<socket*>(fp->f_data); }
}  // namespace

int sofile_read(file* fp, off_t*, uio* uio, cred*, int) {
    socket* so = file_socket(fp);
    return so->so_receive(so, nullptr, uio, nullptr, nullptr, nullptr);
}

int sofile_write(file* fp, off_t*, uio* uio, cred*, int) {
    socket* so = file_socket(fp);
    return so->so_send(so, nullptr, uio, nullptr, nullptr, 0);
}

int sofile_ioctl(file* fp, uint32_t cmd, void* data, proc* p) {
    return socket_ioctl(file_socket(fp), cmd, data, p);
}

int sofile_fcntl(file*, uint32_t cmd, void*, proc*) {
    return cmd == F_SETFL ? 0 : EOPNOTSUPP;
}

int sofile_poll(file* fp, int events, proc* p) {
    return socket_poll(file_socket(fp), events, p);
}

int sofile_stat(file* fp, stat* sb, proc*) {
    socket* so = file_socket(fp);
    memset(sb, 0, sizeof(*sb));
    sb->st_mode = S_IFSOCK;
    spl_guard s(IPL_SOFTNET);
    return so->so_proto->pr_usrreq(so, PRU_SENSE, reinterpret_cast<mbuf*>(sb), nullptr, nullptr,
                                   nullptr);
}

// May sleep (lingering close).
int sofile_close(file* fp, proc*) {
    int error = 0;
    if (fp->f_data != nullptr) error = soclose(file_socket(fp));
    fp->f_data = nullptr;
    return error;
}

constinit const fileops socketops = {
    .fo_read = sofile_read, .fo_write = sofile_write, .fo_ioctl = sofile_ioctl,
    .fo_fcntl = sofile_fcntl, .fo_poll = sofile_poll, .fo_stat = sofile_stat,
    .fo_close = sofile_close,
};
