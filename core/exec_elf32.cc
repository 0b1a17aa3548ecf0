// ELF32 executables: header checks, loadable program headers turned into address-space
// commands, the program interpreter loaded above the program, the OS-identification note
// every native image carries, and the auxiliary vector on the new stack.
//
// Rules:
// - Process context; may sleep (file reads, the interpreter's lookup, malloc).
// - Everything read from the file is untrusted: counts are bounded before anything is
//   allocated from them, and a loadable segment outside user space refuses the image before
//   the old one is given up.
#include "core/exec.h"

#include "arch/i386/user_access.h"
#include "core/emul.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "vm/uvm_param.h"

namespace {
constexpr char os_note_name[] = "Mirast";  // with its zero byte: 7
constexpr uint32_t os_note_type = 1;

uint32_t elf_trunc(uint32_t a, uint32_t align) { return a & ~(align - 1); }

// [addr, addr + len) inside user space, without wrapping.
bool elf32_fits(uint64_t addr, uint32_t len) { return addr + len <= USER_SPACE_END; }

// A loadable segment that can be placed at `addr`: its file bytes lie within its memory (more
// would give the zero fill a wrapped length) and its memory inside user space.
bool elf32_segment_fits(const elf32_phdr* ph, uint64_t addr) {
    return ph->p_filesz <= ph->p_memsz && elf32_fits(addr, ph->p_memsz);
}

// The program headers of eh, "temp"; null with *error set when they cannot be read.
elf32_phdr* elf32_read_phdrs(proc* p, vnode* vp, const elf32_ehdr* eh, int* error) {
    uint32_t size = uint32_t(eh->e_phnum) * ELF32_PHDR_SIZE;   // at most 128 headers
    auto* ph = static_cast<elf32_phdr*>(malloc(size == 0 ? 1 : size, M_TEMP, 0));
    *error = exec_read_exact(p, vp, eh->e_phoff, ph, size);
    if (*error == 0) return ph;
    free(ph, M_TEMP);
    return nullptr;
}
}  // namespace

int elf32_check_header(const elf32_ehdr* eh, uint16_t type) {
    if (eh->e_ident[0] != 0x7f || eh->e_ident[1] != 'E' || eh->e_ident[2] != 'L' ||
        eh->e_ident[3] != 'F' || eh->e_ident[4] != 1)
        return ENOEXEC;
    if (eh->e_machine != 3 && eh->e_machine != 6) return ENOEXEC;
    if (eh->e_type != type) return ENOEXEC;
    if (eh->e_shnum > ELF32_MAX_SHNUM || eh->e_phnum > ELF32_MAX_PHNUM) return ENOEXEC;
    return 0;
}

void elf32_load_segment(exec_vmcmd_set* vcset, vnode* vp, const elf32_phdr* ph,
                        uint32_t* addr, uint32_t* size, uint32_t* prot, uint32_t flags) {
    uint32_t diff;
    if (*addr == EXEC_UNSET) {
        *addr = ph->p_vaddr;
        if (ph->p_align > 1) *addr = elf_trunc(*addr, ph->p_align);
        diff = ph->p_vaddr - *addr;
    } else if (ph->p_align > 1) {
        *addr = elf_trunc(*addr, ph->p_align);
        diff = ph->p_vaddr - elf_trunc(ph->p_vaddr, ph->p_align);
    } else {
        diff = 0;
    }
    if (ph->p_flags & PF_R) *prot |= VM_PROT_READ;
    if (ph->p_flags & PF_W) *prot |= VM_PROT_WRITE;
    if (ph->p_flags & PF_X) *prot |= VM_PROT_EXECUTE;

    *size = ph->p_filesz + diff;
    uint32_t psize = *size;
    bool paged = ph->p_align >= PAGE_SIZE;
    if (paged) psize = (ph->p_flags & PF_W) ? page_trunc(*size) : page_round(*size);
    if (psize > 0)
        new_vmcmd(vcset, paged ? exec_cmd_map_vnode : exec_cmd_map_then_read, psize, *addr, vp,
                  ph->p_offset - diff, *prot, flags);
    if (psize < *size)
        new_vmcmd(vcset, exec_cmd_map_then_read, *size - psize, *addr + psize, vp,
                  ph->p_offset + psize - diff, *prot,
                  psize > 0 ? flags & EXEC_CMD_RELATIVE : flags);

    uint32_t mem_end = page_round(*addr + ph->p_memsz + diff);
    uint32_t file_end = page_round(*addr + *size);
    if (mem_end != file_end) {
        new_vmcmd(vcset, exec_cmd_map_anon, mem_end - file_end, file_end, nullptr, 0, *prot,
                  flags & EXEC_CMD_RELATIVE);
        *size = ph->p_memsz + diff;
    }
}

