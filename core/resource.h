// Resource limits, nice values and resource usage.
//
// Rules:
// - A `plimit` may be shared after fork; a process copies it (plimit_copy) before changing it.
// - Limits change only in the owning process's context; tick counts are read at the clock
//   level because the statistics clock updates them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/proc_deps.h"
#include "core/types.h"
#include "core/util.h"

// Hosted builds: the host headers define these names as macros; the kernel's win.
#ifdef MIRAST_HOSTED
#undef RLIM_INFINITY
#undef RLIMIT_CPU
#undef RLIMIT_FSIZE
#undef RLIMIT_DATA
#undef RLIMIT_STACK
#undef RLIMIT_CORE
#undef RLIMIT_RSS
#undef RLIMIT_MEMLOCK
#undef RLIMIT_NPROC
#undef RLIMIT_NOFILE
#undef RLIM_NLIMITS
#undef NZERO
#undef PRIO_MIN
#undef PRIO_MAX
#undef PRIO_PROCESS
#undef PRIO_PGRP
#undef PRIO_USER
#undef RUSAGE_SELF
#undef RUSAGE_CHILDREN
#endif

struct proc;
struct pcred;

constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffll;

enum : int {
    RLIMIT_CPU = 0, RLIMIT_FSIZE = 1, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_CORE = 4,
    RLIMIT_RSS = 5, RLIMIT_MEMLOCK = 6, RLIMIT_NPROC = 7, RLIMIT_NOFILE = 8,
    RLIM_NLIMITS = 9,
};

struct rlimit {                            // user-visible, 16 bytes
    int64_t rlim_cur;
    int64_t rlim_max;
};
static_assert(size_is<rlimit, 16>() && offsetof(rlimit, rlim_max) == 8);

struct plimit {
    rlimit pl_rlimit[RLIM_NLIMITS];
    char* pl_corename;                     // corename_default or a private "temp" copy
    uint32_t pl_flags;                     // PL_SHAREMOD (never set today)
    uint32_t pl_refcnt;
};

constexpr uint32_t PL_SHAREMOD = 0x1;       // changes go to every sharer: no private copy
constexpr uint32_t CORENAME_MAX = 1024;
extern char corename_default[CORENAME_MAX];   // "%n.core" at boot

constexpr int64_t data_size_cap = 0x40000000;    // 1 GB
constexpr int64_t stack_size_cap = 0x2000000;    // 32 MB
extern int maxproc;                               // 532
extern int maxfiles;                              // 1772

// Slots of the process and open-file tables that only the superuser may take: a user who
// fills either table leaves root room to run a shell, look around and stop the user. The
// process reserve covers a root shell running a short pipeline; the file reserve that
// shell's descriptors, the pipes between its commands and the files they open.
constexpr int proc_reserve_root = 5;
constexpr int file_reserve_root = 20;
// The most processes a user may hold, and so the ceiling of every process-count limit:
// the table less root's reserve (none left when the table is no larger than the reserve).
inline int proc_user_max() { return maxproc > proc_reserve_root ? maxproc - proc_reserve_root : 0; }

struct rusage {                            // user-visible, 72 bytes
    timeval ru_utime;                      // user time
    timeval ru_stime;                      // system time
    int32_t ru_maxrss;                     // the counters, in this order
    int32_t ru_ixrss;
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;                      // voluntary context switches
    int32_t ru_nivcsw;                     // involuntary context switches
};
static_assert(size_is<rusage, 72>() && offsetof(rusage, ru_maxrss) == 16 &&
              offsetof(rusage, ru_nvcsw) == 64 && offsetof(rusage, ru_nivcsw) == 68);

// Nice values are stored biased by NZERO.
constexpr int NZERO = 20;
constexpr int PRIO_MIN = -20, PRIO_MAX = 20;
enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };
enum : int { RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1 };

// May sleep.
plimit* plimit_copy(plimit* lim);
void plimit_release(plimit* lim);
[[nodiscard]] int set_resource_limit(proc* p, pcred* pc, int which, const rlimit* limit);
[[nodiscard]] int set_nice(proc* cur, proc* chg, int n);
void proc_cpu_times(proc* p, timeval* up, timeval* sp, timeval* ip);
void rusage_add(rusage* sum, const rusage* add);

struct sys_getrlimit_args { uint32_t which; vaddr_t rlp; };
struct sys_setrlimit_args { uint32_t which; vaddr_t rlp; };
struct sys_getpriority_args { int32_t which; int32_t who; };
struct sys_setpriority_args { int32_t which; int32_t who; int32_t prio; };
struct sys_getrusage_args { int32_t who; vaddr_t rusage; };

int sys_getrlimit(proc* p, const sys_getrlimit_args* uap, int32_t* retval);
int sys_setrlimit(proc* p, const sys_setrlimit_args* uap, int32_t* retval);
int sys_getpriority(proc* p, const sys_getpriority_args* uap, int32_t* retval);
int sys_setpriority(proc* p, const sys_setpriority_args* uap, int32_t* retval);
int sys_getrusage(proc* p, const sys_getrusage_args* uap, int32_t* retval);
