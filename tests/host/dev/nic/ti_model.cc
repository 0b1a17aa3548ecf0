// The Tigon board model of ti_model.h.
#include "tests/host/dev/nic/ti_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace titest {

using nictest::dma_model;

// Acts as both the Tigon's registers and the firmware running on it. Driver accesses come in
// through the port handlers to in() and out(), where offsets from TI_WINDOW up go to board memory
// and the rest to the register map. Releasing the processor on a loaded image queues the
// firmware's first event, and a write of the command producer runs the new commands at once. Tests
// drive receive(), transmit() and event(), which find the host rings through the shared block, so
// the driver must have written its address by then.
ti_model::ti_model() = default;
ti_model::~ti_model() = default;

void ti_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) {
                              EXPECT_EQ(w, 4);
                              return in(static_cast<uint32_t>(p - base));
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 4);
                              out(static_cast<uint32_t>(p - base), v);
                          }});
}

uint32_t ti_model::mem32(uint32_t addr) const {
    uint32_t v;
    memcpy(&v, &mem[addr], 4);
    return v;
}

// The register holds the address of ti_info inside the block, so its offset is taken off to reach
// the start.
ti_shared_block* ti_model::shared() const {
    uint32_t info = regs.count(TI_GCR_GENINFO_LO) ? regs.at(TI_GCR_GENINFO_LO) : 0;
    return dma_model::at<ti_shared_block>(info - static_cast<uint32_t>(offsetof(ti_shared_block, ti_info)));
}

uint32_t ti_model::in(uint32_t off) {
    if (off >= TI_WINDOW) return mem32(window_start + (off - TI_WINDOW));
    switch (off) {
    // The top four bits carry the chip revision, 4 for generation 1 and 6 otherwise, whatever the
    // driver wrote there.
    case TI_MISC_HOST_CTL: return (regs[off] & 0x0fffffff) | uint32_t(generation == 1 ? 4 : 6) << 28;
    case TI_CPU_STATE: return regs[off] | (rom_failed ? TI_CPUSTATE_ROMFAIL : 0u);
    case TI_PCI_STATE:
        return (regs[off] & ~TI_PCISTATE_32BIT_BUS) |
               (reports_32bit || (regs[off] & TI_PCISTATE_32BIT_BUS) ? TI_PCISTATE_32BIT_BUS : 0u);
    case TI_MISC_LOCAL_CTL: return (mlc & ~TI_MLC_EE_DIN) | (din ? TI_MLC_EE_DIN : 0u);
    default: return regs[off];
    }
}

void ti_model::out(uint32_t off, uint32_t v) {
    if (off >= TI_WINDOW) {                // board memory: not logged (clearing it is 254K writes)
        uint8_t* p = &mem[window_start + (off - TI_WINDOW)];
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
        return;
    }
    writes.emplace_back(off, v);
    switch (off) {
    case TI_WINBASE:
        window_bases.push_back(v);
        // Wraps the base to the memory size and rounds it down to a window: 0x12345 shows board
        // memory from 0x12000. window_bases keeps the value as written.
        window_start = v & (TI_MEM_MAX - 1) & ~(TI_WINLEN - 1);
        break;
    case TI_MISC_LOCAL_CTL: mlc_write(v); return;
    case TI_GCR_PAR0:
        if (slot_is_32bit) regs[TI_GCR_PAR1] = v;   // the two words alias in a 32-bit slot
        break;
    case TI_CPU_STATE: {
        // Taken before the store, since the firmware starts on the change from halted to running
        // and not on a repeated write.
        bool was_halted = regs[off] & TI_CPUSTATE_HALT;
        regs[off] = v;
        if (v & TI_CPUSTATE_HALT) running = false;
        // Started on a loaded image: the firmware comes up and says so.
        if (was_halted && !(v & TI_CPUSTATE_HALT) && regs[TI_CPU_PROGRAM_COUNTER] == TI_FIRMWARE_START &&
            mem32(TI_FIRMWARE_START) != 0) {
            running = true;
            // Every firmware index returns to 0 on a start, and this must precede the event, which
            // uses ev_prod.
            cmd_cons = 0;
            std_cons = mini_cons = jumbo_cons = 0;
            ret_prod = ev_prod = tx_cons = 0;
            event(TI_EV_FIRMWARE_UP, 0);
        }
        return;
    }
    case TI_MB_CMDPROD_IDX:
        regs[off] = v;
        // While the processor is halted the producer is stored but no command is taken.
        if (running) firmware_commands(v);
        return;
    default: break;
    }
    regs[off] = v;
}

