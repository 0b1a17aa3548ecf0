// The local side of a transfer in a process of its own (see ftp_worker.h).
#include "ftp_worker.h"

#include <disk.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct piece_request {                     // one request, written whole into a pipe
    uint32_t slot;
    uint32_t size;
};

constexpr size_t ring_bytes = ftp_worker_slots * ftp_buffer_size + 4096;   // the stop word at the end

volatile sig_atomic_t* stop_word(const ftp_worker* w) {
    return reinterpret_cast<volatile sig_atomic_t*>(w->ring + ftp_worker_slots * ftp_buffer_size);
}

// Reads or writes a whole small record through a pipe, over interrupted calls: true when all
// of it moved, false at an end of the pipe or an error.
bool pipe_read(int fd, void* rec, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, static_cast<char*>(rec) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool pipe_write(int fd, const void* rec, size_t size) {
    for (;;) {
        ssize_t n = write(fd, rec, size);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(size);
    }
}

// A download's piece of n bytes to fd. A raw disk takes whole sectors only, so a piece that
// ends inside one (the last of an image) goes as far as its last whole sector, then its tail
// goes over the start of the disk's own next sector: that sector is read, the tail laid over
// it and the sector written back, which leaves the disk beyond the image as it was.
void write_piece(int fd, const char* buf, size_t n, ftp_piece_result* r) {
    const size_t sector_size = disk_sector_size(fd);
    size_t whole = sector_size <= ftp_buffer_size ? n - n % sector_size : n;
    auto failed = [&](ssize_t w, size_t want) {
        if (w >= 0) {
            r->what = ftp_piece::short_write;
            r->got = static_cast<uint32_t>(w);
            r->want = static_cast<uint32_t>(want);
        } else {
            r->what = ftp_piece::error;
            r->error = errno;
        }
    };
    ssize_t w = whole > 0 ? write(fd, buf, whole) : 0;
    if (w > 0) r->done += static_cast<uint32_t>(w);
    if (w != static_cast<ssize_t>(whole)) return failed(w, whole);
    size_t rest = n - whole;
    if (rest == 0) return;
    w = write(fd, buf + whole, rest);
    if (w == static_cast<ssize_t>(rest)) {
        r->done += static_cast<uint32_t>(rest);
        return;
    }
    if (w >= 0 || errno != EINVAL) {
        if (w > 0) r->done += static_cast<uint32_t>(w);
        return failed(w, rest);
    }
    // Refused as a part of a sector: the device's own sector, whatever its size.
    static char sector[ftp_buffer_size];
    off_t at = lseek(fd, 0, SEEK_CUR);
    errno = 0;
    if (at < 0 || sector_size > sizeof(sector) ||
        pread(fd, sector, sector_size, at) != static_cast<ssize_t>(sector_size)) {
        r->what = ftp_piece::no_last_sector;
        r->error = errno;
        return;
    }
    memcpy(sector, buf + whole, rest);
    w = pwrite(fd, sector, sector_size, at);
    if (w != static_cast<ssize_t>(sector_size)) return failed(w, sector_size);
    r->done += static_cast<uint32_t>(rest);
}

// An upload's piece: size bytes read from fd, fewer only where the file ends.
void read_piece(int fd, char* buf, size_t size, ftp_piece_result* r) {
    while (r->done < size) {
        ssize_t n = read(fd, buf + r->done, size - r->done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r->what = ftp_piece::error;
            r->error = errno;
            return;
        }
        if (n == 0) {
            r->what = ftp_piece::ended;
            return;
        }
        r->done += static_cast<uint32_t>(n);
    }
}

[[noreturn]] void worker_main(const ftp_worker* w, ftp_dir dir, int fd, int requests, int results) {
    signal(SIGINT, SIG_IGN);
    for (;;) {
        piece_request q;
        if (!pipe_read(requests, &q, sizeof(q)) || *stop_word(w) != 0) _exit(0);
        ftp_piece_result r = {.slot = q.slot, .done = 0, .what = ftp_piece::ok, .error = 0, .want = 0,
                              .got = 0};
        char* buf = w->slot(static_cast<int>(q.slot));
        if (dir == ftp_dir::put) read_piece(fd, buf, q.size, &r);
        else write_piece(fd, buf, q.size, &r);
        if (!pipe_write(results, &r, sizeof(r)) || r.what != ftp_piece::ok) _exit(0);
    }
}

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

int ftp_worker_start(ftp_worker* w, ftp_dir dir, int fd, const int* keep_out, int n_keep_out) {
    void* m = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
    if (m == MAP_FAILED) return ftp_fail("the local side's buffers");
    w->ring = static_cast<char*>(m);
    *stop_word(w) = 0;
    int req[2], res[2];
    if (pipe(req) < 0) {
        ftp_worker_reap(w);
        return ftp_fail("the local side's pipe");
    }
    if (pipe(res) < 0) {
        close(req[0]);
        close(req[1]);
        ftp_worker_reap(w);
        return ftp_fail("the local side's pipe");
    }
    w->pid = fork();
    if (w->pid == 0) {
        close(req[1]);
        close(res[0]);
        for (int i = 0; i < n_keep_out; ++i)
            if (keep_out[i] >= 0) close(keep_out[i]);
        worker_main(w, dir, fd, req[0], res[1]);
    }
    close(req[0]);
    close(res[1]);
    w->requests = req[1];
    w->results = res[0];
    if (w->pid < 0) {
        ftp_worker_reap(w);
        return ftp_fail("the local side's process");
    }
    return 0;
}

int ftp_worker_send(ftp_worker* w, uint32_t size) {
    piece_request q = {static_cast<uint32_t>(w->next), size};
    if (w->requests < 0 || !pipe_write(w->requests, &q, sizeof(q))) return -1;
    w->next = (w->next + 1) % ftp_worker_slots;
    ++w->outstanding;
    return 0;
}

int ftp_worker_take(ftp_worker* w, ftp_piece_result* r, bool wait) {
    if (w->outstanding == 0 || w->results < 0) return 0;
    pollfd p = {w->results, POLLIN, 0};
    int n = poll(&p, 1, wait ? -1 : 0);
    if (n < 0) return errno == EINTR && wait ? -1 : 0;
    if (n == 0) return 0;
    // An answer is written whole into the pipe, so once a byte of it is there all of it is.
    if (!pipe_read(w->results, r, sizeof(*r))) {
        close_fd(&w->results);
        w->outstanding = 0;
        return 0;
    }
    --w->outstanding;
    return 1;
}

void ftp_worker_close(ftp_worker* w, bool at_once) {
    if (at_once && w->ring != nullptr) *stop_word(w) = 1;
    close_fd(&w->requests);
}

void ftp_worker_kill(ftp_worker* w) {
    if (w->pid > 0 && !w->killed) kill(w->pid, SIGKILL);
    w->killed = true;
    w->outstanding = 0;
    close_fd(&w->results);
}

void ftp_worker_reap(ftp_worker* w) {
    close_fd(&w->requests);
    close_fd(&w->results);
    if (w->pid > 0) {
        int status;
        while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {}
    }
    w->pid = -1;
    if (w->ring != nullptr) munmap(w->ring, ring_bytes);
    w->ring = nullptr;
}
