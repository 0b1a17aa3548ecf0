// The machine node of the sysctl tree (top-level number 7): every node is a leaf.
#include "arch/i386/bootinfo.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "arch/i386/npx.h"
#include "arch/i386/pmap.h"
#include "core/param.h"
#include "core/sysctl.h"
#include "dev/console/cons.h"

namespace {
// Serves the machine-dependent sysctl values: one name component picks a case, which fetches the
// current value and passes it with the caller's old and new buffers to a sysctl helper. Values
// come from boot-time globals, loader records, the console table and processor state, and none is
// kept here. The LongRun mode is the one node that accepts a new value.
enum : int {
    CPU_CONSDEV = 1, CPU_BIOSBASEMEM = 2, CPU_BIOSEXTMEM = 3, CPU_NKPDE = 4, CPU_BOOTED_KERNEL = 5,
    CPU_DISKINFO = 6, CPU_FPU_PRESENT = 7, CPU_OSFXSR = 8, CPU_SSE = 9, CPU_SSE2 = 10,
    CPU_TMLR_MODE = 11, CPU_TMLR_FREQUENCY = 12, CPU_TMLR_VOLTAGE = 13, CPU_TMLR_PERCENTAGE = 14,
};
}  // namespace

int machdep_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                   size_t newlen, proc*) {
    // Checked before name[0] is read, so an empty name is refused along with one that goes deeper.
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case CPU_CONSDEV: {
        // With no console chosen the read still succeeds and yields NODEV.
        dev_t d = cn_tab != nullptr ? cn_tab->cn_dev : NODEV;
        return sysctl_struct_readonly(oldp, oldlenp, newp, &d, sizeof d);
    }
    case CPU_BIOSBASEMEM:
        return sysctl_int_readonly(oldp, oldlenp, newp, static_cast<int32_t>(bios_base_memory));
    case CPU_BIOSEXTMEM:
        return sysctl_int_readonly(oldp, oldlenp, newp, static_cast<int32_t>(bios_extended_memory));
    case CPU_NKPDE: return sysctl_int_readonly(oldp, oldlenp, newp, kernel_pde_count);
    case CPU_BOOTED_KERNEL: {
        auto* bp = static_cast<btinfo_bootpath*>(bootinfo_lookup(BTINFO_BOOTPATH));
        if (bp == nullptr) return ENOENT;
        // The record comes from the loader: never read past its 80 bytes.
        char path[sizeof bp->bootpath + 1];
        for (size_t i = 0; i < sizeof bp->bootpath; ++i) path[i] = bp->bootpath[i];
        // A path filling all 80 bytes has no terminator of its own; index 80 is the extra byte
        // reserved for it.
        path[sizeof bp->bootpath] = '\0';
        return sysctl_string_readonly(oldp, oldlenp, newp, path);
    }
    case CPU_DISKINFO:
        return ENOENT;                     // the loader hands over no BIOS disk record
    case CPU_FPU_PRESENT: return sysctl_int_readonly(oldp, oldlenp, newp, fpu_present);
    case CPU_OSFXSR: return sysctl_int_readonly(oldp, oldlenp, newp, i386_use_fxsave);
    case CPU_SSE: return sysctl_int_readonly(oldp, oldlenp, newp, i386_has_sse);
    case CPU_SSE2: return sysctl_int_readonly(oldp, oldlenp, newp, i386_has_sse2);
    case CPU_TMLR_MODE: {
        if (!longrun_available) return EOPNOTSUPP;
        int32_t cur = longrun_get_mode();
        // Starting from the current mode lets a plain read report it, and writing the same value
        // back skips the mode change below.
        int32_t v = cur;
        int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
        if (error != 0 || newp == nullptr || v == cur) return error;
        return longrun_set_mode(static_cast<uint32_t>(v)) ? 0 : EINVAL;
    }
    case CPU_TMLR_FREQUENCY: case CPU_TMLR_VOLTAGE: case CPU_TMLR_PERCENTAGE: {
        if (!longrun_available) return EOPNOTSUPP;
        uint32_t v[3] = {};
        (void)longrun_get_status(&v[0], &v[1], &v[2]);
        // The three numbers must stay consecutive and in status order: voltage is 13 - 12 = 1,
        // hence v[1].
        return sysctl_int_readonly(oldp, oldlenp, newp,
                                   static_cast<int32_t>(v[name[0] - CPU_TMLR_FREQUENCY]));
    }
    default: return EOPNOTSUPP;
    }
}
