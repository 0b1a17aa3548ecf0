// The ahc PCI front end; see ahc_pci.h.
//
// Rules:
// - Every failure after ahc_alloc releases the core's resources with ahc_free; once the
//   interrupt is established it is removed first, so no handler is left on a shared line
//   with freed SCB data.
#include "dev/storage/ahc_pci.h"

#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "dev/storage/aic7xxxreg.h"

// Identifies ahc PCI chips and boards by a table and brings them up on the ahc core.
// ahc_pci_lookup serves both match and attach; the row found supplies a set-up routine that gives
// channel, chip code, features and flags. Attach then maps the registers, allocates the core,
// saves what the BIOS left, resets, hooks the interrupt, settles the configuration, probes
// external SCB memory and starts the core. The ahc_pci_busdata hung on the softc gives the memory
// probe and the error interrupt their way to configuration space, so it must be set before either
// runs.
constinit const cfattach ahc_pci_ca = {
    .ca_devsize = sizeof(ahc_softc),
    .ca_match = ahc_pci_match,
    .ca_attach = ahc_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int AHC_PCI_IOBA = 0x10;
constexpr int DEVCONFIG = 0x40;
// Bits of the configuration word at DEVCONFIG. The code here changes them by read, modify and
// write, so the other bits of the word survive.
constexpr uint32_t DEVCONFIG_SCBSIZE32 = 1u << 9, DEVCONFIG_EXTSCBPEN = 1u << 4, DEVCONFIG_EXTSCBTIME = 1u << 5,
                   DEVCONFIG_RAMPSM = 1u << 10, DEVCONFIG_MPORTMODE = 1u << 16, DEVCONFIG_SCBRAMSEL = 1u << 7;
constexpr uint32_t AB_VERBOSE = 0x20000;

void set(char* ch, uint32_t* chip, uint32_t* feat, char c, uint32_t id, uint32_t f) {
    *ch = c;
    *chip = id;
    *feat = f;
}

// Set-up routines: the chip code, its features and the flags it adds; the channel fixed,
// by the function of a two-function chip, or by the slot of a multi-channel board.
template <uint32_t Chip, uint32_t Features, uint32_t Flags = 0>
int setup_fixed(pci_attach_args*, char* c, uint32_t* chip, uint32_t* f, uint32_t* fl) {
    set(c, chip, f, 'A', Chip, Features);
    *fl |= Flags;
    return 0;
}
template <uint32_t Chip, uint32_t Features>
int setup_by_function(pci_attach_args* pa, char* c, uint32_t* chip, uint32_t* f, uint32_t* fl) {
    set(c, chip, f, pa->pa_function == 1 ? 'B' : 'A', Chip, Features);
    *fl |= AHC_NEWEEPROM_FMT;
    return 0;
}
// Multi-channel boards: the channel of each bridge slot the chips sit at, in letter order.
constexpr int slots_3940[] = {4, 5};
constexpr int slots_398x[] = {4, 8, 12};
// The position in the list gives the letter: slot 5 of slots_3940 is index 1, channel 'B', and
// slot 12 of slots_398x is 'C'. An unlisted slot is reported but not refused; the attach goes on
// as channel 'A'.
template <size_t N>
char slot_channel(pci_attach_args* pa, const int (&slots)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (pa->pa_device == slots[i]) return static_cast<char>('A' + i);
    printf("adapter at unexpected slot %d\nunable to map to a channel\n", pa->pa_device);
    return 'A';
}
// Slots is a reference to the array itself, so slot_channel can deduce its length and a list may
// grow without other changes.
template <uint32_t Chip, uint32_t Features, uint32_t Flags, const auto& Slots>
int setup_by_slot(pci_attach_args* pa, char* c, uint32_t* chip, uint32_t* f, uint32_t* fl) {
    set(c, chip, f, slot_channel(pa, Slots), Chip, Features);
    *fl |= Flags;
    return 0;
}
constexpr auto setup_7850 = setup_fixed<2, 0x4100>;
constexpr auto setup_7855 = setup_fixed<3, 0x4100>;
constexpr auto setup_7859 = setup_fixed<4, 0x4101>;
constexpr auto setup_7860 = setup_fixed<5, 0x4101>;
constexpr auto setup_7870 = setup_fixed<6, 0x4000>;
constexpr auto setup_7880 = setup_fixed<7, 0x4001>;
// The same chip code and features as setup_7880; only the added flag differs.
constexpr auto setup_2940pro = setup_fixed<7, 0x4001, AHC_INT50_SPEEDFLEX>;
constexpr auto setup_3940 = setup_by_slot<6, 0x4000, 0, slots_3940>;
constexpr auto setup_3940u = setup_by_slot<7, 0x4001, 0, slots_3940>;
constexpr auto setup_398x = setup_by_slot<6, 0x4000, AHC_LARGE_SEEPROM, slots_398x>;
constexpr auto setup_398xu = setup_by_slot<7, 0x4001, AHC_LARGE_SEEPROM, slots_398x>;
constexpr auto setup_7890 = setup_fixed<8, 0x16f2, AHC_NEWEEPROM_FMT>;
constexpr auto setup_7892 = setup_fixed<9, 0x1ef2, AHC_NEWEEPROM_FMT>;
constexpr auto setup_7896 = setup_by_function<11, 0x36f2>;
constexpr auto setup_7899 = setup_by_function<12, 0x3ef2>;
// The chip revision chooses the features: revision 4 and up gets 0x6231, revision 3 and below
// 0x6031.
int setup_7895(pci_attach_args* pa, char* c, uint32_t* chip, uint32_t* f, uint32_t* fl) {
    set(c, chip, f, pa->pa_function == 1 ? 'B' : 'A', 10, pci_revision(pa->pa_class) >= 4 ? 0x6231 : 0x6031);
    *fl |= AHC_NEWEEPROM_FMT;
    // Both functions share the memory port only when this is clear.
    pci_conf_write(pa->pa_pc, pa->pa_tag, DEVCONFIG, pci_conf_read(pa->pa_pc, pa->pa_tag, DEVCONFIG) & ~DEVCONFIG_MPORTMODE);
    return 0;
}
// The nonzero return makes ahc_pci_attach stop before it maps or allocates anything. The rows that
// use this still match, so the device is claimed and the message explains why it does nothing.
int setup_raid(pci_attach_args*, char*, uint32_t*, uint32_t*, uint32_t*) {
    printf(": RAID functionality unsupported\n");
    return 6;
}

constexpr uint32_t ALL = 0xffffffffu;
// The generic rows leave the device id's low nibble open (written as F in the id word).
constexpr uint32_t GENERIC = 0xfff0ffffu;
}  // namespace

