// The iy driver: the serial EEPROM, the probe and attach, SRAM sizing, bring-up and stop,
// media, the ioctl and the multicast filter; the transmit ring with frames chained behind
// each other, the receive ring and the interrupt. See if_iyvar.h.
//
// Rules:
// - Everything runs at IPL_NET; every SRAM access (host address, then the data port) runs
//   without another one in between, and routines leave bank 0 selected.
// - The receive ring's headers are the chip's word: a byte count outside a frame's sizes or
//   a next-frame address that is odd or outside the receive area restarts the chip, and one
//   receive event takes a bounded number of frames.
#include "dev/nic/if_iyvar.h"

#include "dev/nic/nic_pio.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/errno.h"

// Autoconfiguration reaches the chip through this table: iy_match recognises it and checks the
// EEPROM, and iy_attach sizes the SRAM and hands iystart, iyioctl and iywatchdog to the network
// layer. The SRAM is split in two, the receive ring from 0 to rx_size and the transmit ring from
// there to the end; rx_start, tx_start, tx_end and tx_last track them. iy_bringup resets those
// offsets together with the chip, so a restart drops what was in the rings. iyintr drains the
// receive ring and calls iystart, which first reclaims finished frames and then queues more.
constinit const cfattach iy_ca = {
    .ca_devsize = sizeof(iy_softc),
    .ca_match = iy_match,
    .ca_attach = iy_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const int iy_irq_from_eeprom[8] = {3, 5, 9, 10, 11, -1, -1, -1};
// Indexed by IRQ, gives the code for IY_INT_SEL. IRQ 2 and IRQ 9 share code 2, since the ISA bus
// delivers 2 as 9. Code 0 is valid and means IRQ 3, so an unusable line must be tested for as a
// negative value.
constinit const int iy_irq_code[12] = {-1, -1, 2, 0, -1, 1, -1, -1, -1, 2, 3, 4};

namespace {

iy_softc* iy_of(ifnet* ifp) { return static_cast<iy_softc*>(ifp->if_softc); }
uint8_t rd(const iy_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
void wr(const iy_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
uint16_t rd2(const iy_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, r); }
void wr2(const iy_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, r, v); }
// Register 0 takes both bank numbers and commands, and what the other registers mean depends on
// the bank chosen last.
void bank(const iy_softc* sc, uint8_t b) { wr(sc, 0, b); }
// Sets the SRAM address; each access to the data port then moves it on by one word, which the runs
// of put and word rely on.
void host(const iy_softc* sc, int addr) { wr2(sc, IY_HOST_ADDR, static_cast<uint16_t>(addr)); }
uint16_t word(const iy_softc* sc) { return rd2(sc, IY_MEM_PORT); }
void put(const iy_softc* sc, uint16_t v) { wr2(sc, IY_MEM_PORT, v); }

void ee_write(bus_space_tag t, bus_space_handle h, uint8_t v) {
    bus_space_write_1(t, h, IY_EEPROM_REG, v);
    delay(1);
}
void ee_bit(bus_space_tag t, bus_space_handle h, int bit) {
    const uint8_t d = bit ? IY_EEDI : 0;
    ee_write(t, h, static_cast<uint8_t>(IY_EECS | d));
    ee_write(t, h, static_cast<uint8_t>(IY_EECS | d | IY_EESK));
    ee_write(t, h, static_cast<uint8_t>(IY_EECS | d));
}

uint8_t rx_mode(const iy_softc* sc) { return sc->promisc ? 0x15 : 0x14; }

// Writes the register back unchanged, right after each change of IY_RECV_MODE; bank 2 must be
// selected.
void media_touch(const iy_softc* sc) { wr(sc, IY_MEDIA_SELECT, rd(sc, IY_MEDIA_SELECT)); }

// Whole words from the data port; the frame's odd last byte is the low byte of one more.
mbuf* rx_chain(iy_softc* sc, int len) {
    return nic_pio_chain(iy_ifp(sc), len, true, [](void* ctx, uint8_t* dst, int n) {
        auto* s = static_cast<iy_softc*>(ctx);
        for (int i = 0; i < n; i += 2) {
            const uint16_t w = word(s);
            dst[i] = static_cast<uint8_t>(w);
            if (i + 1 < n) dst[i + 1] = static_cast<uint8_t>(w >> 8);
        }
    }, sc);
}

}  // namespace

uint16_t iy_eeprom_read(bus_space_tag t, bus_space_handle h, int w) {
    bus_space_write_1(t, h, 0, IY_BANK2);
    ee_write(t, h, IY_EECS);
    for (int b : {1, 1, 0}) ee_bit(t, h, b);
    for (int i = 5; i >= 0; --i) ee_bit(t, h, (w >> i) & 1);
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        ee_write(t, h, IY_EECS | IY_EESK);
        v = static_cast<uint16_t>((v << 1) | ((bus_space_read_1(t, h, IY_EEPROM_REG) & IY_EEDO) ? 1 : 0));
        ee_write(t, h, IY_EECS);
    }
    ee_write(t, h, IY_EESK);
    ee_write(t, h, 0);
    bus_space_write_1(t, h, 0, IY_BANK0);
    return v;
}

