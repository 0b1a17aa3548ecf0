// The i82586 core's control side: command issue and waiting, the probe, the
// initialisation commands, the buffer layout, reset, stop, the ioctl and the multicast
// list. See i82586var.h.
#include "dev/nic/i82586var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/mii/mii_deps.h"
#include "net/if_var.h"
#include "sys/errno.h"

namespace {

i82586_softc* ie_of(ifnet* ifp) { return static_cast<i82586_softc*>(ifp->if_softc); }

// The bus barrier is an optional hook: where a front end leaves it null, the accesses run without
// one.
void barrier(i82586_softc* sc, int off, int len, int flags) {
    if (sc->ie_bus_barrier != nullptr) sc->ie_bus_barrier(sc, off, len, flags);
}
uint16_t rd16(i82586_softc* sc, int off) { return sc->ie_bus_read16(sc, off); }
void wr16(i82586_softc* sc, int off, uint16_t v) { sc->ie_bus_write16(sc, off, v); }

// Prepares a one-command list without starting it. The status is cleared first, so that a later
// poll for IE_STAT_COMPL cannot take an earlier command's completion for this one's. IE_CMD_LAST
// and the 0xffff link end the list at this block, and the SCB is pointed at it. Blocks must lie
// within the first 64 KB, because the SCB takes a 16-bit offset.
void cmd_prepare(i82586_softc* sc, uint16_t code, int block) {
    wr16(sc, block + IE_CMD_COMMON_STATUS, 0);
    wr16(sc, block + IE_CMD_COMMON_CMD, static_cast<uint16_t>(code | IE_CMD_LAST));
    wr16(sc, block + IE_CMD_COMMON_LINK, 0xffff);
    wr16(sc, sc->scb + IE_SCB_CMDLST, static_cast<uint16_t>(block));
}

// A prepared command run to completion: false (with its line) on a time-out or a failure.
bool run_simple(i82586_softc* sc, int block, const char* timed_out, const char* failed) {
    // The block's status is read even after a time-out, because the message prints it. Both
    // failure paths return before the acknowledgement; only a completed command with IE_STAT_OK
    // set reaches it.
    const int r = i82586_start_cmd(sc, IE_CUC_START, block, IE_STAT_COMPL, 0);
    const uint16_t status = rd16(sc, block + IE_CMD_COMMON_STATUS);
    if (r != 0) {
        printf(timed_out, sc->sc_dev.dev_name, status);
        return false;
    }
    if ((status & IE_STAT_OK) == 0) {
        printf(failed, sc->sc_dev.dev_name, status);
        return false;
    }
    i82586_ack(sc);
    return true;
}

// The two options share byte 14: promisc is bit 0 and manchester is shifted to bit 2, so promisc 1
// with manchester 0 gives 0x01, and both set give 0x05. i82586_init passes 0 for manchester.
bool configure(i82586_softc* sc, int block, int promisc, int manchester) {
    uint8_t cfg[IE_CMD_CFG_SZ] = {
        0, 0, 0, 0, 0, 0, 0x0c, 0x08, 0x40, 0x2e, 0x00, 0x60, 0x00, 0xf2,
        static_cast<uint8_t>((promisc ? 1 : 0) | (manchester << 2)), 0x00, 0x40, 0xff,
    };
    // The copy has to precede cmd_prepare: it covers the whole block, the common header included,
    // and would wipe the command code and link with the array's leading zeros.
    sc->memcopyout(sc, cfg, block, sizeof cfg);
    cmd_prepare(sc, IE_CMD_CONFIG, block);
    barrier(sc, block, IE_CMD_CFG_SZ, BUS_BARRIER_WRITE);
    return run_simple(sc, block, "%s: configure command timed out; status %x\n",
                      "%s: configure command failed; status %x\n");
}

// Loads the address held in the interface's link-level sockaddr, so each i82586_init uses whatever
// address the interface has at that time.
bool set_address(i82586_softc* sc, int block) {
    cmd_prepare(sc, IE_CMD_IASETUP, block);
    sc->memcopyout(sc, LLADDR(ie_ifp(sc)->if_sadl), block + IE_CMD_IAS_EADDR, ETHER_ADDR_LEN);
    return run_simple(sc, block, "%s: individual address command timed out; status %x\n",
                      "%s: individual address command failed; status %x\n");
}

// Runs the chip's cable test and only reports: nothing is returned, so i82586_init carries on
// whatever the outcome. A command that timed out or lacks IE_STAT_OK leaves ok false and its
// result word unread. Otherwise success is tested first, then transceiver, open and short, and the
// first matching bit picks the message. Unlike run_simple, this acknowledges after a failure too.
void tdr_check(i82586_softc* sc, int block) {
    const char* name = sc->sc_dev.dev_name;
    cmd_prepare(sc, IE_CMD_TDR, block);
    wr16(sc, block + IE_CMD_TDR_TIME, 0);
    uint16_t result = 0;
    bool ok = false;
    if (i82586_start_cmd(sc, IE_CUC_START, block, IE_STAT_COMPL, 0) == 0 &&
        (rd16(sc, block + IE_CMD_COMMON_STATUS) & IE_STAT_OK)) {
        result = rd16(sc, block + IE_CMD_TDR_TIME);
        ok = true;
    }
    i82586_ack(sc);
    if (ok && (result & IE_TDR_SUCCESS)) return;
    if (!ok) printf("%s: TDR command failed\n", name);
    else if (result & IE_TDR_XCVR) printf("%s: transceiver problem\n", name);
    else if (result & IE_TDR_OPEN) printf("%s: TDR detected incorrect termination %d clocks away\n", name, result & IE_TDR_TIME);
    else if (result & IE_TDR_SHORT) printf("%s: TDR detected a short circuit %d clocks away\n", name, result & IE_TDR_TIME);
    else printf("%s: TDR returned unknown status 0x%x\n", name, result);
}

}  // namespace