// Order matters, as the first matching row wins: rows naming a subsystem must stand before the
// general row of the same chip. Device 0x78959004 with subsystem 0x78919004 takes the 2940/DUAL
// row, while an unlisted subsystem falls through to the plain aic7895 row. AHC_PCI_NROWS must
// equal the number of rows, since a spare one would be zero-filled, and zero masks match every
// device, with a null set-up routine.
constinit const ahc_pci_identity ahc_pci_ident_table[AHC_PCI_NROWS] = {
    {0x50789004, ALL, 0x78509004, ALL, "Adaptec 2910/15/20/30C SCSI adapter", setup_7850},
    {0x38609004, ALL, 0x38699004, ALL, "Adaptec 2930CU SCSI adapter", setup_7859},
    {0x61789004, ALL, 0, 0, "Adaptec 2940A Ultra SCSI adapter", setup_7860},
    {0x21789004, ALL, 0, 0, "Adaptec 2940A/CN Ultra SCSI adapter", setup_7860},
    {0x60389004, ALL, 0, 0, "Adaptec 2930C SCSI adapter (VAR)", setup_7860},
    {0x71789004, ALL, 0, ALL, "Adaptec 2940 SCSI adapter", setup_7870},
    {0x72789004, ALL, 0, ALL, "Adaptec 3940 SCSI adapter", setup_3940},
    {0x73789004, ALL, 0, ALL, "Adaptec 398X SCSI RAID adapter", setup_398x},
    {0x74789004, ALL, 0, ALL, "Adaptec 2944 SCSI adapter", setup_7870},
    {0x75789004, ALL, 0, ALL, "Adaptec 3944 SCSI adapter", setup_3940},
    {0x81789004, ALL, 0, 0, "Adaptec 2940 Ultra SCSI adapter", setup_7880},
    {0x82789004, ALL, 0, 0, "Adaptec 3940 Ultra SCSI adapter", setup_3940u},
    {0x84789004, ALL, 0, 0, "Adaptec 2944 Ultra SCSI adapter", setup_7880},
    {0x85789004, ALL, 0, 0, "Adaptec 3944 Ultra SCSI adapter", setup_3940u},
    {0x83789004, ALL, 0, 0, "Adaptec 398X Ultra SCSI RAID adapter", setup_398xu},
    {0x86789004, ALL, 0, 0, "Adaptec 4944 Ultra SCSI adapter", setup_7880},
    {0x88789004, ALL, 0, 0, "Adaptec 2930 Ultra SCSI adapter", setup_7880},
    {0x87789004, ALL, 0, 0, "Adaptec 2940 Pro Ultra SCSI adapter", setup_2940pro},
    {0x00789004, ALL, 0, 0, "Adaptec 2940/CN Ultra SCSI adapter", setup_7880},
    {0x00119005, ALL, 0x01819005, ALL, "Adaptec 2930 Ultra2 SCSI adapter", setup_7890},
    {0x00109005, ALL, 0xA1009005, ALL, "Adaptec 2940B Ultra2 SCSI adapter", setup_7890},
    {0x00109005, ALL, 0x21809005, ALL, "Adaptec 2940 Ultra2 SCSI adapter (OEM)", setup_7890},
    {0x00109005, ALL, 0xA1809005, ALL, "Adaptec 2940 Ultra2 SCSI adapter", setup_7890},
    {0x00109005, ALL, 0xE1009005, ALL, "Adaptec 2950 Ultra2 SCSI adapter", setup_7890},
    {0x00139005, ALL, 0x00039005, ALL, "Adaptec AAA-131 Ultra2 RAID adapter", setup_7890},
    {0x00809005, ALL, 0xE2A09005, ALL, "Adaptec 29160 Ultra160 SCSI adapter", setup_7892},
    {0x00809005, ALL, 0xE2A00E11, ALL, "Adaptec (Compaq OEM) 29160 Ultra160 SCSI adapter", setup_7892},
    {0x00809005, ALL, 0x62A09005, ALL, "Adaptec 29160N Ultra160 SCSI adapter", setup_7892},
    {0x00809005, ALL, 0xE2209005, ALL, "Adaptec 29160B Ultra160 SCSI adapter", setup_7892},
    {0x00819005, ALL, 0x62A19005, ALL, "Adaptec 19160B Ultra160 SCSI adapter", setup_7892},
    {0x78959004, ALL, 0x78919004, ALL, "Adaptec 2940/DUAL Ultra SCSI adapter", setup_7895},
    {0x78959004, ALL, 0x78929004, ALL, "Adaptec 3940A Ultra SCSI adapter", setup_7895},
    {0x78959004, ALL, 0x78949004, ALL, "Adaptec 3944A Ultra SCSI adapter", setup_7895},
    {0x00509005, ALL, 0xFFFF9005, ALL, "Adaptec 3950B Ultra2 SCSI adapter", setup_7896},
    {0x00509005, ALL, 0xF5009005, ALL, "Adaptec 3950B Ultra2 SCSI adapter", setup_7896},
    {0x00519005, ALL, 0xFFFF9005, ALL, "Adaptec 3950D Ultra2 SCSI adapter", setup_7896},
    {0x00519005, ALL, 0xB5009005, ALL, "Adaptec 3950D Ultra2 SCSI adapter", setup_7896},
    {0x00C09005, ALL, 0xF6209005, ALL, "Adaptec 3960D Ultra160 SCSI adapter", setup_7899},
    {0x00C09005, ALL, 0xF6200E11, ALL, "Adaptec (Compaq OEM) 3960D Ultra160 SCSI adapter", setup_7899},
    {0x50789004, ALL, 0, 0, "Adaptec aic7850 SCSI adapter", setup_7850},
    {0x55789004, ALL, 0, 0, "Adaptec aic7855 SCSI adapter", setup_7855},
    {0x38609004, ALL, 0, 0, "Adaptec aic7859 SCSI adapter", setup_7859},
    {0x60789004, ALL, 0, 0, "Adaptec aic7860 SCSI adapter", setup_7860},
    {0x70789004, ALL, 0, 0, "Adaptec aic7870 SCSI adapter", setup_7870},
    {0x80789004, ALL, 0, 0, "Adaptec aic7880 Ultra SCSI adapter", setup_7880},
    {0x001F9005, GENERIC, 0, 0, "Adaptec aic7890/91 Ultra2 SCSI adapter", setup_7890},
    {0x008F9005, GENERIC, 0, 0, "Adaptec aic7892 Ultra160 SCSI adapter", setup_7892},
    {0x78959004, ALL, 0, 0, "Adaptec aic7895 Ultra SCSI adapter", setup_7895},
    {0x78939004, ALL, 0, 0, "Adaptec aic7895 Ultra SCSI adapter (RAID PORT)", setup_7895},
    {0x005F9005, GENERIC, 0, 0, "Adaptec aic7896/97 Ultra2 SCSI adapter", setup_7896},
    {0x00CF9005, GENERIC, 0, 0, "Adaptec aic7899 Ultra160 SCSI adapter", setup_7899},
    {0x10789004, ALL, 0, 0, "Adaptec aic7810 RAID memory controller", setup_raid},
    {0x78159004, ALL, 0, 0, "Adaptec aic7815 RAID memory controller", setup_raid},
};

