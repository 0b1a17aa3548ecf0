// The eg driver: command blocks to and from the board's processor, frames through the data
// register, the receive requests kept posted. See if_egvar.h.
//
// Rules:
// - Everything runs at IPL_NET: the interrupt by establishment, the ioctl and the restart
//   raise to it.
// - Every wait on the board is bounded. A board that reads all ones is refused at once; a
//   frame transfer whose data never comes restarts the board; a transfer count beyond the
//   buffer is drained and the frame dropped, as is a frame longer than what came.
#include "dev/nic/if_egvar.h"

#include "dev/nic/nic_pio.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/errno.h"

// Drives the board by request and reply: eg_pcb_write sends a block and eg_pcb_read takes one
// back. Probe, attach and eginit poll for their replies; after that egintr collects them and sorts
// them by their first byte. A send reply clears IFF_OACTIVE and calls egstart, so one frame at a
// time is outstanding. A receive reply is followed by the frame's data, which passes through
// eg_inbuf to eg_deliver and is replaced by a fresh receive request. sc->eg_pcb holds the latest
// reply, so its fields must be used before the next read overwrites them.
constinit const cfattach eg_ca = {
    .ca_devsize = sizeof(eg_softc),
    .ca_match = eg_match,
    .ca_attach = eg_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

eg_softc* eg_of(ifnet* ifp) { return static_cast<eg_softc*>(ifp->if_softc); }
uint8_t status(bus_space_tag t, bus_space_handle h) { return bus_space_read_1(t, h, EG_STATUS); }
void control(bus_space_tag t, bus_space_handle h, uint8_t v) { bus_space_write_1(t, h, EG_CONTROL, v); }
uint8_t control_of(bus_space_tag t, bus_space_handle h) { return bus_space_read_1(t, h, EG_CONTROL); }

// Polls up to 4000 times, 10 us apart, about 40 ms, for the command register to take another byte.
// Returns 1 if it never does, and the byte is then not written.
int eg_send_byte(bus_space_tag t, bus_space_handle h, uint8_t b) {
    for (int i = 0; i < 4000; ++i) {
        if (status(t, h) & EG_STAT_HCRE) {
            bus_space_write_1(t, h, EG_COMMAND, b);
            return 0;
        }
        delay(10);
    }
    return 1;
}

// Waits about 50 ms at most for a byte from the board and leaves it in the register; the caller
// reads it.
int eg_wait_reply_byte(bus_space_tag t, bus_space_handle h) {
    for (int i = 0; i < 10000; ++i) {
        if (status(t, h) & EG_STAT_ACRF) return 0;
        delay(5);
    }
    return 1;
}

// Waits about 50 ms for either of the two low status bits to rise, then compares both with the
// expected value. A timeout leaves them 0, which matches neither 1 nor 3, so it fails the same way
// as a wrong answer.
int eg_pcb_handshake(bus_space_tag t, bus_space_handle h, uint8_t expected) {
    uint8_t s = 0;
    for (int i = 0; i < 5000 && ((s = status(t, h)) & EG_PCB_STAT) == 0; ++i) delay(10);
    return (s & EG_PCB_STAT) == expected ? 0 : 1;
}

// A word of frame data may move: bounded, false when it never may.
bool data_ready(bus_space_tag t, bus_space_handle h) {
    for (int i = 0; i < EG_WORD_POLLS; ++i) {
        if (status(t, h) & EG_STAT_HRDY) return true;
        delay(1);
    }
    return false;
}

// A command and its reply in sc->eg_pcb: 0, 1 when the send failed, 2 when the read did.
int command(eg_softc* sc, uint8_t code, std::initializer_list<uint8_t> data) {
    uint8_t* pcb = sc->eg_pcb;
    pcb[0] = code;
    pcb[1] = static_cast<uint8_t>(data.size());
    int i = 2;
    for (uint8_t b : data) pcb[i++] = b;
    if (eg_pcb_write(sc->sc_iot, sc->sc_ioh, pcb) != 0) return 1;
    return eg_pcb_read(sc->sc_iot, sc->sc_ioh, pcb) != 0 ? 2 : 0;
}

// Copies len bytes of buf into a chain. The callback's context is the address of the parameter buf
// itself, so each call continues where the last one stopped and the caller's own pointer does not
// move.
mbuf* eg_mbuf_chain(eg_softc* sc, const uint8_t* buf, int len) {
    return nic_pio_chain(eg_ifp(sc), len, false, [](void* ctx, uint8_t* dst, int n) {
        auto** p = static_cast<const uint8_t**>(ctx);
        memcpy(dst, *p, static_cast<size_t>(n));
        *p += n;
    }, &buf);
}

}  // namespace