// Acknowledges by writing the cause bits found in the SCB status back as the command word. With no
// block and async 0, i82586_start_cmd waits until the chip has taken the word. The causes are
// sampled before that call waits out an earlier asynchronous command. A time-out is not passed on
// to the caller.
void i82586_ack(i82586_softc* sc) {
    barrier(sc, 0, 0, BUS_BARRIER_READ);
    (void)i82586_start_cmd(sc, rd16(sc, sc->scb + IE_SCB_STATUS) & IE_ST_WHENCE, 0, 0, 0);
    if (sc->intrhook != nullptr) (void)sc->intrhook(sc, INTR_ACK);
}

// The chip zeroes the SCB command word when it accepts a command, so zero means the word may be
// written again; it does not mean that a command block has finished. Returns 0 on acceptance, or 1
// after IE_CMD_WAIT_POLLS tries one microsecond apart. The message reads "async" or "sync"
// according to async_cmd_inprogress.
int i82586_cmd_wait(i82586_softc* sc) {
    uint16_t cmd = 0;
    for (int i = 0; i < IE_CMD_WAIT_POLLS; ++i) {
        barrier(sc, sc->scb + IE_SCB_CMD, 2, BUS_BARRIER_READ);
        cmd = rd16(sc, sc->scb + IE_SCB_CMD);
        if (cmd == 0) return 0;
        delay(1);
    }
    printf("i82586_cmd_wait: timo(%ssync): scb status: 0x%x, cmd: 0x%x\n", sc->async_cmd_inprogress ? "a" : "",
           rd16(sc, sc->scb + IE_SCB_STATUS), cmd);
    return 1;
}

