// The tlp driver's PCI front end; see if_tlp_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. Each failing step prints its line and leaves the
//   port unattached; one after the registers are mapped also unmaps them, frees the ROM copy
//   (unless it is the ROM master's), disestablishes the interrupt and leaves the master's
//   port list.
// - On boards with a shared interrupt only the master establishes a handler, which serves
//   every port on its list (ports attached later first).
#include "dev/nic/if_tlp_pci.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

// Autoconfiguration enters here: the match routine looks the PCI ID up in the product table, and
// attach looks it up again to learn the chip. Attach then refines the chip by revision, wakes it,
// maps registers, obtains a ROM copy and derives from it the station address and media switch,
// which board quirks may replace. Quirks also set the sharing flags that decide how the interrupt
// is hooked, so they must run before that step. The generic tlp_attach comes last, and its
// TULIPF_ATTACHED flag decides whether the resources taken so far are kept.
constinit const cfattach tlp_pci_ca = {
    .ca_devsize = sizeof(tlp_pci_softc),
    .ca_match = tlp_pci_match,
    .ca_attach = tlp_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Each row gives the chip type before revisions are considered; tlp_pci_promote refines it later.
// The search stops at the first row whose chip has no name, so the TULIP_CHIP_INVALID row must
// stay last and new rows go above it.
constinit const tlp_pci_product tlp_pci_products[] = {
    {0x1011, 0x0002, TULIP_CHIP_21040},
    {0x1011, 0x0014, TULIP_CHIP_21041},
    {0x1011, 0x0009, TULIP_CHIP_21140},
    {0x1011, 0x0019, TULIP_CHIP_21142},
    {0x11ad, 0x0002, TULIP_CHIP_82C168},
    {0x11ad, 0xc115, TULIP_CHIP_82C115},
    {0x10d9, 0x0512, TULIP_CHIP_MX98713},
    {0x10d9, 0x0531, TULIP_CHIP_MX98715},
    {0x11f6, 0x9881, TULIP_CHIP_MX98713},
    {0x1050, 0x0840, TULIP_CHIP_WB89C840F},
    {0x11f6, 0x2011, TULIP_CHIP_WB89C840F},
    {0x1282, 0x9102, TULIP_CHIP_DM9102},
    {0x1317, 0x0981, TULIP_CHIP_AL981},
    {0x1317, 0x0985, TULIP_CHIP_AN985},
    {0x1113, 0x1216, TULIP_CHIP_AN985},
    {0, 0, TULIP_CHIP_INVALID},
};

// Keyed by the first three bytes of the station address; the first matching row wins. A 21040
// already has its general media switch when these run, so a routine needs to set one only to
// narrow the choice.
constinit const tlp_pci_quirks tlp_pci_21040_quirks[] = {
    {tlp_pci_znyx_21040_quirks, {0x00, 0xc0, 0x95}},
    {tlp_pci_smc_21040_quirks, {0x00, 0x00, 0xc0}},
    {tlp_pci_cogent_21040_quirks, {0x00, 0x00, 0x92}},
    {tlp_pci_accton_21040_quirks, {0x00, 0x00, 0xe8}},
    {nullptr, {0, 0, 0}},
};
constinit const tlp_pci_quirks tlp_pci_21041_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {nullptr, {0, 0, 0}},
};
// A 21140 whose ROM is not in ISV form reaches these routines with no media switch. One of them
// must supply it, or tlp_pci_find_address rejects the board.
constinit const tlp_pci_quirks tlp_pci_21140_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {tlp_pci_asante_21140_quirks, {0x00, 0x00, 0x94}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0x92}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0xd1}},
    {tlp_pci_smc_21140_quirks, {0x00, 0x00, 0xc0}},
    {nullptr, {0, 0, 0}},
};
// As with the 21140, a board without an ISV ROM depends on its routine for a media switch. The
// three routines named after an address prefix set theirs unconditionally, replacing the ISV
// switch too.
constinit const tlp_pci_quirks tlp_pci_21142_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {tlp_pci_oui_0010e0_quirks, {0x00, 0x10, 0xe0}},
    {tlp_pci_oui_0040bc_quirks, {0x00, 0x40, 0xbc}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0xd1}},
    {tlp_pci_oui_001057_quirks, {0x00, 0x10, 0x57}},
    {nullptr, {0, 0, 0}},
};

// The two board switches differ only in how they build the media list; reading and setting a
// medium goes through the same general-purpose-pin routines.
constinit const tlp_media_switch tlp_smc9332dst_mediasw = {tlp_smc9332dst_tmsw_init, tlp_21140_gpio_get,
                                                           tlp_21140_gpio_set};
constinit const tlp_media_switch tlp_cogent_em1x0_mediasw = {tlp_cogent_em1x0_tmsw_init, tlp_21140_gpio_get,
                                                             tlp_21140_gpio_set};

