// The LANCE driver's PCI front end over the LANCE model: match against pcn, attach lines and
// what attach sets up, its failures, and media changes through BCR2 and BCR9.
#include "tests/host/dev/nic/lance_pci_fixture.h"

#include "arch/i386/intr.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/if_pcnvar.h"
#include "net/if.h"

namespace lancetest {
namespace {

using ::testing::HasSubstr;
using le_pci_attach_path = le_pci_fixture;

// Both drivers know the PCnet-PCI; pcn's answer is the higher, so pcn takes the chip when
// both are configured.
TEST(le_pci_match, answers_below_pcn_for_the_pcnet_and_nothing_for_others) {
    struct {
        uint16_t vendor, product;
        int le, pcn;
    } cases[] = {
        {0x1022, 0x2000, 1, 10},
        {0x1022, 0x2001, 0, 0},
        {0x8086, 0x2000, 0, 0},
    };
    for (auto& c : cases) {
        pci_attach_args pa{};
        pa.pa_id = c.vendor | uint32_t(c.product) << 16;
        EXPECT_EQ(le_pci_match(nullptr, nullptr, &pa), c.le) << c.vendor << ":" << c.product;
        EXPECT_EQ(pcn_match(nullptr, nullptr, &pa), c.pcn) << c.vendor << ":" << c.product;
    }
}

TEST_F(le_pci_attach_path, prints_its_lines_and_sets_up_the_chip) {
    chip.prom[0] = 0x52;
    attach();
    EXPECT_EQ(hosted::console_text(), "le0 (root): PCnet-PCI Ethernet\n"
                                      "le0: address 52:54:00:12:34:56\n"
                                      "le0: 8 receive buffers, 2 transmit buffers\n"
                                      "le0: interrupting at irq 11\n");
    // The 32-bit formats are chosen before the chip is first initialized.
    ASSERT_FALSE(chip.bcr_writes.empty());
    EXPECT_EQ(chip.bcr_writes.back(), std::make_pair(uint16_t(LE_BCR20), uint16_t(2)));
    EXPECT_TRUE(chip.wide);
    EXPECT_TRUE(chip.inits.empty());
    EXPECT_EQ(chip.csr[LE_CSR0], LE_C0_STOP) << "attach leaves the chip stopped";
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, sc);
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8822);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_NE(sc->sc_sh, nullptr);
    EXPECT_EQ(sc->sc_memsize, LE_PCI_MEMSIZE);
    EXPECT_EQ(sc->sc_conf3, 0);
    EXPECT_EQ(dma.maps_live, 1);
    EXPECT_EQ(dma.loads_live, 1);
    // Six media, automatic selection the default.
    int n = 0;
    for (ifmedia_entry* e = sc->sc_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e))
        EXPECT_EQ(e->ifm_media, le_pci_media[n++]);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(lesc->sc_currentmedia, IFM_ETHER | IFM_AUTO);
}

TEST_F(le_pci_attach_path, a_failed_step_prints_its_line_and_leaves_nothing) {
    const nictest::dma_failure cases[] = {
        {"allocate", &nictest::dma_model::fail_alloc, 1, "le0: couldn't allocate memory for card\n"},
        {"map", &nictest::dma_model::fail_map, 1, "le0: couldn't map memory for card\n"},
        {"create", &nictest::dma_model::fail_create, 1, "le0: couldn't create DMA map\n"},
        {"load", &nictest::dma_model::fail_load, 1, "le0: coundn't load DMA map\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        dma.*c.counter = c.n;
        attach();
        EXPECT_EQ(hosted::console_text(), std::string("le0 (root): PCnet-PCI Ethernet\n") + c.message);
        expect_attach_undone("le0");
        sc = nullptr;                      // nothing of it for the fixture to release
        next_case();
    }
    nictest::bar().fails = true;
    attach();
    EXPECT_EQ(hosted::console_text(), "le0 (root): PCnet-PCI Ethernet\nle0: can't map I/O space\n");
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(ifunit("le0"), nullptr);
    sc = nullptr;
}

// Once the interface exists it stays, without its interrupt.
TEST_F(le_pci_attach_path, no_interrupt_pin_leaves_the_interface_without_interrupt) {
    make_function(0x2000, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1022);
    pa.pa_intrpin = 0;
    device* d = attach_root("le");
    ASSERT_NE(d, nullptr);
    lesc = reinterpret_cast<le_pci_softc*>(d);
    sc = &lesc->sc_am79900;
    ifp = lance_ifp(sc);
    EXPECT_THAT(hosted::console_text(), HasSubstr("le0: 8 receive buffers, 2 transmit buffers\n"
                                                  "le0: couldn't map interrupt\n"));
    EXPECT_EQ(ifunit("le0"), ifp);
    EXPECT_EQ(line_handlers[board_irq], nullptr);
}

// Media words through SIOCSIFMEDIA: a port change initializes the chip again with the init
// block's port choice and turns automatic selection off; automatic selection and full
// duplex are BCR bits.
TEST_F(le_pci_attach_path, media_changes_program_the_port_and_duplex_bits) {
    struct {
        const char* name;
        std::vector<uint32_t> words;       // selected in order; the last one is checked
        int inits;                         // inits the last selection made
        uint16_t mode;                     // the last init block's mode
        uint16_t bcr2, bcr9;
    } cases[] = {
        {"10baseT-FDX from auto", {IFM_10_T | IFM_FDX}, 2, LE_MODE_PORTSEL_10T, 0, LE_B9_FDEN},
        {"10base5-FDX from auto", {IFM_10_5 | IFM_FDX}, 2, 0, 0, LE_B9_FDEN | LE_B9_AUIFD},
        {"10baseT-FDX after 10base5-FDX keeps the AUI bit", {IFM_10_5 | IFM_FDX, IFM_10_T | IFM_FDX}, 2,
         LE_MODE_PORTSEL_10T, 0, LE_B9_FDEN | LE_B9_AUIFD},
        {"auto again after 10baseT", {IFM_10_T, IFM_AUTO}, 0, LE_MODE_PORTSEL_10T, LE_B2_ASEL, 0},
        {"half duplex again", {IFM_10_5 | IFM_FDX, IFM_10_5}, 0, 0, 0, LE_B9_AUIFD},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        chip.bcr[LE_BCR2] = LE_B2_ASEL;    // the chip's own choice after reset
        chip.bcr[LE_BCR9] = 0;
        size_t inits = 0;
        for (uint32_t w : c.words) {
            inits = chip.inits.size();
            ifreq ifr{};
            uint32_t word = IFM_ETHER | w;
            memcpy(reinterpret_cast<uint8_t*>(&ifr) + 16, &word, sizeof word);
            ASSERT_EQ(lance_ioctl(ifp, SIOCSIFMEDIA, &ifr), 0);
        }
        EXPECT_EQ(chip.inits.size() - inits, size_t(c.inits));
        EXPECT_EQ(chip.init().mode, c.mode);
        EXPECT_EQ(chip.bcr[LE_BCR2], c.bcr2);
        EXPECT_EQ(chip.bcr[LE_BCR9], c.bcr9);
        EXPECT_EQ(lesc->sc_currentmedia, IFM_ETHER | c.words.back());
        EXPECT_TRUE(chip.running());
        next_case();
    }
}

}  // namespace
}  // namespace lancetest
