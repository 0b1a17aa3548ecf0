// A register model of the Tekram TRM-S1040 for the trm driver's tests: its 16-bit SCSI
// status and control, the SCSI FIFO, the one-step SCSI commands (selections, FIFO in and
// out, the command-complete sequence, message accepted, DMA in and out) with the interrupt
// status they latch, the DMA engine walking a scatter/gather list, and the serial EEPROM
// (a 93C46 in byte mode behind the bit-banged port) with its write enable and programming
// time, reached through the port-I/O model at `base`, on a bus of 16 scripted targets.
//
// Misbehaviour: a DMA engine that never says done, an EEPROM that never finishes a write,
// a reselection naming a target the test chooses, message-in bytes shown ahead of the
// target's (a tag no command has), another initiator's bus reset. A transfer step on a hung
// target never ends (no interrupt).
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <array>
#include <deque>

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

struct trm_model {
    static constexpr uint16_t base = 0x9000;
    static constexpr uint32_t span = 0x100;
    int irq = 9;
    bool wide = true;                      // the general status says a wide card
    nictest::dma_model* dma = nullptr;     // bus addresses are host addresses
    std::array<uint8_t, 128> eeprom{};
    scsi_target targets[16];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Misbehaviour.
    bool dma_stuck = false;
    bool eeprom_stuck = false;             // a write never completes
    int resel_target = -1;
    uint32_t counter_bias = 0;             // added to what the SCSI counter reads after a transfer
    int fifo_count_lie = -1;               // what the FIFO count reads, when set
    std::deque<uint8_t> msgin_inject;

    // ---- Records.
    int eeprom_writes = 0;                 // bytes programmed
    int bus_resets = 0;
    std::vector<uint8_t> commands;
    std::vector<uint8_t> syncs_at_data;    // the synchronous control at each DMA

    void attach();
    bool reselect(int id, size_t which = 0);
    void external_bus_reset();

private:
    std::deque<uint8_t> fifo_;
    uint8_t intstat_ = 0, inten_ = 0, sync_ = 0, offset_ = 0, target_w_ = 0, host_ = 0, dcmd_ = 0;
    uint8_t target_r_ = 0, idmsg_ = 0, gctrl_ = 0;
    uint16_t dmacfg_ = 0;
    uint16_t xstat_ = 0;                   // counter-zero and transfer-done bits of the last transfer
    uint32_t counter_ = 0, xcnt_ = 0, xaddr_ = 0;
    bool atn_ = false, hwresel_ = false, line_ = false, parity_ = false, inject_ack_ = false;
    int conn_ = -1;
    int reset_reads_ = 0;
    bool dma_done_ = true;
    // EEPROM.
    uint8_t nv_ = 0;
    int nv_bits_ = 0;
    uint32_t nv_shift_ = 0;
    int nv_mode_ = 0;                      // 0 command, 1 read out, 2 write data, 3 programming
    int nv_out_ = -1;
    int nv_busy_ = 0;
    bool nv_enabled_ = false;
    uint8_t nv_addr_ = 0;

    scsi_target* bus();
    uint8_t phase();
    uint32_t in(uint16_t off, int width);
    void out(uint16_t off, uint32_t v, int width);
    void command(uint8_t c);
    void raise(uint8_t bits);
    void update_line();
    void control(uint16_t v);
    void nvram(uint8_t v);
    void bus_reset(bool ours);
    void dma_run(bool in);
    uint8_t* dma_byte(uint32_t n);
    uint8_t after_bus_step();
};

// A valid EEPROM image with own id `id`, every target's configuration `config0` and period
// index `period`.
std::array<uint8_t, 128> trm_eeprom_image(uint8_t id = 7, uint8_t config0 = 0x77, uint8_t period = 0);

}  // namespace storagetest
