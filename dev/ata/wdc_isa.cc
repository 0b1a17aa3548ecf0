// The ATA controller on fixed ISA ports: one channel per configuration row, its command block
// at the row's port and its control register at port + 0x206.
//
// Rules:
// - Match and attach run during configuration; the match probes a temporary channel that has
//   no controller record and gives its ports back before returning.
// - With a DMA request line on the row the 8237 channel carries the data: it is armed by the
//   init hook and ended by the finish hook, both at IPL_BIO from the transfer code.
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/ata/wdc_isa.h"
#include "dev/ata/wdcvar.h"

namespace {
constexpr bus_size_t WDC_ISA_REG_NPORTS = 8;
constexpr bus_size_t WDC_ISA_AUXREG_OFFSET = 0x206;
constexpr bus_size_t WDC_ISA_AUXREG_NPORTS = 1;

// Row configuration flags.
enum : int { WDC_OPTIONS_32 = 0x01, WDC_OPTION_PROBE_SINGLE_DRIVE = 0x02, WDC_OPTION_ATA_NOSTREAM = 0x04,
             WDC_OPTION_ATAPI_NOSTREAM = 0x08 };
constexpr uint32_t WDC_ISA_MAXDMA = 65536;   // one whole disk request

isa_dma_state* dma_state(wdc_isa_softc* sc) { return &sc->sc_ic->ic_dmastate; }
}  // namespace

cfdriver wdc_cd = {nullptr, "wdc", DV_DULL, 0};
constinit const cfattach wdc_isa_ca = {
    .ca_devsize = sizeof(wdc_isa_softc), .ca_match = wdc_isa_match, .ca_attach = wdc_isa_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int wdc_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_io[0].ir_addr == ISACF_PORT_DEFAULT || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) return 0;
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq == ISACF_DRQ_DEFAULT) ia->ia_ndrq = 0;
    wdc_channel ch;
    memset(&ch, 0, sizeof ch);
    ch.cmd_iot = ch.ctl_iot = ia->ia_iot;
    bus_addr_t base = static_cast<bus_addr_t>(ia->ia_io[0].ir_addr);
    if (i386_memio_map(ch.cmd_iot, base, WDC_ISA_REG_NPORTS, 0, &ch.cmd_ioh) != 0) return 0;
    if (i386_memio_map(ch.ctl_iot, base + WDC_ISA_AUXREG_OFFSET, WDC_ISA_AUXREG_NPORTS, 0, &ch.ctl_ioh) != 0) {
        i386_memio_unmap(ch.cmd_iot, ch.cmd_ioh, WDC_ISA_REG_NPORTS);
        return 0;
    }
    int result = wdcprobe(&ch);
    if (result != 0) {
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = WDC_ISA_REG_NPORTS;
        ia->ia_nirq = 1;
        ia->ia_niomem = 0;
    }
    i386_memio_unmap(ch.ctl_iot, ch.ctl_ioh, WDC_ISA_AUXREG_NPORTS);
    i386_memio_unmap(ch.cmd_iot, ch.cmd_ioh, WDC_ISA_REG_NPORTS);
    return result != 0 ? 1 : 0;
}

