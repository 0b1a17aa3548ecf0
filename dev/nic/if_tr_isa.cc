// The tr driver's ISA front end: IBM adapters set by switches, and 3Com 3C319 TokenLink
// Velocity cards found through the 3Com ID port. A card-kind probe fills the row's
// resources, the identification PROM confirms the adapter, then the core resets and
// attaches it. See tropicvar.h.
//
// Rules:
// - Autoconfiguration context. The ID port is scanned once per ISA bus, at the first tr
//   probe on that bus; the cards found are kept for the life of the system, and a card
//   taken by one row is not offered to another.
// - Probes unmap what they mapped. A failed reset or attach gives every window back and
//   establishes no interrupt.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "dev/nic/elink.h"
#include "dev/nic/elink3reg.h"
#include "dev/nic/tropicvar.h"
#include "sys/errno.h"

// Matches and attaches token-ring adapters on the ISA bus whose settings come from switches, the
// kernel configuration or a card's EEPROM. tr_isa_probe tries two card-kind probes in turn; the
// one that succeeds rewrites the attach arguments with the ports, shared RAM and interrupt it
// found, and tr_isa_attach later maps from those arguments. The card table and the list of scanned
// buses outlast a probe, so one scan serves the later probes on that bus. A probe leaves nothing
// mapped, so attach maps everything again and can still fail.
constinit const cfattach tr_isa_ca = {
    .ca_devsize = sizeof(tr_softc),
    .ca_match = tr_isa_probe,
    .ca_attach = tr_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit trtcm_card trtcm_cards[TRTCM_MAX_CARDS] = {};
constinit int trtcm_ncards = 0;
constinit elink_bus_list trtcm_buses = {nullptr};

namespace {

constexpr uint8_t TRTCM_POLY = 0x63;

// The identification bytes every adapter's PROM carries at 0x1f30, 0x1f32, ...
constexpr uint8_t tr_id[24] = {0x05, 0x00, 0x04, 0x09, 0x04, 0x03, 0x04, 0x0f, 0x03, 0x06, 0x03, 0x01,
                               0x03, 0x01, 0x03, 0x00, 0x03, 0x09, 0x03, 0x09, 0x03, 0x00, 0x02, 0x00};
// Indexed by the low two switch bits, while the PROM's interrupt code picks the table. Switch bits
// of 2 give IRQ 10 under code 0x0e and IRQ 6 under code 0x0f.
constexpr int tribm_irq_0e[4] = {9, 3, 10, 11};
constexpr int tribm_irq_0f[4] = {9, 3, 6, 7};
constexpr int trtcm_irq[8] = {7, 15, 6, 11, 3, 10, 9, 5};

// A row qualifies only with room for a port, a memory window and an interrupt, since the probes
// write element 0 of each array. Devices that carry Plug-and-Play names are refused.
bool args_usable(const isa_attach_args* ia) {
    return ia->ia_nio >= 1 && ia->ia_niomem >= 1 && ia->ia_nirq >= 1 && ia->ia_pnpname == nullptr &&
           ia->ia_pnpcompatnames == nullptr;
}

// The manufacturer and product words are compared byte-swapped: a word read as 0x6d50 becomes
// 0x506d.
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Maps the ports, reads the switch byte and derives from it where the register window sits.
// Returns 0 with both windows mapped, or 1 with neither, so a caller has nothing to undo on
// failure.
int tr_isa_map_io(isa_attach_args* ia, bus_space_handle* pioh, bus_space_handle* mmioh) {
    const uint32_t size = ia->ia_io[0].ir_size > 0 ? static_cast<uint32_t>(ia->ia_io[0].ir_size) : TR_PIO_SIZE;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), size, 0, pioh) != 0) {
        printf("tr_isa_map_io: can't map PIO ports\n");
        return 1;
    }
    const uint32_t sw = bus_space_read_1(ia->ia_iot, *pioh, TR_PIO_SWITCH) & 0xfcu;
    // The upper six switch bits place the window in 8 KB steps: 0x80 gives 0xc0000 and 0xbc gives
    // 0xde000. A port that reads as all ones yields 0xfc and is turned away here.
    if (sw < 0x80 || sw > 0xbc) {
        i386_memio_unmap(ia->ia_iot, *pioh, size);
        return 1;
    }
    const uint32_t mmio = 0x80000 + sw * 0x800;
    if (i386_memio_map(ia->ia_memt, mmio, TR_MMIO_SIZE, 0, mmioh) != 0) {
        printf("tr_isa_map_io: can't map MMIO region 0x%05lx/%d\n", static_cast<unsigned long>(mmio), int(TR_MMIO_SIZE));
        i386_memio_unmap(ia->ia_iot, *pioh, size);
        return 1;
    }
    return 0;
}

