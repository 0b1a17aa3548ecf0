// The ai driver: the ISA front end of the i82586 core for the StarLAN boards (StarLAN 10,
// EN100, StarLAN Fiber), whose memory the host sees in the ISA hole. The match checks the
// board type and sizes the memory by running the core's chip probe on trial windows; the
// attach sets the board up and hands it to the core. See i82586var.h.
//
// Rules:
// - Match and attach run during autoconfiguration; the hooks run at IPL_NET with the core.
// - The boards keep no station address the driver knows of: a locally administered one is
//   made from the I/O base and the unit, and said so.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/if_aivar.h"

constinit const cfattach ai_ca = {
    .ca_devsize = sizeof(ai_softc),
    .ca_match = ai_match,
    .ca_attach = ai_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const char* const ai_type_names[3] = {"StarLAN 10", "EN100", "StarLAN Fiber"};

namespace {

constexpr uint32_t AI_IOSIZE = 16;
enum : uint32_t { AI_RESET = 0, AI_ATTN = 1, AI_CONFIG = 6 };
constexpr uint32_t ai_sizes[] = {0x10000, 0xc000, 0x8000, 0x4000};

ai_softc* ai_of(i82586_softc* sc) { return reinterpret_cast<ai_softc*>(sc); }

void ai_hwreset(i82586_softc* sc, int why) {
    if (why != CHIP_PROBE) return;
    bus_space_write_1(ai_of(sc)->sc_regt, ai_of(sc)->sc_regh, AI_RESET, 0);
    delay(100);
}
void ai_chan_attn(i82586_softc* sc, int) { bus_space_write_1(ai_of(sc)->sc_regt, ai_of(sc)->sc_regh, AI_ATTN, 0); }

// The start-up structures for a board of `size` bytes: SCP at its top, ISCP and SCB below.
void ai_setup(i82586_softc* sc, uint32_t size) {
    sc->ie_bus_write24 = ie_mem_write24;
    i82586_board_layout(sc, size);
    i82586_write_startup(sc);
}

void zero(i82586_softc* sc, int off, int len) {
    for (int i = 0; i < len; ++i) bus_space_write_1(sc->bt, sc->bh, static_cast<uint32_t>(off + i), 0);
}

uint32_t ai_probe_chip(i82586_softc* sc, bus_space_tag memt, bus_space_handle memh, uint32_t size) {
    sc->hwreset = ai_hwreset;
    sc->chan_attn = ai_chan_attn;
    sc->ie_bus_read16 = ie_mem_read16;
    sc->ie_bus_write16 = ie_mem_write16;
    sc->bt = memt;
    sc->bh = memh;
    zero(sc, static_cast<int>(size) - IE_SCP_SZ, IE_SCP_SZ);
    zero(sc, 0, IE_ISCP_SZ);
    zero(sc, IE_ISCP_SZ, IE_SCB_SZ);
    ai_setup(sc, size);
    return i82586_proberam(sc) ? size : 0;
}

uint32_t ai_find_memory_size(ai_softc* trial, bus_space_tag memt, int maddr) {
    for (uint32_t size : ai_sizes) {
        bus_space_handle memh;
        if (i386_memio_map(memt, static_cast<bus_addr_t>(maddr), size, 0, &memh) != 0) continue;
        const uint32_t found = ai_probe_chip(&trial->sc_ie, memt, memh, size);
        i386_memio_unmap(memt, memh, size);
        if (found != 0) return found;
    }
    return 0;
}

int ai_type(uint8_t config) { return (config & 0x0f) - 1; }

}  // namespace

int ai_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr ||
        ia->ia_pnpcompatnames != nullptr)
        return 0;
    const int port = ia->ia_io[0].ir_addr, maddr = ia->ia_iomem[0].ir_addr, irq = ia->ia_irq[0].ir_irq;
    if (port == LOC_ANY || maddr == LOC_ANY || irq == LOC_ANY) return 0;
    bus_space_handle ioh;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(port), AI_IOSIZE, 0, &ioh) != 0) return 0;
    int rv = 0;
    const int type = ai_type(bus_space_read_1(ia->ia_iot, ioh, AI_CONFIG));
    if (type >= 0 && type <= 2) {
        ai_softc trial{};
        trial.sc_regt = ia->ia_iot;
        trial.sc_regh = ioh;
        const uint32_t size = ai_find_memory_size(&trial, ia->ia_memt, maddr);
        if (size != 0 && (ia->ia_iomem[0].ir_size == 0 || uint32_t(ia->ia_iomem[0].ir_size) == size)) {
            ia->ia_nio = 1;
            ia->ia_io[0].ir_size = AI_IOSIZE;
            ia->ia_niomem = 1;
            ia->ia_iomem[0].ir_size = static_cast<int>(size);
            ia->ia_nirq = 1;
            ia->ia_ndrq = 0;
            rv = 1;
        }
    }
    i386_memio_unmap(ia->ia_iot, ioh, AI_IOSIZE);
    return rv;
}