void wdc_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<wdc_isa_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    wdc_channel* chp = &sc->sc_channel;
    printf("\n");
    chp->cmd_iot = chp->ctl_iot = ia->ia_iot;
    bus_addr_t base = static_cast<bus_addr_t>(ia->ia_io[0].ir_addr);
    if (i386_memio_map(chp->cmd_iot, base, WDC_ISA_REG_NPORTS, 0, &chp->cmd_ioh) != 0 ||
        i386_memio_map(chp->ctl_iot, base + WDC_ISA_AUXREG_OFFSET, WDC_ISA_AUXREG_NPORTS, 0, &chp->ctl_ioh) != 0) {
        printf("%s: couldn't map registers\n", sc->sc_wdcdev.sc_dev.dev_name);
        return;
    }
    chp->data32iot = chp->cmd_iot;
    chp->data32ioh = chp->cmd_ioh;
    if (!wdc_isa_channel_setup(sc)) return;
    sc->sc_ic = ia->ia_ic;
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, wdcintr, chp);
    sc->sc_drq = -1;
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT) {
        sc->sc_drq = ia->ia_drq[0].ir_drq;
        sc->sc_wdcdev.cap |= WDC_CAP_DMA;
        sc->sc_wdcdev.dma_arg = sc;
        sc->sc_wdcdev.dma_init = wdc_isa_dma_init;
        sc->sc_wdcdev.dma_start = wdc_isa_dma_start;
        sc->sc_wdcdev.dma_finish = wdc_isa_dma_finish;
        wdc_isa_dma_setup(sc);
    }
    int flags = sc->sc_wdcdev.sc_dev.dev_cfdata != nullptr ? sc->sc_wdcdev.sc_dev.dev_cfdata->cf_flags : 0;
    sc->sc_wdcdev.cap |= WDC_CAP_DATA16 | WDC_CAP_PREATA;
    if (flags & WDC_OPTIONS_32) sc->sc_wdcdev.cap |= WDC_CAP_DATA32;
    if (flags & WDC_OPTION_PROBE_SINGLE_DRIVE) sc->sc_wdcdev.cap |= WDC_CAP_SINGLE_DRIVE;
    if (flags & WDC_OPTION_ATA_NOSTREAM) sc->sc_wdcdev.cap |= WDC_CAP_ATA_NOSTREAM;
    if (flags & WDC_OPTION_ATAPI_NOSTREAM) sc->sc_wdcdev.cap |= WDC_CAP_ATAPI_NOSTREAM;
    sc->sc_wdcdev.PIO_cap = 0;
    wdcattach(chp);
}

bool wdc_isa_channel_setup(wdc_isa_softc* sc) {
    wdc_channel* chp = &sc->sc_channel;
    // The channel is whole (controller, empty queue) before its interrupt can arrive.
    chp->channel = 0;
    chp->wdc = &sc->sc_wdcdev;
    sc->wdc_chanptr = chp;
    sc->sc_wdcdev.channels = &sc->wdc_chanptr;
    sc->sc_wdcdev.nchannels = 1;
    chp->ch_queue = static_cast<channel_queue*>(malloc(sizeof(channel_queue), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (chp->ch_queue == nullptr) {
        printf("%s: can't allocate memory for command queue", sc->sc_wdcdev.sc_dev.dev_name);
        return false;
    }
    chp->ch_queue->sc_xfer.init();
    return true;
}

// During configuration.
void wdc_isa_dma_setup(wdc_isa_softc* sc) {
    const char* name = sc->sc_wdcdev.sc_dev.dev_name;
    uint32_t maxsize = _isa_dmamaxsize(dma_state(sc), sc->sc_drq);
    if (maxsize < WDC_ISA_MAXDMA) {
        printf("%s: max DMA size %lu is less than required %d\n", name, static_cast<unsigned long>(maxsize),
               static_cast<int>(WDC_ISA_MAXDMA));
        sc->sc_wdcdev.cap &= ~WDC_CAP_DMA;
        return;
    }
    if (_isa_dmamap_create(dma_state(sc), sc->sc_drq, WDC_ISA_MAXDMA, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
        printf("%s: can't create map for drq %d\n", name, sc->sc_drq);
        sc->sc_wdcdev.cap &= ~WDC_CAP_DMA;
    }
}

// IPL_BIO. The channel is armed in demand mode: the drive paces the transfer. A channel that
// cannot be armed fails the transfer rather than letting the drive run against it.
int wdc_isa_dma_init(void* arg, int, int, void* databuf, uint32_t datalen, int flags) {
    auto* sc = static_cast<wdc_isa_softc*>(arg);
    int mode = (flags & WDC_DMA_READ) ? DMAMODE_READ | DMAMODE_DEMAND : DMAMODE_DEMAND;
    return _isa_dmastart(dma_state(sc), sc->sc_drq, databuf, datalen, nullptr, mode, BUS_DMA_NOWAIT);
}

// IPL_BIO. The 8237 channel is already armed.
void wdc_isa_dma_start(void*, int, int) {}

// IPL_BIO. The 8237 has no interrupt of its own to report: the drive's interrupt ends it.
int wdc_isa_dma_finish(void* arg, int, int, int) {
    auto* sc = static_cast<wdc_isa_softc*>(arg);
    _isa_dmadone(dma_state(sc), sc->sc_drq);
    return 0;
}
