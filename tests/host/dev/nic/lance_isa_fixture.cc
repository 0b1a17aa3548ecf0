// The ISA world and boards of lance_isa_fixture.h.
#include "tests/host/dev/nic/lance_isa_fixture.h"

#include <new>

#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "bus/isa/isadmavar.h"
#include "dev/nic/if_depcareg.h"
#include "core/malloc.h"
#include "net/if_var.h"
#include "vm/uvm_km.h"

// Builds an ISA machine for the LANCE driver out of static host memory, modelled ports and a
// two-row configuration table. DMA requests go through a tag whose callbacks carve pieces from one
// arena and count what is still live, and the chip model reads the same bytes through their bus
// addresses. A test first describes its board with nele_board or depca_rows, then calls
// probe_and_attach or attach_running, which depend on the table those left. SetUp renews the
// per-test state around a DMA controller state that outlives each test, and TearDown gives back
// what an attached interface or a DEPCA board still holds.
cfdriver le_cd = {nullptr, "le", DV_IFNET, 0};
cfdriver nele_cd = {nullptr, "nele", DV_DULL, 0};
cfdriver bicc_cd = {nullptr, "bicc", DV_DULL, 0};
cfdriver depca_cd = {nullptr, "depca", DV_DULL, 0};

// What the bus-space code reads beside the spaces: the ISA hole is a host buffer here, and
// no page is ever mapped into a kernel map.
namespace {
// Stands for 0xa0000 to 0xfffff, so a board at 0xc8000 has its bytes at offset 0x28000.
alignas(4096) uint8_t isa_hole[0x60000];
}  // namespace
uint32_t isa_hole_va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(isa_hole));
void i386_memio_pte_cache(vaddr_t, bool) {}
vaddr_t uvm_km_valloc(vm_map*, vsize_t) { return 0; }

namespace lancetest {

using nictest::board_address;

namespace {

alignas(4096) uint8_t arena_bytes[isa_dma_arena::size];
// The driver passes back only the tag pointer; the cast recovers the arena because the tag is its
// first member, which the assertion below pins.
isa_dma_arena* arena_of(bus_dma_tag* t) { return reinterpret_cast<isa_dma_arena*>(t); }
static_assert(offsetof(isa_dma_arena, tag) == 0);

// Hands out one segment from the arena's rising offset. Space is never reused: arena_free only
// lowers the live count, so repeated allocate and free cycles still run into ENOMEM until SetUp
// makes a new arena.
int arena_alloc(bus_dma_tag* t, uint32_t size, uint32_t, uint32_t, bus_dma_segment* segs, int, int* rsegs, int) {
    isa_dma_arena* a = arena_of(t);
    // Rounded up to whole pages so that the next allocation starts page aligned: 5000 bytes take
    // 8192. The segment still reports the 5000 asked for.
    uint32_t len = (size + 4095) & ~4095u;
    if (a->next + len > isa_dma_arena::size) return ENOMEM;
    memset(arena_bytes + a->next, 0xa5, len);   // what the driver does not set is not zero
    segs[0] = {isa_dma_arena::bus_base + a->next, size};
    a->next += len;
    *rsegs = 1;
    ++a->mem_live;
    return 0;
}
void arena_free(bus_dma_tag* t, bus_dma_segment*, int) { --arena_of(t)->mem_live; }
int arena_map(bus_dma_tag*, bus_dma_segment* segs, int, uint32_t, void** kvap, int) {
    *kvap = isa_dma_arena::at(segs[0].ds_addr);
    return 0;
}
void arena_unmap(bus_dma_tag*, void*, uint32_t) {}
int arena_create(bus_dma_tag* t, uint32_t size, int, uint32_t, uint32_t, int, bus_dmamap_t* mapp) {
    auto* map = static_cast<bus_dmamap*>(::operator new(sizeof(bus_dmamap)));
    // Zeroing leaves dm_nsegs at 0, which arena_unload takes to mean "not loaded".
    memset(map, 0, sizeof *map);
    map->dm_maxsize = size;
    map->dm_segcnt = 1;
    *mapp = map;
    ++arena_of(t)->maps_live;
    return 0;
}
void arena_destroy(bus_dma_tag* t, bus_dmamap_t map) {
    ::operator delete(map);
    --arena_of(t)->maps_live;
}
// Translates a host pointer to a bus address by its offset in the arena: arena_bytes + 0x1000
// becomes 0x00201000. A buffer from elsewhere, such as the stack or malloc, fails the test here,
// though the load still goes on and returns 0.
int arena_load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t len, proc*, int) {
    auto* p = static_cast<uint8_t*>(buf);
    EXPECT_TRUE(p >= arena_bytes && p + len <= arena_bytes + isa_dma_arena::size) << "memory the chip cannot reach";
    map->dm_segs[0] = {isa_dma_arena::bus_base + static_cast<uint32_t>(p - arena_bytes), len};
    map->dm_nsegs = 1;
    map->dm_mapsize = len;
    ++arena_of(t)->loads_live;
    return 0;
}
void arena_unload(bus_dma_tag* t, bus_dmamap_t map) {
    // Only a loaded map counts, so unloading twice, or unloading a map that was never loaded, does
    // not push loads_live below the true number.
    if (map->dm_nsegs != 0) --arena_of(t)->loads_live;
    map->dm_nsegs = 0;
}

// The machine's ISA chipset, its DMA controllers set up once.
isa_chipset test_ic;
uint8_t drqmap_at_start;

}  // namespace

