// The process record, process groups and sessions, the global process lists and the hash
// tables that find processes, groups and per-user process counts.
//
// Rules:
// - List and hash changes that interrupts could observe are made under
//   proc_list_lock_write (the clock level); readers take proc_list_lock_read (nothing).
// - Group and session changes run in process context; pgrp_enter may sleep.
// - States, run and sleep queue links, priorities and flags 0x80 / 0x400 change only at the
//   clock level (see core/kern_synch.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cred.h"
#include "core/lib/queue.h"
#include "core/proc_deps.h"
#include "core/resource.h"
#include "core/signal.h"
#include "core/time.h"
#include "core/types.h"
#include "core/util.h"
#include "tty/tty.h"

struct filedesc;
struct pcb;
struct trap_frame;
struct cwdinfo;
struct vmspace;
struct vnode;
struct emul;
struct execsw;
struct tty;
struct cpu_info;
struct pgrp;
struct session;

// Process states.
enum : uint8_t {
    SIDL = 1,                              // being created
    SRUN = 2,                              // runnable, on a run queue
    SSLEEP = 3,                            // sleeping on a wait channel
    SSTOP = 4,                             // stopped
    SZOMB = 5,                             // zombie, waiting to be reaped by its parent
    SDEAD = 6,                             // exiting, not yet a zombie
    SONPROC = 7,                           // on the processor
};

// Process flags.
enum : uint32_t {
    P_ADVLOCK = 0x1, P_CONTROLT = 0x2, P_INMEM = 0x4, P_NOCLDSTOP = 0x8, P_PPWAIT = 0x10,
    P_PROFIL = 0x20, P_SELECT = 0x40, P_SINTR = 0x80, P_SUGID = 0x100, P_SYSTEM = 0x200,
    P_TIMEOUT = 0x400, P_TRACED = 0x800, P_WAITED = 0x1000, P_WEXIT = 0x2000,
    P_EXEC = 0x4000, P_OWEUPC = 0x8000, P_FSTRACE = 0x10000, P_NOCLDWAIT = 0x20000,
    P_INEXEC = 0x100000, P_CHTRACED = 0x400000,
};

// Accounting flags.
enum : uint16_t { AFORK = 0x1, ACORE = 0x8, AXSIG = 0x10 };   // ASU: core/cred.h

using itimer_pair = itimerval;             // {interval, value}

// Per-process statistics, in the u-area after the pcb.
struct proc_stats {
    rusage p_ru;                           // own usage
    rusage p_cru;                          // usage of waited-for children
    itimer_pair p_timer[3];                // real (never set here), virtual, profiling
    struct {
        uint32_t pr_base;                  // user buffer
        uint32_t pr_size;
        uint32_t pr_off;
        uint32_t pr_scale;
        uint32_t pr_addr;                  // pending address
        uint32_t pr_ticks;                 // pending ticks
    } p_prof;
    timeval p_start;                       // start time
};

// The machine part of a process.
struct proc_md {
    trap_frame* md_regs;                   // frame of the last entry from user mode
    uint32_t md_flags;                     // MDP_USEDFPU
    uint32_t md_tss_sel;                   // TSS selector in the GDT
    void (*md_syscall)(trap_frame*);       // system-call handler
};
constexpr uint32_t MDP_USEDFPU = 0x1;

struct proc {
    proc* p_forw;                          // run or sleep queue
    proc* p_back;                          // run queue; null when on none
    list_link<proc> p_list;                // all-process or zombie list
    pcred* p_cred;
    filedesc* p_fd;
    cwdinfo* p_cwdi;
    proc_stats* p_stats;
    plimit* p_limit;
    vmspace* p_vmspace;
    sigacts* p_sigacts;
    int32_t p_exitsig;                     // signal for the parent at exit (20 for fork)
    uint32_t p_flag;                       // P_*
    cpu_info* p_cpu;                       // processor whose sched_state serves it
    uint8_t p_stat;                        // S*
    pid_t p_pid;
    list_link<proc> p_hash;                // pid hash chain; the dead list after exit
    list_link<proc> p_pglist;              // members of the group
    proc* p_pptr;                          // parent
    list_link<proc> p_sibling;             // on the parent's children list
    list_head<proc, &proc::p_sibling> p_children;

    // Cleared at creation: from here to p_sigcheck.
    proc* p_opptr;                         // parent before a tracer adopted it
    int32_t p_dupfd;                       // descriptor handed back by the fd device's open
    uint32_t p_estcpu;                     // CPU estimate
    int32_t p_cpticks;                     // statistics ticks in the current second
    uint32_t p_pctcpu;                     // CPU percentage, scale 2048
    const volatile void* p_wchan;          // wait channel; null when not sleeping
    callout p_tsleep_ch;                   // sleep timeout
    const char* p_wmesg;                   // wait message
    uint32_t p_swtime;                     // seconds since swapped in or out
    uint32_t p_slptime;                    // seconds asleep or stopped
    callout p_realit_ch;                   // real-time interval timer
    itimer_pair p_realtimer;
    timeval p_rtime;                       // accumulated run time
    uint64_t p_uticks;                     // statistics ticks in user mode
    uint64_t p_sticks;                     // ... in the kernel
    uint64_t p_iticks;                     // ... in interrupts
    int32_t p_traceflag;                   // always 0
    void* p_tracep;                        // always null
    vnode* p_textvp;                       // the running program's vnode
    int32_t p_holdcnt;                     // not swapped out while non-zero
    const emul* p_emul;
    void* p_emuldata;
    const execsw* p_execsw;
    sigset_t p_siglist;                    // pending signals
    uint8_t p_sigcheck;                    // a signal may be deliverable

