// Exports of the process table (kern nodes 14 and 47) and of a process's argument and
// environment strings (kern node 48).
//
// The records are stored formats that process listers read: every field is written at its
// offset into a zeroed byte image, never by copying the kernel's own records, whose layout
// is free to change.
//
// Rules: process context, with the caller's buffer wired by sys_sysctl; the walks run under
// the process-list read lock; the argument reader holds a reference on the target's address
// space while it reads it.
#include "core/sysctl.h"

#include "arch/i386/cpu.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/exec.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/uio.h"
#include "tty/tty.h"
#include "vm/uvm_map.h"

namespace {
// The process table and process strings are turned into the bytes that listing programs expect.
// sysctl_proc_table walks the live and zombie lists, asks selected about a process, builds its
// record in one static buffer and copies that out. Node 14 gets an 840-byte record made of two
// adjoining parts, node 47 a 608-byte record cut or spaced to the caller's element size. Without a
// buffer the same walk just adds up the space needed. sysctl_proc_args instead reads the target's
// own memory through its vmspace, either a count or the strings themselves.
constexpr uint32_t PROC_IMAGE = 460, EXTRA_INFO = 380, OLD_RECORD = PROC_IMAGE + EXTRA_INFO;
// The last field starts at 600 and is 8 bytes wide, which gives 608.
constexpr uint32_t INFO_RECORD = 608;
static_assert(OLD_RECORD == 840);
constexpr int KERN_PROC = 14, KERN_PROC2 = 47;

// sysctl_proc_table accepts the range from the first to the last of these, so a new selector must
// extend the run and get a case in selected.
enum : int { KERN_PROC_ALL = 0, KERN_PROC_PID = 1, KERN_PROC_PGRP = 2, KERN_PROC_SESSION = 3,
             KERN_PROC_TTY = 4, KERN_PROC_UID = 5, KERN_PROC_RUID = 6, KERN_PROC_GID = 7,
             KERN_PROC_RGID = 8 };
// These lie among the values of the terminal argument, so selected tests for them before it treats
// the argument as a device number.
constexpr int KERN_PROC_TTY_NODEV = -1, KERN_PROC_TTY_REVOKE = -2;
// Two choices are folded into one number: arguments or environment, and the strings or their
// count.
enum : int { KERN_PROC_ARGV = 1, KERN_PROC_NARGV = 2, KERN_PROC_ENV = 3, KERN_PROC_NENV = 4 };
constexpr uint32_t EPROC_CTTY = 0x1, EPROC_SLEADER = 0x2;

// Little-endian stores into a record image.
struct image {
    // Borrowed, and without a size: the stores check no bounds, so the offset plus the width must
    // stay inside the record.
    uint8_t* b;
    void u8(uint32_t off, uint8_t v) const { b[off] = v; }
    // memcpy is used because fields need not be aligned to their size: the old image has a 64-bit
    // counter at 212, which is not a multiple of 8.
    void u16(uint32_t off, uint16_t v) const { memcpy(b + off, &v, 2); }
    void u32(uint32_t off, uint32_t v) const { memcpy(b + off, &v, 4); }
    void u64(uint32_t off, uint64_t v) const { memcpy(b + off, &v, 8); }
    void ptr(uint32_t off, const volatile void* p) const {
        u32(off, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
    }
    // The 32-bit address is widened with zeros, not sign-extended, so a kernel address such as
    // 0xc0100000 keeps a zero upper half.
    void ptr64(uint32_t off, const volatile void* p) const {
        u64(off, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
    }
    void bytes(uint32_t off, const void* src, size_t n) const { memcpy(b + off, src, n); }
    // The layouts reserve 16 bytes for a set, as between offsets 332 and 348.
    void sigset(uint32_t off, const sigset_t& s) const { bytes(off, s.bits, sizeof s.bits); }
    // Takes 28 bytes, the last four at off + 24. The image at 120 therefore ends at 148, where the
    // wait message pointer starts.
    void callout_image(uint32_t off, const callout& c) const {
        ptr(off, c.c_list.next);
        ptr(off + 4, c.c_list.prevp);
        u64(off + 8, c.c_time);
        ptr(off + 16, c.c_arg);
        u32(off + 20, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.c_func)));
        u32(off + 24, c.c_flags);
    }
};

// The session bits both record formats carry: it has a terminal vnode, p leads it.
uint32_t session_flags(const session* s, const proc* p) {
    // The flags come from the session's terminal vnode, not its tty pointer, so they can differ
    // from what controlling_tty reports once the vnode is gone.
    return (s->s_ttyvp != nullptr ? EPROC_CTTY : 0u) | (s->s_leader == p ? EPROC_SLEADER : 0u);
}

// When this is false the page counts in both formats keep the zeros of the cleared record.
bool has_vmspace_counts(const proc* p) {
    return p->p_stat != SIDL && p->p_stat != SZOMB && p->p_stat != SDEAD && p->p_vmspace != nullptr;
}

// The controlling terminal when the process has one and its session still names it.
tty* controlling_tty(const proc* p) {
    // A process without P_CONTROLT has no controlling terminal here, even if its session has one.
    if ((p->p_flag & P_CONTROLT) == 0 || p->p_pgrp == nullptr) return nullptr;
    session* s = p->p_pgrp->pg_session;
    return s != nullptr ? s->s_ttyp : nullptr;
}

// Writes the first 460 bytes of the old record. The caller must clear them first: gaps such as the
// words at 248 and 428 are not written, and would otherwise carry bytes of the previous process to
// the user.
void fill_proc_image(const proc* p, const image& im) {
    im.ptr(0, p->p_forw);
    im.ptr(4, p->p_back);
    im.ptr(8, p->p_list.next);
    im.ptr(12, p->p_list.prevp);
    im.ptr(16, p->p_cred);
    im.ptr(20, p->p_fd);
    im.ptr(24, p->p_cwdi);
    im.ptr(28, p->p_stats);
    im.ptr(32, p->p_limit);
    im.ptr(36, p->p_vmspace);
    im.ptr(40, p->p_sigacts);
    im.u32(44, static_cast<uint32_t>(p->p_exitsig));
    im.u32(48, p->p_flag);
    im.ptr(52, p->p_cpu);
    im.u8(56, p->p_stat);
    im.u32(60, static_cast<uint32_t>(p->p_pid));
    im.ptr(64, p->p_hash.next);
    im.ptr(68, p->p_hash.prevp);
    im.ptr(72, p->p_pglist.next);
    im.ptr(76, p->p_pglist.prevp);
    im.ptr(80, p->p_pptr);
    im.ptr(84, p->p_sibling.next);
    im.ptr(88, p->p_sibling.prevp);
    im.ptr(92, p->p_children.first);
    im.ptr(96, p->p_opptr);
    im.u32(100, static_cast<uint32_t>(p->p_dupfd));
    im.u32(104, p->p_estcpu);
    im.u32(108, static_cast<uint32_t>(p->p_cpticks));
    im.u32(112, p->p_pctcpu);
    im.ptr(116, p->p_wchan);
    im.callout_image(120, p->p_tsleep_ch);
    im.ptr(148, p->p_wmesg);
    im.u32(152, p->p_swtime);
    im.u32(156, p->p_slptime);
    im.callout_image(160, p->p_realit_ch);
    im.u32(188, static_cast<uint32_t>(p->p_realtimer.it_interval.tv_sec));
    im.u32(192, static_cast<uint32_t>(p->p_realtimer.it_interval.tv_usec));
    im.u32(196, static_cast<uint32_t>(p->p_realtimer.it_value.tv_sec));
    im.u32(200, static_cast<uint32_t>(p->p_realtimer.it_value.tv_usec));
    im.u32(204, static_cast<uint32_t>(p->p_rtime.tv_sec));
    im.u32(208, static_cast<uint32_t>(p->p_rtime.tv_usec));
    im.u64(212, p->p_uticks);
    im.u64(220, p->p_sticks);
    im.u64(228, p->p_iticks);
    im.u32(236, static_cast<uint32_t>(p->p_traceflag));
    im.ptr(240, p->p_tracep);
    im.ptr(244, p->p_textvp);
    im.u32(252, static_cast<uint32_t>(p->p_holdcnt));
    im.ptr(256, p->p_emul);
    im.ptr(260, p->p_emuldata);
    im.ptr(264, p->p_execsw);
    im.sigset(268, p->p_siglist);
    im.u8(284, p->p_sigcheck);
    im.u32(288, p->p_sigstk.ss_sp);
    im.u32(292, p->p_sigstk.ss_size);
    im.u32(296, static_cast<uint32_t>(p->p_sigstk.ss_flags));
    im.sigset(300, p->p_oldmask);
    im.u32(316, static_cast<uint32_t>(p->p_sigctx_flags));
    im.u32(320, static_cast<uint32_t>(p->p_lasttrap_sig));
    im.u32(324, p->p_lasttrap_code);
    im.u32(328, p->p_sigcode);
    im.sigset(332, p->p_sigmask);
    im.sigset(348, p->p_sigignore);
    im.sigset(364, p->p_sigcatch);
    im.u8(380, p->p_priority);
    im.u8(381, p->p_usrpri);
    im.u8(382, p->p_nice);
    im.bytes(383, p->p_comm, sizeof p->p_comm);
    // The last byte before the pointer at 400 is forced to zero, so the command name ends inside
    // its field.
    im.u8(399, 0);
    im.ptr(400, p->p_pgrp);
    im.u32(404, p->p_ctxlink);
    im.u32(408, p->p_psstr);
    im.u32(412, p->p_psargv);
    im.u32(416, p->p_psnargv);
    im.u32(420, p->p_psenv);
    im.u32(424, p->p_psnenv);
    im.ptr(432, p->p_addr);
    im.ptr(436, p->p_md.md_regs);
    im.u32(440, p->p_md.md_flags);
    im.u32(444, p->p_md.md_tss_sel);
    im.u32(448, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->p_md.md_syscall)));
    im.u16(452, p->p_xstat);
    im.u16(454, p->p_acflag);
    im.ptr(456, p->p_ru);
}

}  // namespace

