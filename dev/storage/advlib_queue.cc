// The ASC chip library, second half: queue blocks in local RAM and their free-list
// accounting, requests put into them, the interrupt service (completed queues and the
// microcode's halts for messages, check conditions and queue-full), aborts, bus resets and
// what an INQUIRY tells about a target. See advvar.h.
//
// Rules:
// - Everything here runs at IPL_BIO; the abort search raises the level itself.
// - A block is handed to the microcode by the last write of its put: the word at byte 2
//   (status ready, queue number).
// - The completions of one interrupt are serviced in a bounded loop: a chip whose done list
//   runs in a circle cannot hold the processor.
// - Corrupted SG chains, queue over-release and unknown completion states are faults of the
//   chip or of this code: the library error is stored and the system panics.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/advvar.h"

namespace {
uint8_t rdb(adv_softc* sc, uint16_t a) { return AscReadLramByte(sc->sc_iot, sc->sc_ioh, a); }
void wrb(adv_softc* sc, uint16_t a, uint8_t v) { AscWriteLramByte(sc->sc_iot, sc->sc_ioh, a, v); }
uint16_t rdw(adv_softc* sc, uint16_t a) { return AscReadLramWord(sc->sc_iot, sc->sc_ioh, a); }
void wrw(adv_softc* sc, uint16_t a, uint16_t v) { AscWriteLramWord(sc->sc_iot, sc->sc_ioh, a, v); }

uint8_t tid_of(uint8_t target_ix) { return target_ix & ASC_MAX_TID; }
uint8_t bit_of(uint8_t tid) { return uint8_t(1u << tid); }

// The SDTR message for `period`/`offset` into the message-out buffer; an index beyond the
// table sends offset 0 (asynchronous).
void msg_out_sdtr(adv_softc* sc, uint8_t period, uint8_t offset);

// The first period index that serves `period`, from the lowest allowed; highest + 1 when the
// period is slower than the table.
int syn_period_index(adv_softc* sc, uint8_t period) {
    // With the eight-entry table and a first index of 0, period 50 gives 4, while 90 is beyond the
    // last entry, 85, and gives 8.
    const uint8_t* tbl = sc->sdtr_period_tbl;
    int max = sc->max_sdtr_index;
    if (period > tbl[max]) return max + 1;
    for (int i = sc->host_init_sdtr_index; i < max - 1; ++i)
        if (period <= tbl[i]) return i;
    return max;
}

uint8_t cal_sdtr_data(adv_softc* sc, uint8_t period, uint8_t offset) {
    int i = syn_period_index(sc, period);
    if (i > sc->max_sdtr_index) return 0xff;
    return uint8_t(i << 4 | (offset & ASC_SYN_MAX_OFFSET));
}

void msg_out_sdtr(adv_softc* sc, uint8_t period, uint8_t offset) {
    int i = syn_period_index(sc, period);
    // The message is five bytes long; the sixth pads it to the three words that are copied.
    uint8_t msg[6] = {MS_EXTEND, MS_SDTR_LEN, MS_SDTR_CODE, period,
                      uint8_t(i > sc->max_sdtr_index ? 0 : offset & ASC_SYN_MAX_OFFSET), 0};
    AscMemWordCopyToLram(sc->sc_iot, sc->sc_ioh, ASCV_MSGOUT_BEG, reinterpret_cast<const uint16_t*>(msg), 3);
}

// The negotiation message built from the target's initial synchronous data.
void msg_out_init_sdtr(adv_softc* sc, uint8_t tid) {
    uint8_t data = rdb(sc, uint16_t(ASCV_SDTR_DATA_BEG + tid));
    int i = data >> 4;
    uint8_t period = i <= sc->max_sdtr_index ? sc->sdtr_period_tbl[i] : sc->sdtr_period_tbl[sc->max_sdtr_index];
    msg_out_sdtr(sc, period, data & ASC_SYN_MAX_OFFSET);
}

// Waits while a target's queued commands keep draining: up to ten seconds per target, and no
// longer once a second passes without change.
void wait_tix_drain(adv_softc* sc, int only = -1) {
    for (int t = 0; t <= ASC_MAX_TID; ++t) {
        if (only >= 0 && t != only) continue;
        for (int i = 0; i < 10 && sc->cur_dvc_qng[t] != 0; ++i) {
            uint8_t before = sc->cur_dvc_qng[t];
            delay(1000000);
            if (sc->cur_dvc_qng[t] == before) break;
        }
    }
}

// What a block holds, as the completion the host gets.
void read_done_info(adv_softc* sc, uint8_t q, asc_done_info* d) {
    uint8_t b[ASC_QBLK_SIZE];
    AscMemWordCopyFromLram(sc->sc_iot, sc->sc_ioh, asc_qno_to_qaddr(q), reinterpret_cast<uint16_t*>(b),
                           ASC_QBLK_SIZE / 2);
    auto d4 = [&](int o) { return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24); };
    d->ccb_ptr = d4(ASC_SCSIQ_D_CCB_PTR);
    d->target_ix = b[ASC_SCSIQ_B_TARGET_IX];
    d->flag = b[ASC_SCSIQ_B_FLAG];
    d->cdb_len = b[ASC_SCSIQ_B_CDB_LEN];
    d->tag_code = b[ASC_SCSIQ_B_TAG_CODE];
    d->vm_id = uint16_t(b[ASC_SCSIQ_W_VM_ID] | b[ASC_SCSIQ_W_VM_ID + 1] << 8);
    d->done_stat = b[ASC_SCSIQ_DONE_STATUS];
    d->host_stat = b[ASC_SCSIQ_HOST_STATUS];
    d->scsi_stat = b[ASC_SCSIQ_SCSI_STATUS];
    d->byte35 = b[ASC_SCSIQ_B_BYTE35];
    d->q_status = b[ASC_SCSIQ_B_STATUS];
    d->q_no = b[ASC_SCSIQ_B_QNO];
    d->cntl = b[ASC_SCSIQ_B_CNTL];
    d->sense_len = b[ASC_SCSIQ_B_SENSE_LEN];
    d->extra_bytes = b[ASC_SCSIQ_B_EXTRA_BYTES];
    d->remain_bytes = uint32_t(b[ASC_SCSIQ_W_ALT_DC1] | b[ASC_SCSIQ_W_ALT_DC1 + 1] << 8) & sc->max_dma_count;
}

