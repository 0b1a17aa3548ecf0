// The siop driver's PCI front end; see siop_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed mapping or interrupt leaves the device
//   unattached with nothing undone.
// - The reset hook runs inside the core's chip reset, at attach or IPL_BIO.
#include "dev/storage/siop_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/storage/siopreg.h"

// Recognises a Symbios chip by vendor, product and revision, then prepares its softc for the
// bus-independent core. Match and attach share one table lookup, so a chip that matched finds the
// same row again when it attaches. Attach copies that row's limits into the softc, maps registers,
// on-board RAM and interrupt in that order, and hands over to siop_attach only if the registers
// and interrupt succeeded. The reset hook later reads the copied feature word and burst limit back
// from the softc to program the chip's bus registers.
constinit const cfattach siop_pci_ca = {
    .ca_devsize = sizeof(siop_pci_softc),
    .ca_match = siop_pci_match,
    .ca_attach = siop_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// The top byte of the feature word holds the PCI bus options: 0x1B is RL, RM, CLSE and WRIE
// without BOF, while 0x05 is RL and BOF. Row order does not affect the lookup, but the null-name
// row must stay last because it stops the scan.
constinit const siop_pci_product siop_pci_products[] = {
    {0x0001, 0, "Symbios Logic 53c810 (fast scsi)", 0x01008000, 4, 8, 3, 250, 0},
    {0x0001, 0x10, "Symbios Logic 53c810a (fast scsi)", 0x0500A000, 4, 8, 3, 250, 0},
    {0x0004, 0, "Symbios Logic 53c815 (fast scsi)", 0x05000000, 4, 8, 3, 250, 0},
    {0x0002, 0, "Symbios Logic 53c820 (fast wide scsi)", 0x01008001, 4, 8, 3, 250, 0},
    {0x0003, 0, "Symbios Logic 53c825 (fast wide scsi)", 0x05000001, 4, 8, 3, 250, 0},
    {0x0003, 0x10, "Symbios Logic 53c825a (fast wide scsi)", 0x1B01F001, 7, 8, 3, 250, 4096},
    {0x0006, 0, "Symbios Logic 53c860 (ultra scsi)", 0x1B00A002, 4, 8, 5, 125, 0},
    {0x000F, 0, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1B01F003, 7, 16, 5, 125, 4096},
    {0x000F, 2, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1B01F403, 7, 16, 5, 125, 4096},
    {0x008F, 0, "Symbios Logic 53c875j (ultra-wide scsi)", 0x1B01F403, 7, 16, 5, 125, 4096},
    {0x000D, 0, "Symbios Logic 53c885 (ultra-wide scsi)", 0x1B01F403, 7, 16, 5, 125, 4096},
    {0x000C, 0, "Symbios Logic 53c895 (ultra2-wide scsi)", 0x1B01F805, 7, 31, 7, 62, 4096},
    {0x000B, 0, "Symbios Logic 53c896 (ultra2-wide scsi)", 0x1B01FA05, 7, 31, 7, 62, 8192},
    {0x0012, 0, "Symbios Logic 53c895a (ultra2-wide scsi)", 0x1B01FA05, 7, 31, 7, 62, 8192},
    {0x0020, 0, "Symbios Logic 53c1010-33 rev 0 (ultra3-wide scsi)", 0x1B0BF609, 7, 31, 0, 62, 8192},
    {0x0020, 1, "Symbios Logic 53c1010-33 (ultra3-wide scsi)", 0x1B0FF609, 7, 62, 0, 62, 8192},
    {0x0021, 0, "Symbios Logic 53c1010-66 (ultra3-wide scsi)", 0x1B07F609, 7, 62, 0, 62, 8192},
    {0x000A, 0, "Symbios Logic 53c1510d (ultra2-wide scsi)", 0x1B01F805, 7, 31, 7, 62, 4096},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0},
};

namespace {
constexpr uint32_t PCI_VENDOR_SYMBIOS = 0x1000;
constexpr int SIOP_PCI_IOBA = 0x10, SIOP_PCI_MMBA = 0x14, SIOP_PCI_RAM32 = 0x18, SIOP_PCI_RAM64 = 0x1c;

bool is_memory(int type) { return type == PCI_MAPREG_MEM_TYPE_32BIT || type == PCI_MAPREG_MEM_TYPE_64BIT; }
}  // namespace