    // Copied from the parent at creation: from here to the process-strings offsets.
    signal_stack p_sigstk;                 // alternate signal stack
    sigset_t p_oldmask;                    // mask saved by sigsuspend
    int32_t p_sigctx_flags;
    int32_t p_lasttrap_sig;                // signal of the last trap
    uint32_t p_lasttrap_code;              // code of the last trap
    uint32_t p_sigcode;                    // signal trampoline address
    sigset_t p_sigmask;                    // blocked
    sigset_t p_sigignore;                  // ignored
    sigset_t p_sigcatch;                   // caught
    uint8_t p_priority;                    // current priority
    uint8_t p_usrpri;                      // user priority
    uint8_t p_nice;                        // biased by NZERO: 0..40
    char p_comm[17];                       // command name
    pgrp* p_pgrp;
    uint32_t p_ctxlink;                    // user pointer, cleared by exec
    uint32_t p_psstr;                      // user address of the process strings
    uint32_t p_psargv, p_psnargv, p_psenv, p_psnenv;   // offsets within them

    uint8_t* p_addr;                       // u-area: pcb, then proc_stats, then the stack
    proc_md p_md;
    uint16_t p_xstat;                      // exit status, or the stop signal
    uint16_t p_acflag;                     // accounting flags
    rusage* p_ru;                          // exit usage ("rusgepl")
};
static_assert(offsetof(proc, p_forw) == 0 && offsetof(proc, p_back) == 4 &&
              offsetof(proc, p_stat) == 56 && offsetof(proc, p_pid) == 60);

inline pcb* proc_pcb(const proc* p) { return reinterpret_cast<pcb*>(p->p_addr); }

using proc_list = list_head<proc, &proc::p_list>;             // all-process and zombie lists
using proc_hash_list = list_head<proc, &proc::p_hash>;        // a pid chain, the dead list
using pgrp_member_list = list_head<proc, &proc::p_pglist>;

struct pgrp {
    list_link<pgrp> pg_hash;               // group-hash chain
    pgrp_member_list pg_members;
    session* pg_session;
    pid_t pg_id;
    int32_t pg_jobc;                       // members whose parent is in another group of the session
};

struct session {
    int32_t s_count;                       // groups of the session
    proc* s_leader;                        // cleared when the leader exits
    vnode* s_ttyvp;                        // controlling terminal's vnode
    tty* s_ttyp;                           // controlling terminal; kept after the vnode goes
    char s_login[16];                      // NUL-padded
    pid_t s_sid;                           // the leader's pid
};

// Per-user process count.
struct uidinfo {
    list_link<uidinfo> ui_hash;
    uid_t ui_uid;
    int32_t ui_proccnt;
};
using pgrp_hash_list = list_head<pgrp, &pgrp::pg_hash>;
using uidinfo_hash_list = list_head<uidinfo, &uidinfo::ui_hash>;

extern proc* curproc;                      // the running process
extern proc proc0;
extern pgrp pgrp0;
extern session session0;
extern pcred pcred0;
extern plimit limit0;
extern proc* initproc;

extern proc_list allproc;
extern proc_list zombproc;
extern proc_list* const proclists[3];    // all-process then zombie, null-terminated
extern proc_hash_list deadproc;               // through p_hash, for the reaper

extern proc_hash_list* pidhashtbl;
extern uint32_t pidhash;                   // mask
extern pgrp_hash_list* pgrphashtbl;
extern uint32_t pgrphash;
extern uidinfo_hash_list* uihashtbl;
extern uint32_t uihash;

extern pool proc_pool, pgrp_pool, pcred_pool, plimit_pool, rusage_pool;

void proc_init();
inline void proc_list_lock_read() {}
inline void proc_list_unlock_read() {}
[[nodiscard]] uint32_t proc_list_lock_write();
void proc_list_unlock_write(uint32_t s);

// May sleep when d > 0 creates a record.
int chgproccnt(uid_t uid, int d);
bool proc_is_inferior(const proc* p, const proc* q);
proc* proc_find(pid_t pid);
pgrp* pgrp_find(pid_t pgid);
// May sleep. 0, or ESRCH when p is no longer findable by its pid.
[[nodiscard]] int pgrp_enter(proc* p, pid_t pgid, bool mksess);
int pgrp_leave(proc* p);
void pgrp_delete(pgrp* g);
void pgrp_fix_jobc(proc* p, pgrp* g, bool entering);
void pgrp_orphan_check(pgrp* g);
void proc_set_sugid(proc* p);

// Builds process 0 from its static records (the process-table steps of start-up). Needs
// proc_init first; `uarea` is process 0's kernel stack area.
void proc0_init(uint8_t* uarea);