// Returns 0 for a good sum and 1 for a bad one. All 64 words are read and added either way, and
// the first count of them go to words, which must have room for that many.
int iy_eeprom_checksum(bus_space_tag t, bus_space_handle h, uint16_t* words, int count) {
    uint16_t sum = 0;
    for (int i = 0; i < 64; ++i) {
        const uint16_t v = iy_eeprom_read(t, h, i);
        if (i < count) words[i] = v;
        sum = static_cast<uint16_t>(sum + v);
    }
    return sum == IY_EEPROM_SUM ? 0 : 1;
}

int iy_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr ||
        ia->ia_io[0].ir_addr == LOC_ANY)
        return 0;
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), IY_IOSIZE, 0, &h) != 0) return 0;
    int rv = 0;
    do {
        uint8_t id[5];
        bool ok = true;
        for (uint8_t& v : id) {
            v = bus_space_read_1(t, h, IY_ID);
            ok = ok && (v & 0x2c) == 0x24;
        }
        static constexpr int step[5] = {0, 1, 2, 3, 0};
        // The top two bits of the ID count up by one per read, from any start: 0xa4, 0xe4, 0x24,
        // 0x64 and 0xa4 give the differences 0, 1, 2, 3 and 0.
        for (int i = 1; i < 5 && ok; ++i) ok = (((id[i] >> 6) - (id[0] >> 6)) & 3) == step[i];
        if (!ok) break;
        uint16_t words[8];
        // Reading the EEPROM writes to the ports, so it waits until the ID reads have passed.
        if (iy_eeprom_checksum(t, h, words, 8) != 0) break;
        int irq = ia->ia_irq[0].ir_irq;
        if (irq == LOC_ANY) irq = iy_irq_from_eeprom[words[1] & 7];
        if (irq < 0 || irq > 11 || iy_irq_code[irq] < 0) break;
        bus_space_write_1(t, h, 0, IY_RESET);
        delay(200);
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = IY_IOSIZE;
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = irq;
        ia->ia_niomem = 0;
        ia->ia_ndrq = 0;
        rv = 1;
    } while (false);
    i386_memio_unmap(t, h, IY_IOSIZE);
    return rv;
}

