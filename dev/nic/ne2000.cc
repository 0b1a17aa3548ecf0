// The NE2000 back end: board detection, attach with the station address from the address
// PROM, and the remote-DMA hooks of the DP8390 core. See ne2000var.h.
//
// Rules:
// - Remote DMA is programmed with the command register's literal values (the chip is
//   addressed at page 0 throughout): 0x22 abort, 0x0a remote read, 0x12 remote write.
// - A remote write that never completes is reported to the core as a failed copy; the core
//   drops the frame and resets the chip.
#include "dev/nic/ne2000var.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/dp8390_copy.h"
#include "net/mbuf.h"

namespace {

constexpr int RDMA_POLLS = 100;            // 1 us apart
constexpr int RESET_ACK_POLLS = 100;       // 100 us apart
constexpr uint8_t CR_ABORT_START = ED_CR_RD2 | ED_CR_STA;          // 0x22
constexpr uint8_t CR_REMOTE_READ = ED_CR_RD0 | ED_CR_STA;          // 0x0a
constexpr uint8_t CR_REMOTE_WRITE = ED_CR_RD1 | ED_CR_STA;         // 0x12

// 32 bytes: the text and three zeros.
constexpr uint8_t test_pattern[32] = {'T', 'H', 'I', 'S', ' ', 'i', 's', ' ', 'A', ' ', 'm', 'e', 'm', 'o', 'r', 'y',
                                      ' ', 'T', 'E', 'S', 'T', ' ', 'p', 'a', 't', 't', 'e', 'r', 'n', 0, 0, 0};

// Valid because the core record is the first field of ne2000_softc.
ne2000_softc* ne_of(dp8390_softc* sc) { return reinterpret_cast<ne2000_softc*>(sc); }
// Gives the right answer only after sc_type is settled, which ne2000_attach does before it
// installs the hooks.
bool word_mode(const ne2000_softc* nsc) { return nsc->sc_type == NE2000_TYPE_NE2000; }

void put(bus_space_tag t, bus_space_handle h, uint32_t reg, uint8_t v) { bus_space_write_1(t, h, reg, v); }

// Remote DMA of `count` bytes at `addr`, in the direction the command says.
void rdma_setup(bus_space_tag nict, bus_space_handle nich, int addr, size_t count, uint8_t cmd) {
    // Count and address go out as low and high bytes: 1514 (0x05ea) becomes 0xea then 0x05, and
    // address 16384 (0x4000) becomes 0x00 then 0x40.
    put(nict, nich, ED_P0_RBCR0, static_cast<uint8_t>(count));
    put(nict, nich, ED_P0_RBCR1, static_cast<uint8_t>(count >> 8));
    put(nict, nich, ED_P0_RSAR0, static_cast<uint8_t>(addr));
    put(nict, nich, ED_P0_RSAR1, static_cast<uint8_t>(addr >> 8));
    // The command goes last because it starts the transfer with the count and address already
    // loaded.
    put(nict, nich, ED_P0_CR, cmd);
}

}  // namespace

// Aborts any remote DMA in progress, programs a new read and then drains exactly the programmed
// count from the data port. It does not wait for a completion flag. Both the packet hooks and the
// PROM read in ne2000_attach come through here.
void ne2000_readmem(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich, int src,
                    uint8_t* dst, size_t amount, int useword) {
    put(nict, nich, ED_P0_CR, CR_ABORT_START);
    // The chip moves whole words; in byte mode too, the count is kept even.
    if (amount & 1) ++amount;
    rdma_setup(nict, nich, src, amount, CR_REMOTE_READ);
    if (useword) {
        for (size_t i = 0; i < amount; i += 2) {
            const uint16_t w = bus_space_read_2(asict, asich, NE2000_ASIC_DATA);
            // The low byte of the word is the lower address: 0x4854 stores 0x54 ('T') and then
            // 0x48 ('H').
            dst[i] = static_cast<uint8_t>(w);
            dst[i + 1] = static_cast<uint8_t>(w >> 8);
        }
    } else {
        for (size_t i = 0; i < amount; ++i) dst[i] = bus_space_read_1(asict, asich, NE2000_ASIC_DATA);
    }
}

