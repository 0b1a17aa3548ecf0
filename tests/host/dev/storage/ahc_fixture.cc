// The ahc test world of ahc_fixture.h.
#include "tests/host/dev/storage/ahc_fixture.h"

#include "tests/host/support/pit_model.h"

#include <new>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/ahc_isa.h"
#include "dev/storage/ahc_pci.h"

namespace ahctest {
// The counter is a function-local static handed out by reference, so the wrapped mapping routines
// and the tests share one value that SetUp can zero.
int& window_maps() {
    static int n = 0;
    return n;
}
bool& bar_map_fails() {
    static bool fails = false;
    return fails;
}
uint32_t& bar_handle() {
    static uint32_t h = 0;
    return h;
}
}  // namespace ahctest

namespace {
uint64_t delay_usec = 0;
void noop_attach(device*, device*, void*) {}
int noop_match(device*, cfdata*, void*) { return 1; }
constexpr int16_t none[] = {-1};
// Parents are named by row index in config_table and the list ends at -1, so the SCSI bus can
// attach below rows 0, 2 and 3.
constexpr int16_t at_root[] = {0, 2, 3, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
// The size makes autoconf allocate a whole ahc_softc for this row, while the empty attach leaves
// the chip alone until the fixture drives it.
constinit const cfattach ahct_ca = {sizeof(ahc_softc), noop_match, noop_attach, nullptr, nullptr};

// A program of every shape the loader must handle, small: a kept stretch, a dropped one,
// a jump, and the last word.
constexpr uint32_t test_words[] = {0x08066aff, 0x00686a08, 0x0804027f, 0x08005832, 0x0c7e90ff};
constexpr ahc_patch test_patches[] = {{ahc_patch_never, ahc_patch_pack(2, 1, 1)}};
}  // namespace

cfdriver ahct_cd = {nullptr, "ahc", DV_DULL, 0};
cfdriver ahcp_cd = {nullptr, "ahcp", DV_DULL, 0};
cfdriver ahci_cd = {nullptr, "ahci", DV_DULL, 0};
// Row order matters: at_root, config_root_table and SetUp all refer to rows by position. The null
// row ends the table.
cfdata config_table[] = {
    {&ahct_ca, &ahct_cd, 0, FSTATE_STAR, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_root, channel_locnames},
    {&ahc_pci_ca, &ahcp_cd, 0, FSTATE_STAR, any_loc, 0, none, no_names},
    {&ahc_isa_ca, &ahci_cd, 0, FSTATE_STAR, any_loc, 0, none, no_names},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, 2, 3, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}
// The linker's wrap option sends calls to delay(unsigned) here under the mangled name. Time is
// added up rather than spent, so bounded waits finish at once and tests can still check their
// length.
extern "C" void __wrap__Z5delayj(uint32_t usec) { delay_usec += usec; }
// Port windows map to their own addresses (the ISA front end's slots).
extern "C" int __wrap__Z14i386_memio_mapjjjiPj(bus_space_tag t, bus_addr_t addr, bus_size_t, int, bus_space_handle* h) {
    EXPECT_EQ(t, I386_BUS_SPACE_IO);
    *h = addr;
    ++ahctest::window_maps();
    return 0;
}
// Each unmap takes back one map, so a balanced attach and detach brings the count back to where it
// began.
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t) { --ahctest::window_maps(); }
// The I/O base-address register maps to the model's window.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    // A forced failure returns before any output is written, so the caller's tag and handle stay
    // as they were.
    if (ahctest::bar_map_fails()) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = ahctest::bar_handle();
    if (basep) *basep = ahctest::bar_handle();
    if (sizep) *sizep = 0x100;
    return 0;
}

