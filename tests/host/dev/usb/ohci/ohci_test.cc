// The OHCI controller's set-up: revision check, firmware take-over, reset, the schedule
// skeleton and frame timing the controller is given, the root ports, power events, the
// descriptor pools with their hash, and the bus methods' transfer records.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include <set>

#include "core/hooks.h"
#include "dev/usb/usb_mem.h"

namespace ohcitest {
namespace {

using ohci_init_test = ohci_test;

template <class T>
T* at(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

TEST_F(ohci_init_test, programs_the_frame_interval_and_the_schedule) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci0: OHCI version 1.0\n"));
    EXPECT_EQ(sc->sc_bus.usbrev, USBREV_1_0);
    // Interval 11999: largest data packet 10104, periodic start 10799, the toggle flipped.
    EXPECT_EQ(hc.fm_interval, OHCI_FIT | (10104u << 16) | 11999u);
    EXPECT_EQ(hc.periodic_start, 10799u);
    EXPECT_EQ((hc.control & OHCI_HCFS_MASK), OHCI_HCFS_OPERATIONAL);
    EXPECT_EQ(hc.control & 0xff, 0xbfu);
    EXPECT_EQ(hc.ier, OHCI_MIE | 0x5bu);
    EXPECT_EQ(hc.hcca, usb_dmaaddr(&sc->sc_hccadma));
    EXPECT_EQ(hc.hcca % 256, 0u);
    EXPECT_EQ(hc.ctrl_head, sc->sc_ctrl_head->physaddr);
    EXPECT_EQ(hc.bulk_head, sc->sc_bulk_head->physaddr);
    // Power came on with over-current protection off, then descriptor A as it was.
    EXPECT_EQ(hc.rh_status & OHCI_LPSC, OHCI_LPSC);
    EXPECT_EQ(hc.desca & OHCI_NOCP, 0u);
    EXPECT_EQ(hc.write_count(OHCI_RH_DESCRIPTOR_A, (3 | OHCI_PSM | (50u << 24)) | OHCI_NOCP), 1);
    EXPECT_EQ(sc->sc_noport, 3);
}

TEST_F(ohci_init_test, interrupt_table_and_tree) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    auto* hcca = at<ohci_hcca>(hc.hcca);
    // Entry i points at the leaf 31 + (i with its five bits reversed).
    EXPECT_EQ(hcca->hcca_interrupt_table[1], sc->sc_eds[47]->physaddr);
    EXPECT_EQ(hcca->hcca_interrupt_table[16], sc->sc_eds[32]->physaddr);
    EXPECT_EQ(hcca->hcca_interrupt_table[0], sc->sc_eds[31]->physaddr);
    EXPECT_EQ(hcca->hcca_interrupt_table[31], sc->sc_eds[62]->physaddr);
    std::set<uint32_t> leaves(std::begin(hcca->hcca_interrupt_table), std::end(hcca->hcca_interrupt_table));
    EXPECT_EQ(leaves.size(), 32u);
    // Every node runs into its parent, the root into the isochronous head; all skipped.
    for (int i = 0; i < OHCI_NO_EDS; ++i) {
        ohci_soft_ed* parent = i == 0 ? sc->sc_isoc_head : sc->sc_eds[(i - 1) / 2];
        EXPECT_EQ(sc->sc_eds[i]->ed.ed_nexted, parent->physaddr) << i;
        EXPECT_EQ(sc->sc_eds[i]->next, parent) << i;
        EXPECT_TRUE(sc->sc_eds[i]->ed.ed_flags & OHCI_ED_SKIP) << i;
    }
    for (ohci_soft_ed* h : {sc->sc_ctrl_head, sc->sc_bulk_head, sc->sc_isoc_head}) {
        EXPECT_EQ(h->ed.ed_flags, OHCI_ED_SKIP);
        EXPECT_EQ(h->physaddr % 16, 0u);
    }
    // A frame through the empty schedule walks the tree to its end without running anything.
    run(40);
    EXPECT_TRUE(hc.packets.empty());
}

struct takeover_case {
    const char* name;
    bool owned;
    int release_ms;                        // -1: never
    bool message;
};
constexpr takeover_case takeover_cases[] = {
    {"no firmware", false, 0, false},
    {"firmware lets go within 100 ms", true, 40, false},
    {"firmware never answers", true, -1, true},
};

TEST_F(ohci_init_test, firmware_takeover) {
    for (const auto& c : takeover_cases) {
        SetUp();
        hc.firmware_owned = c.owned;
        hc.firmware_ms = c.release_ms;
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(console_since_setup().find("ohci0: SMM does not respond, resetting\n") != std::string::npos,
                  c.message)
            << c.name;
        EXPECT_EQ(hc.write_count(OHCI_COMMAND_STATUS, OHCI_OCR), c.owned ? 1 : 0) << c.name;
        if (c.owned && c.release_ms > 0) {
            EXPECT_LT(svc().delay_ms, 100u + 100u + 100u) << c.name;
        }
        TearDown();
    }
}

TEST_F(ohci_init_test, refusals) {
    // Another revision.
    hc.revision = 0x11;
    EXPECT_EQ(init(), USBD_INVAL);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci0: OHCI version 1.1\nohci0: unsupported OHCI revision\n"));
    EXPECT_EQ(sc->sc_bus.usbrev, USBREV_UNKNOWN);
    TearDown();

    // A reset that never ends: the skeleton goes back, nothing is registered.
    SetUp();
    hc.reset_reads = -1;
    int eds_before = free_eds();
    EXPECT_EQ(init(), USBD_IOERROR);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci0: reset timeout\n"));
    EXPECT_EQ(sc->sc_hcca, nullptr);
    EXPECT_EQ(sc->sc_eds[0], nullptr);
    EXPECT_EQ(sc->sc_powerhook, nullptr);
    EXPECT_GE(free_eds(), eds_before + OHCI_NO_EDS + 3);
}

TEST_F(ohci_init_test, port_count_is_capped) {
    hc.desca = 0xff | OHCI_NPS;
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(sc->sc_noport, OHCI_MAX_PORTS);
}

TEST_F(ohci_init_test, suspend_and_resume) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    uint32_t ctl = hc.control;
    hc.writes.clear();
    powerhooks_run(PWR_SUSPEND);
    EXPECT_EQ(hc.control, (ctl & ~OHCI_HCFS_MASK) | OHCI_HCFS_SUSPEND);
    EXPECT_EQ(sc->sc_control, ctl & ~OHCI_HCFS_MASK);
    EXPECT_EQ(sc->sc_bus.use_polling, 0);
    // Standby while suspended keeps what the first event saved.
    powerhooks_run(PWR_STANDBY);
    EXPECT_EQ(sc->sc_control, ctl & ~OHCI_HCFS_MASK);

