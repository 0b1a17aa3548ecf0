// The PCI bus driver: attaches a bus, enumerates its functions and offers each to the
// drivers; capability-list search, the quirk table and the device search.
//
// Rules:
// - Start-up only (enumeration), apart from pci_device_search and pci_capability_search,
//   which drivers may call from process context at any time.
#include "bus/pci/pcivar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"

// Walks a PCI bus through configuration space and turns each function that answers into an attach
// record. pci_attach copies the parent's record into the softc, then enumerates: pci_enumerate_bus
// picks the device and function numbers, and pci_probe_device builds the record and either passes
// it to a match callback or offers it to the drivers through config_found. pci_device_search
// repeats that walk with a callback, relying on the softc fields pci_attach stored. The capability
// walk stands apart and needs only a chipset and a function's tag.
constinit const cfattach pci_ca = {
    .ca_devsize = sizeof(pci_softc),
    .ca_match = pci_match,
    .ca_attach = pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Nonzero makes pci_print add a register dump, the interrupt routing values and the quirks to the
// line of each function it reports.
int pci_config_dump_enabled = 0;

namespace {
// Locators of a row under a "pci" bus, and of a "pci" row under its parent.
enum { PCICF_DEV = 0, PCICF_FUNCTION = 1 };
enum { PCIBUSCF_BUS = 0 };

// Without its entry here, a device whose header hides its other functions would have only function
// 0 probed by pci_enumerate_bus.
constexpr pci_quirkdata pci_quirks[] = {
    // The 82371FB IDE function is one function of a multi-function chip whose header type
    // does not say so.
    {0x8086, 0x122e, PCI_QUIRK_MULTIFUNCTION},
};
constexpr const char* PCI_QUIRK_BITS = "\20\1multifn";
}  // namespace

// Accepts a bus only when the parent's bus name equals the driver's name, the row's bus locator is
// LOC_ANY or equal, and the number fits the 0 to 255 range of PCI buses.
int pci_match(device*, cfdata* cf, void* aux) {
    auto* pba = static_cast<pci_bus_attach_args*>(aux);
    if (strcmp(pba->pba_busname, cf->cf_driver->cd_name) != 0) return 0;
    if (cf->cf_loc[PCIBUSCF_BUS] != LOC_ANY && cf->cf_loc[PCIBUSCF_BUS] != pba->pba_bus) return 0;
    if (pba->pba_bus < 0 || pba->pba_bus > 255) return 0;
    return 1;
}

void pci_attach(device* parent, device* self, void* aux) {
    auto* pba = static_cast<pci_bus_attach_args*>(aux);
    auto* sc = reinterpret_cast<pci_softc*>(self);

    pci_attach_hook(parent, self, pba);
    printf("\n");

    uint32_t f = pba->pba_flags;
    // With neither space enabled the bus stays childless: the return comes before the softc is
    // filled and before enumeration.
    if ((f & (PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED)) == 0) {
        printf("%s: no spaces enabled!\n", self->dev_name);
        return;
    }
    const char* sep = "";
    printf("%s: ", self->dev_name);
    if (f & PCI_FLAGS_IO_ENABLED) { printf("%si/o space", sep); sep = ", "; }
    if (f & PCI_FLAGS_MEM_ENABLED) { printf("%smemory space", sep); sep = ", "; }
    printf(" enabled");
    if (f & (PCI_FLAGS_MRL_OKAY | PCI_FLAGS_MRM_OKAY | PCI_FLAGS_MWI_OKAY)) {
        if (f & PCI_FLAGS_MRL_OKAY) { printf("%srd/line", sep); sep = ", "; }
        if (f & PCI_FLAGS_MRM_OKAY) { printf("%srd/mult", sep); sep = ", "; }
        if (f & PCI_FLAGS_MWI_OKAY) { printf("%swr/inv", sep); sep = ", "; }
        printf(" ok");
    }
    printf("\n");

    // Must be stored before enumerating: pci_probe_device takes the bus tags, flags and interrupt
    // routing from the softc, not from pba.
    sc->sc_iot = pba->pba_iot;
    sc->sc_memt = pba->pba_memt;
    sc->sc_dmat = pba->pba_dmat;
    sc->sc_pc = pba->pba_pc;
    sc->sc_bus = pba->pba_bus;
    sc->sc_bridgetag = pba->pba_bridgetag;
    sc->sc_intrswiz = pba->pba_intrswiz;
    sc->sc_intrtag = pba->pba_intrtag;
    sc->sc_flags = pba->pba_flags;
    sc->sc_maxndevs = pci_bus_maxdevs(pba->pba_pc, pba->pba_bus);
    (void)pci_enumerate_bus(sc, nullptr, nullptr);
}

// The flags come from the caller, not from pa. A null pba_bridgetag makes pci_probe_device treat
// the new bus as a root for interrupts: the swizzle starts at 0 and each function keeps its own
// tag.
pci_bus_attach_args pci_bridge_bus_args(const pci_attach_args* pa, uint32_t flags, int bus) {
    pci_bus_attach_args pba = {};
    pba.pba_busname = "pci";
    pba.pba_iot = pa->pa_iot;
    pba.pba_memt = pa->pa_memt;
    pba.pba_dmat = pa->pa_dmat;
    pba.pba_pc = pa->pa_pc;
    pba.pba_flags = flags;
    pba.pba_bus = bus;
    pba.pba_bridgetag = nullptr;
    return pba;
}

const pci_quirkdata* pci_quirk_lookup(uint32_t vendor, uint32_t product) {
    for (const pci_quirkdata& q : pci_quirks)
        if (q.vendor == vendor && q.product == product) return &q;
    return nullptr;
}

// With a callback, stops at the first nonzero result and returns it. With a null match, every
// function found is offered to the drivers and the result is 0.
int pci_enumerate_bus(pci_softc* sc, pci_match_fn match, pci_attach_args* pap) {
    pci_chipset_tag pc = sc->sc_pc;
    for (int dev = 0; dev < sc->sc_maxndevs; ++dev) {
        pci_tag tag = pci_make_tag(pc, sc->sc_bus, dev, 0);
        uint32_t id = pci_conf_read(pc, tag, PCI_ID_REG);
        // An empty slot reads as all ones, hence vendor 0xffff; 0 counts as empty too. Function 0
        // decides for the device: if it is absent, functions 1 to 7 are not tried.
        if (pci_vendor(id) == 0xffff || pci_vendor(id) == 0) continue;
        const pci_quirkdata* q = pci_quirk_lookup(pci_vendor(id), pci_product(id));
        uint32_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
        // Some single-function devices answer at every function number, so probing all eight
        // without the header bit or a quirk could attach one device several times.
        int nfuncs = (pci_hdrtype_multifn(bhlc) || (q != nullptr && (q->quirks & PCI_QUIRK_MULTIFUNCTION)))
                         ? 8 : 1;
        for (int fn = 0; fn < nfuncs; ++fn) {
            int r = pci_probe_device(sc, pci_make_tag(pc, sc->sc_bus, dev, fn), match, pap);
            if (match != nullptr && r != 0) return r;
        }
    }
    return 0;
}

int pci_probe_device(pci_softc* sc, pci_tag tag, pci_match_fn match, pci_attach_args* pap) {
    pci_chipset_tag pc = sc->sc_pc;
    int bus, dev, fn;
    pci_decompose_tag(pc, tag, &bus, &dev, &fn);
    uint32_t id = pci_conf_read(pc, tag, PCI_ID_REG);
    uint32_t csr = pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG);
    uint32_t class_reg = pci_conf_read(pc, tag, PCI_CLASS_REG);
    uint32_t intr = pci_conf_read(pc, tag, PCI_INTERRUPT_REG);
    uint32_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
    // Needed although the caller checked function 0: the higher functions of a multi-function
    // device may have gaps.
    if (pci_vendor(id) == 0xffff || pci_vendor(id) == 0) return 0;

    pci_attach_args pa = {};
    pa.pa_iot = sc->sc_iot;
    pa.pa_memt = sc->sc_memt;
    pa.pa_dmat = sc->sc_dmat;
    pa.pa_pc = pc;
    pa.pa_bus = bus;
    pa.pa_device = dev;
    pa.pa_function = fn;
    pa.pa_tag = tag;
    pa.pa_id = id;
    pa.pa_class = class_reg;

    // The bus's flags are an upper limit, and the function's own command register can only remove
    // from them. pci_bar_map later refuses a BAR whose space flag was cleared here.
    pa.pa_flags = sc->sc_flags;
    if (!(csr & PCI_COMMAND_IO_ENABLE)) pa.pa_flags &= ~PCI_FLAGS_IO_ENABLED;
    if (!(csr & PCI_COMMAND_MEM_ENABLE)) pa.pa_flags &= ~PCI_FLAGS_MEM_ENABLED;
    // The read-line, read-multiple and write-invalidate commands work in cache lines, so a
    // function with no line size set loses all three.
    if (pci_cachelinesz(bhlc) == 0)
        pa.pa_flags &= ~(PCI_FLAGS_MRL_OKAY | PCI_FLAGS_MRM_OKAY | PCI_FLAGS_MWI_OKAY);

    // Behind a bridge the device number is added to the swizzle inherited from the bus, and the
    // interrupt is routed by the bus's tag instead of the function's.
    if (sc->sc_bridgetag != nullptr) {
        pa.pa_intrswiz = static_cast<uint32_t>(sc->sc_intrswiz + dev);
        pa.pa_intrtag = sc->sc_intrtag;
    } else {
        pa.pa_intrswiz = 0;
        pa.pa_intrtag = tag;
    }
    uint32_t pin = pci_interrupt_pin(intr);
    pa.pa_rawintrpin = static_cast<uint8_t>(pin);
    // Rotates the pin among 1 to 4 by the swizzle: pin 1 with swizzle 5 gives ((1 + 5 - 1) % 4) +
    // 1 = 2. Pin 0 means no interrupt and must stay 0; pa_rawintrpin keeps the unrotated value.
    pa.pa_intrpin = pin == 0 ? 0 : static_cast<uint8_t>(((pin + pa.pa_intrswiz - 1) % 4) + 1);
    pa.pa_intrline = static_cast<uint8_t>(pci_interrupt_line(intr));

    if (match != nullptr) {
        int r = match(&pa);
        // pa is a local, so the caller gets a copy, written only on a match.
        if (r != 0 && pap != nullptr) *pap = pa;
        return r;
    }
    return config_found(&sc->sc_dev, &pa, pci_print, pci_submatch) != nullptr ? 1 : 0;
}