isa_dma_arena::isa_dma_arena() {
    tag.dmamem_alloc = arena_alloc;
    tag.dmamem_free = arena_free;
    tag.dmamem_map = arena_map;
    tag.dmamem_unmap = arena_unmap;
    tag.dmamap_create = arena_create;
    tag.dmamap_destroy = arena_destroy;
    tag.dmamap_load = arena_load;
    tag.dmamap_unload = arena_unload;
}

// An address outside the arena fails the test, and the modulo then keeps the returned pointer
// inside the array so the run can continue: 0x00210004 gives offset 4.
uint8_t* isa_dma_arena::at(uint32_t bus) {
    EXPECT_TRUE(bus >= bus_base && bus < bus_base + size) << std::hex << "bus address 0x" << bus;
    return arena_bytes + (bus - bus_base) % size;
}

// ---- The DEPCA board.

void depca_board::attach() {
    // The handlers capture this board by address, so it has to stay where it is while the ports
    // are claimed. SetUp assigns a new value into the same member for that reason.
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15),
                         {[this](uint16_t p, int w) -> uint32_t {
                              uint32_t off = p - base;
                              if (off == DEPCA_ADP || off == DEPCA_ADP + 1) {
                                  if (off != prom_port) return 0;
                                  uint8_t v = prom[prom_at];
                                  // The read position wraps from 31 to 0 and starts at 3, so a
                                  // reader cannot assume it begins at the address. The signature
                                  // fills bytes 24 to 31, which are reads 22 to 29, and read 30
                                  // returns the first address byte.
                                  prom_at = (prom_at + 1) % 32;
                                  return v;
                              }
                              if (off == DEPCA_RDP || off == DEPCA_RAP) return chip->in(off, w);
                              // Ports with no readable model behind them return all ones for the
                              // width, and that includes NICSR, whose writes are only logged.
                              return w == 1 ? 0xff : 0xffff;
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              uint32_t off = p - base;
                              if (off == DEPCA_NICSR) nicsr.emplace_back(v, w);
                              else if (off == DEPCA_RDP || off == DEPCA_RAP) chip->out(off, v, w);
                          }});
}

void depca_board::attach_window() {
    hosted::ports_attach(window_port, static_cast<uint16_t>(window_port + 0x7fff),
                         {[this](uint16_t p, int w) -> uint32_t {
                              EXPECT_EQ(w, 1);
                              size_t off = p - window_port;
                              if (dead) return 0;
                              uint8_t v = memory[off];
                              // The fault shows on reads only and the stored byte stays as
                              // written: with mask and value 0x01, a byte written as 0x40 reads
                              // back as 0x41. The default stuck_at of -1 matches no offset.
                              if (int(off) == stuck_at) v = static_cast<uint8_t>((v & ~stuck_mask) | stuck_value);
                              return v;
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 1);
                              if (!dead) memory[size_t(p - window_port)] = static_cast<uint8_t>(v);
                          }});
}

// ---- The fixture.

le_isa_fixture::le_isa_fixture()
    : nic_fixture({&le_nele_ca, &le_cd, 0x320, 24, lance_init, am7990_intr, am7990_start, lance_stop}) {}

