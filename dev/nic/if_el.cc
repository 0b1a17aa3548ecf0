// The el driver: the ISA board with a single 2 KB frame buffer shared by transmission and
// reception. Frames go into the top of the buffer byte by byte, the board transmits while
// the host polls, retrying on collisions; received frames come out through the buffer
// window. See if_elvar.h.
//
// Rules:
// - Everything runs at IPL_NET: the interrupt by establishment, the start routine and the
//   ioctl raise to it. The start routine holds it for one frame at a time and lets it drop
//   between frames, since the buffer either transmits or receives.
// - Every wait on the board and the receive loop are bounded.
#include "dev/nic/if_elvar.h"

#include "dev/nic/nic_pio.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/errno.h"

constinit const cfattach el_ca = {
    .ca_devsize = sizeof(el_softc),
    .ca_match = el_match,
    .ca_attach = el_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

el_softc* el_of(ifnet* ifp) { return static_cast<el_softc*>(ifp->if_softc); }
uint8_t rd(const el_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
void wr(const el_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }

void reset_step(bus_space_tag t, bus_space_handle h) {
    bus_space_write_1(t, h, EL_AC, EL_AC_RESET);
    delay(5);
    bus_space_write_1(t, h, EL_AC, 0);
}

uint8_t rx_command(el_softc* sc) {
    return (if_flags_of(el_ifp(sc)) & IFF_PROMISC) ? EL_RXC_PROMISC : EL_RXC_NORMAL;
}

void set_station(el_softc* sc) {
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(el_ifp(sc)->if_sadl));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) wr(sc, i, lla[i]);
}

void set_pointer(el_softc* sc, int off) {
    wr(sc, EL_GPBL, static_cast<uint8_t>(off));
    wr(sc, EL_GPBH, static_cast<uint8_t>(off >> 8));
}

// Back to receiving: the receive pointer cleared, the board listening.
void rx_again(el_softc* sc) {
    wr(sc, EL_RBC, 0);
    wr(sc, EL_AC, EL_AC_RX);
}

}  // namespace

int el_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    const int base = ia->ia_io[0].ir_addr;
    if (base == LOC_ANY || ia->ia_irq[0].ir_irq == LOC_ANY) return 0;
    if (base < 0x200 || base > 0x3f0) return 0;
    bus_space_handle h;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(base), EL_IOSIZE, 0, &h) != 0) return 0;
    reset_step(ia->ia_iot, h);
    uint8_t prom[6];
    for (uint32_t i = 0; i < 6; ++i) {
        bus_space_write_1(ia->ia_iot, h, EL_GPBL, static_cast<uint8_t>(i));
        prom[i] = bus_space_read_1(ia->ia_iot, h, EL_EAW);
    }
    i386_memio_unmap(ia->ia_iot, h, EL_IOSIZE);
    if (prom[0] != 0x02 || prom[1] != 0x60 || prom[2] != 0x8c) return 0;
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = EL_IOSIZE;
    ia->ia_nirq = 1;
    ia->ia_niomem = 0;
    ia->ia_ndrq = 0;
    return 1;
}

void el_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<el_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    ifnet* ifp = el_ifp(sc);
    printf("\n");
    sc->sc_iot = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), EL_IOSIZE, 0, &sc->sc_ioh) != 0) {
        printf("%s: can't map i/o space\n", self->dev_name);
        return;
    }
    reset_step(sc->sc_iot, sc->sc_ioh);
    uint8_t ea[ETHER_ADDR_LEN];
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) {
        wr(sc, EL_GPBL, static_cast<uint8_t>(i));
        ea[i] = rd(sc, EL_EAW);
    }
    el_halt(sc);
    strlcpy(ifp->if_xname, self->dev_name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = elstart;
    ifp->if_ioctl = elioctl;
    ifp->if_watchdog = elwatchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX);
    if_attach(ifp);
    ether_ifattach(ifp, ea);
    printf("%s: address %s\n", self->dev_name, ether_sprintf(ea));
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, elintr, sc);
}

void el_bringup(el_softc* sc) {
    ifnet* ifp = el_ifp(sc);
    reset_step(sc->sc_iot, sc->sc_ioh);
    set_station(sc);
    wr(sc, EL_RXC, rx_command(sc));
    wr(sc, EL_RBC, 0);
    wr(sc, EL_TXC, 0);
    wr(sc, EL_AC, EL_AC_IRQE | EL_AC_RX);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    elstart(ifp);
}

void el_halt(el_softc* sc) { wr(sc, EL_AC, 0); }

void el_restart(el_softc* sc) {
    spl_guard s(IPL_NET);
    el_halt(sc);
    el_bringup(sc);
}

int el_transmit(el_softc* sc) {
    wr(sc, EL_AC, EL_AC_TXFRX);
    for (int i = 0; i < EL_TX_POLLS; ++i)
        if ((rd(sc, EL_AS) & EL_AS_TXBUSY) == 0) return 0;
    return -1;
}

