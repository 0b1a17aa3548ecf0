// A model of an Adaptec AIC-7xxx chip as the host sees it, for the ahc core's hosted tests,
// reached through the port-I/O model at `base` (256 byte registers). It stands in for the
// sequencer and its program: what the host writes and reads is what the chip's interface
// defines, and the model plays the program's part of the protocol.
//
// - Host control: pause and chip reset acknowledged (or never, when told), the paused bit
//   follows the pause request, unpausing while an interrupt is pending is ignored by the
//   driver's rule and honoured by the model (a paused sequencer runs when the pause bit
//   drops).
// - On-chip SCB slots: `slots` of them, the window 0xa0-0xbf shows slot (pointer % slots),
//   so a chip with fewer slots aliases; with no slot the window reads all ones.
// - The sequencer RAM port collects the downloaded bytes.
// - The serial EEPROM behind register 0x1e (93C46 with 6 address bits or 93C56 with 8), the
//   board-control port 0x1d with cable-detect answers, the serial-port capability register.
// - The queues: when running (program loaded, restarted, unpaused) the model takes tags from
//   the input queue up to the host's position (0xf4 or scratch 0x4d) from its own (0x4e),
//   fetches each hardware SCB from host memory, runs it against the scripted target and
//   posts it to the completion queue (0x4f or 0xf8), raising command complete.
// - A target with a status other than GOOD stops the SCB with sequencer code 0x71 (bad
//   status), the SCB in an on-chip slot; answered with 0x40 the SCB runs again (as the
//   REQUEST SENSE the host made of it), else it is posted.
// - Missing targets give a selection time-out (SCSI interrupt, the SCB at the head of the
//   waiting list). Hooks and raw controls let a test raise any sequencer code or SCSI
//   interrupt with the registers it names, post any tag, and misreport queue positions,
//   residuals and lists.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <functional>

namespace storagetest {

struct ahc_target_script {
    bool present = false;
    std::vector<uint8_t> image;            // READ(10)/WRITE(10) work on it (512-byte blocks)
    std::vector<uint8_t> reply;            // data-in bytes for any other command
    std::deque<uint8_t> statuses;          // status of the next commands (GOOD when empty)
    std::vector<uint8_t> sense = std::vector<uint8_t>(32, 0);   // REQUEST SENSE answer
    uint8_t sense_status = 0;              // the status REQUEST SENSE itself ends with
    int short_by = 0;                      // the next command moves this many bytes fewer
    bool disconnect = false;               // the next command stays disconnected (never ends)
    bool hang = false;                     // the next command stays connected (never ends)
    std::vector<std::vector<uint8_t>> cdbs;   // every CDB received
    std::vector<uint8_t> written;          // data-out bytes received last
};

struct ahc_model {
    uint16_t base = 0x6000;
    int irq = 11;

    // ---- Chip configuration.
    int slots = 16;                        // on-chip SCB slots (0-255)
    uint8_t sblkctl_reset = 0x02;          // block control after a reset: 0x02 wide, 0x08 twin
    uint8_t hcntrl_power_on = 0;           // 0x08: the board's interrupt type is level
    bool pause_ack = true;                 // the paused bit shows after a pause request
    bool reset_ack = true;                 // the reset bit shows after a chip reset
    bool queue_regs = false;               // queue offset registers (0xf4-0xfa)
    uint8_t spiocap = 0;                   // register 0x1b
    uint8_t error_reg = 0;                 // register 0x92 read
    bool revision_e = true;                // aic7770: block control bit 0x20 writable

    // ---- Serial EEPROM.
    bool seeprom_grant = true;             // the ready bit shows after select
    int seeprom_bits = 6;                  // 6: 93C46, 8: 93C56
    std::vector<uint16_t> seeprom = std::vector<uint16_t>(256, 0);
    int seeprom_reads = 0;                 // words read out

    // ---- AHA-284x board: the EISA identifier at 0x80-0x83 (read after writing 0x80 + i to
    // 0x80), and the EEPROM wires at 0xc0 (CS 0x04, clock 0x02, data out 0x01) and 0xc1
    // (ready 0x80, data in 0x01).
    bool aha284x = false;
    uint8_t eisa_id[4] = {0xff, 0xff, 0xff, 0xff};

