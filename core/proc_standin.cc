// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"

// Process accounting: nothing is written until it exists.
[[gnu::weak]] int acct_write_record(proc*) { return 0; }
