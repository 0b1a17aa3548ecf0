// The sea driver of seavar.h: match and attach by the board's BIOS signature, the request
// entry and its SCB lists, the scheduling loop, arbitration and selection, reselection, the
// polled phase loop, time-outs and bus resets.
//
// What the driver does beyond the bare board protocol, so that no command is lost or
// reported wrongly:
// - A command's residual is the bytes it did not move, whatever its flags.
// - A CHECK CONDITION, BUSY or QUEUE FULL status is handed up as "busy" with the status, so
//   the mid-layer fetches the sense data; any other non-GOOD status is a driver error.
// - The callout is armed before the command can run, so it cannot outlive the command.
// - Ending a command also takes it off the list or nexus it is on and frees its target/lun.
// - A message the driver does not know is answered with MESSAGE REJECT (a target that is
//   not rejected may take its SDTR or WDTR as agreed).
// - Failed arbitration attempts leave no error once a later arbitration wins.
#include "dev/storage/seavar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "dev/scsipi/scsiconf.h"

constinit const cfattach sea_ca = {
    .ca_devsize = sizeof(sea_softc), .ca_match = sea_match, .ca_attach = sea_attach, .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const sea_signature sea_signatures[SEA_NSIGNATURES] = {
    {"ST01 v1.7  (C) Copyright 1987 Seagate", 15, 37, SEA_TYPE_SEAGATE},
    {"SCSI BIOS 2.00  (C) Copyright 1987 Seagate", 15, 40, SEA_TYPE_SEAGATE},
    {"SEAGATE SCSI BIOS ", 16, 17, SEA_TYPE_SEAGATE},
    {"SEAGATE SCSI BIOS ", 17, 17, SEA_TYPE_SEAGATE},
    {"FUTURE DOMAIN CORP. (C) 1986-1989 V5.0C2/14/89", 5, 45, SEA_TYPE_FD},
    {"FUTURE DOMAIN CORP. (C) 1986-1989 V6.0A7/28/89", 5, 46, SEA_TYPE_FD},
    {"FUTURE DOMAIN CORP. (C) 1986-1990 V6.0105/31/90", 5, 47, SEA_TYPE_FD},
    {"FUTURE DOMAIN CORP. (C) 1986-1990 V6.0209/18/90", 5, 47, SEA_TYPE_FD},
    {"FUTURE DOMAIN CORP. (C) 1986-1990 V7.009/18/90", 5, 46, SEA_TYPE_FD},
    {"FUTURE DOMAIN CORP. (C) 1992 V8.00.004/02/92", 5, 44, SEA_TYPE_FD},
    {"FUTURE DOMAIN TMC-950", 5, 21, SEA_TYPE_FD},
};

namespace {

constexpr uint8_t MSG_CMDCOMPLETE = 0x00, MSG_SAVEDATAPOINTER = 0x02,
                  MSG_RESTOREPOINTERS = 0x03, MSG_DISCONNECT = 0x04, MSG_ABORT = 0x06, MSG_MESSAGE_REJECT = 0x07,
                  MSG_NOOP = 0x08, MSG_IDENTIFY = 0x80;
constexpr uint8_t SCSI_OK = 0x00, SCSI_BUSY = 0x08;

constexpr uint8_t CTL_DRIVE = CMD_DRVR_ENABLE | CMD_INTR | CMD_EN_PARITY;          // 0xe0
constexpr uint8_t CTL_ARBITRATE = CMD_START_ARB | CMD_EN_PARITY;                   // 0x30
constexpr uint8_t CTL_SELECT = CMD_DRVR_ENABLE | CMD_EN_PARITY | CMD_ATTN | CMD_SEL;   // 0xaa
constexpr uint8_t CTL_RELEASE_SEL = CMD_DRVR_ENABLE | CMD_EN_PARITY | CMD_ATTN;    // 0xa8
constexpr uint8_t CTL_ANSWER_RESEL = CTL_DRIVE | CMD_BSY;                         // 0xe4
// ATN raised with the data lines driven: a message out follows.
constexpr uint8_t CTL_ATTENTION = CTL_DRIVE | CMD_ATTN;                           // 0xe8
static_assert(CTL_DRIVE == 0xe0 && CTL_ARBITRATE == 0x30 && CTL_SELECT == 0xaa && CTL_RELEASE_SEL == 0xa8 &&
              CTL_ANSWER_RESEL == 0xe4 && CTL_ATTENTION == 0xe8);

// The arbitration and the phase loop's wait for the target to go on.
constexpr uint32_t SEA_ARB_WAIT_US = SEA_BYTE_WAIT_US;
constexpr uint32_t SEA_PHASE_WAIT_US = 1000000;
// Requests the phase loop serves for one connection at most.
constexpr uint32_t SEA_PHASE_LIMIT = 10000000;
constexpr uint32_t SEA_BLOCK = 512;

// The scheduling loop is running (it is never entered twice).
bool sea_main_running;

int sea_mstohz(int ms) { return ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz; }

const char* sea_name(const sea_softc* sea) { return sea->sc_dev.dev_name; }

uint8_t sea_status(const sea_softc* sea) { return bus_space_read_1(sea->sc_memt, sea->sc_memh, sea->sc_csr); }
void sea_control(const sea_softc* sea, uint8_t v) { bus_space_write_1(sea->sc_memt, sea->sc_memh, sea->sc_csr, v); }
uint8_t sea_data_in(const sea_softc* sea, uint32_t i = 0) {
    return bus_space_read_1(sea->sc_memt, sea->sc_memh, sea->sc_dr + i);
}
void sea_data_out(const sea_softc* sea, uint8_t v, uint32_t i = 0) {
    bus_space_write_1(sea->sc_memt, sea->sc_memh, sea->sc_dr + i, v);
}

// Polls the status for (status AND mask) == want, about `usec` microseconds. The last status
// read goes to *st.
bool sea_wait(const sea_softc* sea, uint8_t mask, uint8_t want, uint32_t usec, uint8_t* st = nullptr) {
    for (uint32_t n = 0;; ++n) {
        uint8_t s = sea_status(sea);
        if (st != nullptr) *st = s;
        if ((s & mask) == want) return true;
        if (n >= usec) return false;
        delay(1);
    }
}

int scb_target(const sea_scb* scb) { return scb->xs->periph->target; }
int scb_lun(const sea_scb* scb) { return scb->xs->periph->lun; }
uint8_t scb_lun_bit(const sea_scb* scb) { return static_cast<uint8_t>(1u << scb_lun(scb)); }

bool on_list(const sea_scb_list& l, const sea_scb* scb) {
    for (sea_scb* e = l.first; e != nullptr; e = sea_scb_list::next(e))
        if (e == scb) return true;
    return false;
}

void sea_init(sea_softc* sea);
sea_scb* sea_get_scb(sea_softc* sea);
void sea_free_scb(sea_softc* sea, sea_scb* scb);
void sea_grow_scb(sea_softc* sea);
int sea_select(sea_softc* sea, sea_scb* scb);
bool sea_reselect(sea_softc* sea);
void sea_information_transfer(sea_softc* sea);
int sea_transfer_pio(sea_softc* sea, uint8_t* phase, int32_t* count, uint8_t** data);
int sea_abort(sea_softc* sea, sea_scb* scb);
void sea_done(sea_softc* sea, sea_scb* scb);
int sea_poll(sea_softc* sea, scsipi_xfer* xs, int count);
void sea_reset_bus(sea_softc* sea);

// sea_transfer_pio's answer when a byte's request never came (the bus has not been reset).
constexpr int PIO_REQ_TIMEOUT = -2;

}  // namespace

int sea_find_type(bus_space_tag t, bus_space_handle h) {
    for (const sea_signature& s : sea_signatures) {
        int i = 0;
        while (i < s.length && bus_space_read_1(t, h, static_cast<bus_size_t>(s.offset + i)) ==
                                   static_cast<uint8_t>(s.text[i]))
            ++i;
        if (i == s.length) return s.type;
    }
    return SEA_TYPE_NONE;
}

// ---- Autoconfiguration.

int sea_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    const int maddr = ia->ia_iomem[0].ir_addr;
    if (maddr == LOC_ANY || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) return 0;
    if (static_cast<uint32_t>(maddr) < ISA_HOLE_START || static_cast<uint32_t>(maddr) + SEA_WINDOW_SIZE > 0x100000)
        return 0;
    int type = sea_find_type(ia->ia_memt, isa_hole_addr(static_cast<uint32_t>(maddr)));
    if (type != SEA_TYPE_SEAGATE && type != SEA_TYPE_FD) return 0;
    ia->ia_nio = 0;
    ia->ia_niomem = 1;
    ia->ia_iomem[0].ir_size = SEA_WINDOW_SIZE;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 0;
    return 1;
}

