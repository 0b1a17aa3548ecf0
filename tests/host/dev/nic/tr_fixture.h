// The tr driver's test fixture: the Token-Ring adapter model of tr_model.h behind its ISA
// front end, the window and the shared RAM as port models, and the helpers that attach, open
// and feed it. One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/ep_model.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/tr_model.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include "bus/isa/isapnpvar.h"
#include "core/hooks.h"
#include "core/lib/libkern.h"
#include "core/kern_clock.h"
#include "core/malloc.h"
#include "dev/nic/tropicvar.h"
#include "net/if.h"
#include "net/if_token.h"
#include "net/mbuf.h"

// attach() puts this initial value back before each probe, so nothing an earlier attach left in it
// reaches the next one.
cfdriver tr_cd = {nullptr, "tr", DV_IFNET, 0};

// The __real_ names are what the linker's --wrap option gives the functions it wraps. The rest of
// each name is already mangled, so extern "C" keeps the compiler from mangling it again, and the
// parameter types have to agree with the mangled ones by hand.
extern "C" int __real__Z14i386_memio_mapjjjiPj(bus_space_tag, bus_addr_t, bus_size_t, int, bus_space_handle*);
extern "C" void __real__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t);

namespace trtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nictest::ether;

constexpr uint8_t station_addr[6] = {0x10, 0x00, 0x5a, 0x12, 0x34, 0x56};

void record_input(ifnet*, mbuf* m) { ether().input.push_back(m); }

// A test describes the card with make(), runs the driver's probe with attach() and brings the
// interface up with open(). make() has to come first, because the probe reads the ports that the
// board claims there. sc and ifp stay null until an attach has produced an interface, which is how
// the helpers and TearDown() tell a failed attach from a good one.
class tr_test : public nictest::nic_fixture {
protected:
    tr_test() : nic_fixture({&tr_isa_ca, &tr_cd, 0xa20, 4, nullptr, tr_int, tr_start, nullptr}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        hosted::fibers_reset();
        // These driver globals outlive a test. The loop takes the list head afresh each time and
        // unlinks an entry before freeing it, since unlinking still uses the entry.
        trtcm_ncards = 0;
        for (elink_bus_list* l : {&trtcm_buses, &elink_reset_buses})
            while (elink_done_bus* e = l->first) {
                elink_bus_list::remove(e);
                free(e, M_DEVBUF);
            }
        sc = nullptr;
        maps.clear();
        // The window and the shared RAM are port models: mapped at their ports.
        nictest::bar().map = [this](bus_space_tag t, bus_addr_t a, bus_size_t size, bus_space_handle* h) {
            // Addresses below 0x80000 are ordinary I/O ports here and go to the unwrapped
            // function; higher ones must be exactly the window or the shared RAM, in full size, or
            // the mapping is refused with 1.
            if (a < 0x80000) return __real__Z14i386_memio_mapjjjiPj(t, a, size, 0, h);
            EXPECT_EQ(t, I386_BUS_SPACE_IO) << "the tests hand the driver the port space as memory";
            if (a == mmio_addr() && size == 8192 && !mmio_fails) *h = TR_MODEL_MMIO;
            else if (a == sram_addr && size == board.sram_size && !sram_fails) *h = TR_MODEL_SRAM;
            else return 1;
            // Counts live mappings for each handle; the unmap hook takes one off again, and
            // mapped() adds them up.
            ++maps[*h];
            return 0;
        };
        nictest::bar().unmap = [this](bus_space_tag t, bus_space_handle h, bus_size_t size) {
            if (h == TR_MODEL_MMIO || h == TR_MODEL_SRAM) --maps[h];
            else __real__Z16i386_memio_unmapjjj(t, h, size);
        };
    }
    void TearDown() override {
        if (sc != nullptr) {
            // The queue and both callouts go first, at network level, so that no timer can fire on
            // the interface while it is taken apart.
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
            callout_stop(&sc->sc_reopen_ch);
            callout_stop(&sc->sc_reinit_ch);
        }
        hosted::intr_reset();
        hosted::fibers_reset();
        if (sc != nullptr && sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
        // Skipped when a test has already detached the interface.
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) {
            token_ifdetach(ifp);
            if_detach(ifp);
        }
        nic_fixture::TearDown();
        // Still reads the softc after the base TearDown(), so that call must leave its memory
        // allocated.
        if (sc != nullptr) ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
        sc = nullptr;
        ifp = nullptr;
    }
    // The low two switch bits are not part of the address: 0x99 gives 0x98 * 0x800 = 0x4c000, plus
    // 0x80000 = 0xcc000.
    uint32_t mmio_addr() const { return 0x80000 + (board.switches & 0xfcu) * 0x800; }