// The request's fields into block q and the block handed to the microcode.
void put_ready_queue(adv_softc* sc, asc_request* r, uint8_t q) {
    uint8_t tid = tid_of(r->target_ix), bit = bit_of(tid);
    uint16_t qa = asc_qno_to_qaddr(q);
    // A target that is to negotiate and has not done so gets the SDTR message with this command.
    // The message-out buffer is shared, so a caller that has put another message there must set
    // sdtr_done first, as AscResetTarget does.
    if ((sc->sdtr_enable & bit) && !(sc->sdtr_done & bit)) {
        msg_out_init_sdtr(sc, tid);
        r->cntl |= ASC_QC_MSG_OUT;
    }
    if (!(sc->use_tagged_qng & bit)) r->tag_code &= uint8_t(~ASC_TAG_SIMPLE);
    r->status = 0;
    // adv_scsi_cmd refuses a longer command: the block has room for no more.
    const int cdb_len = r->cdb_len > ASC_MAX_CDB_LEN ? ASC_MAX_CDB_LEN : r->cdb_len;
    uint16_t cdb[ASC_MAX_CDB_LEN / 2] = {};
    memcpy(cdb, r->cdbptr, size_t(cdb_len));
    AscMemWordCopyToLram(sc->sc_iot, sc->sc_ioh, uint16_t(qa + ASC_SCSIQ_CDB_BEG), cdb, cdb_len / 2);
    uint8_t b[28];
    // Field offsets count from the start of the block, while b begins at ASC_SCSIQ_B_CNTL, which
    // has to be offset 4 for this subtraction to hold.
    auto p4 = [&](int o, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[o - 4 + i] = uint8_t(v >> (8 * i));
    };
    b[0] = r->cntl;
    b[1] = r->sg_queue_cnt;
    b[2] = r->target_id;
    b[3] = r->target_lun;
    p4(ASC_SCSIQ_D_DATA_ADDR, r->data_addr);
    p4(ASC_SCSIQ_D_DATA_CNT, r->data_cnt);
    p4(ASC_SCSIQ_D_SENSE_ADDR, r->sense_addr);
    b[16] = r->sense_len;
    b[17] = r->extra_bytes;
    p4(ASC_SCSIQ_D_CCB_PTR, r->ccb_ptr);
    b[22] = r->target_ix;
    b[23] = r->flag;
    b[24] = r->cdb_len;
    b[25] = r->tag_code;
    b[26] = uint8_t(r->vm_id);
    b[27] = uint8_t(r->vm_id >> 8);
    AscMemWordCopyToLram(sc->sc_iot, sc->sc_ioh, uint16_t(qa + ASC_SCSIQ_B_CNTL), reinterpret_cast<uint16_t*>(b), 14);
    // One word write, so the microcode sees number and status together: block 5 gives 0x0500 |
    // ASC_QS_READY.
    wrw(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS), uint16_t(q << 8 | ASC_QS_READY));
}

// The SG entries past the first into the list blocks chained behind head block q, then the
// head itself.
void put_ready_sg_list_queue(adv_softc* sc, asc_request* r, uint8_t q) {
    asc_sg_table* sg = r->sg_head;
    // The head block carries the first SG entry as its plain data address and count. The request's
    // own values are put back at the end.
    uint32_t saved_addr = r->data_addr, saved_cnt = r->data_cnt;
    r->data_addr = sg->sg_list[0].addr;
    r->data_cnt = sg->sg_list[0].bytes;
    int left = sg->entry_cnt - 1;
    const asc_sg_entry* e = &sg->sg_list[1];
    uint8_t prev = q;
    for (int i = 0; left > 0; ++i) {
        // The list blocks are the ones already linked behind the head in the free list;
        // send_scsi_queue has checked them, and no link is changed here.
        uint8_t lq = rdb(sc, asc_qno_to_qaddr(prev));   // the forward link of the block before
        uint16_t qa = asc_qno_to_qaddr(lq);
        int n = left > ASC_SG_LIST_PER_Q ? ASC_SG_LIST_PER_Q : left;
        bool last = left <= ASC_SG_LIST_PER_Q;
        // The first list block gives the number of entries it holds, later ones give one less. If
        // ASC_SG_LIST_PER_Q is 7, eleven SG entries leave ten for the lists: the first block
        // counts 7, the second holds 3 and counts 2.
        uint8_t count;
        if (!last)
            count = i == 0 ? ASC_SG_LIST_PER_Q : ASC_SG_LIST_PER_Q - 1;
        else
            count = uint8_t(i == 0 ? left : n - 1);
        uint8_t hdr[6] = {uint8_t(i + 1), lq, uint8_t(ASC_QC_SG_LIST | (last ? ASC_QCSG_SG_XFER_END : 0)), q, count,
                          count};
        AscMemWordCopyToLram(sc->sc_iot, sc->sc_ioh, uint16_t(qa + ASC_SGQ_B_SEQ_NO), reinterpret_cast<uint16_t*>(hdr),
                             3);
        uint32_t words[2 * ASC_SG_LIST_PER_Q];
        for (int k = 0; k < n; ++k) {
            words[2 * k] = e[k].addr;
            words[2 * k + 1] = e[k].bytes;
        }
        AscMemDWordCopyToLram(sc->sc_iot, sc->sc_ioh, uint16_t(qa + ASC_SGQ_LIST_BEG), words, 2 * n);
        e += n;
        left -= n;
        prev = lq;
    }
    // The head goes last because its final write hands over the whole chain, so the list blocks
    // must be complete by then.
    put_ready_queue(sc, r, q);
    r->data_addr = saved_addr;
    r->data_cnt = saved_cnt;
}

// Takes n blocks from the head of the free list. The walk changes nothing, so a false return
// leaves list and counts as they were. A block whose forward link is the end mark is refused, so
// the list never runs empty. With blocks 1, 2, 3, 4 free and n = 3, block 1 becomes the head, 2
// and 3 its lists, and 4 the new free head. cur_total_qng counts blocks, cur_dvc_qng commands.
bool send_scsi_queue(adv_softc* sc, asc_request* r, int n) {
    uint8_t tid = tid_of(r->target_ix);
    uint8_t head = uint8_t(rdw(sc, ASCV_FREE_Q_HEAD_W));
    uint8_t q = head;
    for (int i = 0; i < n; ++i) {
        if (q == 0 || q > sc->max_total_qng) return false;   // a link out of the table
        uint16_t qa = asc_qno_to_qaddr(q);
        uint8_t fwd = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_FWD));
        if ((rdb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS)) & ASC_QS_READY) || fwd == ASC_QLINK_END) return false;
        q = fwd;
    }
    if (n > 1) {
        // A multi-block request got through, so AscCountFreeQueues need no longer hold blocks back
        // for one.
        sc->last_q_shortage = 0;
        r->sg_queue_cnt = uint8_t(n - 1);
        put_ready_sg_list_queue(sc, r, head);
    } else {
        put_ready_queue(sc, r, head);
    }
    r->q_no = head;
    wrw(sc, ASCV_FREE_Q_HEAD_W, q);
    sc->cur_total_qng = uint8_t(sc->cur_total_qng + n);
    ++sc->cur_dvc_qng[tid];
    return true;
}