void elstart(ifnet* ifp) {
    el_softc* sc = el_of(ifp);
    uint32_t s = spl_raise(IPL_NET);
    if (if_flags_of(ifp) & IFF_OACTIVE) {
        spl_restore(s);
        return;
    }
    if_flags_set(ifp, IFF_OACTIVE);
    while (mbuf* m0 = IF_DEQUEUE(&ifp->if_snd)) {
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        wr(sc, EL_AC, 0);
        wr(sc, EL_RBC, 0);
        // The buffer holds one frame: a longer packet is cut at its top.
        int len = m0->m_pkthdr.len;
        if (len > EL_BUFSIZ) len = EL_BUFSIZ;
        // The board sends from the offset to the buffer's top, which holds an earlier
        // frame's bytes: a short frame is written with its zero padding.
        const int pad = ether_pad_count(len);
        const int off = EL_BUFSIZ - (len + pad);
        set_pointer(sc, off);
        int left = len;
        for (mbuf* m = m0; m != nullptr && left > 0; m = m->m_next)
            for (int i = 0; i < m->m_len && left > 0; ++i, --left) wr(sc, EL_BUF, mtod<uint8_t>(m)[i]);
        for (int i = 0; i < pad; ++i) wr(sc, EL_BUF, 0);
        m_freem(m0);
        for (int retries = 0;;) {
            set_pointer(sc, off);
            if (el_transmit(sc) != 0) {
                ++ifp->if_data.ifi_oerrors;
                break;
            }
            const uint8_t st = rd(sc, EL_TXS);
            if (st & EL_TXS_READY) {
                ++ifp->if_data.ifi_opackets;
                break;
            }
            if ((st & (EL_TXS_COLL | EL_TXS_COLL16)) == 0) {
                ++ifp->if_data.ifi_oerrors;
                break;
            }
            ++ifp->if_data.ifi_collisions;
            if ((st & EL_TXS_COLL16) == 0 && retries < 15) {
                ++retries;
                wr(sc, EL_AC, 0);
                continue;
            }
            ++ifp->if_data.ifi_oerrors;
            break;
        }
        (void)rd(sc, EL_AS);
        wr(sc, EL_AC, EL_AC_IRQE | EL_AC_RX);
        // A receive interrupt that came meanwhile is served between frames.
        spl_restore(s);
        s = spl_raise(IPL_NET);
    }
    (void)rd(sc, EL_AS);
    wr(sc, EL_AC, EL_AC_IRQE | EL_AC_RX);
    if_flags_clear(ifp, IFF_OACTIVE);
    spl_restore(s);
}

// IPL_NET.
int elintr(void* arg) {
    auto* sc = static_cast<el_softc*>(arg);
    if (rd(sc, EL_AS) & EL_AS_RXBUSY) {
        (void)rd(sc, EL_RXS);
        wr(sc, EL_AC, EL_AC_IRQE | EL_AC_RX);
        return 0;
    }
    for (int n = 0; n < EL_RX_FRAMES; ++n) {
        const uint8_t st = rd(sc, EL_RXS);
        if (st & EL_RXS_NONE) break;
        if ((st & EL_RXS_NOOVFL) == 0) {
            reset_step(sc->sc_iot, sc->sc_ioh);
            set_station(sc);
            wr(sc, EL_RXC, rx_command(sc));
            (void)rd(sc, EL_AS);
            wr(sc, EL_RBC, 0);
            break;
        }
        const int len = rd(sc, EL_RBL) | rd(sc, EL_RBH) << 8;
        wr(sc, EL_AC, 0);
        el_deliver(sc, len);
        if (rd(sc, EL_AS) & EL_AS_RXBUSY) break;
    }
    (void)rd(sc, EL_RXS);
    wr(sc, EL_AC, EL_AC_IRQE | EL_AC_RX);
    return 1;
}

void el_deliver(el_softc* sc, int len) {
    ifnet* ifp = el_ifp(sc);
    if (len <= ETHER_HDR_LEN || len > EL_FRAME_MAX) {
        printf("%s: invalid packet size %d; dropping\n", sc->sc_dev.dev_name, len);
        ++ifp->if_data.ifi_ierrors;
        rx_again(sc);
        return;
    }
    mbuf* m = el_mbuf_chain(sc, len);
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

mbuf* el_mbuf_chain(el_softc* sc, int len) {
    set_pointer(sc, 0);
    mbuf* m = nic_pio_chain(el_ifp(sc), len, false, [](void* ctx, uint8_t* dst, int n) {
        for (int i = 0; i < n; ++i) dst[i] = rd(static_cast<el_softc*>(ctx), EL_BUF);
    }, sc);
    // Delivered or lost, the board goes back to receiving.
    rx_again(sc);
    return m;
}

// Process context; runs at IPL_NET.
int elioctl(ifnet* ifp, uint32_t cmd, void* data) {
    el_softc* sc = el_of(ifp);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        el_bringup(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS: {
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0, running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            el_halt(sc);
            if_flags_clear(ifp, IFF_RUNNING);
        } else if (up && !running) {
            el_bringup(sc);
        } else {
            el_restart(sc);
        }
        return 0;
    }
    default: return EINVAL;
    }
}

void elwatchdog(ifnet* ifp) {
    el_softc* sc = el_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    el_restart(sc);
}
