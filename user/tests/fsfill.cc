// Fills a freshly made file system for a reader on another system: "fsfill DIR" writes, under
// DIR, files whose sizes sit at the layout's edges (0, 1, 4095, 4096, 4097 bytes, a few
// megabytes, a sparse file reaching through the double-indirect block), symbolic links of
// 59, 60 and 61 bytes (kept in the inode, or not), hard links, a directory of 200 long names
// with some removed, and renames of a file, a name and a directory. Then it prints what it
// wrote, one line an entry:
//     FILL D|./path|links          a directory
//     FILL F|./path|size|links|sha256
//     FILL L|./path|links|target
// and "FILL DONE" (or "FILL FAIL: why" at the first call that fails). Not run by rc.test: the
// file-system reader boot test runs it and compares the lines with what the reader lists.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.h"
#include "sha256.h"

namespace {

constexpr int max_entries = 300;
constexpr uint32_t path_max = 200;

struct entry {
    char type;                             // 'D', 'F', 'L'; 0 once removed
    int file;                              // the file it names (hard links share it)
    char path[path_max];                   // "./..."
    uint64_t size;
    char sha[65];
    char target[64];
};

entry entries[max_entries];
int nentries;
const char* root;
uint8_t buf[65536];

[[noreturn]] void fail(const char* what, const char* path) {
    dprintf(1, "FILL FAIL: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

// The path under the root of a "./..." name.
const char* full(const char* rel, char* out) {
    snprintf(out, 512, "%s/%s", root, rel + 2);
    return out;
}

entry* add(char type, const char* rel) {
    if (nentries == max_entries) fail("too many entries", rel);
    entry* e = &entries[nentries];
    e->type = type;
    e->file = nentries++;
    snprintf(e->path, sizeof e->path, "%s", rel);
    return e;
}

entry* find(const char* rel) {
    for (int i = 0; i < nentries; ++i)
        if (entries[i].type != 0 && strcmp(entries[i].path, rel) == 0) return &entries[i];
    return nullptr;
}

uint8_t pattern(uint32_t seed, uint64_t i) { return test_byte(uint32_t(i) + seed * 1000003u); }

void make_dir(const char* rel) {
    char p[512];
    if (mkdir(full(rel, p), 0755) < 0) fail("mkdir", p);
    add('D', rel);
}

// Writes the pattern of `seed` over [off, off + n) of an open file, hashing it.
void put(int fd, const char* p, uint32_t seed, uint64_t off, uint64_t n, sha256_ctx* h) {
    if (lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0) fail("lseek", p);
    for (uint64_t done = 0; done < n;) {
        const uint32_t piece = n - done < sizeof buf ? uint32_t(n - done) : uint32_t(sizeof buf);
        for (uint32_t i = 0; i < piece; ++i) buf[i] = pattern(seed, off + done + i);
        if (write(fd, buf, piece) != static_cast<ssize_t>(piece)) fail("write", p);
        sha256_update(h, buf, piece);
        done += piece;
    }
}

// A new file: its descriptor, its entry in *e and its path in p.
int create(const char* rel, char* p, entry** e) {
    int fd = open(full(rel, p), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("create", p);
    *e = add('F', rel);
    return fd;
}

// Closes the file, whose size and digest the entry takes.
void finish(int fd, const char* p, entry* e, uint64_t size, sha256_ctx* h) {
    if (close(fd) < 0) fail("close", p);
    e->size = size;
    sha256_hex(h, e->sha);
}

void make_file(const char* rel, uint64_t size, uint32_t seed) {
    char p[512];
    entry* e;
    int fd = create(rel, p, &e);
    sha256_ctx h;
    sha256_init(&h);
    put(fd, p, seed, 0, size, &h);
    finish(fd, p, e, size, &h);
}

// Data at the start and past the first byte the double-indirect block maps (with 8 KiB
// blocks), a hole between.
void make_sparse(const char* rel) {
    constexpr uint64_t head = 1000, tail_at = 17u * 1024 * 1024 + 5, tail = 3000;
    char p[512];
    entry* e;
    int fd = create(rel, p, &e);
    sha256_ctx h;
    sha256_init(&h);
    put(fd, p, 7, 0, head, &h);
    memset(buf, 0, sizeof buf);
    for (uint64_t at = head; at < tail_at;) {
        const uint32_t piece = tail_at - at < sizeof buf ? uint32_t(tail_at - at) : uint32_t(sizeof buf);
        sha256_update(&h, buf, piece);
        at += piece;
    }
    put(fd, p, 8, tail_at, tail, &h);
    finish(fd, p, e, tail_at + tail, &h);
}

void make_link(const char* rel, uint32_t length) {
    char p[512], target[64];
    for (uint32_t i = 0; i < length; ++i) target[i] = char('a' + (i * 7 + length) % 26);
    target[length] = '\0';
    if (symlink(target, full(rel, p)) < 0) fail("symlink", p);
    entry* e = add('L', rel);
    memcpy(e->target, target, length + 1);
}

void hard_link(const char* from, const char* to) {
    char p[512], q[512];
    if (link(full(from, p), full(to, q)) < 0) fail("link", q);
    entry* e = add('F', to);
    const entry* f = find(from);
    e->file = f->file;
    e->size = f->size;
    memcpy(e->sha, f->sha, sizeof e->sha);
}

void remove_file(const char* rel) {
    char p[512];
    if (unlink(full(rel, p)) < 0) fail("unlink", p);
    find(rel)->type = 0;
}

// Renames a file or a directory with everything under it.
void move(const char* from, const char* to) {
    char p[512], q[512];
    if (rename(full(from, p), full(to, q)) < 0) fail("rename", p);
    const size_t n = strlen(from);
    for (int i = 0; i < nentries; ++i) {
        entry* e = &entries[i];
        if (e->type == 0 || strncmp(e->path, from, n) != 0 || (e->path[n] != '\0' && e->path[n] != '/')) continue;
        char rest[path_max];
        snprintf(rest, sizeof rest, "%s", e->path + n);
        snprintf(e->path, sizeof e->path, "%s%s", to, rest);
    }
}

// A file's links are the entries naming it; a directory's are its own two and one for each
// subdirectory.
int links_of(const entry* e) {
    int n = 0;
    if (e->type == 'D') {
        n = 2;
        const size_t len = strlen(e->path);
        for (int i = 0; i < nentries; ++i) {
            const entry* c = &entries[i];
            if (c->type != 'D' || strncmp(c->path, e->path, len) != 0 || c->path[len] != '/') continue;
            if (strchr(c->path + len + 1, '/') == nullptr) ++n;
        }
        return n;
    }
    if (e->type == 'L') return 1;
    for (int i = 0; i < nentries; ++i)
        if (entries[i].type == 'F' && entries[i].file == e->file) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc != 2) {
        dprintf(2, "usage: fsfill DIR\n");
        return 2;
    }
    root = argv[1];
    add('D', ".");
    const uint64_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 1024 * 1024 + 17};
    for (uint32_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        char rel[32];
        snprintf(rel, sizeof rel, "./f%llu", static_cast<unsigned long long>(sizes[i]));
        make_file(rel, sizes[i], 10 + i);
    }
    make_sparse("./sparse");
    make_link("./l59", 59);
    make_link("./l60", 60);
    make_link("./l61", 61);
    make_dir("./d1");
    hard_link("./f4097", "./d1/h1");
    hard_link("./f4097", "./h2");
    make_dir("./many");
    char rel[path_max];
    for (int i = 0; i < 200; ++i) {
        snprintf(rel, sizeof rel, "./many/%03d-%s", i,
                 "a-long-name-that-takes-most-of-a-directory-entry-so-the-directory-spans-several-blocks-");
        make_file(rel, uint64_t(i) * 37, 100 + uint32_t(i));
    }
    for (int i = 0; i < 200; i += 3) {
        snprintf(rel, sizeof rel, "./many/%03d-%s", i,
                 "a-long-name-that-takes-most-of-a-directory-entry-so-the-directory-spans-several-blocks-");
        remove_file(rel);
    }
    make_dir("./d1/sub");
    make_file("./d1/sub/inner", 5000, 99);
    move("./f4096", "./d1/f4096-moved");
    snprintf(rel, sizeof rel, "./many/%03d-%s", 1,
             "a-long-name-that-takes-most-of-a-directory-entry-so-the-directory-spans-several-blocks-");
    move(rel, "./many/renamed");
    move("./d1/sub", "./sub-moved");
    for (int i = 0; i < nentries; ++i) {
        const entry* e = &entries[i];
        if (e->type == 'D') dprintf(1, "FILL D|%s|%d\n", e->path, links_of(e));
        else if (e->type == 'F')
            dprintf(1, "FILL F|%s|%llu|%d|%s\n", e->path, static_cast<unsigned long long>(e->size), links_of(e), e->sha);
        else if (e->type == 'L') dprintf(1, "FILL L|%s|%d|%s\n", e->path, links_of(e), e->target);
    }
    dprintf(1, "FILL DONE\n");
    return 0;
}