void iy_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<iy_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    ifnet* ifp = iy_ifp(sc);
    sc->sc_iot = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), IY_IOSIZE, 0, &sc->sc_ioh) != 0) {
        printf(": can't map i/o space\n");
        return;
    }
    const int irq = ia->ia_irq[0].ir_irq;
    sc->irq = iy_irq_code[irq];
    wr(sc, 0, IY_RESET);
    delay(200);
    iy_size_sram(sc);
    strlcpy(ifp->if_xname, self->dev_name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = iystart;
    ifp->if_ioctl = iyioctl;
    ifp->if_watchdog = iywatchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    uint16_t w[8];
    (void)iy_eeprom_checksum(sc->sc_iot, sc->sc_ioh, w, 8);
    sc->hard_vers = w[6] & 0xff;
    const uint8_t ea[ETHER_ADDR_LEN] = {static_cast<uint8_t>(w[4] >> 8), static_cast<uint8_t>(w[4]),
                                        static_cast<uint8_t>(w[3] >> 8), static_cast<uint8_t>(w[3]),
                                        static_cast<uint8_t>(w[2] >> 8), static_cast<uint8_t>(w[2])};
    ifmedia_init(&sc->iy_ifmedia, 0, iy_mediachange, iy_mediastatus);
    for (uint32_t m : {IFM_ETHER | IFM_10_2, IFM_ETHER | IFM_10_5, IFM_ETHER | IFM_10_T, IFM_ETHER | IFM_AUTO})
        ifmedia_add(&sc->iy_ifmedia, m, 0, nullptr);
    ifmedia_set(&sc->iy_ifmedia, IFM_ETHER | IFM_AUTO);
    if_attach(ifp);
    ether_ifattach(ifp, ea);
    printf(": address %s, rev. %d, %d kB\n", ether_sprintf(ea), sc->hard_vers, sc->sram / 1024);
    const int eirq = iy_irq_from_eeprom[w[1] & 7];
    if (eirq != irq) printf("%s: EEPROM irq setting %d ignored\n", self->dev_name, eirq);
    sc->sc_ih = isa_intr_establish(ia->ia_ic, irq, IST_EDGE, IPL_NET, iyintr, sc);
}

void iy_size_sram(iy_softc* sc) {
    bank(sc, IY_BANK0);
    delay(1);
    host(sc, 0x0ffe);
    put(sc, 0);
    int size = 2048;
    for (int s : {65536, 32768, 16384, 8192, 4096}) {
        host(sc, s - 2);
        // Two different patterns at the last word of the size under test rule out a location that
        // happens to read back one of them. The address is set again before each read, since the
        // write moved it on.
        put(sc, 0xdead);
        host(sc, s - 2);
        if (word(sc) != 0xdead) continue;
        host(sc, s - 2);
        put(sc, 0xbeef);
        host(sc, s - 2);
        if (word(sc) != 0xbeef) continue;
        host(sc, 0);
        put(sc, 0);
        // If the memory is only half as big, offset s / 2 lands on offset 0. A 32 KB board tried
        // as 65536 reads 32768 at 0 and goes on to the next size; tried as 32768 it still reads 0
        // there and is accepted.
        host(sc, s / 2);
        put(sc, static_cast<uint16_t>(s / 2));
        host(sc, 0);
        if (word(sc) == s / 2) continue;
        size = s;
        break;
    }
    sc->sram = size;
    // From 16 KB up the receive ring gets the larger share: with 32 KB it has 0x5800 bytes,
    // leaving 0x2800 for transmit. Smaller sizes are split in half, and 2048 stands when no size
    // passed.
    switch (size) {
    case 65536: sc->rx_size = 0xb000; break;
    case 32768: sc->rx_size = 0x5800; break;
    case 16384: sc->rx_size = 0x2800; break;
    default: sc->rx_size = size / 2; break;
    }
    sc->tx_size = size - sc->rx_size;
}

