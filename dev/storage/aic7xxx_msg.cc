// The ahc transfer settings: the sync-rate table walks, offset limits, setting a target's
// rate and width (in the record, and in the chip when the change is active), the
// negotiation-request bits the sequencer reads, and the transfer-mode reports to the
// mid-layer.
//
// Rules:
// - IPL_BIO. `paused` says whether the caller holds the sequencer paused already.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

// Keeps each target's negotiated speed and width in step with the chip, and carries out the SCSI
// message exchange that changes them. A difference between a target's current and goal settings
// sets its bit in targ_msg_req, from which ahc_msg_out_setup builds a width or sync request.
// ahc_msg_phase then moves the bytes, ahc_msg_parse reads the answer, and ahc_width_set and
// ahc_sync_set record it and work out the bit again. The message code shares msgout_buf,
// msgout_index and msgout_len: builders append at the index, so it must be zeroed before building
// and again before sending.
void ahc_target_addr_make(ahc_target_addr* addr, uint8_t our_id, uint8_t target, uint8_t lun, char channel,
                          uint8_t role) {
    addr->our_id = our_id;
    addr->target = target;
    addr->lun = lun;
    addr->channel = channel;
    addr->role = role;
    // Both channels share one 16-entry numbering, with channel B in the upper half. Target 3 on
    // channel B gets offset 11 and mask 0x0800; on channel A it gets offset 3 and mask 0x0008.
    addr->target_offset = static_cast<uint8_t>(channel == 'B' ? target + 8 : target);
    addr->target_mask = static_cast<uint16_t>(1u << addr->target_offset);
}

tmode_tstate* ahc_tstate_of(ahc_softc* sc, char channel) {
    return channel == 'B' ? sc->enabled_targets[(sc->our_id_b + 8) & 15] : sc->enabled_targets[sc->our_id & 15];
}

// The adapter's own id picks the tstate and the target's offset picks the entry inside it. The
// tstate is dereferenced without a null test, so it must already exist for this id and channel.
ahc_tinfo* ahc_tinfo_of(ahc_softc* sc, const ahc_target_addr* addr, tmode_tstate** tstatep) {
    tmode_tstate* ts = addr->channel == 'B' ? sc->enabled_targets[(addr->our_id + 8) & 15]
                                            : sc->enabled_targets[addr->our_id & 15];
    if (tstatep != nullptr) *tstatep = ts;
    return &ts->transinfo[addr->target_offset & 15];
}

// Finds the first row, starting at entry, whose period is no shorter than the one asked for. A
// null result with *period set to 0 means asynchronous, so callers can test either one.
const ahc_syncrate* ahc_sync_lookup(ahc_softc* sc, uint32_t* period, int entry) {
    if (*period == 0) return nullptr;      // asynchronous asked for
    bool ultra2 = ahc_is_ultra2(sc);
    const ahc_syncrate* row = nullptr;
    for (const ahc_syncrate* r = &ahc_sync_table[entry]; r->rate != nullptr; ++r) {
        // On Ultra2 chips a row with no sxfr_u2 value ends the usable part of the table.
        if (ultra2 && r->sxfr_u2 == 0) break;
        if (*period <= r->period) {
            // Only the starting row rewrites the period, because it is the fastest allowed. If
            // that row has period 12, a request for 10 becomes 12, while a request between two
            // later rows keeps its own value and takes the slower row's rate.
            if (r == &ahc_sync_table[entry]) *period = r->period;
            row = r;
            break;
        }
    }
    if (*period == 0 || row == nullptr || (ultra2 && row->sxfr_u2 == 0)) {
        *period = 0;
        return nullptr;
    }
    return row;
}

// Chooses the table row where the search may start, and so the fastest rate on offer. For Ultra2
// chips this depends on live register reads, so the limit can differ from one call to the next.
const ahc_syncrate* ahc_sync_limit(ahc_softc* sc, uint32_t* period) {
    int entry;
    if (ahc_is_ultra2(sc))
        entry = ((ahc_inb(sc, AHC_SBLKCTL) & SBLKCTL_SELBUSB) && !(ahc_inb(sc, AHC_SSTAT2) & 0x10))
                    ? AHC_SYNCRATE_ULTRA2
                    : AHC_SYNCRATE_ULTRA;
    else if (sc->features & AHC_ULTRA)
        entry = AHC_SYNCRATE_ULTRA;
    else
        entry = AHC_SYNCRATE_FAST;
    return ahc_sync_lookup(sc, period, entry);
}

