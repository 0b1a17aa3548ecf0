// The we driver: board identification, the ISA front end, the ASIC programming of
// we_config, and the shared-memory hooks of the DP8390 core. See if_wevar.h.
//
// Rules:
// - Match and attach run during autoconfiguration. A failed attach step prints its line
//   and leaves the device without an interface; a board that cannot report its IRQ and was
//   given none is found out only after the interface is attached, and then gets no
//   interrupt handler.
// - The hooks switch the shared memory on and off around every access; the core reaches
//   the memory only through them.
// - The 8216-class boards keep RAR and GCR in an alternate bank of registers 0x0b-0x0d,
//   over the station address: the bank is switched back before anything else is read.
#include "dev/nic/if_wevar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/dp8390_copy.h"
#include "net/mbuf.h"

// Finds ISA Ethernet boards built around a DP8390 core with shared packet memory, brings them up
// and serves the core's memory and media requests. Match checks the PROM, resets the board,
// identifies it and settles memory size and IRQ in the attach arguments, which attach then relies
// on. Attach maps both windows and identifies the board again, and we_config programs the address
// decoding and installs the hooks before handing over to dp8390_config. From then on control
// arrives from the core through those hooks. They share the prototype register values in we_softc,
// from which the memory is switched on and off without reading the board.
constinit const cfattach we_isa_ca = {
    .ca_devsize = sizeof(we_softc),
    .ca_match = we_isa_match,
    .ca_attach = we_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

// The sum is taken modulo 256 over the six address bytes and what follows them, up to and
// including the checksum byte.
constexpr uint8_t PROM_SUM = 0xff;         // bytes 8-15 of a valid PROM
constexpr int CF_FORCE_16BIT = 0x04, CF_FORCE_8BIT = 0x02;

// Valid only while the dp8390_softc is at offset 0 of we_softc; attach makes the same assumption
// when it casts the device pointer.
we_softc* we_of(dp8390_softc* sc) { return reinterpret_cast<we_softc*>(sc); }

uint8_t asic_get(const we_softc* wsc, uint32_t reg) { return bus_space_read_1(wsc->sc_asict, wsc->sc_asich, reg); }
void asic_put(const we_softc* wsc, uint32_t reg, uint8_t v) { bus_space_write_1(wsc->sc_asict, wsc->sc_asich, reg, v); }

// Register `reg` of the 8216-class alternate bank, the bank switched back afterwards with
// its own bit clear.
uint8_t alt_get(bus_space_tag t, bus_space_handle h, uint32_t reg) {
    // The bank bit is cleared explicitly on the way out, so the normal bank is selected afterwards
    // even if the bit was already set on entry.
    const uint8_t hwr = bus_space_read_1(t, h, WE790_HWR);
    bus_space_write_1(t, h, WE790_HWR, hwr | WE790_HWR_SWH);
    const uint8_t v = bus_space_read_1(t, h, reg);
    bus_space_write_1(t, h, WE790_HWR, hwr & static_cast<uint8_t>(~WE790_HWR_SWH));
    return v;
}

// Both registers are written whole from their prototypes, so a bit that must survive an access has
// to be in sc_laar_proto or sc_msr_proto. An 8-bit board never has LAAR touched here. Calls do not
// nest: the first mem_off ends access for every caller.
void mem_on(const we_softc* wsc) {
    if (wsc->sc_16bitp) asic_put(wsc, WE_LAAR, wsc->sc_laar_proto | WE_LAAR_M16EN);
    asic_put(wsc, WE_MSR, wsc->sc_msr_proto | WE_MSR_MENB);
    delay(3);
}

// Undoes mem_on in the opposite order: the memory window closes first, and only then does the
// board leave 16-bit access.
void mem_off(const we_softc* wsc) {
    asic_put(wsc, WE_MSR, wsc->sc_msr_proto);
    if (wsc->sc_16bitp) asic_put(wsc, WE_LAAR, wsc->sc_laar_proto);
    delay(3);
}

}  // namespace

// ---- Identification.

