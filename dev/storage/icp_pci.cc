// The PCI front end of the ICP-Vortex and Intel Storage RAID controllers: the board class,
// the DPMEM window, the class-5 start-up dialogue and the class-5 register routines.
//
// Classes 3 and 4 have no known register protocol: they are reported and released.
#include "arch/i386/clock.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/icpvar.h"

// Recognises the boards by their PCI ids, maps their windows and brings class 5 up for the
// controller core. Attachment runs in a fixed order: map the windows, hold the start-up dialogue,
// install the register hooks, establish the interrupt, run icp_init, and only then unmask the
// board's interrupt. A failure after the DPMEM window is mapped goes through one release routine
// that undoes what was taken so far. Once attached, the core drives the board through the hooks,
// which work on the DPMEM window held in the softc.
constinit const cfattach icp_pci_ca = {
    .ca_devsize = sizeof(icp_softc),
    .ca_match = icp_pci_match,
    .ca_attach = icp_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t VENDOR_VORTEX = 0x1119, VENDOR_INTEL = 0x8086;
constexpr uint32_t PCI_CLASS_I2O = 0x0e;
constexpr int BAR_DPMEM = 0x10, BAR_DPMEM_PCINEW = 0x18, BAR_MMIO_PCINEW = 0x10, BAR_IO_PCINEW = 0x14;
constexpr int STARTUP_POLLS = 1000000;     // 1 us apart

uint8_t dp_read1(icp_softc* sc, int off) { return bus_space_read_1(sc->icp_dpmemt, sc->icp_dpmemh, off); }
uint16_t dp_read2(icp_softc* sc, int off) { return bus_space_read_2(sc->icp_dpmemt, sc->icp_dpmemh, off); }
uint32_t dp_read4(icp_softc* sc, int off) { return bus_space_read_4(sc->icp_dpmemt, sc->icp_dpmemh, off); }
void dp_write1(icp_softc* sc, int off, uint8_t v) { bus_space_write_1(sc->icp_dpmemt, sc->icp_dpmemh, off, v); }
void dp_write2(icp_softc* sc, int off, uint16_t v) { bus_space_write_2(sc->icp_dpmemt, sc->icp_dpmemh, off, v); }
void dp_write4(icp_softc* sc, int off, uint32_t v) { bus_space_write_4(sc->icp_dpmemt, sc->icp_dpmemh, off, v); }

void icp_pci_class5_copy_cmd(icp_softc* sc, icp_ccb* ic) {
    // The queue entry takes 0x230, the distance of ICP_MPR_COMMAND (0x1230) from the start of the
    // area at 0x1000, not the window offset itself.
    dp_write2(sc, ICP_MPR_COMM_QUEUE, ICP_MPR_COMMAND_OFFSET);
    dp_write2(sc, ICP_MPR_COMM_SERVICE, static_cast<uint16_t>(ic->ic_service));
    // Copies whole 32-bit words, so ic_cmdlen must be a multiple of 4 or the tail is dropped. A
    // raw command with two list entries is 68 + 16 = 84 bytes, hence 21 words.
    for (int i = 0; i < ic->ic_cmdlen / 4; ++i) dp_write4(sc, ICP_MPR_COMMAND + 4 * i, icp_get4(ic->ic_cmd + 4 * i));
}

// Idents are the block index + 2, so 124 blocks use 2 to 125. They fit in seven bits, which leaves
// bit 7 free as the flag tested in icp_pci_class5_intr.
uint8_t icp_pci_class5_get_status(icp_softc* sc) { return dp_read1(sc, ICP_MPR_EDOOR); }

void icp_pci_class5_intr(icp_softc* sc, icp_intr_ctx* ctx) {
    // Bit 7 says that a status word is waiting. An istatus of 0x85 becomes ident 5 with its status
    // read from the window; a plain 0x05 is ident 5 with ICP_S_OK and no status read.
    if (ctx->istatus & 0x80) {
        ctx->istatus &= 0x7f;
        ctx->cmd_status = dp_read2(sc, ICP_MPR_STATUS);
    } else {
        ctx->cmd_status = ICP_S_OK;
    }
    ctx->service = dp_read2(sc, ICP_MPR_SERVICE);
    ctx->info = dp_read4(sc, ICP_MPR_INFO);
    ctx->info2 = dp_read4(sc, ICP_MPR_INFO2);
    // Acknowledge only after the status, service and information words have been read: these
    // writes tell the controller that the completion has been consumed.
    dp_write1(sc, ICP_MPR_EDOOR, 0xff);
    dp_write1(sc, ICP_MPR_EVENT_DONE, 0);
}

// Rings the controller's doorbell, so the command must already be in the window. The block
// argument is there only to fit the hook's signature.
void icp_pci_class5_release_event(icp_softc* sc, icp_ccb*) { dp_write1(sc, ICP_MPR_LDOOR, 1); }
void icp_pci_class5_set_sema0(icp_softc* sc) { dp_write1(sc, ICP_MPR_SEMA0, 1); }
// Nonzero while bit 0, set by icp_pci_class5_set_sema0, still stands. The driver does not clear
// it; that is how the controller shows it has taken the command.
int icp_pci_class5_test_busy(icp_softc* sc) { return dp_read1(sc, ICP_MPR_SEMA0) & 1; }

// Filled by position, so the order must follow icp_hooks. copy_cmd and release_event have the same
// type, and swapping them would compile without complaint.
constexpr icp_hooks class5_hooks = {
    icp_pci_class5_copy_cmd,     icp_pci_class5_get_status, icp_pci_class5_intr,
    icp_pci_class5_release_event, icp_pci_class5_set_sema0, icp_pci_class5_test_busy,
};

// Waits up to a second for the controller to write `cmd` back as the start-up status.
bool startup_done(icp_softc* sc, uint8_t cmd) {
    delay(20);
    for (int n = STARTUP_POLLS; n > 0; --n) {
        if (dp_read1(sc, ICP_MPR_S_STATUS) == cmd) return true;
        delay(1);
    }
    return false;
}

// The class-5 de-initialise and initialise dialogue: whether it went through.
bool class5_startup(icp_softc* sc) {
    // Reading a pattern back proves that the window really reaches the board before anything else
    // relies on it.
    dp_write4(sc, ICP_MPR_IC, ICP_MPR_TEST_PATTERN);
    if (dp_read4(sc, ICP_MPR_IC) != ICP_MPR_TEST_PATTERN) {
        printf("cannot access DPMEM at 0x%lx (shadowed?)\n", static_cast<unsigned long>(sc->icp_dpmembase));
        return false;
    }
    // Clears 140 words, 560 or 0x230 bytes, from 0x1000 up to the command area at 0x1230. The test
    // pattern goes with them.
    for (int i = 0; i < ICP_MPR_IC_WORDS; ++i) dp_write4(sc, ICP_MPR_IC + 4 * i, 0);
    // A set bit masks: this holds the board's interrupt off until icp_pci_enable_intr clears the
    // same bit.
    dp_write1(sc, ICP_MPR_EDOOR_EN, dp_read1(sc, ICP_MPR_EDOOR_EN) | ICP_MPR_INTR_MASK);
    dp_write1(sc, ICP_MPR_EDOOR, 0xff);
    dp_write1(sc, ICP_MPR_S_STATUS, 0);
    dp_write1(sc, ICP_MPR_S_CMD_INDEX, 0);

    // The controller is given the bus address of the window, not the kernel's mapping of it.
    dp_write4(sc, ICP_MPR_S_INFO, sc->icp_dpmembase);
    dp_write1(sc, ICP_MPR_S_CMD, ICP_MPR_DEINIT);
    dp_write1(sc, ICP_MPR_LDOOR, 1);
    if (!startup_done(sc, ICP_MPR_DEINIT)) {
        printf("DEINIT failed\n");
        return false;
    }
    // The answer to DEINIT comes back in the same information word, and only its low byte is the
    // protocol version.
    int protocol = dp_read4(sc, ICP_MPR_S_INFO) & 0xff;
    // Zeroed again so that the wait for INIT below starts from a clear status.
    dp_write1(sc, ICP_MPR_S_STATUS, 0);
    if (protocol != 1) {
        printf("unsupported protocol %d\n", protocol);
        return false;
    }

    dp_write4(sc, ICP_MPR_S_INFO, 0);
    dp_write4(sc, ICP_MPR_S_INFO + 4, 0);
    dp_write4(sc, ICP_MPR_S_INFO + 8, 1);
    dp_write4(sc, ICP_MPR_S_INFO + 12, 0);
    dp_write1(sc, ICP_MPR_S_CMD, ICP_MPR_INIT);
    dp_write1(sc, ICP_MPR_LDOOR, 1);
    if (!startup_done(sc, ICP_MPR_INIT)) {
        printf("initialization error\n");
        return false;
    }
    dp_write1(sc, ICP_MPR_S_STATUS, 0);
    return true;
}

void icp_pci_enable_intr(icp_softc* sc) {
    // Only class 5 comes this far.
    dp_write1(sc, ICP_MPR_EDOOR, 0xff);
    dp_write1(sc, ICP_MPR_EDOOR_EN, dp_read1(sc, ICP_MPR_EDOOR_EN) & ~ICP_MPR_INTR_MASK);
}
}  // namespace