// The reverse of ahc_sync_lookup: turns rate register bits back into a period, or 0 when no row
// matches. The 8-bit rate can't carry the 0x100 flag of sxfr, so on older chips entry decides
// which of two rows with equal 0x70 bits is found.
uint8_t ahc_sync_period_of_rate(ahc_softc* sc, uint8_t rate, int entry) {
    bool ultra2 = ahc_is_ultra2(sc);
    for (const ahc_syncrate* r = &ahc_sync_table[entry]; r->rate != nullptr; ++r) {
        if (ultra2) {
            if (r->sxfr_u2 == 0) break;
            if ((rate & 0x0f) == (r->sxfr_u2 & 0x0f)) return r->period;
        } else if ((rate & 0x70) == (r->sxfr & 0x70)) {
            return r->period;
        }
    }
    return 0;
}

void ahc_offset_clamp(ahc_softc* sc, const ahc_syncrate* row, uint32_t* offset, int wide) {
    // With no row the transfer is asynchronous and the offset must be 0. Otherwise the ceiling is
    // 127 on Ultra2, 8 on a wide bus and 15 on a narrow one, so a request for 15 on a wide
    // non-Ultra2 target becomes 8.
    uint32_t max = row == nullptr ? 0 : ahc_is_ultra2(sc) ? 0x7f : wide ? 8 : 15;
    if (*offset > max) *offset = max;
}

// Recomputes one target's request bit and passes the mask to the chip only when it changed. With
// force, a target whose settings already match is still marked, provided its goal is synchronous
// or wide.
void ahc_msg_request_update(ahc_softc* sc, const ahc_target_addr* addr, ahc_tinfo* ti, bool force, bool paused) {
    uint16_t old = sc->targ_msg_req;
    bool need = ti->current.period != ti->goal.period || ti->current.width != ti->goal.width ||
                ti->current.offset != ti->goal.offset || (force && (ti->goal.period != 0 || ti->goal.width != 0));
    if (need)
        sc->targ_msg_req |= addr->target_mask;
    else
        sc->targ_msg_req &= ~addr->target_mask;
    if (sc->targ_msg_req == old) return;
    if ((sc->features & AHC_HS_MAILBOX) && !paused) {
        ahc_outb(sc, AHC_BUSSPD, 0x10);    // the sequencer asks for the bits (code 0x61)
        return;
    }
    // Without the mailbox feature the sequencer is paused around the two byte writes, so it can't
    // read half of an updated mask. A caller that already holds the pause keeps it, since the
    // unpause below tests the same condition.
    if (!(sc->features & AHC_HS_MAILBOX) && !paused) (void)ahc_pause(sc);
    ahc_outb(sc, AHC_TARGET_MSG_REQUEST, static_cast<uint8_t>(sc->targ_msg_req));
    ahc_outb(sc, AHC_TARGET_MSG_REQUEST + 1, static_cast<uint8_t>(sc->targ_msg_req >> 8));
    if (!(sc->features & AHC_HS_MAILBOX) && !paused) ahc_unpause(sc);
}

// Commands already queued carry their own copy of the rate, offset and ultra bit, so a new
// agreement must be copied into each. The first loop refreshes the host copies; the second goes
// through the chip's SCB slots and takes the values from those host copies, so the order matters.
void ahc_pending_rates_update(ahc_softc* sc) {
    bool any = false;
    for (ahc_scb* scb = sc->pending_ccbs.first; scb != nullptr; scb = scb->pending.next) {
        any = true;
        ahc_target_addr a;
        char ch = ahc_scb_channel(scb);
        ahc_target_addr_make(&a, ch == 'B' ? sc->our_id_b : sc->our_id, static_cast<uint8_t>(ahc_scb_target(scb)),
                             static_cast<uint8_t>(ahc_scb_lun(scb)), ch, ROLE_INITIATOR);
        tmode_tstate* ts;
        ahc_tinfo* ti = ahc_tinfo_of(sc, &a, &ts);
        scb->hscb->control = static_cast<uint8_t>((scb->hscb->control & ~SCBC_ULTRA) |
                                                  ((ts->ultraenb & a.target_mask) ? SCBC_ULTRA : 0));
        scb->hscb->scsirate = ti->scsirate;
        scb->hscb->scsioffset = ti->current.offset;
    }
    if (!any) return;
    // Selecting a slot changes SCBPTR, which the chip also uses for its current SCB, so the value
    // is kept here and put back at the end.
    uint8_t saved = ahc_inb(sc, AHC_SCBPTR);
    for (int i = 0; i < sc->scb_data->maxhscbs; ++i) {
        ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(i));
        uint8_t tag = ahc_inb(sc, AHC_SCB_TAG);
        // A slot may hold no command: tag 0xff or one beyond the allocated SCBs is skipped before
        // it can index scbarray, and an SCB with no flags set is skipped as well.
        if (tag == 0xff || tag >= sc->scb_data->numscbs) continue;
        ahc_scb* scb = &sc->scb_data->scbarray[tag];
        if (scb->flags == 0) continue;
        uint8_t c = static_cast<uint8_t>((ahc_inb(sc, AHC_SCB_CONTROL) & ~SCBC_ULTRA) | (scb->hscb->control & SCBC_ULTRA));
        ahc_outb(sc, AHC_SCB_CONTROL, c);
        ahc_outb(sc, AHC_SCB_SCSIRATE, scb->hscb->scsirate);
        ahc_outb(sc, AHC_SCB_SCSIOFFSET, scb->hscb->scsioffset);
    }
    ahc_outb(sc, AHC_SCBPTR, saved);
}