void le_isa_fixture::SetUp() {
    nic_fixture::SetUp();
    // The extents are global and survive from test to test, so they are set up only by the first
    // one.
    if (ioport_ex == nullptr) {
        i386_bus_space_init();
        i386_bus_space_malloc_ready();
    }
    arena = isa_dma_arena{};
    isa0 = {};
    strcpy(isa0.sc_dev.dev_name, "isa0");
    isa0.sc_iot = I386_BUS_SPACE_IO;
    isa0.sc_memt = I386_BUS_SPACE_MEM;
    isa0.sc_dmat = &arena.tag;
    isa0.sc_ic = &test_ic;
    // test_ic is shared by the tests in the process, so the controllers are initialised once and
    // the channel map is saved right after, before a driver can change it.
    if (!test_ic.ic_dmastate.ids_initialized) {
        _isa_dmainit(&test_ic.ic_dmastate, I386_BUS_SPACE_IO, &arena.tag, &isa0.sc_dev);
        drqmap_at_start = test_ic.ic_dmastate.ids_drqmap;
    }
    // The arena belongs to the fixture object, so the shared DMA state must be pointed at this
    // test's tag; the one it holds may be from a fixture already gone.
    test_ic.ic_dmastate.ids_dmat = &arena.tag;
    test_ic.ic_dmastate.ids_drqmap = drqmap_at_start;

    chip = lance_model{};
    chip.mem = [](uint32_t a) { return isa_dma_arena::at(a); };
    memcpy(chip.prom, board_address, 6);
    board = depca_board{};
    board.chip = &chip;
    sc = nullptr;
    board_dev = nullptr;
    writes_at_start = hosted::port_writes().size();
}

void le_isa_fixture::TearDown() {
    // An le whose attach failed undid its own steps; one with an interface is released here.
    bool attached = sc != nullptr && ifunit(sc->sc_dev.dev_name) == lance_ifp(sc);
    if (attached) {
        // The chip is stopped before its handler, interface and buffers go, while ifp and the
        // softc are still valid.
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        intr_handler* ih = nullptr;
        if (sc->sc_dev.dev_cfdata->cf_attach == &le_depca_ca) ih = reinterpret_cast<le_depca_softc*>(sc)->sc_ih;
        else ih = reinterpret_cast<le_isa_softc*>(sc)->sc_ih;
        release(ih, sc->sc_sh, ifp);
    }
    nic_fixture::TearDown();
    if (attached) {
        ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
        free(sc->sc_rbufaddr, M_DEVBUF);
        free(sc->sc_tbufaddr, M_DEVBUF);
        // The NE2100 and BICC children own their DMA memory and port range. A DEPCA child has
        // neither; its mappings are in the board's record and are undone further down, even when
        // no le was attached.
        if (sc->sc_dev.dev_cfdata->cf_attach != &le_depca_ca) {
            auto* lesc = reinterpret_cast<le_isa_softc*>(sc);
            // Copied out because the release call is also handed the map that contains this
            // segment.
            bus_dma_segment seg = lesc->sc_dmam->dm_segs[0];
            lance_dmamem_release(sc, lesc->sc_dmat, &seg, &lesc->sc_dmam);
            const le_isa_params& p = sc->sc_dev.dev_cfdata->cf_attach == &le_nele_ca ? ne2100_params : bicc_params;
            i386_memio_unmap(lesc->sc_iot, lesc->sc_ioh, uint32_t(p.iosize));
        }
    }
    if (board_dev != nullptr && board_dev->dev_cfdata->cf_attach == &depca_isa_ca) {
        auto* dsc = reinterpret_cast<depca_softc*>(board_dev);
        // A zero memory handle means the board has no mappings left to undo, so the ports are
        // skipped as well.
        if (dsc->sc_memh != 0) {
            i386_memio_unmap(dsc->sc_iot, dsc->sc_ioh, DEPCA_IOSIZE);
            i386_memio_unmap(dsc->sc_memt, dsc->sc_memh, dsc->sc_memsize);
        }
    }
    sc = nullptr;
    board_dev = nullptr;
    ifp = nullptr;
}

void le_isa_fixture::rows(const cfattach* board_ca, cfdriver* cd, std::vector<int> locators, int flags,
                          const cfattach* child) {
    static constexpr int16_t none[] = {-1};
    static constexpr int16_t at_board[] = {0, -1};
    static constexpr const char* const no_names[] = {nullptr};
    static constexpr int no_loc[] = {LOC_ANY};
    // The board row keeps a bare pointer into this vector, so the locators must sit in the member,
    // not in the argument, before the row is built.
    locs = std::move(locators);
    *cd = {nullptr, cd->cd_name, DV_DULL, 0};
    le_cd = {nullptr, "le", DV_IFNET, 0};
    // Row 0 is the board. Row 1 is its child, tied to it by the parent list {0, -1}, and row 2
    // ends the table. probe_and_attach recognises devices by the addresses of rows 0 and 1, so
    // their places matter.
    config_table[0] = {board_ca, cd, 0, FSTATE_NOTFOUND, locs.data(), flags, none, no_names};
    config_table[1] = {child, &le_cd, 0, FSTATE_STAR, no_loc, 0, at_board, no_names};
    config_table[2] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
}

