// Until the ThunderLAN driver exists: a board without AUI media flags.
#include "dev/nic/tl.h"

[[gnu::weak]] int tl_phy_media_flags(device*) { return 0; }