// Fills the 380 bytes that follow the process image in the old record, with offsets counted from
// its own start. It clears that part itself, so skipped fields read as zero. The group,
// credentials, address space and terminal are tested separately, because a process may lack one
// and still be listed.
void proc_fill_extra_info(const proc* p, uint8_t* rec) {
    memset(rec, 0, EXTRA_INFO);
    image im{rec};
    im.ptr(0, p);
    session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    im.ptr(4, s);
    if (const pcred* pc = p->p_cred; pc != nullptr) {
        im.ptr(8, pc->pc_ucred);
        im.u32(12, pc->p_ruid);
        im.u32(16, pc->p_svuid);
        im.u32(20, pc->p_rgid);
        im.u32(24, pc->p_svgid);
        im.u32(28, pc->p_refcnt);
        if (const cred* cr = pc->pc_ucred; cr != nullptr) {
            im.u32(32, cr->cr_ref);
            im.u32(36, cr->cr_uid);
            im.u32(40, cr->cr_gid);
            im.u16(44, cr->cr_ngroups);
            im.bytes(48, cr->cr_groups, sizeof cr->cr_groups);
        }
    }
    if (has_vmspace_counts(p)) {
        const vmspace* vm = p->p_vmspace;
        im.u32(264, static_cast<uint32_t>(vm->resident_pages));
        im.u32(272, static_cast<uint32_t>(vm->text_pages));
        im.u32(276, static_cast<uint32_t>(vm->data_pages));
        im.u32(280, static_cast<uint32_t>(vm->stack_pages));
    }
    im.u32(300, p->p_pptr != nullptr ? static_cast<uint32_t>(p->p_pptr->p_pid) : 0);
    if (p->p_pgrp != nullptr) {
        im.u32(304, static_cast<uint32_t>(p->p_pgrp->pg_id));
        im.u16(308, static_cast<uint16_t>(p->p_pgrp->pg_jobc));
    }
    tty* tp = controlling_tty(p);
    if (tp != nullptr) {
        im.u32(312, tp->tty_device_number);
        im.u32(316, static_cast<uint32_t>(tp->foreground_group != nullptr ? tp->foreground_group->pg_id : NO_PGID));
        im.ptr(320, tp->tty_session);
    } else {
        // The zero left by memset would read as device number 0, so the absence of a terminal is
        // stated explicitly.
        im.u32(312, NODEV);
    }
    // strncpy copies at most 8 bytes and pads with zeros. A message that fills 324 to 331 is still
    // terminated, since the byte at 332 is not written after the memset.
    if (p->p_wmesg != nullptr) strncpy(reinterpret_cast<char*>(rec + 324), p->p_wmesg, 8);
    if (s != nullptr) {
        uint32_t flags = session_flags(s, p);
        im.u32(344, flags);
        im.bytes(348, s->s_login, sizeof s->s_login);
        im.u32(364, static_cast<uint32_t>(s->s_sid));
    }
}

