// IGMP's side of group memberships: the host reports joins and leaves of the groups of
// in_multi records.
//
// Rules:
// - Called at IPL_SOFTNET by the membership code.
#pragma once

struct in_multi;

void igmp_joingroup(in_multi* inm);
void igmp_leavegroup(in_multi* inm);