bool cdb_in(uint8_t op, const uint8_t* ops, int n) {
    for (int i = 0; i < n; ++i)
        if (ops[i] == op) return true;
    return false;
}

// The target's synchronous register and recorded data; the chip is halted.
void set_sync_halted(adv_softc* sc, uint8_t tid, uint8_t data) {
    (void)AscSetTargetSync(sc->sc_iot, sc->sc_ioh, data, tid);
}

// Answers an extended message while the chip is halted. An SDTR is first forced into what the host
// can do: too large an offset is cut, a period outside the allowed range becomes the fastest
// allowed, and either one rules out plain acceptance. ASC_QC_MSG_OUT in the block's control byte
// asks for a reply to be sent; found set on entry, it shows that a message of the host's went out
// with this command. A WDTR is answered with width 0, the narrow bus, and anything else is
// rejected.
void ext_msg_in(adv_softc* sc, uint16_t qa, uint8_t tid) {
    uint8_t bit = bit_of(tid);
    uint8_t asyn = (sc->pci_fix_asyn_xfer & bit) ? ASC_ASYN_USE_SYN_DATA : 0;
    uint8_t m[8];
    AscMemWordCopyFromLram(sc->sc_iot, sc->sc_ioh, ASCV_MSGIN_BEG, reinterpret_cast<uint16_t*>(m), 4);
    uint8_t cntl = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL));
    if (m[0] == MS_EXTEND && m[1] == MS_SDTR_LEN && m[2] == MS_SDTR_CODE) {
        uint8_t period = m[3], offset = m[4];
        bool accept = true;
        const uint8_t* tbl = sc->sdtr_period_tbl;
        if (offset > ASC_SYN_MAX_OFFSET) {
            accept = false;
            offset = ASC_SYN_MAX_OFFSET;
        }
        if (period < tbl[sc->host_init_sdtr_index] || period > tbl[sc->max_sdtr_index]) {
            accept = false;
            period = tbl[sc->host_init_sdtr_index];
        }
        uint8_t data = cal_sdtr_data(sc, period, offset);
        if (accept && data == 0xff) {
            msg_out_sdtr(sc, period, offset);
            cntl |= ASC_QC_MSG_OUT;
            sc->sdtr_done &= uint8_t(~bit);
            sc->sdtr_enable &= uint8_t(~bit);
            set_sync_halted(sc, tid, asyn);
        } else if (offset == 0) {
            // Offset 0 means asynchronous transfer, so negotiation is switched off for this
            // target.
            sc->sdtr_done &= uint8_t(~bit);
            sc->sdtr_enable &= uint8_t(~bit);
            set_sync_halted(sc, tid, asyn);
        } else if (accept && (cntl & ASC_QC_MSG_OUT)) {
            // The target answered the host's own proposal with values in range: the agreement
            // stands and no reply goes out.
            cntl &= uint8_t(~ASC_QC_MSG_OUT);
            sc->sdtr_done |= bit;
            sc->pci_fix_asyn_xfer &= uint8_t(~bit);
            set_sync_halted(sc, tid, data);
        } else {
            // The target spoke first, or its answer was out of range: the adjusted values are sent
            // back, set in the chip and counted as agreed at once.
            msg_out_sdtr(sc, period, offset);
            cntl |= ASC_QC_MSG_OUT;
            sc->pci_fix_asyn_xfer &= uint8_t(~bit);
            set_sync_halted(sc, tid, data);
            sc->sdtr_done |= bit;
        }
    } else if (m[0] == MS_EXTEND && m[1] == MS_WDTR_LEN && m[2] == MS_WDTR_CODE) {
        uint8_t w[4] = {MS_EXTEND, MS_WDTR_LEN, MS_WDTR_CODE, 0};
        AscMemWordCopyToLram(sc->sc_iot, sc->sc_ioh, ASCV_MSGOUT_BEG, reinterpret_cast<uint16_t*>(w), 2);
        cntl |= ASC_QC_MSG_OUT;
    } else {
        wrb(sc, ASCV_MSGOUT_BEG, MS_MESSAGE_REJECT);
        cntl |= ASC_QC_MSG_OUT;
    }
    wrb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL), cntl);
}