// Builds the node 47 record, in which pointers take 8 bytes. It clears the whole record first, so
// what a process lacks reads as zero unless a field below names another value for it. Callers may
// receive just the front of the record, so moving a field changes what existing readers see.
void proc_fill_info_record(const proc* p, uint8_t* rec) {
    memset(rec, 0, INFO_RECORD);
    image im{rec};
    im.ptr64(0, p->p_forw);
    im.ptr64(8, p->p_back);
    im.ptr64(16, p);
    im.ptr64(24, p->p_addr);
    im.ptr64(32, p->p_fd);
    im.ptr64(40, p->p_cwdi);
    im.ptr64(48, p->p_stats);
    im.ptr64(56, p->p_limit);
    im.ptr64(64, p->p_vmspace);
    im.ptr64(72, p->p_sigacts);
    session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    im.ptr64(80, s);
    tty* tp = controlling_tty(p);
    im.ptr64(88, tp != nullptr ? tp->tty_session : nullptr);
    im.ptr64(96, p->p_ru);
    if (s != nullptr) {
        uint32_t flags = session_flags(s, p);
        im.u32(104, flags);
        im.u32(124, static_cast<uint32_t>(s->s_sid));
        im.bytes(408, s->s_login, sizeof s->s_login);
    }
    im.u32(108, static_cast<uint32_t>(p->p_exitsig));
    im.u32(112, p->p_flag);
    im.u32(116, static_cast<uint32_t>(p->p_pid));
    im.u32(120, p->p_pptr != nullptr ? static_cast<uint32_t>(p->p_pptr->p_pid) : 0);
    if (p->p_pgrp != nullptr) {
        im.u32(128, static_cast<uint32_t>(p->p_pgrp->pg_id));
        im.u16(218, static_cast<uint16_t>(p->p_pgrp->pg_jobc));
    }
    // Written in all cases: without a terminal or a foreground group the field holds NO_PGID, not
    // the zero from memset.
    im.u32(132, static_cast<uint32_t>(tp != nullptr && tp->foreground_group != nullptr ? tp->foreground_group->pg_id : NO_PGID));
    if (const pcred* pc = p->p_cred; pc != nullptr) {
        im.u32(140, pc->p_ruid);
        im.u32(148, pc->p_rgid);
        if (const cred* cr = pc->pc_ucred; cr != nullptr) {
            im.u32(136, cr->cr_uid);
            im.u32(144, cr->cr_gid);
            // The groups have the 64 bytes from 152 up to cr_ngroups at 216.
            im.bytes(152, cr->cr_groups, sizeof cr->cr_groups);
            im.u16(216, cr->cr_ngroups);
        }
    }
    im.u32(220, tp != nullptr ? tp->tty_device_number : NODEV);
    im.u32(224, p->p_estcpu);
    im.u32(228, static_cast<uint32_t>(p->p_rtime.tv_sec));
    im.u32(232, static_cast<uint32_t>(p->p_rtime.tv_usec));
    im.u32(236, static_cast<uint32_t>(p->p_cpticks));
    im.u32(240, p->p_pctcpu);
    im.u32(244, p->p_swtime);
    im.u32(248, p->p_slptime);
    // The processor's flags describe the process it is running now, so they are reported for that
    // state alone.
    if (p->p_stat == SONPROC && p->p_cpu != nullptr) im.u32(252, p->p_cpu->ci_schedstate.spc_flags);
    im.u64(256, p->p_uticks);
    im.u64(264, p->p_sticks);
    im.u64(272, p->p_iticks);
    im.ptr64(280, p->p_tracep);
    im.u32(288, static_cast<uint32_t>(p->p_traceflag));
    im.u32(292, static_cast<uint32_t>(p->p_holdcnt));
    im.sigset(296, p->p_siglist);
    im.sigset(312, p->p_sigmask);
    im.sigset(328, p->p_sigignore);
    im.sigset(344, p->p_sigcatch);
    im.u8(360, p->p_stat);
    im.u8(361, p->p_priority);
    im.u8(362, p->p_usrpri);
    im.u8(363, p->p_nice);
    im.u16(364, p->p_xstat);
    im.u16(366, p->p_acflag);
    im.bytes(368, p->p_comm, sizeof p->p_comm);
    // The field ends at 400, where the wait channel starts, so a message of eight or more
    // characters has no terminator and readers must stop after 8 bytes.
    if (p->p_wmesg != nullptr) strncpy(reinterpret_cast<char*>(rec + 392), p->p_wmesg, 8);
    im.ptr64(400, p->p_wchan);
    if (has_vmspace_counts(p)) {
        const vmspace* vm = p->p_vmspace;
        im.u32(432, static_cast<uint32_t>(vm->resident_pages));
        im.u32(436, static_cast<uint32_t>(vm->text_pages));
        im.u32(440, static_cast<uint32_t>(vm->data_pages));
        im.u32(444, static_cast<uint32_t>(vm->stack_pages));
    }
    // p_stats is read just when the process is marked in memory and is neither zombie nor dead.
    // The value at 448 tells the reader whether the times and counters from 456 on were filled in.
    bool resident = (p->p_flag & P_INMEM) != 0 && p->p_stat != SZOMB && p->p_stat != SDEAD &&
                    p->p_stats != nullptr;
    im.u64(448, resident ? 1 : 0);
    if (resident) {
        const proc_stats* st = p->p_stats;
        im.u32(456, static_cast<uint32_t>(st->p_start.tv_sec));
        im.u32(460, static_cast<uint32_t>(st->p_start.tv_usec));
        im.u32(464, static_cast<uint32_t>(st->p_ru.ru_utime.tv_sec));
        im.u32(468, static_cast<uint32_t>(st->p_ru.ru_utime.tv_usec));
        im.u32(472, static_cast<uint32_t>(st->p_ru.ru_stime.tv_sec));
        im.u32(476, static_cast<uint32_t>(st->p_ru.ru_stime.tv_usec));
        // Walks 14 consecutive 32-bit counters starting at ru_maxrss, so it depends on their order
        // in the structure. The last one, i = 13, goes to 480 + 104 = 584 and ends at 592, where
        // the children's times begin. The step through int64_t keeps the sign when the value is
        // widened.
        const int32_t* counters = &st->p_ru.ru_maxrss;
        for (int i = 0; i < 14; ++i) im.u64(480 + 8 * i, static_cast<uint64_t>(int64_t(counters[i])));
        int64_t usec = int64_t(st->p_cru.ru_utime.tv_usec) + st->p_cru.ru_stime.tv_usec;
        im.u32(592, static_cast<uint32_t>(st->p_cru.ru_utime.tv_sec + st->p_cru.ru_stime.tv_sec));
        im.u32(596, static_cast<uint32_t>(usec));
    }
    im.u64(600, ~uint64_t(0));
}

