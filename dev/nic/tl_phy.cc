// What the ThunderLAN PHY asks of the tl driver: the media flags of the board's product row.
// A file of its own, so that the PHY layer links it without the rest of the driver.
#include "dev/nic/if_tlvar.h"

int tl_phy_media_flags(device* tl) { return reinterpret_cast<tl_softc*>(tl)->tl_prod->tp_tlphymedia; }