// Records a period and offset for whichever of the current, goal and user settings type names. A
// null row means asynchronous and forces both values to 0.
void ahc_sync_set(ahc_softc* sc, const ahc_target_addr* addr, const ahc_syncrate* row, uint32_t period,
                  uint32_t offset, int type, bool paused) {
    tmode_tstate* ts;
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, &ts);
    if (row == nullptr) period = offset = 0;
    bool active = (type & AHC_TRANS_ACTIVE) == AHC_TRANS_ACTIVE;
    if ((type & AHC_TRANS_CUR) && (ti->current.period != period || ti->current.offset != offset)) {
        uint8_t rate = ti->scsirate;
        if (ahc_is_ultra2(sc)) {
            rate &= 0xa0;
            if (row != nullptr) rate = static_cast<uint8_t>(rate + 0x10 + row->sxfr_u2);
            if (active) ahc_outb(sc, AHC_SCSIID, static_cast<uint8_t>(offset));
        } else {
            // Bit 0x80 is the wide bit set by ahc_width_set and must survive a sync change. The
            // rest is rebuilt: a row with sxfr 0x110 and offset 8 gives 0x18, or 0x98 on a wide
            // target, and its 0x100 flag goes to ultraenb because it doesn't fit in the rate byte.
            rate &= 0x80;
            ts->ultraenb &= ~addr->target_mask;
            if (row != nullptr) {
                if (row->sxfr & 0x100) ts->ultraenb |= addr->target_mask;
                rate = static_cast<uint8_t>(rate + ((row->sxfr & 0x70) | (offset & 0x0f)));
            }
            if (active) {
                uint8_t x = ahc_inb(sc, AHC_SXFRCTL0) & ~0x20;
                if (ts->ultraenb & addr->target_mask) x |= 0x20;
                ahc_outb(sc, AHC_SXFRCTL0, x);
            }
        }
        if (active) ahc_outb(sc, AHC_SCSIRATE, rate);
        ti->scsirate = rate;
        ti->current.period = static_cast<uint8_t>(period);
        ti->current.offset = static_cast<uint8_t>(offset);
        // Must follow the three assignments above, because the update reads scsirate and the
        // current offset back from this record.
        ahc_pending_rates_update(sc);
    }
    if (type & AHC_TRANS_GOAL) {
        ti->goal.period = static_cast<uint8_t>(period);
        ti->goal.offset = static_cast<uint8_t>(offset);
    }
    if (type & AHC_TRANS_USER) {
        ti->user.period = static_cast<uint8_t>(period);
        ti->user.offset = static_cast<uint8_t>(offset);
    }
    // Runs last, once current and goal are both final, since the request bit depends on comparing
    // them.
    ahc_msg_request_update(sc, addr, ti, false, paused);
}

void ahc_width_set(ahc_softc* sc, const ahc_target_addr* addr, uint32_t width, int type, bool paused) {
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, nullptr);
    if ((type & AHC_TRANS_CUR) && ti->current.width != width) {
        // Only bit 0x80 changes, so the sync bits already agreed stay in the rate byte. A narrow
        // rate of 0x18 becomes 0x98 when width is 1.
        uint8_t rate = ti->scsirate & 0x7f;
        if (width == 1) rate |= 0x80;
        if ((type & AHC_TRANS_ACTIVE) == AHC_TRANS_ACTIVE) ahc_outb(sc, AHC_SCSIRATE, rate);
        ti->scsirate = rate;
        ti->current.width = static_cast<uint8_t>(width);
    }
    if (type & AHC_TRANS_GOAL) ti->goal.width = static_cast<uint8_t>(width);
    if (type & AHC_TRANS_USER) ti->user.width = static_cast<uint8_t>(width);
    ahc_msg_request_update(sc, addr, ti, false, paused);
}