namespace {

// Base address registers: I/O space first, then memory space, which attach tries first.
constexpr int TULIP_PCI_IOBA = 0x10, TULIP_PCI_MMBA = 0x14;
constexpr int TULIP_PCI_CFDA = 0x40;       // sleep and snooze in bits 30-31
constexpr uint32_t CFDA_SLEEP = 0x80000000, CFDA_SNOOZE = 0x40000000;
constexpr int TULIP_PCI_ADMTEK_ID = 0x80;  // tells the AN983 from the AN985
constexpr int ROM21040_SIZE = 128, ROM21040_POLLS = 10000;
// 500 polls 2 us apart allow each ROM word about 1 ms.
constexpr int PNIC_ROM_SIZE = 8, PNIC_ROM_POLLS = 500;   // 2 us apart
// The samples are about 1 ms apart, so speed sensing lasts about a second at most, and a 100 Mb/s
// verdict needs more than 100 matching samples in a row.
constexpr int SMC9332_SAMPLES = 1000, SMC9332_100_SAMPLES = 100;

// The station address from `n` bytes at `off` of the ROM copy: false beyond it.
bool rom_address(const tlp_softc* sc, uint32_t off, uint8_t* enaddr) {
    // The bounds check comes before the copy, so on failure enaddr is left untouched and the
    // caller can try another source.
    if (!tlp_srom_has(sc, off, ETHER_ADDR_LEN)) return false;
    memcpy(enaddr, sc->sc_srom + off, ETHER_ADDR_LEN);
    return true;
}

// The 21040's address ROM: 128 bytes read one at a time through CSR9.
bool tlp_pci_read_21040_rom(tlp_softc* sc) {
    // M_NOWAIT may return null, hence the test. The buffer goes into sc_srom at once, which hands
    // it to attach's free_rom guard for any later failure.
    auto* rom = static_cast<uint8_t*>(malloc(ROM21040_SIZE, M_DEVBUF, M_NOWAIT));
    if (rom == nullptr) return false;
    sc->sc_srom = rom;
    // Six address bits select 64 words of 16 bits, which is the 128 bytes allocated; the two must
    // change together.
    sc->sc_srom_addrbits = 6;
    TULIP_WRITE(sc, TLP_CSR_MIIROM, 1);     // back to the first byte
    for (int i = 0; i < ROM21040_SIZE; ++i) {
        uint32_t v = 0;
        for (int j = 0; j < ROM21040_POLLS; ++j) {
            // The register delivers the next byte on successive reads, with MIIROM_DN set while
            // the data is not ready. The low eight bits are the byte, so the cast drops the status
            // bits.
            v = TULIP_READ(sc, TLP_CSR_MIIROM);
            if ((v & MIIROM_DN) == 0) break;
        }
        rom[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The Lite-On's 8-byte ROM, a 16-bit word at a time: false when a word never came.
bool tlp_pci_read_pnic_rom(tlp_softc* sc) {
    auto* rom = static_cast<uint8_t*>(malloc(PNIC_ROM_SIZE, M_DEVBUF, M_NOWAIT));
    if (rom == nullptr) return false;
    // Stored before the reads so that a timeout below still leaves the buffer where attach's
    // cleanup finds it.
    sc->sc_srom = rom;
    // Two address bits select four 16-bit words, the 8 bytes allocated. The loop fills only the
    // first six, which hold the station address.
    sc->sc_srom_addrbits = 2;
    for (int off = 0; off < 6; off += 2) {
        // The command takes a word index, not a byte offset: off 4 asks for word 2.
        TULIP_WRITE(sc, TLP_CSR_PNIC_SROMCTL, PNIC_SROMCTL_READ | uint32_t(off / 2));
        // Starts as "not ready", so the test after the loop reports a timeout unless some poll saw
        // the bit clear.
        uint32_t v = MIIROM_DN;
        for (int i = 0; i < PNIC_ROM_POLLS; ++i) {
            delay(2);
            v = TULIP_READ(sc, TLP_CSR_MIIROM);
            if ((v & MIIROM_DN) == 0) break;
        }
        if (v & MIIROM_DN) {
            printf("%s: EEPROM timed out\n", sc->sc_dev.dev_name);
            return false;
        }
        // The high byte comes first in the address: a word of 0x00a0 stores 0x00 at off and 0xa0
        // at off + 1.
        rom[off] = static_cast<uint8_t>(v >> 8);
        rom[off + 1] = static_cast<uint8_t>(v);
    }
    return true;
}

// The station address and media switch from the ROM, by chip type: false to reject.
bool tlp_pci_find_address(tlp_pci_softc* psc, uint8_t* enaddr) {
    // Needs the ROM copy in place and the chip type already promoted, since the case chosen
    // depends on both. In the cases that use quirks, the address is found first because its first
    // three bytes select the routine.
    tlp_softc* sc = &psc->sc_tulip;
    switch (sc->sc_chip) {
    case TULIP_CHIP_21040:
        if (!tlp_parse_old_srom(sc, enaddr)) return false;
        // Set before the quirks run, so that a board routine can replace it with a
        // twisted-pair-only or AUI/BNC-only switch.
        sc->sc_mediasw = &tlp_21040_mediasw;
        tlp_pci_get_quirks(psc, enaddr, tlp_pci_21040_quirks);
        return true;
    case TULIP_CHIP_21041:
        if (!tlp_isv_srom_enaddr(sc, enaddr) && !tlp_parse_old_srom(sc, enaddr)) return false;
        sc->sc_mediasw = &tlp_21041_mediasw;
        tlp_pci_get_quirks(psc, enaddr, tlp_pci_21041_quirks);
        return true;
    case TULIP_CHIP_21140:
    case TULIP_CHIP_21140A:
        // An ISV ROM describes its own media. The older format yields just the address here, so
        // the switch is left to the quirks and tested for null at the end.
        if (tlp_isv_srom_enaddr(sc, enaddr)) sc->sc_mediasw = &tlp_2114x_isv_mediasw;
        else if (!tlp_parse_old_srom(sc, enaddr)) return false;
        tlp_pci_get_quirks(psc, enaddr, tlp_pci_21140_quirks);
        return sc->sc_mediasw != nullptr;
    case TULIP_CHIP_21142:
    case TULIP_CHIP_21143:
        // Three sources are tried in turn: the ISV ROM, the old format, then the bare address at
        // its fixed offset. In the last two cases acceptance rests on a quirk supplying the media
        // switch.
        if (tlp_isv_srom_enaddr(sc, enaddr)) sc->sc_mediasw = &tlp_2114x_isv_mediasw;
        else if (!tlp_parse_old_srom(sc, enaddr) && !rom_address(sc, TULIP_ROM_IEEE_NETWORK_ADDRESS, enaddr))
            return false;
        tlp_pci_get_quirks(psc, enaddr, tlp_pci_21142_quirks);
        return sc->sc_mediasw != nullptr;
    case TULIP_CHIP_82C168:
    case TULIP_CHIP_82C169:
        if (!rom_address(sc, 0, enaddr)) return false;
        sc->sc_mediasw = &tlp_pnic_mediasw;
        return true;
    case TULIP_CHIP_MX98713:
        // This chip is found with either ROM layout. Without an ISV ROM it falls through to the
        // pointer-byte layout shared with the chips below.
        if (tlp_isv_srom_enaddr(sc, enaddr)) {
            sc->sc_mediasw = &tlp_2114x_isv_mediasw;
            return true;
        }
        [[fallthrough]];
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98713A:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98715AEC_X:
    case TULIP_CHIP_MX98725:
        // The address lies where byte 0x70 says; both must be inside the copy.
        if (!tlp_srom_has(sc, PMAC_SROM_ENADDR_PTR, 1) || !rom_address(sc, sc->sc_srom[PMAC_SROM_ENADDR_PTR], enaddr))
            return false;
        sc->sc_mediasw = &tlp_pmac_mediasw;
        return true;
    case TULIP_CHIP_WB89C840F:
        if (!rom_address(sc, 0, enaddr)) return false;
        sc->sc_mediasw = &tlp_sio_mii_mediasw;
        return true;
    case TULIP_CHIP_DM9102:
    case TULIP_CHIP_DM9102A:
        // The ROM format matters only for locating the address; the media switch is the same
        // either way.
        if (!tlp_isv_srom_enaddr(sc, enaddr) && !rom_address(sc, TULIP_ROM_IEEE_NETWORK_ADDRESS, enaddr)) return false;
        sc->sc_mediasw = &tlp_dm9102_mediasw;
        return true;
    case TULIP_CHIP_AL981:
        if (!rom_address(sc, 8, enaddr)) return false;
        sc->sc_mediasw = &tlp_al981_mediasw;
        return true;
    case TULIP_CHIP_AN983:
    case TULIP_CHIP_AN985:
        if (!rom_address(sc, 8, enaddr)) return false;
        sc->sc_mediasw = &tlp_an985_mediasw;
        return true;
    default: return false;                 // the MX98715 before pass 2.0 among them
    }
}

// Replaces the product table's chip type with a more exact one, using the revision or a
// configuration register. Call it after sc_chip, sc_rev and the default sc_regshift are set, and
// before anything that depends on the chip type.
void tlp_pci_promote(tlp_pci_softc* psc, const pci_attach_args* pa) {
    tlp_softc* sc = &psc->sc_tulip;
    int rev = sc->sc_rev;
    switch (sc->sc_chip) {
    case TULIP_CHIP_21140:
        if (rev >= 0x20) sc->sc_chip = TULIP_CHIP_21140A;
        break;
    case TULIP_CHIP_21142:
        if (rev >= 0x20) sc->sc_chip = TULIP_CHIP_21143;
        break;
    case TULIP_CHIP_82C168:
        if (rev >= 0x20) sc->sc_chip = TULIP_CHIP_82C169;
        break;
    case TULIP_CHIP_MX98713:
        if (rev >= 0x10) sc->sc_chip = TULIP_CHIP_MX98713A;
        break;
    case TULIP_CHIP_MX98715:
        // Tested from the highest threshold down, since a high revision passes the lower tests
        // too. Revision 0x26 fails 0x30 and passes 0x25, giving the MX98715AEC_X; below 0x20 the
        // type stays MX98715, which tlp_pci_find_address rejects.
        if (rev >= 0x30) sc->sc_chip = TULIP_CHIP_MX98725;
        else if (rev >= 0x25) sc->sc_chip = TULIP_CHIP_MX98715AEC_X;
        else if (rev >= 0x20) sc->sc_chip = TULIP_CHIP_MX98715A;
        break;
    case TULIP_CHIP_DM9102:
        if (rev >= 0x30) sc->sc_chip = TULIP_CHIP_DM9102A;
        break;
    // This chip's registers are packed closer together, so the default shift of 3 set in attach is
    // replaced: a step of 4 bytes rather than 8.
    case TULIP_CHIP_WB89C840F: sc->sc_regshift = 2; break;
    case TULIP_CHIP_AN985:
        if (pci_conf_read(pa->pa_pc, pa->pa_tag, TULIP_PCI_ADMTEK_ID) == 0x09851317) sc->sc_chip = TULIP_CHIP_AN983;
        break;
    default: break;
    }
}

// Wakes a chip that sleeps or is in a power-saving state: false when it cannot be woken.
bool tlp_pci_wake(tlp_pci_softc* psc, const pci_attach_args* pa) {
    tlp_softc* sc = &psc->sc_tulip;
    pci_chipset_tag pc = pa->pa_pc;
    uint32_t c = sc->sc_chip;
    // The range tests rely on the numeric order of the TULIP_CHIP constants. A constant inserted
    // within either range would also have its CFDA register read and perhaps written.
    if ((c >= TULIP_CHIP_21140 && c <= TULIP_CHIP_21143) || (c >= TULIP_CHIP_MX98713A && c <= TULIP_CHIP_MX98725) ||
        tlp_is_davicom(c)) {
        // The register is written only when a sleep or snooze bit is set, and its other bits are
        // kept.
        uint32_t cfda = pci_conf_read(pc, pa->pa_tag, TULIP_PCI_CFDA);
        if (cfda & (CFDA_SLEEP | CFDA_SNOOZE))
            pci_conf_write(pc, pa->pa_tag, TULIP_PCI_CFDA, cfda & ~(CFDA_SLEEP | CFDA_SNOOZE));
    }
    int pmreg;
    // Without a power-management capability there is no power state to change, so the chip counts
    // as awake.
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) == 0) return true;
    uint32_t pmcsr = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR);
    uint32_t state = pmcsr & PCI_PMCSR_STATE_MASK;
    // Clearing the state field requests D0, the full-power state. State 0 matches neither branch
    // and needs no write.
    if (state == 1 || state == 2) {
        printf(": waking up from power state D%d\n%s", static_cast<int>(state), sc->sc_dev.dev_name);
        pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, pmcsr & ~PCI_PMCSR_STATE_MASK);
    } else if (state == 3) {
        printf(": unable to wake up from power state D3, reboot required.\n");
        // D0 is requested here as well, but attach still stops: a device leaving D3 may have lost
        // its configuration, base addresses included.
        pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, pmcsr & ~PCI_PMCSR_STATE_MASK);
        return false;
    }
    return true;
}

}  // namespace

