// The cs data path: the interrupt status queue, whole-frame and early receive, transmit
// with its bid for buffer space and its adaptive start, and the event statistics. See
// cs89x0var.h.
//
// Rules:
// - Everything runs at IPL_NET.
// - Only one frame is ever in the chip (sc_txbusy); IFF_OACTIVE is tested, never set.
// - A receive length beyond a frame is not copied: the frame is skipped. The early-receive
//   copy stops at a frame's size and when the chip's count stops growing.
#include "dev/nic/cs89x0var.h"

#include "core/kprintf.h"
#include "net/bpf.h"
#include "net/if_var.h"

// Row 0 is the starting point. An underrun moves to the worse row and enough bids move back to the
// better one: row 2 returns to row 1 after 5000 bids, row 1 to row 0 after 50000. Row 0 is its own
// better row and row 2 its own worse one, so the index stays between 0 and 2.
constinit const cs_xmit_early cs_xmit_early_table[3] = {
    {0x0080, 0, 2147483647, 1},
    {0x0040, 0, 50000, 2},
    {0x00c0, 1, 5000, 2},
};

namespace {

bool debugging(cs_softc* sc) { return (if_flags_of(cs_ifp(sc)) & IFF_DEBUG) != 0; }

// Tells the chip to give up the current received frame so that the next one can come forward. The
// bit is added to the receive configuration, which keeps the interrupt enables.
void skip_frame(cs_softc* sc) {
    CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CFG, static_cast<uint16_t>(CS_READ_PACKET_PAGE(sc, PKTPG_RX_CFG) | RX_CFG_SKIP));
}

// In I/O mode the queue has a port of its own, so reading it does not disturb the PacketPage
// pointer.
uint16_t read_isq(cs_softc* sc) {
    return sc->sc_memorymode ? CS_READ_PACKET_PAGE(sc, PKTPG_ISQ) : cs_io_read_2(sc, PORT_ISQ);
}
// A code of zero means no event. All ones is what a bus usually returns when no device answers,
// and counting it as empty keeps cs_intr from treating it as an event.
bool isq_empty(uint16_t isq) { return (isq & ISQ_CODE_MASK) == 0 || isq == 0xffff; }

// Stores byte by byte, so the result in memory is low byte first whatever the host's byte order or
// the alignment of p.
void store16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
}
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A packet-header mbuf with a cluster, the data 2 bytes in; null (its line printed) when
// either cannot be had, the input error counted only for the mbuf.
mbuf* rx_buffer(cs_softc* sc, const char* who, bool cluster) {
    // The data pointer is not moved here; both callers add the 2 bytes themselves.
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        printf("%s: %s: unable to allocate mbuf\n", sc->sc_dev.dev_name, who);
        ++cs_ifp(sc)->if_data.ifi_ierrors;
        return nullptr;
    }
    m->m_pkthdr.rcvif = cs_ifp(sc);
    if (cluster) {
        MCLGET(m, M_DONTWAIT);
        // MCLGET reports failure only through a missing M_EXT flag, so the flag has to be tested
        // after each call.
        if ((m->m_flags & M_EXT) == 0) {
            printf("%s: %s: unable to allocate a cluster\n", sc->sc_dev.dev_name, who);
            m_freem(m);
            return nullptr;
        }
    }
    return m;
}

}  // namespace

// IPL_NET.
int cs_intr(void* arg) {
    auto* sc = static_cast<cs_softc*>(arg);
    // cs_reset_chip sets the flag before it writes the reset. The interrupt is claimed without
    // touching the queue of a chip that is not ready.
    if (sc->sc_resetting) {
        printf("%s: cs_intr: reset in progress\n", sc->sc_dev.dev_name);
        return 1;
    }
    uint16_t isq = read_isq(sc);
    // An empty queue on the first read means the interrupt was not for this device, so 0 lets
    // other handlers on the line try.
    if (isq_empty(isq)) return 0;
    for (int n = 0; n < CS_INTR_EVENTS; ++n) {
        switch (isq & ISQ_CODE_MASK) {
        case ISQ_RX_EVENT: cs_receive_event(sc, isq); break;
        case ISQ_TX_EVENT: cs_transmit_event(sc, isq); break;
        case ISQ_BUFFER_EVENT: cs_buffer_event(sc, isq); break;
        case ISQ_RX_MISS_EVENT:
        case ISQ_TX_COL_EVENT: cs_counter_event(sc, isq); break;
        default: printf("%s: unknown interrupt event 0x%x\n", sc->sc_dev.dev_name, isq); break;
        }
        isq = read_isq(sc);
        if (isq_empty(isq)) break;
    }
    return 1;
}

