// The Mylex memory-mailbox controllers on PCI: identification, the register window, the
// firmware handshake and bring-up; see mlyvar.h.
#include "dev/storage/mly/mlyvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "bus/pci/pcivar.h"
#include "core/hooks.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "sys/errno.h"

// Recognises the supported boards and takes one from reset to attached SCSI channels. mly_attach
// maps the registers, establishes the interrupt, allocates DMA memory, waits for the firmware, and
// then issues its first commands by polling with interrupts masked. It uses a small CCB pool to
// ask the controller for its limits, rebuilds the pool to that size and switches to the memory
// mailbox. After the channels are configured, interrupts are enabled and the unit is marked
// online. Failures after the interrupt is established go through one path that releases whatever
// has been allocated so far.
constinit const cfattach mly_ca = {
    .ca_devsize = sizeof(mly_softc),
    .ca_match = mly_match,
    .ca_attach = mly_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// Boards that present themselves with this PCI class are declined even if their ids match.
constexpr uint32_t PCI_CLASS_I2O = 0x0e;
constexpr int PCI_SUBSYS_REG = 0x2c;
constexpr int HANDSHAKE_POLLS = 3000;      // 100 ms apart: 300 s

// All four ids have to match: three models share device 0x0050 and differ just in the subsystem
// product. The fifth column selects the register layout in MLY_REGS.
constexpr mly_ident idents[] = {
    {0x1069, 0xba56, 0x1069, 0x0040, 1, "eXtremeRAID 2000"},
    {0x1069, 0xba56, 0x1069, 0x0030, 1, "eXtremeRAID 3000"},
    {0x1069, 0x0050, 0x1069, 0x0050, 0, "AcceleRAID 352"},
    {0x1069, 0x0050, 0x1069, 0x0052, 0, "AcceleRAID 170"},
    {0x1069, 0x0050, 0x1069, 0x0054, 0, "AcceleRAID 160"},
};

// One hook serves all units, as mly_shutdown walks the whole device list.
bool shutdown_hooked = false;

// Gets zeroed, page-aligned memory in a single segment, so one bus address plus an offset reaches
// any part of it. Each failing step undoes the earlier ones in reverse order, and *kva is written
// just on success, which lets the release functions use a null pointer to mean not allocated.
int dmamem_alloc(mly_softc* sc, uint32_t size, bus_dmamap_t* map, uint8_t** kva, bus_addr_t* busaddr,
                 bus_dma_segment* seg) {
    bus_dma_tag* t = sc->mly_dmat;
    int rseg, rv;
    void* va;
    if ((rv = t->dmamem_alloc(t, size, 4096, 0, seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: dmamem_alloc = %d\n", mly_name(sc), rv);
        return rv;
    }
    if ((rv = t->dmamem_map(t, seg, rseg, size, &va, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: dmamem_map = %d\n", mly_name(sc), rv);
        t->dmamem_free(t, seg, rseg);
        return rv;
    }
    if ((rv = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, map)) != 0) {
        printf("%s: dmamap_create = %d\n", mly_name(sc), rv);
        t->dmamem_unmap(t, va, size);
        t->dmamem_free(t, seg, rseg);
        return rv;
    }
    if ((rv = t->dmamap_load(t, *map, va, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: dmamap_load = %d\n", mly_name(sc), rv);
        t->dmamap_destroy(t, *map);
        t->dmamem_unmap(t, va, size);
        t->dmamem_free(t, seg, rseg);
        return rv;
    }
    // The mailbox rings depend on this: a zero first word is what marks an entry as empty.
    memset(va, 0, size);
    *kva = static_cast<uint8_t*>(va);
    *busaddr = (*map)->dm_segs[0].ds_addr;
    return 0;
}

// The size must be the one given to dmamem_alloc; the segment count is 1 because that is all
// dmamem_alloc accepts.
void dmamem_free(mly_softc* sc, uint32_t size, bus_dmamap_t map, uint8_t* kva, bus_dma_segment* seg) {
    bus_dma_tag* t = sc->mly_dmat;
    t->dmamap_unload(t, map);
    t->dmamap_destroy(t, map);
    t->dmamem_unmap(t, kva, size);
    t->dmamem_free(t, seg, 1);
}

// Brings the controller's firmware up: 0, or 6 after a fatal report or 300 s of waiting.
int fwhandshake(mly_softc* sc) {
    // Acknowledges any status left over in the hardware mailbox, then gives the controller 1 ms
    // before its state is read.
    mly_wr1(sc, sc->mly_reg.idbr, MLY_HM_STSACK);
    delay(1000);
    // Firmware that is already up returns here without printing anything.
    if ((mly_idbr(sc) & MLY_INIT_IN_PROGRESS) == 0) return 0;
    printf("%s: controller initialisation started\n", mly_name(sc));
    bool spinup = false;
    for (int n = 0; n < HANDSHAKE_POLLS; ++n) {
        if ((mly_idbr(sc) & MLY_INIT_IN_PROGRESS) == 0) return 0;
        uint8_t es = mly_error_status(sc);
        // The flag is set while there is no message, so a clear bit means the remaining bits hold
        // a code.
        if ((es & MLY_MSG_EMPTY) == 0) {
            uint8_t code = es & static_cast<uint8_t>(~MLY_MSG_EMPTY);
            (void)mly_rd1(sc, sc->mly_reg.cmd_mailbox);
            (void)mly_rd1(sc, sc->mly_reg.cmd_mailbox + 1);
            switch (code) {
            case MLY_MSG_SPINUP:
                // Reported once, since the controller can repeat this code over many polls.
                if (!spinup) printf("%s: drive spinup in progress\n", mly_name(sc));
                spinup = true;
                break;
            case MLY_MSG_RACE_RECOVERY_FAIL:
                printf("%s: mirror race recovery failed - \n", mly_name(sc));
                printf("%s: one or more drives offline\n", mly_name(sc));
                break;
            case MLY_MSG_RACE_IN_PROGRESS: printf("%s: mirror race recovery in progress\n", mly_name(sc)); break;
            case MLY_MSG_RACE_ON_CRITICAL: printf("%s: mirror race recovery on critical drive\n", mly_name(sc)); break;
            // The one code that ends the wait early; the others are reported and polling goes on.
            case MLY_MSG_PARITY_ERROR: printf("%s: FATAL MEMORY PARITY ERROR\n", mly_name(sc)); return ENXIO;
            default: printf("%s: unknown initialisation code 0x%x\n", mly_name(sc), code); break;
            }
        }
        delay(100000);
    }
    printf("%s: controller initialisation timed out\n", mly_name(sc));
    return ENXIO;
}

// Takes down the CCB pool. The DMA maps are found through the free list, so this relies on the
// CCBs having been returned to it. Pointers are cleared, so a second call does nothing.
void release_ccbs(mly_softc* sc) {
    bus_dma_tag* t = sc->mly_dmat;
    while (mly_ccb* mc = sc->mly_ccb_free) {
        sc->mly_ccb_free = mc->mc_link;
        t->dmamap_destroy(t, mc->mc_datamap);
    }
    if (sc->mly_ccbs != nullptr) free(sc->mly_ccbs, M_DEVBUF);
    sc->mly_ccbs = nullptr;
    // The size is worked out again from mly_ncmds, which therefore must not change between
    // alloc_ccbs and this call.
    if (sc->mly_pkt != nullptr)
        dmamem_free(sc, static_cast<uint32_t>(sc->mly_ncmds) * MLY_PACKET_SIZE, sc->mly_pkt_dmamap, sc->mly_pkt,
                    &sc->mly_pkt_seg);
    sc->mly_pkt = nullptr;
}

// Builds the packet memory, the CCB array and a data map for each CCB. Any previous pool must be
// released first, as its pointers are overwritten. On failure nothing of the new pool remains.
int alloc_ccbs(mly_softc* sc) {
    int n = MLY_BOOT_CCBS;
    // The first call has no controller info and uses the boot count. The second takes the
    // controller's own limit, held between 1 and MLY_MAX_CCBS, so a reported 0 still gives one
    // CCB.
    if (sc->mly_controllerinfo != nullptr) {
        n = mly_le16(sc->mly_controllerinfo + MLY_CI_MAX_COMMANDS);
        if (n > MLY_MAX_CCBS) n = MLY_MAX_CCBS;
        if (n < 1) n = 1;
    }
    sc->mly_ncmds = n;
    int rv = dmamem_alloc(sc, static_cast<uint32_t>(n) * MLY_PACKET_SIZE, &sc->mly_pkt_dmamap, &sc->mly_pkt,
                          &sc->mly_pkt_busaddr, &sc->mly_pkt_seg);
    if (rv != 0) return rv;
    sc->mly_ccbs = static_cast<mly_ccb*>(malloc(sizeof(mly_ccb) * static_cast<uint32_t>(n), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->mly_ccbs == nullptr) {
        release_ccbs(sc);
        return ENOMEM;
    }
    bus_dma_tag* t = sc->mly_dmat;
    for (int i = 0; i < n; ++i) {
        mly_ccb* mc = &sc->mly_ccbs[i];
        // Index 0 becomes slot 1 and index 2 becomes slot 3, whose packet starts at 2 *
        // MLY_PACKET_SIZE. Slot 0 stays unused, because an all-zero status word means an empty
        // ring entry.
        mc->mc_slot = static_cast<uint16_t>(i + 1);
        mc->mc_packet = sc->mly_pkt + i * MLY_PACKET_SIZE;
        mc->mc_packetphys = sc->mly_pkt_busaddr + static_cast<uint32_t>(i * MLY_PACKET_SIZE);
        // Created up front for the largest transfer, so mly_ccb_map has no map to allocate when
        // I/O is under way.
        if ((rv = t->dmamap_create(t, MLY_MAX_XFER, MLY_MAX_SEGS, MLY_MAX_XFER, 0, BUS_DMA_NOWAIT, &mc->mc_datamap)) !=
            0) {
            // CCBs finished so far are already on the free list, which is where release_ccbs looks
            // for their maps.
            release_ccbs(sc);
            return rv;
        }
        mc->mc_flags = 0;
        // Fills in the sense address and limit and pushes the CCB on the list. The list is a
        // stack, so the highest slot is handed out first.
        mly_ccb_free(sc, mc);
    }
    return 0;
}

// Fetches two blocks that stay with the softc: the controller info sizes the CCB pool and channel
// count, the other supplies the SCSI id. If the second request fails, the first block is left for
// release_all.
int get_controllerinfo(mly_softc* sc) {
    uint8_t pkt[MLY_PACKET_SIZE] = {};
    pkt[MLY_PKT_SUBOP] = MLY_REQ_CTRL_INFO;
    void* data = nullptr;
    int rv = mly_ioctl(sc, pkt, &data, MLY_CTRL_INFO_SIZE, nullptr, nullptr);
    if (rv != 0) return rv;
    sc->mly_controllerinfo = static_cast<uint8_t*>(data);
    memset(pkt, 0, sizeof pkt);
    pkt[MLY_PKT_SUBOP] = MLY_REQ_OWN_DEVICE;
    // mly_ioctl reads a null *data as a request to allocate and receive; the old pointer would
    // turn this into a transfer to the controller.
    data = nullptr;
    rv = mly_ioctl(sc, pkt, &data, MLY_OWN_DEVICE_SIZE, nullptr, nullptr);
    if (rv != 0) return rv;
    sc->mly_controllerparam = static_cast<uint8_t*>(data);
    return 0;
}

// Tells the controller where the memory mailboxes are. This command still travels through the
// hardware mailbox.
int enable_mmbox(mly_softc* sc) {
    uint8_t pkt[MLY_PACKET_SIZE] = {};
    pkt[MLY_PKT_SUBOP] = MLY_REQ_SET_MMBOX;
    pkt[4] = 4;
    pkt[5] = 4;
    pkt[22] = 1;
    // Bus addresses, not kernel ones: the health area, the command ring at the start of the block,
    // and the status ring, all within one allocation.
    mly_put64(pkt + 24, sc->mly_mmbox_busaddr + MLY_MMBOX_HEALTH_OFF);
    mly_put64(pkt + 32, sc->mly_mmbox_busaddr);
    mly_put64(pkt + 40, sc->mly_mmbox_busaddr + MLY_MMBOX_STATUS_OFF);
    int rv = mly_ioctl(sc, pkt, nullptr, 0, nullptr, nullptr);
    // From here on mly_ccb_submit uses the ring, so the flag is set only once the controller has
    // accepted the addresses.
    if (rv == 0) sc->mly_state |= MLY_SC_MMBOX;
    return rv;
}

// Can be called at any stage of bring-up: each part is skipped if its pointer is null and cleared
// once freed.
void release_all(mly_softc* sc) {
    release_ccbs(sc);
    if (sc->mly_controllerinfo != nullptr) free(sc->mly_controllerinfo, M_DEVBUF);
    if (sc->mly_controllerparam != nullptr) free(sc->mly_controllerparam, M_DEVBUF);
    sc->mly_controllerinfo = sc->mly_controllerparam = nullptr;
    if (sc->mly_mmbox != nullptr)
        dmamem_free(sc, MLY_MMBOX_SIZE, sc->mly_mmbox_dmamap, sc->mly_mmbox, &sc->mly_mmbox_seg);
    sc->mly_mmbox = nullptr;
    if (sc->mly_sg != nullptr) dmamem_free(sc, MLY_SGAREA_SIZE, sc->mly_sg_dmamap, sc->mly_sg, &sc->mly_sg_seg);
    sc->mly_sg = nullptr;
}
}  // namespace

// Returns an entry of the static table, or null for a board not listed there.
const mly_ident* mly_find_ident(const pci_attach_args* pa) {
    if (pci_class(pa->pa_class) == PCI_CLASS_I2O) return nullptr;
    // The low half is the subsystem vendor and the high half its product: 0x00521069 gives 0x1069
    // and 0x0052, which with device 0x0050 is the AcceleRAID 170.
    uint32_t subsys = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_REG);
    for (const mly_ident& m : idents)
        if (pci_vendor(pa->pa_id) == m.vendor && pci_product(pa->pa_id) == m.product &&
            (subsys & 0xffff) == m.subvendor && subsys >> 16 == m.subproduct)
            return &m;
    return nullptr;
}

int mly_match(device*, cfdata*, void* aux) {
    return mly_find_ident(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

// Runs after mly_match has accepted the board, so the ident lookup is expected to succeed. There
// is no return value: a failed attach prints its reason and leaves the unit without MLY_SC_ONLINE,
// which keeps mly_intr and mly_shutdown away from it.
void mly_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<mly_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const mly_ident* ident = mly_find_ident(pa);
    sc->mly_dmat = pa->pa_dmat;
    sc->mly_hwif = ident->hwif;
    printf(": Mylex %s\n", ident->desc);

    // The first I/O and the first memory BAR with an address; memory is preferred.
    bus_space_tag memt = 0, iot = 0;
    bus_space_handle memh = 0, ioh = 0;
    bus_size_t memsize = 0, iosize = 0;
    bool have_mem = false, have_io = false;
    for (int reg = 0x10; reg <= 0x14; reg += 4) {
        uint32_t bar = pci_conf_read(pa->pa_pc, pa->pa_tag, reg);
        bool io = (bar & 1) != 0;
        // The low bits are type flags, two for I/O and four for memory, and are masked off first:
        // 0xe001 is I/O at 0xe000, while a bare 0x1 has no address and is skipped.
        if ((io ? bar & ~3u : bar & ~0xfu) == 0) continue;
        if (io && !have_io)
            have_io = pci_bar_map(pa, reg, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosize) == 0;
        else if (!io && !have_mem)
            have_mem = pci_bar_map(pa, reg, PCI_MAPREG_TYPE_MEM, 0, &memt, &memh, nullptr, &memsize) == 0;
    }
    if (have_mem) {
        sc->mly_iot = memt;
        sc->mly_ioh = memh;
    } else if (have_io) {
        sc->mly_iot = iot;
        sc->mly_ioh = ioh;
    } else {
        printf("%s: can't map i/o or memory space\n", mly_name(sc));
        return;
    }

    // The controller fetches packets and writes its results by DMA, so bus mastering must be on
    // before the first command.
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: can't map interrupt\n", mly_name(sc));
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    // Established before mly_reg and the lists are set up; mly_intr returns 0 without touching
    // them until the unit is online.
    sc->mly_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, mly_intr, sc);
    if (sc->mly_ih == nullptr) {
        printf("%s: can't establish interrupt", mly_name(sc));
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", mly_name(sc), intrstr);
    sc->mly_reg = MLY_REGS[sc->mly_hwif];

    auto fail = [&]() {
        release_all(sc);
        pci_intr_disestablish(pa->pa_pc, sc->mly_ih);
        sc->mly_ih = nullptr;
    };
    if (dmamem_alloc(sc, MLY_SGAREA_SIZE, &sc->mly_sg_dmamap, &sc->mly_sg, &sc->mly_sg_busaddr, &sc->mly_sg_seg) != 0) {
        printf("%s: unable to allocate S/G maps\n", mly_name(sc));
        return fail();
    }
    if (dmamem_alloc(sc, MLY_MMBOX_SIZE, &sc->mly_mmbox_dmamap, &sc->mly_mmbox, &sc->mly_mmbox_busaddr,
                     &sc->mly_mmbox_seg) != 0) {
        printf("%s: unable to allocate mailboxes\n", mly_name(sc));
        return fail();
    }
    sc->mly_ccb_free = nullptr;
    sc->mly_ccb_ready = nullptr;
    // An empty queue has its tail at the head pointer, which is what mly_start stores through for
    // the first CCB.
    sc->mly_ccb_ready_tail = &sc->mly_ccb_ready;
    // Masked for the whole of bring-up; mly_ccb_poll collects the completions itself.
    mly_wr1(sc, sc->mly_reg.interrupt_mask, MLY_INTMASK_ALL);

    if (fwhandshake(sc) != 0) {
        printf("%s: unable to bring controller online\n", mly_name(sc));
        return fail();
    }
    // This small pool is there just to ask the controller how many commands it accepts.
    if (alloc_ccbs(sc) != 0) {
        printf("%s: unable to allocate CCBs\n", mly_name(sc));
        return fail();
    }
    if (get_controllerinfo(sc) != 0) {
        printf("%s: unable to retrieve controller info\n", mly_name(sc));
        return fail();
    }
    // The old pool must go before mly_ncmds changes, and the polled commands have finished with it
    // by now.
    release_ccbs(sc);
    if (alloc_ccbs(sc) != 0) {
        printf("%s: unable to allocate CCBs\n", mly_name(sc));
        return fail();
    }
    if (mly_get_eventstatus(sc) != 0) {
        printf("%s: unable to retrieve event status\n", mly_name(sc));
        return fail();
    }
    if (enable_mmbox(sc) != 0) {
        printf("%s: unable to enable memory mailbox\n", mly_name(sc));
        return fail();
    }

    const uint8_t* ci = sc->mly_controllerinfo;
    int phys = ci[MLY_CI_PHYS_CHANNELS];
    printf("%s: %d physical channel%s, firmware %d.%02d-%d-%02d (%02d%02d%02d%02d), %dMB RAM\n", mly_name(sc), phys,
           phys > 1 ? "s" : "", ci[MLY_CI_FW_MAJOR], ci[MLY_CI_FW_MINOR], ci[MLY_CI_FW_TURN], ci[MLY_CI_FW_BUILD],
           ci[MLY_CI_FW_CENTURY], ci[MLY_CI_FW_YEAR], ci[MLY_CI_FW_MONTH], ci[MLY_CI_FW_DAY],
           mly_le16(ci + MLY_CI_MEMORY_MB));
    // Stays false if the hook could not be established, so the next unit to attach tries again.
    if (!shutdown_hooked) shutdown_hooked = shutdownhook_establish(mly_shutdown, nullptr) != nullptr;

    memset(sc->mly_table, 0, sizeof sc->mly_table);
    int nchan = phys + ci[MLY_CI_VIRT_CHANNELS];
    // Keeps the loop below within MLY_MAX_CHANNELS entries of mly_chans when the controller
    // reports more.
    if (nchan > MLY_MAX_CHANNELS) {
        printf("%s: %d channels reported, using %d\n", mly_name(sc), nchan, MLY_MAX_CHANNELS);
        nchan = MLY_MAX_CHANNELS;
    }
    sc->mly_nchans = nchan;
    scsipi_adapter* adapt = &sc->mly_adapt;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = self;
    adapt->nchannels = nchan;
    // Four CCBs stay for the driver's own requests, but every channel gets an opening.
    int openings = sc->mly_ncmds - 4 > 1 ? sc->mly_ncmds - 4 : 1;
    adapt->openings = openings;
    adapt->max_periph = openings;
    adapt->request = mly_scsipi_request;
    adapt->minphys = mly_minphys;
    adapt->ioctl = mly_scsipi_ioctl;
    for (int i = 0; i < nchan; ++i) {
        scsipi_channel* chan = &sc->mly_chans[i];
        memset(chan, 0, sizeof *chan);
        chan->bustype = &scsi_bustype;
        chan->adapter = adapt;
        chan->channel = i;
        chan->ntargets = MLY_MAX_TARGETS;
        chan->nluns = 1;
        // The controller's own id on the bus, read from the block get_controllerinfo saved.
        chan->id = sc->mly_controllerparam[MLY_OWN_SCSI_ID];
        chan->flags = CF_NO_SETTLE;
        (void)config_found(self, chan, scsiprint);
    }
    mly_wr1(sc, sc->mly_reg.interrupt_mask, MLY_INTMASK_ENABLE);
    // Thread creation waits until the kernel is able to start threads, which during
    // autoconfiguration it may not be.
    kthread_create_deferred(mly_thread_create, sc);
    // Opens the unit to mly_intr and to the shutdown flush, so it comes after everything they use
    // is in place.
    sc->mly_state |= MLY_SC_ONLINE;
}

