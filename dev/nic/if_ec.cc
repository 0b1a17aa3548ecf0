// The ec driver: the 3C503's ISA attachment, its gate array and the window hooks of the
// DP8390 core. See if_ecvar.h.
//
// Rules:
// - Match and attach run during autoconfiguration. Failures before dp8390_config leave no
//   interface; the IRQ, the memory test and the interrupt come after it, and an interface
//   whose later step failed stays attached without a working interrupt.
// - The board's own buffer geometry replaces the core's once dp8390_config has computed
//   it: on 16-bit boards the transmit buffers are bank 0 and the ring bank 1, both seen
//   at offset 0 of the window.
#include "dev/nic/if_ecvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/dp8390_copy.h"
#include "net/mbuf.h"
#include "sys/errno.h"

constinit const cfattach ec_ca = {
    .ca_devsize = sizeof(ec_softc),
    .ca_match = ec_match,
    .ca_attach = ec_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

ec_softc* ec_of(dp8390_softc* sc) { return reinterpret_cast<ec_softc*>(sc); }
void ga_put(const ec_softc* esc, uint32_t reg, uint8_t v) { bus_space_write_1(esc->sc_asict, esc->sc_asich, reg, v); }

// The value a one-bit jumper register selects from `table`, or -1 unless exactly one bit is
// set.
int one_bit(uint8_t v, const int (&table)[8]) {
    if (v == 0 || (v & (v - 1)) != 0) return -1;
    for (int i = 0; i < 8; ++i)
        if (v == (1u << i)) return table[i];
    return -1;
}

bool listed(int v, const int (&table)[8]) {
    for (int t : table)
        if (t != -1 && t == v) return true;
    return false;
}

}  // namespace

// ---- ISA autoconfiguration.

int ec_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    const int port = ia->ia_io[0].ir_addr;
    const int maddr = ia->ia_iomem[0].ir_addr;
    if (port == ISACF_PORT_DEFAULT || maddr == LOC_ANY) return 0;
    if (!listed(port, ec_iobase) || !listed(maddr, ec_membase)) return 0;

    bus_space_tag iot = ia->ia_iot, memt = ia->ia_memt;
    bus_space_handle nich, asich, memh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), ELINK2_NIC_NPORTS, 0, &nich) != 0) return 0;
    undo unmap_nic([&] { i386_memio_unmap(iot, nich, ELINK2_NIC_NPORTS); });
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port + ELINK2_ASIC_OFFSET), ELINK2_ASIC_NPORTS, 0, &asich) != 0)
        return 0;
    undo unmap_asic([&] { i386_memio_unmap(iot, asich, ELINK2_ASIC_NPORTS); });
    if (i386_memio_map(memt, static_cast<bus_addr_t>(maddr), ELINK2_WINDOW_SIZE, 0, &memh) != 0) return 0;
    undo unmap_mem([&] { i386_memio_unmap(memt, memh, ELINK2_WINDOW_SIZE); });

    // The jumpers must say what the row says.
    if (one_bit(bus_space_read_1(iot, asich, ELINK2_BCFR), ec_iobase) != port) return 0;
    if (one_bit(bus_space_read_1(iot, asich, ELINK2_PCFR), ec_membase) != maddr) return 0;

    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = ELINK2_NIC_NPORTS;
    ia->ia_niomem = 1;
    ia->ia_iomem[0].ir_size = ELINK2_WINDOW_SIZE;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 0;
    return 1;
}

