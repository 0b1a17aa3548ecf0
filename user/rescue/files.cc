// The file tools: cat, cp, mv, rm, mkdir, ln, echo, true, false.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rescue.h"

namespace {

// Implements small file commands, one *_main function each, which take argc and argv and return an
// exit status. Copying runs through copy_file, copy_fd and write_all, and cat joins at copy_fd.
// Commands that accept a directory as target use is_dir and join_path to build the real
// destination name. Recursive removal is a pair of functions that call each other, one for a path
// and one for a directory's entries. Where a command takes several operands, a failed one is
// reported and the rest are still tried, with the failure kept in status.
constexpr size_t copy_buf_size = 16384;

// Writes all of n bytes; false on an error.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: if 60 of 100 go out, p moves on 60 and the loop
        // writes the remaining 40.
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Copies in to out until the end; 0, or -1 with errno (reading) or -2 (writing).
int copy_fd(int in, int out) {
    // Static keeps 16 KB off the stack, but all calls share it, so copy_fd must not run twice at
    // once.
    static char buf[copy_buf_size];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (!write_all(out, buf, static_cast<size_t>(n))) return -2;
    }
}

// dir + "/" + the last component of name, into buf.
bool join_path(char* buf, size_t size, const char* dir, const char* name) {
    int n = snprintf(buf, size, "%s/%s", dir, rescue_basename(name));
    return n > 0 && static_cast<size_t>(n) < size;
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined gives false.
bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int copy_file(const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    if (in < 0) return rescue_fail("cp", from);
    struct stat st;
    // The permission bits matter only when open creates the file, where the umask still trims
    // them; an existing target keeps its own mode.
    mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (out < 0) {
        // Reported before close(in), because close may change errno.
        int r = rescue_fail("cp", to);
        close(in);
        return r;
    }
    int r = copy_fd(in, out);
    int status = 0;
    if (r == -1) status = rescue_fail("cp", from);
    else if (r == -2) status = rescue_fail("cp", to);
    close(in);
    // Some write errors surface only at close, so its result counts too, unless an earlier failure
    // has already been reported.
    if (close(out) < 0 && status == 0) status = rescue_fail("cp", to);
    return status;
}

int remove_tree(const char* path, bool force);

int remove_dir_contents(const char* path, bool force) {
    DIR* d = opendir(path);
    if (d == nullptr) return rescue_fail("rm", path);
    int status = 0;
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        // Following "." would recurse without end, and ".." would climb out of the tree being
        // removed.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char child[1024];
        if (snprintf(child, sizeof(child), "%s/%s", path, e->d_name) >= static_cast<int>(sizeof(child))) {
            fprintf(stderr, "rm: %s/%s: name too long\n", path, e->d_name);
            status = 1;
            // The skipped entry stays on disk, so the caller's rmdir of this directory will fail
            // as well.
            continue;
        }
        status |= remove_tree(child, force);
    }
    closedir(d);
    return status;
}

int remove_tree(const char* path, bool force) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is itself unlinked and the
    // tree it points to is left alone. With force, a path that is already gone counts as removed.
    if (lstat(path, &st) < 0) return force && errno == ENOENT ? 0 : rescue_fail("rm", path);
    if (S_ISDIR(st.st_mode)) {
        int status = remove_dir_contents(path, force);
        // rmdir needs an empty directory, so the contents go first.
        if (rmdir(path) < 0) return rescue_fail("rm", path);
        return status;
    }
    if (unlink(path) < 0) return rescue_fail("rm", path);
    return 0;
}

}  // namespace

int cat_main(int argc, char** argv) {
    int status = 0;
    if (argc < 2) {
        if (copy_fd(0, 1) != 0) status = rescue_fail("cat", "stdin");
        return status;
    }
    for (int i = 1; i < argc; ++i) {
        int fd = strcmp(argv[i], "-") == 0 ? 0 : open(argv[i], O_RDONLY);
        if (fd < 0) {
            status = rescue_fail("cat", argv[i]);
            continue;
        }
        int r = copy_fd(fd, 1);
        if (r == -1) status = rescue_fail("cat", argv[i]);
        else if (r == -2) status = rescue_fail("cat", "stdout");
        // Standard input stays open, so a later "-" operand can still read from it.
        if (fd != 0) close(fd);
    }
    return status;
}

int cp_main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: cp source target\n       cp source ... directory\n");
        return 1;
    }
    const char* target = argv[argc - 1];
    // With several sources the target is always treated as a directory; with one, only if it is
    // one. So "cp a/b d" writes d/b when d is a directory, else the file d.
    if (argc > 3 || is_dir(target)) {
        int status = 0;
        for (int i = 1; i < argc - 1; ++i) {
            char path[1024];
            if (!join_path(path, sizeof(path), target, argv[i])) {
                fprintf(stderr, "cp: %s: name too long\n", argv[i]);
                status = 1;
                continue;
            }
            status |= copy_file(argv[i], path);
        }
        return status;
    }
    return copy_file(argv[1], target);
}

