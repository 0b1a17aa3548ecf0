// The media hooks of the RealTek 8019 and 8029 NE2000 clones, which the ne front ends put
// into the DP8390 core record: the port and duplex chosen through the chip's CONFIG2 and
// CONFIG3 registers on register page 3.
//
// Rules:
// - IPL_NET (through the core), or during autoconfiguration for the media list.
// - Every routine leaves the chip on page 0, started or stopped as it found the interface.
#pragma once

#include "dev/nic/dp8390var.h"

int rtl80x9_mediachange(dp8390_softc* sc);
void rtl80x9_mediastatus(dp8390_softc* sc, ifmediareq* req);
void rtl80x9_init_card(dp8390_softc* sc);
void rtl80x9_media_init(dp8390_softc* sc);
