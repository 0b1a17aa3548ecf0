// The Mylex memory-mailbox controllers: identification, bring-up, command blocks and their
// transport; see mlyvar.h.
#include "dev/storage/mly/mlyvar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "sys/errno.h"

// Carries commands to the controller and brings their results back. A CCB comes off the free list,
// is filled in, mapped if it has data, and submitted through the in-memory command ring or the
// hardware mailbox. intr_body later collects the status, and complete_slot finds the CCB by slot
// number and runs its callback or wakes its sleeper. Callers queue with mly_start, spin in
// mly_ccb_poll or sleep in mly_ccb_wait. The lists and ring indices are shared with the interrupt
// handler and are therefore handled at IPL_BIO. A submitted command that times out keeps its slot
// until the controller answers.
cfdriver mly_cd = {nullptr, "mly", DV_DULL, 0};

namespace {
// How long mly_ioctl polls for an answer; equal to the limit the packet itself carries, so change
// the two together.
constexpr int REQUEST_TIMEOUT_MS = 30000;
constexpr uint8_t REQUEST_TIMEOUT = 30;    // seconds, in the packet



// IPL_BIO. The end of a submitted command, for slot `slot`: whether the slot was one.
void complete_slot(mly_softc* sc, uint16_t slot, uint8_t status, uint8_t sense, int32_t resid, const char* what,
                   int index) {
    // Slots count from 1. With mly_ncmds at 16, slot 16 is mly_ccbs[15], while 0 and 17 are
    // refused.
    mly_ccb* mc = slot >= 1 && slot <= sc->mly_ncmds ? &sc->mly_ccbs[slot - 1] : nullptr;
    // SUBMITTED is cleared by the first completion, so a second one for the same slot is reported
    // and dropped instead of finishing a CCB that may have a new user.
    if (mc == nullptr || (mc->mc_flags & MLY_CCB_SUBMITTED) == 0) {
        if (index < 0) printf("%s: got %s completion for illegal slot %u\n", mly_name(sc), what, slot);
        else printf("%s: got %s completion for illegal slot %u at %d\n", mly_name(sc), what, slot, index);
        return;
    }
    mc->mc_flags &= ~MLY_CCB_SUBMITTED;
    mc->mc_status = status;
    mc->mc_sense = sense;
    mc->mc_resid = resid;
    if (mc->mc_flags & MLY_CCB_ABANDONED) {
        // Its user gave up on it; only the slot (and any buffer it kept) comes back now.
        if (mc->mc_flags & MLY_CCB_RELEASED) {
            // The mapping and the orphan buffer were kept this long because the controller could
            // still transfer into them; unmap first, then free.
            if (mc->mc_flags & MLY_CCB_MAPPED) mly_ccb_unmap(sc, mc);
            if (mc->mc_orphan != nullptr) free(mc->mc_orphan, M_DEVBUF);
            mc->mc_orphan = nullptr;
            // ABANDONED has to be gone before mly_ccb_free, which would otherwise just mark the
            // CCB released again and leave the slot off the free list.
            mc->mc_flags = 0;
            mly_ccb_free(sc, mc);
        } else {
            // The answer came after the timeout but before the user freed the CCB. With the flag
            // cleared, the user's own mly_ccb_free puts it back on the list.
            mc->mc_flags &= ~MLY_CCB_ABANDONED;
        }
        return;
    }
    // The sense address points at the packet itself, so the packet is synced before anyone who
    // sees COMPLETE reads it.
    bus_dmamap_sync(sc->mly_dmat, sc->mly_pkt_dmamap, static_cast<uint32_t>((slot - 1) * MLY_PACKET_SIZE),
                    MLY_PACKET_SIZE, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    mc->mc_flags |= MLY_CCB_COMPLETE;
    if (mc->mc_complete != nullptr) mc->mc_complete(sc, mc);
    else wakeup(mc);
}

// IPL_BIO: whether the controller had anything.
int intr_body(mly_softc* sc) {
    // Serves both transports, since the command that switches on the memory mailbox is itself sent
    // through the hardware one. mly_ccb_poll calls this directly, so it has to work without an
    // interrupt and before the unit is online.
    int forus = 0;
    if (mly_odbr(sc) & MLY_HM_STSREADY) {
        int r = sc->mly_reg.status_mailbox;
        uint16_t slot = bus_space_read_2(sc->mly_iot, sc->mly_ioh, r);
        uint8_t status = mly_rd1(sc, r + 2), sense = mly_rd1(sc, r + 3);
        auto resid = static_cast<int32_t>(bus_space_read_4(sc->mly_iot, sc->mly_ioh, r + 4));
        // Slot, status, sense and residual are all read before this point: the acknowledgement
        // gives the mailbox back to the controller.
        mly_wr1(sc, sc->mly_reg.odbr, MLY_HM_STSREADY);
        mly_wr1(sc, sc->mly_reg.idbr, MLY_HM_STSACK);
        complete_slot(sc, slot, status, sense, resid, "HM", -1);
        forus = 1;
    }
    if (mly_odbr(sc) & MLY_AM_STSREADY) {
        // Acknowledged before the walk: a status posted meanwhile raises the bit again.
        mly_wr1(sc, sc->mly_reg.odbr, MLY_AM_STSREADY);
        bus_dmamap_sync(sc->mly_dmat, sc->mly_mmbox_dmamap, MLY_MMBOX_STATUS_OFF, 8 * MLY_MMBOX_STATUS,
                        BUS_DMASYNC_POSTREAD);
        // At most one lap of the ring per call, so a controller that keeps posting cannot hold the
        // loop forever.
        for (int n = 0; n < MLY_MMBOX_STATUS; ++n) {
            uint8_t* st = sc->mly_mmbox + MLY_MMBOX_STATUS_OFF + 8 * sc->mly_mmbox_sts_idx;
            // A zero first word marks an empty entry. The slot fills its low 16 bits and is at
            // least 1, so a good completion with status 0 and sense 0 still reads as nonzero.
            if (mly_le32(st) == 0) break;
            uint16_t slot = mly_le16(st);
            uint8_t status = st[2], sense = st[3];
            auto resid = static_cast<int32_t>(mly_le32(st + 4));
            // Emptied before the index moves on; otherwise the next lap would take this old status
            // for a new one.
            mly_put32(st, 0);
            int index = sc->mly_mmbox_sts_idx;
            sc->mly_mmbox_sts_idx = (sc->mly_mmbox_sts_idx + 1) % MLY_MMBOX_STATUS;
            complete_slot(sc, slot, status, sense, resid, "AM", index);
        }
        bus_dmamap_sync(sc->mly_dmat, sc->mly_mmbox_dmamap, MLY_MMBOX_STATUS_OFF, 8 * MLY_MMBOX_STATUS,
                        BUS_DMASYNC_PREREAD);
        forus = 1;
    }
    // A completion may mean there is room again for commands that mly_ccb_submit refused earlier,
    // so the ready queue is retried here.
    if (forus && sc->mly_ccb_ready != nullptr) mly_start(sc, nullptr);
    return forus;
}

}  // namespace

// Declines until attach has finished. During bring-up the register offsets and lists may not be
// set yet, and completions are gathered by polling.
int mly_intr(void* arg) {
    auto* sc = static_cast<mly_softc*>(arg);
    if ((sc->mly_state & MLY_SC_ONLINE) == 0) return 0;
    return intr_body(sc);
}

// Returns a CCB and resets it to the state mly_ccb_alloc hands out: no flags, no callback, and the
// sense address aimed at its own packet. It is also how alloc_ccbs initialises new CCBs. Safe to
// call on a timed-out CCB, whose real release is then left to complete_slot.
void mly_ccb_free(mly_softc* sc, mly_ccb* mc) {
    spl_guard s(IPL_BIO);
    if (mc->mc_flags & MLY_CCB_ABANDONED) {
        // The controller still holds its slot: complete_slot frees it when it comes back.
        mc->mc_flags |= MLY_CCB_RELEASED;
        // The caller's callback must not run for a command it has already let go.
        mc->mc_complete = nullptr;
        return;
    }
    mc->mc_data = nullptr;
    mc->mc_length = 0;
    mc->mc_flags = 0;
    mc->mc_complete = nullptr;
    mc->mc_private = nullptr;
    mc->mc_orphan = nullptr;
    mc->mc_sgoff = -1;
    mc->mc_packet[MLY_PKT_CONTROL] = 0;
    mly_put64(mc->mc_packet + MLY_PKT_SENSE_ADDR, mc->mc_packetphys);
    mc->mc_packet[MLY_PKT_MAXSENSE] = MLY_SENSE_MAX_FREE;
    mc->mc_link = sc->mly_ccb_free;
    sc->mly_ccb_free = mc;
}

// Does not sleep: an empty free list gives EAGAIN at once, and *mcp is left untouched.
int mly_ccb_alloc(mly_softc* sc, mly_ccb** mcp) {
    spl_guard s(IPL_BIO);
    mly_ccb* mc = sc->mly_ccb_free;
    if (mc == nullptr) return EAGAIN;
    sc->mly_ccb_free = mc->mc_link;
    mc->mc_link = nullptr;
    *mcp = mc;
    return 0;
}

// Loads mc_data for DMA and writes its segments into the packet. mc_data, mc_length and the
// direction flag must be set first. A load error is returned with the CCB still unmapped.
int mly_ccb_map(mly_softc* sc, mly_ccb* mc) {
    bus_dma_tag* t = sc->mly_dmat;
    int rv = t->dmamap_load(t, mc->mc_datamap, mc->mc_data, mc->mc_length, nullptr,
                            BUS_DMA_NOWAIT | (mc->mc_flags & MLY_CCB_DATAIN ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (rv != 0) return rv;
    bus_dmamap_t map = mc->mc_datamap;
    uint8_t* pkt = mc->mc_packet;
    uint8_t* sg;
    // Two 16-byte entries fit in the packet. From three segments on, the list goes to the slot's
    // own fixed stretch of mly_sg: slot 3 starts at entry 2 * MLY_MAX_SEGS, so no allocation or
    // locking between CCBs is needed.
    if (map->dm_nsegs > 2) {
        mc->mc_sgoff = (mc->mc_slot - 1) * MLY_MAX_SEGS;
        sg = sc->mly_sg + mc->mc_sgoff * 16;
        pkt[MLY_PKT_CONTROL] |= MLY_CTRL_SG_EXTERNAL;
        pkt[MLY_PKT_SG_COUNT] = static_cast<uint8_t>(map->dm_nsegs);
        pkt[MLY_PKT_SG_COUNT + 1] = 0;
        mly_put64(pkt + MLY_PKT_SG_ADDR, sc->mly_sg_busaddr + static_cast<uint32_t>(mc->mc_sgoff) * 16);
    } else {
        mc->mc_sgoff = -1;
        sg = pkt + MLY_PKT_SG;
    }
    for (int i = 0; i < map->dm_nsegs; ++i) {
        mly_put64(sg + 16 * i, map->dm_segs[i].ds_addr);
        mly_put64(sg + 16 * i + 8, map->dm_segs[i].ds_len);
    }
    if (mc->mc_flags & MLY_CCB_DATAOUT) pkt[MLY_PKT_CONTROL] |= MLY_CTRL_DATA_OUT;
    bus_dmamap_sync(t, map, 0, mc->mc_length, mc->mc_flags & MLY_CCB_DATAIN ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    if (mc->mc_sgoff >= 0)
        bus_dmamap_sync(t, sc->mly_sg_dmamap, static_cast<uint32_t>(mc->mc_sgoff) * 16, MLY_SG_SIZE,
                        BUS_DMASYNC_PREWRITE);
    mc->mc_flags |= MLY_CCB_MAPPED;
    return 0;
}

void mly_ccb_unmap(mly_softc* sc, mly_ccb* mc) {
    // Makes the call harmless for commands without data, so mly_ioctl can unmap unconditionally
    // after an answer.
    if ((mc->mc_flags & MLY_CCB_MAPPED) == 0) return;
    bus_dma_tag* t = sc->mly_dmat;
    bus_dmamap_sync(t, mc->mc_datamap, 0, mc->mc_length,
                    mc->mc_flags & MLY_CCB_DATAIN ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, mc->mc_datamap);
    mc->mc_flags &= ~MLY_CCB_MAPPED;
}

// Hands one CCB to the controller without waiting. EBUSY means no room; neither the ring index nor
// SUBMITTED has changed then, so the same CCB can be offered again.
int mly_ccb_submit(mly_softc* sc, mly_ccb* mc) {
    spl_assert(IPL_BIO);
    uint8_t* pkt = mc->mc_packet;
    pkt[MLY_PKT_ID] = static_cast<uint8_t>(mc->mc_slot);
    pkt[MLY_PKT_ID + 1] = static_cast<uint8_t>(mc->mc_slot >> 8);
    bus_dmamap_sync(sc->mly_dmat, sc->mly_pkt_dmamap, static_cast<uint32_t>((mc->mc_slot - 1) * MLY_PACKET_SIZE),
                    MLY_PACKET_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if (sc->mly_state & MLY_SC_MMBOX) {
        uint8_t* box = sc->mly_mmbox + MLY_PACKET_SIZE * sc->mly_mmbox_cmd_idx;
        // A nonzero first word means the controller has not yet consumed the entry from the
        // previous lap.
        if (mly_le32(box) != 0) return EBUSY;
        memcpy(box + 4, pkt + 4, MLY_PACKET_SIZE - 4);
        // The first word last: it tells the controller the mailbox is full.
        memcpy(box, pkt, 4);
        bus_dmamap_sync(sc->mly_dmat, sc->mly_mmbox_dmamap, static_cast<uint32_t>(MLY_PACKET_SIZE * sc->mly_mmbox_cmd_idx),
                        MLY_PACKET_SIZE, BUS_DMASYNC_PREWRITE);
        // Set before the doorbell is rung, because complete_slot rejects an answer for a CCB that
        // lacks it.
        mc->mc_flags |= MLY_CCB_SUBMITTED;
        mly_wr1(sc, sc->mly_reg.idbr, MLY_AM_CMDSENT);
        sc->mly_mmbox_cmd_idx = (sc->mly_mmbox_cmd_idx + 1) % MLY_MMBOX_COMMANDS;
    } else {
        if (mly_idbr(sc) & MLY_HM_CMD_FULL) return EBUSY;
        // This path passes the packet's bus address instead of a copy; the upper half of the
        // 64-bit address is zero.
        bus_space_write_4(sc->mly_iot, sc->mly_ioh, sc->mly_reg.cmd_mailbox, mc->mc_packetphys);
        bus_space_write_4(sc->mly_iot, sc->mly_ioh, sc->mly_reg.cmd_mailbox + 4, 0);
        mc->mc_flags |= MLY_CCB_SUBMITTED;
        mly_wr1(sc, sc->mly_reg.idbr, MLY_HM_CMDSENT);
    }
    return 0;
}

// Appends mc, if given, and submits from the head until the controller refuses one. Stopping there
// keeps commands in arrival order; a null mc just drains the queue.
void mly_start(mly_softc* sc, mly_ccb* mc) {
    spl_guard s(IPL_BIO);
    if (mc != nullptr) {
        mc->mc_link = nullptr;
        *sc->mly_ccb_ready_tail = mc;
        sc->mly_ccb_ready_tail = &mc->mc_link;
    }
    while (mly_ccb* head = sc->mly_ccb_ready) {
        if (mly_ccb_submit(sc, head) != 0) break;
        sc->mly_ccb_ready = head->mc_link;
        // With the queue empty the tail must point back at the head, or the next append would be
        // written into the link of a CCB already sent and be lost.
        if (sc->mly_ccb_ready == nullptr) sc->mly_ccb_ready_tail = &sc->mly_ccb_ready;
    }
}

// Submits past the ready queue and spins, so it works without interrupts or a process to put to
// sleep. Returns 0 when answered, the submit error if refused, and 1 on timeout; the caller still
// frees the CCB in each case.
int mly_ccb_poll(mly_softc* sc, mly_ccb* mc, int timo_ms) {
    spl_guard s(IPL_BIO);
    int rv = mly_ccb_submit(sc, mc);
    if (rv != 0) return rv;
    // Ten rounds of 100 us per millisecond: 30000 ms gives 300000 rounds, about 30 s.
    for (int n = timo_ms * 10; n > 0; --n) {
        if (mc->mc_flags & MLY_CCB_COMPLETE) return 0;
        (void)intr_body(sc);
        delay(100);
    }
    // The last intr_body call may have completed it after the loop's final test.
    if (mc->mc_flags & MLY_CCB_COMPLETE) return 0;
    mc->mc_flags |= MLY_CCB_ABANDONED;
    return 1;
}

// Queues mc and sleeps until it completes. mc_complete must be null, since complete_slot wakes the
// sleeper only when there is no callback.
int mly_ccb_wait(mly_softc* sc, mly_ccb* mc, int timo_ms) {
    // Short waits multiply first to keep precision, long ones divide first to avoid overflow: at
    // hz 100, 1500 ms is 150 ticks and 200000 ms is 20000.
    int timo = timo_ms < 131072 ? timo_ms * hz / 1000 : timo_ms / 1000 * hz;
    // Held from queueing to sleeping, so the completion interrupt cannot slip in between the test
    // and the sleep and leave its wakeup unheard.
    spl_guard s(IPL_BIO);
    mly_start(sc, mc);
    int rv = 0;
    if ((mc->mc_flags & MLY_CCB_COMPLETE) == 0) rv = timed_sleep(mc, PRIBIO, "mlywccb", timo, nullptr);
    if (mc->mc_flags & MLY_CCB_COMPLETE) return 0;
    // Still queued: withdrawn. Submitted: the controller keeps the slot until it answers.
    bool queued = false;
    for (mly_ccb** pp = &sc->mly_ccb_ready; *pp != nullptr; pp = &(*pp)->mc_link) {
        if (*pp != mc) continue;
        *pp = mc->mc_link;
        // mc was last, so the tail moves back to the link that pointed at it.
        if (*pp == nullptr) sc->mly_ccb_ready_tail = pp;
        queued = true;
        break;
    }
    if (!queued) mc->mc_flags |= MLY_CCB_ABANDONED;
    return rv != 0 ? rv : EWOULDBLOCK;
}

// Runs one controller request and polls for its answer. A null data means no transfer; a null
// *data means read size bytes into a new buffer, which passes to the caller on success and is
// freed with M_DEVBUF; otherwise *data is sent out.
int mly_ioctl(mly_softc* sc, const uint8_t* packet, void** data, uint32_t size, uint8_t* sense, uint32_t* sense_len) {
    mly_ccb* mc = nullptr;
    int rv = mly_ccb_alloc(sc, &mc);
    if (rv != 0) return rv;
    uint8_t* pkt = mc->mc_packet;
    uint8_t sense_addr[8];
    // Saved across the copy of the caller's packet, which would overwrite the CCB's own sense
    // address and limit.
    memcpy(sense_addr, pkt + MLY_PKT_SENSE_ADDR, 8);
    uint8_t maxsense = pkt[MLY_PKT_MAXSENSE];
    memcpy(pkt, packet, MLY_PACKET_SIZE);
    memcpy(pkt + MLY_PKT_SENSE_ADDR, sense_addr, 8);
    pkt[MLY_PKT_MAXSENSE] = maxsense;
    pkt[MLY_PKT_OPCODE] = MLY_OPCODE_IOCTL;
    pkt[MLY_PKT_TIMEOUT] = REQUEST_TIMEOUT;
    void* allocated = nullptr;
    if (data != nullptr) {
        if (*data == nullptr) {
            allocated = malloc(size, M_DEVBUF, M_NOWAIT | M_ZERO);
            if (allocated == nullptr) {
                mly_ccb_free(sc, mc);
                return ENOMEM;
            }
            mc->mc_data = allocated;
            mc->mc_flags |= MLY_CCB_DATAIN;
        } else {
            mc->mc_data = *data;
            mc->mc_flags |= MLY_CCB_DATAOUT;
        }
        mc->mc_length = size;
        mly_put32(pkt + MLY_PKT_SIZE, size);
    }
    if (size != 0 && data != nullptr && (rv = mly_ccb_map(sc, mc)) != 0) {
        if (allocated != nullptr) free(allocated, M_DEVBUF);
        mly_ccb_free(sc, mc);
        return rv;
    }
    rv = mly_ccb_poll(sc, mc, REQUEST_TIMEOUT_MS);
    if (rv != 0) {
        // Unanswered: the buffer stays with the CCB until the controller gives the slot back.
        if (mc->mc_flags & MLY_CCB_ABANDONED) mc->mc_orphan = allocated;
        else if (allocated != nullptr) free(allocated, M_DEVBUF);
        if ((mc->mc_flags & MLY_CCB_ABANDONED) == 0) mly_ccb_unmap(sc, mc);
        // For an abandoned CCB this just marks it released; complete_slot then unmaps it and frees
        // the orphan.
        mly_ccb_free(sc, mc);
        return rv;
    }
    mly_ccb_unmap(sc, mc);
    if (mc->mc_status != 0) printf("mly_ioctl: command status %d\n", mc->mc_status);
    if (mc->mc_sense != 0 && sense != nullptr && sense_len != nullptr) {
        // The controller's count, bound to the packet's sense area and the caller's buffer.
        uint32_t n = mc->mc_sense;
        if (n > maxsense) n = maxsense;
        if (n > *sense_len) n = *sense_len;
        // Sense data is at the start of the packet, because mly_ccb_free set the sense address to
        // the packet's own.
        memcpy(sense, pkt, n);
        *sense_len = n;
        if (allocated != nullptr) free(allocated, M_DEVBUF);
        mly_ccb_free(sc, mc);
        return 0;
    }
    rv = mc->mc_status != 0 ? EIO : 0;
    if (allocated != nullptr) {
        if (rv == 0) *data = allocated;
        else free(allocated, M_DEVBUF);
    }
    mly_ccb_free(sc, mc);
    return rv;
}

int mly_flush(mly_softc* sc) {
    uint8_t pkt[MLY_PACKET_SIZE] = {};
    pkt[MLY_PKT_SUBOP] = MLY_REQ_FLUSH;
    pkt[MLY_PKT_PARAM] = 4;
    return mly_ioctl(sc, pkt, nullptr, 0, nullptr, nullptr);
}

// Flushes the cache of each online unit; those whose attach failed are skipped. mly_ioctl polls
// and allocates with M_NOWAIT, so nothing here sleeps.
void mly_shutdown(void*) {
    for (int i = 0; i < mly_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<mly_softc*>(mly_cd.cd_devs[i]);
        if (sc == nullptr || (sc->mly_state & MLY_SC_ONLINE) == 0) continue;
        if (mly_flush(sc) != 0) printf("%s: unable to flush cache\n", mly_name(sc));
    }
}