void ec_attach(device*, device* self, void* aux) {
    auto* esc = reinterpret_cast<ec_softc*>(self);
    dp8390_softc* sc = &esc->sc_dp8390;
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");

    bus_space_tag iot = ia->ia_iot, memt = ia->ia_memt;
    bus_space_handle nich, asich, memh;
    const int port = ia->ia_io[0].ir_addr;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), ELINK2_NIC_NPORTS, 0, &nich) != 0) {
        printf("%s: can't map nic i/o space\n", name);
        return;
    }
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port + ELINK2_ASIC_OFFSET), ELINK2_ASIC_NPORTS, 0, &asich) != 0) {
        printf("%s: can't map asic i/o space\n", name);
        return;
    }
    if (i386_memio_map(memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr),
                       static_cast<bus_size_t>(ia->ia_iomem[0].ir_size), 0, &memh) != 0) {
        printf("%s: can't map shared memory\n", name);
        return;
    }
    sc->sc_regt = iot;
    sc->sc_regh = nich;
    sc->sc_buft = memt;
    sc->sc_bufh = memh;
    esc->sc_asict = iot;
    esc->sc_asich = asich;
    sc->sc_enabled = 1;
    for (uint32_t i = 0; i < ED_NREGS; ++i) sc->sc_reg_map[i] = i;

    // Reset with the internal transceiver selected.
    ga_put(esc, ELINK2_CR, ELINK2_CR_RST | ELINK2_CR_XSEL);
    delay(50);
    ga_put(esc, ELINK2_CR, ELINK2_CR_XSEL);
    delay(5000);

    // The station address PROM, seen through the NIC's first six registers.
    ga_put(esc, ELINK2_CR, ELINK2_CR_EALO | ELINK2_CR_XSEL);
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) sc->sc_enaddr[i] = NIC_GET(sc, i);
    ga_put(esc, ELINK2_CR, ELINK2_CR_XSEL);

    // A 16-bit board forces word transfers in the data configuration, as page 2 shows it.
    NIC_PUT(sc, ED_P0_CR, ED_CR_RD2 | ED_CR_PAGE_0 | ED_CR_STP);
    NIC_PUT(sc, ED_P0_DCR, 0);
    NIC_PUT(sc, ED_P0_CR, ED_CR_RD2 | ED_CR_PAGE_2 | ED_CR_STP);
    esc->sc_16bitp = (NIC_GET(sc, ED_P2_DCR) & ED_DCR_WTS) != 0;
    printf("%s: 3Com 3c503 Ethernet (%s-bit)\n", name, esc->sc_16bitp ? "16" : "8");
    NIC_PUT(sc, ED_P0_CR, ED_CR_RD2 | ED_CR_PAGE_0 | ED_CR_STP);

    sc->cr_proto = ED_CR_RD2;
    sc->dcr_reg = esc->sc_16bitp ? ED_DCR_FT1 | ED_DCR_LS | ED_DCR_WTS : ED_DCR_FT1 | ED_DCR_LS;
    sc->test_mem = ec_test_mem;
    sc->read_hdr = ec_read_hdr;
    sc->ring_copy = ec_ring_copy;
    sc->write_mbuf = ec_write_mbuf;
    sc->init_card = ec_init_card;
    sc->media_init = ec_media_init;
    sc->mediachange = ec_mediachange;
    sc->mediastatus = ec_mediastatus;
    sc->mem_start = 0;
    sc->mem_size = ia->ia_iomem[0].ir_size;

    if (dp8390_config(sc) != 0) {
        printf("%s: configuration failed\n", name);
        return;
    }

    // The board's geometry: pages counted from the chip's view of its memory.
    const int flags = self->dev_cfdata != nullptr ? self->dev_cfdata->cf_flags : 0;
    if (esc->sc_16bitp) {
        sc->txb_cnt = (flags & DP8390_NO_MULTI_BUFFERING) ? 1 : 2;
        sc->tx_page_start = 0x00;
        sc->rec_page_start = 0x20;
        sc->mem_ring = sc->mem_start;
    } else {
        sc->txb_cnt = 1;
        sc->tx_page_start = 0x20;
        sc->rec_page_start = 0x26;
        sc->mem_ring = sc->mem_start + ED_PAGE_SIZE * ED_TXBUF_SIZE;
    }
    sc->rec_page_stop = static_cast<uint16_t>(0x20 + sc->mem_size / ED_PAGE_SIZE);
    ga_put(esc, ELINK2_PSTR, static_cast<uint8_t>(sc->rec_page_start));
    ga_put(esc, ELINK2_PSPR, static_cast<uint8_t>(sc->rec_page_stop));

    uint8_t idcfr;
    switch (ia->ia_irq[0].ir_irq) {
    case ISACF_IRQ_DEFAULT:
        printf("%s: wildcarded IRQ is not allowed\n", name);
        return;
    case 3: idcfr = ELINK2_IDCFR_IRQ3; break;
    case 4: idcfr = ELINK2_IDCFR_IRQ4; break;
    case 5: idcfr = ELINK2_IDCFR_IRQ5; break;
    case 9: idcfr = ELINK2_IDCFR_IRQ2; break;
    default:
        printf("%s: invalid IRQ %d, must be 3, 4, 5, or 9\n", name, ia->ia_irq[0].ir_irq);
        return;
    }
    ga_put(esc, ELINK2_IDCFR, idcfr);
    ga_put(esc, ELINK2_GACFR, ELINK2_GACFR_BANK1);
    ga_put(esc, ELINK2_VPTR2, 0xff);
    ga_put(esc, ELINK2_VPTR1, 0xff);
    ga_put(esc, ELINK2_VPTR0, 0x00);

    if (ec_check_mem(esc) != 0) {
        printf("%s: memory test failed\n", name);
        return;
    }
    esc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, dp8390_intr, sc);
    if (esc->sc_ih == nullptr) printf("%s: can't establish interrupt\n", name);
}

