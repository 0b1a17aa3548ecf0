// a.out executables: the demand-paged, shared-text and impure layouts of i386 images, turned
// into address-space commands, and the stack every native image starts with.
//
// Rules:
// - Process context. Only the package is changed; the address space is built later from the
//   commands.
#include "core/exec.h"

#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "vm/uvm_param.h"

namespace {
struct aout_header {                       // 32 bytes at file offset 0
    uint8_t a_midmag[4];                   // big-endian: flags 6 bits, machine 10, magic 16
    uint32_t a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};
static_assert(size_is<aout_header, AOUT_HDR_SIZE>());

const aout_header* aout_hdr(const exec_package* epp) {
    return static_cast<const aout_header*>(epp->ep_hdr);
}

uint32_t aout_midmag(const aout_header* h) {
    return uint32_t(h->a_midmag[0]) << 24 | uint32_t(h->a_midmag[1]) << 16 |
           uint32_t(h->a_midmag[2]) << 8 | h->a_midmag[3];
}

constexpr uint32_t aout_id(uint32_t magic) { return AOUT_MID_I386 << 16 | magic; }

constexpr uint32_t RX = VM_PROT_READ | VM_PROT_EXECUTE;

// The bss after the data: from the page after the data's end to the end of data + bss.
void aout_bss(exec_package* epp, const aout_header* h) {
    uint32_t baddr = page_round(epp->ep_daddr + h->a_data);
    uint32_t bsize = epp->ep_daddr + epp->ep_dsize - baddr;
    if (int32_t(bsize) > 0)
        new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_anon, bsize, baddr, nullptr, 0, VM_PROT_ALL, 0);
}

void aout_common(exec_package* epp, const aout_header* h) {
    epp->ep_taddr = PAGE_SIZE;
    epp->ep_tsize = h->a_text;
    epp->ep_dsize = h->a_data + h->a_bss;
    epp->ep_entry = h->a_entry;
}
}  // namespace

int exec_aout_makecmds(proc* p, exec_package* epp) {
    if (epp->ep_hdrvalid < AOUT_HDR_SIZE) return ENOEXEC;
    // Sizes from the file must describe an image inside user space: a data + bss that wraps
    // would slip past the data limit and fail only after the old image is gone. (A text above
    // the text limit is refused by the common check.)
    const aout_header* h = aout_hdr(epp);
    if (h->a_text <= EXEC_MAX_TEXT &&
        PAGE_SIZE + uint64_t(h->a_text) + PAGE_SIZE + h->a_data + h->a_bss > USER_SPACE_END)
        return ENOEXEC;
    int error;
    switch (aout_midmag(aout_hdr(epp)) & 0x3ffffff) {
    case aout_id(AOUT_ZMAGIC): error = aout_zmagic_cmds(p, epp); break;
    case aout_id(AOUT_NMAGIC): error = aout_nmagic_cmds(p, epp); break;
    case aout_id(AOUT_OMAGIC): error = aout_omagic_cmds(p, epp); break;
    default: error = exec_aout_md_makecmds(p, epp); break;
    }
    if (error != 0) exec_cmdset_release(&epp->ep_vmcmds);
    return error;
}

int exec_aout_md_makecmds(proc*, exec_package*) { return ENOEXEC; }

int aout_zmagic_cmds(proc* p, exec_package* epp) {
    const aout_header* h = aout_hdr(epp);
    aout_common(epp, h);
    epp->ep_daddr = PAGE_SIZE + h->a_text;
    if ((h->a_text != 0 || h->a_data != 0) && epp->ep_vp->v_writecount != 0) return ETXTBSY;
    epp->ep_vp->v_flag |= VTEXT;
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_vnode, page_round(h->a_text), PAGE_SIZE, epp->ep_vp,
              0, RX, 0);
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_vnode, page_round(h->a_data), epp->ep_daddr,
              epp->ep_vp, h->a_text, VM_PROT_ALL, 0);
    if (h->a_bss != 0)
        new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_anon, h->a_bss, epp->ep_daddr + h->a_data,
                  nullptr, 0, VM_PROT_ALL, 0);
    return aout_setup_stack(p, epp);
}

int aout_nmagic_cmds(proc* p, exec_package* epp) {
    const aout_header* h = aout_hdr(epp);
    aout_common(epp, h);
    epp->ep_daddr = page_round(PAGE_SIZE + h->a_text);
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_then_read, h->a_text, PAGE_SIZE, epp->ep_vp,
              AOUT_HDR_SIZE, RX, 0);
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_then_read, h->a_data, epp->ep_daddr, epp->ep_vp,
              h->a_text + AOUT_HDR_SIZE, VM_PROT_ALL, 0);
    aout_bss(epp, h);
    return aout_setup_stack(p, epp);
}

int aout_omagic_cmds(proc* p, exec_package* epp) {
    const aout_header* h = aout_hdr(epp);
    aout_common(epp, h);
    epp->ep_daddr = PAGE_SIZE + h->a_text;
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_then_read, h->a_text + h->a_data, PAGE_SIZE,
              epp->ep_vp, AOUT_HDR_SIZE, VM_PROT_ALL, 0);
    aout_bss(epp, h);
    // The data's first part shares the text's last page.
    int64_t dsize = int64_t(epp->ep_dsize) + h->a_text - page_round(h->a_text);
    epp->ep_dsize = dsize > 0 ? uint32_t(dsize) : 0;
    return aout_setup_stack(p, epp);
}

int aout_setup_stack(proc* p, exec_package* epp) {
    epp->ep_maxsaddr = EXEC_STACK_MIN_ADDR;
    epp->ep_minsaddr = USER_SPACE_END;
    // A limit beyond the stack region would make the reserved part's length wrap.
    int64_t limit = p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur;
    uint32_t region = epp->ep_minsaddr - epp->ep_maxsaddr;
    epp->ep_ssize = limit < 0 || limit > int64_t(region) ? region : uint32_t(limit);
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_anon,
              epp->ep_minsaddr - epp->ep_ssize - epp->ep_maxsaddr, epp->ep_maxsaddr, nullptr,
              0, VM_PROT_NONE, 0);
    new_vmcmd(&epp->ep_vmcmds, exec_cmd_map_anon, epp->ep_ssize,
              epp->ep_minsaddr - epp->ep_ssize, nullptr, 0, VM_PROT_ALL, 0);
    return 0;
}