    hc.hcca = hc.ctrl_head = hc.bulk_head = 0;   // lost over the suspend
    hc.ier = 0;
    hc.writes.clear();
    powerhooks_run(PWR_RESUME);
    EXPECT_EQ(hc.hcca, usb_dmaaddr(&sc->sc_hccadma));
    EXPECT_EQ(hc.ctrl_head, sc->sc_ctrl_head->physaddr);
    EXPECT_EQ(hc.bulk_head, sc->sc_bulk_head->physaddr);
    EXPECT_EQ(hc.ier, OHCI_MIE | 0x5bu);
    ASSERT_GE(hc.write_count(OHCI_CONTROL, (ctl & ~OHCI_HCFS_MASK) | OHCI_HCFS_RESUME), 1);
    EXPECT_EQ(hc.control, ctl);
    EXPECT_EQ(sc->sc_control, 0u);
    EXPECT_EQ(sc->sc_intre, 0u);

    // Shutdown leaves the controller in reset.
    shutdownhooks_run();
    EXPECT_EQ(hc.control & OHCI_HCFS_MASK, OHCI_HCFS_RESET);
}

TEST_F(ohci_init_test, pools_and_hash) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    spl_guard s(IPL_USB);
    // The general pool grows by 128 descriptors at a time, each found by its address.
    std::vector<ohci_soft_td*> tds;
    for (int i = 0; i < 130; ++i) tds.push_back(ohci_alloc_std(sc));
    EXPECT_EQ(sc->sc_ntds, 256);
    std::set<uint32_t> addrs;
    for (ohci_soft_td* t : tds) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->physaddr % 16, 0u);
        EXPECT_EQ(t->td.td_flags | t->td.td_cbp | t->td.td_nexttd | t->td.td_be, 0u);
        EXPECT_EQ(ohci_hash_find_td(sc, t->physaddr), t);
        addrs.insert(t->physaddr);
    }
    EXPECT_EQ(addrs.size(), tds.size());
    // Freed ones leave the hash and come back first.
    ohci_free_std(sc, tds[5]);
    EXPECT_EQ(ohci_hash_find_td(sc, tds[5]->physaddr), nullptr);
    EXPECT_EQ(ohci_alloc_std(sc), tds[5]);
    for (ohci_soft_td* t : tds) ohci_free_std(sc, t);
    EXPECT_EQ(free_tds(), 256);

    // Isochronous descriptors: 32-aligned, their own hash, 64 to a block.
    ohci_soft_itd* i1 = ohci_alloc_sitd(sc);
    ASSERT_NE(i1, nullptr);
    EXPECT_EQ(i1->physaddr % 32, 0u);
    EXPECT_EQ(sc->sc_nitds, 64);
    EXPECT_EQ(ohci_hash_find_itd(sc, i1->physaddr), i1);
    EXPECT_EQ(ohci_hash_find_td(sc, i1->physaddr), nullptr);
    ohci_free_sitd(sc, i1);
    EXPECT_EQ(ohci_hash_find_itd(sc, i1->physaddr), nullptr);

    // No DMA memory: none, and the pool as it was.
    while (sc->sc_freeeds != nullptr) (void)ohci_alloc_sed(sc);
    dma.fail_alloc = 1;
    EXPECT_EQ(ohci_alloc_sed(sc), nullptr);
}

TEST_F(ohci_init_test, transfer_records_are_recycled_zeroed) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    usb_xfer* a = sc->sc_bus.methods->allocx(&sc->sc_bus);
    ASSERT_NE(a, nullptr);
    a->actlen = 7;
    a->hcpriv = a;
    sc->sc_bus.methods->freex(&sc->sc_bus, a);
    usb_xfer* b = sc->sc_bus.methods->allocx(&sc->sc_bus);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->actlen, 0u);
    EXPECT_EQ(b->hcpriv, nullptr);
    EXPECT_FALSE(usb_xfer_queue::linked(b));
}

}  // namespace
}  // namespace ohcitest
