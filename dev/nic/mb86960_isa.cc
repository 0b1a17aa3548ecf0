// What the ate and fmv front ends do alike: the identification patterns, the address
// checks, the match against the configured port and IRQ, and the attach. See mb86960_isa.h.
#include "dev/nic/mb86960_isa.h"

#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"

// Reads stop at the first mismatch, and an n of 0 passes. With mask 0x07 and value 0x05, a
// register reading 0xfd matches, since the masked-out bits are ignored.
bool mb86960_isa_patterns(bus_space_tag t, bus_space_handle h, const mb86960_isa_pattern* p, int n) {
    for (int i = 0; i < n; ++i)
        if ((bus_space_read_1(t, h, p[i].reg) & p[i].mask) != p[i].value) return false;
    return true;
}

bool mb86960_isa_address_ok(const uint8_t* enaddr) {
    // A first byte of 0x02 or 0x01 fails here; 00 00 0e followed by anything passes both checks,
    // as the last three bytes are not looked at.
    if (enaddr[0] & 0x03) return false;
    return enaddr[0] != 0 || enaddr[1] != 0 || enaddr[2] != 0;
}

int mb86960_isa_match(const mb86960_isa_board& b, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    // The port must be given and be one of the eight the board can be set to, so no other port is
    // mapped or probed.
    const int port = ia->ia_io[0].ir_addr;
    if (port == LOC_ANY) return 0;
    bool listed = false;
    for (int i = 0; i < 8; ++i) listed = listed || b.iomap[i] == port;
    if (!listed) return 0;
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(port), MB86960_ISA_IOSIZE, 0, &h) != 0) return 0;
    int rv = 0;
    int iobase = 0, irq = 0;
    uint8_t enaddr[ETHER_ADDR_LEN];
    // The single-pass loop lets each refusal break out to the unmap below with rv still 0.
    do {
        // The base the board itself reports must equal the port it was probed at, otherwise it is
        // refused.
        if (!b.find(t, h, &iobase, &irq) || iobase != port) break;
        if (b.detect(t, h, enaddr) == 0) break;
        // A wildcard IRQ accepts the board's setting; a configured 5 against a board set to 10 is
        // refused.
        if (ia->ia_irq[0].ir_irq != LOC_ANY && ia->ia_irq[0].ir_irq != irq) {
            printf("%s: irq mismatch; kernel configured %d != board configured %d\n", b.match_name,
                   ia->ia_irq[0].ir_irq, irq);
            break;
        }
        // The arguments are narrowed to what the board uses. Attach later takes its IRQ from here,
        // so a wildcard must be replaced by the real number.
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = MB86960_ISA_IOSIZE;
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = irq;
        ia->ia_niomem = 0;
        ia->ia_ndrq = 0;
        rv = 1;
    } while (false);
    i386_memio_unmap(t, h, MB86960_ISA_IOSIZE);
    return rv;
}

void mb86960_isa_attach(const mb86960_isa_board& b, device* self, void* aux) {
    // The cast relies on the core record being the first field, and the device the first field of
    // that.
    auto* isc = reinterpret_cast<mb86960_isa_softc*>(self);
    mb86960_softc* sc = &isc->sc_mb86960;
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), MB86960_ISA_IOSIZE, 0, &h) != 0) {
        printf("%s: can't map i/o space\n", self->dev_name);
        return;
    }
    sc->sc_bst = t;
    sc->sc_bsh = h;
    uint8_t enaddr[ETHER_ADDR_LEN];
    // The match kept neither its mapping nor the address, so the board is detected again.
    const int type = b.detect(t, h, enaddr);
    if (type == 0) {
        // The board answered the match and is gone now: nothing is attached, its ports go
        // back for other boards.
        printf("%s: where did the card go?!\n", self->dev_name);
        i386_memio_unmap(t, h, MB86960_ISA_IOSIZE);
        return;
    }
    printf("%s: %s Ethernet\n", self->dev_name, b.name(type));
    sc->sc_stat |= MB86960_STAT_ENABLED;
    if (b.before_attach != nullptr) b.before_attach(t, h);
    mb86960_attach(sc, b.chip_type, enaddr);
    if (b.after_attach != nullptr) b.after_attach(t, h);
    mb86960_config(sc, nullptr, 0, 0);
    // The handler comes last, once the core record it receives has been set up.
    isc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, mb86960_intr, sc);
    if (isc->sc_ih == nullptr) printf("%s: couldn't establish interrupt handler\n", self->dev_name);
}
