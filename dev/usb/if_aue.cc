// aue: USB 1.1 Ethernet adapters programmed through 8- and 16-bit registers by vendor
// requests, with an EEPROM holding the station address and a PHY behind the chip's MII
// registers. One frame in flight each way: out with a 2-byte length in front, in with the
// CRC and a 4-byte status trailer behind; an interrupt pipe reports transmit status.
//
// Rules:
// - Register access sleeps (a control request): process context only, so the tick, the stop
//   after a failed send and the watchdog's abort run as tasks on "usbtask". While dying it
//   does nothing and reads 0.
// - Completions run in the USB soft interrupt and raise to IPL_NET for the interface.
// - The MII lock serialises PHY access; its reference count lets detach wait for users.
#include "dev/usb/if_auereg.h"

#include "core/kprintf.h"
#include "core/sleep.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usbdi_util.h"
#include "net/if_media.h"
#include "net/mbuf.h"
#include "sys/errno.h"

// Drives a USB Ethernet chip as a network interface, with the generic USB Ethernet work left to
// the usbe_ helpers. Attach resets the chip, reads its address and registers the interface;
// aue_init then programs the registers, opens the pipes and starts the first read and the tick.
// From there aue_rxeof keeps reception going by posting the next read itself, aue_start feeds
// aue_send once aue_link is set, and aue_tick queues the task that re-arms it. aue_stop undoes
// aue_init. The paths share the softc, where aue_dying cuts work short and aue_refcnt counts
// threads inside PHY access.
constinit const aue_type aue_devs[] = {
    {{0x07b8, 0x110c}, AUE_PNA | AUE_PII}, {{0x07b8, 0x200c}, AUE_PII},       {{0x07b8, 0x4002}, AUE_LSYS},
    {{0x07b8, 0x4004}, AUE_PNA},           {{0x07b8, 0x4007}, AUE_PNA},       {{0x07b8, 0x400b}, AUE_PII},
    {{0x07b8, 0x400c}, AUE_PII},           {{0x07b8, 0x4102}, AUE_PII},       {{0x07b8, 0x4104}, AUE_PNA},
    {{0x07b8, 0xabc1}, 0},                 {{0x07b8, 0x4003}, 0},             {{0x083a, 0x1046}, 0},
    {{0x083a, 0x5046}, AUE_PII},           {{0x07a6, 0x0986}, AUE_PNA},       {{0x07a6, 0x8511}, AUE_PII},
    {{0x08dd, 0x0986}, 0},                 {{0x08dd, 0x0987}, AUE_PNA},       {{0x08dd, 0x0988}, 0},
    {{0x08dd, 0x8511}, AUE_PII},           {{0x07aa, 0x0004}, 0},             {{0x07aa, 0x000d}, AUE_PII},
    {{0x2001, 0x200c}, AUE_LSYS | AUE_PII}, {{0x2001, 0x4001}, AUE_LSYS},     {{0x2001, 0x4002}, AUE_LSYS},
    {{0x2001, 0x4003}, AUE_PNA},           {{0x2001, 0x400b}, AUE_LSYS | AUE_PII}, {{0x2001, 0x4102}, AUE_LSYS | AUE_PII},
    {{0x2001, 0xabc1}, 0},                 {{0x056e, 0x200c}, 0},             {{0x056e, 0x4002}, 0},
    {{0x056e, 0x400b}, 0},                 {{0x056e, 0xabc1}, AUE_PII},       {{0x056e, 0x4005}, AUE_PII},
    {{0x05cc, 0x3000}, 0},                 {{0x04bb, 0x0904}, 0},             {{0x04bb, 0x0913}, AUE_PII},
    {{0x0951, 0x000a}, 0},                 {{0x066b, 0x200c}, AUE_LSYS | AUE_PII}, {{0x066b, 0x2202}, AUE_LSYS},
    {{0x066b, 0x2203}, AUE_LSYS},          {{0x066b, 0x2204}, AUE_PNA | AUE_LSYS}, {{0x066b, 0x2206}, AUE_LSYS},
    {{0x066b, 0x400b}, AUE_LSYS | AUE_PII}, {{0x0411, 0x0001}, 0},            {{0x0411, 0x0005}, 0},
    {{0x0411, 0x0009}, AUE_PII},           {{0x067c, 0x1001}, AUE_PII},       {{0x08d1, 0x0003}, AUE_PII},
    {{0x0707, 0x0200}, 0},                 {{0x15e8, 0x9100}, 0},
};
constinit const int aue_ndevs = sizeof aue_devs / sizeof aue_devs[0];
// Pins the row count, so a row lost or doubled while editing the table fails the build.
static_assert(sizeof aue_devs / sizeof aue_devs[0] == 50);

