// The 82586 and 3C507 models of i82586_model.h.
#include "tests/host/dev/nic/i82586_model.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

namespace ietest {

// Models the 82586 and three ISA boards around it, so that a driver can run against plain memory
// and port handlers. A board's attach() points the chip at the board memory and registers port
// handlers; writes to those ports reset the chip or call channel_attention(). The first attention
// after a reset finds the control block, and later ones execute the command word in it.
// Transmitted frames and settings are recorded in the chip object, while receive() is called by a
// test to place a frame in the driver's buffers. Both directions report through raise(), which
// updates the status word in shared memory.
void i82586_chip::raise(uint16_t causes, uint16_t units) {
    // The word is rebuilt, not just ORed: the top four cause bits and the receive unit field are
    // dropped before the new values go in. Passing zero for units therefore leaves that field
    // zero.
    wr16(scb + IE_SCB_STATUS, static_cast<uint16_t>((rd16(scb + IE_SCB_STATUS) & 0x0fff & ~IE_RUS_MASK) | causes | units));
}

// Everything the chip does for the driver happens inside this call, so the results are already in
// memory when the port write returns.
void i82586_chip::channel_attention() {
    if (dead) return;
    if (!initialised) {
        // The first structure sits at the very end of board memory, so a wrong size makes the chip
        // look in the wrong place.
        const int scp = static_cast<int>(size) - IE_SCP_SZ;
        const int iscp = board(rd32(scp + IE_SCP_ISCP));
        // Pointers that lead outside the board: the chip finds no configuration.
        if (iscp < 0 || iscp + IE_ISCP_SZ > static_cast<int>(size) || rd16(iscp + IE_ISCP_BUSY) != 1) return;
        scb = rd16(iscp + IE_ISCP_SCB);
        wr16(iscp + IE_ISCP_BUSY, 0);
        initialised = true;
        raise(IE_ST_CMD_DONE | IE_ST_CNA);
        return;
    }
    const uint16_t cmd = rd16(scb + IE_SCB_CMD);
    // Logged before execution and before the word is cleared at the end. The acknowledge bits are
    // handled next, so causes raised by this command's own work are not wiped by it.
    commands.push_back(cmd);
    // Causes acknowledged.
    wr16(scb + IE_SCB_STATUS, static_cast<uint16_t>((rd16(scb + IE_SCB_STATUS) & ~(cmd & IE_ST_WHENCE)) | sticky));
    if ((cmd & IE_CUC_MASK) == IE_CUC_START) {
        int blk = rd16(scb + IE_SCB_CMDLST);
        bool intr = false;
        // Offset 0xffff ends the list. The limit of 64 blocks stops a list that loops without a
        // last mark.
        for (int guard = 0; guard < 64 && blk != 0xffff; ++guard) {
            const uint16_t c = rd16(blk + IE_CMD_COMMON_CMD);
            uint16_t status = IE_STAT_COMPL | IE_STAT_OK;
            switch (c & 7) {
            case IE_CMD_CONFIG:
                ++configures;
                // Parameters follow a six-byte header of status, command and link, so offsets 6 to
                // 17 give the twelve configure bytes.
                config.assign(mem + blk + 6, mem + blk + 18);
                break;
            case IE_CMD_IASETUP: address.assign(mem + blk + 6, mem + blk + 12); break;
            case IE_CMD_MCAST: {
                ++mcast_setups;
                // The count is in bytes, not addresses: 12 means two addresses. It occupies offset
                // 6, so the list starts at 8.
                const int n = rd16(blk + IE_CMD_MCAST_BYTES);
                multicast.assign(mem + blk + 8, mem + blk + 8 + n);
                break;
            }
            case IE_CMD_TDR: wr16(blk + IE_CMD_TDR_TIME, tdr_result); break;
            case IE_CMD_XMIT: {
                std::vector<uint8_t> f;
                int tbd = rd16(blk + IE_CMD_XMIT_DESC);
                // A frame is gathered from a chain of buffers, at most eight. The low 14 bits of
                // the length word are the byte count, since the last mark shares that word.
                for (int g = 0; g < 8 && tbd != 0xffff; ++g) {
                    const uint16_t len = rd16(tbd + IE_XBD_LEN);
                    const int buf = board(rd32(tbd + IE_XBD_BUF));
                    f.insert(f.end(), mem + buf, mem + buf + (len & 0x3fff));
                    if (len & IE_XBD_LAST) break;
                    tbd = rd16(tbd + IE_XBD_NEXT);
                }
                sent.push_back(f);
                // A failure is used up by one transmit: the block completes without the OK bit,
                // and the next one succeeds again. The frame is recorded in either case.
                if (fail_status) {
                    status = static_cast<uint16_t>(IE_STAT_COMPL | fail_status);
                    fail_status = 0;
                }
                break;
            }
            default: break;
            }
            // Written after the command's work, so a completed block already has its results in
            // place.
            wr16(blk + IE_CMD_COMMON_STATUS, status);
            // Requests are gathered over the whole list, and one raise() after the loop serves
            // them all.
            if (c & IE_CMD_INTR) intr = true;
            if (c & IE_CMD_LAST) break;
            blk = rd16(blk + IE_CMD_COMMON_LINK);
        }
        if (intr) raise(IE_ST_CMD_DONE | IE_ST_CNA);
    }
    // The same word can carry a receive command, handled after the command list. A start loads the
    // frame descriptor from the control block, while a resume continues from the one already held.
    switch (cmd & IE_RUC_MASK) {
    case IE_RUC_START:
        rfd = rd16(scb + IE_SCB_RCVLST);
        ru_ready = true;
        break;
    case IE_RUC_RESUME: ru_ready = true; break;
    case IE_RUC_SUSPEND:
    case IE_RUC_ABORT: ru_ready = false; break;
    default: break;
    }
    // A zero command word tells the driver that the command was accepted and the next may be
    // written.
    wr16(scb + IE_SCB_CMD, 0);
}

// Returns false, with memory untouched, if the receive unit is stopped or has no frame or buffer
// descriptor. The counts argument replaces the byte counts reported per buffer, and last = false
// withholds the last mark, so a test can present inconsistent descriptors while the data itself is
// stored normally.
bool i82586_chip::receive(const std::vector<uint8_t>& f, uint16_t fd_status, std::vector<int> counts, bool last) {
    if (!ru_ready || rfd < 0) return false;
    int rbd = rd16(rfd + IE_RFRAME_BUFDESC);
    if (rbd == 0xffff) return false;
    size_t done = 0;
    for (size_t i = 0;; ++i) {
        const int cap = rd16(rbd + IE_RBD_BUFLEN) & 0x3fff;
        // A 600-byte frame over 256-byte buffers is stored as 256, 256 and 88. A frame that
        // exactly fills a buffer takes no extra one, and an empty frame still uses one.
        const size_t n = std::min<size_t>(static_cast<size_t>(cap), f.size() - done);
        const int buf = board(rd32(rbd + IE_RBD_BUFADDR));
        std::copy(f.begin() + static_cast<long>(done), f.begin() + static_cast<long>(done + n), mem + buf);
        done += n;
        // An end-of-list buffer also ends the loop, and what is left of the frame is then dropped.
        const bool final = done >= f.size() || (rd16(rbd + IE_RBD_BUFLEN) & IE_RBD_EOL);
        int count = i < counts.size() ? counts[i] : static_cast<int>(n);
        uint16_t st = static_cast<uint16_t>(IE_RBD_USED | (count & IE_RBD_CNTMASK));
        if (final && last) st |= IE_RBD_LAST;
        wr16(rbd + IE_RBD_STATUS, st);
        const int next = rd16(rbd + IE_RBD_NEXT);
        if (final) {
            rbd = next;
            break;
        }
        rbd = next;
    }
    wr16(rfd + IE_RFRAME_STATUS, fd_status);
    // After the last frame descriptor the unit stops and reports no space, until a new start or
    // resume. Otherwise the next descriptor is handed the first unused buffer, which is how the
    // following receive() finds its place.
    const bool end = (rd16(rfd + IE_RFRAME_LAST) & IE_FD_EOL) != 0;
    const int nextfd = rd16(rfd + IE_RFRAME_NEXT);
    if (end) {
        ru_ready = false;
        raise(IE_ST_RECV | IE_ST_RNR, IE_RUS_NOSPACE);
    } else {
        wr16(nextfd + IE_RFRAME_BUFDESC, static_cast<uint16_t>(rbd));
        rfd = nextfd;
        raise(IE_ST_RECV);
    }
    return true;
}

ef_board::ef_board(uint16_t p, uint8_t mc, int i) : port(p), irq(i), memctrl(mc) {
    // The low two bits select 16 to 64 KB and the next three the base in 16 KB steps. For mc =
    // 0x0a that gives 3 * 16384 = 49152 bytes at 0xc0000 + 2 * 0x4000 = 0xc8000.
    msize = static_cast<uint32_t>(((mc & 3) + 1) * 16384);
    maddr = 0xc0000u + ((mc >> 2) & 7) * 0x4000u;
    for (int k = 0; k < 6; ++k) station[k] = nictest::board_address[k];
}

void ef_board::attach() {
    chip.mem = nictest::isa_hole(maddr);
    chip.size = msize;
    // The handlers capture this, so the board object must stay in place while they are attached.
    hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                         {[this](uint16_t p, int) -> uint32_t {
                              const int off = p - port;
                              if (off < 6) {
                                  // Until the control register is first written, the six low ports
                                  // return the signature. After that its low two bits choose the
                                  // bank: 1 for the station address, 2 for part number and
                                  // revision.
                                  if (!ctrl_written) return static_cast<uint8_t>("*3COM*"[off]);
                                  if ((ctrl & 0x03) == 1) return station[off];
                                  if ((ctrl & 0x03) == 2) return off == 3 ? revision : off < 3 ? part[off] : 0;
                                  return 0;
                              }
                              switch (off) {
                              case 0x06: return ctrl;
                              case 0x0d: return media;
                              case 0x0e: return memctrl;
                              case 0x0f: return static_cast<uint32_t>(irq);
                              default: return 0;
                              }
                          },
                          [this](uint16_t p, uint32_t v, int) {
                              const int off = p - port;
                              if (off == 0x06) {
                                  ctrl = static_cast<uint8_t>(v);
                                  ctrl_written = true;
                                  // A reset follows each write that has this bit set, whatever the
                                  // register held before.
                                  if (v & 0x20) chip.reset();
                              } else if (off == 0x0a) {
                                  ++latch_clears;
                              } else if (off == 0x0b) {
                                  ++attentions;
                                  chip.channel_attention();
                              }
                          }});
}

