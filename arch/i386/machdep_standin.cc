// Weak stand-ins for what the machine start-up and the trap code call in subsystems that
// are not in the tree yet. Each real definition replaces its stand-in when it lands.
#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/vm_machdep.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/types.h"

struct proc;
struct pmap;

// ---- the floating-point emulator: every x87 instruction without a unit gets SIGILL

