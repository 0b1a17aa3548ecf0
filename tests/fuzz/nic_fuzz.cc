// Network drivers under a hostile chip. The first byte picks the driver; the driver is
// attached to its chip model and brought up, and then the input decides, operation by
// operation, what the driver is asked to do (interrupt, start with a chain of mbufs of odd
// lengths, watchdog, down and up, multicast filter changes, reinit) and what the chip does
// meanwhile (any register read answered by the input, descriptors, rings and status words
// in the chip's DMA memory or the board's shared memory overwritten). The fixture then
// stops the interface and releases what attach made; its leak check of mbufs and clusters
// must pass.
//
// One source, four programs: the PCI boards (nic_fuzz), the ISA boards over the ISA world of
// isa_fixture.h (nic_isa_fuzz), the LANCE ISA boards over their own ISA world
// (nic_lance_isa_fuzz), and the wireless, token-ring and FDDI adapters (nic_media_fuzz).
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#if defined(NIC_FUZZ_ISA)
#include "tests/host/dev/nic/cs_fixture.h"
#include "tests/host/dev/nic/dp8390_fixture.h"
#include "tests/host/dev/nic/eg_fixture.h"
#include "tests/host/dev/nic/el_fixture.h"
#include "tests/host/dev/nic/ep_fixture.h"
#include "tests/host/dev/nic/ie_fixture.h"
#include "tests/host/dev/nic/iy_fixture.h"
#include "tests/host/dev/nic/lemac_fixture.h"
#include "tests/host/dev/nic/mb86960_fixture.h"
#include "tests/host/dev/nic/sm_fixture.h"
#elif defined(NIC_FUZZ_LANCE_ISA)
#include "tests/host/dev/nic/lance_isa_fixture.h"
#include "dev/nic/if_depcareg.h"
#elif defined(NIC_FUZZ_MEDIA)
#include "tests/host/dev/nic/an_fixture.h"
#include "tests/host/dev/nic/fpa_fixture.h"
#include "tests/host/dev/nic/tr_fixture.h"
#include "tests/host/dev/nic/wi_fixture.h"
#else
#include "tests/host/dev/nic/epic_fixture.h"
#include "tests/host/dev/nic/ex_fixture.h"
#include "tests/host/dev/nic/fxp_fixture.h"
#include "tests/host/dev/nic/lance_pci_fixture.h"
#include "tests/host/dev/nic/pcn_fixture.h"
#include "tests/host/dev/nic/rtk_fixture.h"
#include "tests/host/dev/nic/sf_fixture.h"
#include "tests/host/dev/nic/sip_fixture.h"
#include "tests/host/dev/nic/ste_fixture.h"
#include "tests/host/dev/nic/stge_fixture.h"
#include "tests/host/dev/nic/ti_fixture.h"
#include "tests/host/dev/nic/tl_fixture.h"
#include "tests/host/dev/nic/tlp_fixture.h"
#include "tests/host/dev/nic/vr_fixture.h"
#include "tests/host/dev/nic/wm_fixture.h"
#endif

#include <memory>
#include <set>
#include <new>

#include "core/kern_clock.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_var.h"
#include "sys/errno.h"