void iy_stop_chip(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    wr(sc, 0, IY_RCV_DISABLE);
    wr(sc, IY_INT_MASK, IY_ALL_INTS);
    wr(sc, IY_STATUS, IY_ALL_INTS);
    wr(sc, 0, IY_RESET);
    delay(200);
    // Equal start and end mean an empty ring; frames still in it are dropped.
    sc->tx_start = sc->tx_end = sc->rx_size;
    sc->tx_last = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

void iy_bringup(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    bank(sc, IY_BANK2);
    const uint8_t ee = rd(sc, IY_EEPROM_REG);
    if (ee & 0x10) wr(sc, IY_EEPROM_REG, static_cast<uint8_t>(ee & ~0x10));
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) wr(sc, IY_EADDR + i, lla[i]);
    wr(sc, IY_REG1, static_cast<uint8_t>(rd(sc, IY_REG1) | 0x80));
    wr(sc, IY_RECV_MODE, rx_mode(sc));
    media_touch(sc);
    delay(500000);                         // the board senses the connector
    uint8_t media = rd(sc, IY_MEDIA_SELECT) & 0x3f;
    switch (ifm_subtype(sc->iy_ifmedia.ifm_cur->ifm_media)) {
    case IFM_10_2: media = static_cast<uint8_t>((media | IY_MEDIA_BNC) & ~IY_MEDIA_TP); break;
    case IFM_10_T: media = static_cast<uint8_t>((media | IY_MEDIA_TP) & ~IY_MEDIA_BNC); break;
    case IFM_10_5: media = static_cast<uint8_t>(media & ~(IY_MEDIA_TP | IY_MEDIA_BNC)); break;
    default: break;
    }
    // Records the choice for iy_mediastatus. Both bits on or both off count as 10BASE5.
    switch (media & (IY_MEDIA_TP | IY_MEDIA_BNC)) {
    case IY_MEDIA_TP: sc->iy_media = IFM_ETHER | IFM_10_T; break;
    case IY_MEDIA_BNC: sc->iy_media = IFM_ETHER | IFM_10_2; break;
    default: sc->iy_media = IFM_ETHER | IFM_10_5; break;
    }
    wr(sc, IY_MEDIA_SELECT, media);

    bank(sc, IY_BANK0);
    wr(sc, IY_INT_MASK, IY_ALL_INTS);
    bank(sc, IY_BANK1);
    wr(sc, IY_INT_SEL, static_cast<uint8_t>((rd(sc, IY_INT_SEL) & 0xf8) | sc->irq));
    wr(sc, IY_RCV_LOWER, 0);
    // The limit registers take the high byte of an address. With 32 KB they get 0x00, 0x57, 0x58
    // and 0x7f, so the two rings meet without overlapping.
    wr(sc, IY_RCV_UPPER, static_cast<uint8_t>((sc->rx_size - 2) >> 8));
    wr(sc, IY_XMT_LOWER, static_cast<uint8_t>(sc->rx_size >> 8));
    wr(sc, IY_XMT_UPPER, static_cast<uint8_t>((sc->sram - 2) >> 8));
    wr(sc, IY_REG1, static_cast<uint8_t>(rd(sc, IY_REG1) | 0x80));
    bank(sc, IY_BANK0);
    // Only receive and transmit are unmasked; iy_mc_setup therefore has to poll for IY_EXEC_INT.
    wr(sc, IY_INT_MASK, IY_ALL_INTS & ~(IY_RX_INT | IY_TX_INT));
    wr(sc, IY_STATUS, IY_ALL_INTS);
    wr(sc, IY_REG8, 0);
    wr2(sc, IY_RCV_START, 0);
    wr2(sc, IY_RCV_STOP, static_cast<uint16_t>(sc->rx_size - 2));
    sc->rx_start = 0;
    wr(sc, 0, IY_SEL_RESET);
    delay(200);
    wr2(sc, IY_XMT_ADDR, static_cast<uint16_t>(sc->rx_size));
    sc->tx_start = sc->tx_end = sc->rx_size;
    sc->tx_last = 0;
    wr(sc, 0, IY_RCV_ENABLE);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
}

void iy_restart(iy_softc* sc) {
    spl_guard s(IPL_NET);
    iy_stop_chip(sc);
    iy_bringup(sc);
}

void iywatchdog(ifnet* ifp) {
    iy_softc* sc = iy_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    iy_restart(sc);
}

// Process context; runs at IPL_NET.
int iyioctl(ifnet* ifp, uint32_t cmd, void* data) {
    iy_softc* sc = iy_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        iy_bringup(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS: {
        // Set before the chip is touched, since iy_bringup takes the receive mode from promisc
        // through rx_mode. IFF_ALLMULTI is met by receiving everything.
        sc->promisc = if_flags_of(ifp) & (IFF_PROMISC | IFF_ALLMULTI);
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0, running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            iy_stop_chip(sc);
            if_flags_clear(ifp, IFF_RUNNING);
        } else if (up && !running) {
            iy_bringup(sc);
        } else {
            iy_stop_chip(sc);
            iy_bringup(sc);
        }
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        int error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ethercom) : ether_delmulti(ifr, &sc->sc_ethercom);
        if (error == ENETRESET) {
            // The restart comes first: iy_mc_setup puts its block at the start of the transmit
            // area, which must hold no frames waiting to be sent.
            iy_restart(sc);
            iy_multicast_sync(sc);
            error = 0;
        }
        return error;
    }
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: return ifmedia_ioctl(ifp, ifr, &sc->iy_ifmedia, cmd);
    default: return EINVAL;
    }
}