namespace {

// A count of reads, not a time: how long a poll lasts depends on how long a control request takes.
constexpr int AUE_TIMEOUT = 1000;          // register polls
constexpr int AUE_TX_TIMEOUT_MS = 10000;
// Shorter than the 10 s transfer timeout above, so aue_watchdog gets to a stuck send before the
// transfer itself times out.
constexpr int AUE_WATCHDOG_S = 5;

aue_softc* aue_of(ifnet* ifp) { return static_cast<aue_softc*>(ifp->if_softc); }
ifnet* aue_ifp(aue_softc* sc) { return &sc->aue_ec.ec_if; }
const char* aue_name(aue_softc* sc) { return sc->aue_dev.dev_name; }

// The search steps through whole aue_type records but compares the aue_dev inside them. Casting
// the result back to the record works only while aue_dev is the first member of aue_type.
const aue_type* aue_lookup(uint16_t vendor, uint16_t product) {
    return reinterpret_cast<const aue_type*>(
        usb_match_device(&aue_devs[0].aue_dev, aue_ndevs, sizeof aue_devs[0], vendor, product));
}

// ---- registers. Process context.

uint32_t aue_csr_read(aue_softc* sc, uint16_t reg, uint16_t len) {
    // len must be 1 or 2, as the buffer below holds two bytes. The chip sends the low byte first:
    // 0x34, 0x12 reads as 0x1234. A failed request also returns 0, so a caller cannot tell it from
    // a register that holds 0.
    assert_may_sleep();
    if (sc->aue_dying) return 0;
    usb_device_request req;
    usb_fill_request(&req, UT_READ_VENDOR_DEVICE, AUE_UR_READREG, 0, reg, len);
    uint8_t data[2] = {0, 0};
    if (usbd_do_request(sc->aue_udev, &req, data) != USBD_NORMAL_COMPLETION) return 0;
    return len == 1 ? data[0] : static_cast<uint32_t>(data[0] | data[1] << 8);
}
// The value travels twice, in the request's value field and as data with the low byte first; for a
// one-byte register len limits the data to the low byte. Returns 0 on success and also while
// dying, when nothing is sent, and -1 when the request fails.
int aue_csr_write(aue_softc* sc, uint16_t reg, uint16_t value, uint16_t len) {
    assert_may_sleep();
    if (sc->aue_dying) return 0;
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_VENDOR_DEVICE, AUE_UR_WRITEREG, value, reg, len);
    uint8_t data[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return usbd_do_request(sc->aue_udev, &req, data) == USBD_NORMAL_COMPLETION ? 0 : -1;
}

uint8_t aue_csr_read_1(aue_softc* sc, uint16_t reg) { return static_cast<uint8_t>(aue_csr_read(sc, reg, 1)); }
uint16_t aue_csr_read_2(aue_softc* sc, uint16_t reg) { return static_cast<uint16_t>(aue_csr_read(sc, reg, 2)); }
int aue_csr_write_1(aue_softc* sc, uint16_t reg, uint8_t v) { return aue_csr_write(sc, reg, v, 1); }
int aue_csr_write_2(aue_softc* sc, uint16_t reg, uint16_t v) { return aue_csr_write(sc, reg, v, 2); }

// Reads the register, then writes it back with the bits added, so the other bits keep the value
// just read. That is two control requests, and both sleep.
void aue_setbit(aue_softc* sc, uint16_t reg, uint8_t bits) {
    (void)aue_csr_write_1(sc, reg, static_cast<uint8_t>(aue_csr_read_1(sc, reg) | bits));
}
void aue_clrbit(aue_softc* sc, uint16_t reg, uint8_t bits) {
    (void)aue_csr_write_1(sc, reg, static_cast<uint8_t>(aue_csr_read_1(sc, reg) & ~bits));
}
// Polls a register until `bit` reads as `want`; false after AUE_TIMEOUT reads.
bool aue_poll(aue_softc* sc, uint16_t reg, uint8_t bit, bool want) {
    // Needs no delay between reads, as each one sleeps for a whole control request. While dying
    // the reads give 0, so a wait for a bit to clear ends at once and a wait for a bit to set runs
    // through its count without touching the bus.
    for (int i = 0; i < AUE_TIMEOUT; ++i)
        if (((aue_csr_read_1(sc, reg) & bit) != 0) == want) return true;
    return false;
}

// addr counts 16-bit words, not bytes. The address has to be in place before the control register
// starts the read, and the data register is meaningful once DONE is set.
uint16_t aue_eeprom_getword(aue_softc* sc, int addr) {
    (void)aue_csr_write_1(sc, AUE_EE_REG, static_cast<uint8_t>(addr));
    (void)aue_csr_write_1(sc, AUE_EE_CTL, AUE_EECTL_READ);
    // A timeout is only reported; the caller still gets whatever the data register holds.
    if (!aue_poll(sc, AUE_EE_CTL, AUE_EECTL_DONE, true)) printf("%s: EEPROM read timed out\n", aue_name(sc));
    return aue_csr_read_2(sc, AUE_EE_DATA);
}

// The station address fills EEPROM words 0 to 2, low byte first: a word 0x1100 gives the bytes 00,
// 11. dest must have room for six bytes.
void aue_read_mac(aue_softc* sc, uint8_t* dest) {
    for (int i = 0; i < 3; ++i) {
        uint16_t w = aue_eeprom_getword(sc, i);
        dest[2 * i] = static_cast<uint8_t>(w);
        dest[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}

void aue_lock_mii(aue_softc* sc) {
    // Counted before the lock is taken, so that detach also waits for a thread still queued for
    // the lock.
    ++sc->aue_refcnt;
    (void)lockmgr(&sc->aue_mii_lock, LK_EXCLUSIVE, nullptr);
}
void aue_unlock_mii(aue_softc* sc) {
    (void)lockmgr(&sc->aue_mii_lock, LK_RELEASE, nullptr);
    // The count falls below 0 only after aue_detach has taken its own 1 off. With one user inside
    // it goes from 1 to 0 in detach, which then sleeps, and to -1 here, which wakes it. Without a
    // detach the last user leaves it at 0 and nobody is woken.
    if (--sc->aue_refcnt < 0) usb_detach_wakeup(&sc->aue_dev);
}

int aue_miibus_readreg(device* dev, int phy, int reg) {
    // The MII layer hands back the device it was attached with. The cast holds because the device
    // is the first member of the softc, as autoconfiguration requires.
    auto* sc = reinterpret_cast<aue_softc*>(dev);
    // Tested before the lock, so a dying device takes no new reference that detach would have to
    // wait for.
    if (sc->aue_dying) return 0;
    aue_lock_mii(sc);
    (void)aue_csr_write_1(sc, AUE_PHY_ADDR, static_cast<uint8_t>(phy));
    (void)aue_csr_write_1(sc, AUE_PHY_CTL, static_cast<uint8_t>(reg | AUE_PHYCTL_READ));
    // As with the EEPROM, a timeout is reported and the data register is read anyway.
    if (!aue_poll(sc, AUE_PHY_CTL, AUE_PHYCTL_DONE, true)) printf("%s: MII read timed out\n", aue_name(sc));
    uint16_t v = aue_csr_read_2(sc, AUE_PHY_DATA);
    aue_unlock_mii(sc);
    return v;
}

// The data and the PHY address go in first, because the write to the control register is what
// starts the transfer to the PHY.
void aue_miibus_writereg(device* dev, int phy, int reg, int value) {
    auto* sc = reinterpret_cast<aue_softc*>(dev);
    if (sc->aue_dying) return;
    aue_lock_mii(sc);
    (void)aue_csr_write_2(sc, AUE_PHY_DATA, static_cast<uint16_t>(value));
    (void)aue_csr_write_1(sc, AUE_PHY_ADDR, static_cast<uint8_t>(phy));
    (void)aue_csr_write_1(sc, AUE_PHY_CTL, static_cast<uint8_t>(reg | AUE_PHYCTL_WRITE));
    if (!aue_poll(sc, AUE_PHY_CTL, AUE_PHYCTL_DONE, true)) printf("%s: MII write timed out\n", aue_name(sc));
    aue_unlock_mii(sc);
}

// Called by the MII layer when the negotiated media changes; copies the new speed and duplex from
// the PHY's state into the MAC.
void aue_miibus_statchg(device* dev) {
    auto* sc = reinterpret_cast<aue_softc*>(dev);
    mii_data* mii = &sc->aue_mii;
    aue_lock_mii(sc);
    // Receiver and transmitter stay off while speed and duplex change, and are switched on again
    // together below.
    aue_clrbit(sc, AUE_CTL0, AUE_CTL0_RX_ENB | AUE_CTL0_TX_ENB);
    // Any subtype other than 100baseTX, including no link, selects the slower speed.
    if (ifm_subtype(mii->mii_media_active) == IFM_100_TX) aue_setbit(sc, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    else aue_clrbit(sc, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    if ((mii->mii_media_active & IFM_OMASK) == IFM_FDX) aue_setbit(sc, AUE_CTL1, AUE_CTL1_DUPLEX);
    else aue_clrbit(sc, AUE_CTL1, AUE_CTL1_DUPLEX);
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_RX_ENB | AUE_CTL0_TX_ENB);
    // Released before the register 27 update, because the two PHY routines take this lock
    // themselves; calling them with it held would have the thread wait for itself.
    aue_unlock_mii(sc);
    // These adapters' PHY needs register 27 bit 2 set after every media change.
    if ((sc->aue_flags & AUE_LSYS) && !sc->aue_dying) {
        // Read first, so that only bit 2 changes and the other bits go back as they were.
        int v = aue_miibus_readreg(dev, 0, 0x1b);
        aue_miibus_writereg(dev, 0, 0x1b, v | 0x0004);
    }
}

// Programs the 64-bit multicast hash filter, or falls back to accepting all multicast when the
// interface is promiscuous or a range of addresses is wanted.
void aue_setmulti(aue_softc* sc) {
    ifnet* ifp = aue_ifp(sc);
    if (if_flags_of(ifp) & IFF_PROMISC) goto allmulti;
    aue_clrbit(sc, AUE_CTL0, AUE_CTL0_ALLMULTI);
    // The hash bits are only ever added below, so the eight registers start from 0; otherwise
    // groups already left would still pass.
    for (int i = 0; i < 8; ++i) (void)aue_csr_write_1(sc, static_cast<uint16_t>(AUE_MAR0 + i), 0);
    for (ether_multi* enm = sc->aue_ec.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        // Differing low and high addresses mean a range, which single hash bits cannot describe.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        // The low six bits of the CRC pick one of 64 bits: h = 43 is register 43 >> 3 = 5 and bit
        // 43 & 7 = 3. Different groups can share a bit, so the filter may let unwanted ones
        // through.
        uint32_t h = ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN) & 0x3f;
        aue_setbit(sc, static_cast<uint16_t>(AUE_MAR0 + (h >> 3)), static_cast<uint8_t>(1u << (h & 7)));
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    return;
allmulti:
    if_flags_set(ifp, IFF_ALLMULTI);
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_ALLMULTI);
}

// Returns the chip to its power-on state, so whatever aue_init needs in the registers must be
// written after this call.
void aue_reset(aue_softc* sc) {
    aue_setbit(sc, AUE_CTL1, AUE_CTL1_RESETMAC);
    // The bit is set by the driver and cleared by the chip when the reset is over. A timeout is
    // only reported, and the set-up goes on.
    if (!aue_poll(sc, AUE_CTL1, AUE_CTL1_RESETMAC, false)) printf("%s: reset failed\n", aue_name(sc));
    (void)aue_csr_write_1(sc, AUE_GPIO0, (sc->aue_flags & AUE_LSYS) ? 0x24 : 0x06);
    (void)aue_csr_write_1(sc, AUE_GPIO0, 0x26);
    if (sc->aue_flags & AUE_PII) {
        (void)aue_csr_write_1(sc, AUE_REG_1D, 0);
        (void)aue_csr_write_1(sc, AUE_REG_7B, 2);
        (void)aue_csr_write_1(sc, AUE_REG_81, 2);
    }
    // delay counts microseconds: 10 ms of busy waiting before the caller touches the chip again.
    delay(10000);
}

// ---- the data path

void aue_intr(usb_xfer*, void* priv, usbd_status status) {
    auto* sc = static_cast<aue_softc*>(priv);
    ifnet* ifp = aue_ifp(sc);
    // A completion can still arrive after the interface was stopped; it must not change the
    // counters.
    if (sc->aue_dying || !(if_flags_of(ifp) & IFF_RUNNING)) return;
    if (usbe_rx_status(aue_name(sc), "intr", &sc->aue_intr_errs, &sc->aue_rx_notice, sc->aue_ep[AUE_ENDPT_INTR],
                       status) != usbe_rx::data)
        return;
    // Only the first byte of the interrupt packet is used. A collision counts twice, once as an
    // output error like any other non-zero status and once as a collision.
    uint8_t txstat = sc->aue_intr_buf[0];
    if (txstat != 0) ++ifp->if_data.ifi_oerrors;
    if (txstat & AUE_TXSTAT_COLLISION) ++ifp->if_data.ifi_collisions;
}

void aue_rxeof(usb_xfer* xfer, void* priv, usbd_status status);

void aue_rx_start(aue_softc* sc) { usbe_rx_start(&sc->aue_rx_chain, sc->aue_ep[AUE_ENDPT_RX], aue_rxeof); }

void aue_rxeof(usb_xfer* xfer, void* priv, usbd_status status) {
    auto* c = static_cast<aue_chain*>(priv);
    auto* sc = static_cast<aue_softc*>(c->sc);
    ifnet* ifp = aue_ifp(sc);
    // Leaves without posting another read, which is how the receive loop ends on a stop or detach.
    if (sc->aue_dying || !(if_flags_of(ifp) & IFF_RUNNING)) return;
    switch (usbe_rx_status(aue_name(sc), "rx", &sc->aue_rx_errs, &sc->aue_rx_notice, sc->aue_ep[AUE_ENDPT_RX],
                           status)) {
    case usbe_rx::end: return;
    // No frame came, but a new read has to be posted here, since nothing else restarts reception
    // while the interface runs.
    case usbe_rx::again: aue_rx_start(sc); return;
    case usbe_rx::data: break;
    }
    uint32_t total;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
    // A controller may claim more than was asked for; only the buffer is real.
    if (total > USBE_BUFSZ) total = USBE_BUFSZ;
    // Frame, CRC, trailer: anything not longer than CRC and trailer holds no frame.
    if (total <= 8) {
        ++ifp->if_data.ifi_ierrors;
    } else {
        // A 60-byte frame arrives as 68 bytes: frame, 4 of CRC, 4 of trailer. The trailer starts
        // at offset 64, the status tested is at 66, and total - 8 = 60 bytes go up. The total was
        // checked to exceed 8, so neither subtraction can wrap.
        const uint8_t* trailer = c->buf + total - 4;
        if (trailer[2] & AUE_RXSTAT_MASK) {
            ++ifp->if_data.ifi_ierrors;
        } else {
            memcpy(mtod<uint8_t>(c->m), c->buf, total - 8);
            usbe_rx_deliver(aue_name(sc), ifp, c, static_cast<int>(total - 8), USBE_RX_ALIGN);
        }
    }
    // Reached for good, bad and short transfers alike; the buffer is reused, so this must come
    // after the frame has been copied out.
    aue_rx_start(sc);
}

void aue_txeof(usb_xfer*, void* priv, usbd_status status) {
    auto* c = static_cast<aue_chain*>(priv);
    auto* sc = static_cast<aue_softc*>(c->sc);
    if (sc->aue_dying) return;
    usbe_txeof(aue_name(sc), aue_ifp(sc), c, sc->aue_ep[AUE_ENDPT_TX], status);
}

constexpr usbe_txparams aue_tx = {USBD_FORCE_SHORT_XFER | USBD_NO_COPY, AUE_TX_TIMEOUT_MS, aue_txeof,
                                   "%s: aue_send error=%s\n"};

// Flattens the mbuf chain into the transmit buffer behind the length. The length goes low byte
// first: 1514 is 0x05ea, sent as ea, 05, and the transfer is then 1516 bytes. A failed send may
// need the interface stopped, which sleeps, so the helper is given the stop task to queue.
int aue_send(void* arg, mbuf* m) {
    auto* sc = static_cast<aue_softc*>(arg);
    aue_chain* c = &sc->aue_tx_chain;
    int len = m->m_pkthdr.len;
    c->buf[0] = static_cast<uint8_t>(len);
    c->buf[1] = static_cast<uint8_t>(len >> 8);
    m_copydata(m, 0, len, c->buf + 2);
    int error = usbe_send(aue_name(sc), sc->aue_udev, c, m, sc->aue_ep[AUE_ENDPT_TX], static_cast<uint32_t>(len + 2),
                          aue_tx, &sc->aue_stop_task);
    if (error == 0) ++sc->aue_tx_cnt;
    return error;
}

void aue_start(ifnet* ifp) {
    aue_softc* sc = aue_of(ifp);
    // Without a link the packets stay in the interface queue. IFF_OACTIVE means the one transmit
    // buffer is in use, and another frame would overwrite it.
    if (sc->aue_dying || !sc->aue_link || (if_flags_of(ifp) & IFF_OACTIVE)) return;
    usbe_start(ifp, AUE_TX_MAXFRAME, aue_send, AUE_WATCHDOG_S);
}

// The pipes and chains an init opened and made, given back by a stop or a failed init.
void aue_release(aue_softc* sc) {
    usbe_release(aue_name(sc), &sc->aue_ep[AUE_ENDPT_RX], &sc->aue_ep[AUE_ENDPT_TX], &sc->aue_ep[AUE_ENDPT_INTR],
                 &sc->aue_rx_chain, &sc->aue_tx_chain);
}

// On an error the pipes already open stay open; aue_init gives them back through aue_release.
int aue_openpipes(aue_softc* sc) {
    const char* name = aue_name(sc);
    if (usbe_open_bulk_pipes(name, sc->aue_iface, sc->aue_ed[AUE_ENDPT_RX], sc->aue_ed[AUE_ENDPT_TX],
                             &sc->aue_ep[AUE_ENDPT_RX], &sc->aue_ep[AUE_ENDPT_TX]) != 0)
        return EIO;
    // The pipe is always exclusive; the flags are the transfer's (copied out, may be short).
    usbd_status err = usbd_open_pipe_intr(sc->aue_iface, static_cast<uint8_t>(sc->aue_ed[AUE_ENDPT_INTR]), USBD_SHORT_XFER_OK,
                              &sc->aue_ep[AUE_ENDPT_INTR], sc, sc->aue_intr_buf, AUE_INTR_PKTLEN, aue_intr, 100);
    if (err != USBD_NORMAL_COMPLETION) {
        // Cleared so that aue_release does not take the handle of a failed open for an open pipe.
        sc->aue_ep[AUE_ENDPT_INTR] = nullptr;
        printf("%s: open intr pipe failed: %s\n", name, usbd_errstr(err));
        return EIO;
    }
    // Posts the first read; after this aue_rxeof posts the following ones. The receive chain must
    // already have been set up.
    aue_rx_start(sc);
    return 0;
}

void aue_tick(void* arg);

void aue_init(aue_softc* sc) {
    ifnet* ifp = aue_ifp(sc);
    // An interface already running is left alone, so a caller that wants new settings applied has
    // to stop it first.
    if (sc->aue_dying || (if_flags_of(ifp) & IFF_RUNNING)) return;
    spl_guard s(IPL_NET);
    aue_reset(sc);
    const auto* eaddr = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    // Written after the reset, and from the interface's link-level address rather than the EEPROM,
    // so an address changed by the administrator is the one used.
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) (void)aue_csr_write_1(sc, static_cast<uint16_t>(AUE_PAR0 + i), eaddr[i]);
    if (if_flags_of(ifp) & IFF_PROMISC) aue_setbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    else aue_clrbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    // The receive chain needs an mbuf from the start, because aue_rxeof copies the frame into it;
    // the transmit chain gets its mbuf with each send.
    if (usbe_chain_init(sc->aue_udev, &sc->aue_tx_chain, sc, false, 0, aue_name(sc)) != 0 ||
        usbe_chain_init(sc->aue_udev, &sc->aue_rx_chain, sc, true, USBE_RX_ALIGN, aue_name(sc)) != 0) {
        // Either chain may have failed, so the release has to cope with a half-made set.
        aue_release(sc);
        return;
    }
    aue_setmulti(sc);
    (void)aue_csr_write_1(sc, AUE_CTL0, AUE_CTL0_RXSTAT_APPEND | AUE_CTL0_RX_ENB);
    aue_setbit(sc, AUE_CTL0, AUE_CTL0_TX_ENB);
    aue_setbit(sc, AUE_CTL2, AUE_CTL2_EP3_CLR);
    (void)mii_media_change(&sc->aue_mii);
    if (sc->aue_ep[AUE_ENDPT_RX] == nullptr && aue_openpipes(sc) != 0) {
        aue_release(sc);
        return;
    }
    // Set only once chains and pipes exist, so a failed init leaves the interface marked as
    // stopped and a later one can try again.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->aue_stat_ch, hz, aue_tick, sc);
}

// Runs in process context, as the register writes sleep. It does not test aue_dying: when the
// device is gone the writes do nothing, but the pipes and chains must still be released.
void aue_stop(aue_softc* sc) {
    ifnet* ifp = aue_ifp(sc);
    spl_guard s(IPL_NET);
    // Disarms the interface watchdog first, so that it does not fire for a send this stop is about
    // to cancel.
    ifp->if_timer = 0;
    (void)aue_csr_write_1(sc, AUE_CTL0, 0);
    (void)aue_csr_write_1(sc, AUE_CTL1, 0);
    aue_reset(sc);
    callout_stop(&sc->aue_stat_ch);
    aue_release(sc);
    // Makes aue_start hold packets back after the next init until a link has been seen again.
    sc->aue_link = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

void aue_stop_task(void* arg) { aue_stop(static_cast<aue_softc*>(arg)); }

// Runs from a callout, which may not sleep, while polling the PHY does. It does not re-arm itself;
// the task does so when its work is done, so ticks cannot pile up behind a slow device.
void aue_tick(void* arg) {
    auto* sc = static_cast<aue_softc*>(arg);
    if (sc->aue_dying) return;
    usb_add_task(sc->aue_udev, &sc->aue_tick_task);
}

void aue_tick_task(void* arg) {
    auto* sc = static_cast<aue_softc*>(arg);
    if (sc->aue_dying) return;
    usbe_mii_tick(aue_ifp(sc), &sc->aue_mii, &sc->aue_link);
    // A detach may have begun while this task slept in a register request.
    if (!sc->aue_dying) callout_reset(&sc->aue_stat_ch, hz, aue_tick, sc);
}

// The transmit pipe and chain are looked up when the task runs, not when the watchdog queued it,
// as a stop may have come in between.
void aue_watchdog_task(void* arg) {
    auto* sc = static_cast<aue_softc*>(arg);
    if (sc->aue_dying) return;
    usbe_watchdog_recover(aue_ifp(sc), sc->aue_ep[AUE_ENDPT_TX], &sc->aue_tx_chain);
}

// Soft-clock level (the interface timer). The transfer may still be on its pipe: it is
// aborted from the task thread, never completed here.
void aue_watchdog(ifnet* ifp) {
    aue_softc* sc = aue_of(ifp);
    if (sc->aue_dying) return;
    ++ifp->if_data.ifi_oerrors;
    printf("%s: watchdog timeout\n", aue_name(sc));
    usb_add_task(sc->aue_udev, &sc->aue_watchdog_task);
}

int aue_ifmedia_upd(ifnet* ifp) {
    aue_softc* sc = aue_of(ifp);
    if (sc->aue_dying) return 0;
    return usbe_ifmedia_change(&sc->aue_mii, &sc->aue_link);
}

// Asks the PHY first, so the answer is the present state and not that of the last tick.
void aue_ifmedia_sts(ifnet* ifp, ifmediareq* ifmr) {
    aue_softc* sc = aue_of(ifp);
    mii_data* mii = &sc->aue_mii;
    mii_poll_status(mii);
    ifmr->ifm_active = static_cast<int>(mii->mii_media_active);
    ifmr->ifm_status = static_cast<int>(mii->mii_media_status);
}

void aue_init_op(void* sc) { aue_init(static_cast<aue_softc*>(sc)); }
void aue_stop_op(void* sc) { aue_stop(static_cast<aue_softc*>(sc)); }
void aue_setmulti_op(void* sc) { aue_setmulti(static_cast<aue_softc*>(sc)); }
// Changes only the receive-all bit in the chip; the multicast filter is handled by aue_setmulti.
void aue_promisc(void* arg, bool on) {
    auto* sc = static_cast<aue_softc*>(arg);
    if (on) aue_setbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    else aue_clrbit(sc, AUE_CTL2, AUE_CTL2_RX_PROMISC);
}
constexpr usbe_ioctl_ops aue_ioctl_ops = {.init = aue_init_op, .stop = aue_stop_op, .promisc = aue_promisc,
                                          .setmulti = aue_setmulti_op, .init_on_new_filter = true};

// Process context.
int aue_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    aue_softc* sc = aue_of(ifp);
    if (sc->aue_dying) return EIO;
    // Media requests belong to the MII layer's media list; everything else takes the common path,
    // which calls back through aue_ioctl_ops.
    if (cmd == SIOCSIFMEDIA || cmd == SIOCGIFMEDIA) {
        spl_guard s(IPL_NET);
        return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->aue_mii.mii_media, cmd);
    }
    return usbe_ioctl(ifp, cmd, data, &sc->aue_if_flags, aue_ioctl_ops);
}

}  // namespace

