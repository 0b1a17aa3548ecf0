// The processor's description, written by identifycpu and read by the boot messages and the
// hw sysctl node. Apart from the probing code so that readers need not link it.
#include "arch/i386/identcpu.h"

char cpu_model[120];
