// The siop driver's chip set-up and negotiation: the records filled at attach, chip and bus
// reset, bus-mode changes, clearing the DMA FIFO, the data pointer of an interrupted data
// phase, and synchronous and wide transfer negotiation.
//
// Rules:
// - The register sequences here run at attach or at IPL_BIO (interrupt handler, time-out
//   callout, request entry) and are not interleaved with other register accesses.
// - A target's timing lives in its select word: SELECT loads it from the table, the LUN
//   switch at reselection, and the negotiation writes it to the chip when it changes.
#include "dev/storage/siopvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "dev/storage/siopreg.h"
#include "sys/errno.h"

// Each row holds a clock period in tenths of a nanosecond, a negotiated period factor and the
// clock-divider code that set_sync_timing shifts into SCNTL3. Clock 250 covers factors 25 to 75,
// 125 covers 12 to 50 and 62 covers 10 to 25. Attach takes the lowest and highest factor of the
// chip's clock as its negotiation limits, so a new row can widen what the driver offers.
constinit const siop_sync_period siop_sync_periods[13] = {
    {250, 25, 1}, {250, 37, 2}, {250, 50, 3}, {250, 75, 4},
    {125, 12, 1}, {125, 18, 2}, {125, 25, 3}, {125, 37, 4}, {125, 50, 5},
    {62, 10, 1}, {62, 12, 3}, {62, 18, 4}, {62, 25, 5},
};

namespace {
uint8_t rd1(siop_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_rt, sc->sc_rh, r); }
void wr1(siop_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_rt, sc->sc_rh, r, v); }

// The sync-period row of this chip's clock for factor p, or none.
const siop_sync_period* sync_row(const siop_softc* sc, int p) {
    // The match is exact, with no rounding to a slower row. With clock 125, factor 25 finds
    // divider code 3, while factor 30 lies between the limits 12 and 50 and still finds nothing,
    // so a range check alone does not rule out null.
    for (const auto& r : siop_sync_periods)
        if (r.clock_tenths_ns == sc->clock_tenths_ns && r.factor == p) return &r;
    return nullptr;
}

// The two masks cover synchronous fields at their places in the select word. SCNTL3_EWS is left
// out, so replacing a synchronous agreement leaves the negotiated width alone.
constexpr uint32_t SCNTL3_TIMING = (uint32_t{SCNTL3_ULTRA} | SCNTL3_SCF_MASK) << SELECT_SCNTL3_SHIFT;
constexpr uint32_t SXFER_TIMING = uint32_t{SXFER_MO_MASK} << SELECT_SXFER_SHIFT;

// The synchronous timing of row r and offset o in the target's select word.
void set_sync_timing(siop_softc* sc, siop_target* t, const siop_sync_period* r, int o) {
    uint32_t w = t->select_word & ~(SCNTL3_TIMING | SXFER_TIMING | SELECT_SCNTL4_MASK);
    w |= static_cast<uint32_t>(r->divisor) << (SCNTL3_SCF_SHIFT + SELECT_SCNTL3_SHIFT);
    // Factors below 25 mean more than 10 million transfers per second and take the Ultra bit,
    // except on SF_ULTRA3 chips. Clock 125 with factor 12 gives divider code 1 plus the bit;
    // factor 25 gives code 3 without it.
    if (r->factor < 25 && !(sc->chip_features & SF_ULTRA3)) w |= uint32_t{SCNTL3_ULTRA} << SELECT_SCNTL3_SHIFT;
    w |= static_cast<uint32_t>(o & SXFER_MO_MASK) << SELECT_SXFER_SHIFT;
    t->select_word = w;
}

// Offset 0 means asynchronous, and period 0 is what siop_report_xfer_mode tests. This changes
// memory alone: the caller still copies the select word to the command's table and the chip.
void clear_sync_timing(siop_target* t) {
    t->select_word &= ~(SCNTL3_TIMING | SXFER_TIMING | SELECT_SCNTL4_MASK);
    t->offset = t->period = 0;
}

// Flag and width bit must move together: siop_sdp and the mode report read the flag, while the
// chip takes its width from the select word.
void set_wide(siop_target* t, bool wide) {
    constexpr uint32_t ews = uint32_t{SCNTL3_EWS} << SELECT_SCNTL3_SHIFT;
    if (wide) {
        t->flags |= TARF_ISWIDE;
        t->select_word |= ews;
    } else {
        t->flags &= ~TARF_ISWIDE;
        t->select_word &= ~ews;
    }
}

