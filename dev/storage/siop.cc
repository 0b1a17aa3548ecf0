// The siop driver's command path: attach, the adapter's request entry, command blocks and
// their tables, starting a command in a scheduler slot, completion and time-outs.
//
// A command goes free -> ready (request entry) -> active (in a slot, or connected) -> done
// (interrupt handler) -> free (siop_cmd_end). A unit accepts one untagged command at a
// time: the script's switch has one address for it, so a further untagged command waits on
// the unit's list until the running one ends.
//
// Rules:
// - The request entry raises to IPL_BIO itself; everything else runs at IPL_BIO.
// - A slot's second word is written before its first and the signal bit last, so the
//   program never runs a half-built slot.
#include "dev/storage/siopvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/siop_script.h"
#include "dev/storage/siopreg.h"
#include "sys/scsiio.h"

namespace {
siop_softc* softc_of(scsipi_channel* chan) { return reinterpret_cast<siop_softc*>(chan->adapter->dev); }
static_assert(offsetof(siop_softc, sc_dev) == 0);

void script_write_insn(siop_softc* sc, uint32_t word, uint32_t w0, uint32_t w1) {
    siop_script_write(sc, word + 1, w1);
    siop_script_write(sc, word, w0);
}

int timeout_ticks(int ms) {
    int ticks = ms < 131072 ? ms * hz / 1000 : ms / 1000 * hz;
    return ticks < 1 ? 1 : ticks;
}

// Removes the end mark behind the last slot used, so that every slot is a command's or free
// again: always safe, the program then walks all the slots as before.
void idle_end_clear(siop_softc* sc) {
    int mark = sc->last_slot + 1;
    if (mark < SIOP_NSLOTS && siop_script_read(sc, siop_slot_word(mark)) == SIOP_SLOT_IDLE_END)
        siop_script_write(sc, siop_slot_word(mark), SIOP_SLOT_FREE);
}

// True when no slot but `slot` holds a command not yet selected.
bool only_busy_slot(siop_softc* sc, int slot) {
    for (int i = 0; i < SIOP_NSLOTS; ++i)
        if (i != slot && siop_script_read(sc, siop_slot_word(i)) != SIOP_SLOT_FREE) return false;
    return true;
}

siop_lun* lun_of(const siop_cmd* cmd) { return cmd->target->lun_table[cmd->xs->periph->lun]; }

// Ends a transfer that never became active: the command goes back to the free list.
void end_unstarted(siop_softc* sc, siop_cmd* cmd, scsipi_xfer* xs, int error) {
    cmd->state = CMD_FREE;
    cmd->xs = nullptr;
    sc->free_cmds.insert_tail(cmd);
    xs->error = error;
    xs->resid = 0;
    scsipi_done(xs);
}

// The polled wait: the transfer's time-out in 1 ms steps, the time-out routine, the same
// wait once more and the routine again. A chip that never reports the reset that follows
// is taken for reset, so that the transfer ends either way.
void poll(siop_softc* sc, siop_cmd* cmd, scsipi_xfer* xs) {
    for (int round = 0; round < 2; ++round) {
        for (int ms = xs->timeout; ms > 0 && !(xs->status & XFER_DONE); --ms) {
            delay(1000);
            (void)siop_intr(sc);
        }
        if (xs->status & XFER_DONE) return;
        siop_timeout(cmd);
    }
    for (int ms = 0; ms < 10 && !(xs->status & XFER_DONE); ++ms) {
        delay(1000);
        (void)siop_intr(sc);
    }
    if (!(xs->status & XFER_DONE)) siop_bus_was_reset(sc);
}

void run_xfer(siop_softc* sc, scsipi_xfer* xs) {
    spl_guard s(IPL_BIO);
    const char* name = sc->sc_dev.dev_name;
    scsipi_periph* periph = xs->periph;
    int target = periph->target, lun = periph->lun;
    bus_dma_tag* dmat = sc->sc_dmat;

    siop_cmd* cmd = sc->free_cmds.remove_head();
    if (cmd == nullptr) {
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    siop_target* t = sc->target_table[target];
    if (t == nullptr) {
        t = static_cast<siop_target*>(malloc(sizeof(siop_target), M_DEVBUF, M_NOWAIT));
        if (t == nullptr) {
            printf("%s: can't malloc memory for target %d\n", name, target);
            end_unstarted(sc, cmd, xs, XERR_RESOURCE_SHORTAGE);
            return;
        }
        t->neg_state = NEG_PROBING;
        t->flags = 0;
        t->select_word = static_cast<uint32_t>(sc->clock_divisor) << SELECT_SCNTL3_SHIFT |
                         static_cast<uint32_t>(target) << 16;
        t->period = t->offset = 0;
        t->switch_slot = 0;
        t->lun_switch = siop_lun_switch_get(sc);
        if (t->lun_switch == nullptr) {
            // No reselection could reach it: the target is not kept.
            printf("%s: can't alloc lunsw for target %d\n", name, target);
            free(t, M_DEVBUF);
            end_unstarted(sc, cmd, xs, XERR_RESOURCE_SHORTAGE);
            return;
        }
        for (auto& l : t->lun_table) l = nullptr;
        sc->target_table[target] = t;
        siop_target_switch_add(sc, target);
    }
    siop_lun* l = t->lun_table[lun];
    if (l == nullptr) {
        l = static_cast<siop_lun*>(malloc(sizeof(siop_lun), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (l == nullptr) {
            printf("%s: can't alloc siop_lun for target %d lun %d\n", name, target, lun);
            end_unstarted(sc, cmd, xs, XERR_RESOURCE_SHORTAGE);
            return;
        }
        l->untagged_wait.init();
        t->lun_table[lun] = l;
    }
    cmd->target = t;
    cmd->xs = xs;
    cmd->flags = 0;
    cmd->discard = 0;
    cmd->state = CMD_READY;

    int error = dmat->dmamap_load(dmat, cmd->cmd_map, xs->cmd, static_cast<uint32_t>(xs->cmd_len), nullptr,
                                  BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to load cmd DMA map: %d\n", name, error);
        end_unstarted(sc, cmd, xs, XERR_DRIVER_ERROR);
        return;
    }
    if (xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) {
        bool in = (xs->control & XFER_DATA_IN) != 0;
        error = dmat->dmamap_load(dmat, cmd->data_map, xs->data, static_cast<uint32_t>(xs->data_len), nullptr,
                                  BUS_DMA_NOWAIT | BUS_DMA_STREAMING | (in ? BUS_DMA_READ : BUS_DMA_WRITE));
        if (error != 0) {
            printf("%s: unable to load cmd DMA map: %d", name, error);
            dmat->dmamap_unload(dmat, cmd->cmd_map);
            end_unstarted(sc, cmd, xs, XERR_DRIVER_ERROR);
            return;
        }
        bus_dmamap_sync(dmat, cmd->data_map, 0, static_cast<uint32_t>(xs->data_len),
                        in ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    }
    bus_dmamap_sync(dmat, cmd->cmd_map, 0, static_cast<uint32_t>(xs->cmd_len), BUS_DMASYNC_PREWRITE);
    cmd->tag = 0;
    if (xs->tag_type != 0) {
        // Tags 1-15 are all the switches hold.
        if (xs->tag_id + 1 >= SIOP_NTAGS) {
            if (xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) dmat->dmamap_unload(dmat, cmd->data_map);
            dmat->dmamap_unload(dmat, cmd->cmd_map);
            end_unstarted(sc, cmd, xs, XERR_DRIVER_ERROR);
            return;
        }
        cmd->tag = xs->tag_id + 1;
    }
    siop_setup_xfer_table(cmd);
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if (cmd->tag == 0 && l->tags[0].active != nullptr) l->untagged_wait.insert_tail(cmd);
    else siop_start(sc, cmd);
    if (xs->control & XFER_POLL) poll(sc, cmd, xs);
}

void set_xfer_mode(siop_softc* sc, const scsipi_xfer_mode* xm) {
    if (xm->xm_target < 0 || xm->xm_target >= sc->sc_chan.ntargets) return;
    siop_target* t = sc->target_table[xm->xm_target];
    if (t == nullptr) return;
    spl_guard s(IPL_BIO);
    if (xm->xm_mode & CAP_TAGGED) t->flags |= TARF_TAG;
    if ((xm->xm_mode & CAP_WIDE16) && (sc->chip_features & SF_BUS_WIDE)) t->flags |= TARF_WIDE;
    if (xm->xm_mode & CAP_SYNC) t->flags |= TARF_SYNC;
    if ((xm->xm_mode & (CAP_WIDE16 | CAP_SYNC)) || t->neg_state == NEG_PROBING) t->neg_state = NEG_DUE;
    for (int lun = 0; lun < sc->sc_chan.nluns; ++lun)
        if (scsipi_lookup_periph(&sc->sc_chan, xm->xm_target, lun) != nullptr) siop_lun_switch_add(sc, xm->xm_target, lun);
}
}  // namespace

// Autoconfiguration: the front end has mapped the chip and established the interrupt.
void siop_attach(siop_softc* sc) {
    if (siop_common_attach(sc) != 0) return;
    sc->cmd_blocks.init();
    sc->free_cmds.init();
    sc->free_lun_switches.init();
    sc->last_slot = 0;
    sc->sc_adapt.max_periph = SIOP_OPENINGS_PER_PERIPH;
    sc->sc_adapt.request = siop_scsipi_request;
    siop_reset_bus(sc);
    if (siop_reset_and_load(sc) != 0) return;
    (void)config_found(&sc->sc_dev, &sc->sc_chan, scsiprint);
}

void siop_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    siop_softc* sc = softc_of(chan);
    switch (req) {
    case REQ_RUN_XFER: run_xfer(sc, static_cast<scsipi_xfer*>(arg)); return;
    case REQ_GROW_RESOURCES: siop_alloc_cmd_block(sc); return;
    case REQ_SET_XFER_MODE: set_xfer_mode(sc, static_cast<scsipi_xfer_mode*>(arg)); return;
    }
}

// The bus reset request: the abort interrupt that follows resets the bus.
int siop_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void*, int, proc*) {
    if (cmd != SCBUS_IOC_RESET) return 25;
    siop_softc* sc = softc_of(chan);
    bus_space_write_1(sc->sc_rt, sc->sc_rh, SIOP_ISTAT, ISTAT_ABRT);
    return 0;
}

// Request code 1; any level up to IPL_BIO, never sleeps.
void siop_alloc_cmd_block(siop_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    auto* blk = static_cast<siop_cmd_block*>(malloc(sizeof(siop_cmd_block), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (blk == nullptr) {
        printf("%s: can't allocate memory for command descriptors head\n", name);
        return;
    }
    undo free_blk([&] { free(blk, M_DEVBUF); });
    blk->cmds = static_cast<siop_cmd*>(malloc(SIOP_CMDS_PER_BLOCK * sizeof(siop_cmd), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (blk->cmds == nullptr) {
        printf("%s: can't allocate memory for command descriptors\n", name);
        return;
    }
    undo free_cmds([&] { free(blk->cmds, M_DEVBUF); });
    int rseg = 0;
    // Aligned on its size: the program's data phases carry no further than DSA's second byte.
    int error = t->dmamem_alloc(t, SIOP_TABLE_PAGE, SIOP_TABLE_PAGE, 0, &blk->seg, 1, &rseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to allocate cbd DMA memory, error = %d\n", name, error);
        return;
    }
    undo free_mem([&] { t->dmamem_free(t, &blk->seg, rseg); });
    void* kva = nullptr;
    error = t->dmamem_map(t, &blk->seg, rseg, SIOP_TABLE_PAGE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error != 0) {
        printf("%s: unable to map cbd DMA memory, error = %d\n", name, error);
        return;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, SIOP_TABLE_PAGE); });
    error = t->dmamap_create(t, SIOP_TABLE_PAGE, 1, SIOP_TABLE_PAGE, 0, BUS_DMA_NOWAIT, &blk->map);
    if (error != 0) {
        printf("%s: unable to create cbd DMA map, error = %d\n", name, error);
        return;
    }
    undo destroy([&] { t->dmamap_destroy(t, blk->map); });
    error = t->dmamap_load(t, blk->map, kva, SIOP_TABLE_PAGE, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to load cbd DMA map, error = %d\n", name, error);
        return;
    }
    undo unload([&] { t->dmamap_unload(t, blk->map); });
    blk->tables = static_cast<siop_xfer_table*>(kva);
    uint32_t page = blk->map->dm_segs[0].ds_addr;
    int made = 0;
    undo destroy_maps([&] {
        for (int i = 0; i < made; ++i) {
            t->dmamap_destroy(t, blk->cmds[i].data_map);
            t->dmamap_destroy(t, blk->cmds[i].cmd_map);
        }
    });
    for (int i = 0; i < SIOP_CMDS_PER_BLOCK; ++i) {
        siop_cmd* c = &blk->cmds[i];
        error = t->dmamap_create(t, SIOP_MAX_XFER, SIOP_NDATA, SIOP_MAX_XFER, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                 &c->data_map);
        if (error != 0) {
            printf("%s: unable to create data DMA map for cbd: error %d\n", name, error);
            return;
        }
        error = t->dmamap_create(t, 16, 1, 16, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &c->cmd_map);
        if (error != 0) {
            printf("%s: unable to create cmd DMA map for cbd %d\n", name, error);
            t->dmamap_destroy(t, c->data_map);
            return;
        }
        ++made;
    }
    for (int i = 0; i < SIOP_CMDS_PER_BLOCK; ++i) {
        siop_cmd* c = &blk->cmds[i];
        c->sc = sc;
        c->block = blk;
        c->table = &blk->tables[i];
        c->dsa = page + static_cast<uint32_t>(i) * sizeof(siop_xfer_table);
        c->state = CMD_FREE;
        siop_xfer_table* tb = c->table;
        memset(tb, 0, sizeof *tb);
        tb->msg_out_entry = {1, c->dsa + offsetof(siop_xfer_table, msg_out)};
        tb->msg_in_entry = {1, c->dsa + offsetof(siop_xfer_table, msg_in)};
        tb->ext_entry = {2, c->dsa + offsetof(siop_xfer_table, msg_in) + 1};
        tb->ext_data_entry.addr = c->dsa + offsetof(siop_xfer_table, msg_in) + 3;
        tb->status_entry = {1, c->dsa + offsetof(siop_xfer_table, status)};
        memcpy(tb->load_dsa, siop_load_dsa_template, sizeof tb->load_dsa);
        for (int k = 0; k < 4; ++k) tb->load_dsa[2 * k] |= ((c->dsa >> (8 * k)) & 0xff) << 8;
        tb->load_dsa[SIOP_LDSA_RESEL_JUMP] = sc->script_bus_addr + SIOP_E_RESUMED;
        tb->load_dsa[SIOP_LDSA_SELECT_ALT] = sc->script_bus_addr + SIOP_E_RESELECT;
        tb->load_dsa[SIOP_LDSA_MOVE_SRC] = c->dsa + SIOP_TABLE_SLOT_FREE;
        tb->load_dsa[SIOP_LDSA_SELECTED_JUMP] = sc->script_bus_addr + SIOP_E_MSG_ACK;
        tb->load_dsa[SIOP_LDSA_SLOT_FREE] = SIOP_SLOT_FREE;
    }
    bus_dmamap_sync(t, blk->map, 0, SIOP_TABLE_PAGE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    destroy_maps.keep();
    unload.keep();
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    free_cmds.keep();
    free_blk.keep();
    spl_guard s(IPL_BIO);
    for (int i = 0; i < SIOP_CMDS_PER_BLOCK; ++i) sc->free_cmds.insert_tail(&blk->cmds[i]);
    sc->cmd_blocks.insert_tail(blk);
    sc->sc_adapt.openings += SIOP_CMDS_PER_BLOCK;
}

void siop_table_sync(siop_cmd* cmd, int ops) {
    bus_dmamap_sync(cmd->sc->sc_dmat, cmd->block->map,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->table) -
                                          reinterpret_cast<uintptr_t>(cmd->block->tables)),
                    sizeof(siop_xfer_table), ops);
}

siop_cmd* siop_cmd_of_dsa(siop_softc* sc, uint32_t dsa) {
    for (siop_cmd_block* b = sc->cmd_blocks.first; b != nullptr; b = siop_cmd_block_list::next(b)) {
        uint32_t page = b->map->dm_segs[0].ds_addr;
        if (dsa < page || dsa - page >= SIOP_TABLE_PAGE) continue;
        uint32_t i = (dsa - page) / sizeof(siop_xfer_table);
        // The page's tail past the last table holds no command.
        return i < SIOP_CMDS_PER_BLOCK ? &b->cmds[i] : nullptr;
    }
    return nullptr;
}

void siop_setup_xfer_table(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    scsipi_xfer* xs = cmd->xs;
    siop_target* t = cmd->target;
    siop_xfer_table* tb = cmd->table;
    int lun = xs->periph->lun;
    tb->select_word = t->select_word;
    memset(tb->msg_out, 0, sizeof tb->msg_out);
    uint8_t identify = static_cast<uint8_t>(MSG_IDENTIFY | lun);
    bool may_disconnect = !(xs->control & XFER_REQSENSE) &&
                          !((sc->chip_features & SF_DISC_WIDE_ONLY) && !(t->flags & TARF_ISWIDE));
    if (may_disconnect) identify |= MSG_IDENTIFY_DISC;
    tb->msg_out[0] = identify;
    int count = 1;
    if (xs->tag_type != 0) {
        if (!(t->flags & TARF_TAG)) {
            scsipi_printaddr(xs->periph);
            printf(": tagged command type %d id %d\n", xs->tag_type, xs->tag_id);
            panic("tagged command for non-tagging device\n");
        }
        cmd->flags |= CMDF_TAGGED;
        tb->msg_out[1] = xs->tag_type;
        tb->msg_out[2] = static_cast<uint8_t>(cmd->tag);
        count = 3;
    }
    tb->msg_out_entry.count = static_cast<uint32_t>(count);
    if (t->neg_state == NEG_DUE) {
        if (t->flags & TARF_WIDE) {
            t->neg_state = NEG_WIDE_SENT;
            siop_build_wdtr(cmd, count, 1);
        } else if (t->flags & TARF_SYNC) {
            t->neg_state = NEG_SYNC_SENT;
            siop_build_sdtr(cmd, count, sc->sync_factor_min, sc->max_offset < 31 ? sc->max_offset : 31);
        } else {
            t->neg_state = NEG_DONE;
            siop_report_xfer_mode(sc, xs->periph->target);
        }
    }
    tb->status = 0xff;
    tb->cmd_entry = {cmd->cmd_map->dm_segs[0].ds_len, cmd->cmd_map->dm_segs[0].ds_addr};
    int nsegs = 0;
    if (xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) {
        nsegs = cmd->data_map->dm_nsegs;
        for (int i = 0; i < nsegs; ++i) tb->data[i] = {cmd->data_map->dm_segs[i].ds_len, cmd->data_map->dm_segs[i].ds_addr};
    }
    // Entries past the transfer's own move nothing: data a target offers beyond them stops
    // the program instead of landing in an earlier command's buffer.
    for (int i = nsegs; i < SIOP_NDATA; ++i) tb->data[i] = {0, 0};
}

void siop_start(siop_softc* sc, siop_cmd* cmd) {
    scsipi_xfer* xs = cmd->xs;
    siop_script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    idle_end_clear(sc);
    // Commands go after the last one placed, so that the program starts them in order.
    int slot = siop_script_read(sc, siop_slot_word(sc->last_slot)) == SIOP_SLOT_FREE ? 0 : sc->last_slot + 1;
    for (; slot < SIOP_NSLOTS; ++slot)
        if (siop_script_read(sc, siop_slot_word(slot)) == SIOP_SLOT_FREE) break;
    if (slot == SIOP_NSLOTS) {
        scsipi_channel_freeze(&sc->sc_chan, 1);
        sc->flags |= SIOP_FROZEN_NO_SLOT;
        xs->error = XERR_REQUEUE;
        xs->scsi_status = 0xfe;
        siop_cmd_end(cmd);
        return;
    }
    if (cmd->state != CMD_READY) panic("siop_start: bad status");
    cmd->state = CMD_ACTIVE;
    siop_lun* l = lun_of(cmd);
    l->tags[cmd->tag].active = cmd;
    if (l->tags[cmd->tag].patch_word != 0)
        siop_script_write(sc, l->tags[cmd->tag].patch_word + 1, cmd->dsa + SIOP_TABLE_RESELECT);
    cmd->table->load_dsa[SIOP_LDSA_MOVE_DST] = sc->script_bus_addr + SIOP_E_SLOTS + static_cast<uint32_t>(slot) * 8;
    siop_table_sync(cmd, BUS_DMASYNC_PREWRITE);
    if (!(xs->control & XFER_POLL)) callout_reset(&xs->timer, timeout_ticks(xs->timeout), siop_timeout, cmd);
    script_write_insn(sc, siop_slot_word(slot), SIOP_SLOT_BUSY, cmd->dsa + SIOP_TABLE_SELECT);
    sc->last_slot = slot;
    // A lone command: once it is selected no slot is busy, and the scheduler that runs after
    // its disconnect jumps from the next slot to the wait (the emulated chip hands a long run
    // to a timer, so each disconnected read would otherwise wait on it). A command placed
    // later removes the mark first; the signal below wakes a program that took the jump
    // before this slot was written.
    if (slot + 1 < SIOP_NSLOTS && only_busy_slot(sc, slot))
        script_write_insn(sc, siop_slot_word(slot + 1), SIOP_SLOT_IDLE_END, siop_slot_idle_end_rel(slot + 1));
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    bus_space_write_1(sc->sc_rt, sc->sc_rh, SIOP_ISTAT, ISTAT_SIGP);
}

void siop_cmd_end(siop_cmd* cmd) {
    siop_softc* sc = cmd->sc;
    scsipi_xfer* xs = cmd->xs;
    scsipi_periph* periph = xs->periph;
    bus_dma_tag* dmat = sc->sc_dmat;
    switch (xs->scsi_status) {
    case 0x00: xs->error = XERR_NONE; break;
    case SCSI_CHECK:
        xs->error = XERR_BUSY;
        siop_unqueue_lun(sc, periph->target, periph->lun);
        break;
    case 0x08:
    case SCSI_QUEUE_FULL: xs->error = XERR_BUSY; break;
    case 0xfe: break;
    case 0xff: xs->error = XERR_SELTIMEOUT; break;
    default:
        scsipi_printaddr(periph);
        printf("invalid status code %d\n", xs->scsi_status);
        xs->error = XERR_DRIVER_ERROR;
        break;
    }
    if (xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) {
        bus_dmamap_sync(dmat, cmd->data_map, 0, static_cast<uint32_t>(xs->data_len),
                        (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        dmat->dmamap_unload(dmat, cmd->data_map);
    }
    dmat->dmamap_unload(dmat, cmd->cmd_map);
    callout_stop(&xs->timer);
    siop_lun* l = lun_of(cmd);
    bool was_untagged = cmd->tag == 0;
    cmd->state = CMD_FREE;
    cmd->xs = nullptr;
    sc->free_cmds.insert_tail(cmd);
    xs->resid = 0;
    // The unit's next untagged command may go now.
    if (was_untagged && l != nullptr && l->tags[0].active == nullptr) {
        if (siop_cmd* next = l->untagged_wait.remove_head()) siop_start(sc, next);
    }
    scsipi_done(xs);
}

void siop_unqueue_lun(siop_softc* sc, int target, int lun) {
    siop_target* t = sc->target_table[target];
    siop_lun* l = t != nullptr ? t->lun_table[lun] : nullptr;
    siop_script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    idle_end_clear(sc);
    if (l != nullptr) {
        for (int tag = 1; tag < SIOP_NTAGS; ++tag) {
            siop_cmd* c = l->tags[tag].active;
            if (c == nullptr) continue;
            for (int slot = 0; slot <= sc->last_slot; ++slot) {
                uint32_t w = siop_slot_word(slot);
                if (siop_script_read(sc, w + 1) != c->dsa + SIOP_TABLE_SELECT) continue;
                if (siop_script_read(sc, w) == SIOP_SLOT_FREE) continue;   // selected already
                siop_script_write(sc, w, SIOP_SLOT_FREE);
                siop_tag_release(sc, l, tag);
                c->xs->error = XERR_REQUEUE;
                c->xs->scsi_status = 0xfe;
                siop_cmd_end(c);
                break;
            }
        }
    }
    sc->last_slot = 0;
    for (int slot = 0; slot < SIOP_NSLOTS; ++slot) {
        if (siop_script_read(sc, siop_slot_word(slot)) != SIOP_SLOT_FREE) {
            sc->last_slot = slot;
            break;
        }
    }
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Callout (soft clock), or the polled wait at IPL_BIO: the bus reset that follows ends
// every active command.
void siop_timeout(void* arg) {
    auto* cmd = static_cast<siop_cmd*>(arg);
    siop_softc* sc = cmd->sc;
    spl_guard s(IPL_BIO);
    // The command may have ended between the callout's start and the raise.
    scsipi_xfer* xs = cmd->xs;
    if (xs == nullptr || (xs->status & XFER_DONE)) return;
    scsipi_printaddr(xs->periph);
    printf("command timeout\n");
    siop_reset_bus(sc);
    callout_stop(&xs->timer);
    cmd->flags |= CMDF_TIMED_OUT;
}