void tr_isa_unmap_io(isa_attach_args* ia, bus_space_handle pioh, bus_space_handle mmioh) {
    // The size is worked out again from the arguments, so ir_size must not change between the
    // mapping and this call.
    const uint32_t size = ia->ia_io[0].ir_size > 0 ? static_cast<uint32_t>(ia->ia_io[0].ir_size) : TR_PIO_SIZE;
    i386_memio_unmap(ia->ia_memt, mmioh, TR_MMIO_SIZE);
    i386_memio_unmap(ia->ia_iot, pioh, size);
}

uint16_t trtcm_read_eeprom(bus_space_tag iot, bus_space_handle ioh, int word) {
    return elink_id_read_eeprom(iot, ioh, word, 1);
}

void trtcm_add_card(int bus, int iobase, int irq, uint32_t sram, uint32_t sramsize, uint16_t product, bool pnp) {
    if (trtcm_ncards >= TRTCM_MAX_CARDS) return;
    trtcm_cards[trtcm_ncards++] = {bus, iobase, irq, sram, sramsize, product, true, pnp};
}

// Every 3C319 on the bus's ID port: tagged, activated unless in Plug-and-Play mode, and
// recorded.
void trtcm_scan(bus_space_tag iot, bus_space_handle ioh, int bus) {
    auto word = [&](int w) { return trtcm_read_eeprom(iot, ioh, w); };
    for (int pass = 0; pass < 20; ++pass) {
        elink_reset(iot, ioh, bus);
        elink_idseq(iot, ioh, TRTCM_POLY);
        // Tags are cleared only in the first pass. Clearing them again would bring back cards that
        // earlier passes tagged, and they would be recorded twice.
        if (pass == 0) bus_space_write_1(iot, ioh, 0, ELINK_ID_SET_TAG0);
        if (swap16(word(7)) != 0x506d) continue;
        const uint16_t product = swap16(word(3));
        const uint16_t model = product & 0xfff0;
        if (model != 0x6190 && model != 0x3190) continue;
        const uint16_t w8 = word(8), w9 = word(9), w10 = word(10);
        // With bit 5 of word 9 clear the port is 0x200 plus 16 times the low five bits, so 2 gives
        // 0x220. With it set, bit 0 of word 8 chooses between two fixed ports.
        const int iobase = (w9 & 0x20) == 0 ? (w9 & 0x1f) * 16 + 0x200 : (w8 & 1) ? 0xa20 : 0xa24;
        const uint32_t sram = 0x80000 + ((w10 & 0xfc00u) << 3);
        const uint32_t size = 65536u >> ((w8 >> 2) & 3);
        // The index takes bit 0 from word 9 and bits 1-2 from word 8. With 0x40 in word 9 and
        // 0x100 in word 8 it is 0x140 >> 6 = 5, which is IRQ 10.
        const int irq = trtcm_irq[((w9 & 0x40) | (w8 & 0x180)) >> 6];
        bus_space_write_1(iot, ioh, 0, ELINK_ID_SET_TAG);
        const bool pnp = model == 0x3190 && (w9 & 0x1000) == 0;
        if (pnp) printf("3COM 3C319 TokenLink Velocity in PnP mode\n");
        else bus_space_write_1(iot, ioh, 0, ELINK_ID_ACTIVATE);
        trtcm_add_card(bus, iobase, irq, sram, size, product, pnp);
    }
}