// A linear search where the vendor and product must both match. The chip name serves as the end
// test, so each real row needs a chip with an entry in tlp_chip_names.
const tlp_pci_product* tlp_pci_lookup(const pci_attach_args* pa) {
    for (const tlp_pci_product* p = tlp_pci_products; tlp_chip_names[p->tpp_chip] != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->tpp_vendor && pci_product(pa->pa_id) == p->tpp_product) return p;
    return nullptr;
}

// Returns priority 10 for a listed device and 0, meaning no match, otherwise. Only the ID is
// examined; unsupported revisions and ROMs are turned down later, in attach.
int tlp_pci_match(device*, cfdata*, void* aux) {
    return tlp_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 10 : 0;
}

// Resources are guarded by undo objects as they are acquired. On an early return these run in
// reverse order of declaration: interrupt, port list, ROM copy, register mapping. Any new resource
// should get its guard right after it is acquired, so that this order holds.
void tlp_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<tlp_pci_softc*>(self);
    tlp_softc* sc = &psc->sc_tulip;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    // Kept for tlp_pci_check_slaved, which picks the lowest device number as master.
    sc->sc_devno = pa->pa_device;
    psc->sc_pc = pc;
    psc->sc_pcitag = pa->pa_tag;
    // The list must be ready before this port, or a later one, can be inserted into it.
    psc->sc_intrslaves.init();
    const tlp_pci_product* tpp = tlp_pci_lookup(pa);
    if (tpp == nullptr) {
        printf("\n");
        panic("tlp_pci_attach: impossible");
        return;
    }
    sc->sc_chip = tpp->tpp_chip;
    // The default register spacing, set before tlp_pci_promote because that call may replace it.
    sc->sc_regshift = 3;
    sc->sc_flags |= TULIPF_ENABLED;        // no enable hook: always powered
    sc->sc_rev = static_cast<int>(pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG)));
    tlp_pci_promote(psc, pa);

    // The revision's high and low four bits are the major and minor pass: 0x21 prints as 2.1.
    printf(": %s Ethernet, pass %d.%d\n", tlp_chip_names[sc->sc_chip], (sc->sc_rev >> 4) & 0xf, sc->sc_rev & 0xf);
    if (sc->sc_chip == TULIP_CHIP_21040 && sc->sc_rev < 0x20) {
        printf("%s: 21040 must be at least pass 2.0\n", name);
        return;
    }
    if (sc->sc_chip == TULIP_CHIP_21140 && sc->sc_rev < 0x11) {
        printf("%s: 21140 must be at least pass 1.1\n", name);
        return;
    }
    // Waking precedes mapping because a PCI device in a low-power state answers configuration
    // accesses but not register accesses.
    if (!tlp_pci_wake(psc, pa)) return;

    // Registers: memory space when it maps, else I/O space.
    bus_size_t regsize = 0;
    // The register's type is checked first, so a memory mapping is attempted only if the chip
    // really offers one there.
    int memtype = pci_bar_type(pc, pa->pa_tag, TULIP_PCI_MMBA);
    bool mapped = (memtype == PCI_MAPREG_MEM_TYPE_32BIT || memtype == PCI_MAPREG_MEM_TYPE_64BIT) &&
                  pci_bar_map(pa, TULIP_PCI_MMBA, memtype, 0, &sc->sc_st, &sc->sc_sh, nullptr, &regsize) == 0;
    // The && keeps the I/O mapping from being tried once memory has mapped. Whichever succeeds
    // fills the same tag, handle and size, which the unmap guard below then uses.
    if (!mapped && pci_bar_map(pa, TULIP_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &regsize) != 0) {
        printf(": unable to map device registers\n");
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, regsize); });
    sc->sc_dmat = pa->pa_dmat;
    // The chip moves descriptors and packets by DMA, which it can do only as a bus master. The
    // read-modify-write keeps the other command bits.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    sc->sc_cacheline = static_cast<int>(pci_cachelinesz(pci_conf_read(pc, pa->pa_tag, PCI_BHLC_REG)));
    // The bus code says which PCI read and write commands may be used; these flags carry its
    // answer to the generic driver.
    if (pa->pa_flags & PCI_FLAGS_MRL_OKAY) sc->sc_flags |= TULIPF_MRL;
    if (pa->pa_flags & PCI_FLAGS_MRM_OKAY) sc->sc_flags |= TULIPF_MRM;
    if (pa->pa_flags & PCI_FLAGS_MWI_OKAY) sc->sc_flags |= TULIPF_MWI;

    // The ROM. A port of a shared-ROM board uses the copy of the master it found.
    undo free_rom([&] {
        // TULIP_PCI_SLAVEROM records ownership: with it set, sc_srom points into another port's
        // buffer and must only be forgotten, not freed.
        if ((psc->sc_flags & TULIP_PCI_SLAVEROM) == 0 && sc->sc_srom != nullptr) free(sc->sc_srom, M_DEVBUF);
        sc->sc_srom = nullptr;
    });
    bool rom_ok;
    switch (sc->sc_chip) {
    case TULIP_CHIP_21040: rom_ok = tlp_pci_read_21040_rom(sc); break;
    case TULIP_CHIP_82C168:
    case TULIP_CHIP_82C169:
        // Returns without the general message below, as a timed-out word has already printed its
        // own.
        if (!tlp_pci_read_pnic_rom(sc)) return;
        rom_ok = true;
        break;
    default:
        // This port's quirks cannot have run yet, because they need an address from the ROM.
        // Whether the ROM is shared is therefore learned from ports already attached on the same
        // bus.
        tlp_pci_check_slaved(psc, TULIP_PCI_SHAREDROM, TULIP_PCI_SLAVEROM);
        if (psc->sc_flags & TULIP_PCI_SLAVEROM) {
            // The pointer is borrowed, so the master's buffer must outlive this port's use of it.
            // The address-bit count is copied along with it because it describes the same buffer.
            sc->sc_srom = psc->sc_master->sc_tulip.sc_srom;
            sc->sc_srom_addrbits = psc->sc_master->sc_tulip.sc_srom_addrbits;
            rom_ok = sc->sc_srom != nullptr;
        } else {
            rom_ok = tlp_read_srom(sc) != 0;
        }
        break;
    }
    uint8_t enaddr[ETHER_ADDR_LEN];
    if (!rom_ok || !tlp_pci_find_address(psc, enaddr)) {
        printf("%s: sorry, unable to handle your board\n", name);
        return;
    }

    // The interrupt: a port of a shared-interrupt board uses its master's.
    if (psc->sc_flags & TULIP_PCI_SHAREDINTR) {
        // SHAREDINTR is set by now if the quirks recognised such a board. The master found for the
        // ROM is reused when it shares its interrupt too; otherwise a separate search is made.
        if (psc->sc_master != nullptr && (psc->sc_master->sc_flags & TULIP_PCI_SHAREDINTR))
            psc->sc_flags |= TULIP_PCI_SLAVEINTR;
        else
            tlp_pci_check_slaved(psc, TULIP_PCI_SHAREDINTR, TULIP_PCI_SLAVEINTR);
        // With no master found, this port becomes its own. It then joins its own list, which is
        // how the shared handler comes to serve the master as well as the others.
        if ((psc->sc_flags & TULIP_PCI_SLAVEINTR) == 0) psc->sc_master = psc;
        psc->sc_master->sc_intrslaves.insert_head(psc);
    }
    // Only the interrupt flags are cleared. SLAVEROM has to survive, as the ROM guard runs after
    // this one and reads it to decide on freeing.
    undo leave_list([&] {
        if (psc->sc_flags & TULIP_PCI_SHAREDINTR) decltype(psc->sc_intrslaves)::remove(psc);
        psc->sc_flags &= ~(TULIP_PCI_SHAREDINTR | TULIP_PCI_SLAVEINTR);
    });

    if (psc->sc_flags & TULIP_PCI_SLAVEINTR) {
        printf("%s: sharing interrupt with %s\n", name, psc->sc_master->sc_tulip.sc_dev.dev_name);
    } else {
        pci_intr_handle ih;
        if (pci_intr_map(pa, &ih) != 0) {
            printf("%s: unable to map interrupt\n", name);
            return;
        }
        const char* intrstr = pci_intr_string(pc, ih);
        // The two handlers take different arguments: the shared one gets the PCI softc, whose list
        // it walks, and the plain one gets the generic softc.
        if (psc->sc_flags & TULIP_PCI_SHAREDINTR) psc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, tlp_pci_shared_intr, psc);
        else psc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, tlp_intr, sc);
        if (psc->sc_ih == nullptr) {
            printf("%s: unable to establish interrupt", name);
            if (intrstr != nullptr) printf(" at %s", intrstr);
            printf("\n");
            return;
        }
        printf("%s: interrupting at %s\n", name, intrstr);
    }
    undo unhook_intr([&] {
        // A port using another's interrupt has no handle of its own, so the null test leaves the
        // master's handler in place.
        if (psc->sc_ih != nullptr) pci_intr_disestablish(pc, psc->sc_ih);
        psc->sc_ih = nullptr;
    });

    tlp_attach(sc, enaddr);
    // tlp_attach returns nothing, so the flag is the only sign of success. Returning here lets all
    // four guards run.
    if ((sc->sc_flags & TULIPF_ATTACHED) == 0) return;   // it said why
    // From here on the port owns its resources for good; a guard not kept would release its
    // resource on return from a successful attach.
    unhook_intr.keep();
    leave_list.keep();
    free_rom.keep();
    unmap_regs.keep();
}

