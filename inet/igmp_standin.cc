// Stand-ins for the IGMP membership reports, until IGMP is built: joins and leaves are not
// announced.
#include "inet/igmp_var.h"

[[gnu::weak]] void igmp_joingroup(in_multi*) {}
[[gnu::weak]] void igmp_leavegroup(in_multi*) {}