ai_board::ai_board(uint16_t p, uint32_t m, uint32_t s, uint8_t c) : port(p), maddr(m), size(s), config(c) {}

void ai_board::attach() {
    chip.mem = nictest::isa_hole(maddr);
    chip.size = size;
    hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                         {[this](uint16_t p, int) -> uint32_t { return p - port == 6 ? config : 0; },
                          [this](uint16_t p, uint32_t, int) {
                              // The offset alone selects the action, and the written value is
                              // ignored.
                              if (p - port == 0) {
                                  ++resets;
                                  chip.reset();
                              } else if (p - port == 1) {
                                  chip.channel_attention();
                              }
                          }});
}

ix_board::ix_board(uint16_t p, uint32_t s) : port(p), size(s), ram(s, 0) {}

void ix_board::checksum() {
    uint16_t sum = 0;
    for (int i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + eeprom[i]);
    // Makes all 64 words sum to 0xbaba modulo 65536. If the first 63 sum to 0xc000, this word
    // becomes 0xfaba. It must be run again after a change to the image.
    eeprom[63] = static_cast<uint16_t>(0xbaba - sum);
}

// Gives null past the end, so the port handlers can tell a missing byte from a stored one.
uint8_t* ix_board::mem_at(uint32_t off) {
    if (off >= size) return nullptr;
    return in_hole ? nictest::isa_hole(hole_base) + off : &ram[off];
}