// The handler of a shared-interrupt board's master: every port on its list.
int tlp_pci_shared_intr(void* arg) {
    auto* master = static_cast<tlp_pci_softc*>(arg);
    int rv = 0;
    // The walk does not stop at the first port that had work, since several may be asserting the
    // shared line at once. Results are OR-ed so that a later zero cannot hide an earlier claim.
    for (tlp_pci_softc* p = master->sc_intrslaves.first; p != nullptr; p = decltype(master->sc_intrslaves)::next(p))
        rv |= tlp_intr(&p->sc_tulip);
    return rv;
}

// Finds, among the attached ports on the same bus, the one with the lowest device number
// that has `shared`: it becomes this port's master, and both flags are set.
void tlp_pci_check_slaved(tlp_pci_softc* psc, int shared, int slave) {
    device* self = &psc->sc_tulip.sc_dev;
    tlp_pci_softc* best = nullptr;
    for (int i = 0; i < tlp_cd.cd_ndevs; ++i) {
        device* d = tlp_cd.cd_devs[i];
        // Table slots may be empty, and this port may itself be listed. An equal parent means the
        // same PCI bus.
        if (d == nullptr || d == self || d->dev_parent != self->dev_parent) continue;
        // The cast relies on the device structure being at the very start of the softc, which is
        // why sc_tulip must stay the first member.
        auto* cur = reinterpret_cast<tlp_pci_softc*>(d);
        // Requiring ATTACHED keeps a port whose attach is unfinished or failed from being chosen
        // as master.
        if ((cur->sc_tulip.sc_flags & TULIPF_ATTACHED) == 0 || (cur->sc_flags & shared) == 0) continue;
        if (best == nullptr || cur->sc_tulip.sc_devno < best->sc_tulip.sc_devno) best = cur;
    }
    if (best != nullptr) {
        psc->sc_master = best;
        // The shared flag is set along with the slave flag, so later ports can find this one too.
        // With no candidate, the flags and sc_master stay as they were.
        psc->sc_flags |= shared | slave;
    }
}

