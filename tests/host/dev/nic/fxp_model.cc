// The i8255x register model of fxp_model.h.
#include "tests/host/dev/nic/fxp_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace fxptest {

using nictest::dma_model;

// Answers the driver at register level: port accesses reach in() and out() by offset, and a
// command byte written there starts the command or receive unit on structures found through
// dma_model addresses. run_cu() walks a chain of command blocks and records what they carried, but
// parks at a transmit block until transmit() walks on from it. receive() plays the wire, filling
// the area at ru_next. Both raise bits in statack that stay set until the driver writes them back.
// eeprom_write() follows the serial clock edge by edge and leaves the output bit for in() to
// report.
fxp_model::fxp_model() = default;

void fxp_model::attach() {
    // The end port is inclusive: 0x6000 + 0x20 - 1 = 0x601f. The handlers keep this, so the model
    // must not move while the range is claimed.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint32_t fxp_model::in(uint32_t off, int w) {
    switch (off) {
    case FXP_CSR_SCB_RUSCUS:
        EXPECT_EQ(w, 1);
        if (cu_busy_forever) return FXP_SCB_CUS_ACTIVE;
        // A held transmit block reads as 0, like an idle unit, so a driver polling here does not
        // take it for a busy one.
        return cu_state == cu_suspend ? 0x40 : 0;
    case FXP_CSR_SCB_STATACK: EXPECT_EQ(w, 1); return statack;
    case FXP_CSR_SCB_COMMAND: EXPECT_EQ(w, 1); return command;
    case FXP_CSR_EEPROMCONTROL: {
        EXPECT_EQ(w, 2);
        bool d = true;                     // pulled up
        if (eeprom_absent) d = true;
        else if (do_low) d = false;
        else if (out_bit >= 0 && out_bit <= 15) d = (out_word >> out_bit) & 1;
        return uint32_t(cs ? FXP_EEPROM_EECS : 0) | (d ? FXP_EEPROM_EEDO : 0);
    }
    case FXP_CSR_MDICONTROL: EXPECT_EQ(w, 4); return mdi;
    default: return 0;
    }
}

void fxp_model::out(uint32_t off, uint32_t v, int w) {
    switch (off) {
    // Write one to clear: with 0x60 pending, writing 0x40 leaves 0x20.
    case FXP_CSR_SCB_STATACK: EXPECT_EQ(w, 1); statack = static_cast<uint8_t>(statack & ~v); return;
    case FXP_CSR_SCB_GENERAL: EXPECT_EQ(w, 4); general = v; return;
    case FXP_CSR_PORT:
        EXPECT_EQ(w, 4);
        // The value written does not matter. Both units lose their place, while statack and the
        // recorded commands survive the reset.
        ++port_resets;
        cu_state = cu_idle;
        ru_next = 0;
        return;
    case FXP_CSR_EEPROMCONTROL: EXPECT_EQ(w, 2); eeprom_write(static_cast<uint16_t>(v)); return;
    case FXP_CSR_MDICONTROL: {
        EXPECT_EQ(w, 4);
        int phy = static_cast<int>((v >> FXP_MDI_PHY_SHIFT) & 0x1f), reg = static_cast<int>((v >> FXP_MDI_REG_SHIFT) & 0x1f);
        uint32_t data = v & 0xffff;
        if (v & FXP_MDI_READ) data = phys ? static_cast<uint32_t>(phys->read(phy, reg)) & 0xffff : 0xffff;
        else if ((v & FXP_MDI_WRITE) && phys) phys->write(phy, reg, static_cast<int>(data));
        // The driver reads back its own command bits with the low half replaced by the data. The
        // ready bit is there at once, so a polling loop ends on its first read unless
        // mdi_never_ready is set.
        mdi = (v & ~0xffffu) | data | (mdi_never_ready ? 0u : uint32_t(FXP_MDI_READY));
        return;
    }
    case FXP_CSR_SCB_COMMAND: break;
    default: return;
    }
    EXPECT_EQ(w, 1);
    uint8_t c = static_cast<uint8_t>(v);
    commands.push_back(c);
    // A stuck byte stays visible to the driver, yet the command is still carried out below.
    command = scb_stuck ? c : 0;
    switch (c & 0xf0) {
    case FXP_SCB_COMMAND_CU_START: run_cu(general); break;
    case FXP_SCB_COMMAND_CU_RESUME:
        // Goes on from the link of the block it suspended on, not from the block itself. The link
        // is read at this moment, so blocks appended during the suspension are found. In any other
        // state the resume is ignored.
        if (cu_state == cu_suspend) run_cu(dma_model::at<fxp_cb_header>(cu_at)->link_addr);
        break;
    case FXP_SCB_COMMAND_CU_DUMP_ADR: dump_addr = general; break;
    case FXP_SCB_COMMAND_CU_DUMPRESET:
        memcpy(dma_model::at(dump_addr), stats, sizeof stats);
        // Cleared after each dump, so the next one reports only what was counted since.
        memset(stats, 0, sizeof stats);
        break;
    default: break;
    }
    // Decoded apart from the high bits, since one byte can carry a command for each unit; both
    // take their address from general.
    if ((c & 0x07) == FXP_SCB_COMMAND_RU_START) ru_next = general;
}