namespace {

// The maps a driver created and did not destroy: the fixtures release a driver without
// detaching it, and the maps it keeps are freed here after each input.
std::set<bus_dmamap_t> live_maps;
decltype(bus_dma_tag::dmamap_create) model_create;
decltype(bus_dma_tag::dmamap_destroy) model_destroy;
int counted_create(bus_dma_tag* t, uint32_t size, int nsegs, uint32_t maxsegsz, uint32_t boundary, int flags,
                   bus_dmamap_t* mapp) {
    int error = model_create(t, size, nsegs, maxsegsz, boundary, flags, mapp);
    if (error == 0) live_maps.insert(*mapp);
    return error;
}
void counted_destroy(bus_dma_tag* t, bus_dmamap_t map) {
    live_maps.erase(map);
    model_destroy(t, map);
}
void count_maps(bus_dma_tag& tag) {
    model_create = tag.dmamap_create;
    model_destroy = tag.dmamap_destroy;
    tag.dmamap_create = counted_create;
    tag.dmamap_destroy = counted_destroy;
}

// Memory the chip shares with the driver: its DMA blocks, and the board's own memory where a
// board has some (the fixture wrapper's board_memory adds it).
struct region {
    uint8_t* start;
    size_t size;
};

// The driver's fixture, run by hand rather than by GoogleTest. A board wrapper may replace
// what an operation does where the fixture's generic step does not fit the driver:
// fuzz_updown (down and up again), fuzz_reinit, fuzz_send (a frame of these lengths),
// `fuzz_ether = false` for an interface without an Ethernet record (no multicast groups),
// `fuzz_sleeps = true` for a driver whose operations sleep, and fuzz_ops (operations per
// input).
template <class F>
class nic_run final : public F {
public:
    void TestBody() override {}
    void run(FuzzedDataProvider& in, const char* name);

private:
    bool bring_up_board();
    void op(FuzzedDataProvider& in);
    void send_chain(FuzzedDataProvider& in);
    void scribble(FuzzedDataProvider& in);
    void ioctl(uint32_t cmd);
    // Drivers whose operations may sleep (waiting for the card) run them in a process.
    static constexpr bool sleeps() {
        if constexpr (requires { F::fuzz_sleeps; }) return F::fuzz_sleeps;
        return false;
    }
    bool in_process(const char* name, const std::function<void()>& fn);
    // Operations per input: fewer for a board whose every wait on a dead chip runs to its
    // bound, so that one input stays well inside the time limit.
    static constexpr int ops() {
        if constexpr (requires { F::fuzz_ops; }) return F::fuzz_ops;
        return 48;
    }
    static constexpr bool ethernet() {
        if constexpr (requires { F::fuzz_ether; }) return F::fuzz_ether;
        return true;
    }
};

template <class F>
void nic_run<F>::run(FuzzedDataProvider& in, const char* name) {
    this->SetUp();
    if constexpr (sleeps()) hosted::clock_start();   // the ticks that end timed sleeps
    count_maps(this->dma.tag);
    fuzz::check_chip_fixture(name);
    bool up = bring_up_board();
    fuzz::check_chip_fixture(name);
    if (up) {
        fuzz::port_answers answers(in);
        for (int n = 0; n < ops() && in.remaining_bytes() > 0; ++n) {
            if constexpr (sleeps()) {
                if (!in_process(name, [&] { op(in); })) break;
            } else if (!fuzz::guarded(name, [&] { op(in); })) {
                break;
            }
        }
    }
    if constexpr (sleeps()) hosted::fibers_reset();
    hosted::console_clear();
    // What waits on the send queue goes as the interface going down flushes it (the
    // fixtures release a driver without that step).
    if (this->ifp != nullptr) {
        spl_guard s(IPL_NET);
        if_qflush(&this->ifp->if_snd);
    }
    // The groups the input added are the fixture's (host memory): they leave before the
    // interface does.
    if (this->ifp != nullptr && ethernet()) nictest::free_groups(reinterpret_cast<ethercom*>(this->ifp));
    fuzz::guarded(name, [&] { this->TearDown(); });
    fuzz::free_devices();
    // The fixture releases a driver without detaching it: the DMA memory it kept is given
    // back here (the DMA model allocates every block on 8 KB), so that a long run does not
    // grow without end.
    for (auto [start, size] : this->dma.blocks) ::operator delete(reinterpret_cast<void*>(start), std::align_val_t(8192));
    this->dma.blocks.clear();
    for (bus_dmamap_t map : live_maps) ::operator delete(map);
    live_maps.clear();
    fuzz::check_chip_fixture(name);
}

// The operation as a process: while it sleeps the clock ticks (its timeouts and the driver's
// timers run) and the card's interrupt is served. A sleep still going after a minute of
// clock is a wait past its bound.
template <class F>
bool nic_run<F>::in_process(const char* name, const std::function<void()>& fn) {
    bool ok = true;
    hosted::fiber_id f = hosted::fiber_spawn(50, [&] { ok = fuzz::guarded(name, fn); });
    hosted::fibers_run();
    for (int tick = 0; tick < 60 * hz && hosted::fiber_state_of(f) != hosted::fiber_state::done; ++tick) {
        this->intr();
        hosted::clock_tick(1);
        hosted::fibers_run();
    }
    if (hosted::fiber_state_of(f) != hosted::fiber_state::done)
        fuzz::fault(name, "a wait that does not end: " + hosted::fiber_wmesg(f) + " (timeout " +
                              std::to_string(hosted::fiber_timeout_ticks(f)) + " ticks)");
    return ok;
}

// Attached to the model as it answers by itself, and brought up, by the fixture's own helper
// where it has one.
template <class F>
bool nic_run<F>::bring_up_board() {
    bool up = true;
    if constexpr (requires { this->attach_running(); }) {
        this->attach_running();
    } else if constexpr (requires { this->bring_up(); }) {
        this->attach();
        if (this->ifp != nullptr) this->bring_up();
    } else {
        this->attach();
        if (this->ifp != nullptr) {
            if_flags_set(this->ifp, IFF_UP);
            up = this->init() == 0;
        }
    }
    hosted::console_clear();
    return up && this->ifp != nullptr;
}

template <class F>
void nic_run<F>::op(FuzzedDataProvider& in) {
    static const bool trace = getenv("MIRAST_FUZZ_TRACE") != nullptr;
    int pick = in.ConsumeIntegralInRange<int>(0, 9);
    if (trace) fprintf(stderr, "op %d\n", pick);
    switch (pick) {
    case 0:
    case 1:
        this->intr();
        break;
    case 2:
        send_chain(in);
        break;
    case 3:
    case 4:
        scribble(in);
        break;
    case 5:
        if (this->ifp->if_watchdog != nullptr) {
            spl_guard s(IPL_NET);
            this->ifp->if_watchdog(this->ifp);
        }
        break;
    case 6: {                              // down, then up again
        if constexpr (requires { this->fuzz_updown(); }) {
            this->fuzz_updown();
            break;
        }
        if_flags_clear(this->ifp, IFF_UP);
        ioctl(SIOCSIFFLAGS);
        if_flags_set(this->ifp, IFF_UP);
        ioctl(SIOCSIFFLAGS);
        break;
    }
    case 7: {                              // a group joined: a single address or a range
        if (!ethernet()) break;
        auto* ec = reinterpret_cast<ethercom*>(this->ifp);
        uint8_t a = in.ConsumeIntegral<uint8_t>(), b = in.ConsumeIntegral<uint8_t>();
        if (in.ConsumeBool())
            nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, a, b});
        else
            nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, a}, {0x01, 0x00, 0x5e, 0x00, 0x00, b});
        ioctl(SIOCADDMULTI);
        if (in.ConsumeBool()) if_flags_set(this->ifp, IFF_PROMISC);
        break;
    }
    case 8: {                              // the groups left
        if (!ethernet()) break;
        nictest::free_groups(reinterpret_cast<ethercom*>(this->ifp));
        if_flags_clear(this->ifp, IFF_PROMISC);
        ioctl(SIOCDELMULTI);
        break;
    }
    case 9:
        if constexpr (requires { this->fuzz_reinit(); }) this->fuzz_reinit();
        else this->init();
        break;
    }
}

