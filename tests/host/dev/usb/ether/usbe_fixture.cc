// The fixture of usbe_fixture.h.
#include "tests/host/dev/usb/ether/usbe_fixture.h"

#include "core/autoconf.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/mii/phy_special.h"
#include "inet/in_cksum.h"
#include "netinet/ip_icmp.h"
#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/dev/usb/usb_table.h"
#include "tests/host/support/fibers.h"

using namespace usbtest;

// use_driver fills this table before each attach. The parent lists name rows by index, so a row
// that moves takes its index in at_driver with it.
cfdata config_table[8];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

// The linker's wrap option sends calls here by mangled name, so the name has to follow the
// signature of usb_add_task. The onqueue flag keeps a task in the queue at most once: adding it
// twice before it runs gives one run.
extern "C" void __wrap__Z12usb_add_taskP10usb_deviceP8usb_task(usb_device*, usb_task* task) {
    if (task->onqueue) return;
    task->onqueue = 1;
    usbetest::tasks().push_back(task);
}
// The flag and the queue change together here, as they do in run_tasks; a task that is not queued
// is left alone.
extern "C" void __wrap__Z12usb_rem_taskP10usb_deviceP8usb_task(usb_device*, usb_task* task) {
    if (!task->onqueue) return;
    task->onqueue = 0;
    auto& q = usbetest::tasks();
    for (auto it = q.begin(); it != q.end(); ++it)
        if (*it == task) {
            // The erase invalidates the iterator, so the loop must end here; one match is enough
            // because a task is queued only once.
            q.erase(it);
            return;
        }
}

namespace usbetest {
namespace {
constexpr int16_t at_driver[] = {4, -1};
constexpr int phy_locs[] = {LOC_ANY};
constexpr const char* const phy_names[] = {"phy", nullptr};

uint16_t sum16(const bytes& b) { return in_cksum_buf(b.data(), static_cast<uint32_t>(b.size())); }

// Builds the 8-byte ICMP header (code 0, sequence number 1, id high byte first) and the payload.
// The checksum is taken while its own field is still zero and then copied in as it stands in
// memory, with no byte swap.
bytes icmp_echo(uint8_t type, uint16_t id, const bytes& payload) {
    bytes m{type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
    m.insert(m.end(), payload.begin(), payload.end());
    uint16_t s = sum16(m);
    memcpy(&m[2], &s, 2);
    return m;
}
}  // namespace

// The queue is a function-local static, built at its first use, so the wrapped functions and the
// fixture share one queue whatever the order of static initialisation.
std::deque<usb_task*>& tasks() {
    static std::deque<usb_task*> q;
    return q;
}

uint32_t crc32_le_bits(const uint8_t* p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) {
            // Each byte enters low bit first and the register shifts right, so the next bit of the
            // remainder is always the lowest one.
            bool bit = ((p[i] >> b) & 1) ^ (crc & 1);
            crc >>= 1;
            if (bit) crc ^= 0xedb88320u;
        }
    return crc;
}

// The data bits are still taken low bit first, only the register runs the other way. For the same
// bytes the result is that of crc32_le_bits with its 32 bits mirrored.
uint32_t crc32_be_bits(const uint8_t* p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) {
            bool bit = ((p[i] >> b) & 1) ^ (crc >> 31);
            crc <<= 1;
            if (bit) crc ^= 0x04c11db7u;
        }
    return crc;
}

bytes arp_request_for_us() {
    ethertest::arp_fields a{ARPOP_REQUEST, peer_mac, peer_ip, {}, our_ip};
    return ethertest::frame(ethertest::broadcast, peer_mac, ETHERTYPE_ARP, ethertest::arp_bytes(a));
}

bytes echo_request(const mac& to, uint16_t id, const bytes& payload) {
    inettest::dgram d;
    d.src = peer_ip;
    d.dst = our_ip;
    d.p = IPPROTO_ICMP;
    d.payload = icmp_echo(ICMP_ECHO, id, payload);
    return ethertest::frame(to, peer_mac, ETHERTYPE_IP, inettest::dgram_bytes(d));
}

