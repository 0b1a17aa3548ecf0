// The ISA Plug-and-Play bus: the initiation key, isolation of the cards by their serial
// identifiers, choosing and programming a configuration for each logical device, and
// offering the devices to the drivers.
//
// Rules:
// - Runs once from the deferred configuration of the ISA bus; every wait is a busy wait.
// - A configuration is only programmed after all its resources were found free; a test of a
//   configuration gives back everything it took.
#include "bus/isa/isapnpvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"

namespace {
// Finds the Plug-and-Play cards of an ISA bus, picks one resource set per logical device and
// offers the devices to drivers. Attach maps the ports and defers the rest to the callback, which
// first has isapnp_find settle the read port and number the cards. It then wakes the cards by
// number, takes each parsed list, draws records from it with isapnp_bestconfig, programs them and
// activates those without conflicts. The softc carries sc_read_port, sc_ncards and sc_id from
// isolation to these later steps.
constexpr int ISAPNP_MAX_PROBED_BUSES = 8;

// The ISA buses "isapnp" has already matched on.
device* probed[ISAPNP_MAX_PROBED_BUSES];
int nprobed;

// One isolation bit: two reads, 0x55 then 0xaa, for a 1.
int isolation_bit(isapnp_softc* sc) {
    // A card needs time before each of the two reads. Any other pair, such as 0xff and 0xff from
    // an undriven bus, counts as a 0 bit.
    delay(250);
    uint8_t a = bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
    delay(250);
    uint8_t b = bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
    return a == 0x55 && b == 0xaa;
}

void unmap_regions(bus_space_tag t, isapnp_region* r, int n) {
    while (n-- > 0) isapnp_free_region(t, &r[n]);
}
}  // namespace

// Runs one round of serial isolation and numbers the card that wins it. A full table or a checksum
// mismatch gives 0; the read port stays mapped either way.
int isapnp_findcard(isapnp_softc* sc) {
    if (sc->sc_ncards == ISAPNP_MAX_CARDS) {
        printf("%s: Too many pnp cards\n", sc->sc_dev.dev_name);
        return 0;
    }
    // Wake with number 0 addresses cards that have no number yet, so those numbered in earlier
    // rounds stay out of this one.
    isapnp_write_reg(sc, ISAPNP_WAKE, 0);
    // Cards take the port without its two low bits and assume both are 1. Port 0x200 is sent as
    // 0x80, and sc_read_port then becomes 0x203 to agree with them.
    isapnp_write_reg(sc, ISAPNP_SET_RD_DATA, static_cast<uint8_t>(sc->sc_read_port >> 2));
    sc->sc_read_port |= 3;
    delay(1000);
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, ISAPNP_SERIAL_ISOLATION);
    delay(1000);

    uint8_t id[ISAPNP_SERIAL_SIZE] = {};
    uint8_t check = ISAPNP_LFSR_INIT;
    for (int i = 0; i < 64; ++i) {
        int bit = isolation_bit(sc);
        // Bits arrive lowest first, so they enter at the top and move down: a 1 followed by seven
        // 0s starts as 0x80 and ends as 0x01.
        id[i / 8] = static_cast<uint8_t>((id[i / 8] >> 1) | (bit << 7));
        check = static_cast<uint8_t>(isapnp_lfsr_next(check) ^ (bit << 7));
    }
    for (int i = 0; i < 8; ++i)
        id[8] = static_cast<uint8_t>((id[8] >> 1) | (isolation_bit(sc) << 7));
    // Stored before the check; after a mismatch sc_ncards has not moved, so the next attempt
    // overwrites the slot.
    memcpy(sc->sc_id[sc->sc_ncards], id, sizeof id);
    if (id[8] != check) return 0;
    ++sc->sc_ncards;
    isapnp_write_reg(sc, ISAPNP_CARD_SELECT_NUM, sc->sc_ncards);
    return 1;
}