// Issues one SCB command and signals the chip; returns 0 on success and 1 on a time-out. An
// asynchronous call returns at once and leaves the wait to the next call. A synchronous one waits
// either for its command block or for the command word to clear.
int i82586_start_cmd(i82586_softc* sc, int cmd, int iecmdbuf, int mask, int async) {
    if (sc->async_cmd_inprogress) {
        // The SCB holds a single command word, so writing a new one before the chip took the last
        // would lose it. On a time-out the flag stays set, and the next call waits again.
        if (i82586_cmd_wait(sc) != 0) return 1;
        sc->async_cmd_inprogress = 0;
    }
    wr16(sc, sc->scb + IE_SCB_CMD, static_cast<uint16_t>(cmd));
    barrier(sc, sc->scb + IE_SCB_CMD, 2, BUS_BARRIER_WRITE);
    sc->chan_attn(sc, CHAN_ATTN_CMD);
    if (async) {
        sc->async_cmd_inprogress = 1;
        return 0;
    }
    // A command-unit start with a block is finished only when the block's own status shows a bit
    // of mask, so that is polled instead of the SCB word. The mask must not be 0 here, or the poll
    // could only time out. Callers without a block pass 0 and take the wait below.
    if ((cmd & IE_CUC_MASK) == IE_CUC_START && iecmdbuf != 0) {
        for (int i = 0; i < IE_CMD_BLOCK_POLLS; ++i) {
            barrier(sc, iecmdbuf, 2, BUS_BARRIER_READ);
            if (rd16(sc, iecmdbuf + IE_CMD_COMMON_STATUS) & mask) return 0;
            delay(1);
        }
        return 1;
    }
    return i82586_cmd_wait(sc);
}

// Autoconfiguration context.
void i82586_attach(i82586_softc* sc, const char* name, const uint8_t* etheraddr, const uint32_t* media, int nmedia,
                   int defmedia) {
    ifnet* ifp = ie_ifp(sc);
    strlcpy(ifp->if_xname, sc->sc_dev.dev_name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = i82586_start;
    ifp->if_ioctl = i82586_ioctl;
    ifp->if_init = i82586_init;
    ifp->if_stop = iestop;
    ifp->if_watchdog = i82586_watchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    ifmedia_init(&sc->sc_media, 0, i82586_mediachange, i82586_mediastatus);
    // Without a media list, one manual entry is added and selected, so ifmedia still has a current
    // medium; nmedia and defmedia are then ignored.
    if (media != nullptr) {
        for (int i = 0; i < nmedia; ++i) ifmedia_add(&sc->sc_media, media[i], 0, nullptr);
        ifmedia_set(&sc->sc_media, static_cast<uint32_t>(defmedia));
    } else {
        ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
        ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_MANUAL);
    }
    if_attach(ifp);
    ether_ifattach(ifp, etheraddr);
    printf(" address %s, type %s\n", ether_sprintf(etheraddr), name);
}

// Detects the chip by its start-up handshake: after a reset, the first channel attention makes it
// read the SCP and ISCP and clear the busy word. That word is set to 1 beforehand, so reading 0
// afterwards shows that the chip reached this memory. Returns 1 if found. The scp, iscp and scb
// offsets must already be set.
int i82586_proberam(i82586_softc* sc) {
    wr16(sc, sc->scp + IE_SCP_BUS_USE, 0);
    barrier(sc, sc->scp, IE_SCP_SZ, BUS_BARRIER_WRITE);
    wr16(sc, sc->iscp + IE_ISCP_BUSY, 1);
    barrier(sc, sc->iscp, IE_ISCP_SZ, BUS_BARRIER_WRITE);
    if (sc->hwreset != nullptr) sc->hwreset(sc, CHIP_PROBE);
    sc->chan_attn(sc, CHAN_ATTN_PROBE);
    delay(100);
    barrier(sc, sc->iscp, IE_ISCP_SZ, BUS_BARRIER_READ);
    const uint16_t busy = rd16(sc, sc->iscp + IE_ISCP_BUSY);
    i82586_ack(sc);
    return busy == 0 ? 1 : 0;
}

// Divides the board memory without gaps: ISCP at 0, then the SCB, the buffer area, and the SCP in
// the last IE_SCP_SZ bytes. The SCP sits at the end because the 82586 fetches it from a fixed
// address at the top of its address space.
void i82586_board_layout(i82586_softc* sc, uint32_t size) {
    sc->sc_msize = size;
    sc->iscp = 0;
    sc->scb = IE_ISCP_SZ;
    sc->scp = static_cast<int>(size) - IE_SCP_SZ;
    sc->buf_area = IE_ISCP_SZ + IE_SCB_SZ;
    sc->buf_area_sz = static_cast<int>(size) - IE_ISCP_SZ - IE_SCB_SZ - IE_SCP_SZ;
}

