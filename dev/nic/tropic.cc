// The tr core: reset and configuration, attach with the media list, opening and closing
// the ring, the interrupt dispatcher over the four mailboxes, ring-error recovery and the
// interface requests. The frame paths are in tropic_data.cc. See tropicvar.h.
#include "dev/nic/tropicvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"
#include "inet/if_inarp.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_token.h"
#include "sys/errno.h"

namespace {

const char* name_of(const tr_softc* sc) { return sc->sc_dev.dev_name; }
// Relies on if_softc, which tr_attach fills before the interface is attached.
tr_softc* tr_of(ifnet* ifp) { return static_cast<tr_softc*>(ifp->if_softc); }
// Valid once tr_reset has stored the adapter's init status. The answer picks the transmit path,
// the buffer arithmetic and the form of tr_config.
bool fast_path(const tr_softc* sc) { return (sc->sc_init_status & TR_INIT_FAST) != 0; }
bool ring_16(const tr_softc* sc) { return (sc->sc_init_status & TR_INIT_16MB) != 0; }

// Zeroes the head of the SRB so that fields a command does not set go out as 0 rather than as
// remains of the last command or answer. sc_srb must already be valid.
void srb_clear(const tr_softc* sc, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) tr_sram_write_1(sc, sc->sc_srb + i, 0);
}

// Polls ISRP odd for the SRB response every 100 us, `tries` times; whether it came.
bool srb_wait(const tr_softc* sc, int tries) {
    // The limit is tries times 100 us of busy waiting: 35000 tries after a reset come to 3.5 s.
    // The response bit is left set, so the caller clears it.
    for (int i = 0; i < tries; ++i) {
        if (tr_aca_read(sc, TR_ISRP_ODD) & TR_INT_SRB) return true;
        delay(100);
    }
    return false;
}

// The SRB's address from WRBR, if it names a whole SRB in shared RAM.
bool srb_from_wrbr(tr_softc* sc) {
    const uint16_t a = tr_aca_read_2(sc, TR_WRBR);
    if (!tr_sram_ok(sc, a, TR_SRB_LEN)) {
        printf("%s: bad SRB address 0x%04x\n", name_of(sc), a);
        // Zero marks the address as unknown; srb_response then asks WRBR again before it reads an
        // answer.
        sc->sc_srb = 0;
        return false;
    }
    sc->sc_srb = a;
    return true;
}

// The four mailboxes named by an open answer, each checked to lie in shared RAM.
bool mailboxes_from_open(tr_softc* sc) {
    // All four words are read through the current sc_srb before any field changes, because the
    // answer also replaces sc_srb itself.
    const uint16_t asb = tr_sram_read_2(sc, sc->sc_srb + 0x08), srb = tr_sram_read_2(sc, sc->sc_srb + 0x0a);
    const uint16_t arb = tr_sram_read_2(sc, sc->sc_srb + 0x0c), ssb = tr_sram_read_2(sc, sc->sc_srb + 0x0e);
    if (!tr_sram_ok(sc, asb, TR_ASB_LEN) || !tr_sram_ok(sc, srb, TR_SRB_LEN) || !tr_sram_ok(sc, arb, TR_ARB_LEN) ||
        !tr_sram_ok(sc, ssb, TR_SSB_LEN)) {
        printf("%s: bad mailbox addresses asb 0x%04x srb 0x%04x arb 0x%04x ssb 0x%04x\n", name_of(sc), asb, srb, arb, ssb);
        return false;
    }
    // Stored only after all four have passed, so a bad answer leaves the previous set whole.
    sc->sc_asb = asb;
    sc->sc_srb = srb;
    sc->sc_arb = arb;
    sc->sc_ssb = ssb;
    return true;
}

constexpr int lower(int a, int b) { return a < b ? a : b; }

// Depends on the ring speed in the init status, so the result can change after a reset. The two
// limits are filled by tr_attach for the mailbox path only.
int largest_frame(const tr_softc* sc) { return ring_16(sc) ? sc->sc_maxmtu16 : sc->sc_maxmtu4; }

// The media words of the identification PROM's media code: the 4 Mbit/s half, then the
// 16 Mbit/s half, `per_speed` entries each.
struct media_table {
    const uint32_t* words;
    // Also the index of the first 16 Mbit/s word; 0 goes with a null words pointer.
    int per_speed;
};
// With two entries per speed, 0x45 and 0x43 are the 4 Mbit/s half and 0x46 and 0x44 the 16 Mbit/s
// half. tr_mediachange relies on the same split: subtypes 3 and 5 are slow, 4 and 6 fast.
constexpr uint32_t media_both[] = {0x45, 0x43, 0x46, 0x44};
constexpr uint32_t media_utp[] = {0x45, 0x46};
constexpr uint32_t media_stp[] = {0x43, 0x44};
// The single entry offered when the PROM's media code is not one that media_of knows.
constexpr uint32_t TR_MEDIA_AUTO = IFM_TOKEN | 0x01;

