// The siop driver's interrupt handler: DMA errors, SCSI bus events and the program's
// interrupt codes; the end of a command; rejected messages; bus resets.
//
// Every condition the handler cannot resolve resets the SCSI bus; the reset interrupt then
// reloads the chip and fails every active command with a reset (or time-out) error, which
// the storage framework retries.
//
// Rules:
// - IPL_BIO: the line's handler, or a polled request.
// - The chip is halted while its interrupt is handled; the handler restarts it at a block
//   of the program (DSP), or the bus reset does.
#include "dev/storage/siopvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/siop_script.h"
#include "dev/storage/siopreg.h"

namespace {
uint8_t rd1(siop_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_rt, sc->sc_rh, r); }
void wr1(siop_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_rt, sc->sc_rh, r, v); }
uint32_t rd4(siop_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_rt, sc->sc_rh, r); }

// Writing DSP sets the chip running at once, so table and script changes have to be synced before
// this call. The entry is a byte offset into the program.
void restart(siop_softc* sc, uint32_t entry) {
    bus_space_write_4(sc->sc_rt, sc->sc_rh, SIOP_DSP, sc->script_bus_addr + entry);
}

// The message prefix of a command's unit, or the adapter's.
void print_who(siop_softc* sc, scsipi_xfer* xs, const char* adapter_form) {
    if (xs != nullptr) scsipi_printaddr(xs->periph);
    else printf(adapter_form, sc->sc_dev.dev_name);
}

// Needs a valid command but not an active transfer, since it touches the table alone. It
// overwrites msg_out, so what we sent before can no longer be looked up there.
void send_reject(siop_cmd* cmd) {
    cmd->table->msg_out[0] = MSG_MESSAGE_REJECT;
    cmd->table->msg_out_entry.count = 1;
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(cmd->sc, SIOP_E_SEND_MSG);
}