void i82586_write_startup(i82586_softc* sc) {
    wr16(sc, sc->scp + IE_SCP_BUS_USE, 0);  // a 16-bit bus; the byte after it is zero too
    sc->ie_bus_write24(sc, sc->scp + IE_SCP_ISCP, sc->iscp);
    wr16(sc, sc->iscp + IE_ISCP_SCB, static_cast<uint16_t>(sc->scb));
    // With a base of 0, the chip's 16-bit offsets count from the same origin as the driver's, so
    // offsets such as scb or a block's can be stored unconverted.
    sc->ie_bus_write24(sc, sc->iscp + IE_ISCP_BASE, 0);
}

// The start is rounded up to 4 bytes, for instance 22 to 24, exactly as i82586_layout_buffers
// does; the two must stay in step. IE_TX_AREA has to cover the transmit arrays placed ahead of the
// frames. The division drops a partial frame, and too small an area gives 0 or less.
int i82586_rx_frames_fit(const i82586_softc* sc) {
    const int start = (sc->buf_area + 3) & ~3;
    const int end = sc->buf_area + sc->buf_area_sz;
    return (end - (start + IE_TX_AREA)) / IE_RX_FRAME_AREA;
}

void i82586_layout_buffers(i82586_softc* sc) {
    int ptr = (sc->buf_area + 3) & ~3;
    const int n = i82586_rx_frames_fit(sc);
    // The front ends refuse boards without room for a frame at attach.
    if (n < 1) panic("ie: bogus buffer calc\n");
    sc->nop_cmds = ptr;
    for (int i = 0; i < IE_NTXBUF; ++i) {
        const int c = ptr + i * IE_CMD_NOP_SZ;
        wr16(sc, c + IE_CMD_COMMON_STATUS, 0);
        wr16(sc, c + IE_CMD_COMMON_CMD, IE_CMD_NOP);
        // Each NOP links to itself, so a command unit that runs it keeps looping there until the
        // link is changed.
        wr16(sc, c + IE_CMD_COMMON_LINK, static_cast<uint16_t>(c));
    }
    ptr += IE_NTXBUF * IE_CMD_NOP_SZ;
    sc->xmit_cmds = ptr;
    ptr += IE_NTXBUF * IE_CMD_XMIT_SZ;
    sc->xbds = ptr;
    ptr += IE_NTXBUF * IE_XBD_SZ;
    sc->xbufs = ptr;
    ptr += IE_NTXBUF * IE_TBUF_SIZE;

    sc->nframes = n;
    sc->nrxbuf = n * IE_NRXBUF_PER_FRAME;
    sc->rframes = ptr;
    ptr += n * IE_RFRAME_SZ;
    sc->rbds = ptr;
    ptr += sc->nrxbuf * IE_RBD_SZ;
    sc->rbufs = ptr;

    // The frame descriptors form a ring: with n = 3 the links run 0, 1, 2, 0. The end-of-list and
    // suspend bits on the last one keep the receive unit from running round into frames not yet
    // handled. No frame has a buffer yet; i82586_rx_start attaches the first.
    for (int i = 0; i < n; ++i) {
        const int f = IE_RFRAME_ADDR(sc, i);
        wr16(sc, f + IE_RFRAME_STATUS, 0);
        wr16(sc, f + IE_RFRAME_LAST, i == n - 1 ? IE_FD_EOL | IE_FD_SUSP : 0);
        wr16(sc, f + IE_RFRAME_NEXT, static_cast<uint16_t>(IE_RFRAME_ADDR(sc, (i + 1) % n)));
        wr16(sc, f + IE_RFRAME_BUFDESC, 0xffff);
    }
    // The buffer descriptors form a second ring of nrxbuf entries, whose end mark shares the
    // length word with the buffer size.
    for (int i = 0; i < sc->nrxbuf; ++i) {
        const int b = IE_RBD_ADDR(sc, i);
        wr16(sc, b + IE_RBD_STATUS, 0);
        wr16(sc, b + IE_RBD_NEXT, static_cast<uint16_t>(IE_RBD_ADDR(sc, (i + 1) % sc->nrxbuf)));
        sc->ie_bus_write24(sc, b + IE_RBD_BUFADDR, IE_RBUF_ADDR(sc, i));
        wr16(sc, b + IE_RBD_BUFLEN, i == sc->nrxbuf - 1 ? IE_RBUF_SIZE | IE_RBD_EOL : IE_RBUF_SIZE);
    }
    // The tails name the entries that carry the end marks just written, so these indices and the
    // marks must change together.
    sc->rfhead = 0;
    sc->rftail = n - 1;
    sc->rbhead = 0;
    sc->rbtail = sc->nrxbuf - 1;
    sc->xchead = sc->xctail = sc->xmit_busy = 0;
}