// A frame of 14 to 1514 bytes in up to four mbufs, the Ethernet header in the first.
template <class F>
void nic_run<F>::send_chain(FuzzedDataProvider& in) {
    int total = in.ConsumeIntegralInRange<int>(ETHER_HDR_LEN, ETHER_HDR_LEN + ETHERMTU);
    int parts = in.ConsumeIntegralInRange<int>(1, 4);
    std::vector<int> lens;
    int left = total;
    for (int i = 0; i < parts - 1 && left > 1; ++i) {
        int lo = i == 0 ? ETHER_HDR_LEN : 1;
        if (left - 1 < lo) break;
        int len = in.ConsumeIntegralInRange<int>(lo, left - 1);
        lens.push_back(len);
        left -= len;
    }
    lens.push_back(left);
    uint8_t seed = in.ConsumeIntegral<uint8_t>();
    if constexpr (requires { this->fuzz_send(lens, seed); }) {
        this->fuzz_send(lens, seed);
        return;
    }
    mbuf* m = nictest::nic_fixture::packet(lens, seed);
    ifnet* ifp = this->ifp;
    if (ifp->if_snd.ifq_len >= ifp->if_snd.ifq_maxlen) {
        m_freem(m);
        this->start();
        return;
    }
    this->send(m);
}