// A command whose selection never happened still holds its slot: freed before the program
// runs the scheduler again, or it would select the finished command once more.
void slot_release(siop_softc* sc, siop_cmd* cmd) {
    uint32_t addr = cmd->table->load_dsa[SIOP_LDSA_MOVE_DST];
    // The command's table holds the bus address of the slot it was given. Unsigned subtraction
    // turns an address below the slots into a huge offset, so one comparison covers both ends. A
    // slot is two words: offset 24 is the fourth slot, six words past the first.
    uint32_t off = addr - sc->script_bus_addr - SIOP_E_SLOTS;
    if (off >= SIOP_NSLOTS * 8 || off % 8 != 0) return;
    uint32_t w = SIOP_E_SLOTS / 4 + off / 4;
    // The running program changes the slots too, so the processor's view is refreshed before they
    // are read.
    siop_script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    // The slot may have been freed and reused since. It is released only while its second word
    // still points at this command's select code and the first does not already mark it free.
    if (siop_script_read(sc, w + 1) == cmd->dsa + SIOP_TABLE_SELECT && siop_script_read(sc, w) != SIOP_SLOT_FREE) {
        siop_script_write(sc, w, SIOP_SLOT_FREE);
        siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
}

// Negotiation timing the target refused: cleared from its select word, its switch and the
// chip, so that no data phase runs with terms the target never agreed to.
void refuse_timing(siop_softc* sc, siop_cmd* cmd, uint32_t scntl3_bits, uint32_t other_bits) {
    // The first mask is given in SCNTL3 positions and shifted here; the second is already in
    // select-word positions. The order matters: the table and the chip both take their values from
    // the updated word.
    siop_target* t = cmd->target;
    t->select_word &= ~(scntl3_bits << SELECT_SCNTL3_SHIFT | other_bits);
    cmd->table->select_word = t->select_word;
    wr1(sc, SIOP_SCNTL3, siop_select_scntl3(t->select_word));
    wr1(sc, SIOP_SXFER, siop_select_sxfer(t->select_word));
    siop_lun_switch_regs(sc, t);
}
constexpr uint32_t SYNC_SCNTL3_BITS = SCNTL3_ULTRA | SCNTL3_SCF_MASK;
constexpr uint32_t SYNC_OTHER_BITS = uint32_t{SXFER_MO_MASK} << SELECT_SXFER_SHIFT | SELECT_SCNTL4_MASK;

// 0xff01 with a MESSAGE REJECT: what we sent decides. 1 when handled, 0 for a bus reset.
int message_rejected(siop_softc* sc, siop_cmd* cmd, scsipi_xfer* xs) {
    siop_target* t = cmd->target;
    const uint8_t* out = cmd->table->msg_out;
    int target = xs->periph->target;
    uint8_t sent = out[0], ext = out[2];
    // A leading IDENTIFY moves the message by one byte. In c0 01 02 03 01 the refused message
    // starts at byte 1, so 01 (extended) comes from out[1] and 03 (WDTR) from out[3].
    if (out[0] & MSG_IDENTIFY) {
        sent = out[1];
        ext = out[3];
    }
    if (sent == MSG_MESSAGE_REJECT) {
        scsipi_printaddr(xs->periph);
        printf("our reject message was rejected\n");
        // Answering a rejected reject with another could go on without end, so the caller resets
        // the bus.
        return 0;
    }
    if (sent == MSG_EXTENDED && ext == MSG_EXT_WDTR) {
        t->flags &= ~TARF_ISWIDE;
        refuse_timing(sc, cmd, SCNTL3_EWS, 0);
        // Refusing the wide transfer says nothing about synchronous transfer, so that negotiation
        // still follows in the same connection if the target allows it.
        if (t->flags & TARF_SYNC) {
            t->neg_state = NEG_SYNC_SENT;
            siop_build_sdtr(cmd, 0, sc->sync_factor_min, sc->max_offset);
            siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, SIOP_E_SEND_MSG);
        } else {
            t->neg_state = NEG_DONE;
            siop_report_xfer_mode(sc, target);
            // The reject message itself is still waiting for its acknowledgement; the program
            // resumes there, after the chip has been set back to narrow.
            restart(sc, SIOP_E_MSG_ACK);
        }
        return 1;
    }
    if (sent == MSG_EXTENDED && ext == MSG_EXT_SDTR) {
        t->offset = t->period = 0;
        refuse_timing(sc, cmd, SYNC_SCNTL3_BITS, SYNC_OTHER_BITS);
        t->neg_state = NEG_DONE;
        siop_report_xfer_mode(sc, target);
        restart(sc, SIOP_E_MSG_ACK);
        return 1;
    }
    if (sent == MSG_SIMPLE_Q_TAG || sent == MSG_HEAD_OF_Q_TAG || sent == MSG_ORDERED_Q_TAG) {
        // The command can go on untagged unless another untagged command holds the unit. In that
        // case nothing can tell the two apart, and 0 leads to a bus reset.
        if (siop_tag_rejected(cmd) == -1) return 0;
        restart(sc, SIOP_E_MSG_ACK);
        return 1;
    }
    scsipi_printaddr(xs->periph);
    if (sent == MSG_EXTENDED) printf("scsi message reject, extended message sent was 0x%x\n", ext);
    else printf("scsi message reject, message sent was 0x%x\n", sent);
    // Refusal of any other message is logged and the command goes on.
    restart(sc, SIOP_E_MSG_ACK);
    return 1;
}

