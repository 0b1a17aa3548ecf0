// The uha core's ISA front end and the board routines of its boards: the probe with the
// configuration ports, posting an MSCP through the mail ports and the doorbells, the
// interrupt handler, polling and initialisation. See uhavar.h.
//
// Rules:
// - The board routines run at IPL_BIO (interrupt handler, or the core's request path);
//   polling calls the interrupt handler directly.
// - Every wait on the board is bounded; a board that stays busy is reset, not waited on.
#include "dev/storage/uhavar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/storage/mbox_board.h"

namespace {
// The board's ports.
enum : uint32_t {
    U14_LMASK = 0, U14_LINT = 1, U14_SMASK = 2, U14_SINT = 3, U14_ID0 = 4, U14_ID1 = 5, U14_CONFIG1 = 6,
    U14_CONFIG2 = 7, U14_OGMPTR = 8, U14_ICMPTR = 12,
};
enum : uint8_t { U14_LDIP = 0x80, U14_OGMINT = 0x01, U14_ABORT = 0x10, U14_ASRST = 0xc0 };   // local doorbell
enum : uint8_t { U14_SINTP = 0x80, U14_ICM_ACK = 0x01 };   // system doorbell
constexpr uint16_t U14_PRODUCT_ID = 0x5640;
// The most completions one interrupt takes: the whole pool twice, for a board whose doorbell
// never clears.
constexpr int U14_INTR_BOUND = 2 * UHA_MSCP_MAX;

uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
void wr(bus_space_tag t, bus_space_handle h, uint32_t port, uint8_t v) { bus_space_write_1(t, h, port, v); }

// The board reset: the local doorbell reads non-zero again once the board is back.
bool reset_board(bus_space_tag iot, bus_space_handle ioh) {
    wr(iot, ioh, U14_LINT, U14_ASRST);
    for (int i = 0; i < 3999; ++i) {
        if (rd(iot, ioh, U14_LINT) != 0) return true;
        delay(1000);
    }
    return false;
}
}  // namespace

