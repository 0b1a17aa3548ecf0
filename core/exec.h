// Program execution: the exec switch of executable formats, the package that carries one
// execution from step to step, the address-space commands a format describes the new image
// with, and the formats themselves (interpreter scripts, a.out, ELF32) with their core-file
// writers.
//
// Rules:
// - Everything here runs in the calling process's context and may sleep (file I/O, the exec
//   map, malloc).
// - Before the point of no return (the new address space) every failure leaves the old image
//   intact and returns an error; after it a failure ends the process.
// - A format that returns with EXEC_STATE_GONE set has released the vnode and the lookup
//   itself; exec_check then returns its result without cleaning up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exec_deps.h"
#include "core/signal.h"
#include "core/types.h"
#include "core/util.h"
#include "sys/exec_elf.h"

struct proc;
struct emul;
struct cred;
struct vnode;
struct exec_package;
struct process_strings;

// Package flags.
enum : uint32_t {
    EXEC_INDIRECT = 0x01, EXEC_HAS_ARGLIST = 0x04, EXEC_SKIP_ARG0 = 0x08,
    EXEC_STATE_GONE = 0x10, EXEC_HAS_FORMAT = 0x40,
};
// Command flags.
enum : uint32_t { EXEC_CMD_RELATIVE = 0x1, EXEC_CMD_BASE = 0x2 };

constexpr uint32_t EXEC_ARG_MAX = 0x40000;           // bytes of packed argument strings
constexpr uint32_t EXEC_MAX_TEXT = 0x4000000;        // 64 MB
constexpr uint32_t EXEC_STACK_MIN_ADDR = 0xbdbfe000u; // lowest address the stack grows to
constexpr uint32_t EXEC_STACK_GAP = 512;             // between the strings and the trampoline
constexpr uint32_t EXEC_UNSET = 0xffffffffu;         // an address or position not yet known

struct execsw {                            // fields in this order
    uint32_t es_hdrsz;                     // header bytes the format needs
    int (*es_makecmds)(proc* p, exec_package* pack);
    int (*es_probe)(proc* p, exec_package* pack, const void* hdr, const char* itp,
                    uint32_t* pos);
    const emul* es_emul;
    int32_t es_prio;                       // 0; not used for ordering
    int32_t es_arglen;                     // auxiliary words reserved after envp
    int (*es_copyargs)(exec_package* pack, process_strings* arginfo, uint32_t* stackp,
                       char* argp);
    void (*es_setregs)(proc* p, exec_package* pack, uint32_t stack);
    int (*es_coredump)(proc* p, vnode* vp, cred* cr);
};

struct exec_vmcmd {                        // fields in this order
    int (*ev_proc)(proc* p, exec_vmcmd* cmd);
    uint32_t ev_len;
    uint32_t ev_addr;
    vnode* ev_vp;                          // a counted reference, or none
    uint32_t ev_offset;
    uint32_t ev_prot;                      // VM_PROT_*
    uint32_t ev_flags;                     // EXEC_CMD_*
};
static_assert(size_is<exec_vmcmd, 28>());

struct exec_vmcmd_set {
    uint32_t evs_cnt;                      // capacity
    uint32_t evs_used;
    exec_vmcmd* evs_cmds;
};

// At the top of the new stack, 16 bytes below the stack's end; user-visible.
struct process_strings {
    uint32_t ps_argvstr;                   // address of argv[0]
    int32_t ps_nargvstr;
    uint32_t ps_envstr;                    // address of envp[0]
    int32_t ps_nenvstr;
};
static_assert(size_is<process_strings, 16>() && offsetof(process_strings, ps_envstr) == 8);

struct exec_package {
    uint32_t ep_name;                      // the path as the caller gave it (user address)
    void* ep_hdr;                          // exec_maxhdrsz bytes, "exec"
    uint32_t ep_hdrlen;
    uint32_t ep_hdrvalid;
    nameidata* ep_ndp;                     // lookup of the file
    exec_vmcmd_set ep_vmcmds;
    vnode* ep_vp;
    vattr* ep_vap;
    uint32_t ep_taddr, ep_tsize, ep_daddr, ep_dsize;
    uint32_t ep_maxsaddr;                  // lowest address the stack may grow to
    uint32_t ep_minsaddr;                  // the stack's end (exclusive)
    uint32_t ep_ssize;
    uint32_t ep_entry;
    uint32_t ep_vm_minaddr, ep_vm_maxaddr;
    uint32_t ep_flags;                     // EXEC_*
    char** ep_fa;                          // extra arguments, null-terminated, "exec"
    void* ep_emul_arg;                     // ELF: elf32_interp_args, "temp"
    const execsw* ep_es;                   // the chosen format
    const execsw* ep_esch;                 // the format being tried
};

