// The ahc core's fixed tables, chip access (pause, unpause, reset) and bring-up: the SCB
// storage, the on-chip SCB probe, initialisation of the chip's scratch state, the adapter
// and channel records, and their release by level.
//
// Rules:
// - Bring-up runs during autoconfiguration; the target states are stored at IPL_BIO.
// - Every failure after ahc_alloc is undone by the front end's ahc_free, which releases
//   exactly the levels that were reached.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

constinit const char* const ahc_chip_name_table[13] = {
    "NONE", "aic7770", "aic7850", "aic7855", "aic7859", "aic7860", "aic7870",
    "aic7880", "aic7890/91", "aic7892", "aic7895", "aic7896/97", "aic7899",
};

// Rows run from the fastest rate to the slowest. From 25 upward the third column counts units of 4
// ns: 25 is 100 ns, or 10.0 MHz, and 50 is 200 ns, or 5.0 MHz. The closing row has period 0 and a
// null name, so a walk over the table has to stop there before it prints the name.
constinit const ahc_syncrate ahc_sync_table[15] = {
    {0x42, 0x000, 9, "80.0"},  {0x03, 0x000, 10, "40.0"}, {0x04, 0x000, 11, "33.0"},
    {0x05, 0x100, 12, "20.0"}, {0x06, 0x110, 15, "16.0"}, {0x07, 0x120, 18, "13.4"},
    {0x08, 0x000, 25, "10.0"}, {0x19, 0x010, 31, "8.0"},  {0x1a, 0x020, 37, "6.67"},
    {0x1b, 0x030, 43, "5.7"},  {0x1c, 0x040, 50, "5.0"},  {0x00, 0x050, 56, "4.4"},
    {0x00, 0x060, 62, "4.0"},  {0x00, 0x070, 68, "3.6"},  {0x00, 0x000, 0, nullptr},
};

// The last row must stay last: ahc_phase_lookup hands it out for a phase that none of the first
// seven rows holds.
constinit const ahc_phase_entry ahc_phase_names[8] = {
    {PHASE_DATA_OUT, 0x08, "in Data-out phase"},  {PHASE_DATA_IN, 0x05, "in Data-in phase"},
    {PHASE_COMMAND, 0x08, "in Command phase"},    {PHASE_MSG_OUT, 0x08, "in Message-out phase"},
    {PHASE_STATUS, 0x05, "in Status phase"},      {PHASE_MSG_IN, 0x09, "in Message-in phase"},
    {PHASE_BUSFREE, 0x08, "while idle"},          {0x00, 0x08, "in unknown phase"},
};

constinit const char* const ahc_error_names[8] = {
    "Illegal Host Access", "Illegal Sequencer Address referrenced", "Illegal Opcode in sequencer program",
    "Sequencer Parity Error", "Data-path Parity Error", "Scratch or SCB Memory Parity Error",
    "PCI Error detected", "CIOBUS Parity Error",
};

// Never returns null, so a caller can use the row without a check.
const ahc_phase_entry* ahc_phase_lookup(uint8_t phase) {
    // The bound is 7, not 8, so the fallback row's 0x00 is not compared as if it were a real
    // phase.
    for (int i = 0; i < 7; ++i)
        if (ahc_phase_names[i].phase == phase) return &ahc_phase_names[i];
    return &ahc_phase_names[7];
}

