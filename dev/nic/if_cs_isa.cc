// The cs driver's ISA front end: the CS8900 at a configured port, with the interrupt line
// and memory window its EEPROM names when the row leaves them open, and DMA receive into a
// cyclic buffer on a 16-bit channel. See cs89x0var.h.
//
// Rules:
// - Probe and attach run during autoconfiguration; an attach failure prints one line and
//   leaves the device unattached.
// - The DMA buffer is read in the interrupt at IPL_NET; a frame header that makes no sense
//   re-initialises the interface, and one call takes a bounded number of batches.
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/cs89x0var.h"
#include "net/if_var.h"

constinit const cfattach cs_isa_ca = {
    .ca_devsize = sizeof(cs_isa_softc),
    .ca_match = cs_isa_probe,
    .ca_attach = cs_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

constexpr int CS_DMA_BATCHES = 16;         // frame-count reads one DMA event serves

cs_isa_softc* isc_of(cs_softc* sc) { return reinterpret_cast<cs_isa_softc*>(sc); }
isa_dma_state* dma_state(cs_isa_softc* isc) { return &isc->sc_ic->ic_dmastate; }

bool valid_irq(int irq) { return irq == 5 || irq == 10 || irq == 11 || irq == 12; }
int irq_from_isa_cfg(uint16_t isa_cfg) {
    const int code = isa_cfg & ISA_CFG_IRQ_MASK;
    return code == 3 ? 5 : code + 10;
}

}  // namespace

int cs_isa_probe(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_io[0].ir_addr == ISACF_PORT_DEFAULT) return 0;
    int maddr = ia->ia_niomem > 0 ? ia->ia_iomem[0].ir_addr : LOC_ANY;
    int irq = LOC_ANY;
    const int want_irq = ia->ia_irq[0].ir_irq;
    int rv = 0;
    bus_space_handle ioh = 0, memh = 0;
    bool io_mapped = false, mem_mapped = false;

    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), CS8900_IOSIZE, 0, &ioh) == 0) {
        io_mapped = true;
        cs_softc probe{};
        probe.sc_iot = ia->ia_iot;
        probe.sc_ioh = ioh;
        if (CS_READ_PACKET_PAGE_IO(&probe, PKTPG_EISA_NUM) == EISA_REG_CODE) {
            // The CS8920 types are left to other front ends; the resources are worked out anyway.
            rv = (CS_READ_PACKET_PAGE_IO(&probe, PKTPG_PRODUCT_ID) & PROD_ID_MASK) == PROD_ID_CS8900 ? 1 : 0;
            if (maddr == LOC_ANY || want_irq == ISACF_IRQ_DEFAULT) {
                uint16_t isa_cfg, mem_base;
                if (cs_verify_eeprom(&probe) == -1) {
                    printf("cs_isa_probe: EEPROM bad or missing\n");
                } else if (cs_read_eeprom(&probe, EEPROM_ISA_CFG, &isa_cfg) == -1) {
                    printf("cs_isa_probe: unable to read ISA_CFG\n");
                } else {
                    irq = want_irq != ISACF_IRQ_DEFAULT ? want_irq : irq_from_isa_cfg(isa_cfg);
                    if (maddr == LOC_ANY && (isa_cfg & ISA_CFG_MEM_MODE)) {
                        if (cs_read_eeprom(&probe, EEPROM_MEM_BASE, &mem_base) == -1)
                            printf("cs_isa_probe: unable to read MEM_BASE\n");
                        else
                            maddr = (mem_base & 0xfff0) << 8;
                    }
                }
            } else {
                irq = want_irq;
            }
            if (maddr != LOC_ANY) {
                if (i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(maddr), CS8900_MEMSIZE, 0, &memh) == 0) {
                    mem_mapped = true;
                } else {
                    printf("cs_isa_probe: unable to map memory space\n");
                    maddr = LOC_ANY;
                }
            }
        }
    }
    if (mem_mapped) i386_memio_unmap(ia->ia_memt, memh, CS8900_MEMSIZE);
    if (io_mapped) i386_memio_unmap(ia->ia_iot, ioh, CS8900_IOSIZE);
    if (rv == 1) {
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = CS8900_IOSIZE;
        if (maddr != LOC_ANY) {
            ia->ia_niomem = 1;
            ia->ia_iomem[0] = {maddr, static_cast<int>(CS8900_MEMSIZE)};
        } else {
            ia->ia_niomem = 0;
        }
        // No line known: none reported, and the attach refuses the device.
        ia->ia_nirq = irq == LOC_ANY ? 0 : 1;
        if (irq != LOC_ANY) ia->ia_irq[0].ir_irq = irq;
    }
    return rv;
}