constinit const cfattach uha_isa_ca = {
    .ca_devsize = sizeof(uha_softc),
    .ca_match = uha_isa_match,
    .ca_attach = uha_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int u14_find(bus_space_tag iot, bus_space_handle ioh, uha_probe_data* sc) {
    uint16_t id = uint16_t(rd(iot, ioh, U14_ID0) << 8 | rd(iot, ioh, U14_ID1));
    if ((id & 0xfff0) != U14_PRODUCT_ID) return 0;
    int model = id & 0x0f;
    uint8_t config = rd(iot, ioh, U14_CONFIG1);
    int drq = -1, irq;
    switch (model) {
    case 0:
        switch (config & 0xc0) {
        case 0x00: drq = 5; break;
        case 0x40: drq = 6; break;
        case 0x80: drq = 7; break;
        default:
            printf("u14_find: illegal drq setting %x\n", config & 0xc0);
            return 0;
        }
        break;
    case 1: break;                         // bus-mastering through its own 32-bit engine
    default:
        printf("u14_find: unknown model %x\n", model);
        return 0;
    }
    switch (config & 0x30) {
    case 0x00: irq = 15; break;
    case 0x10: irq = 14; break;
    case 0x20: irq = 11; break;
    default: irq = 10; break;
    }
    if (!reset_board(iot, ioh)) {
        printf("u14_find: board timed out during reset\n");
        return 0;
    }
    if (sc != nullptr) {
        sc->sc_irq = irq;
        sc->sc_drq = drq;
        sc->sc_scsi_dev = rd(iot, ioh, U14_CONFIG2) & 7;
    }
    return 1;
}

bool u14_reset(uha_softc* sc) { return reset_board(sc->sc_iot, sc->sc_ioh); }

void u14_init(uha_softc* sc) {
    wr(sc->sc_iot, sc->sc_ioh, U14_LMASK, 0xd1);
    wr(sc->sc_iot, sc->sc_ioh, U14_SMASK, 0x91);
}

// IPL_BIO.
void uha_start_mbox(uha_softc* sc, uha_mscp* mscp) {
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    bool idle = false;
    for (int i = 0; i < 99999 && !idle; ++i) {
        idle = (rd(iot, ioh, U14_LINT) & U14_LDIP) == 0;
        if (!idle) delay(100);
    }
    if (!idle) {
        // Ten seconds without taking a mail: the board is reset, and the MSCP it would not
        // take ends (an abort keeps the time-out it already carries).
        printf("%s: uha_start_mbox, board not responding\n", sc->sc_dev.dev_name);
        uha_reset_and_end(sc, mscp, (mscp->flags & UHA_MSCP_ABORT) ? XERR_TIMEOUT : XERR_DRIVER_ERROR);
        return;
    }
    uint32_t addr = sc->sc_dmamap_mscp->dm_segs[0].ds_addr +
                    uint32_t(reinterpret_cast<uint8_t*>(mscp) - reinterpret_cast<uint8_t*>(sc->sc_mscps));
    bus_space_write_4(iot, ioh, U14_OGMPTR, addr);
    wr(iot, ioh, U14_LINT, (mscp->flags & UHA_MSCP_ABORT) ? U14_ABORT : U14_OGMINT);
    scsipi_xfer* xs = mscp->xs;
    if ((xs->control & XFER_POLL) == 0) callout_reset(&xs->timer, mbox_mstohz(mscp->timeout, hz), uha_timeout, mscp);
}

int u14_poll(uha_softc* sc, scsipi_xfer* xs, int count) {
    return mbox_poll(
        count, [&] { return (rd(sc->sc_iot, sc->sc_ioh, U14_SINT) & U14_SINTP) != 0; }, u14_intr, sc,
        [&] { return (xs->status & XFER_DONE) != 0; });
}

int u14_intr(void* arg) {
    auto* sc = static_cast<uha_softc*>(arg);
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    if ((rd(iot, ioh, U14_SINT) & U14_SINTP) == 0) return 0;
    for (int n = 0; n < U14_INTR_BOUND && (rd(iot, ioh, U14_SINT) & U14_SINTP); ++n) {
        uint32_t addr = bus_space_read_4(iot, ioh, U14_ICMPTR);
        wr(iot, ioh, U14_SINT, U14_ICM_ACK);
        uha_mscp* mscp = uha_mscp_phys_kv(sc, addr);
        if (mscp == nullptr) {
            printf("%s: BAD MSCP RETURNED!\n", sc->sc_dev.dev_name);
            continue;
        }
        if (mscp->flags & UHA_MSCP_ALLOC) callout_stop(&mscp->xs->timer);
        uha_done(sc, mscp);
    }
    return 1;
}

int uha_isa_match(device*, cfdata*, void* aux) {
    return mbox_isa_match(static_cast<isa_attach_args*>(aux), UHA_ISA_NPORTS,
                          [](bus_space_tag iot, bus_space_handle ioh, int* irq, int* drq) {
                              uha_probe_data upd{};
                              if (!u14_find(iot, ioh, &upd)) return false;
                              *irq = upd.sc_irq;
                              *drq = upd.sc_drq;
                              return true;
                          });
}

// Autoconfiguration context.
void uha_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<uha_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), UHA_ISA_NPORTS, 0, &ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    // The ports go back on any failure: the boards of other drivers share these addresses.
    undo unmap([&] { i386_memio_unmap(iot, ioh, UHA_ISA_NPORTS); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = ia->ia_dmat;
    uha_probe_data upd{};
    if (!u14_find(iot, ioh, &upd)) {
        printf("%s: u14_find failed\n", name);
        return;
    }
    if (upd.sc_drq == -1) {
        sc->sc_dmaflags = BUS_DMA_BUS1;    // its own bus master reaches all 32 bits
    } else {
        sc->sc_dmaflags = 0;
        if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, upd.sc_drq); error != 0) {
            printf("%s: unable to cascade DRQ, error = %d\n", name, error);
            return;
        }
    }
    sc->sc_ih = isa_intr_establish(ia->ia_ic, upd.sc_irq, IST_EDGE, IPL_BIO, u14_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    unmap.keep();
    sc->start_mbox = uha_start_mbox;
    sc->poll = u14_poll;
    sc->init = u14_init;
    sc->reset = u14_reset;
    uha_attach(sc, &upd);
}
