// Directory streams over getdents.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Decodes the next live record: inode in 4 bytes, record length in 2, type, name length, then the
// name. On a malformed record *pos stays put, which is how readdir tells damage from the end of
// the buffer.
bool dirent_next(const char* buf, int len, int* pos, struct dirent* out) {
    for (;;) {
        int p = *pos;
        if (p < 0 || len - p < 8) return false;
        const auto* b = reinterpret_cast<const uint8_t*>(buf + p);
        uint32_t ino = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        int reclen = b[4] | b[5] << 8;
        int namlen = b[7];
        // A name of 5 letters needs 8 + 5 + 1 = 14 bytes, so its record is at least 16 to stay a
        // multiple of 4.
        if (reclen < 12 || (reclen & 3) != 0 || reclen > len - p || 8 + namlen + 1 > reclen)
            return false;
        *pos = p + reclen;
        if (ino == 0 || b[6] == DT_WHT) continue;          // an empty slot or a whiteout
        out->d_fileno = ino;
        out->d_reclen = static_cast<uint16_t>(reclen);
        out->d_type = b[6];
        out->d_namlen = static_cast<uint8_t>(namlen);
        memcpy(out->d_name, b + 8, static_cast<size_t>(namlen));
        out->d_name[namlen] = '\0';
        return true;
    }
}

DIR* opendir(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    auto* d = static_cast<DIR*>(malloc(sizeof(DIR)));
    if (d == nullptr) {
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->pos = d->len = 0;
    return d;
}

// The entry lives inside the stream, so the next call overwrites it. The end of the directory also
// gives null but sets no errno here; clear errno beforehand to tell the two apart.
struct dirent* readdir(DIR* d) {
    for (;;) {
        if (dirent_next(d->buf, d->len, &d->pos, &d->ent)) return &d->ent;
        if (d->pos < d->len) {                             // a malformed record: stop here
            errno = EIO;
            return nullptr;
        }
        int n = getdents(d->fd, d->buf, sizeof(d->buf));
        if (n <= 0) return nullptr;
        d->pos = 0;
        d->len = n;
    }
}

int closedir(DIR* d) {
    int r = close(d->fd);
    free(d);
    return r;
}
