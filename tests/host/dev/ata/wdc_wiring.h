// Joins a channel to a controller named "wdc0" over a model's task-file ports, with 16-bit
// data transfers, as a front end's attach leaves them; the caller adds what its tests vary.
#pragma once
#include "core/autoconf.h"
#include "core/lib/libkern.h"
#include "dev/ata/wdcvar.h"

namespace ata_test {

template <typename Model>
void wire_channel(const Model& m, wdc_softc& wdc, wdc_channel& ch, channel_queue& q, wdc_channel** chans,
                  int nchannels) {
    strcpy(wdc.sc_dev.dev_name, "wdc0");
    wdc.sc_dev.dev_flags = DVF_ACTIVE;
    wdc.sc_dev.dev_cfdata = &config_table[0];
    wdc.cap = WDC_CAP_DATA16;
    wdc.channels = chans;
    wdc.nchannels = nchannels;
    ch.cmd_iot = ch.ctl_iot = ch.data32iot = I386_BUS_SPACE_IO;
    ch.cmd_ioh = ch.data32ioh = m.base;
    ch.ctl_ioh = m.ctl;
    ch.wdc = &wdc;
    ch.ch_queue = &q;
    q.sc_xfer.init();
}

}  // namespace ata_test
