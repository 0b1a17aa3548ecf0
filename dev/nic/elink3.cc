// The ep core: attach and the transmit-threshold self-test, the EEPROM behind window 0, the
// media lists (from the configuration-control word, the reset options or an MII PHY),
// media selection and status, the bit-banged MII glue, init, stop, reset, the ioctl, the
// watchdog and the shutdown hook. See elink3var.h.
//
// Rules:
// - ep_config runs during autoconfiguration; a failed self-test leaves nothing attached.
// - ep_init and ep_stop run at IPL_NET (their callers raise it); the ioctl, reset,
//   shutdown, activate and the tick raise it themselves.
// - Command waits never fail: a command still running after the last poll is left to
//   finish on its own.
#include "dev/nic/elink3var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "net/if_var.h"
#include "sys/errno.h"

// Brings a card from attach to running and back down. ep_config reads the station address, learns
// the unit of FIFO lengths, registers the interface and builds the media list that epsetmedia
// later programs. ep_init is the hub: media changes, multicast changes and timeouts reach it
// through ep_reset, and it calls ep_stop before setting the chip up. Registers are banked, so a
// routine selects its window first; epsetmedia and the MII glue go back to window 1 when done. The
// softc carries the shared state, such as `enabled`, the MII flag and the callouts.
constinit const ep_media ep_media_3c509[] = {
    {IS_UTP, "10baseT", IFM_ETHER | IFM_10_T, EPMEDIA_10BASE_T},
    {IS_AUI, "10base5", IFM_ETHER | IFM_10_5, EPMEDIA_AUI},
    {IS_BNC, "10base2", IFM_ETHER | IFM_10_2, EPMEDIA_10BASE_2},
    {0, nullptr, 0, 0},
};

// The first column is matched against the reset options byte, so rows sharing a bit, such as 0x08,
// are both offered. Each half-duplex row stands before its full-duplex twin. The last column
// travels as the media entry's data and becomes the port code in epsetmedia. The row with a null
// name ends the walk.
constinit const ep_media ep_media_options[] = {
    {0x08, "10baseT", IFM_ETHER | IFM_10_T, EPMEDIA_10BASE_T},
    {0x08, "10baseT-FDX", IFM_ETHER | IFM_10_T | IFM_FDX, EPMEDIA_10BASE_T},
    {0x20, "10base5", IFM_ETHER | IFM_10_5, EPMEDIA_AUI},
    {0x10, "10base2", IFM_ETHER | IFM_10_2, EPMEDIA_10BASE_2},
    {0x02, "100baseTX", IFM_ETHER | IFM_100_TX, EPMEDIA_100BASE_TX},
    {0x02, "100baseTX-FDX", IFM_ETHER | IFM_100_TX | IFM_FDX, EPMEDIA_100BASE_TX},
    {0x04, "100baseFX", IFM_ETHER | IFM_100_FX, EPMEDIA_100BASE_FX},
    {0x40, "manual", IFM_ETHER | IFM_MANUAL, EPMEDIA_MII},
    {0x01, "100baseT4", IFM_ETHER | IFM_100_T4, EPMEDIA_100BASE_T4},
    {0, nullptr, 0, 0},
};