void ahc_xfer_mode_report(ahc_softc* sc, const ahc_target_addr* addr) {
    if (sc->inited_targets[addr->target_offset & 15] != 2) return;
    tmode_tstate* ts;
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, &ts);
    scsipi_xfer_mode xm{};
    xm.xm_target = addr->target;
    // The report is built from the current settings, not the goal, so it shows what has been
    // agreed. A nonzero period stands for synchronous.
    xm.xm_mode = (ti->current.width == 1 ? CAP_WIDE16 : 0) | (ti->current.period != 0 ? CAP_SYNC : 0) |
                 ((ts->tagenable & addr->target_mask) ? CAP_TAGGED : 0);
    xm.xm_period = ti->current.period;
    xm.xm_offset = ti->current.offset;
    scsipi_async_event(addr->channel == 'B' ? &sc->sc_channel_b : &sc->sc_channel, ASYNC_XFER_MODE, &xm);
}

// ---- The host message loop: one byte per REQ while the sequencer waits in code 0xa1.

namespace {
void msg_reject(ahc_softc* sc) {
    sc->msgout_index = 0;
    sc->msgout_len = 1;
    sc->msgout_buf[0] = 0x07;
}
// ATN tells the target that the initiator has a message to send. The register is read first so
// that its other signal bits are written back unchanged.
void raise_atn(ahc_softc* sc) { ahc_outb(sc, AHC_SCSISIG, ahc_inb(sc, AHC_SCSISIG) | SCSISIG_ATN); }
void msg_put(ahc_softc* sc, uint8_t b) {
    // Bytes past the end of the buffer are dropped. The length follows the index, so it is right
    // only if the index was 0 when the message was begun.
    if (sc->msgout_index < AHC_MSG_BUF) sc->msgout_buf[sc->msgout_index++] = b;
    sc->msgout_len = sc->msgout_index;
}
}  // namespace

void ahc_msg_state_clear(ahc_softc* sc) {
    sc->msgout_len = 0;
    sc->msgin_index = 0;
    sc->msg_type = MSG_TYPE_NONE;
    ahc_outb(sc, AHC_MSG_OUT, MSGOUT_NOOP);
}

void ahc_msg_put_sdtr(ahc_softc* sc, uint32_t period, uint32_t offset) {
    // An extended message: marker 1, length 3, code 1, then period and offset. Period 25 with
    // offset 15 gives 01 03 01 19 0f. The bytes are appended, so they may follow an identify
    // message already in the buffer.
    for (uint8_t b : {uint8_t(0x01), uint8_t(0x03), uint8_t(0x01), uint8_t(period), uint8_t(offset)}) msg_put(sc, b);
}

void ahc_msg_put_wdtr(ahc_softc* sc, uint32_t width) {
    // The width is an exponent, 8 << width bits, so 0 asks for 8-bit transfers and 1 for 16-bit.
    for (uint8_t b : {uint8_t(0x01), uint8_t(0x02), uint8_t(0x03), uint8_t(width)}) msg_put(sc, b);
}

// Tells whether the first extended message in the output buffer has this subcode and has gone out.
// With full set its last byte must have been sent; otherwise its first byte is enough, which suits
// a target that rejects a message partway through.
bool ahc_msg_was_sent(ahc_softc* sc, uint8_t subcode, bool full) {
    uint32_t len = sc->msgout_len < AHC_MSG_BUF ? sc->msgout_len : AHC_MSG_BUF;
    for (uint32_t i = 0; i < len;) {
        uint8_t b = sc->msgout_buf[i];
        if (b == 0x01) {
            if (i + 2 >= len || sc->msgout_buf[i + 2] != subcode) return false;
            // The length byte counts what follows it. After an identify and a two-byte tag, an
            // SDTR starts at i = 3 with length 3, so last is 7 and the message is complete once
            // msgout_index reaches 8.
            uint32_t last = i + 1 + sc->msgout_buf[i + 1];
            return full ? sc->msgout_index > last : sc->msgout_index > i;
        }
        // Tag messages and the residue message, 0x20 to 0x23, take two bytes. Stepping over the
        // second keeps a tag number of 1 from being mistaken for an extended message.
        i += (b >= 0x20 && b <= 0x23) ? 2 : 1;
    }
    return false;
}

