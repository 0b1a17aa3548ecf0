// Core files: the ELF core writer (program headers per map segment, the "Mirast-CORE" notes,
// the segments' memory from the next page boundary on) and the native core writer (header,
// CPU segment, then each dumped segment with its header).
//
// Rules:
// - Process context, in the dying process; the core vnode is locked by the caller. Every
//   write is checked and the first error ends the dump; the file stays as far as written.
#include "core/exec.h"

#include "arch/i386/process_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "vm/uvm.h"
#include "vm/uvm_map.h"
#include "vm/uvm_param.h"

namespace {
struct core_write_state {
    uint64_t hdr_off;                      // next program header
    uint64_t data_off;                     // next segment's contents
    uint32_t nsegs;
};

struct native_state {
    core_header* ch;
    uint64_t off;                          // where the next segment header goes
};

uint32_t core_get_midmag(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }
constexpr uint32_t procinfo_note_size = 12 + align4(sizeof(CORE_NOTE_NAME)) +
                                        sizeof(core_procinfo);
static_assert(procinfo_note_size == 180);

int core_count_segment(proc*, vnode*, cred*, uvm_coredump_state* us) {
    ++static_cast<core_write_state*>(us->cookie)->nsegs;
    return 0;
}

uint32_t seg_filesz(const uvm_coredump_state* us) {
    return (us->flags & UVM_COREDUMP_NODUMP) ? 0 : uint32_t(us->end - us->start);
}

int core_write_segment_header(proc* p, vnode* vp, cred* cr, uvm_coredump_state* us) {
    auto* ws = static_cast<core_write_state*>(us->cookie);
    elf32_phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = uint32_t(ws->data_off);
    ph.p_vaddr = us->start;
    ph.p_filesz = seg_filesz(us);
    ph.p_memsz = us->end - us->start;
    ph.p_flags = ((us->protection & VM_PROT_READ) ? uint32_t(PF_R) : 0u) |
                 ((us->protection & VM_PROT_WRITE) ? uint32_t(PF_W) : 0u) |
                 ((us->protection & VM_PROT_EXECUTE) ? uint32_t(PF_X) : 0u);
    ph.p_align = PAGE_SIZE;
    int error = core_write(p, vp, cr, &ph, sizeof(ph), ws->hdr_off, UIO_SYSSPACE);
    if (error != 0) return error;
    ws->hdr_off += sizeof(ph);
    ws->data_off += ph.p_filesz;
    return 0;
}

int core_write_segment_data(proc* p, vnode* vp, cred* cr, uvm_coredump_state* us) {
    if (us->flags & UVM_COREDUMP_NODUMP) return 0;
    auto* ws = static_cast<core_write_state*>(us->cookie);
    uint32_t len = uint32_t(us->end - us->start);
    int error = core_write(p, vp, cr, reinterpret_cast<void*>(uintptr_t(us->start)), len,
                           ws->data_off, UIO_USERSPACE);
    if (error == 0) ws->data_off += len;
    return error;
}

int core_write_note(proc* p, vnode* vp, cred* cr, uint64_t off, const elf32_nhdr* nh,
                    const char* name, const void* desc) {
    int error = core_write(p, vp, cr, nh, sizeof(*nh), off, UIO_SYSSPACE);
    if (error == 0) error = core_write(p, vp, cr, name, nh->n_namesz, off + sizeof(*nh),
                                       UIO_SYSSPACE);
    if (error == 0)
        error = core_write(p, vp, cr, desc, nh->n_descsz,
                           off + sizeof(*nh) + align4(nh->n_namesz), UIO_SYSSPACE);
    return error;
}

// Offset 0 only computes the size of the notes.
int core_write_notes(proc* p, vnode* vp, cred* cr, uint32_t* sizep, uint64_t off) {
    uint32_t size = 0;
    if (off != 0) {
        core_procinfo cpi{};
        cpi.cpi_version = 1;
        cpi.cpi_cpisize = sizeof(cpi);
        cpi.cpi_signo = uint32_t(p->p_lasttrap_sig);
        cpi.cpi_sigcode = p->p_lasttrap_code;
        cpi.cpi_sigpend = p->p_siglist;
        cpi.cpi_sigmask = p->p_sigmask;
        cpi.cpi_sigignore = p->p_sigignore;
        cpi.cpi_sigcatch = p->p_sigcatch;
        cpi.cpi_pid = p->p_pid;
        cpi.cpi_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
        cpi.cpi_pgrp = p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0;
        cpi.cpi_sid = p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr
                          ? p->p_pgrp->pg_session->s_sid
                          : 0;
        cpi.cpi_ruid = p->p_cred->p_ruid;
        cpi.cpi_euid = p->p_cred->pc_ucred->cr_uid;
        cpi.cpi_svuid = p->p_cred->p_svuid;
        cpi.cpi_rgid = p->p_cred->p_rgid;
        cpi.cpi_egid = p->p_cred->pc_ucred->cr_gid;
        cpi.cpi_svgid = p->p_cred->p_svgid;
        cpi.cpi_nlwps = 1;
        strlcpy(cpi.cpi_name, p->p_comm, sizeof(cpi.cpi_name));
        elf32_nhdr nh{sizeof(CORE_NOTE_NAME), sizeof(cpi), CORE_NOTE_PROCINFO};
        int error = core_write_note(p, vp, cr, off, &nh, CORE_NOTE_NAME, &cpi);
        if (error != 0) return error;
    }
    size += procinfo_note_size;

    char name[24];
    snprintf(name, sizeof(name), "%s@%d", CORE_NOTE_NAME, 1);
    uint32_t namesz = uint32_t(strlen(name)) + 1;
    reg regs;
    fpreg fpregs;
    struct { uint32_t type, len; void* desc; } regsets[] = {
        {CORE_NOTE_REGS, sizeof(regs), &regs},
        {CORE_NOTE_FPREGS, sizeof(fpregs), &fpregs},
    };
    if (off != 0) {
        int error = process_get_regs(p, &regs);
        if (error == 0) error = process_get_fpregs(p, &fpregs);
        if (error != 0) return error;
    }
    for (const auto& r : regsets) {
        if (off != 0) {
            elf32_nhdr nh{namesz, r.len, r.type};
            int error = core_write_note(p, vp, cr, off + size, &nh, name, r.desc);
            if (error != 0) return error;
        }
        size += 12 + align4(namesz) + r.len;
    }
    *sizep = size;
    return 0;
}

int core_native_write_segment(proc* p, vnode* vp, cred* cr, uvm_coredump_state* us) {
    if (us->flags & UVM_COREDUMP_NODUMP) return 0;
    auto* st = static_cast<native_state*>(us->cookie);
    core_header* ch = st->ch;
    uint32_t machine = (core_get_midmag(ch->c_midmag) >> 16) & 0x3ff;
    core_segment_header cs{};
    uint32_t flag = (us->flags & UVM_COREDUMP_STACK) ? CORE_STACK : CORE_DATA;
    core_put_midmag(cs.c_midmag, flag << 26 | machine << 16 | CORE_SEG_MAGIC);
    cs.c_addr = us->start;
    cs.c_size = uint32_t(us->end - us->start);
    int error = core_write(p, vp, cr, &cs, ch->c_seghdrsize, st->off, UIO_SYSSPACE);
    if (error != 0) return error;
    st->off += ch->c_seghdrsize;
    error = core_write(p, vp, cr, reinterpret_cast<void*>(uintptr_t(us->start)), cs.c_size,
                       st->off, UIO_USERSPACE);
    if (error != 0) return error;
    st->off += cs.c_size;
    ++ch->c_nseg;
    return 0;
}
}  // namespace

