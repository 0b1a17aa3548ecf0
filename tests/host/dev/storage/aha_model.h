// An Adaptec 154x board as its firmware behaves at the four ports, over the command
// interface of mbox_port_model.h: its identity (board type and firmware digits, DMA and
// interrupt jumpers, SCSI id, setup information, installed units), the 1542C family's
// mailbox lock (the mailbox initialisation is ignored until the lock code read from the
// board is given back), and the mailbox interface: 16-entry rings of 4-byte entries with
// 24-bit big-endian addresses; on a start command the board walks the outgoing ring from
// where it stopped, reads each CCB and its 6-byte scatter/gather entries through the bus
// addresses, runs the command on the target's disk, writes host status, target status and
// the sense (right after the command bytes) into the CCB and posts an incoming mailbox.
//
// Faults are knobs: the revision command refused; CCBs held (a lost completion), aborts
// ignored, outgoing entries released late, incoming entries posted past the next one, raw
// completions with any address and code, and a data length the board writes over the CCB's.
#pragma once

#include "tests/host/support/hosted.h"

#include "tests/host/dev/storage/fw_disk.h"
#include "tests/host/dev/storage/mbox_port_model.h"
#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct aha_model : mbox_port_model {

    // ---- Identity.
    uint8_t board_type = 'E';              // a 1542CF
    char fw[2] = {'2', '1'};
    uint8_t dma_bits = 0x20, irq_bits = 0x04, scsi_id = 7;   // DRQ 5, IRQ 11
    uint8_t setup[17] = {0x03};
    uint8_t installed[8] = {};
    bool locked = true;                    // the mailbox lock (honoured by the 1542C family only)
    uint8_t lock_code = 0x5a;

    // ---- Faults.
    bool refuse_revision = false;
    uint32_t junk_length = 0xfffff0;       // written over the data length of every ended CCB

    // ---- Records.
    int bad_addresses = 0;                 // CCBs or segments outside loaded memory
    std::vector<int> sg_counts;            // scatter/gather entries of each data command
    std::vector<fw_unit> units = std::vector<fw_unit>(8);

    aha_model() : mbox_port_model({.size = 4, .code = 0, .addr = 1, .big_endian_24 = true}) {}
    bool mailboxes_ready() const { return inited_; }

private:
    bool honours_lock() const { return board_type >= 'D' && board_type <= 'F'; }
    int params(uint8_t op) const override;
    std::vector<uint8_t> run(const std::vector<uint8_t>& cmd) override;
    void on_reset() override { locked = true; }
    void execute(uint32_t ccb_addr) override;
    void end_ccb(uint32_t ccb_addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense);
};

}  // namespace storagetest