// Among the rows of the product, the one with the highest minimum revision the chip meets.
const siop_pci_product* siop_pci_lookup(uint32_t id, int revision) {
    if (pci_vendor(id) != PCI_VENDOR_SYMBIOS) return nullptr;
    const siop_pci_product* best = nullptr;
    for (const siop_pci_product* p = siop_pci_products; p->name != nullptr; ++p) {
        if (p->product != pci_product(id) || p->min_rev > revision) continue;
        // Revision 3 of product 0x000F passes both the min_rev 0 and min_rev 2 rows and gets the
        // second; revision 1 gets the first. On equal minimums the earlier row stays.
        if (best == nullptr || p->min_rev > best->min_rev) best = p;
    }
    return best;
}

int siop_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    // The revision is taken from the class word, not from the ID word.
    return siop_pci_lookup(pa->pa_id, static_cast<int>(pci_revision(pa->pa_class))) != nullptr ? 1 : 0;
}

void siop_pci_attach(device*, device* self, void* aux) {
    // The cast needs the generic device to sit at the very start of the softc, so siop must remain
    // the first member of siop_pci_softc.
    auto* psc = reinterpret_cast<siop_pci_softc*>(self);
    if (siop_pci_common_attach(psc, &psc->siop, static_cast<pci_attach_args*>(aux), siop_intr) == 0) return;
    siop_attach(&psc->siop);
}

int siop_pci_common_attach(siop_pci_softc* psc, siop_softc* sc, pci_attach_args* pa, int (*intr)(void*)) {
    const char* name = sc->sc_dev.dev_name;
    pci_chipset_tag pc = pa->pa_pc;
    const siop_pci_product* pp = siop_pci_lookup(pa->pa_id, static_cast<int>(pci_revision(pa->pa_class)));
    if (pp == nullptr) {
        printf("sym: broken match/attach!!\n");
        return 0;
    }
    psc->psc_pp = pp;
    // This is a private copy, so SF_RAM can be cleared below for one device without touching the
    // shared constant row.
    sc->chip_features = pp->features;
    sc->max_burst = pp->max_burst;
    sc->max_offset = pp->max_offset;
    sc->clock_divisor = pp->clock_divisor;
    // Tenths of a nanosecond: 250 is 25 ns, a 40 MHz clock, and 125 is 12.5 ns, or 80 MHz.
    sc->clock_tenths_ns = pp->clock_period;
    sc->script_mem_size = pp->ram_size;
    // Must be set before siop_attach, since the core's chip reset calls it.
    sc->reset_hook = siop_pci_reset;
    printf(": %s\n", pp->name);
    psc->psc_pc = pc;
    psc->psc_tag = pa->pa_tag;
    sc->sc_dmat = pa->pa_dmat;
    // The chip fetches its program and tables itself: it must master the bus.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    // Memory space when the chip offers it, else I/O space.
    int memtype = pci_bar_type(pc, pa->pa_tag, SIOP_PCI_MMBA);
    bus_space_tag memt = 0, iot = 0;
    bus_space_handle memh = 0, ioh = 0;
    bus_addr_t memaddr = 0, ioaddr = 0;
    bus_size_t memsize = 0, iosize = 0;
    // The type test comes first, so a register that does not describe memory space is never mapped
    // as memory.
    bool mem_ok = is_memory(memtype) && pci_bar_map(pa, SIOP_PCI_MMBA, memtype, 0, &memt, &memh, &memaddr, &memsize) == 0;
    // Tried even when the memory mapping worked; success is a zero return, as above.
    bool io_ok = pci_bar_map(pa, SIOP_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, &ioaddr, &iosize) == 0;
    if (mem_ok) {
        if (io_ok) i386_memio_unmap(iot, ioh, iosize);   // the I/O window goes unused
        sc->sc_rt = memt;
        sc->sc_rh = memh;
        sc->sc_rs = memsize;
        psc->psc_regs_addr = memaddr;
    } else if (io_ok) {
        sc->sc_rt = iot;
        sc->sc_rh = ioh;
        sc->sc_rs = iosize;
        psc->psc_regs_addr = ioaddr;
    } else {
        printf("%s: unable to map device registers\n", name);
        return 0;
    }

    if (sc->chip_features & SF_RAM) {
        // A 64-bit register BAR at 0x14 also occupies 0x18, which pushes the RAM BAR to 0x1c;
        // otherwise it is at 0x18.
        int ramreg = memtype == PCI_MAPREG_MEM_TYPE_64BIT ? SIOP_PCI_RAM64 : SIOP_PCI_RAM32;
        // With memory-mapped registers the RAM BAR is taken to have the same width. With I/O
        // registers memtype says nothing about it, so its own type is read.
        int ramtype = is_memory(memtype) ? memtype : pci_bar_type(pc, pa->pa_tag, ramreg);
        bus_addr_t ramaddr = 0;
        bus_size_t ramsize = 0;
        if (is_memory(ramtype) &&
            pci_bar_map(pa, ramreg, ramtype, 0, &sc->sc_ramt, &sc->sc_ramh, &ramaddr, &ramsize) == 0) {
            sc->script_bus_addr = ramaddr;
            printf("%s: using on-board RAM\n", name);
        } else {
            printf("%s: can't map on-board RAM\n", name);
            // Losing the RAM is not fatal: attach goes on, and later tests of the flag see a chip
            // without it.
            sc->chip_features &= ~SF_RAM;
        }
    }

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return 0;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    // The handler receives the softc, so this comes after the register window has been stored
    // there.
    psc->psc_ih = pci_intr_establish(pc, ih, IPL_BIO, intr, sc);
    if (psc->psc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return 0;
    }
    // The interrupt description may be null, so it is checked before being printed here and in the
    // failure message.
    printf("%s: interrupting at %s\n", name, intrstr != nullptr ? intrstr : "unknown interrupt");
    return 1;
}