// IPL_NET.
int i82586_init(ifnet* ifp) {
    i82586_softc* sc = ie_of(ifp);
    // Forgets any asynchronous command from before, so that the first command here does not wait
    // for it.
    sc->async_cmd_inprogress = 0;
    const int block = sc->buf_area;
    if (!configure(sc, block, sc->promisc, 0) || !set_address(sc, block)) return EIO;
    tdr_check(sc, block);
    if (i82586_load_multicast(sc, block) != 0) return EIO;
    i82586_ack(sc);
    // The set-up commands above use the start of the buffer area as their scratch block, and the
    // layout overwrites it. It must therefore come after the last of them and before the receiver
    // starts.
    i82586_layout_buffers(sc);
    if (sc->hwinit != nullptr) sc->hwinit(sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    i82586_rx_start(sc);
    return 0;
}

// An empty list issues no command and counts as success. The chip is given the length in bytes,
// not addresses: three addresses give 18.
int i82586_load_multicast(i82586_softc* sc, int cmdbuf) {
    if (sc->mcast_count == 0) return 0;
    cmd_prepare(sc, IE_CMD_MCAST, cmdbuf);
    sc->memcopyout(sc, sc->mcast_addrs, cmdbuf + IE_CMD_MCAST_MADDR, static_cast<size_t>(sc->mcast_count) * ETHER_ADDR_LEN);
    wr16(sc, cmdbuf + IE_CMD_MCAST_BYTES, static_cast<uint16_t>(sc->mcast_count * ETHER_ADDR_LEN));
    return run_simple(sc, cmdbuf, "%s: multicast setup command timed out; status %x\n",
                      "%s: multicast setup command failed; status %x\n")
               ? 0
               : 1;
}

// Starts reception at the head of both rings: the head frame gets the head buffer descriptor, and
// the SCB gets the frame's offset. Both must be written before the start command. A time-out is
// only printed, so i82586_init still returns 0.
void i82586_rx_start(i82586_softc* sc) {
    const int f = IE_RFRAME_ADDR(sc, sc->rfhead);
    wr16(sc, f + IE_RFRAME_BUFDESC, static_cast<uint16_t>(IE_RBD_ADDR(sc, sc->rbhead)));
    wr16(sc, sc->scb + IE_SCB_RCVLST, static_cast<uint16_t>(f));
    if (i82586_start_cmd(sc, IE_RUC_START, 0, 0, 0) != 0) printf("%s: RU command timed out\n", sc->sc_dev.dev_name);
}

void iestop(ifnet* ifp, int) {
    i82586_softc* sc = ie_of(ifp);
    // Both units are suspended with a single SCB command; as it is not a command-unit start, the
    // call waits for the command word to clear.
    if (i82586_start_cmd(sc, IE_RUC_SUSPEND | IE_CUC_SUSPEND, 0, 0, 0) != 0)
        printf("%s: iestop: disable commands timed out\n", sc->sc_dev.dev_name);
}

// Aborts both units and sets the chip up again if the interface is up. A hard reset adds the
// message and the front end's card reset. A timed-out abort does not end the routine, since the
// steps after it are the recovery.
void i82586_reset(i82586_softc* sc, int hard) {
    ifnet* ifp = ie_ifp(sc);
    spl_guard s(IPL_NET);
    if (hard) printf("%s: reset\n", sc->sc_dev.dev_name);
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    if (i82586_start_cmd(sc, IE_RUC_ABORT | IE_CUC_ABORT, 0, 0, 0) != 0)
        printf("%s: abort commands timed out\n", sc->sc_dev.dev_name);
    if (hard && sc->hwreset != nullptr) sc->hwreset(sc, CARD_RESET);
    delay(100);
    i82586_ack(sc);
    if (if_flags_of(ifp) & IFF_UP) {
        // Initialisation gets a second attempt if the first returns an error.
        for (int i = 0; i < 2; ++i)
            if (i82586_init(ifp) == 0) break;
    }
}

void i82586_watchdog(ifnet* ifp) {
    i82586_softc* sc = ie_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    i82586_reset(sc, 1);
}

int i82586_mediachange(ifnet* ifp) {
    i82586_softc* sc = ie_of(ifp);
    return sc->sc_mediachange != nullptr ? sc->sc_mediachange(sc) : 0;
}

void i82586_mediastatus(ifnet* ifp, ifmediareq* req) {
    i82586_softc* sc = ie_of(ifp);
    if (sc->sc_mediastatus != nullptr) sc->sc_mediastatus(sc, req);
}

// Process context; runs at IPL_NET.
int i82586_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    i82586_softc* sc = ie_of(ifp);
    spl_guard s(IPL_NET);
    if (cmd == SIOCSIFMEDIA || cmd == SIOCGIFMEDIA) return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_media, cmd);
    int error = ether_ioctl(ifp, cmd, data);
    // ENETRESET from ether_ioctl means that the change succeeded but the receive filter must be
    // renewed. The address list is rebuilt for that, and the caller sees success.
    if (error == ENETRESET) {
        i82586_multicast_list(sc);
        error = 0;
    }
    return error;
}

