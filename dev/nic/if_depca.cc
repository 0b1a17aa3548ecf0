// The DEPCA driver: the board's ISA match and attach (ports, memory window, the LANCE probe,
// the station address PROM), its `le` child (PROM, memory test, the Am7990 layer over the
// board memory, the edge-triggered interrupt), and the child's CSR and copy hooks, which
// reach the board through the parent. See if_depcavar.h.
//
// Rules:
// - Match and attach run during autoconfiguration; a failure prints one line and stops,
//   undoing the board's own mappings in reverse order.
// - The CSR and copy hooks and the interrupt run at IPL_NET.
#include "dev/nic/if_depcavar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/am7990var.h"
#include "dev/nic/if_depcareg.h"
#include "dev/nic/if_le_isa.h"
#include "dev/nic/lancereg.h"

constinit const cfattach depca_isa_ca = {
    .ca_devsize = sizeof(depca_softc),
    .ca_match = depca_isa_match,
    .ca_attach = depca_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach le_depca_ca = {
    .ca_devsize = sizeof(le_depca_softc),
    .ca_match = le_depca_match,
    .ca_attach = le_depca_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

depca_softc* board_of(lance_softc* sc) { return reinterpret_cast<depca_softc*>(sc->sc_dev.dev_parent); }

// The memory test's patterns, in order.
constexpr uint8_t memory_patterns[] = {0xff, 0xaa, 0x55, 0x00};

// The signature at one PROM port, then the address when wanted: true when found. A byte
// that breaks the signature ends the attempt; the next attempt starts with the next byte.
bool depca_scan_prom(bus_space_tag iot, bus_space_handle ioh, bus_size_t port, uint8_t* laddr) {
    for (int attempt = 0; attempt < DEPCA_PROM_ATTEMPTS; ++attempt) {
        size_t i = 0;
        while (i < sizeof DEPCA_PROM_SIGNATURE && bus_space_read_1(iot, ioh, port) == DEPCA_PROM_SIGNATURE[i]) ++i;
        if (i < sizeof DEPCA_PROM_SIGNATURE) continue;
        if (laddr != nullptr)
            for (int j = 0; j < ETHER_ADDR_LEN; ++j) laddr[j] = bus_space_read_1(iot, ioh, port);
        return true;
    }
    return false;
}

}  // namespace

int depca_readprom(bus_space_tag iot, bus_space_handle ioh, uint8_t* laddr) {
    if (depca_scan_prom(iot, ioh, DEPCA_ADP, laddr) || depca_scan_prom(iot, ioh, DEPCA_ADP + 1, laddr)) return 0;
    printf("depca: address not found\n");
    return -1;
}

// ---- The board on ISA. Autoconfiguration.

int depca_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    int port = ia->ia_io[0].ir_addr, irq = ia->ia_irq[0].ir_irq;
    int maddr = ia->ia_iomem[0].ir_addr, msize = ia->ia_iomem[0].ir_size;
    if (irq == ISACF_IRQ_DEFAULT || (port != 0x200 && port != 0x300)) return 0;
    if (maddr == ISACF_PORT_DEFAULT || (uint32_t(msize) != DEPCA_MEMSIZE_32K && uint32_t(msize) != DEPCA_MEMSIZE_64K))
        return 0;

    bus_space_tag iot = ia->ia_iot, memt = ia->ia_memt;
    bus_space_handle ioh, memh;
    if (i386_memio_map(memt, static_cast<bus_addr_t>(maddr), static_cast<bus_size_t>(msize), 0, &memh) != 0) return 0;
    i386_memio_unmap(memt, memh, static_cast<bus_size_t>(msize));
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), DEPCA_IOSIZE, 0, &ioh) != 0) return 0;

    int rv = 0;
    if (le_isa_chip_answers(iot, ioh, DEPCA_RAP, DEPCA_RDP)) {
        bus_space_write_2(iot, ioh, DEPCA_RAP, LE_CSR3);
        bus_space_write_2(iot, ioh, DEPCA_RDP, LE_C3_ACON);
        bus_space_write_1(iot, ioh, DEPCA_NICSR, DEPCA_NICSR_PROBE);
        if (depca_readprom(iot, ioh, nullptr) == 0) {
            rv = 1;
            ia->ia_nio = 1;
            ia->ia_io[0].ir_size = DEPCA_IOSIZE;
            ia->ia_niomem = 1;
            ia->ia_nirq = 1;
            ia->ia_ndrq = 0;
        }
    }
    i386_memio_unmap(iot, ioh, DEPCA_IOSIZE);
    return rv;
}

void depca_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<depca_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;

    printf("\n");
    sc->sc_iot = ia->ia_iot;
    sc->sc_memt = ia->ia_memt;
    sc->sc_memsize = static_cast<bus_size_t>(ia->ia_iomem[0].ir_size);
    if (i386_memio_map(sc->sc_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), DEPCA_IOSIZE, 0, &sc->sc_ioh) != 0) {
        printf("%s: unable to map i/o space\n", name);
        return;
    }
    if (i386_memio_map(sc->sc_memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr), sc->sc_memsize, 0,
                       &sc->sc_memh) != 0) {
        printf("%s: unable to map memory space\n", name);
        i386_memio_unmap(sc->sc_iot, sc->sc_ioh, DEPCA_IOSIZE);
        return;
    }
    sc->sc_ic = ia->ia_ic;
    sc->sc_irq = ia->ia_irq[0].ir_irq;
    sc->sc_intr_establish = depca_isa_intr_establish;
    depca_attach(sc);
}

