// The SiS 900/7016, DP83815 and DP83820 register model of sip_model.h.
#include "tests/host/dev/nic/sip_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace siptest {

using nictest::dma_model;

// Answers the sip and gsip drivers as the chip would. Register accesses come in through in and
// out, which also run the EEPROM, PHY and filter mechanisms hidden behind single registers. The
// rings stand still until a test calls transmit or receive; these start at txdp and rxdp, follow
// the link words and write status back into the descriptors. Causes gather in isr until the driver
// reads it. The two EEPROM builders at the end make the images that mear_write shifts out bit by
// bit.
sip_model::sip_model() = default;
sip_model::~sip_model() = default;

void sip_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) {
                              // The registers are 32 bits wide; an access of another width fails
                              // the test but is still carried out.
                              EXPECT_EQ(w, 4);
                              return in(static_cast<uint32_t>(p - base));
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 4);
                              out(static_cast<uint32_t>(p - base), v);
                          }});
}

// Descriptor words by bus address: the 12-byte layout {link, cmdsts, bufptr}, the 16-byte
// one {link, bufptr, cmdsts, extsts}.
uint32_t& sip_model::cmdsts_at(uint32_t a) const { return dma_model::at<uint32_t>(a)[gigabit() ? 2 : 1]; }
uint32_t& sip_model::extsts_at(uint32_t a) const {
    // Only the 16-byte layout has a fourth word; in the 12-byte one this would reach past the
    // descriptor.
    EXPECT_TRUE(gigabit());
    return dma_model::at<uint32_t>(a)[3];
}
uint32_t sip_model::link_at(uint32_t a) const { return dma_model::at<uint32_t>(a)[0]; }
uint32_t sip_model::bufptr_at(uint32_t a) const { return dma_model::at<uint32_t>(a)[gigabit() ? 1 : 2]; }

int sip_model::writes_to(uint32_t off) const {
    int n = 0;
    for (const auto& w : writes) n += w.first == off;
    return n;
}

uint32_t sip_model::in(uint32_t off) {
    switch (off) {
    // out() stores the reset bit with the rest, and hiding it here makes the reset look finished
    // at the first read. With reset_sticks it stays visible until the register is written without
    // it.
    case SIP_CR: return reset_sticks ? regs[SIP_CR] : regs[SIP_CR] & ~CR_RST;
    case SIP_CFG: return regs[SIP_CFG] | cfg_reads;
    case SIP_ISR: {
        uint32_t v = isr | isr_stuck;
        isr = 0;
        return v;
    }
    case SIP_MEAR: {
        // The two input pins show what the EEPROM and PHY drive, not what the driver last wrote
        // there.
        uint32_t v = mear & ~(EROM_EEDO | EROM_MDIO);
        if (out_bit >= 0 && out_bit <= 15 && ((out_word >> out_bit) & 1)) v |= EROM_EEDO;
        if (gigabit()) v |= mdio.read() & EROM_MDIO;
        return v;
    }
    case SIP_ENPHY:
        if (chip == sip_chip::sis900) {
            if (enphy_busy_reads != 0) {
                // A negative count is never lowered, so the engine stays busy for good.
                if (enphy_busy_reads > 0) --enphy_busy_reads;
                return enphy | ENPHY_ACCESS;
            }
            return enphy & ~ENPHY_ACCESS;
        }
        break;
    // The selector mask must match the one used for writes, or a value would be looked up under
    // another key.
    case SIP_RFDR: return filter[regs[SIP_RFCR] & (chip == sip_chip::sis900 ? 0x1f0000u : 0x3ffu)];
    default: break;
    }
    if (chip == sip_chip::dp83815 && off >= SIP_NS_PHY && off < SIP_NS_PHY + 0x80) {
        int r = static_cast<int>((off - SIP_NS_PHY) / 4);
        // With bmsr_zero_reads at 2, status reads answer 0, 0, the PHY's value, and then 0, 0
        // again.
        if (r == 1 && bmsr_zero_left != 0) {
            if (bmsr_zero_left > 0) --bmsr_zero_left;
            return 0;
        }
        uint32_t v = phys != nullptr ? static_cast<uint32_t>(phys->read(0, r)) & 0xffff : 0xffff;
        if (r == 1) bmsr_zero_left = bmsr_zero_reads;   // the next status read starts over
        return v;
    }
    return regs[off];
}