const char* we_board_params(bus_space_tag asict, bus_space_handle asich, uint8_t* typep, int* memsizep,
                            int* is16bitp, int* is790p) {
    // An unknown ID returns null with none of the outputs written. Each output pointer may be
    // null: match leaves out the width and attach leaves out the size.
    const uint8_t type = bus_space_read_1(asict, asich, WE_CARD_ID);
    const char* name = nullptr;
    // The defaults describe an 8-bit board with 8 KB, so the plain 8-bit cases below set only a
    // name.
    int memsize = 8192, is16 = 0, is790 = 0;
    switch (type) {
    case WE_TYPE_WD8003S: name = "WD8003S"; break;
    case WE_TYPE_WD8003E: name = "WD8003E"; break;
    case WE_TYPE_WD8013EBT: name = "WD8013EBT", memsize = 16384, is16 = 1; break;
    case WE_TYPE_WD8003W: name = "WD8003W"; break;
    case WE_TYPE_WD8003EB: name = "WD8003EB"; break;
    case WE_TYPE_WD8013W: name = "WD8013W", memsize = 16384, is16 = 1; break;
    case WE_TYPE_WD8013EP:
        // Two boards share this ID; the 16-bit bit of ICR tells them apart, and the 8-bit one
        // keeps the 8 KB default.
        if (bus_space_read_1(asict, asich, WE_ICR) & WE_ICR_16BIT) name = "WD8013EP", memsize = 16384, is16 = 1;
        else name = "WD8003EP";
        break;
    case WE_TYPE_WD8013WC: name = "WD8013WC", memsize = 16384, is16 = 1; break;
    case WE_TYPE_WD8013EPC: name = "WD8013EPC", memsize = 16384, is16 = 1; break;
    case WE_TYPE_SMC8216T:
    case WE_TYPE_SMC8216C: {
        // The memory size is known only from the size field of RAR, which is visible in the
        // alternate bank. HWR gets its original value back before the ICR read further down.
        const uint8_t hwr = bus_space_read_1(asict, asich, WE790_HWR);
        bus_space_write_1(asict, asich, WE790_HWR, hwr | WE790_HWR_SWH);
        const uint8_t code = bus_space_read_1(asict, asich, WE790_RAR) & WE790_RAR_SZ_MASK;
        bus_space_write_1(asict, asich, WE790_HWR, hwr);
        const bool t = type == WE_TYPE_SMC8216T;
        name = t ? "SMC8216T" : "SMC8216/SMC8216C";
        switch (code) {
        // The 8 KB code also changes the reported name; the other codes change only the size, and
        // a code matching none of the three named ones counts as 64 KB.
        case WE790_RAR_SZ8: name = t ? "SMC8416T" : "SMC8416C/SMC8416BT"; memsize = 8192; break;
        case WE790_RAR_SZ16: memsize = 16384; break;
        case WE790_RAR_SZ32: memsize = 32768; break;
        default: memsize = 65536; break;
        }
        is16 = 1;
        is790 = 1;
        break;
    }
    case WE_TYPE_WD8013EBP: name = "WD8013EBP", memsize = 16384, is16 = 1; break;
    default: return nullptr;
    }
    // In an 8-bit slot the board runs as an 8-bit board with 8 KB.
    if (is16 && type != WE_TYPE_WD8013EBT && (bus_space_read_1(asict, asich, WE_ICR) & WE_ICR_16BIT) == 0) {
        // The name and type stay as they were; for example an SMC8216C with 16384 bytes is still
        // reported under that name, but as 8-bit with 8192.
        is16 = 0;
        memsize = 8192;
    }
    if (typep != nullptr) *typep = type;
    if (memsizep != nullptr) *memsizep = memsize;
    if (is16bitp != nullptr) *is16bitp = is16;
    if (is790p != nullptr) *is790p = is790;
    return name;
}

// ---- The ISA front end. Autoconfiguration.

