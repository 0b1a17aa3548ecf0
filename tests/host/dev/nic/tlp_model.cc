// The 21x4x register model of tlp_model.h.
#include "tests/host/dev/nic/tlp_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace tlptest {

using nictest::dma_model;

namespace {
constexpr uint32_t TX_SUSPENDED = 6, RX_WAITING = 3;
constexpr uint32_t NORMAL_BITS = STATUS_TI | STATUS_TU | STATUS_RI;
constexpr uint32_t ABNORMAL_BITS = STATUS_TPS | STATUS_TJT | STATUS_UNF | STATUS_RU | STATUS_RPS | STATUS_RWT | STATUS_FBE;
}  // namespace

tlp_model::tlp_model() : mii_bb(0, MIIROM_MDO, MIIROM_MDI, MIIROM_MDC, MIIROM_MIIDIR) {}

void tlp_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

void tlp_model::reset() {
    ++resets;
    opmode = 0;
    status = 0;
    inten = 0;
    tx_at = rx_at = tx_base = rx_base = 0;
    reset_left = reset_reads;
}

uint32_t tlp_model::in(uint32_t off, int w) {
    if (admtek && off >= TLP_ADM_PAR0) {
        EXPECT_EQ(w, 4);
        if (off >= TLP_AL981_PHY && off < TLP_AL981_PHY + 4 * TLP_AL981_NPHYREG && (off & 3) == 0)
            return phys != nullptr ? static_cast<uint32_t>(phys->read(0, static_cast<int>((off - TLP_AL981_PHY) / 4))) : 0;
        return raw[off];
    }
    EXPECT_EQ(w, 4) << "register at " << off;
    EXPECT_EQ(off & ((1u << shift) - 1), 0u) << "unaligned register " << off;
    return read_csr(off >> shift);
}

uint32_t tlp_model::read_csr(uint32_t reg) {
    switch (reg) {
    case TLP_CSR_BUSMODE: {
        bool busy = reset_left != 0;
        if (reset_left > 0) --reset_left;
        return busmode | (busy ? uint32_t(BUSMODE_SWR) : 0u);
    }
    case TLP_CSR_STATUS: {
        uint32_t s = status;
        if (s & NORMAL_BITS) s |= STATUS_NIS;
        if (s & ABNORMAL_BITS) s |= STATUS_AIS;
        uint32_t ts = (opmode & OPMODE_ST) ? TX_SUSPENDED : tx_stuck ? stuck_tx_state : 0;
        uint32_t rs = (opmode & OPMODE_SR) ? RX_WAITING : rx_stuck ? stuck_rx_state : 0;
        return s | ts << 20 | rs << 17;
    }
    case TLP_CSR_OPMODE: return opmode;
    case TLP_CSR_INTEN: return inten;
    case TLP_CSR_MIIROM:
        switch (rom) {
        case addr_rom_21040:
            if (rom_never_ready || addr_rom.empty()) return MIIROM_DN | 0xff;
            return addr_rom[addr_rom_at++ % addr_rom.size()];
        case pnic_rom:
            if (rom_never_ready || !pnic_ready) return MIIROM_DN | 0xffff;
            return pnic_word;
        default: {
            mii_bb.bus = phys;
            uint32_t mdi = mii_bb.read() & MIIROM_MDI;
            bool cs = miirom & MIIROM_SR_CS;
            return (miirom & ~(MIIROM_SR_SDO | MIIROM_MDI)) | (cs && sdo ? uint32_t(MIIROM_SR_SDO) : 0u) | mdi;
        }
        }
    case TLP_CSR_GPP: return gpp_in ? gpp_in() : gpp_value;
    case TLP_CSR_SIAGEN: return siagen_in ? siagen_in() : csr[reg];
    case TLP_CSR_PNIC_MII: {
        bool busy = mii_busy_left != 0;
        if (mii_busy_left > 0) --mii_busy_left;
        return csr20 | (busy ? uint32_t(PNIC_MII_BUSY) : 0u);
    }
    case TLP_CSR_PNIC_NWAY: return (csr[reg] & ~PNIC_NWAY_LPAR_MASK) | nway_partner;
    default: return reg < 32 ? csr[reg] : 0;
    }
}