int iy_mediachange(ifnet* ifp) {
    iy_softc* sc = iy_of(ifp);
    const uint32_t m = sc->iy_ifmedia.ifm_media;
    if ((m & 0xe0) != IFM_ETHER) return EINVAL;
    switch (ifm_subtype(m)) {
    case IFM_AUTO:
    case IFM_10_T:
    case IFM_10_2:
    case IFM_10_5:
        iy_stop_chip(sc);
        iy_bringup(sc);
        return 0;
    default: return EINVAL;
    }
}

void iy_mediastatus(ifnet* ifp, ifmediareq* req) {
    iy_softc* sc = iy_of(ifp);
    req->ifm_active = static_cast<int32_t>(sc->iy_media);
    req->ifm_status = IFM_AVALID | IFM_ACTIVE;
}

void iy_multicast_sync(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    ethercom* ec = &sc->sc_ethercom;
    if (ec->ec_multicnt >= 64) {
        if_flags_set(ifp, IFF_ALLMULTI);
    } else if (ec->ec_multicnt == 0) {
        if_flags_clear(ifp, IFF_ALLMULTI);
    } else {
        // The setup block lists single addresses, so a range cannot go in it and the interface
        // receives everything instead.
        bool range = false;
        for (ether_multi* e = ec->ec_multiaddrs.first; e != nullptr; e = ether_multi_list::next(e))
            if (memcmp(e->enm_addrlo, e->enm_addrhi, ETHER_ADDR_LEN) != 0) range = true;
        if (range) if_flags_set(ifp, IFF_ALLMULTI);
        else iy_mc_setup(sc);
    }
    // Worked out again after the flag changes above. iy_mc_setup has also written the plain mode
    // 0x14, so the mode is written once more.
    sc->promisc = if_flags_of(ifp) & (IFF_PROMISC | IFF_ALLMULTI);
    bank(sc, IY_BANK2);
    wr(sc, IY_RECV_MODE, rx_mode(sc));
    media_touch(sc);
    bank(sc, IY_BANK0);
}

void iy_mc_setup(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    ethercom* ec = &sc->sc_ethercom;
    const int n = ec->ec_multicnt;
    const int needed = 6 * n + 8;
    int avail = sc->tx_start - sc->tx_end;
    if (avail <= 0) avail += sc->tx_size;
    if (if_flags_of(ifp) & IFF_DEBUG)
        printf("%s: iy_mc_setup called, %d addresses, %d/%d bytes needed/avail\n", ifp->if_xname, n, needed, avail);
    bank(sc, IY_BANK2);
    wr(sc, IY_RECV_MODE, 0x14);
    media_touch(sc);
    bank(sc, IY_BANK0);
    host(sc, sc->rx_size);
    // The block starts with the same four-word header as a frame, ending in the byte count: three
    // addresses give 18, and 26 bytes with the header.
    put(sc, IY_MC_SETUP);
    put(sc, 0);
    put(sc, 0);
    put(sc, static_cast<uint16_t>(6 * n));
    for (ether_multi* e = ec->ec_multiaddrs.first; e != nullptr; e = ether_multi_list::next(e))
        for (int i = 0; i < 6; i += 2) put(sc, static_cast<uint16_t>(e->enm_addrlo[i] | e->enm_addrlo[i + 1] << 8));
    wr2(sc, IY_XMT_ADDR, static_cast<uint16_t>(sc->rx_size));
    wr(sc, 0, IY_MC_SETUP);
    sc->tx_start = sc->rx_size;
    sc->tx_end = sc->rx_size + needed;
    // The interrupt for this command is masked, so the status is polled, at most 100 times with a
    // short delay between.
    for (int i = 0; i < 100; ++i) {
        if (rd(sc, IY_STATUS) & IY_EXEC_INT) {
            wr(sc, IY_STATUS, IY_EXEC_INT);
            break;
        }
        delay(2);
    }
    // The ring is empty again but now begins after the block: with 32 KB and three addresses, at
    // 0x581a.
    sc->tx_start = sc->tx_end;
    if_flags_clear(ifp, IFF_OACTIVE);
}