void cs_receive_event(cs_softc* sc, uint16_t ev) {
    if (ev & RX_EVENT_RX_OK) {
        cs_process_receive(sc);
        return;
    }
    ++cs_ifp(sc)->if_data.ifi_ierrors;
    if (!debugging(sc)) return;
    // An event equal to the bare code carries no status bits, so there is no error to name.
    if (ev == ISQ_RX_EVENT) {
        printf("%s: implied skip\n", sc->sc_dev.dev_name);
        return;
    }
    cs_print_rx_errors(sc, ev);
    // In I/O mode the length is read before the skip and its value dropped.
    if (!sc->sc_memorymode) (void)CS_READ_PACKET_PAGE(sc, PKTPG_RX_LENGTH);
    skip_frame(sc);
}

void cs_print_rx_errors(cs_softc* sc, uint16_t ev) {
    const char* name = sc->sc_dev.dev_name;
    if (ev & RX_EVENT_RUNT) printf("%s: runt\n", name);
    if (ev & RX_EVENT_X_DATA) printf("%s: extra data\n", name);
    if (ev & RX_EVENT_CRC_ERR) {
        // A CRC error together with dribble bits is reported as one alignment error; dribble bits
        // alone get their own line below.
        if (ev & RX_EVENT_DRIBBLE) printf("%s: alignment error\n", name);
        else printf("%s: CRC error\n", name);
    } else if (ev & RX_EVENT_DRIBBLE) {
        printf("%s: dribble bits\n", name);
    }
}

// Takes over the mbuf: after if_input the caller must not touch it. The bpf tap comes first
// because the upper layer may free or change the chain.
void cs_ether_input(cs_softc* sc, mbuf* m) {
    ifnet* ifp = cs_ifp(sc);
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

void cs_process_receive(cs_softc* sc) {
    // A frame that arrived proves there is a carrier, whatever an earlier transmit reported.
    sc->sc_carrier = 1;
    int len;
    if (sc->sc_memorymode) {
        len = CS_READ_PACKET_PAGE(sc, PKTPG_RX_LENGTH);
    } else {
        (void)cs_io_read_2(sc, PORT_RXTX_DATA);
        // In I/O mode the data port yields the status word first and then the length. Both must be
        // taken before the frame data, or the copy would start 4 bytes too early.
        len = cs_io_read_2(sc, PORT_RXTX_DATA);
    }
    if (len > CS_FRAME_MAX) {
        printf("%s: invalid packet length\n", sc->sc_dev.dev_name);
        skip_frame(sc);
        return;
    }
    mbuf* m = rx_buffer(sc, "cs_process_receive", false);
    // The 3 spare bytes are the 2 skipped at the front and 1 for rounding an odd length up. A
    // length of MHLEN - 3 still fits the header mbuf; one more needs the cluster.
    if (m != nullptr && len + 3 > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            printf("%s: cs_process_receive: unable to allocate a cluster\n", sc->sc_dev.dev_name);
            m_freem(m);
            m = nullptr;
        }
    }
    if (m == nullptr) {
        skip_frame(sc);
        return;
    }
    m->m_pkthdr.len = len;
    // With a 14-byte Ethernet header, starting 2 bytes in puts the IP header on a 4-byte boundary.
    m->m_data += 2;
    m->m_len = len;
    char* p = m->m_data;
    // The chip delivers whole words: 61 bytes take 31 reads and 62 bytes of room, while m_len
    // stays 61.
    const int words = (len + 1) / 2;
    if (sc->sc_memorymode) {
        for (int i = 0; i < words; ++i)
            store16(p + 2 * i, CS_READ_PACKET_PAGE(sc, static_cast<uint16_t>(PKTPG_RX_FRAME + 2 * i)));
    } else if (sc->sc_io_read_multi_2 != nullptr) {
        sc->sc_io_read_multi_2(sc, PORT_RXTX_DATA, reinterpret_cast<uint16_t*>(p), static_cast<uint32_t>(words));
    } else {
        for (int i = 0; i < words; ++i) store16(p + 2 * i, cs_io_read_2(sc, PORT_RXTX_DATA));
    }
    cs_ether_input(sc, m);
}