void sea_attach(device*, device* self, void* aux) {
    auto* sea = reinterpret_cast<sea_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = sea_name(sea);
    sea->sc_memt = ia->ia_memt;
    sea->sc_memh = isa_hole_addr(static_cast<uint32_t>(ia->ia_iomem[0].ir_addr));
    sea->type = sea_find_type(sea->sc_memt, sea->sc_memh);
    switch (sea->type) {
    case SEA_TYPE_SEAGATE:
        sea->sc_csr = 0x1a00;
        sea->sc_dr = 0x1c00;
        break;
    case SEA_TYPE_FD:
        sea->sc_csr = 0x1c00;
        sea->sc_dr = 0x1e00;
        break;
    default: return;
    }
    bus_space_write_1(sea->sc_memt, sea->sc_memh, SEA_RAM, 0xa5);
    bus_space_write_1(sea->sc_memt, sea->sc_memh, SEA_RAM + 1, 0x5a);
    if (bus_space_read_1(sea->sc_memt, sea->sc_memh, SEA_RAM) != 0xa5 ||
        bus_space_read_1(sea->sc_memt, sea->sc_memh, SEA_RAM + 1) != 0x5a) {
        printf("%s: board RAM failure\n", name);
        return;
    }
    sea_init(sea);

    scsipi_adapter* adapt = &sea->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = self;
    adapt->nchannels = 1;
    adapt->openings = sea->numscbs;
    adapt->max_periph = 1;
    adapt->request = sea_scsipi_request;
    adapt->minphys = physio_clamp_size;
    scsipi_channel* chan = &sea->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->flags = CF_CAN_GROW;
    chan->ntargets = 8;
    chan->nluns = 8;
    chan->id = sea->our_id;
    printf("\n");
    sea->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, seaintr, sea);
    (void)config_found(self, chan, scsiprint);
}

