// Network drivers under a hostile chip. The first byte picks the driver; the driver is
// attached to its chip model and brought up, and then the input decides, operation by
// operation, what the driver is asked to do (interrupt, start with a chain of mbufs of odd
// lengths, watchdog, down and up, multicast filter changes, reinit) and what the chip does
// meanwhile (any register read answered by the input, descriptors, rings and status words
// in the chip's DMA memory overwritten). The fixture then stops the interface and releases
// what attach made; its leak check of mbufs and clusters must pass.
#include "tests/fuzz/fuzz_support.h"

#ifdef NIC_FUZZ_ISA
#include "tests/host/dev/nic/cs_fixture.h"
#include "tests/host/dev/nic/dp8390_fixture.h"
#include "tests/host/dev/nic/ep_fixture.h"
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

// The driver's fixture, run by hand rather than by GoogleTest.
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
};

template <class F>
void nic_run<F>::run(FuzzedDataProvider& in, const char* name) {
    this->SetUp();
    count_maps(this->dma.tag);
    fuzz::check_fixture(name);
    bool up = bring_up_board();
    fuzz::check_fixture(name);
    if (up) {
        fuzz::port_answers answers(in);
        for (int n = 0; n < 48 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded(name, [&] { op(in); })) break;
    }
    hosted::console_clear();
    // The groups the input added are the fixture's (host memory): they leave before the
    // interface does.
    if (this->ifp != nullptr) nictest::free_groups(reinterpret_cast<ethercom*>(this->ifp));
    fuzz::guarded(name, [&] { this->TearDown(); });
    fuzz::free_devices();
    // The fixture releases a driver without detaching it: the DMA memory it kept is given
    // back here (the DMA model allocates every block on 8 KB), so that a long run does not
    // grow without end.
    for (auto [start, size] : this->dma.blocks) ::operator delete(reinterpret_cast<void*>(start), std::align_val_t(8192));
    this->dma.blocks.clear();
    for (bus_dmamap_t map : live_maps) ::operator delete(map);
    live_maps.clear();
    fuzz::check_fixture(name);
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
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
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
        if_flags_clear(this->ifp, IFF_UP);
        ioctl(SIOCSIFFLAGS);
        if_flags_set(this->ifp, IFF_UP);
        ioctl(SIOCSIFFLAGS);
        break;
    }
    case 7: {                              // a group joined: a single address or a range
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
        nictest::free_groups(reinterpret_cast<ethercom*>(this->ifp));
        if_flags_clear(this->ifp, IFF_PROMISC);
        ioctl(SIOCDELMULTI);
        break;
    }
    case 9:
        this->init();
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
    mbuf* m = nictest::nic_fixture::packet(lens, in.ConsumeIntegral<uint8_t>());
    ifnet* ifp = this->ifp;
    if (ifp->if_snd.ifq_len >= ifp->if_snd.ifq_maxlen) {
        m_freem(m);
        this->start();
        return;
    }
    this->send(m);
}

// The chip writes what it likes into the DMA memory it shares with the driver.
template <class F>
void nic_run<F>::scribble(FuzzedDataProvider& in) {
    auto& blocks = this->dma.blocks;
    if (blocks.empty()) return;
    auto [start, size] = blocks[in.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
    if (size == 0) return;
    uint32_t off = in.ConsumeIntegralInRange<uint32_t>(0, size - 1);
    size_t len = std::min<size_t>(in.ConsumeIntegralInRange<size_t>(1, 16), size - off);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(len);
    memcpy(reinterpret_cast<void*>(start + off), bytes.data(), bytes.size());
}

template <class F>
void nic_run<F>::ioctl(uint32_t cmd) {
    nictest::ether().ioctl_result = ENETRESET;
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
#ifdef NIC_FUZZ_ISA
// The ISA boards, each attached and brought up by its fixture's helpers.
template <int I>
struct dp8390_board : dp8390test::dp8390_fixture {
    void attach_running() {
        static constexpr board boards[] = {board::ne2000, board::ne1000, board::we16, board::we8, board::ec16};
        attach_board(boards[I]);
        up();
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
const driver_row drivers[] = {
    {"ne2000", run_driver<dp8390_board<0>>},
    {"ne1000", run_driver<dp8390_board<1>>},
    {"we16", run_driver<dp8390_board<2>>},
    {"we8", run_driver<dp8390_board<3>>},
    {"ec16", run_driver<dp8390_board<4>>},
    {"ep", run_driver<ep_board>},
    {"cs", run_driver<cs_board>},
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