void ti_model::firmware_commands(uint32_t prod) {
    // Indexes wrap at 64 entries, and the guard ends the loop if a multicast command's arguments
    // carry cmd_cons past the producer.
    for (int guard = 0; guard < 64 && cmd_cons != prod % 64; ++guard) {
        uint32_t w = regs[TI_GCR_CMDRING + 4 * cmd_cons];
        commands.push_back(w);
        cmd_cons = (cmd_cons + 1) % 64;
        uint32_t cmd = w >> 24;
        // These commands take three ring words: one at index 63 has its arguments at 0 and 1, and
        // the next command is read from 2.
        if (cmd == TI_CMD_EXT_ADD_MCAST || cmd == TI_CMD_EXT_DEL_MCAST)
            for (int i = 0; i < 2; ++i) {
                commands.push_back(regs[TI_GCR_CMDRING + 4 * cmd_cons]);
                cmd_cons = (cmd_cons + 1) % 64;
            }
        // Copied to the mailbox register, so receive() finds the producer in one place whichever
        // way the driver posted it.
        if (cmd == TI_CMD_SET_RX_PROD_IDX) regs[TI_MB_STDRXPROD_IDX] = w & 0xfff;
        if (cmd == TI_CMD_SET_RX_JUMBO_PROD_IDX) regs[TI_MB_JUMBORXPROD_IDX] = w & 0xfff;
    }
}

// Decodes the two-wire bus by comparing the previous pin levels with the new ones. Data changing
// while the clock stays high is a start or stop; data bits count on the rising clock edge.
void ti_model::mlc_write(uint32_t v) {
    uint32_t old = mlc;
    mlc = v;
    bool clk_rise = !(old & TI_MLC_EE_CLK) && (v & TI_MLC_EE_CLK);
    bool clk_high = (old & TI_MLC_EE_CLK) && (v & TI_MLC_EE_CLK);
    bool driven = (old & TI_MLC_EE_TXEN) && (v & TI_MLC_EE_TXEN);
    if (driven && clk_high) {
        if ((old & TI_MLC_EE_DOUT) && !(v & TI_MLC_EE_DOUT)) {   // start
            // ee_addr is left alone, because a read sends the address first and then a second
            // start with the read control byte.
            ee_state = 1;
            ee_bits = 0;
            ee_shift = 0;
            ee_bytes = 0;
            ee_read = false;
            din = true;
        } else if (!(old & TI_MLC_EE_DOUT) && (v & TI_MLC_EE_DOUT)) {   // stop
            ee_state = 0;
            din = true;
        }
    }
    if (!clk_rise) return;
    if (ee_state == 1) {
        if (v & TI_MLC_EE_TXEN) {
            din = true;
            ee_shift = ee_shift << 1 | ((v & TI_MLC_EE_DOUT) ? 1 : 0);
            // With the driver's output off after eight bits, this clock edge is the acknowledge:
            // din low accepts the byte, high refuses it.
            ++ee_bits;
        } else if (ee_bits == 8) {                     // the acknowledge clock
            uint8_t byte = static_cast<uint8_t>(ee_shift);
            bool nack = false;
            if (ee_bytes == 0) {
                // The first byte selects the direction, 0xa1 to read and 0xa0 to write an address;
                // other values are refused. Two address bytes follow 0xa0, high first, so 0x00 and
                // 0x8e select 0x008e.
                if (byte == 0xa1) ee_read = true;
                else nack = byte != 0xa0;
            } else if (ee_bytes == 1) {
                ee_addr = byte << 8;
            } else if (ee_bytes == 2) {
                ee_addr |= byte;
                nack = ee_addr >= nack_from;
            }
            ++ee_bytes;
            ee_bits = 0;
            ee_shift = 0;
            din = nack;
            if (nack) {
                ee_state = 0;
            } else if (ee_read) {
                ee_state = 2;
                ee_out = ee_addr < static_cast<int>(eeprom.size()) ? eeprom[ee_addr] : 0xff;
            }
        }
    } else if (ee_state == 2) {
        // Bits go out highest first: at ee_bits 0 the shift is 7. Further clocks leave din as it
        // was, and the address does not advance, so each byte read needs its own start.
        if (ee_bits < 8) din = (ee_out >> (7 - ee_bits)) & 1;
        ++ee_bits;
    }
}

void ti_model::event(uint32_t ev, uint32_t code) {
    ti_info_block* info = &shared()->ti_info;
    auto* ring = dma_model::at<ti_event>(info->ti_ev_rcb.ti_addr_lo);
    // The entry is in place before the producer index that announces it.
    ring[ev_prod] = {TI_MAKE_EVENT(ev, code), 0};
    ev_prod = (ev_prod + 1) % TI_EVENT_RING_CNT;
    *dma_model::at<uint32_t>(info->ti_ev_prodidx_ptr.lo) = ev_prod;
}