// Compares the first three address bytes with each row and runs the first routine that matches. An
// address with no row changes nothing, which is a normal outcome.
void tlp_pci_get_quirks(tlp_pci_softc* psc, const uint8_t* enaddr, const tlp_pci_quirks* tpq) {
    for (; tpq->tpq_func != nullptr; ++tpq) {
        if (memcmp(enaddr, tpq->tpq_oui, 3) == 0) {
            tpq->tpq_func(psc, enaddr);
            return;
        }
    }
}

// ---- Board quirks.

void tlp_pci_dec_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    strlcpy(sc->sc_name, "DEC ", sizeof sc->sc_name);
    // The board's name in the ROM, when the copy holds it.
    if (tlp_srom_has(sc, 29, 8) &&
        (memcmp(sc->sc_srom + 29, "DE500", 5) == 0 || memcmp(sc->sc_srom + 29, "DE450", 5) == 0)) {
        // Eight name bytes follow the four of "DEC ", filling indexes 4 to 11. The ROM text
        // carries no terminator of its own, so one is placed at index 12.
        memcpy(sc->sc_name + 4, sc->sc_srom + 29, 8);
        sc->sc_name[12] = '\0';
    }
}

// Takes a board ID from the ROM when the "JR" signature is there, or infers one from the address.
// The ID then sets the name, the sharing flags and, for some boards, a twisted-pair-only media
// switch.
void tlp_pci_znyx_21040_quirks(tlp_pci_softc* psc, const uint8_t* enaddr) {
    tlp_softc* sc = &psc->sc_tulip;
    const uint8_t* rom = sc->sc_srom;
    uint32_t id = 0;
    // The ID is stored high byte first: 0x06 at 36 and 0x22 at 37 give 0x0622, the ZX312T.
    if (tlp_srom_has(sc, 32, 6) && rom[32] == 'J' && rom[33] == 'R') id = uint32_t(rom[36]) << 8 | rom[37];
    if (id != 0x0602 && id != 0x0622 && id != 0x0701 && id != 0x0711 && id != 0x0801 && id != 0x0811) {
        // No signature: the address tells the multi-port boards.
        uint32_t a = enaddr[3] & 0xfc;
        // The mask ignores the low two bits of the fourth byte, so 0xf0 to 0xf3 compare alike. An
        // address ending f1:xx:04 gives 0x0701; one ending f1:xx:05 gets just the generic ZX31x
        // name and no sharing flags.
        if (a == 0xf0 && (enaddr[5] & 3) == 0) id = 0x0701;
        else if (a == 0xf4 && (enaddr[5] & 1) == 0) id = 0x0801;
        else {
            strlcpy(sc->sc_name, a == 0xec ? "ZNYX ZX312" : "ZNYX ZX31x", sizeof sc->sc_name);
            return;
        }
    }
    switch (id) {
    case 0x0602: strlcpy(sc->sc_name, "ZNYX ZX312", sizeof sc->sc_name); break;
    case 0x0622:
        strlcpy(sc->sc_name, "ZNYX ZX312T", sizeof sc->sc_name);
        sc->sc_mediasw = &tlp_21040_tp_mediasw;
        break;
    // 0x0701 and 0x0711 are both ZX314 boards with a shared ROM, but only the former shares its
    // interrupt, hence the fallthrough. The two ZX315 IDs follow the same pattern.
    case 0x0701:
        psc->sc_flags |= TULIP_PCI_SHAREDINTR;
        [[fallthrough]];
    case 0x0711:
        strlcpy(sc->sc_name, "ZNYX ZX314", sizeof sc->sc_name);
        psc->sc_flags |= TULIP_PCI_SHAREDROM;
        sc->sc_mediasw = &tlp_21040_tp_mediasw;
        break;
    case 0x0801:
        psc->sc_flags |= TULIP_PCI_SHAREDINTR;
        [[fallthrough]];
    default:                               // 0x0811
        strlcpy(sc->sc_name, "ZNYX ZX315", sizeof sc->sc_name);
        psc->sc_flags |= TULIP_PCI_SHAREDROM;
        break;
    }
}

