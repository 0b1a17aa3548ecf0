// Process credentials: the per-process holder of real and saved ids, and the shared user
// credential with the effective ids and groups.
//
// Rules:
// - A `cred` is shared by reference; whoever changes one first makes it private with
//   cred_copy_on_write. A `pcred` belongs to one process.
// - Credentials change only in the owning process's context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/util.h"

#ifdef MIRAST_HOSTED
#undef NGROUPS
#endif
constexpr int NGROUPS = 16;

struct cred {
    uint32_t cr_ref;                       // references
    uid_t cr_uid;                          // effective user id
    gid_t cr_gid;                          // effective group id
    uint16_t cr_ngroups;                   // valid entries of cr_groups (at most 16)
    gid_t cr_groups[NGROUPS];              // cr_groups[0] is by convention the effective group
};
static_assert(size_is<cred, 80>() && offsetof(cred, cr_groups) == 16);

// The exported credential of the file-system interface: same order, first word ignored.
struct cred_external {
    uint32_t cx_unused;
    uid_t cx_uid;
    gid_t cx_gid;
    uint16_t cx_ngroups;
    gid_t cx_groups[NGROUPS];
};
static_assert(size_is<cred_external, 80>());

struct pcred {
    cred* pc_ucred;                        // effective ids and groups
    uid_t p_ruid;                          // real user id
    uid_t p_svuid;                         // saved user id
    gid_t p_rgid;                          // real group id
    gid_t p_svgid;                         // saved group id
    uint32_t p_refcnt;                     // processes sharing this holder
};
static_assert(size_is<pcred, 24>());

// The system security level (-1 at start): at 1 or more writes to kernel memory and to the
// raw devices of mounted disks are refused, at 2 or more writes to any disk device.
extern int securelevel;

// Accounting flag recording the use of privilege.
constexpr uint16_t ASU = 0x2;

struct proc;

// The system security level: -1 at start; at 2 and above mounts can only be made read-only.
extern int securelevel;

// 0 when the credential is the superuser's (and then ASU is set in *acflag), else EPERM.
[[nodiscard]] int superuser_check(const cred* cr, uint16_t* acflag);
// The same for a request made by process p, recorded in p's accounting flags; a request
// without a process or without credentials is not privileged (EPERM).
[[nodiscard]] int proc_superuser_check(proc* p);
// May sleep.
cred* cred_alloc();
void cred_release(cred* cr);
// May sleep. Returns cr when it is not shared, else a private copy (cr loses a reference).
cred* cred_copy_on_write(cred* cr);
cred* cred_duplicate(const cred* cr);
void cred_from_external(cred* out, const cred_external* ext);
int cred_group_member(gid_t gid, const cred* cr);

// Kernel halves of the identity system calls. `retval` is the two-word result.
int sys_getpid(proc* p, const void* args, int32_t* retval);
int sys_getppid(proc* p, const void* args, int32_t* retval);
int sys_getpgrp(proc* p, const void* args, int32_t* retval);
int sys_getuid(proc* p, const void* args, int32_t* retval);
int sys_geteuid(proc* p, const void* args, int32_t* retval);
int sys_getgid(proc* p, const void* args, int32_t* retval);
int sys_getegid(proc* p, const void* args, int32_t* retval);
int sys_issetugid(proc* p, const void* args, int32_t* retval);
int sys_setsid(proc* p, const void* args, int32_t* retval);
// The pid / uid / gid forms that also return the second id in retval[1].
int sys_getpid_with_ppid(proc* p, const void* args, int32_t* retval);
int sys_getuid_with_euid(proc* p, const void* args, int32_t* retval);
int sys_getgid_with_egid(proc* p, const void* args, int32_t* retval);

struct sys_getsid_args { pid_t pid; };
struct sys_getpgid_args { pid_t pid; };
struct sys_getgroups_args { int32_t gidsetsize; vaddr_t gidset; };
struct sys_setgroups_args { int32_t gidsetsize; vaddr_t gidset; };
struct sys_setpgid_args { pid_t pid; pid_t pgid; };
struct sys_setuid_args { uid_t uid; };
struct sys_setgid_args { gid_t gid; };
struct sys_setreuid_args { int32_t ruid; int32_t euid; };
struct sys_setregid_args { int32_t rgid; int32_t egid; };
struct sys_getlogin_args { vaddr_t namebuf; uint32_t namelen; };
struct sys_setlogin_args { vaddr_t namebuf; };

int sys_getsid(proc* p, const sys_getsid_args* uap, int32_t* retval);
int sys_getpgid(proc* p, const sys_getpgid_args* uap, int32_t* retval);
int sys_getgroups(proc* p, const sys_getgroups_args* uap, int32_t* retval);
int sys_setgroups(proc* p, const sys_setgroups_args* uap, int32_t* retval);
int sys_setpgid(proc* p, const sys_setpgid_args* uap, int32_t* retval);
int sys_setuid(proc* p, const sys_setuid_args* uap, int32_t* retval);
int sys_seteuid(proc* p, const sys_setuid_args* uap, int32_t* retval);
int sys_setreuid(proc* p, const sys_setreuid_args* uap, int32_t* retval);
int sys_setgid(proc* p, const sys_setgid_args* uap, int32_t* retval);
int sys_setegid(proc* p, const sys_setgid_args* uap, int32_t* retval);
int sys_setregid(proc* p, const sys_setregid_args* uap, int32_t* retval);
int sys_getlogin(proc* p, const sys_getlogin_args* uap, int32_t* retval);
int sys_setlogin(proc* p, const sys_setlogin_args* uap, int32_t* retval);
