// ls: names sorted; -l long form, -a dot files, -d directories as themselves, -F type marks,
// -i inode numbers.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "rescue.h"

namespace {

// The flags are set once in ls_main and only read afterwards. With none of longform, mark and
// inode set, list_dir prints bare names and needs no lstat for each entry.
struct ls_opts {
    bool longform, all, dirs, mark, inode;
};

// Writes ten characters and a terminator, so out must hold 11 bytes. The top four bits of the mode
// index the type string: 0100755 gives 8, hence '-' and -rwxr-xr-x, while 0040755 gives 4, hence
// 'd'.
void mode_string(uint32_t mode, char* out) {
    const char* types = "?pc?d?b?-?l?s???";
    out[0] = types[(mode >> 12) & 0xf];
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out[1 + i] = (mode & (0400u >> i)) ? rwx[i] : '-';
    // These three bits have no column of their own and overwrite the execute columns, so they must
    // come after the loop. Lower case means execute is set as well: 04755 gives rwsr-xr-x, 04644
    // gives rwSr--r--.
    if (mode & S_ISUID) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & S_ISGID) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & S_ISVTX) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = '\0';
}

char type_mark(uint32_t mode) {
    if (S_ISDIR(mode)) return '/';
    if (S_ISLNK(mode)) return '@';
    if (S_ISFIFO(mode)) return '|';
    if (S_ISSOCK(mode)) return '=';
    // One execute bit of the three is enough for the mark.
    if (S_ISREG(mode) && (mode & 0111)) return '*';
    return 0;
}

// Only name is printed; path is what readlink looks up, since a bare entry name would be sought in
// the current directory.
void show(const ls_opts& o, const char* path, const char* name, const struct stat& st) {
    if (o.inode) printf("%6u ", st.st_ino);
    if (o.longform) {
        char mode[11];
        mode_string(st.st_mode, mode);
        time_t t = st.st_mtim.tv_sec;
        struct tm tm;
        // Times are shown in UTC, not local time.
        gmtime_r(&t, &tm);
        char when[24];
        strftime_iso(when, sizeof(when), &tm);
        when[16] = '\0';                   // to the minute
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            printf("%s %2u %-5u %-5u %3u, %3u %s ", mode, st.st_nlink, st.st_uid, st.st_gid,
                   major(st.st_rdev), minor(st.st_rdev), when);
        else
            printf("%s %2u %-5u %-5u %8lld %s ", mode, st.st_nlink, st.st_uid, st.st_gid,
                   static_cast<long long>(st.st_size), when);
    }
    fputs(name, stdout);
    if (o.mark) {
        char m = type_mark(st.st_mode);
        if (m != 0) putchar(m);
    }
    if (o.longform && S_ISLNK(st.st_mode)) {
        char target[1024];
        // readlink adds no terminator, so one byte is held back for it. If the call fails, the
        // line simply ends without an arrow.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n >= 0) {
            target[n] = '\0';
            printf(" -> %s", target);
        }
    }
    putchar('\n');
}

// qsort passes pointers to the array's elements, which are themselves pointers, hence the double
// indirection. The order is by byte value: "Z" comes before "a".
int by_name(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int list_dir(const ls_opts& o, const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return rescue_fail("ls", dir);
    char** names = nullptr;
    size_t n = 0, cap = 0;
    int status = 0;
    struct dirent* e;
    errno = 0;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' && !o.all) continue;
        if (n == cap) {
            // Room grows 32, 64, 128 and so on, so the 33rd name causes the second allocation.
            cap = cap ? cap * 2 : 32;
            auto** grown = static_cast<char**>(realloc(names, cap * sizeof(char*)));
            // A failed realloc leaves the old array valid, so the names gathered so far are still
            // sorted, printed and freed.
            if (grown == nullptr) {
                status = rescue_fail("ls", dir);
                break;
            }
            names = grown;
        }
        names[n] = strdup(e->d_name);
        if (names[n] != nullptr) ++n;
    }
    // A null entry means either the end or an error, and errno tells them apart. After the break
    // above e is not null, so that failure is not reported twice.
    if (e == nullptr && errno != 0) status = rescue_fail("ls", dir);
    closedir(d);
    qsort(names, n, sizeof(char*), by_name);
    for (size_t i = 0; i < n; ++i) {
        char path[1024];
        snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
        struct stat st;
        if (o.longform || o.mark || o.inode) {
            if (lstat(path, &st) < 0) status = rescue_fail("ls", path);
            else show(o, path, names[i], st);
        } else {
            puts(names[i]);
        }
        free(names[i]);
    }
    free(names);
    return status;
}

}  // namespace

int ls_main(int argc, char** argv) {
    ls_opts o{};
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "laFdi1")) != -1) {
        switch (c) {
        case 'l': o.longform = true; break;
        case 'a': o.all = true; break;
        case 'F': o.mark = true; break;
        case 'd': o.dirs = true; break;
        case 'i': o.inode = true; break;
        case '1': break;
        default: fprintf(stderr, "usage: ls [-1adFil] [file ...]\n"); return 1;
        }
    }
    const char* dot[] = {"."};
    char** names = argv + optind;
    int n = argc - optind;
    if (n == 0) {
        names = const_cast<char**>(dot);
        n = 1;
    }
    int status = 0;
    // Files first, then each directory (with a heading when there are several names).
    for (int i = 0; i < n; ++i) {
        struct stat st;
        // lstat keeps a symbolic link as itself, so -l can show its target.
        if (lstat(names[i], &st) < 0) {
            status = rescue_fail("ls", names[i]);
            continue;
        }
        if (!S_ISDIR(st.st_mode) || o.dirs) show(o, names[i], names[i], st);
    }
    bool first = true;
    for (int i = 0; i < n; ++i) {
        struct stat st;
        // Failures pass silently here: the first pass has already reported a missing name and
        // shown a dangling link.
        if (stat(names[i], &st) < 0 || !S_ISDIR(st.st_mode) || o.dirs) continue;
        if (n > 1) printf("%s%s:\n", first ? "" : "\n", names[i]);
        first = false;
        // The OR keeps an earlier failure when a later directory lists without one.
        status |= list_dir(o, names[i]);
    }
    fflush(stdout);
    return status;
}
