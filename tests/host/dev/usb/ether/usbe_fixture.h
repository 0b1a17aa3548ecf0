// What the USB Ethernet drivers' hosted tests share: a memory host controller with the
// adapter's chip model plugged into root port 1, the driver attached by autoconfiguration
// (the MII rows below it), the hosted network stack above it (Ethernet, ARP, IP and ICMP of
// ether_fixture.h, with their leak checks), and the "usbtask" thread replaced by a queue the
// test runs: usb_add_task and usb_rem_task are wrapped.
//
// Control requests end inside their start, data transfers when the soft interrupt runs
// (feed / pump), as on a real bus. Code that may sleep (ioctls, tasks, detach) runs through
// in_process, which ticks the clock and moves the bus between its sleeps.
#pragma once

#include "tests/host/inet/ether_fixture.h"

#include <deque>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"
#include "tests/host/dev/usb/usb_memhc.h"

namespace usbetest {
using bytes = std::vector<uint8_t>;
using ethertest::mac;

// Tasks queued for the "usbtask" thread, in order.
std::deque<usb_task*>& tasks();

constexpr uint32_t our_ip = inettest::A(192, 0, 2, 1), peer_ip = inettest::A(192, 0, 2, 2);
constexpr mac peer_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The reflected CRC-32 of Ethernet (initial all ones, no final inversion), bit by bit: an
// implementation of the tests' own for hash filters.
uint32_t crc32_le_bits(const uint8_t* p, size_t n);
uint32_t crc32_be_bits(const uint8_t* p, size_t n);

// An ARP request from the peer for our address, and an ICMP echo request from the peer.
bytes arp_request_for_us();
bytes echo_request(const mac& to, uint16_t id, const bytes& payload);
// Whether `f` is our echo reply to the peer carrying `payload`.
bool is_echo_reply(const bytes& f, const mac& from, uint16_t id, const bytes& payload);
// A frame of `len` bytes from the peer to `to`, type 0x88b5, bytes counting from `seed`.
bytes test_frame(const mac& to, int len, uint8_t seed = 0);

// A chip model's wire and bus side, as the checks every driver shares see it.
struct wire {
    std::vector<bytes>& sent;              // frames the chip put on the wire
    std::deque<bytes>& in;                 // frames the wire brings
    usbtest::model& m;
    uint8_t ep_tx;
    mac station;
};
template <class Chip>
wire wire_of(Chip& c) {
    return {c.sent, c.wire_in, *c.m, Chip::EP_TX, Chip::station};
}

class usbe_fixture : public ether_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The driver's rows: row 4 the driver at hubs; rows 5 and 6 urlphy and ukphy below it.
    void use_driver(const cfattach* ca, cfdriver* cd);
    // Plugs the device into root port 1 and attaches everything as at boot; then data
    // transfers are pumped. The driver's device, or none.
    device* attach(std::shared_ptr<usbtest::model> dev);
    // Runs body as a process until it ends: between its sleeps the clock ticks and the bus
    // delivers and completes. False when it did not end within max_ticks.
    bool in_process(const std::function<void()>& body, int max_ticks = 400);
    // Runs the queued tasks in order (each in a process), also those they queue; how many ran.
    int run_tasks();
    // Delivers what the model has for waiting transfers and runs the soft interrupt.
    void feed() { hc->feed(); }
    // The interface ioctl in a process; its result.
    int ioctl(uint32_t cmd, void* data);
    int set_flags(uint16_t set, uint16_t clear);
    int set_mtu(int mtu);
    // Joins (SIOCADDMULTI) or leaves a multicast group through the interface ioctl; or joins
    // the range of every IP group.
    int multi(uint32_t cmd, const mac& group);
    int multi_range();
    // Our Internet address (192.0.2.1/24) through SIOCAIFADDR in a process: the driver's init.
    int set_address();
    // Our address set (the driver's init), then a second of clock for the tick task (the
    // link comes up where there is one), then what the interface sent delivered.
    void bring_up();
    // Queues a frame and starts output, at IPL_NET as the stack would.
    void send(const bytes& f);
    // Runs ARP and IP input as the soft network interrupt would.
    void softnet() { ethertest::run_softnet(); }
    // Takes the device away and lets the hub notice (in a process: detach may sleep).
    void unplug();
    // Detaches the whole bus, checking that no transfer or pipe is left.
    void detach_all();
    std::string console() const { return hosted::console_text().substr(console_start_); }

    // The checks every driver shares, on an interface brought up.
    // The peer's ARP request answered, then its echo request (with `payload_len` bytes).
    void expect_arp_and_echo(wire w, int payload_len);
    // A send that cannot start: the driver's line, the stop left to the task, which closes
    // `pipes` pipes.
    void expect_failed_send_stops(const std::string& line, int pipes);
    // Brought up with each pipe open of the init failing in turn (`lines`: the driver's
    // message for each, in opening order): the interface stays down with no pipe open and no
    // transfer or mbuf kept; then, with the bus well again, it comes up and answers ARP and
    // echo. On an interface attached but not yet up.
    void expect_failed_opens_start_clean(wire w, const std::vector<std::string>& lines);
    // A send the device never completes: after `seconds` of interface timer the watchdog's
    // line, nothing resubmitted until its task aborts the transfer, then the next frame goes.
    void expect_watchdog_recovers(wire w, int seconds);
    // The tick task asleep in its first register request (whose completion is held back) when
    // the device goes: detach waits until the task is done. `refs` is the driver's count of
    // users, `want` what it is while the task sleeps.
    void expect_detach_waits_for(usb_task* tick, const int* refs, int want);
    // Unplugged with a send in flight: detached, nothing left.
    void expect_unplug_clean(wire w);
    int lines_with(const std::string& part) const;

    usbtest::memhc_config cfg;
    usbtest::memhc* hc = nullptr;
    device* hcdev = nullptr;
    device* drv = nullptr;                 // the driver's device
    ifnet* ifp = nullptr;                  // its interface (the ethercom follows the device header)
    size_t console_start_ = 0;
};

}  // namespace usbetest