// Builds the model name letter by letter from configuration words in the ROM, noting on the way
// which connectors exist. The media switch is narrowed only when exactly one kind is present;
// otherwise the general 21040 switch stays.
void tlp_pci_smc_21040_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    if (!tlp_srom_has(sc, 0x60, 8)) return;
    const uint8_t* rom = sc->sc_srom;
    uint16_t w = tlp_srom_word(rom, 0x60), v = tlp_srom_word(rom, 0x62), u = tlp_srom_word(rom, 0x66);
    bool auibnc = false, tp = false;
    strlcpy(sc->sc_name, "SMC 8432", sizeof sc->sc_name);
    // Worked values: 0x4033 has bits 0 and 14 set and a low byte above 0x32, so it gives "SMC
    // 8432T" with twisted pair only. 0x4032 has bit 0 clear and a low byte not above 0x32, giving
    // "SMC 8432B" with AUI/BNC only.
    if ((w & 0x0001) == 0) {
        strlcat(sc->sc_name, "B", sizeof sc->sc_name);
        auibnc = true;
    }
    if ((w & 0xff) > 0x32) {
        strlcat(sc->sc_name, "T", sizeof sc->sc_name);
        tp = true;
    }
    if ((w & 0x4000) == 0) {
        strlcat(sc->sc_name, "A", sizeof sc->sc_name);
        auibnc = true;
    }
    if (v == 0x15) {
        // Index 7 is the last digit of "SMC 8432", so the name becomes "SMC 8434", followed by any
        // letters already added and the channel suffix.
        sc->sc_name[7] = '4';
        strlcat(sc->sc_name, "-CH", sizeof sc->sc_name);
        strlcat(sc->sc_name, u == 0 ? "1" : "2", sizeof sc->sc_name);
    }
    if (tp && !auibnc) sc->sc_mediasw = &tlp_21040_tp_mediasw;
    else if (auibnc && !tp) sc->sc_mediasw = &tlp_21040_auibnc_mediasw;
}