cfdriver aue_cd = {nullptr, "aue", DV_IFNET, 0};
constinit const cfattach aue_ca = {
    .ca_devsize = sizeof(aue_softc), .ca_match = aue_match, .ca_attach = aue_attach,
    .ca_detach = aue_detach, .ca_activate = aue_activate,
};

int aue_match(device*, cfdata*, void* aux) {
    return usbe_match(static_cast<usb_attach_arg*>(aux), &aue_devs[0].aue_dev, aue_ndevs, sizeof aue_devs[0]);
}

// Autoconfiguration context.
void aue_attach(device*, device* self, void* aux) {
    // A return before the end leaves aue_attached at 0, which tells aue_detach that there is
    // nothing to undo.
    auto* sc = reinterpret_cast<aue_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = aue_name(sc);
    usb_device* dev = uaa->device;
    usbe_print_devinfo(name, dev);
    if (usbd_set_config_no(dev, 1, 0) != USBD_NORMAL_COMPLETION) {
        printf("%s: setting config no failed\n", name);
        return;
    }
    usb_init_task(&sc->aue_tick_task, aue_tick_task, sc);
    usb_init_task(&sc->aue_stop_task, aue_stop_task, sc);
    usb_init_task(&sc->aue_watchdog_task, aue_watchdog_task, sc);
    lock_init(&sc->aue_mii_lock, 22, "auemii", 0, 0);

    usb_interface* iface;
    if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
        printf("%s: getting interface handle failed\n", name);
        return;
    }
    // The result is used without a test because aue_match was given the same table, so a device
    // that matched has a row here.
    sc->aue_flags = aue_lookup(static_cast<uint16_t>(uaa->vendor), static_cast<uint16_t>(uaa->product))->aue_flags;
    // Must be set before the reset below, since the register requests go to this device.
    sc->aue_udev = dev;
    sc->aue_iface = iface;
    sc->aue_vendor = static_cast<uint16_t>(uaa->vendor);
    sc->aue_product = static_cast<uint16_t>(uaa->product);
    // Zero marks an endpoint not found; endpoint address 0 is the control pipe, so it can never be
    // one of these three.
    for (int i = 0; i < 3; ++i) sc->aue_ed[i] = 0;
    if (!usbe_find_endpoints(iface, name, "%s: couldn't get endpoint descriptor %d\n", sc->aue_ed)) return;
    if (sc->aue_ed[AUE_ENDPT_RX] == 0 || sc->aue_ed[AUE_ENDPT_TX] == 0 || sc->aue_ed[AUE_ENDPT_INTR] == 0) {
        printf("%s: missing endpoint\n", name);
        return;
    }

    spl_guard s(IPL_NET);
    aue_reset(sc);
    uint8_t eaddr[ETHER_ADDR_LEN];
    aue_read_mac(sc, eaddr);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(eaddr));

    ifnet* ifp = aue_ifp(sc);
    usbe_ifnet_setup(ifp, sc, name, aue_ioctl, aue_start, aue_watchdog);
    mii_data* mii = &sc->aue_mii;
    // The callbacks come before usbe_mii_attach, because looking for PHYs already reads their
    // registers through them.
    mii->mii_readreg = aue_miibus_readreg;
    mii->mii_writereg = aue_miibus_writereg;
    mii->mii_statchg = aue_miibus_statchg;
    usbe_mii_attach(self, mii, ifp, aue_ifmedia_upd, aue_ifmedia_sts);
    if_attach(ifp);
    ether_ifattach(ifp, eaddr);
    callout_init(&sc->aue_stat_ch);
    // Set last, when there is a complete interface for aue_detach to take apart.
    sc->aue_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->aue_udev, &sc->aue_dev);
}