void ix_board::ee_write(uint8_t v) {
    // The previous clock level has to be read before ee_ctrl_ is overwritten, or no rising edge
    // could be found.
    const bool cs = v & 0x02, sk = v & 0x01, was_sk = ee_ctrl_ & 0x01;
    ee_ctrl_ = v;
    // Dropping chip select abandons the transfer, and the next one starts with a fresh command.
    if (!cs) {
        bits_in_ = 0;
        shift_ = 0;
        return;
    }
    if (!sk || was_sk) return;             // rising edges only
    // Nine bits come in, highest first: a start bit, two opcode bits and six address bits. For
    // word 5 they are 1 10 000101, so the top three read as 6.
    if (bits_in_ < 9) {
        shift_ = static_cast<uint16_t>((shift_ << 1) | ((v & 0x04) ? 1 : 0));
        if (++bits_in_ == 9) {
            EXPECT_EQ((shift_ >> 6) & 7, 6) << "EEPROM opcode";
            data_ = eeprom[shift_ & 0x3f];
            out_pos_ = 0;
        }
        return;
    }
    // From the tenth rising edge on, the word goes out highest bit first. After 16 bits the line
    // stays low.
    do_ = out_pos_ < 16 && ((data_ >> (15 - out_pos_)) & 1);
    ++out_pos_;
}

