// The lc core: the address ROM and EEPROM, reset and the free-memory queue, attach, init,
// the multicast filter, the transmit queue, the receive drain, the transmit-done queue and
// the recovery from a disabled transmitter or receiver. See lemacvar.h.
//
// Rules:
// - Everything runs at IPL_NET, with the chip's interrupt enables (IC bits 0-3) cleared
//   while the queues are worked on and set again afterwards.
// - Queue counts and page numbers come from the chip: a page outside the board is not
//   used, a queue is drained at most its count (bounded by the page count) per pass.
#include "dev/nic/lemacvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/errno.h"

namespace {

lemac_softc* lc_of(ifnet* ifp) { return static_cast<lemac_softc*>(ifp->if_softc); }
uint8_t in(const lemac_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
void out(const lemac_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
// Clears bits 0-3 and writes the upper half back as read, because the interrupt line selection
// lives in the same register (see lemac_info_get).
void ic_off(const lemac_softc* sc) { out(sc, LEMAC_REG_IC, static_cast<uint8_t>(in(sc, LEMAC_REG_IC) & 0xf0)); }
void ic_on(const lemac_softc* sc) { out(sc, LEMAC_REG_IC, static_cast<uint8_t>(in(sc, LEMAC_REG_IC) | LEMAC_IC_ALL)); }
// Port I/O is used when lemac_reset found no memory window, or when the administrator sets
// IFF_LINK0. The flag is tested on each transfer, so a change takes effect without a reset.
bool use_pio(lemac_softc* sc) {
    return (sc->sc_flags & LEMAC_IFLAGS_MEMMODE) == 0 || (if_flags_of(lemac_ifp(sc)) & IFF_LINK0);
}

// Bytes of a page: through the window, or the data port at a page and index.
void page_read(lemac_softc* sc, int page, int off, uint8_t* p, int len) {
    if (use_pio(sc)) {
        out(sc, LEMAC_REG_IOP, static_cast<uint8_t>(page));
        out(sc, LEMAC_REG_PI1, static_cast<uint8_t>(off));
        out(sc, LEMAC_REG_PI2, static_cast<uint8_t>(off >> 8));
        for (int i = 0; i < len; ++i) p[i] = in(sc, LEMAC_REG_DAT);
        return;
    }
    out(sc, LEMAC_REG_MPN, static_cast<uint8_t>(page));
    int i = 0;
    for (; i + 1 < len; i += 2) {
        const uint16_t w = bus_space_read_2(sc->sc_memt, sc->sc_memh, static_cast<uint32_t>(off + i));
        p[i] = static_cast<uint8_t>(w);
        p[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    if (i < len) p[i] = bus_space_read_1(sc->sc_memt, sc->sc_memh, static_cast<uint32_t>(off + i));
}

void page_write(lemac_softc* sc, int page, int off, const uint8_t* p, int len) {
    if (use_pio(sc)) {
        out(sc, LEMAC_REG_IOP, static_cast<uint8_t>(page));
        out(sc, LEMAC_REG_PI1, static_cast<uint8_t>(off));
        out(sc, LEMAC_REG_PI2, static_cast<uint8_t>(off >> 8));
        for (int i = 0; i < len; ++i) out(sc, LEMAC_REG_DAT, p[i]);
        return;
    }
    out(sc, LEMAC_REG_MPN, static_cast<uint8_t>(page));
    int i = 0;
    // Word writes need source and page offset to share the same parity, since one leading byte
    // then aligns both. With p odd, off 5 and len 4, a byte goes to 5, a word to 6 and a byte to
    // 8. With unlike parity the last loop writes everything bytewise.
    if (((reinterpret_cast<uintptr_t>(p) ^ static_cast<uintptr_t>(off)) & 1) == 0) {
        if (off & 1) {
            bus_space_write_1(sc->sc_memt, sc->sc_memh, static_cast<uint32_t>(off), p[0]);
            i = 1;
        }
        for (; i + 1 < len; i += 2)
            bus_space_write_2(sc->sc_memt, sc->sc_memh, static_cast<uint32_t>(off + i), static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    }
    for (; i < len; ++i) bus_space_write_1(sc->sc_memt, sc->sc_memh, static_cast<uint32_t>(off + i), p[i]);
}

// Loads the EEPROM image that later steps depend on: fmq_fill takes the memory size from it, and
// lemac_ifattach the product name. The return value is the byte sum modulo 256, and lemac_reset
// accepts nothing but 0. The transmit control byte and the name are set before the caller can
// judge that sum. The wait is a busy one of 2 ms per word.
int eeprom_read(lemac_softc* sc) {
    int sum = 0;
    for (int w = 0; w < LEMAC_EEP_SIZE / 2; ++w) {
        out(sc, LEMAC_REG_PI1, static_cast<uint8_t>(w));
        out(sc, LEMAC_REG_IOP, LEMAC_IOP_EEREAD);
        delay(2000);
        sc->sc_eeprom[2 * w] = in(sc, LEMAC_REG_EE1);
        sc->sc_eeprom[2 * w + 1] = in(sc, LEMAC_REG_EE2);
        sum += sc->sc_eeprom[2 * w] + sc->sc_eeprom[2 * w + 1];
    }
    // Builds the first header byte of each page lemac_start queues. Starting from 0, the bits
    // become 0x56; a clear 0x10 in the switch flags turns that into 0x16, and a set 0x08 adds
    // 0x08.
    sc->sc_txctl |= 0x56;
    if ((sc->sc_eeprom[LEMAC_EEP_SWFLAGS] & 0x10) == 0) sc->sc_txctl &= static_cast<uint8_t>(~0x40);
    if (sc->sc_eeprom[LEMAC_EEP_SWFLAGS] & 0x08) sc->sc_txctl |= 0x08;
    memcpy(sc->sc_prodname, sc->sc_eeprom + LEMAC_EEP_PRDNM, 8);
    // The EEPROM field is 8 bytes without a guaranteed terminator, so sc_prodname needs a ninth
    // byte before it can be printed.
    sc->sc_prodname[8] = '\0';
    return sum & 0xff;
}

// Sizes the board and hands its pages to the chip as free. Needs a loaded sc_eeprom. sc_lastpage
// set here is the bound against which page numbers from the chip are checked later.
void fmq_fill(lemac_softc* sc) {
    uint8_t cnf = in(sc, LEMAC_REG_CNF);
    if (sc->sc_eeprom[LEMAC_EEP_SETUP] & 0x02) {
        sc->sc_lastpage = 127;
        cnf |= LEMAC_CNF_DRAM;
    } else {
        sc->sc_lastpage = 63;
        cnf &= static_cast<uint8_t>(~LEMAC_CNF_DRAM);
    }
    out(sc, LEMAC_REG_CNF, cnf);
    // Starts at 1: page 0 holds the multicast table, and 0 read from the free queue means that no
    // page is left.
    for (int p = 1; p <= sc->sc_lastpage; ++p) out(sc, LEMAC_REG_FMQ, static_cast<uint8_t>(p));
}

// The low 9 bits of the CRC select one of 512 filter bits: bits 4-8 the word, bits 0-3 the bit in
// it. A CRC ending in 0x1a7 gives word 26, bit 7. Addresses can share a bit, so clearing one may
// shut out another; multicast_filter therefore rebuilds the table from zero.
void multicast_op(uint16_t* tbl, const uint8_t* addr, bool set) {
    const uint32_t c = ether_crc32_le(addr, ETHER_ADDR_LEN);
    const uint16_t bit = static_cast<uint16_t>(1u << (c & 0x0f));
    if (set) tbl[(c >> 4) & 0x1f] |= bit;
    else tbl[(c >> 4) & 0x1f] &= static_cast<uint16_t>(~bit);
}

void multicast_filter(lemac_softc* sc) {
    ifnet* ifp = lemac_ifp(sc);
    memset(sc->sc_mctbl, 0, sizeof sc->sc_mctbl);
    static constexpr uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast frames pass through the same hash table, so their bit is needed even when no group
    // has been joined.
    multicast_op(sc->sc_mctbl, bcast, true);
    for (ether_multi* e = sc->sc_ec.ec_multiaddrs.first; e != nullptr; e = ether_multi_list::next(e)) {
        // An entry with differing ends is an address range, which single hash bits cannot express.
        // The early return leaves the table partly filled; lemac_init sees LEMAC_ALLMULTI and
        // overwrites it with ones.
        if (memcmp(e->enm_addrlo, e->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            sc->sc_flags |= LEMAC_ALLMULTI;
            if_flags_set(ifp, IFF_ALLMULTI);
            return;
        }
        multicast_op(sc->sc_mctbl, e->enm_addrlo, true);
    }
    sc->sc_flags &= ~LEMAC_ALLMULTI;
    if_flags_clear(ifp, IFF_ALLMULTI);
}

// Copies one frame out of its page and passes it up. The page stays with rx_drain, which returns
// it whatever happens here, so each early exit just counts an error and drops the frame.
void lemac_input(lemac_softc* sc, int page, int off, int len) {
    ifnet* ifp = lemac_ifp(sc);
    // The length comes from the chip and is checked before any copy: 60 to 1514 bytes. This also
    // catches the negative value rx_drain computes when the header's length is below 4.
    if (len < 60 || len > ETHERMTU + ETHER_HDR_LEN) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    // The 2 extra bytes are the shift applied below. When no cluster can be had, MCLGET leaves
    // M_EXT clear, and the small mbuf could not hold the frame.
    if (len + 2 > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            ++ifp->if_data.ifi_ierrors;
            return;
        }
    }
    // Moves the 14-byte Ethernet header to offset 2, so that the IP header behind it starts at 16,
    // on a 4-byte boundary.
    m->m_data += 2;
    page_read(sc, page, off, mtod<uint8_t>(m), len);
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = m->m_len = len;
    // Comes before the address check, so that a capture in promiscuous mode also sees frames meant
    // for other stations.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    const auto* dst = mtod<const uint8_t>(m);
    if ((dst[0] & 1) == 0 && memcmp(dst, sc->sc_enaddr, ETHER_ADDR_LEN) != 0) {
        m_freem(m);                        // another station's frame, heard in promiscuous mode
        return;
    }
    ifp->if_input(ifp, m);
}

void rx_drain(lemac_softc* sc) {
    ifnet* ifp = lemac_ifp(sc);
    ++sc->sc_cntrs.cnt_rxd_intrs;
    int count = in(sc, LEMAC_REG_RQC);
    if (count > sc->sc_lastpage) count = sc->sc_lastpage;
    for (; count > 0; --count) {
        const uint8_t page = in(sc, LEMAC_REG_RQ);
        // An unusable page number ends the pass. The page is not put on the free queue, since a
        // bad number there could later be taken for a transmit page.
        if (page == 0 || page > sc->sc_lastpage) break;
        ++ifp->if_data.ifi_ipackets;
        uint8_t hdr[4];
        page_read(sc, page, 0, hdr, 4);
        if (hdr[0] & 0x80) {
            sc->sc_flags |= LEMAC_LINKUP;
            // The length is 11 bits, low byte first, and counts 4 bytes that are not passed up.
            // Header bytes 0x40 and 0x00 give 64 - 4 = 60, the shortest frame lemac_input accepts.
            // The data starts behind the 4-byte header.
            const int len = ((hdr[1] | hdr[2] << 8) & 0x7ff) - 4;
            lemac_input(sc, page, 4, len);
        } else {
            ++ifp->if_data.ifi_ierrors;
        }
        // Must follow the copy: once the page is on the free queue the chip may fill it with
        // another frame.
        out(sc, LEMAC_REG_FMQ, page);
    }
}

// Turns the transmitter back on by writing the caller's CS value without the TXD bit, and clears
// IFF_OACTIVE so that the interface no longer counts as busy.
void txd_recover(lemac_softc* sc, uint8_t cs) {
    ifnet* ifp = lemac_ifp(sc);
    ++sc->sc_cntrs.cnt_txd;
    if (sc->sc_txctl & 0x20) {
        ++ifp->if_data.ifi_oerrors;
        out(sc, LEMAC_REG_FMQ, in(sc, LEMAC_REG_TDQ));
    }
    out(sc, LEMAC_REG_CS, static_cast<uint8_t>(cs & ~LEMAC_CS_TXD));
    if_flags_clear(ifp, IFF_OACTIVE);
}

void tx_done(lemac_softc* sc) {
    ifnet* ifp = lemac_ifp(sc);
    ++sc->sc_cntrs.cnt_txd_intrs;
    int count = in(sc, LEMAC_REG_TDC);
    if (count > LEMAC_TXMAX) count = LEMAC_TXMAX;
    for (; count > 0; --count) {
        // Each read takes one status off the queue, so it is read once and kept. Bits 0x10 and
        // 0x08, or both low bits together, mean failure; a low value of 1 or 2 is a frame sent
        // after collisions, counted as one.
        const uint8_t st = in(sc, LEMAC_REG_TDQ);
        ++ifp->if_data.ifi_opackets;
        if ((st & 0x10) || (st & 0x08) || (st & 3) == 3) {
            if (st & 0x10) sc->sc_flags &= ~LEMAC_LINKUP;
            ++ifp->if_data.ifi_oerrors;
        } else {
            sc->sc_flags |= LEMAC_LINKUP;
            if (st & 3) ++ifp->if_data.ifi_collisions;
        }
    }
    // Finished frames may have made room in the transmit queue, so the busy mark lemac_start left
    // is removed and the waiting packets are tried again.
    if_flags_clear(ifp, IFF_OACTIVE);
    lemac_start(ifp);
}

}  // namespace

// Reads the station address from a port that delivers successive ROM bytes, so the order of reads
// matters. Unless `skip` is set, it first hunts for the 8-byte signature within 32 reads. Returns
// 0 when the stored checksum matches, -1 otherwise. `addr` may be null when just the check is
// wanted.
int lemac_read_addr_rom(uint8_t* addr, bus_space_tag t, bus_space_handle h, uint32_t port, int skip) {
    static constexpr uint8_t sig[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
    if (!skip) {
        int matched = 0;
        for (int i = 0; i < 32 && matched < 8; ++i) {
            const uint8_t b = bus_space_read_1(t, h, port);
            // After a mismatch, 0xff may already be the first byte of a new signature, so the
            // count restarts at 1 for it and at 0 for anything else.
            matched = b == sig[matched] ? matched + 1 : (b == sig[0] ? 1 : 0);
        }
        if (matched < 8) return -1;
    }
    uint8_t a[6];
    for (uint8_t& b : a) b = bus_space_read_1(t, h, port);
    // The low bit of the first byte marks a group address, which cannot belong to a station.
    if (a[0] & 0x01) return -1;
    const uint32_t w0 = a[0] | a[1] << 8, w1 = a[2] | a[3] << 8, w2 = a[4] | a[5] << 8;
    // A 16-bit sum with end-around carry: double, add, double, add. Doubling 0x9000 gives 0x12000,
    // and taking off 0xffff leaves 0x2001. The last step compares with 0xfffe so that 0xffff is
    // reduced to 0.
    uint32_t c = w0;
    c *= 2;
    if (c > 0xffff) c -= 0xffff;
    c += w1;
    if (c > 0xffff) c -= 0xffff;
    c *= 2;
    if (c > 0xffff) c -= 0xffff;
    c += w2;
    if (c > 0xfffe) c -= 0xffff;
    // Six zero bytes would sum to 0 and match a zero checksum, so a port that reads as zeros would
    // otherwise pass for a board.
    if (a[0] == 0 && a[1] == 0 && a[2] == 0) return -1;
    const uint8_t lo = bus_space_read_1(t, h, port), hi = bus_space_read_1(t, h, port);
    // Filled before the comparison: a checksum mismatch still leaves the bytes in `addr`, while
    // the earlier failures leave it untouched.
    if (addr != nullptr) memcpy(addr, a, 6);
    return uint32_t(lo | hi << 8) == c ? 0 : -1;
}

int lemac_port_check(bus_space_tag t, bus_space_handle h) {
    if (lemac_read_addr_rom(nullptr, t, h, LEMAC_REG_APD, 0) == 0) return 1;
    // The first attempt has moved the ROM position on; this one takes the next bytes as the
    // address without looking for the signature.
    return lemac_read_addr_rom(nullptr, t, h, LEMAC_REG_APD, 1) == 0 ? 1 : 0;
}

// Decodes the board's settings. The IRQ field, shifted down, picks a nibble of 0xfba5: 5, 10, 11
// or 15. The memory base register encodes window size by range: 0xa0, 13 and 26 all mean base
// 0xd0000, with 2 KB, 64 KB and 32 KB. Other values give address and size 0, for a board used
// through its ports.
void lemac_info_get(bus_space_tag t, bus_space_handle h, uint32_t* maddr, uint32_t* msize, int* irq) {
    *irq = (0xfba5 >> ((bus_space_read_1(t, h, LEMAC_REG_IC) & LEMAC_IC_IRQMSK) >> 3)) & 0xf;
    const uint32_t m = bus_space_read_1(t, h, LEMAC_REG_MBR);
    if (m > 0x3f) {
        *maddr = (m << 11) | 0x80000;
        *msize = 2048;
    } else if (m >= 10 && m <= 15) {
        *maddr = m << 16;
        *msize = 65536;
    } else if (m >= 20 && m <= 31) {
        *maddr = m << 15;
        *msize = 32768;
    } else {
        *maddr = 0;
        *msize = 0;
    }
}

// Brings the board to a known state with interrupts off and leaves them off; lemac_init enables
// them. LEMAC_ALIVE is set as the last step, so after a bad checksum lemac_init does nothing and
// lemac_ifattach does not attach the interface.
void lemac_reset(lemac_softc* sc) {
    ifnet* ifp = lemac_ifp(sc);
    sc->sc_flags &= ~(LEMAC_LINKUP | LEMAC_ALIVE);
    if_flags_clear(ifp, IFF_OACTIVE);
    ic_off(sc);
    out(sc, LEMAC_REG_IOP, LEMAC_IOP_EEINIT);
    delay(2000);
    const int sum = eeprom_read(sc);
    if (sum != 0) {
        printf("%s: reset: EEPROM checksum failed (0x%x)\n", sc->sc_dv.dev_name, sum);
        return;
    }
    const uint8_t ctl = in(sc, LEMAC_REG_CTL);
    if ((ctl & LEMAC_CTL_APD) != sc->sc_ctlmode)
        out(sc, LEMAC_REG_CTL, static_cast<uint8_t>((ctl & ~LEMAC_CTL_APD) | sc->sc_ctlmode));
    const uint8_t m = in(sc, LEMAC_REG_MBR);
    sc->sc_flags &= ~LEMAC_IFLAGS_MEMMODE;
    if (m > 0x3f) {
        sc->sc_flags |= 1;
    } else if (m >= 10 && m <= 15) {
        // Rewrites a 64 KB setting as a 2 KB window at the same base: 13 becomes 0xa0, and (0xa0
        // << 11) | 0x80000 is again 0xd0000. The 32 KB case does likewise, 26 becoming 0xa0. The
        // values 1, 2 and 3 stored in sc_flags index the `modes` table in lemac_ifattach.
        out(sc, LEMAC_REG_MBR, static_cast<uint8_t>((m << 5) & 0xe0));
        sc->sc_flags |= 3;
    } else if (m >= 20 && m <= 31) {
        out(sc, LEMAC_REG_MBR, static_cast<uint8_t>((m & 0x0f) << 4));
        sc->sc_flags |= 2;
    }
    fmq_fill(sc);
    sc->sc_flags |= LEMAC_ALIVE;
}

void lemac_ifattach(lemac_softc* sc) {
    static constexpr const char* modes[4] = {"PIO mode (internal 2KB window)", "2KB window", "changed 32KB window to 2KB",
                                             "changed 64KB window to 2KB"};
    ifnet* ifp = lemac_ifp(sc);
    const char* name = sc->sc_dv.dev_name;
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    // Comes first because the product name, the page count and the memory mode printed below are
    // all set by the reset.
    lemac_reset(sc);
    (void)lemac_read_addr_rom(sc->sc_enaddr, sc->sc_iot, sc->sc_ioh, LEMAC_REG_APD, 0);
    printf(": %s\n", sc->sc_prodname);
    printf("%s: address %s, %dKB RAM, %s\n", name, ether_sprintf(sc->sc_enaddr), sc->sc_lastpage * 2 + 2,
           modes[sc->sc_flags & LEMAC_IFLAGS_MEMMODE]);
    ifp->if_softc = sc;
    ifp->if_start = lemac_start;
    ifp->if_ioctl = lemac_ioctl;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    if ((sc->sc_flags & LEMAC_ALIVE) == 0) {
        printf("%s: disabled due to error\n", name);
        return;
    }
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);
    ifmedia_init(&sc->sc_ifmedia, 0, lemac_mediachange, lemac_mediastatus);
    // The fifth character of the product name decides the media list: '3' has 10BASE5 alone, '4'
    // 10BASE-T alone, '5' both and automatic selection.
    const char c = sc->sc_prodname[4];
    if (c == '5') ifmedia_add(&sc->sc_ifmedia, IFM_ETHER | IFM_AUTO, 0, nullptr);
    if (c != '3') ifmedia_add(&sc->sc_ifmedia, IFM_ETHER | IFM_10_T, 0, nullptr);
    if (c != '4') ifmedia_add(&sc->sc_ifmedia, IFM_ETHER | IFM_10_5, 0, nullptr);
    // Any other board has no automatic entry: 10BASE-T, which it lists, is its default.
    ifmedia_set(&sc->sc_ifmedia, c == '3' ? IFM_ETHER | IFM_10_5 : c == '5' ? IFM_ETHER | IFM_AUTO : IFM_ETHER | IFM_10_T);
}

// Makes the chip follow the interface flags, so it serves for bringing the interface up, taking it
// down and reloading the filter. Does nothing on a board whose reset failed.
void lemac_init(lemac_softc* sc) {
    ifnet* ifp = lemac_ifp(sc);
    if ((sc->sc_flags & LEMAC_ALIVE) == 0) return;
    spl_guard s(IPL_NET);
    if ((if_flags_of(ifp) & IFF_UP) == 0) {
        out(sc, LEMAC_REG_CS, LEMAC_CS_RXD | LEMAC_CS_TXD);
        ic_off(sc);
        if_flags_clear(ifp, IFF_RUNNING);
        return;
    }
    // Receiver and transmitter are stopped while the station address and filter change; the later
    // CS write without these two bits starts them again.
    out(sc, LEMAC_REG_CS, static_cast<uint8_t>(in(sc, LEMAC_REG_CS) | LEMAC_CS_RXD | LEMAC_CS_TXD));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) out(sc, LEMAC_REG_PA0 + i, sc->sc_enaddr[i]);
    out(sc, LEMAC_REG_IC, static_cast<uint8_t>(in(sc, LEMAC_REG_IC) | LEMAC_IC_IE));
    if (if_flags_of(ifp) & IFF_PROMISC) {
        out(sc, LEMAC_REG_CS, LEMAC_CS_MCE | LEMAC_CS_PME);
    } else {
        ic_off(sc);
        multicast_filter(sc);
        if (sc->sc_flags & LEMAC_ALLMULTI) memset(sc->sc_mctbl, 0xff, sizeof sc->sc_mctbl);
        uint8_t tbl[64];
        for (int i = 0; i < 32; ++i) {
            // Low byte first, so filter bit n lands in byte n / 8: bit 0x1a7 is word 26, bit 7,
            // and becomes byte 52, bit 7.
            tbl[2 * i] = static_cast<uint8_t>(sc->sc_mctbl[i]);
            tbl[2 * i + 1] = static_cast<uint8_t>(sc->sc_mctbl[i] >> 8);
        }
        page_write(sc, 0, LEMAC_MCTBL_OFF, tbl, sizeof tbl);
        out(sc, LEMAC_REG_CS, LEMAC_CS_MCE);
    }
    out(sc, LEMAC_REG_CTL, static_cast<uint8_t>(in(sc, LEMAC_REG_CTL) ^ LEMAC_CTL_PSL));
    ic_on(sc);
    if_flags_set(ifp, IFF_RUNNING);
    lemac_start(ifp);
}

void lemac_start(ifnet* ifp) {
    lemac_softc* sc = lc_of(ifp);
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    ic_off(sc);
    // The packet is only looked at here and dequeued once a queue slot and a page are secured, so
    // a full board leaves it at the head for the next call.
    while (ifp->if_snd.ifq_head != nullptr) {
        if ((sc->sc_csr_tqc = in(sc, LEMAC_REG_TQC)) >= LEMAC_TXMAX) {
            ++sc->sc_cntrs.cnt_txfull;
            if_flags_set(ifp, IFF_OACTIVE);
            break;
        }
        // Reading the queue takes a page off it. The value stays in the softc because lemac_intr
        // uses a 0 here to tell a receiver that ran out of pages.
        sc->sc_csr_fmq = in(sc, LEMAC_REG_FMQ);
        if (sc->sc_csr_fmq == 0 || sc->sc_csr_fmq > sc->sc_lastpage) {
            ++sc->sc_cntrs.cnt_txnospc;
            if_flags_set(ifp, IFF_OACTIVE);
            break;
        }
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        int len = 0;
        for (mbuf* m = m0; m != nullptr; m = m->m_next) len += m->m_len;
        if (len > LEMAC_PAGESIZE - 4) len = LEMAC_PAGESIZE - 4;
        // Length low byte first, then the frame from offset 4. A chain of 14 and 1500 bytes has
        // length 1514, stored as 0xea 0x05, and is written at offsets 4 and 18.
        const uint8_t hdr[4] = {sc->sc_txctl, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 4};
        page_write(sc, sc->sc_csr_fmq, 0, hdr, 4);
        int off = 4;
        for (mbuf* m = m0; m != nullptr && off < len + 4; m = m->m_next) {
            const int n = m->m_len < len + 4 - off ? m->m_len : len + 4 - off;
            page_write(sc, sc->sc_csr_fmq, off, mtod<const uint8_t>(m), n);
            off += n;
        }
        // Queues the page for sending, so header and data must be complete. The chain itself was
        // copied and is still owned here, to be shown to bpf and freed.
        out(sc, LEMAC_REG_TQ, sc->sc_csr_fmq);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        m_freem(m0);
    }
    ic_on(sc);
}

// IPL_NET.
int lemac_intr(void* arg) {
    auto* sc = static_cast<lemac_softc*>(arg);
    ic_off(sc);
    const uint8_t cs = in(sc, LEMAC_REG_CS);
    if (cs & LEMAC_CS_RNE) rx_drain(sc);
    if (cs & LEMAC_CS_TNE) tx_done(sc);
    if (cs & LEMAC_CS_TXD) txd_recover(sc, cs);
    if (cs & LEMAC_CS_RXD) {
        ++sc->sc_cntrs.cnt_rxd;
        out(sc, LEMAC_REG_CS, static_cast<uint8_t>(cs & ~LEMAC_CS_RXD));
        if (sc->sc_csr_fmq == 0) {
            // No free page was left at the last take: the receiver stays off unless a reset
            // mends it.
            if (cs & LEMAC_CS_TXD) txd_recover(sc, cs);
            // CS is read again to see whether the write above cleared the bit. If not, the board
            // is reset, which refills the free queue, and is started again if the interface is up.
            if (in(sc, LEMAC_REG_CS) & LEMAC_CS_RXD) {
                printf("%s: fatal RXD error, attempting recovery\n", sc->sc_dv.dev_name);
                lemac_reset(sc);
                if (if_flags_of(lemac_ifp(sc)) & IFF_UP) lemac_init(sc);
                else printf("%s: recovery failed -- board disabled\n", sc->sc_dv.dev_name);
            }
        }
    }
    sc->sc_csr_cs = in(sc, LEMAC_REG_CS);
    out(sc, LEMAC_REG_CTL, static_cast<uint8_t>(in(sc, LEMAC_REG_CTL) ^ LEMAC_CTL_PSL));
    ic_on(sc);
    return 1;
}

void lemac_shutdown(void* arg) { lemac_reset(static_cast<lemac_softc*>(arg)); }

// Process context; runs at IPL_NET.
int lemac_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    lemac_softc* sc = lc_of(ifp);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        // Precedes arp_ifinit, which announces the address on the wire and needs a running
        // interface.
        lemac_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS: lemac_init(sc); return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        auto* ifr = static_cast<ifreq*>(data);
        const int error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ec) : ether_delmulti(ifr, &sc->sc_ec);
        // ENETRESET means the list changed in a way the hardware filter must follow. It is a
        // request to reload, not a failure, so the caller gets 0.
        if (error == ENETRESET) {
            lemac_init(sc);
            return 0;
        }
        return error;
    }
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_ifmedia, cmd);
    default: return EINVAL;
    }
}