namespace {

// Autoconfiguration context.
void sea_init(sea_softc* sea) {
    sea_control(sea, CTL_DRIVE | CMD_RST);
    delay(25);
    sea_control(sea, BASE_CMD);
    delay(10);
    sea->our_id = sea->type == SEA_TYPE_SEAGATE ? 7 : 6;
    sea->our_id_mask = static_cast<uint8_t>(1u << sea->our_id);
    sea->nexus = nullptr;
    sea->free_list.init();
    sea->ready_list.init();
    sea->nexus_list.init();
    memset(sea->busy, 0, sizeof sea->busy);
    memset(sea->scb, 0, sizeof sea->scb);
    for (sea_scb& scb : sea->scb) sea->free_list.insert_tail(&scb);
    sea->numscbs = SCB_TABLE_SIZE;
}

sea_scb* sea_get_scb(sea_softc* sea) {
    spl_guard s(IPL_BIO);
    return sea->free_list.remove_head();
}

// IPL_BIO.
void sea_free_scb(sea_softc* sea, sea_scb* scb) {
    spl_assert(IPL_BIO);
    scb->flags = 0;
    scb->xs = nullptr;
    sea->free_list.insert_head(scb);
}

void sea_grow_scb(sea_softc* sea) {
    auto* scb = static_cast<sea_scb*>(malloc(sizeof(sea_scb), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (scb == nullptr) return;
    spl_guard s(IPL_BIO);
    sea->free_list.insert_head(scb);
    ++sea->numscbs;
    ++sea->sc_adapter.openings;
}

}  // namespace

void sea_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sea = reinterpret_cast<sea_softc*>(chan->adapter->dev);
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        if (xs->control & XFER_RESET) {
            printf("%s: resetting\n", sea_name(sea));
            xs->error = XERR_DRIVER_ERROR;
            scsipi_done(xs);
            return;
        }
        sea_scb* scb = sea_get_scb(sea);
        if (scb == nullptr) {              // the openings should have kept this from happening
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        scb->flags = SEA_SCB_ACTIVE;
        scb->xs = xs;
        scb->data = static_cast<uint8_t*>(xs->data);
        scb->datalen = xs->data_len;
        {
            spl_guard s(IPL_BIO);
            sea->ready_list.insert_tail(scb);
            if (!(xs->control & XFER_POLL)) callout_reset(&xs->timer, sea_mstohz(xs->timeout), sea_timeout, scb);
        }
        if (!sea_main_running) sea_main();
        if (!(xs->control & XFER_POLL)) return;
        if (sea_poll(sea, xs, xs->timeout) != 0) {
            sea_timeout(scb);
            if (sea_poll(sea, xs, 2000) != 0) sea_timeout(scb);
        }
        return;
    }
    case REQ_GROW_RESOURCES:
        if (sea->numscbs >= SEA_MAX_SCBS) {
            chan->flags &= ~CF_CAN_GROW;
            return;
        }
        sea_grow_scb(sea);
        return;
    case REQ_SET_XFER_MODE: {
        auto* want = static_cast<scsipi_xfer_mode*>(arg);
        scsipi_xfer_mode xm = {.xm_target = want->xm_target, .xm_mode = 0, .xm_period = 0, .xm_offset = 0};
        scsipi_async_event(chan, ASYNC_XFER_MODE, &xm);
        return;
    }
    }
}

