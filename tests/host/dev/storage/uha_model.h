// A board of the uha core as its firmware behaves at its 16 ports: the product id and the
// two configuration ports (DRQ, IRQ, SCSI id), the reset through the local doorbell (the
// doorbell reads 0 until the board is back), the two doorbell masks, the outgoing mail
// port the MSCP's bus address is written to and the local doorbell that starts (0x01) or
// aborts (0x10) it, and the incoming mail port with the system doorbell that says a
// finished MSCP waits (acknowledged with 0x01, then the next one shows). The board reads
// the MSCP and its scatter/gather list through the bus addresses, runs the command on the
// target's disk, writes host status, target status and the sense where the MSCP points, and
// raises its line.
//
// Faults are knobs: a reset that never ends, a local doorbell that stays busy, MSCPs held
// (lost completions), aborts ignored, raw completions naming any address.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>

#include "tests/host/dev/storage/fw_disk.h"
#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct uha_model {
    uint16_t base = 0x330;
    int irq = 11;
    scatter_dma* dma = nullptr;

    // ---- Identity.
    uint8_t id0 = 0x56, id1 = 0x40;        // product id 0x564x, model in the low nibble
    uint8_t config1 = 0x20 | 0x40;         // IRQ 11, DRQ 6
    uint8_t config2 = 0x07;                // SCSI id 7

    // ---- Faults.
    uint64_t reset_us = 50000;             // the local doorbell reads 0 this long after a reset
    bool reset_hangs = false;
    bool busy = false;                     // the local doorbell shows busy for ever
    bool ignore_abort = false;
    uint8_t ready_doorbell = 0x01;         // what the local doorbell reads once the board is back

    // ---- Records.
    int resets = 0;
    uint8_t lmask = 0, smask = 0;
    std::vector<uint32_t> held;            // MSCPs taken and not ended
    std::vector<uint8_t> doorbells;        // every local doorbell command, in order
    int bad_addresses = 0;                 // MSCPs or segments outside loaded memory
    std::vector<int> sg_counts;            // scatter/gather entries of each data command
    std::vector<uint32_t> data_lengths;
    uint64_t now_us = 0;
    std::vector<fw_unit> units = std::vector<fw_unit>(8);

    void attach();
    void advance(uint64_t us) { now_us += us; }
    void finish_held(uint32_t mscp);
    // A finished MSCP with any address, and the interrupt.
    void post(uint32_t mscp);

private:
    uint64_t ready_at_ = 0;
    uint32_t ogm_ = 0;
    std::deque<uint32_t> done_;            // finished MSCPs not yet acknowledged

    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);
    void execute(uint32_t addr);
    void end_mscp(uint32_t addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense);
};

}  // namespace storagetest
