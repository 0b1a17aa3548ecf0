// The raw SCSI channels of an ICP-Vortex controller, each a one-channel SCSI adapter whose
// commands go to the controller's raw service; see icpvar.h.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/icpvar.h"

// Turns each raw channel of the controller into a SCSI adapter. icpsp_request takes a command
// block, builds a raw-service command in it, maps the data and either queues the block or polls
// it. Both ways end in icpsp_done, which turns the controller's status into a SCSI result, except
// when a poll gets no completion. Each block owns a sense slot in the controller's scratch memory,
// so commands in flight do not share sense data.
constinit const cfattach icpsp_ca = {
    .ca_devsize = sizeof(icpsp_softc),
    .ca_match = icpsp_match,
    .ca_attach = icpsp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
icp_softc* parent_of(icpsp_softc* sc) { return reinterpret_cast<icp_softc*>(sc->sc_dv.dev_parent); }

// Idents start at 2, so ident 2 gets offset 4224 and the last, 125, gets 4224 + 32 * 123 = 8160,
// ending exactly at the 8192-byte scratch size.
uint32_t sense_offset(icp_ccb* ic) {
    return static_cast<uint32_t>(ICP_SCRATCH_SENSE + ICP_SENSE_LEN * (ic->ic_ident - 2));
}

void sense_sync(icp_softc* icp, icp_ccb* ic, int ops) {
    bus_dmamap_sync(icp->icp_dmat, icp->icp_scr_dmamap, sense_offset(ic), ICP_SENSE_LEN, ops);
}

void icpsp_done(icp_ccb* ic) {
    auto* xs = static_cast<scsipi_xfer*>(ic->ic_context);
    auto* sc = reinterpret_cast<icpsp_softc*>(ic->ic_dv);
    icp_softc* icp = parent_of(sc);
    // Must come before the sense bytes are read below.
    sense_sync(icp, ic, BUS_DMASYNC_POSTREAD);
    // The watchdog gave up on the command. icp_ccb_put below then keeps the block off the free
    // list until its ident comes back.
    if (ic->ic_flags & ICP_CCB_ABANDONED) {
        xs->error = XERR_TIMEOUT;
        xs->resid = xs->data_len;
    } else if (ic->ic_status == ICP_S_OK) {
        xs->scsi_status = 0;
        xs->resid = 0;
    } else if (ic->ic_status == ICP_S_RAW_SCSI && icp->icp_info < 256) {
        xs->scsi_status = static_cast<uint8_t>(icp->icp_info);
        if (xs->scsi_status == 0) {
            xs->resid = 0;
        } else {
            if (xs->scsi_status == SCSI_CHECK) {
                memcpy(&xs->sense, icp->icp_scr + sense_offset(ic), ICP_SENSE_LEN);
                xs->error = XERR_SENSE;
            }
            xs->resid = xs->data_len;
        }
    } else {
        xs->error = XERR_SELTIMEOUT;
        xs->resid = xs->data_len;
    }
    if (xs->data_len != 0) icp_ccb_unload(icp, ic);
    // Freeing the block may run a waiter that reuses it at once, so the sense copy and the unload
    // come first and ic is not touched afterwards.
    icp_ccb_put(icp, ic);
    scsipi_done(xs);
}
}  // namespace