// The chip writes what it likes into the memory it shares with the driver: DMA memory, or
// a board's memory (receive ring, descriptors, lengths and indexes).
template <class F>
void nic_run<F>::scribble(FuzzedDataProvider& in) {
    std::vector<region> regions;
    for (auto [start, size] : this->dma.blocks) regions.push_back({reinterpret_cast<uint8_t*>(start), size});
    if constexpr (requires { this->board_memory(regions); }) this->board_memory(regions);
    if (regions.empty()) return;
    auto [start, size] = regions[in.ConsumeIntegralInRange<size_t>(0, regions.size() - 1)];
    if (size == 0) return;
    uint32_t off = in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(size - 1));
    size_t len = std::min<size_t>(in.ConsumeIntegralInRange<size_t>(1, 16), size - off);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(len);
    memcpy(start + off, bytes.data(), bytes.size());
}

// What the Ethernet layer answers a driver that passes a request on: a filter change needs
// the driver's reset; the flags stop or start the interface.
int ether_answer(ifnet* ifp, uint32_t cmd) {
    switch (cmd) {
    case SIOCADDMULTI:
    case SIOCDELMULTI: return ENETRESET;
    case SIOCSIFFLAGS:
        if (!(if_flags_of(ifp) & IFF_UP) && (if_flags_of(ifp) & IFF_RUNNING)) {
            if (ifp->if_stop != nullptr) ifp->if_stop(ifp, 1);
            return 0;
        }
        return (if_flags_of(ifp) & IFF_UP) && ifp->if_init != nullptr ? ifp->if_init(ifp) : 0;
    default: return 0;
    }
}

template <class F>
void nic_run<F>::ioctl(uint32_t cmd) {
    nictest::ether().answer = ether_answer;
    ifreq ifr{};
    spl_guard s(IPL_NET);
    this->ifp->if_ioctl(this->ifp, cmd, &ifr);
}

template <class F>
void run_driver(FuzzedDataProvider& in, const char* name) {
    // A fresh board for every input: the fixture claims its ports when it is made.
    auto f = std::make_unique<nic_run<F>>();
    f->run(in, name);
}