intr_handler* depca_isa_intr_establish(depca_softc* sc, lance_softc* child) {
    intr_handler* ih = isa_intr_establish(sc->sc_ic, sc->sc_irq, IST_EDGE, IPL_NET, depca_intredge, child);
    if (ih == nullptr) printf("%s: unable to establish interrupt\n", sc->sc_dev.dev_name);
    return ih;
}

void depca_attach(depca_softc* sc) {
    depca_attach_args da{"le"};
    (void)config_found(&sc->sc_dev, &da, depca_print);
}

int depca_print(void* aux, const char* parent_name) {
    auto* da = static_cast<depca_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s at %s", da->da_name, parent_name);
    return UNCONF;
}

// ---- The `le` child.

int le_depca_match(device*, cfdata* cf, void* aux) {
    auto* da = static_cast<depca_attach_args*>(aux);
    return strcmp(da->da_name, cf->cf_driver->cd_name) == 0 ? 1 : 0;
}

void le_depca_attach(device* parent, device* self, void*) {
    auto* dsc = reinterpret_cast<depca_softc*>(parent);
    auto* lesc = reinterpret_cast<le_depca_softc*>(self);
    lance_softc* sc = &lesc->sc_am7990;
    const char* name = self->dev_name;

    printf("\n");
    if (depca_readprom(dsc->sc_iot, dsc->sc_ioh, sc->sc_enaddr) != 0) {
        printf("%s: can't read PROM\n", name);
        return;
    }
    bus_space_write_2(dsc->sc_iot, dsc->sc_ioh, DEPCA_NICSR,
                      dsc->sc_memsize == DEPCA_MEMSIZE_32K ? DEPCA_NICSR_32K : DEPCA_NICSR_64K);

    // Every byte of the board memory holds each pattern, or the board is not used.
    for (uint8_t pattern : memory_patterns) {
        for (bus_size_t i = 0; i < dsc->sc_memsize; ++i) bus_space_write_1(dsc->sc_memt, dsc->sc_memh, i, pattern);
        for (bus_size_t i = 0; i < dsc->sc_memsize; ++i) {
            uint8_t v = bus_space_read_1(dsc->sc_memt, dsc->sc_memh, i);
            if (v != pattern) {
                printf("%s: failed to clear memory at %d (0x%02x != 0x%02x)\n", name, static_cast<int>(i), v, pattern);
                return;
            }
        }
    }

    // The chip addresses the board memory from 0: offsets and chip addresses agree.
    sc->sc_conf3 = LE_C3_ACON;
    sc->sc_mem = nullptr;
    sc->sc_addr = 0;
    sc->sc_memsize = dsc->sc_memsize;
    sc->sc_copytodesc = depca_copytobuf;
    sc->sc_copyfromdesc = depca_copyfrombuf;
    sc->sc_copytobuf = depca_copytobuf;
    sc->sc_copyfrombuf = depca_copyfrombuf;
    sc->sc_zerobuf = depca_zerobuf;
    sc->sc_rdcsr = depca_rdcsr;
    sc->sc_wrcsr = depca_wrcsr;
    sc->sc_hwinit = nullptr;

    printf("%s", name);
    if (am7990_config(sc) != 0) return;
    lesc->sc_ih = dsc->sc_intr_establish(dsc, sc);
}

uint16_t depca_rdcsr(lance_softc* sc, uint16_t port) {
    depca_softc* dsc = board_of(sc);
    bus_space_write_2(dsc->sc_iot, dsc->sc_ioh, DEPCA_RAP, port);
    return bus_space_read_2(dsc->sc_iot, dsc->sc_ioh, DEPCA_RDP);
}

void depca_wrcsr(lance_softc* sc, uint16_t port, uint16_t val) {
    depca_softc* dsc = board_of(sc);
    bus_space_write_2(dsc->sc_iot, dsc->sc_ioh, DEPCA_RAP, port);
    bus_space_write_2(dsc->sc_iot, dsc->sc_ioh, DEPCA_RDP, val);
}

void depca_copytobuf(lance_softc* sc, const void* from, int off, int len) {
    depca_softc* dsc = board_of(sc);
    const auto* p = static_cast<const uint8_t*>(from);
    for (int i = 0; i < len; ++i) bus_space_write_1(dsc->sc_memt, dsc->sc_memh, static_cast<bus_size_t>(off + i), p[i]);
}

void depca_copyfrombuf(lance_softc* sc, void* to, int off, int len) {
    depca_softc* dsc = board_of(sc);
    auto* p = static_cast<uint8_t*>(to);
    for (int i = 0; i < len; ++i) p[i] = bus_space_read_1(dsc->sc_memt, dsc->sc_memh, static_cast<bus_size_t>(off + i));
}

void depca_zerobuf(lance_softc* sc, int off, int len) {
    depca_softc* dsc = board_of(sc);
    for (int i = 0; i < len; ++i) bus_space_write_1(dsc->sc_memt, dsc->sc_memh, static_cast<bus_size_t>(off + i), 0);
}

// The same bounded service as the NE2100's.
int depca_intredge(void* arg) { return le_isa_intredge(arg); }
