// Weak stand-ins for what the descriptor layer needs from the file systems and sockets;
// each real definition replaces its stand-in when it lands. Without file systems nothing
// can be opened.
#include "core/file_deps.h"

#include "core/param.h"

namespace {
int standin_read(file*, off_t*, uio*, cred*, int) { return ENXIO; }
int standin_ioctl(file*, uint32_t, void*, proc*) { return ENXIO; }
int standin_poll(file*, int, proc*) { return 0; }
int standin_stat(file*, stat*, proc*) { return ENXIO; }
int standin_close(file*, proc*) { return 0; }
}  // namespace

[[gnu::weak]] int vn_open_path(const char*, int, proc*, vnode**) { return ENXIO; }
[[gnu::weak]] extern const fileops vnode_fileops = {
    .fo_read = standin_read, .fo_write = standin_read, .fo_ioctl = standin_ioctl,
    .fo_fcntl = standin_ioctl, .fo_poll = standin_poll, .fo_stat = standin_stat,
    .fo_close = standin_close,
};

[[gnu::weak]] int32_t socket_owner(void*) { return 0; }
[[gnu::weak]] void socket_set_owner(void*, int32_t) {}
