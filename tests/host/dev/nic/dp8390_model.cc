// The DP8390 register model of dp8390_model.h.
#include "tests/host/dev/nic/dp8390_model.h"

#include "tests/host/support/hosted.h"

namespace dp8390test {

// Models the chip as registers that act when written, with the page bits of cr choosing what in()
// and out() reach. A command write can start a remote DMA, whose bytes then pass through data_in()
// or data_out() into remote_step(), or record a frame as sent. receive() plays the network side,
// writing into the ring at curr, and complete_tx() ends a transmission. Results collect in isr
// until the driver clears them, while the logs and counters are left for the test to inspect.
uint8_t dp8390_model::in(uint32_t reg) {
    reg &= 0x0f;
    // The command register reads the same on all pages. The transmit bit is derived from
    // tx_pending because out() never stores it in cr.
    if (reg == ED_P0_CR) return static_cast<uint8_t>(cr | (tx_pending ? ED_CR_TXP : 0));
    switch (page()) {
    case 0:
        switch (reg) {
        case ED_P0_BNRY: return bnry;
        case ED_P0_TSR: return tsr;
        case ED_P0_NCR: return ncr;
        case ED_P0_ISR: return isr;
        case ED_P0_CRDA0: return static_cast<uint8_t>(rsar);
        case ED_P0_CRDA1: return static_cast<uint8_t>(rsar >> 8);
        case 0xa: return id0;
        case 0xb: return id1;
        case 0xc: return 0x01;
        case ED_P0_CNTR0:
        case ED_P0_CNTR1:
        case ED_P0_CNTR2: {
            // The tally counters clear as they are read.
            const uint8_t v = cntr[reg - ED_P0_CNTR0];
            cntr[reg - ED_P0_CNTR0] = 0;
            return v;
        }
        default: return 0;
        }
    case 1:
        if (reg >= ED_P1_PAR0 && reg < ED_P1_PAR0 + 6) return par[reg - ED_P1_PAR0];
        if (reg == ED_P1_CURR) return curr;
        return mar[reg - ED_P1_MAR0];
    case 2:
        switch (reg) {
        case 0x1: return pstart;
        case 0x2: return pstop;
        case 0x4: return tpsr;
        case 0xc: return rcr;
        case 0xd: return tcr;
        // The forced bit shows in this readback alone; remote_step() takes the transfer width from
        // dcr itself.
        case ED_P2_DCR: return static_cast<uint8_t>(dcr | (force_wts ? ED_DCR_WTS : 0));
        case 0xf: return imr;
        default: return 0xff;
        }
    default:
        if (!rtl) return 0xff;
        switch (reg) {
        case 0x1: return rtl_9346cr;
        case 0x3: return config0;
        case 0x5: return config2;
        case 0x6: return config3;
        default: return 0xff;
        }
    }
}

void dp8390_model::out(uint32_t reg, uint8_t v) {
    reg &= 0x0f;
    // A command write is logged under the page it selects, since cr still holds the old page here.
    writes.push_back({reg == ED_P0_CR ? (v >> 6) : page(), reg, v});
    if (reg == ED_P0_CR) {
        // Stop wins when both the stop and start bits are set.
        if (v & ED_CR_STP) {
            tx_pending = 0;                // a stop abandons the transmission
            if (!stop_silent) isr |= ED_ISR_RST;
        } else if (v & ED_CR_STA) {
            isr &= static_cast<uint8_t>(~ED_ISR_RST);
        }
        if (v & ED_CR_RD2) {
            remote_active_ = false;
        } else if (v & (ED_CR_RD0 | ED_CR_RD1)) {
            // The address must be loaded before this command, as the log entry below takes rsar
            // now.
            remote_active_ = true;
            remote_write_ = (v & ED_CR_RD1) != 0;
            rdc_suppressed_ = false;
            if (remote_write_) {
                // The size before the push is this write's number, so the first one is 0.
                rdc_suppressed_ = rdc_fails && rdc_fails(static_cast<int>(remote_writes.size()));
                remote_writes.push_back({rsar, {}});
            }
        }
        // cr is stored before started() is asked, so one write carrying both start and transmit
        // sends the frame. A transmit command to a stopped chip is ignored.
        cr = static_cast<uint8_t>(v & ~ED_CR_TXP);
        if ((v & ED_CR_TXP) && started()) {
            // The bytes are copied at the command: tpsr 0x40 with tbcr 60 takes 0x4000 to 0x403b,
            // and later changes to the buffer do not alter the record.
            sent.push_back({tpsr, read_mem(uint32_t(tpsr) << 8, tbcr)});
            ++tx_pending;
        }
        return;
    }
    switch (page()) {
    case 0:
        switch (reg) {
        case ED_P0_PSTART: pstart = v; break;
        case ED_P0_PSTOP: pstop = v; break;
        case ED_P0_BNRY: bnry = v; break;
        case ED_P0_TPSR: tpsr = v; break;
        case ED_P0_TBCR0: tbcr = static_cast<uint16_t>((tbcr & 0xff00) | v); break;
        case ED_P0_TBCR1: tbcr = static_cast<uint16_t>((tbcr & 0x00ff) | v << 8); break;
        // Writing a one clears that status bit and a zero leaves it: 0x41 with 0x01 written
        // becomes 0x40.
        case ED_P0_ISR: isr &= static_cast<uint8_t>(~v); break;
        case ED_P0_RSAR0: rsar = static_cast<uint16_t>((rsar & 0xff00) | v); break;
        case ED_P0_RSAR1: rsar = static_cast<uint16_t>((rsar & 0x00ff) | v << 8); break;
        case ED_P0_RBCR0: rbcr = static_cast<uint16_t>((rbcr & 0xff00) | v); break;
        case ED_P0_RBCR1: rbcr = static_cast<uint16_t>((rbcr & 0x00ff) | v << 8); break;
        case ED_P0_RCR: rcr = v; break;
        case ED_P0_TCR: tcr = v; break;
        case ED_P0_DCR: dcr = v; break;
        case ED_P0_IMR: imr = v; break;
        default: break;
        }
        break;
    case 1:
        if (reg >= ED_P1_PAR0 && reg < ED_P1_PAR0 + 6) par[reg - ED_P1_PAR0] = v;
        else if (reg == ED_P1_CURR) curr = v;
        else mar[reg - ED_P1_MAR0] = v;
        break;
    case 2: break;
    default:
        if (!rtl) break;
        if (reg == 0x1) {
            rtl_9346cr = v;
        } else if (reg == 0x5 || reg == 0x6) {
            if (rtl_9346cr != 0xc0) ++config_writes_refused;
            else (reg == 0x5 ? config2 : config3) = v;
        }
        break;
    }
}

// Moves one data port access byte by byte, low byte first. A wrong width is counted but still
// carried out. When the board does not answer in this mode, writes are lost and reads give 0xff,
// yet the address and count advance and completion is raised, so the driver has to look at the
// data to notice.
void dp8390_model::remote_step(uint32_t& v, int bytes, bool write) {
    const bool word = (dcr & ED_DCR_WTS) != 0;
    if ((bytes == 2) != word) ++width_errors;
    const bool ok = !remote_ok || remote_ok(word);
    uint32_t got = 0;
    // Taken before the loop, because the first byte may end the DMA. With 3 bytes in word mode,
    // the second access moves one byte and fills the other with ones without an overrun; a third
    // access counts two overruns.
    got_first_ = remote_active_ && rbcr > 0 && write == remote_write_;
    for (int i = 0; i < bytes; ++i) {
        // A word transfer that finds one byte left moves it and ends the DMA.
        if (i == 1 && word && !remote_active_ && rbcr == 0 && got_first_) {
            got |= 0xff00;
            break;
        }
        if (!remote_active_ || rbcr == 0 || write != remote_write_) {
            ++remote_overruns;
            got |= 0xffu << (8 * i);
            continue;
        }
        if (write) {
            const auto b = static_cast<uint8_t>(v >> (8 * i));
            if (ok && mem_write) mem_write(rsar, b);
            remote_writes.back().second.push_back(b);
        } else {
            got |= uint32_t(ok ? mem(rsar) : 0xff) << (8 * i);
        }
        ++rsar;
        // Completion comes with the last byte. A DMA started with a count of 0 therefore never
        // reports it.
        if (--rbcr == 0) {
            remote_active_ = false;
            if (!rdc_suppressed_) isr |= ED_ISR_RDC;
        }
    }
    if (!write) v = got;
}

uint32_t dp8390_model::data_in(int width) {
    uint32_t v = 0;
    remote_step(v, width, false);
    return v;
}

void dp8390_model::data_out(uint32_t v, int width) { remote_step(v, width, true); }

// Clearing the page bits also returns to page 0. Ring bounds, addresses, masks and the logs keep
// their values.
void dp8390_model::reset() {
    cr = ED_CR_RD2 | ED_CR_STP;
    isr = ED_ISR_RST;
    remote_active_ = false;
    tx_pending = 0;
}

bool dp8390_model::receive(const std::vector<uint8_t>& frame, uint8_t rsr) {
    if (!started() || (rcr & ED_RCR_MON)) return false;
    // The ring must be programmed with at least one page, since n is a divisor below.
    const int n = ring_end() - pstart;
    const uint32_t count = static_cast<uint32_t>(frame.size()) + 4;
    // Rounds header, frame and CRC up to whole pages: a 248-byte frame takes 1 page, a 249-byte
    // frame 2.
    const int pages = static_cast<int>((count + 4 + 255) / 256);
    // Adding n keeps the remainder from going negative. With bnry 0x4c, curr 0x4d and 52 pages, 51
    // are free; curr equal to bnry means full, not empty.
    const int avail = ((bnry - curr) % n + n) % n;
    if (pages > avail) {
        ++overwrites;
        isr |= ED_ISR_OVW;
        return false;
    }
    int next = curr + pages;
    // One subtraction is enough, because pages is at most avail and so less than n.
    if (next >= ring_end()) next -= n;
    const uint32_t start = uint32_t(curr) << 8;
    const uint8_t lo = static_cast<uint8_t>(count), hi = dup_high_byte ? lo : static_cast<uint8_t>(count >> 8);
    const uint8_t hdr[4] = {rsr, static_cast<uint8_t>(next), lo, hi};
    // The header starts a page and cannot cross the ring's end, so only the bytes after it need
    // the wrap in put(). mem_write must be set here.
    for (int i = 0; i < 4; ++i) mem_write(start + static_cast<uint32_t>(i), hdr[i]);
    uint32_t a = start + 4;
    auto put = [&](uint8_t b) {
        if (a >= uint32_t(ring_end()) << 8) a = uint32_t(pstart) << 8;
        mem_write(a++, b);
    };
    for (uint8_t b : frame) put(b);
    for (uint8_t b : {0xc1, 0xc2, 0xc3, 0xc4}) put(b);   // the CRC, never passed up
    curr = static_cast<uint8_t>(next);
    isr |= ED_ISR_PRX;
    return true;
}

void dp8390_model::put_header(uint8_t page_no, uint8_t rsr, uint8_t next, uint16_t count) {
    const uint32_t start = uint32_t(page_no) << 8;
    const uint8_t hdr[4] = {rsr, next, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    for (int i = 0; i < 4; ++i) mem_write(start + static_cast<uint32_t>(i), hdr[i]);
}

void dp8390_model::scribble(uint8_t rsr, uint8_t next, uint16_t count, uint8_t new_curr) {
    // The header goes to the old curr, so this must come before curr moves. Nothing checks the
    // values against the ring, which lets a test plant inconsistent ones.
    put_header(curr, rsr, next, count);
    curr = new_curr;
    isr |= ED_ISR_PRX;
}

void dp8390_model::complete_tx(uint8_t tsr_value, uint8_t collisions) {
    // A call with nothing pending leaves the count at 0 but still raises the status.
    if (tx_pending > 0) --tx_pending;
    tsr = tsr_value;
    ncr = collisions;
    isr |= (tsr_value & 0x01) ? ED_ISR_PTX : ED_ISR_TXE;
}

std::vector<uint8_t> dp8390_model::read_mem(uint32_t addr, size_t n) const {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = mem(addr + static_cast<uint32_t>(i));
    return b;
}

int dp8390_model::unread_pages() const {
    const int n = ring_end() - pstart;
    // With a ring from 0x4c to 0x80, bnry 0x7e and curr 0x4d give 2: pages 0x7f and 0x4c.
    return ((curr - bnry - 1) % n + n) % n;
}

std::vector<uint8_t> test_frame(int len, uint8_t seed) {
    std::vector<uint8_t> f(static_cast<size_t>(len));
    const uint8_t head[14] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    // The payload byte at offset i is seed + i modulo 256, so the first one, at offset 14, is seed
    // + 14. A length under 14 cuts the header short.
    for (int i = 0; i < len; ++i) f[static_cast<size_t>(i)] = i < 14 ? head[i] : static_cast<uint8_t>(seed + i);
    return f;
}

}  // namespace dp8390test