// Copies a frame while it is still arriving, following the chip's byte count. The final length is
// unknown at the start, so a cluster is taken at once.
void cs_process_rx_early(cs_softc* sc) {
    ifnet* ifp = cs_ifp(sc);
    mbuf* m = rx_buffer(sc, "cs_process_rx_early", true);
    if (m == nullptr) {
        skip_frame(sc);
        return;
    }
    m->m_data += 2;
    char* p = m->m_data;
    int copied = 0;
    uint16_t src = PKTPG_RX_FRAME;
    int count = CS_READ_PACKET_PAGE(sc, PKTPG_FRAME_BYTE_COUNT);
    int still = 0;
    bool bad = false;
    // The loop goes on while the count shows a frame in progress; a count of 0 ends it. It is
    // bounded by the size check and by the stall counter.
    while (count >= 1 && count <= 2047) {
        // No frame is longer; the cluster would be next.
        if (count > CS_FRAME_MAX) {
            bad = true;
            break;
        }
        // copied and src carry over between passes, so each pass takes just the new bytes: counts
        // of 64 and then 128 copy bytes 0 to 63 and then 64 to 127.
        for (; copied < count; copied += 2, src = static_cast<uint16_t>(src + 2))
            store16(p + copied, CS_READ_PACKET_PAGE(sc, src));
        const int next = CS_READ_PACKET_PAGE(sc, PKTPG_FRAME_BYTE_COUNT);
        // Counts unchanged reads in a row. Any growth sets still back to 0 below, so a slow but
        // moving frame is not dropped.
        if (next == count && ++still >= CS_RX_EARLY_STALL) {
            bad = true;                    // the count holds still: the frame never ends
            break;
        }
        if (next != count) still = 0;
        count = next;
    }
    if (bad) {
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        skip_frame(sc);
        return;
    }
    m->m_len = m->m_pkthdr.len = copied;
    // Whether the frame was good is known only after it has ended, so the copy may turn out to be
    // wasted and is freed here.
    if ((CS_READ_PACKET_PAGE(sc, PKTPG_RX_EVENT) & RX_EVENT_RX_OK) == 0) {
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    if (!sc->sc_memorymode) {
        (void)CS_READ_PACKET_PAGE(sc, PKTPG_RX_STATUS);
        (void)CS_READ_PACKET_PAGE(sc, PKTPG_RX_LENGTH);
        (void)CS_READ_PACKET_PAGE(sc, PKTPG_RX_EVENT);
    }
    cs_ether_input(sc, m);
}

void cs_transmit_event(cs_softc* sc, uint16_t ev) {
    ifnet* ifp = cs_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    constexpr uint16_t errors = TX_EVENT_16_COLL | TX_EVENT_JABBER | TX_EVENT_OUT_WIN | TX_EVENT_SQE_ERR | TX_EVENT_LOSS_CRS;
    if ((ev & errors) == 0) {
        sc->sc_carrier = 1;
    } else {
        // A failed frame counts as an output error and also as an output packet further down,
        // since it too has left the chip.
        ++ifp->if_data.ifi_oerrors;
        if (ev & TX_EVENT_LOSS_CRS) sc->sc_carrier = 0;
        if (debugging(sc)) {
            if (ev & TX_EVENT_LOSS_CRS) printf("%s: lost carrier\n", name);
            if (ev & TX_EVENT_SQE_ERR) printf("%s: SQE error\n", name);
            if (ev & TX_EVENT_OUT_WIN) printf("%s: out-of-window collision\n", name);
            if (ev & TX_EVENT_JABBER) printf("%s: jabber\n", name);
            if (ev & TX_EVENT_16_COLL) printf("%s: 16 collisions\n", name);
        }
    }
    // After 16 collisions the chip gave up, so 16 is added directly. Otherwise the count sits from
    // bit 11 upwards: 0x1800 in that field means 3.
    ifp->if_data.ifi_collisions += (ev & TX_EVENT_16_COLL) ? 16 : (ev & TX_EVENT_COLL_MASK) >> 11;
    ++ifp->if_data.ifi_opackets;
    // Must come before cs_start, which returns at once while the chip is marked busy.
    sc->sc_txbusy = 0;
    if (ifp->if_snd.ifq_head != nullptr) cs_start(ifp);
}

void cs_buffer_event(cs_softc* sc, uint16_t ev) {
    // One event word can carry several causes, so each bit is tested on its own and more than one
    // branch may run.
    if (ev & (BUF_EVENT_RX_128 | BUF_EVENT_RX_DEST)) cs_process_rx_early(sc);
    if (ev & BUF_EVENT_RX_DMA) {
        if (sc->sc_dma_process_rx != nullptr) sc->sc_dma_process_rx(sc);
        else printf("%s: unexpected dma event\n", sc->sc_dev.dev_name);
    }
    if (ev & BUF_EVENT_TX_UNDR) {
        // The chip ran out of data while sending, so the next frames use a more cautious row. From
        // row 0 this goes to row 1 and loads 50000; in row 2 the row stays and its 5000 starts
        // over.
        sc->sc_xe_ent = cs_xmit_early_table[sc->sc_xe_ent].worse;
        sc->sc_xe_togo = cs_xmit_early_table[sc->sc_xe_ent].better_count;
        sc->sc_txbusy = 0;
    }
    if (ev & BUF_EVENT_SW_INT) printf("%s: software initiated interrupt\n", sc->sc_dev.dev_name);
}

void cs_counter_event(cs_softc* sc, uint16_t ev) {
    // The miss count lies above the low six bits: a register value with 0x00c0 in the upper part
    // adds 3. The collision total is read and dropped, because cs_transmit_event already adds
    // collisions frame by frame.
    if ((ev & ISQ_CODE_MASK) == ISQ_RX_MISS_EVENT)
        cs_ifp(sc)->if_data.ifi_ierrors += CS_READ_PACKET_PAGE(sc, PKTPG_RX_MISS) >> 6;
    else
        (void)CS_READ_PACKET_PAGE(sc, PKTPG_TX_COL);
}

// IPL_NET.
void cs_start(ifnet* ifp) {
    auto* sc = static_cast<cs_softc*>(ifp->if_softc);
    // Nothing is dequeued while a frame is in the chip. The queue waits until cs_transmit_event
    // clears sc_txbusy and calls back here.
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING || sc->sc_txbusy) return;
    bool give_up = false;
    while (!sc->sc_txbusy && !give_up && ifp->if_snd.ifq_head != nullptr) {
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        uint16_t len = 0;
        // Summed from the mbufs, not taken from the packet header, so it equals the number of
        // bytes cs_copy_tx_frame will write.
        for (mbuf* m = m0; m != nullptr; m = m->m_next) len = static_cast<uint16_t>(len + m->m_len);
        for (int retries = 0;;) {
            const cs_xmit_early& row = cs_xmit_early_table[sc->sc_xe_ent];
            // A bid is the command followed by the length, and the bus status then gives the
            // answer. Every retry writes both again, with the row current at that moment.
            if (sc->sc_memorymode) {
                CS_WRITE_PACKET_PAGE(sc, PKTPG_TX_CMD, row.txcmd);
                CS_WRITE_PACKET_PAGE(sc, PKTPG_TX_LENGTH, len);
            } else {
                cs_io_write_2(sc, PORT_TX_CMD, row.txcmd);
                cs_io_write_2(sc, PORT_TX_LENGTH, len);
            }
            // Counted per bid, so retries count as well. When the countdown reaches 0 the better
            // row takes effect from the next bid on.
            if (--sc->sc_xe_togo <= 0) {
                sc->sc_xe_ent = row.better;
                sc->sc_xe_togo = cs_xmit_early_table[sc->sc_xe_ent].better_count;
            }
            const uint16_t st = CS_READ_PACKET_PAGE(sc, PKTPG_BUS_ST);
            // The chip refuses this length for good, so retrying is pointless. The frame is
            // dropped and the outer loop goes on with the next one.
            if (st & BUS_ST_TX_BID_ERR) {
                printf("%s: transmit bid error (too big)", sc->sc_dev.dev_name);
                m_freem(m0);
                ++ifp->if_data.ifi_oerrors;
                break;
            }
            if (st & BUS_ST_RDY4TXNOW) {
                cs_copy_tx_frame(sc, m0);
                m_freem(m0);
                sc->sc_txbusy = 1;
                break;
            }
            // Allows CS_TX_BIDS retries after the first bid. Then the frame is dropped and the
            // loop stops, leaving the rest of the queue for a later call.
            if (++retries > CS_TX_BIDS) {
                m_freem(m0);
                sc->sc_txbusy = 0;
                ++ifp->if_data.ifi_oerrors;
                give_up = true;
                break;
            }
        }
    }
}