int aue_detach(device* self, int) {
    auto* sc = reinterpret_cast<aue_softc*>(self);
    if (!sc->aue_attached) return 0;
    ifnet* ifp = aue_ifp(sc);
    // The callout goes before the tasks, since it is what queues the tick task; the other way
    // round it could queue the task again after its removal.
    callout_stop(&sc->aue_stat_ch);
    usb_rem_task(sc->aue_udev, &sc->aue_tick_task);
    usb_rem_task(sc->aue_udev, &sc->aue_stop_task);
    usb_rem_task(sc->aue_udev, &sc->aue_watchdog_task);
    {
        spl_guard s(IPL_USB);
        if (if_flags_of(ifp) & IFF_RUNNING) aue_stop(sc);
        // A task asleep in a PHY request still uses the PHYs: it ends before they go.
        if (--sc->aue_refcnt >= 0) usb_detach_wait(&sc->aue_dev);
        // A tick task that was already running at the first callout_stop may have armed the
        // callout again; it has to be quiet before the softc goes.
        callout_stop(&sc->aue_stat_ch);
        // PHYs and media go before the interface they report to, and only after the wait above.
        mii_detach(&sc->aue_mii, -1, -1);
        ifmedia_delete_instance(&sc->aue_mii.mii_media, IFM_INST_ANY);
        ether_ifdetach(ifp);
        if_detach(ifp);
        sc->aue_attached = 0;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->aue_udev, &sc->aue_dev);
    return 0;
}

// Hands over the address of aue_dying, the flag that register access, completions and tasks test
// before they do any work.
int aue_activate(device* self, int act) {
    auto* sc = reinterpret_cast<aue_softc*>(self);
    return usbe_activate(aue_ifp(sc), &sc->aue_dying, act);
}
