// The system tools: mount, umount, sync, reboot, halt, sysctl, ps, dmesg.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include "rescue.h"

namespace {

struct mount_option {
    const char* name;
    int flag;
};
constexpr mount_option mount_options[] = {
    {"ro", MNT_RDONLY}, {"rdonly", MNT_RDONLY}, {"sync", MNT_SYNCHRONOUS},
    {"noexec", MNT_NOEXEC}, {"nosuid", MNT_NOSUID}, {"nodev", MNT_NODEV},
    {"async", MNT_ASYNC}, {"update", MNT_UPDATE}, {"reload", MNT_RELOAD},
    {"force", MNT_FORCE}, {"noatime", MNT_NOATIME}, {"rw", 0},
};

bool parse_mount_options(const char* list, int* flags) {
    char buf[256];
    if (strlcpy(buf, list, sizeof(buf)) >= sizeof(buf)) return false;
    char* save = nullptr;
    for (char* w = strtok_r(buf, ",", &save); w != nullptr; w = strtok_r(nullptr, ",", &save)) {
        bool found = false;
        for (const mount_option& o : mount_options)
            if (strcmp(o.name, w) == 0) {
                *flags |= o.flag;
                if (o.flag == 0) *flags &= ~MNT_RDONLY;
                found = true;
            }
        if (!found) {
            fprintf(stderr, "mount: unknown option %s\n", w);
            return false;
        }
    }
    return true;
}

int list_mounts() {
    int n = getfsstat(nullptr, 0, MNT_NOWAIT);
    if (n < 0) return rescue_fail("mount", "getfsstat");
    auto* fs = static_cast<struct statfs*>(calloc(static_cast<size_t>(n) + 1, sizeof(struct statfs)));
    if (fs == nullptr) return rescue_fail("mount", "getfsstat");
    n = getfsstat(fs, static_cast<long>((static_cast<size_t>(n) + 1) * sizeof(struct statfs)), MNT_NOWAIT);
    for (int i = 0; i < n; ++i) {
        printf("%.*s on %.*s type %.*s", MNAMELEN, fs[i].f_mntfromname, MNAMELEN, fs[i].f_mntonname,
               MFSNAMELEN, fs[i].f_fstypename);
        bool first = true;
        for (const mount_option& o : mount_options)
            if (o.flag != 0 && o.flag != MNT_UPDATE && o.flag != MNT_RELOAD && o.flag != MNT_FORCE &&
                (fs[i].f_flags & o.flag) && strcmp(o.name, "rdonly") != 0) {
                printf("%s%s", first ? " (" : ", ", o.name);
                first = false;
            }
        printf("%s\n", first ? "" : ")");
    }
    free(fs);
    return 0;
}

[[noreturn]] int do_reboot(const char* name, int argc, char** argv, int howto) {
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "nq")) != -1) {
        if (c == 'n') howto |= RB_NOSYNC;
        else if (c != 'q') {
            fprintf(stderr, "usage: %s [-n]\n", name);
            exit(1);
        }
    }
    if (!(howto & RB_NOSYNC)) sync();
    reboot(howto, nullptr);
    rescue_fail(name, "reboot");
    exit(1);
}

// ---- sysctl names.