void sip_model::out(uint32_t off, uint32_t v) {
    writes.emplace_back(off, v);
    switch (off) {
    case SIP_CR:
        if (v & CR_RST) {
            ++resets;
            // A reset drops the pending causes; the ring pointers and the other registers keep
            // their values.
            isr = 0;
            bmsr_zero_left = bmsr_zero_reads;
        }
        if (v & CR_RELOAD)
            for (int i = 0; i < 3; ++i)
                filter[RFCR_SIS_ADDR(i)] = static_cast<uint16_t>(nvram_address[2 * i] | nvram_address[2 * i + 1] << 8);
        if (v & CR_TXE) ++tx_enables;
        regs[off] = v;
        return;
    // The break lets the value reach regs too, so a read answers the address last written while
    // txdp itself moves along the ring.
    case SIP_TXDP: txdp = v; break;
    case SIP_RXDP: rxdp = v; break;
    case SIP_MEAR:
        mear_write(v);
        if (gigabit()) mdio.write(v & (EROM_MDIO | EROM_MDDIR | EROM_MDC));
        return;
    case SIP_RFDR: {
        uint32_t sel = regs[SIP_RFCR] & (chip == sip_chip::sis900 ? 0x1f0000u : 0x3ffu);
        filter[sel] = static_cast<uint16_t>(v);
        filter_writes.emplace_back(sel, static_cast<uint16_t>(v));
        return;
    }
    case SIP_ENPHY:
        // The PHY access is carried out during this write; any busy time is only shown by later
        // reads of the register.
        if (chip == sip_chip::sis900 && (v & ENPHY_ACCESS)) {
            int phy = static_cast<int>((v >> ENPHY_PHYADDR_SHIFT) & 0x1f);
            int r = static_cast<int>((v >> ENPHY_REGADDR_SHIFT) & 0x1f);
            enphy_phys.push_back(phy);
            bool absent = phy0_only && phy != 0;
            if (v & ENPHY_RWCMD) {
                // An absent PHY reads as 0 here, and writes to it are dropped below.
                uint32_t data = absent || phys == nullptr ? 0 : static_cast<uint32_t>(phys->read(phy, r)) & 0xffff;
                enphy = data << ENPHY_DATA_SHIFT;
            } else {
                if (!absent && phys != nullptr) phys->write(phy, r, static_cast<int>(v >> ENPHY_DATA_SHIFT));
                enphy = v & ~ENPHY_ACCESS;
            }
            return;
        }
        break;
    default: break;
    }
    if (chip == sip_chip::dp83815 && off >= SIP_NS_PHY && off < SIP_NS_PHY + 0x80) {
        if (phys != nullptr) phys->write(0, static_cast<int>((off - SIP_NS_PHY) / 4), static_cast<int>(v & 0xffff));
        return;
    }
    regs[off] = v;
}

void sip_model::mear_write(uint32_t v) {
    bool ncs = v & EROM_EESEL, nsk = v & EROM_EECLK;
    // Selecting the EEPROM starts a new command; out_bit at -1 means that bits are still being
    // taken in.
    if (ncs && !cs) {
        bits_in = 0;
        shift_in = 0;
        out_bit = -1;
    }
    if (ncs && nsk && !sk) {               // a rising clock edge
        if (out_bit >= 0) {
            --out_bit;
        } else {
            shift_in = shift_in << 1 | ((v & EROM_EEDI) ? 1 : 0);
            // A command is three opcode bits followed by six address bits. If the chip stays
            // selected after the word is out, bits_in is already past 9 and no second read begins.
            if (++bits_in == 9) {
                EXPECT_EQ(shift_in >> 6, SIP_EEPROM_OPC_READ);
                uint32_t addr = shift_in & 0x3f;
                out_word = addr < eeprom.size() ? eeprom[addr] : 0xffff;
                // Bit 16 does not exist in the word, so the data pin reads low until the next
                // clock edge.
                out_bit = 16;              // the next rising edge presents bit 15
            }
        }
    }
    if (!ncs) out_bit = -1;
    cs = ncs;
    sk = nsk;
    mear = v;
}