// Checks the row's locators before calling the driver's match, so a row tied to one device or
// function never sees another.
int pci_submatch(device* parent, cfdata* cf, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (cf->cf_loc[PCICF_DEV] != LOC_ANY && cf->cf_loc[PCICF_DEV] != pa->pa_device) return 0;
    if (cf->cf_loc[PCICF_FUNCTION] != LOC_ANY && cf->cf_loc[PCICF_FUNCTION] != pa->pa_function)
        return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

int pci_print(void* aux, const char* parent_name) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    char devinfo[256];
    // The parent's name is passed when no driver took the function; otherwise the driver's own
    // attach line identifies it.
    if (parent_name != nullptr) {
        pci_device_info(pa->pa_id, pa->pa_class, 1, devinfo, sizeof devinfo);
        printf("%s at %s", devinfo, parent_name);
    }
    printf(" dev %d function %d", pa->pa_device, pa->pa_function);
    if (pci_config_dump_enabled) {
        printf(": ");
        pci_config_dump(pa->pa_pc, pa->pa_tag, nullptr);
        // devinfo is still unset when no parent name was given, so it is filled here before being
        // printed.
        if (parent_name == nullptr) pci_device_info(pa->pa_id, pa->pa_class, 1, devinfo, sizeof devinfo);
        printf("%s at %s", devinfo, parent_name != nullptr ? parent_name : "?");
        printf(" dev %d function %d (", pa->pa_device, pa->pa_function);
        printf("tag %#lx, intrtag %#lx, intrswiz %#lx, intrpin %#lx",
               static_cast<unsigned long>(pa->pa_tag), static_cast<unsigned long>(pa->pa_intrtag),
               static_cast<unsigned long>(pa->pa_intrswiz), static_cast<unsigned long>(pa->pa_intrpin));
        printf(", i/o %s, mem %s,", (pa->pa_flags & PCI_FLAGS_IO_ENABLED) ? "on" : "off",
               (pa->pa_flags & PCI_FLAGS_MEM_ENABLED) ? "on" : "off");
        const pci_quirkdata* q = pci_quirk_lookup(pci_vendor(pa->pa_id), pci_product(pa->pa_id));
        if (q != nullptr) {
            char qbuf[64];
            printf(" quirks %s", bitmask_snprintf(q->quirks, PCI_QUIRK_BITS, qbuf, sizeof qbuf));
        } else {
            printf(" no quirks");
        }
        printf(")");
    }
    return UNCONF;
}

