// The AHA-284x front end; see ahc_isa.h.
//
// Rules:
// - Every failure after the window is mapped unmaps it; after ahc_alloc it also frees the
//   core; once the interrupt is established it is removed first.
#include "dev/storage/ahc_isa.h"

#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/smc93cx6.h"

// Finds the board by its slot window and brings it up on the ahc core. The probe takes either one
// configured address or the next slots in turn, and passes each candidate to ahc_isa_match, which
// maps the window briefly, checks the identifier and interrupt, and records address and interrupt
// in the attach arguments. Attach maps the window again, repeats those reads, then allocates and
// resets the core, hooks the interrupt, loads the SEEPROM settings and hands over to
// ahc_aic77xx_attach. Slot markers carry the scan position from one probe to the next.
constinit const cfattach ahc_isa_ca = {
    .ca_devsize = sizeof(ahc_isa_softc),
    .ca_match = ahc_isa_probe,
    .ca_attach = ahc_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t AB_VERBOSE = 0x20000;
constexpr uint32_t ID_PORT = 0x80;

// next_slot runs from AHC_ISA_MIN_SLOT to AHC_ISA_MAX_SLOT + 1; the last value, 15, means that the
// bus has no slots left to try.
struct slot_marker {
    list_link<slot_marker> link;
    int bus_unit;
    int next_slot;
};
list_head<slot_marker, &slot_marker::link> slot_markers;   // zero-initialised: empty

struct board {
    const char* id;
    const char* name;
};
constexpr board boards[] = {
    {"ADP7756", "Adaptec AHA-284x SCSI (BIOS enabled)"},
    {"ADP7757", "Adaptec AHA-284x SCSI (BIOS disabled)"},
};

// Creates the marker on first use of a bus unit. It returns no null, which ahc_isa_probe relies
// on: a failed allocation panics.
slot_marker* marker_for(int unit) {
    for (slot_marker* m = slot_markers.first; m != nullptr; m = m->link.next)
        if (m->bus_unit == unit) return m;
    auto* m = static_cast<slot_marker*>(malloc(sizeof(slot_marker), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (m == nullptr) panic("ahc_isa_probe: can't allocate slot marker");
    m->bus_unit = unit;
    m->next_slot = AHC_ISA_MIN_SLOT;
    slot_markers.insert_head(m);
    return m;
}
}  // namespace

const char* ahc_isa_board_name(const char* idstring) {
    for (const board& b : boards)
        if (strcmp(b.id, idstring) == 0) return b.name;
    return nullptr;
}

// The identifier packs three letters, five bits each, into b[0] and b[1], then four hex digits
// into b[2] and b[3]. Bytes 04 90 77 56 give 1, 4 and 16, so "ADP", then "7756". idstring needs
// room for 8 bytes and is left unwritten when 0 is returned.
int ahc_isa_idstring(bus_space_tag iot, bus_space_handle ioh, char* idstring) {
    uint8_t b[4];
    for (int i = 0; i < 2; ++i) {
        // Each byte is selected by a write to ID_PORT before it is read at its own offset, so the
        // pair must stay in this order.
        bus_space_write_1(iot, ioh, ID_PORT, static_cast<uint8_t>(0x80 + i));
        b[i] = bus_space_read_1(iot, ioh, ID_PORT + i);
    }
    if (b[0] & 0x80) return 0;             // no board
    if ((b[0] & 0xf0) == 0x70) {
        printf("ahc_isa_idstring: BIOS biffed it at 0x%lx\n", static_cast<unsigned long>(ioh));
        return 0;
    }
    for (int i = 2; i < 4; ++i) {
        bus_space_write_1(iot, ioh, ID_PORT, static_cast<uint8_t>(0x80 + i));
        b[i] = bus_space_read_1(iot, ioh, ID_PORT + i);
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    idstring[0] = static_cast<char>(0x40 | ((b[0] & 0x7c) >> 2));
    idstring[1] = static_cast<char>(0x40 | ((b[0] & 0x03) << 3) | (b[1] >> 5));
    idstring[2] = static_cast<char>(0x40 | (b[1] & 0x1f));
    idstring[3] = hex[b[2] >> 4];
    idstring[4] = hex[b[2] & 0x0f];
    idstring[5] = hex[b[3] >> 4];
    idstring[6] = hex[b[3] & 0x0f];
    idstring[7] = '\0';
    return 1;
}

// The attach arguments change only on acceptance, so a rejected slot leaves them fit for the next
// try in the probe's loop.
int ahc_isa_match(isa_attach_args* ia, uint32_t iobase) {
    bus_space_handle ioh;
    if (i386_memio_map(ia->ia_iot, iobase, AHC_ISA_IOSIZE, 0, &ioh) != 0) return 0;
    char id[8];
    int irq = -1;
    if (ahc_isa_idstring(ia->ia_iot, ioh, id) && ahc_isa_board_name(id) != nullptr)
        irq = ahc_aic77xx_irq(ia->ia_iot, ioh);
    i386_memio_unmap(ia->ia_iot, ioh, AHC_ISA_IOSIZE);
    if (irq < 0) return 0;
    // A wildcard interrupt takes whatever the card reports; a configured one must equal it.
    if (ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT && ia->ia_irq[0].ir_irq != irq) {
        printf("ahc_isa_match: irq mismatch (kernel %d, card %d)\n", ia->ia_irq[0].ir_irq, irq);
        return 0;
    }
    ia->ia_io[0].ir_addr = static_cast<int>(iobase);
    ia->ia_io[0].ir_size = AHC_ISA_IOSIZE;
    ia->ia_nio = 1;
    ia->ia_irq[0].ir_irq = irq;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 0;
    ia->ia_niomem = 0;
    return 1;
}

int ahc_isa_probe(device* parent, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    if (ia->ia_io[0].ir_addr != ISACF_PORT_DEFAULT) return ahc_isa_match(ia, static_cast<uint32_t>(ia->ia_io[0].ir_addr));
    slot_marker* m = marker_for(parent->dev_unit);
    while (m->next_slot <= AHC_ISA_MAX_SLOT) {
        // Advance before the match, so that a slot is not offered again whether it is accepted or
        // not. If slot 3 matches, the next wildcard probe on this bus starts at slot 4, base
        // 0x4c00.
        int slot = m->next_slot++;
        if (ahc_isa_match(ia, ahc_isa_slot_base(slot))) return 1;
    }
    return 0;
}

// Settings are applied only from an image whose first 31 words sum, modulo 65536, to word 31.
// Otherwise AHC_USEDEFAULTS is set and no register is written from it.
void ahc_isa_load_seeprom(ahc_softc* sc) {
    seeprom_descriptor sd{};
    sd.sd_tag = sc->tag;
    sd.sd_bsh = sc->bsh;
    sd.sd_control_offset = 0xc0;
    sd.sd_status_offset = 0xc1;
    sd.sd_dataout_offset = 0xc1;
    sd.sd_chip = C46;
    sd.sd_MS = 0;
    sd.sd_RDY = 0x80;
    sd.sd_CS = 0x04;
    sd.sd_CK = 0x02;
    sd.sd_DO = 0x01;
    sd.sd_DI = 0x01;
    bool verbose = boot_flags & AB_VERBOSE;
    if (verbose) printf("%s: Reading SEEPROM...", ahc_name(sc));
    uint16_t w[32];
    bool have = seeprom_read(&sd, w, 0, 32) != 0;
    uint16_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = static_cast<uint16_t>(sum + w[i]);
    // An image of zeros sums to its zero checksum and is no image either.
    bool valid = have && sum != 0 && sum == w[31];
    if (!valid) {
        if (verbose && have) printf("checksum error\n");
        if (verbose) printf("%s: No SEEPROM available\n", ahc_name(sc));
        sc->flags |= AHC_USEDEFAULTS;
        return;
    }
    if (verbose) printf("done.\n");
    int max = (sc->features & AHC_WIDE) ? 16 : 8;
    uint16_t discenable = 0;
    for (int t = 0; t < max; ++t) {
        uint16_t tw = w[t];
        // Low three bits move to bits 4-6, bit 3 fills the low nibble and bit 5 becomes bit 7: a
        // word of 0x1a gives 0x2f, and its bit 4 also marks the target in discenable.
        uint8_t rate = static_cast<uint8_t>((tw & 0x07) << 4);
        if (tw & 0x08) rate |= 0x0f;
        if (tw & 0x20) rate |= 0x80;
        ahc_outb(sc, AHC_TARG_SCSIRATE + t, rate);
        if (tw & 0x10) discenable |= static_cast<uint16_t>(1u << t);
    }
    // The register pair takes the complement, a set bit meaning disabled. On a narrow chip targets
    // 8-15 are never marked, so the high byte is 0xff.
    ahc_outb(sc, AHC_DISC_DSB, static_cast<uint8_t>(~discenable));
    ahc_outb(sc, AHC_DISC_DSB + 1, static_cast<uint8_t>(~discenable >> 8));
    sc->our_id = w[18] & 0x0f;
    ahc_outb(sc, AHC_SCSICONF, static_cast<uint8_t>((w[18] & 0x07) | ((w[17] & 0x10) ? 0x20 : 0) |
                                                    ((w[17] & 0x40) ? 0x40 : 0)));
    if (w[16] & 0x20) sc->flags |= AHC_EXTENDED_TRANS_A;
    if (w[17] & 0x20) sc->flags |= AHC_TERM_ENB_A;
}

void ahc_isa_attach(device*, device* self, void* aux) {
    auto* isc = reinterpret_cast<ahc_isa_softc*>(self);
    ahc_softc* sc = &isc->sc_ahc;
    auto* ia = static_cast<isa_attach_args*>(aux);
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), AHC_ISA_IOSIZE, 0, &ioh) != 0) {
        printf(": can't map i/o space\n");
        return;
    }
    // The guards run in reverse order of declaration on an early return, so each is declared just
    // after the step it undoes has succeeded.
    undo unmap([&] { i386_memio_unmap(iot, ioh, AHC_ISA_IOSIZE); });
    char id[8];
    if (!ahc_isa_idstring(iot, ioh, id)) {
        printf(": can't read ID string\n");
        return;
    }
    int irq = ahc_aic77xx_irq(iot, ioh);
    if (irq < 0) {
        printf(": ahc_aic77xx_irq failed\n");
        return;
    }
    const char* desc = ahc_isa_board_name(id);
    if (desc == nullptr) {
        printf(": unknown device type %s\n", id);
        return;
    }
    printf(": %s\n", desc);
    isc->sc_iot = iot;
    isc->sc_ioh = ioh;
    if (ahc_alloc(sc, ioh, iot, ia->ia_dmat, AHC_AIC7770 | AHC_VL, AHC_TARGETMODE, 0) != 0) return;
    undo release([&] { ahc_free(sc); });
    sc->sc_dmaflags = BUS_DMA_BUS1;
    sc->channel = 'A';
    sc->channel_b = 'B';
    if (ahc_reset(sc) != 0) return;
    bool level = sc->pause & HCNTRL_IRQMS;
    const char* type = level ? "level sensitive" : "edge triggered";
    sc->ih = isa_intr_establish(ia->ia_ic, irq, level ? IST_LEVEL : IST_EDGE, IPL_BIO, ahc_intr, sc);
    if (sc->ih == nullptr) {
        printf("%s: couldn't establish %s interrupt\n", ahc_name(sc), type);
        return;
    }
    undo drop_intr([&] {
        intr_disestablish(ia->ia_ic, static_cast<intr_handler*>(sc->ih));
        sc->ih = nullptr;
    });
    if (boot_flags & AB_VERBOSE) printf("%s: Using %s interrupts\n", ahc_name(sc), type);
    ahc_isa_load_seeprom(sc);
    if (ahc_aic77xx_attach(sc) != 0) return;
    // Disarmed only once the core has attached; from here the mapping, core and handler stay for
    // good.
    drop_intr.keep();
    release.keep();
    unmap.keep();
}