namespace {
// Decides whether a process belongs in the answer. A missing group, session or credential record
// makes the tests that need it fail, with one exception: a process with no session matches the
// request for processes without a terminal.
bool selected(const proc* p, int op, int arg) {
    const pcred* pc = p->p_cred;
    switch (op) {
    case KERN_PROC_ALL: return true;
    case KERN_PROC_PID: return p->p_pid == arg;
    case KERN_PROC_PGRP: return p->p_pgrp != nullptr && p->p_pgrp->pg_id == arg;
    case KERN_PROC_SESSION:
        return p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr &&
               p->p_pgrp->pg_session->s_sid == arg;
    case KERN_PROC_TTY: {
        session* s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
        bool ctty = (p->p_flag & P_CONTROLT) != 0 && s != nullptr && s->s_ttyp != nullptr;
        // Selects processes whose session still has a tty but no longer a vnode for it.
        if (arg == KERN_PROC_TTY_REVOKE) return ctty && s->s_ttyvp == nullptr;
        if (arg == KERN_PROC_TTY_NODEV) return !ctty;
        return ctty && s->s_ttyp->tty_device_number == static_cast<dev_t>(arg);
    }
    case KERN_PROC_UID: return pc != nullptr && pc->pc_ucred->cr_uid == static_cast<uid_t>(arg);
    case KERN_PROC_RUID: return pc != nullptr && pc->p_ruid == static_cast<uid_t>(arg);
    case KERN_PROC_GID: return pc != nullptr && pc->pc_ucred->cr_gid == static_cast<gid_t>(arg);
    case KERN_PROC_RGID: return pc != nullptr && pc->p_rgid == static_cast<gid_t>(arg);
    default: return false;
    }
}
}  // namespace