// Searches the units in order and returns 1 at the first match, whatever nonzero value the
// callback gave. match must not be null, or the walk would offer the functions to the drivers
// again.
int pci_device_search(pci_match_fn match, pci_attach_args* pap) {
    for (int unit = 0; unit < pci_cd.cd_ndevs; ++unit) {
        auto* sc = reinterpret_cast<pci_softc*>(pci_cd.cd_devs[unit]);
        if (sc == nullptr) continue;
        if (pci_enumerate_bus(sc, match, pap) != 0) return 1;
    }
    return 0;
}

// Returns 1 for the first entry with the wanted ID, giving its offset and its whole first dword;
// either output may be null, and both stay untouched when 0 is returned.
int pci_capability_search(pci_chipset_tag pc, pci_tag tag, int capid, int* offsetp,
                          uint32_t* valuep) {
    uint32_t csr = pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG);
    if (!(csr & PCI_STATUS_CAPLIST_SUPPORT)) return 0;
    int ptr_reg;
    switch (pci_hdrtype_type(pci_conf_read(pc, tag, PCI_BHLC_REG))) {
    case 0: ptr_reg = PCI_CAPLISTPTR_REG; break;
    case 2: ptr_reg = PCI_CARDBUS_CAPLISTPTR_REG; break;
    default: return 0;
    }
    // The pointers come from the device: each is kept inside the space and dword-aligned,
    // and one back to an entry already seen ends the walk.
    uint32_t ofs = pci_conf_read(pc, tag, ptr_reg) & 0xfc;
    // One bit per dword of the 256-byte space: offset 0x40 is bit 16 and the highest, 0xfc, is bit
    // 63, so 64 bits suffice and the walk is bounded.
    uint64_t visited = 0;
    while (ofs != 0 && !(visited & (1ull << (ofs / 4)))) {
        visited |= 1ull << (ofs / 4);
        uint32_t reg = pci_conf_read(pc, tag, static_cast<int>(ofs));
        if (static_cast<int>(reg & 0xff) == capid) {
            if (offsetp != nullptr) *offsetp = static_cast<int>(ofs);
            if (valuep != nullptr) *valuep = reg;
            return 1;
        }
        // The low byte is the ID and the next byte the link: 0x00025001 is ID 0x01 with the next
        // entry at 0x50. A link of 0 ends the list.
        ofs = (reg >> 8) & 0xfc;
    }
    return 0;
}