int core_write(proc* p, vnode* vp, cred* cr, const void* buf, uint32_t len, uint64_t off,
               int segflg) {
    return vn_rdwr(UIO_WRITE, vp, const_cast<void*>(buf), len, int64_t(off), segflg,
                   IO_NODELOCKED | IO_UNIT, cr, nullptr, p);
}

int coredump_elf32(proc* p, vnode* vp, cred* cr) {
    core_write_state ws{};
    int error = uvm_coredump_walkmap(p, vp, cr, core_count_segment, &ws);
    if (error != 0) return error;
    uint32_t notesize = 0;
    if ((error = core_write_notes(p, vp, cr, &notesize, 0)) != 0) return error;

    uint32_t nheaders = ws.nsegs + 1;
    elf32_ehdr eh{};
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(eh.e_ident, ident, sizeof(ident));
    eh.e_type = ET_CORE;
    eh.e_machine = 3;
    eh.e_version = 1;
    eh.e_phoff = sizeof(eh);
    eh.e_ehsize = sizeof(eh);
    eh.e_phentsize = sizeof(elf32_phdr);
    eh.e_phnum = uint16_t(nheaders);
    if ((error = core_write(p, vp, cr, &eh, sizeof(eh), 0, UIO_SYSSPACE)) != 0) return error;

    ws.hdr_off = sizeof(eh);
    uint64_t data_start = sizeof(eh) + uint64_t(sizeof(elf32_phdr)) * nheaders + notesize;
    data_start = (data_start + PAGE_MASK) & ~uint64_t(PAGE_MASK);
    ws.data_off = data_start;
    if ((error = uvm_coredump_walkmap(p, vp, cr, core_write_segment_header, &ws)) != 0)
        return error;

    elf32_phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = uint32_t(ws.hdr_off + sizeof(ph));
    ph.p_filesz = notesize;
    ph.p_flags = PF_R;
    ph.p_align = 4;
    if ((error = core_write(p, vp, cr, &ph, sizeof(ph), ws.hdr_off, UIO_SYSSPACE)) != 0)
        return error;
    ws.hdr_off += sizeof(ph);

    if ((error = core_write_notes(p, vp, cr, &notesize, ws.hdr_off)) != 0) return error;
    ws.hdr_off += notesize;
    ws.data_off = data_start;
    return uvm_coredump_walkmap(p, vp, cr, core_write_segment_data, &ws);
}

int coredump_native(proc* p, vnode* vp, cred* cr) {
    vmspace* vm = p->p_vmspace;
    core_header ch{};
    strlcpy(ch.c_name, p->p_comm, 17);
    ch.c_signo = uint32_t(p->p_lasttrap_sig);
    ch.c_ucode = p->p_lasttrap_code;
    ch.c_tsize = ptoa(uint32_t(vm->text_pages));
    ch.c_dsize = ptoa(uint32_t(vm->data_pages));
    ch.c_ssize = ptoa(uint32_t(vm->stack_pages));
    int error = cpu_coredump(p, vp, cr, &ch);
    if (error != 0) return error;
    native_state st{&ch, uint64_t(ch.c_hdrsize) + ch.c_seghdrsize + ch.c_cpusize};
    error = uvm_coredump_walkmap(p, vp, cr, core_native_write_segment, &st);
    if (error != 0) return error;
    return core_write(p, vp, cr, &ch, ch.c_hdrsize, 0, UIO_SYSSPACE);
}