media_table media_of(uint8_t code) {
    switch (code) {
    case 0x0e: return {media_both, 2};
    case 0x0d: return {media_utp, 1};
    case 0x0f: return {media_stp, 1};
    default: return {nullptr, 0};
    }
}

// Builds the media list from PROM codes and selects a default. It needs the init status from
// tr_reset, since the default follows the current ring speed.
void attach_media(tr_softc* sc) {
    const media_table t = media_of(tr_aip_read(sc, TR_AIP_MEDIA));
    const uint8_t rates = tr_aip_read(sc, TR_AIP_RATES);
    // Without a matching rate code only the 4 Mbit/s half is listed. For media_both, code 0x0e
    // gives first 2 and count 2, hence 0x46 and 0x44; code 0x0d gives first 0 and count 4, hence
    // all the words.
    int first = 0, count = t.per_speed;
    if (rates == 0x0e) first = t.per_speed;         // 16 Mbit/s only
    else if (rates == 0x0d) count = 2 * t.per_speed; // both speeds
    uint32_t def = 0;
    switch (tr_aip_read(sc, TR_AIP_DEFMEDIA)) {
    case 0x0d:
    case 0x0e: def = 0x45; break;
    case 0x0f: def = 0x43; break;
    default: break;
    }
    // Adding one works because each 16 Mbit/s word directly follows its 4 Mbit/s partner: 0x45
    // becomes 0x46 and 0x43 becomes 0x44.
    if (def != 0 && ring_16(sc)) ++def;             // its 16 Mbit/s neighbour
    const uint8_t type = tr_aip_read(sc, TR_AIP_TYPE);
    // Hooks set earlier by a front end are kept. With other adapter types and no hooks,
    // tr_ifmedia_change answers EINVAL.
    if (sc->sc_mediachange == nullptr && sc->sc_mediastatus == nullptr && (type == 0x0c || type == 0x0d)) {
        sc->sc_mediachange = tr_mediachange;
        sc->sc_mediastatus = tr_mediastatus;
    }
    ifmedia_init(&sc->sc_media, 0, tr_ifmedia_change, tr_ifmedia_status);
    if (t.words == nullptr) {
        ifmedia_add(&sc->sc_media, TR_MEDIA_AUTO, 0, nullptr);
        ifmedia_set(&sc->sc_media, TR_MEDIA_AUTO);
        return;
    }
    // Example: a PROM with the shielded table and default code 0x0d asks for 0x45, which is not in
    // the list, so 0x43 is selected on a 4 Mbit/s adapter.
    bool def_listed = false;
    for (int i = first; i < first + count; ++i) {
        ifmedia_add(&sc->sc_media, t.words[i], 0, nullptr);
        def_listed = def_listed || t.words[i] == def;
    }
    // A default the PROM does not list (or none at all) selects the first word listed:
    // selecting an absent word would stop the attach.
    ifmedia_set(&sc->sc_media, def_listed ? def : t.words[first]);
}

}  // namespace

// Resets the adapter and waits by polling until it reports itself initialised. Returns 0 with
// sc_srb and sc_init_status fresh, or 1 after a message. The ring is closed afterwards, and
// tr_config has to run before tr_init.
int tr_reset(tr_softc* sc) {
    // The old SRB address does not outlive the reset; until WRBR is read again, 0 says there is
    // none.
    sc->sc_srb = 0;
    bus_space_write_1(sc->sc_piot, sc->sc_pioh, TR_PIO_RESET, 0);
    // Holds the reset for 50 ms before the release write.
    delay(50000);
    bus_space_write_1(sc->sc_piot, sc->sc_pioh, TR_PIO_RELEASE, 0);
    tr_aca_or(sc, TR_ISRP_EVEN, TR_ISRP_IE);
    if (!srb_wait(sc, 35000)) {
        printf("%s: no response from adapter after reset\n", name_of(sc));
        return 1;
    }
    // The mask keeps the other bits. Left set, this bit would satisfy the next srb_wait at once,
    // before its command had been answered.
    tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_SRB));
    // The window's 4 KB page number goes in before the first shared-RAM read below: a base of
    // 0xd8000 is written as 0xd8.
    tr_aca_write(sc, TR_RRR_EVEN, static_cast<uint8_t>(sc->sc_srambase >> 12));
    if (!srb_from_wrbr(sc)) return 1;
    const uint8_t cmd = tr_sram_read_1(sc, sc->sc_srb);
    // The SRB must carry the initialisation answer; any other command byte means the adapter did
    // not finish, and the remaining fields are not used.
    if (cmd != TR_INIT_DONE) {
        printf("%s: initialization incomplete, status: 0x%02x\n", name_of(sc), cmd);
        return 1;
    }
    const uint8_t bud = tr_sram_read_1(sc, sc->sc_srb + 6);
    if (bud != 0) {
        printf("%s: Bring Up Code %02x\n", name_of(sc), bud);
        return 1;
    }
    // From here on fast_path and ring_16 answer for this reset, which is why a new ring speed
    // shows up only after another tr_reset.
    sc->sc_init_status = tr_sram_read_1(sc, sc->sc_srb + 1);
    // Clears the last 512 bytes of a 64 KB RAM. The counter is 32 bits wide because a 16-bit one
    // would wrap from 0xffff to 0 and never end the loop.
    if (tr_aip_read(sc, TR_AIP_SRAM_TOP) == 0x0b && sc->sc_memsize == 65536)
        for (uint32_t a = 0xfe00; a <= 0xffff; ++a) tr_sram_write_1(sc, a, 0);
    return 0;
}