void fxp_model::run_cu(uint32_t addr) {
    // The bound turns a ring with no suspend or end bit into a test failure instead of an endless
    // loop.
    for (int guard = 0; guard < 1000; ++guard) {
        auto* cb = dma_model::at<fxp_cb_header>(addr);
        int op = cb->cb_command & FXP_CB_COMMAND_MASK;
        if (op == FXP_CB_COMMAND_XMIT && !draining) {
            cu_state = cu_held;            // until transmit()
            // Here cu_at names a block still to be run; after a suspend it names one already done.
            cu_at = addr;
            return;
        }
        cu_state = cu_idle;
        const uint8_t* body = dma_model::at(addr + 8);
        switch (op) {
        case FXP_CB_COMMAND_CONFIG: configs.emplace_back(body, body + 22); break;
        case FXP_CB_COMMAND_IAS: addresses.emplace_back(body, body + 6); break;
        case FXP_CB_COMMAND_MCAS: {
            auto* mcs = reinterpret_cast<const fxp_cb_mcs*>(cb);
            std::vector<std::vector<uint8_t>> list;
            for (int i = 0; i < mcs->mc_cnt / 6; ++i) list.emplace_back(mcs->mc_addr[i], mcs->mc_addr[i] + 6);
            multicasts.push_back(list);
            break;
        }
        case FXP_CB_COMMAND_UCODE: ucodes.emplace_back(body, body + FXP_UCODE_BYTES); break;
        case FXP_CB_COMMAND_XMIT: {
            auto* tx = reinterpret_cast<fxp_cb_tx*>(cb);
            EXPECT_TRUE(tx->tbd_array_addr == addr + 16 || tx->tbd_array_addr == addr + 32);
            EXPECT_LE(tx->tbd_number, FXP_NTXSEG);
            sent_frame f{{}, tx->tbd_number, tx->tx_threshold, cb->cb_command};
            // The second bound is needed because a failed EXPECT_LE does not end the function, and
            // a bad count would read past the descriptor array.
            for (int i = 0; i < tx->tbd_number && i < FXP_NTXSEG; ++i) {
                const uint8_t* p = dma_model::at(tx->tbd[i].tb_addr);
                f.bytes.insert(f.bytes.end(), p, p + tx->tbd[i].tb_size);
            }
            sent.push_back(f);
            break;
        }
        default: break;
        }
        bool setup = op != FXP_CB_COMMAND_XMIT && op != FXP_CB_COMMAND_NOP;
        // With blocks_never_complete a set-up block is still recorded and may still interrupt;
        // just its status stays untouched.
        if (!(setup && blocks_never_complete)) cb->cb_status = FXP_CB_STATUS_C | 0x2000;
        if (cb->cb_command & FXP_CB_COMMAND_I) statack |= FXP_SCB_STATACK_CXTNO;
        if (cb->cb_command & (FXP_CB_COMMAND_EL | FXP_CB_COMMAND_S)) {
            // Suspend wins when both bits are set, so a later resume can go on from this block.
            cu_state = (cb->cb_command & FXP_CB_COMMAND_S) ? cu_suspend : cu_idle;
            cu_at = addr;
            statack |= FXP_SCB_STATACK_CNA;
            return;
        }
        addr = cb->link_addr;
    }
    ADD_FAILURE() << "the command unit ran around the ring";
}

// With nothing held the unit is not run and the result is 0. Otherwise draining lets run_cu() pass
// transmit blocks until one carries a suspend or end bit.
int fxp_model::transmit() {
    size_t before = sent.size();
    if (cu_state == cu_held) {
        draining = true;
        run_cu(cu_at);
        draining = false;
    }
    return static_cast<int>(sent.size() - before);
}