// Both sides are masked before comparing, so a zero subid_mask accepts any subsystem. Under
// GENERIC, device 0x00109005 and the row's 0x001F9005 both reduce to 0x00109005 and match. Null
// means that no row fits.
const ahc_pci_identity* ahc_pci_lookup(uint32_t id, uint32_t subid) {
    for (const ahc_pci_identity& e : ahc_pci_ident_table)
        if ((subid & e.subid_mask) == (e.subid & e.subid_mask) && (id & e.id_mask) == (e.id & e.id_mask)) return &e;
    return nullptr;
}

// Uses the same lookup and the same two ids as the attach, so a device accepted here finds the
// same row there.
int ahc_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    uint32_t subid = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_ID_REG);
    return ahc_pci_lookup(pa->pa_id, subid) != nullptr ? 1 : 0;
}

// Two conditions must hold: a chip-dependent bit, taken from DEVCONFIG or, on Ultra2 chips, from
// AHC_BCTL, and DEVCONFIG_RAMPSM in either case. Chips below AHC_AIC7870 that are not Ultra2
// always answer false. Reads sc->bus_data, which must be set.
bool ahc_pci_ext_sram_present(ahc_softc* sc) {
    auto* bd = static_cast<ahc_pci_busdata*>(sc->bus_data);
    uint32_t devconfig = pci_conf_read(bd->pc, bd->tag, DEVCONFIG);
    bool says;
    if (!ahc_is_ultra2(sc))
        says = ahc_chipid(sc) >= AHC_AIC7870 && (devconfig & DEVCONFIG_SCBSIZE32);
    else
        says = (ahc_inb(sc, AHC_BCTL) & 0x04) != 0;
    return says && (devconfig & DEVCONFIG_RAMPSM);
}

