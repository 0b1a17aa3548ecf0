// Buffered streams over descriptors. A stream's buffer holds either input read ahead or
// output not yet written, never both: switching direction flushes or drops it. stdout is
// line-buffered on a terminal and fully buffered elsewhere; stderr is unbuffered.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ulib.h"

namespace {

// Moves bytes between callers and descriptors through a fixed table of streams, the first three
// preset to descriptors 0, 1 and 2. Character, string and printf output meets in put_bytes, which
// fills the buffer and passes it to flush_out and write_all; input goes through fgetc, which calls
// fill when the buffer runs dry. While FILE_WRITING is set, pos counts pending output; otherwise
// pos and len bound the unread input. Pending output must be flushed before _exit, which exit and
// abort see to. dprintf goes around the streams and writes straight to its descriptor.
constexpr int stream_max = 20;
unsigned char std_bufs[2][BUFSIZ];
unsigned char err_byte;
// The last field is the pushed-back byte; EOF marks it empty, because 0 is a valid byte. The slots
// not listed start as zero, so they lack FILE_INUSE and count as free.
FILE streams[stream_max] = {
    {0, FILE_READ | FILE_INUSE, std_bufs[0], BUFSIZ, 0, 0, EOF},
    {1, FILE_WRITE | FILE_INUSE, std_bufs[1], BUFSIZ, 0, 0, EOF},
    {2, FILE_WRITE | FILE_UNBUF | FILE_INUSE, &err_byte, 1, 0, 0, EOF},
};
// Set once the terminal test has run or setvbuf has picked a mode, so a later write does not
// override that choice.
bool stdout_checked;

// Writes all of buf, retrying after interruptions; false on an error.
bool write_all(int fd, const unsigned char* buf, int n) {
    while (n > 0) {
        ssize_t k = write(fd, buf, static_cast<size_t>(n));
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves on to the rest: 300 of 512 bytes written leaves 212 for the next
        // round.
        buf += k;
        n -= static_cast<int>(k);
    }
    return true;
}

int flush_out(FILE* f) {
    // Without FILE_WRITING the buffer may hold input and pos is a read position, so there is
    // nothing to write.
    if (!(f->flags & FILE_WRITING)) return 0;
    bool ok = write_all(f->fd, f->buf, f->pos);
    // Reset on failure as well: the unwritten bytes are dropped, and the caller learns of it
    // through FILE_ERR and EOF.
    f->pos = 0;
    f->flags &= ~FILE_WRITING;
    if (!ok) {
        f->flags |= FILE_ERR;
        return EOF;
    }
    return 0;
}

void check_stdout(FILE* f) {
    if (f == &streams[1] && !stdout_checked) {
        stdout_checked = true;
        if (isatty(1)) f->flags |= FILE_LINEBUF;
    }
}

// Prepares a stream for output: drops read-ahead input (seeking back over it).
bool begin_write(FILE* f) {
    if (!(f->flags & FILE_WRITE)) {
        f->flags |= FILE_ERR;
        errno = EBADF;
        return false;
    }
    check_stdout(f);
    if (!(f->flags & FILE_WRITING)) {
        // The descriptor is already past what the caller has consumed. With len 512 and pos 100 it
        // goes back 412 bytes, so output lands where the caller stopped reading.
        if (f->len > f->pos) lseek(f->fd, f->pos - f->len, SEEK_CUR);
        f->pos = f->len = 0;
        f->unget = EOF;
        f->flags |= FILE_WRITING;
    }
    return true;
}

int put_bytes(FILE* f, const unsigned char* p, int n) {
    if (!begin_write(f)) return EOF;
    if (f->flags & FILE_UNBUF) {
        if (!write_all(f->fd, p, n)) {
            f->flags |= FILE_ERR;
            return EOF;
        }
        f->flags &= ~FILE_WRITING;
        return 0;
    }
    bool saw_newline = false;
    while (n > 0) {
        // Only with an empty buffer, or these bytes would overtake the ones still waiting in it.
        if (f->pos == 0 && n >= f->size) {          // large writes skip the buffer
            if (!write_all(f->fd, p, n)) {
                f->flags |= FILE_ERR;
                return EOF;
            }
            return 0;
        }
        int k = f->size - f->pos;
        if (k > n) k = n;
        memcpy(f->buf + f->pos, p, static_cast<size_t>(k));
        if ((f->flags & FILE_LINEBUF) && memchr(p, '\n', static_cast<size_t>(k)) != nullptr)
            saw_newline = true;
        f->pos += k;
        p += k;
        n -= k;
        if (f->pos == f->size && flush_out(f) != 0) return EOF;
        // flush_out has cleared the flag if the buffer was full. Without setting it again, the
        // bytes copied next would be taken for input and never flushed.
        if (n > 0) f->flags |= FILE_WRITING;
    }
    // Flushes once at the end of the call and not at each newline, so any text after the last
    // newline goes out too.
    if (saw_newline) return flush_out(f);
    return 0;
}

// Refills the read buffer; false at the end of the file or on an error.
bool fill(FILE* f) {
    if (!(f->flags & FILE_READ)) {
        f->flags |= FILE_ERR;
        return false;
    }
    // Input is read into the same buffer, so pending output has to leave first.
    if (f->flags & FILE_WRITING) flush_out(f);
    // Reading the terminal first flushes a prompt left in stdout.
    if (f == &streams[0]) fflush(&streams[1]);
    for (;;) {
        ssize_t k = read(f->fd, f->buf, static_cast<size_t>(f->size));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // pos and len stay as they were, so no stale byte becomes readable after a failed
            // refill.
            f->flags |= k == 0 ? FILE_EOF : FILE_ERR;
            return false;
        }
        f->pos = 0;
        f->len = static_cast<int>(k);
        return true;
    }
}