// The microcode halted to have something done for the command at the current queue.
void isr_chip_halted(adv_softc* sc) {
    // AscIsr has found the chip halted, so the synchronous register can be changed directly;
    // AscIsr also restarts the chip afterwards.
    uint16_t code = rdw(sc, ASCV_HALTCODE_W);
    uint8_t q = rdb(sc, ASCV_CURCDB_B);
    uint16_t qa = asc_qno_to_qaddr(q);
    uint8_t tix = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_TARGET_IX));
    uint8_t tid = tid_of(tix), bit = bit_of(tid);
    bool fix = (sc->pci_fix_asyn_xfer & bit) != 0;
    uint8_t asyn = fix ? ASC_ASYN_USE_SYN_DATA : 0;
    switch (code) {
    case ASC_HALT_DISABLE_ASYN_USE_SYN_FIX:
        if (fix) set_sync_halted(sc, tid, 0);
        break;
    case ASC_HALT_ENABLE_ASYN_USE_SYN_FIX:
        if (fix) set_sync_halted(sc, tid, ASC_ASYN_USE_SYN_DATA);
        break;
    case ASC_HALT_EXTMSG_IN:
        ext_msg_in(sc, qa, tid);
        break;
    // The command's own block is made ready again to fetch the sense data. If the target
    // negotiates, its agreement is treated as lost and an SDTR message goes out too. The target's
    // busy bit is cleared along with this.
    case ASC_HALT_CHK_CONDITION: {
        uint8_t cntl = uint8_t(rdb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL)) | ASC_QC_REQ_SENSE);
        if (sc->sdtr_enable & bit) {
            sc->sdtr_done &= uint8_t(~bit);
            cntl |= ASC_QC_REQ_SENSE | ASC_QC_MSG_OUT;
            msg_out_init_sdtr(sc, tid);
        }
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL), cntl);
        // 0xdc is the complement of 0x23, so the bits that AscExeScsiQueue keeps are the ones
        // dropped here.
        uint8_t tag = uint8_t(rdb(sc, uint16_t(qa + ASC_SCSIQ_B_TAG_CODE)) & 0xdc);
        if (fix && !(sc->pci_fix_asyn_xfer_always & bit))
            tag |= ASC_TAG_FLAG_DISABLE_ASYN_USE_SYN_FIX | ASC_TAG_FLAG_DISABLE_DISCONNECT;
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_TAG_CODE), tag);
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS),
            uint8_t(rdb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS)) | ASC_QS_READY | ASC_QS_DISC1));
        wrb(sc, ASCV_SCSIBUSY_B, uint8_t(rdb(sc, ASCV_SCSIBUSY_B) & ~bit));
        break;
    }
    // The message-out buffer still holds what was sent; negotiation is turned off only if that was
    // an SDTR.
    case ASC_HALT_SDTR_REJECTED: {
        uint8_t m[4];
        AscMemWordCopyFromLram(sc->sc_iot, sc->sc_ioh, ASCV_MSGOUT_BEG, reinterpret_cast<uint16_t*>(m), 2);
        if (m[0] == MS_EXTEND && m[1] == MS_SDTR_LEN && m[2] == MS_SDTR_CODE) {
            sc->sdtr_enable &= uint8_t(~bit);
            sc->sdtr_done &= uint8_t(~bit);
            set_sync_halted(sc, tid, asyn);
        }
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL), uint8_t(rdb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL)) & ~ASC_QC_MSG_OUT));
        break;
    }
    // The target is marked busy only while it has commands outstanding, because AscIsrQDone lifts
    // the mark when one of them completes. SCSI status 0x28, queue full, also lowers the target's
    // limit to one below the count: 12 outstanding gives 11. At 7 or fewer the limit stays.
    case ASC_HALT_SS_QUEUE_FULL: {
        uint8_t st = rdb(sc, uint16_t(qa + ASC_SCSIQ_SCSI_STATUS));
        uint8_t outstanding = rdb(sc, uint16_t(ASC_QADR_BEG + tix));
        if (outstanding != 0 && sc->cur_dvc_qng[tid] != 0) {
            wrb(sc, ASCV_SCSIBUSY_B, uint8_t(rdb(sc, ASCV_SCSIBUSY_B) | bit));
            sc->queue_full_or_busy |= bit;
            if (st == 0x28 && outstanding > 7) {
                sc->max_dvc_qng[tid] = uint8_t(outstanding - 1);
                wrb(sc, uint16_t(ASCV_MAX_DVC_QNG_BEG + tid), sc->max_dvc_qng[tid]);
            }
        }
        break;
    }
    default:
        return;                            // not ours: the code stays for whoever knows it
    }
    wrw(sc, ASCV_HALTCODE_W, 0);
}
// Every ready block (not aborted, not an SG list block) that `match` picks is marked aborted
// and completed through the callback, at most one when `first_only`; how many.
template <class F>
int abort_ready_queues(adv_softc* sc, F match, bool first_only) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    spl_guard s(IPL_BIO);
    int n = 0;
    for (int q = 1; q <= sc->max_total_qng; ++q) {
        uint16_t qa = asc_qno_to_qaddr(unsigned(q));
        uint8_t st = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS));
        uint8_t cntl = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_CNTL));
        if (!(st & ASC_QS_READY) || (st & ASC_QS_ABORTED) || (cntl & ASC_QC_SG_LIST)) continue;
        if (!match(AscReadLramDWord(t, h, uint16_t(qa + ASC_SCSIQ_D_CCB_PTR)),
                   rdb(sc, uint16_t(qa + ASC_SCSIQ_B_TARGET_IX))))
            continue;
        // The mark is set before the block is read, so the callback's copy shows it. The block
        // itself is not freed here: when it comes back through the done list, AscIsrQDone sees the
        // mark, gives the blocks back and makes no second callback.
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS), uint8_t(st | ASC_QS_ABORTED));
        wrb(sc, uint16_t(qa + ASC_SCSIQ_DONE_STATUS), ASC_QD_ABORTED_BY_HOST);
        asc_done_info d{};
        read_done_info(sc, uint8_t(q), &d);
        AscWriteLramDWord(t, h, uint16_t(qa + ASC_SCSIQ_D_CCB_PTR), 0);
        sc->isr_callback(sc, &d);
        ++n;
        if (first_only) break;
    }
    return n;
}
}  // namespace

// Links blocks 1 to max into the free list, ended by ASC_QLINK_END. Blocks max + 1 to max + 3
// point to themselves as empty rings; AscInitQueueVars makes the first two the busy and
// disconnected queue heads. Commands still held in blocks are wiped, so the softc's counts have to
// be reset as well, as AscResetScsiBus does.
void AscInitQueueBlocks(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    int max = sc->max_total_qng;
    AscMemWordSetLram(t, h, ASC_QADR_BEG, 0, (max + 3) * 32);
    auto link = [&](int n, int fwd, int bwd) {
        uint16_t qa = asc_qno_to_qaddr(unsigned(n));
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_FWD), uint8_t(fwd));
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_BWD), uint8_t(bwd));
        wrb(sc, uint16_t(qa + ASC_SCSIQ_B_QNO), uint8_t(n));
    };
    link(1, 2, max);
    for (int n = 2; n < max; ++n) link(n, n + 1, n - 1);
    link(max, ASC_QLINK_END, max - 1);
    for (int n = max + 1; n <= max + 3; ++n) link(n, n, n);
}

// Matches the microcode's variables to the lists of AscInitQueueBlocks, so it runs after that with
// the same max_total_qng. The done tail starts at the last block, whose link is the end mark, so
// AscIsrQDone finds nothing until a completion is linked behind it.
void AscInitQueueVars(adv_softc* sc) {
    int max = sc->max_total_qng;
    wrb(sc, ASCV_NEXTRDY_B, 1);
    wrb(sc, ASCV_DONENEXT_B, uint8_t(max));
    wrw(sc, ASCV_FREE_Q_HEAD_W, 1);
    wrw(sc, ASCV_DONE_Q_TAIL_W, uint16_t(max));
    wrb(sc, ASCV_BUSY_QHEAD_B, uint8_t(max + 1));
    wrb(sc, ASCV_DISC1_QHEAD_B, uint8_t(max + 2));
    wrb(sc, ASCV_TOTAL_QNG_B, uint8_t(max));
    wrw(sc, ASCV_ASCDVC_ERR_CODE_W, 0);
    wrw(sc, ASCV_HALTCODE_W, 0);
    wrb(sc, ASCV_STOP_CODE_B, 0);
    wrb(sc, ASCV_SCSIBUSY_B, 0);
    wrb(sc, ASCV_WTM_FLAG_B, 0);
    wrb(sc, ASCV_Q_DONE_IN_PROGRESS_B, 0);
    // These 64 bytes are not a queue block but a table of outstanding commands, one byte per
    // target index, read by the queue-full and completion code.
    AscMemWordSetLram(sc->sc_iot, sc->sc_ioh, ASC_QADR_BEG, 0, 32);
}