namespace {

ep_softc* ep_of(ifnet* ifp) { return static_cast<ep_softc*>(ifp->if_softc); }
// The cast holds only while the device record sits at the very start of ep_softc.
ep_softc* ep_of(device* self) { return reinterpret_cast<ep_softc*>(self); }

// Neither of these two accessors selects a window: ep_mii_readreg and ep_mii_writereg choose
// window 4 around the whole bit-banged exchange.
uint32_t ep_mii_bb_read(device* self) { return ep_read_2(ep_of(self), EP_W4_CTRLR_STATUS); }
void ep_mii_bb_write(device* self, uint32_t v) { ep_write_2(ep_of(self), EP_W4_CTRLR_STATUS, static_cast<uint16_t>(v)); }

bool is_cork(const ep_softc* sc) { return sc->ep_chipset == ELINK_CHIPSET_CORKSCREW; }
bool has_mii(const ep_softc* sc) { return (sc->ep_flags & ELINK_FLAGS_MII) != 0; }
// The PCI families program the transceiver in window 3 and report the link in window 4.
bool is_pci_family(const ep_softc* sc) {
    return sc->ep_chipset == ELINK_CHIPSET_VORTEX || sc->ep_chipset == ELINK_CHIPSET_BOOMERANG;
}

// The internal configuration's transceiver field set to `code`, the low word written back
// first.
void set_transceiver(const ep_softc* sc, int code) {
    // Window 3 is still selected on return, and epsetmedia relies on that when it calls set_duplex
    // next.
    GO_WINDOW(sc, 3);
    const uint16_t lo = ep_read_2(sc, EP_W3_INTERNAL_CONFIG);
    uint16_t hi = ep_read_2(sc, EP_W3_INTERNAL_CONFIG_HI);
    // Only the transceiver field changes; the rest of the high word, including the Rx:Tx split
    // that ep_print_fifo_config prints, is written back as read.
    hi = static_cast<uint16_t>((hi & ~CONFIG_MEDIAMASK) | (code << CONFIG_MEDIAMASK_SHIFT));
    ep_write_2(sc, EP_W3_INTERNAL_CONFIG, lo);
    ep_write_2(sc, EP_W3_INTERNAL_CONFIG_HI, hi);
}

// MAC control's full-duplex bit after `media`; window 3 selected.
void set_duplex(const ep_softc* sc, uint32_t media) {
    uint16_t mac = ep_read_2(sc, EP_W3_MAC_CONTROL);
    if (media & IFM_FDX) mac |= MAC_CONTROL_FDX;
    else mac &= static_cast<uint16_t>(~MAC_CONTROL_FDX);
    ep_write_2(sc, EP_W3_MAC_CONTROL, mac);
}

void add_none(ep_softc* sc) {
    ifmedia_add(&sc->sc_mii.mii_media, IFM_ETHER | IFM_NONE, 0, nullptr);
    ifmedia_set(&sc->sc_mii.mii_media, IFM_ETHER | IFM_NONE);
}

// The present rows of a media table added and printed, `chosen` picking the default.
template <class Chosen>
void add_media(ep_softc* sc, const ep_media* table, uint32_t present, Chosen chosen) {
    const ep_media* def = nullptr;
    const char* sep = "";
    for (const ep_media* m = table; m->epm_name != nullptr; ++m) {
        if ((m->epm_mpbit & present) == 0) continue;
        // The predicate sees the default chosen so far, so a later row can replace an earlier one.
        if (chosen(m, def)) def = m;
        ifmedia_add(&sc->sc_mii.mii_media, m->epm_ifmedia, static_cast<uint32_t>(m->epm_epmedia), nullptr);
        printf("%s%s", sep, m->epm_name);
        sep = ", ";
    }
    if (def == nullptr) {                  // every present bit has a row: cannot happen
        printf("\n");
        add_none(sc);
        return;
    }
    printf(" (default %s)\n", def->epm_name);
    ifmedia_set(&sc->sc_mii.mii_media, def->epm_ifmedia);
}

// Family 0: the ports configuration control reports, the EEPROM naming the default.
void ep_media_from_config(ep_softc* sc) {
    GO_WINDOW(sc, 0);
    const uint16_t conn = ep_read_2(sc, EP_W0_CONFIG_CTRL);
    printf("%s: ", sc->sc_dev.dev_name);
    if ((conn & (IS_UTP | IS_BNC | IS_AUI)) == 0) {
        printf("no media present!\n");
        add_none(sc);
        return;
    }
    // The top two bits of the word are the port code, so 0xc000 gives 3. A failed read yields 0
    // and therefore names port 0.
    const int defport = ep_eeprom_read(sc, EEPROM_ADDR_CFG) >> 14;
    add_media(sc, ep_media_3c509, conn, [&](const ep_media* m, const ep_media* def) {
        // The first present row is a fallback that a row matching the EEPROM replaces. If the
        // named port is not present, the fallback stays.
        return m->epm_epmedia == defport || def == nullptr;
    });
}

// Families 1, 2 and 4 without MII: the reset options, the configured transceiver's
// half-duplex row the default, else the first present row.
void ep_media_from_options(ep_softc* sc) {
    GO_WINDOW(sc, 3);
    const uint16_t hi = ep_read_2(sc, EP_W3_INTERNAL_CONFIG_HI);
    const uint8_t options = ep_read_1(sc, EP_W3_RESET_OPTIONS);
    GO_WINDOW(sc, 0);
    printf("%s: ", sc->sc_dev.dev_name);
    const int configured = (hi & CONFIG_MEDIAMASK) >> CONFIG_MEDIAMASK_SHIFT;
    if ((options & EP_RESET_OPTIONS_MASK) == 0) {
        printf("no media present!\n");
        add_none(sc);
        return;
    }
    add_media(sc, ep_media_options, options, [&](const ep_media* m, const ep_media* def) {
        // With options 0x0a and 100baseTX configured, 10baseT is taken first as the fallback, its
        // full-duplex row is passed over, 100baseTX replaces it, and 100baseTX-FDX is refused for
        // its duplex bit.
        if (m->epm_epmedia == configured) return (m->epm_ifmedia & IFM_FDX) == 0;
        return def == nullptr;
    });
}

void ep_print_fifo_config(ep_softc* sc, const uint8_t* enaddr) {
    static constexpr const char* splits[] = {"5:3", "3:1", "1:1", "3:5"};
    GO_WINDOW(sc, 3);
    const uint16_t lo = ep_read_2(sc, EP_W3_INTERNAL_CONFIG);
    const uint16_t hi = ep_read_2(sc, EP_W3_INTERNAL_CONFIG_HI);
    GO_WINDOW(sc, 0);
    // The size field is an exponent: 0 prints 8KB and 2 prints 32KB. The split field indexes a
    // table of four strings.
    printf("%s: address %s, %dKB %s-wide FIFO, %s Rx:Tx split\n", sc->sc_dev.dev_name, ether_sprintf(enaddr),
           8 << (lo & CONFIG_RAMSIZE), (lo & CONFIG_RAMWIDTH) ? "word" : "byte", splits[hi & CONFIG_RAMSPLIT]);
}

// Returns 0 when the EEPROM is idle and 1 after printing a reason. Window 0 must be selected by
// the caller; the Corkscrew has its own command register and busy bit.
int ep_eeprom_wait(ep_softc* sc) {
    const uint32_t reg = is_cork(sc) ? CORK_W0_EEPROM_COMMAND : EP_W0_EEPROM_COMMAND;
    const uint16_t busy = is_cork(sc) ? CORK_EEPROM_BUSY : EEPROM_BUSY;
    uint16_t v = 0;
    int i;
    for (i = 0; i < 100; ++i) {
        v = ep_read_2(sc, reg);
        if ((v & busy) == 0) break;
        delay(100);
    }
    // A break leaves i below 100, so this value means that every poll found the EEPROM busy.
    if (i == 100) {
        printf("\n%s: eeprom failed to come ready\n", sc->sc_dev.dev_name);
        return 1;
    }
    if (!is_cork(sc) && (v & EEPROM_TST_MODE)) {
        printf("\n%s: erase pencil mark!\n", sc->sc_dev.dev_name);
        return 1;
    }
    return 0;
}

void ep_set_rx_filter(ep_softc* sc) {
    ifnet* ifp = ep_ifp(sc);
    // Multicast is all or nothing here: no group addresses are loaded, so the flag admits every
    // multicast frame.
    uint16_t f = FIL_INDIVIDUAL | FIL_BRDCST;
    if (if_flags_of(ifp) & IFF_MULTICAST) f |= FIL_MULTICAST;
    if (if_flags_of(ifp) & IFF_PROMISC) f |= FIL_PROMISC;
    GO_WINDOW(sc, 1);
    ep_command(sc, SET_RX_FILTER | f);
}

int ep_hook_enable(ep_softc* sc) {
    // A card without an enable hook counts as enabled at once. Whatever error a hook returns, the
    // caller gets EIO.
    if (!sc->enabled && sc->enable != nullptr && sc->enable(sc) != 0) {
        printf("%s: device enable failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    sc->enabled = 1;
    return 0;
}

void ep_hook_disable(ep_softc* sc) {
    // Without a disable hook `enabled` stays 1, so the next ep_init does not go through
    // ep_hook_enable again.
    if (sc->enabled && sc->disable != nullptr) {
        sc->disable(sc);
        sc->enabled = 0;
    }
}

}  // namespace

// Data in and data out share one bit of the register; the direction bit says who drives it, and
// leaving it clear hands the line to the PHY.
constinit const mii_bitbang_ops ep_mii_bitbang_ops = {
    .mbo_read = ep_mii_bb_read,
    .mbo_write = ep_mii_bb_write,
    .mbo_mdo = PHYSMGMT_DATA,
    .mbo_mdi = PHYSMGMT_DATA,
    .mbo_mdc = PHYSMGMT_CLK,
    .mbo_dir_host2phy = PHYSMGMT_DIR,
    .mbo_dir_phy2host = 0,
};

void ep_finish_reset(const ep_softc* sc) {
    // Running out of polls looks the same to the caller as completion, since nothing is returned.
    for (int i = 0; i < EP_BUSY_POLLS; ++i) {
        if ((ep_read_2(sc, EP_STATUS) & EP_S_COMMAND_IN_PROGRESS) == 0) return;
        delay(10);
    }
}

void ep_discard_rxtop(const ep_softc* sc) {
    // The first polls have no delay, so a discard that ends quickly costs only register reads; a
    // slower one falls through to the delayed polling.
    for (int i = 0; i < EP_DISCARD_SPINS; ++i)
        if ((ep_read_2(sc, EP_STATUS) & EP_S_COMMAND_IN_PROGRESS) == 0) return;
    ep_finish_reset(sc);
}

uint16_t ep_eeprom_read(ep_softc* sc, int word) {
    const uint32_t cmd = is_cork(sc) ? CORK_W0_EEPROM_COMMAND : EP_W0_EEPROM_COMMAND;
    const uint32_t data = is_cork(sc) ? CORK_W0_EEPROM_DATA : EP_W0_EEPROM_DATA;
    // The first wait lets an earlier command end before a new one is written, the second waits for
    // the word itself. A result of 0 may mean a failed wait as well as a word of 0. Window 0 must
    // be selected.
    if (ep_eeprom_wait(sc) != 0) return 0;
    ep_write_2(sc, cmd, static_cast<uint16_t>(EEPROM_CMD_RD | word));
    if (ep_eeprom_wait(sc) != 0) return 0;
    return ep_read_2(sc, data);
}

// Autoconfiguration context.
int ep_config(ep_softc* sc, uint16_t chipset, const uint8_t* enaddr) {
    ifnet* ifp = ep_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->sc_mii_callout);
    callout_init(&sc->sc_mbuf_callout);
    sc->ep_chipset = chipset;

    GO_WINDOW(sc, 0);
    uint8_t eaddr[ETHER_ADDR_LEN];
    if (enaddr == nullptr) {
        for (int i = 0; i < 3; ++i) {
            const uint16_t w = ep_eeprom_read(sc, i);
            // The high byte comes first: a word 0 of 0x1234 gives eaddr[0] = 0x12 and eaddr[1] =
            // 0x34.
            eaddr[2 * i] = static_cast<uint8_t>(w >> 8);
            eaddr[2 * i + 1] = static_cast<uint8_t>(w);
        }
    } else {
        memcpy(eaddr, enaddr, ETHER_ADDR_LEN);
    }

    // Which unit the chip counts FIFO lengths in: a threshold written and read back.
    ep_command(sc, SET_TX_AVAIL_THRESH | TX_AVAIL_THRESH_OFF);
    GO_WINDOW(sc, 5);
    const uint16_t thresh = ep_read_2(sc, EP_W5_TX_AVAIL_THRESH);
    GO_WINDOW(sc, 1);
    // 0x1ffc is 0x7ff shifted left by two, the mark of a chip that takes lengths in units of four
    // bytes. Later thresholds are shifted right by ep_pktlenshift, so 1600 bytes would be written
    // as 400.
    switch (thresh) {
    case 0x7ff:
    case 0x7fc: sc->ep_pktlenshift = 0; break;
    case 0x1ffc: sc->ep_pktlenshift = 2; break;
    default:
        printf("%s: wrote 0x%x to TX_AVAIL_THRESH, read back 0x%x. Interface disabled\n", name, TX_AVAIL_THRESH_OFF,
               thresh);
        // Nothing has been registered yet, so there is nothing to undo on this path.
        return 1;
    }
    ep_command(sc, static_cast<uint16_t>(SET_TX_AVAIL_THRESH | (EP_TX_AVAIL_BYTES >> sc->ep_pktlenshift)));

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = epstart;
    ifp->if_ioctl = ep_ioctl;
    ifp->if_watchdog = ep_watchdog;
    ifp->if_init = ep_init;
    ifp->if_stop = ep_stop;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    if_attach(ifp);
    // The address given here is the one ep_init later takes from if_sadl and writes to the chip.
    ether_ifattach(ifp, eaddr);

    ep_print_fifo_config(sc, eaddr);

    GO_WINDOW(sc, 0);
    mii_data* mii = &sc->sc_mii;
    mii->mii_ifp = ifp;
    mii->mii_readreg = ep_mii_readreg;
    mii->mii_writereg = ep_mii_writereg;
    mii->mii_statchg = ep_mii_statchg;
    ifmedia_init(&mii->mii_media, 0, ep_mediachange, ep_mediastatus);

    // This has to come before the switch, where the flag sends the Corkscrew down the PHY branch.
    // Only a Boomerang without the flag reaches the reset options there.
    if (chipset == ELINK_CHIPSET_CORKSCREW) sc->ep_flags |= ELINK_FLAGS_MII;
    switch (chipset) {
    case ELINK_CHIPSET_VORTEX: ep_media_from_options(sc); break;
    case ELINK_CHIPSET_BOOMERANG:
    case ELINK_CHIPSET_CORKSCREW:
        if (has_mii(sc)) {
            // The all-ones mask and the two -1 arguments accept a PHY of any capability at any
            // address.
            mii_attach(&sc->sc_dev, mii, static_cast<int>(0xffffffff), -1, -1, 0);
            // With no PHY found, a "none" entry is added so that the media list still has a
            // current entry.
            if (mii->mii_phys.empty()) add_none(sc);
            else ifmedia_set(&mii->mii_media, IFM_ETHER | IFM_AUTO);
        } else {
            ep_media_from_options(sc);
        }
        break;
    default: ep_media_from_config(sc); break;
    }

    GO_WINDOW(sc, 1);
    sc->tx_start_thresh = EP_TX_START_MIN;
    sc->sd_hook = shutdownhook_establish(ep_shutdown, sc);
    ep_command(sc, RX_RESET);
    ep_finish_reset(sc);
    ep_command(sc, TX_RESET);
    ep_finish_reset(sc);
    // Set last, once every registration is done; ep_detach does nothing unless it finds this bit.
    sc->sc_state |= EP_ATTACHED;
    return 0;
}

// ---- Media.

// IPL_NET.
int epsetmedia(ep_softc* sc) {
    // Everything is switched off first, so each case below turns on only what its medium needs and
    // nothing lingers from the previous one.
    GO_WINDOW(sc, 4);
    ep_write_2(sc, EP_W4_MEDIA_TYPE, 0);
    ep_command(sc, STOP_TRANSCEIVER);
    delay(1000);

    if (has_mii(sc)) {
        set_transceiver(sc, EPMEDIA_MII);
        GO_WINDOW(sc, 1);
        return mii_media_change(&sc->sc_mii);
    }

    const ifmedia_entry* cur = sc->sc_mii.mii_media.ifm_cur;
    // The cases write window 4 registers, still selected from the top. Every subtype in the media
    // tables needs a case here, or choosing it panics. "None" returns before a port is programmed.
    switch (ifm_subtype(cur->ifm_media)) {
    case IFM_MANUAL: break;
    case IFM_NONE:
        printf("%s: interface disabled\n", sc->sc_dev.dev_name);
        GO_WINDOW(sc, 1);
        return 0;
    case IFM_10_T: ep_write_2(sc, EP_W4_MEDIA_TYPE, MEDIA_TP); break;
    case IFM_10_2:
        ep_command(sc, START_TRANSCEIVER);
        delay(1000);
        break;
    case IFM_10_5:
        ep_write_2(sc, EP_W4_MEDIA_TYPE, SQE_ENABLE);
        delay(1000);
        break;
    case IFM_100_TX:
    case IFM_100_FX:
    case IFM_100_T4:
        ep_write_2(sc, EP_W4_MEDIA_TYPE, LINKBEAT_ENABLE);
        delay(1000);
        break;
    default: panic("epsetmedia: impossible");
    }

    // add_media stored the row's port code as the entry's data.
    const int port = static_cast<int>(cur->ifm_data);
    if (is_pci_family(sc)) {
        set_transceiver(sc, port);
        set_duplex(sc, cur->ifm_media);
    } else {
        GO_WINDOW(sc, 0);
        const uint16_t cfg = ep_read_2(sc, EP_W0_ADDRESS_CFG);
        // The port goes into the top two bits and the other fourteen are kept: a register of
        // 0x0321 with port 3 becomes 0xc321.
        ep_write_2(sc, EP_W0_ADDRESS_CFG, static_cast<uint16_t>((cfg & 0x3fff) | (port << 14)));
        delay(1000);
    }
    GO_WINDOW(sc, 1);
    return 0;
}

int ep_mediachange(ifnet* ifp) {
    ep_softc* sc = ep_of(ifp);
    // The new choice is applied by a full reset. On an interface that is down it simply waits as
    // the current entry until the next ep_init calls epsetmedia.
    if (sc->enabled && (if_flags_of(ifp) & IFF_UP)) ep_reset(sc);
    return 0;
}

void ep_mediastatus(ifnet* ifp, ifmediareq* req) {
    ep_softc* sc = ep_of(ifp);
    // No register is touched while the card is disabled.
    if (!sc->enabled) {
        req->ifm_active = IFM_ETHER | IFM_NONE;
        req->ifm_status = 0;
        return;
    }
    if (has_mii(sc)) {
        mii_media_report(&sc->sc_mii, req);
        return;
    }
    req->ifm_active = static_cast<int32_t>(sc->sc_mii.mii_media.ifm_cur->ifm_media);
    // Outside the PCI families the status stays 0: without IFM_AVALID the link state is reported
    // as unknown, not as down.
    req->ifm_status = 0;
    if (is_pci_family(sc)) {
        GO_WINDOW(sc, 4);
        req->ifm_status = IFM_AVALID;
        if (ep_read_2(sc, EP_W4_MEDIA_TYPE) & MEDIA_LED) req->ifm_status |= IFM_ACTIVE;
        GO_WINDOW(sc, 1);
    }
}

// ---- MII glue. IPL_NET.

int ep_mii_readreg(device* self, int phy, int reg) {
    ep_softc* sc = ep_of(self);
    GO_WINDOW(sc, 4);
    const int v = mii_bitbang_read_reg(self, &ep_mii_bitbang_ops, phy, reg);
    GO_WINDOW(sc, 1);
    return v;
}

void ep_mii_writereg(device* self, int phy, int reg, int value) {
    ep_softc* sc = ep_of(self);
    GO_WINDOW(sc, 4);
    mii_bitbang_write_reg(self, &ep_mii_bitbang_ops, phy, reg, value);
    GO_WINDOW(sc, 1);
}

void ep_mii_statchg(device* self) {
    ep_softc* sc = ep_of(self);
    GO_WINDOW(sc, 3);
    // The duplex comes from the mode the PHY layer reports as active, not from the one the user
    // selected, so the MAC follows autonegotiation.
    set_duplex(sc, sc->sc_mii.mii_media_active);
    GO_WINDOW(sc, 1);
}

void ep_tick(void* arg) {
    auto* sc = static_cast<ep_softc*>(arg);
    // Returning before the callout is set again ends the periodic tick for a deactivated device.
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return;
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    callout_reset(&sc->sc_mii_callout, hz, ep_tick, sc);
}

// ---- Init, stop, reset.

// IPL_NET.
int ep_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    ep_softc* sc = ep_of(ifp);
    if (!sc->enabled) {
        if (const int error = ep_hook_enable(sc); error != 0) return error;
    }
    // Lets a command still in progress end before ep_stop issues its own.
    ep_finish_reset(sc);
    // The zero keeps the card enabled; only chip activity and buffers are torn down. This makes
    // ep_init usable on a running interface.
    ep_stop(ifp, 0);

