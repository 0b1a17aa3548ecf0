// A pcscp attached through autoconfiguration to the Am53c974 model (am53c974_model.h) on a
// fake PCI function, with the scattering DMA tag, a SCSI bus row below it (its channel
// started, its probe left queued), and helpers to make units and run commands through the
// core's request entry as the mid-layer would hand them over.
//
//     attach();                               // a board of the chip maker: MDL and blast
//     scsipi_periph* p = periph(0);           // target 0, lun 0, on the channel
//     chip.target(0).make_disk(64);
//     request& r = read10(p, 0, 4);           // 4 blocks from block 0
//     EXPECT_EQ(r.xs.error, XERR_NONE);
//
// The chip raises the board's interrupt line, which runs ncr53c9x_intr at IPL_BIO as soon as
// the level allows; commands normally complete before the request entry returns.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>
#include <new>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/storage/am53c974_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "dev/storage/pcscpvar.h"

namespace storagetest {

constexpr int board_irq = 11;

struct pcscp_board {
    uint16_t subvendor = 0x1022;           // 0x1af4: the emulator's board (no MDL, no blast)
    bool scatter = true;                   // buffers are not contiguous on the bus
    bool pin = true;                       // an interrupt pin
};

class pcscp_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh board and chip for the next case of a table.
    void next_case() {
        TearDown();
        dma = scatter_dma{};
        chip = am53c974_model{};
        SetUp();
    }

    // The board at bus 0 device 4, attached as autoconfiguration would; the console text of
    // the attach.
    std::string attach(const pcscp_board& b = {});
    // A unit on the channel (the record the mid-layer would have made while probing).
    scsipi_periph* periph(int target, int lun = 0);
    // A transfer as the mid-layer hands it to the adapter: `cdb`, `len` data bytes at
    // `offset` into a page of their own, control flags; submitted through the request entry.
    request& make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset = 0x100);
    void submit(request& r);
    request& run(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset = 0x100) {
        request& r = make(p, std::move(cdb), len, flags, offset);
        submit(r);
        return r;
    }
    request& read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags = 0, size_t offset = 0x100);
    request& write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data,
                     uint32_t flags = 0, size_t offset = 0x100);
    // A tagged transfer: the mid-layer's tag type and id.
    static void tag(request& r, uint8_t type, uint8_t id) {
        r.xs.tag_type = type;
        r.xs.tag_id = id;
    }
    // Clock ticks with callouts (time-outs).
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    // The chip commands written since `from` (an index into chip.commands).
    std::vector<uint8_t> commands_since(size_t from) const {
        return {chip.commands.begin() + static_cast<long>(from), chip.commands.end()};
    }
    // The core's target record.
    ncr53c9x_tinfo& tinfo(int t) { return sc->sc_tinfo[t]; }
    // The mode the core reported for target `t` last (event 1), or none.
    const scsipi_xfer_mode* reported_mode(int t) const;

    am53c974_model chip;
    scatter_dma dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    pcscp_softc* esc = nullptr;
    ncr53c9x_softc* sc = nullptr;
    std::deque<request> requests;
    std::vector<scsipi_periph*> periphs;
};

// The reports of transfer-mode changes the core made (the mid-layer's event 1), recorded.
std::vector<scsipi_xfer_mode>& mode_reports();
// The wrapped register mapping: whether it fails, and the unmaps seen.
bool& bar_map_fails();
int bar_unmap_count();

}  // namespace storagetest
