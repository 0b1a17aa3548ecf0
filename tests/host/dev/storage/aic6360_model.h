// A register model of the Adaptec AIC-6360 for the aic core's tests: the 32-port window
// (through the port-I/O model at `base`) with the 16-byte stack, identification string and
// revision, the selection logic with its 256 ms timer, the SCSI data latch with its byte
// handshake, the 128-byte host FIFO that the chip fills from or empties to the bus on its own
// while its data path is enabled, the status latches (phase change, bus free, parity, bus
// reset, selection done, reselected, selection time-out) and the interrupt they raise
// through the enable masks, on a bus of scripted targets (scsi_target.h).
//
// The chip works the moment a register is touched: bytes flow between FIFO and target at
// every access, and the interrupt line rises (edge) when an enabled status appears while
// interrupts are enabled.
//
// Misbehaviour: a port range with no chip (the stack does not read back), a target that
// reselects in place of our selection, a parity error on the next byte, ACK that never drops,
// REQ that stops after a number of bytes, another initiator's bus reset, a reselection with a
// wrong id snapshot.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <deque>
#include <string>

namespace storagetest {

struct aic6360_model {
    uint16_t base = 0x340;
    int irq = 11;
    bool present = true;                   // false: nothing answers at the ports
    std::string id_string = "AIC-6360 SCSI PROTOCOL CHIP rev2";
    uint8_t revision = 2;
    scsi_target targets[8];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Misbehaviour.
    int reselect_on_select = -1;           // this target reselects when we next select
    bool parity_next = false;              // the next byte from the bus has a parity error
    bool ack_stuck = false;                // ACK never drops
    int req_dies_after = -1;               // REQ never comes again after this many bytes
    int selid_override = -1;               // what the reselection snapshot reads

    // ---- Records.
    std::vector<std::pair<uint8_t, uint8_t>> writes;   // (register, value), every byte write
    int bus_resets = 0;
    int bytes = 0;                         // bytes handshaken with targets
    int interrupts = 0;

    void attach();
    bool reselect(int id, size_t which = 0);
    void external_bus_reset();
    int connected() { return conn_; }
    bool atn() const { return atn_; }
    // The register writes to `reg`, in order.
    std::vector<uint8_t> writes_to(uint8_t reg) const;

private:
    uint8_t scsiseq_ = 0, sxfrctl0_ = 0, sxfrctl1_ = 0, simode0_ = 0, simode1_ = 0, dmacntrl0_ = 0;
    uint8_t selid_w_ = 0, selid_r_ = 0;
    uint8_t sstat0_ = 0, sstat1_ = 0;      // the latched bits
    bool atn_ = false;
    int conn_ = -1;
    bool line_ = false;                    // the interrupt output as last computed
    uint8_t stack_[16] = {};
    int sp_ = 0, idp_ = 0;
    std::deque<uint8_t> fifo_;
    int latched_ = -1;                     // a message/status byte taken from the target, not acknowledged
    int last_phase_ = -1;

    scsi_target* bus() { return conn_ >= 0 ? &targets[conn_] : nullptr; }
    bool req();
    uint8_t phase_bits();
    uint32_t in(uint16_t off, int width);
    void out(uint16_t off, uint32_t v, int width);
    void pump();                           // the FIFO and the bus move what they can
    void track();                          // phase change and bus free latches
    void update_line();
    void reset_bus();
    void select();
    uint8_t take();                        // the next byte from the target (data in)
    void give(uint8_t b);                  // a byte to the target (data out, command)
};

}  // namespace storagetest