// Runs after each tr_reset and needs its sc_srb. On the mailbox path it only derives the largest
// MTU; on the fast path it sends the buffer configuration, polls for the answer and learns the
// control block's address. Returns 0 or 1.
int tr_config(tr_softc* sc) {
    if (!fast_path(sc)) {
        // The limit follows the ring speed: 4464 gives an MTU of 4418, and 8192 gives 8146.
        sc->sc_maxmtu = largest_frame(sc) - 46;
        return 0;
    }
    srb_clear(sc, 12);
    tr_sram_write_1(sc, sc->sc_srb, TR_CFG_FASTPATH);
    // The size requested grows with the buffer count: 13 buffers give 13 * 67 + 16 = 887.
    tr_sram_write_2(sc, sc->sc_srb + 8, static_cast<uint16_t>(sc->sc_nbuf * 67 + 16));
    tr_sram_write_2(sc, sc->sc_srb + 0x0a, TR_FP_DATA + 22);
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
    // A WRBR that moved off the SRB is taken as the answer, even without the response bit.
    if (!srb_wait(sc, 30000) && tr_aca_read_2(sc, TR_WRBR) == sc->sc_srb) {
        printf("%s: no response for fast path cfg\n", name_of(sc));
        return 1;
    }
    // This answer has been taken by polling, so the bit is cleared to keep tr_int from serving it
    // a second time.
    tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_SRB));
    const uint8_t rc = tr_sram_read_1(sc, sc->sc_srb + 2);
    if (rc != 0) {
        printf("%s: cfg fast path returned: 0x%02x\n", name_of(sc), rc);
        return 1;
    }
    // The answer also moves the SRB. Both addresses are read through the old one and checked
    // before either is stored.
    const uint16_t txca = tr_sram_read_2(sc, sc->sc_srb + 8), srb = tr_sram_read_2(sc, sc->sc_srb + 0x0a);
    if (!tr_sram_ok(sc, txca, TR_FPCB_LEN) || !tr_sram_ok(sc, srb, TR_SRB_LEN)) {
        printf("%s: bad fast path addresses txca 0x%04x srb 0x%04x\n", name_of(sc), txca, srb);
        return 1;
    }
    sc->sc_txca = txca;
    sc->sc_srb = srb;
    return 0;
}