// Any context; the phase loop below runs with the caller's level.
void sea_main() {
    if (sea_main_running) return;
    sea_main_running = true;
    bool worked;
    do {
        worked = false;
        for (int unit = 0; unit < sea_cd.cd_ndevs; ++unit) {
            auto* sea = reinterpret_cast<sea_softc*>(sea_cd.cd_devs[unit]);
            if (sea == nullptr) continue;
            {
                spl_guard s(IPL_BIO);
                if (sea->nexus == nullptr) {
                    sea_scb* next;
                    for (sea_scb* scb = sea->ready_list.first; scb != nullptr; scb = next) {
                        next = sea_scb_list::next(scb);
                        if (sea->busy[scb_target(scb)] & scb_lun_bit(scb)) continue;
                        sea->ready_list.remove(scb);
                        if ((sea_status(sea) & (STAT_SEL | STAT_IO)) == (STAT_SEL | STAT_IO)) {
                            // A target is reselecting us: it goes first.
                            sea->ready_list.insert_head(scb);
                            (void)sea_reselect(sea);
                            break;
                        }
                        if (sea_select(sea, scb) != 0) {
                            sea->ready_list.insert_head(scb);   // arbitration failed: try again later
                            continue;
                        }
                        break;
                    }
                    if (sea->nexus == nullptr &&
                        (sea_status(sea) & (STAT_SEL | STAT_IO)) == (STAT_SEL | STAT_IO))
                        (void)sea_reselect(sea);
                }
            }
            if (sea->nexus != nullptr) {
                sea_information_transfer(sea);
                worked = true;
            }
        }
    } while (worked);
    sea_main_running = false;
}

