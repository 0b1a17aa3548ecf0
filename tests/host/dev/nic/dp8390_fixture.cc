// The attached DP8390 drivers of dp8390_fixture.h.
#include "tests/host/dev/nic/dp8390_fixture.h"

#include "tests/host/support/intr_model.h"

#include "net/if.h"
#include "net/if_var.h"

// Puts a driver over a board model and gives the tests the handles to drive both. The attach
// methods build or take a board, point chip at its model, run the driver's attach code and end in
// use(), which fills sc, ifp and intr_arg. Then up() starts the interface, rx() stores a frame in
// the chip and runs the interrupt handler, and ioctl() enters the core directly. A null sc means
// nothing is attached, and TearDown goes by that.
cfdriver ne_cd = {nullptr, "ne", DV_IFNET, 0};
cfdriver we_cd = {nullptr, "we", DV_IFNET, 0};
cfdriver ec_cd = {nullptr, "ec", DV_IFNET, 0};

namespace dp8390test {
namespace {
constexpr uint16_t pci_base = 0x7200;
constexpr int16_t no_parents[] = {-1};
constexpr const char* const isa_names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};

dp8390_softc* core_of(ifnet* ifp) { return static_cast<dp8390_softc*>(ifp->if_softc); }
int core_init(ifnet* ifp) {
    dp8390_init(core_of(ifp));
    return 0;
}
void core_stop(ifnet* ifp, int) {
    dp8390_stop(core_of(ifp));
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}
}  // namespace

dp8390_fixture::dp8390_fixture()
    : nic_fixture({&ne_pci_ca, &ne_cd, pci_base, 32, core_init, dp8390_intr, dp8390_start, core_stop}) {}

// The base set-up comes first, and the ISA reset must precede ports_attach, since it would remove
// those ports again. Hooks placed on shm have to be set after this runs, because shm is cleared
// here.
void dp8390_fixture::SetUp() {
    nic_fixture::SetUp();
    nictest::isa_world_reset();
    // The PCI configuration ports again, which the reset took away.
    hosted::ports_attach(0xcf8, 0xcff, {[this](uint16_t p, int w) { return pci.in(p, w); },
                                        [this](uint16_t p, uint32_t v, int w) { pci.out(p, v, w); }});
    chip = nullptr;
    sc = nullptr;
    shm = {};
    shm_chip = {};
    shm_ram.clear();
    ne.reset();
    we.reset();
    ec.reset();
    row = {};
    shm_attached = false;
}

void dp8390_fixture::TearDown() {
    if (sc != nullptr) {
        spl_guard s(IPL_NET);
        if_qflush(&ifp->if_snd);
        if (if_flags_of(ifp) & IFF_RUNNING) core_stop(ifp, 0);
    }
    hosted::intr_reset();
    // A test may already have detached the interface. Looking the name up and comparing pointers
    // keeps if_detach from running a second time, and the null test comes first because ifp means
    // nothing without sc.
    const bool registered = sc != nullptr && ifunit(ifp->if_xname) == ifp;
    if (registered) if_detach(ifp);
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

// The vector starts at chip address 0, not at mem_start, so a chip address is its index: with
// mem_start 8192 and mem_size 8192 it holds 16384 bytes and page 0x20 begins at index 8192.
// Addresses past the end read 0xff and drop writes.
int dp8390_fixture::attach_shm(int mem_start, int mem_size, int flags) {
    shm_ram.assign(static_cast<size_t>(mem_start + mem_size), 0);
    shm_chip.mem_read = [this](uint32_t a) -> uint8_t { return a < shm_ram.size() ? shm_ram[a] : 0xff; };
    shm_chip.mem_write = [this](uint32_t a, uint8_t v) {
        if (a < shm_ram.size()) shm_ram[a] = v;
    };
    hosted::ports_attach(shm_base, shm_base + 15, dp8390_ports(&shm_chip, shm_base));
    strcpy(shm.sc_dev.dev_name, "dp0");
    shm.sc_dev.dev_flags = DVF_ACTIVE;
    shm.sc_regt = I386_BUS_SPACE_IO;
    shm.sc_regh = shm_base;
    shm.sc_buft = I386_BUS_SPACE_MEM;
    // Driver and chip share these bytes through the vector's own storage, so shm_ram must not be
    // resized while the record is in use.
    shm.sc_bufh = static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(shm_ram.data()));
    for (uint32_t i = 0; i < ED_NREGS; ++i) shm.sc_reg_map[i] = i;
    shm.cr_proto = ED_CR_RD2;
    shm.dcr_reg = ED_DCR_FT1 | ED_DCR_LS;
    shm.mem_start = mem_start;
    shm.mem_size = mem_size;
    shm.sc_flags = flags;
    memcpy(shm.sc_enaddr, board_ea, sizeof board_ea);
    // The record counts as enabled from the start, so the first up() does not call an enable hook.
    shm.sc_enabled = 1;
    if (shm.media_init == nullptr) shm.media_init = dp8390_media_init;
    chip = &shm_chip;
    const int r = dp8390_config(&shm);
    // sc is set even when dp8390_config fails, so callers must check the returned result.
    use(&shm.sc_dev);
    return r;
}