// Sizes the buffers, configures the adapter and registers the interface. tr_reset must have
// succeeded first, as the init status and the SRB are used right away. Returns 1 if the
// configuration fails, before anything is registered.
int tr_attach(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    if (!fast_path(sc)) {
        // RAM size sets the first limit and the PROM codes below can only lower it: 16384 bytes
        // allow 4096, and a PROM code of 0x0f brings that down to 2048.
        switch (sc->sc_memsize) {
        case 8192: sc->sc_maxmtu4 = sc->sc_maxmtu16 = 2048; break;
        case 16384: sc->sc_maxmtu4 = sc->sc_maxmtu16 = 4096; break;
        default:
            sc->sc_maxmtu4 = 4464;
            sc->sc_maxmtu16 = 8192;
            break;
        }
        switch (tr_aip_read(sc, TR_AIP_MAX4)) {
        case 0x0f: sc->sc_maxmtu4 = lower(sc->sc_maxmtu4, 2048); break;
        case 0x0e: sc->sc_maxmtu4 = lower(sc->sc_maxmtu4, 4096); break;
        case 0x0d: sc->sc_maxmtu4 = lower(sc->sc_maxmtu4, 4464); break;
        default: break;
        }
        switch (tr_aip_read(sc, TR_AIP_MAX16)) {
        case 0x0f: sc->sc_maxmtu16 = lower(sc->sc_maxmtu16, 2048); break;
        case 0x0e: sc->sc_maxmtu16 = lower(sc->sc_maxmtu16, 4096); break;
        case 0x0b:
        case 0x0c:
        case 0x0d: sc->sc_maxmtu16 = lower(sc->sc_maxmtu16, 8192); break;
        default: break;
        }
    } else {
        // On the fast path the RAM size fixes both the transmit buffer count and the MTU. The
        // count is provisional: the open answer replaces it with the adapter's own.
        switch (sc->sc_memsize) {
        case 16384: sc->sc_nbuf = 13; sc->sc_maxmtu = 4464; break;
        case 32768: sc->sc_nbuf = 29; sc->sc_maxmtu = 4464; break;
        case 65536: sc->sc_nbuf = 58; sc->sc_maxmtu = 4464; break;
        default: sc->sc_nbuf = 5; sc->sc_maxmtu = 2002; break;
        }
        // The free buffers tr_start wants before it takes a frame: the MTU in 512-byte units,
        // rounded up, plus one. An MTU of 4464 gives 9 + 1 = 10, and 2002 gives 4 + 1 = 5, which
        // is the whole pool of the smallest setup.
        sc->sc_minbuf = (sc->sc_maxmtu + 511) / 512 + 1;
    }
    if (tr_config(sc) != 0) return 1;

    strlcpy(ifp->if_xname, name_of(sc), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_ioctl = tr_ioctl;
    // The choice is made once here; tr_int and ssb_response then restart output through the
    // matching routine.
    ifp->if_start = fast_path(sc) ? tr_start : tr_oldstart;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS);
    ifp->if_watchdog = tr_watchdog;
    attach_media(sc);

    if_attach(ifp);
    uint8_t lla[ISO88025_ADDR_LEN];
    // The PROM holds one nibble per entry, high nibble first, two addresses apart: entries ending
    // in 8 and a make the byte 0x8a. The upper half of each entry is masked off.
    for (uint32_t i = 0; i < ISO88025_ADDR_LEN; ++i)
        lla[i] = static_cast<uint8_t>((tr_aip_read(sc, TR_AIP_ADDR + 4 * i) & 0x0f) << 4 |
                                      (tr_aip_read(sc, TR_AIP_ADDR + 4 * i + 2) & 0x0f));
    token_ifattach(ifp, lla);
    printf("%s: address %s ring speed %d Mbps\n", name_of(sc), ether_sprintf(lla), ring_16(sc) ? 16 : 4);

    // Both callouts must be initialised before an open error, a ring fault or a bad structure can
    // arm them.
    callout_init(&sc->sc_reopen_ch);
    callout_init(&sc->sc_reinit_ch);
    sc->sc_sdhook = shutdownhook_establish(tr_shutdown, sc);
    return 0;
}

// Only submits the open command. The answer arrives through tr_int and srb_response, which set
// IFF_RUNNING and wake the sleeper, so a caller that needs the ring up follows with tr_sleep. An
// interface already running is left alone, so a recovery path must clear IFF_RUNNING first.
void tr_init(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    spl_guard s(IPL_NET);
    if (if_flags_of(ifp) & IFF_RUNNING) return;
    if_flags_clear(ifp, IFF_OACTIVE);
    srb_clear(sc, TR_SRB_LEN);
    tr_sram_write_1(sc, sc->sc_srb, TR_OPEN);
    tr_sram_write_2(sc, sc->sc_srb + 0x08, 0x0100);
    int dhb_len, ndhb;
    if (!fast_path(sc)) {
        tr_sram_write_1(sc, sc->sc_srb + 0x20, 2);
        tr_sram_write_1(sc, sc->sc_srb + 0x21, 4);
        // Buffers are sized for the largest frame at this ring speed; a 4464-byte frame needs
        // (4464 + 511) / 512 = 9 units.
        dhb_len = largest_frame(sc);
        sc->sc_nbuf = (dhb_len + 511) / 512;
        // Example with no reserved memory: 65536 - 2208 = 63328 bytes hold 14 buffers of 4464,
        // less 2 leaves 12, capped to 2. With 8192 bytes and 2048-byte frames the result is 0,
        // raised to 1.
        ndhb = (static_cast<int>(sc->sc_memsize) - (static_cast<int>(sc->sc_memreserved) + 0x8a0)) / dhb_len - 2;
        ndhb = ndhb < 1 ? 1 : lower(ndhb, 2);
    } else {
        dhb_len = 512;
        ndhb = 1;
    }
    tr_sram_write_2(sc, sc->sc_srb + 0x1c, static_cast<uint16_t>(dhb_len));
    tr_sram_write_1(sc, sc->sc_srb + 0x1e, static_cast<uint8_t>(ndhb));
    tr_sram_write_2(sc, sc->sc_srb + 0x1a, 520);
    tr_sram_write_2(sc, sc->sc_srb + 0x18, static_cast<uint16_t>(sc->sc_nbuf));
    // Raised last: from this point the adapter may read the SRB, so the whole command must already
    // be in it.
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
}

