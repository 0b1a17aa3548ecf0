// Socket descriptors in the network stack's hosted world: the test's own process with a
// descriptor table, user memory for the calls' arguments, an in-memory file system as the
// root for socket files, and helpers that make the system calls as a program would.
//
// Rules: the test's own context must not sleep; calls that wait run in a fiber of another
// process (proc(), which shares the test process's table unless asked otherwise). TearDown
// closes every descriptor before the leak checks, and checks that no open file and no
// descriptor in flight is left.
#pragma once

#include "tests/host/net/net_fixture.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <memory>

#include "core/file.h"
#include "core/filedesc.h"
#include "core/select.h"
#include "net/uipc_syscalls.h"
#include "net/unpcb.h"

class socket_fd_test : public socket_fixture {
protected:
    static constexpr uint32_t ubase = 0x10000;
    static constexpr uint32_t usize = 0x40000;

    void SetUp() override {
        socket_fixture::SetUp();
        static bool pools = false;
        if (!pools) file_init();
        pools = true;
        hosted::user_memory_reset(ubase, usize);
        env = std::make_unique<hosted::vfs_env>();
        fs = std::make_unique<hosted::memfs>();
        env->set_root(*fs);
        env->cwdi.cwdi_cmask = 022;
        nfiles_before = nfiles;
        p = curproc;
        p->p_fd = fdtable_create();
        tables.push_back(p);
    }
    void TearDown() override {
        for (proc* q : tables)
            if (q->p_fd != nullptr) fdtable_free(q);
        tables.clear();
        EXPECT_EQ(nfiles, nfiles_before) << "open files leaked";
        EXPECT_EQ(unp_rights, 0) << "descriptors left in flight";
        vrele(env->cwdi.cwdi_cdir);
        env->cwdi.cwdi_cdir = nullptr;
        vrele(rootvnode);
        rootvnode = nullptr;
        fs.reset();
        env.reset();
        socket_fixture::TearDown();
    }
    // Another process, for calls that wait: with its own empty table, or sharing p's.
    proc* other(pid_t pid, bool own_table = false) {
        proc* q = hosted::proc_make(pid);
        q->p_cwdi = &env->cwdi;
        if (own_table) {
            q->p_fd = fdtable_create();
            tables.push_back(q);
        } else {
            fdtable_share(p, q);
            tables.push_back(q);
        }
        return q;
    }

    // User memory: an address, as the calls take it, and host access to it.
    static uint32_t ua(uint32_t off) { return ubase + off; }
    static uint8_t* host(uint32_t off, uint32_t len = 1) { return hosted::user_memory_ptr(ubase + off, len); }
    template <class T>
    static void put(uint32_t off, const T& v) { memcpy(host(off, sizeof v), &v, sizeof v); }
    template <class T>
    static T get(uint32_t off) { T v; memcpy(&v, host(off, sizeof v), sizeof v); return v; }
    // A local address for `path` at user offset off; its length.
    static uint32_t put_local_address(uint32_t off, const char* path) {
        sockaddr_un a{};
        a.sun_family = AF_LOCAL;
        strcpy(a.sun_path, path);
        uint32_t len = static_cast<uint32_t>(2 + strlen(path) + 1);
        a.sun_len = static_cast<uint8_t>(len);
        memcpy(host(off, len), &a, len);
        return len;
    }

    // The calls, as process q (p by default). rv[0] is the result word.
    int32_t rv[2] = {};
    int new_socket(int type, proc* q = nullptr) {
        sys_socket_args a{AF_LOCAL, type, 0};
        EXPECT_EQ(sys_socket(q ? q : p, &a, rv), 0);
        return rv[0];
    }
    int pair(int type, int fds[2], proc* q = nullptr) {
        sys_socketpair_args a{AF_LOCAL, type, 0, ua(0x3f000)};
        int e = sys_socketpair(q ? q : p, &a, rv);
        fds[0] = get<int32_t>(0x3f000);
        fds[1] = get<int32_t>(0x3f004);
        return e;
    }
    int bind_path(int s, const char* path, proc* q = nullptr) {
        uint32_t len = put_local_address(0x3e000, path);
        sys_sockaddr_args a{s, ua(0x3e000), len};
        return sys_bind(q ? q : p, &a, rv);
    }
    int connect_path(int s, const char* path, proc* q = nullptr) {
        uint32_t len = put_local_address(0x3e100, path);
        sys_sockaddr_args a{s, ua(0x3e100), len};
        return sys_connect(q ? q : p, &a, rv);
    }
    // write/read of n bytes at user offset off.
    int write_fd(int fd, uint32_t off, uint32_t n, proc* q = nullptr) {
        sys_read_args a{fd, ua(off), n};
        return sys_write(q ? q : p, &a, rv);
    }
    int read_fd(int fd, uint32_t off, uint32_t n, proc* q = nullptr) {
        sys_read_args a{fd, ua(off), n};
        return sys_read(q ? q : p, &a, rv);
    }
    int close_fd(int fd, proc* q = nullptr) {
        sys_close_args a{fd};
        return sys_close(q ? q : p, &a, rv);
    }
    // A complete open file that is not a socket, on the lowest free descriptor.
    int plain_file() {
        static constexpr auto nothing = [](file*, proc*) { return 0; };
        static const fileops plain_ops = {
            .fo_read = nullptr, .fo_write = nullptr, .fo_ioctl = nullptr, .fo_fcntl = nullptr,
            .fo_poll = nullptr, .fo_stat = nullptr, .fo_close = +nothing,
        };
        file* fp;
        int fd;
        EXPECT_EQ(file_alloc(p, &fp, &fd), 0);
        fp->f_flag = FREAD;
        fp->f_type = DTYPE_VNODE;
        fp->f_ops = &plain_ops;
        fp->f_iflags &= ~FIF_LARVAL;
        file_unuse(fp, p);
        return fd;
    }
    file* file_of(int fd, proc* q = nullptr) { return fd_getfile((q ? q : p)->p_fd, fd); }
    socket* socket_of(int fd) { return static_cast<socket*>(file_of(fd)->f_data); }

    proc* p = nullptr;
    std::unique_ptr<hosted::vfs_env> env;
    std::unique_ptr<hosted::memfs> fs;
    std::vector<proc*> tables;
    int nfiles_before = 0;
};