// Returns the blocks available to a request of n, or 0 when it does not fit; two are always kept
// back. A multi-block request that fails has its size remembered and charged to single-block
// requests, so they cannot starve it. With a limit of 20 and 16 in use, a request for 3 fails,
// since 18 + 3 > 20, and a single one then sees 21 used and fails too. A size that could never fit
// is not remembered.
int AscCountFreeQueues(adv_softc* sc, int n) {
    int used = sc->cur_total_qng + 2;
    if (n == 1) used += sc->last_q_shortage;
    int max = sc->max_total_qng;
    if (used + n <= max) return max - used;
    if (n > 1 && n > sc->last_q_shortage && n <= max - 2) sc->last_q_shortage = uint8_t(n);
    return 0;
}

// Returns 1 when the request was queued, with the head block's number in q_no, and 0 when it was
// not. The request itself may be changed: control and tag bits, data address and count, and the
// length of the last SG entry.
int AscExeScsiQueue(adv_softc* sc, asc_request* r) {
    uint8_t tid = tid_of(r->target_ix), bit = bit_of(tid);
    r->q_no = 0;
    if (!(r->tag_code & ASC_TAG_FLAG_EXTRA_BYTES)) r->extra_bytes = 0;
    const uint8_t op = r->cdbptr[0];
    // Opcode 0x03 is REQUEST SENSE. Negotiation is started again with it, and the urgent flag
    // takes it past the free-block check below.
    if (op == 0x03 && (sc->sdtr_enable & bit)) {
        sc->sdtr_done &= uint8_t(~bit);
        msg_out_init_sdtr(sc, tid);
        r->cntl |= ASC_QC_URGENT | ASC_QC_MSG_OUT;
    }
    asc_sg_table* sg = (r->cntl & ASC_QC_SG_HEAD) ? r->sg_head : nullptr;
    if (sg != nullptr) {
        if (sg->entry_cnt == 0) {
            panic("AscExeScsiQueue: Queue with QC_SG_HEAD set but %d segs.", sg->entry_cnt);
            return 0;
        }
        if (sg->entry_cnt > ASC_MAX_SG_LIST) {
            panic("AscExeScsiQueue: Queue with too many segs.");
            return 0;
        }
        // A single entry needs no list block and becomes the plain data address and count.
        if (sg->entry_cnt == 1) {
            r->data_addr = sg->sg_list[0].addr;
            r->data_cnt = sg->sg_list[0].bytes;
            r->cntl &= uint8_t(~(ASC_QC_SG_HEAD | ASC_QC_SG_LIST));
            sg = nullptr;
        }
    }
    // For a target under the asynchronous fix, some commands run untagged with the fix and
    // disconnects off. A length of 1 to 511 bytes is enough by itself; from 512 on the opcode must
    // be in the list, such as 0x12, INQUIRY. A length of 0 takes the else branch.
    if ((sc->pci_fix_asyn_xfer & bit) && !(sc->pci_fix_asyn_xfer_always & bit)) {
        uint32_t len = r->data_cnt;
        if (sg != nullptr) {
            len = 0;
            for (int i = 0; i < sg->entry_cnt; ++i) len += sg->sg_list[i].bytes;
        }
        static constexpr uint8_t short_ops[] = {0x12, 0x03, 0x25, 0x43, 0x15, 0x1a, 0x55, 0x5a};
        if ((len >= 1 && len <= 511) || (len >= 512 && cdb_in(op, short_ops, int(sizeof short_ops)))) {
            r->tag_code |= ASC_TAG_FLAG_DISABLE_ASYN_USE_SYN_FIX | ASC_TAG_FLAG_DISABLE_DISCONNECT;
            r->tag_code &= uint8_t(~ASC_TAG_SIMPLE);
        } else {
            r->tag_code &= 0x23;
        }
    } else {
        r->tag_code &= 0x23;
    }
    // For READ(6) and READ(10), a transfer that ends off a 4-byte boundary is shortened: address
    // 0x1002 with 0x200 bytes ends at 0x1202, so extra_bytes is 2 and the count 0x1fe. Without an
    // SG list only multiples of 512 bytes are trimmed; with one, the last entry must be longer
    // than the cut, so it never becomes empty. AscIsrQDone adds extra_bytes to the residual.
    if ((sc->bug_fix_cntl & ASC_BUG_FIX_IF_NOT_DWB) && (op == 0x08 || op == 0x28) &&
        !(r->tag_code & ASC_TAG_FLAG_EXTRA_BYTES)) {
        if (sg != nullptr) {
            asc_sg_entry& last = sg->sg_list[sg->entry_cnt - 1];
            uint8_t x = uint8_t((last.addr + last.bytes) & 3);
            if (x != 0 && last.bytes > x) {
                r->tag_code |= ASC_TAG_FLAG_EXTRA_BYTES;
                r->extra_bytes = x;
                last.bytes -= x;
            }
        } else {
            uint8_t x = uint8_t((r->data_addr + r->data_cnt) & 3);
            if (x != 0 && (r->data_cnt & 511) == 0) {
                r->tag_code |= ASC_TAG_FLAG_EXTRA_BYTES;
                r->extra_bytes = x;
                r->data_cnt -= x;
            }
        }
    }
    int n = 1;
    if (sg != nullptr) {
        sg->entry_to_copy = sg->entry_cnt;
        // One head block, plus list blocks for the entries after the first, rounded up. If a list
        // block holds 7, nine entries need 1 + (8 + 6) / 7 = 3.
        n = 1 + (sg->entry_cnt - 1 + ASC_SG_LIST_PER_Q - 1) / ASC_SG_LIST_PER_Q;
    }
    // An urgent request may use the blocks kept back; send_scsi_queue still refuses it when the
    // free list is too short.
    if (AscCountFreeQueues(sc, n) < n && !(r->cntl & ASC_QC_URGENT)) return 0;
    return send_scsi_queue(sc, r, n) ? 1 : 0;
}