// Closes the ring and sleeps until the answer comes or tr_sleep times out, so it must be called
// where sleeping is allowed. Does nothing when the interface is not running.
void tr_stop(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    spl_guard s(IPL_NET);
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    // Keeps the start routines out while the close command occupies the SRB; a successful answer
    // clears the flag again.
    if_flags_set(ifp, IFF_OACTIVE);
    tr_sram_write_1(sc, sc->sc_srb, TR_CLOSE);
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
    // The SRB address is read again from WRBR once the sleep is over, so the next command goes to
    // where the adapter now expects it.
    tr_sleep(sc);
    (void)srb_from_wrbr(sc);
}

// Sends the new default speed, 4 or 16, and sleeps for the answer. sc_init_status still shows the
// old speed until tr_reset runs.
int tr_set_ringspeed(tr_softc* sc, int speed) {
    {
        spl_guard s(IPL_NET);
        tr_sram_write_1(sc, sc->sc_srb, TR_SET_SPEED);
        // A non-zero mark in the return code: if the sleep times out with no answer written, the
        // check below reads 0xfe and reports failure.
        tr_sram_write_1(sc, sc->sc_srb + 2, 0xfe);
        tr_sram_write_2(sc, sc->sc_srb + 6, static_cast<uint16_t>(speed));
        tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
        tr_sleep(sc);
    }
    const uint8_t rc = tr_sram_read_1(sc, sc->sc_srb + 2);
    if (rc != 0) {
        printf("%s: set default ringspeed returned: 0x%02x\n", name_of(sc), rc);
        return 1;
    }
    return 0;
}

// The second step of opening on the mailbox path, issued by srb_response from within the
// adapter-open answer. Its own answer supplies sc_exsap_station, which tr_oldstart puts into each
// transmit request.
void tr_opensap(tr_softc* sc, uint8_t sap) {
    tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_SRB));
    srb_clear(sc, 0x14);
    tr_sram_write_1(sc, sc->sc_srb, TR_OPEN_SAP);
    tr_sram_write_2(sc, sc->sc_srb + 0x0e, 0x0088);
    tr_sram_write_1(sc, sc->sc_srb + 0x10, sap);
    tr_sram_write_1(sc, sc->sc_srb + 0x11, 0x24);
    tr_sram_write_1(sc, sc->sc_srb + 0x12, 1);
    tr_aca_or(sc, TR_ISRP_EVEN, TR_ISRP_IE);
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
}

// Waits up to 30 seconds for a wakeup from srb_response. It returns nothing, and a wakeup may also
// report a failed open, so callers have to look at the flags or the SRB's return code.
void tr_sleep(tr_softc* sc) {
    if (timed_sleep(&sc->sc_sleep, 1, "trsleep", 30 * hz, nullptr) == EWOULDBLOCK)
        printf("%s: sleep event timeout\n", name_of(sc));
}

