// The ep driver's ISA front end: the 3C509 cards found through the 3Com ID port, and the
// routine that reads a card's EEPROM through that port. See elink3var.h.
//
// Rules:
// - Autoconfiguration context. The ID port is scanned once per ISA bus, at the first ep
//   probe on that bus: every card found is activated at its EEPROM's I/O base and recorded;
//   later probes only choose among the recorded cards, and a card taken by one row is not
//   offered to another.
// - A failed ep_config leaves the card without an interrupt handler.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/nic/elink.h"
#include "dev/nic/elink3var.h"

constinit const cfattach ep_isa_ca = {
    .ca_devsize = sizeof(ep_softc),
    .ca_match = ep_isa_probe,
    .ca_attach = ep_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit ep_isa_card ep_isa_cards[EP_MAX_ISA_CARDS] = {};
constinit int ep_isa_ncards = 0;
constinit elink_bus_list ep_isa_buses = {nullptr};

namespace {
constexpr int EP_ID_ROUNDS = 20;
}  // namespace

uint16_t ep_read_eeprom_word(bus_space_tag iot, bus_space_handle ioh, int word) {
    return elink_id_read_eeprom(iot, ioh, word, 2);
}

void ep_isa_addcard(int bus, int iobase, int irq, int product) {
    if (ep_isa_ncards >= EP_MAX_ISA_CARDS) return;
    ep_isa_cards[ep_isa_ncards++] = {bus, iobase, irq == 2 ? 9 : irq, 1, product};
}

namespace {

// Every card on the bus's ID port: activated and recorded, or skipped with its reason.
void ep_isa_scan(bus_space_tag iot, bus_space_handle ioh, int bus) {
    auto word = [&](int w) { return ep_read_eeprom_word(iot, ioh, w); };
    for (int round = 0; round < EP_ID_ROUNDS; ++round) {
        elink_reset(iot, ioh, bus);
        elink_idseq(iot, ioh, ELINK_509_POLY);
        if (round == 0) bus_space_write_1(iot, ioh, 0, ELINK_ID_SET_TAG0);
        if (word(EEPROM_MFG_ID) != MFG_ID) continue;
        const uint16_t w3 = word(EEPROM_PROD_ID);
        const int model = static_cast<uint16_t>((w3 << 8) | (w3 >> 8));
        if ((model & ELINK_PROD_ID_MASK) != PROD_ID_3C509) {
            printf("ep_isa_probe: ignoring model %04x\n", model);
            continue;
        }
        const int iobase = 0x200 + 0x10 * (word(EEPROM_ADDR_CFG) & 0x1f);
        const int irq = word(EEPROM_RESOURCE_CFG) >> 12;
        // A 3C509B set to Plug-and-Play mode is left to the Plug-and-Play front end.
        uint32_t c = (word(EEPROM_PNP_23) & 0xff) ^ word(EEPROM_PNP_19);
        c ^= word(EEPROM_PNP_20);
        c ^= word(EEPROM_PNP_21);
        c ^= word(EEPROM_PNP_22);
        c = (c >> 8) ^ (c & 0xff);
        const uint16_t w20 = word(EEPROM_PNP_20);
        const uint16_t w19 = word(EEPROM_PNP_19);
        const uint16_t w16 = word(EEPROM_PNP_16);
        bus_space_write_1(iot, ioh, 0, ELINK_ID_SET_TAG);
        if (c == 0 && (w20 & 0x0f) != 0 && w16 == 0x2083 && (w19 & 0x08) != 0) {
            printf("3COM 3C509B Ethernet card in PnP mode\n");
            continue;
        }
        bus_space_write_1(iot, ioh, 0, ELINK_ID_ACTIVATE);
        ep_isa_addcard(bus, iobase, irq, model);
    }
}

}  // namespace

int ep_isa_probe(device* parent, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    const int bus = parent->dev_unit;
    if (!elink_bus_seen(&ep_isa_buses, bus, "ep_isa_probe: can't allocate state storage")) {
        bus_space_handle ioh;
        if (i386_memio_map(ia->ia_iot, ELINK_ID_PORT, 1, 0, &ioh) != 0) {
            printf("ep_isa_probe: can't map Etherlink ID port\n");
            return 0;
        }
        ep_isa_scan(ia->ia_iot, ioh, bus);
        i386_memio_unmap(ia->ia_iot, ioh, 1);
    }
    if (ia->ia_nio < 1 || ia->ia_nirq < 1) return 0;
    const int want_base = ia->ia_io[0].ir_addr, want_irq = ia->ia_irq[0].ir_irq;
    for (int i = 0; i < ep_isa_ncards; ++i) {
        ep_isa_card& c = ep_isa_cards[i];
        if (c.bus != bus || !c.available) continue;
        if (want_base != ISACF_PORT_DEFAULT && want_base != c.iobase) continue;
        if (want_irq != ISACF_IRQ_DEFAULT && want_irq != c.irq) continue;
        c.available = 0;
        ia->ia_nio = 1;
        ia->ia_io[0] = {c.iobase, static_cast<int>(EP_IOSIZE)};
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = c.irq;
        ia->ia_niomem = 0;
        ia->ia_ndrq = 0;
        ia->ia_aux = static_cast<uint32_t>(c.product);
        return 1;
    }
    return 0;
}

void ep_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ep_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    bus_space_handle ioh;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), EP_IOSIZE, 0, &ioh) != 0) {
        printf(": can't map i/o space\n");
        return;
    }
    sc->sc_iot = ia->ia_iot;
    sc->sc_ioh = ioh;
    sc->bustype = ELINK_BUS_ISA;
    sc->enable = nullptr;
    sc->disable = nullptr;
    sc->enabled = 1;
    const uint32_t product = ia->ia_aux;
    if ((product & ELINK_PROD_ID_MASK) != PROD_ID_3C509) {
        printf(": unknown 3Com Ethernet card: %04x\n", product);
        return;
    }
    printf(": 3Com 3C509 Ethernet\n");
    // Without an interface the card's interrupts have nobody to serve them.
    if (ep_config(sc, ELINK_CHIPSET_3C509, nullptr) != 0) return;
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, ep_intr, sc);
}