void ai_attach(device*, device* self, void* aux) {
    auto* asc = reinterpret_cast<ai_softc*>(self);
    i82586_softc* sc = &asc->sc_ie;
    auto* ia = static_cast<isa_attach_args*>(aux);
    const uint32_t size = static_cast<uint32_t>(ia->ia_iomem[0].ir_size);
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), AI_IOSIZE, 0, &asc->sc_regh) != 0)
        return;
    if (i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr), size, 0, &sc->bh) != 0) {
        i386_memio_unmap(ia->ia_iot, asc->sc_regh, AI_IOSIZE);
        return;
    }
    asc->sc_regt = ia->ia_iot;
    sc->bt = ia->ia_memt;
    sc->sc_maddr = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr);
    sc->hwreset = ai_hwreset;
    sc->hwinit = nullptr;
    sc->chan_attn = ai_chan_attn;
    sc->intrhook = nullptr;
    sc->memcopyin = ie_mem_copyin;
    sc->memcopyout = ie_mem_copyout;
    sc->ie_bus_read16 = ie_mem_read16;
    sc->ie_bus_write16 = ie_mem_write16;
    sc->ie_bus_write24 = ie_mem_write24;
    sc->ie_bus_barrier = nullptr;
    sc->sc_mediachange = nullptr;
    sc->sc_mediastatus = nullptr;
    sc->do_xmitnopchain = 0;
    zero(sc, 0, static_cast<int>(size));
    ai_setup(sc, size);
    auto unmap = [&] {
        i386_memio_unmap(ia->ia_memt, sc->bh, size);
        i386_memio_unmap(ia->ia_iot, asc->sc_regh, AI_IOSIZE);
    };
    if (i82586_rx_frames_fit(sc) < 1) {
        printf("\n%s: board memory too small for a receive frame\n", self->dev_name);
        unmap();
        return;
    }
    if (!i82586_proberam(sc)) {
        unmap();
        return;
    }
    const uint8_t config = bus_space_read_1(asc->sc_regt, asc->sc_regh, AI_CONFIG);
    asc->card_rev = config >> 4;
    asc->card_type = static_cast<uint8_t>(ai_type(config));
    char type[32];
    snprintf(type, sizeof type, "%s, rev. %d", ai_type_names[asc->card_type], asc->card_rev);
    // A locally administered address: 02, then the I/O base and the unit.
    const int base = ia->ia_io[0].ir_addr;
    const uint8_t ea[ETHER_ADDR_LEN] = {0x02, 0x00, 0x00, static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base),
                                        static_cast<uint8_t>(self->dev_cfdata != nullptr ? self->dev_unit : 0)};
    printf("\n%s: no station address on board, using %s\n%s:", self->dev_name, ether_sprintf(ea), self->dev_name);
    i82586_attach(sc, type, ea, nullptr, 0, 0);
    asc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, i82586_intr, sc);
}
