// The sysctl tree: system call 202, the kern, hw, proc and emul subtrees, and the typed value
// routines every node handler uses to copy a value out to the caller and take a new one in.
//
// A handler takes the name past the components already consumed and its remaining length,
// the caller's old-value user address (or null), a kernel copy of the old length (or null),
// the new-value user address (or null) and length, and the calling process. On return the old
// length holds the bytes produced, or the bytes needed when no old address was given.
//
// Rules: process context; everything here copies to and from user memory and may sleep.
// Requests that return data run one at a time under the sysctl lock, with the caller's old
// buffer wired.
#pragma once

#include <cstddef>
#include <cstdint>

struct proc;

using sysctl_handler = int (*)(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                               void* newp, size_t newlen, proc* p);

// Top-level node numbers.
enum : int { CTL_KERN = 1, CTL_VM = 2, CTL_VFS = 3, CTL_NET = 4, CTL_HW = 6, CTL_MACHDEP = 7,
             CTL_PROC = 10, CTL_EMUL = 12 };
constexpr uint32_t CTL_MAXNAME = 12;           // components of a name

void sysctl_init();
struct sys_sysctl_args {                       // 24 bytes
    int* name;
    uint32_t namelen;
    void* oldp;
    size_t* oldlenp;
    void* newp;
    size_t newlen;
};
int sys_sysctl(proc* p, const sys_sysctl_args* uap, int32_t* retval);

[[nodiscard]] int sysctl_kern(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                              void* newp, size_t newlen, proc* p);
[[nodiscard]] int sysctl_hw(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                            void* newp, size_t newlen, proc* p);
[[nodiscard]] int sysctl_proc(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                              void* newp, size_t newlen, proc* p);
[[nodiscard]] int sysctl_emul(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                              void* newp, size_t newlen, proc* p);
// kern node 55 (the pseudo-terminal limit) and node 59 (the terminal character counters).
[[nodiscard]] int sysctl_pty_limit(void* oldp, size_t* oldlenp, void* newp, size_t newlen);
[[nodiscard]] int sysctl_tty_counters(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                                      void* newp);

// 22 for a new length other than 4; 12 for an old buffer under 4 bytes.
[[nodiscard]] int sysctl_int(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int32_t* valp);
[[nodiscard]] int sysctl_quad(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int64_t* valp);
// A string of at most maxlen - 1 characters in a buffer of maxlen bytes: a new length of
// maxlen or more gives 22; an old buffer shorter than the string and its NUL gets its first
// bytes and 12, and the new value is then not taken.
[[nodiscard]] int sysctl_string(void* oldp, size_t* oldlenp, void* newp, size_t newlen, char* str,
                                size_t maxlen);
// A record of len bytes; a new value must be exactly len bytes.
[[nodiscard]] int sysctl_struct(void* oldp, size_t* oldlenp, void* newp, size_t newlen, void* sp,
                                size_t len);
// The read-only forms: 1 (not permitted) when a new value is given.
[[nodiscard]] int sysctl_int_readonly(void* oldp, size_t* oldlenp, void* newp, int32_t val);
[[nodiscard]] int sysctl_quad_readonly(void* oldp, size_t* oldlenp, void* newp, int64_t val);
[[nodiscard]] int sysctl_string_readonly(void* oldp, size_t* oldlenp, void* newp, const char* str);
[[nodiscard]] int sysctl_struct_readonly(void* oldp, size_t* oldlenp, void* newp, const void* sp,
                                         size_t len);
// As sysctl_struct_readonly, but an old buffer shorter than the record gets its first bytes.
[[nodiscard]] int sysctl_struct_readonly_trunc(void* oldp, size_t* oldlenp, void* newp,
                                               const void* sp, size_t len);

// The exports of the kern subtree: the open-file table (node 15), the message buffer text
// (node 53; the length comes back as the bytes copied), the process table in the old and
// new formats (nodes 14 and 47; name starts at the node number) and a process's arguments
// and environment (node 48; name after it).
[[nodiscard]] int sysctl_file_table(void* oldp, size_t* oldlenp);
[[nodiscard]] int sysctl_msgbuf(void* oldp, size_t* oldlenp);
[[nodiscard]] int sysctl_proc_table(int* name, uint32_t namelen, void* oldp, size_t* oldlenp);
[[nodiscard]] int sysctl_proc_args(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                                   proc* p);
// One process's records in their exported formats: the 380-byte extra information of the
// old format and the 608-byte record of the new one.
void proc_fill_extra_info(const proc* p, uint8_t* rec);
void proc_fill_info_record(const proc* p, uint8_t* rec);

// The release this kernel is, as kern nodes 2 and 3 give it.
constexpr char kernel_release[] = "0.1";
constexpr int32_t kernel_release_number = 10000;   // major * 1000000 + minor * 10000 + patch