int sysctl_proc_table(int* name, uint32_t namelen, void* oldp, size_t* oldlenp) {
    const int node = name[0];
    // Components the caller left out count as 0; the test below then accepts the two-component
    // form for KERN_PROC_ALL alone.
    const int op = namelen > 1 ? name[1] : 0;
    const int arg = namelen > 2 ? name[2] : 0;
    // Node 14 takes node, selector and argument, or just node and selector when listing
    // everything. Node 47 needs exactly five: the element size and count follow the argument.
    if (node == KERN_PROC ? !(namelen == 3 || (namelen == 2 && op == KERN_PROC_ALL))
                          : namelen != 5)
        return EINVAL;
    if (op < KERN_PROC_ALL || op > KERN_PROC_RGID) return EINVAL;
    const uint32_t elem_size = node == KERN_PROC2 ? static_cast<uint32_t>(name[3]) : OLD_RECORD;
    int32_t elem_count = node == KERN_PROC2 ? name[4] : 0;

    auto* where = static_cast<char*>(oldp);
    // A buffer without a length has no room, so nothing is written to it.
    size_t room = oldlenp != nullptr && oldp != nullptr ? *oldlenp : 0;
    size_t done = 0;
    // Kept in 64 bits because the element size comes from the user and is added for each match.
    uint64_t needed = 0;
    // Static, so the record does not take 840 bytes of kernel stack. It is filled just when there
    // is an old buffer, and sys_sysctl's lock admits one such request at a time.
    alignas(8) static uint8_t rec[OLD_RECORD > INFO_RECORD ? OLD_RECORD : INFO_RECORD];
    int error = 0;
    proc_list_lock_read();
    for (proc_list* list : {&allproc, &zombproc}) {
        // The error test also ends the second list's walk at its start, so a failed copy leads
        // straight to the unlock.
        for (proc* p = list->first; p != nullptr && error == 0; p = proc_list::next(p)) {
            if (p->p_stat == SIDL || !selected(p, op, arg)) continue;
            // Counted before the room is tested, so the total covers the matches that did not fit
            // as well.
            needed += elem_size;
            if (where == nullptr) continue;
            if (node == KERN_PROC) {
                // Continues instead of stopping so that the count stays complete. done grows only
                // after this test has passed, so room - done cannot wrap.
                if (room - done < OLD_RECORD) continue;
                memset(rec, 0, PROC_IMAGE);
                fill_proc_image(p, image{rec});
                // The second part follows directly at 460, which makes one 840-byte record for a
                // single copy.
                proc_fill_extra_info(p, rec + PROC_IMAGE);
                error = copy_to_user(rec, where + done, OLD_RECORD);
                done += OLD_RECORD;
            } else {
                if (elem_count <= 0 || room - done < elem_size) continue;
                proc_fill_info_record(p, rec);
                // The caller's element size sets the spacing. With 256 it gets the first 256 bytes
                // of the record; with 700 it gets 608 bytes and the remaining 92 in its buffer
                // stay untouched.
                error = copy_to_user(rec, where + done, elem_size < INFO_RECORD ? elem_size : INFO_RECORD);
                done += elem_size;
                --elem_count;
            }
        }
    }
    proc_list_unlock_read();
    if (error != 0) return error;
    if (oldlenp == nullptr) return 0;
    // With a buffer the length is what was written, and ENOMEM says that some matches are missing.
    // Without one, the estimate gets 4200 bytes extra, room for five more old records of 840 bytes
    // if processes appear before the next call.
    if (where != nullptr) {
        *oldlenp = done;
        return done < needed ? ENOMEM : 0;
    }
    // A hostile element size cannot wrap the answer into a small one.
    needed += 4200;
    *oldlenp = needed > 0xffffffffu ? 0xffffffffu : static_cast<size_t>(needed);
    return 0;
}