int trtcm_isa_probe(device* parent, cfdata*, isa_attach_args* ia) {
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    const int bus = parent->dev_unit;
    bool seen = false;
    for (elink_done_bus* e = trtcm_buses.first; e != nullptr; e = elink_bus_list::next(e)) seen = seen || e->ed_bus == bus;
    if (!seen) {
        auto* e = static_cast<elink_done_bus*>(malloc(sizeof(elink_done_bus), M_DEVBUF, M_NOWAIT | M_CANFAIL));
        if (e == nullptr) {
            printf("trtcm_isa_probe: can't allocate state storage");
            return 0;
        }
        // The bus counts as scanned before the ID port is even mapped, so a failed mapping is not
        // tried again. A failed allocation above records nothing, and the next probe does try
        // again.
        e->ed_bus = bus;
        trtcm_buses.insert_head(e);
        bus_space_handle ioh;
        if (i386_memio_map(ia->ia_iot, ELINK_ID_PORT, 1, 0, &ioh) != 0) {
            printf("trtcm_isa_probe: can't map TokenLink ID port\n");
            return 0;
        }
        trtcm_scan(ia->ia_iot, ioh, bus);
        i386_memio_unmap(ia->ia_iot, ioh, 1);
    }
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1) return 0;
    const int port = ia->ia_io[0].ir_addr, irq = ia->ia_irq[0].ir_irq;
    trtcm_card* card = nullptr;
    for (int i = 0; i < trtcm_ncards && card == nullptr; ++i) {
        trtcm_card& c = trtcm_cards[i];
        // A wildcard port or interrupt accepts whatever the card has; a fixed value must equal it.
        // The first free card in scan order wins.
        if (c.available && c.bus == bus && (port == LOC_ANY || port == c.iobase) && (irq == LOC_ANY || irq == c.irq)) card = &c;
    }
    if (card == nullptr) return 0;
    card->available = false;
    // A negative result makes tr_isa_probe give up on the row at once, without trying the
    // switch-set probe. The card stays taken.
    if (card->pnp_mode) return -1;
    ia->ia_io[0] = {card->iobase, card->iobase == 0xa20 || card->iobase == 0xa24 ? 4 : 16};
    ia->ia_iomem[0] = {static_cast<int>(card->sram), static_cast<int>(card->sramsize)};
    ia->ia_irq[0].ir_irq = card->irq;
    ia->ia_ndrq = 0;
    // Nonzero here tells tr_isa_attach that this is a 3Com card; the other probe stores 0.
    ia->ia_aux = card->product;
    return 1;
}

// Compares the adapter at a configured port with the settings the board reports, and fills in the
// values the row left open. A configured value that differs from the board's is refused, not
// overridden.
int tribm_isa_probe(device*, cfdata*, isa_attach_args* ia) {
    if (!args_usable(ia) || ia->ia_io[0].ir_addr == LOC_ANY) return 0;
    ia->ia_io[0].ir_size = TR_PIO_SIZE;
    ia->ia_aux = 0;
    bus_space_handle pioh, mmioh;
    if (tr_isa_map_io(ia, &pioh, &mmioh) != 0) return 0;
    const bus_space_tag memt = ia->ia_memt;
    int sram = ia->ia_iomem[0].ir_addr, irq = ia->ia_irq[0].ir_irq;
    const uint8_t type = bus_space_read_1(memt, mmioh, TR_AIP_TYPE);
    bool ok = true;
    if (type == 0x0c) {
        const int board = bus_space_read_1(memt, mmioh, TR_ACA_OFFSET + TR_RRR_EVEN) * 0x1000;
        if (sram == LOC_ANY) {
            sram = board;
        } else if (sram != board) {
            printf("tribm_isa_probe: sram mismatch; kernel configured %x != board configured %x\n", sram, board);
            ok = false;
        }
    } else if (type >= 0x0d && type <= 0x0f) {
        // For these types the address is not read from the board, so the row must name it.
        ok = sram != LOC_ANY;
    } else {
        printf("tribm_isa_probe: unknown type code %x\n", type);
        ok = false;
    }
    if (ok) {
        const int sw = bus_space_read_1(ia->ia_iot, pioh, TR_PIO_SWITCH) & 3;
        const uint8_t code = bus_space_read_1(memt, mmioh, TR_AIP_IRQSET);
        if (code != 0x0e && code != 0x0f) {
            printf("tribm_isa_probe: Unknown IRQ code %x\n", code);
            ok = false;
        } else {
            const int board = code == 0x0e ? tribm_irq_0e[sw] : tribm_irq_0f[sw];
            if (irq == LOC_ANY) {
                irq = board;
            } else if (irq != board) {
                printf("tribm_isa_probe: irq mismatch; kernel configured %d != board configured %d\n", irq, board);
                ok = false;
            }
        }
    }
    // Bits 2-3 double 8 KB up to three times: 0x08 gives 32 KB. The register has to be read before
    // the window is unmapped on the next line.
    const int size = 8192 << ((bus_space_read_1(memt, mmioh, TR_ACA_OFFSET + TR_RRR_ODD) & 0x0c) >> 2);
    tr_isa_unmap_io(ia, pioh, mmioh);
    if (!ok) return 0;
    // The RAM must start on a multiple of its own size: 0xda000 fails with 16 KB, being 0x2000
    // past a boundary.
    if (sram % size != 0) {
        printf("tribm_isa_probe: SRAM unaligned 0x%04x/%d\n", sram, size);
        return 0;
    }
    ia->ia_nio = 1;
    ia->ia_niomem = 1;
    ia->ia_iomem[0] = {sram, size};
    ia->ia_nirq = 1;
    ia->ia_irq[0].ir_irq = irq;
    ia->ia_ndrq = 0;
    return 1;
}

}  // namespace

