// The ef driver: the ISA front end of the i82586 core for the 3Com 3C507, whose board
// memory the host sees in the ISA hole. The probe activates the boards through the 3Com
// ID port and scans the I/O range for their register windows; the attach maps registers and
// memory, writes the 82586's start-up structures, runs the core's probe and hands the board
// to the core. See i82586var.h.
//
// Rules:
// - Probe and attach run during autoconfiguration; the per-bus records live as long as the
//   system. The hooks run at IPL_NET with the core.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/elink.h"
#include "dev/nic/elink3reg.h"
#include "dev/nic/if_efvar.h"

// Finds 3C507 boards once per ISA bus and then drives each one through hooks the i82586 core
// calls. The first probe on a bus fills that bus's card table; that probe and later ones pick a
// card fitting their configuration row, mark it taken and pass its port, memory and IRQ on in the
// attach arguments. Attach trusts those arguments, needs the bus record the probe made, and sets
// the hooks before its first call into the core. The hooks get back from the core's record to the
// board's own and touch only its control registers.
constinit const cfattach ef_ca = {
    .ca_devsize = sizeof(ef_softc),
    .ca_match = ef_isa_probe,
    .ca_attach = ef_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// One record per parent bus, found by bus_state. The existence of a record is what tells the probe
// that the bus was already scanned.
constinit ef_bus_list ef_buses = {nullptr};

namespace {

constexpr uint8_t EF_POLY = 0xe7;
constexpr uint32_t ef_media_coax[] = {IFM_ETHER | IFM_10_5, IFM_ETHER | IFM_10_2};
constexpr uint32_t ef_media_tp[] = {IFM_ETHER | IFM_10_T};

// Valid only while sc_ie sits at offset zero of ef_softc, since the cast applies no adjustment.
ef_softc* ef_of(i82586_softc* sc) { return reinterpret_cast<ef_softc*>(sc); }

ef_bus_state* bus_state(device* bus) {
    for (ef_bus_state* b = ef_buses.first; b != nullptr; b = ef_bus_list::next(b))
        if (b->bus == bus) return b;
    return nullptr;
}

bool ef_find_signature(bus_space_tag t, bus_space_handle h) {
    static constexpr char sig[] = "*3COM*";
    // Six bytes, so the string's terminating nul is not compared.
    for (uint32_t i = 0; i < 6; ++i)
        if (bus_space_read_1(t, h, i) != static_cast<uint8_t>(sig[i])) return false;
    // A matching signature is still refused when the memory register flags its setting as
    // unusable, because the probe derives size and address from that register.
    return (bus_space_read_1(t, h, EF_MEMCTRL) & EF_MEMCTRL_UNUSABLE) == 0;
}

// Slots go from free to found here and from found to taken in the probe. With no free slot left
// the board goes unrecorded, so no row can match it.
void ef_card_record(ef_bus_state* b, int port, int maddr, int msize, int irq) {
    for (ef_card& c : b->cards)
        if (c.state == EF_SLOT_FREE) {
            c = {port, maddr, msize, irq, EF_SLOT_FOUND};
            return;
        }
}

// Pulses the board's reset only for CHIP_PROBE; for other reasons it returns without touching the
// board. The delays hold the reset and then let the board settle.
void ef_hwreset(i82586_softc* sc, int why) {
    if (why != CHIP_PROBE) return;
    ef_softc* esc = ef_of(sc);
    bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, EF_CTRL_RESET);
    delay(100);
    bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, EF_CTRL_NORMAL);
    delay(100);
}
void ef_chan_attn(i82586_softc* sc, int) {
    bus_space_write_1(ef_of(sc)->sc_iot, ef_of(sc)->sc_ioh, EF_ATTN, 1);
}
void ef_hwinit(i82586_softc* sc) { bus_space_write_1(ef_of(sc)->sc_iot, ef_of(sc)->sc_ioh, EF_ICTRL, 1); }
// On entry board interrupts are masked before EF_ICTRL is written, and exit unmasks them. The loop
// case writes EF_ICTRL alone, leaving the mask as entry set it. EF_CTRL is read first so that its
// other bits survive both changes.
int ef_intrhook(i82586_softc* sc, int where) {
    ef_softc* esc = ef_of(sc);
    const uint8_t ctrl = bus_space_read_1(esc->sc_iot, esc->sc_ioh, EF_CTRL);
    switch (where) {
    case INTR_ENTER:
        bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, static_cast<uint8_t>(ctrl & ~EF_CTRL_IEN));
        bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_ICTRL, 1);
        break;
    case INTR_EXIT: bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, static_cast<uint8_t>(ctrl | EF_CTRL_IEN)); break;
    case INTR_LOOP: bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_ICTRL, 1); break;
    default: break;
    }
    return 1;
}
// Reports the medium currently selected in the media list; nothing is sensed from the wire.
void ef_mediastatus(i82586_softc* sc, ifmediareq* req) {
    req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media);
}

