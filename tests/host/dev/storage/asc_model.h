// A register model of the AdvanSys ASC (narrow) chip for the adv tests: its 16 ports in
// three banks, the local RAM behind the address and data registers (the address advancing
// by 2 on every access, a probe word that only sticks when the external RAM is fitted), the
// chip and SCSI-bus resets and the halt, the interrupt and its acknowledgement, the
// per-id synchronous registers, and the serial EEPROM behind its command and data
// registers (read, write enable, write), with a write that may never take.
//
// A microcode stand-in runs while the chip is started: it takes each queue block the host
// hands over (ready, and passed by the free head the host moves on), runs the command on a scripted target
// through the bus phases (IDENTIFY, queue tag, the message-out buffer, CDB, data through
// the block's address or SG list blocks, status, message in, disconnection followed by an
// immediate reselection), and posts the block at the end of the done chain with its done,
// host and SCSI status and the remaining count, raising the interrupt. A CHECK CONDITION
// halts the microcode for the host (halt code 0x8100), QUEUE FULL too (0x8200, the command
// sent again afterwards), and so does an extended message from
// the target (0x8000, the message in the message-in buffer, its answer taken from the
// message-out buffer when the host wrote one there); when the host hands the block back
// marked for sense, the stand-in fetches the sense itself into the block's sense address.
// It honours the queue-work stop byte (stop, clean-up, resume, halt request) and ends the
// blocks the host aborted once resumed.
//
// Misbehaviour on request: a stop that is never acknowledged, a command the chip holds
// (a hung target, or a completion that is lost), completions posted with any queue number
// or with a bad status, another initiator's bus reset.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <array>
#include <deque>

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

struct asc_model {
    static constexpr uint32_t span = 16;
    uint16_t base = 0xe400;
    int irq = 10;

    // ---- Identity.
    uint16_t signature_word = 0x04c1;
    uint8_t signature_byte = 0x25;
    uint8_t version = 0x09;                // 0x09-0x0f PCI, 0x11-0x20 ISA, 0x21-0x27 PnP
    uint16_t cfg_lsw = 0x0700, cfg_msw = 0;
    bool auto_config = false;              // the I/O port increment switch
    bool external_ram = true;
    uint8_t bank1_status = 0;              // bank 1 byte 9 after a reset
    std::array<uint16_t, 64> eeprom{};
    bool eeprom_stuck = false;             // writes never take

    scsi_target targets[8];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Misbehaviour.
    bool never_stop = false;               // the queue-work stop is never acknowledged
    bool pc_stuck = false;                 // the program counter reads back 0
    int lose_next = 0;                     // commands run whose completion is never posted
    uint8_t bad_status_next = 0;           // the next posting uses this block status (0: done)

    // ---- Records.
    int chip_resets = 0, bus_resets = 0, eeprom_writes = 0;
    int started = 0;                       // times the RISC was started at 0x80
    std::vector<uint8_t> taken;            // queue numbers handed over, in order
    std::vector<uint8_t> held;             // taken and not ended
    std::vector<std::vector<uint8_t>> msgouts;   // message-out buffers sent
    std::vector<uint8_t> tags;             // the tag message of every command (0: untagged)
    int sense_fetches = 0;
    std::array<uint8_t, 8> sync{};         // synchronous register per id
    std::array<uint8_t, 0x8000> lram{};

    void attach();
    // Another initiator resets the bus: the latch and the interrupt.
    void external_bus_reset();
    // The done chain gets `q` (any number) as if it had completed, and the interrupt.
    void post_raw(uint8_t q);
    // Ends a held block's command as the target would now.
    void finish_held(uint8_t q);
    // Posts block q again, as if it had completed a second time.
    void repost(uint8_t q) { post(q, 1, 0, 0, 0); }
    uint16_t word(uint16_t a) const { return uint16_t(lram[a] | lram[a + 1] << 8); }
    uint8_t block(uint8_t q, int off) const { return lram[0x4000 + 64 * q + off]; }
    bool running() const;
    bool int_pending() const { return int_pending_; }

private:
    uint8_t ctrl_ = 0x20;
    uint16_t addr_ = 0, pc_ = 0, eep_data_ = 0;
    uint8_t eep_cmd_ = 0, dma_speed_ = 0, sel_id_ = 0, variant_ = 0;
    bool eep_write_enabled_ = false;
    bool int_pending_ = false, reset_latch_ = false, line_ = false;
    bool mcode_halt_ = false;              // halted for the host with a halt code
    bool risc_halt_ = false;               // halted at the host's request (stop byte 0x41)
    bool loaded_ = false;                  // started at 0x80 since the last chip reset
    uint8_t last_ = 0;                     // the last block of the chain
    uint8_t halted_q_ = 0;
    uint8_t free_head_ = 0;                // the free head the host last wrote
    uint8_t requeue_ = 0;                  // the block a QUEUE FULL halt sends again
    std::deque<uint8_t> ready_;
    bool in_run_ = false;

    uint32_t in(uint16_t off, int width);
    void out(uint16_t off, uint32_t v, int width);
    int bank() const { return (ctrl_ & 0x03) == 0x02 ? 1 : (ctrl_ & 0x03) == 0x03 ? 2 : 0; }
    void lram_written(uint16_t a);
    void control(uint8_t v);
    void raise();
    void run();
    void execute(uint8_t q);
    // The command of block q on target `t`; false when it stopped for the host or hangs.
    bool run_command(uint8_t q, scsi_target& t, const std::vector<uint8_t>& cdb, bool sense);
    bool phases();                         // the active command's bus phases, on from where they stopped
    void halt_for_host(uint8_t q, uint16_t code);
    std::vector<uint8_t> msgout_buffer() const;
    struct active {
        uint8_t q = 0;
        scsi_target* t = nullptr;
        uint32_t n = 0, len = 0;
        bool sense = false;
        uint8_t status = 0xff;
        bool on = false;                   // stopped inside its phases for the host
        std::vector<uint8_t> cdb;
        size_t cdb_pos = 0;
    } act_;
    bool msgout_written_ = false;          // the host wrote the message-out buffer during a halt
    void post(uint8_t q, uint8_t done, uint8_t host, uint8_t scsi, uint32_t remain);
    uint8_t* data_byte(uint8_t q, uint32_t n, bool sense);
    uint32_t data_len(uint8_t q) const;
    uint32_t d4(uint16_t a) const { return word(a) | uint32_t(word(uint16_t(a + 2))) << 16; }
};

// An EEPROM with a good configuration block: id `id`, `total` and `tagged` queues, control
// word `cntl`, negotiation, disconnect and queueing bits.
std::array<uint16_t, 64> asc_eeprom_image(uint8_t id = 7, uint8_t total = 240, uint8_t tagged = 32,
                                          uint16_t cntl = 0xffff, uint8_t sdtr = 0xff, uint8_t disc = 0xff,
                                          uint8_t cmdq = 0xff);
// The 16 words of the configuration block, checksum last.
std::array<uint16_t, 16> asc_eeprom_block(const std::array<uint16_t, 64>& e);

// A synthetic microcode image of `size` bytes and its word sum.
std::vector<uint8_t> asc_test_mcode(size_t size = 2302);
uint32_t asc_word_sum(const std::vector<uint8_t>& image);

}  // namespace storagetest