// Returns 1 with the read port still mapped for later register reads. With all set, isolation
// repeats until a round fails.
int isapnp_find(isapnp_softc* sc, int all) {
    isapnp_init(sc);
    isapnp_write_reg(sc, ISAPNP_CONFIG_CONTROL, ISAPNP_CC_RESET_ALL);
    delay(2000);
    isapnp_init(sc);
    delay(2000);
    // The loop needs its own port variable because isapnp_findcard changes sc_read_port. A port
    // without a valid card is unmapped before the next is tried.
    for (uint32_t port = ISAPNP_RDDATA_MIN; port <= ISAPNP_RDDATA_MAX; port += 4) {
        sc->sc_read_port = port;
        if (isapnp_map_readport(sc) != 0) continue;
        if (isapnp_findcard(sc)) {
            if (all)
                while (isapnp_findcard(sc)) {
                }
            return 1;
        }
        isapnp_unmap_readport(sc);
    }
    sc->sc_read_port = 0;
    return 0;
}

// ---- configuration

int isapnp_alloc_region(bus_space_tag t, isapnp_region* r) {
    if (r->length == 0) {
        r->base = 0;
        return 0;
    }
    int error = EINVAL;
    // From 0x220 to 0x280 with align 0x20, the bases tried are 0x220, 0x240, 0x260 and 0x280. The
    // 64-bit counter keeps ranges near 4 GB from wrapping: 0xffff0000 plus 0x10000 passes maxbase
    // instead of becoming 0.
    for (uint64_t base = r->minbase; base <= r->maxbase; base += r->align) {
        r->base = static_cast<uint32_t>(base);
        error = i386_memio_map(t, r->base, r->length, 0, &r->h);
        if (error == 0) return 0;
        // A zero step would retry the same base forever, so minbase gets a single try.
        if (r->align == 0) break;
    }
    return error;
}

void isapnp_free_region(bus_space_tag t, isapnp_region* r) {
    if (r->length == 0) return;
    i386_memio_unmap(t, r->h, r->length);
}

int isapnp_alloc_irq(isa_chipset* ic, isapnp_pin* pin) {
    // Either level bit, 0x4 or 0x8, selects level triggering. The type goes into the upper half of
    // flags; the lower half keeps the card's value for isapnp_configure.
    int type = (pin->flags & 0x0c) != 0 ? IST_LEVEL : IST_EDGE;
    pin->flags = static_cast<uint8_t>((pin->flags & 0x0f) | (type << 4));
    if (pin->bits == 0) {
        pin->num = 0;
        return 0;
    }
    int irq;
    if (intr_alloc(ic, pin->bits, type, &irq) != 0) return EINVAL;
    pin->num = static_cast<uint8_t>(irq);
    return 0;
}

// Picks the lowest free channel in the mask: with bits 0x0a, channel 3 is chosen only if 1 is
// taken. An empty mask succeeds with num 0.
int isapnp_alloc_drq(isa_chipset* ic, isapnp_pin* pin) {
    if (pin->bits == 0) {
        pin->num = 0;
        return 0;
    }
    for (int i = 0; i < 16; ++i)
        if ((pin->bits & (1u << i)) && _isa_drq_isfree(&ic->ic_dmastate, i)) {
            pin->num = static_cast<uint8_t>(i);
            return 0;
        }
    return EINVAL;
}

int isapnp_testconfig(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa, int alloc) {
    int nio = 0, nmem = 0, nmem32 = 0, error = 0;
    // The counters outlive their loops and advance only after a success, so they tell the cleanup
    // how much to unmap. If the second I/O region fails, nio is 1 and just the first is given
    // back.
    for (; nio < ipa->ipa_nio; ++nio)
        if ((error = isapnp_alloc_region(iot, &ipa->ipa_io[nio])) != 0) goto bad;
    for (; nmem < ipa->ipa_nmem; ++nmem)
        if ((error = isapnp_alloc_region(memt, &ipa->ipa_mem[nmem])) != 0) goto bad;
    for (; nmem32 < ipa->ipa_nmem32; ++nmem32)
        if ((error = isapnp_alloc_region(memt, &ipa->ipa_mem32[nmem32])) != 0) goto bad;
    for (int i = 0; i < ipa->ipa_nirq; ++i)
        if ((error = isapnp_alloc_irq(ipa->ipa_ic, &ipa->ipa_irq[i])) != 0) goto bad;
    for (int i = 0; i < ipa->ipa_ndrq; ++i)
        if ((error = isapnp_alloc_drq(ipa->ipa_ic, &ipa->ipa_drq[i])) != 0) goto bad;
    if (alloc) return 0;
// A successful test without alloc also falls through to here, with error 0; the chosen bases and
// numbers stay in the record.
bad:
    unmap_regions(memt, ipa->ipa_mem32, nmem32);
    unmap_regions(memt, ipa->ipa_mem, nmem);
    unmap_regions(iot, ipa->ipa_io, nio);
    return error;
}