void ti_model::put_return(const ti_rx_bd& bd, int prod) {
    ti_info_block* info = &shared()->ti_info;
    auto* ring = dma_model::at<ti_rx_bd>(info->ti_return_rcb.ti_addr_lo);
    ring[ret_prod % TI_RETURN_RING_CNT] = bd;
    // ret_prod advances even when prod is given; prod replaces just the index the driver sees, so
    // the next entry still lands in sequence.
    ret_prod = (ret_prod + 1) % TI_RETURN_RING_CNT;
    *dma_model::at<uint32_t>(info->ti_return_prodidx_ptr.lo) = prod >= 0 ? static_cast<uint32_t>(prod) : ret_prod;
}

bool ti_model::receive(const std::vector<uint8_t>& frame, int ring, const rx_options& o) {
    ti_info_block* info = &shared()->ti_info;
    const ti_ring_control_block& rcb = ring == 0 ? info->ti_std_rx_rcb : ring == 1 ? info->ti_mini_rx_rcb
                                                                                    : info->ti_jumbo_rx_rcb;
    uint32_t cnt = ring == 0 ? TI_STD_RX_RING_CNT : ring == 1 ? TI_MINI_RX_RING_CNT : TI_JUMBO_RX_RING_CNT;
    uint32_t prodreg = ring == 0 ? TI_MB_STDRXPROD_IDX : ring == 1 ? TI_MB_MINIRXPROD_IDX : TI_MB_JUMBORXPROD_IDX;
    uint32_t& cons = ring == 0 ? std_cons : ring == 1 ? mini_cons : jumbo_cons;
    // The producer register names the last posted buffer, so the ring is empty when the consumer
    // is one past it: with producer 4, consumer 4 still has a buffer and 5 has none.
    if (cons == (regs[prodreg] + 1) % cnt) return false;   // nothing posted
    ti_rx_bd bd = dma_model::at<ti_rx_bd>(rcb.ti_addr_lo)[cons];
    cons = (cons + 1) % cnt;
    size_t n = std::min<size_t>(bd.ti_len, frame.size());
    memcpy(dma_model::at(bd.ti_addr_lo), frame.data(), n);
    // Starting from the posted descriptor keeps its index, by which the driver can tell which
    // buffer came back.
    ti_rx_bd r = bd;
    r.ti_len = static_cast<uint16_t>(o.lie_len >= 0 ? o.lie_len : static_cast<int>(n));
    if (o.lie_idx >= 0) r.ti_idx = static_cast<uint16_t>(o.lie_idx);
    // Of the posted flags just the ring bits survive; the others come from the test's options.
    r.ti_flags = static_cast<uint16_t>((bd.ti_flags & (TI_BDFLAG_JUMBO_RING | TI_BDFLAG_MINI_RING)) | o.flags);
    r.ti_ip_cksum = o.ip_cksum;
    r.ti_tcp_udp_cksum = o.tcp_udp_cksum;
    r.ti_vlan_tag = o.vlan_tag;
    put_return(r);
    return true;
}

int ti_model::transmit(int report) {
    ti_info_block* info = &shared()->ti_info;
    uint32_t prod = regs[TI_MB_SENDPROD_IDX] % TI_TX_RING_CNT;
    int frames = 0;
    tx_frame f{};
    while (tx_cons != prod) {
        ti_tx_bd bd;
        // A Tigon 1 keeps its send ring in board memory, where the driver writes it through the
        // window; a Tigon 2 reads it from host memory.
        if (generation == 1) memcpy(&bd, &mem[TI_TX_RING_BASE + sizeof(ti_tx_bd) * tx_cons], sizeof bd);
        else bd = dma_model::at<ti_tx_bd>(info->ti_tx_rcb.ti_addr_lo)[tx_cons];
        const uint8_t* p = dma_model::at(bd.ti_addr_lo);
        f.bytes.insert(f.bytes.end(), p, p + bd.ti_len);
        f.flags.push_back(bd.ti_flags);
        f.vlan_tag = bd.ti_vlan_tag;
        tx_cons = (tx_cons + 1) % TI_TX_RING_CNT;
        // Fragments gather in f until a descriptor with the end flag. Fragments left without one
        // at the producer are consumed but not recorded as sent.
        if (bd.ti_flags & TI_BDFLAG_END) {
            sent.push_back(std::move(f));
            f = {};
            ++frames;
        }
    }
    *dma_model::at<uint32_t>(info->ti_tx_considx_ptr.lo) = report >= 0 ? static_cast<uint32_t>(report) : tx_cons;
    // Counts completed frames, not descriptors. A given report changes just the consumer word the
    // driver reads, and tx_cons keeps the true position for the next call.
    return frames;
}

}  // namespace titest
