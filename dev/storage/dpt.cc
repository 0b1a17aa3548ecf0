// The DPT EATA core: configuration, command blocks, the status packet and the SCSI adapter.
// See dptvar.h.
#include "dev/storage/dptvar.h"

#include "arch/i386/clock.h"
#include "core/callout.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace {
// Drives the board by writing a command block's bus address and a command code to its registers,
// and takes results back through one status packet in DMA memory that all blocks share.
// dpt_readcfg must fill the configuration record before dpt_init builds the blocks and attaches
// the channels. A request goes from dpt_scsipi_request through load_data and dpt_cmd;
// dpt_intr_work matches the packet to a posted block, and dpt_finish_ccb turns its status into a
// transfer error. Blocks marked DPT_CCB_PRIVATE are left for their poller to finish.
constexpr int INTR_MAX = 2 * DPT_MAX_CCBS; // status packets per interrupt
constexpr int STARTUP_TRIES = 30 * 10000;  // "DPT" while starting: 100 us apart, 30 s
bool shutdown_registered = false;

// Above 131071 ms the division comes first to keep the product within an int, which drops the
// part-second: at hz 100, 5000 ms gives 500 ticks and 200500 ms gives 20000. The result is at
// least one tick.
int mstohz(int ms) {
    int t = ms > 131071 ? ms / 1000 * hz : ms * hz / 1000;
    return t > 0 ? t : 1;
}

// The digits are compared as exactly four bytes against the inquiry data, so each entry needs at
// least four characters.
struct board_row {
    const char* digits;
    const char* name;
};
constexpr board_row board_rows[] = {
    {"3334", "SmartRAID IV"},   {"3332", "SmartRAID IV"},   {"2144", "SmartCache IV"},  {"2044", "SmartCache IV"},
    {"2142", "SmartCache IV"},  {"2042", "SmartCache IV"},  {"2041", "SmartCache IV"},  {"3224", "SmartRAID III"},
    {"3222", "SmartRAID III"},  {"3021", "SmartRAID III"},  {"2124", "SmartCache III"}, {"2024", "SmartCache III"},
    {"2122", "SmartCache III"}, {"2022", "SmartCache III"}, {"2021", "SmartCache III"}, {"2012", "SmartCache Plus"},
    {"2011", "SmartCache Plus"},
};

uint8_t rd(dpt_softc* sc, int r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
void wr(dpt_softc* sc, int r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }

// The board's multi-byte fields are big-endian and the CPU is little-endian: 0x00012000 is stored
// as 0x00200100.
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

// The blocks start at the beginning of the DMA area, so this distance is also the offset within
// sc_dmamap.
uint32_t ccb_off(const dpt_softc* sc, const dpt_ccb* ccb) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(ccb) - reinterpret_cast<const uint8_t*>(sc->sc_ccbs));
}

void sync_ccb(dpt_softc* sc, dpt_ccb* ccb, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, ccb_off(sc, ccb), sizeof(dpt_ccb), ops);
}

void sync_sp(dpt_softc* sc, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, sc->sc_stpoff, sizeof(eata_sp), ops);
}

// Polls every 100 us, ten times per millisecond, until the masked status equals the value. 0 on a
// match, -1 when the time runs out.
int wait_status(dpt_softc* sc, uint8_t mask, uint8_t value, int ms) {
    for (int i = ms * 10; i > 0; --i) {
        if ((rd(sc, DPT_STATUS) & mask) == value) return 0;
        delay(100);
    }
    return -1;
}

// Clearing the flags also drops DPT_CCB_POSTED, so a later packet naming this block is refused by
// dpt_intr_work.
void free_ccb(dpt_softc* sc, dpt_ccb* ccb) {
    spl_guard s(IPL_BIO);
    ccb->ccb_flg = 0;
    ccb->ccb_xs = nullptr;
    ccb->ccb_next = sc->sc_free_ccb;
    sc->sc_free_ccb = ccb;
}

// Returns null when the list is empty. The block keeps its old contents, which the callers clear
// before use.
dpt_ccb* alloc_ccb(dpt_softc* sc) {
    spl_guard s(IPL_BIO);
    dpt_ccb* ccb = sc->sc_free_ccb;
    if (ccb != nullptr) sc->sc_free_ccb = ccb->ccb_next;
    return ccb;
}