int isapnp_config(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa) {
    return isapnp_testconfig(iot, memt, ipa, 1);
}

// Must only follow a successful isapnp_config, since a failed one has already unmapped what it
// took.
void isapnp_unconfig(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa) {
    unmap_regions(memt, ipa->ipa_mem32, ipa->ipa_nmem32);
    unmap_regions(memt, ipa->ipa_mem, ipa->ipa_nmem);
    unmap_regions(iot, ipa->ipa_io, ipa->ipa_nio);
}

// Takes one logical device off the list and returns a record the caller must free, or null when
// the list is empty. Alternatives share ipa_devlogic; a conflicting one is freed and the next best
// tried. If the last conflicts too, it is returned marked ISAPNP_DEP_CONFLICTING, so the caller's
// device count stays in step.
isapnp_attach_args* isapnp_bestconfig(isapnp_softc* sc, isapnp_attach_args** ipa) {
    for (;;) {
        if (*ipa == nullptr) return nullptr;
        const char* logic = (*ipa)->ipa_devlogic;
        // The alternative of the first logical device with the best (lowest) preference.
        isapnp_attach_args** bestp = ipa;
        // The strict comparison keeps the earlier record on a tie. bestp points at the link, so
        // the choice can be unlinked without finding its predecessor.
        for (isapnp_attach_args** p = &(*ipa)->ipa_sibling; *p != nullptr; p = &(*p)->ipa_sibling)
            if (strcmp((*p)->ipa_devlogic, logic) == 0 && (*p)->ipa_pref < (*bestp)->ipa_pref) bestp = p;
        isapnp_attach_args* best = *bestp;
        best->ipa_ic = sc->sc_ic;
        int error = isapnp_testconfig(sc->sc_iot, sc->sc_memt, best, 0);
        *bestp = best->ipa_sibling;
        best->ipa_sibling = nullptr;

        bool more = false;
        for (isapnp_attach_args* p = *ipa; p != nullptr; p = p->ipa_sibling)
            if (strcmp(p->ipa_devlogic, best->ipa_devlogic) == 0) more = true;
        if (error != 0) {
            best->ipa_pref = ISAPNP_DEP_CONFLICTING;
            if (more) {
                free(best, M_DEVBUF);
                continue;
            }
            return best;
        }
        // The other alternatives of this device go; the other devices stay in order.
        for (isapnp_attach_args** p = ipa; *p != nullptr;) {
            // p moves on only when nothing was removed; after a removal it already leads to the
            // next record.
            if (strcmp((*p)->ipa_devlogic, best->ipa_devlogic) == 0) {
                isapnp_attach_args* gone = *p;
                *p = gone->ipa_sibling;
                free(gone, M_DEVBUF);
            } else {
                p = &(*p)->ipa_sibling;
            }
        }
        return best;
    }
}