// Process context.
void i82586_multicast_list(i82586_softc* sc) {
    ifnet* ifp = ie_ifp(sc);
    ethercom* ec = &sc->sc_ethercom;
    for (;;) {
        int size = 0;
        bool all = false;
        for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
            // An entry whose low and high addresses differ is a range, which the list of single
            // addresses cannot express. A range, or more than IE_MCAST_MAX entries, falls back to
            // receiving all multicasts.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0 || size / ETHER_ADDR_LEN >= IE_MCAST_MAX) {
                all = true;
                break;
            }
            size += ETHER_ADDR_LEN;
        }
        if (all) {
            if_flags_set(ifp, IFF_ALLMULTI);
            (void)i82586_ioctl(ifp, SIOCSIFFLAGS, nullptr);
            return;
        }
        // The buffer only grows. Its old contents need not be kept, because the second pass copies
        // every address anew.
        if (sc->mcast_addrs_size < size) {
            if (sc->mcast_addrs != nullptr) free(sc->mcast_addrs, M_DEVBUF);
            sc->mcast_addrs = static_cast<uint8_t*>(malloc(static_cast<uint32_t>(size), M_DEVBUF, 0));
            sc->mcast_addrs_size = size;
        }
        int count = 0;
        bool grew = false;
        for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
            // The list may have grown since it was sized. With an 18-byte buffer, a fourth address
            // would need 24 bytes, so the copy stops and the outer loop sizes again. The count and
            // flag below are set only after a complete copy.
            if (count >= IE_MCAST_MAX || (count + 1) * ETHER_ADDR_LEN > sc->mcast_addrs_size) {
                grew = true;
                break;
            }
            memcpy(sc->mcast_addrs + count * ETHER_ADDR_LEN, enm->enm_addrlo, ETHER_ADDR_LEN);
            ++count;
        }
        if (grew) continue;
        sc->mcast_count = count;
        sc->want_mcsetup = 1;
        return;
    }
}