// Applies one combination of settings and can be called repeatedly, as the probe does. Two senses
// are inverted: enable and fast clear their bits, while pcheck sets its own. On Ultra2 chips
// enable goes through bit 0x08 of AHC_BCTL instead, and fast has no effect.
void ahc_pci_sram_config(ahc_softc* sc, bool enable, bool pcheck, bool fast) {
    auto* bd = static_cast<ahc_pci_busdata*>(sc->bus_data);
    // On a multi-function chip each function writes its own number as the base, so that the
    // functions do not start at the same place.
    if (sc->features & AHC_MULTI_FUNC) ahc_outb(sc, AHC_SRAM_BASE, static_cast<uint8_t>(bd->function));
    uint32_t devconfig = pci_conf_read(bd->pc, bd->tag, DEVCONFIG);
    if (!ahc_is_ultra2(sc)) {
        devconfig = fast ? devconfig & ~DEVCONFIG_EXTSCBTIME : devconfig | DEVCONFIG_EXTSCBTIME;
        devconfig = enable ? devconfig & ~DEVCONFIG_SCBRAMSEL : devconfig | DEVCONFIG_SCBRAMSEL;
    } else {
        uint8_t dscommand0 = ahc_inb(sc, AHC_BCTL);
        ahc_outb(sc, AHC_BCTL, enable ? dscommand0 & ~0x08 : dscommand0 | 0x08);
    }
    devconfig = pcheck ? devconfig | DEVCONFIG_EXTSCBPEN : devconfig & ~DEVCONFIG_EXTSCBPEN;
    pci_conf_write(bd->pc, bd->tag, DEVCONFIG, devconfig);
}