int we_isa_match(device*, cfdata* cf, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    // Needs a port, a memory address and an IRQ entry, and leaves Plug and Play devices alone. The
    // IRQ may be a wildcard, but the port and memory address may not, as the next test shows.
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    const int port = ia->ia_io[0].ir_addr;
    const int maddr = ia->ia_iomem[0].ir_addr;
    if (port == ISACF_PORT_DEFAULT || maddr == LOC_ANY) return 0;

    bus_space_tag asict = ia->ia_iot;
    bus_space_handle asich;
    if (i386_memio_map(asict, static_cast<bus_addr_t>(port), WE_NPORTS, 0, &asich) != 0) return 0;
    // Releases the probe's mapping on every return below, success included; attach maps the ports
    // again for itself.
    undo unmap([&] { i386_memio_unmap(asict, asich, WE_NPORTS); });

    uint8_t sum = 0;
    for (uint32_t i = WE_PROM; i <= WE_PROM_CKSUM; ++i) sum = static_cast<uint8_t>(sum + bus_space_read_1(asict, asich, i));
    // A WD8003E without a valid checksum still shows its ID and a zero last byte.
    if (sum != PROM_SUM && !(bus_space_read_1(asict, asich, WE_CARD_ID) == WE_TYPE_WD8003E &&
                             bus_space_read_1(asict, asich, WE_PROM_CKSUM) == 0))
        return 0;

    // Pulses the reset bit: held for 100 microseconds, then 5 milliseconds for the board to
    // recover before its registers are read for identification.
    bus_space_write_1(asict, asich, WE_MSR, WE_MSR_RST);
    delay(100);
    bus_space_write_1(asict, asich, WE_MSR, bus_space_read_1(asict, asich, WE_MSR) & static_cast<uint8_t>(~WE_MSR_RST));
    delay(5000);

    uint8_t type;
    int memsize, is790;
    if (we_board_params(asict, asich, &type, &memsize, nullptr, &is790) == nullptr) return 0;
    // A size given in the configuration wins over the one the board reports, and is what attach
    // will map.
    if (ia->ia_iomem[0].ir_size > 0) memsize = ia->ia_iomem[0].ir_size;
    bus_space_handle memh;
    // A trial mapping only: it makes match fail if the range cannot be had, and is released at
    // once so that attach can map it.
    if (i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(maddr), static_cast<bus_size_t>(memsize), 0, &memh) != 0)
        return 0;
    i386_memio_unmap(ia->ia_memt, memh, static_cast<bus_size_t>(memsize));

    // Boards that are configured by software report the IRQ they use.
    int irq = ia->ia_irq[0].ir_irq;
    // Starting from the configured value means a board that cannot report its IRQ passes the
    // comparison below unchanged.
    int found = irq;
    if (is790) {
        const uint8_t gcr = alt_get(asict, asich, WE790_GCR);
        // The select bits are not adjacent in GCR, so the two groups are shifted by different
        // amounts to form one table index.
        found = we_790_irq[((gcr & WE790_GCR_IR2) >> 4) | ((gcr & (WE790_GCR_IR1 | WE790_GCR_IR0)) >> 2)];
    } else if (type & WE_SOFTCONFIG) {
        const uint8_t icr = bus_space_read_1(asict, asich, WE_ICR);
        const uint8_t irr = bus_space_read_1(asict, asich, WE_IRR);
        // Here the index is spread over two registers: IR2 is used in place from ICR, and the
        // field in IRR is shifted down beside it.
        found = we_584_irq[(icr & WE_ICR_IR2) | ((irr & WE_IRR_IR_MASK) >> 5)];
    }
    if (found != irq) {
        // The board's own setting wins. A configured 10 with 3 found prints the message and uses
        // 3; a wildcard takes the 3 silently.
        if (irq != ISACF_IRQ_DEFAULT)
            printf("%s%d: overriding configured IRQ %d to %d\n", cf->cf_driver->cd_name, cf->cf_unit, irq, found);
        irq = found;
    }

    // Hands the settled resources back: one port range, one memory range, one IRQ and no DMA
    // channel. Attach reads the memory size and IRQ from here.
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = WE_NPORTS;
    ia->ia_niomem = 1;
    ia->ia_iomem[0].ir_size = memsize;
    ia->ia_nirq = 1;
    ia->ia_irq[0].ir_irq = irq;
    ia->ia_ndrq = 0;
    return 1;
}