    // A board answering at 0xa20: PROM, address, types, and the row's shared RAM.
    void make(uint32_t size = 16384, uint8_t init_status = 0, uint8_t type = 0x0d) {
        // The size and the PROM bytes are set before board.attach(), which sizes the RAM and
        // derives its size code from them.
        board.sram_size = size;
        board.init_status = init_status;
        board.set_id();
        board.set_address(station_addr);
        board.window[0x1fa0] = type;
        board.window[0x1fa2] = 0x0d;
        board.window[0x1fb6] = 0x0e;
        board.window[0x1fb8] = 0x0e;
        board.window[0x1fba] = 0x0e;
        board.attach();
    }
    device* attach(int port = 0xa20, int iomem = 0xd8000, int irq = LOC_ANY, int unit = 0) {
        tr_cd = {nullptr, "tr", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        locs_[0] = port;
        locs_[2] = iomem;
        locs_[4] = irq;
        // With LOC_ANY the shared RAM stays where sram_addr already puts it.
        if (iomem != LOC_ANY) sram_addr = static_cast<uint32_t>(iomem);
        row = {&tr_isa_ca, &tr_cd, static_cast<int16_t>(unit), FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        // Passing the port space as the memory tag turns the driver's window and RAM accesses into
        // port accesses, which the board model can watch.
        a.ia.ia_memt = I386_BUS_SPACE_IO;
        device* d = nictest::isa_probe_attach(&row, a);
        // A device may come back without an interface; sc then stays null although the device is
        // returned.
        if (d != nullptr && ifunit(d->dev_name) != nullptr) {
            sc = reinterpret_cast<tr_softc*>(d);
            ifp = tr_ifp(sc);
            intr_arg = sc;
            ifp->if_input = record_input;
        }
        return d;
    }
    // Opened as an ifconfig up would, from a process that sleeps until the answer.
    void open() {
        ASSERT_NE(sc, nullptr);
        // The ioctl sleeps until the adapter answers, so it runs in a fiber: the first run stops
        // in "trsleep", then each interrupt lets it go one step further. Three rounds are the
        // limit, so a driver that never wakes fails the assertion below instead of looping.
        auto f = hosted::fiber_spawn(10, [this] {
            if_flags_set(ifp, IFF_UP);
            ifreq ifr{};
            EXPECT_EQ(tr_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
        });
        hosted::fibers_run();
        EXPECT_EQ(hosted::fiber_wmesg(f), "trsleep");
        for (int i = 0; i < 3 && hosted::fiber_state_of(f) != hosted::fiber_state::done; ++i) {
            intr();
            hosted::fibers_run();
        }
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
        ASSERT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
        // Later console checks see only what is printed after the open.
        hosted::console_clear();
    }
    // Queued and started as the interface layer does.
    void send_tr(mbuf* m) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
        ifp->if_start(ifp);
    }
    int mapped() const {
        int n = 0;
        for (auto& [h, c] : maps) n += c;
        return n;
    }
    // For use after an attach() that was refused.
    void expect_clean_failure(const char* line) {
        EXPECT_THAT(hosted::console_text(), HasSubstr(line));
        EXPECT_EQ(sc, nullptr);
        EXPECT_EQ(ifunit("tr0"), nullptr);
        EXPECT_EQ(mapped(), 0) << "the windows are given back";
        EXPECT_EQ(nictest::isa_intr_on(3).fun, nullptr) << "no interrupt";
    }
    static mbuf* frame_mbuf(const std::vector<uint8_t>& f) {
        // The chain already has the frame's length, so the copy only replaces its contents.
        mbuf* m = nettest::make_chain({static_cast<int>(f.size())}, true);
        m_copyback(m, 0, static_cast<int>(f.size()), f.data());
        return m;
    }
    // A token-ring frame: AC, FC, destination, source, then `len` - 14 bytes counting up.
    static std::vector<uint8_t> tr_frame(int len, uint8_t src0 = 0x10, uint8_t rcf = 0) {
        // len must be at least 9, as f[8] is written without a check. Byte i holds i * 7 + 1
        // modulo 256, so f[15] is 106. The top bit of src0 marks a source-routed frame, whose
        // routing field then starts with rcf at f[14].
        std::vector<uint8_t> f(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
        f[0] = 0x10;
        f[1] = 0x40;
        f[8] = src0;
        if (len > 14) f[14] = rcf;
        return f;
    }

    tr_adapter board;
    tr_softc* sc = nullptr;
    uint32_t sram_addr = 0xd8000;
    bool mmio_fails = false, sram_fails = false;
    std::map<bus_space_handle, int> maps;
    // Members rather than locals, because row points into locs_.
    cfdata row{};
    int locs_[ISACF_NLOCS] = {0xa20, 0, 0xd8000, 0, LOC_ANY, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace trtest