int parse_mode(const char* mode, int* oflags) {
    // Holds the flags for open(). Read-only may be 0, so failure is reported as -1 and callers
    // test for a negative value.
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; *oflags = FILE_READ; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; *oflags = FILE_WRITE; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; *oflags = FILE_WRITE; break;
    default: return -1;
    }
    if (strchr(mode, '+') != nullptr) {
        // Replaces the access mode alone: "r+" still does not create a file, and "w+" still
        // creates and truncates.
        flags = (flags & ~O_ACCMODE) | O_RDWR;
        *oflags = FILE_READ | FILE_WRITE;
    }
    return flags;
}

FILE* new_stream(int fd, int oflags) {
    // Slots 0 to 2 belong to the standard streams and are not handed out here, even after one is
    // closed.
    for (int i = 3; i < stream_max; ++i) {
        FILE* f = &streams[i];
        if (f->flags & FILE_INUSE) continue;
        auto* buf = static_cast<unsigned char*>(malloc(BUFSIZ));
        if (buf == nullptr) return nullptr;
        *f = {fd, oflags | FILE_INUSE | FILE_OWNBUF, buf, BUFSIZ, 0, 0, EOF};
        return f;
    }
    errno = EMFILE;
    return nullptr;
}

// Output callback for vformat. It has no result to return, so a failure travels through FILE_ERR,
// which vfprintf checks afterwards.
void stream_out(void* arg, const char* s, size_t n) {
    put_bytes(static_cast<FILE*>(arg), reinterpret_cast<const unsigned char*>(s), static_cast<int>(n));
}

struct fd_sink {
    int fd;
    unsigned char buf[256];
    int pos;
};
void fd_out(void* arg, const char* s, size_t n) {
    auto* d = static_cast<fd_sink*>(arg);
    while (n > 0) {
        // A full buffer is written only when more bytes arrive, and the remainder is left to
        // vdprintf. A single piece of 300 bytes gives a write of 256 here and one of 44 there.
        if (d->pos == static_cast<int>(sizeof(d->buf))) {
            write_all(d->fd, d->buf, d->pos);
            d->pos = 0;
        }
        size_t k = sizeof(d->buf) - static_cast<size_t>(d->pos);
        if (k > n) k = n;
        memcpy(d->buf + d->pos, s, k);
        d->pos += static_cast<int>(k);
        s += k;
        n -= k;
    }
}

}  // namespace

FILE* stdin = &streams[0];
FILE* stdout = &streams[1];
FILE* stderr = &streams[2];

void ulib_stdio_flush_all() {
    for (FILE& f : streams)
        if (f.flags & FILE_INUSE) flush_out(&f);
}

