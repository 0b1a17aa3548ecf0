// Processes with descriptor tables and open files over a scripted file type, for the tests of
// the descriptor layer and the generic I/O calls.
#pragma once

#include "tests/host/core/proc_fixture.h"

#include "core/file.h"
#include "core/filedesc.h"
#include "core/pool.h"
#include "core/select.h"
#include "core/uio.h"

// What the scripted file operations saw and what they answer.
struct scripted_file_ops {
    struct call { std::string op; uint32_t com; int32_t value; };
    std::vector<call> calls;
    int closes = 0;
    int ioctl_answer = 0;                 // returned by the ioctl slot
    uint32_t refuse_com = 0;              // ... only for this command when not 0
    int fcntl_answer = 0;
    int poll_answer = 0;                  // ready events
    // The read and write slots: move up to `io_bytes` bytes (0xab for reads), then answer
    // `io_answer`.
    uint32_t io_bytes = UINT32_MAX;
    int io_answer = 0;
    int last_io_flags = -1;
    select_info* record_in = nullptr;     // the poll slot records its caller here when set
};
inline scripted_file_ops scripted;

inline int scripted_rw(file*, off_t* offset, uio* uio, cred*, int flags) {
    scripted.calls.push_back({uio->uio_rw == UIO_READ ? "read" : "write", 0,
                              static_cast<int32_t>(uio->uio_resid)});
    scripted.last_io_flags = flags;
    uint32_t n = uio->uio_resid < scripted.io_bytes ? uio->uio_resid : scripted.io_bytes;
    std::vector<uint8_t> buf(n, 0xab);
    off_t before = uio->uio_offset;
    if (n != 0) {
        if (int e = uio_move(buf.data(), static_cast<int32_t>(n), uio); e != 0) return e;
    }
    if (flags & FOF_UPDATE_OFFSET) *offset += uio->uio_offset - before;
    return scripted.io_answer;
}
inline int scripted_ioctl(file*, uint32_t com, void* data, proc*) {
    scripted.calls.push_back({"ioctl", com, data ? *static_cast<int32_t*>(data) : 0});
    return scripted.refuse_com == 0 || scripted.refuse_com == com ? scripted.ioctl_answer : 0;
}
inline int scripted_fcntl(file*, uint32_t com, void* data, proc*) {
    scripted.calls.push_back({"fcntl", com, data ? *static_cast<int32_t*>(data) : 0});
    return scripted.fcntl_answer;
}
inline int scripted_poll(file*, int events, proc*) {
    scripted.calls.push_back({"poll", 0, events});
    if (scripted.record_in != nullptr && !(scripted.poll_answer & events)) select_record(curproc, scripted.record_in);
    return scripted.poll_answer & events;
}
inline int scripted_stat(file*, stat*, proc*) { return 0; }
inline int scripted_close(file*, proc*) {
    ++scripted.closes;
    return 0;
}
constexpr fileops scripted_fileops = {
    .fo_read = scripted_rw, .fo_write = scripted_rw, .fo_ioctl = scripted_ioctl,
    .fo_fcntl = scripted_fcntl, .fo_poll = scripted_poll, .fo_stat = scripted_stat,
    .fo_close = scripted_close,
};

class file_world : public proc_world {
protected:
    static constexpr uint32_t UBASE = 0x10000;
    void SetUp() override {
        proc_world::SetUp();
        static bool pools = false;
        if (!pools) {
            file_init();
            pools = true;
        }
        scripted = {};
        saved_maxfiles = maxfiles;
        nfiles_before = nfiles;
        hosted::user_memory_reset(UBASE, 0x20000);
        hosted::console_clear();
    }
    void TearDown() override {
        maxfiles = saved_maxfiles;
        for (proc* p : with_tables)
            if (p->p_fd != nullptr) fdtable_free(p);
        for (proc* p : with_tables)
            if (p->p_cwdi != nullptr) cwd_free(p);
        with_tables.clear();
        EXPECT_EQ(nfiles, nfiles_before) << "open files leaked";
        proc_world::TearDown();
    }
    // A process with an empty table and an open-file limit of `limit`.
    proc* make(pid_t pid, int64_t limit = 1000) {
        proc* p = hosted::proc_make(pid);
        p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur = limit;
        p->p_fd = fdtable_create();
        auto* c = static_cast<cwdinfo*>(pool_get(&cwdi_pool, PR_WAITOK));
        *c = cwdinfo{nullptr, nullptr, CMASK, 1};
        p->p_cwdi = c;
        with_tables.push_back(p);
        return p;
    }
    // A complete scripted file on p's lowest free descriptor.
    int open_file(proc* p, int32_t mode = FREAD | FWRITE, int32_t type = DTYPE_VNODE) {
        file* fp;
        int fd;
        EXPECT_EQ(file_alloc(p, &fp, &fd), 0);
        fp->f_flag = mode;
        fp->f_type = type;
        fp->f_ops = &scripted_fileops;
        fp->f_iflags &= ~FIF_LARVAL;
        file_unuse(fp, p);
        return fd;
    }
    static file* slot(proc* p, int fd) { return p->p_fd->fd_ofiles[fd]; }
    int saved_maxfiles = 0;
    int nfiles_before = 0;
    std::vector<proc*> with_tables;
};