namespace {

// The SRB's answer to the command it holds.
void srb_response(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    const char* name = name_of(sc);
    // tr_reset leaves the address at 0 if it fails early; then WRBR is asked, and with no usable
    // address the answer is dropped.
    if (sc->sc_srb == 0 && !srb_from_wrbr(sc)) return;
    const uint8_t cmd = tr_sram_read_1(sc, sc->sc_srb), rc = tr_sram_read_1(sc, sc->sc_srb + 2);
    switch (cmd) {
    case TR_FASTXMIT:
    case TR_XMIT_UI:
        // 0xff is the normal code here, since the request has only been accepted; the frame's
        // outcome comes later, through the SSB or the completion marks.
        if (rc != 0xff) printf("%s: error on xmit request = 0x%x\n", name, rc);
        break;
    case TR_OPEN:
        if (rc != 0) {
            printf("%s: open error = 0x%x\n", name, rc);
            if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
            // Another open is tried in 30 seconds by tr_reopen. The wakeup spares a sleeper in
            // tr_ioctl the full timeout.
            callout_reset(&sc->sc_reopen_ch, 30 * hz, tr_reopen, sc);
            wakeup(&sc->sc_sleep);
            break;
        }
        if (!mailboxes_from_open(sc)) {
            tr_bad_structure(sc, "open answer", sc->sc_srb);
            wakeup(&sc->sc_sleep);
            break;
        }
        if_flags_set(ifp, IFF_UP | IFF_RUNNING);
        // The mailbox path is not ready yet: the sleeper is woken only by the SAP-open answer,
        // after the station number is known.
        if (!fast_path(sc)) {
            tr_opensap(sc, 0xaa);
            break;
        }
        {
            // The adapter's count of transmit buffers must fit shared RAM.
            const int n = tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_COUNT);
            if (n < 1 || n > static_cast<int>(sc->sc_memsize / (TR_FP_HDR + TR_FP_BUF))) {
                tr_bad_structure(sc, "transmit buffer count", static_cast<uint32_t>(n));
                wakeup(&sc->sc_sleep);
                break;
            }
            // At open all transmit buffers are free, so both counts start equal. tr_xint takes
            // their equality as the sign that nothing is outstanding.
            sc->sc_xmit_buffers = sc->sc_nbuf = n;
        }
        sc->sc_xmit_correlator = 0;
        wakeup(&sc->sc_sleep);
        break;
    case TR_CLOSE:
        if (rc == 0) {
            if_flags_clear(ifp, IFF_UP | IFF_RUNNING | IFF_OACTIVE);
            wakeup(&sc->sc_sleep);
        } else {
            printf("%s: close error = 0x%x\n", name, rc);
        }
        break;
    case TR_READ_LOG:
        if (rc != 0) printf("%s: read error log cmd err = 0x%x\n", name, rc);
        // Gives output back after the log read that arb_request started; it happens on an error
        // too, or transmission would stay blocked.
        if_flags_clear(ifp, IFF_OACTIVE);
        break;
    case TR_OPEN_SAP:
        // The station number belongs to SAP 0xaa, the one tr_opensap was asked for, and each
        // mailbox transmit quotes it.
        if (tr_sram_read_1(sc, sc->sc_srb + 0x10) == 0xaa) sc->sc_exsap_station = tr_sram_read_2(sc, sc->sc_srb + 4);
        printf("%s: Token Ring opened\n", name);
        wakeup(&sc->sc_sleep);
        break;
    case TR_SET_SPEED: wakeup(&sc->sc_sleep); break;
    // tr_config and tr_reset take the configuration and initialisation answers by polling, so
    // nothing is left to do if one turns up here.
    case TR_CFG_FASTPATH:
    case 0x16:
    case TR_INIT_DONE: break;
    default: printf("%s: bad SRB command encountered 0x%x\n", name, cmd); break;
    }
}

// The adapter has finished with the host's last ASB answer; only its verdict is checked. sc_asb is
// 0 until an open answer has named the mailboxes.
void asb_free(tr_softc* sc) {
    if (sc->sc_asb == 0) return;
    const uint8_t cmd = tr_sram_read_1(sc, sc->sc_asb), rc = tr_sram_read_1(sc, sc->sc_asb + 2);
    switch (cmd) {
    case TR_FASTXMIT:
    case TR_XMIT_UI:
        if (rc != 0xff) printf("%s: ASB response err on xmit = 0x%x\n", name_of(sc), rc);
        break;
    case TR_REC_DATA:
        if (rc != 0xff) printf("%s: ASB bad receive response = 0x%x\n", name_of(sc), rc);
        break;
    default: printf("%s: invalid command in ASB = 0x%x\n", name_of(sc), cmd); break;
    }
}

// Serves a request from the adapter. The handlers read their parameters straight from the ARB, so
// they must finish before tr_int hands it back.
void arb_request(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    if (sc->sc_arb == 0) return;
    const uint8_t cmd = tr_sram_read_1(sc, sc->sc_arb);
    switch (cmd) {
    case TR_REC_DATA: tr_rint(sc); break;
    case TR_XMIT_REQ: tr_oldxint(sc); break;
    case TR_DLC_STATUS:
        printf("%s: ARB new DLC status = 0x%x\n", name_of(sc), tr_sram_read_2(sc, sc->sc_arb + 6));
        break;
    case TR_RING_STATUS: {
        const uint16_t st = tr_sram_read_2(sc, sc->sc_arb + 6);
        if (st & (0x8000 | 0x0800)) {
            printf("%s: signal loss / lobe fault\n", name_of(sc));
            // The ring is unusable: queued frames are dropped, the timer is stopped so that the
            // watchdog does not fire as well, and a full bring-up follows in 30 seconds.
            if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
            if_qflush(&ifp->if_snd);
            ifp->if_timer = 0;
            callout_reset(&sc->sc_reinit_ch, 30 * hz, tr_reinit, sc);
        } else if (st & 0x0080) {
            // The log read borrows the SRB, so output is held off until its answer arrives in
            // srb_response.
            if_flags_set(ifp, IFF_OACTIVE);
            tr_sram_write_1(sc, sc->sc_srb, TR_READ_LOG);
            tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
        }
        break;
    }
    default: printf("%s: invalid command in ARB = 0x%x\n", name_of(sc), cmd); break;
    }
}