void ahc_msg_build_negotiation(ahc_softc* sc, const ahc_target_addr* addr) {
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, nullptr);
    // Width goes first because a new width agreement cancels the sync agreement; the sync request
    // follows once the target has answered. The second test covers a forced renegotiation: with
    // nothing changed and a wide goal, the width request is sent again.
    if (ti->current.width != ti->goal.width || (ti->current.period == ti->goal.period && ti->goal.width != 0)) {
        ahc_msg_put_wdtr(sc, ti->goal.width);
        return;
    }
    if (ti->goal.period == ti->current.period && ti->goal.period == 0) {
        panic("ahc_intr: AWAITING_MSG for negotiation, but no negotiation needed\n");
        return;
    }
    uint32_t period = ti->goal.period;
    const ahc_syncrate* row = ahc_sync_limit(sc, &period);
    uint32_t offset = ti->goal.offset;
    // The clamp uses the current width, not the goal, because any width change has already been
    // settled when this point is reached.
    ahc_offset_clamp(sc, row, &offset, ti->current.width);
    ahc_msg_put_sdtr(sc, period, offset);
}

// Builds the whole output for a selected SCB: an optional identify and tag, then one message, with
// device reset taking precedence over abort and abort over negotiation. An SCB matching none of
// these is a fatal error.
void ahc_msg_out_setup(ahc_softc* sc, const ahc_target_addr* addr, ahc_scb* scb) {
    sc->msgout_index = 0;
    sc->msgout_len = 0;
    ahc_hw_scb* h = scb->hscb;
    if (!(scb->flags & SCB_DEVICE_RESET) && ahc_inb(sc, AHC_MSG_OUT) == MSGOUT_IDENTIFY) {
        // Bit 0x80 marks an identify, the low bits hold the LUN and 0x40 lets the target
        // disconnect. LUN 2 with disconnection allowed gives 0xc2.
        msg_put(sc, static_cast<uint8_t>(0x80 | ahc_scb_lun(scb) | ((h->control & SCBC_DISCENB) ? 0x40 : 0)));
        if (h->control & SCBC_TAG) {
            msg_put(sc, scb->xs->tag_type);
            msg_put(sc, h->tag);
        }
    }
    if (scb->flags & SCB_DEVICE_RESET) {
        msg_put(sc, 0x0c);
        scsi_print_addr(scb->xs->periph);
        printf("Bus Device Reset Message Sent\n");
    } else if (scb->flags & SCB_ABORT) {
        // A tagged command is aborted by itself with 0x0d; an untagged one needs the plain abort,
        // 0x06.
        msg_put(sc, (h->control & SCBC_TAG) ? 0x0d : 0x06);
        scsi_print_addr(scb->xs->periph);
        printf("Abort Message Sent\n");
    } else if (sc->targ_msg_req & addr->target_mask) {
        ahc_msg_build_negotiation(sc, addr);
    } else {
        printf("ahc_intr: AWAITING_MSG for an SCB that does not have a waiting message");
        panic("SCB = %d, SCB Control = %x, MSG_OUT = %x SCB flags = %x", h->tag, h->control,
              ahc_inb(sc, AHC_MSG_OUT), scb->flags);
    }
    // The chip's copy of the SCB no longer asks for a message, so this one isn't requested a
    // second time.
    ahc_outb(sc, AHC_SCB_CONTROL, ahc_inb(sc, AHC_SCB_CONTROL) & ~SCBC_MK_MESSAGE);
    sc->msgout_index = 0;
    sc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
}

void ahc_msg_target_setup(ahc_softc* sc, const ahc_target_addr* addr) {
    sc->msgout_index = 0;
    sc->msgout_len = 0;
    if (!(sc->targ_msg_req & addr->target_mask)) {
        panic("ahc_intr: AWAITING target message with no message");
        return;
    }
    ahc_msg_build_negotiation(sc, addr);
    sc->msgout_index = 0;
    sc->msg_type = MSG_TYPE_TARGET_MSGOUT;
}