int ne2000_writemem(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich,
                    const uint8_t* src, int dst, size_t len, int useword, int quiet) {
    put(nict, nich, ED_P0_CR, CR_ABORT_START);
    // Writing the bit clears a completion left from an earlier transfer; otherwise the poll below
    // could take it for this one's.
    put(nict, nich, ED_P0_ISR, ED_ISR_RDC);
    rdma_setup(nict, nich, dst, len, CR_REMOTE_WRITE);
    if (useword) {
        // Bytes are paired low first, the mirror of ne2000_readmem, so a pattern written and read
        // back in word mode keeps its order.
        for (size_t i = 0; i + 1 < len; i += 2)
            bus_space_write_2(asict, asich, NE2000_ASIC_DATA, static_cast<uint16_t>(src[i] | src[i + 1] << 8));
    } else {
        for (size_t i = 0; i < len; ++i) bus_space_write_1(asict, asich, NE2000_ASIC_DATA, src[i]);
    }
    // The wait gives up after 100 polls, about 100 us, so a missing chip cannot hang the caller.
    for (int n = 0; n < RDMA_POLLS; ++n) {
        if (bus_space_read_1(nict, nich, ED_P0_ISR) & ED_ISR_RDC) return 0;
        delay(1);
    }
    if (!quiet) printf("ne2000_writemem: failed to complete\n");
    return 1;
}

// Autoconfiguration.
int ne2000_detect(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich) {
    // Reset: read the reset port, write the value back.
    const uint8_t v = bus_space_read_1(asict, asich, NE2000_ASIC_RESET);
    // The pauses, 10 ms here and 5 ms after the write, give the board time to go through its reset
    // before the registers are judged.
    delay(10000);
    bus_space_write_1(asict, asich, NE2000_ASIC_RESET, v);
    delay(5000);

    // Stops the chip on page 0 so that the command and status registers read below are the ones
    // meant.
    put(nict, nich, ED_P0_CR, ED_CR_RD2 | ED_CR_PAGE_0 | ED_CR_STP);
    delay(5000);
    // Abort set, transmit and start clear, stop set: a DP8390 after the reset.
    if ((bus_space_read_1(nict, nich, ED_P0_CR) & (ED_CR_RD2 | ED_CR_TXP | ED_CR_STA | ED_CR_STP)) !=
        (ED_CR_RD2 | ED_CR_STP))
        return NE2000_TYPE_UNKNOWN;
    // A second sign of the chip: the reset flag must be up while it is stopped.
    if ((bus_space_read_1(nict, nich, ED_P0_ISR) & ED_ISR_RST) == 0) return NE2000_TYPE_UNKNOWN;

    put(nict, nich, ED_P0_CR, CR_ABORT_START);
    // Waits up to 10 ms for the reset flag and acknowledges it. If the flag is not seen, the loop
    // just ends and the memory test decides.
    for (int n = 0; n < RESET_ACK_POLLS; ++n) {
        if (bus_space_read_1(nict, nich, ED_P0_ISR) & ED_ISR_RST) {
            put(nict, nich, ED_P0_ISR, ED_ISR_RST);
            break;
        }
        delay(100);
    }

    // Nothing is stored while memory is tested.
    put(nict, nich, ED_P0_RCR, ED_RCR_MON);
    // Byte-wide transfers are tried first; the word-transfer bit is added only if this test fails.
    put(nict, nich, ED_P0_DCR, ED_DCR_FT1 | ED_DCR_LS);
    // The ring registers take page numbers: with 256-byte pages, 8192 to 16384 is pages 32 to 64.
    put(nict, nich, ED_P0_PSTART, NE1000_MEMSTART / ED_PAGE_SIZE);
    put(nict, nich, ED_P0_PSTOP, (NE1000_MEMSTART + NE1000_MEMSIZE) / ED_PAGE_SIZE);

    // The write results are ignored because the comparison of what comes back decides. The
    // byte-mode write is quiet, since failing there is expected on a board that needs word mode;
    // the word-mode write reports its failure.
    uint8_t back[sizeof test_pattern];
    int type = NE2000_TYPE_UNKNOWN;
    (void)ne2000_writemem(nict, nich, asict, asich, test_pattern, NE1000_MEMSTART, sizeof test_pattern, 0, 1);
    ne2000_readmem(nict, nich, asict, asich, NE1000_MEMSTART, back, sizeof back, 0);
    if (memcmp(back, test_pattern, sizeof back) == 0) {
        type = NE2000_TYPE_NE1000;
    } else {
        put(nict, nich, ED_P0_DCR, ED_DCR_FT1 | ED_DCR_LS | ED_DCR_WTS);
        // The word-mode test moves to 16384, so the ring becomes pages 64 to 128.
        put(nict, nich, ED_P0_PSTART, NE2000_MEMSTART / ED_PAGE_SIZE);
        put(nict, nich, ED_P0_PSTOP, (NE2000_MEMSTART + NE2000_MEMSIZE) / ED_PAGE_SIZE);
        (void)ne2000_writemem(nict, nich, asict, asich, test_pattern, NE2000_MEMSTART, sizeof test_pattern, 1, 0);
        ne2000_readmem(nict, nich, asict, asich, NE2000_MEMSTART, back, sizeof back, 1);
        if (memcmp(back, test_pattern, sizeof back) != 0) return NE2000_TYPE_UNKNOWN;
        type = NE2000_TYPE_NE2000;
    }
    // Clears all status flags at once, including the completion left by the test writes.
    put(nict, nich, ED_P0_ISR, 0xff);
    return type;
}