// Takes one command off the done list: the block linked behind the old tail. Its blocks are given
// back in the counts before the outcome is judged. ASC_ISR_QDONE_ONE means the callback ran,
// ASC_ISR_QDONE_SKIPPED that blocks were freed with no callback, and 0 that the list was empty or
// inconsistent, which ends the loop in AscIsr.
int AscIsrQDone(adv_softc* sc) {
    uint8_t tail = uint8_t(rdw(sc, ASCV_DONE_Q_TAIL_W));
    uint8_t n = rdb(sc, uint16_t(asc_qno_to_qaddr(tail) + ASC_SCSIQ_B_FWD));
    if (n == ASC_QLINK_END) return 0;
    if (n == 0 || n > sc->max_total_qng) {
        // Only blocks of the free list can complete; anything else is not followed.
        printf("%s: done queue %d beyond the queue table\n", sc->sc_dev.dev_name, n);
        return 0;
    }
    wrw(sc, ASCV_DONE_Q_TAIL_W, n);
    asc_done_info d{};
    read_done_info(sc, n, &d);
    uint16_t qa = asc_qno_to_qaddr(n);
    wrb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS), uint8_t(d.q_status & ~(ASC_QS_READY | ASC_QS_ABORTED)));
    int used = 1;
    if (d.cntl & ASC_QC_SG_HEAD) {
        uint8_t sgq = rdb(sc, uint16_t(qa + ASC_SCSIQ_B_SG_QUEUE_CNT));
        uint8_t q = n;
        // The SG blocks follow the head by forward links. Each link comes from the chip's memory,
        // so it is checked before it serves as an address.
        for (int i = 0; i < sgq; ++i) {
            q = rdb(sc, uint16_t(asc_qno_to_qaddr(q) + ASC_SCSIQ_B_FWD));
            if (q == ASC_QLINK_END || q == 0 || q > sc->max_total_qng) {
                // The chip's own memory is wrong: reported, and the service stops here
                // rather than the system (the transfer ends by its time-out).
                wrw(sc, ASCV_ASCDVC_ERR_CODE_W, ASC_IERR_SG_LIST);
                printf("%s: done queue %d: corrupted SG list\n", sc->sc_dev.dev_name, n);
                return 0;
            }
            wrb(sc, uint16_t(asc_qno_to_qaddr(q) + ASC_SCSIQ_B_STATUS), 0);
        }
        // The tail must be the command's last block, or the next call would take one of its SG
        // blocks for a completed command.
        wrw(sc, ASCV_DONE_Q_TAIL_W, q);
        used = sgq + 1;
    }
    uint8_t tid = tid_of(d.target_ix), bit = bit_of(tid);
    if (sc->queue_full_or_busy & bit) {
        if (rdb(sc, uint16_t(ASC_QADR_BEG + d.target_ix)) < sc->max_dvc_qng[tid]) {
            wrb(sc, ASCV_SCSIBUSY_B, uint8_t(rdb(sc, ASCV_SCSIBUSY_B) & ~bit));
            sc->queue_full_or_busy &= uint8_t(~bit);
        }
    }
    if (used > sc->cur_total_qng) {
        wrw(sc, ASCV_ASCDVC_ERR_CODE_W, ASC_IERR_FREE_QUEUES);
        printf("%s: done queue %d frees %d queues, %d active\n", sc->sc_dev.dev_name, n, used, sc->cur_total_qng);
        return 0;
    }
    sc->cur_total_qng = uint8_t(sc->cur_total_qng - used);
    if (sc->cur_dvc_qng[tid] != 0) --sc->cur_dvc_qng[tid];
    // Placed after the accounting so that an aborted command, or one without a host CCB, still
    // gives its blocks back.
    if (adv_ccb_phys_kv(sc, d.ccb_ptr) == nullptr || (d.q_status & ASC_QS_ABORTED)) return ASC_ISR_QDONE_SKIPPED;
    if (!(d.q_status & ASC_QS_DONE)) {
        wrw(sc, ASCV_ASCDVC_ERR_CODE_W, ASC_IERR_Q_STATUS);
        printf("%s: done queue %d with unknown status 0x%02x\n", sc->sc_dev.dev_name, n, d.q_status);
        return 0;
    }
    d.remain_bytes += d.extra_bytes;
    if (d.done_stat == ASC_QD_WITH_ERROR && d.host_stat == ASC_QHSTA_M_DATA_OVER_RUN &&
        !(d.cntl & (ASC_QC_DATA_CHECK | ASC_QC_DATA_OUT))) {
        d.done_stat = ASC_QD_NO_ERROR;
        d.host_stat = ASC_QHSTA_NO_ERROR;
    }
    // The chip is stopped and the bus reset held for 60 microseconds; the reset interrupt is then
    // cleared and the chip restarted before the command is reported.
    if (d.host_stat == ASC_QHSTA_M_HUNG_REQ_SCSI_BUS_RESET) {
        bus_space_tag t = sc->sc_iot;
        bus_space_handle h = sc->sc_ioh;
        (void)AscStopChip(t, h);
        bus_space_write_1(t, h, ASC_CONTROL, ASC_CC_SCSI_RESET | ASC_CC_HALT);
        delay(60);
        bus_space_write_1(t, h, ASC_CONTROL, ASC_CC_HALT);
        bus_space_write_2(t, h, ASC_CMD, ASC_CIW_CLR_SCSI_RESET_INT);
        bus_space_write_2(t, h, ASC_CMD, 0);
        bus_space_write_1(t, h, ASC_CONTROL, 0);
    }
    sc->isr_callback(sc, &d);
    return ASC_ISR_QDONE_ONE;
}