namespace {
// Reads len bytes at the target's user address va into buf.
int read_target(vmspace* vm, uint32_t va, void* buf, uint32_t len) {
    // One transfer into a kernel buffer, with the target's address as the file offset; uvm_io
    // resolves it in the target's map, not the caller's.
    iovec iov{buf, len};
    uio u{&iov, 1, static_cast<off_t>(va), len, UIO_SYSSPACE, UIO_READ, nullptr};
    int error = uvm_io(&vm->map, &u);
    // A read that stops early without an error becomes EFAULT, so after 0 the callers can rely on
    // the whole buffer being filled.
    return error == 0 && u.uio_resid != 0 ? EFAULT : error;
}
}  // namespace

int sysctl_proc_args(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, proc* caller) {
    if (namelen != 2 || name[1] < KERN_PROC_ARGV || name[1] > KERN_PROC_NENV) return EINVAL;
    proc* t = proc_find(name[0]);
    if (t == nullptr || t->p_stat == SIDL) return EINVAL;
    const int kind = name[1];
    const bool env = kind == KERN_PROC_ENV || kind == KERN_PROC_NENV;
    const bool count = kind == KERN_PROC_NARGV || kind == KERN_PROC_NENV;
    // The environment, and even its count, is closed to others: unless the effective uid is 0, the
    // caller's real uid must equal the target's real and saved uid. Arguments are open to any
    // caller.
    if (env && caller->p_cred->pc_ucred->cr_uid != 0 &&
        (caller->p_cred->p_ruid != t->p_cred->p_ruid || caller->p_cred->p_ruid != t->p_cred->p_svuid))
        return EPERM;
    if (oldlenp == nullptr) return EINVAL;
    // The size query is answered before the state checks below, so it succeeds for a zombie too.
    // For strings it gives a fixed 262144 bytes, the same figure as kern node 8, without reading
    // the target.
    if (oldp == nullptr) {
        *oldlenp = count ? sizeof(int32_t) : 262144;
        return 0;
    }
    if (t->p_stat == SZOMB || t->p_stat == SDEAD || (t->p_flag & P_SYSTEM) != 0) return EINVAL;
    // An exiting process may be giving up its address space, so no new reference is taken on it.
    if ((t->p_flag & P_WEXIT) != 0 || t->p_vmspace == nullptr || t->p_vmspace->space_refs < 1)
        return EFAULT;

    vmspace* vm = t->p_vmspace;
    // Taken before the allocation and the copies, so the space outlives the target's exit should
    // that happen meanwhile. uvmspace_free below gives it back on success and failure alike.
    ++vm->space_refs;
    auto* page = static_cast<char*>(malloc(PAGE_SIZE, M_TEMP, 0));
    size_t copied = 0;
    process_strings ps;
    int error = read_target(vm, t->p_psstr, &ps, sizeof ps);
    int32_t n = env ? ps.ps_nenvstr : ps.ps_nargvstr;
    if (error == 0 && count) {
        error = *oldlenp < sizeof n ? ENOMEM : copy_to_user(&n, oldp, sizeof n);
        if (error == 0) copied = sizeof n;
    } else if (error == 0) {
        // The vector's first pointer is the first string; the strings lie back to back.
        uint32_t vec = env ? ps.ps_envstr : ps.ps_argvstr;
        uint32_t at = 0;
        // Just the first pointer of the vector is read; from there the strings are found by
        // counting terminators.
        error = read_target(vm, vec, &at, sizeof at);
        size_t room = *oldlenp;
        int32_t left = n;
        // The count comes from the target's own memory and may be any number: zero or a negative
        // one skips the loop, and a huge one is bounded by the caller's room.
        while (error == 0 && left > 0 && copied < room) {
            // Reads up to the next page boundary, so a chunk fits the one-page buffer and does not
            // touch a page beyond the last string. From an address ending in 0xa10 the first chunk
            // is 4096 - 2576 = 1520 bytes; later ones start on a boundary and take 4096.
            uint32_t len = PAGE_SIZE - (at & PAGE_MASK);
            error = read_target(vm, at, page, len);
            if (error != 0) break;
            uint32_t used = 0;
            // Stops just after the terminator of the last wanted string, so bytes that follow it
            // in the page are not handed out.
            while (used < len && left > 0)
                if (page[used++] == '\0') --left;
            // A small buffer gets the front of the strings, possibly cut in the middle of one, and
            // the call still returns 0.
            if (used > room - copied) used = static_cast<uint32_t>(room - copied);
            error = copy_to_user(page, static_cast<char*>(oldp) + copied, used);
            copied += used;
            at += used;
        }
    }
    if (error == 0) *oldlenp = copied;
    uvmspace_free(vm);
    free(page, M_TEMP);
    return error;
}