// Autoconfiguration.
int ne2000_attach(ne2000_softc* nsc, const uint8_t* myea) {
    dp8390_softc* sc = &nsc->sc_dp8390;
    const char* name = sc->sc_dev.dev_name;
    // A front end that already knows the type skips detection, and with it the board reset. An
    // unknown type is probed here, and a second unknown means no board, so nothing is set up.
    if (nsc->sc_type == NE2000_TYPE_UNKNOWN)
        nsc->sc_type = ne2000_detect(sc->sc_regt, sc->sc_regh, nsc->sc_asict, nsc->sc_asich);
    if (nsc->sc_type == NE2000_TYPE_UNKNOWN) {
        printf("%s: where did the card go?\n", name);
        return 1;
    }
    const bool useword = word_mode(nsc);

    sc->cr_proto = ED_CR_RD2;
    sc->rcr_proto = 0;
    // Must agree with the width the hooks use: both follow sc_type, so word transfers are set for
    // the NE2000 type alone.
    sc->dcr_reg = useword ? ED_DCR_FT1 | ED_DCR_LS | ED_DCR_WTS : ED_DCR_FT1 | ED_DCR_LS;
    sc->test_mem = ne2000_test_mem;
    sc->ring_copy = ne2000_ring_copy;
    sc->write_mbuf = ne2000_write_mbuf;
    sc->read_hdr = ne2000_read_hdr;
    for (uint32_t i = 0; i < ED_NREGS; ++i) sc->sc_reg_map[i] = i;
    // One value serves for both because each board's memory starts at an address equal to its
    // size: 8192 or 16384.
    sc->mem_start = sc->mem_size = useword ? NE2000_MEMSIZE : NE1000_MEMSIZE;

    if (myea != nullptr) {
        memcpy(sc->sc_enaddr, myea, ETHER_ADDR_LEN);
    } else {
        // In word mode each PROM byte is the low byte of a word.
        uint8_t romdata[16];
        ne2000_readmem(sc->sc_regt, sc->sc_regh, nsc->sc_asict, nsc->sc_asich, 0, romdata, sizeof romdata, useword);
        // Word mode takes romdata bytes 0, 2, 4, 6, 8 and 10, byte mode 0 to 5, so 16 bytes are
        // enough for either.
        for (int i = 0; i < ETHER_ADDR_LEN; ++i) sc->sc_enaddr[i] = romdata[i * (useword ? 2 : 1)];
    }
    NIC_PUT(sc, ED_P0_ISR, 0xff);
    // A media hook set earlier by the front end is kept; the core's default fills in only when
    // there is none.
    if (sc->media_init == nullptr) sc->media_init = dp8390_media_init;
    if (dp8390_config(sc) != 0) {
        printf("%s: setup failed\n", name);
        return 1;
    }
    return 0;
}