// Serves one interrupt and returns 1 whether or not one was pending. The local RAM address
// register is saved and restored because the interrupt may fall between another routine's address
// write and its data access. The control register is written back last, without the halt bit after
// a bus reset or a served halt, and that write lets the chip run again.
int AscIsr(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint8_t cc_read = bus_space_read_1(t, h, ASC_CONTROL);
    uint8_t cc = uint8_t(cc_read & 0x2a);
    uint16_t status = bus_space_read_2(t, h, ASC_STATUS);
    bool reset = false;
    // No agreement survives a bus reset, so clearing sdtr_done makes every negotiating target
    // start over with its next command. The wait for the reset to end is at most 2000 polls of 1
    // ms, two seconds.
    if ((status & ASC_CSW_SCSI_RESET_LATCH) && (asc_is_isa(sc->bus_type) || asc_is_pci(sc->bus_type))) {
        sc->sdtr_done = 0;
        cc &= uint8_t(~ASC_CC_HALT);
        for (int i = 0; i < 2000 && (bus_space_read_2(t, h, ASC_STATUS) & ASC_CSW_SCSI_RESET_ACTIVE); ++i)
            delay(1000);
        bus_space_write_1(t, h, ASC_CONTROL, ASC_CC_CHIP_RESET | ASC_CC_HALT);
        bus_space_write_1(t, h, ASC_CONTROL, ASC_CC_HALT);
        bus_space_write_2(t, h, ASC_CMD, ASC_CIW_CLR_SCSI_RESET_INT);
        bus_space_write_2(t, h, ASC_CMD, 0);
        reset = true;
    }
    uint16_t saved_addr = bus_space_read_2(t, h, ASC_LRAM_ADDR);
    wrb(sc, ASCV_HOST_FLAG_B, uint8_t(rdb(sc, ASCV_HOST_FLAG_B) | ASC_HOST_FLAG_IN_ISR));
    if ((status & ASC_CSW_INT_PENDING) || reset) {
        // The acknowledgement waits for the microcode to drop its generate-interrupt flag, within
        // a fixed bound. It is bracketed by the ACK_INT host flag and repeated up to five times
        // while the interrupt still shows.
        for (int i = 0; i < 32768 && (rdb(sc, ASCV_RISC_FLAG_B) & ASC_RISC_FLAG_GEN_INT); ++i) {
        }
        wrb(sc, ASCV_HOST_FLAG_B, uint8_t(rdb(sc, ASCV_HOST_FLAG_B) | ASC_HOST_FLAG_ACK_INT));
        bus_space_write_2(t, h, ASC_CMD, ASC_CIW_INT_ACK);
        for (int i = 0; i < 5 && (bus_space_read_2(t, h, ASC_STATUS) & ASC_CSW_INT_PENDING); ++i)
            bus_space_write_2(t, h, ASC_CMD, ASC_CIW_INT_ACK);
        wrb(sc, ASCV_HOST_FLAG_B, uint8_t(rdb(sc, ASCV_HOST_FLAG_B) & ~ASC_HOST_FLAG_ACK_INT));
        if (AscIsChipHalted(t, h) && (cc_read & ASC_CC_MCODE_HALT)) {
            isr_chip_halted(sc);
            cc &= uint8_t(~ASC_CC_HALT);
        } else {
            // At most every block once per interrupt.
            int bound = sc->max_total_qng + 3;
            // With this flag one interrupt can report many completions. Without it the loop ends
            // at the first one reported and goes on only past skipped ones.
            if (sc->dvc_cntl & ASC_CNTL_INT_MULTI_Q) {
                for (int i = 0; i < bound && (AscIsrQDone(sc) & ASC_ISR_QDONE_ONE); ++i) {
                }
            } else {
                for (int i = 0; i < bound && AscIsrQDone(sc) == ASC_ISR_QDONE_SKIPPED; ++i) {
                }
            }
        }
    }
    wrb(sc, ASCV_HOST_FLAG_B, uint8_t(rdb(sc, ASCV_HOST_FLAG_B) & ~ASC_HOST_FLAG_IN_ISR));
    bus_space_write_2(t, h, ASC_LRAM_ADDR, saved_addr);
    bus_space_write_1(t, h, ASC_CONTROL, cc);
    return 1;
}

// Asks the microcode to stop working on queues while the chip itself runs on; AscStartQueueExe is
// the counterpart. A stop code already set is left alone. The acknowledgement is polled 21 times
// at 100 ms, and false means it never came.
bool AscStopQueueExe(bus_space_tag t, bus_space_handle h) {
    if (AscReadLramByte(t, h, ASCV_STOP_CODE_B) == 0) AscWriteLramByte(t, h, ASCV_STOP_CODE_B, ASC_STOP_REQ_RISC_STOP);
    for (int i = 0; i < 21; ++i) {
        if ((AscReadLramByte(t, h, ASCV_STOP_CODE_B) & ASC_STOP_ACK_RISC_STOP) == ASC_STOP_ACK_RISC_STOP) return true;
        delay(100000);
    }
    return false;
}

void AscStartQueueExe(bus_space_tag t, bus_space_handle h) {
    if (AscReadLramByte(t, h, ASCV_STOP_CODE_B) != 0) AscWriteLramByte(t, h, ASCV_STOP_CODE_B, 0);
}

// Overwrites the stop code, so callers stop the queues first and start them afterwards. The wait
// for the microcode to clear the bit is about two seconds at most, and running out of time is not
// reported.
void AscCleanUpBusyQueue(bus_space_tag t, bus_space_handle h) {
    AscWriteLramByte(t, h, ASCV_STOP_CODE_B, ASC_STOP_CLEAN_UP_BUSY_Q);
    for (int i = 0; i < 21 && (AscReadLramByte(t, h, ASCV_STOP_CODE_B) & ASC_STOP_CLEAN_UP_BUSY_Q); ++i) delay(100000);
}

// Returns 1 when the command was found and completed as aborted, 0 when no ready block carries it,
// and -1 when the microcode did not stop. All targets are marked not ready and given time to drain
// first, so the command may finish on its own, which also gives 0. The earlier mask is restored on
// every path.
int AscAbortCommand(adv_softc* sc, uint32_t ccb) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint8_t saved = sc->unit_not_ready;
    sc->unit_not_ready = 0xff;
    wait_tix_drain(sc);
    if (!AscStopQueueExe(t, h)) {
        sc->unit_not_ready = saved;
        return -1;
    }
    bool found = abort_ready_queues(sc, [ccb](uint32_t ptr, uint8_t) { return ptr == ccb; }, true) != 0;
    if (found) AscCleanUpBusyQueue(t, h);
    AscStartQueueExe(t, h);
    sc->unit_not_ready = saved;
    return found ? 1 : 0;
}

// Resets bus and chip and rebuilds the queue state from nothing; returns 1, or -1 when the chip
// does not start. Commands still in the blocks get no callback here. Blocks, variables and
// synchronous registers are set before the start because the chip uses them at once. The not-ready
// mask ends as 0, not as its earlier value.
int AscResetScsiBus(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    sc->unit_not_ready = 0xff;
    wait_tix_drain(sc);
    (void)AscStopQueueExe(t, h);
    sc->sdtr_done = 0;
    (void)AscResetChipAndScsiBus(t, h);
    AscWaitSeconds(sc->scsi_reset_wait);
    AscInitQueueBlocks(sc);
    AscInitQueueVars(sc);
    // The rebuilt blocks are all free: nothing of the old accounting stays.
    sc->cur_total_qng = 0;
    sc->last_q_shortage = 0;
    for (int i = 0; i <= ASC_MAX_TID; ++i) {
        sc->cur_dvc_qng[i] = 0;
        if (sc->pci_fix_asyn_xfer & bit_of(uint8_t(i))) (void)AscSetTargetSync(t, h, ASC_ASYN_USE_SYN_DATA, i);
    }
    int rv = 1;
    if (!AscSetPCAddr(t, h, ASC_MCODE_START_ADDR) || !AscStartChip(t, h)) rv = -1;
    AscStartQueueExe(t, h);
    sc->unit_not_ready = 0;
    sc->queue_full_or_busy = 0;
    return rv;
}