int lemac_mediachange(ifnet* ifp) {
    lemac_softc* sc = lc_of(ifp);
    uint8_t mode;
    switch (ifm_subtype(sc->sc_ifmedia.ifm_media)) {
    case IFM_AUTO: mode = 0x00; break;
    case IFM_10_T: mode = 0x80; break;
    case IFM_10_2:
    case IFM_10_5: mode = 0xc0; break;
    default: return EINVAL;
    }
    // Choosing the current port again must not cost a reset, which drops the link state and stops
    // traffic. Otherwise lemac_reset is what writes the new mode to the chip.
    if (mode == sc->sc_ctlmode) return 0;
    sc->sc_ctlmode = mode;
    lemac_reset(sc);
    if (if_flags_of(ifp) & IFF_UP) lemac_init(sc);
    return 0;
}

void lemac_mediastatus(ifnet* ifp, ifmediareq* req) {
    lemac_softc* sc = lc_of(ifp);
    // LEMAC_LINKUP is inferred from traffic: good frames in either direction set it, while a reset
    // or a transmit status with 0x10 clears it. After a reset the link reads inactive until a
    // frame gets through.
    req->ifm_status = IFM_AVALID | ((sc->sc_flags & LEMAC_LINKUP) ? IFM_ACTIVE : 0);
    // With automatic selection the port in use is not recorded in sc_ctlmode, so the chip's
    // no-link bit decides: set means the AUI port is reported.
    const bool aui = sc->sc_ctlmode == 0xc0 || (sc->sc_ctlmode == 0 && (in(sc, LEMAC_REG_CNF) & LEMAC_CNF_NOLINK));
    req->ifm_active = static_cast<int32_t>(aui ? IFM_ETHER | IFM_10_5 : IFM_ETHER | IFM_10_T);
}