// 0xff02: an extended message's length and code are in. Lengths the buffer holds are read
// into it; others are refused, their body read into the page's spare tail and dropped.
void extended_header(siop_softc* sc, siop_cmd* cmd) {
    siop_xfer_table* tb = cmd->table;
    int len = tb->msg_in[1];
    // The length counts the code byte, which has already been read, so length minus 1 bytes remain
    // and go in behind it. An SDTR has length 3 and brings two more bytes, to msg_in[3] and [4];
    // length 14 fills the message up to byte 15.
    if (len >= 2 && len <= 14) {
        tb->ext_data_entry = {static_cast<uint32_t>(len - 1), cmd->dsa + offsetof(siop_xfer_table, msg_in) + 3};
        siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, SIOP_E_EXT_BODY);
        return;
    }
    if (len != 1) printf("%s: extended message too big (%d)\n", sc->sc_dev.dev_name, len);
    uint32_t body = len == 0 ? 255 : static_cast<uint32_t>(len - 1);   // length 0 stands for 256
    // Length 1 has no body: the message is complete and can be refused straight away.
    if (body == 0) {
        send_reject(cmd);
        return;
    }
    // A target has to be let finish its message before it is refused. The body is read in pieces
    // of at most SIOP_PAGE_TAIL bytes, and cmd->discard keeps what is left after the piece now
    // being set up.
    cmd->discard = body;
    cmd->flags |= CMDF_DISCARDING;
    uint32_t n = cmd->discard < SIOP_PAGE_TAIL ? cmd->discard : SIOP_PAGE_TAIL;
    cmd->discard -= n;
    // The last bytes of the command's table page serve as the dump, so the oversized body cannot
    // run over msg_in or the fields behind it.
    tb->ext_data_entry = {n, cmd->block->map->dm_segs[0].ds_addr + SIOP_TABLE_PAGE - SIOP_PAGE_TAIL};
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(sc, SIOP_E_EXT_BODY);
}

// 0xff03: the body is in (or, for a refused message, the next piece of it).
int extended_body(siop_softc* sc, siop_cmd* cmd) {
    siop_xfer_table* tb = cmd->table;
    if (cmd->flags & CMDF_DISCARDING) {
        if (cmd->discard > 0) {
            uint32_t n = cmd->discard < SIOP_PAGE_TAIL ? cmd->discard : SIOP_PAGE_TAIL;
            cmd->discard -= n;
            // Only the count changes: each piece overwrites the one before in the same place.
            tb->ext_data_entry.count = n;
            siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, SIOP_E_EXT_BODY);
            return 1;
        }
        cmd->flags &= ~CMDF_DISCARDING;
        // The entry pointed at the dump area; it goes back to the message buffer before the reject
        // is sent.
        tb->ext_data_entry.addr = cmd->dsa + offsetof(siop_xfer_table, msg_in) + 3;
        send_reject(cmd);
        return 1;
    }
    int res;
    // A known code with the wrong length would be read from stale bytes: refused.
    if (tb->msg_in[2] == MSG_EXT_WDTR && tb->msg_in[1] == 2) {
        res = siop_wdtr_neg(cmd);
    } else if (tb->msg_in[2] == MSG_EXT_SDTR && tb->msg_in[1] == 3) {
        res = siop_sdtr_neg(cmd);
    } else {
        send_reject(cmd);
        return 1;
    }
    // The negotiation changed the select word, and a reselection takes its timing from the LUN
    // switch, so the switch must follow before the target can disconnect and come back.
    siop_lun_switch_regs(sc, cmd->target);
    // Result 1 means that msg_out holds a reply, which the chip fetches from memory, hence the
    // sync; 2 means the target's message needs nothing but its acknowledgement.
    if (res == 1) {
        siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, SIOP_E_SEND_MSG);
    } else if (res == 2) {
        restart(sc, SIOP_E_MSG_ACK);
    } else {
        panic("invalid retval from siop_wdtr_neg()");
    }
    return 1;
}