enum sysctl_type { T_INT, T_STRING, T_QUAD, T_TIMEVAL, T_NODE };
struct sysctl_name {
    const char* name;
    int mib[3];
    int len;
    sysctl_type type;
};
constexpr sysctl_name sysctl_names[] = {
    {"kern.ostype", {CTL_KERN, 1}, 2, T_STRING},
    {"kern.osrelease", {CTL_KERN, 2}, 2, T_STRING},
    {"kern.osrevision", {CTL_KERN, 3}, 2, T_INT},
    {"kern.version", {CTL_KERN, 4}, 2, T_STRING},
    {"kern.maxvnodes", {CTL_KERN, 5}, 2, T_INT},
    {"kern.maxproc", {CTL_KERN, 6}, 2, T_INT},
    {"kern.maxfiles", {CTL_KERN, 7}, 2, T_INT},
    {"kern.argmax", {CTL_KERN, 8}, 2, T_INT},
    {"kern.securelevel", {CTL_KERN, 9}, 2, T_INT},
    {"kern.hostname", {CTL_KERN, 10}, 2, T_STRING},
    {"kern.hostid", {CTL_KERN, 11}, 2, T_INT},
    {"kern.posix1version", {CTL_KERN, 17}, 2, T_INT},
    {"kern.ngroups", {CTL_KERN, 18}, 2, T_INT},
    {"kern.boottime", {CTL_KERN, 21}, 2, T_TIMEVAL},
    {"kern.domainname", {CTL_KERN, 22}, 2, T_STRING},
    {"kern.maxpartitions", {CTL_KERN, 23}, 2, T_INT},
    {"kern.rawpartition", {CTL_KERN, 24}, 2, T_INT},
    {"kern.root_device", {CTL_KERN, 30}, 2, T_STRING},
    {"kern.msgbufsize", {CTL_KERN, 31}, 2, T_INT},
    {"kern.defcorename", {CTL_KERN, 45}, 2, T_STRING},
    {"kern.sbmax", {CTL_KERN, 58}, 2, T_INT},
    {"hw.machine", {CTL_HW, 1}, 2, T_STRING},
    {"hw.model", {CTL_HW, 2}, 2, T_STRING},
    {"hw.ncpu", {CTL_HW, 3}, 2, T_INT},
    {"hw.byteorder", {CTL_HW, 4}, 2, T_INT},
    {"hw.physmem", {CTL_HW, 5}, 2, T_INT},
    {"hw.usermem", {CTL_HW, 6}, 2, T_INT},
    {"hw.pagesize", {CTL_HW, 7}, 2, T_INT},
    {"hw.machine_arch", {CTL_HW, 10}, 2, T_STRING},
};

int sysctl_show(const sysctl_name& n, const char* newval) {
    char buf[1024];
    size_t len = sizeof(buf) - 1;
    int ival = 0;
    const void* nv = nullptr;
    size_t nlen = 0;
    if (newval != nullptr) {
        if (n.type == T_INT) {
            char* end;
            ival = static_cast<int>(strtol(newval, &end, 0));
            if (*end != '\0' || end == newval) {
                fprintf(stderr, "sysctl: %s: not a number\n", newval);
                return 1;
            }
            nv = &ival;
            nlen = sizeof(ival);
        } else if (n.type == T_STRING) {
            nv = newval;
            nlen = strlen(newval);
        } else {
            fprintf(stderr, "sysctl: %s: read-only\n", n.name);
            return 1;
        }
    }
    if (sysctl(n.mib, static_cast<unsigned>(n.len), buf, &len, nv, nlen) < 0)
        return rescue_fail("sysctl", n.name);
    printf("%s%s", n.name, newval != nullptr ? ": " : " = ");
    switch (n.type) {
    case T_INT: printf("%d", *reinterpret_cast<int*>(buf)); break;
    case T_QUAD: printf("%lld", *reinterpret_cast<long long*>(buf)); break;
    case T_STRING:
        buf[len < sizeof(buf) ? len : sizeof(buf) - 1] = '\0';
        printf("%s", buf);
        break;
    case T_TIMEVAL: {
        auto* tv = reinterpret_cast<struct timeval*>(buf);
        time_t t = tv->tv_sec;
        struct tm tm;
        char when[24];
        gmtime_r(&t, &tm);
        strftime_iso(when, sizeof(when), &tm);
        printf("%s", when);
        break;
    }
    case T_NODE: break;
    }
    if (newval != nullptr) printf(" -> %s", newval);
    printf("\n");
    return 0;
}

// ---- ps over the process table's new record format.