bool fxp_model::receive(const std::vector<uint8_t>& frame, int actual, uint16_t status_bits) {
    if (ru_next == 0) return false;
    auto* rfa = dma_model::at<fxp_rfa>(ru_next);
    EXPECT_EQ(rfa->size, FXP_RFA_BUFSIZE);
    EXPECT_LE(frame.size(), size_t(rfa->size));
    memcpy(dma_model::at(ru_next + sizeof(fxp_rfa)), frame.data(), frame.size());
    // The two top bits are flags beside the count: a 60-byte frame is stored as 0xc03c. Passing
    // actual makes the count disagree with the bytes really stored.
    rfa->actual_size = static_cast<uint16_t>((actual >= 0 ? actual : static_cast<int>(frame.size())) | 0xc000);
    rfa->rfa_status = static_cast<uint16_t>(FXP_RFA_STATUS_C | 0x2000 | status_bits);
    statack |= FXP_SCB_STATACK_FR;
    if (rfa->rfa_control & FXP_RFA_CONTROL_EL) {
        // The marked area is itself filled; from the next frame on receive() returns false until
        // the driver starts the unit again.
        ru_next = 0;
        statack |= FXP_SCB_STATACK_RNR;
    } else {
        ru_next = rfa->link_addr;
    }
    return true;
}

// The three-wire EEPROM: a start bit and two opcode bits, the address, then data.
void fxp_model::eeprom_write(uint16_t v) {
    bool ncs = v & FXP_EEPROM_EECS, nsk = v & FXP_EEPROM_EESK;
    if (!ncs) {
        // A write takes effect when select drops, and only after exactly 3 + 6 + 16 = 25 bits with
        // a 6-bit address. The data is then in the low 16 bits of shift and the address just
        // above: writing word 3 gives shift >> 16 = 0x143, whose low six bits are 3.
        if (cs && opcode == 5 && nbits == 3 + width + 16 && write_enabled) {
            uint32_t addr = (shift >> 16) & ((1u << width) - 1);
            if (addr < eeprom.size()) eeprom[addr] = static_cast<uint16_t>(shift);
            ++eeprom_writes;
        }
        cs = false;
        sk = nsk;
        return;
    }
    // write_enabled is left alone, because enabling and writing are separate selections.
    if (!cs) {                             // selected: a new command
        nbits = 0;
        shift = 0;
        opcode = -1;
        out_bit = -1;
        do_low = false;
    }
    if (nsk && !sk) {                      // rising clock edge
        if (opcode == 6 && nbits >= 3 + width) {
            do_low = false;
            // The first clock after the address brings bit 15, later ones count down.
            out_bit = out_bit < 0 ? 15 : out_bit - 1;
        } else {
            shift = shift << 1 | ((v & FXP_EEPROM_EEDI) ? 1 : 0);
            ++nbits;
            if (nbits == 3) opcode = static_cast<int>(shift & 7);
            if (opcode == 6 && nbits == 3 + width) {
                uint32_t addr = shift & ((1u << width) - 1);
                out_word = addr < eeprom.size() ? eeprom[addr] : 0xffff;
                do_low = true;             // the dummy zero
            }
            // The top two address bits choose: 11 enables writing, any other pair with this opcode
            // disables it.
            if (opcode == 4 && nbits == 3 + width) write_enabled = ((shift >> (width - 2)) & 3) == 3;
        }
    }
    cs = true;
    sk = nsk;
}

// Address bytes go in low byte first, so 00:11 becomes 0x1100. The last word makes the whole image
// add up to FXP_EEPROM_CHECKSUM modulo 65536; a test that alters a word afterwards upsets that
// sum.
std::vector<uint16_t> fxp_eeprom(const uint8_t (&ea)[6], int phy_type, int words, uint16_t id) {
    std::vector<uint16_t> w(words, 0);
    for (int i = 0; i < 3; ++i) w[i] = static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8);
    w[FXP_EEPROM_PHY] = static_cast<uint16_t>(phy_type << 8 | 1);
    w[FXP_EEPROM_ID] = id;
    uint16_t sum = 0;
    for (int i = 0; i < words - 1; ++i) sum = static_cast<uint16_t>(sum + w[i]);
    w[words - 1] = static_cast<uint16_t>(FXP_EEPROM_CHECKSUM - sum);
    return w;
}

}  // namespace fxptest
