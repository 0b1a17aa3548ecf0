// A register and schedule model of an OHCI host controller for the ohci driver's hosted
// tests, reached through the port-I/O model (the driver's tag is set to I/O space and its
// handle to `base`): the operational registers with their side effects (the self-clearing
// reset, write-one-to-clear status, the enable and disable pair, port registers whose writes
// are commands), firmware that owns the controller until asked, and a frame engine that
// walks the periodic, control and bulk lists in the host-memory DMA arena, runs general and
// isochronous descriptors against scripted endpoints, and retires them onto the done queue
// in the communication area, newest first.
//
// Time moves only when the driver waits (usb_delay_ms, delay) or a test runs frames. The
// model can be told to misbehave: a revision it should not have, firmware that never lets
// go, a reset that never ends, more ports than the driver allows, done-queue addresses that
// name nothing or loop, and current-pointer values that say more or less than was asked.
#pragma once

#include "tests/host/support/hosted.h"

#include "dev/usb/ohcireg.h"

namespace ohcitest {

// What an endpoint answers to one descriptor.
enum class reply { ack, nak, stall, error };
struct answer {
    reply kind = reply::ack;
    std::vector<uint8_t> in;               // IN data (more than asked is babble)
    uint32_t cc = OHCI_CC_DEVICE_NOT_RESPONDING;   // for reply::error
};

inline answer with(reply kind) {
    answer a;
    a.kind = kind;
    return a;
}

// One descriptor the controller ran.
struct packet {
    uint8_t addr, ep;
    uint32_t pid;                          // OHCI_TD_SETUP / OUT / IN
    int toggle;                            // of its first packet
    std::vector<uint8_t> out;              // SETUP and OUT data
    uint32_t len;                          // bytes the descriptor described
    bool iso;
};

using endpoint_fn = std::function<answer(const packet& p)>;

struct ohci_model {
    static constexpr uint16_t base = 0x6000;
    static constexpr uint32_t span = OHCI_REG_SPAN;

    // Registers.
    uint32_t revision = 0x10;
    uint32_t control = 0;
    uint32_t cmdstatus = 0;
    uint32_t isr = 0;                      // interrupt causes pending
    uint32_t ier = 0;                      // enabled causes (and the master bit)
    uint32_t hcca = 0, ctrl_head = 0, bulk_head = 0;
    uint32_t fm_interval = 11999;
    uint32_t periodic_start = 0;
    uint32_t desca = 3 | OHCI_PSM | (50u << 24);
    uint32_t descb = 0;
    uint32_t rh_status = 0;
    uint32_t ports[OHCI_MAX_PORTS + 1] = {};   // [1..n]: status | change << 16
    std::vector<std::pair<uint32_t, uint32_t>> writes;   // (register, value), in order

    // Firmware: owns the controller (control's routing bit) until an ownership change is
    // asked for, and lets go `firmware_ms` later (-1: never).
    bool firmware_owned = false;
    int firmware_ms = 5;
    // Reads of command status that still show the reset bit after it was set (-1: forever).
    int reset_reads = 1;
    // Port resets end at the next frame unless this is set.
    bool reset_sticks = false;

    // The engine.
    endpoint_fn device;                    // every endpoint's answers; none: all ack, no data
    std::vector<packet> packets;           // descriptors run, in order
    uint16_t frame = 0;
    int ms = 0;                            // time passed
    std::vector<uint32_t> retired;         // descriptors retired since the last write-back, oldest first
    // Hostile write-backs: an address that ends the next done queue behind what was really
    // retired (or is all of it), and a done queue whose newest descriptor points at itself.
    std::vector<uint32_t> inject_done;
    bool loop_done = false;
    // A current-pointer value written instead of the true one into the next retired general
    // descriptor (0: none).
    uint32_t lie_cbp = 0;
    // The done queue's interrupt delay as the controller keeps it: a retired descriptor asks
    // for the write-back within its delay-interrupt count of frames (an error at once); one
    // that asks for none (7) waits on the controller's queue, however long, until another
    // asks. Off: every frame writes back what retired in it.
    bool delay_interrupts = false;

    // The host running the controller stalls in the middle of the next frame for `ms` ms of
    // the driver's time: that frame's start (its number in the communication area) is seen,
    // every endpoint it reaches that had work was read, with its head, and when the frame
    // goes on it runs one descriptor at each of those heads, whatever the driver did to the
    // endpoint or the descriptor meanwhile, before it ends.
    void hold_frame(int ms);

    void attach();                         // claims the port range
    // One millisecond: a frame of the schedule when operational, firmware and port resets.
    void tick();
    void run(int frames) { for (int i = 0; i < frames; ++i) tick(); }
    // A device appears on (or leaves) port n: connect status and change, and the cause.
    void connect(int n, bool on = true, bool low_speed = false);
    void raise(uint32_t cause) { isr |= cause; }
    // Whether an enabled cause is pending (what the interrupt line shows).
    bool interrupting() const { return (ier & OHCI_MIE) && (isr & ier & ~OHCI_MIE); }
    uint32_t last_write(uint32_t reg) const;   // the last value written to a register (~0: none)
    int write_count(uint32_t reg, uint32_t value) const;

    uint32_t in(uint32_t reg);
    void out(uint32_t reg, uint32_t v);

private:
    int firmware_left = -1;
    int reset_left = 0;
    uint32_t done_chain = 0;               // the controller's done queue, newest first
    int done_delay = 7;                    // frames until the write-back; 7: none asked
    struct held_ed {
        uint32_t addr, headp;
    };
    std::vector<held_ed> held;             // what the stalled frame read
    int hold_left = 0;
    void finish_held_frame();
    void list_eds(uint32_t addr, std::vector<held_ed>& out);
    void run_list(uint32_t ed, bool periodic);
    bool run_td(ohci_ed* ed);              // false: the endpoint stops for this frame
    bool run_itd(ohci_ed* ed);
    void write_back();
};

// The controller model the tests' fakes advance.
ohci_model*& current_model();

}  // namespace ohcitest