// The sharing flags let tlp_pci_attach put this port on an interrupt master's list, or make it the
// master if none is attached.
void tlp_pci_cogent_21040_quirks(tlp_pci_softc* psc, const uint8_t*) {
    strlcpy(psc->sc_tulip.sc_name, "Cogent multi-port", sizeof psc->sc_tulip.sc_name);
    psc->sc_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
}

void tlp_pci_accton_21040_quirks(tlp_pci_softc* psc, const uint8_t*) {
    strlcpy(psc->sc_tulip.sc_name, "ACCTON EN1203", sizeof psc->sc_tulip.sc_name);
}

// Applies only to boards without an ISV ROM, whose media switch is still null. The pin direction
// must be set along with the reset hook, because the hook writes it to the chip.
void tlp_pci_asante_21140_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    if (sc->sc_mediasw == &tlp_2114x_isv_mediasw) return;
    strlcpy(sc->sc_name, "Asante", sizeof sc->sc_name);
    sc->sc_gp_dir = 0xbf;
    sc->sc_reset = tlp_pci_asante_21140_reset;
    sc->sc_mediasw = &tlp_sio_mii_mediasw;
}

// Programs the pin directions first, then pulses pin 3 high for 100 us. Without the direction
// write, the pulse might not be driven onto the pin.
void tlp_pci_asante_21140_reset(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_GPP, GPP_GPC | sc->sc_gp_dir);
    TULIP_WRITE(sc, TLP_CSR_GPP, 0x8);
    delay(100);
    TULIP_WRITE(sc, TLP_CSR_GPP, 0);
}

// An ISV ROM has already supplied a media switch, and it takes precedence; the board switch is for
// the older ROM format.
void tlp_pci_smc_21140_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    if (sc->sc_mediasw != nullptr) return;
    strlcpy(sc->sc_name, "SMC 9332DST", sizeof sc->sc_name);
    sc->sc_mediasw = &tlp_smc9332dst_mediasw;
}

// Serves two families. Without a media switch the board is identified by one ROM byte and given a
// switch; with the ISV switch, the ROM's leading words only refine the name and the sharing flags.
void tlp_pci_adaptec_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    const uint8_t* rom = sc->sc_srom;
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_mediasw == nullptr) {
        // A Cogent board without an ISV ROM: its ID at byte 0x20.
        if (!tlp_srom_has(sc, 0x20, 1)) return;
        switch (rom[0x20]) {
        case 0x12:
            strlcpy(sc->sc_name, "Cogent EM100TX", sizeof sc->sc_name);
            sc->sc_mediasw = &tlp_cogent_em1x0_mediasw;
            break;
        case 0x15:
            strlcpy(sc->sc_name, "Cogent EM100FX", sizeof sc->sc_name);
            sc->sc_mediasw = &tlp_cogent_em1x0_mediasw;
            break;
        // The switch stays null for an unknown ID, so tlp_pci_find_address returns false and the
        // port is not attached.
        default: printf("%s: unknown Cogent board ID 0x%02x\n", name, rom[0x20]); break;
        }
        return;
    }
    if (sc->sc_mediasw != &tlp_2114x_isv_mediasw || tlp_srom_word(rom, 0) != 0x1109) return;
    uint16_t id = tlp_srom_word(rom, 2);
    switch (id) {
    case 0x1900: strlcpy(sc->sc_name, "Adaptec ANA-6911", sizeof sc->sc_name); break;
    case 0x2400:
        strlcpy(sc->sc_name, "Adaptec ANA-6944A", sizeof sc->sc_name);
        psc->sc_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
        break;
    case 0x2b00: strlcpy(sc->sc_name, "Adaptec ANA-6911A", sizeof sc->sc_name); break;
    case 0x3000:
        strlcpy(sc->sc_name, "Adaptec ANA-6922", sizeof sc->sc_name);
        psc->sc_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
        break;
    // Unlike the case above, an unknown ID is only reported: the ISV media switch is in place and
    // the board still attaches.
    default: printf("%s: unknown Adaptec/Cogent board ID 0x%04x/0x%04x\n", name, tlp_srom_word(rom, 0), id); break;
    }
}

namespace {
// Installed as sc_reset by the matching quirk. The two writes form a pulse, and each level is held
// for 10 us before the next step.
void tlp_pci_oui_0010e0_reset(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08010000);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08000000);
    delay(10);
}
// The three writes must keep their order, with 10 us after each for the level to take effect.
void tlp_pci_oui_001057_reset(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08210000);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x10000);
    delay(10);
}
}  // namespace

// Sets the switch whatever the ROM format was, so a board whose address came from the fixed ROM
// offset is accepted too.
void tlp_pci_oui_0010e0_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    sc->sc_mediasw = &tlp_sio_mii_mediasw;
    sc->sc_txthresh = 4;                   // store and forward
    sc->sc_reset = tlp_pci_oui_0010e0_reset;
}