    if (sc->bustype == ELINK_BUS_ISA) {
        GO_WINDOW(sc, 0);
        ep_write_2(sc, EP_W0_CONFIG_CTRL, 0);
        ep_write_2(sc, EP_W0_CONFIG_CTRL, ENABLE_DRQ_IRQ);
    }
    GO_WINDOW(sc, 2);
    // Taken from the interface, not from the EEPROM, so the address the network layer holds is the
    // one the chip filters on.
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) ep_write_1(sc, EP_W2_ADDR_0 + i, lla[i]);
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) ep_write_1(sc, EP_W2_RECVMASK_0 + i, 0);

    ep_command(sc, RX_RESET);
    ep_finish_reset(sc);
    ep_command(sc, TX_RESET);
    ep_finish_reset(sc);

    GO_WINDOW(sc, 1);
    // Whatever the transmit status stack still holds from before the reset.
    for (int i = 0; i < 31; ++i) (void)ep_read_1(sc, ep_w1_reg(sc, EP_W1_TX_STATUS));

    // Programmed again here because the transmitter has just been reset.
    ep_command(sc, static_cast<uint16_t>(SET_TX_AVAIL_THRESH | (EP_TX_AVAIL_BYTES >> sc->ep_pktlenshift)));
    ep_command(sc, SET_RD_0_MASK | EP_WATCHED_INTRS);
    ep_command(sc, SET_INTR_MASK | EP_WATCHED_INTRS);
    // Clears causes left pending by the stop and the resets, before traffic is enabled.
    ep_command(sc, ACK_INTR | 0xff);

    // The filter and the medium are set before the receiver and transmitter are enabled. An error
    // from the media change is dropped, so ep_init still reports success.
    ep_set_rx_filter(sc);
    (void)epsetmedia(sc);

    ep_command(sc, RX_ENABLE);
    ep_command(sc, TX_ENABLE);
    ep_mbuf_fill(sc);

    // The flags change before epstart is called, so that it finds an interface that is running and
    // not marked busy.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    if (has_mii(sc)) callout_reset(&sc->sc_mii_callout, hz, ep_tick, sc);
    epstart(ifp);
    return 0;
}