// The chain as 16-bit words, low byte first; a byte that ends one mbuf is completed with
// the next mbuf's first.
void cs_copy_tx_frame(cs_softc* sc, mbuf* m0) {
    uint16_t off = PKTPG_TX_FRAME;
    auto put = [&](uint16_t w) {
        if (sc->sc_memorymode) {
            CS_WRITE_PACKET_PAGE(sc, off, w);
            off = static_cast<uint16_t>(off + 2);
        } else {
            cs_io_write_2(sc, PORT_RXTX_DATA, w);
        }
    };
    auto put_run = [&](const uint8_t* p, int words) {
        if (sc->sc_memorymode && sc->sc_mem_write_region_2 != nullptr) {
            sc->sc_mem_write_region_2(sc, off, reinterpret_cast<const uint16_t*>(p), static_cast<uint32_t>(words));
            // The offset must advance past the block, since later words of the same frame continue
            // from there. The port branch needs no offset, because the data port takes the words
            // in sequence.
            off = static_cast<uint16_t>(off + 2 * words);
        } else if (!sc->sc_memorymode && sc->sc_io_write_multi_2 != nullptr) {
            sc->sc_io_write_multi_2(sc, PORT_RXTX_DATA, reinterpret_cast<const uint16_t*>(p), static_cast<uint32_t>(words));
        } else {
            for (int i = 0; i < words; ++i) put(load16(p + 2 * i));
        }
    };
    // -1 marks that no byte is waiting; 0 cannot serve because it is a valid data byte.
    int left = -1;                         // a byte waiting for its high half
    for (mbuf* m = m0; m != nullptr; m = m->m_next) {
        if (m->m_len < 0) panic("cs_copy_tx_frame: negative len");
        const uint8_t* p = mtod<const uint8_t>(m);
        int n = m->m_len;
        if (n == 0) continue;
        // Joins bytes across mbufs. Lengths of 3 and 2 send bytes 0-1, then byte 2 with the next
        // mbuf's first, and leave that mbuf's second byte waiting: 5 bytes go out as 3 words.
        if (left >= 0) {
            put(static_cast<uint16_t>(left | p[0] << 8));
            ++p;
            --n;
            left = -1;
        }
        if (n >= 2 && (reinterpret_cast<uintptr_t>(p) & 1)) {
            put(load16(p));
            p += 2;
            n -= 2;
        }
        put_run(p, n / 2);
        p += n & ~1;
        if (n & 1) left = *p;
    }
    // An odd total ends with a word whose high half is 0. The length given in the bid stays odd.
    if (left >= 0) put(static_cast<uint16_t>(left));
}