void tlp_model::out(uint32_t off, uint32_t v, int w) {
    if (admtek && off >= TLP_ADM_PAR0) {
        EXPECT_EQ(w, 4);
        writes.push_back({off, v});
        if (off >= TLP_AL981_PHY && off < TLP_AL981_PHY + 4 * TLP_AL981_NPHYREG && (off & 3) == 0) {
            if (phys != nullptr) phys->write(0, static_cast<int>((off - TLP_AL981_PHY) / 4), static_cast<int>(v & 0xffff));
            return;
        }
        raw[off] = v;
        return;
    }
    uint32_t par = TLP_CSR_WINB_PAR << shift;
    if (w == 1 && off >= par && off < par + 6) {
        winb_par[off - par] = static_cast<uint8_t>(v);
        return;
    }
    EXPECT_EQ(w, 4) << "register at " << off;
    EXPECT_EQ(off & ((1u << shift) - 1), 0u) << "unaligned register " << off;
    write_csr(off >> shift, v);
}

void tlp_model::write_csr(uint32_t reg, uint32_t v) {
    writes.push_back({reg, v});
    if (reg < 32) csr[reg] = v;
    switch (reg) {
    case TLP_CSR_BUSMODE:
        if (v & BUSMODE_SWR) reset();
        busmode = v & ~BUSMODE_SWR;
        break;
    case TLP_CSR_TXPOLL:
        ++polls;
        if (!hold_tx) transmit();
        break;
    case TLP_CSR_RXPOLL: ++rx_polls; break;
    case TLP_CSR_RXLIST:
        rx_at = v;
        if ((opmode & OPMODE_SR) == 0) rx_base = v;
        break;
    case TLP_CSR_TXLIST:
        tx_at = v;
        if ((opmode & OPMODE_ST) == 0) tx_base = v;
        break;
    case TLP_CSR_STATUS:
        if (!status_sticky) status &= ~v;
        break;
    case TLP_CSR_OPMODE: {
        uint32_t old = opmode;
        opmode = v;
        if ((old & OPMODE_ST) && !(v & OPMODE_ST) && !tx_stuck) status |= STATUS_TPS;
        if ((old & OPMODE_SR) && !(v & OPMODE_SR) && !rx_stuck) status |= STATUS_RPS;
        if (!(old & OPMODE_ST) && (v & OPMODE_ST) && !hold_tx) transmit();
        break;
    }
    case TLP_CSR_INTEN: inten = v; break;
    case TLP_CSR_MIIROM:
        if (rom == addr_rom_21040) addr_rom_at = 0;
        else if (rom == microwire) miirom_write(v);
        break;
    case TLP_CSR_PNIC_SROMCTL:
        if (rom == pnic_rom) {
            uint32_t a = v & 0xff;
            pnic_word = a < srom.size() ? srom[a] : 0xffff;
            pnic_ready = true;
        }
        break;
    case TLP_CSR_PNIC_MII: {
        int phy = static_cast<int>((v >> PNIC_MII_PHYSHIFT) & 0x1f), r = static_cast<int>((v >> PNIC_MII_REGSHIFT) & 0x1f);
        uint32_t op = v >> 28;
        if (op == (PNIC_MII_READ >> 28)) csr20 = phys != nullptr ? static_cast<uint32_t>(phys->read(phy, r)) & 0xffff : 0xffff;
        else if (op == (PNIC_MII_WRITE >> 28) && phys != nullptr) phys->write(phy, r, static_cast<int>(v & 0xffff));
        mii_busy_left = mii_busy_reads;
        break;
    }
    default: break;
    }
}