// The direction comes from cp_ctl0, so this must run before the block is freed and reused. The
// sync needs the map still loaded and therefore precedes the unload.
void unload_data(dpt_softc* sc, dpt_ccb* ccb) {
    bus_dma_tag* t = sc->sc_dmat;
    bus_dmamap_sync(t, ccb->ccb_dmamap_xfer, 0, ccb->ccb_dmamap_xfer->dm_mapsize,
                    (ccb->cp_ctl0 & DPT_CP_C0_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, ccb->ccb_dmamap_xfer);
}

void print_addr(scsipi_xfer* xs) { xs->periph->channel->bustype->bustype_printaddr(xs->periph); }

// Ends a transfer and gives its block back. It needs a valid ccb_xs, which the inquiry's private
// block does not have.
void dpt_finish_ccb(dpt_softc* sc, dpt_ccb* ccb) {
    scsipi_xfer* xs = ccb->ccb_xs;
    callout_stop(&xs->timer);
    if (xs->data_len != 0) unload_data(sc, ccb);
    // An error set earlier, by a time-out or a reset, stands; the status bytes are looked at only
    // when there is none. The HBA status goes first, and the SCSI status counts only when that is
    // zero.
    if (xs->error == XERR_NONE) {
        if (ccb->ccb_hba_status != 0) {
            switch (ccb->ccb_hba_status) {
            case DPT_HBA_SELTIMEOUT: xs->error = XERR_SELTIMEOUT; break;
            case DPT_HBA_RESET: xs->error = XERR_RESET; break;
            default:
                printf("%s: HBA status %x\n", sc->sc_dv.dev_name, ccb->ccb_hba_status);
                xs->error = XERR_DRIVER_ERROR;
                break;
            }
        } else {
            switch (ccb->ccb_scsi_status) {
            case 0x00: xs->resid = 0; break;
            case 0x02:
                // The board's sense buffer and the transfer's are both 32 bytes.
                static_assert(sizeof xs->sense == DPT_SENSE_SIZE);
                // The sense data has to be copied out before the block is freed, since the next
                // command may reuse the buffer.
                memcpy(&xs->sense, ccb->ccb_sense, sizeof xs->sense);
                xs->error = XERR_SENSE;
                break;
            // SCSI busy (0x08) and queue full (0x28) are both passed up as busy, not as a driver
            // error.
            case 0x08:
            case 0x28: xs->error = XERR_BUSY; break;
            default:
                print_addr(xs);
                printf("SCSI status %x\n", ccb->ccb_scsi_status);
                xs->error = XERR_DRIVER_ERROR;
                break;
            }
        }
    }
    xs->scsi_status = static_cast<uint8_t>(ccb->ccb_scsi_status);
    // The block is back on the free list before the completion runs, so a request started from
    // there can have it.
    free_ccb(sc, ccb);
    scsipi_done(xs);
}

// Returns 1 when it timed out.
int dpt_poll_ccb(dpt_softc* sc, dpt_ccb* ccb) {
    // One round takes 50 us, so there are 20 per millisecond: a time-out of 200 ms gives 4000
    // rounds.
    for (int i = ccb->ccb_timeout * 20; i > 0; --i) {
        // The packet found here may belong to another block; dpt_intr_work handles it as an
        // interrupt would, and the loop goes on until this block has its own DPT_CCB_INTR. This
        // also works before sc_ready is set, when dpt_intr claims nothing.
        if (rd(sc, DPT_AUX) & DPT_AUX_INTR) {
            spl_guard s(IPL_BIO);
            (void)dpt_intr_work(sc);
        }
        if (ccb->ccb_flg & DPT_CCB_INTR) return 0;
        delay(50);
    }
    return 1;
}

void dpt_timeout(void* arg);

// IPL_BIO. The board is reset: it holds nothing any more. Every posted block ends, `timed`
// with a time-out and the others with a reset; a polled one is left for its poller.
void reset_and_end(dpt_softc* sc, dpt_ccb* timed) {
    wr(sc, DPT_COMMAND, DPT_CMD_RESET);
    delay(750000);
    sc->sc_stp->sp_ccbid = DPT_SP_NONE;
    // Posted blocks are on no list, so the whole array is searched by flag.
    for (int i = 0; i < sc->sc_nccbs; ++i) {
        dpt_ccb* ccb = &sc->sc_ccbs[i];
        if ((ccb->ccb_flg & DPT_CCB_POSTED) == 0) continue;
        // With the flag gone, a packet that still names this block is reported as bogus and cannot
        // end it twice.
        ccb->ccb_flg &= ~DPT_CCB_POSTED;
        scsipi_xfer* xs = ccb->ccb_xs;
        xs->error = ccb == timed ? XERR_TIMEOUT : XERR_RESET;
        ccb->ccb_hba_status = 0;
        ccb->ccb_scsi_status = 0;
        ccb->ccb_flg |= DPT_CCB_INTR;
        if ((ccb->ccb_flg & DPT_CCB_PRIVATE) == 0) dpt_finish_ccb(sc, ccb);
    }
}

// Handles a time-out in two stages: the first asks the board to abort the command and allows 2000
// ms more, the second, recognised by DPT_CCB_ABORT, resets the board.
void timeout_ccb(dpt_softc* sc, dpt_ccb* ccb) {
    scsipi_xfer* xs = ccb->ccb_xs;
    print_addr(xs);
    printf("timed out (status:%02x aux status:%02x)", rd(sc, DPT_STATUS), rd(sc, DPT_AUX));
    spl_guard s(IPL_BIO);
    if (ccb->ccb_flg & DPT_CCB_ABORT) {
        printf(" AGAIN, resetting HBA\n");
        reset_and_end(sc, ccb);
        return;
    }
    printf("\n");
    // Set before the abort is sent, so that dpt_finish_ccb keeps the time-out whatever status the
    // board returns for the block.
    xs->error = XERR_TIMEOUT;
    ccb->ccb_timeout = 2000;
    ccb->ccb_flg |= DPT_CCB_ABORT;
    if (dpt_cmd(sc, ccb, DPT_CMD_IMMEDIATE, DPT_IMM_ABORT) != 0) printf("%s: dpt_cmd failed\n", sc->sc_dv.dev_name);
    // The timer is set again even if the abort could not be sent, so the next expiry leads to the
    // reset. A private block has no timer; its poller counts the time.
    if ((ccb->ccb_flg & DPT_CCB_PRIVATE) == 0) callout_reset(&xs->timer, mstohz(ccb->ccb_timeout), dpt_timeout, ccb);
}

void dpt_timeout(void* arg) {
    auto* ccb = static_cast<dpt_ccb*>(arg);
    scsipi_xfer* xs = ccb->ccb_xs;
    // The adapter's dev points at sc_dv, so this cast holds only while sc_dv is the first member
    // of dpt_softc. dpt_scsipi_request and dpt_shutdown rely on the same layout.
    auto* sc = reinterpret_cast<dpt_softc*>(xs->periph->channel->adapter->dev);
    timeout_ccb(sc, ccb);
}

// 0, or -1 after ending the transfer.
int load_data(dpt_softc* sc, dpt_ccb* ccb) {
    scsipi_xfer* xs = ccb->ccb_xs;
    bus_dma_tag* t = sc->sc_dmat;
    bus_dmamap_t map = ccb->ccb_dmamap_xfer;
    int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                ((xs->control & XFER_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE);
    int rv = t->dmamap_load(t, map, xs->data, static_cast<uint32_t>(xs->data_len), nullptr, flags);
    if (rv != 0) {
        // A lack of mapping resources is reported as a shortage, apart from other load errors,
        // which are printed and count as driver errors.
        if (rv == ENOMEM || rv == EAGAIN) {
            xs->error = XERR_RESOURCE_SHORTAGE;
        } else {
            printf("%s: error %d loading map\n", sc->sc_dv.dev_name, rv);
            xs->error = XERR_DRIVER_ERROR;
        }
        free_ccb(sc, ccb);
        scsipi_done(xs);
        return -1;
    }
    bus_dmamap_sync(t, map, 0, static_cast<uint32_t>(xs->data_len),
                    (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    // A single segment is described directly in the command. With more, the command points at the
    // list inside this same block, and the length is that of the list in bytes: three segments
    // give 3 * sizeof(eata_sg), not the amount of data.
    if (map->dm_nsegs == 1) {
        ccb->cp_dataaddr = be32(map->dm_segs[0].ds_addr);
        ccb->cp_datalen = be32(map->dm_segs[0].ds_len);
    } else {
        for (int i = 0; i < map->dm_nsegs; ++i) {
            ccb->ccb_sg[i].addr = be32(map->dm_segs[i].ds_addr);
            ccb->ccb_sg[i].len = be32(map->dm_segs[i].ds_len);
        }
        ccb->cp_dataaddr = be32(ccb->ccb_ccbpa + static_cast<uint32_t>(offsetof(dpt_ccb, ccb_sg)));
        ccb->cp_datalen = be32(static_cast<uint32_t>(map->dm_nsegs) * sizeof(eata_sg));
        // Added to the flags already there, so the caller must have assigned cp_ctl0 before
        // calling load_data.
        ccb->cp_ctl0 |= DPT_CP_C0_SCATTER;
    }
    return 0;
}

// The board's own inquiry data into the scratch buffer. 0, or -1 with the reason printed.
int hba_inquire(dpt_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    dpt_ccb* ccb = alloc_ccb(sc);
    if (ccb == nullptr) return -1;
    // Private because there is no transfer behind this block: dpt_intr_work would otherwise pass
    // it to dpt_finish_ccb, which follows ccb_xs.
    ccb->ccb_flg = DPT_CCB_PRIVATE;
    ccb->ccb_timeout = 200;
    memset(ccb, 0, offsetof(dpt_ccb, ccb_sg));
    // A SCSI INQUIRY (0x12) with an allocation length of 44 bytes, the same as cp_datalen below.
    ccb->cp_cdb[0] = 0x12;
    ccb->cp_cdb[4] = 44;
    ccb->cp_ctl0 = DPT_CP_C0_DATA_IN | DPT_CP_C0_INTERPRET;
    ccb->cp_ctl3 = static_cast<uint8_t>(sc->sc_hbaid[0]);
    ccb->cp_ctl4 = DPT_CP_IDENTIFY;
    ccb->cp_ccbid = static_cast<uint32_t>(ccb->ccb_id);
    ccb->cp_stataddr = be32(sc->sc_stppa);
    ccb->cp_dataaddr = be32(sc->sc_scrpa);
    ccb->cp_datalen = be32(44);
    ccb->cp_senseaddr = 0;
    ccb->cp_senselen = 0;
    sync_ccb(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, sc->sc_scroff, DPT_SCRATCH_SIZE, BUS_DMASYNC_PREREAD);
    int rv = -1;
    {
        spl_guard s(IPL_BIO);
        if (dpt_cmd(sc, ccb, DPT_CMD_START, 0) != 0) {
            printf("%s: dpt_cmd failed\n", name);
            // dpt_cmd failed before marking the block posted, so it still belongs to the driver
            // and can be freed.
            s.restore();
            free_ccb(sc, ccb);
            return -1;
        }
    }
    if (dpt_poll_ccb(sc, ccb)) {
        printf("%s: inquiry timed out\n", name);
        // The board may still write the packet and the scratch buffer: the block stays out.
        return -1;
    }
    if (ccb->ccb_hba_status != 0 || ccb->ccb_scsi_status != 0)
        printf("%s: inquiry failed (hba:%02x scsi:%02x)\n", name, ccb->ccb_hba_status, ccb->ccb_scsi_status);
    else
        rv = 0;
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, sc->sc_scroff, DPT_SCRATCH_SIZE, BUS_DMASYNC_POSTREAD);
    free_ccb(sc, ccb);
    return rv;
}

// Copies `n` bytes up to the first space.
void copy_word(char* out, const uint8_t* in, int n) {
    int i = 0;
    for (; i < n && in[i] != ' ' && in[i] != 0; ++i) out[i] = static_cast<char>(in[i]);
    out[i] = 0;
}
}  // namespace

// Looks at bytes 18 to 21 of the inquiry data; "3334" there gives "SmartRAID IV".
const char* dpt_board_name(const uint8_t* inq) {
    for (const board_row& r : board_rows)
        if (memcmp(inq + 18, r.digits, 4) == 0) return r.name;
    return "<unknown>";
}

// The bound ends the walk even if the list has become a loop; the result is then DPT_MAX_CCBS + 1.
int dpt_free_count(const dpt_softc* sc) {
    int n = 0;
    for (const dpt_ccb* c = sc->sc_free_ccb; c != nullptr && n <= DPT_MAX_CCBS; c = c->ccb_next) ++n;
    return n;
}

// Resets the board and reads its configuration into sc_ec, which dpt_init uses for the queue
// depth, channels and adapter IDs. Returns 0, or -1 with the reason printed.
int dpt_readcfg(dpt_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    wr(sc, DPT_COMMAND, DPT_CMD_RESET);
    delay(750000);
    int i = 0;
    // Up to 1000 looks 2 ms apart, about 2 s; leaving the loop with i at 1000 means the ready bit
    // never appeared.
    for (; i < 1000; ++i) {
        if (rd(sc, DPT_STATUS) & DPT_ST_READY) break;
        delay(2000);
    }
    if (i == 1000) {
        printf("%s: HBA not ready after reset (hba status:%02x)\n", name, rd(sc, DPT_STATUS));
        return -1;
    }
    // While it starts up the board shows "DPT" in registers 1-3; it is given 30 s.
    for (int tries = 0;; ++tries) {
        uint8_t st = rd(sc, DPT_STATUS);
        if ((st == 0x50 || st == 0x51 || st == 0x59) && wait_status(sc, DPT_ST_BUSY, 0, 2000) == 0) break;
        // Registers that do not show "DPT" end the wait at once, without using up the 30 s.
        if (tries >= STARTUP_TRIES || rd(sc, 1) != 'D' || rd(sc, 2) != 'P' || rd(sc, 3) != 'T') {
            printf("%s: HBA not ready\n", name);
            return -1;
        }
        delay(100);
    }
    wr(sc, DPT_COMMAND, DPT_CMD_READ_CONFIG);
    // Bytes that a short configuration does not supply then read as zero.
    memset(sc->sc_ec, 0, sizeof sc->sc_ec);
    if (wait_status(sc, 0xff, DPT_ST_CFG_DATA, 2000) != 0) {
        printf("%s: cfg data didn't appear (hba status:%02x)\n", name, rd(sc, DPT_STATUS));
        return -1;
    }
    // Reads one 16-bit word and stores its low byte first; a null pointer takes the word from the
    // board and discards it.
    auto word = [&](uint8_t* p) {
        uint16_t w = bus_space_read_2(sc->sc_iot, sc->sc_ioh, DPT_DATA);
        if (p != nullptr) {
            p[0] = static_cast<uint8_t>(w);
            p[1] = static_cast<uint8_t>(w >> 8);
        }
    };
    // The first four bytes are read on their own because the length in them decides how much of
    // the rest is kept.
    word(&sc->sc_ec[0]);
    word(&sc->sc_ec[2]);
    int n = sc->sc_ec[DPT_EC_LEN] < DPT_CONFIG_KEEP - 4 ? sc->sc_ec[DPT_EC_LEN] : DPT_CONFIG_KEEP - 4;
    for (int j = 0; j < n / 2; ++j) word(&sc->sc_ec[4 + 2 * j]);
    // Drains the rest, so that 512 bytes are read in all. With n = 28, 32 bytes are kept and (513
    // - 32) / 2 = 240 words are discarded; with n = 29, n / 2 keeps the same 32 bytes and the
    // rounding still gives 240.
    for (int j = (513 - (n + 4)) / 2; j > 0; --j) word(nullptr);
    // With n below 11 the loop above never reaches byte 14, which gets 7 in place of the zero from
    // the memset.
    if (n + 4 < 15) sc->sc_ec[14] = 7;

    if (rd(sc, DPT_STATUS) & DPT_ST_ERROR) {
        printf("%s: HBA error\n", name);
        return -1;
    }
    if (memcmp(&sc->sc_ec[DPT_EC_SIG], "EATA", 4) != 0) {
        printf("%s: EATA signature mismatch\n", name);
        return -1;
    }
    if ((sc->sc_ec[DPT_EC_FLAGS] & DPT_EC_HBAVALID) == 0) {
        printf("%s: ec_hba field invalid\n", name);
        return -1;
    }
    if ((sc->sc_ec[DPT_EC_FLAGS] & DPT_EC_DMASUP) == 0) {
        printf("%s: DMA not supported\n", name);
        return -1;
    }
    return 0;
}

// Needs the record from a successful dpt_readcfg. Returns 0, or -1 with the reason printed in
// nearly every case; sc_ready stays false until the board and adapter are set up.
int dpt_init(dpt_softc* sc, const char* intrstr) {
    const char* name = sc->sc_dv.dev_name;
    sc->sc_ready = false;
    // The depth is stored high byte first: 0x00, 0x40 means 64. The number of blocks is the
    // smaller of this and DPT_MAX_CCBS.
    int depth = sc->sc_ec[DPT_EC_QUEUE] << 8 | sc->sc_ec[DPT_EC_QUEUE + 1];
    sc->sc_nccbs = depth < DPT_MAX_CCBS ? depth : DPT_MAX_CCBS;
    sc->sc_free_ccb = nullptr;

    bus_dma_tag* t = sc->sc_dmat;
    // One area holds the blocks, then the status packet, then the scratch buffer. It is allocated
    // and mapped as a single segment, so each bus address below is the segment's start plus an
    // offset.
    uint32_t size = static_cast<uint32_t>(sc->sc_nccbs) * sizeof(dpt_ccb) + sizeof(eata_sp) + DPT_SCRATCH_SIZE;
    sc->sc_dmamapsize = size;
    bus_dma_segment seg;
    int rseg, rv;
    void* area;
    if ((rv = t->dmamem_alloc(t, size, 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate CCBs, rv = %d\n", name, rv);
        return -1;
    }
    if ((rv = t->dmamem_map(t, &seg, rseg, size, &area, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map CCBs, rv = %d\n", name, rv);
        return -1;
    }
    if ((rv = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap)) != 0) {
        printf("%s: unable to create CCB DMA map, rv = %d\n", name, rv);
        return -1;
    }
    if ((rv = t->dmamap_load(t, sc->sc_dmamap, area, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load CCB DMA map, rv = %d\n", name, rv);
        return -1;
    }
    uint32_t pa = sc->sc_dmamap->dm_segs[0].ds_addr;
    sc->sc_ccbs = static_cast<dpt_ccb*>(area);
    sc->sc_stpoff = static_cast<uint32_t>(sc->sc_nccbs) * sizeof(dpt_ccb);
    sc->sc_stp = reinterpret_cast<eata_sp*>(static_cast<uint8_t*>(area) + sc->sc_stpoff);
    sc->sc_stppa = pa + sc->sc_stpoff;
    sc->sc_scroff = sc->sc_stpoff + sizeof(eata_sp);
    sc->sc_scr = static_cast<uint8_t*>(area) + sc->sc_scroff;
    sc->sc_scrpa = pa + sc->sc_scroff;
    // Marks the packet empty before any command is sent, so dpt_intr_work can tell whether the
    // board has written one.
    sc->sc_stp->sp_ccbid = DPT_SP_NONE;

    memset(sc->sc_ccbs, 0, static_cast<size_t>(sc->sc_nccbs) * sizeof(dpt_ccb));
    int made = 0;
    for (; made < sc->sc_nccbs; ++made) {
        dpt_ccb* ccb = &sc->sc_ccbs[made];
        if ((rv = t->dmamap_create(t, DPT_MAX_XFER, DPT_SG_SIZE, DPT_MAX_XFER, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                   &ccb->ccb_dmamap_xfer)) != 0) {
            printf("%s: can't create ccb dmamap (%d)\n", name, rv);
            break;
        }
        ccb->ccb_id = made;
        ccb->ccb_ccbpa = pa + static_cast<uint32_t>(made) * sizeof(dpt_ccb);
        ccb->ccb_next = sc->sc_free_ccb;
        sc->sc_free_ccb = ccb;
    }
    if (made == 0) {
        printf("%s: unable to create CCBs\n", name);
        return -1;
    }
    if (made != sc->sc_nccbs) {
        printf("%s: %d/%d CCBs created!\n", name, made, sc->sc_nccbs);
        // Lowered to the blocks that have a map, because dpt_intr_work checks returned ids against
        // it and the adapter's openings are taken from it. The packet's offset was fixed earlier
        // and does not move.
        sc->sc_nccbs = made;
    }
    // One hook serves all boards, since dpt_shutdown goes through the driver's devices itself.
    if (!shutdown_registered) {
        shutdownhook_establish(dpt_shutdown, nullptr);
        shutdown_registered = true;
    }

    if (hba_inquire(sc) != 0) return -1;
    const uint8_t* inq = sc->sc_scr;
    // The model is joined from two pieces of up to 7 characters, so with the terminating zero it
    // takes at most 15 of the 16 bytes.
    char vendor[9], model[16];
    copy_word(vendor, inq + 8, 8);
    copy_word(model, inq + 16, 7);
    size_t ml = strlen(model);
    copy_word(model + ml, inq + 23, 7);
    printf("%s %s (%s)\n", vendor, dpt_board_name(inq), model);
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);

    // The board may state up to eight channels; three fit the records.
    int maxchannel = sc->sc_ec[DPT_EC_MAXCHANTARG] >> 5;
    // The top three bits hold the highest channel and the low five the highest target: 0x2f gives
    // channel 1 and target 15, so two channels of 16 targets.
    sc->sc_nchannels = maxchannel + 1 < DPT_MAX_CHANNELS ? maxchannel + 1 : DPT_MAX_CHANNELS;
    printf("%s: %d queued commands, %d channel(s), adapter on ID(s)", name, sc->sc_nccbs, sc->sc_nchannels);
    for (int i = 0; i < sc->sc_nchannels; ++i) {
        // The adapter IDs are stored in reverse, with channel 0 in the last of the four bytes.
        sc->sc_hbaid[i] = sc->sc_ec[DPT_EC_HBA + 3 - i];
        printf(" %d", sc->sc_hbaid[i]);
    }
    printf("\n");

    {
        spl_guard s(IPL_BIO);
        if (dpt_cmd(sc, nullptr, DPT_CMD_IMMEDIATE, DPT_IMM_INIT) != 0) {
            printf("%s: dpt_cmd failed\n", name);
            return -1;
        }
    }

    scsipi_adapter* adapt = &sc->sc_adapt;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dv;
    adapt->nchannels = sc->sc_nchannels;
    // With as many openings as blocks, the SCSI layer should not send a request that finds the
    // free list empty.
    adapt->openings = sc->sc_nccbs;
    adapt->max_periph = sc->sc_nccbs;
    adapt->request = dpt_scsipi_request;
    adapt->minphys = dpt_minphys;
    // Set before the channels attach, because commands issued while attaching need dpt_intr to
    // claim their interrupts.
    sc->sc_ready = true;
    for (int i = 0; i < sc->sc_nchannels; ++i) {
        scsipi_channel* chan = &sc->sc_chans[i];
        memset(chan, 0, sizeof *chan);
        chan->bustype = &scsi_bustype;
        chan->adapter = adapt;
        chan->channel = i;
        chan->ntargets = (sc->sc_ec[DPT_EC_MAXCHANTARG] & 0x1f) + 1;
        chan->nluns = sc->sc_ec[DPT_EC_MAXLUN] + 1;
        chan->id = sc->sc_hbaid[i];
        chan->flags = 0;
        (void)config_found(&sc->sc_dv, chan, scsiprint);
    }
    return 0;
}

// Waits up to 20000 * 50 us, one second, for the board to accept a command. On -1 nothing has been
// written and the block is not marked posted, so the caller still owns it. Without a block, the
// address is written as zero.
int dpt_cmd(dpt_softc* sc, dpt_ccb* ccb, int eatacmd, int icmd) {
    spl_assert(IPL_BIO);
    int i = 0;
    for (; i < 20000; ++i) {
        if ((rd(sc, DPT_AUX) & DPT_AUX_BUSY) == 0) break;
        delay(50);
    }
    if (i == 20000) return -1;
    uint32_t pa = ccb != nullptr ? ccb->ccb_ccbpa : 0;
    // The address registers take the low byte first: 0x00012345 is written as 45, 23, 01, 00.
    for (int b = 0; b < 4; ++b) wr(sc, DPT_ADDR + b, static_cast<uint8_t>(pa >> (8 * b)));
    if (eatacmd == DPT_CMD_IMMEDIATE) wr(sc, DPT_IMMED, static_cast<uint8_t>(icmd));
    // Marked before the command register is written, since the board may answer at once and
    // dpt_intr_work refuses a block that is not posted. An immediate command leaves the flag
    // alone.
    if (ccb != nullptr && eatacmd == DPT_CMD_START) ccb->ccb_flg |= DPT_CCB_POSTED;
    wr(sc, DPT_COMMAND, static_cast<uint8_t>(eatacmd));
    return 0;
}

int dpt_intr(void* arg) {
    auto* sc = static_cast<dpt_softc*>(arg);
    if (!sc->sc_ready) return 0;
    return dpt_intr_work(sc);
}

// Called from the interrupt and from pollers. Takes at most INTR_MAX packets per call, so an
// interrupt bit that stays set cannot hold the CPU here. Returns 1 if any packet was handled.
int dpt_intr_work(dpt_softc* sc) {
    spl_assert(IPL_BIO);
    const char* name = sc->sc_dv.dev_name;
    int handled = 0;
    for (int n = 0; n < INTR_MAX && (rd(sc, DPT_AUX) & DPT_AUX_INTR); ++n) {
        sync_sp(sc, BUS_DMASYNC_POSTREAD);
        // An interrupt with an empty packet gets another 50 us; if the bit has gone by then, there
        // is nothing to handle.
        if (sc->sc_stp->sp_ccbid == DPT_SP_NONE) {
            delay(50);
            if ((rd(sc, DPT_AUX) & DPT_AUX_INTR) == 0) return handled;
            printf("%s: no status\n", name);
            sync_sp(sc, BUS_DMASYNC_POSTREAD);
        }
        uint32_t id = sc->sc_stp->sp_ccbid;
        // Only a block the board holds may end, and only once.
        if (id >= static_cast<uint32_t>(sc->sc_nccbs) || (sc->sc_ccbs[id].ccb_flg & DPT_CCB_POSTED) == 0) {
            printf("%s: bogus status (returned CCB id %d)\n", name, static_cast<int>(id));
            sc->sc_stp->sp_ccbid = DPT_SP_NONE;
            sync_sp(sc, BUS_DMASYNC_PREREAD);
            (void)rd(sc, DPT_STATUS);
            handled = 1;
            continue;
        }
        dpt_ccb* ccb = &sc->sc_ccbs[id];
        sync_ccb(sc, ccb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // Both status bytes are copied into the block before the shared packet is marked empty for
        // the next command.
        ccb->ccb_hba_status = sc->sc_stp->sp_hba_status & 0x7f;
        ccb->ccb_scsi_status = sc->sc_stp->sp_scsi_status;
        sc->sc_stp->sp_ccbid = DPT_SP_NONE;
        sync_sp(sc, BUS_DMASYNC_PREREAD);
        // From here the board no longer holds the block, so a second packet with this id is bogus.
        // DPT_CCB_INTR is what dpt_poll_ccb waits for.
        ccb->ccb_flg &= ~DPT_CCB_POSTED;
        ccb->ccb_flg |= DPT_CCB_INTR;
        (void)rd(sc, DPT_STATUS);
        handled = 1;
        if ((ccb->ccb_flg & DPT_CCB_PRIVATE) == 0) dpt_finish_ccb(sc, ccb);
    }
    return handled;
}

// Limits the transfer to DPT_MAX_XFER, the size each block's DMA map was created for, before the
// general physio limit is applied.
void dpt_minphys(buf* bp) {
    if (bp->b_bcount > static_cast<int32_t>(DPT_MAX_XFER)) bp->b_bcount = DPT_MAX_XFER;
    physio_clamp_size(bp);
}

// Builds and posts one command. An asynchronous transfer ends later, from the interrupt or its
// timer; a polled one has ended by the time this returns.
void dpt_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;
    auto* sc = reinterpret_cast<dpt_softc*>(chan->adapter->dev);
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    if (xs->control & XFER_RESET) {
        xs->error = XERR_DRIVER_ERROR;
        scsipi_done(xs);
        return;
    }
    // Checked before a block is taken, so there is nothing to give back, and the copy into cp_cdb
    // below stays within bounds.
    if (scsipi_command_too_long(xs, int(sizeof(dpt_ccb::cp_cdb)))) return;
    dpt_ccb* ccb = alloc_ccb(sc);
    if (ccb == nullptr) {                  // the openings should have prevented this
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    // Clears only the part in front of the scatter list. The block's id, bus address and DMA map
    // were set once by dpt_init and must survive.
    memset(ccb, 0, offsetof(dpt_ccb, ccb_sg));
    ccb->ccb_xs = xs;
    ccb->ccb_timeout = xs->timeout;
    ccb->ccb_flg = 0;
    ccb->ccb_hba_status = ccb->ccb_scsi_status = 0;
    memcpy(ccb->cp_cdb, xs->cmd, static_cast<size_t>(xs->cmd_len));
    // Stored without a byte swap: the board hands the id back as it was given, and dpt_intr_work
    // uses it directly as an index.
    ccb->cp_ccbid = static_cast<uint32_t>(ccb->ccb_id);
    ccb->cp_senselen = DPT_SENSE_SIZE;
    ccb->cp_stataddr = be32(sc->sc_stppa);
    ccb->cp_ctl0 = DPT_CP_C0_AUTO_SENSE;
    if (xs->control & XFER_DATA_IN) ccb->cp_ctl0 |= DPT_CP_C0_DATA_IN;
    if (xs->control & XFER_DATA_OUT) ccb->cp_ctl0 |= DPT_CP_C0_DATA_OUT;
    // A command for the adapter's own ID is marked for the board itself to interpret, as in
    // hba_inquire.
    if (periph->target == chan->id) ccb->cp_ctl0 |= DPT_CP_C0_INTERPRET;
    ccb->cp_ctl1 = 0;
    ccb->cp_ctl2 = 0;
    // Applies to synchronous writes only: a buffer with B_ASYNC or B_READ set does not get the
    // flag, nor does a transfer without a buffer.
    if (xs->bp != nullptr && (xs->bp->b_flags & (B_ASYNC | B_READ)) == 0) ccb->cp_ctl2 |= DPT_CP_C2_NOCACHE;
    // The target takes the low five bits and the channel the bits above: target 3 on channel 1
    // gives 3 | 32 = 35.
    ccb->cp_ctl3 = static_cast<uint8_t>(periph->target | chan->channel << 5);
    ccb->cp_ctl4 = static_cast<uint8_t>(periph->lun | DPT_CP_IDENTIFY);
    ccb->cp_senseaddr = be32(ccb->ccb_ccbpa + static_cast<uint32_t>(offsetof(dpt_ccb, ccb_sense)));
    if (xs->data_len != 0) {
        // load_data has already freed the block and ended the transfer, so neither may be touched
        // again.
        if (load_data(sc, ccb) != 0) return;
    }
    // Must follow load_data, which may have written the scatter list and the data address into the
    // block.
    sync_ccb(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sync_sp(sc, BUS_DMASYNC_PREREAD);
    bool polled = (xs->control & XFER_POLL) != 0;
    // Set before posting, so that an interrupt arriving first leaves the block to the poll below.
    if (polled) ccb->ccb_flg |= DPT_CCB_PRIVATE;
    {
        // Posting and setting the timer share one guard; otherwise the completion could stop the
        // timer and free the block before the timer was set.
        spl_guard s(IPL_BIO);
        if (dpt_cmd(sc, ccb, DPT_CMD_START, 0) != 0) {
            printf("%s: dpt_cmd failed\n", sc->sc_dv.dev_name);
            xs->error = XERR_DRIVER_ERROR;
            if (xs->data_len != 0) unload_data(sc, ccb);
            free_ccb(sc, ccb);
            scsipi_done(xs);
            return;
        }
        // The board gets the transfer's time-out: unanswered, it is aborted, then the board reset.
        if (!polled) callout_reset(&xs->timer, mstohz(ccb->ccb_timeout), dpt_timeout, ccb);
    }
    if (!polled) return;
    // The polled form of the same two stages: after the transfer's own time the command is
    // aborted, and after 2000 ms more the board is reset. The reset leaves a private block
    // unfinished, so dpt_finish_ccb below runs once in each case.
    if (dpt_poll_ccb(sc, ccb)) {
        timeout_ccb(sc, ccb);
        if (dpt_poll_ccb(sc, ccb)) timeout_ccb(sc, ccb);
    }
    dpt_finish_ccb(sc, ccb);
}

// Sends the shutdown command to each board that finished dpt_init, then waits 10 s once for all of
// them.
void dpt_shutdown(void*) {
    printf("shutting down dpt devices...");
    for (int i = 0; i < dpt_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<dpt_softc*>(dpt_cd.cd_devs[i]);
        if (sc == nullptr || !sc->sc_ready) continue;
        spl_guard s(IPL_BIO);
        (void)dpt_cmd(sc, nullptr, DPT_CMD_IMMEDIATE, DPT_IMM_SHUTDOWN);
    }
    delay(10000000);
    printf(" done\n");
}
