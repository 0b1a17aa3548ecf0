// A register model of the Initio INI-9x00 SCSI chip for the iha core's tests: the serial
// EEPROM (a 93C46 behind the bit-banged lines), the SCSI command register with its
// selections, FIFO transfers, command-complete sequence and message accepted, the 16-byte
// SCSI FIFO, the latched interrupt status and its line through the interrupt mask, and the
// bus-master DMA engine with its scatter/gather list, reached through the port-I/O model at
// `base`, on a bus of 16 scripted targets (scsi_target.h).
//
// The chip does a command's bus work as soon as it is written and then latches its
// interrupt status: reading the interrupt status clears it.
//
// Misbehaviour: a reselection in place of our selection, a parity error on the next data
// byte, a chip that never interrupts, a DMA engine that never finishes, a reselection whose
// target or tag id the test chooses, another initiator's bus reset.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <array>
#include <deque>

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

struct iha_model {
    static constexpr uint16_t base = 0x8000;
    static constexpr uint32_t span = 0x100;
    int irq = 10;
    nictest::dma_model* dma = nullptr;     // bus addresses are host addresses
    std::array<uint16_t, 64> eeprom{};     // words; the test writes a valid image (or not)
    scsi_target targets[16];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Misbehaviour.
    int reselect_on_select = -1;
    bool parity_next = false;              // the next data-in byte has a parity error
    bool mute = false;                     // the chip never interrupts
    bool dma_stuck = false;                // the engine stays pending until flushed or aborted
    bool dma_dead = false;                 // ...and then too, for good
    int resel_target = -1;                 // what the reselecting-target register reads
    // Message-in bytes the bus shows after the byte in hand is accepted, ahead of what the
    // target itself sends (a tag message, say, that no target of ours would send).
    std::deque<uint8_t> msgin_inject;

    // ---- Records.
    std::vector<uint8_t> commands;         // every SCSI command
    std::vector<uint8_t> syncm_at_data;    // the synchronous control in force at each data transfer
    int bus_resets = 0;
    uint8_t imsk = 0xff, sconfig0 = 0, syncm = 0, dctrl0 = 0, gctrl1 = 0, salvc_w = 0, sbid_w = 0;

    void attach();
    bool reselect(int id, size_t which = 0);
    void external_bus_reset();
    int connected() const { return conn_; }

private:
    std::deque<uint8_t> fifo_;
    uint8_t sistat_ = 0, status1_ = 0;
    bool atn_ = false, parity_ = false, resel_enabled_ = false;
    int conn_ = -1;
    uint8_t sbid_r_ = 0, salvc_r_ = 0;
    uint32_t stcnt_ = 0, dxpa_ = 0, dxc_ = 0;
    uint8_t dcmd_ = 0, istus0_ = 0;
    bool line_ = false;
    bool inject_ack_ = false;              // an injected byte waits for its acceptance
    uint8_t gctrl0_ = 0;
    // EEPROM.
    uint8_t nv_ = 0;
    int nv_bits_ = 0;
    uint32_t nv_shift_ = 0;
    int nv_out_ = -1;                      // bits of the word being read out, or -1
    uint16_t nv_word_ = 0;

    scsi_target* bus() { return conn_ >= 0 && targets[conn_].connected() ? &targets[conn_] : nullptr; }
    uint32_t in(uint16_t off, int width);
    void out(uint16_t off, uint32_t v, int width);
    void command(uint8_t c);
    void done(uint8_t bits);
    void settle();
    void update_line();
    void nvram(uint8_t v);
    bool select(uint8_t c);
    void dma_run(bool in);
    uint8_t* dma_byte(uint32_t n);
    uint8_t phase();
};

// A valid EEPROM image: own id `id`, channel configuration `cfg`, `ntargets` targets, every
// target's byte `tcfg` (its rate index in bits 0-2).
std::array<uint16_t, 64> iha_eeprom_image(int id = 7, uint8_t cfg = 0x02, int ntargets = 16, uint8_t tcfg = 0x02);

}  // namespace storagetest