// Programs the logical device the caller has selected beforehand. Unused slots are written as
// well, with zeros or ISAPNP_DMA_NONE, so they keep no earlier setting.
void isapnp_configure(isapnp_softc* sc, const isapnp_attach_args* ipa) {
    static const isapnp_region zero_region{};
    static const isapnp_pin zero_pin{};
    for (int i = 0; i < ISAPNP_NUM_IO; ++i) {
        const isapnp_region& r = i < ipa->ipa_nio ? ipa->ipa_io[i] : zero_region;
        isapnp_write_reg(sc, ISAPNP_IO_DESC[i], static_cast<uint8_t>(r.base >> 8));
        isapnp_write_reg(sc, ISAPNP_IO_DESC[i] + 1, static_cast<uint8_t>(r.base));
    }
    for (int i = 0; i < ISAPNP_NUM_MEM; ++i) {
        const isapnp_region& r = i < ipa->ipa_nmem ? ipa->ipa_mem[i] : zero_region;
        uint8_t reg = ISAPNP_MEM_DESC[i];
        isapnp_write_reg(sc, reg, static_cast<uint8_t>(r.base >> 16));
        isapnp_write_reg(sc, reg + 1, static_cast<uint8_t>(r.base >> 8));
        isapnp_write_reg(sc, reg + 3, static_cast<uint8_t>(r.length >> 16));
        isapnp_write_reg(sc, reg + 4, static_cast<uint8_t>(r.length >> 8));
    }
    for (int i = 0; i < 2; ++i) {
        const isapnp_pin& p = i < ipa->ipa_nirq ? ipa->ipa_irq[i] : zero_pin;
        uint8_t type;
        // The mask removes the trigger type that isapnp_alloc_irq put in the upper half. In the
        // register value, bit 1 means active high and bit 0 means level.
        switch (p.flags & 0x0f) {
        case 0x1: type = 2; break;         // high, edge
        case 0x2: type = 0; break;         // low, edge
        case 0x4: type = 3; break;         // high, level
        case 0x8: type = 1; break;         // low, level
        default: type = 0; break;
        }
        isapnp_write_reg(sc, ISAPNP_IRQ_DESC[i], p.num);
        isapnp_write_reg(sc, ISAPNP_IRQ_DESC[i] + 1, type);
    }
    for (int i = 0; i < 2; ++i)
        isapnp_write_reg(sc, ISAPNP_DMA_DESC[i], i < ipa->ipa_ndrq ? ipa->ipa_drq[i].num : ISAPNP_DMA_NONE);
    for (int i = 0; i < ISAPNP_NUM_MEM32; ++i) {
        const isapnp_region& r = i < ipa->ipa_nmem32 ? ipa->ipa_mem32[i] : zero_region;
        uint8_t reg = ISAPNP_MEM32_DESC[i];
        for (int b = 0; b < 4; ++b) {
            isapnp_write_reg(sc, static_cast<uint8_t>(reg + b), static_cast<uint8_t>(r.base >> (24 - 8 * b)));
            isapnp_write_reg(sc, static_cast<uint8_t>(reg + 5 + b), static_cast<uint8_t>(r.length >> (24 - 8 * b)));
        }
    }
}

// ---- autoconfiguration

int isapnp_match(device* parent, cfdata*, void* aux) {
    // Allows one instance per ISA bus. The bus is recorded before its ports are tried, so a failed
    // probe is not repeated.
    for (int i = 0; i < nprobed; ++i)
        if (probed[i] == parent) return 0;
    if (nprobed == ISAPNP_MAX_PROBED_BUSES) panic("isapnp_match: can't allocate probe cookie");
    probed[nprobed++] = parent;
    auto* ia = static_cast<isa_attach_args*>(aux);
    // A temporary softc is enough to test the mapping, which is released again so that
    // isapnp_attach can make its own.
    isapnp_softc sc{};
    strlcpy(sc.sc_dev.dev_name, "(isapnp probe)", sizeof sc.sc_dev.dev_name);
    sc.sc_iot = ia->ia_iot;
    if (isapnp_map(&sc) != 0) return 0;
    isapnp_unmap(&sc);
    ia->ia_nio = 1;
    ia->ia_io[0].ir_addr = ISAPNP_ADDR;
    ia->ia_io[0].ir_size = 1;
    ia->ia_niomem = 0;
    ia->ia_nirq = 0;
    ia->ia_ndrq = 0;
    return 1;
}

void isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<isapnp_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    sc->sc_iot = ia->ia_iot;
    sc->sc_memt = ia->ia_memt;
    sc->sc_ic = ia->ia_ic;
    sc->sc_dmat = ia->ia_dmat;
    sc->sc_ncards = 0;
    printf(": ISA Plug 'n Play device support\n");
    if (isapnp_map(sc) != 0) {
        printf("%s: unable to map PnP register\n", sc->sc_dev.dev_name);
        return;
    }
    // Waits until the other devices of the bus are attached, so that their resources show as taken
    // when configurations are tested.
    config_defer(self, isapnp_callback);
}

