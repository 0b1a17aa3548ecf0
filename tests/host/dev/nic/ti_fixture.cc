// The attached ti of ti_fixture.h.
#include "tests/host/dev/nic/ti_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Attaches a ti to the board model and, for attach_running, brings it up on the synthetic
// firmware. The firmware table is global, so SetUp saves its entries and TearDown puts them back.
// Bringing the interface up takes two steps: the flags ioctl starts the model's processor, which
// queues event 1, and a call of the interrupt routine lets the driver handle it.
cfdriver ti_cd = {nullptr, "ti", DV_IFNET, 0};

namespace titest {

namespace {
void ti_start_hook(ifnet* ifp) { ti_start(ifp); }
// Reports success whatever happened, so a test has to look at IFF_RUNNING or the model to learn
// whether the chip came up.
int ti_init_hook(ifnet* ifp) {
    ti_init(static_cast<ti_softc*>(ifp->if_softc));
    return 0;
}
void ti_stop_hook(ifnet* ifp, int) { ti_stop(static_cast<ti_softc*>(ifp->if_softc)); }
}  // namespace

synthetic_firmware::synthetic_firmware(uint32_t text_len) {
    text.resize(text_len);
    // The first word is 0x14131211 in memory order, nonzero as the model requires before it
    // starts.
    for (uint32_t i = 0; i < text_len; ++i) text[i] = static_cast<uint8_t>(0x11 + i);
    rodata = {1, 2, 3, 4, 5, 6, 7, 8};
    data = {9, 10, 11, 12};
    // The image points into the three vectors, so they must not be resized after this.
    image = {.text = {TI_FIRMWARE_START, text_len, text.data()},
             .rodata = {0x16d80, 8, rodata.data()},
             .data = {0x15c80, 4, data.data()},
             .sbss = {0x17010, 64, nullptr},
             .bss = {0x16f40, 32, nullptr},
             .start = TI_FIRMWARE_START};
}

ti_fixture::ti_fixture()
    : nic_fixture({&ti_ca, &ti_cd, ti_model::base, ti_model::span, ti_init_hook, ti_intr, ti_start_hook,
                   ti_stop_hook}) {}

void ti_fixture::SetUp() {
    nic_fixture::SetUp();
    chip = ti_model{};
    for (int i = 0; i < 6; ++i) chip.eeprom[0x8e + i] = board_address[i];
    if (!chip_attached) chip.attach();
    chip_attached = true;
    for (int i = 0; i < 3; ++i) saved_fw[i] = ti_firmware[i];
}

void ti_fixture::TearDown() {
    // Without sc_rdata the ring cleanup below is skipped and just the handlers and the interface
    // are released.
    if (sc != nullptr && sc->sc_rdata == nullptr) {
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    } else if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) {
            spl_guard s(IPL_NET);
            ti_stop(sc);
        }
        // The groups go first, so that programming the multicast list afterwards finds none to
        // add.
        nictest::free_groups(&sc->sc_ethercom);
        {
            spl_guard s(IPL_NET);
            ti_mcast_program(sc);          // frees the programmed list
        }
        release(sc->sc_ih, sc->sc_sdhook, ifp);
        ti_std_ring_free(sc);
        ti_jumbo_ring_free(sc);
        ti_mini_ring_free(sc);
        ti_send_ring_free(sc);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_ifmedia, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
    for (int i = 0; i < 3; ++i) ti_firmware[i] = saved_fw[i];
}

void ti_fixture::attach(const ti_board& b) {
    chip.generation = b.generation;
    // Has to be set before attach_root, because the driver maps its registers while attaching.
    if (!b.linear) nictest::bar().fail_first = 1;
    make_function(b.product, 1, -1, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, b.vendor);
    device* d = attach_root("ti");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<ti_softc*>(d);
    ifp = ti_ifp(sc);
    intr_arg = sc;
}

void ti_fixture::attach_running(const ti_board& b) {
    // Indexed by generation, so the entry must match the one the model reports.
    ti_firmware[b.generation] = &fw.image;
    attach(b);
    ioctl_up();
    ASSERT_TRUE(chip.running) << "the firmware did not start";
    intr();                                // event 1
    ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    hosted::console_clear();
}

void ti_fixture::ioctl_up() {
    if_flags_set(ifp, IFF_UP);
    ifreq ifr{};
    EXPECT_EQ(ti_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
}

}  // namespace titest
