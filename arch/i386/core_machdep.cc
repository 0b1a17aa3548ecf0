// The machine's part of a native core file: the header's magic word and record sizes, and
// the CPU segment (general registers, then the floating-point state) after the header.
//
// Rules:
// - Process context, in the dying process; the core vnode is locked by the caller.
#include "core/exec.h"

#include "arch/i386/process_machdep.h"
#include "core/param.h"

int cpu_coredump(proc* p, vnode* vp, cred* cr, core_header* chdr) {
    core_put_midmag(chdr->c_midmag, CORE_MID_I386 << 16 | CORE_MAGIC);
    chdr->c_hdrsize = sizeof(core_header);
    chdr->c_seghdrsize = sizeof(core_segment_header);
    chdr->c_cpusize = CORE_CPU_STATE_SIZE;

    struct {
        reg regs;
        fpreg fpregs;
    } state;
    static_assert(sizeof(state) == CORE_CPU_STATE_SIZE);
    int error = process_get_regs(p, &state.regs);
    if (error == 0) error = process_get_fpregs(p, &state.fpregs);
    if (error != 0) return error;

    core_segment_header cseg{};
    core_put_midmag(cseg.c_midmag, CORE_CPU << 26 | CORE_MID_I386 << 16 | CORE_SEG_MAGIC);
    cseg.c_size = CORE_CPU_STATE_SIZE;
    error = core_write(p, vp, cr, &cseg, chdr->c_seghdrsize, chdr->c_hdrsize, UIO_SYSSPACE);
    if (error == 0)
        error = core_write(p, vp, cr, &state, CORE_CPU_STATE_SIZE,
                           chdr->c_hdrsize + chdr->c_seghdrsize, UIO_SYSSPACE);
    if (error != 0) return error;
    ++chdr->c_nseg;
    return 0;
}