int elf32_load_interpreter(proc* p, exec_package* epp, const char* path, exec_vmcmd_set* vcset,
                           uint32_t* entry, elf32_interp_args* ap, uint32_t* pos) {
    cred* cr = p->p_cred->pc_ucred;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_SYSSPACE, path, p);
    nd.ni_cnd.cn_cred = cr;
    int error = namei(&nd);
    if (error != 0) return error;
    vnode* vp = nd.ni_vp;
    bool locked = true;
    elf32_phdr* ph = nullptr;
    vattr attr{};
    elf32_ehdr eh;

    if (vp->v_type != VREG) error = EACCES;
    else if ((error = VOP_ACCESS(vp, VEXEC, cr, p)) != 0) {
    } else if ((error = VOP_GETATTR(vp, &attr, cr, p)) != 0) {
    } else if (vnode_mount_flags(vp) & MNT_NOEXEC) error = EACCES;
    if (error == 0) {
        if (vnode_mount_flags(vp) & MNT_NOSUID) epp->ep_vap->va_mode &= ~(S_ISUID | S_ISGID);
        (void)VOP_UNLOCK(vp, 0);
        locked = false;
        error = exec_read_exact(p, vp, 0, &eh, sizeof(eh));
    }
    if (error == 0) error = elf32_check_header(&eh, ET_DYN);
    if (error == 0) ph = elf32_read_phdrs(p, vp, &eh, &error);
    if (error == 0) {
        // Later segments are placed relative to the first one's load address (the base),
        // at their distance from its virtual address; each is checked where it will lie,
        // and one below the first (a distance that wraps) is refused.
        uint32_t addr = EXEC_UNSET, base_vaddr = 0, base = 0;
        bool first = true;
        for (uint32_t i = 0; i < eh.e_phnum && error == 0; ++i) {
            const elf32_phdr* pp = &ph[i];
            if (pp->p_type != PT_LOAD) continue;
            uint32_t flags;
            uint64_t at;
            if (first) {
                addr = *pos;
                flags = EXEC_CMD_BASE;
                base_vaddr = pp->p_vaddr;
                at = addr;
            } else {
                addr = pp->p_vaddr - base_vaddr;
                flags = EXEC_CMD_RELATIVE;
                at = pp->p_vaddr < base_vaddr ? uint64_t(1) << 32 : uint64_t(base) + addr;
            }
            if (!elf32_segment_fits(pp, at)) { error = ENOEXEC; break; }
            uint32_t size = 0, prot = 0;
            elf32_load_segment(vcset, vp, pp, &addr, &size, &prot, flags);
            if (first) {
                base = addr;
                first = false;
            }
            uint32_t placed = (flags & EXEC_CMD_RELATIVE) ? base + addr : addr;
            if (eh.e_entry >= pp->p_vaddr && eh.e_entry - pp->p_vaddr < size) {
                *entry = base + (eh.e_entry - base_vaddr);
                ap->arg_interp = base;
            }
            addr = placed + size;
        }
        if (error == 0) *pos = addr;
    }
    if (ph != nullptr) free(ph, M_TEMP);
    if (locked) vput(vp);
    else vrele(vp);
    return error;
}

int elf32_find_os_note(proc* p, exec_package* epp, const elf32_ehdr* eh) {
    int error;
    elf32_phdr* ph = elf32_read_phdrs(p, epp->ep_vp, eh, &error);
    if (ph == nullptr) return error;
    error = ENOEXEC;
    for (uint32_t i = 0; i < eh->e_phnum && error != 0; ++i) {
        const elf32_phdr* pp = &ph[i];
        if (pp->p_type != PT_NOTE || pp->p_filesz <= 18 || pp->p_filesz > ELF32_NOTE_MAX) continue;
        auto* np = static_cast<uint8_t*>(malloc(pp->p_filesz, M_TEMP, 0));
        if (exec_read_exact(p, epp->ep_vp, pp->p_offset, np, pp->p_filesz) == 0) {
            elf32_nhdr nh;
            memcpy(&nh, np, sizeof(nh));
            if (nh.n_namesz == sizeof(os_note_name) && nh.n_descsz == 4 &&
                nh.n_type == os_note_type &&
                memcmp(np + sizeof(nh), os_note_name, sizeof(os_note_name)) == 0)
                error = 0;
        }
        free(np, M_TEMP);
    }
    free(ph, M_TEMP);
    return error;
}

int elf32_os_note_probe(proc* p, exec_package* epp, const void* eh, const char*, uint32_t* pos) {
    int error = elf32_find_os_note(p, epp, static_cast<const elf32_ehdr*>(eh));
    if (error != 0) return ENOEXEC;
    *pos = EXEC_UNSET;
    return 0;
}

