// A dpt attached through its PCI front end to the board model (dpt_model.h) on a fake PCI
// function (pci_adapter.h), with a SCSI bus row below it and the transfer helpers of
// scsi_request.h on a chosen channel.
//
//     model.chans[1].unit(3).present = true;
//     model.chans[1].unit(3).make_disk(256);
//     attach();
//     use_channel(1);
//     request& r = read10(periph(3), 0, 128);
#pragma once

#include "tests/host/dev/storage/pci_adapter.h"
#include "tests/host/dev/storage/dpt/dpt_model.h"

#include "dev/storage/dptvar.h"

namespace dpttest {

class dpt_fixture : public storagetest::pci_adapter_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        fresh_dma();
        model.~dpt_model();
        new (&model) dpt_model();
        SetUp();
    }
    std::string attach(uint32_t id = 0xa4001044u);
    void use_channel(int i) { chan = &sc->sc_chans[i]; }

    dpt_model model;
    dpt_softc* sc = nullptr;
};

}  // namespace dpttest