int sip_model::transmit(int n) {
    int frames = 0;
    tx_frame f;
    uint32_t first = txdp;
    // Ownership is cleared only at a frame's end, so a ring whose descriptors all say MORE would
    // go round forever without guard.
    for (int guard = 0; guard < 4096 && (n < 0 || frames < n); ++guard) {
        uint32_t a = txdp;
        if (a == 0) break;
        uint32_t cmd = cmdsts_at(a);
        // txdp stays on this descriptor, so a later call picks up here.
        if ((cmd & CMDSTS_OWN) == 0) break;   // idle until the next transmit enable
        uint32_t len = cmd & (gigabit() ? uint32_t(CMDSTS_DP83820_SIZE_MASK) : 0xfffu);
        const uint8_t* p = dma_model::at(bufptr_at(a));
        f.bytes.insert(f.bytes.end(), p, p + len);
        f.cmdsts.push_back(cmd);
        if (gigabit()) f.extsts.push_back(extsts_at(a));
        bool more = cmd & CMDSTS_MORE;
        txdp = link_at(a);
        if (!more) {
            // The chip writes its status into the frame's descriptors: done, with the
            // outcome (collision count, errors) in the last.
            for (uint32_t d = first;; d = link_at(d)) {
                // The descriptors go back to the driver only once the whole frame has been
                // gathered, from its first descriptor to its last.
                cmdsts_at(d) &= ~CMDSTS_OWN;
                if (d == a) break;
            }
            cmdsts_at(a) |= tx_status;
            // Only the last descriptor's request counts; an interrupt bit on an earlier one raises
            // nothing.
            if (cmd & CMDSTS_INTR) isr |= ISR_TXDESC;
            sent.push_back(std::move(f));
            f = {};
            first = txdp;
            ++frames;
        }
    }
    // Fragments left in f mean that the list ran out, or guard did, in the middle of a frame.
    EXPECT_TRUE(f.cmdsts.empty()) << "a frame's descriptors end without a last one";
    return frames;
}

bool sip_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    std::vector<uint8_t> bytes = frame;
    // Four fixed bytes take the place of a computed check sequence, so a 60-byte frame is stored
    // and reported as 64.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(0xf0 + i));   // the check sequence
    // Enough buffers posted (not yet filled) for the whole frame?
    uint32_t mask = gigabit() ? CMDSTS_DP83820_SIZE_MASK : CMDSTS_SIZE_MASK;
    size_t room = 0;
    uint32_t a = rxdp;
    for (int i = 0; i < 512 && room < bytes.size(); ++i) {
        // On receive the bit has the opposite sense: set means already filled. This first pass
        // writes to no descriptor and leaves rxdp alone, so a frame that does not fit is lost
        // whole.
        if (a == 0 || (cmdsts_at(a) & CMDSTS_OWN)) {
            ++overruns;
            isr |= ISR_RXIDLE;
            return false;
        }
        room += cmdsts_at(a) & mask;
        a = link_at(a);
    }
    size_t off = 0;
    while (off < bytes.size()) {
        a = rxdp;
        uint32_t cmd = cmdsts_at(a);
        size_t n = std::min<size_t>(cmd & mask, bytes.size() - off);
        memcpy(dma_model::at(bufptr_at(a)), bytes.data() + off, n);
        off += n;
        bool last = off == bytes.size();
        uint32_t st = CMDSTS_OWN;
        // Descriptors before the last report a full buffer and MORE: 1518 bytes in 1024-byte
        // buffers give 1024 with MORE, then 494. With no_end the last one does the same, and
        // lie_len and status are not used.
        if (!last || o.no_end) st |= CMDSTS_MORE | (cmd & mask);
        else st |= (o.lie_len >= 0 ? static_cast<uint32_t>(o.lie_len) : static_cast<uint32_t>(bytes.size())) | o.status;
        cmdsts_at(a) = st;
        if (gigabit()) extsts_at(a) = last ? o.extsts : 0;
        // The new status has replaced the descriptor's word, so the interrupt request is taken
        // from the copy read earlier.
        if (cmd & CMDSTS_INTR) isr |= ISR_RXOK;
        rxdp = link_at(a);
    }
    return true;
}