// Tries the memory in rising steps: slow without parity, slow with parity, then fast with whatever
// parity setting passed. Each step is judged by the SCB count and the latched error bits, and the
// last call applies the result.
void ahc_pci_probe_ext_sram(ahc_softc* sc) {
    if (!ahc_pci_ext_sram_present(sc)) return;
    bool enable = false, pcheck = false, fast = false;
    // The most forgiving setting comes first; if no SCB answers even here, the memory is left
    // unused and the later trials are skipped.
    ahc_pci_sram_config(sc, true, false, false);
    int n = ahc_probe_scbs(sc);
    if (n != 0) {
        enable = true;
        // Clear what is already latched, so that an error seen after the next probe can only come
        // from that probe's accesses or later ones.
        ahc_outb(sc, AHC_SEQCTL, 0);
        ahc_outb(sc, AHC_CLRINT, CLRINT_PARERR);
        ahc_outb(sc, AHC_CLRINT, INT_BRKADR);
        ahc_pci_sram_config(sc, true, true, false);
        n = ahc_probe_scbs(sc);
        // Both bits are needed: the interrupt status shows that a break was raised, and bit 0x20
        // of the error register narrows it to the kind of error tested for here.
        auto errors = [&] { return (ahc_inb(sc, AHC_INTSTAT) & INT_BRKADR) && (ahc_inb(sc, AHC_ERROR) & 0x20); };
        pcheck = !errors();
        // The parity verdict is taken above, before this clears the latches; the fast trial then
        // starts without the errors of the parity trial.
        ahc_outb(sc, AHC_CLRINT, CLRINT_PARERR);
        ahc_outb(sc, AHC_CLRINT, INT_BRKADR);
        ahc_pci_sram_config(sc, true, pcheck, true);
        // Fast timing must find the same number of SCBs as slow timing and raise no error. The
        // probe runs first in the expression, so errors() sees its outcome.
        fast = ahc_probe_scbs(sc) == n && !errors();
    }
    // Reached with or without usable memory, so the sequencer control leaves the zero used for the
    // trials and no trial error stays latched.
    ahc_outb(sc, AHC_SEQCTL, 0xa0);
    ahc_outb(sc, AHC_CLRINT, CLRINT_PARERR);
    ahc_outb(sc, AHC_CLRINT, INT_BRKADR);
    if ((boot_flags & AB_VERBOSE) && enable)
        printf("%s: External SRAM, %s access%s\n", ahc_name(sc), fast ? "fast" : "slow",
               pcheck ? ", parity checking enabled" : "");
    // Needed even when nothing was found, because the first trial left the memory enabled; with
    // all three false this turns it off again.
    ahc_pci_sram_config(sc, enable, pcheck, fast);
}

