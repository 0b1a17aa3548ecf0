// Stand-in until ATAPI devices are supported: a channel's ATAPI drives get no bus.
#include "dev/ata/wdcvar.h"

[[gnu::weak]] void wdc_atapibus_attach(wdc_channel*) {}