namespace {
constexpr int PAUSE_WAIT_USEC = 1000;      // 1000 x 1 us for the paused bit
constexpr int RESET_WAITS = 1000;          // 1000 x 1 ms for the reset acknowledgement
// Indexed by the top three bits of a SCSI opcode, each entry is the CDB length minus one.
// READ(10), opcode 0x28, is in group 1 and gives 9 for its 10 bytes. Groups 3, 6 and 7 have no
// length here and hold 0.
constexpr uint8_t cdb_sizes[8] = {5, 9, 9, 0, 15, 11, 0, 0};

// Writes the low byte to the lowest register: 0x12345678 goes out as 0x78, 0x56, 0x34, 0x12 to reg
// through reg + 3.
void outl_le(ahc_softc* sc, uint32_t reg, uint32_t v) {
    for (int i = 0; i < 4; ++i) ahc_outb(sc, reg + i, static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

// ---- Pausing.

bool ahc_pause(ahc_softc* sc) {
    // The request takes effect only when the chip reports the bit back, so the loop polls for
    // about 1 ms at most. The value written comes from sc->pause, which ahc_alloc must have
    // computed first.
    ahc_outb(sc, AHC_HCNTRL, sc->pause);
    for (int i = 0; i < PAUSE_WAIT_USEC; ++i) {
        if (ahc_inb(sc, AHC_HCNTRL) & HCNTRL_PAUSE) return true;
        delay(1);
    }
    // A sequencer that never stops is stopped by the chip reset, which also pauses it; its
    // program is lost and the caller treats the chip as reset.
    printf("%s: sequencer did not pause\n", ahc_name(sc));
    (void)ahc_reset(sc);
    return false;
}

// A pending sequencer, SCSI or break interrupt keeps the sequencer paused.
void ahc_unpause(ahc_softc* sc) {
    if ((ahc_inb(sc, AHC_INTSTAT) & (INT_BRKADR | INT_SCSIINT | INT_SEQINT)) == 0) ahc_outb(sc, AHC_HCNTRL, sc->unpause);
}

// ---- Allocation and reset.

int ahc_alloc(ahc_softc* sc, bus_space_handle bsh, bus_space_tag tag, bus_dma_tag* dmat, uint32_t chip,
              uint32_t features, uint32_t flags) {
    // The zero fill matters: maxhscbs of 0 tells ahc_init that the SCB storage is still to be
    // built, and init_level of 0 tells the release code that no DMA memory is held yet.
    auto* sd = static_cast<ahc_scb_data*>(malloc(sizeof(ahc_scb_data), M_DEVBUF, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (sd == nullptr) {
        printf("%s: cannot malloc softc!\n", ahc_name(sc));
        return -1;
    }
    sc->pending_ccbs.init();
    // Tag and handle have to be stored before the HCNTRL read below, because ahc_inb reaches the
    // chip through the softc.
    sc->tag = tag;
    sc->bsh = bsh;
    sc->scb_data = sd;
    sc->parent_dmat = dmat;
    sc->chip = chip;
    sc->features = features;
    sc->flags = flags;
    // The interrupt type bit is carried over from the chip's present setting, so later writes of
    // sc->pause and sc->unpause do not change how the board drives its line. ahc_aic77xx_irq
    // preserves the same bit for this reason.
    sc->unpause = static_cast<uint8_t>(HCNTRL_INTEN | (ahc_inb(sc, AHC_HCNTRL) & HCNTRL_IRQMS));
    if (chip & AHC_PCI) sc->unpause &= ~HCNTRL_IRQMS;   // PCI lines are level-triggered anyway
    sc->pause = sc->unpause | HCNTRL_PAUSE;
    return 0;
}

// Resets the chip, leaves it paused and learns its bus layout from SBLKCTL. A missing
// acknowledgement is only a warning; the one failure returned is -1 for an unsupported layout.
// Whatever program and register settings the chip held have to be loaded again afterwards.
int ahc_reset(ahc_softc* sc) {
    ahc_outb(sc, AHC_HCNTRL, sc->pause | HCNTRL_CHIPRST);
    int wait = 0;
    // Here the reset bit reading back as set is the acknowledgement. The write after the loop
    // takes the bit away again while keeping the sequencer paused.
    for (; wait < RESET_WAITS; ++wait) {
        delay(1000);
        if (ahc_inb(sc, AHC_HCNTRL) & HCNTRL_CHIPRST) break;
    }
    if (wait == RESET_WAITS)
        printf("%s: WARNING - Failed chip reset!  Trying to initialize anyway.\n", ahc_name(sc));
    ahc_outb(sc, AHC_HCNTRL, sc->pause);
    uint8_t sblkctl = ahc_inb(sc, AHC_SBLKCTL) & (SBLKCTL_SELBUSB | SBLKCTL_SELWIDE);
    // On PCI chips the channel B bit does not count as a sign of a twin board, so such a chip
    // comes out as either narrow or wide.
    if (sc->chip & AHC_PCI) sblkctl &= ~SBLKCTL_SELBUSB;
    // The two bits are exclusive: neither means one narrow channel, and both together reach the
    // default case. The features are only ever added, so a repeated reset gives the same result.
    switch (sblkctl) {
    case 0: break;
    case SBLKCTL_SELWIDE: sc->features |= AHC_WIDE; break;
    case SBLKCTL_SELBUSB: sc->features |= AHC_TWIN; break;
    default:
        printf(" Unsupported adapter type.  Ignoring\n");
        return -1;
    }
    return 0;
}

// Slot i is real when it keeps the value written and slot 0 was not overwritten by it.
int ahc_probe_scbs(ahc_softc* sc) {
    int i = 0;
    // On a chip with 16 slots whose pointer wraps, i = 16 lands on slot 0: the value 16 reads back
    // correctly, but slot 0 then holds 16 instead of 0 and the loop ends with the count 16. The
    // probe overwrites the control byte of the slots it visits, so it must not run while commands
    // are active.
    for (; i < AHC_SCB_MAX; ++i) {
        ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(i));
        ahc_outb(sc, AHC_SCB_CONTROL, static_cast<uint8_t>(i));
        if (ahc_inb(sc, AHC_SCB_CONTROL) != i) break;
        ahc_outb(sc, AHC_SCBPTR, 0);
        if (ahc_inb(sc, AHC_SCB_CONTROL) != 0) break;
    }
    return i;
}

// ---- DMA memory.

int ahc_dmamem_create(bus_dma_tag* tag, uint32_t size, int flags, bus_dmamap_t* mapp, void** vaddr,
                      uint32_t* baddr, bus_dma_segment* seg, int* nseg, const char* myname, const char* what) {
    // Allocates, maps, creates and loads in that order, and each failure undoes the earlier steps
    // in reverse. A caller that gets an error therefore has nothing to release and must not raise
    // its level. The limit of one segment makes the memory contiguous on the bus, so the single
    // address in *baddr covers all of it.
    int error = tag->dmamem_alloc(tag, size, 4096, 0, seg, 1, nseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: failed to allocate DMA mem for %s, error = %d\n", myname, what, error);
        return error;
    }
    error = tag->dmamem_map(tag, seg, *nseg, size, vaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error != 0) {
        printf("%s: failed to map DMA mem for %s, error = %d\n", myname, what, error);
        tag->dmamem_free(tag, seg, *nseg);
        return error;
    }
    error = tag->dmamap_create(tag, size, 1, size, 0, BUS_DMA_NOWAIT | flags, mapp);
    if (error != 0) {
        printf("%s: failed to create DMA map for %s, error = %d\n", myname, what, error);
        tag->dmamem_unmap(tag, *vaddr, size);
        tag->dmamem_free(tag, seg, *nseg);
        return error;
    }
    error = tag->dmamap_load(tag, *mapp, *vaddr, size, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: failed to load DMA map for %s, error = %d\n", myname, what, error);
        tag->dmamap_destroy(tag, *mapp);
        tag->dmamem_unmap(tag, *vaddr, size);
        tag->dmamem_free(tag, seg, *nseg);
        return error;
    }
    *baddr = (*mapp)->dm_segs[0].ds_addr;
    return 0;
}

void ahc_dmamem_destroy(bus_dma_tag* tag, uint32_t size, bus_dmamap_t map, void* vaddr, bus_dma_segment* seg,
                        int nseg) {
    // The reverse of ahc_dmamem_create. The size must be the one given there, since the unmapping
    // relies on it.
    tag->dmamap_unload(tag, map);
    tag->dmamap_destroy(tag, map);
    tag->dmamem_unmap(tag, vaddr, size);
    tag->dmamem_free(tag, seg, nseg);
}

// ---- SCB storage.

int ahc_init_scb_data(ahc_softc* sc) {
    // Builds the chip's slot list and the host's SCB memory. Returns 0, 12 when memory runs out,
    // or -1 when the chip has no slot. init_level rises after each finished stage: 1 for the
    // hardware SCBs, 2 for the sense buffers, 3 for the first S/G page and its SCBs.
    ahc_scb_data* sd = sc->scb_data;
    sd->free_scbs = nullptr;
    sd->sg_first = sd->sg_last = nullptr;
    sd->scbarray = static_cast<ahc_scb*>(
        malloc(sizeof(ahc_scb) * AHC_SCB_MAX, M_DEVBUF, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (sd->scbarray == nullptr) return 12;

    sd->maxhscbs = static_cast<uint8_t>(ahc_probe_scbs(sc));
    ahc_outb(sc, AHC_FREE_SCBH, 0);
    // Chains the slots into the chip's free list, starting at slot 0, with tag 0xff for a slot
    // that holds no command. With 16 slots the links run 0 to 1, 1 to 2 and so on; the last one,
    // 15 to 16, points past the end and is replaced by 0xff below.
    for (int i = 0; i < sd->maxhscbs; ++i) {
        ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(i));
        ahc_outb(sc, AHC_SCB_CONTROL, 0);
        ahc_outb(sc, AHC_SCB_NEXT, static_cast<uint8_t>(i + 1));
        ahc_outb(sc, AHC_SCB_TAG, 0xff);
    }
    if (sd->maxhscbs == 0) {
        // Reported by ahc_init: a chip with no slot cannot run a command.
        return -1;
    }
    ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(sd->maxhscbs - 1));
    ahc_outb(sc, AHC_SCB_NEXT, 0xff);
    // Leaves the slot pointer on slot 0, a known place, since every SCB register access goes to
    // the slot it selects.
    ahc_outb(sc, AHC_SCBPTR, 0);
    ahc_outb(sc, AHC_SCB_CONTROL, 0);

    const char* name = ahc_name(sc);
    void* va = nullptr;
    if (ahc_dmamem_create(sc->parent_dmat, sizeof(ahc_hw_scb) * AHC_SCB_MAX, sc->sc_dmaflags, &sd->hscb_map, &va,
                          &sd->hscb_busaddr, &sd->hscb_seg, &sd->hscb_nseg, name, "hardware SCB structures") != 0)
        return 12;
    sd->hscbs = static_cast<ahc_hw_scb*>(va);
    sd->init_level++;
    if (ahc_dmamem_create(sc->parent_dmat, AHC_SENSE_SIZE * AHC_SCB_MAX, sc->sc_dmaflags, &sd->sense_map, &va,
                          &sd->sense_busaddr, &sd->sense_seg, &sd->sense_nseg, name, "sense buffers") != 0)
        return 12;
    sd->sense = static_cast<uint8_t*>(va);
    sd->init_level++;
    // Must come before ahc_scb_grow, which writes the tag and the CDB address into these
    // structures; clearing them later would wipe both.
    memset(sd->hscbs, 0, sizeof(ahc_hw_scb) * AHC_SCB_MAX);

    ahc_scb_grow(sc);
    // ahc_scb_grow returns nothing, so the SCB count is the only sign of whether it worked.
    if (sd->numscbs == 0) {
        printf("%s: ahc_init_scb_data - Unable to allocate initial scbs\n", name);
        return 12;
    }
    sd->init_level++;
    return 0;
}

// Adds one page of S/G lists and as many SCBs as it can serve, up to AHC_SCB_MAX. It does not
// sleep, and it fails silently: the caller has to look at numscbs or the free list.
void ahc_scb_grow(ahc_softc* sc) {
    ahc_scb_data* sd = sc->scb_data;
    if (sd->numscbs >= AHC_SCB_MAX) return;
    auto* pg = static_cast<ahc_sg_page*>(malloc(sizeof(ahc_sg_page), M_DEVBUF, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (pg == nullptr) return;
    void* va = nullptr;
    if (ahc_dmamem_create(sc->parent_dmat, 4096, sc->sc_dmaflags, &pg->map, &va, &pg->busaddr, &pg->seg, &pg->nseg,
                          ahc_name(sc), "SG space") != 0) {
        free(pg, M_DEVBUF);
        return;
    }
    pg->vaddr = static_cast<ahc_dma_seg*>(va);
    // Pages are appended at the tail, and ahc_scb_data_release finds them again by walking from
    // sg_first.
    if (sd->sg_last == nullptr)
        sd->sg_first = pg;
    else
        sd->sg_last->next = pg;
    sd->sg_last = pg;

    bus_dma_tag* t = sc->parent_dmat;
    for (int i = 0; i < AHC_SCBS_PER_SG_PAGE && sd->numscbs < AHC_SCB_MAX; ++i) {
        // The tag is the index into both scbarray and hscbs and stays with the SCB for good, so a
        // tag is enough to find either structure.
        uint8_t tag = sd->numscbs;
        ahc_scb* scb = &sd->scbarray[tag];
        uint32_t off = static_cast<uint32_t>(i) * AHC_NSEG * sizeof(ahc_dma_seg);
        scb->sg_list = pg->vaddr + i * AHC_NSEG;
        // The two addresses differ by one element on purpose in this code: sg_list is the
        // processor's pointer to the first element, sg_list_phys the bus address of the second.
        scb->sg_list_phys = pg->busaddr + off + sizeof(ahc_dma_seg);
        scb->flags = 0;
        // A failure here keeps the SCBs already finished. numscbs is raised only at the end of the
        // loop body, so it counts complete SCBs alone and their tags have no gaps.
        if (t->dmamap_create(t, AHC_MAXXFER, AHC_NSEG, AHC_MAXXFER, 0,
                             sc->sc_dmaflags | BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &scb->dmamap) != 0)
            break;
        scb->hscb = &sd->hscbs[tag];
        scb->hscb->tag = tag;
        scb->hscb->cdb32_busaddr = sd->hscb_busaddr + tag * sizeof(ahc_hw_scb) + offsetof(ahc_hw_scb, cdb32);
        // New SCBs go on the head of the free list, so the highest tag of a fresh page is handed
        // out first if the list is taken from its head.
        scb->free_next = sd->free_scbs;
        sd->free_scbs = scb;
        sd->numscbs++;
    }
}

tmode_tstate* ahc_alloc_tstate(ahc_softc* sc, uint8_t own_id, char channel) {
    // The sixteen slots are shared by both channels, with channel B in the upper half: id 7 is
    // slot 7 on channel A and slot 15 on channel B. Returns null when memory runs out.
    int slot = channel == 'B' ? own_id + 8 : own_id;
    int master_slot = channel == 'B' ? sc->our_id_b + 8 : sc->our_id;
    tmode_tstate* master = sc->enabled_targets[master_slot & 15];
    // A slot may be empty or hold the master, the state for the adapter's own id. Anything else
    // means the id was enabled twice, which ends in a panic.
    if (sc->enabled_targets[slot & 15] != nullptr && sc->enabled_targets[slot & 15] != master)
        panic("%s: ahc_alloc_tstate - Target already allocated", ahc_name(sc));
    auto* ts = static_cast<tmode_tstate*>(malloc(sizeof(tmode_tstate), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (ts == nullptr) return nullptr;
    // The memory is not zeroed by malloc, so both branches must fill it. A copy of the master
    // keeps the user settings but drops the current and goal values, since nothing has been
    // negotiated under the new id.
    if (master != nullptr) {
        memcpy(ts, master, sizeof *ts);
        ts->ultraenb = 0;
        for (ahc_tinfo& ti : ts->transinfo) {
            memset(&ti.current, 0, sizeof ti.current);
            memset(&ti.goal, 0, sizeof ti.goal);
        }
    } else {
        memset(ts, 0, sizeof *ts);
    }
    // The record is complete before its pointer is stored, so interrupt code at IPL_BIO finds
    // either the old entry or a finished new one.
    spl_guard s(IPL_BIO);
    sc->enabled_targets[slot & 15] = ts;
    return ts;
}

// ---- Initialisation.

namespace {
// One channel's bus settings, with the chip addressing that channel.
void channel_setup(ahc_softc* sc, uint8_t own_id, uint32_t scsiconf_reg, uint32_t term_flag, uint32_t reset_flag) {
    ahc_outb(sc, ahc_is_ultra2(sc) ? AHC_SCSIID_ULTRA2 : AHC_SCSIID, own_id);
    uint8_t conf = ahc_inb(sc, scsiconf_reg);
    // Bits 0x38 of the stored configuration pass straight through, and 0x06 is always set. A conf
    // of 0x78 with the termination flag gives 0x38 | 0x01 | 0x06 = 0x3f.
    ahc_outb(sc, AHC_SXFRCTL1, static_cast<uint8_t>((conf & 0x38) | ((sc->flags & term_flag) ? 0x01 : 0) | 0x06));
    ahc_outb(sc, AHC_SIMODE1, 0xa4);
    ahc_outb(sc, AHC_SXFRCTL0, 0x88);
    // The bus reset is only noted in the flags here, not carried out.
    if ((conf & 0x40) && (sc->flags & AHC_INITIATORMODE)) sc->flags |= reset_flag;
}

// Fills the user and goal transfer settings of each target. The target states must already exist,
// because the lookup below is used without a null check; ahc_init allocates them first.
void targets_setup(ahc_softc* sc, uint16_t discenable, uint16_t ultraenb) {
    int max = (sc->features & (AHC_WIDE | AHC_TWIN)) ? 16 : 8;
    for (int i = 0; i < max; ++i) {
        char channel = 'A';
        uint8_t own = sc->our_id;
        int target = i;
        // On a twin board the second eight indexes are channel B's targets: i = 10 is target 2 on
        // B. The scratch registers and the mask, here 0x0400, still go by i.
        if (i > 7 && ahc_is_twin(sc)) {
            channel = 'B';
            own = sc->our_id_b;
            target = i - 8;
        }
        tmode_tstate* ts = sc->enabled_targets[channel == 'B' ? own + 8 : own];
        ahc_tinfo* ti = &ts->transinfo[target];
        // Period, offset and width start at 0, which stands for asynchronous narrow transfers; the
        // branches below only raise them.
        memset(ti, 0, sizeof *ti);
        uint16_t mask = static_cast<uint16_t>(1u << i);
        if (sc->flags & AHC_USEDEFAULTS) {
            if (sc->features & AHC_WIDE) ti->user.width = 1;
            ti->user.period = ahc_sync_table[AHC_SYNCRATE_DT].period;
            ti->user.offset = 0xff;
        } else {
            uint8_t r = ahc_inb(sc, AHC_TARG_SCSIRATE + i);
            if (ahc_is_ultra2(sc)) {
                uint8_t offset;
                if ((r & 0x0f) == 0x0f) {
                    r = ((r & 0x70) || (ultraenb & mask)) ? 0x08 : (r & 0x80);
                    offset = 0x7f;
                } else {
                    offset = ahc_inb(sc, AHC_TARG_OFFSET + i);
                }
                uint8_t period = ahc_sync_period_of_rate(
                    sc, r, (sc->features & AHC_DT) ? AHC_SYNCRATE_DT : AHC_SYNCRATE_ULTRA2);
                // The offset only separates synchronous from asynchronous here. With 0 both period
                // and offset stay 0, and any other value is recorded as 0xff, not as the number
                // read.
                ti->user.period = offset == 0 ? 0 : period;
                if (offset != 0) ti->user.offset = 0xff;
            } else if (r & 0x0f) {
                ti->user.period =
                    ahc_sync_period_of_rate(sc, r, (ultraenb & mask) ? AHC_SYNCRATE_ULTRA : AHC_SYNCRATE_FAST);
                // A rate that yields no period leaves the offset at 0 too, so the target stays
                // asynchronous.
                if (ti->user.period != 0) ti->user.offset = 0xff;
            }
            if ((sc->features & AHC_WIDE) && (r & 0x80)) ti->user.width = 1;
        }
        // The goal starts as the user settings while the current values remain 0, so the two
        // differ until a negotiation has taken place.
        ti->goal = ti->user;
        ts->ultraenb = ultraenb;
        ts->discenable = discenable;
        ts->tagenable = 0;
        ts->tagdisable = 0;
    }
}
}  // namespace

// Brings the chip from reset to a loaded sequencer program. Shared memory and SCBs come first,
// then the target states, the channel registers, the scratch state and the program. Returns 0, 12
// when DMA or SCB memory runs out, or -1 for the other failures. Nothing is undone here: the
// levels record what ahc_free has to release.
int ahc_init(ahc_softc* sc) {
    const char* name = ahc_name(sc);
    if (sc->flags & AHC_USEDEFAULTS) sc->our_id = sc->our_id_b = 7;
    sc->flags |= AHC_INITIATORMODE;

    void* va = nullptr;
    if (ahc_dmamem_create(sc->parent_dmat, AHC_SHARED_SIZE, sc->sc_dmaflags, &sc->shared_data_dmamap, &va,
                          &sc->shared_data_busaddr, &sc->shared_data_seg, &sc->shared_data_nseg, name,
                          "shared data") != 0)
        return 12;
    sc->shared_data_size = AHC_SHARED_SIZE;
    // Set as soon as the shared memory exists, so that a failure in the steps below still gets it
    // released.
    sc->init_level = 1;
    sc->qoutfifo = static_cast<uint8_t*>(va);
    if (sc->scb_data->maxhscbs == 0) {
        int error = ahc_init_scb_data(sc);
        if (error < 0) {
            printf("%s: No SCB space found\n", name);
            return -1;
        }
        if (error != 0) return 12;
    }
    // The one shared block is cut into 256-byte parts: qoutfifo at 0, qinfifo at 256 and
    // untagged_scbs at 512. qoutfifo is also the base address ahc_free passes back, so it must not
    // be moved.
    sc->qinfifo = sc->qoutfifo + 256;
    sc->untagged_scbs = sc->qoutfifo + 512;
    // 0xff is the same value that marks a chip slot without a command, so both tables start out
    // empty.
    memset(sc->untagged_scbs, 0xff, 256);
    memset(sc->qoutfifo, 0xff, 256);
    bus_dma_tag* t = sc->parent_dmat;
    t->dmamap_sync(t, sc->shared_data_dmamap, 0, AHC_SHARED_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    if (ahc_alloc_tstate(sc, sc->our_id, 'A') == nullptr ||
        (ahc_is_twin(sc) && ahc_alloc_tstate(sc, sc->our_id_b, 'B') == nullptr)) {
        printf("%s: unable to allocate tmode_tstate.  Failing attach\n", name);
        return -1;
    }

    if (ahc_is_twin(sc))
        printf("Twin Channel, A SCSI Id=%d, B SCSI Id=%d, primary %c, ", sc->our_id, sc->our_id_b,
               (sc->flags & AHC_CHANNEL_B_PRIMARY) ? 'B' : 'A');
    else
        printf("%sChannel %c, SCSI Id=%d, ", (sc->features & AHC_WIDE) ? "Wide " : "Single ", sc->channel, sc->our_id);
    ahc_outb(sc, AHC_SEQ_FLAGS, 0);
    uint8_t maxhscbs = sc->scb_data->maxhscbs;
    // With fewer slots on the chip than SCBs in memory, SCBs have to be paged in and out of the
    // slots. ahc_attach reads this flag to decide how many commands it may offer.
    if (maxhscbs < AHC_SCB_MAX) {
        sc->flags |= AHC_PAGESCBS;
        printf("%d/%d SCBs\n", maxhscbs, AHC_SCB_MAX);
    } else {
        sc->flags &= ~AHC_PAGESCBS;
        printf("%d SCBs\n", maxhscbs);
    }

    if (ahc_is_twin(sc)) {                 // the chip addresses channel B after a reset
        channel_setup(sc, sc->our_id_b, AHC_SCSICONF + 1, AHC_TERM_ENB_B, AHC_RESET_BUS_B);
        // Channel B is done first because the chip already addresses it. Switching back to A here
        // matters for everything after, as the same register addresses then reach channel A.
        ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) & ~SBLKCTL_SELBUSB);
    }
    channel_setup(sc, sc->our_id, AHC_SCSICONF, AHC_TERM_ENB_A, AHC_RESET_BUS_A);

    uint16_t discenable, ultraenb;
    if (sc->flags & AHC_USEDEFAULTS) {
        printf("%s: Host Adapter Bios disabled.  Using default SCSI device parameters\n", name);
        sc->flags |= AHC_EXTENDED_TRANS_A | AHC_EXTENDED_TRANS_B | AHC_TERM_ENB_A | AHC_TERM_ENB_B;
        discenable = 0xffff;
        ultraenb = (sc->features & AHC_ULTRA) ? 0xffff : 0;
    } else {
        // The stored word has a bit set for each target that must not disconnect, low byte first,
        // so it is inverted. A stored 0x0004 becomes 0xfffb: every target but 2 may disconnect.
        discenable = static_cast<uint16_t>(~(ahc_inb(sc, AHC_DISC_DSB + 1) << 8 | ahc_inb(sc, AHC_DISC_DSB)));
        ultraenb = (sc->features & (AHC_ULTRA | AHC_ULTRA2))
                       ? static_cast<uint16_t>(ahc_inb(sc, AHC_ULTRA_ENB + 1) << 8 | ahc_inb(sc, AHC_ULTRA_ENB))
                       : 0;
    }
    // Has to run before the CDB sizes are written below, since they replace the first eight
    // per-target rate bytes it reads.
    targets_setup(sc, discenable, ultraenb);
    sc->user_discenable = discenable;
    sc->user_tagenable = 0xffff;

    outl_le(sc, AHC_HSCB_ADDR, sc->scb_data->hscb_busaddr);
    outl_le(sc, AHC_SHARED_DATA_ADDR, sc->shared_data_busaddr);
    outl_le(sc, AHC_QOUTFIFO_END, sc->shared_data_busaddr + AHC_SHARED_SIZE);
    for (int i = 0; i < 8; ++i) ahc_outb(sc, AHC_TARG_SCSIRATE + i, cdb_sizes[i]);
    // The host's queue indexes and the chip's positions below must start at the same value, or the
    // two sides would disagree on which entries are new.
    sc->qinfifonext = 0;
    sc->qoutfifonext = 0;
    for (uint32_t r : {uint32_t(AHC_KERNEL_QINPOS), uint32_t(AHC_QINPOS), uint32_t(AHC_QOUTPOS), uint32_t(AHC_TARGET_MSG_REQUEST),
                       uint32_t(AHC_TARGET_MSG_REQUEST + 1)})
        ahc_outb(sc, r, 0);
    if (sc->features & AHC_QUEUE_REGS) {
        ahc_outb(sc, AHC_QOFF_CTLSTA, 6);
        ahc_outb(sc, AHC_SDSCB_QOFF, 0);
        ahc_outb(sc, AHC_SNSCB_QOFF, 0);
        ahc_outb(sc, AHC_HNSCB_QOFF, 0);
    }
    // 0xff ends a slot list, as in the free list built by ahc_init_scb_data, so the waiting and
    // disconnected lists start empty.
    ahc_outb(sc, AHC_WAITING_SCBH, 0xff);
    ahc_outb(sc, AHC_DISCONNECTED_SCBH, 0xff);
    ahc_outb(sc, AHC_MSG_OUT, MSGOUT_NOOP);
    ahc_outb(sc, AHC_SCSISEQ_TEMPLATE, static_cast<uint8_t>(0x4a | ((sc->flags & AHC_INITIATORMODE) ? 0x10 : 0)));

    if (ahc_loadseq(sc) != 0) {
        printf("%s: no sequencer program available\n", name);
        return -1;
    }
    // Registered last, so a bring-up that failed earlier leaves no hook pointing at its softc.
    shutdownhook_establish(ahc_shutdown, sc);
    return 0;
}

int ahc_attach(ahc_softc* sc) {
    scsipi_adapter* a = &sc->sc_adapter;
    a->dev = &sc->sc_dev;
    a->nchannels = ahc_is_twin(sc) ? 2 : 1;
    uint8_t maxhscbs = sc->scb_data->maxhscbs;
    // With paging the limit on commands is the number of SCBs in memory; without it, the number of
    // slots on the chip.
    if (sc->flags & AHC_PAGESCBS) {
        a->openings = AHC_SCB_MAX;
        a->max_periph = 16;
    } else {
        a->openings = maxhscbs;
        a->max_periph = maxhscbs > 15 ? 16 : 4;
    }
    a->request = ahc_action;
    a->minphys = ahc_minphys;
    a->ioctl = ahc_scsipi_ioctl;

    scsipi_channel* ca = &sc->sc_channel;
    ca->adapter = a;
    ca->bustype = &scsi_bustype;
    ca->channel = 0;
    ca->ntargets = (sc->features & AHC_WIDE) ? 16 : 8;
    ca->nluns = 8;
    ca->id = sc->our_id;
    if (ahc_is_twin(sc)) {
        // The copy is taken after channel A's record is complete, so only the id and the channel
        // number need changing.
        sc->sc_channel_b = *ca;
        sc->sc_channel_b.id = sc->our_id_b;
        sc->sc_channel_b.channel = 1;
    }
    // The primary channel is attached first, which puts its devices ahead of the other channel's
    // in the order of discovery.
    if (ahc_is_twin(sc) && (sc->flags & AHC_CHANNEL_B_PRIMARY)) {
        sc->sc_child = config_found(&sc->sc_dev, &sc->sc_channel_b, scsiprint);
        sc->sc_child = config_found(&sc->sc_dev, &sc->sc_channel, scsiprint);
    } else {
        sc->sc_child = config_found(&sc->sc_dev, &sc->sc_channel, scsiprint);
        if (ahc_is_twin(sc)) sc->sc_child = config_found(&sc->sc_dev, &sc->sc_channel_b, scsiprint);
    }
    return 1;
}

// ---- Release.

void ahc_scb_data_release(ahc_softc* sc) {
    // Releases the stages from the highest level reached downward. The DMA maps go before the
    // array that holds their pointers, and each S/G page's link is read before the page is freed.
    ahc_scb_data* sd = sc->scb_data;
    bus_dma_tag* t = sc->parent_dmat;
    if (sd->init_level >= 3) {
        for (int i = 0; i < sd->numscbs; ++i)
            if (sd->scbarray[i].dmamap != nullptr) t->dmamap_destroy(t, sd->scbarray[i].dmamap);
        while (ahc_sg_page* pg = sd->sg_first) {
            sd->sg_first = pg->next;
            ahc_dmamem_destroy(t, 4096, pg->map, pg->vaddr, &pg->seg, pg->nseg);
            free(pg, M_DEVBUF);
        }
        sd->sg_last = nullptr;
    }
    if (sd->init_level >= 2)
        ahc_dmamem_destroy(t, AHC_SENSE_SIZE * AHC_SCB_MAX, sd->sense_map, sd->sense, &sd->sense_seg, sd->sense_nseg);
    if (sd->init_level >= 1)
        ahc_dmamem_destroy(t, sizeof(ahc_hw_scb) * AHC_SCB_MAX, sd->hscb_map, sd->hscbs, &sd->hscb_seg,
                           sd->hscb_nseg);
    sd->init_level = 0;
    // The array is allocated before level 1 is reached, so its pointer, not the level, decides
    // whether it is freed.
    if (sd->scbarray != nullptr) free(sd->scbarray, M_DEVBUF);
    sd->scbarray = nullptr;
}

// Works from any point of the bring-up after ahc_alloc. Pointers and levels are cleared as they
// are released, so a second call finds nothing left to free.
void ahc_free(ahc_softc* sc) {
    if (sc->scb_data != nullptr) {
        ahc_scb_data_release(sc);
        free(sc->scb_data, M_DEVBUF);
        sc->scb_data = nullptr;
    }
    if (sc->init_level == 1) {
        ahc_dmamem_destroy(sc->parent_dmat, AHC_SHARED_SIZE, sc->shared_data_dmamap, sc->qoutfifo,
                           &sc->shared_data_seg, sc->shared_data_nseg);
        sc->init_level = 0;
    }
    for (tmode_tstate*& ts : sc->enabled_targets) {
        tmode_tstate* t = ts;
        if (t == nullptr) continue;
        // Several slots may share one state. Clearing all of them, including the current one,
        // before the free keeps the outer loop from freeing it twice.
        for (tmode_tstate*& other : sc->enabled_targets)
            if (other == t) other = nullptr;
        free(t, M_DEVBUF);
    }
    if (sc->bus_data != nullptr) free(sc->bus_data, M_DEVBUF);
    sc->bus_data = nullptr;
}

// Resets the chip at shutdown but carries SXFRCTL1, which holds the termination setting, across
// the reset for each channel. The chip is paused first so that its registers can be read.
void ahc_shutdown(void* arg) {
    auto* sc = static_cast<ahc_softc*>(arg);
    (void)ahc_pause(sc);
    uint8_t sxfrctl1_b = 0;
    if (ahc_is_twin(sc)) {
        // SXFRCTL1 exists once per channel behind one address, so channel B has to be selected to
        // read its copy, then A again for the read below.
        ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) | SBLKCTL_SELBUSB);
        sxfrctl1_b = ahc_inb(sc, AHC_SXFRCTL1);
        ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) & ~SBLKCTL_SELBUSB);
    }
    uint8_t sxfrctl1_a = ahc_inb(sc, AHC_SXFRCTL1);
    (void)ahc_reset(sc);
    // The reset may leave the other channel selected, so channel B is chosen explicitly for its
    // write and deselected before A's value is restored.
    if (ahc_is_twin(sc)) {
        ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) | SBLKCTL_SELBUSB);
        ahc_outb(sc, AHC_SXFRCTL1, sxfrctl1_b);
        ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) & ~SBLKCTL_SELBUSB);
    }
    ahc_outb(sc, AHC_SXFRCTL1, sxfrctl1_a);
    ahc_outb(sc, AHC_SCSISEQ, 0);
    ahc_outb(sc, AHC_SXFRCTL0, 0);
    ahc_outb(sc, AHC_BUSSPD, 0);
    for (uint32_t r = AHC_TARG_SCSIRATE; r <= 0x5e; ++r) ahc_outb(sc, r, 0);
}

int ahc_detach(ahc_softc* sc, int flags) {
    int rv = 0;
    if (sc->sc_child != nullptr) rv = config_detach(sc->sc_child, flags);
    ahc_free(sc);
    return rv;
}

// Action 0 is refused with 45, action 1 is passed on to the child, or succeeds when there is none,
// and other actions are accepted without effect. The guard holds IPL_BIO until the return.
int ahc_activate(ahc_softc* sc, int action) {
    spl_guard s(IPL_BIO);
    switch (action) {
    case 0: return 45;
    case 1: return sc->sc_child != nullptr ? config_deactivate(sc->sc_child) : 0;
    default: return 0;
    }
}
