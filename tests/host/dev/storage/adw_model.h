// A register model of the AdvanSys wide chips (ASC-3550, ASC-38C0800, ASC-38C1600) for the
// adw tests, reached through the port-I/O model at `base`: the signature, chip control, the
// local RAM behind its address and data registers, the serial EEPROM behind its command and
// data registers, the RAM self test, the SCSI configuration and control signals, the tickle
// and doorbell, and the interrupt status.
//
// Once the RISC runs, a microcode stand-in works the carrier queues in host memory as the
// real one does: it follows the command queue from the carrier named at 0x160 while a
// carrier's next is not 0, runs each request block on the scripted target (IDENTIFY, the
// CDB, data through the request's scatter/gather blocks, status, an automatic REQUEST SENSE
// after CHECK CONDITION), writes the request's status fields, and posts the request on the
// response queue (the carrier it came in becomes the new response stopper) with an
// interrupt. Idle commands (bus reset start and end) are answered through 0xA4.
//
// Misbehaviour: signature, self test and EEPROM faults; requests taken and never finished;
// completions posted with any request pointer and next word; a microcode event; idle
// commands never answered; a residual written over good completions.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <array>
#include <optional>

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

// The default EEPROM image of a chip type with a good checksum (word 21).
std::array<uint16_t, 64> adw_eeprom_image(uint8_t chip);
void adw_eeprom_fix_sum(std::array<uint16_t, 64>& e);

struct adw_model {
    static constexpr uint16_t base = 0xa000;
    static constexpr uint32_t span = 0x40;
    uint8_t chip = 1;                      // chip type 1-3; sets the RAM size at attach
    int irq = 11;
    nictest::dma_model* dma = nullptr;
    std::array<uint16_t, 64> eeprom{};
    std::vector<uint8_t> ram;
    scsi_target targets[16];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Identity and wiring.
    uint16_t sig_word = 0x04c1;
    uint8_t sig_byte = 0x25;
    uint16_t cfg1 = 0x000f;                // cable bits as read at 0x0E (no cable on any connector)
    uint16_t scsi_ctrl = 0;                // control signals at 0x34
    uint8_t gpio_in = 0;                   // general-purpose I/O data as read

    // ---- Faults.
    uint8_t bist_pre = 0x15, bist_ram = 0x10;   // self-test results
    bool eeprom_stuck = false;             // the done bit never comes
    bool hold = false;                     // requests are taken and never finished
    bool idle_silent = false;              // idle commands are never answered
    std::optional<uint16_t> idle_status;   // idle commands answer this instead of 1
    uint32_t good_residual = 0;            // written over the data count of good completions
    std::optional<uint8_t> host_status_next[16];   // the next request to the target ends so
    std::optional<uint32_t> residual_next; // the next completion that is not good reports this

    // ---- Records.
    int chip_resets = 0, eeprom_writes = 0, bus_resets = 0;
    bool running = false;
    bool code_sum_ok = false;              // the checksum at 0x2C matched the code when started
    uint16_t pc = 0;
    uint8_t dma_cfg = 0, intr_enables = 0;
    uint32_t doorbell = 0;
    std::vector<uint8_t> tickles;
    std::vector<uint16_t> idle_cmds;
    std::vector<std::vector<uint8_t>> cdbs;   // every request run, in order
    std::vector<std::pair<uint32_t, uint32_t>> held;   // carrier, request of requests held
    int request_faults = 0;                // request blocks whose library fields were wrong
    uint64_t now_us = 0;

    void attach();
    void advance(uint64_t us) { now_us += us; }
    uint16_t ram_word(uint32_t a) const { return static_cast<uint16_t>(ram[a] | ram[a + 1] << 8); }
    void set_ram_word(uint32_t a, uint16_t v) {
        ram[a] = static_cast<uint8_t>(v);
        ram[a + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The held requests run and posted, oldest first.
    void finish_held();
    // A completion with any request pointer and any next word on the response queue.
    void post_raw(uint32_t areq, uint32_t next);
    // The oldest held request posted as done and good, but naming `areq` instead of itself;
    // the carrier it came in becomes the response stopper as usual.
    void post_held_as(uint32_t areq);
    // A microcode event with its code at 0x9B.
    void post_event(uint8_t code);
    // The response-queue stopper the chip will post into next.
    uint32_t response_stopper() const { return irq_; }

private:
    uint16_t ram_addr_ = 0;
    uint16_t eep_cmd_ = 0, eep_data_ = 0;
    bool eep_enabled_ = false;
    uint8_t bist_w_ = 0;
    uint8_t intr_status_ = 0;
    uint32_t icq_ = 0, irq_ = 0;

    uint32_t in(uint16_t off, int width);
    void out(uint16_t off, uint32_t v, int width);
    void raise(uint8_t bits);
    void start();
    void scan();
    void idle();
    void run(uint32_t carrier, uint32_t areq);
    void post(uint32_t carrier, uint32_t areq, bool good);
};

}  // namespace storagetest