void reject(siop_cmd* cmd) {
    cmd->table->msg_out[0] = MSG_MESSAGE_REJECT;
    cmd->table->msg_out_entry.count = 1;
}

int target_of(const siop_cmd* cmd) { return cmd->xs->periph->target; }
}  // namespace

// Attach.
int siop_common_attach(siop_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    if (!(sc->chip_features & SF_RAM)) {
        int rseg = 0;
        // One segment is demanded because program addresses are formed as script_bus_addr plus an
        // offset, which needs contiguous bus memory. The second size argument asks for alignment
        // to the program area's size.
        int error = t->dmamem_alloc(t, SIOP_HOST_SCRIPT_SIZE, SIOP_HOST_SCRIPT_SIZE, 0, &sc->script_seg, 1, &rseg,
                                    BUS_DMA_NOWAIT);
        if (error != 0) {
            printf("%s: unable to allocate script DMA memory, error = %d\n", name, error);
            return error;
        }
        // From here a failure has something to give back. Each guard covers one step, so a failed
        // load destroys the map, unmaps and frees, in that order; the keep() calls disarm the
        // guards after the last step has succeeded.
        undo free_mem([&] { t->dmamem_free(t, &sc->script_seg, rseg); });
        void* kva = nullptr;
        error = t->dmamem_map(t, &sc->script_seg, rseg, SIOP_HOST_SCRIPT_SIZE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
        if (error != 0) {
            printf("%s: unable to map script DMA memory, error = %d\n", name, error);
            return error;
        }
        undo unmap([&] { t->dmamem_unmap(t, kva, SIOP_HOST_SCRIPT_SIZE); });
        error = t->dmamap_create(t, SIOP_HOST_SCRIPT_SIZE, 1, SIOP_HOST_SCRIPT_SIZE, 0, BUS_DMA_NOWAIT, &sc->script_map);
        if (error != 0) {
            printf("%s: unable to create script DMA map, error = %d\n", name, error);
            return error;
        }
        undo destroy([&] { t->dmamap_destroy(t, sc->script_map); sc->script_map = nullptr; });
        error = t->dmamap_load(t, sc->script_map, kva, SIOP_HOST_SCRIPT_SIZE, nullptr, BUS_DMA_NOWAIT);
        if (error != 0) {
            printf("%s: unable to load script DMA map, error = %d\n", name, error);
            return error;
        }
        destroy.keep();
        unmap.keep();
        free_mem.keep();
        sc->script_kva = static_cast<uint32_t*>(kva);
        sc->script_bus_addr = sc->script_map->dm_segs[0].ds_addr;
        sc->script_mem_size = SIOP_HOST_SCRIPT_SIZE;
    }

    scsipi_adapter* a = &sc->sc_adapt;
    a->dev = &sc->sc_dev;
    a->nchannels = 1;
    a->openings = 0;
    a->max_periph = SIOP_OPENINGS_PER_PERIPH;
    a->request = siop_scsipi_request;
    a->minphys = physio_clamp_size;
    a->ioctl = siop_scsipi_ioctl;

    scsipi_channel* c = &sc->sc_chan;
    memset(c, 0, sizeof *c);
    c->bustype = &scsi_bustype;
    c->adapter = a;
    c->channel = 0;
    c->flags = CF_CAN_GROW;
    c->ntargets = (sc->chip_features & SF_BUS_WIDE) ? 16 : 8;
    c->nluns = SIOP_NLUNS;
    // A value left by an earlier driver may carry the reselection-enable bit: it is then
    // no target number at all.
    int id = rd1(sc, SIOP_SCID);
    // Zero counts as unset. A leftover 10 is kept on a wide chip, where ntargets is 16, but
    // becomes 7 on a narrow one. siop_chip_reset programs the chip from this value, so attach has
    // to run first.
    c->id = (id == 0 || id >= c->ntargets) ? 7 : id;

    for (auto& tp : sc->target_table) tp = nullptr;
    // Both start values lie outside the table's factors, so the first matching row sets both
    // limits. Clock 62 ends with 10 and 25; a maximum still at 0 means no row matched.
    sc->sync_factor_max = 0;
    sc->sync_factor_min = 255;
    for (const auto& r : siop_sync_periods) {
        if (r.clock_tenths_ns != sc->clock_tenths_ns) continue;
        if (r.factor > sc->sync_factor_max) sc->sync_factor_max = r.factor;
        if (r.factor < sc->sync_factor_min) sc->sync_factor_min = r.factor;
    }
    if (sc->sync_factor_max == 0) panic("siop: can't find my sync parameters\n");
    return 0;
}

// Attach or IPL_BIO.
int siop_chip_reset(siop_softc* sc) {
    // The software reset loses the register settings, which is why everything below is written
    // afresh on each call.
    wr1(sc, SIOP_ISTAT, ISTAT_SRST);
    delay(1000);
    wr1(sc, SIOP_ISTAT, 0);

    uint8_t id = static_cast<uint8_t>(sc->sc_chan.id);
    wr1(sc, SIOP_SCNTL0, SCNTL0_INIT);
    wr1(sc, SIOP_SCNTL1, 0);
    wr1(sc, SIOP_SCNTL3, static_cast<uint8_t>(sc->clock_divisor));
    wr1(sc, SIOP_SXFER, 0);
    wr1(sc, SIOP_DIEN, DIEN_ALL);
    wr1(sc, SIOP_SIEN0, SIEN0_INIT);
    wr1(sc, SIOP_SIEN1, SIEN1_INIT);
    wr1(sc, SIOP_STEST2, 0);
    wr1(sc, SIOP_STEST3, STEST3_TE);
    wr1(sc, SIOP_STIME0, STIME0_SEL_TIMEOUT);
    wr1(sc, SIOP_SCID, id | SCID_RRE);
    // Ids 8-15 of a wide chip answer through the second response register.
    wr1(sc, SIOP_RESPID0, static_cast<uint8_t>(1u << id));
    // One bit stands for each id. Id 7 gives 0x80 in the first register and 0 here; id 10 gives
    // 0x400, whose low byte is 0 and whose high byte 0x04 goes here.
    if (sc->chip_features & SF_BUS_WIDE) wr1(sc, SIOP_RESPID1, static_cast<uint8_t>((1u << id) >> 8));
    wr1(sc, SIOP_DCNTL, (sc->chip_features & SF_PREFETCH) ? (DCNTL_PFEN | DCNTL_COM) : DCNTL_COM);

    if (sc->chip_features & (SF_DOUBLER | SF_QUADRUPLER)) {
        uint8_t stest3 = rd1(sc, SIOP_STEST3);
        wr1(sc, SIOP_STEST1, STEST1_DBLEN);
        if (sc->chip_features & SF_QUADRUPLER) {
            // A quadrupler that never locks would stall every later reset: give it 10 ms.
            int polls = 0;
            while (!(rd1(sc, SIOP_STEST4) & STEST4_LOCK)) {
                if (++polls > 1000) {
                    printf("%s: clock quadrupler did not lock\n", sc->sc_dev.dev_name);
                    // Returning here leaves the multiplied clock unselected, bus_mode unread and
                    // reset_hook uncalled: a nonzero result means a chip that is only partly set
                    // up.
                    return ETIMEDOUT;
                }
                delay(10);
            }
        } else {
            delay(100);
        }
        // The SCSI clock is halted while its source is switched, and only after the lock or the
        // settling delay. Writing back the saved STEST3 restarts it with the TE bit intact.
        wr1(sc, SIOP_STEST3, stest3 | STEST3_HSC);
        wr1(sc, SIOP_STEST1, STEST1_DBLEN | STEST1_DBLSEL);
        wr1(sc, SIOP_STEST3, stest3);
    } else {
        wr1(sc, SIOP_STEST1, 0);
    }
    if (sc->chip_features & SF_LARGE_FIFO) wr1(sc, SIOP_CTEST5, rd1(sc, SIOP_CTEST5) | CTEST5_DFS);
    if (sc->chip_features & SF_LED0) wr1(sc, SIOP_GPCNTL, rd1(sc, SIOP_GPCNTL) & ~GPCNTL_GPIO0_IN);
    if (sc->chip_features & SF_ULTRA3) wr1(sc, SIOP_SCNTL4, 0);
    sc->bus_mode = rd1(sc, SIOP_STEST4) & STEST4_MODE_MASK;
    // The hook runs last, so it finds the general registers loaded and its own settings are not
    // overwritten.
    sc->reset_hook(sc);
    return 0;
}

void siop_reset_bus(siop_softc* sc) {
    // RST is held for 100 microseconds, above the 25 that SCSI asks for. No command is ended here:
    // the chip reports the reset as SIST_RST, and siop_bus_was_reset then does the clean-up.
    uint8_t scntl1 = rd1(sc, SIOP_SCNTL1);
    wr1(sc, SIOP_SCNTL1, scntl1 | SCNTL1_RST);
    delay(100);
    wr1(sc, SIOP_SCNTL1, scntl1);
}

// The chip drops CLF itself when the FIFO is empty. After 1000 waits of 1 microsecond the bit is
// withdrawn by hand and the caller carries on, as there is no result to test. Byte counts that
// depend on the FIFO must be read before this call.
void siop_clear_fifo(siop_softc* sc) {
    wr1(sc, SIOP_CTEST3, rd1(sc, SIOP_CTEST3) | CTEST3_CLF);
    for (int reads = 0; rd1(sc, SIOP_CTEST3) & CTEST3_CLF; ++reads) {
        if (reads >= 1000) {
            printf("clear fifo failed\n");
            wr1(sc, SIOP_CTEST3, rd1(sc, SIOP_CTEST3) & ~CTEST3_CLF);
            return;
        }
        delay(1);
    }
}

int siop_bus_mode_change(siop_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    // Reading the status registers clears what they latched, so SBMC still set after another 100
    // ms means the mode moved again. The fifth such reading, half a second in all, returns 0 and
    // siop_intr resets the bus.
    for (int i = 0;; ++i) {
        delay(100000);
        (void)rd1(sc, SIOP_SIST0);
        uint8_t sist1 = rd1(sc, SIOP_SIST1);
        // SIST_SBMC is defined for the 16-bit view of both status registers; the shift moves it to
        // its place in the upper one.
        if (!(sist1 & (SIST_SBMC >> 8))) break;
        if (i == 4) {
            printf("%s: timeout waiting for DIFFSENSE to stabilise\n", name);
            return 0;
        }
    }
    sc->bus_mode = rd1(sc, SIOP_STEST4) & STEST4_MODE_MASK;
    uint8_t stest2 = rd1(sc, SIOP_STEST2);
    switch (sc->bus_mode) {
    case BUS_MODE_SE:
        printf("%s: switching to single-ended mode\n", name);
        wr1(sc, SIOP_STEST2, stest2 & ~STEST2_DIF);
        return 1;
    case BUS_MODE_DIFF:
        printf("%s: switching to differential mode\n", name);
        wr1(sc, SIOP_STEST2, stest2 | STEST2_DIF);
        return 1;
    case BUS_MODE_LVD:
        printf("%s: switching to LVD mode\n", name);
        wr1(sc, SIOP_STEST2, stest2 & ~STEST2_DIF);
        return 1;
    default:
        printf("%s: invalid SCSI mode 0x%x\n", name, sc->bus_mode);
        return 0;
    }
}

// ---- Messages.
void siop_build_sdtr(siop_cmd* cmd, int at, int period, int offset) {
    // The offset lets the message follow bytes already in the buffer, such as an IDENTIFY, and the
    // count includes them: at 0 gives 5 bytes to send, at 1 gives 6.
    uint8_t* m = cmd->table->msg_out + at;
    m[0] = MSG_EXTENDED;
    m[1] = 3;
    m[2] = MSG_EXT_SDTR;
    m[3] = static_cast<uint8_t>(period);
    m[4] = static_cast<uint8_t>(offset);
    cmd->table->msg_out_entry.count = static_cast<uint32_t>(at + 5);
}

void siop_build_wdtr(siop_cmd* cmd, int at, int width) {
    uint8_t* m = cmd->table->msg_out + at;
    m[0] = MSG_EXTENDED;
    m[1] = 2;
    m[2] = MSG_EXT_WDTR;
    // Width is an exponent: 0 stands for 8 bits, 1 for 16.
    m[3] = static_cast<uint8_t>(width);
    cmd->table->msg_out_entry.count = static_cast<uint32_t>(at + 4);
}

// IPL_BIO, the chip halted by a phase mismatch in a data phase.
void siop_sdp(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    scsipi_xfer* xs = cmd->xs;
    if (!(xs->control & (XFER_DATA_IN | XFER_DATA_OUT))) return;
    // SCRATCHA1 holds the index of the data entry in progress. It must be below SIOP_NDATA, since
    // that entry is rewritten at the end.
    int n = rd1(sc, SIOP_SCRATCHA1);
    if (n >= SIOP_NDATA) {
        printf("%s: bad offset in siop_sdp (%d)\n", sc->sc_dev.dev_name, n);
        return;
    }
    uint32_t dbc = bus_space_read_4(sc->sc_rt, sc->sc_rh, SIOP_DBC);
    // The low 24 bits are the count the chip has yet to move to or from memory; the top byte
    // belongs to the instruction.
    uint32_t remaining = dbc & 0xffffff;
    if (xs->control & XFER_DATA_OUT) {
        // Bytes the chip took from memory but did not put on the bus.
        if (sc->chip_features & SF_FIFO_COUNT) {
            remaining += bus_space_read_2(sc->sc_rt, sc->sc_rh, SIOP_DFBC);
        } else if (sc->chip_features & SF_LARGE_FIFO) {
            // This FIFO counter has ten bits, the upper two kept in CTEST5. Subtracting modulo
            // 1024 gives the fill level even when the counter has wrapped.
            uint32_t dfifo = rd1(sc, SIOP_DFIFO) | static_cast<uint32_t>(rd1(sc, SIOP_CTEST5) & 3) << 8;
            remaining += (dfifo - (dbc & 0x3ff)) & 0x3ff;
        } else {
            // The same with seven bits: DFIFO 0x10 and low DBC bits 0x70 give 0x20, so 32 bytes
            // are still in the FIFO.
            remaining += (rd1(sc, SIOP_DFIFO) - (dbc & 0x7f)) & 0x7f;
        }
        uint8_t sstat0 = rd1(sc, SIOP_SSTAT0);
        if (sstat0 & SSTAT0_OLF) ++remaining;
        if ((sstat0 & SSTAT0_ORF) && !(sc->chip_features & SF_FIFO_COUNT)) ++remaining;
        // A wide bus has a second latch and register for the upper byte, each of which may hold
        // one more unsent byte.
        if (cmd->target->flags & TARF_ISWIDE) {
            uint8_t sstat2 = rd1(sc, SIOP_SSTAT2);
            if (sstat2 & SSTAT2_OLF1) ++remaining;
            if ((sstat2 & SSTAT2_ORF1) && !(sc->chip_features & SF_FIFO_COUNT)) ++remaining;
        }
        // The unsent bytes will be fetched from memory again, so the FIFO copies are dropped,
        // after the counts have been read.
        wr1(sc, SIOP_CTEST3, rd1(sc, SIOP_CTEST3) | CTEST3_CLF);
    }
    siop_table_entry& e = cmd->table->data[n];
    // The address moves first, while the old count is still there: 4096 bytes with 1024 remaining
    // advance by 3072 and leave a count of 1024. siop_intr syncs the table before it restarts the
    // program.
    e.addr += e.count - remaining;
    e.count = remaining;
}

// IPL_BIO: the target's WDTR is in msg_in.
int siop_wdtr_neg(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    siop_target* t = cmd->target;
    int target = target_of(cmd);
    int width = cmd->table->msg_in[3];
    // The state separates an answer to our own WDTR from a request by the target. Result 1 makes
    // extended_body send msg_out, 2 makes it just acknowledge.
    if (t->neg_state == NEG_WIDE_SENT) {
        if (width == 0) {
            set_wide(t, false);
        } else if (width == 1 && (t->flags & TARF_WIDE)) {
            set_wide(t, true);
        } else {
            set_wide(t, false);
            t->neg_state = NEG_DONE;
            clear_sync_timing(t);
            siop_report_xfer_mode(sc, target);
            printf("%s: rejecting invalid wide negotiation from target %d (%d)\n", sc->sc_dev.dev_name, target,
                   width);
            cmd->table->select_word = t->select_word;
            reject(cmd);
            return 1;
        }
        cmd->table->select_word = t->select_word;
        wr1(sc, SIOP_SCNTL3, siop_select_scntl3(t->select_word));
        if (!(t->flags & TARF_SYNC)) {
            t->neg_state = NEG_DONE;
            siop_report_xfer_mode(sc, target);
            return 2;
        }
        // Width is settled first, then the synchronous terms in the same connection: our SDTR goes
        // out as the reply, asking for the fastest factor and an offset of at most 31.
        t->neg_state = NEG_SYNC_SENT;
        siop_build_sdtr(cmd, 0, sc->sync_factor_min, sc->max_offset < 31 ? sc->max_offset : 31);
        return 1;
    }
    // The target asked: a width agreement also ends any synchronous one.
    set_wide(t, width != 0 && (t->flags & TARF_WIDE));
    clear_sync_timing(t);
    cmd->table->select_word = t->select_word;
    wr1(sc, SIOP_SCNTL3, siop_select_scntl3(t->select_word));
    wr1(sc, SIOP_SXFER, siop_select_sxfer(t->select_word));
    t->neg_state = NEG_DONE;
    siop_report_xfer_mode(sc, target);
    // The answer carries the width adopted, not the one asked for: a request for 2 gets 1 from a
    // TARF_WIDE target's entry and 0 otherwise.
    siop_build_wdtr(cmd, 0, (t->flags & TARF_ISWIDE) ? 1 : 0);
    return 1;
}

// IPL_BIO: the target's SDTR is in msg_in.
int siop_sdtr_neg(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    siop_target* t = cmd->target;
    int p = cmd->table->msg_in[3];
    int o = cmd->table->msg_in[4];
    int limit = sc->max_offset < 31 ? sc->max_offset : 31;
    int result;
    if (t->neg_state == NEG_SYNC_SENT) {
        t->neg_state = NEG_DONE;
        const siop_sync_period* r = sync_row(sc, p);
        // An answer to our SDTR must fit as it stands, because the target already regards it as
        // agreed. Anything outside the limits or without a table row is rejected and the target
        // runs asynchronously.
        if (o <= limit && p >= sc->sync_factor_min && p <= sc->sync_factor_max && r != nullptr) {
            t->offset = o;
            t->period = p;
            set_sync_timing(sc, t, r, o);
            result = 2;
        } else {
            reject(cmd);
            clear_sync_timing(t);
            result = 1;
        }
    } else {
        const siop_sync_period* r = nullptr;
        // A request from the target may be lowered instead. With clock 125, factor 10 is slowed to
        // 12 and an offset above the limit is cut to it. Offset 0, a factor above the maximum or
        // one without a row, such as 30, ends asynchronous.
        if (o != 0 && p <= sc->sync_factor_max) {
            if (o > limit) o = limit;
            if (p < sc->sync_factor_min) p = sc->sync_factor_min;
            r = sync_row(sc, p);
        }
        if (r != nullptr) {
            t->offset = o;
            t->period = p;
            set_sync_timing(sc, t, r, o);
        } else {
            clear_sync_timing(t);
        }
        // Built from the stored terms, so the answer and the chip agree; after clear_sync_timing
        // it says period 0, offset 0.
        siop_build_sdtr(cmd, 0, t->period, t->offset);
        result = 1;
    }
    if (t->neg_state == NEG_DONE) siop_report_xfer_mode(sc, target_of(cmd));
    cmd->table->select_word = t->select_word;
    // The target is still connected, so the chip needs the new timing before the next data phase;
    // the select word alone would act at the next selection.
    wr1(sc, SIOP_SCNTL3, siop_select_scntl3(t->select_word));
    wr1(sc, SIOP_SXFER, siop_select_sxfer(t->select_word));
    return result;
}

void siop_report_xfer_mode(siop_softc* sc, int target) {
    siop_target* t = sc->target_table[target];
    scsipi_xfer_mode xm{target, 0, 0, 0};
    if (t->flags & TARF_ISWIDE) xm.xm_mode |= CAP_WIDE16;
    if (t->period != 0) {
        xm.xm_mode |= CAP_SYNC;
        xm.xm_period = t->period;
        xm.xm_offset = t->offset;
    }
    // On SF_DISC_WIDE_ONLY chips, tagged queuing is reported only while the target runs wide.
    if ((t->flags & TARF_TAG) && (!(sc->chip_features & SF_DISC_WIDE_ONLY) || (t->flags & TARF_ISWIDE)))
        xm.xm_mode |= CAP_TAGGED;
    scsipi_async_event(&sc->sc_chan, ASYNC_XFER_MODE, &xm);
}