struct driver_row {
    const char* name;
    void (*run)(FuzzedDataProvider&, const char*);
};
#if defined(NIC_FUZZ_ISA)
// The ISA boards, each attached and brought up by its fixture's helpers. The shared-memory
// boards' RAM, every bank of it, is the chip's to overwrite.
template <int I>
struct dp8390_board : dp8390test::dp8390_fixture {
    void attach_running() {
        static constexpr board boards[] = {board::ne2000, board::ne1000, board::we16, board::we8, board::ec16};
        attach_board(boards[I]);
        up();
    }
    void board_memory(std::vector<region>& r) {
        if (we && we->window) r.push_back({&we->window->at(0, 0), we->window->size()});
        if (ec)
            for (int bank = 0; bank < 2; ++bank) r.push_back({&ec->window.at(bank, 0), ec->window.size()});
    }
};
struct ep_board : eptest::ep_fixture {
    void attach_running() {
        attach_3c509();
        up();
    }
};
struct cs_board : cstest::cs_fixture {
    void attach_running() {
        attach_board();
        up();
    }
};
// The 82586 on a 3C507: its 64 KB of board memory in the ISA hole (control block, command
// list, receive frames and buffers) is the chip's to overwrite.
struct ie_board : ietest::ie_test {
    static constexpr int fuzz_ops = 8;
    void attach_running() {
        board(0x300, 0x0b);
        if (attach() != nullptr && sc != nullptr) up();
    }
    void board_memory(std::vector<region>& r) {
        if (!boards.empty() && boards[0]->chip.mem != nullptr) r.push_back({boards[0]->chip.mem, boards[0]->chip.size});
    }
};
// The LEMAC: its pages seen through the 2 KB window.
struct lc_board : lctest::lc_test {
    void attach_running() {
        make("DE205   ", 0x02, 0x0c);
        if (attach() != nullptr && sc != nullptr) up();
    }
    void board_memory(std::vector<region>& r) {
        if (board && board->window) r.push_back({&board->window->at(std::max(board->window->shown(), 0), 0), board->window->size()});
    }
    void fuzz_reinit() {
        spl_guard s(IPL_NET);
        lemac_init(sc);
    }
};
template <mbtest::board_kind K>
struct mb_board : mbtest::mb_test {
    void attach_running() { attach_up(K); }
};
struct iy_board : iytest::iy_test {
    void attach_running() { attach_up(); }
};
struct eg_board : egtest::eg_test {
    void attach_running() {
        if (attach() != nullptr && sc != nullptr) up();
    }
};
struct el_board : eltest::el_test {
    void attach_running() { attach_up(); }
};
struct sm_board : smtest::sm_test {
    void attach_running() {
        attach();
        if (sc != nullptr) up();
    }
};
const driver_row drivers[] = {
    {"ne2000", run_driver<dp8390_board<0>>},
    {"ne1000", run_driver<dp8390_board<1>>},
    {"we16", run_driver<dp8390_board<2>>},
    {"we8", run_driver<dp8390_board<3>>},
    {"ec16", run_driver<dp8390_board<4>>},
    {"ep", run_driver<ep_board>},
    {"cs", run_driver<cs_board>},
    {"ef", run_driver<ie_board>},
    {"lc", run_driver<lc_board>},
    {"ate", run_driver<mb_board<mbtest::board_kind::ate>>},
    {"fmv", run_driver<mb_board<mbtest::board_kind::fmv>>},
    {"iy", run_driver<iy_board>},
    {"eg", run_driver<eg_board>},
    {"el", run_driver<el_board>},
    {"sm", run_driver<sm_board>},
};
#elif defined(NIC_FUZZ_LANCE_ISA)
// The LANCE's ISA boards: the NE2100 and the BICC Isolan with their rings in ISA-DMA memory,
// the DEPCA with its rings in the board's memory, seen in the ISA hole or through a window
// on port space (whose reads the input answers too).
template <int I>
struct le_board : lancetest::le_isa_fixture {
    void attach_running() {
        switch (I) {
        case 0: nele_board(ne2100_params); break;
        case 1: nele_board(bicc_params); break;
        case 2: depca_rows(DEPCA_MEMSIZE_32K, false); break;
        case 3: depca_rows(DEPCA_MEMSIZE_64K, false); break;
        case 4: depca_rows(DEPCA_MEMSIZE_32K, true); break;
        }
        le_isa_fixture::attach_running();
    }
    void board_memory(std::vector<region>& r) {
        if (I >= 2) r.push_back({chip.mem(0), board.memory.size()});
        else if (arena.next != 0) r.push_back({lancetest::isa_dma_arena::at(lancetest::isa_dma_arena::bus_base), arena.next});
    }
};
const driver_row drivers[] = {
    {"le_nele", run_driver<le_board<0>>},
    {"le_bicc", run_driver<le_board<1>>},
    {"depca32", run_driver<le_board<2>>},
    {"depca64", run_driver<le_board<3>>},
    {"depca_window", run_driver<le_board<4>>},
};
#elif defined(NIC_FUZZ_MEDIA)
// The wireless cards (wi in its three firmware families, bridged and native; an), the
// token-ring adapter and the FDDI adapter, each attached and brought up by its fixture.
template <witest::family Fam, bool Native>
struct wi_board : witest::wi_fixture {
    static constexpr bool fuzz_sleeps = true;
    void attach_running() {
        if (attach(Fam, Native) != nullptr && ifp != nullptr) up();
    }
};
struct an_board : antest::an_fixture {
    static constexpr bool fuzz_sleeps = true;
    void attach_running() {
        if (attach_pci() != nullptr && ifp != nullptr) {
            up();
            associate();
        }
    }
};
struct tr_board : trtest::tr_test {
    static constexpr bool fuzz_ether = false;
    static constexpr bool fuzz_sleeps = true;
    void attach_running() {
        make();
        if (attach() != nullptr && sc != nullptr) open();
    }
    // Closed and opened again through the interface flags (opening sleeps until the
    // adapter answers); the driver has no init entry of its own.
    void fuzz_updown() {
        if_flags_clear(ifp, IFF_UP);
        ifreq ifr{};
        (void)tr_ioctl(ifp, SIOCSIFFLAGS, &ifr);
        if_flags_set(ifp, IFF_UP);
        (void)tr_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    }
    void fuzz_reinit() { fuzz_updown(); }
    // A token-ring frame (no source route) of the chain's lengths.
    void fuzz_send(const std::vector<int>& lens, uint8_t seed) {
        int total = 0;
        for (int l : lens) total += l;
        std::vector<uint8_t> f = tr_frame(total, 0x10, seed);
        mbuf* m = frame_mbuf(f);
        if (ifp->if_snd.ifq_len >= ifp->if_snd.ifq_maxlen) {
            m_freem(m);
            return;
        }
        send_tr(m);
    }
};
struct fpa_board : pdqtest::fpa_test {
    // The adapter reaches only the DMA memory the driver was given: descriptors the input
    // pointed elsewhere are not followed.
    void attach_running() {
        chip.reachable = [this](uint32_t addr, uint32_t len) {
            for (auto [start, size] : dma.blocks)
                if (addr >= start && uint64_t(addr) + len <= uint64_t(start) + size) return true;
            return false;
        };
        attach_on_ring();
    }
};
const driver_row drivers[] = {
    {"wi_lucent", run_driver<wi_board<witest::family::lucent, false>>},
    {"wi_intersil", run_driver<wi_board<witest::family::intersil, false>>},
    {"wi_symbol", run_driver<wi_board<witest::family::symbol, false>>},
    {"wi_native", run_driver<wi_board<witest::family::intersil, true>>},
    {"an", run_driver<an_board>},
    {"tr", run_driver<tr_board>},
    {"fpa", run_driver<fpa_board>},
};
#else
const driver_row drivers[] = {
    {"rtk", run_driver<rtktest::rtk_fixture>},
    {"epic", run_driver<epictest::epic_fixture>},
    {"ex", run_driver<extest::ex_fixture>},
    {"pcn", run_driver<pcntest::pcn_fixture>},
    {"sf", run_driver<sftest::sf_fixture>},
    {"sip", run_driver<siptest::sip_fixture_t<false>>},
    {"gsip", run_driver<siptest::sip_fixture_t<true>>},
    {"ste", run_driver<stetest::ste_fixture>},
    {"stge", run_driver<stgetest::stge_fixture>},
    {"tl", run_driver<tltest::tl_fixture>},
    {"vr", run_driver<vrtest::vr_fixture>},
    {"le_pci", run_driver<lancetest::le_pci_fixture>},
    {"fxp", run_driver<fxptest::fxp_fixture>},
    {"wm", run_driver<wmtest::wm_fixture>},
    {"ti", run_driver<titest::ti_fixture>},
    {"tlp", run_driver<tlptest::tlp_fixture>},
};
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    const driver_row& d = drivers[data[0] % (sizeof drivers / sizeof drivers[0])];
    d.run(in, d.name);
    return 0;
}