int elf32_makecmds(proc* p, exec_package* epp) {
    if (epp->ep_hdrvalid < ELF32_HDR_SIZE) return ENOEXEC;
    const auto* eh = static_cast<const elf32_ehdr*>(epp->ep_hdr);
    if (elf32_check_header(eh, ET_EXEC) != 0 && elf32_check_header(eh, ET_DYN) != 0)
        return ENOEXEC;
    vnode* vp = epp->ep_vp;
    if (vp->v_writecount != 0) return ETXTBSY;

    int error;
    char* interp = nullptr;
    elf32_phdr* ph = elf32_read_phdrs(p, vp, eh, &error);
    if (ph != nullptr) {
        interp = static_cast<char*>(malloc(ELF32_INTERP_MAX, M_TEMP, 0));
        interp[0] = '\0';
    }
    epp->ep_taddr = epp->ep_tsize = epp->ep_daddr = epp->ep_dsize = EXEC_UNSET;

    for (uint32_t i = 0; error == 0 && i < eh->e_phnum; ++i) {
        if (ph[i].p_type != PT_INTERP) continue;
        // The path must end with its zero byte inside what was read; the terminator written
        // after it keeps a path without one from reaching the lookup unterminated.
        uint32_t n = ph[i].p_filesz;
        if (n >= ELF32_INTERP_MAX) error = ENOEXEC;
        else error = exec_read_exact(p, vp, ph[i].p_offset, interp, n);
        if (error == 0) {
            interp[n] = '\0';
            if (n == 0 || interp[0] == '\0' || memchr(interp, 0, n) == nullptr) error = ENOEXEC;
        }
        break;
    }

    uint32_t pos = EXEC_UNSET;
    if (error == 0 && epp->ep_esch->es_probe != nullptr) {
        pos = 0;
        error = epp->ep_esch->es_probe(p, epp, eh, interp, &pos);
    }

    uint32_t phdr_addr = 0;
    int nload = 0;
    for (uint32_t i = 0; error == 0 && i < eh->e_phnum; ++i) {
        const elf32_phdr* pp = &ph[i];
        if (pp->p_type == PT_PHDR) phdr_addr = pp->p_vaddr;
        if (pp->p_type != PT_LOAD) continue;
        if (++nload > 2 || !elf32_segment_fits(pp, pp->p_vaddr)) { error = ENOEXEC; break; }
        uint32_t addr = EXEC_UNSET, size = 0, prot = 0;
        elf32_load_segment(&epp->ep_vmcmds, vp, pp, &addr, &size, &prot, 0);
        if (eh->e_entry >= addr && eh->e_entry - addr < size) {
            epp->ep_taddr = addr;
            epp->ep_tsize = size;
            if (epp->ep_daddr == EXEC_UNSET) {
                epp->ep_daddr = addr;
                epp->ep_dsize = size;
            }
        } else {
            epp->ep_daddr = addr;
            epp->ep_dsize = size;
        }
    }

    if (error == 0) {
        if (pos == EXEC_UNSET) pos = page_round(epp->ep_daddr + 0x40000000u);
        if (interp[0] != '\0') {
            auto* ap = static_cast<elf32_interp_args*>(malloc(sizeof(elf32_interp_args), M_TEMP,
                                                              M_ZERO));
            error = elf32_load_interpreter(p, epp, interp, &epp->ep_vmcmds, &epp->ep_entry, ap,
                                           &pos);
            // The segments' alignment moves their commands from the addresses checked
            // above; the commands themselves are what the new image gets.
            if (error == 0 && !exec_cmdset_in_user_space(&epp->ep_vmcmds)) error = ENOEXEC;
            if (error != 0) {
                free(ap, M_TEMP);
            } else {
                ap->arg_phaddr = phdr_addr;
                ap->arg_phentsize = eh->e_phentsize;
                ap->arg_phnum = eh->e_phnum;
                ap->arg_entry = eh->e_entry;
                epp->ep_emul_arg = ap;
            }
        } else {
            epp->ep_entry = eh->e_entry;
        }
    }

    if (interp != nullptr) free(interp, M_TEMP);
    if (ph != nullptr) free(ph, M_TEMP);
    if (error != 0) {
        exec_cmdset_release(&epp->ep_vmcmds);
        return ENOEXEC;
    }
    vp->v_flag |= VTEXT;
    return elf32_setup_stack(p, epp);
}

int elf32_setup_stack(proc* p, exec_package* epp) { return aout_setup_stack(p, epp); }

int elf32_copy_args(exec_package* pack, process_strings* arginfo, uint32_t* stackp, char* argp) {
    int error = copy_exec_args(pack, arginfo, stackp, argp);
    if (error != 0) return error;
    uint32_t aux[16];
    uint32_t n = 0;
    auto put = [&](uint32_t type, uint32_t value) { aux[n++] = type; aux[n++] = value; };
    if (auto* ap = static_cast<elf32_interp_args*>(pack->ep_emul_arg)) {
        put(AT_PHDR, ap->arg_phaddr);
        put(AT_PHENT, ap->arg_phentsize);
        put(AT_PHNUM, ap->arg_phnum);
        put(AT_PAGESZ, PAGE_SIZE);
        put(AT_BASE, ap->arg_interp);
        put(AT_FLAGS, 0);
        put(AT_ENTRY, ap->arg_entry);
        free(ap, M_TEMP);
        pack->ep_emul_arg = nullptr;
    }
    put(AT_NULL, 0);
    error = copy_to_user(aux, reinterpret_cast<void*>(uintptr_t(*stackp)), n * 4);
    if (error != 0) return error;
    *stackp += n * 4;
    return 0;
}