// The MicroWire part: start bit and read opcode (1 1 0), the address (the part drives data
// out low once it has all of it), then 16 data bits, most significant first.
void tlp_model::miirom_write(uint32_t v) {
    mii_bb.bus = phys;
    // The MII direction bit is set while the PHY drives: the bus model wants the host's.
    mii_bb.write((v & (MIIROM_MDC | MIIROM_MDO)) | ((v & MIIROM_MIIDIR) ? 0u : uint32_t(MIIROM_MIIDIR)));

    bool rising = !(miirom & MIIROM_SR_SCLK) && (v & MIIROM_SR_SCLK);
    miirom = v;
    if (!(v & MIIROM_SR_CS)) {
        rom_phase = rom_idle;
        sdo = true;
        return;
    }
    if (!rising) return;
    bool di = (v & MIIROM_SR_SDI) != 0;
    switch (rom_phase) {
    case rom_idle:
        if (!di) return;                   // waiting for the start bit
        rom_phase = rom_cmd;
        rom_shift = 1;
        rom_bits = 1;
        return;
    case rom_cmd:
        rom_shift = rom_shift << 1 | (di ? 1 : 0);
        if (++rom_bits == 3) {
            rom_phase = rom_shift == 0x6 ? rom_addr : rom_ignore;
            rom_word_addr = 0;
            rom_bits = 0;
            if (rom_phase == rom_addr && rom_width == 0) rom_phase = rom_ignore;
        }
        return;
    case rom_addr:
        rom_word_addr = rom_word_addr << 1 | (di ? 1 : 0);
        if (++rom_bits == rom_width) {
            sdo = false;                   // the dummy zero
            rom_phase = rom_data;
            rom_dbit = 15;
        }
        return;
    case rom_data: {
        uint16_t word = rom_word_addr < srom.size() ? srom[rom_word_addr] : 0xffff;
        sdo = rom_dbit >= 0 ? ((word >> rom_dbit) & 1) != 0 : true;
        --rom_dbit;
        return;
    }
    default: return;
    }
}

uint32_t tlp_model::next_desc(uint32_t at, uint32_t list_base, const tlp_desc* d) const {
    if (d->td_ctl & TDCTL_ER) return list_base;
    if (d->td_ctl & TDCTL_CH) return d->td_bufaddr2;
    return at + sizeof(tlp_desc);
}

int tlp_model::transmit() {
    int n = 0;
    for (int guard = 0; guard < 4096 && (opmode & OPMODE_ST); ++guard) {
        auto* d = dma_model::at<tlp_desc>(tx_at);
        if ((d->td_status & TDSTAT_OWN) == 0) {
            status |= STATUS_TU;
            break;
        }
        if (d->td_ctl & TDCTL_Tx_SET) {
            const uint8_t* p = dma_model::at(d->td_bufaddr1);
            uint32_t len = d->td_ctl & TDCTL_SIZE1;
            setups.push_back({std::vector<uint8_t>(p, p + len), d->td_ctl & (TDCTL_Tx_FT1 | TDCTL_Tx_FT0), d->td_ctl});
            d->td_status = 0;
            if (d->td_ctl & TDCTL_Tx_IC) status |= STATUS_TI;
            tx_at = next_desc(tx_at, tx_base, d);
            continue;
        }
        // A frame: the first segment here, the rest up to the last segment.
        EXPECT_TRUE(d->td_ctl & TDCTL_Tx_FS) << "a frame begins without its first segment";
        std::vector<tlp_desc*> descs;
        tx_frame f{{}, 0};
        uint32_t at = tx_at;
        bool whole = false;
        for (int k = 0; k < 64; ++k) {
            auto* s = dma_model::at<tlp_desc>(at);
            if ((s->td_status & TDSTAT_OWN) == 0) break;   // not handed over yet: wait
            const uint8_t* p = dma_model::at(s->td_bufaddr1);
            f.bytes.insert(f.bytes.end(), p, p + (s->td_ctl & TDCTL_SIZE1));
            descs.push_back(s);
            uint32_t next = next_desc(at, tx_base, s);
            if (s->td_ctl & TDCTL_Tx_LS) {
                whole = true;
                at = next;
                break;
            }
            at = next;
        }
        if (!whole) break;
        f.descs = static_cast<int>(descs.size());
        uint32_t st = 0;
        if (!tx_status.empty()) {
            st = tx_status.front();
            tx_status.pop_front();
        }
        for (tlp_desc* s : descs) s->td_status = 0;
        descs.back()->td_status = st;
        if (descs.back()->td_ctl & TDCTL_Tx_IC) status |= STATUS_TI;
        sent.push_back(std::move(f));
        tx_at = at;
        ++n;
    }
    return n;
}

