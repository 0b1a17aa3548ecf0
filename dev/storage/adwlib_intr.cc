// The wide library's run-time half: the carrier lists, handing request blocks to the
// microcode, the interrupt service that takes finished ones back, negotiation after INQUIRY,
// idle commands and the SCSI bus reset.
//
// Rules:
// - Carrier lists and the outstanding count change at IPL_BIO: the core calls
//   adwlib_exec_request there, and adwlib_isr raises to it.
// - What the chip hands back is checked before it is used: a response carrier's next must
//   name a carrier of our area, a completion must be one we are owed (the outstanding count
//   bounds the response loop), and its request pointer must name one of our CCBs.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/adwvar.h"

namespace {

void tickle(adw_softc* sc, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, ADW_TICKLE, v); }

// A tag may come without a sync hook, and then there is nothing to do. The whole carrier area is
// synced, so callers need not say which carriers they touched.
void sync_carriers(adw_softc* sc, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, sc->sc_dmamap_carrier, 0, ADW_CARRIER_AREA_SIZE, ops);
}

void sync_request(adw_softc* sc, const adw_request* req, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync == nullptr) return;
    // The request is the CCB's first member, so its offset is the CCB's, and the sync covers the
    // scatter/gather blocks and sense bytes too. CCB 2 starts at 2 * 2308 = 4616.
    auto off = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(req) -
                                     reinterpret_cast<const uint8_t*>(sc->sc_control));
    t->dmamap_sync(t, sc->sc_dmamap_control, off, sizeof(adw_ccb), ops);
}

uint32_t control_ba(adw_softc* sc) { return sc->sc_dmamap_control->dm_segs[0].ds_addr; }

}  // namespace

adw_carrier* adwlib_carrier_kva(adw_softc* sc, uint32_t busaddr) {
    uint32_t base = sc->sc_dmamap_carrier->dm_segs[0].ds_addr;
    uint32_t ba = busaddr & ADW_NEXT_VA_MASK;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. With a base of
    // 0x1000, 0x1023 loses its flags, becomes 0x1020 and names carrier 2.
    if (ba < base || ba - base >= ADW_CARRIER_AREA_SIZE) return nullptr;
    return sc->sc_control->carriers + (ba - base) / sizeof(adw_carrier);
}

adw_carrier* adwlib_init_carriers(bus_dmamap_t map, adw_carrier* carriers) {
    memset(carriers, 0, ADW_CARRIER_AREA_SIZE);
    uint32_t base = map->dm_segs[0].ds_addr;
    for (uint32_t i = 0; i < ADW_MAX_CARRIER; ++i) {
        carriers[i].carr_id = i;
        carriers[i].carr_ba = base + i * sizeof(adw_carrier);
        // Each carrier points to the one below it: 252 leads to 251 and so on down to 0, whose
        // zero link ends the list.
        carriers[i].next_ba = i == 0 ? 0 : base + (i - 1) * sizeof(adw_carrier);
    }
    return &carriers[ADW_MAX_CARRIER - 1];
}