bool is_echo_reply(const bytes& f, const mac& from, uint16_t id, const bytes& payload) {
    // The length test comes first because the address and header reads below rely on it; 14, 20
    // and 8 are the Ethernet, smallest IP and ICMP headers.
    if (f.size() < 14 + 20 + 8 + payload.size() || ethertest::eth_type(f) != ETHERTYPE_IP) return false;
    if (ethertest::eth_dst(f) != peer_mac || ethertest::eth_src(f) != from) return false;
    const uint8_t* ip = f.data() + 14;
    size_t hl = (ip[0] & 0xf) * 4u;
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    if (src != our_ip || dst != peer_ip || ip[9] != IPPROTO_ICMP) return false;
    // Summing a header together with its own checksum field gives 0 when it is intact; the ICMP
    // check below works the same way.
    if (in_cksum_buf(ip, static_cast<uint32_t>(hl)) != 0) return false;
    // The end of the message comes from the IP total length, not the frame size, so Ethernet
    // padding is left out. With an empty payload the total is 28, while a frame padded to 60 bytes
    // carries 46 after its Ethernet header.
    size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    bytes icmp(ip + hl, ip + total);
    return sum16(icmp) == 0 && icmp[0] == ICMP_ECHOREPLY && (icmp[4] << 8 | icmp[5]) == id &&
           bytes(icmp.begin() + 8, icmp.end()) == payload;
}

// The length includes the 14-byte Ethernet header, so len must be at least 14. Payload bytes wrap
// at 256: seed 250 gives 250 to 255, then 0.
bytes test_frame(const mac& to, int len, uint8_t seed) {
    bytes payload(static_cast<size_t>(len - 14));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(seed + i);
    return ethertest::frame(to, peer_mac, 0x88b5, payload);
}

void usbe_fixture::SetUp() {
    ether_fixture::SetUp();
    // The kernel map outlives a single test, so it is set up only by the first one that needs it.
    if (kmem_map == nullptr) kmem_map_init();
    device_list.init();
    cfg = memhc_config{};
    miitest::delay_reset();                // busy waits are counted by the MII support
    tasks().clear();
    // Taken after the rest of the setup, so that console() starts with what the test itself
    // prints.
    console_start_ = hosted::console_text().size();
}

// Has to run before attach, which autoconfigures from these rows and finds the driver's cfdriver
// in row 4.
void usbe_fixture::use_driver(const cfattach* ca, cfdriver* cd) {
    core_rows(config_table, {cd, &urlphy_cd, &ukphy_cd});
    config_table[4] = {ca, cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
    config_table[5] = {&urlphy_ca, &urlphy_cd, 0, FSTATE_STAR, phy_locs, 0, at_driver, phy_names};
    config_table[6] = {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, phy_locs, 0, at_driver, phy_names};
    config_table[7] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
}

device* usbe_fixture::attach(std::shared_ptr<model> dev) {
    // The attach runs outside any process and cannot sleep; while cold is set, the waits of the
    // enumeration are busy ones.
    cold = 1;
    cfg.root.plug(1, std::move(dev));
    memhc_next = &cfg;
    hcdev = config_root_found("memhc", nullptr);
    cold = 0;
    EXPECT_NE(hcdev, nullptr);
    if (hcdev == nullptr) return nullptr;
    hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
    // The controller exists only from here on, so the enumeration above ran in its initial mode,
    // and the pumped mode applies to what the test starts afterwards.
    hc->mode = completion::pumped;
    hc->control_inline = true;
    cfdriver* cd = config_table[4].cf_driver;
    drv = cd->cd_ndevs > 0 ? static_cast<device*>(cd->cd_devs[0]) : nullptr;
    ifp = drv != nullptr ? ifunit(drv->dev_name) : nullptr;
    // Without an interface the result is null even when the driver's device attached; drv then
    // still points at it.
    return ifp != nullptr ? drv : nullptr;
}

// Each turn runs the body until it sleeps, lets the bus complete what it can, and runs the body
// again so that a completion wakes it before the clock moves. Only a sleep that the bus did not
// end sees a tick, which is what lets timeouts expire.
bool usbe_fixture::in_process(const std::function<void()>& body, int max_ticks) {
    bool done = false;
    hosted::fiber_id f = hosted::fiber_spawn(90, [&] {
        body();
        done = true;
    });
    for (int i = 0; i < max_ticks; ++i) {
        hosted::fibers_run();
        if (done || hosted::fiber_state_of(f) == hosted::fiber_state::done) return done;
        // There is no controller before attach or after detach_all, and then only the clock can
        // end a sleep.
        if (hc != nullptr) hc->feed();
        hosted::fibers_run();
        if (done) return true;
        hosted::clock_tick(1);
    }
    return done;
}

int usbe_fixture::run_tasks() {
    int n = 0;
    // The limit of 50 ends the loop for a task that keeps queueing itself.
    while (!tasks().empty() && n < 50) {
        usb_task* t = tasks().front();
        tasks().pop_front();
        // Cleared before the call, not after: a task that queues itself again while running would
        // otherwise be ignored by the wrapped usb_add_task.
        t->onqueue = 0;
        EXPECT_TRUE(in_process([t] { t->fun(t->arg); })) << "a task did not end";
        ++n;
    }
    return n;
}

int usbe_fixture::ioctl(uint32_t cmd, void* data) {
    // Starts at -1 so that a body that never ran to its end is not taken for success.
    int error = -1;
    EXPECT_TRUE(in_process([&] { error = ifp->if_ioctl(ifp, cmd, data); })) << "the ioctl did not end";
    return error;
}

// Changes the interface's own flags first and then tells the driver, which therefore finds the new
// state in ifp when its ioctl runs. A bit given in both arguments ends up clear.
int usbe_fixture::set_flags(uint16_t set, uint16_t clear) {
    if_flags_set(ifp, set);
    if_flags_clear(ifp, clear);
    ifreq ifr{};
    strlcpy(ifr.ifr_name, ifp->if_xname, sizeof ifr.ifr_name);
    ifr.ifru_flags = static_cast<int16_t>(if_flags_of(ifp));
    return ioctl(SIOCSIFFLAGS, &ifr);
}

int usbe_fixture::set_mtu(int mtu) {
    ifreq ifr{};
    ifr.ifru_metric = mtu;
    return ioctl(SIOCSIFMTU, &ifr);
}

int usbe_fixture::multi(uint32_t cmd, const mac& lo) {
    ifreq ifr{};
    ifr.ifru_addr.sa_len = sizeof(sockaddr);
    // AF_UNSPEC marks sa_data as a plain Ethernet address, so the 6 bytes are used as they are and
    // not mapped from an IP group.
    ifr.ifru_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifru_addr.sa_data, lo.data(), 6);
    return ioctl(cmd, &ifr);
}