void cs_isa_attach(device*, device* self, void* aux) {
    auto* isc = reinterpret_cast<cs_isa_softc*>(self);
    cs_softc* sc = &isc->sc_cs;
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    isc->sc_ic = ia->ia_ic;
    sc->sc_iot = ia->ia_iot;
    sc->sc_memt = ia->ia_memt;
    isc->sc_drq = ia->ia_ndrq > 0 ? ia->ia_drq[0].ir_drq : -1;
    sc->sc_irq = ia->ia_nirq > 0 ? ia->ia_irq[0].ir_irq : -1;
    printf("\n");
    if (i386_memio_map(sc->sc_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), CS8900_IOSIZE, 0, &sc->sc_ioh) != 0) {
        printf("%s: unable to map i/o space\n", name);
        return;
    }
    if (!valid_irq(sc->sc_irq)) {
        printf("%s: invalid IRQ %d\n", name, sc->sc_irq);
        return;
    }
    if (ia->ia_niomem > 0 && ia->ia_iomem[0].ir_addr != LOC_ANY && ia->ia_iomem[0].ir_size == int(CS8900_MEMSIZE) &&
        (ia->ia_iomem[0].ir_addr & (CS8900_MEMSIZE - 1)) == 0) {
        if (i386_memio_map(sc->sc_memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr), CS8900_MEMSIZE, 0,
                           &sc->sc_memh) != 0) {
            printf("%s: unable to map memory space\n", name);
        } else {
            sc->sc_cfgflags |= CFGFLG_MEM_MODE;
            sc->sc_pktpgaddr = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr);
        }
    }
    sc->sc_ih = isa_intr_establish(ia->ia_ic, sc->sc_irq, IST_EDGE, IPL_NET, cs_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: unable to establish interrupt\n", name);
        return;
    }
    sc->sc_dma_chipinit = cs_isa_dma_chipinit;
    sc->sc_dma_attach = cs_isa_dma_attach;
    sc->sc_dma_process_rx = cs_process_rx_dma;
    (void)cs_attach(sc, nullptr, nullptr, 0, 0);
}

// ---- DMA receive.

void cs_isa_dma_attach(cs_softc* sc) {
    cs_isa_softc* isc = isc_of(sc);
    const char* name = sc->sc_dev.dev_name;
    if (isc->sc_drq == -1) {
        printf("%s: DMA channel unspecified, not using DMA\n", name);
        return;
    }
    if (isc->sc_drq < 5 || isc->sc_drq > 7) {
        printf("%s: invalid DMA channel, not using DMA\n", name);
        return;
    }
    const uint32_t maxsize = _isa_dmamaxsize(dma_state(isc), isc->sc_drq);
    if (maxsize < uint32_t(CS8900_DMASIZE)) {
        printf("%s: max DMA size %lu is less than required %d\n", name, static_cast<unsigned long>(maxsize), CS8900_DMASIZE);
        return;
    }
    if (_isa_dmamap_create(dma_state(isc), isc->sc_drq, CS8900_DMASIZE, BUS_DMA_NOWAIT) != 0) {
        printf("%s: unable to create ISA DMA map\n", name);
        return;
    }
    if (_isa_dmamem_alloc(dma_state(isc), isc->sc_drq, CS8900_DMASIZE, &isc->sc_dma_addr, BUS_DMA_NOWAIT) != 0) {
        printf("%s: unable to allocate DMA buffer\n", name);
        return;
    }
    void* kva;
    if (_isa_dmamem_map(dma_state(isc), isc->sc_drq, isc->sc_dma_addr, CS8900_DMASIZE, &kva,
                        BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) {
        printf("%s: unable to map DMA buffer\n", name);
        _isa_dmamem_free(dma_state(isc), isc->sc_drq, isc->sc_dma_addr, CS8900_DMASIZE);
        return;
    }
    isc->sc_dmabase = static_cast<uint8_t*>(kva);
    isc->sc_dmasize = CS8900_DMASIZE;
    sc->sc_cfgflags |= CFGFLG_DMA_MODE;
}

void cs_isa_dma_chipinit(cs_softc* sc) {
    cs_isa_softc* isc = isc_of(sc);
    if ((sc->sc_cfgflags & CFGFLG_DMA_MODE) == 0) return;
    if (_isa_dmastart(dma_state(isc), isc->sc_drq, isc->sc_dmabase, static_cast<uint32_t>(isc->sc_dmasize), nullptr,
                      DMAMODE_READ | DMAMODE_LOOP | DMAMODE_DEMAND, BUS_DMA_NOWAIT) != 0)
        panic("%s: unable to start DMA\n", sc->sc_dev.dev_name);
    isc->sc_dmacur = isc->sc_dmabase;
    CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CFG, RX_CFG_ALL_IE | RX_CFG_RX_DMA_ONLY);
    uint16_t bus = CS_READ_PACKET_PAGE(sc, PKTPG_BUS_CTL);
    if (isc->sc_dmasize == CS8900_DMASIZE) bus = static_cast<uint16_t>((bus & ~BUS_CTL_DMA_SIZE) | BUS_CTL_DMA_BURST);
    else bus = static_cast<uint16_t>(bus | BUS_CTL_DMA_SIZE | BUS_CTL_DMA_BURST);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_BUS_CTL, bus);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_DMA_CHANNEL, static_cast<uint16_t>(isc->sc_drq - 5));
}

