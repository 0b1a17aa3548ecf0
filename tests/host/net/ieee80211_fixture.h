// A scripted radio driver over the 802.11 station layer: its start hook takes the management
// frames and the (encapsulated, and with WEP on, encrypted) data frames off their queues as
// byte arrays, its state and channel hooks are recorded and answer what the test sets, frames
// a test injects reach ieee80211_input at the network-device level, and the watchdog is the
// fake clock: radio_tick() is one second of the interface timer.
#pragma once

#include "tests/host/net/if_fixture.h"

#include <array>
#include <string>

#include "net/if_ieee80211.h"

namespace wifitest {
using mac = std::array<uint8_t, 6>;
using bytes = std::vector<uint8_t>;

struct fake_radio {
    ieee80211com ic{};                     // first, as in every wireless driver
    std::vector<bytes> mgmt;               // management frames sent, in order
    std::vector<bytes> data;               // data frames sent, in 802.11 form
    std::vector<bytes> delivered;          // Ethernet frames handed to the interface's input
    std::vector<int> newstates;            // states given to ic_newstate
    int newstate_result = 0;
    int chancheck_result = 0;
    int chanchecks = 0;
    int inits = 0;                         // reinitialisations an ioctl asked for
    ifnet* ifp() { return &ic.ic_ec.ec_if; }
};

constexpr mac own = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr mac ap = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};   // the access point of joined_fixture

// Rates 2, 4, 11, 22 (the first two basic), channels 1-11, WEP, IBSS and power management
// offered, up and running; the interface's input records instead of taking Ethernet input
// when `record_input`.
fake_radio* make_radio(const char* name = "wi0", bool record_input = true);
void drop_radios();

// An 802.11 frame.
bytes wframe(uint8_t fc0, uint8_t fc1, const mac& a1, const mac& a2, const mac& a3,
             const bytes& body, uint16_t seq = 0);
inline bytes mgmt_frame(uint8_t subtype, const mac& a1, const mac& a2, const mac& a3, const bytes& body) {
    return wframe(IEEE80211_FC0_TYPE_MGT | subtype, IEEE80211_FC1_DIR_NODS, a1, a2, a3, body);
}
bytes elem(uint8_t id, const bytes& value);
bytes ssid_elem(const std::string& name);
// A beacon or probe response body: zero time stamp, interval 100, capability, then elements.
bytes beacon_body(uint16_t capinfo, const std::vector<bytes>& elements);
// A beacon body of an access point: name, rates 0x82 0x84 0x0b 0x16, DS channel.
bytes ap_body(const std::string& name, int chan, uint16_t capinfo = IEEE80211_CAPINFO_ESS);
bytes le16(unsigned v);

// The frame in a packet chain: mbufs of the lengths in `cuts`, the rest in clusters.
mbuf* frame_chain(const bytes& frame, const std::vector<int>& cuts = {});
// Hands the frame to ieee80211_input at IPL_NET, cut as frame_chain cuts it.
void inject(fake_radio* r, const bytes& frame, int rssi = 0, const std::vector<int>& cuts = {});
// An Ethernet frame put on the interface's send queue and the driver started, as
// ether_output would.
void send_ethernet(fake_radio* r, const mac& dst, const mac& src, const bytes& type_and_payload);
// One second of the interface timer: the watchdog at IPL_NET.
void radio_tick(fake_radio* r);
// A state change at IPL_NET; its result.
int new_state(fake_radio* r, int state, int mgt = -1);

// Fields of a sent frame.
inline uint8_t fc0(const bytes& f) { return f[0]; }
inline uint8_t fc1(const bytes& f) { return f[1]; }
inline mac addr(const bytes& f, int n) {
    mac m;
    memcpy(m.data(), f.data() + 4 + 6 * (n - 1), 6);
    return m;
}
inline bytes body(const bytes& f) { return bytes(f.begin() + 24, f.end()); }
inline unsigned u16_at(const bytes& f, size_t off) { return f[off] | (f[off + 1] << 8); }

// The console output since the fixture began (or since reset_console).
std::string console_since_start();
void reset_console();
}  // namespace wifitest

class ieee80211_fixture : public if_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A radio wi0 that has scanned, authenticated and associated with access point wifitest::ap of the
// network "mirast" on channel 6; its frames so far are cleared.
class joined_fixture : public ieee80211_fixture {
protected:
    void SetUp() override;
    wifitest::fake_radio* r = nullptr;
};