void icpsp_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;
    auto* xs = static_cast<scsipi_xfer*>(arg);
    auto* sc = reinterpret_cast<icpsp_softc*>(chan->adapter->dev);
    icp_softc* icp = parent_of(sc);
    if (xs->control & XFER_RESET) {
        xs->error = XERR_DRIVER_ERROR;
        scsipi_done(xs);
        return;
    }
    // Guards the copy below: 12 bytes from offset 36 end at 48, where the target byte begins.
    if (scsipi_command_too_long(xs, ICP_RAW_CDB_MAX)) return;
    icp_ccb* ic = icp_ccb_get(icp);
    if (ic == nullptr) {                   // blocks held by unanswered commands
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ic->ic_service = ICP_SERVICE_RAW;
    // icp_ccb_map writes the list here, so this precedes it. A full list of 17 entries takes 68 +
    // 17 * 8 = 204 bytes, all of ic_cmd.
    ic->ic_sg = ic->ic_cmd + ICP_RAW_SG_LST;
    uint8_t* c = ic->ic_cmd;
    // Blocks are reused; without data the list count, address and length must stay zero.
    memset(c, 0, sizeof ic->ic_cmd);
    icp_put2(c + ICP_CMD_OPCODE, ICP_OP_RAW_CMD);
    memcpy(c + ICP_RAW_CMD, xs->cmd, static_cast<size_t>(xs->cmd_len));
    icp_put4(c + ICP_RAW_CLEN, static_cast<uint32_t>(xs->cmd_len));
    icp_put4(c + ICP_RAW_DIRECTION, xs->control & XFER_DATA_IN ? ICP_RAW_DATA_IN : 0);
    c[ICP_RAW_TARGET] = static_cast<uint8_t>(xs->periph->target);
    c[ICP_RAW_LUN] = static_cast<uint8_t>(xs->periph->lun);
    c[ICP_RAW_BUS] = static_cast<uint8_t>(sc->sc_busno);
    c[ICP_RAW_PRIORITY] = 0;
    icp_put4(c + ICP_RAW_SENSE_LEN, ICP_SENSE_LEN);
    // The controller needs the bus address; icpsp_done reads the same slot through icp_scr.
    icp_put4(c + ICP_RAW_SENSE_DATA, icp->icp_scr_dmamap->dm_segs[0].ds_addr + sense_offset(ic));
    if (xs->data_len != 0) {
        int error = icp_ccb_map(icp, ic, xs->data, xs->data_len,
                                xs->control & XFER_DATA_IN ? ICP_CCB_DATA_IN : ICP_CCB_DATA_OUT);
        if (error != 0) {
            icp_ccb_put(icp, ic);
            xs->error = XERR_DRIVER_ERROR;
            scsipi_done(xs);
            return;
        }
        icp_put4(c + ICP_RAW_SG_RANZ, static_cast<uint32_t>(ic->ic_nsgent));
        icp_put4(c + ICP_RAW_SDATA, ICP_USE_SG_LIST);
        icp_put4(c + ICP_RAW_SDLEN, static_cast<uint32_t>(xs->data_len));
    }
    // Without data the length is 68, which needs ic_nsgent to be 0 in a block that was not mapped.
    ic->ic_cmdlen = ICP_RAW_CMD_LEN + 8 * ic->ic_nsgent;
    sense_sync(icp, ic, BUS_DMASYNC_PREREAD);
    ic->ic_context = xs;
    ic->ic_dv = &sc->sc_dv;
    if ((xs->control & XFER_POLL) == 0) {
        ic->ic_intr = icpsp_done;
        icp_ccb_enqueue(icp, ic);
        return;
    }
    // Polled: the completion is read here, so a failed status ends the transfer once.
    spl_guard s(IPL_BIO);
    (void)icp_ccb_poll(icp, ic);
    // Set for failed commands too, so icpsp_done judges the status. It reads icp_info, which still
    // belongs to this command because IPL_BIO is held.
    if (ic->ic_flags & ICP_CCB_COMPLETED) {
        icpsp_done(ic);
        return;
    }
    // No completion arrived, so the transfer is ended here instead of in icpsp_done.
    if (xs->data_len != 0) icp_ccb_unload(icp, ic);
    icp_ccb_put(icp, ic);
    xs->error = XERR_TIMEOUT;
    scsipi_done(xs);
}

int icpsp_match(device*, cfdata*, void* aux) {
    return static_cast<icp_attach_args*>(aux)->icpa_unit >= ICPA_UNIT_SCSI ? 1 : 0;
}

void icpsp_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<icpsp_softc*>(self);
    auto* icp = reinterpret_cast<icp_softc*>(parent);
    // Unit 102 becomes channel 2, which also indexes icp_bus_id and goes into each command as the
    // bus number.
    sc->sc_busno = static_cast<icp_attach_args*>(aux)->icpa_unit - ICPA_UNIT_SCSI;
    printf(": physical SCSI channel %d\n", sc->sc_busno);
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = self;
    adapt->nchannels = 1;
    // The channel may only use its share of the command blocks, which the controller's children
    // divide among them.
    adapt->openings = icp->icp_child_queue;
    adapt->max_periph = icp->icp_child_queue;
    adapt->request = icpsp_request;
    adapt->minphys = physio_clamp_size;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->flags = CF_NO_SETTLE;
    chan->ntargets = icp->icp_class & ICP_FC ? 127 : 16;
    chan->nluns = 7;
    chan->id = icp->icp_bus_id[sc->sc_busno];
    (void)config_found(self, chan, scsiprint);
}