constexpr uint32_t proc_record_size = 608;
uint32_t word(const uint8_t* r, int off) {
    return r[off] | r[off + 1] << 8 | r[off + 2] << 16 | static_cast<uint32_t>(r[off + 3]) << 24;
}

// Sizes for -s: a number of bytes, or of kilobytes or megabytes with k or m after it.
bool parse_size(const char* text, long long* out) {
    char* end;
    errno = 0;
    long long v = strtol(text, &end, 10);
    long long unit = *end == 'k' ? 1024 : *end == 'm' ? 1024 * 1024 : 1;
    if (unit != 1) ++end;
    if (end == text || *end != '\0' || errno != 0 || v <= 0 || v > (1ll << 40) / unit) return false;
    *out = v * unit;
    return true;
}

}  // namespace

int mount_main(int argc, char** argv) {
    const char* type = "ffs";
    int flags = 0;
    bool update = false;
    long long size = 0;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "t:o:rufs:")) != -1) {
        switch (c) {
        case 't': type = optarg; break;
        case 'o': if (!parse_mount_options(optarg, &flags)) return 1; break;
        case 'r': flags |= MNT_RDONLY; break;
        case 'u': update = true; break;
        case 'f': flags |= MNT_FORCE; break;
        case 's':
            if (parse_size(optarg, &size)) break;
            [[fallthrough]];
        default:
            fprintf(stderr, "usage: mount [-ru] [-t type] [-o options] [-s size] special node\n       mount\n");
            return 1;
        }
    }
    if (update) flags |= MNT_UPDATE;
    int n = argc - optind;
    if (n == 0 && !update) return list_mounts();
    if (n == 1 && update) {
        // No device: the flags change only. The memory file system's request is the larger,
        // and begins with the FFS one.
        mfs_args args{};
        if (mount(type, argv[optind], flags, &args) < 0) return rescue_fail("mount", argv[optind]);
        return 0;
    }
    if (n != 2) {
        fprintf(stderr, "usage: mount [-ru] [-t type] [-o options] [-s size] special node\n");
        return 1;
    }
    if (strcmp(type, "mfs") == 0 && !update) return mount_mfs(argv[optind], argv[optind + 1], flags, size);
    ufs_args args{};
    args.fspec = argv[optind];
    if (mount(type, argv[optind + 1], flags, &args) < 0) return rescue_fail("mount", argv[optind + 1]);
    return 0;
}

int umount_main(int argc, char** argv) {
    int flags = 0, c;
    optind = 1;
    while ((c = getopt(argc, argv, "f")) != -1) {
        if (c == 'f') flags |= MNT_FORCE;
        else {
            fprintf(stderr, "usage: umount [-f] node ...\n");
            return 1;
        }
    }
    int status = 0;
    for (int i = optind; i < argc; ++i)
        if (unmount(argv[i], flags) < 0) status = rescue_fail("umount", argv[i]);
    return status;
}

int sync_main(int, char**) {
    sync();
    return 0;
}

int reboot_main(int argc, char** argv) { do_reboot("reboot", argc, argv, RB_AUTOBOOT); }
int halt_main(int argc, char** argv) { do_reboot("halt", argc, argv, RB_HALT); }

int sysctl_main(int argc, char** argv) {
    bool all = false;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "aw")) != -1) {
        if (c == 'a') all = true;
        else if (c != 'w') {
            fprintf(stderr, "usage: sysctl [-a] [name[=value] ...]\n");
            return 1;
        }
    }
    if (all || optind == argc) {
        for (const sysctl_name& n : sysctl_names) sysctl_show(n, nullptr);
        return 0;
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        char name[128];
        strlcpy(name, argv[i], sizeof(name));
        char* eq = strchr(name, '=');
        const char* value = nullptr;
        if (eq != nullptr) {
            *eq = '\0';
            value = eq + 1;
        }
        const sysctl_name* found = nullptr;
        for (const sysctl_name& n : sysctl_names)
            if (strcmp(n.name, name) == 0) found = &n;
        if (found == nullptr) {
            fprintf(stderr, "sysctl: %s: unknown name\n", name);
            status = 1;
            continue;
        }
        status |= sysctl_show(*found, value);
    }
    return status;
}