// The final result of a mailbox transmit. One frame is in progress at a time on that path, so this
// is where it is counted and the next one is started.
void ssb_response(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    if (sc->sc_ssb == 0) return;
    const uint8_t cmd = tr_sram_read_1(sc, sc->sc_ssb), rc = tr_sram_read_1(sc, sc->sc_ssb + 2);
    switch (cmd) {
    case TR_FASTXMIT:
    case TR_XMIT_UI:
        if (rc == 0) {
            ++ifp->if_data.ifi_opackets;
        } else {
            printf("%s: xmit return code = 0x%x\n", name_of(sc), rc);
            if (rc == 0x22) printf("%s: FS = 0x%2x\n", name_of(sc), tr_sram_read_1(sc, sc->sc_ssb + 6));
            ++ifp->if_data.ifi_oerrors;
        }
        // Must come before the restart below, since tr_oldstart returns at once while IFF_OACTIVE
        // is set.
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_timer = 0;
        if (ifp->if_snd.ifq_head != nullptr) ifp->if_start(ifp);
        break;
    case TR_XMIT_XID: printf("tr_int: xmit XID return code = 0x%x\n", rc); break;
    default: printf("%s: SSB error, invalid command =%x\n", name_of(sc), cmd); break;
    }
}

}  // namespace

// Returns 1 if any status bit was found and 0 otherwise. Each pass reads the status afresh, so
// events raised while another is served are picked up by a later pass.
int tr_int(void* arg) {
    auto* sc = static_cast<tr_softc*>(arg);
    int served = 0;
    // One event a pass, in order of urgency; a bounded number of passes, so that an adapter
    // that keeps its status bits set (or a window reading all ones) cannot hold the processor.
    for (int pass = 0; pass < TR_INT_PASSES; ++pass) {
        const uint8_t st = tr_aca_read(sc, TR_ISRP_ODD);
        if (st == 0) break;
        served = 1;
        // Bits no event stands for are dropped, or the loop would find them for ever.
        if (st & 0x81) tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~0x81));
        if (st & TR_INT_CHECK) {
            printf("%s: adapter check 0x%04x\n", name_of(sc), tr_aca_read_2(sc, TR_WWCR));
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_CHECK));
            // An adapter check ends the passes; any other bits that were set are left in the
            // register.
            break;
        }
        if (st & TR_INT_FASTXMIT) {
            // Cleared before the walk, so that a frame completed during tr_xint sets the bit again
            // and gets its own pass.
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_FASTXMIT));
            tr_xint(sc);
        } else if (st & TR_INT_SRB) {
            // Cleared before the answer is served: serving it may give the adapter its next
            // command (the SAP open after the adapter open), whose answer must not be lost.
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_SRB));
            srb_response(sc);
        } else if (st & TR_INT_ASB_FREE) {
            asb_free(sc);
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_ASB_FREE));
        } else if (st & TR_INT_ARB) {
            arb_request(sc);
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_ARB));
            // The order matters: once told that the ARB is free, the adapter may write its next
            // request there, so the old one must be fully served and its bit cleared.
            tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_ARB_FREE);
        } else if (st & TR_INT_SSB) {
            ssb_response(sc);
            tr_aca_and(sc, TR_ISRP_ODD, static_cast<uint8_t>(~TR_INT_SSB));
            // As with the ARB, the mailbox is released only after its contents have been used.
            tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SSB_FREE);
        }
    }
    const uint8_t even = tr_aca_read(sc, TR_ISRP_EVEN);
    if (even & TR_ISRP_ERRORS) {
        printf("%s: adapter error, ISRP_e = 0x%x\n", name_of(sc), even);
        tr_aca_and(sc, TR_ISRP_EVEN, static_cast<uint8_t>(~TR_ISRP_ERRORS));
    }
    // Written on each way out, including the pass that found no status at all.
    bus_space_write_1(sc->sc_piot, sc->sc_pioh, TR_PIO_REARM, 0);
    return served;
}

// The common exit when an address or count read from the adapter makes no sense. Clearing
// IFF_RUNNING stops both start routines, and the bring-up is put off by one tick because callers
// are still in the middle of using the structures it would reset.
void tr_bad_structure(tr_softc* sc, const char* what, uint32_t value) {
    ifnet* ifp = tr_ifp(sc);
    printf("%s: bad %s 0x%04x, reinitializing\n", name_of(sc), what, value);
    if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
    ifp->if_timer = 0;
    callout_reset(&sc->sc_reinit_ch, 1, tr_reinit, sc);
}

// Full bring-up: reset, configure, open. Runs from a callout or directly from the watchdog. If
// reset or configuration fails, no open is issued and the interface stays down.
void tr_reinit(void* arg) {
    auto* sc = static_cast<tr_softc*>(arg);
    spl_guard s(IPL_NET);
    if (tr_reset(sc) == 0 && tr_config(sc) == 0) tr_init(sc);
}

// Repeats only the open after an open error; the adapter is still initialised and sc_srb still
// valid, so no reset is needed.
void tr_reopen(void* arg) {
    auto* sc = static_cast<tr_softc*>(arg);
    spl_guard s(IPL_NET);
    tr_init(sc);
}