namespace {

// IPL_BIO. 0 when arbitration was won (the SCB is the nexus, or, with no target answering,
// marked timed out and left for its callout); -1 when it was lost or timed out.
int sea_select(sea_softc* sea, sea_scb* scb) {
    spl_assert(IPL_BIO);
    const char* name = sea_name(sea);
    sea_control(sea, BASE_CMD);
    sea_data_out(sea, sea->our_id_mask);
    sea_control(sea, CTL_ARBITRATE);
    uint8_t st;
    if (!sea_wait(sea, STAT_ARB_CMPL, STAT_ARB_CMPL, SEA_ARB_WAIT_US, &st)) {
        if (st & STAT_SEL) {
            printf("%s: arbitration lost\n", name);
            scb->flags |= SEA_SCB_ERROR;
        } else {
            printf("%s: arbitration timeout\n", name);
            scb->flags |= SEA_SCB_TIMEOUT;
        }
        sea_control(sea, BASE_CMD);
        return -1;
    }
    scb->flags &= ~(SEA_SCB_ERROR | SEA_SCB_TIMEOUT);   // earlier attempts' failures are over
    delay(2);
    sea_data_out(sea, static_cast<uint8_t>((1u << scb_target(scb)) | sea->our_id_mask));
    sea_control(sea, CTL_SELECT);
    delay(1);
    if (!sea_wait(sea, STAT_BSY, STAT_BSY, SEA_SELECT_WAIT_US)) {
        sea_control(sea, BASE_CMD);
        scb->flags |= SEA_SCB_TIMEOUT;
        return 0;
    }
    sea_control(sea, CTL_RELEASE_SEL);
    delay(1);
    bool req = sea_wait(sea, STAT_REQ, STAT_REQ, SEA_BYTE_WAIT_US);
    sea_control(sea, CTL_DRIVE);
    if (req) {
        uint8_t identify = static_cast<uint8_t>(MSG_IDENTIFY | 0x40 | scb_lun(scb));
        uint8_t* p = &identify;
        int32_t len = 1;
        uint8_t phase = PH_MSGOUT;
        (void)sea_transfer_pio(sea, &phase, &len, &p);
    }
    if (!(sea_status(sea) & STAT_BSY)) printf("%s: after successful arbitrate: no STAT_BSY!\n", name);
    sea->nexus = scb;
    sea->busy[scb_target(scb)] |= scb_lun_bit(scb);
    sea_control(sea, CTL_DRIVE);
    return 0;
}

// Sends ABORT in a message-out phase with ATN raised.
void sea_send_abort(sea_softc* sea) {
    sea_control(sea, CTL_ATTENTION);
    uint8_t msg = MSG_ABORT;
    uint8_t* p = &msg;
    int32_t len = 1;
    uint8_t phase = PH_MSGOUT;
    (void)sea_transfer_pio(sea, &phase, &len, &p);
}

// IPL_BIO. True when a disconnected SCB is the nexus again.
bool sea_reselect(sea_softc* sea) {
    spl_assert(IPL_BIO);
    const char* name = sea_name(sea);
    uint8_t st = sea_status(sea);
    if (!(st & STAT_SEL)) {
        printf("%s: wrong state 0x%x\n", name, st);
        return false;
    }
    (void)sea_wait(sea, STAT_SEL | STAT_IO | STAT_BSY, STAT_SEL | STAT_IO, SEA_BYTE_WAIT_US);
    uint8_t target_mask = sea_data_in(sea);
    if (!(target_mask & sea->our_id_mask)) {
        printf("%s: polled reselection was not for me: 0x%x\n", name, target_mask);
        return false;
    }
    target_mask = static_cast<uint8_t>(target_mask & ~sea->our_id_mask);
    sea_control(sea, CTL_ANSWER_RESEL);
    (void)sea_wait(sea, STAT_SEL, 0, SEA_BYTE_WAIT_US);
    sea_control(sea, CTL_DRIVE);
    (void)sea_wait(sea, STAT_REQ, STAT_REQ, SEA_BYTE_WAIT_US);

    uint8_t msg[3] = {};
    uint8_t* p = msg;
    int32_t len = sizeof msg;
    uint8_t phase = PH_MSGIN;
    if (sea_transfer_pio(sea, &phase, &len, &p) == PIO_REQ_TIMEOUT) {
        sea_reset_bus(sea);
        return false;
    }
    if (msg[0] & MSG_IDENTIFY) {
        int lun = msg[0] & 7;
        for (sea_scb* scb = sea->nexus_list.first; scb != nullptr; scb = sea_scb_list::next(scb)) {
            if ((1u << scb_target(scb)) == target_mask && scb_lun(scb) == lun) {
                sea->nexus_list.remove(scb);
                sea->nexus = scb;
                return true;
            }
        }
        printf("%s: target %02x lun %d not disconnected\n", name, target_mask, lun);
    } else {
        printf("%s: expecting IDENTIFY message, got 0x%x\n", name, msg[0]);
    }
    sea_send_abort(sea);
    sea_control(sea, BASE_CMD);
    return false;
}

// Moves *count bytes in `phase` by hand, one request at a time. Returns with the counts and
// pointer advanced and *phase the bus's phase now (PH_INVALID without a request): 0, -1 when
// bytes remain because the phase changed, PIO_REQ_TIMEOUT when a request never came.
int sea_transfer_pio(sea_softc* sea, uint8_t* phase, int32_t* count, uint8_t** data) {
    const uint8_t want = *phase;
    int32_t c = *count;
    uint8_t* d = *data;
    bool timed_out = false;
    while (c > 0) {
        uint8_t st;
        if (!sea_wait(sea, STAT_REQ, STAT_REQ, SEA_BYTE_WAIT_US, &st)) {
            printf("%s: timeout waiting for STAT_REQ\n", sea_name(sea));
            timed_out = true;
            break;
        }
        if ((st & PH_MASK) != want) break;
        if (want & STAT_IO) *d = sea_data_in(sea);
        else sea_data_out(sea, *d);
        ++d;
        --c;
    }
    *count = c;
    *data = d;
    uint8_t st = sea_status(sea);
    *phase = (st & STAT_REQ) ? st & PH_MASK : PH_INVALID;
    if (timed_out) return PIO_REQ_TIMEOUT;
    return c != 0 && *phase != want ? -1 : 0;
}

// A data phase: whole 512-byte blocks through the data-register window while the length is a
// multiple of them, the rest byte by byte. False when a request never came.
bool sea_data_phase(sea_softc* sea, sea_scb* scb, uint8_t phase) {
    if (scb->datalen > 0 && scb->datalen % SEA_BLOCK == 0) {
        while (scb->datalen > 0) {
            uint8_t st;
            if (!sea_wait(sea, STAT_REQ, STAT_REQ, SEA_BYTE_WAIT_US, &st)) {
                printf("%s: timeout waiting for STAT_REQ\n", sea_name(sea));
                return false;
            }
            if ((st & PH_MASK) != phase) break;
            if (phase == PH_DATAIN)
                for (uint32_t i = 0; i < SEA_BLOCK; ++i) scb->data[i] = sea_data_in(sea, i);
            else
                for (uint32_t i = 0; i < SEA_BLOCK; ++i) sea_data_out(sea, scb->data[i], i);
            scb->data += SEA_BLOCK;
            scb->datalen -= SEA_BLOCK;
        }
    }
    if (scb->datalen > 0 && sea_transfer_pio(sea, &phase, &scb->datalen, &scb->data) == PIO_REQ_TIMEOUT)
        return false;
    return true;
}

// Any level (the phase loop's caller's): the nexus's phases until it disconnects or ends.
void sea_information_transfer(sea_softc* sea) {
    const char* name = sea_name(sea);
    uint8_t msgout = MSG_NOOP;
    uint32_t idle = 0;                     // microseconds polled without a request
    bool told_no_data = false;
    for (uint32_t served = 0; served < SEA_PHASE_LIMIT;) {
        sea_scb* scb = sea->nexus;
        if (scb == nullptr) return;        // ended meanwhile (a time-out)
        scsipi_xfer* xs = scb->xs;
        uint8_t st = sea_status(sea);
        if (st & STAT_PARITY) printf("%s: parity error detected\n", name);
        if (!(st & STAT_BSY)) {
            for (int i = 0; i < 20 && !(st & STAT_BSY); ++i) st = sea_status(sea);
            if (!(st & STAT_BSY)) {
                printf("%s: !STAT_BSY unit in data transfer!\n", name);
                spl_guard s(IPL_BIO);
                scb->flags |= SEA_SCB_ERROR;
                sea_done(sea, scb);
                return;
            }
        }
        if (!(st & STAT_REQ)) {
            if (++idle > SEA_PHASE_WAIT_US) break;
            delay(1);
            continue;
        }
        const uint8_t phase = st & PH_MASK;
        if ((phase == PH_DATAOUT || phase == PH_DATAIN) && scb->datalen <= 0) {
            // Nothing left to move: the target waits for bytes it will not get.
            if (scb->data == nullptr && !told_no_data) printf("no data address!\n");
            told_no_data = true;
            if (++idle > SEA_PHASE_WAIT_US) break;
            delay(1);
            continue;
        }
        idle = 0;
        ++served;
        uint8_t* p;
        int32_t len;
        uint8_t ph = phase;
        int rc = 0;
        switch (phase) {
        case PH_DATAOUT:
        case PH_DATAIN:
            if (!sea_data_phase(sea, scb, phase)) rc = PIO_REQ_TIMEOUT;
            break;
        case PH_CMDOUT:
            p = xs->cmd;
            len = xs->cmd_len;
            rc = sea_transfer_pio(sea, &ph, &len, &p);
            break;
        case PH_STATIN: {
            uint8_t status = 0;
            p = &status;
            len = 1;
            rc = sea_transfer_pio(sea, &ph, &len, &p);
            if (len == 0) xs->scsi_status = status;
            break;
        }
        case PH_MSGOUT:
            sea_control(sea, CTL_DRIVE);   // ATN down before the message's only byte
            p = &msgout;
            len = 1;
            rc = sea_transfer_pio(sea, &ph, &len, &p);
            if (msgout == MSG_ABORT && len == 0) {
                printf("%s: sent message abort to target\n", name);
                spl_guard s(IPL_BIO);
                scb->flags |= SEA_SCB_ABORTED;
                sea_done(sea, scb);
                return;
            }
            msgout = MSG_NOOP;
            break;
        case PH_MSGIN: {
            uint8_t msg = 0;
            p = &msg;
            len = 1;
            rc = sea_transfer_pio(sea, &ph, &len, &p);
            if (len != 0) break;
            switch (msg) {
            case MSG_CMDCOMPLETE: {
                spl_guard s(IPL_BIO);
                sea_control(sea, BASE_CMD);
                sea_done(sea, scb);
                return;
            }
            case MSG_SAVEDATAPOINTER:
            case MSG_RESTOREPOINTERS: break;
            case MSG_DISCONNECT: {
                spl_guard s(IPL_BIO);
                sea->nexus = nullptr;
                sea->nexus_list.insert_tail(scb);
                sea_control(sea, BASE_CMD);
                return;
            }
            case MSG_ABORT: {
                spl_guard s(IPL_BIO);
                scb->flags |= SEA_SCB_ABORTED;
                printf("sea: command aborted by target\n");
                sea_control(sea, BASE_CMD);
                sea_done(sea, scb);
                return;
            }
            case MSG_MESSAGE_REJECT: printf("%s: message_reject received\n", name); break;
            default:
                // Rejected at once: the target drops the rest of the message (an extended
                // one's length and bytes, whatever they say) and takes the reject.
                printf("%s: unknown message in: %x\n", name, msg);
                msgout = MSG_MESSAGE_REJECT;
                sea_control(sea, CTL_ATTENTION);
                break;
            }
            break;
        }
        default: printf("sea: unknown phase\n"); break;
        }
        if (rc == PIO_REQ_TIMEOUT) {
            sea_reset_bus(sea);
            return;
        }
    }
    printf("%s: timeout in data transfer\n", name);
    sea_reset_bus(sea);
}

// IPL_BIO. 1 when the SCB is off the bus and its lists (or never was on them), 0 when it
// could not be reached.
int sea_abort(sea_softc* sea, sea_scb* scb) {
    spl_assert(IPL_BIO);
    if (on_list(sea->ready_list, scb)) {
        sea->ready_list.remove(scb);
        return 1;
    }
    if (sea->nexus != nullptr) return 0;
    if (on_list(sea->nexus_list, scb)) {
        sea->nexus_list.remove(scb);
        if (sea_select(sea, scb) != 0) {
            sea->nexus_list.insert_tail(scb);
            return 0;
        }
        sea_send_abort(sea);
        // The target has let the bus go: nothing of the command is left on it.
        if (sea->nexus == scb) sea->nexus = nullptr;
        sea->busy[scb_target(scb)] &= static_cast<uint8_t>(~scb_lun_bit(scb));
        sea_control(sea, BASE_CMD);
        return 1;
    }
    return 1;
}

// IPL_BIO.
void sea_done(sea_softc* sea, sea_scb* scb) {
    spl_assert(IPL_BIO);
    scsipi_xfer* xs = scb->xs;
    callout_stop(&xs->timer);
    xs->resid = scb->datalen;
    if (scb->flags == SEA_SCB_ACTIVE) {
        switch (xs->scsi_status) {
        case SCSI_OK: xs->error = XERR_NONE; break;
        case SCSI_CHECK:
        case SCSI_BUSY:
        case SCSI_QUEUE_FULL: xs->error = XERR_BUSY; break;
        default: xs->error = XERR_DRIVER_ERROR; break;
        }
    } else if (scb->flags & (SEA_SCB_ABORTED | SEA_SCB_TIMEOUT)) {
        xs->error = XERR_TIMEOUT;
    } else if (scb->flags & SEA_SCB_ERROR) {
        xs->error = XERR_DRIVER_ERROR;
    }
    // Wherever it is, the command leaves the bus's bookkeeping.
    bool held = sea->nexus == scb;
    if (held) sea->nexus = nullptr;
    if (on_list(sea->ready_list, scb)) {
        sea->ready_list.remove(scb);
    } else if (on_list(sea->nexus_list, scb)) {
        sea->nexus_list.remove(scb);
        held = true;
    }
    if (held) sea->busy[scb_target(scb)] &= static_cast<uint8_t>(~scb_lun_bit(scb));
    sea_free_scb(sea, scb);
    scsipi_done(xs);
}

int sea_poll(sea_softc*, scsipi_xfer* xs, int count) {
    for (; count > 0; --count) {
        if (!sea_main_running) {
            spl_guard s(IPL_BIO);
            sea_main();
        }
        if (xs->status & XFER_DONE) return 0;
        delay(1000);
    }
    return 1;
}

// IPL_BIO or below. Resets the SCSI bus: the connected and the disconnected commands are
// gone from their targets and end with a time-out; ready ones stay queued.
void sea_reset_bus(sea_softc* sea) {
    spl_guard s(IPL_BIO);
    sea_control(sea, CTL_DRIVE | CMD_RST);
    delay(25);
    sea_control(sea, BASE_CMD);
    delay(10);
    if (sea_scb* scb = sea->nexus; scb != nullptr) {
        scb->flags |= SEA_SCB_TIMEOUT;
        sea_done(sea, scb);
    }
    while (sea_scb* scb = sea->nexus_list.first) {
        scb->flags |= SEA_SCB_TIMEOUT;
        sea_done(sea, scb);
    }
    memset(sea->busy, 0, sizeof sea->busy);
}

}  // namespace