// Autoconfiguration, with bank 1 in the window.
int ec_check_mem(ec_softc* esc) {
    const int bad = dp8390_shm_clear(&esc->sc_dp8390, esc->sc_16bitp);
    if (bad < 0) return 0;
    printf("%s: failed to clear shared memory at offset 0x%x\n", esc->sc_dp8390.sc_dev.dev_name, bad);
    return 1;
}

// ---- The core's hooks. IPL_NET, or autoconfiguration for the test and media.

// The window is tested by ec_check_mem once the gate array shows the ring.
int ec_test_mem(dp8390_softc*) { return 0; }

// Bank 1 stays in the window: no switching.
void ec_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr) { dp8390_shm_read_hdr(sc, ec_of(sc)->sc_16bitp, buf, hdr); }

int ec_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount) {
    return dp8390_shm_ring_copy(sc, ec_of(sc)->sc_16bitp, src, dst, amount);
}

int ec_write_mbuf(dp8390_softc* sc, mbuf* m, int buf) {
    ec_softc* esc = ec_of(sc);
    if (!esc->sc_16bitp) return dp8390_shm_write(sc, false, m, buf, "ec_write_mbuf");
    // The transmit buffers are bank 0.
    ga_put(esc, ELINK2_GACFR, ELINK2_GACFR_BANK0);
    const int total = dp8390_shm_write(sc, true, m, buf, "ec_write_mbuf");
    ga_put(esc, ELINK2_GACFR, ELINK2_GACFR_BANK1);
    return total;
}

void ec_media_init(dp8390_softc* sc) {
    ifmedia_init(&sc->sc_media, 0, dp8390_mediachange, dp8390_mediastatus);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_2, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_5, 0, nullptr);
    ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_10_2);
}

int ec_set_media(ec_softc* esc, uint32_t media) {
    if ((media & IFM_NMASK) != IFM_ETHER) return EINVAL;
    switch (ifm_subtype(media)) {
    case IFM_10_2: ga_put(esc, ELINK2_CR, ELINK2_CR_XSEL); return 0;
    case IFM_10_5: ga_put(esc, ELINK2_CR, 0); return 0;
    default: return EINVAL;
    }
}

int ec_mediachange(dp8390_softc* sc) { return ec_set_media(ec_of(sc), sc->sc_media.ifm_media); }

void ec_init_card(dp8390_softc* sc) { (void)ec_set_media(ec_of(sc), sc->sc_media.ifm_cur->ifm_media); }

void ec_mediastatus(dp8390_softc* sc, ifmediareq* req) {
    req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media);
}