// Returns 0 without touching configuration space when the chip's error register does not show bit
// 0x40, and 1 when it has handled a PCI error.
int ahc_pci_intr(ahc_softc* sc) {
    if (!(ahc_inb(sc, AHC_ERROR) & 0x40)) return 0;
    auto* bd = static_cast<ahc_pci_busdata*>(sc->bus_data);
    uint32_t status = pci_conf_read(bd->pc, bd->tag, PCI_COMMAND_STATUS_REG);
    const char* name = ahc_name(sc);
    if (status & (1u << 31)) printf("%s: Data Parity Error Detected during address or write data phase\n", name);
    if (status & (1u << 30)) printf("%s: Signal System Error Detected\n", name);
    if (status & (1u << 29)) printf("%s: Received a Master Abort\n", name);
    if (status & (1u << 28)) printf("%s: Received a Target Abort\n", name);
    if (status & (1u << 27)) printf("%s: Signaled a Target Abort\n", name);
    if (status & (1u << 24)) printf("%s: Data Parity Error has been reported via PERR#\n", name);
    // The mask is exactly the six bits tested above: 31 to 27 make 0xf8000000 and bit 24 adds
    // 0x01000000.
    if (!(status & 0xf9000000u)) printf("%s: Latched PCIERR interrupt with no status bits set\n", name);
    // PCI status bits are cleared by writing ones, so writing back the value read clears just
    // those reported; the command half returns unchanged.
    pci_conf_write(bd->pc, bd->tag, PCI_COMMAND_STATUS_REG, status);
    if (status & ((1u << 29) | (1u << 28) | (1u << 24))) ahc_outb(sc, AHC_CLRINT, CLRINT_PARERR);
    return 1;
}