void ix_board::attach() {
    chip.mem = in_hole ? nictest::isa_hole(hole_base) : ram.data();
    chip.size = size;
    hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                         {[this](uint16_t p, int w) -> uint32_t {
                              const int off = p - port;
                              switch (off) {
                              case 0x00: {
                                  uint32_t v = 0;
                                  for (int i = 0; i < w; ++i) {
                                      // The pointer advances per byte, also past the end, where
                                      // the read gives 0xff. Bytes 0x34, 0x12 read as a 16-bit
                                      // access give 0x1234.
                                      const uint8_t* m = mem_at(rptr++);
                                      v |= uint32_t(m ? *m : 0xff) << (8 * i);
                                  }
                                  return v;
                              }
                              // Bit 3 is driven by the EEPROM, so the driver reads its data line
                              // there and not the value it wrote.
                              case 0x0e: return static_cast<uint32_t>((ee_ctrl_ & ~0x08) | (do_ ? 0x08 : 0));
                              case 0x0f: {
                                  // Successive reads give one nibble of 0xbaba with its position
                                  // in the low bits: 0xa0, 0xb1, 0xa2, 0xb3. The position lets a
                                  // reader start anywhere in the cycle.
                                  const int pos = id_pos++ & 3;
                                  return static_cast<uint32_t>(((0xbaba >> (4 * pos)) & 0xf) << 4 | pos);
                              }
                              default: {
                                  auto it = writes.find(off);
                                  return it == writes.end() || it->second.empty() ? 0 : it->second.back();
                              }
                              }
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              const int off = p - port;
                              switch (off) {
                              case 0x00:
                                  for (int i = 0; i < w; ++i) {
                                      // Bytes beyond the memory are discarded, but the pointer
                                      // still moves on, as it does for reads.
                                      if (uint8_t* m = mem_at(wptr)) *m = static_cast<uint8_t>(v >> (8 * i));
                                      ++wptr;
                                  }
                                  return;
                              case 0x02: wptr = static_cast<uint16_t>(v); return;
                              case 0x04: rptr = static_cast<uint16_t>(v); return;
                              case 0x06: chip.channel_attention(); return;
                              case 0x0e:
                                  ee_write(static_cast<uint8_t>(v));
                                  if (v & 0x80) chip.reset();
                                  return;
                              // Other registers keep every write in order; a read returns the
                              // newest one, or 0 if there was none.
                              default: writes[off].push_back(static_cast<uint8_t>(v)); return;
                              }
                          }});
}

}  // namespace ietest