void tlp_pci_oui_0040bc_quirks(tlp_pci_softc* psc, const uint8_t*) { psc->sc_tulip.sc_mediasw = &tlp_sio_mii_mediasw; }

void tlp_pci_oui_001057_quirks(tlp_pci_softc* psc, const uint8_t*) {
    tlp_softc* sc = &psc->sc_tulip;
    sc->sc_mediasw = &tlp_sio_mii_mediasw;
    sc->sc_reset = tlp_pci_oui_001057_reset;
}

// ---- Board media switches.

namespace {
// One row of a board's fixed media list: the ifmedia word, the operating-mode bits that select the
// medium, and the name printed at attach. The names are kept by pointer, so they must outlive the
// port; string literals do.
struct board_medium {
    uint32_t media;
    uint32_t opmode;
    const char* name;
};

// Sets up the state both board switches share, then adds and prints each medium. The count n must
// equal the length of the array, and the caller still has to choose a current medium through
// tlp_board_set.
void tlp_board_media(tlp_softc* sc, const board_medium* m, int n) {
    // Bits 0 to 5 are outputs; bits 6 and 7 stay inputs, which the SMC speed sensing reads.
    sc->sc_gp_dir = 0x3f;
    sc->sc_opmode = OPMODE_MBO | OPMODE_PS;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
    ifmedia_init(&sc->sc_mii.mii_media, 0, tlp_mediachange, tlp_mediastatus);
    printf("%s: ", sc->sc_dev.dev_name);
    for (int i = 0; i < n; ++i) {
        tlp_media_entry* tm = tlp_media_entry_alloc();
        tm->tm_name = m[i].name;
        tm->tm_get = tlp_21140_gpio_get;
        tm->tm_set = tlp_21140_gpio_set;
        tm->tm_opmode = m[i].opmode;
        tm->tm_gpdata = 0x09;
        // The instance number is merged into the media word, so tlp_board_set must form its word
        // the same way to select an entry added here. The entry travels as the medium's private
        // data.
        ifmedia_add(&sc->sc_mii.mii_media, m[i].media | uint32_t(tlp_get_minst(sc)) << IFM_INST_SHIFT, 0, tm);
        printf("%s%s", i == 0 ? "" : ", ", m[i].name);
    }
    printf("\n");
}

void tlp_board_set(tlp_softc* sc, uint32_t media) {
    ifmedia_set(&sc->sc_mii.mii_media, media | uint32_t(tlp_get_minst(sc)) << IFM_INST_SHIFT);
}
}  // namespace

void tlp_smc9332dst_tmsw_init(tlp_softc* sc) {
    static constexpr board_medium media[] = {
        {IFM_ETHER | IFM_10_T, OPMODE_TTM, "10baseT"},
        {IFM_ETHER | IFM_10_T | IFM_FDX, OPMODE_TTM | OPMODE_FD, "10baseT-FDX"},
        {IFM_ETHER | IFM_100_TX, OPMODE_PS | OPMODE_PCS | OPMODE_SCR, "100baseTX"},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_FD, "100baseTX-FDX"},
    };
    tlp_board_media(sc, media, 4);

    // The board says its speed on general-purpose pins 6 and 7 once the port runs at 100.
    tlp_reset(sc);
    // These writes come after the reset so that they are in force while the pins are sampled. Pin
    // directions are set before the pin values.
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode | OPMODE_PCS | OPMODE_SCR);
    TULIP_WRITE(sc, TLP_CSR_GPP, GPP_GPC | sc->sc_gp_dir);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_GPP, 0x09);
    // Allows 200 ms for the link to settle before the first sample.
    delay(200000);
    int cnt = 0;
    for (int i = 0; i < SMC9332_SAMPLES; ++i) {
        uint32_t reg = TULIP_READ(sc, TLP_CSR_GPP);
        // Both pins high counts toward 100 Mb/s, bit 7 low ends the test at once, and bit 7 alone
        // restarts the count. Steady 0xc0 stops at the 101st sample with 100baseTX. Sixty such
        // samples followed by one 0x80 start again from zero.
        if ((reg & 0xc0) == 0xc0) {
            if (++cnt > SMC9332_100_SAMPLES) break;
        } else if ((reg & 0x80) == 0) {
            break;
        } else {
            cnt = 0;
        }
        delay(1000);
    }
    // Running out of samples also ends here: if the pins turn steady only for the last 100
    // samples, the count is 100, which does not exceed the limit, and 10baseT is chosen.
    tlp_board_set(sc, cnt > SMC9332_100_SAMPLES ? IFM_ETHER | IFM_100_TX : IFM_ETHER | IFM_10_T);
}

// Tells fibre from copper by the same ROM byte that tlp_pci_adaptec_quirks used to select this
// switch: 0x15 is the EM100FX, and anything else is treated as copper.
void tlp_cogent_em1x0_tmsw_init(tlp_softc* sc) {
    static constexpr board_medium fx[] = {
        {IFM_ETHER | IFM_100_FX, OPMODE_PS | OPMODE_PCS, "100baseFX"},
        {IFM_ETHER | IFM_100_FX | IFM_FDX, OPMODE_PS | OPMODE_PCS | OPMODE_FD, "100baseFX-FDX"},
    };
    static constexpr board_medium tx[] = {
        {IFM_ETHER | IFM_100_TX, OPMODE_PS | OPMODE_PCS | OPMODE_SCR, "100baseTX"},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_FD, "100baseTX-FDX"},
    };
    bool is_fx = tlp_srom_has(sc, 0x20, 1) && sc->sc_srom[0x20] == 0x15;
    // Both arrays hold two rows, so the count of 2 suits either; a row added to one of them would
    // need its own count.
    tlp_board_media(sc, is_fx ? fx : tx, 2);
    tlp_board_set(sc, is_fx ? IFM_ETHER | IFM_100_FX : IFM_ETHER | IFM_100_TX);
}