int ps_main(int argc, char** argv) {
    bool show_args = true;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "axc")) != -1) {
        if (c == 'c') show_args = false;
        else if (c != 'a' && c != 'x') {
            fprintf(stderr, "usage: ps [-acx]\n");
            return 1;
        }
    }
    int mib[6] = {CTL_KERN, 47, 0, 0, static_cast<int>(proc_record_size), 0};
    size_t len = 0;
    if (sysctl(mib, 6, nullptr, &len, nullptr, 0) < 0) return rescue_fail("ps", "kern.proc");
    auto* buf = static_cast<uint8_t*>(malloc(len));
    if (buf == nullptr) return rescue_fail("ps", "kern.proc");
    mib[5] = static_cast<int>(len / proc_record_size);
    if (sysctl(mib, 6, buf, &len, nullptr, 0) < 0 && errno != ENOMEM) return rescue_fail("ps", "kern.proc");
    static const char states[] = "?IRSTZDO";
    printf("  PID  PPID  PGID  UID STAT WAIT     COMMAND\n");
    for (size_t off = 0; off + proc_record_size <= len; off += proc_record_size) {
        const uint8_t* r = buf + off;
        uint32_t pid = word(r, 116);
        char comm[25], wmesg[9];
        memcpy(comm, r + 368, 24);
        comm[24] = '\0';
        memcpy(wmesg, r + 392, 8);
        wmesg[8] = '\0';
        unsigned st = r[360];
        printf("%5u %5u %5u %4u %c    %-8s ", pid, word(r, 120), word(r, 128), word(r, 140),
               st < 8 ? states[st] : '?', st == 3 ? wmesg : "-");
        char args[256];
        size_t alen = sizeof(args) - 1;
        int amib[4] = {CTL_KERN, 48, static_cast<int>(pid), 1};
        if (show_args && sysctl(amib, 4, args, &alen, nullptr, 0) == 0 && alen > 0) {
            // The argument strings, one after another: show them separated by blanks.
            while (alen > 0 && args[alen - 1] == '\0') --alen;
            args[alen] = '\0';
            for (size_t i = 0; i < alen; ++i)
                if (args[i] == '\0') args[i] = ' ';
            printf("%s\n", args);
        } else {
            printf("(%s)\n", comm);
        }
    }
    free(buf);
    return 0;
}

// dmesg: the kernel's message buffer, oldest text first. The kernel hands over the whole
// ring; the part never written is zeros, left out here.
int dmesg_main(int argc, char**) {
    if (argc > 1) {
        fprintf(stderr, "usage: dmesg\n");
        return 1;
    }
    const int mib[2] = {CTL_KERN, 53};
    size_t size = 0;
    if (sysctl(mib, 2, nullptr, &size, nullptr, 0) < 0) return rescue_fail("dmesg", "kern.msgbuf");
    auto* buf = static_cast<char*>(malloc(size + 1));
    if (buf == nullptr) return rescue_fail("dmesg", "kern.msgbuf");
    // What comes back in len is the count copied (never past the buffer given).
    size_t len = size;
    if (sysctl(mib, 2, buf, &len, nullptr, 0) < 0) {
        free(buf);
        return rescue_fail("dmesg", "kern.msgbuf");
    }
    if (len > size) len = size;
    size_t kept = 0;
    for (size_t i = 0; i < len; ++i)
        if (buf[i] != '\0') buf[kept++] = buf[i];
    if (kept > 0 && buf[kept - 1] != '\n') buf[kept++] = '\n';
    size_t put = fwrite(buf, 1, kept, stdout);
    free(buf);
    if (fflush(stdout) != 0 || put != kept) return rescue_fail("dmesg", "standard output");
    return 0;
}