// The formats in the order they are tried, and the largest header any of them needs.
extern const execsw* const* execsw_list;
extern int nexecs;
extern uint32_t exec_maxhdrsz;
extern const execsw execsw_script, execsw_aout, execsw_elf32;

void exec_init();

struct sys_execve_args { uint32_t path; uint32_t argp; uint32_t envp; };
// EJUSTRETURN on success; an error before the point of no return; after it, a failure ends
// the process.
int sys_execve(proc* p, const sys_execve_args* uap, int32_t* retval);

[[nodiscard]] int exec_check(proc* p, exec_package* epp);
[[nodiscard]] int copy_exec_args(exec_package* pack, process_strings* arginfo, uint32_t* stackp,
                                 char* argp);
// ENOEXEC when fewer than `size` bytes could be read.
[[nodiscard]] int exec_read_exact(proc* p, vnode* vp, uint32_t off, void* buf, uint32_t size);

// Command sets.
void new_vmcmd(exec_vmcmd_set* evsp, int (*proc)(proc*, exec_vmcmd*), uint32_t len,
               uint32_t addr, vnode* vp, uint32_t offset, uint32_t prot, uint32_t flags);
void exec_cmdset_grow(exec_vmcmd_set* evsp);
// Whether every command lies inside user space where sys_execve will place it (a relative
// command after the last base command), reckoned without wrapping.
bool exec_cmdset_in_user_space(const exec_vmcmd_set* evsp);
void exec_cmdset_release(exec_vmcmd_set* evsp);

// The command routines.
int exec_cmd_map_vnode(proc* p, exec_vmcmd* cmd);
int exec_cmd_map_then_read(proc* p, exec_vmcmd* cmd);
int exec_cmd_read_vnode(proc* p, exec_vmcmd* cmd);
int exec_cmd_map_anon(proc* p, exec_vmcmd* cmd);

// Interpreter scripts.
constexpr uint32_t SCRIPT_HDR_SIZE = 64;
constexpr uint32_t SCRIPT_PATH_MAX = 1024;
int script_makecmds(proc* p, exec_package* epp);

// a.out.
constexpr uint32_t AOUT_HDR_SIZE = 32;
constexpr uint32_t AOUT_MID_I386 = 0x86;
constexpr uint32_t AOUT_ZMAGIC = 0x10b, AOUT_NMAGIC = 0x108, AOUT_OMAGIC = 0x107;
int exec_aout_makecmds(proc* p, exec_package* epp);
int aout_zmagic_cmds(proc* p, exec_package* epp);
int aout_nmagic_cmds(proc* p, exec_package* epp);
int aout_omagic_cmds(proc* p, exec_package* epp);
int aout_setup_stack(proc* p, exec_package* epp);
// The machine's hook for other a.out magics: always ENOEXEC here.
int exec_aout_md_makecmds(proc* p, exec_package* epp);

// ELF32.
constexpr uint32_t ELF32_HDR_SIZE = 52;
constexpr uint32_t ELF32_PHDR_SIZE = 32;
constexpr uint32_t ELF32_AUX_WORDS = 16;
constexpr uint32_t ELF32_MAX_PHNUM = 128, ELF32_MAX_SHNUM = 512;
constexpr uint32_t ELF32_INTERP_MAX = 1024;
constexpr uint32_t ELF32_NOTE_MAX = 1024;
struct elf32_interp_args {                 // 20 bytes, fields in this order
    uint32_t arg_entry;                    // the program's own entry point
    uint32_t arg_interp;                   // the interpreter's load base
    uint32_t arg_phaddr;
    uint32_t arg_phentsize;
    uint32_t arg_phnum;
};
static_assert(size_is<elf32_interp_args, 20>());