void we_isa_attach(device*, device* self, void* aux) {
    auto* wsc = reinterpret_cast<we_softc*>(self);
    dp8390_softc* sc = &wsc->sc_dp8390;
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");

    bus_space_tag iot = ia->ia_iot, memt = ia->ia_memt;
    bus_space_handle asich, nich, memh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), WE_NPORTS, 0, &asich) != 0) {
        printf("%s: can't map nic i/o space\n", name);
        return;
    }
    // The DP8390's registers are a part of the window already mapped, so the core gets its own
    // handle while the ASIC registers stay reachable through asich.
    if (i386_memio_subregion(iot, asich, WE_NIC_OFFSET, WE_NIC_NPORTS, &nich) != 0) {
        printf("%s: can't subregion i/o space\n", name);
        return;
    }
    // The size is not asked for, because match has already stored the final one in the attach
    // arguments.
    const char* typestr = we_board_params(iot, asich, &wsc->sc_type, nullptr, &wsc->sc_16bitp, &sc->is790);
    if (typestr == nullptr) {
        printf("%s: where did the card go?\n", name);
        return;
    }
    const int maddr = ia->ia_iomem[0].ir_addr;
    const int memsize = ia->ia_iomem[0].ir_size;
    if (i386_memio_map(memt, static_cast<bus_addr_t>(maddr), static_cast<bus_size_t>(memsize), 0, &memh) != 0) {
        printf("%s: can't map shared memory\n", name);
        return;
    }
    // All handles, the memory address and its size must be in place before we_config, which reads
    // and writes the board through them.
    wsc->sc_asict = iot;
    wsc->sc_asich = asich;
    sc->sc_regt = iot;
    sc->sc_regh = nich;
    sc->sc_buft = memt;
    sc->sc_bufh = memh;
    wsc->sc_maddr = maddr;
    sc->mem_size = memsize;
    sc->sc_enabled = 1;

    // we_config has printed its own message by then; returning here leaves the board's interrupt
    // output disabled.
    if (we_config(self, wsc, typestr) != 0) return;

    // Software-configured boards need their interrupt output enabled on the board itself. The
    // others have no such step, and the configuration must name their IRQ.
    if (sc->is790) {
        asic_put(wsc, WE790_ICR, asic_get(wsc, WE790_ICR) | WE790_ICR_EIL);
    } else if (wsc->sc_type & WE_SOFTCONFIG) {
        asic_put(wsc, WE_IRR, asic_get(wsc, WE_IRR) | WE_IRR_IEN);
    } else if (ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) {
        printf("%s: can't wildcard IRQ on a %s\n", name, typestr);
        return;
    }
    wsc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, dp8390_intr, sc);
    if (wsc->sc_ih == nullptr) printf("%s: can't establish interrupt\n", name);
}

// ---- The back end. Autoconfiguration.

