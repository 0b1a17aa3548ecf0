// Posting signals, deciding which pending signal a process acts on and acting on it, the
// per-process action tables, and the signal system calls.
//
// Rules:
// - A process's pending, blocked, ignored and caught sets and its action table change only
//   at the clock level; proc_signal may be called from interrupt handlers (lock 1) and from
//   inside the scheduler at the clock level (lock 0).
// - issignal and sig_post run in the context of the process they look at; issignal may
//   switch away (stops) and is called at the clock level exactly when the process is in an
//   interruptible sleep.
// - The system-call halves run at no level and end by lowering the level to nothing masked.
#pragma once

#include <cstdint>

#include "core/signal.h"
#include "core/types.h"

struct proc;
struct pgrp;

// Handler words with a meaning of their own.
constexpr uint32_t SIG_HANDLER_DEFAULT = 0, SIG_HANDLER_IGNORE = 1;

// Signal-context flags (p_sigctx_flags).
constexpr int32_t SIGCTX_OLDMASK = 0x1;    // return to user mode with p_oldmask

// Log every exit on a core-writing signal (0 at boot).
extern int kern_logsigexit;
// The action tables ("sigapl"); process context only.
struct pool;
extern pool sigacts_pool;

// Creates the pool of action tables. Once at start-up.
void signal_init();
// Process 0's signal state and its static table.
void signal_init_process(proc* p);

// Gives child its table: the parent's own (share), or a private copy of the parent's
// (zeroed without a parent). May sleep.
void sigacts_make(proc* child, proc* parent, bool share);
// Makes p's table its own when it is shared. May sleep.
void sigacts_make_private(proc* p);
// Drops p's reference; the last one frees the table.
void sigacts_release(proc* p);
// Exec's reset: caught signals go back to default, masks and flags to their initial form,
// the alternate stack is disabled. May sleep.
void signal_exec_reset(proc* p);

// Posts sig (1..63) to p. With lock, takes the clock level itself; without, the caller holds
// it. Any context.
void proc_signal(proc* p, int sig, int lock);
// Posts sig to every member of g, or only those with a controlling terminal.
void pgrp_signal(pgrp* g, int sig, bool tty_only);
void pgrp_signal_by_id(pid_t id, int sig);
// A signal caused by a trap of p, the current process: delivered at once when caught and not
// blocked, otherwise recorded with its code and posted. One that p ignores or blocks is
// posted with its default action (unless p is traced): the trap would only come again.
void trap_signal(proc* p, int sig, uint32_t code);
// The signal p must act on next, or 0. Stops and ignored signals are handled inside.
int issignal(proc* p);
// Acts on sig for the current process: runs its handler or ends the process.
void sig_post(int sig);
// Ends p on sig, writing a core file when the signal asks for one.
void signal_exit(proc* p, int sig);
// 0 or an error: 1 set-id or no permission, 27 too large, 63 name too long, or the file's.
[[nodiscard]] int core_dump_write(proc* p);
// Expands p's core-name template into buf (CORENAME_MAX bytes): 0, or 63 when it is full.
[[nodiscard]] int core_name_build(proc* p, char* buf);
bool sig_is_masked(const proc* p, int sig);
// At the clock level.
void proc_make_stopped(proc* p);
void proc_kill_logged(proc* p, const char* why);

// The routines under the system calls. 0 or an error.
[[nodiscard]] int sig_set_action(proc* p, int sig, const sigaction_entry* nsa, sigaction_entry* osa);
[[nodiscard]] int sig_procmask(proc* p, int how, const sigset_t* nss, sigset_t* oss);
// Always 4 (interrupted). May sleep.
int sig_suspend(proc* p, const sigset_t* mask);
[[nodiscard]] int sig_altstack(proc* p, const signal_stack* nss, signal_stack* oss);

// Whether p may send sig to q (the kill rule).
bool sig_may_signal(const proc* p, const proc* q, int sig);
// The kill rule for making `owner` (a pid, or minus a group id) the receiver of SIGIO and
// SIGURG from a descriptor or socket: 0, 3 when there is no such process or group, 1 when
// p may signal none of them. Owner 0 (none) is always allowed.
[[nodiscard]] int sig_owner_check(const proc* p, pid_t owner);

// System calls. `retval` is the two-word result.
struct sys_kill_args { pid_t pid; int32_t signum; };
struct sys_sigaction_args { int32_t signum; vaddr_t nsa; vaddr_t osa; };
struct sys_sigpending_args { vaddr_t set; };
struct sys_sigprocmask_args { int32_t how; vaddr_t set; vaddr_t oset; };
struct sys_sigsuspend_args { vaddr_t set; };
struct sys_sigaltstack_args { vaddr_t nss; vaddr_t oss; };

int sys_kill(proc* p, const sys_kill_args* uap, int32_t* retval);                 // 37
int sys_sigaction(proc* p, const sys_sigaction_args* uap, int32_t* retval);       // 291
int sys_sigpending(proc* p, const sys_sigpending_args* uap, int32_t* retval);     // 292
int sys_sigprocmask(proc* p, const sys_sigprocmask_args* uap, int32_t* retval);   // 293
int sys_sigsuspend(proc* p, const sys_sigsuspend_args* uap, int32_t* retval);     // 294
int sys_sigaltstack(proc* p, const sys_sigaltstack_args* uap, int32_t* retval);   // 281

// The file side of a core dump (core/kern_sig_core.cc): whether the current directory's file
// system takes core files (0 or 1), and creating, checking, truncating and writing the named
// file (0 or an error; 22 when the name is not a regular file with one link owned by the
// process's effective user).
[[nodiscard]] int core_dump_cwd_check(proc* p);
[[nodiscard]] int core_dump_to_file(proc* p, const char* name);
