// Stand-in for the security level, until the sysctl tree that sets it is built: the start
// value.
#include "core/kern_sysctl.h"

[[gnu::weak]] int securelevel = -1;
