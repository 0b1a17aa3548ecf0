// The LANCE register model of lance_model.h.
#include "tests/host/dev/nic/lance_model.h"

namespace lancetest {

namespace {
// CERR is left out, so a collision error alone shows as ERR in csr0() without raising INTR.
constexpr uint16_t CAUSES = LE_C0_BABL | LE_C0_MISS | LE_C0_MERR | LE_C0_RINT | LE_C0_TINT | LE_C0_IDON;
constexpr uint16_t W1C = CAUSES | LE_C0_CERR;
constexpr uint16_t ERRORS = LE_C0_BABL | LE_C0_CERR | LE_C0_MISS | LE_C0_MERR;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

// Starting stopped lets the driver load CSR1 to CSR3 before its first init; out() expects STOP for
// those writes.
lance_model::lance_model() { csr[LE_CSR0] = LE_C0_STOP; }

void lance_model::attach() {
    // Both handlers capture `this`, so the model must stay at its address while the ports are
    // claimed. The last port is inclusive: 0x7400 with span 0x20 ends at 0x741f.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint16_t lance_model::csr0() const {
    // Both summaries are worked out at each read, so they follow raise() and acknowledgements and
    // drop with the last cause.
    uint16_t v = csr[LE_CSR0] & ~(LE_C0_INTR | LE_C0_ERR);
    if (v & ERRORS) v |= LE_C0_ERR;
    if (v & CAUSES) v |= LE_C0_INTR;
    return v;
}

uint32_t lance_model::in(uint32_t off, int w) {
    // Only reads are overridden: writes still change the registers, and csr0() still gives the
    // real state.
    if (all_ones) return w == 1 ? 0xff : 0xffff;
    if (off == rdp_off && w == 2) return rap == LE_CSR0 ? csr0() : csr[rap];
    if (off == rap_off && w == 2) return rap;
    if (bdp_off >= 0 && off == uint32_t(bdp_off) && w == 2) return bcr[rap & 31];
    for (int i = 0; i < prom_len; ++i)
        if (off == prom_off + uint32_t(i * prom_stride) && w == 1) return prom[i];
    ADD_FAILURE() << "read of width " << w << " at offset " << off;
    return 0xffff;
}

void lance_model::out(uint32_t off, uint32_t v, int w) {
    EXPECT_EQ(w, 2) << "a LANCE port written " << w << " bytes wide, offset " << off;
    auto v16 = static_cast<uint16_t>(v);
    if (off == rap_off) {
        // The mask keeps `rap` within the 128 entries of `csr`, which in() and out() index
        // unchecked.
        rap = v16 & 0x7f;
        return;
    }
    if (off == rdp_off) {
        csr_writes.emplace_back(rap, v16);
        if (rap == LE_CSR0) {
            csr0_write(v16);
            return;
        }
        // The chip takes its other registers only while stopped.
        EXPECT_TRUE(csr[LE_CSR0] & LE_C0_STOP) << "CSR" << rap << " written while the chip runs";
        csr[rap] = v16;
        return;
    }
    if (bdp_off >= 0 && off == uint32_t(bdp_off)) {
        bcr_writes.emplace_back(rap, v16);
        bcr[rap & 31] = v16;
        if ((rap & 31) == LE_BCR20) wide = (v16 & 0xff) == LE_B20_SSTYLE_PCNETPCI2 || (v16 & 0xff) == LE_B20_SSTYLE_PCNETPCI3;
        return;
    }
    ADD_FAILURE() << "write at offset " << off;
}

void lance_model::csr0_write(uint16_t v) {
    uint16_t& c = csr[LE_CSR0];
    // Causes clear where a one is written. Writing 0x0142 drops IDON here, then sets INEA and
    // starts the chip below.
    c = static_cast<uint16_t>(c & ~(v & W1C));
    if (v & LE_C0_STOP) {
        // STOP overrides the other bits of the same write and wipes pending causes, INEA, TXON and
        // RXON.
        c = LE_C0_STOP;
        return;
    }
    // INEA is copied from each write, so an acknowledgement without it turns interrupts off.
    c = static_cast<uint16_t>((c & ~LE_C0_INEA) | (v & LE_C0_INEA));
    if (v & LE_C0_INIT) {
        c = static_cast<uint16_t>((c & ~LE_C0_STOP) | LE_C0_INIT);
        // With `never_inits` the chip leaves STOP but IDON never appears, which is what a waiting
        // driver sees.
        if (!never_inits) {
            take_init();
            c |= LE_C0_IDON;
        }
    }
    if (v & LE_C0_STRT) c = static_cast<uint16_t>((c & ~LE_C0_STOP) | LE_C0_STRT | LE_C0_TXON | LE_C0_RXON);
    if (v & LE_C0_TDMD) ++tdmd;
}

void lance_model::take_init() {
    uint32_t addr = ((uint32_t(csr[LE_CSR2]) << 16) | csr[LE_CSR1]) & addr_mask;
    const uint8_t* ib = mem(addr);
    lance_init_rec r{};
    // Ring lengths are powers of two held as exponents. In the wide format 8 receive and 2
    // transmit descriptors give the nibbles 3 and 1, a first word of 0x10300000 with mode 0.
    if (wide) {
        uint32_t mode = le32(ib);
        r.mode = static_cast<uint16_t>(mode);
        r.rlen = 1 << ((mode >> 20) & 0xf);
        r.tlen = 1 << ((mode >> 28) & 0xf);
        memcpy(r.padr, ib + 4, 6);
        for (int i = 0; i < 4; ++i) r.ladrf[i] = le16(ib + 12 + 2 * i);
        r.rdra = le32(ib + 20);
        r.tdra = le32(ib + 24);
    } else {
        r.mode = le16(ib);
        memcpy(r.padr, ib + 2, 6);
        for (int i = 0; i < 4; ++i) r.ladrf[i] = le16(ib + 8 + 2 * i);
        r.rdra = le16(ib + 16) | uint32_t(ib[18]) << 16;
        // The exponent is the top three bits: 0x60 gives 3, so 8 descriptors, and 128 is the most.
        r.rlen = 1 << (ib[19] >> 5);
        r.tdra = le16(ib + 20) | uint32_t(ib[22]) << 16;
        r.tlen = 1 << (ib[23] >> 5);
        EXPECT_EQ(ib[19] & 0x1f, 0) << "reserved bits of the receive ring's length word";
        EXPECT_EQ(ib[23] & 0x1f, 0) << "reserved bits of the transmit ring's length word";
    }
    inits.push_back(r);
    // Each init restarts both rings at descriptor 0, so the driver's own indexes must restart too.
    tx_at = rx_at = 0;
}

// Needs an init block already taken, since init() reads the last element of `inits`.
uint8_t* lance_model::rxd(int i) const { return mem((init().rdra + uint32_t((wide ? 16 : 8) * i)) & addr_mask); }
uint8_t* lance_model::txd(int i) const { return mem((init().tdra + uint32_t((wide ? 16 : 8) * i)) & addr_mask); }

uint32_t lance_model::addr_of(const uint8_t* d) const {
    // In the narrow format d[3] holds the flags, so only three bytes form the address.
    return (wide ? le32(d) : le16(d) | uint32_t(d[2]) << 16) & addr_mask;
}

uint32_t lance_model::buffer_len(const uint8_t* d) const {
    uint16_t f = length_field_of(d);
    EXPECT_EQ(f & 0xf000, 0xf000) << "bits 12-15 of a length field must be ones";
    // The field holds the negated length in 12 bits: 0xfa00 gives 0x1000 - 0xa00 = 1536, and
    // 0xf000 gives 0.
    return (0x1000u - (f & 0x0fffu)) & 0xfff;
}

void lance_model::set_count(uint8_t* d, uint32_t n) const {
    if (wide) {
        d[8] = static_cast<uint8_t>(n);
        d[9] = static_cast<uint8_t>((d[9] & 0xf0) | ((n >> 8) & 0x0f));
    } else {
        d[6] = static_cast<uint8_t>(n);
        d[7] = static_cast<uint8_t>(n >> 8);
    }
}

int lance_model::transmit(const tx_outcome& o, int n) {
    if ((csr[LE_CSR0] & LE_C0_TXON) == 0) return 0;
    int frames = 0, size = init().tlen;
    for (; n < 0 || frames < n; ++frames) {
        uint8_t* d = txd(tx_at);
        if ((flags_of(d) & LE_FLAG_OWN) == 0) break;
        EXPECT_TRUE(flags_of(d) & LE_FLAG_STP) << "a frame begins at descriptor " << tx_at;
        std::vector<int> idx;
        for (int i = tx_at, k = 0; k < size; i = (i + 1) % size, ++k) {
            // An incomplete frame is left untouched and `tx_at` stays put, so a later call can
            // send it whole.
            if ((flags_of(txd(i)) & LE_FLAG_OWN) == 0) return frames;   // not all handed over
            idx.push_back(i);
            if (flags_of(txd(i)) & LE_FLAG_ENP) break;
        }
        lance_sent s{{}, tx_at};
        for (int i : idx) {
            const uint8_t* p = mem(addr_of(txd(i)));
            s.bytes.insert(s.bytes.end(), p, p + buffer_len(txd(i)));
        }
        sent.push_back(s);
        for (int i : idx) set_flags(txd(i), static_cast<uint8_t>(flags_of(txd(i)) & ~LE_FLAG_OWN));
        uint8_t* last = txd(idx.back());
        // Outcome flags and errors go only into the frame's last descriptor; the others just lose
        // OWN.
        uint8_t f = static_cast<uint8_t>(flags_of(last) | o.flags);
        if (o.errors != 0) {
            f |= LE_FLAG_ERR;
            set_tx_errors(last, o.errors);
        }
        set_flags(last, f);
        csr[LE_CSR0] |= LE_C0_TINT;
        tx_at = (idx.back() + 1) % size;
        // A buffer error or an underflow switches the transmitter off.
        if ((o.errors & (LE_TERR_BUFF | LE_TERR_UFLO)) && !o.keep_on) {
            csr[LE_CSR0] &= static_cast<uint16_t>(~LE_C0_TXON);
            // The loop's increment has not run for this frame, hence the added one.
            return frames + 1;
        }
    }
    return frames;
}

bool lance_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    if ((csr[LE_CSR0] & LE_C0_RXON) == 0) return false;
    int size = init().rlen, pieces = o.chained ? 2 : 1;
    // Every buffer needed is checked before anything is stored, so a chained frame is taken whole
    // or counted once as missed.
    for (int k = 0; k < pieces; ++k)
        if ((flags_of(rxd((rx_at + k) % size)) & LE_FLAG_OWN) == 0) {
            ++missed;
            csr[LE_CSR0] |= LE_C0_MISS;
            return false;
        }
    std::vector<uint8_t> bytes = frame;
    // The reported count includes these four bytes: a 60-byte frame reports 64.
    bytes.insert(bytes.end(), 4, 0xcc);    // the CRC
    size_t off = 0;
    for (int k = 0; k < pieces; ++k) {
        uint8_t* d = rxd(rx_at);
        size_t cap = buffer_len(d);
        // A chained 1000-byte frame is 1004 bytes with the CRC, split 502 and 502. The cap limits
        // what is copied, not the count reported below.
        size_t n = k + 1 == pieces ? bytes.size() - off : bytes.size() / 2;
        if (n > cap) n = cap;
        memcpy(mem(addr_of(d)), bytes.data() + off, n);
        off += n;
        uint8_t f = k == 0 ? LE_FLAG_STP : 0;
        if (k + 1 == pieces) {
            if (!o.no_end) f |= LE_FLAG_ENP;
            if (o.errors != 0) f |= LE_FLAG_ERR | o.errors;
            set_count(d, static_cast<uint32_t>(o.count >= 0 ? o.count : static_cast<int>(bytes.size())));
        }
        // `f` never includes OWN, so writing the whole flag byte also hands the descriptor back to
        // the driver.
        set_flags(d, f);
        rx_at = (rx_at + 1) % size;
    }
    csr[LE_CSR0] |= LE_C0_RINT;
    return true;
}

}  // namespace lancetest