void cs_process_rx_dma(cs_softc* sc) {
    cs_isa_softc* isc = isc_of(sc);
    ifnet* ifp = cs_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    // A chip that reports DMA frames while the board receives by words or from memory has no
    // DMA buffer to read them from.
    if ((sc->sc_cfgflags & CFGFLG_DMA_MODE) == 0 || isc->sc_dmabase == nullptr) {
        printf("%s: unexpected dma event\n", name);
        return;
    }
    uint8_t* const start = isc->sc_dmabase;
    uint8_t* const end = start + isc->sc_dmasize;
    auto restart = [&] {
        _isa_dmaabort(dma_state(isc), isc->sc_drq);
        (void)cs_init(ifp);
    };
    for (int batch = 0; batch < CS_DMA_BATCHES; ++batch) {
        int count = CS_READ_PACKET_PAGE(sc, PKTPG_DMA_FRAME_COUNT) & 0x0fff;
        if (count == 0) return;
        uint8_t* p = isc->sc_dmacur;
        for (; count > 0; --count) {
            const uint16_t status = static_cast<uint16_t>(p[0] | p[1] << 8);
            p += 2;
            if (p >= end) p = start;
            const uint16_t len = static_cast<uint16_t>(p[0] | p[1] << 8);
            p += 2;
            if (len > CS_FRAME_MAX || (status & 7) != ISQ_RX_EVENT) {
                printf("%s: cs_process_rx_dma: DMA buffer out of sync about to reset\n", name);
                ++ifp->if_data.ifi_ierrors;
                restart();
                return;
            }
            if (status & RX_EVENT_RX_OK) {
                mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
                if (m == nullptr) {
                    printf("%s: cs_process_rx_dma: unable to allocate mbuf\n", name);
                    ++ifp->if_data.ifi_ierrors;
                } else {
                    MCLGET(m, M_DONTWAIT);
                    if ((m->m_flags & M_EXT) == 0) {
                        printf("%s: cs_process_rx_dma: unable to allocate a cluster\n", name);
                        m_freem(m);
                        m = nullptr;
                    }
                }
                if (m == nullptr) {
                    (void)CS_READ_PACKET_PAGE(sc, PKTPG_DMA_FRAME_COUNT);
                    restart();
                    return;
                }
                m->m_pkthdr.rcvif = ifp;
                m->m_pkthdr.len = m->m_len = len;
                m->m_data += 2;
                if (p + len >= end) {
                    const size_t first = static_cast<size_t>(end - p);
                    memcpy(m->m_data, p, first);
                    memcpy(m->m_data + first, start, len - first);
                    p = start + (len - first);
                } else {
                    memcpy(m->m_data, p, len);
                    p += len;
                }
                cs_ether_input(sc, m);
            } else {
                ++ifp->if_data.ifi_ierrors;
                if ((if_flags_of(ifp) & IFF_DEBUG) && status != ISQ_RX_EVENT) cs_print_rx_errors(sc, status);
                // The bad frame's bytes are in the buffer too: the next header is behind them.
                p = start + (static_cast<size_t>(p - start) + len) % static_cast<size_t>(isc->sc_dmasize);
            }
            p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t(3));
            if (p >= end) p = start;
            isc->sc_dmacur = p;
        }
    }
}
