// The multi-call rescue program: init, the shell and the tools in one binary, run by the
// name it was started under (its hard links on the root image).
#pragma once

#include <stdint.h>

struct rescue_tool {
    const char* name;
    int (*main)(int argc, char** argv);
};

// The tool called name, or none.
const rescue_tool* rescue_find(const char* name);

// The last component of a path.
const char* rescue_basename(const char* path);

// Prints "name: what: error text" on stderr; returns 1 (the exit status of a failed tool).
int rescue_fail(const char* name, const char* what);

// "a.b.c.d" or "a.b.c.d/len" (len 0 to 32): the address, and with a length the netmask (both
// network order) and *have_mask set. False, changing nothing, for anything else.
bool rescue_parse_inet_prefix(const char* text, uint32_t* addr, uint32_t* mask, bool* have_mask);

int init_main(int argc, char** argv);
int sh_main(int argc, char** argv);
int ls_main(int argc, char** argv);
int cat_main(int argc, char** argv);
int cp_main(int argc, char** argv);
int mv_main(int argc, char** argv);
int rm_main(int argc, char** argv);
int mkdir_main(int argc, char** argv);
int ln_main(int argc, char** argv);
int echo_main(int argc, char** argv);
int dd_main(int argc, char** argv);
int ftp_main(int argc, char** argv);
int ifconfig_main(int argc, char** argv);
int route_main(int argc, char** argv);
int ping_main(int argc, char** argv);
int capture_main(int argc, char** argv);
int mount_main(int argc, char** argv);
int umount_main(int argc, char** argv);
int sync_main(int argc, char** argv);
int reboot_main(int argc, char** argv);
int halt_main(int argc, char** argv);
int sysctl_main(int argc, char** argv);
int ps_main(int argc, char** argv);
int dmesg_main(int argc, char** argv);
int test_main(int argc, char** argv);
int true_main(int argc, char** argv);
int false_main(int argc, char** argv);
int disklabel_main(int argc, char** argv);
int newfs_main(int argc, char** argv);
int fsck_main(int argc, char** argv);

// The kernel's panic, for the file-system format code built into the program (the kernel's
// declaration is in its printf header, which the C library's own cannot stand beside).
[[noreturn]] void panic(const char* fmt, ...);

// A new, empty FFS file system (its root directory only), with as many cylinder groups as
// its size needs, made on a disk or file (fd) or in memory (mem, size bytes; the caller
// gives it zeroed).
struct newfs_target {
    int fd;
    uint8_t* mem;
    uint64_t size;
};
struct newfs_options {
    long long bsize = 0, fsize = 0;        // 0: 8192-byte blocks of 1024-byte fragments
    long long bytes_per_inode = 0;         // 0: by the file system's size
    long long cpg = 0;                     // cylinders (megabytes) a group; 0: the most one maps
    uint16_t root_mode = 0755;             // the root directory's permission bits
};
struct newfs_summary {
    long long bytes;
    int32_t bsize, fsize, inodes, free_blocks, groups, cpg;
};
// Makes the file system on the first `size` bytes of the target: 0, or 1 after a message
// naming path. Nothing is written unless the whole geometry is sound.
int newfs_make(const newfs_target& target, const char* path, long long size, const newfs_options& o,
               newfs_summary* made);
// mount -t mfs: a memory file system of `size` bytes (0: sized from the machine's memory)
// on node, served by a process of its own; 0, or 1 after a message.
int mount_mfs(const char* special, const char* node, int flags, long long size);

struct disklabel;
// disklabel's text description (the form it prints) as a sealed label: null, or what is
// wrong (and on which line, 0 for the description as a whole).
const char* disklabel_parse(const char* text, disklabel* lp, int* line);