int we_config(device* self, we_softc* wsc, const char* typestr) {
    dp8390_softc* sc = &wsc->sc_dp8390;
    const char* name = self->dev_name;
    const int flags = self->dev_cfdata != nullptr ? self->dev_cfdata->cf_flags : 0;
    // The 8-bit flag is applied last, so it wins when both are set (flags 0x06). The width chosen
    // here governs LAAR, DCR and every later memory access.
    if (flags & CF_FORCE_16BIT) wsc->sc_16bitp = 1;
    if (flags & CF_FORCE_8BIT) wsc->sc_16bitp = 0;

    // The identity map: the core's register n is at offset n of its subregion.
    for (uint32_t i = 0; i < ED_NREGS; ++i) sc->sc_reg_map[i] = i;
    printf("%s: %s Ethernet (%s-bit)\n", name, typestr, wsc->sc_16bitp ? "16" : "8");
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) sc->sc_enaddr[i] = asic_get(wsc, WE_PROM + i);

    if (sc->is790) {
        // This class keeps the other LAAR bits as found; only the 16-bit memory enable is taken
        // out, so that mem_on can add it per access.
        wsc->sc_laar_proto = asic_get(wsc, WE_LAAR) & static_cast<uint8_t>(~WE_LAAR_M16EN);
        asic_put(wsc, WE_LAAR, wsc->sc_laar_proto | (wsc->sc_16bitp ? WE_LAAR_M16EN : 0));
    } else if ((wsc->sc_type & WE_SOFTCONFIG) || (flags & CF_FORCE_16BIT) || wsc->sc_type == WE_TYPE_WD8013EBT) {
        // Address bits from 19 up go to the low end of LAAR: 0xd0000 >> 19 is 1. The prototype
        // leaves out M16EN, which is set now for the memory test and later by mem_on.
        wsc->sc_laar_proto = static_cast<uint8_t>(((wsc->sc_maddr >> 19) & WE_LAAR_ADDRHI) |
                                                  (wsc->sc_16bitp ? WE_LAAR_L16EN : 0));
        asic_put(wsc, WE_LAAR, wsc->sc_laar_proto | (wsc->sc_16bitp ? WE_LAAR_M16EN : 0));
    }

    if (sc->is790) {
        const uint8_t hwr = asic_get(wsc, WE790_HWR);
        asic_put(wsc, WE790_HWR, hwr | WE790_HWR_SWH);
        const uint8_t rar = asic_get(wsc, WE790_RAR);
        // Address bits 13-16 go to bits 0-3 and address bit 17 to bit 6, while bits 4, 5 and 7
        // keep what was read. For example 0xd0000 contributes 0x08 and 0xe0000 contributes 0x40.
        asic_put(wsc, WE790_RAR, static_cast<uint8_t>(((wsc->sc_maddr >> 13) & 0x0f) | ((wsc->sc_maddr >> 11) & 0x40) |
                                                      (rar & 0xb0)));
        asic_put(wsc, WE790_HWR, hwr);
        // The memory address is held in RAR on this class, so MSR carries nothing but the enable
        // bit.
        wsc->sc_msr_proto = 0;
        sc->cr_proto = 0;
    } else {
        // Older boards decode the address through MSR itself, so these bits must be part of every
        // write to it. 0xd0000 >> 13 is 0x68 before the mask.
        wsc->sc_msr_proto = static_cast<uint8_t>((wsc->sc_maddr >> 13) & WE_MSR_ADDR);
        sc->cr_proto = ED_CR_RD2;
    }
    // The memory stays on through dp8390_config, which calls the memory test; mem_off below ends
    // that period.
    asic_put(wsc, WE_MSR, wsc->sc_msr_proto | WE_MSR_MENB);
    delay(3);

    sc->dcr_reg = static_cast<uint8_t>(ED_DCR_FT1 | ED_DCR_LS | (wsc->sc_16bitp ? ED_DCR_WTS : 0));
    // The hooks and media_init have to be set before dp8390_config, which already calls some of
    // them.
    sc->test_mem = we_test_mem;
    sc->ring_copy = we_ring_copy;
    sc->write_mbuf = we_write_mbuf;
    sc->read_hdr = we_read_hdr;
    sc->recv_int = we_recv_int;
    sc->init_card = we_init_card;
    sc->mediachange = we_mediachange;
    sc->mediastatus = we_mediastatus;
    sc->mem_start = 0;
    sc->sc_flags = flags;
    sc->media_init = (wsc->sc_type & WE_SOFTCONFIG) ? we_media_init : dp8390_media_init;

    if (dp8390_config(sc) != 0) {
        printf("%s: configuration failed\n", name);
        return 1;
    }
    mem_off(wsc);
    return 0;
}

// ---- The core's hooks. IPL_NET, or autoconfiguration for the memory test and media.

// Called by dp8390_config while the memory is on.
int we_test_mem(dp8390_softc* sc) {
    we_softc* wsc = we_of(sc);
    // A negative result means success; zero or more is the offset that failed, so 0 is a failure
    // at the very first byte.
    const int bad = dp8390_shm_clear(sc, wsc->sc_16bitp);
    if (bad < 0) return 0;
    printf("%s: failed to clear shared memory at offset 0x%x\n", sc->sc_dev.dev_name, bad);
    mem_off(wsc);
    return 1;
}

