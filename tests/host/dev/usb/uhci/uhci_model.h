// A register and schedule model of a UHCI controller for the uhci driver's hosted tests,
// reached through the port-I/O model, with the devices behind it as endpoint models.
//
// The model does what the controller does with the memory the driver gives it (bus
// addresses are host addresses, as the DMA arena of usb_dma_arena.h hands them out): each frame
// it reads the frame list entry, runs the descriptors and queue heads it leads to, writes
// back descriptor status and queue-head element links, and raises the status bits and the
// interrupt. Frames pass when the driver busy-waits (the fixture's delay) or when a test
// says so (run_frames).
//
// It can be told to misbehave: a reset bit that never clears, a run bit the halted bit
// ignores, halting with a process error, endpoints that stall, time out, NAK for ever or
// write actual lengths beyond what a descriptor asked for.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <set>

#include "dev/usb/uhcireg.h"

namespace uhcitest {

// What an endpoint answers a packet.
enum class answer {
    data,                                  // ACK: IN sends the next bytes of in_data (NAK when none), OUT takes them
    nak,
    stall,
    crc_timeout,                           // no handshake: counts down the descriptor's error counter
    babble,
};

struct packet_record {
    uint32_t pid;                          // UHCI_TD_PID_*
    int toggle;
    uint32_t maxlen;
    uint32_t actlen;                       // bytes that moved
    answer result;
};

struct endpoint_model {
    std::vector<uint8_t> in_data;          // what IN packets send, in order
    size_t in_pos = 0;
    std::vector<uint8_t> out_data;         // what OUT and SETUP packets brought
    std::deque<answer> script;             // answers of the next packets, then `dflt`
    answer dflt = answer::data;
    bool zlp_when_empty = false;           // IN with nothing left: a zero-length packet, not NAK
    uint32_t hostile_actlen = 0;           // non-zero: the actual length written back for IN packets
    std::vector<packet_record> packets;    // every packet that got an answer other than NAK
    int naks = 0;

    size_t in_left() const { return in_data.size() - in_pos; }
};

// A node the controller reaches from a frame list entry, following head links.
struct sched_node {
    bool qh;
    uint32_t addr;
};

struct uhci_model {
    static constexpr uint16_t base = 0x6000;
    static constexpr uint32_t span = 0x20;

    // Registers.
    uint16_t cmd = 0, sts = UHCI_STS_HCH, intr = 0, frnum = 0;
    uint32_t flbase = 0;
    uint8_t sof = 0x40;
    uint16_t portsc[2] = {};
    // Misbehaviour.
    bool reset_sticks = false;             // the host-controller reset bit never clears
    bool wont_run = false;                 // the halted bit stays set
    // Counts and logs.
    int hcresets = 0, gresets = 0;
    std::vector<uint16_t> cmd_writes;
    std::vector<std::pair<int, uint16_t>> port_writes;   // (port 1 or 2, value)
    int frames_run = 0;
    int loop_frames = 0;                   // frames that met a queue head twice (the reclamation loop)
    int bytes_per_frame = 1280;            // what full speed carries in a frame, about
    int irqs = 0;                          // interrupts raised
    // Called when the controller raises its interrupt (the fixture runs the driver's handler).
    std::function<void()> on_irq;

    std::map<std::pair<int, int>, endpoint_model> endpoints;   // by (address, endpoint)

    uhci_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Devices on the ports.
    void plug(int port, bool low_speed = false);
    void unplug(int port);
    void over_current(int port);
    endpoint_model& ep(int addr, int endpt) { return endpoints[{addr, endpt}]; }

    // Runs n frames (nothing moves while the controller is stopped or halted).
    void run_frames(int n);
    // Time passing, in microseconds: a frame per millisecond.
    void advance_us(uint64_t us);
    // The controller stops itself: halted, with the given error bits (process error...).
    void halt(uint16_t error_bits);
    // Raises status bits and the interrupt as a frame's end would.
    void raise(uint16_t bits);

    // What frame `frame` reaches along head links (not queue elements), at most `max`
    // nodes; `looped` tells whether a node came round again.
    std::vector<sched_node> walk(int frame, bool* looped = nullptr, size_t max = 512) const;
    // The descriptors a queue head's element link leads to, along depth-first links.
    std::vector<uint32_t> elements(uint32_t qh_addr) const;
    template <class T>
    static T* at(uint32_t addr) { return reinterpret_cast<T*>(static_cast<uintptr_t>(addr & UHCI_PTR_ADDR)); }

private:
    uint64_t us_ = 0;
    bool ioc_ = false, short_ = false, err_ = false;
    int bytes_left_ = 0;
    void run_frame();
    // Runs one descriptor: true when it completed so that its queue may advance.
    bool execute(uhci_td* td, bool* stop_queue);
};

}  // namespace uhcitest