namespace {
uint8_t bitrev8(uint8_t b) {
    uint8_t r = 0;
    // Bit i moves to bit 7 - i: 0x16 becomes 0x68.
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}
// Sets the check byte so that 0x55 and the bytes before `nbytes` sum to its complement.
void set_checksum(std::vector<uint16_t>& w, int nbytes, int check_byte) {
    uint8_t sum = 0x55;
    // Bytes are taken low half first, so byte 0 is the low half of word 0 and byte 1 its high
    // half.
    for (int i = 0; i < nbytes; ++i) sum = static_cast<uint8_t>(sum + (w[i / 2] >> (8 * (i & 1))));
    // Adding the check byte brings the total to 0 modulo 256: a sum of 0xf0 gives 0x10.
    uint8_t check = static_cast<uint8_t>(-sum);
    uint16_t& word = w[check_byte / 2];
    if (check_byte & 1) word = static_cast<uint16_t>((word & 0x00ff) | check << 8);
    else word = static_cast<uint16_t>((word & 0xff00) | check);
}
}  // namespace

std::vector<uint16_t> dp83815_eeprom(const uint8_t (&ea)[6]) {
    std::vector<uint16_t> w(64, 0xffff);
    for (int i = 0; i < 12; ++i) w[i] = static_cast<uint16_t>(0x1100 + i);
    uint32_t r[6];
    // Once reversed, each byte can be laid down from its top bit. With ea[0] = 0x01, r[0] is 0x80,
    // so word 6 gets a 1 in its last bit and the top seven bits of word 7 are 0.
    for (int i = 0; i < 6; ++i) r[i] = bitrev8(ea[i]);
    // From the last bit of word 6 on, each byte's bits most significant first.
    w[6] = static_cast<uint16_t>((w[6] & ~1u) | r[0] >> 7);
    // Each word takes the seven bits left of one byte, all eight of the next and the first of the
    // one after.
    w[7] = static_cast<uint16_t>((r[0] & 0x7f) << 9 | r[1] << 1 | r[2] >> 7);
    w[8] = static_cast<uint16_t>((r[2] & 0x7f) << 9 | r[3] << 1 | r[4] >> 7);
    // The 48 address bits end one short of this word's end, and the spare bit is set to 1.
    w[9] = static_cast<uint16_t>((r[4] & 0x7f) << 9 | r[5] << 1 | 1);
    // The sum covers words 0-10, and the check byte is the high half of word 11. Its low half is
    // not summed, and the step must come last because it reads the finished words.
    set_checksum(w, 22, 23);
    return w;
}

std::vector<uint16_t> dp83820_eeprom(const uint8_t (&ea)[6], uint16_t gpior, uint16_t cfg) {
    std::vector<uint16_t> w(64, 0xffff);
    for (int i = 0; i < 14; ++i) w[i] = static_cast<uint16_t>(0x2200 + i);
    w[4] = gpior;
    w[5] = cfg;
    // The address runs downwards through the words: the first two bytes are in word 12 and the
    // last two in word 10.
    w[12] = static_cast<uint16_t>(ea[0] | ea[1] << 8);
    w[11] = static_cast<uint16_t>(ea[2] | ea[3] << 8);
    w[10] = static_cast<uint16_t>(ea[4] | ea[5] << 8);
    // Words 0-12 are summed, including gpior and cfg, and the check byte is the high half of word
    // 13.
    set_checksum(w, 26, 27);
    return w;
}

}  // namespace siptest