// Works out which of our messages was refused by looking at what was sent, width first, then sync,
// then tags. Returns 1 when a new message is waiting in the output buffer and 0 when there is
// nothing to send.
int ahc_msg_reject_handle(ahc_softc* sc, const ahc_target_addr* addr) {
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, nullptr);
    uint8_t last = ahc_inb(sc, AHC_LAST_MSG);
    if (ahc_msg_was_sent(sc, 0x03, false)) {
        // The goal drops to narrow along with the current width, so the two match and the refused
        // request isn't repeated.
        ahc_width_set(sc, addr, 0, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, true);
        if (ti->goal.period != 0) {
            uint32_t period = ti->goal.period;
            (void)ahc_sync_limit(sc, &period);
            sc->msgout_index = 0;
            sc->msgout_len = 0;
            ahc_msg_put_sdtr(sc, period, ti->goal.offset);
            sc->msgout_index = 0;
            return 1;
        }
        ahc_xfer_mode_report(sc, addr);
        return 0;
    }
    if (ahc_msg_was_sent(sc, 0x01, false)) {
        ahc_sync_set(sc, addr, nullptr, 0, 0, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, true);
        ahc_xfer_mode_report(sc, addr);
        return 0;
    }
    ahc_scb* scb = ahc_scb_of_tag(sc, ahc_inb(sc, AHC_SCB_TAG));
    if (scb != nullptr && (scb->hscb->control & SCBC_TAG)) {
        printf("%s:%c:%d: refuses tagged commands.  Performing non-tagged I/O\n", ahc_name(sc), addr->channel,
               addr->target);
        ahc_tags_set(sc, addr, false);
        ahc_xfer_mode_report(sc, addr);
        ahc_outb(sc, AHC_SCB_CONTROL, ahc_inb(sc, AHC_SCB_CONTROL) & ~SCBC_TAG);
        // The tag bit is cleared in the host copy as well as in the chip's, so both describe the
        // command as untagged.
        scb->hscb->control &= ~SCBC_TAG;
        ahc_outb(sc, AHC_MSG_OUT, MSGOUT_IDENTIFY);
        raise_atn(sc);
        (void)ahc_qinfifo_search(sc, ahc_scb_target(scb), ahc_scb_channel(scb), ahc_scb_lun(scb), AHC_TAG_ANY,
                                 ROLE_INITIATOR, SCB_REQUEUE, SEARCH_COMPLETE);
        return 0;
    }
    printf("%s:%c:%d: Message reject for %x -- ignored\n", ahc_name(sc), addr->channel, addr->target, last);
    return 0;
}

// In a wide transfer the last byte received may be padding. This takes it back by adding one to
// the residual count and moving the host address back by one, for reads that have reached the data
// phase.
void ahc_wide_residue(ahc_softc* sc, const ahc_target_addr*) {
    ahc_scb* scb = ahc_scb_of_tag(sc, ahc_inb(sc, AHC_SCB_TAG));
    if (scb == nullptr) return;
    if (!(ahc_inb(sc, AHC_SEQ_FLAGS) & SEQF_DPHASE) || !(scb->xs->control & XFER_DATA_IN)) return;
    uint32_t resid_sgcnt = ahc_inb(sc, AHC_SCB_RESID_SGCNT);
    // Here the transfer was on its last segment and expected to end on an odd byte, so the extra
    // byte was never part of the count and nothing needs correcting.
    if (resid_sgcnt == 0 && ahc_inb(sc, AHC_DATA_COUNT_ODD) == 1) return;
    // The chip's count is taken at most as the SCB's own: only its list is read.
    if (resid_sgcnt > scb->sg_count) resid_sgcnt = scb->sg_count;
    uint32_t resid = (ahc_inb(sc, AHC_SCB_RESID_DCNT) | ahc_inb(sc, AHC_SCB_RESID_DCNT + 1) << 8 |
                      ahc_inb(sc, AHC_SCB_RESID_DCNT + 2) << 16) + 1;
    uint32_t addr = 0;
    for (int i = 3; i >= 0; --i) addr = addr << 8 | ahc_inb(sc, AHC_HADDR + i);
    addr -= 1;
    uint32_t index = scb->sg_count - resid_sgcnt;
    // A residual larger than the current segment means the byte belongs to the end of the previous
    // one. With a 512-byte segment and a count of 513, the residual becomes 1, the address becomes
    // the previous segment's last byte and SG_NEXT is moved back to match.
    if (index != 0 && index < scb->sg_count && scb->sg_list[index].len < resid) {
        ahc_dma_seg* prev = &scb->sg_list[index - 1];
        resid = 1;
        addr = prev->addr + prev->len - 1;
        uint32_t next = scb->sg_list_phys + (index - 1) * sizeof(ahc_dma_seg);
        for (int i = 3; i >= 0; --i) ahc_outb(sc, AHC_SG_NEXT + i, static_cast<uint8_t>(next >> (8 * i)));
    }
    for (int i = 2; i >= 0; --i) ahc_outb(sc, AHC_SCB_RESID_DCNT + i, static_cast<uint8_t>(resid >> (8 * i)));
    for (int i = 3; i >= 0; --i) ahc_outb(sc, AHC_HADDR + i, static_cast<uint8_t>(addr >> (8 * i)));
}