// IPL_NET.
void ep_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    ep_softc* sc = ep_of(ifp);
    // The tick goes first, so it cannot poll PHYs that are being stopped.
    if (has_mii(sc)) {
        callout_stop(&sc->sc_mii_callout);
        mii_stop_all(&sc->sc_mii);
    }
    ep_command(sc, RX_DISABLE);
    ep_command(sc, RX_DISCARD_TOP_PACK);
    ep_discard_rxtop(sc);
    ep_command(sc, TX_DISABLE);
    ep_command(sc, STOP_TRANSCEIVER);
    ep_command(sc, RX_RESET);
    ep_finish_reset(sc);
    ep_command(sc, TX_RESET);
    ep_finish_reset(sc);
    ep_command(sc, ACK_INTR | EP_S_INTR_LATCH);
    // These three commands carry no bits: no cause is shown, none interrupts, and the filter
    // admits no frame.
    ep_command(sc, SET_RD_0_MASK);
    ep_command(sc, SET_INTR_MASK);
    ep_command(sc, SET_RX_FILTER);
    ep_mbuf_release(sc);
    // Comes after the last chip command, since the hook may take the card's registers away.
    if (disable) ep_hook_disable(sc);
    if_flags_clear(ifp, IFF_RUNNING);
}

void ep_reset(ep_softc* sc) {
    // ep_init asserts this level, and callers such as ep_mediachange do not raise it themselves.
    // An ep_init failure is not passed on.
    spl_guard s(IPL_NET);
    (void)ep_init(ep_ifp(sc));
}