// The last step of every chip reset: the PCI bus options and the burst length.
void siop_pci_reset(siop_softc* sc) {
    bus_space_tag t = sc->sc_rt;
    bus_space_handle h = sc->sc_rh;
    // DMODE is gathered in this local and written once at the end, after the burst bits are known.
    // The option bits are only added, so an option the chip lacks keeps whatever state was read.
    uint8_t dmode = bus_space_read_1(t, h, SIOP_DMODE);
    if (sc->chip_features & SF_PCI_RL) dmode |= 0x08;
    if (sc->chip_features & SF_PCI_RM) dmode |= 0x04;
    if (sc->chip_features & SF_PCI_BOF) dmode |= 0x02;
    if (sc->chip_features & SF_PCI_CLSE) bus_space_write_1(t, h, SIOP_DCNTL, bus_space_read_1(t, h, SIOP_DCNTL) | 0x80);
    if (sc->chip_features & SF_PCI_WRIE) bus_space_write_1(t, h, SIOP_CTEST3, bus_space_read_1(t, h, SIOP_CTEST3) | 0x01);
    uint8_t ctest4 = bus_space_read_1(t, h, SIOP_CTEST4);
    // Zero means no bursts, and must be split off before the subtraction below, which would wrap
    // it to 0xffffffff. DMODE's burst bits then stay as read.
    if (sc->max_burst == 0) {
        bus_space_write_1(t, h, SIOP_CTEST4, ctest4 | CTEST4_BDIS);
    } else {
        bus_space_write_1(t, h, SIOP_CTEST4, ctest4 & ~CTEST4_BDIS);
        uint32_t b = static_cast<uint32_t>(sc->max_burst - 1);
        // The low two bits of the burst code go in DMODE's top two bits: a max_burst of 4 gives b
        // = 3 and sets 0xc0.
        dmode = static_cast<uint8_t>((dmode & ~0xc0) | (b & 3) << 6);
        uint8_t ctest5 = bus_space_read_1(t, h, SIOP_CTEST5);
        bus_space_write_1(t, h, SIOP_CTEST5, static_cast<uint8_t>((ctest5 & ~0x40) | (b & 0x40)));
    }
    bus_space_write_1(t, h, SIOP_DMODE, dmode);
}
