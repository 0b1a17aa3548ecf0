// The Etherlink III card and ID-port models of ep_model.h.
#include "tests/host/dev/nic/ep_model.h"

#include "arch/i386/intr.h"

namespace eptest {

namespace {
// Each bit of the clock mask has to be set in cpl, so a level that blocks more than IPL_CLOCK
// passes too.
bool at_clock_level() { return (cpl & level_masks[IPL_CLOCK]) == level_masks[IPL_CLOCK]; }
uint32_t all_ones(int width) { return width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffff; }
}  // namespace

ep_card::ep_card(uint16_t b, bool c) : base(b), cork(c) {}

void ep_card::attach() {
    // Both handlers hold a pointer to this card, so it must stay at the same address while the
    // ports are claimed; the deleted copy operations help to keep that so.
    auto in = [this](uint16_t p, int w) { return this->in(p, w); };
    auto out = [this](uint16_t p, uint32_t v, int w) { this->out(p, v, w); };
    hosted::ports_attach(base, static_cast<uint16_t>(base + (cork ? 0x1f : 0x0f)), {in, out});
    if (cork) hosted::ports_attach(static_cast<uint16_t>(base + 0x200a), static_cast<uint16_t>(base + 0x200d), {in, out});
}

void ep_card::set_address(const uint8_t* ea) {
    for (int i = 0; i < 3; ++i) eeprom[i] = static_cast<uint16_t>(ea[2 * i] << 8 | ea[2 * i + 1]);
}

void ep_card::receive(const std::vector<uint8_t>& f, uint16_t status_bits) {
    // The length is cut to the byte-count field, then the caller's bits are added; f itself is
    // stored whole.
    receive_status(static_cast<uint16_t>((f.size() & RX_BYTES_MASK) | status_bits), f);
}

void ep_card::receive_status(uint16_t st, std::vector<uint8_t> bytes) {
    rx.push_back({st, std::move(bytes), 0});
    latch = true;
}

void ep_card::tx_done(uint8_t st) {
    tx_status.push_back(st);
    latch = true;
}

void ep_card::fail() {
    failure = true;
    latch = true;
}

// The word is built afresh at each call. Receive complete looks at the front frame alone, so an
// incomplete frame there hides finished ones behind it. The window number fills the top three
// bits: window 4 gives 0x8000.
uint16_t ep_card::status() const {
    uint16_t s = 0;
    if (latch) s |= EP_S_INTR_LATCH;
    if (failure) s |= EP_S_CARD_FAILURE;
    if (!tx_status.empty()) s |= EP_S_TX_COMPLETE;
    if (tx_avail) s |= EP_S_TX_AVAIL;
    if (!rx.empty() && !(rx.front().status & ERR_INCOMPLETE)) s |= EP_S_RX_COMPLETE;
    if (busy_left_ != 0) s |= EP_S_COMMAND_IN_PROGRESS;
    return static_cast<uint16_t>(s | window_ << 13);
}

uint32_t ep_card::in(uint16_t port, int width) {
    if (gone) return all_ones(width);
    const uint16_t off = static_cast<uint16_t>(port - base);
    if (cork && off == 0x200a) {
        // The busy state is sampled before the count drops, so a count of 2 answers busy, busy,
        // ready. A negative count is nonzero and is not decremented, which keeps it busy.
        const bool busy = ee_busy_left_ != 0;
        if (ee_busy_left_ > 0) --ee_busy_left_;
        return busy ? CORK_EEPROM_BUSY : 0;
    }
    if (cork && off == 0x200c) return ee_data_;
    if (off == EP_STATUS) {
        const uint16_t s = status();
        // Reading the port uses up one busy read, while a test that calls status() directly does
        // not.
        if (busy_left_ > 0) --busy_left_;
        return s;
    }
    return reg(off, width);
}

uint32_t ep_card::reg(uint16_t off, int width) {
    const uint16_t w1 = cork ? 0x10 : 0;
    switch (window_) {
    case 0:
        if (off == EP_W0_CONFIG_CTRL) return config_ctrl;
        if (off == EP_W0_ADDRESS_CFG) return address_cfg;
        if (!cork && off == EP_W0_EEPROM_COMMAND) {
            uint16_t v = eeprom_test_mode ? EEPROM_TST_MODE : 0;
            if (ee_busy_left_ != 0) v |= EEPROM_BUSY;
            if (ee_busy_left_ > 0) --ee_busy_left_;
            return v;
        }
        if (!cork && off == EP_W0_EEPROM_DATA) return ee_data_;
        break;
    case 1:
        if (off == EP_W1_RX_PIO_RD_1 + w1) return fifo_out(width);
        if (off == EP_W1_RX_STATUS + w1) {
            // With no frame queued the status reads as incomplete, so a driver loop that tests
            // this bit sees nothing to take.
            if (rx.empty()) return ERR_INCOMPLETE;
            return rx.front().status;
        }
        if (off == EP_W1_TX_STATUS + w1) return tx_status.empty() ? 0 : tx_status.back();
        if (off == EP_W1_FREE_TX + w1) return free_tx;
        break;
    case 2:
        if (off < 6) return station[off];
        if (off < 12) return station_mask[off - 6];
        break;
    case 3:
        if (off == EP_W3_INTERNAL_CONFIG) return internal_lo;
        if (off == EP_W3_INTERNAL_CONFIG_HI) return internal_hi;
        if (off == EP_W3_MAC_CONTROL) return mac_control;
        if (off == EP_W3_RESET_OPTIONS) return reset_options;
        break;
    case 4:
        if (off == EP_W4_FIFO_DIAG) return fifo_diag;
        if (off == EP_W4_CTRLR_STATUS) return mgmt.read();
        if (off == EP_W4_MEDIA_TYPE) return media_type | (link ? MEDIA_LED : 0);
        break;
    case 5:
        if (off == EP_W5_TX_AVAIL_THRESH) {
            if (readback_fixed >= 0) return static_cast<uint32_t>(readback_fixed);
            // With a shift of 2 and a full mask, an argument of 0x100 reads back as 0x400.
            return static_cast<uint32_t>(avail_arg << readback_shift) & readback_mask;
        }
        break;
    default: break;
    }
    // A register that is not modelled in the selected window fails the test, which also catches an
    // access made with the wrong window selected.
    ADD_FAILURE() << "read of window " << window_ << " offset 0x" << std::hex << off;
    return 0;
}

void ep_card::out(uint16_t port, uint32_t v, int width) {
    const uint16_t off = static_cast<uint16_t>(port - base);
    if (cork && off == 0x200a) {
        // The word is fetched at once from the low six address bits; the busy count affects what
        // the command register reports and does not hold back the data.
        ee_data_ = eeprom[v & 0x3f];
        ee_busy_left_ = eeprom_busy_reads;
        return;
    }
    // Commands are handled before the test for a gone card, so they are still logged and carried
    // out, while other register writes are dropped.
    if (off == EP_COMMAND) {
        EXPECT_EQ(width, 2) << "command written as " << width << " bytes";
        command(static_cast<uint16_t>(v));
        return;
    }
    if (gone) return;
    reg_write(off, v, width);
}

void ep_card::reg_write(uint16_t off, uint32_t v, int width) {
    const uint16_t w1 = cork ? 0x10 : 0;
    switch (window_) {
    case 0:
        if (off == EP_W0_CONFIG_CTRL) {
            // The write is logged but config_ctrl keeps its value, so the media bits set by the
            // test survive whatever the driver writes.
            config_ctrl_writes.push_back(static_cast<uint16_t>(v));
            return;
        }
        if (off == EP_W0_ADDRESS_CFG) {
            address_cfg = static_cast<uint16_t>(v);
            address_cfg_writes.push_back(address_cfg);
            return;
        }
        if (!cork && off == EP_W0_EEPROM_COMMAND) {
            EXPECT_EQ(v & 0xffc0, EEPROM_CMD_RD) << "EEPROM command 0x" << std::hex << v;
            ee_data_ = eeprom[v & 0x3f];
            ee_busy_left_ = eeprom_busy_reads;
            return;
        }
        break;
    case 1:
        if (off == EP_W1_TX_PIO_WR_1 + w1) {
            fifo_in(v, width);
            return;
        }
        if (off == EP_W1_TX_STATUS + w1) {
            // The value written does not matter: each write pops one entry, and the read above
            // shows the next one. On an empty stack it does nothing.
            if (!tx_status.empty()) tx_status.pop_back();
            return;
        }
        break;
    case 2:
        if (off < 6) {
            // One byte is stored per write whatever the width, so the address has to be written a
            // byte at a time.
            station[off] = static_cast<uint8_t>(v);
            return;
        }
        if (off < 12) {
            station_mask[off - 6] = static_cast<uint8_t>(v);
            return;
        }
        break;
    case 3:
        if (off == EP_W3_INTERNAL_CONFIG) {
            internal_lo = static_cast<uint16_t>(v);
            return;
        }
        if (off == EP_W3_INTERNAL_CONFIG_HI) {
            internal_hi = static_cast<uint16_t>(v);
            return;
        }
        if (off == EP_W3_MAC_CONTROL) {
            mac_control = static_cast<uint16_t>(v);
            return;
        }
        break;
    case 4:
        if (off == EP_W4_CTRLR_STATUS) {
            mgmt.write(v);
            return;
        }
        if (off == EP_W4_MEDIA_TYPE) {
            media_type = static_cast<uint16_t>(v);
            media_writes.push_back(media_type);
            return;
        }
        break;
    default: break;
    }
    ADD_FAILURE() << "write of window " << window_ << " offset 0x" << std::hex << off << " width " << width;
}

void ep_card::command(uint16_t cmd) {
    commands.push_back(cmd);
    const uint16_t arg = cmd & EP_CMD_ARG_MASK;
    // The top five bits select the command and the argument mask takes the operand. The word has
    // been logged by now, so even an unknown command shows up in commands.
    switch (cmd & 0xf800) {
    // A global reset is counted and may start a busy period, but the window, queues and registers
    // keep their values.
    case GLOBAL_RESET:
        ++global_resets;
        busy_left_ = busy_reads;
        break;
    case WINDOW_SELECT: window_ = arg & 7; break;
    case RX_DISABLE: rx_enabled = false; break;
    case RX_ENABLE: rx_enabled = true; break;
    case RX_RESET:
        ++rx_resets;
        rx.clear();
        busy_left_ = busy_reads;
        break;
    case RX_DISCARD_TOP_PACK:
        ++discards;
        // Dropping the front frame also drops its read position, so the next frame starts at its
        // first byte. A discard with an empty queue is counted and otherwise harmless.
        if (!rx.empty()) rx.pop_front();
        busy_left_ = busy_reads;
        break;
    case TX_ENABLE: tx_enabled = true; break;
    case TX_DISABLE: tx_enabled = false; break;
    case TX_RESET:
        ++tx_resets;
        // A partly written frame is thrown away with the status stack; otherwise its leftover
        // bytes would be parsed as the preamble of the next frame.
        txbuf.clear();
        tx_status.clear();
        busy_left_ = busy_reads;
        break;
    // Acknowledging clears latched causes only. Receive and transmit complete stay in the status
    // word until their queues are emptied.
    case ACK_INTR:
        if (arg & EP_S_INTR_LATCH) latch = false;
        if (arg & EP_S_CARD_FAILURE) failure = false;
        if (arg & EP_S_TX_AVAIL) tx_avail = false;
        break;
    case SET_INTR_MASK: intr_mask = arg; break;
    case SET_RD_0_MASK: rd0_mask = arg; break;
    case SET_RX_FILTER: filter = arg; break;
    case SET_TX_AVAIL_THRESH:
        avail_arg = arg;
        // The comparison uses the shifted argument: with a shift of 2, 100 asks for 400 free
        // bytes, and the default 2044 satisfies it at once. It is made when the command is
        // written, so raising free_tx later does not set the bit by itself.
        if (arg != TX_AVAIL_THRESH_OFF && free_tx >= (arg << readback_shift)) {
            tx_avail = true;
            latch = true;
        }
        break;
    case SET_TX_START_THRESH: start_arg = arg; break;
    case START_TRANSCEIVER:
    case STOP_TRANSCEIVER: break;
    default: ADD_FAILURE() << "command 0x" << std::hex << cmd;
    }
}

void ep_card::fifo_in(uint32_t v, int width) {
    ++fifo_writes[width];
    if (!at_clock_level()) ++fifo_unguarded;
    // Bytes enter lowest first, so accesses of different widths build the same stream.
    for (int i = 0; i < width; ++i) txbuf.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (txbuf.size() < 4) return;
    const int len = txbuf[0] | txbuf[1] << 8;
    // The data is padded to a multiple of four after the four preamble bytes. A length of 61 gives
    // 4 + 64 = 68 bytes in all, of which the last 3 are padding.
    const size_t whole = 4 + ((static_cast<size_t>(len) + 3) & ~size_t(3));
    if (txbuf.size() < whole) return;
    sent_frame f{len, static_cast<uint16_t>(txbuf[2] | txbuf[3] << 8),
                 std::vector<uint8_t>(txbuf.begin() + 4, txbuf.begin() + 4 + len),
                 std::vector<uint8_t>(txbuf.begin() + 4 + len, txbuf.begin() + static_cast<long>(whole))};
    sent.push_back(std::move(f));
    // Bytes beyond this frame stay as the start of the next one; one access completes at most one
    // frame.
    txbuf.erase(txbuf.begin(), txbuf.begin() + static_cast<long>(whole));
}

uint32_t ep_card::fifo_out(int width) {
    ++fifo_reads[width];
    if (!at_clock_level()) ++fifo_unguarded;
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        uint8_t b = 0;
        // Reading stops at the end of the front frame and does not run into the next. For a 5-byte
        // frame read as two 4-byte words, the second word holds one real byte and three zeros, and
        // overreads grows by 3.
        if (!rx.empty() && rx.front().pos < rx.front().bytes.size()) b = rx.front().bytes[rx.front().pos++];
        else ++overreads;
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

// ---- The ID port.

elink_isa_card elink_3c509(int iobase, int irq, uint16_t product) {
    elink_isa_card c;
    c.words[EEPROM_MFG_ID] = MFG_ID;
    // The cast keeps the low 16 bits, so 0x5090 is stored as 0x9050.
    c.words[EEPROM_PROD_ID] = static_cast<uint16_t>(product << 8 | product >> 8);
    // Base 0x300 gives code 0x10. Readers of this word keep five bits, so bases run from 0x200 to
    // 0x3f0 in steps of 0x10.
    c.words[EEPROM_ADDR_CFG] = static_cast<uint16_t>((iobase - 0x200) / 0x10);
    // The IRQ sits in the top four bits: IRQ 10 gives 0xaf00.
    c.words[EEPROM_RESOURCE_CFG] = static_cast<uint16_t>(irq << 12 | 0x0f00);
    return c;
}

void elink_id_port::attach() {
    hosted::ports_attach(ELINK_ID_PORT, ELINK_ID_PORT,
                         {[this](uint16_t, int width) {
                              EXPECT_EQ(width, read_width) << "ID port read as " << width << " bytes";
                              return in();
                          },
                          [this](uint16_t, uint32_t v, int width) {
                              EXPECT_EQ(width, 1);
                              out(static_cast<uint8_t>(v));
                          }});
}

void elink_id_port::out(uint8_t v) {
    // The ID sequence, byte by byte: any other byte starts it over. A byte inside a
    // sequence is nothing else; its first byte (0xff) is also the activation command.
    const int before = seq_pos_;
    if (v == seq_next_) {
        ++seq_pos_;
        // The next expected byte is the current one shifted left, with poly mixed in when the bit
        // shifted out was set; the cast drops that ninth bit.
        seq_next_ = static_cast<uint8_t>((seq_next_ << 1) ^ ((seq_next_ & 0x80) ? poly : 0));
        if (seq_pos_ == 255) {
            for (auto& c : cards) {
                c.id_state = true;
                // Tagged and active cards enter the ID state but do not contend, so each new
                // sequence finds the cards not yet dealt with.
                c.contending = c.tag == 0 && !c.active;
            }
            seq_pos_ = 0;
            seq_next_ = 0xff;
        }
    } else {
        // A wrong byte that is 0xff counts as the first byte of a new sequence, so the driver can
        // restart without a filler byte.
        seq_pos_ = v == 0xff ? 1 : 0;
        seq_next_ = v == 0xff ? static_cast<uint8_t>((0xff << 1) ^ poly) : 0xff;
    }
    // A byte that advanced a sequence already begun must not also act as a command. The 255th byte
    // wraps the position from 254 to 0, hence the second test. A byte that broke the sequence goes
    // on to the command checks.
    if (before > 0 && (seq_pos_ == before + 1 || (before == 254 && seq_pos_ == 0))) return;
    if (v == ELINK_RESET) {
        ++global_resets;
        for (auto& c : cards) {
            c.tag = 0;
            c.id_state = c.contending = c.active = false;
        }
        return;
    }
    // Tags and activation survive this command, unlike the reset above.
    if (v == ELINK_RESET_IDLE) {
        // Back to waiting for the ID sequence.
        for (auto& c : cards) c.id_state = c.contending = false;
        return;
    }
    if ((v & 0xe0) == ELINK_ID_READ_EEPROM) {
        for (size_t i = 0; i < cards.size(); ++i)
            if (cards[i].id_state) shift_[i] = cards[i].words[v & 0x1f];
        bits_left_ = 16;
        return;
    }
    if (v == ELINK_ID_SET_TAG0) {
        for (auto& c : cards)
            if (c.id_state) {
                c.tag = 0;
                // Cards tagged earlier join the contention again unless they are already active.
                c.contending = !c.active;
            }
        return;
    }
    if (v == ELINK_ID_SET_TAG) {
        for (auto& c : cards)
            if (c.contending) {
                // The card goes on contending after it is tagged, so it can still be read or
                // activated until the next ID sequence leaves it out.
                c.tag = 1;
            }
        return;
    }
    if (v == ELINK_ID_ACTIVATE) {
        for (size_t i = 0; i < cards.size(); ++i) {
            elink_isa_card& c = cards[i];
            // Every card still contending is activated, so the driver must first read enough
            // EEPROM words for contention to leave one.
            if (!c.contending) continue;
            c.active = true;
            c.contending = false;
            c.id_state = false;
            ++c.activations;
            if (on_activate) on_activate(static_cast<int>(i), 0x200 + 0x10 * (c.words[EEPROM_ADDR_CFG] & 0x1f));
        }
        return;
    }
}

uint32_t elink_id_port::in() {
    bool any = false, line = true;
    for (size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i].contending || bits_left_ == 0) continue;
        any = true;
        // The line reads 1 only if all contending cards drive 1, and bits go out highest first.
        line = line && ((shift_[i] >> (bits_left_ - 1)) & 1);
    }
    if (!any) {
        // The bit count still runs down when no card answers, so the reads of an empty port stay
        // in step with those of an answered one.
        if (bits_left_ > 0) --bits_left_;
        return 0xffff;
    }
    for (size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i].contending) continue;
        const bool mine = (shift_[i] >> (bits_left_ - 1)) & 1;
        // With words 0xa000 and 0x9000 the first two reads agree; on the third the line is 0, and
        // the card with 0xa000 drops out because it drove 1. The lower word wins.
        if (mine && !line) cards[i].contending = false;
    }
    --bits_left_;
    // The data bit is bit 0; the upper byte reads as ones.
    return line ? 0xff01 : 0xff00;
}

}  // namespace eptest