// Process context; runs at IPL_NET.
int ep_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ep_softc* sc = ep_of(ifp);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        // Changing the list ends in a chip reset, which would enable a card that is off; the
        // request is refused instead.
        if (!sc->enabled) return EIO;
        break;
    default: break;
    }
    int error = ether_ioctl(ifp, cmd, data);
    if (error == ENETRESET) {
        // The card takes every multicast frame: a changed list only needs the chip set up again.
        ep_reset(sc);
        error = 0;
    }
    return error;
}

void ep_watchdog(ifnet* ifp) {
    ep_softc* sc = ep_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    // The timeout counts as one output error, and the reset then restarts the whole chip, receive
    // side included.
    ++ifp->if_data.ifi_oerrors;
    ep_reset(sc);
}

void ep_shutdown(void* arg) {
    auto* sc = static_cast<ep_softc*>(arg);
    spl_guard s(IPL_NET);
    if (!sc->enabled) return;
    ep_stop(ep_ifp(sc), 1);
    ep_command(sc, GLOBAL_RESET);
    ep_finish_reset(sc);
    // Needed even after ep_stop, because ep_hook_disable leaves the flag set when there is no
    // disable hook.
    sc->enabled = 0;
}

int ep_activate(device* self, int act) {
    ep_softc* sc = ep_of(self);
    spl_guard s(IPL_NET);
    switch (act) {
    case DVACT_ACTIVATE: return EOPNOTSUPP;
    case DVACT_DEACTIVATE:
        // The PHYs are told before the interface is deactivated.
        if (has_mii(sc)) mii_activate(&sc->sc_mii, act, -1, -1);
        if_deactivate(ep_ifp(sc));
        return 0;
    default: return 0;
    }
}

int ep_detach(device* self, int) {
    ep_softc* sc = ep_of(self);
    // An attach that failed its self-test never set the bit, so detaching it succeeds without
    // touching anything.
    if ((sc->sc_state & EP_ATTACHED) == 0) return 0;
    ep_hook_disable(sc);
    // Both callouts are stopped before the PHYs, media list and interface they work on are taken
    // apart. The interface layers then go in the reverse of their attach order.
    callout_stop(&sc->sc_mii_callout);
    callout_stop(&sc->sc_mbuf_callout);
    if (has_mii(sc)) mii_detach(&sc->sc_mii, -1, -1);
    ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    ether_ifdetach(ep_ifp(sc));
    if_detach(ep_ifp(sc));
    shutdownhook_disestablish(sc->sd_hook);
    return 0;
}
