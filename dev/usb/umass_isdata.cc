// The ISD-ATA bridge: a mass-storage device that takes ATA task-file commands in a 16-byte
// vendor command block over the Bulk-Only wire. The ATA disk driver attaches straight to it;
// this file is its bus type: block requests as READ SECTORS and WRITE SECTORS in pieces,
// IDENTIFY DEVICE, and kill-pending.
//
// Rules:
// - One block request is in progress at a time; a second is told to try again.
// - Pieces follow each other from the wire's completion (IPL_USB, raised to IPL_BIO while
//   the request changes); nothing there sleeps. Only the submitter of a polled request or
//   of an IDENTIFY sleeps, and only while its done flag is clear.
// - A request is marked done once, when it ends: after its last piece, a failed or short
//   piece, or kill-pending.
#include "dev/usb/umassvar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "dev/ata/atavar.h"
#include "dev/ata/wdvar.h"
#include "dev/usb/usb_wire.h"
#include "sys/errno.h"
#include "sys/disklabel.h"

namespace {

constexpr uint16_t ABIO_NOSLEEP = 0x01;    // never set by wd; refused
constexpr uint8_t ISD_REGS_ALL = 0xfc, ISD_REGS_COMMAND = 0x80;
constexpr uint32_t ISD_BIO_TIMEOUT = 10000;   // ms
constexpr int32_t ISD_LBA28_END = 1 << 28;
constexpr uint8_t UR_ISD_GET_CONFIG = 2;

struct uisdata_softc {                      // fields in this order
    umassbus_softc base;                    // first: the child device
    ata_drive_data sc_drv_data;
    uint8_t sc_isd_config[8];               // read from the bridge at attach
    ata_bio_request* sc_ata_bio;            // in progress, or none
    uint32_t sc_skip;                       // bytes of the request done so far
};
static_assert(offsetof(uisdata_softc, base) == 0);

// The bridge's command block; bytes 7-12 are the task-file registers.
struct uisdata_cmd {
    uint8_t c_bAHeader[2];                  // configuration bytes 4 and 5
    uint8_t c_bAType;                       // 0
    uint8_t c_bARegSelect;                  // which registers follow
    uint8_t c_bAOne;                        // 1
    uint8_t c_pad[2];
    uint8_t c_count, c_sector, c_cyl_lo, c_cyl_hi, c_head, c_command;
    uint8_t c_pad2[3];
};
static_assert(sizeof(uisdata_cmd) == 16 && offsetof(uisdata_cmd, c_count) == 7 &&
              offsetof(uisdata_cmd, c_command) == 12);

umass_softc* umass_of(ata_drive_data* drvp) { return reinterpret_cast<umass_softc*>(drvp->chnl_softc); }
uisdata_softc* isd_of(umass_softc* sc) { return reinterpret_cast<uisdata_softc*>(sc->bus); }

void uisdata_fill(const uisdata_softc* scbus, uisdata_cmd* c, uint8_t regs, uint8_t command) {
    memset(c, 0, sizeof *c);
    c->c_bAHeader[0] = scbus->sc_isd_config[4];
    c->c_bAHeader[1] = scbus->sc_isd_config[5];
    c->c_bARegSelect = regs;
    c->c_bAOne = 1;
    c->c_command = command;
}

void uisdata_bio_cb(umass_softc* sc, void* priv, int residue, int status);

// At IPL_BIO: ends the request in progress, once: its sleeper is woken or wd is told.
void uisdata_end(uisdata_softc* scbus, ata_bio_request* req) {
    scbus->sc_ata_bio = nullptr;
    req->flags |= ABIO_DONE;
    if (req->flags & ABIO_POLL)
        wakeup(req);
    else if (scbus->sc_drv_data.drv_softc != nullptr)
        wddone(scbus->sc_drv_data.drv_softc);
}

// At IPL_BIO: sends the next piece of the request in progress, or ends it when the piece
// cannot be addressed. Never sleeps.
void uisdata_bio1(umass_softc* sc, uisdata_softc* scbus) {
    ata_bio_request* req = scbus->sc_ata_bio;
    int nblks = (req->flags & ABIO_SINGLE) ? 1 : (req->multi > 0 ? req->multi : 1);
    if (nblks > req->bcount / ATA_SECSIZE) nblks = req->bcount / ATA_SECSIZE;
    // The wire moves at most its buffer per command.
    if (nblks > static_cast<int>(UMASS_MAX_TRANSFER_SIZE / ATA_SECSIZE)) nblks = UMASS_MAX_TRANSFER_SIZE / ATA_SECSIZE;
    if (nblks <= 0) {
        uisdata_end(scbus, req);
        return;
    }
    const int32_t blkno = req->blkno;
    uint8_t sector, head;
    uint32_t cyl;
    bool addressable;
    if (req->flags & (ABIO_LBA | ABIO_LBA48)) {
        // The block's address has 28 bits: one beyond would wrap onto the disk's start.
        addressable = blkno >= 0 && blkno <= ISD_LBA28_END - nblks;
        sector = static_cast<uint8_t>(blkno & 0xff);
        cyl = static_cast<uint32_t>(blkno >> 8) & 0xffff;
        head = static_cast<uint8_t>(0x40 | ((blkno >> 24) & 0xf));
    } else {
        const disklabel* lp = req->lp;
        const uint32_t nsec = lp != nullptr ? lp->d_nsectors : 0, ntrk = lp != nullptr ? lp->d_ntracks : 0;
        addressable = nsec != 0 && ntrk != 0 && blkno >= 0;
        const uint32_t b = static_cast<uint32_t>(blkno);
        sector = addressable ? static_cast<uint8_t>(b % nsec + 1) : 0;
        head = addressable ? static_cast<uint8_t>((b / nsec) % ntrk) : 0;
        cyl = addressable ? b / nsec / ntrk : 0;
        addressable = addressable && cyl <= 0xffff;
    }
    if (!addressable) {
        req->error = ABE_ERROR;
        req->r_error = WDCE_IDNF;
        uisdata_end(scbus, req);
        return;
    }
    req->nblks = nblks;
    req->nbytes = nblks * ATA_SECSIZE;
    const bool read = (req->flags & ABIO_READ) != 0;
    uisdata_cmd c;
    uisdata_fill(scbus, &c, ISD_REGS_ALL, read ? WDCC_READ : WDCC_WRITE);
    c.c_count = static_cast<uint8_t>(nblks);
    c.c_sector = sector;
    c.c_cyl_lo = static_cast<uint8_t>(cyl);
    c.c_cyl_hi = static_cast<uint8_t>(cyl >> 8);
    c.c_head = head;
    sc->sc_methods->transfer(sc, scbus->sc_drv_data.drive, &c, sizeof c, req->databuf + scbus->sc_skip, req->nbytes,
                             read ? DIR_IN : DIR_OUT, ISD_BIO_TIMEOUT, uisdata_bio_cb, req);
}

// The wire's completion of one piece.
void uisdata_bio_cb(umass_softc* sc, void* priv, int residue, int status) {
    auto* req = static_cast<ata_bio_request*>(priv);
    uisdata_softc* scbus = isd_of(sc);
    spl_guard s(IPL_BIO);
    // A request killed while its piece was out is no longer ours to end.
    if (scbus == nullptr || scbus->sc_ata_bio != req) return;
    // A failed piece moved nothing we can count on.
    if (status != STATUS_CMD_OK) {
        req->error = sc->sc_dying ? ABE_NODEV : ABE_FAULT;
        residue = req->nbytes;
    }
    if (residue < 0 || residue > req->nbytes) residue = req->nbytes;
    const int moved = req->nbytes - residue;
    req->blkdone += moved / ATA_SECSIZE;
    req->blkno += moved / ATA_SECSIZE;
    req->bcount -= moved;
    scbus->sc_skip += static_cast<uint32_t>(moved);
    if (req->error != ABE_NONE || residue != 0 || req->bcount <= 0) {
        uisdata_end(scbus, req);
        return;
    }
    uisdata_bio1(sc, scbus);
}

// IPL_BIO or process context. A polled request may sleep.
int uisdata_bio(ata_drive_data* drvp, ata_bio_request* req) {
    umass_softc* sc = umass_of(drvp);
    uisdata_softc* scbus = isd_of(sc);
    if (req->flags & ABIO_NOSLEEP) {
        printf("%s: ATA_NOSLEEP not supported\n", "uisdata_bio1");
        req->error = ABE_TIMEOUT;
        req->flags |= ABIO_DONE;
        return ATA_R_COMPLETE;
    }
    spl_guard s(IPL_USB);
    if (scbus->sc_ata_bio != nullptr) {
        printf("%s: multiple uisdata_bio\n", sc->sc_dev.dev_name);
        return ATA_R_AGAIN;
    }
    req->flags &= static_cast<uint16_t>(~ABIO_DONE);
    req->error = ABE_NONE;
    scbus->sc_ata_bio = req;
    scbus->sc_skip = 0;
    {
        spl_guard b(IPL_BIO);
        uisdata_bio1(sc, scbus);
    }
    if (!(req->flags & ABIO_POLL)) return (req->flags & ABIO_DONE) ? ATA_R_COMPLETE : ATA_R_QUEUED;
    assert_may_sleep();
    while (!(req->flags & ABIO_DONE))
        if (timed_sleep(req, PZERO, "uisdatabl", 0, nullptr) != 0) {
            req->error = ABE_TIMEOUT;
            break;
        }
    return ATA_R_COMPLETE;
}

void uisdata_reset_channel(ata_drive_data*) {}
int uisdata_addref(ata_drive_data*) { return 0; }
void uisdata_delref(ata_drive_data*) {}

void uisdata_exec_cb(umass_softc*, void* priv, int, int status) {
    auto* cmd = static_cast<wdc_command*>(priv);
    if (status != STATUS_CMD_OK) cmd->flags |= CMDF_DF;
    cmd->flags |= CMDF_DONE;
    if (cmd->flags & (CMDF_WAIT | CMDF_POLL)) wakeup(cmd);
}

// Process context when the command waits. Only IDENTIFY DEVICE is sent; the outcome is in
// the command's flags and the result is always "complete".
int uisdata_exec_command(ata_drive_data* drvp, wdc_command* cmd) {
    umass_softc* sc = umass_of(drvp);
    uisdata_softc* scbus = isd_of(sc);
    const int dir = cmd->bcount == 0 ? DIR_NONE : (cmd->flags & CMDF_READ) ? DIR_IN : DIR_OUT;
    if (cmd->bcount < 0 || cmd->bcount > static_cast<int>(UMASS_MAX_TRANSFER_SIZE)) {
        printf("uisdata_exec_command: large datalen %d\n", cmd->bcount);
        cmd->flags |= CMDF_ERROR;
        return ATA_R_COMPLETE;
    }
    if (cmd->r_command != WDCC_IDENTIFY) {
        printf("uisdata_exec_command: bad command 0x%02x\n", cmd->r_command);
        cmd->flags |= CMDF_ERROR;
        return ATA_R_COMPLETE;
    }
    uisdata_cmd c;
    uisdata_fill(scbus, &c, ISD_REGS_COMMAND, WDCC_IDENTIFY);
    cmd->flags &= static_cast<uint16_t>(~CMDF_DONE);
    spl_guard s(IPL_USB);
    sc->sc_methods->transfer(sc, drvp->drive, &c, sizeof c, cmd->data, cmd->bcount, dir,
                             static_cast<uint32_t>(cmd->timeout), uisdata_exec_cb, cmd);
    if (!(cmd->flags & (CMDF_WAIT | CMDF_POLL))) return ATA_R_COMPLETE;
    // The completion may already have run inside the transfer: sleep only while not done.
    assert_may_sleep();
    while (!(cmd->flags & CMDF_DONE))
        if (timed_sleep(cmd, PZERO, "uisdataex", 0, nullptr) != 0) {
            cmd->flags |= CMDF_ERROR;
            break;
        }
    return ATA_R_COMPLETE;
}

// Swaps the bytes of each 16-bit word of an IDENTIFY text field.
void uisdata_swap_text(uint8_t* p, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// Process context; sleeps for the answer.
int uisdata_get_params(ata_drive_data* drvp, uint16_t flags, ata_params* prms) {
    uint8_t tb[512];
    memset(tb, 0, sizeof tb);
    memset(prms, 0, sizeof *prms);
    wdc_command cmd{};
    cmd.r_command = WDCC_IDENTIFY;
    cmd.timeout = 1000;
    cmd.flags = static_cast<uint16_t>((flags & 0xff) | CMDF_READ);
    cmd.data = tb;
    cmd.bcount = sizeof tb;
    if (uisdata_exec_command(drvp, &cmd) != ATA_R_COMPLETE) return GP_AGAIN;
    if (cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) return GP_ERR;
    memcpy(prms, tb, sizeof *prms);
    // Drives give their text with the bytes of each word swapped, except some packet drives
    // (NEC, Mitsumi), whose model reads in order.
    const uint16_t config = prms->atap_config;
    const bool packet = (config & 0x8000) && !(config & 0x4000);
    const uint8_t* m = prms->atap_model;
    const bool in_order = packet && ((m[0] == 'N' && m[1] == 'E') || (m[0] == 'F' && m[1] == 'X'));
    if (!in_order) {
        uisdata_swap_text(prms->atap_model, sizeof prms->atap_model);
        uisdata_swap_text(prms->atap_serial, sizeof prms->atap_serial);
        uisdata_swap_text(prms->atap_revision, sizeof prms->atap_revision);
    }
    return GP_OK;
}

// IPL_BIO: the request in progress ends with "no device" and its piece's completion, if
// it ever comes, is ignored.
void uisdata_kill_pending(ata_drive_data* drvp) {
    uisdata_softc* scbus = isd_of(umass_of(drvp));
    spl_guard s(IPL_BIO);
    ata_bio_request* req = scbus->sc_ata_bio;
    if (req == nullptr) return;
    req->error = ABE_NODEV;
    req->r_error = WDCE_ABRT;
    uisdata_end(scbus, req);
}

int umass_isdata_print(void*, const char* pnp) {
    if (pnp != nullptr) printf("wd at %s", pnp);
    return UNCONF;
}

}  // namespace

constinit const ata_bustype uisdata_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATA, .ata_bio = uisdata_bio, .ata_reset_channel = uisdata_reset_channel,
    .ata_exec_command = uisdata_exec_command, .ata_get_params = uisdata_get_params, .ata_addref = uisdata_addref,
    .ata_delref = uisdata_delref, .ata_kill_pending = uisdata_kill_pending,
};

// Process context, during attach.
int umass_isdata_attach(umass_softc* sc) {
    auto* scbus = static_cast<uisdata_softc*>(malloc(sizeof(uisdata_softc), M_DEVBUF, M_ZERO));
    usb_device_request req;
    usb_fill_request(&req, UT_READ | UT_VENDOR | UT_DEVICE, UR_ISD_GET_CONFIG, 0, 2, sizeof scbus->sc_isd_config);
    if (usbd_do_request(sc->sc_udev, &req, scbus->sc_isd_config) != USBD_NORMAL_COMPLETION) {
        free(scbus, M_DEVBUF);
        return EIO;
    }
    sc->bus = &scbus->base;
    ata_drive_data& drv = scbus->sc_drv_data;
    drv.drive = 0;
    drv.drive_flags = DRV_ATA;
    drv.chnl_softc = reinterpret_cast<wdc_channel*>(sc);
    ata_attach_args aa{&uisdata_bustype, 1, 1, &drv};
    scbus->base.sc_child = config_found(&sc->sc_dev, &aa, umass_isdata_print);
    return 0;
}