// Sends code, count and data with the HSF bits clear, then sets both bits and sends the total
// length as a trailer. For EG_CMD_GETINFO without data the bytes are 0x11, 0 and then 2. The
// result rests on the board's closing answer, which must be 1.
int eg_pcb_write(bus_space_tag t, bus_space_handle h, const uint8_t* pcb) {
    control(t, h, static_cast<uint8_t>(control_of(t, h) & ~EG_CTL_HSF));
    const int n = pcb[1];
    for (int i = 0; i < n + 2; ++i) (void)eg_send_byte(t, h, pcb[i]);
    // The last data byte must have left the register before the HSF bits change, or the board
    // could take it for the trailer.
    for (int i = 0; i < 4000 && (status(t, h) & EG_STAT_HCRE) == 0; ++i) delay(10);
    control(t, h, static_cast<uint8_t>(control_of(t, h) | EG_CTL_HSF));
    (void)eg_send_byte(t, h, static_cast<uint8_t>(n + 2));
    return eg_pcb_handshake(t, h, 1);
}

// Takes one block: code, count, data, then a trailer that must equal count + 2. A reply with 10
// data bytes ends with 12. On failure the block may be partly filled, so callers use it only after
// a 0.
int eg_pcb_read(bus_space_tag t, bus_space_handle h, uint8_t* pcb) {
    control(t, h, static_cast<uint8_t>(control_of(t, h) & ~EG_CTL_HSF));
    memset(pcb, 0, EG_PCBLEN);
    if (eg_wait_reply_byte(t, h) != 0) return 1;
    pcb[0] = bus_space_read_1(t, h, EG_COMMAND);
    if (eg_wait_reply_byte(t, h) != 0) return 1;
    pcb[1] = bus_space_read_1(t, h, EG_COMMAND);
    const int n = pcb[1];
    // Checked before the data loop: 62 data bytes and the 2 header bytes fill EG_PCBLEN exactly,
    // and a larger count would write past pcb.
    if (n > EG_PCB_DATA_MAX) return 1;
    for (int i = 0; i < n; ++i) {
        if (eg_wait_reply_byte(t, h) != 0) return 1;
        pcb[2 + i] = bus_space_read_1(t, h, EG_COMMAND);
    }
    if (eg_wait_reply_byte(t, h) != 0) return 1;
    // The trailer is recognised by both status bits being set while it waits in the register, so
    // they are checked before the read takes it out.
    if (eg_pcb_handshake(t, h, 3) != 0) return 1;
    if (bus_space_read_1(t, h, EG_COMMAND) != n + 2) return 1;
    // Acknowledges the block by setting the HSF bits to 1; the next eg_pcb_write or eg_pcb_read
    // clears them again.
    control(t, h, static_cast<uint8_t>((control_of(t, h) & ~EG_CTL_HSF) | 1));
    return 0;
}

