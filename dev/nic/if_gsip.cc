// The gsip driver: the sip driver's source built with the gigabit switch, for the DP83820
// (16-byte descriptors, frames over several buffers, VLAN tags, checksum offload, bit-banged
// MII, the 2048-bit hash). See if_sipvar.h.
#define SIP_GIGABIT 1
#include "dev/nic/if_sip.cc"