lance_softc* le_isa_fixture::probe_and_attach() {
    cold = 1;
    (void)isa_search(&isa0.sc_dev, &config_table[0], nullptr);
    cold = 0;
    // Finds the results by configuration row instead of by name. With no match sc stays null and
    // ifp is left alone.
    for (device* d = device_list.first; d != nullptr; d = device_list_head::next(d)) {
        if (d->dev_cfdata == &config_table[0]) board_dev = d;
        if (d->dev_cfdata == &config_table[1]) sc = reinterpret_cast<lance_softc*>(d);
    }
    if (sc != nullptr) {
        ifp = lance_ifp(sc);
        intr_arg = sc;
    }
    return sc;
}

// The board type is decided by the address of p, not its contents: a copy of ne2100_params would
// be set up as a BICC.
void le_isa_fixture::nele_board(const le_isa_params& p, int drq, int flags) {
    chip.base = 0x320;
    chip.span = 24;
    chip.rap_off = uint32_t(p.rap);
    chip.rdp_off = uint32_t(p.rdp);
    chip.prom_stride = p.macstride;
    chip.prom_len = p.macstride == 1 ? 16 : 6;
    // Ports are claimed once per fixture, so a second call changes the chip's settings and the
    // rows but does not claim them again.
    if (!nele_ports) chip.attach();
    nele_ports = true;
    const cfattach* board_ca = &p == &ne2100_params ? &nele_ca : &bicc_ca;
    cfdriver* cd = &p == &ne2100_params ? &nele_cd : &bicc_cd;
    rows(board_ca, cd, {0x320, 0, LOC_ANY, 0, 9, drq, LOC_ANY}, flags, &p == &ne2100_params ? &le_nele_ca : &le_bicc_ca);
}

void le_isa_fixture::depca_rows(uint32_t memsize, bool window) {
    chip.rap_off = DEPCA_RAP;
    chip.rdp_off = DEPCA_RDP;
    chip.prom_len = 0;
    board.memory.assign(memsize, 0);
    // The PROM: the address, a checksum, and the signature last.
    memcpy(board.prom, board_address, 6);
    board.prom[6] = 0x12;
    board.prom[7] = 0x34;
    static constexpr uint8_t sig[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
    memcpy(board.prom + 24, sig, 8);
    if (!depca_ports) board.attach();
    if (window && !window_ports) board.attach_window();
    depca_ports = true;
    window_ports = window_ports || window;
    uint32_t maddr = window ? depca_board::window_port : (memsize == DEPCA_MEMSIZE_32K ? 0xc8000 : 0xd0000);
    // With a window, the bus's memory space becomes port space, so the driver's accesses to board
    // memory pass through the window handlers.
    isa0.sc_memt = window ? I386_BUS_SPACE_IO : I386_BUS_SPACE_MEM;
    uint8_t* host = window ? board.memory.data() : isa_hole + (maddr - 0xa0000);
    // The chip goes straight to the host bytes, so dead and stuck_at affect the driver's accesses
    // but not the chip's. The lambda holds a raw pointer, so board.memory must not be resized
    // after this.
    chip.mem = [host, memsize](uint32_t a) {
        EXPECT_LT(a, memsize) << "past the board's memory";
        return host + a % memsize;
    };
    rows(&depca_isa_ca, &depca_cd, {0x300, 0, int(maddr), int(memsize), 5, LOC_ANY, LOC_ANY}, 0, &le_depca_ca);
}

// A failed ASSERT returns from this helper only; the calling test carries on unless it checks for
// a fatal failure.
void le_isa_fixture::attach_running() {
    ASSERT_NE(probe_and_attach(), nullptr);
    ASSERT_NE(sc->sc_rbufaddr, nullptr) << hosted::console_text();
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(chip.running());
    hosted::console_clear();
}

// Channels 0 to 3 belong to the first controller and 4 to 7 to the second, each numbering its own
// from 0. Channel 7 therefore needs 0xc3 written to port 0xd6, and channel 3 the same value to
// 0x0b.
bool le_isa_fixture::cascaded(int drq) const {
    const auto& writes = hosted::port_writes();
    const uint16_t mode_port = drq < 4 ? 0x0b : 0xd6;
    for (size_t i = writes_at_start; i < writes.size(); ++i)
        if (writes[i].port == mode_port && writes[i].value == (0xc0u | (drq & 3)) && writes[i].width == 1) return true;
    return false;
}

// Tests by reserving the range and releasing it at once, so the extent ends as it began. Any
// mapping error counts as not free.
bool le_isa_fixture::ports_free(uint32_t port, uint32_t n) {
    bus_space_handle h;
    if (i386_memio_map(I386_BUS_SPACE_IO, port, n, 0, &h) != 0) return false;
    i386_memio_unmap(I386_BUS_SPACE_IO, h, n);
    return true;
}

}  // namespace lancetest