[[nodiscard]] int elf32_check_header(const elf32_ehdr* eh, uint16_t type);
int elf32_makecmds(proc* p, exec_package* epp);
int elf32_os_note_probe(proc* p, exec_package* epp, const void* eh, const char* itp,
                        uint32_t* pos);
[[nodiscard]] int elf32_find_os_note(proc* p, exec_package* epp, const elf32_ehdr* eh);
int elf32_copy_args(exec_package* pack, process_strings* arginfo, uint32_t* stackp, char* argp);
void elf32_load_segment(exec_vmcmd_set* vcset, vnode* vp, const elf32_phdr* ph,
                        uint32_t* addr, uint32_t* size, uint32_t* prot, uint32_t flags);
[[nodiscard]] int elf32_load_interpreter(proc* p, exec_package* epp, const char* path,
                                         exec_vmcmd_set* vcset, uint32_t* entry,
                                         elf32_interp_args* ap, uint32_t* pos);
int elf32_setup_stack(proc* p, exec_package* epp);

// Core files.
constexpr char CORE_NOTE_NAME[] = "Mirast-CORE";
enum : uint32_t { CORE_NOTE_PROCINFO = 1, CORE_NOTE_REGS = 33, CORE_NOTE_FPREGS = 35 };

struct core_procinfo {                     // 156 bytes, the first note's description
    uint32_t cpi_version;                  // 1
    uint32_t cpi_cpisize;                  // 156
    uint32_t cpi_signo;
    uint32_t cpi_sigcode;
    sigset_t cpi_sigpend, cpi_sigmask, cpi_sigignore, cpi_sigcatch;
    int32_t cpi_pid, cpi_ppid, cpi_pgrp, cpi_sid;
    uint32_t cpi_ruid, cpi_euid, cpi_svuid;
    uint32_t cpi_rgid, cpi_egid, cpi_svgid;
    uint32_t cpi_nlwps;                    // 1
    char cpi_name[32];
};
static_assert(size_is<core_procinfo, 156>() && offsetof(core_procinfo, cpi_pid) == 80 &&
              offsetof(core_procinfo, cpi_name) == 124);

// The native core file's header and segment headers; the magic words are stored big-endian.
constexpr uint32_t CORE_MID_I386 = 0x86, CORE_MAGIC = 0x0147, CORE_SEG_MAGIC = 0x0148;
enum : uint32_t { CORE_CPU = 1, CORE_DATA = 2, CORE_STACK = 4 };
struct core_header {                       // 56 bytes
    uint8_t c_midmag[4];                   // flags 6 bits, machine 10, magic 16: 00 86 01 47
    uint16_t c_hdrsize;                    // 56
    uint16_t c_seghdrsize;                 // 12
    uint32_t c_nseg;                       // segments, the CPU segment included
    char c_name[20];                       // at most 16 characters, zero-filled
    uint32_t c_signo;
    uint32_t c_ucode;
    uint32_t c_cpusize;                    // 172
    uint32_t c_tsize, c_dsize, c_ssize;    // bytes
};
static_assert(size_is<core_header, 56>() && offsetof(core_header, c_signo) == 32 &&
              offsetof(core_header, c_ssize) == 52);
struct core_segment_header {               // 12 bytes
    uint8_t c_midmag[4];                   // flag << 26 | machine << 16 | 0x0148
    uint32_t c_addr;
    uint32_t c_size;
};
static_assert(size_is<core_segment_header, 12>());
constexpr uint32_t CORE_CPU_STATE_SIZE = 172;   // 64 bytes of registers, 108 of FPU state

inline void core_put_midmag(uint8_t* d, uint32_t v) {
    d[0] = uint8_t(v >> 24);
    d[1] = uint8_t(v >> 16);
    d[2] = uint8_t(v >> 8);
    d[3] = uint8_t(v);
}

// Writes `len` bytes at `off` of the locked core vnode from kernel or user memory.
[[nodiscard]] int core_write(proc* p, vnode* vp, cred* cr, const void* buf, uint32_t len,
                             uint64_t off, int segflg);
int coredump_elf32(proc* p, vnode* vp, cred* cr);
int coredump_native(proc* p, vnode* vp, cred* cr);
// The machine's part of a native core: the header's magic and sizes, the CPU segment at 56
// and its state at 68; counts the CPU segment.
int cpu_coredump(proc* p, vnode* vp, cred* cr, core_header* chdr);