// Claims the board only if it answers EG_CMD_GETINFO with the right code and 10 data bytes. It
// needs a fixed port and interrupt, and leaves Plug and Play devices alone.
int eg_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    const int base = ia->ia_io[0].ir_addr;
    // The mask admits multiples of 16 up to 0x7f0: 0x300 passes, 0x308 and 0x1000 do not. LOC_ANY
    // is tested first because there is no address to probe.
    if (base == LOC_ANY || ia->ia_irq[0].ir_irq == LOC_ANY || (base & ~0x7f0) != 0) return 0;
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(base), EG_IOSIZE, 0, &h) != 0) return 0;
    int rv = 0;
    control(t, h, EG_CTL_FLSH | EG_CTL_ATTN);
    control(t, h, 0);
    bool ready = false;
    // After the reset pulse the board gets up to 5000 polls, 1 ms apart, to drop both status bits,
    // so a board that stays busy costs about five seconds.
    for (int i = 0; i < 5000; ++i) {
        const uint8_t s = status(t, h);
        // Nothing drives the bus: no board, and no reason to wait for one.
        if (s == 0xff) break;
        if ((s & EG_PCB_STAT) == 0) {
            ready = true;
            break;
        }
        delay(1000);
    }
    if (ready) {
        uint8_t pcb[EG_PCBLEN] = {EG_CMD_GETINFO, 0};
        if (eg_pcb_write(t, h, pcb) == 0 && eg_pcb_read(t, h, pcb) == 0 && pcb[0] == EG_RSP_GETINFO && pcb[1] == 10) {
            ia->ia_nio = 1;
            ia->ia_io[0].ir_size = EG_IOSIZE;
            ia->ia_nirq = 1;
            ia->ia_niomem = 0;
            ia->ia_ndrq = 0;
            rv = 1;
        }
    }
    // Unmapped whether or not the board matched; eg_attach makes its own mapping.
    i386_memio_unmap(t, h, EG_IOSIZE);
    return rv;
}