// Decides from INQUIRY data whether a target gets synchronous transfer, tagged queuing and the
// asynchronous fix. The feature bits are cleared first and set again only on evidence, so a
// changed answer turns a feature off.
void AscApplyInquiry(adv_softc* sc, int tid, const uint8_t* inq) {
    uint8_t bit = bit_of(uint8_t(tid));
    uint8_t was_tag = sc->use_tagged_qng & bit, was_sdtr = sc->sdtr_enable & bit;
    sc->sdtr_enable &= uint8_t(~bit);
    sc->use_tagged_qng &= uint8_t(~bit);
    sc->can_tagged_qng &= uint8_t(~bit);
    // A response format or ANSI version of at least 2 gives meaning to the bits in byte 7: 0x10
    // for synchronous transfer, 0x02 for command queuing.
    if ((inq[3] & 0x0f) >= 2 || (inq[2] & 0x07) >= 2) {
        if ((sc->init_sdtr & bit) && (inq[7] & 0x10)) sc->sdtr_enable |= bit;
        // inq[4] counts the bytes that follow it, so a value above 31 means the revision at bytes
        // 32 to 35 is there. This one disk model and revision is kept off tagged queuing although
        // it claims it.
        bool quantum = inq[4] > 31 && memcmp(inq + 8, "QUANTUM XP34301", 15) == 0 && memcmp(inq + 32, "1071", 4) == 0;
        if ((sc->cmd_qng_enabled & bit) && (inq[7] & 0x02) && !quantum) {
            sc->use_tagged_qng |= bit;
            sc->can_tagged_qng |= bit;
        }
    }
    if ((sc->use_tagged_qng & bit) != was_tag) {
        wrb(sc, ASCV_DISC_ENABLE_B, sc->disc_enable);
        wrb(sc, ASCV_USE_TAGGED_QNG_B, sc->use_tagged_qng);
        wrb(sc, ASCV_CAN_TAGGED_QNG_B, sc->can_tagged_qng);
        sc->max_dvc_qng[tid] = sc->max_tag_qng[tid];
        wrb(sc, uint16_t(ASCV_MAX_DVC_QNG_BEG + tid), sc->max_dvc_qng[tid]);
    }
    if ((sc->sdtr_enable & bit) == was_sdtr) return;
    if (!(sc->bug_fix_cntl & ASC_BUG_FIX_ASYN_USE_SYN) || (sc->sdtr_enable & bit)) return;
    // Device types: 1 is tape, 3 processor, 5 CD-ROM, 6 scanner. Processors, scanners and the
    // models named below do not get the fix.
    int type = inq[0] & 0x1f;
    const uint8_t* vendor = inq + 8;
    const uint8_t* product = inq + 16;
    if (type == 3 || type == 6) return;
    if (type == 1 && ((memcmp(vendor, "TANDBERG", 8) == 0 && memcmp(product, " TDC 36", 7) == 0) ||
                      memcmp(vendor, "WANGTEK ", 8) == 0))
        return;
    if (type == 5 && memcmp(vendor, "YAMAHA", 6) == 0 && memcmp(product, "CDR400", 6) == 0) return;
    sc->pci_fix_asyn_xfer |= bit;
    // With this bit AscExeScsiQueue and the check-condition code no longer switch the fix off for
    // single commands.
    if (type == 5 && memcmp(vendor, "HP ", 3) == 0) sc->pci_fix_asyn_xfer_always |= bit;
    AscSetRunChipSynRegAtID(sc, ASC_ASYN_USE_SYN_DATA, tid);
}

// Aborts the target's ready commands with a callback each, then sends a command of its own that
// carries the reset message. Returns 1 when that was sent, 0 when it could not be queued, and -1
// when the microcode did not stop before or after it. A result of 1 does not show that the target
// obeyed.
int AscResetTarget(adv_softc* sc, uint8_t target_ix) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint8_t tid = tid_of(target_ix), bit = bit_of(tid);
    uint8_t saved = sc->unit_not_ready;
    sc->unit_not_ready |= bit;
    wait_tix_drain(sc, tid);
    if (!AscStopQueueExe(t, h)) {
        sc->unit_not_ready = saved;
        return -1;
    }
    (void)abort_ready_queues(sc, [target_ix](uint32_t, uint8_t tix) { return tix == target_ix; }, false);
    AscCleanUpBusyQueue(t, h);
    AscStartQueueExe(t, h);
    wait_tix_drain(sc, tid);

    // A TEST UNIT READY that carries the BUS DEVICE RESET message; no host CCB ends with it.
    static constexpr uint8_t tur[6] = {};
    asc_request r{};
    r.cntl = ASC_QC_MSG_OUT | ASC_QC_URGENT | 0x01;
    r.target_id = bit;
    r.target_lun = 0;
    r.target_ix = tid;
    r.cdb_len = sizeof tur;
    r.cdbptr = tur;
    r.tag_code = ASC_TAG_SIMPLE;
    wrb(sc, ASCV_MSGOUT_BEG, MS_BUS_DEVICE_RESET);
    // Keeps put_ready_queue from building an SDTR message over the reset message just stored. The
    // bit is cleared at the end because the reset drops the agreement, so the next command
    // negotiates again.
    sc->sdtr_done |= bit;
    int rv = 1;
    if (AscExeScsiQueue(sc, &r) == 1) {
        sc->unit_not_ready |= bit;
        delay(1000000);
        uint16_t qa = asc_qno_to_qaddr(r.q_no);
        // With the second before it, the block gets at most 4.2 seconds to leave the ready state;
        // the clean-up follows either way.
        for (int i = 0; i < 32 && (rdb(sc, uint16_t(qa + ASC_SCSIQ_B_STATUS)) & ASC_QS_READY); ++i) delay(100000);
        if (AscStopQueueExe(t, h)) {
            AscWriteLramByte(t, h, ASCV_STOP_CODE_B, ASC_STOP_CLEAN_UP_DISC_Q);
            for (int i = 0; i < 21 && (AscReadLramByte(t, h, ASCV_STOP_CODE_B) & ASC_STOP_CLEAN_UP_DISC_Q); ++i)
                delay(100000);
            AscStartQueueExe(t, h);
        } else {
            rv = -1;
        }
        if (sc->pci_fix_asyn_xfer & bit) AscSetRunChipSynRegAtID(sc, ASC_ASYN_USE_SYN_DATA, tid);
        wait_tix_drain(sc, tid);
    } else {
        rv = 0;
    }
    sc->sdtr_done &= uint8_t(~bit);
    sc->unit_not_ready = saved;
    return rv;
}