// Called after each byte is stored and looks at the whole message so far. Returns 0 when more
// bytes are needed, 1 when the message is finished and 2 when a device reset ended the exchange.
// With 1, a nonzero msgout_len means an answer is waiting.
int ahc_msg_parse(ahc_softc* sc, const ahc_target_addr* addr) {
    ahc_tinfo* ti = ahc_tinfo_of(sc, addr, nullptr);
    const uint8_t* m = sc->msgin_buf;
    uint32_t at = sc->msgin_index;         // the last byte stored
    bool reject = false, done = false, reply = false;
    switch (m[0]) {
    case 0x01:
        if (at < 2) break;
        if (m[2] == 0x01 && m[1] == 3) {
            if (at < 4) break;
            uint32_t period = m[3], offset = m[4], saved_offset = offset;
            const ahc_syncrate* row = ahc_sync_limit(sc, &period);
            ahc_offset_clamp(sc, row, &offset, (ti->scsirate & 0x80) != 0);
            if (offset == 0) {             // offset 0 is asynchronous, whatever the period
                row = nullptr;
                period = 0;
            }
            ahc_sync_set(sc, addr, row, period, offset, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, true);
            ahc_xfer_mode_report(sc, addr);
            if (ahc_msg_was_sent(sc, 0x01, true)) {
                // We asked first, so the target's answer must fit our limits; an offset that had
                // to be cut is refused. If the target asked first, the reduced values go back as
                // our reply instead.
                if (offset != saved_offset) reject = true;
            } else {
                sc->msgout_index = 0;
                sc->msgout_len = 0;
                ahc_msg_put_sdtr(sc, period, offset);
                sc->msgout_index = 0;
                reply = true;
            }
            done = true;
        } else if (m[2] == 0x03 && m[1] == 2) {
            if (at < 3) break;
            uint32_t width = m[3];
            if (!ahc_msg_was_sent(sc, 0x03, true)) {
                // The target began this exchange, so its width is lowered to what the adapter
                // supports. A request for 2 on a wide adapter is answered with 1.
                width = (width != 0 && (sc->features & AHC_WIDE)) ? 1 : 0;
                sc->msgout_index = 0;
                sc->msgout_len = 0;
                ahc_msg_put_wdtr(sc, width);
                sc->msgout_index = 0;
                reply = true;
            } else if (width > 1) {
                printf("%s: target %d requested %dBit transfers.  Rejecting...\n", ahc_name(sc), addr->target,
                       8 << width);
                reject = true;
                width = 0;
            }
            ahc_width_set(sc, addr, width, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, true);
            // A width agreement cancels the sync one, so the current setting becomes asynchronous.
            // The goal is left alone, which keeps the request bit set when a sync rate is still
            // wanted.
            ahc_sync_set(sc, addr, nullptr, 0, 0, AHC_TRANS_ACTIVE, true);
            // Only an accepted answer to our own width request is followed at once by a sync
            // request. When we are the one replying, that reply needs the output buffer.
            if (!reply && !reject) {
                if (ti->goal.period != 0) {
                    uint32_t period = ti->goal.period;
                    const ahc_syncrate* row = ahc_sync_limit(sc, &period);
                    uint32_t offset = ti->goal.offset;
                    ahc_offset_clamp(sc, row, &offset, ti->current.width);
                    sc->msgout_index = 0;
                    sc->msgout_len = 0;
                    ahc_msg_put_sdtr(sc, period, offset);
                    sc->msgout_index = 0;
                    reply = true;
                } else {
                    ahc_xfer_mode_report(sc, addr);
                }
            }
            done = true;
        } else {
            reject = true;
        }
        break;
    case 0x07:
        reply = ahc_msg_reject_handle(sc, addr) != 0;
        done = true;
        break;
    case 0x08: done = true; break;
    case 0x23:
        // This message has two bytes, and the second gives the number of bytes to ignore. Only a
        // count of 1 on a wide target is accepted.
        if (at < 1) break;
        if (m[1] == 1 && ti->current.width == 1) {
            ahc_wide_residue(sc, addr);
            done = true;                   // an applied residue ends its message
        } else {
            reject = true;
        }
        break;
    case 0x0c:
        ahc_device_reset_done(sc, addr, XERR_RESET, "Bus Device Reset Received", 1);
        ahc_seq_restart(sc);
        // The sequencer has been restarted, so the caller must end the loop without acknowledging
        // this byte.
        return 2;
    default: reject = true; break;
    }
    if (reject) {
        msg_reject(sc);
        // The reject byte is itself the reply, so reply must be set or the next step would erase
        // it.
        done = reply = true;
    }
    // Clearing the length drops our earlier message, so ahc_msg_was_sent won't take a later
    // message from the target as an answer to it.
    if (done && !reply) sc->msgout_len = 0;
    return done ? 1 : 0;
}