// IPL_BIO.
int adwlib_exec_request(adw_softc* sc, adw_request* req) {
    if (req->target_id > ADW_MAX_TID) {
        req->host_status = ADW_QHSTA_M_INVALID_DEVICE;
        req->done_status = ADW_QD_WITH_ERROR;
        return -1;
    }
    adw_ccb* ccb = adw_ccb_phys_kv(sc, req->ccb_ptr);
    if (ccb == nullptr) return -1;
    // Running out of carriers returns 0 before anything has changed, so the same request can be
    // passed in again later.
    adw_carrier* new_sp = sc->carr_freelist;
    if (new_sp == nullptr) return 0;
    sc->carr_freelist = adwlib_carrier_kva(sc, new_sp->next_ba);
    ++sc->carr_pending_cnt;
    // A zero link marks the stopper. It must be cleared before this carrier joins the queue, as it
    // still holds the free-list link.
    new_sp->next_ba = 0;

    req->scsiq_rptr = control_ba(sc) + static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ccb) -
                                                             reinterpret_cast<uint8_t*>(sc->sc_control));
    // The request travels on the present stopper, not on the carrier just taken, so these
    // addresses must be read before icq_sp moves on.
    req->carr_ba = sc->icq_sp->carr_ba;
    req->carr_va = sc->icq_sp->carr_ba;
    // The request block is synced before a carrier points to it, so that the chip does not fetch a
    // stale one.
    sync_request(sc, req, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    // The old stopper carries the request; the new one ends the queue.
    sc->icq_sp->areq_ba = req->scsiq_rptr;
    sc->icq_sp->next_ba = new_sp->carr_ba;
    sc->icq_sp = new_sp;
    sync_carriers(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    // The ASC-3550 wants a NOP written after the tickle and the ASC-38C0800 does not. Other types
    // are told the new stopper's bus address through the doorbell register.
    switch (sc->chip_type) {
    case ADW_CHIP_ASC3550:
        tickle(sc, ADW_TICKLE_A);
        tickle(sc, ADW_TICKLE_NOP);
        break;
    case ADW_CHIP_ASC38C0800:
        tickle(sc, ADW_TICKLE_A);
        break;
    default:
        bus_space_write_4(sc->sc_iot, sc->sc_ioh, ADW_COMMA, new_sp->carr_ba);
        break;
    }
    return 1;
}

int adwlib_isr(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    const char* name = sc->sc_dev.dev_name;
    uint8_t status = bus_space_read_1(t, h, ADW_INTR_STATUS_REG);
    if ((status & ADW_INTR_PENDING) == 0) return 0;
    spl_guard s(IPL_BIO);
    if (status & ADW_INTR_RISC) {
        uint8_t code = adwlib_read_byte_lram(t, h, ADW_MC_INTRB_CODE);
        // The microcode reports that it found no carrier ready. If requests are still outstanding,
        // the tickle is repeated so that they do not wait for the next submission.
        if (sc->chip_type != ADW_CHIP_ASC38C1600 && code == ADW_ASYNC_CARRIER_READY_FAILURE &&
            sc->carr_pending_cnt != 0) {
            tickle(sc, ADW_TICKLE_A);
            if (sc->chip_type == ADW_CHIP_ASC3550) tickle(sc, ADW_TICKLE_NOP);
        }
        if (sc->async_callback != nullptr) sc->async_callback(sc, code);
    }
    sync_carriers(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    // irq_sp is the first carrier not yet taken back. Each full pass frees it and steps to its
    // successor, until one without the done flag is reached.
    while (sc->irq_sp->next_ba & ADW_RQ_DONE) {
        adw_carrier* head = sc->irq_sp;
        uint32_t next = head->next_ba;
        adw_carrier* next_c = adwlib_carrier_kva(sc, next);
        // A carrier linked to itself would end up both on the free list and at the head of the
        // response queue. Both this check and the next come before any list or count changes.
        if (next_c == nullptr || next_c == head) {
            // The queue cannot be followed past this carrier; its request stays with the
            // chip until the core's time-out resets the bus.
            printf("%s: bad carrier pointer 0x%08x\n", name, next);
            break;
        }
        // Without this test the unsigned count would wrap below zero, and a ring of done carriers
        // could keep the loop running.
        if (sc->carr_pending_cnt == 0) {
            printf("%s: completion with no request outstanding\n", name);
            break;
        }
        uint32_t areq = head->areq_ba;
        adw_ccb* ccb = adw_ccb_phys_kv(sc, areq);
        adw_request* req = ccb != nullptr ? &ccb->scsiq : nullptr;
        if (req != nullptr) {
            sync_request(sc, req, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            req->ccb_ptr = areq;
            // Without the good flag the status and residual stay as the request block holds them,
            // for the callback to judge.
            if (next & ADW_RQ_GOOD) {
                req->done_status = ADW_QD_NO_ERROR;
                req->scsi_status = 0;
                req->host_status = 0;
                req->data_cnt = 0;
            }
        } else {
            printf("%s: bad carrier request pointer 0x%08x; skipping\n", name, areq);
        }
        // This overwrites the link and its flags, which is why they were saved in next. The
        // carrier is recycled even when its request pointer was bad, so it is not lost.
        head->next_ba = sc->carr_freelist != nullptr ? sc->carr_freelist->carr_ba : 0;
        sc->carr_freelist = head;
        sc->irq_sp = next_c;
        --sc->carr_pending_cnt;
        if (req == nullptr) continue;
        req->cntl = 0;
        // The inquiry data are read where the transfer put them, and only from its buffer: the
        // kernel address in the request block lies in memory the chip can write.
        scsipi_xfer* xs = ccb->xs;
        // Command 0x12 is INQUIRY. Its allocation length must fit the transfer's buffer, as
        // adwlib_inquiry_done trusts cdb[4] for its reads. This runs before the callback, which
        // ends the transfer.
        if ((next & ADW_RQ_GOOD) && req->cdb[0] == 0x12 && req->target_lun == 0 && xs != nullptr &&
            req->vdata_addr == reinterpret_cast<uintptr_t>(xs->data) && req->cdb[4] <= xs->data_len)
            adwlib_inquiry_done(sc, req);
        if (sc->isr_callback != nullptr) sc->isr_callback(sc, req);
    }
    sync_carriers(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return 1;
}

void adwlib_inquiry_done(adw_softc* sc, adw_request* req) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint32_t alloc = req->cdb[4];
    // Byte 7 is read below, so at least 8 bytes must have arrived. Testing the residual against
    // alloc first keeps the subtraction from wrapping; 36 asked for with 4 left over gives 32.
    if (alloc < 8 || req->data_cnt > alloc || alloc - req->data_cnt < 8) return;
    uint32_t got = alloc - req->data_cnt;
    const auto* inq = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(req->vdata_addr));
    int tid = req->target_id;
    uint16_t mask = static_cast<uint16_t>(1u << tid);
    // The target is passed over if both its response format and its version are below 2; either
    // one at 2 or more lets it through.
    if ((inq[3] & 0x0f) < 2 && (inq[2] & 0x07) < 2) return;
    if ((sc->wdtr_able & mask) && (inq[7] & 0x20)) {
        uint16_t w = adwlib_read_word_lram(t, h, ADW_MC_WDTR_ABLE);
        // A target already enabled is left alone, so a repeated INQUIRY does not force a new
        // negotiation. Otherwise both done bits are cleared, since a wide agreement cancels the
        // synchronous one. Target 3 uses mask 0x0008.
        if ((w & mask) == 0) {
            adwlib_write_word_lram(t, h, ADW_MC_WDTR_ABLE, static_cast<uint16_t>(w | mask));
            uint16_t d = adwlib_read_word_lram(t, h, ADW_MC_SDTR_DONE);
            adwlib_write_word_lram(t, h, ADW_MC_SDTR_DONE, static_cast<uint16_t>(d & ~mask));
            d = adwlib_read_word_lram(t, h, ADW_MC_WDTR_DONE);
            adwlib_write_word_lram(t, h, ADW_MC_WDTR_DONE, static_cast<uint16_t>(d & ~mask));
        }
    }
    if ((sc->sdtr_able & mask) && (inq[7] & 0x10)) {
        uint16_t w = adwlib_read_word_lram(t, h, ADW_MC_SDTR_ABLE);
        if ((w & mask) == 0) {
            adwlib_write_word_lram(t, h, ADW_MC_SDTR_ABLE, static_cast<uint16_t>(w | mask));
            uint16_t d = adwlib_read_word_lram(t, h, ADW_MC_SDTR_DONE);
            adwlib_write_word_lram(t, h, ADW_MC_SDTR_DONE, static_cast<uint16_t>(d & ~mask));
        }
    }
    // Byte 56 is looked at only when it arrived.
    if (sc->chip_type == ADW_CHIP_ASC38C1600 && got >= 57 && (inq[56] & 0x04)) {
        // The bit is merged into the microcode's own word, and the softc copy is set to the same
        // result.
        sc->ppr_able = static_cast<uint16_t>(adwlib_read_word_lram(t, h, ADW_MC_PPR_ABLE) | mask);
        adwlib_write_word_lram(t, h, ADW_MC_PPR_ABLE, sc->ppr_able);
    }
    if ((sc->tagqng_able & mask) && (inq[7] & 0x02)) {
        uint16_t w = adwlib_read_word_lram(t, h, ADW_MC_TAGQNG_ABLE);
        // Unlike the wide and synchronous cases there is no test for a bit already set, so the
        // device's command limit is rewritten each time. Target 5 has its byte at 0xd0 + 5 = 0xd5.
        adwlib_write_word_lram(t, h, ADW_MC_TAGQNG_ABLE, static_cast<uint16_t>(w | mask));
        adwlib_write_byte_lram(t, h, static_cast<uint16_t>(ADW_MC_NUMBER_OF_MAX_CMD + tid), sc->max_dvc_qng);
    }
}

int adwlib_send_idle_cmd(adw_softc* sc, uint16_t cmd, uint32_t param) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    spl_guard s(IPL_BIO);
    // The poll below takes any non-zero status as the answer, so the old one must go first. The
    // parameter is written before the command, and the tickle comes last.
    adwlib_write_word_lram(t, h, ADW_MC_IDLE_CMD_STATUS, 0);
    adwlib_write_word_lram(t, h, ADW_MC_IDLE_CMD_PARAMETER, static_cast<uint16_t>(param));
    adwlib_write_word_lram(t, h, ADW_MC_IDLE_CMD_PARAMETER + 2, static_cast<uint16_t>(param >> 16));
    adwlib_write_word_lram(t, h, ADW_MC_IDLE_CMD, cmd);
    tickle(sc, ADW_TICKLE_B);
    if (sc->chip_type == ADW_CHIP_ASC3550) tickle(sc, ADW_TICKLE_NOP);
    // At least 0.1 second passes before giving up, all of it at IPL_BIO. The status is an unsigned
    // word, so -1 cannot be mistaken for one.
    for (int i = 0; i < 100000; ++i) {
        uint16_t st = adwlib_read_word_lram(t, h, ADW_MC_IDLE_CMD_STATUS);
        if (st != 0) return st;
        delay(1);
    }
    return -1;
}

int adwlib_reset_scsi_bus(adw_softc* sc) {
    int status = adwlib_send_idle_cmd(sc, ADW_IDLE_CMD_SCSI_RESET_START, 0);
    if (status != ADW_IDLE_CMD_OK) return status;
    // The bus is held in reset between the two commands; SCSI asks for at least 25 microseconds.
    delay(60);
    status = adwlib_send_idle_cmd(sc, ADW_IDLE_CMD_SCSI_RESET_END, 0);
    if (status != ADW_IDLE_CMD_OK) return status;
    // Targets get time to recover, one busy-waited second per count; a setting of 0 skips the
    // wait.
    for (uint32_t i = 0; i < sc->scsi_reset_wait; ++i) delay(1000000);
    return 1;
}
