// The DPT board of dpt_model.h.
#include "tests/host/dev/storage/dpt/dpt_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

namespace dpttest {

namespace {
// The model takes a bus address to be a host pointer that fits in 32 bits, so packets,
// scatter/gather lists, status blocks and data must all lie below 4 GiB in this process.
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Two byte orders meet in one packet: lengths and addresses are read big-endian, while the id at
// bytes 28-31 and the address from the registers are read little-endian.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
}  // namespace

void dpt_model::attach() {
    for (auto& c : chans) c.init(&scsi_bustype, 16, 8, 7);
    hosted::ports_attach(base, base + span - 1,
                         {[this](uint16_t p, int w) -> uint32_t {
                              // Registers are counted from the EATA block, so port 0xa010 is
                              // register 0. Ports 0xa000-0xa00f give a negative number: they read
                              // as 0xff and writes to them are dropped.
                              int reg = p - base - eata;
                              if (reg < 0) return 0xff;
                              return w == 2 ? in16(reg) : in(reg);
                          },
                          [this](uint16_t p, uint32_t v, int) {
                              int reg = p - base - eata;
                              if (reg >= 0) out(reg, static_cast<uint8_t>(v));
                          }});
}

void dpt_model::build_config() {
    config.assign(512, 0);
    config[3] = config_len;
    memcpy(&config[4], signature, 4);
    config[9] = config_flags;
    // With the default ids {0, 5, 6, 7}, channel 0 finds 7 in byte 15, channel 1 finds 6 and
    // channel 2 finds 5.
    for (int i = 0; i < 4; ++i) config[12 + i] = hba_ids[i];
    // The queue depth is stored high byte first: 512 becomes 2, 0.
    config[24] = static_cast<uint8_t>(queue_depth >> 8);
    config[25] = static_cast<uint8_t>(queue_depth);
    // The highest channel sits in the top three bits and the highest target in the low five: 2 and
    // 15 give 0x4f.
    config[33] = static_cast<uint8_t>(max_channel << 5 | (max_target & 0x1f));
    config[34] = max_lun;
}

uint8_t dpt_model::in(int reg) {
    switch (reg) {
    case 1: return starting > 0 || starts_forever ? 'D' : 0;
    case 2: return starting > 0 || starts_forever ? 'P' : 0;
    case 3: {
        bool up = starting > 0 || starts_forever;
        // The count drops at register 3 alone, so a look that reads 1, 2, 3 in order sees all
        // three letters or none. With dpt_reads at 3, the fourth look reads zeros.
        if (starting > 0) --starting;      // one start-up step per look at the signature
        return up ? 'T' : 0;
    }
    case 7: {
        ++status_reads;
        // The order of these tests sets which state wins: a board that is not ready hides
        // start-up, start-up hides the configuration read, and during that read a waiting status
        // packet is not acknowledged.
        if (!ready) return 0;
        if (starts_forever) return 0x40;
        if (starting > 0) return 0x40;
        if (config_mode) {
            if (no_config_data) return 0x50;
            if (config_pos < 512) return 0x58;
            return config_error ? 0x51 : 0x50;
        }
        if (packet_pending) {              // reading the status acknowledges the interrupt
            packet_pending = false;
            // The flag must be cleared first, because post_next() does nothing while a packet is
            // pending. It may raise the interrupt again from inside this read.
            post_next();
        }
        return 0x50;
    }
    // Looking here does not acknowledge anything: bit 1 shows a waiting status packet and leaves
    // it waiting.
    case 8: return static_cast<uint8_t>((aux_busy ? 0x01 : 0) | (packet_pending ? 0x02 : 0));
    default: return 0;
    }
}

uint16_t dpt_model::in16(int reg) {
    if (reg != 0 || !config_mode || config_pos >= 512) return 0xffff;
    uint16_t w = static_cast<uint16_t>(config[size_t(config_pos)] | config[size_t(config_pos) + 1] << 8);
    config_pos += 2;
    // With config_error set the mode stays on after the last of the 256 words, so the next status
    // read can still answer 0x51.
    if (config_pos >= 512 && !config_error) config_mode = false;
    return w;
}

void dpt_model::out(int reg, uint8_t v) {
    // The address is latched low byte first, register 2 to register 5, and the command uses
    // whatever is latched. Address and immediate code must therefore be written before register 7.
    if (reg >= 2 && reg <= 5) addr[reg - 2] = v;
    else if (reg == 6) immed = v;
    else if (reg == 7) command(v);
}

void dpt_model::command(uint8_t cmd) {
    uint32_t pa = le32(addr);
    switch (cmd) {
    case 0xf9:
        ++resets;
        // A reset forgets its commands without writing a status packet for them. last_stataddr is
        // kept, so complete_raw() still has somewhere to write afterwards.
        queued.clear();
        held.clear();
        packet_pending = false;
        config_mode = false;
        ready = !never_ready;
        starting = dpt_reads;
        break;
    case 0xf0:
        build_config();
        config_mode = true;
        config_pos = 0;
        break;
    case 0xfa:
        immediates.push_back(immed);
        immediate_addrs.push_back(pa);
        // An abort finds its command by block address, and among held ones alone; a queued command
        // already has its ending. The other immediate codes are just recorded.
        if (immed == 3 && !ignore_abort) {
            // The aborted command ends now, with the board's abort status.
            for (auto it = held.begin(); it != held.end(); ++it)
                if (it->ccbaddr == pa) {
                    completion c = *it;
                    c.hba = 0x06;
                    held.erase(it);
                    queued.push_back(c);
                    post_next();
                    break;
                }
        }
        break;
    case 0xff:
        if (aux_busy) ADD_FAILURE() << "command posted while the board was busy";
        run_packet(pa);
        break;
    default: break;
    }
}

void dpt_model::run_packet(uint32_t pa) {
    uint8_t* cp = at(pa);
    // The packet is copied as it was when posted, so a test can still read it after the driver has
    // reused the block.
    packets.emplace_back(cp, cp + 44);
    uint8_t ctl0 = cp[0];
    // Byte 7 holds channel and target together: 0x23 is channel 1, target 3.
    int chan = cp[7] >> 5, target = cp[7] & 0x1f, lun = cp[8] & 0x7;
    uint32_t len = be32(cp + 24), data = be32(cp + 32);
    completion c{le32(cp + 28), be32(cp + 36), 0, 0, pa};
    last_stataddr = c.stataddr;
    // The data as a list of pieces.
    std::vector<std::pair<uint8_t*, uint32_t>> pieces;
    // With bit 0x08 the data address names a list of 8-byte entries, address then length, and len
    // is the size of that list: 136 means 17 pieces.
    if (ctl0 & 0x08) {
        for (uint32_t i = 0; i < len / 8; ++i) pieces.push_back({at(be32(at(data) + 8 * i)), be32(at(data) + 8 * i + 4)});
    } else if (len != 0) {
        pieces.push_back({at(data), len});
    }
    size_t total = 0;
    for (auto& p : pieces) total += p.second;
    std::vector<uint8_t> buf(total);
    if (ctl0 & 0x40) {
        size_t off = 0;
        for (auto& p : pieces) {
            memcpy(&buf[off], p.first, p.second);
            off += p.second;
        }
    }
    if (ctl0 & 0x20) {                     // for the board itself: its inquiry
        std::vector<uint8_t> inq(44, ' ');
        inq[0] = 0x03;
        memcpy(&inq[8], "DPT     ", 8);
        // The name starts at byte 16, so the digits of "PM3334UW" land at bytes 18-21.
        memcpy(&inq[16], model_name, std::min<size_t>(strlen(model_name), 16));
        memcpy(&inq[32], "07M0", 4);
        // Both bounds are needed: max_channel may claim 7, but chans has three entries.
        memcpy(buf.data(), inq.data(), std::min(buf.size(), inq.size()));
    } else if (chan > max_channel || chan > 2) {
        c.hba = 0x01;
    } else {
        scsipi_periph periph{};
        periph.target = target;
        periph.lun = lun;
        scsipi_xfer xs{};
        xs.periph = &periph;
        xs.cmd = cp + 12;
        xs.cmd_len = 12;
        xs.data = buf.empty() ? nullptr : buf.data();
        xs.data_len = static_cast<int>(buf.size());
        xs.control = (ctl0 & 0x80) ? uint32_t(XFER_DATA_IN) : (ctl0 & 0x40) ? uint32_t(XFER_DATA_OUT) : 0u;
        chans[chan].execute(&xs);
        switch (xs.error) {
        case XERR_NONE: break;
        case XERR_SELTIMEOUT: c.hba = 0x01; break;
        case XERR_SENSE:
            c.scsi = 0x02;
            // Sense is copied when the packet asks for it with bit 0x04, and no further than the
            // length in its byte 1.
            if (ctl0 & 0x04) memcpy(at(be32(cp + 40)), &xs.sense, std::min<size_t>(cp[1], sizeof xs.sense));
            break;
        default: c.scsi = xs.scsi_status != 0 ? xs.scsi_status : 0x08; break;
        }
    }
    // Data reaches the host before the completion is queued or held, so a later release() has just
    // the status left to deliver.
    if (ctl0 & 0x80) {
        size_t off = 0;
        for (auto& p : pieces) {
            memcpy(p.first, &buf[off], p.second);
            off += p.second;
        }
    }
    // A scripted status replaces the real one after the command has run, so its data has still
    // moved. It serves one command.
    if (hba_next) {
        c.hba = *hba_next;
        hba_next.reset();
    }
    if (scsi_next) {
        c.scsi = *scsi_next;
        scsi_next.reset();
    }
    if (hold) {
        held.push_back(c);
        return;
    }
    queued.push_back(c);
    post_next();
}

void dpt_model::post_next() {
    if (packet_pending || queued.empty()) return;
    completion c = queued.front();
    queued.pop_front();
    uint8_t* sp = at(c.stataddr);
    // The status block is filled before the flag is set and the line raised, because the handler
    // may run inside interrupt() and read it at once.
    sp[0] = static_cast<uint8_t>(c.hba | 0x80);
    sp[1] = c.scsi;
    memcpy(sp + 8, &c.id, 4);
    packet_pending = true;
    interrupt();
}

void dpt_model::interrupt() {
    if (packet_pending && line_enabled) hosted::intr_raise_line(irq);
}

void dpt_model::release(int n) {
    // The default of -1 does not count down to zero, so everything held is released, oldest first;
    // release(2) frees two.
    while (!held.empty() && n-- != 0) {
        queued.push_back(held.front());
        held.pop_front();
    }
    post_next();
}

void dpt_model::complete_raw(uint32_t id, uint8_t hba, uint8_t scsi) {
    // This goes straight to the queue, so `hold` does not delay it.
    queued.push_back({id, last_stataddr, hba, scsi, 0});
    post_next();
}

}  // namespace dpttest