int mv_main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: mv source target\n       mv source ... directory\n");
        return 1;
    }
    const char* target = argv[argc - 1];
    bool into = argc > 3 || is_dir(target);
    int status = 0;
    for (int i = 1; i < argc - 1; ++i) {
        char path[1024];
        const char* to = target;
        if (into) {
            if (!join_path(path, sizeof(path), target, argv[i])) {
                fprintf(stderr, "mv: %s: name too long\n", argv[i]);
                status = 1;
                continue;
            }
            to = path;
        }
        // Only rename is used and no data is copied, so a target on another file system is
        // reported as an error.
        if (rename(argv[i], to) < 0) status = rescue_fail("mv", argv[i]);
    }
    return status;
}

int rm_main(int argc, char** argv) {
    bool force = false, recursive = false;
    int c;
    // getopt keeps its position in this global; setting it to 1 starts the scan at the first
    // argument even if getopt has already run in this process.
    optind = 1;
    while ((c = getopt(argc, argv, "fRr")) != -1) {
        if (c == 'f') force = true;
        else if (c == 'r' || c == 'R') recursive = true;
        else {
            fprintf(stderr, "usage: rm [-fr] file ...\n");
            return 1;
        }
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        if (recursive) {
            status |= remove_tree(argv[i], force);
        } else if (unlink(argv[i]) < 0 && !(force && errno == ENOENT)) {
            status = rescue_fail("rm", argv[i]);
        }
    }
    return status;
}

int mkdir_main(int argc, char** argv) {
    bool parents = false;
    mode_t mode = 0777;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "pm:")) != -1) {
        // The -m text is read as octal: "755" becomes 0755. mkdir then applies the umask to it.
        if (c == 'p') parents = true;
        else if (c == 'm') mode = static_cast<mode_t>(strtoul(optarg, nullptr, 8));
        else {
            fprintf(stderr, "usage: mkdir [-p] [-m mode] directory ...\n");
            return 1;
        }
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        if (parents) {
            char path[1024];
            // strlcpy returns the full length of its source, so a result of at least the buffer
            // size means the copy was cut short.
            if (strlcpy(path, argv[i], sizeof(path)) >= sizeof(path)) {
                fprintf(stderr, "mkdir: %s: name too long\n", argv[i]);
                status = 1;
                continue;
            }
            // Make each missing ancestor in turn; existing ones are fine.
            for (char* p = path + 1;; ++p) {
                if (*p != '/' && *p != '\0') continue;
                // The path is cut here for one mkdir and then restored. For "a/b", "a" is made
                // with 0777 and then "a/b" with mode. The scan starts at the second character, so
                // the leading "/" of an absolute path never yields an empty name.
                char saved = *p;
                *p = '\0';
                // EEXIST alone is not enough, since a plain file may hold the name; is_dir tells
                // the two apart.
                if (mkdir(path, saved == '\0' ? mode : 0777) < 0 && !(errno == EEXIST && is_dir(path))) {
                    status = rescue_fail("mkdir", path);
                    // Leaves only the inner loop: deeper levels cannot be made, but the next
                    // operand is still tried.
                    break;
                }
                *p = saved;
                if (saved == '\0') break;
            }
        } else if (mkdir(argv[i], mode) < 0) {
            status = rescue_fail("mkdir", argv[i]);
        }
    }
    return status;
}

int ln_main(int argc, char** argv) {
    bool sym = false, force = false;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "sf")) != -1) {
        if (c == 's') sym = true;
        else if (c == 'f') force = true;
        else {
            fprintf(stderr, "usage: ln [-fs] source [target]\n");
            return 1;
        }
    }
    int n = argc - optind;
    if (n < 1 || n > 2) {
        fprintf(stderr, "usage: ln [-fs] source [target]\n");
        return 1;
    }
    const char* from = argv[optind];
    char path[1024];
    // With no target, the link takes the source's last component as its name, in the current
    // directory.
    const char* to = n == 2 ? argv[optind + 1] : rescue_basename(from);
    if (is_dir(to)) {
        if (!join_path(path, sizeof(path), to, from)) {
            fprintf(stderr, "ln: %s: name too long\n", from);
            return 1;
        }
        to = path;
    }
    // The result is ignored: a missing target is fine, and one that could not be removed makes the
    // link call below fail.
    if (force) unlink(to);
    if ((sym ? symlink(from, to) : link(from, to)) < 0) return rescue_fail("ln", to);
    return 0;
}

int echo_main(int argc, char** argv) {
    bool newline = true;
    int i = 1;
    if (i < argc && strcmp(argv[i], "-n") == 0) {
        newline = false;
        ++i;
    }
    for (; i < argc; ++i) {
        fputs(argv[i], stdout);
        if (i + 1 < argc) putchar(' ');
    }
    if (newline) putchar('\n');
    // Output may still sit in the stdio buffer; flushing first lets ferror see a failed write and
    // turn it into the exit status.
    fflush(stdout);
    return ferror(stdout) ? 1 : 0;
}

int true_main(int, char**) { return 0; }
int false_main(int, char**) { return 1; }