device* dp8390_fixture::attach_isa(const cfattach* ca, cfdriver* cd, int unit, std::initializer_list<int> locs,
                                   int flags) {
    *cd = {nullptr, cd->cd_name, DV_IFNET, 0};
    int i = 0;
    for (int l : locs) locs_[i++] = l;
    // Locators left out become LOC_ANY: {0x280, 0, LOC_ANY, 0, 9} sets the values up to irq and
    // leaves both drq entries open. The list may hold at most ISACF_NLOCS values.
    for (; i < ISACF_NLOCS; ++i) locs_[i] = LOC_ANY;
    row = {ca, cd, static_cast<int16_t>(unit), FSTATE_NOTFOUND, locs_, flags, no_parents, isa_names};
    // The board must exist before this call. If several do, ne wins over we, and we over ec.
    chip = ne ? &ne->chip : we ? &we->chip : ec ? &ec->chip : nullptr;
    nictest::isa_args a(&row);
    device* d = nictest::isa_probe_attach(&row, a);
    use(d);
    return d;
}

device* dp8390_fixture::attach_ne_pci(uint16_t vendor, uint16_t product) {
    // A board the test prepared is kept; otherwise an NE2000 is made at pci_base, the same base
    // the constructor gives the PCI side.
    if (!ne) ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, pci_base);
    ne->attach();
    chip = &ne->chip;
    make_function(product, 0, -1, PCI_FLAGS_IO_ENABLED, vendor);
    device* d = attach_root("ne");
    use(d);
    return d;
}

const char* dp8390_fixture::board_name(board b) {
    switch (b) {
    case board::shm: return "shared memory";
    case board::ne2000: return "NE2000";
    case board::ne1000: return "NE1000";
    case board::we16: return "WD8013EBP";
    case board::we8: return "WD8003E";
    case board::ec16: return "3C503 16-bit";
    case board::ec8: return "3C503 8-bit";
    }
    return "";
}

// A failed ASSERT returns from this helper alone, so a caller that must stop has to check for
// fatal failures itself.
void dp8390_fixture::attach_board(board b) {
    switch (b) {
    case board::shm: ASSERT_EQ(attach_shm(0, 16384), 0); return;
    case board::ne2000:
    case board::ne1000:
        ne = std::make_unique<ne2000_board>(b == board::ne2000 ? ne2000_board::ne2000 : ne2000_board::ne1000);
        ne->attach();
        attach_isa(&ne_isa_ca, &ne_cd, 0, {0x280, 0, LOC_ANY, 0, 9});
        break;
    case board::we16:
    case board::we8:
        if (b == board::we16) we = std::make_unique<we_board>(WE_TYPE_WD8013EBP, true, 16384);
        else we = std::make_unique<we_board>(WE_TYPE_WD8003E, false, 8192);
        we->attach();
        attach_isa(&we_isa_ca, &we_cd, 0, {0x280, 0, 0xd0000, 0, 9});
        break;
    case board::ec16:
    case board::ec8:
        ec = std::make_unique<ec_board>(b == board::ec16);
        ec->attach();
        attach_isa(&ec_ca, &ec_cd, 0, {0x250, 0, 0xd8000, 0, 9});
        break;
    }
    ASSERT_NE(sc, nullptr) << hosted::console_text();
    ASSERT_EQ(sc->sc_flags & DP8390_ATTACHED, DP8390_ATTACHED) << hosted::console_text();
}

void dp8390_fixture::use(device* d) {
    if (d == nullptr) return;
    // The cast relies on the device being at the very start of the driver's record.
    sc = reinterpret_cast<dp8390_softc*>(d);
    ifp = dp8390_ifp(sc);
    intr_arg = sc;
}

void dp8390_fixture::up() {
    // The flag has to be set before the request, which acts on the interface's current flags.
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, nullptr), 0);
    hosted::console_clear();
}

int dp8390_fixture::ioctl(uint32_t cmd, void* data) { return dp8390_ioctl(ifp, cmd, data); }

int dp8390_fixture::rx(const std::vector<uint8_t>& f, uint8_t rsr) {
    EXPECT_TRUE(chip->receive(f, rsr));
    return intr();
}

// 248 bytes plus the 4-byte header and 4-byte CRC fill exactly one page. With a ring from 0x4c to
// 0x80, curr at 0x4d and left 2, 49 frames bring curr to 0x7e. curr wraps before it equals the
// ring's end, so left must be at least 1; the guard of 300 exceeds the longest ring of 256 pages.
void dp8390_fixture::fill_to_end(int left) {
    for (int guard = 0; chip->ring_end() - chip->curr != left && guard < 300; ++guard) {
        ASSERT_TRUE(chip->receive(test_frame(248, static_cast<uint8_t>(guard))));
        ASSERT_EQ(intr(), 1);
    }
    ASSERT_EQ(chip->ring_end() - chip->curr, left);
}

std::vector<int> dp8390_fixture::lengths_up() const {
    std::vector<int> v;
    for (const mbuf* m : ether().input) v.push_back(m->m_pkthdr.len);
    return v;
}

}  // namespace dp8390test