// For the Vortex vendor id, products 0 and 1 are class 3, 2 to 0xff class 4 and anything higher
// class 5. Returns -1 for a board that is not ours, which icp_pci_match relies on.
int icp_pci_class(const pci_attach_args* pa) {
    uint32_t vendor = pci_vendor(pa->pa_id), product = pci_product(pa->pa_id);
    if (vendor == VENDOR_VORTEX) {
        if (product == 0x0000 || product == 0x0001) return ICP_PCI;
        if (product <= 0x00ff) return ICP_PCINEW;
        return ICP_MPR;
    }
    if (vendor == VENDOR_INTEL && (product == 0x0600 || product == 0x061f)) return ICP_MPR;
    return -1;
}

int icp_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    // A board presenting itself under this PCI class is refused even when its ids would match.
    if (pci_class(pa->pa_class) == PCI_CLASS_I2O) return 0;
    return icp_pci_class(pa) != -1 ? 1 : 0;
}

void icp_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<icp_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    uint32_t vendor = pci_vendor(pa->pa_id), product = pci_product(pa->pa_id);
    sc->icp_class = icp_pci_class(pa);
    printf(": ");
    // The flag sits above the class bits: product 0x0200 gives 5 | 0x10 = 0x15, and masking with
    // 0x07 yields 5 again.
    if (vendor == VENDOR_VORTEX && product >= 0x0200) sc->icp_class |= ICP_FC;
    int cls = sc->icp_class & ICP_CLASS_MASK;

    bool dpmem = false, mmio = false, io = false;
    // Callable at any stage, because each resource is tested first; icp_ih must therefore start
    // out null in the softc. The interrupt goes before the windows, since its handler reads DPMEM.
    auto release = [&]() {
        if (sc->icp_ih != nullptr) pci_intr_disestablish(pa->pa_pc, sc->icp_ih);
        sc->icp_ih = nullptr;
        if (io) i386_memio_unmap(sc->icp_iot, sc->icp_ioh, sc->icp_iosize);
        if (mmio) i386_memio_unmap(sc->icp_memt, sc->icp_memh, sc->icp_memsize);
        if (dpmem) i386_memio_unmap(sc->icp_dpmemt, sc->icp_dpmemh, sc->icp_dpmemsize);
    };

    int bar = cls == ICP_PCINEW ? BAR_DPMEM_PCINEW : BAR_DPMEM;
    // The second form, for a window placed below 1 MB, is tried only if the plain 32-bit mapping
    // fails. If both fail nothing is held yet, so there is nothing to release.
    if (pci_bar_map(pa, bar, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->icp_dpmemt, &sc->icp_dpmemh,
                    &sc->icp_dpmembase, &sc->icp_dpmemsize) != 0 &&
        pci_bar_map(pa, bar, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT_1M, 0, &sc->icp_dpmemt,
                    &sc->icp_dpmemh, &sc->icp_dpmembase, &sc->icp_dpmemsize) != 0) {
        printf("cannot map DPMEM\n");
        return;
    }
    dpmem = true;
    sc->icp_dmat = pa->pa_dmat;

    if (cls == ICP_PCINEW) {
        if (pci_bar_map(pa, BAR_MMIO_PCINEW, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->icp_memt,
                        &sc->icp_memh, nullptr, &sc->icp_memsize) != 0) {
            printf("cannot map memory mapped I/O ports\n");
            release();
            return;
        }
        mmio = true;
        if (pci_bar_map(pa, BAR_IO_PCINEW, PCI_MAPREG_TYPE_IO, 0, &sc->icp_iot, &sc->icp_ioh, &sc->icp_iobase,
                        &sc->icp_iosize) != 0) {
            printf("cannot map I/O ports\n");
            release();
            return;
        }
        io = true;
    }
    if (cls == ICP_PCI || cls == ICP_PCINEW) {
        // These classes are probed from offset 0 of the window, not from 0x1000 as class 5 is.
        for (int i = 0; i < ICP_MPR_IC_WORDS; ++i) dp_write4(sc, 4 * i, 0);
        if (dp_read1(sc, 0) != 0) {
            printf("cannot write to DPMEM\n");
            release();
            return;
        }
        // Nothing is known of how these boards take commands and report completions.
        printf("unsupported controller class %d\n", cls);
        release();
        return;
    }
    if (!class5_startup(sc)) {
        release();
        return;
    }
    // Set before the handler is established and icp_init runs, so that neither can meet an empty
    // slot.
    sc->icp_ops = class5_hooks;

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("couldn't map interrupt\n");
        release();
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->icp_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, icp_intr, sc);
    if (sc->icp_ih == nullptr) {
        printf("couldn't establish interrupt");
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        release();
        return;
    }
    printf(vendor == VENDOR_INTEL ? "Intel Storage RAID controller\n" : "ICP-Vortex RAID controller\n");
    // On failure the core has already given back what it took, so only the front end's own
    // resources remain to be released.
    if (icp_init(sc, intrstr) != 0) {
        release();
        return;
    }
    // Last, because icp_intr claims nothing until icp_init is done.
    icp_pci_enable_intr(sc);
}