int usbe_fixture::multi_range() {
    ifreq ifr{};
    // The zero Internet address stands for all IP groups at once, which becomes the Ethernet range
    // 01:00:5e:00:00:00 to 01:00:5e:7f:ff:ff.
    sockaddr_in any = inettest::sa_in(0);
    memcpy(&ifr.ifru_addr, &any, sizeof(sockaddr));
    return ioctl(SIOCADDMULTI, &ifr);
}

int usbe_fixture::set_address() {
    in_aliasreq r{};
    strlcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
    r.ifra_addr = inettest::sa_in(our_ip);
    // Address 0 is there for the family and length of the mask; in_len2mask then fills in the 24
    // bits.
    r.ifra_mask = inettest::sa_in(0);
    in_len2mask(&r.ifra_mask.sin_addr, 24);
    int error = -1;
    EXPECT_TRUE(in_process([&] {
        spl_guard s(IPL_SOFTNET);
        error = in_control(nullptr, SIOCAIFADDR, &r, ifp, curproc);
    }));
    return error;
}

// The order matters: the address starts the driver, the second of clock lets its tick queue the
// task, and the task has to run before output is expected to move. A failed ASSERT leaves only
// this function, so the calling test goes on.
void usbe_fixture::bring_up() {
    ASSERT_EQ(set_address(), 0);
    ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    hosted::clock_tick(hz);
    run_tasks();
    feed();
    softnet();
    feed();
}

void usbe_fixture::send(const bytes& f) {
    mbuf* m = nettest::make_chain({static_cast<int>(f.size())}, true);
    m_copyback(m, 0, static_cast<int>(f.size()), f.data());
    spl_guard s(IPL_NET);
    // The frame goes straight onto the send queue, past the Ethernet output routine, so it must
    // already carry its header. If the driver is busy it simply waits there.
    IF_ENQUEUE(&ifp->if_snd, m);
    ifp->if_start(ifp);
}

// The first feed delivers the frame, softnet lets the stack answer, and the second feed carries
// the answer out. ARP goes first because its request also teaches the stack the peer's address;
// the echo reply can then leave at once and be the second frame sent.
void usbe_fixture::expect_arp_and_echo(wire w, int payload_len) {
    w.sent.clear();
    w.in.push_back(arp_request_for_us());
    feed();
    softnet();
    feed();
    ASSERT_EQ(w.sent.size(), 1u);
    ethertest::arp_fields a;
    ASSERT_TRUE(ethertest::parse_arp(w.sent[0], &a));
    EXPECT_EQ(a.op, ARPOP_REPLY);
    EXPECT_EQ(a.sha, w.station);
    EXPECT_EQ(a.tpa, peer_ip);
    const bytes payload = nettest::pattern(payload_len, 9);
    w.in.push_back(echo_request(w.station, 0x4242, payload));
    feed();
    softnet();
    feed();
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_TRUE(is_echo_reply(w.sent[1], w.station, 0x4242, payload));
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
}