bool tlp_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    if ((opmode & OPMODE_SR) == 0) return false;
    auto* d = dma_model::at<tlp_desc>(rx_at);
    if ((d->td_status & TDSTAT_OWN) == 0) {
        status |= STATUS_RU;
        return false;
    }
    std::vector<uint8_t> bytes = frame;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(0xf0 + i));   // the checksum
    size_t room = d->td_ctl & TDCTL_SIZE1;
    memcpy(dma_model::at(d->td_bufaddr1), bytes.data(), std::min(room, bytes.size()));
    uint32_t len = o.length >= 0 ? static_cast<uint32_t>(o.length) : static_cast<uint32_t>(bytes.size());
    d->td_status = ((len & 0x3fff) << 16) | (o.first_last ? TDSTAT_Rx_FS | TDSTAT_Rx_LS : TDSTAT_Rx_FS) | o.status;
    status |= STATUS_RI;
    rx_at = next_desc(rx_at, rx_base, d);
    return true;
}

std::vector<uint32_t> tlp_model::writes_to(uint32_t reg) const {
    std::vector<uint32_t> v;
    for (const reg_write& w : writes)
        if (w.reg == reg) v.push_back(w.value);
    return v;
}

// ---- ROM images.

uint16_t rom_crc16(const std::vector<uint8_t>& rom, size_t len) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < len; ++i) {
        crc ^= rom[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    return static_cast<uint16_t>(~crc & 0xffff);
}

std::vector<uint8_t> isv_rom(const uint8_t (&ea)[6], const std::vector<isv_controller>& chips, int version,
                             size_t leaf_at) {
    std::vector<uint8_t> rom(128, 0);
    rom[18] = static_cast<uint8_t>(version);
    rom[19] = static_cast<uint8_t>(chips.size());
    memcpy(&rom[20], ea, 6);
    size_t at = leaf_at != 0 ? leaf_at : 26 + 3 * chips.size();
    for (size_t i = 0; i < chips.size(); ++i) {
        rom[26 + 3 * i] = chips[i].devno;
        rom[27 + 3 * i] = static_cast<uint8_t>(at);
        rom[28 + 3 * i] = static_cast<uint8_t>(at >> 8);
        EXPECT_LE(at + chips[i].leaf.size(), 126u) << "leaves run into the CRC";
        for (size_t k = 0; k < chips[i].leaf.size() && at + k < 126; ++k) rom[at + k] = chips[i].leaf[k];
        at += chips[i].leaf.size();
    }
    uint16_t crc = rom_crc16(rom, 126);
    rom[126] = static_cast<uint8_t>(crc);
    rom[127] = static_cast<uint8_t>(crc >> 8);
    return rom;
}

std::vector<uint8_t> leaf(const std::vector<std::vector<uint8_t>>& blocks, int gpdir, uint16_t conn) {
    std::vector<uint8_t> l = {static_cast<uint8_t>(conn), static_cast<uint8_t>(conn >> 8)};
    if (gpdir >= 0) l.push_back(static_cast<uint8_t>(gpdir));
    l.push_back(static_cast<uint8_t>(blocks.size()));
    for (const auto& b : blocks) l.insert(l.end(), b.begin(), b.end());
    return l;
}

std::vector<uint8_t> ext_block(int type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(0x80 | (1 + data.size())), static_cast<uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint16_t> rom_words(const std::vector<uint8_t>& bytes, size_t words) {
    std::vector<uint16_t> w(words, 0xffff);
    for (size_t i = 0; i < words && 2 * i < bytes.size(); ++i)
        w[i] = static_cast<uint16_t>(bytes[2 * i] | (2 * i + 1 < bytes.size() ? bytes[2 * i + 1] << 8 : 0xff00));
    return w;
}

}  // namespace tlptest