// Queries the board, writes its station address back to it, allocates the buffers and registers
// the interface. Each failure returns before if_attach, so no interface appears for a board that
// did not answer properly.
void eg_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<eg_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    ifnet* ifp = eg_ifp(sc);
    const char* name = self->dev_name;
    printf("\n");
    sc->sc_iot = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), EG_IOSIZE, 0, &sc->sc_ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    switch (command(sc, EG_CMD_GETINFO, {})) {
    case 1: printf("%s: error requesting adapter info\n", name); return;
    case 2: printf("%s: error reading adapter info\n", name); return;
    default: break;
    }
    if (sc->eg_pcb[0] != EG_RSP_GETINFO || sc->eg_pcb[1] != 10) {
        printf("%s: bogus adapter info\n", name);
        return;
    }
    // Reply data starts at eg_pcb[2]. The memory size is low byte first: 128 and 0 give 128 KB.
    sc->eg_rom_minor = sc->eg_pcb[2];
    sc->eg_rom_major = sc->eg_pcb[3];
    sc->eg_ram = static_cast<uint16_t>(sc->eg_pcb[6] | sc->eg_pcb[7] << 8);
    eg_halt(sc);
    switch (command(sc, EG_CMD_GETEADDR, {})) {
    case 1: printf("%s: can't send Get Station Address\n", name); return;
    case 2: printf("%s: can't read station address\n", name); return;
    default: break;
    }
    if (sc->eg_pcb[0] != EG_RSP_GETEADDR || sc->eg_pcb[1] != 6) {
        printf("%s: card responded with garbage (1)\n", name);
        return;
    }
    uint8_t ea[ETHER_ADDR_LEN];
    // Copied out now because the set-address command below reuses eg_pcb.
    memcpy(ea, sc->eg_pcb + 2, ETHER_ADDR_LEN);
    printf("%s: ROM v%d.%02d %dk address %s\n", name, sc->eg_rom_major, sc->eg_rom_minor, sc->eg_ram, ether_sprintf(ea));
    switch (command(sc, EG_CMD_SETEADDR, {ea[0], ea[1], ea[2], ea[3], ea[4], ea[5]})) {
    case 1: printf("%s: can't send Set Station Address\n", name); return;
    case 2: printf("%s: can't read Set Station Address status\n", name); return;
    default: break;
    }
    if (sc->eg_pcb[0] != EG_RSP_SETEADDR || sc->eg_pcb[1] != 2 || sc->eg_pcb[2] != 0 || sc->eg_pcb[3] != 0) {
        printf("%s: card responded with garbage (2)\n", name);
        return;
    }
    // Both frame buffers now, so that no later initialisation can run short of them.
    sc->eg_inbuf = static_cast<uint8_t*>(malloc(EG_BUFLEN, M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (sc->eg_inbuf == nullptr) {
        printf("%s: can't allocate inbuf\n", name);
        return;
    }
    sc->eg_outbuf = static_cast<uint8_t*>(malloc(EG_BUFLEN, M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (sc->eg_outbuf == nullptr) {
        printf("%s: can't allocate outbuf\n", name);
        free(sc->eg_inbuf, M_DEVBUF);
        sc->eg_inbuf = nullptr;
        return;
    }
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = egstart;
    ifp->if_ioctl = egioctl;
    ifp->if_watchdog = egwatchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX);
    if_attach(ifp);
    ether_ifattach(ifp, ea);
    // Established last: egintr uses the interface and both frame buffers, which must exist by
    // then.
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, egintr, sc);
}

// Resets and configures the board, posts the receive requests and restarts output. Callers are at
// IPL_NET, since the configure reply is polled into sc->eg_pcb, which egintr also uses.
void eginit(eg_softc* sc) {
    ifnet* ifp = eg_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    control(sc->sc_iot, sc->sc_ioh, EG_CTL_ATTN);
    delay(100);
    control(sc->sc_iot, sc->sc_ioh, EG_CTL_FLSH);
    delay(100);
    control(sc->sc_iot, sc->sc_ioh, 0);
    delay(200);
    sc->eg_pcb[0] = EG_CMD_CONFIG82586;
    sc->eg_pcb[1] = 2;
    sc->eg_pcb[2] = 3;
    sc->eg_pcb[3] = 0;
    if (eg_pcb_write(sc->sc_iot, sc->sc_ioh, sc->eg_pcb) != 0) printf("%s: can't send Configure 82586\n", name);
    if (eg_pcb_read(sc->sc_iot, sc->sc_ioh, sc->eg_pcb) != 0) printf("%s: can't read Configure 82586 status\n", name);
    else if (sc->eg_pcb[2] != 0 || sc->eg_pcb[3] != 0) printf("%s: configure card command failed\n", name);
    control(sc->sc_iot, sc->sc_ioh, EG_CTL_CMDE);
    // The count restarts with the board. Left at ten, it would make eg_post_receives post nothing.
    sc->eg_incount = 0;
    eg_post_receives(sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    // Comes after the flag changes, because egstart returns at once unless IFF_RUNNING is set and
    // IFF_OACTIVE clear. It picks up packets still queued.
    egstart(ifp);
}

// Tops the posted requests up to EG_RECV_POSTED. A failed send ends the loop with the count still
// exact, and the next call tries again.
void eg_post_receives(eg_softc* sc) {
    while (sc->eg_incount < EG_RECV_POSTED) {
        // Built on the stack, so sc->eg_pcb is not disturbed. The buffer size goes low byte first:
        // 1648 is 0x670, sent as 0x70 and 0x06.
        const uint8_t pcb[EG_PCBLEN] = {EG_CMD_RECVPACKET, 8, 0, 0, 0, 0, EG_BUFLEN & 0xff, EG_BUFLEN >> 8, 0, 0};
        if (eg_pcb_write(sc->sc_iot, sc->sc_ioh, pcb) != 0) break;
        ++sc->eg_incount;
    }
}

// Hands one frame to the board and returns with IFF_OACTIVE set; the send reply in egintr clears
// it and calls back. The loop goes round again only when the send command failed and that packet
// was dropped.
void egstart(ifnet* ifp) {
    eg_softc* sc = eg_of(ifp);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        if (m0 == nullptr) return;
        if_flags_set(ifp, IFF_OACTIVE);
        if ((m0->m_flags & M_PKTHDR) == 0) {
            printf("%s: no header mbuf\n", sc->sc_dev.dev_name);
            panic("egstart");
        }
        int len = m0->m_pkthdr.len;
        if (len > EG_BUFLEN) len = EG_BUFLEN;
        // The command announces the padded length, and the transfer below must move exactly that
        // many bytes.
        len += ether_pad_count(len);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        const uint8_t pcb[EG_PCBLEN] = {EG_CMD_SENDPACKET, 6, 0, 0, 0, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
        if (eg_pcb_write(sc->sc_iot, sc->sc_ioh, pcb) != 0) {
            printf("%s: can't send Send Packet command\n", sc->sc_dev.dev_name);
            ++ifp->if_data.ifi_oerrors;
            if_flags_clear(ifp, IFF_OACTIVE);
            m_freem(m0);
            continue;
        }
        int off = 0;
        // Gathers the chain into eg_outbuf, stopping at len so that an oversized packet is cut at
        // EG_BUFLEN. For a short packet off ends below len, and the padding fills the rest.
        for (mbuf* m = m0; m != nullptr && off < len; m = m->m_next) {
            const int n = m->m_len < len - off ? m->m_len : len - off;
            memcpy(sc->eg_outbuf + off, m->m_data, static_cast<size_t>(n));
            off += n;
        }
        // The outbound buffer holds the frame before this one: a short frame's padding is
        // zeroed.
        (void)ether_pad_frame(sc->eg_outbuf, off);
        m_freem(m0);
        // DIR clear means host to board; egintr sets it before reading a frame.
        control(sc->sc_iot, sc->sc_ioh, static_cast<uint8_t>(control_of(sc->sc_iot, sc->sc_ioh) & ~EG_CTL_DIR));
        // Each word carries the earlier byte in its low half. An odd length of 61 takes 31 words,
        // the last with a zero high byte.
        for (int i = 0; i < len; i += 2) {
            bus_space_write_2(sc->sc_iot, sc->sc_ioh, EG_DATA,
                              static_cast<uint16_t>(sc->eg_outbuf[i] | (i + 1 < len ? sc->eg_outbuf[i + 1] << 8 : 0)));
            if (!data_ready(sc->sc_iot, sc->sc_ioh)) {
                printf("%s: data transfer timed out, restarting\n", sc->sc_dev.dev_name);
                ++ifp->if_data.ifi_oerrors;
                // The restart has already called egstart again through eginit, so this call must
                // return and not touch the queue or the board.
                eg_restart(sc);
                return;
            }
        }
        return;
    }
}

// IPL_NET.
int egintr(void* arg) {
    auto* sc = static_cast<eg_softc*>(arg);
    ifnet* ifp = eg_ifp(sc);
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    int handled = 0;
    // Takes at most 24 replies per interrupt, so a board that keeps its reply flag up cannot hold
    // the processor here.
    for (int replies = 0; replies < 2 * EG_RECV_POSTED + 4 && (status(t, h) & EG_STAT_ACRF); ++replies) {
        if (eg_pcb_read(t, h, sc->eg_pcb) != 0) break;
        switch (sc->eg_pcb[0]) {
        case EG_RSP_SENDPACKET:
            // Any nonzero bit in the two status bytes counts as an error. The collision count is
            // the low four bits of the next byte: 0x23 adds 3.
            if (sc->eg_pcb[6] | sc->eg_pcb[7]) ++ifp->if_data.ifi_oerrors;
            else ++ifp->if_data.ifi_opackets;
            ifp->if_data.ifi_collisions += sc->eg_pcb[8] & 0x0f;
            // Must precede egstart, which does nothing while IFF_OACTIVE is set.
            if_flags_clear(ifp, IFF_OACTIVE);
            egstart(ifp);
            handled = 1;
            break;
        case EG_RSP_RECVPACKET: {
            // Two lengths, both low byte first: count is how many bytes the board will transfer,
            // len how many of them are the frame. Both are copied out before anything else can
            // reuse eg_pcb.
            const int count = sc->eg_pcb[6] | sc->eg_pcb[7] << 8;
            const int len = sc->eg_pcb[8] | sc->eg_pcb[9] << 8;
            control(t, h, static_cast<uint8_t>(control_of(t, h) | EG_CTL_DIR));
            bool stalled = false;
            for (int i = 0; i < count; i += 2) {
                if (!data_ready(t, h)) {
                    stalled = true;
                    break;
                }
                const uint16_t w = bus_space_read_2(t, h, EG_DATA);
                // Words beyond the buffer are drained and dropped with the frame.
                if (i < EG_BUFLEN) sc->eg_inbuf[i] = static_cast<uint8_t>(w);
                if (i + 1 < EG_BUFLEN) sc->eg_inbuf[i + 1] = static_cast<uint8_t>(w >> 8);
            }
            if (stalled) {
                printf("%s: data transfer timed out, restarting\n", sc->sc_dev.dev_name);
                ++ifp->if_data.ifi_ierrors;
                // The restart resets the board and its request count, so the loop ends here and
                // neither the decrement nor the repost below may run.
                eg_restart(sc);
                return 1;
            }
            // With len above count, say 100 against 60, the last 40 bytes would be left over from
            // an earlier frame.
            if (count > EG_BUFLEN || len > count) ++ifp->if_data.ifi_ierrors;
            else eg_deliver(sc, sc->eg_inbuf, len);
            // The reply used up one request even if its frame was dropped, so the count goes from
            // ten to nine and the repost brings it back.
            --sc->eg_incount;
            eg_post_receives(sc);
            handled = 1;
            break;
        }
        // Answers the request egioctl sends when the flags call for no change; taking it off the
        // board is all that is needed.
        case EG_RSP_GETSTATS: handled = 1; break;
        default: printf("%s: egintr: Unknown response %x??\n", sc->sc_dev.dev_name, sc->eg_pcb[0]); break;
        }
    }
    return handled;
}

// Accepts lengths from 15 to 1518: more than a bare Ethernet header, no more than EG_FRAME_MAX.
// The data is copied, so eg_inbuf is free for the next frame on return.
void eg_deliver(eg_softc* sc, const uint8_t* buf, int len) {
    ifnet* ifp = eg_ifp(sc);
    if (len <= ETHER_HDR_LEN || len > EG_FRAME_MAX) {
        printf("%s: invalid packet size %d; dropping\n", sc->sc_dev.dev_name, len);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    mbuf* m = eg_mbuf_chain(sc, buf, len);
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    ++ifp->if_data.ifi_ipackets;
    // The tap looks first, because if_input takes over the chain.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

// Process context; runs at IPL_NET.
int egioctl(ifnet* ifp, uint32_t cmd, void* data) {
    eg_softc* sc = eg_of(ifp);
    // Keeps egintr out while a command block is exchanged; an interrupt in the middle would mix
    // two blocks in the one command register.
    spl_guard s(IPL_NET);
    switch (cmd) {
    // Initialises the board even if it is already running, which drops whatever it was doing.
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        eginit(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS: {
        // Compares the wanted state with the actual one: down but running halts, up but not
        // running initialises, and agreement only asks for statistics, whose reply egintr
        // collects.
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0, running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            eg_halt(sc);
            if_flags_clear(ifp, IFF_RUNNING);
        } else if (up && !running) {
            eginit(sc);
        } else {
            const uint8_t pcb[EG_PCBLEN] = {EG_CMD_GETSTATS, 0};
            (void)eg_pcb_write(sc->sc_iot, sc->sc_ioh, pcb);
        }
        return 0;
    }
    default: return EINVAL;
    }
}

// Recovers from a stalled transfer or a watchdog timeout. The guard matters when the caller is not
// yet at IPL_NET; from egintr the level is already there. Since eginit calls egstart, output may
// be under way again on return.
void eg_restart(eg_softc* sc) {
    spl_guard s(IPL_NET);
    eg_halt(sc);
    eginit(sc);
}

// Clears every control bit, including the CMDE bit eginit sets. The interface flags and eg_incount
// are left to the caller or to eginit.
void eg_halt(eg_softc* sc) { control(sc->sc_iot, sc->sc_ioh, 0); }

// Counts the unanswered transmission as an output error; the restart then clears IFF_OACTIVE,
// without which the queue would stay blocked.
void egwatchdog(ifnet* ifp) {
    eg_softc* sc = eg_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    eg_restart(sc);
}