void isapnp_callback(device* self) {
    auto* sc = reinterpret_cast<isapnp_softc*>(self);
    if (!isapnp_find(sc, 1)) {
        printf("%s: no ISA Plug 'n Play devices found\n", sc->sc_dev.dev_name);
        return;
    }
    printf("%s: read port 0x%x\n", sc->sc_dev.dev_name, sc->sc_read_port);
    for (int c = 0; c < sc->sc_ncards; ++c) {
        isapnp_write_reg(sc, ISAPNP_WAKE, static_cast<uint8_t>(c + 1));
        isapnp_attach_args* list = isapnp_get_resource(sc, c);
        if (list != nullptr) {
            // d serves as the logical device number, which relies on the list keeping the card's
            // order and on conflicting devices being returned too.
            for (int d = 0;; ++d) {
                isapnp_attach_args* ipa = isapnp_bestconfig(sc, &list);
                if (ipa == nullptr) break;
                isapnp_write_reg(sc, ISAPNP_LOGICAL_DEV_NUM, static_cast<uint8_t>(d));
                isapnp_configure(sc, ipa);
                if (ipa->ipa_pref == ISAPNP_DEP_CONFLICTING) {
                    printf("%s: <%s, %s, %s, %s> ignored; %s\n", sc->sc_dev.dev_name, ipa->ipa_devident,
                           ipa->ipa_devlogic, ipa->ipa_devcompat, ipa->ipa_devclass, "resource conflict");
                } else {
                    ipa->ipa_iot = sc->sc_iot;
                    ipa->ipa_memt = sc->sc_memt;
                    ipa->ipa_dmat = sc->sc_dmat;
                    ipa->ipa_ic = sc->sc_ic;
                    // The device must respond at its resources before a driver can probe it; if no
                    // driver takes it, it is switched off again.
                    isapnp_write_reg(sc, ISAPNP_ACTIVATE, 1);
                    if (config_found(self, ipa, isapnp_print, isapnp_submatch) == nullptr)
                        isapnp_write_reg(sc, ISAPNP_ACTIVATE, 0);
                }
                // The record ends here, so a driver must copy what it needs while attaching.
                free(ipa, M_DEVBUF);
            }
        }
        isapnp_write_reg(sc, ISAPNP_WAKE, 0);
    }
}

namespace {
void print_regions(const char* what, const isapnp_region* r, int n) {
    if (n == 0) return;
    printf(" %s ", what);
    for (int i = 0; i < n; ++i) {
        printf("%s0x%x", i != 0 ? "," : "", r[i].base);
        if (r[i].length != 0) printf("/%d", static_cast<int>(r[i].length));
    }
}
void print_pins(const char* what, const isapnp_pin* p, int n) {
    if (n == 0) return;
    printf(" %s ", what);
    for (int i = 0; i < n; ++i) printf("%s%d", i != 0 ? "," : "", p[i].num);
}
}  // namespace

int isapnp_print(void* aux, const char* pnp) {
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    if (pnp != nullptr)
        printf("%s: <%s, %s, %s, %s>", pnp, ipa->ipa_devident, ipa->ipa_devlogic, ipa->ipa_devcompat,
               ipa->ipa_devclass);
    print_regions("port", ipa->ipa_io, ipa->ipa_nio);
    print_regions("mem", ipa->ipa_mem, ipa->ipa_nmem);
    print_regions("mem32", ipa->ipa_mem32, ipa->ipa_nmem32);
    print_pins("irq", ipa->ipa_irq, ipa->ipa_nirq);
    print_pins("drq", ipa->ipa_drq, ipa->ipa_ndrq);
    return 1;
}

int isapnp_submatch(device* parent, cfdata* cf, void* aux) {
    return cf->cf_attach->ca_match(parent, cf, aux);
}

// Logical identifiers are tried in full before compatible ones, so an exact entry wins over a
// generic one. Without a match *variant is left untouched.
int isapnp_devmatch(const isapnp_attach_args* ipa, const isapnp_devinfo* dinfo, int* variant) {
    for (int i = 0; i < dinfo->nlogic; ++i)
        if (strcmp(dinfo->devlogic[i].name, ipa->ipa_devlogic) == 0) {
            *variant = dinfo->devlogic[i].variant;
            return 1;
        }
    for (int i = 0; i < dinfo->ncompat; ++i)
        if (strcmp(dinfo->devcompat[i].name, ipa->ipa_devcompat) == 0) {
            *variant = dinfo->devcompat[i].variant;
            return 1;
        }
    return 0;
}

cfdriver isapnp_cd = {nullptr, "isapnp", DV_DULL, 0};

constinit const cfattach isapnp_ca = {
    .ca_devsize = sizeof(isapnp_softc),
    .ca_match = isapnp_match,
    .ca_attach = isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