// The memory is on: the only caller is the receive walk inside we_recv_int.
void we_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr) { dp8390_shm_read_hdr(sc, we_of(sc)->sc_16bitp, buf, hdr); }

// The memory is on, as for we_read_hdr.
int we_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount) {
    return dp8390_shm_ring_copy(sc, we_of(sc)->sc_16bitp, src, dst, amount);
}

// Switches the memory itself, unlike the two receive hooks above, so it must not be called in the
// middle of a receive walk: its mem_off would cut off the rest of the walk.
int we_write_mbuf(dp8390_softc* sc, mbuf* m, int buf) {
    we_softc* wsc = we_of(sc);
    mem_on(wsc);
    const int total = dp8390_shm_write(sc, wsc->sc_16bitp, m, buf, "we_write_mbuf");
    mem_off(wsc);
    return total;
}

// One on/off pair covers the whole walk, so the header and copy hooks can run for each packet
// without the switching delays.
void we_recv_int(dp8390_softc* sc) {
    we_softc* wsc = we_of(sc);
    mem_on(wsc);
    dp8390_rint(sc);
    mem_off(wsc);
}

// Software-configurable boards: the two ports, the one in use selected.
void we_media_init(dp8390_softc* sc) {
    we_softc* wsc = we_of(sc);
    // Reads which port the board is using now, so that attaching keeps the existing selection.
    const bool port2 = sc->is790 ? (alt_get(wsc->sc_asict, wsc->sc_asich, WE790_GCR) & WE790_GCR_GPOUT) != 0
                                 : (asic_get(wsc, WE_IRR) & WE_IRR_OUT2) != 0;
    ifmedia_init(&sc->sc_media, 0, dp8390_mediachange, dp8390_mediastatus);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_2, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_5, 0, nullptr);
    // Makes one entry current; we_init_card dereferences ifm_cur without a check and depends on
    // this.
    ifmedia_set(&sc->sc_media, IFM_ETHER | (port2 ? IFM_10_2 : IFM_10_5));
}

void we_init_card(dp8390_softc* sc) { we_set_media(we_of(sc), sc->sc_media.ifm_cur->ifm_media); }

void we_set_media(we_softc* wsc, uint32_t media) {
    // A media subtype other than IFM_10_2 selects the first port.
    const bool port2 = ifm_subtype(media) == IFM_10_2;
    if (wsc->sc_dp8390.is790) {
        const uint8_t hwr = asic_get(wsc, WE790_HWR);
        asic_put(wsc, WE790_HWR, hwr | WE790_HWR_SWH);
        // Read and modified rather than written whole, because GCR also holds the IRQ select bits
        // that match decodes.
        uint8_t gcr = asic_get(wsc, WE790_GCR);
        if (port2) gcr |= WE790_GCR_GPOUT;
        else gcr &= static_cast<uint8_t>(~WE790_GCR_GPOUT);
        asic_put(wsc, WE790_GCR, gcr | WE790_GCR_LIT);
        asic_put(wsc, WE790_HWR, hwr & static_cast<uint8_t>(~WE790_HWR_SWH));
    } else {
        // IRR also carries the IRQ select field and the interrupt enable set by attach; rebuilding
        // it from zero would silence the board.
        uint8_t irr = asic_get(wsc, WE_IRR);
        if (port2) irr |= WE_IRR_OUT2;
        else irr &= static_cast<uint8_t>(~WE_IRR_OUT2);
        asic_put(wsc, WE_IRR, irr);
    }
}

int we_mediachange(dp8390_softc* sc) {
    // The re-initialisation programs the new port through we_init_card.
    dp8390_reset(sc);
    return 0;
}

void we_mediastatus(dp8390_softc* sc, ifmediareq* req) {
    // Reports the selected medium, not a sensed one; no register is read and no other field of the
    // request is filled in.
    req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media);
}