void ahc_msg_phase(ahc_softc* sc, const ahc_target_addr* addr) {
    bool end = false;
    // Sending or receiving a byte leaves the loop; another round happens only when the exchange
    // changes direction. The limit of four keeps a target that flips phases from holding the host
    // here.
    for (int rounds = 0; rounds < 4; ++rounds) {
        uint8_t phase = ahc_inb(sc, AHC_SCSISIG) & PHASE_MASK;
        uint32_t type = sc->msg_type;
        if (type == MSG_TYPE_INITIATOR_MSGOUT) {
            if (sc->msgout_len == 0) {
                panic("REQINIT interrupt with no active message");
                end = true;
                break;
            }
            // The target has started to answer, perhaps before our message was complete. The
            // output buffer and index are left as they are, because ahc_msg_was_sent needs them to
            // judge the answer.
            if (phase == PHASE_MSG_IN) {
                ahc_outb(sc, AHC_SSTAT1, CLRSCSI1_ATNO);
                sc->send_msg_perror = 0;
                sc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
                sc->msgin_index = 0;
                continue;
            }
            if (phase != PHASE_MSG_OUT) {
                end = true;
                break;
            }
            if (sc->send_msg_perror) {
                ahc_outb(sc, AHC_SSTAT1, CLRSCSI1_ATNO);
                ahc_outb(sc, AHC_SSTAT1, SSTAT1_REQINIT);
                ahc_outb(sc, AHC_SCSIDATL, 0x09);
                sc->send_msg_perror = 0;   // sent once
                break;
            }
            // ATN was dropped with the last byte, so a target still in message-out phase wants a
            // resend. The message starts again from its first byte with ATN raised.
            if (sc->msgout_index >= sc->msgout_len) {   // the target asks for the message again
                sc->msgout_index = 0;
                raise_atn(sc);
            }
            // ATN must fall before the last byte goes out, or the target would expect more. For a
            // five-byte message this happens at index 4.
            if (sc->msgout_index + 1 == sc->msgout_len) ahc_outb(sc, AHC_SSTAT1, CLRSCSI1_ATNO);
            ahc_outb(sc, AHC_SSTAT1, SSTAT1_REQINIT);
            ahc_outb(sc, AHC_SCSIDATL, sc->msgout_buf[sc->msgout_index++ % AHC_MSG_BUF]);
            break;
        }
        if (type == MSG_TYPE_INITIATOR_MSGIN) {
            if (phase != PHASE_MSG_IN) {
                sc->msgin_index = 0;
                // Turns to sending only for a parity error notice or a message of which no byte
                // has gone out. Any other phase change ends the exchange, and a partly received
                // message is dropped.
                if (phase == PHASE_MSG_OUT &&
                    (sc->send_msg_perror || (sc->msgout_len != 0 && sc->msgout_index == 0))) {
                    sc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
                    continue;
                }
                end = true;
                break;
            }
            int result;
            if (sc->msgin_index >= AHC_MSG_BUF) {
                // A message longer than the buffer is refused; nothing is stored past it.
                msg_reject(sc);
                result = 1;
            } else {
                // The byte is read from the bus without being acknowledged. That comes with the
                // SCSIDATL read below, after parsing.
                sc->msgin_buf[sc->msgin_index] = ahc_inb(sc, AHC_SCSIBUSL);
                result = ahc_msg_parse(sc, addr);
            }
            if (result == 2) {
                end = true;
                break;
            }
            if (result == 1) {
                sc->msgin_index = 0;
                // ATN has to be up before the final byte is acknowledged, so that the target sees
                // it and moves to message-out phase to collect the reply.
                if (sc->msgout_len != 0) raise_atn(sc);
            } else {
                sc->msgin_index++;
            }
            ahc_outb(sc, AHC_SSTAT1, SSTAT1_REQINIT);
            (void)ahc_inb(sc, AHC_SCSIDATL);
            break;
        }
        // The target role is never enabled: its exchanges have nothing to run.
        panic("Unknown REQINIT message type");
        end = true;
        break;
    }
    // ARG_1 is the answer the sequencer acts on: stay in the message loop for another byte, or
    // leave it. The message state is cleared first when leaving, so nothing carries over into the
    // next exchange.
    if (end) {
        ahc_msg_state_clear(sc);
        ahc_outb(sc, AHC_ARG_1, RET_EXIT_MSGLOOP);
    } else {
        ahc_outb(sc, AHC_ARG_1, RET_MSGLOOP);
    }
}