int ne2000_detach(ne2000_softc* nsc, int flags) { return dp8390_detach(&nsc->sc_dp8390, flags); }

// ---- The core's hooks. IPL_NET.

// Memory behind the remote DMA cannot be tested through the buffer space.
int ne2000_test_mem(dp8390_softc*) { return 0; }

// Reads the header at buf into a byte array and assembles it field by field, so the count comes
// out low byte first whatever the host's order: bytes 0x40 and 0x01 give 0x0140, or 320.
void ne2000_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr) {
    ne2000_softc* nsc = ne_of(sc);
    uint8_t b[sizeof *hdr];
    ne2000_readmem(sc->sc_regt, sc->sc_regh, nsc->sc_asict, nsc->sc_asich, buf, b, sizeof b, word_mode(nsc));
    hdr->rsr = b[0];
    hdr->next_packet = b[1];
    hdr->count = static_cast<uint16_t>(b[2] | b[3] << 8);
}

// Copies from the receive ring, splitting a read that runs past its end, and returns the address
// after the last byte taken. With mem_end at 32768, src 32700 and amount 100, the first read takes
// 68 bytes, the second 32 from mem_ring, and the result is mem_ring + 32. A read ending exactly at
// mem_end is not split, and mem_end itself is returned.
int ne2000_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount) {
    ne2000_softc* nsc = ne_of(sc);
    const int useword = word_mode(nsc);
    auto* p = reinterpret_cast<uint8_t*>(dst);
    int n = amount;
    if (src + n > sc->mem_end) {
        const int first = sc->mem_end - src;
        ne2000_readmem(sc->sc_regt, sc->sc_regh, nsc->sc_asict, nsc->sc_asich, src, p, static_cast<size_t>(first), useword);
        n -= first;
        p += first;
        // Set after the first part is read, so that the second read and the return value both
        // count from the ring's start.
        src = sc->mem_ring;
    }
    ne2000_readmem(sc->sc_regt, sc->sc_regh, nsc->sc_asict, nsc->sc_asich, src, p, static_cast<size_t>(n), useword);
    return src + n;
}

int ne2000_write_mbuf(dp8390_softc* sc, mbuf* m, int buf) {
    ne2000_softc* nsc = ne_of(sc);
    bus_space_tag nict = sc->sc_regt, asict = nsc->sc_asict;
    bus_space_handle nich = sc->sc_regh, asich = nsc->sc_asich;
    // Taken from the packet header before the byte loop moves m along the chain. It is also the
    // count programmed into the chip, so the chain's lengths must add up to it.
    const int total = m->m_pkthdr.len;

    put(nict, nich, ED_P0_CR, CR_ABORT_START);
    // As in ne2000_writemem, an old completion must be cleared before the new transfer starts.
    put(nict, nich, ED_P0_ISR, ED_ISR_RDC);
    rdma_setup(nict, nich, buf, static_cast<size_t>(total), CR_REMOTE_WRITE);

    if (!word_mode(nsc)) {
        for (; m != nullptr; m = m->m_next) {
            // A negative length would mean a corrupt chain; the loop would silently skip it and
            // leave the chip waiting for bytes.
            if (m->m_len < 0) panic("ne2000_write_mbuf: negative len");
            const auto* p = mtod<uint8_t>(m);
            for (int i = 0; i < m->m_len; ++i) bus_space_write_1(asict, asich, NE2000_ASIC_DATA, p[i]);
        }
    } else {
        (void)dp8390_put_words(m, "ne2000_write_mbuf",
                               [&](uint16_t w) { bus_space_write_2(asict, asich, NE2000_ASIC_DATA, w); });
    }

    // Success returns the byte count. After 100 polls without completion the result is -1, which
    // the core takes as a failed copy.
    for (int n = 0; n < RDMA_POLLS; ++n) {
        if (bus_space_read_1(nict, nich, ED_P0_ISR) & ED_ISR_RDC) return total;
        (void)bus_space_read_1(nict, nich, ED_P0_CRDA1);
        (void)bus_space_read_1(nict, nich, ED_P0_CRDA0);
        delay(1);
    }
    log(LOG_WARNING, "%s: remote transmit DMA failed to complete\n", sc->sc_dev.dev_name);
    return -1;
}