// IPL_BIO (the board's line).
int seaintr(void* arg) {
    auto* sea = static_cast<sea_softc*>(arg);
    // The running loop sees the reselection itself: the phase loop may be right behind the
    // DISCONNECT whose acknowledgement let the target go, with the SCB still the nexus.
    if (sea_main_running) return 1;
    // A status stuck at select-and-input is given up on after a few rounds.
    for (int round = 0; round < 8; ++round) {
        uint8_t st = sea_status(sea);
        if (st & STAT_PARITY) {
            printf("%s: parity error\n", sea_name(sea));
            return 1;
        }
        if ((st & (STAT_SEL | STAT_IO)) != (STAT_SEL | STAT_IO)) return 1;
        {
            spl_guard s(IPL_BIO);
            // One that does not fit leaves the bus as it is: no second look at it.
            if (!sea_reselect(sea)) return 1;
        }
        if (!sea_main_running) sea_main();
    }
    return 1;
}

// The soft clock, or the polling path at IPL_BIO.
void sea_timeout(void* arg) {
    auto* scb = static_cast<sea_scb*>(arg);
    scsipi_xfer* xs = scb->xs;
    auto* sea = reinterpret_cast<sea_softc*>(xs->periph->channel->adapter->dev);
    scsipi_printaddr(xs->periph);
    printf("timed out");
    spl_guard s(IPL_BIO);
    if (scb->flags & SEA_SCB_ABORTED) {
        printf(" AGAIN\n");
        xs->retries = 0;
        sea_done(sea, scb);
        return;
    }
    printf("\n");
    scb->flags |= SEA_SCB_ABORTED;
    (void)sea_abort(sea, scb);
    if (!(xs->control & XFER_POLL)) callout_reset(&xs->timer, 2 * hz, sea_timeout, scb);
}