// 0xff04: disconnected after a save data pointer with n entries done; what remains moves
// to the table's front, and the entries past it move nothing.
int disconnect_sdp(siop_softc* sc, siop_cmd* cmd) {
    int n = rd1(sc, SIOP_SCRATCHA1);
    // Here the value is a count of finished entries, so SIOP_NDATA itself is valid and means that
    // all are done: nothing is moved and the whole table is zeroed.
    if (n > SIOP_NDATA) {
        printf("%s: bad offset for disconnect (%d)\n", sc->sc_dev.dev_name, n);
        return 0;
    }
    siop_table_entry* d = cmd->table->data;
    if (n > 0) {
        // With n equal to 3, entry 3 becomes entry 0 and the last three are cleared. If siop_sdp
        // had shortened entry 3, the data resumes at its first untransferred byte.
        memmove(d, d + n, static_cast<size_t>(SIOP_NDATA - n) * sizeof *d);
        for (int i = SIOP_NDATA - n; i < SIOP_NDATA; ++i) d[i] = {0, 0};
    }
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(sc, SIOP_E_SCHED);
    return 1;
}

// 0xff81: a reselection the switches did not route. 1 when resumed, 0 for a bus reset.
int reselect_by_driver(siop_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    // The three numbers come from the reselection and are used as indices, so each is checked
    // against its table before use. An untagged command is found under tag 0.
    int target = rd1(sc, SIOP_SCRATCHA0) & 0x0f;
    int lun = rd1(sc, SIOP_SCRATCHA1);
    int tag = rd1(sc, SIOP_SCRATCHA2);
    siop_target* t = target < SIOP_NTARGETS ? sc->target_table[target] : nullptr;
    if (t == nullptr) {
        printf("%s: reselect with invalid target %d\n", name, target);
        return 0;
    }
    siop_lun* l = lun < SIOP_NLUNS ? t->lun_table[lun] : nullptr;
    if (l == nullptr) {
        printf("%s: target %d reselect with invalid lun %d\n", name, target, lun);
        return 0;
    }
    siop_cmd* c = tag < SIOP_NTAGS ? l->tags[tag].active : nullptr;
    if (c == nullptr) {
        printf("%s: target %d lun %d tag %d reselect without command\n", name, target, lun, tag);
        return 0;
    }
    siop_table_sync(c, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // The resume code lies in the command's own table rather than in the program, so DSP gets an
    // absolute bus address and restart() does not fit.
    bus_space_write_4(sc->sc_rt, sc->sc_rh, SIOP_DSP, c->dsa + SIOP_TABLE_RESELECT);
    return 1;
}
}  // namespace