void usbe_fixture::expect_failed_send_stops(const std::string& line, int pipes) {
    // Counted before the failure, since other pipes on the bus stay open and only the difference
    // belongs to the driver.
    int before = hc->pipes_live;
    hc->fail_start = 1;
    send(test_frame(peer_mac, 100));
    EXPECT_THAT(console(), ::testing::HasSubstr(line));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_NE(ifp->if_snd.ifq_head, nullptr) << "the frame stays queued";
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "the stop waits for the task thread";
    // Checked before run_tasks, so the flags seen above are those left by the send itself and not
    // by the stop.
    ASSERT_EQ(tasks().size(), 1u);
    EXPECT_EQ(run_tasks(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE));
    EXPECT_EQ(hc->pipes_live, before - pipes);
}

void usbe_fixture::expect_failed_opens_start_clean(wire w, const std::vector<std::string>& lines) {
    // These are baselines, not zero, because the bus already holds pipes and transfers of its own
    // before the interface comes up.
    const int pipes = hc->pipes_live, xfers = hc->xfers_live;
    const size_t live = nettest::live_count();
    for (size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE(lines[n]);
        // Twice: an init after a failed one must fail the same clean way.
        for (int round = 0; round < 2; ++round) {
            // The count starts at 1 and 0 turns the failure off: with three lines, opens 1, 2 and
            // 3 fail in turn, each in two rounds, which makes six failed inits.
            hc->fail_open_pipe = static_cast<int>(n) + 1;
            // Moves the start of console() so that a message from an earlier round cannot satisfy
            // this one.
            console_start_ = hosted::console_text().size();
            (void)set_flags(IFF_UP, 0);
            EXPECT_THAT(console(), ::testing::HasSubstr(lines[n]));
            EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
            EXPECT_EQ(hc->pipes_live, pipes) << "every pipe the init opened is closed";
            EXPECT_EQ(hc->xfers_live, xfers) << "every transfer the init made is freed";
            EXPECT_EQ(nettest::live_count(), live) << "the receive cluster is freed";
            hc->fail_open_pipe = 0;
            (void)set_flags(0, IFF_UP);
        }
    }
    bring_up();
    expect_arp_and_echo(w, 64);
}

void usbe_fixture::expect_watchdog_recovers(wire w, int seconds) {
    w.sent.clear();
    w.m.modes[w.ep_tx] = ep_mode::never;
    send(test_frame(peer_mac, 100, 1));
    // The first frame occupies the transmitter for good, so this one stays in the send queue and
    // shows later whether output resumes.
    send(test_frame(peer_mac, 100, 2));
    EXPECT_EQ(ifp->if_timer, seconds);
    int starts = hc->starts, aborts = hc->aborts;
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    // The interface timer is driven by hand, one call for each second, without moving the clock.
    for (int i = 0; i < seconds; ++i) if_slowtimo(nullptr);
    // Each if_slowtimo call arms its own callout again; left armed, it could fire during the clock
    // ticks of run_tasks and count the timer down once more.
    callout_stop(&if_slowtimo_ch);
    EXPECT_THAT(console(), ::testing::HasSubstr(std::string(ifp->if_xname) + ": watchdog timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 1);
    EXPECT_EQ(hc->starts, starts) << "nothing is resubmitted while the transfer is queued";
    // The endpoint answers again before the task runs, so the frame sent after the abort can
    // complete.
    w.m.modes.erase(w.ep_tx);
    hc->abort_needs_process = true;        // the abort runs in the task thread
    EXPECT_EQ(run_tasks(), 1);
    EXPECT_EQ(hc->aborts, aborts + 1);
    for (int i = 0; i < 3; ++i) feed();
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0], test_frame(peer_mac, 100, 2)) << "the next frame went; the stuck one was dropped";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 0);
}