int tr_isa_probe(device* parent, cfdata* cf, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (!args_usable(ia)) return 0;
    int found = 0;
    for (auto probe : {trtcm_isa_probe, tribm_isa_probe}) {
        found = probe(parent, cf, ia);
        if (found < 0) return 0;
        if (found > 0) break;
    }
    if (found == 0) return 0;
    bus_space_handle pioh, mmioh;
    if (tr_isa_map_io(ia, &pioh, &mmioh) != 0) return 0;
    bool match = true;
    // The PROM bytes sit two addresses apart, hence the doubled index. One wrong byte rejects the
    // adapter.
    for (uint32_t i = 0; i < sizeof tr_id; ++i)
        match = match && bus_space_read_1(ia->ia_memt, mmioh, TR_AIP_ID + 2 * i) == tr_id[i];
    tr_isa_unmap_io(ia, pioh, mmioh);
    if (!match) return 0;
    bus_space_handle sramh;
    const uint32_t sram = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr), size = static_cast<uint32_t>(ia->ia_iomem[0].ir_size);
    // A trial mapping, undone at once: it shows that the range can be claimed before the row is
    // declared a match.
    if (i386_memio_map(ia->ia_memt, sram, size, 0, &sramh) != 0) {
        printf("tr_isa_probe: can't map shared ram\n");
        return 0;
    }
    i386_memio_unmap(ia->ia_memt, sramh, size);
    ia->ia_nio = 1;
    ia->ia_niomem = 1;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 0;
    return 1;
}

namespace {

int trtcm_mediachange(tr_softc*) { return EINVAL; }

void trtcm_mediastatus(tr_softc* sc, ifmediareq* req) { req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media); }

}  // namespace

void tr_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<tr_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    sc->sc_piot = ia->ia_iot;
    sc->sc_memt = ia->ia_memt;
    if (tr_isa_map_io(ia, &sc->sc_pioh, &sc->sc_mmioh) != 0) {
        printf("tr_isa_attach: IO space vanished\n");
        return;
    }
    const uint32_t sram = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr), size = static_cast<uint32_t>(ia->ia_iomem[0].ir_size);
    if (i386_memio_map(sc->sc_memt, sram, size, 0, &sc->sc_sramh) != 0) {
        printf("tr_isa_attach: shared ram space vanished\n");
        tr_isa_unmap_io(ia, sc->sc_pioh, sc->sc_mmioh);
        return;
    }
    sc->sc_aca = TR_ACA_OFFSET;
    sc->sc_srambase = sram;
    sc->sc_memsize = sc->sc_mapsize = size;
    sc->sc_memreserved = 0;
    if (tr_reset(sc) == 0) {
        if (ia->ia_aux != 0) {
            sc->sc_mediachange = trtcm_mediachange;
            sc->sc_mediastatus = trtcm_mediastatus;
        }
        // The interrupt is hooked only after reset and attach have both succeeded. Either failure
        // falls through to the unmapping below, with no handler left to remove.
        if (tr_attach(sc) == 0) {
            sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, tr_int, sc);
            return;
        }
    }
    i386_memio_unmap(sc->sc_memt, sc->sc_sramh, size);
    tr_isa_unmap_io(ia, sc->sc_pioh, sc->sc_mmioh);
}