    // ---- Board control (0x1d).
    uint8_t cables_latch0 = 0xff;          // read after data 0x00 was latched (787x)
    uint8_t cables_latch20 = 0xff;         // read after data 0x20 was latched (787x)
    uint8_t cables_785x = 0xff;            // read after 0x0c, 0 written directly
    uint8_t newctl = 0;                    // read after select 0x02 (aic789x)
    std::vector<uint8_t> brdctl_writes;

    // ---- Targets and records.
    ahc_target_script targets[16];
    std::vector<uint8_t> seqram;           // downloaded bytes
    std::vector<uint8_t> seqctl_writes;
    int restarts = 0;                      // program counter reset (0x12 to 0x60)
    int chip_resets = 0;
    int pause_requests = 0;
    std::vector<uint8_t> started;          // tags the sequencer took from the input queue
    std::vector<uint8_t> msgout;           // bytes the host sent in the message loop
    int bus_reset_pulses = 0;

    // ---- Misbehaviour and hooks.
    // Called when the sequencer takes an SCB; true: the hook took care of it.
    std::function<bool(ahc_model&, uint8_t tag)> on_start;
    int resid_sgcnt_override = -1;         // the residual segment count posted with the next SCB
    int resid_dcnt_override = -1;
    bool running = false;                  // program loaded and restarted
    uint8_t intstat_stuck = 0;             // interrupt bits that read set whatever is cleared

    ahc_model();
    void attach();
    uint8_t& reg(uint32_t r) { return regs_[r & 0xff]; }
    uint8_t& slot_byte(int slot, uint32_t off) { return slot_mem_[slot % (slots ? slots : 1)][off & 31]; }
    uint32_t in(uint32_t off);
    void out(uint32_t off, uint8_t v);
    bool paused() const { return paused_; }
    uint8_t intstat() const { return intstat_; }
    uint8_t sstat1() const { return sstat1_; }

    // The chip raises interrupt bits (0x01 with a code in the high nibble, 0x02, 0x04, 0x08);
    // sequencer, SCSI and break interrupts pause it. `then` runs when the host next lets the
    // sequencer run (after answering).
    void interrupt(uint8_t bits, std::function<void(ahc_model&)> then = nullptr);
    void scsi_interrupt(uint8_t sstat1_bits, std::function<void(ahc_model&)> then = nullptr);
    // Puts an SCB's first 32 bytes into an on-chip slot and points the window at it, as the
    // sequencer does for the connection.
    void load_slot(int slot, uint8_t tag);
    // The tag goes to the completion queue and command complete is raised.
    void post(uint8_t tag);
    // Host memory of the bus address (the DMA tag's addresses are host addresses).
    template <class T = uint8_t>
    static T* mem(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }
    uint32_t scratch32(uint32_t r) const {
        return regs_[r] | regs_[r + 1] << 8 | regs_[r + 2] << 16 | static_cast<uint32_t>(regs_[r + 3]) << 24;
    }
    uint8_t* hscb(uint8_t tag) { return mem(scratch32(0x41) + tag * 64u); }
    uint8_t* shared() { return mem(scratch32(0x45)); }
    // Runs queued SCBs while the sequencer may run.
    void run();
    // The data segments of the SCB of `tag`, as the chip walks them.
    std::vector<std::pair<uint32_t, uint32_t>> segments(uint8_t tag);

private:
    uint8_t regs_[256] = {};
    uint8_t slot_mem_[256][32] = {};
    uint8_t hcntrl_ = 0, intstat_ = 0, sstat0_ = 0, sstat1_ = 0;
    bool paused_ = true, reset_seen_ = false, in_run_ = false;
    std::function<void(ahc_model&)> then_;
    // EEPROM wires.
    uint8_t seectl_ = 0;
    int ee_bits_in_ = 0;
    uint32_t ee_shift_ = 0;
    int ee_out_ = -1;                      // bits of the word still to go out; -1 idle
    uint16_t ee_word_ = 0;
    bool ee_do_ = false;
    uint8_t brd_latched_ = 0;
    void seectl_write(uint8_t v);
    uint8_t brdctl_read();
    void execute(uint8_t tag);
    void chip_reset();
};

}  // namespace storagetest