void ahc_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ahc_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = ahc_name(sc);
    uint32_t command = pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    const ahc_pci_identity* e = ahc_pci_lookup(pa->pa_id, pci_conf_read(pc, pa->pa_tag, PCI_SUBSYS_ID_REG));
    if (e == nullptr) return;
    char channel = 'A';
    uint32_t chip = 0, features = 0, flags = 0;
    // Runs before any mapping, so a refusal here has nothing to undo.
    if (e->setup(pa, &channel, &chip, &features, &flags) != 0) return;

    bus_space_tag iot = 0;
    bus_space_handle ioh = 0;
    if (pci_bar_map(pa, AHC_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) != 0) {
        printf(": unable to map registers\n");
        return;
    }
    printf("\n");
    // Bus mastering is turned on only once the registers are mapped. The value read at the start
    // also holds the status half, so error bits latched by then are cleared by this write.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG, command | PCI_COMMAND_MASTER_ENABLE);
    if (ahc_alloc(sc, ioh, iot, pa->pa_dmat, chip | AHC_PCI, features, flags | AHC_PAGESCBS) < 0) return;
    undo release([&] { ahc_free(sc); });
    auto* bd = static_cast<ahc_pci_busdata*>(malloc(sizeof(ahc_pci_busdata), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (bd == nullptr) {
        printf(": unable to allocate bus-specific data\n");
        return;
    }
    *bd = {pc, pa->pa_tag, pa->pa_device, pa->pa_function};
    // Must come before the interrupt is established and before the SRAM probe, since ahc_pci_intr
    // and the SRAM routines dereference it unchecked.
    sc->bus_data = bd;
    sc->bus_intr = ahc_pci_intr;
    sc->channel = channel;
    sc->channel_b = 'B';

    // What the BIOS left, before the reset loses it.
    ahc_outb(sc, AHC_HCNTRL, sc->pause);
    // our_id and scsiseq matter later only if AHC_USEDEFAULTS is set; sxfrctl1 is also handed to
    // ahc_seeprom_config, which may change it.
    uint8_t our_id = ahc_inb(sc, ahc_is_ultra2(sc) ? AHC_SCSIID_ULTRA2 : AHC_SCSIID) & 0x0f;
    int sxfrctl1 = ahc_inb(sc, AHC_SXFRCTL1) & 0x01;
    uint8_t scsiseq = ahc_inb(sc, AHC_SCSISEQ);
    if (ahc_reset(sc) != 0) return;

    if (sc->features & AHC_DT) {
        // The writes to 0x08, 0x0a and 0x0b are made while bit 0x80 of register 0x9f is set. v is
        // saved with that bit clear, so writing it back ends the bracket before 0x9d is written.
        uint8_t v = ahc_inb(sc, 0x9f) & ~0x80;
        ahc_outb(sc, 0x9f, v | 0x80);
        ahc_outb(sc, 0x08, 0x03);
        ahc_outb(sc, 0x0a, 0);
        ahc_outb(sc, 0x0b, 0x10);
        ahc_outb(sc, 0x9f, v);
        ahc_outb(sc, 0x9d, 0x7c);
    }

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->ih = pci_intr_establish(pc, ih, IPL_BIO, ahc_intr, sc);
    if (sc->ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);
    // Declared after release, so on failure it runs first and ahc_free finds the handler gone and
    // sc->ih null.
    undo drop_intr([&] {
        pci_intr_disestablish(pc, static_cast<intr_handler*>(sc->ih));
        sc->ih = nullptr;
    });

    // Read, modify and write keeps the remaining bits; on Ultra2 chips bit 0x04 must survive, as
    // ahc_pci_ext_sram_present reads it later.
    uint8_t bctl = ahc_inb(sc, AHC_BCTL);
    if (ahc_is_ultra2(sc))
        bctl = static_cast<uint8_t>((bctl & ~0x42) | 0x80 | 0x20);
    else
        bctl |= 0x20;
    ahc_outb(sc, AHC_BCTL, bctl);
    ahc_seeprom_config(sc, &sxfrctl1);
    ahc_outb(sc, AHC_SBLKCTL, ahc_inb(sc, AHC_SBLKCTL) & ~0xc0);
    if (!ahc_is_ultra2(sc))
        ahc_outb(sc, AHC_BUSSPD, 0xc0);
    else
        ahc_outb(sc, AHC_DSCOMMAND1, 0x44);
    // A zero scsiseq is taken to mean that no BIOS set the chip up, so id 7 and termination are
    // assumed and SCSICONF becomes 0x67. Otherwise the saved id is kept, for instance 6 giving
    // 0x66, and the flag is dropped so that the core does not fall back to defaults.
    if (sc->flags & AHC_USEDEFAULTS) {
        if (scsiseq == 0) {
            our_id = 7;
            sxfrctl1 = 1;
        } else {
            printf("%s: Using left over BIOS settings\n", name);
            sc->flags &= ~AHC_USEDEFAULTS;
        }
        ahc_outb(sc, AHC_SCSICONF, our_id | 0x60);
        sc->our_id = our_id;
    }
    ahc_pci_probe_ext_sram(sc);
    printf("%s: %s ", name, ahc_chip_name_table[ahc_chipid(sc)]);
    // Tested last, since the value may come from the BIOS, from ahc_seeprom_config or from the
    // default chosen above.
    if (sxfrctl1 == 1) sc->flags |= AHC_TERM_ENB_A;
    if (ahc_init(sc) != 0) return;
    // The guards are disarmed before ahc_attach, whose result is ignored: once ahc_init has
    // succeeded, the core and its handler stay in place.
    drop_intr.keep();
    release.keep();
    (void)ahc_attach(sc);
}