// The ID port activation of the 3C507s: the ID sequence in their polynomial.
void id_port(device* bus, bool first) {
    bus_space_handle h;
    if (i386_memio_map(I386_BUS_SPACE_IO, ELINK_ID_PORT, 1, 0, &h) != 0) return;
    if (first) {
        elink_reset(I386_BUS_SPACE_IO, h, bus->dev_unit);
        elink_idseq(I386_BUS_SPACE_IO, h, EF_POLY);
        elink_idseq(I386_BUS_SPACE_IO, h, EF_POLY);
        bus_space_write_1(I386_BUS_SPACE_IO, h, 0, ELINK_ID_ACTIVATE);
    } else {
        // The second form, run from attach, sends the sequence once between two zero writes and
        // omits the activate command.
        bus_space_write_1(I386_BUS_SPACE_IO, h, 0, 0x00);
        elink_idseq(I386_BUS_SPACE_IO, h, EF_POLY);
        bus_space_write_1(I386_BUS_SPACE_IO, h, 0, 0x00);
    }
    i386_memio_unmap(I386_BUS_SPACE_IO, h, 1);
}

}  // namespace

int ef_isa_probe(device* parent, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    ef_bus_state* b = bus_state(parent);
    if (b == nullptr) {
        b = static_cast<ef_bus_state*>(malloc(sizeof(ef_bus_state), M_DEVBUF, M_NOWAIT | M_CANFAIL | M_ZERO));
        if (b == nullptr) panic("ef_isa_probe: can't allocate state storage for %s", parent->dev_name);
        b->bus = parent;
        ef_buses.insert_head(b);
        bus_space_handle h;
        // A trial mapping: if the ID port is taken, the scan is skipped. The record stays on the
        // list with no cards, so later probes on this bus find nothing and do not retry.
        if (i386_memio_map(ia->ia_iot, ELINK_ID_PORT, 1, 0, &h) != 0) return 0;
        i386_memio_unmap(ia->ia_iot, h, 1);
        id_port(parent, true);
        b->active = 1;
        for (int port = 0x200; port <= 0x3e0; port += 0x10) {
            bus_space_handle ioh;
            if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(port), EF_IOSIZE, 0, &ioh) != 0) continue;
            if (ef_find_signature(ia->ia_iot, ioh)) {
                const int irq = bus_space_read_1(ia->ia_iot, ioh, EF_IRQ) & 0x0f;
                const uint8_t mc = bus_space_read_1(ia->ia_iot, ioh, EF_MEMCTRL);
                // Bits 0-1 give the size in 16 KB steps and bits 2-4 the base. For mc = 0x0a the
                // size is (2 + 1) * 16384 = 49152 and the base 0xc0000 + 2 * 0x4000 = 0xc8000.
                const int msize = ((mc & 0x03) + 1) * 16384;
                const int maddr = 0xc0000 + ((mc >> 2) & 0x07) * 0x4000;
                bus_space_handle memh;
                // Mapped only to prove the range is free, then released so that attach can map it
                // itself.
                if (i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(maddr), static_cast<bus_size_t>(msize), 0,
                                   &memh) == 0) {
                    ef_card_record(b, port, maddr, msize, irq);
                    i386_memio_unmap(ia->ia_memt, memh, static_cast<bus_size_t>(msize));
                }
            }
            i386_memio_unmap(ia->ia_iot, ioh, EF_IOSIZE);
        }
    }
    // Checked after the scan, so even a row with too few locators leaves the card table filled for
    // later rows.
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1) return 0;
    const int want_port = ia->ia_io[0].ir_addr, want_mem = ia->ia_iomem[0].ir_addr, want_irq = ia->ia_irq[0].ir_irq;
    for (ef_card& c : b->cards) {
        if (c.state != EF_SLOT_FOUND) continue;
        // LOC_ANY accepts any value; a fixed locator must equal what the board reported. A row
        // with port 0x300 and the rest wild takes the first found card at 0x300.
        if ((want_port != LOC_ANY && want_port != c.port) || (want_mem != LOC_ANY && want_mem != c.maddr) ||
            (want_irq != LOC_ANY && want_irq != c.irq))
            continue;
        // Claims the card so that a second row, wildcarded or not, can't match the same board.
        c.state = EF_SLOT_TAKEN;
        ia->ia_nio = 1;
        ia->ia_io[0] = {c.port, static_cast<int>(EF_IOSIZE)};
        ia->ia_niomem = 1;
        ia->ia_iomem[0] = {c.maddr, c.msize};
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = c.irq;
        ia->ia_ndrq = 0;
        return 1;
    }
    return 0;
}