// Runs when if_timer, set by the start routines, expires before a completion clears it.
void tr_watchdog(ifnet* ifp) {
    tr_softc* sc = tr_of(ifp);
    log(3, "%s: device timeout\n", name_of(sc));
    ++ifp->if_data.ifi_oerrors;
    // A reset closes the ring: the interface goes down and the whole bring-up runs again,
    // which opens it once more.
    if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
    tr_reinit(sc);
}

// Without a hook the adapter simply counts as enabled. Calling it again while enabled does
// nothing, and a failing hook leaves sc_enabled clear.
int tr_enable(tr_softc* sc) {
    if (!sc->sc_enabled && sc->sc_enable != nullptr) {
        if (sc->sc_enable(sc) != 0) {
            printf("%s: device enable failed\n", name_of(sc));
            return EIO;
        }
    }
    sc->sc_enabled = 1;
    return 0;
}

void tr_disable(tr_softc* sc) {
    if (sc->sc_enabled && sc->sc_disable != nullptr) sc->sc_disable(sc);
    sc->sc_enabled = 0;
}

int tr_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    tr_softc* sc = tr_of(ifp);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFADDR: {
        // The enable comes first, as tr_init writes to the adapter's shared RAM.
        if (int error = tr_enable(sc); error != 0) return error;
        auto* ifa = static_cast<ifaddr*>(data);
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) {
            tr_init(sc);
            tr_sleep(sc);
        }
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS: {
        // Acts only when the two flags disagree: running but not up closes the ring, up but not
        // running opens it. When they agree the request changes nothing.
        const uint16_t f = if_flags_of(ifp);
        if ((f & IFF_RUNNING) && !(f & IFF_UP)) {
            tr_stop(sc);
            // tr_stop leaves the flag set if the close fails or times out; clearing it here lets a
            // later request open the ring again.
            if_flags_clear(ifp, IFF_RUNNING);
            tr_disable(sc);
        } else if ((f & IFF_UP) && !(f & IFF_RUNNING)) {
            if (int error = tr_enable(sc); error != 0) return error;
            tr_init(sc);
            tr_sleep(sc);
        }
        return 0;
    }
    case SIOCSIFMTU: {
        const int mtu = static_cast<ifreq*>(data)->ifru_metric;
        // The ceiling comes from tr_attach or tr_config: on the fast path with 16 KB of RAM, 4464
        // is accepted and 4465 refused.
        if (mtu <= 0 || mtu > sc->sc_maxmtu) return EINVAL;
        ifp->if_data.ifi_mtu = static_cast<uint64_t>(mtu);
        return 0;
    }
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_media, cmd);
    default: return EINVAL;
    }
}

// Called by the media layer when a new word is selected; adapters without a hook cannot switch.
int tr_ifmedia_change(ifnet* ifp) {
    tr_softc* sc = tr_of(ifp);
    return sc->sc_mediachange == nullptr ? EINVAL : sc->sc_mediachange(sc);
}

void tr_ifmedia_status(ifnet* ifp, ifmediareq* req) {
    tr_softc* sc = tr_of(ifp);
    if (sc->sc_mediastatus != nullptr) sc->sc_mediastatus(sc, req);
}

int tr_mediachange(tr_softc* sc) {
    const uint32_t media = sc->sc_media.ifm_cur->ifm_media;
    if ((media & IFM_NMASK) != IFM_TOKEN) return EINVAL;
    const uint32_t sub = ifm_subtype(media);
    // Only a change of speed needs work. On a 4 Mbit/s ring, 0x46 has subtype 6 and asks for 16;
    // 0x43 keeps the speed and returns 0 without touching the adapter.
    const bool to16 = !ring_16(sc) && (sub == 4 || sub == 6);
    const bool to4 = ring_16(sc) && (sub == 3 || sub == 5);
    if (!to16 && !to4) return 0;
    // The steps depend on their order: the ring is closed, the new default is stored, and the
    // reset makes the adapter report it in the init status that tr_config reads. No open follows,
    // so the ring stays closed until a later request.
    tr_stop(sc);
    if (tr_set_ringspeed(sc, to16 ? 16 : 4) != 0) return EINVAL;
    spl_guard s(IPL_NET);
    if (tr_reset(sc) != 0 || tr_config(sc) != 0) return EINVAL;
    return 0;
}

// Reports the word selected in the media list; the adapter is not asked.
void tr_mediastatus(tr_softc* sc, ifmediareq* req) { req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media); }

// Run by the shutdown hook set up in tr_attach, so that the station closes its ring connection
// before the system goes down.
void tr_shutdown(void* arg) { tr_stop(static_cast<tr_softc*>(arg)); }