namespace ahctest {

const ahc_program test_program = {test_words, 5, test_patches, 1};
uint64_t& delayed_usec() { return delay_usec; }

// The block came from the aligned operator new in make(), so it must be released with the same
// 4096 alignment. A null block is harmless here.
request::~request() { ::operator delete(block, std::align_val_t(4096)); }

void ahc_fixture::SetUp() {
    // The kernel memory map outlives a single test, so it is built only once per process.
    if (kmem_map == nullptr) kmem_map_init();
    hosted::ports_reset();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    cold = 0;
    boot_flags = 0;
    delay_usec = 0;
    // Dropping the units of the previous case lets numbering start again at 0, which the tests
    // need when they match "ahc0:" in console text.
    for (cfdriver* cd : {&ahct_cd, &ahcp_cd, &ahci_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    config_table[0].cf_fstate = FSTATE_STAR;
    ahc_seqprog = &test_program;
    bar_map_fails() = false;
    window_maps() = 0;
    bar_handle() = chip.base;
    sc = nullptr;
    ih = nullptr;
    // Tests that change the model's power-on values afterwards call chip.attach() again.
    chip.attach();
}

void ahc_fixture::TearDown() {
    {
        // The timers are embedded in the requests, so they must be stopped before requests.clear()
        // destroys them.
        spl_guard s(IPL_BIO);
        for (request& r : requests) callout_stop(&r.xs.timer);
    }
    if (ih != nullptr) intr_disestablish(nullptr, static_cast<intr_handler*>(ih));
    ih = nullptr;
    requests.clear();
    // Each unit leaves its channel before it is freed, so the channel keeps no pointer to released
    // memory.
    for (scsipi_periph* p : periphs) {
        scsipi_remove_periph(p->channel, p);
        scsipi_free_periph(p);
    }
    periphs.clear();
    ahc_seqprog = &ahc_shipped_program;
    interrupt_config_queue.init();
    config_pending = 0;
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

ahc_softc* ahc_fixture::make_softc() {
    cold = 1;
    device* d = config_root_found("ahc", nullptr);
    cold = 0;
    sc = reinterpret_cast<ahc_softc*>(d);
    return sc;
}

// A record made earlier by make_softc is reused. The result is -1 if ahc_alloc fails, otherwise
// whatever ahc_reset returns.
int ahc_fixture::alloc(const board& b) {
    if (sc == nullptr) make_softc();
    if (ahc_alloc(sc, chip.base, I386_BUS_SPACE_IO, &dma.tag, b.chip, b.features, b.flags) != 0) return -1;
    sc->channel = 'A';
    sc->channel_b = 'B';
    (void)ahc_pause(sc);
    return ahc_reset(sc);
}

// init_result is written only once ahc_init has run; when alloc fails, the text comes back early
// and init_result keeps its earlier value.
std::string ahc_fixture::bring_up(const board& b) {
    size_t start = mark();
    if (alloc(b) != 0) return console_since(start);
    if (b.establish) ih = isa_intr_establish(nullptr, chip.irq, IST_LEVEL, IPL_BIO, ahc_intr, sc);
    // As the PCI front end does for a chip no BIOS set up: defaults, termination on.
    if (b.defaults) sc->flags |= AHC_USEDEFAULTS | AHC_TERM_ENB_A;
    // This id need not survive: with defaults on, a board asking for 3 comes out of ahc_init as 7.
    sc->our_id = b.our_id;
    cold = 1;
    init_result = ahc_init(sc);
    // Channels are attached only after a successful init, so sc_child stays null when ahc_init
    // fails.
    if (init_result == 0) (void)ahc_attach(sc);
    cold = 0;
    return console_since(start);
}

scsipi_periph* ahc_fixture::periph(int target, int lun, bool twin_b) {
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = twin_b ? &sc->sc_channel_b : &sc->sc_channel;
    p->target = target;
    p->lun = lun;
    p->openings = 16;
    p->version = 2;
    scsipi_insert_periph(p->channel, p);
    periphs.push_back(p);
    return p;
}

request& ahc_fixture::make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset) {
    // A deque keeps references to its elements valid as it grows at the end, so requests returned
    // earlier stay usable.
    request& r = requests.emplace_back();
    // Room for a page before the data and at least one after it, rounded up to whole pages. With
    // offset 0x100 and len 36 the sum is 12579, which gives 12288; the data then runs from 4352 to
    // 4388.
    r.block_len = (offset + len + 2 * 4096 + 4095) & ~size_t(4095);
    r.block = static_cast<uint8_t*>(::operator new(r.block_len, std::align_val_t(4096)));
    // Bytes that no transfer touches keep reading 0xee, including those around the data.
    memset(r.block, 0xee, r.block_len);
    r.data = r.block + 4096 + offset;
    r.len = len;
    scsipi_xfer& xs = r.xs;
    callout_init(&xs.timer);
    xs.periph = p;
    xs.control = flags;
    xs.timeout = 1000;
    xs.cmd = xs.cmd_store;
    xs.cmd_len = static_cast<int>(cdb.size());
    memcpy(xs.cmd_store, cdb.data(), std::min(cdb.size(), sizeof xs.cmd_store));
    // A transfer without data passes a null pointer, although r.data still points into the block.
    xs.data = len != 0 ? r.data : nullptr;
    xs.data_len = static_cast<int>(len);
    return r;
}

void ahc_fixture::submit(request& r) {
    scsipi_periph* p = r.xs.periph;
    // The transfer is counted as sent and one adapter opening is taken before the request call, so
    // the core sees it as already outstanding.
    ++p->sent;
    --sc->sc_adapter.openings;
    sc->sc_adapter.request(p->channel, REQ_RUN_XFER, &r.xs);
}

}  // namespace ahctest