// IPL_BIO.
int siop_intr(void* arg) {
    auto* sc = static_cast<siop_softc*>(arg);
    const char* name = sc->sc_dev.dev_name;
    uint8_t istat = rd1(sc, SIOP_ISTAT);
    // None of the three bits set means that the interrupt came from another device on the line.
    if (!(istat & (ISTAT_DIP | ISTAT_SIP | ISTAT_INTF))) return 0;
    if (istat & ISTAT_INTF) {
        printf("INTRF\n");
        // Writing the bit back as 1 clears it.
        wr1(sc, SIOP_ISTAT, ISTAT_INTF);
    }
    // The abort request is withdrawn before DSTAT is read below, so it does not raise the same
    // interrupt again.
    if ((istat & (ISTAT_ABRT | ISTAT_SIP | ISTAT_DIP)) == (ISTAT_ABRT | ISTAT_DIP)) wr1(sc, SIOP_ISTAT, 0);

    uint32_t dsa = rd4(sc, SIOP_DSA);
    // From here cmd and xs answer different questions: cmd says that DSA points at a known table,
    // xs that its command is still active. A finished command leaves cmd set and xs null, so each
    // use below has to test the right one.
    siop_cmd* cmd = siop_cmd_of_dsa(sc, dsa);
    scsipi_xfer* xs = nullptr;
    if (cmd != nullptr) {
        siop_table_sync(cmd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (cmd->state == CMD_ACTIVE) xs = cmd->xs;
    }
    // A DMA error only marks the reset as due. The SCSI status is looked at first, because a bus
    // reset already reported there makes another one pointless.
    bool reset_due = false, release_target = false;
    uint8_t dstat = 0;

    if (istat & ISTAT_DIP) {
        dstat = rd1(sc, SIOP_DSTAT);
        if (dstat & DSTAT_ABRT) {
            if (!(dstat & DSTAT_DFE)) siop_clear_fifo(sc);
            goto reset;
        }
        if (dstat & DSTAT_SSI) {
            printf("single step dsp 0x%08x dsa 0x08%x\n", rd4(sc, SIOP_DSP) - sc->script_bus_addr, dsa);
            // The next single step is started only if nothing else is reported along with it.
            if ((dstat & ~(DSTAT_SSI | DSTAT_DFE)) == 0 && !(istat & ISTAT_SIP))
                wr1(sc, SIOP_DCNTL, rd1(sc, SIOP_DCNTL) | DCNTL_STD);
            return 1;
        }
        if (dstat & DSTAT_ERRORS) {
            printf("DMA IRQ:");
            if (dstat & DSTAT_IID) printf(" Illegal instruction");
            if (dstat & DSTAT_BF) printf(" bus fault");
            if (dstat & DSTAT_MDPE) printf(" parity");
            if (dstat & DSTAT_DFE) printf(" dma fifo empty");
            else siop_clear_fifo(sc);
            printf(", DSP=0x%x DSA=0x%x: ", rd4(sc, SIOP_DSP) - sc->script_bus_addr, dsa);
            if (cmd != nullptr) printf("last msg_in=0x%x status=0x%x\n", cmd->table->msg_in[0], cmd->table->status);
            else printf("%s: current DSA invalid\n", name);
            reset_due = true;
        }
    }

    if (istat & ISTAT_SIP) {
        // With both kinds pending, DSTAT has just been read; the chip needs a short gap before its
        // SCSI status is read too.
        if (istat & ISTAT_DIP) delay(10);
        // One 16-bit read fetches and clears both status registers, so this copy is the sole
        // record of the events.
        uint16_t sist = bus_space_read_2(sc->sc_rt, sc->sc_rh, SIOP_SIST0);
        uint8_t sstat1 = rd1(sc, SIOP_SSTAT1);
        constexpr uint16_t known = SIST_RST | SIST_SGE | SIST_MA | SIST_PAR | SIST_STO | SIST_UDC | SIST_SBMC;
        // Checked before the other events, because a reset ends every active command whatever else
        // was reported.
        if (sist & SIST_RST) {
            siop_bus_was_reset(sc);
            return 1;
        }
        if (sist & SIST_SGE) {
            print_who(sc, xs, "%s:");
            printf("scsi gross error\n");
            goto reset;
        }
        if ((sist & SIST_MA) && !reset_due) {
            if (xs == nullptr) {
                printf("%s: phase mismatch without command\n", name);
                reset_due = true;
            } else {
                // Read again for the FIFO-empty bit, since DSTAT has not been read at all when the
                // interrupt was a SCSI one alone.
                dstat = rd1(sc, SIOP_DSTAT);
                bus_space_write_4(sc->sc_rt, sc->sc_rh, SIOP_DSA, cmd->dsa);
                uint8_t scratcha0 = rd1(sc, SIOP_SCRATCHA0);
                int phase = sstat1 & SSTAT1_PHASE_MASK;
                // The target went straight to status, so the command is ending: no data pointer is
                // needed and leftover bytes are dropped.
                if (phase == SCSI_PH_STATUS) {
                    if (!(dstat & DSTAT_DFE)) siop_clear_fifo(sc);
                    restart(sc, SIOP_E_STATUS);
                    return 1;
                }
                if (phase == SCSI_PH_MSG_IN) {
                    // Bit 0x02 marks an interrupted data phase whose position must be saved.
                    // siop_sdp works out the position from the FIFO counters, so the FIFO must not
                    // be cleared before it; without the bit, clearing is all that is needed.
                    if (scratcha0 & 0x02) siop_sdp(cmd);
                    else if (!(dstat & DSTAT_DFE)) siop_clear_fifo(sc);
                    // The saved position must not be computed twice: a second pass would shorten
                    // the entry again from counters that no longer belong to it.
                    wr1(sc, SIOP_SCRATCHA0, scratcha0 & ~0x02);
                    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
                    restart(sc, SIOP_E_MSG_IN);
                    return 1;
                }
                printf("%s: unexpected phase mismatch %d\n", name, phase);
                reset_due = true;
            }
        }
        if (sist & SIST_PAR) {
            print_who(sc, xs, "%s:");
            printf("parity error\n");
            goto reset;
        }
        // Nothing answered the selection. The command fails, and release_target lets the end of
        // the command drop a unit that was only being probed.
        if ((sist & SIST_STO) && !reset_due) {
            if (xs != nullptr) {
                cmd->state = CMD_DONE;
                xs->error = XERR_SELTIMEOUT;
                release_target = true;
                goto end;
            }
            printf("%s: selection timeout without command\n", name);
            reset_due = true;
        }
        if (sist & SIST_UDC) {
            if (xs != nullptr) {
                // A disconnect without the closing messages ends the command with a check
                // condition instead of resetting the bus. The nonzero status also keeps the
                // program halted until the command's tag has been released.
                cmd->table->status = SCSI_CHECK;
                goto end;
            }
            printf("%s: unexpected disconnect without command\n", name);
            goto reset;
        }
        if (sist & SIST_SBMC) {
            // The mode change is handled first even if a reset is due, so the chip is set for the
            // new mode before the bus is reset.
            if (!siop_bus_mode_change(sc) || reset_due) goto reset;
            // A program interrupt in the same reading must not be lost: in that case control falls
            // through to the code below.
            if (!((istat & ISTAT_DIP) && (dstat & DSTAT_SIR))) {
                // Nothing else happened: the interrupted instruction runs again.
                bus_space_write_4(sc->sc_rt, sc->sc_rh, SIOP_DSP, rd4(sc, SIOP_DSP) - 8);
                return 1;
            }
        } else if (!(sist & known)) {
            printf("%s: unhandled scsi interrupt, sist=0x%x sstat1=0x%x DSA=0x%x DSP=0x%x\n", name, sist, sstat1, dsa,
                   rd4(sc, SIOP_DSP) - sc->script_bus_addr);
            if (xs == nullptr) goto reset;
            cmd->state = CMD_DONE;
            xs->error = XERR_SELTIMEOUT;
            goto end;
        }
    }
    if (reset_due) goto reset;

    // A program interrupt.
    if (!((istat & ISTAT_DIP) && (dstat & DSTAT_SIR))) {
        printf("%s: siop_intr: I shouldn't be there !\n", name);
        goto reset;
    }
    {
        uint32_t code = rd4(sc, SIOP_DSPS);
        // Bit 7 of the code tells whether a command must be known. 0xff04 has it clear, so DSA has
        // to lead to a table; 0xff81 has it set, as no command has been identified yet at a
        // reselection.
        if (!(code & 0x80)) {
            if (cmd == nullptr) {
                printf("%s: script interrupt (0x%x) with invalid DSA !!!\n", name, code);
                goto reset;
            }
            if (cmd->state != CMD_ACTIVE) {
                printf("%s: command with invalid status (IRQ code 0x%x current status %d) !\n", name, code, cmd->state);
                xs = nullptr;
            }
        }
        switch (code) {
        case SIOP_INT_DISCONNECT_SDP:
            if (disconnect_sdp(sc, cmd)) return 1;
            goto reset;
        case SIOP_INT_DONE:
            if (xs != nullptr) {
                cmd->state = CMD_DONE;
                goto end;
            }
            printf("%s: done without command, DSA=0x%lx\n", name, static_cast<unsigned long>(cmd->dsa));
            // The command was ended earlier, so there is nothing to complete; the program just
            // goes back to its scheduler.
            restart(sc, SIOP_E_SCHED);
            return 1;
        case SIOP_INT_MSG: {
            // SFBR holds the first byte received, here the message code.
            uint8_t msg = rd1(sc, SIOP_SFBR);
            if (msg != MSG_MESSAGE_REJECT) {
                print_who(sc, xs, "%s: ");
                printf("unhandled message 0x%x\n", cmd->table->msg_in[0]);
                send_reject(cmd);
                return 1;
            }
            // What was refused belongs to a command's target.
            if (xs == nullptr || !message_rejected(sc, cmd, xs)) goto reset;
            return 1;
        }
        case SIOP_INT_EXT_HEADER:
            extended_header(sc, cmd);
            return 1;
        case SIOP_INT_EXT_BODY:
            // Negotiation needs the active transfer to find its target, while draining a refused
            // message uses only the table and may go on without one.
            if (xs == nullptr && !(cmd->flags & CMDF_DISCARDING)) goto reset;
            return extended_body(sc, cmd);
        case SIOP_INT_NO_TARGET:
            printf("%s: reselect with invalid target\n", name);
            goto reset;
        case SIOP_INT_NO_LUN:
            if (reselect_by_driver(sc)) return 1;
            goto reset;
        case SIOP_INT_NO_TAG:
            printf("%s: reselect with invalid tag\n", name);
            goto reset;
        case SIOP_INT_SELECTED:
            printf("reselect failed\n");
            restart(sc, SIOP_E_SCHED);
            return 1;
        case SIOP_INT_NO_PHASE:
            printf("error, DSP=0x%x\n", rd4(sc, SIOP_DSP) - sc->script_bus_addr);
            break;
        default:
            printf("unknown irqcode %x\n", code);
            break;
        }
        // The codes that leave the switch by break fail the active command; with none to blame,
        // the bus is reset.
        if (xs == nullptr) goto reset;
        xs->error = XERR_SELTIMEOUT;
        cmd->state = CMD_DONE;
    }

end: {
    // The status is kept in the transfer; a bad one leaves the program halted until the
    // unit's waiting commands are out of their slots.
    siop_target* t = cmd->target;
    int target = xs->periph->target, lun = xs->periph->lun;
    siop_lun* l = t->lun_table[lun];
    // Copied before siop_cmd_end, after which the table may serve another command.
    xs->scsi_status = static_cast<uint8_t>(cmd->table->status);
    // Has to come before either restart below, because the scheduler would pick up a slot that
    // still names this command.
    slot_release(sc, cmd);
    if (t->neg_state == NEG_WIDE_SENT || t->neg_state == NEG_SYNC_SENT) {
        // The target went on without answering our negotiation: it keeps the terms it had.
        t->neg_state = NEG_DONE;
        siop_report_xfer_mode(sc, target);
    }
    bool restarted = false;
    if (xs->scsi_status == 0) {
        // With good status the chip goes back to work at once, and the completion below runs while
        // the bus is in use.
        restart(sc, SIOP_E_SCHED);
        restarted = true;
    }
    siop_tag_release(sc, l, cmd->tag);
    siop_cmd_end(cmd);
    // A NEG_PROBING target has not been found yet, so after a selection time-out its unit record
    // is dropped. This comes after siop_tag_release, which still uses that record.
    if (release_target && t->neg_state == NEG_PROBING) siop_lun_release(sc, target, lun);
    if (!restarted) restart(sc, SIOP_E_SCHED);
    // The channel was frozen for want of a slot; the command just ended makes room, so one freeze
    // is taken back.
    if (sc->flags & SIOP_FROZEN_NO_SLOT) {
        sc->flags &= ~SIOP_FROZEN_NO_SLOT;
        scsipi_channel_thaw(&sc->sc_chan, 1);
    }
    return 1;
}

reset:
    // The program stays halted. Active commands are not touched here: they end in
    // siop_bus_was_reset when the chip reports the reset.
    siop_reset_bus(sc);
    return 1;
}

int siop_tag_rejected(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    scsipi_xfer* xs = cmd->xs;
    siop_lun* l = cmd->target->lun_table[xs->periph->lun];
    // Tag 0 is where an untagged command lives, and a unit can run one such command at a time.
    if (siop_cmd* running = l->tags[0].active; running != nullptr) {
        printf("%s: untagged command already running for target %d lun %d (status %d)\n", sc->sc_dev.dev_name,
               xs->periph->target, xs->periph->lun, running->state);
        return -1;
    }
    // The message was IDENTIFY, tag type, tag number, so byte 2 is the tag sent. It is released
    // only if it still belongs to this command, before the command moves to entry 0.
    int sent = cmd->table->msg_out[2];
    if (sent < SIOP_NTAGS && l->tags[sent].active == cmd) siop_tag_release(sc, l, sent);
    cmd->tag = 0;
    cmd->flags &= ~CMDF_TAGGED;
    l->tags[0].active = cmd;
    // A nonzero patch_word locates the program's jump for this entry. The word after it is the
    // destination, which must now lead to this command or its reselection would go astray.
    if (l->tags[0].patch_word != 0) siop_script_write(sc, l->tags[0].patch_word + 1, cmd->dsa + SIOP_TABLE_RESELECT);
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return 0;
}

void siop_bus_was_reset(siop_softc* sc) {
    printf("%s: scsi bus reset\n", sc->sc_dev.dev_name);
    (void)siop_reset_and_load(sc);
    // Nothing new is started while the old commands end: it would be ended with them.
    scsipi_channel_freeze(&sc->sc_chan, 1);
    for (int target = 0; target < sc->sc_chan.ntargets; ++target) {
        siop_target* t = sc->target_table[target];
        if (t == nullptr) continue;
        for (siop_lun* l : t->lun_table) {
            if (l == nullptr) continue;
            // Without tagged queuing just entry 0 can hold a command.
            int ntags = (t->flags & TARF_TAG) ? SIOP_NTAGS : 1;
            for (int tag = 0; tag < ntags; ++tag) {
                siop_cmd* c = l->tags[tag].active;
                if (c == nullptr) continue;
                scsipi_xfer* xs = c->xs;
                scsipi_printaddr(xs->periph);
                printf("command with tag id %d reset\n", tag);
                // A command that had itself run out of time reports that; the others were caught
                // by the reset and report it as such.
                xs->error = (c->flags & CMDF_TIMED_OUT) ? XERR_TIMEOUT : XERR_RESET;
                xs->scsi_status = 0xfe;
                // The tag goes first, while the command still belongs to this unit; siop_cmd_end
                // then hands the transfer back.
                siop_tag_release(sc, l, tag);
                c->state = CMD_DONE;
                siop_cmd_end(c);
            }
        }
        // The reset ended every agreement: the target runs narrow and asynchronous until
        // it is negotiated again.
        t->neg_state = NEG_DUE;
        t->flags &= ~TARF_ISWIDE;
        t->offset = t->period = 0;
        // Only the asynchronous clock divider and the target number remain. Target 3 gives 3 <<
        // 16, or 0x30000, plus the divider; width bit and offset are 0, matching the fields
        // cleared above.
        t->select_word = static_cast<uint32_t>(sc->clock_divisor) << SELECT_SCNTL3_SHIFT |
                         static_cast<uint32_t>(target) << 16;
        // Needed for targets without active commands too, as a later reselection would otherwise
        // load the timing from before the reset.
        siop_lun_switch_regs(sc, t);
        siop_report_xfer_mode(sc, target);
    }
    // This thaw matches the freeze made when no slot was left; the one after it matches the freeze
    // at the top of this function. Both are needed, since freezes are counted.
    if (sc->flags & SIOP_FROZEN_NO_SLOT) {
        sc->flags &= ~SIOP_FROZEN_NO_SLOT;
        scsipi_channel_thaw(&sc->sc_chan, 1);
    }
    scsipi_channel_thaw(&sc->sc_chan, 1);
    scsipi_async_event(&sc->sc_chan, ASYNC_RESET, nullptr);
}