FILE* fdopen(int fd, const char* mode) {
    int oflags;
    if (parse_mode(mode, &oflags) < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // If no stream can be made, fd stays open and remains the caller's.
    return new_stream(fd, oflags);
}

FILE* fopen(const char* path, const char* mode) {
    int oflags;
    int flags = parse_mode(mode, &oflags);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = new_stream(fd, oflags);
    // The descriptor was opened here, so it is closed here when no stream can take it over.
    if (f == nullptr) close(fd);
    return f;
}

int fclose(FILE* f) {
    int r = flush_out(f);
    if (close(f->fd) < 0) r = EOF;
    // The standard streams use static arrays, which must not reach free.
    if (f->flags & FILE_OWNBUF) free(f->buf);
    // Comes last because the flags are still needed above. Clearing FILE_INUSE gives the slot back
    // to new_stream.
    f->flags = 0;
    return r;
}

int fflush(FILE* f) {
    if (f == nullptr) {
        ulib_stdio_flush_all();
        return 0;
    }
    return flush_out(f);
}

int setvbuf(FILE* f, char*, int mode, size_t) {
    // The buffer and size arguments are ignored; only the mode counts. Clearing both bits leaves
    // full buffering when neither test below matches.
    f->flags &= ~(FILE_LINEBUF | FILE_UNBUF);
    if (mode == _IOLBF) f->flags |= FILE_LINEBUF;
    if (mode == _IONBF) f->flags |= FILE_UNBUF;
    if (f == &streams[1]) stdout_checked = true;
    return 0;
}

int fgetc(FILE* f) {
    if (f->unget != EOF) {
        int c = f->unget;
        f->unget = EOF;
        return c;
    }
    if (f->flags & FILE_WRITING) flush_out(f);
    if (f->pos >= f->len && !fill(f)) return EOF;
    // The buffer is unsigned, so byte 0xff comes back as 255 and stays distinct from EOF.
    return f->buf[f->pos++];
}
int getc(FILE* f) { return fgetc(f); }
int getchar() { return fgetc(stdin); }

int ungetc(int c, FILE* f) {
    // There is room for one pushed-back byte; a second one before the next read is refused.
    if (c == EOF || f->unget != EOF) return EOF;
    f->unget = c & 0xff;
    f->flags &= ~FILE_EOF;
    return f->unget;
}

char* fgets(char* s, int n, FILE* f) {
    if (n <= 0) return nullptr;
    int i = 0;
    while (i < n - 1) {
        int c = fgetc(f);
        // A last line without a newline is still returned; null follows when a call gets no byte
        // at all.
        if (c == EOF) break;
        s[i++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (i == 0) return nullptr;
    s[i] = '\0';
    return s;
}

size_t fread(void* p, size_t size, size_t n, FILE* f) {
    if (size == 0 || n == 0) return 0;
    auto* d = static_cast<unsigned char*>(p);
    size_t want = size * n, got = 0;
    while (got < want) {
        // fgetc takes care of a pushed-back byte and of refilling, so the block copy below needs
        // neither.
        int c = fgetc(f);
        if (c == EOF) break;
        d[got++] = static_cast<unsigned char>(c);
        // Copy straight from the buffer while it has bytes.
        size_t k = static_cast<size_t>(f->len - f->pos);
        if (k > want - got) k = want - got;
        memcpy(d + got, f->buf + f->pos, k);
        f->pos += static_cast<int>(k);
        got += k;
    }
    // Counts whole items: 10 bytes read as 4-byte items give 2, though all 10 were stored.
    return got / size;
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
    if (size == 0 || n == 0) return 0;
    if (put_bytes(f, static_cast<const unsigned char*>(p), static_cast<int>(size * n)) != 0) return 0;
    return n;
}

int fputc(int c, FILE* f) {
    unsigned char b = static_cast<unsigned char>(c);
    // Returns the byte written and not c, so writing -1 yields 255, which cannot be mistaken for
    // EOF.
    return put_bytes(f, &b, 1) == 0 ? b : EOF;
}
int putc(int c, FILE* f) { return fputc(c, f); }
int putchar(int c) { return fputc(c, stdout); }
int fputs(const char* s, FILE* f) {
    return put_bytes(f, reinterpret_cast<const unsigned char*>(s), static_cast<int>(strlen(s)));
}
int puts(const char* s) { return fputs(s, stdout) == 0 && fputc('\n', stdout) != EOF ? 0 : EOF; }
int feof(FILE* f) { return (f->flags & FILE_EOF) != 0; }
int ferror(FILE* f) { return (f->flags & FILE_ERR) != 0; }
void clearerr(FILE* f) { f->flags &= ~(FILE_EOF | FILE_ERR); }
int fileno(FILE* f) { return f->fd; }

int fseek(FILE* f, long off, int whence) {
    if (flush_out(f) != 0) return -1;
    // Turns an offset from the caller's position into one from the descriptor's. After reading 512
    // bytes and consuming 100, a seek of 10 becomes 10 - 412 = -402, which lands at 110; a
    // pushed-back byte makes it 109.
    if (whence == SEEK_CUR) off -= f->len - f->pos + (f->unget != EOF ? 1 : 0);
    f->pos = f->len = 0;
    f->unget = EOF;
    f->flags &= ~FILE_EOF;
    return lseek(f->fd, off, whence) < 0 ? -1 : 0;
}

int remove(const char* path) {
    if (unlink(path) == 0) return 0;
    return rmdir(path);
}

int vfprintf(FILE* f, const char* fmt, va_list ap) {
    int n = vformat(stream_out, f, fmt, ap);
    return ferror(f) ? -1 : n;
}
int vprintf(const char* fmt, va_list ap) { return vfprintf(stdout, fmt, ap); }
int fprintf(FILE* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}
int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

// Formats into a small buffer and writes it in as few calls as it takes (boot-test reports
// write whole lines this way).
int vdprintf(int fd, const char* fmt, va_list ap) {
    fd_sink d;
    d.fd = fd;
    d.pos = 0;
    int n = vformat(fd_out, &d, fmt, ap);
    // Writes what fd_out left behind; with pos 0 this makes no call.
    write_all(fd, d.buf, d.pos);
    return n;
}
int dprintf(int fd, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}