void ef_isa_attach(device* parent, device* self, void* aux) {
    auto* esc = reinterpret_cast<ef_softc*>(self);
    i82586_softc* sc = &esc->sc_ie;
    auto* ia = static_cast<isa_attach_args*>(aux);
    sc->hwreset = ef_hwreset;
    sc->hwinit = ef_hwinit;
    sc->chan_attn = ef_chan_attn;
    sc->intrhook = ef_intrhook;
    sc->memcopyin = ie_mem_copyin;
    sc->memcopyout = ie_mem_copyout;
    sc->ie_bus_read16 = ie_mem_read16;
    sc->ie_bus_write16 = ie_mem_write16;
    sc->ie_bus_write24 = ie_mem_write24;
    sc->ie_bus_barrier = nullptr;
    sc->sc_mediachange = nullptr;
    sc->sc_mediastatus = ef_mediastatus;
    sc->do_xmitnopchain = 0;

    ef_bus_state* b = bus_state(parent);
    if (b == nullptr) panic("%s: Can't find parent bus!", self->dev_name);
    // Only the first attach on a bus sends the closing ID sequence; the value 2 keeps later boards
    // from repeating it.
    if (b->active == 1) {
        id_port(parent, false);
        b->active = 2;
    }
    esc->sc_iot = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), EF_IOSIZE, 0, &esc->sc_ioh) != 0)
        return;
    const uint32_t msize = static_cast<uint32_t>(ia->ia_iomem[0].ir_size);
    sc->bt = ia->ia_memt;
    if (i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr), msize, 0, &sc->bh) != 0) {
        i386_memio_unmap(ia->ia_iot, esc->sc_ioh, EF_IOSIZE);
        return;
    }
    sc->sc_maddr = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr);
    i82586_board_layout(sc, msize);
    // For the failures before i82586_attach; once the core has the board, both mappings stay.
    auto unmap = [&] {
        i386_memio_unmap(ia->ia_memt, sc->bh, msize);
        i386_memio_unmap(ia->ia_iot, esc->sc_ioh, EF_IOSIZE);
    };

    // Must come before i82586_write_startup, whose structures it would otherwise wipe. The size is
    // a multiple of 16 KB, so word writes cover it exactly.
    for (uint32_t i = 0; i < msize; i += 2) bus_space_write_2(sc->bt, sc->bh, i, 0);
    i82586_write_startup(sc);
    if (i82586_rx_frames_fit(sc) < 1) {
        printf("\n%s: board memory too small for a receive frame\n", self->dev_name);
        unmap();
        return;
    }
    if (!i82586_proberam(sc)) {
        unmap();
        return;
    }

    // The low registers are banked: this bank shows the part number and revision at offsets where
    // the normal one shows the station address.
    bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, EF_CTRL_BANK2);
    const uint8_t rev = bus_space_read_1(esc->sc_iot, esc->sc_ioh, 3);
    // The revision is two decimal digits, one per nibble: 0x12 becomes 1 * 10 + 2 = 12.
    esc->sc_rev = (rev >> 4) * 10 + (rev & 0x0f);
    uint8_t part[3];
    for (uint32_t i = 0; i < 3; ++i) part[i] = bus_space_read_1(esc->sc_iot, esc->sc_ioh, i);
    esc->sc_tp = part[1] > 0x70;
    // Back to the normal bank before the address is read, or the loop below would pick up part
    // number bytes.
    bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_CTRL, EF_CTRL_NORMAL);
    uint8_t ea[ETHER_ADDR_LEN];
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) ea[i] = bus_space_read_1(esc->sc_iot, esc->sc_ioh, i);

    char type[32];
    snprintf(type, sizeof type, "%s, rev. %d", esc->sc_tp ? "3C507-TP" : "3C507", esc->sc_rev);
    if (esc->sc_tp) {
        i82586_attach(sc, type, ea, ef_media_tp, 1, static_cast<int>(ef_media_tp[0]));
    } else {
        // Bit 7 tells which coax connection the board is set for: set means 10BASE2, clear
        // 10BASE5. Both are offered to the core, with this one as the default.
        const bool coax = (bus_space_read_1(esc->sc_iot, esc->sc_ioh, EF_MEDIA) & 0x80) != 0;
        i82586_attach(sc, type, ea, ef_media_coax, 2, static_cast<int>(coax ? IFM_ETHER | IFM_10_2 : IFM_ETHER | IFM_10_5));
    }
    bus_space_write_1(esc->sc_iot, esc->sc_ioh, EF_ICTRL, 1);
    // Hooked up last, so the handler can't run before the core has finished attaching the board.
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, i82586_intr, sc);
}