// ---- The data path. IPL_NET.

void iystart(ifnet* ifp) {
    iy_softc* sc = iy_of(ifp);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    iy_tx_reclaim(sc);
    // The frame is only looked at here and leaves the queue once there is room, so a full ring
    // leaves it at the head for the next call.
    while (mbuf* m0 = ifp->if_snd.ifq_head) {
        if ((m0->m_flags & M_PKTHDR) == 0) panic("iystart: no header mbuf");
        const int len = m0->m_pkthdr.len;
        const int short_pad = ether_pad_count(len);
        // ether_pad_count covers short frames; otherwise one byte is added to an odd length,
        // because the SRAM takes whole words. 101 bytes go out as 102.
        const int pad = short_pad != 0 ? short_pad : (len & 1);
        const int total = len + pad;
        if (total > IY_FRAME_MAX) {
            ++ifp->if_data.ifi_oerrors;
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            continue;
        }
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        // Equal offsets mean an empty ring, so 0 becomes the whole tx_size; a negative difference
        // means the free space wraps.
        int avail = sc->tx_start - sc->tx_end;
        if (avail <= 0) avail += sc->tx_size;
        // Eight bytes are the frame's header; up to eight more are lost when a frame is moved to
        // the start of the area.
        if (avail < total + 16) {
            if_flags_set(ifp, IFF_OACTIVE);
            bank(sc, IY_BANK2);
            wr(sc, IY_REG1, static_cast<uint8_t>(rd(sc, IY_REG1) & ~IY_XMT_CHAIN_INT));
            bank(sc, IY_BANK0);
            return;
        }
        (void)IF_DEQUEUE(&ifp->if_snd);
        int frame = sc->tx_end;
        int end = frame + 8 + total;
        if (end >= sc->sram) {
            // A header is kept whole while the data may wrap. With 32 KB, a 1000-byte frame at
            // 0x7f00 ends at 0x5af0; at 0x7ff8 only the header would fit, so the frame starts over
            // at 0x5800.
            if (sc->sram - frame >= 9) {
                end -= sc->tx_size;
            } else {
                frame = sc->rx_size;
                end = sc->rx_size + 8 + total;
            }
        }
        host(sc, frame);
        // The header words are command, status, next frame and byte count; iy_tx_reclaim reads
        // them back in this order.
        put(sc, IY_XMT_CMD);
        put(sc, 0);
        put(sc, 0);
        put(sc, static_cast<uint16_t>(total));
        // Carries an odd byte from one mbuf to the next, with -1 for none since 0 is a valid byte.
        // Mbufs of 3 and 2 bytes become three words: the first two bytes, the third with the
        // fourth, and the fifth with a zero.
        int left = -1;
        for (mbuf* m = m0; m != nullptr; m = m_free(m)) {
            const auto* p = mtod<const uint8_t>(m);
            int n = m->m_len, i = 0;
            if (left >= 0 && n > 0) {
                put(sc, static_cast<uint16_t>(left | p[0] << 8));
                left = -1;
                i = 1;
            }
            for (; i + 1 < n; i += 2) put(sc, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
            if (i < n) left = p[i];
        }
        if (left >= 0) put(sc, static_cast<uint16_t>(left));
        for (int i = 0; i < pad / 2; ++i) put(sc, 0);
        if (sc->tx_end != sc->tx_start) {
            // Links the previous frame to this one only after this one is complete in SRAM, so the
            // chip cannot follow the link into a half-written frame. The old count is read first
            // because the chain bit is added to it.
            host(sc, sc->tx_last + 6);
            const uint16_t count = word(sc);
            host(sc, sc->tx_last + 4);
            put(sc, static_cast<uint16_t>(frame));
            put(sc, static_cast<uint16_t>(count | IY_XMT_CHAIN));
        }
        (void)word(sc);
        ++ifp->if_data.ifi_opackets;
        // An empty ring needs the start address and a new command; otherwise the chip is told to
        // go on. tx_start is set to frame, not left at the old tx_end, as the frame may have moved
        // to the start of the area.
        if (sc->tx_end == sc->tx_start) {
            wr2(sc, IY_XMT_ADDR, static_cast<uint16_t>(frame));
            wr(sc, 0, IY_TRANSMIT);
            sc->tx_start = frame;
        } else {
            wr(sc, 0, IY_RESUME_XMT);
        }
        sc->tx_last = frame;
        sc->tx_end = end;
    }
    bank(sc, IY_BANK2);
    wr(sc, IY_REG1, static_cast<uint8_t>(rd(sc, IY_REG1) | IY_XMT_CHAIN_INT));
    bank(sc, IY_BANK0);
}

void iy_tx_reclaim(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    // At most one pass round the ring: a chain the chip wrote over ends here.
    for (int n = 0; n < sc->tx_size / 16 && sc->tx_end != sc->tx_start; ++n) {
        host(sc, sc->tx_start);
        if ((word(sc) & IY_XMT_DONE_MASK) != IY_XMT_DONE) break;
        const uint16_t status = word(sc);
        const uint16_t next = word(sc);
        const uint16_t count = word(sc);
        // A frame without the chain bit is the last one queued, so the ring becomes empty.
        sc->tx_start = (count & IY_XMT_CHAIN) ? next : sc->tx_end;
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_data.ifi_collisions += (status & IY_XMT_EXCOLL) ? 16 : (status & IY_XMT_NCOLL);
        if ((status & IY_XMT_OK) == 0) ++ifp->if_data.ifi_oerrors;
    }
}

void iy_rx_intr(iy_softc* sc) {
    ifnet* ifp = iy_ifp(sc);
    // A header is four words: event, status, next frame and byte count. The data follows at once,
    // so rx_chain goes on reading from the port without setting an address.
    host(sc, sc->rx_start);
    uint16_t ev = word(sc);
    int next = sc->rx_start;
    for (int frames = 0; ev == IY_RCV_DONE && frames < IY_RX_FRAMES; ++frames) {
        (void)word(sc);
        next = word(sc);
        const int count = word(sc);
        if (count < ETHER_HDR_LEN || count > IY_FRAME_MAX || (next & 1) || next >= sc->rx_size) {
            // The ring's header makes no sense: the chip starts over.
            ++ifp->if_data.ifi_ierrors;
            iy_restart(sc);
            return;
        }
        mbuf* m = rx_chain(sc, count);
        if (m == nullptr) {
            ++ifp->if_data.ifi_ierrors;
        } else {
            ++ifp->if_data.ifi_ipackets;
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
            ifp->if_input(ifp, m);
        }
        // Gives the chip the space up to the word before the next unread header. A next of 0x0600
        // gives 0x05fe, and 0 gives the ring's last word, 0x57fe with 32 KB.
        wr2(sc, IY_RCV_STOP, static_cast<uint16_t>(next == 0 ? sc->rx_size - 2 : next - 2));
        host(sc, next);
        ev = word(sc);
    }
    // The next call starts at this header, whether it is still unfilled or was left over by the
    // frame limit. A restart returns earlier, so the 0 set by iy_bringup stands.
    sc->rx_start = next;
}

// IPL_NET.
int iyintr(void* arg) {
    auto* sc = static_cast<iy_softc*>(arg);
    ifnet* ifp = iy_ifp(sc);
    const uint8_t status = rd(sc, IY_STATUS);
    if ((status & (IY_RX_INT | IY_TX_INT)) == 0) return 0;
    if (status & IY_RX_INT) {
        iy_rx_intr(sc);
        wr(sc, IY_STATUS, IY_RX_INT);
    }
    if (status & IY_TX_INT) {
        // iystart returns at once while IFF_OACTIVE is set, so the flag is cleared first; iystart
        // then reclaims frames and sets it again if the ring is still full.
        if_flags_clear(ifp, IFF_OACTIVE);
        iystart(ifp);
        wr(sc, IY_STATUS, IY_TX_INT);
    }
    return 1;
}
