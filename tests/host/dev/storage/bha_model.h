// A BusLogic board as its firmware behaves at the four ports: the reset and self-test, the
// host command protocol (parameter bytes through a command port that can stay full, reply
// bytes, command complete, invalid commands refused), and the mailbox interface: the board
// walks the outgoing ring in its own order from where it stopped, reads each CCB and its
// scatter/gather list through the bus addresses, runs the command against a small disk
// per target, writes status and sense into the CCB and posts an incoming mailbox.
//
// Faults are knobs: a board that never comes ready or reads a wrong status, a command whose
// parameter port stays full, a reply cut short, a command that never completes; CCBs held
// (never ended), aborts ignored, outgoing entries released late, incoming entries posted
// past the next one, raw completions naming any address, and a residual the board writes
// over the CCB's data length that no driver may take as its own.
//
// Only mailbox events raise the interrupt line; host commands are polled.
#pragma once

#include "tests/host/support/hosted.h"

#include "tests/host/dev/storage/fw_disk.h"
#include "tests/host/dev/storage/mbox_port_model.h"
#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

using bha_unit = fw_unit;

using bha_cmd_fault = mbox_cmd_fault;

struct bha_model : mbox_port_model {
    static constexpr uint16_t pci_base = 0xe000;

    // ---- Identity.
    char bus_type = 'E';
    bool wide = false;
    char fw[4] = {'3', '3', '6', ' '};     // major, minor, third and fourth characters
    char model_id[6] = {'9', '4', '6', ' ', 'C', ' '};
    uint8_t dma_bits = 0x00, irq_bits = 0x04, scsi_id = 7;
    uint8_t setup[34] = {0x03};
    uint8_t periods[16] = {};
    uint8_t installed[16] = {};            // a bit per LUN, targets 0-15

    // ---- Faults.
    uint8_t probe_port = 0x00;             // base+3
    uint32_t residual = 0xffff0000;        // written over the data length of every ended CCB

    // ---- Records.
    int sg_faults = 0;                     // scatter/gather entries outside loaded memory
    std::vector<bha_unit> units = std::vector<bha_unit>(16);

    bha_model() : mbox_port_model({.size = 8, .code = 7, .addr = 0, .big_endian_24 = false}) { base = pci_base; }

private:
    int params(uint8_t op) const override;
    std::vector<uint8_t> run(const std::vector<uint8_t>& cmd) override;
    uint8_t in_other(uint16_t) override { return probe_port; }
    void execute(uint32_t ccb_addr) override;
    void end_ccb(uint32_t ccb_addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense);
};

}  // namespace storagetest