// Uses two bare fibers instead of in_process, which would feed the bus and tick the clock until
// the body ended. Here both have to be caught asleep: first the task in its request, then the
// detach waiting for it.
void usbe_fixture::expect_detach_waits_for(usb_task* tick, const int* refs, int want) {
    hc->control_inline = false;            // the task's first request waits for the soft interrupt
    hosted::fiber_id task = hosted::fiber_spawn(91, [tick] { tick->fun(tick->arg); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(task), hosted::fiber_state::sleeping);
    EXPECT_EQ(*refs, want);
    ASSERT_EQ(hc->done.size(), 1u);
    usb_xfer* held = hc->done.front();     // held back; the hub's requests answer at once again
    hc->done.pop_front();
    hc->control_inline = true;
    // Copied now because drv and ifp point at memory that the detach gives back.
    device* dev = drv;
    std::string name = ifp->if_xname;
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bool detached = false;
    hosted::fiber_id det = hosted::fiber_spawn(92, [&] {
        bus->needs_explore = 1;
        usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
        detached = true;
    });
    hosted::fibers_run();
    ASSERT_FALSE(detached);
    EXPECT_EQ(hosted::fiber_channel(det), static_cast<const volatile void*>(dev)) << "waiting for the task";
    // Only with this completion back in the queue can the task finish, drop its reference and wake
    // the detach.
    hc->done.push_back(held);
    hc->pump();                            // the task's request completes
    hosted::fibers_run();
    EXPECT_TRUE(detached);
    EXPECT_EQ(hosted::fiber_state_of(task), hosted::fiber_state::done);
    EXPECT_THAT(console(), ::testing::Not(::testing::HasSubstr("didn't detach")));
    EXPECT_EQ(ifunit(name.c_str()), nullptr);
    // Cleared so that detach_all does not purge addresses from an interface that is gone.
    drv = nullptr;
    ifp = nullptr;
}

void usbe_fixture::expect_unplug_clean(wire w) {
    w.m.modes[w.ep_tx] = ep_mode::never;
    send(test_frame(peer_mac, 200));
    std::string name = ifp->if_xname;
    unplug();
    EXPECT_THAT(console(), ::testing::HasSubstr(name + ": at uhub0 port 1 (addr 2) disconnected\n"));
    EXPECT_EQ(ifunit(name.c_str()), nullptr);
    EXPECT_TRUE(tasks().empty());
}

void usbe_fixture::unplug() {
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    EXPECT_TRUE(in_process([bus] {
        // Set by hand in place of the hub's own change report, so that usb_discover explores at
        // once.
        bus->needs_explore = 1;
        usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    }));
    // Looked up again rather than assumed gone; the interface lies inside the driver's record, so
    // ifp must not outlive it.
    cfdriver* cd = config_table[4].cf_driver;
    drv = cd->cd_ndevs > 0 ? static_cast<device*>(cd->cd_devs[0]) : nullptr;
    if (drv == nullptr) ifp = nullptr;
}

// Works from the top down: addresses while the interface exists, then the bus with its devices,
// then the leak counts, and last the controller that holds those counts. A second call returns at
// once, so a test may call it before TearDown does.
void usbe_fixture::detach_all() {
    if (hcdev == nullptr) return;
    if (ifp != nullptr) {
        ifnet* i = ifp;
        EXPECT_TRUE(in_process([i] {
            spl_guard s(IPL_SOFTNET);
            in_purgeif(i);
        }));
    }
    usb_bus* bus = &hc->sc->sc_bus;
    if (bus->usbctl != nullptr) {
        device* usbctl = bus->usbctl;
        EXPECT_TRUE(in_process([usbctl] { EXPECT_EQ(config_detach(usbctl, DETACH_FORCE), 0); }));
        bus->usbctl = nullptr;
    }
    EXPECT_EQ(hc->xfers_live, 0) << "transfer records left";
    EXPECT_EQ(hc->pipes_live, 0) << "pipes left";
    EXPECT_EQ(config_detach(hcdev, DETACH_FORCE), 0);
    hcdev = nullptr;
    hc = nullptr;
    drv = nullptr;
    ifp = nullptr;
}

void usbe_fixture::TearDown() {
    // Comes before the base class's teardown, whose leak checks should see what is left after the
    // driver has gone.
    detach_all();
    EXPECT_TRUE(tasks().empty()) << "a task is still queued for a gone device";
    tasks().clear();
    ether_fixture::TearDown();
}

int usbe_fixture::lines_with(const std::string& part) const {
    int n = 0;
    std::string text = console();
    // Counts occurrences, not lines: a text found twice in one line adds 2, and overlapping
    // matches count too, because the search resumes one character further on.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace usbetest
