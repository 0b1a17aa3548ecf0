// The Compaq array controller of cac_model.h.
#include "tests/host/dev/storage/cac/cac_model.h"

#include "tests/host/support/intr_model.h"

#include <cstring>

namespace cactest {

namespace {
// Simulates the array controller's registers, command lists and drives. A write to the submit
// register passes the bus address of a list to submit(), which uses it directly as a host pointer,
// runs the list at once and queues the address on done or, while hold is set, on held. interrupt()
// raises the line when done has entries and interrupts are not masked. The driver then takes
// addresses from done through in() and out(), in a way that differs between the two register
// families.
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

void cac_model::attach() {
    // The handlers keep a pointer to this object, so it must stay at its address while attached.
    hosted::ports_attach(base, base + span - 1,
                         {[this](uint16_t p, int) { return in(p - base); },
                          [this](uint16_t p, uint32_t v, int) { out(p - base, v); }});
}

cac_drive& cac_model::add_drive(uint32_t cyls, uint32_t heads, uint32_t spt) {
    cac_drive& d = drives.emplace_back();
    d.cyls = cyls;
    d.heads = heads;
    d.spt = spt;
    d.media.resize(size_t(cyls) * heads * spt * 512);
    // 512 * 13 is a multiple of 256, so without i / 512 all sectors would look alike. The drive
    // count, which already includes this drive, tells drives apart: byte 0 of the first is 1.
    for (size_t i = 0; i < d.media.size(); ++i) d.media[i] = static_cast<uint8_t>(i * 13 + i / 512 + drives.size());
    return d;
}

uint32_t cac_model::in(int reg) {
    if (!pci_family) {
        switch (reg) {
        case 0x04: return full() ? 0 : 1;
        case 0x08: {
            if (done.empty()) return 0;
            uint32_t v = done.front();
            // In this family the read itself removes the entry, so reading twice yields two
            // completions.
            done.pop_front();
            ++pops;
            // Entries from complete_raw() were never counted in posted, hence the guard against
            // going below zero.
            if (posted > 0) --posted;
            return v;
        }
        case 0x14: return done.empty() ? 0 : 1;
        default: return 0;
        }
    }
    switch (reg) {
    case 0x30: return done.empty() ? 0 : 0x8;
    case 0x40: return full() ? 1 : 0;
    // Here a read only peeks; the entry stays until zero is written to the same register.
    case 0x44: return done.empty() ? 0xffffffffu : done.front();
    default: return 0;
    }
}

void cac_model::out(int reg, uint32_t v) {
    if (!pci_family) {
        if (reg == 0x04) submit(v);
        else if (reg == 0x0c) {
            masked = v == 0;
            if (!masked) interrupt();
        }
        return;
    }
    switch (reg) {
    case 0x34:
        masked = (v & 0x8) != 0;
        // Completions that arrived while masked are signalled on unmasking, or they would be lost
        // to the driver.
        if (!masked) interrupt();
        break;
    case 0x40: submit(v); break;
    case 0x44:
        if (v == 0 && !done.empty()) {
            done.pop_front();
            ++pops;
            if (posted > 0) --posted;
        }
        break;
    default: break;
    }
}

void cac_model::interrupt() {
    if (!masked && !done.empty()) hosted::intr_raise_line(irq);
}

void cac_model::release(int n) {
    // A negative n releases everything, because the countdown does not meet zero before held is
    // empty.
    while (!held.empty() && n-- != 0) {
        done.push_back(held.front());
        held.pop_front();
    }
    interrupt();
}

void cac_model::complete_raw(uint32_t v) {
    done.push_back(v);
    interrupt();
}

void cac_model::submit(uint32_t busaddr) {
    if (full()) {                          // a list posted into a full FIFO is lost
        ADD_FAILURE() << "list posted while the command FIFO was full";
        return;
    }
    uint8_t* list = at(busaddr);
    // 272 bytes are a 16-byte header and 32 entries of 8. The copy is taken before run(), so it
    // shows the list as the driver wrote it.
    lists.push_back({busaddr, std::vector<uint8_t>(list, list + 272)});
    // The data moves and the error byte is set even for a held list; hold delays just the
    // completion.
    list[7] = run(list);
    ++posted;
    if (hold) {
        held.push_back(busaddr);
        return;
    }
    done.push_back(busaddr);
    interrupt();
}

// Carries out a list; the error byte.
uint8_t cac_model::run(uint8_t* list) {
    uint8_t drive = list[0];
    uint8_t cmd = list[6];
    uint32_t blkno = le32(list + 8);
    uint16_t bcount = le16(list + 12);
    int nsg = list[14];
    if (le16(list + 2) != 0x43 || nsg > 32) return 0x10;
    size_t bytes = 0;
    for (int i = 0; i < nsg; ++i) bytes += le32(list + 16 + 8 * i);
    // The byte total is rounded up to sectors and must equal the count in the list: 513 bytes need
    // a count of 2.
    if ((bytes + 511) / 512 != bcount) return 0x10;
    // The data, gathered from or scattered to the list's entries.
    auto each = [&](auto fn) {
        size_t off = 0;
        for (int i = 0; i < nsg; ++i) {
            uint32_t len = le32(list + 16 + 8 * i);
            fn(at(le32(list + 20 + 8 * i)), off, len);
            off += len;
        }
    };
    switch (cmd) {
    case 0x99: return start_fw_fails ? 0x10 : 0;
    case 0x11: {
        if (ctrl_info_fails) return 0x10;
        std::vector<uint8_t> info(512, 0);
        // A report_drives of zero or more overrides the true count, so the controller can claim
        // drives it does not have.
        info[0] = static_cast<uint8_t>(report_drives >= 0 ? report_drives : int(drives.size()));
        each([&](uint8_t* p, size_t off, uint32_t len) {
            // A buffer larger than the reply is filled only as far as the reply goes.
            if (off < info.size()) memcpy(p, &info[off], std::min<size_t>(len, info.size() - off));
        });
        return 0;
    }
    case 0x10: {
        if (drive >= drives.size() || drives[drive].info_fails) return 0x10;
        const cac_drive& d = drives[drive];
        uint8_t info[23] = {};
        info[0] = 0x00;
        info[1] = 0x02;                    // 512-byte sectors
        info[6] = static_cast<uint8_t>(d.cyls);
        info[7] = static_cast<uint8_t>(d.cyls >> 8);
        info[8] = static_cast<uint8_t>(d.heads);
        info[20] = static_cast<uint8_t>(d.spt);
        info[22] = d.fault_tolerance;
        each([&](uint8_t* p, size_t off, uint32_t len) {
            if (off < sizeof info) memcpy(p, &info[off], std::min<size_t>(len, sizeof info - off));
        });
        return 0;
    }
    case 0x20:
    case 0x30:
    case 0x31: {
        if (drive >= drives.size()) return 0x10;
        cac_drive& d = drives[drive];
        // Widened to 64 bits so that a huge block number cannot wrap round and pass the range
        // check.
        if ((uint64_t(blkno) + bcount) * 512 > d.media.size()) return 0x10;
        // Errors with bit 0x04 or 0x10 stop the transfer before data moves; other bits are
        // returned after a full copy.
        if (d.error & 0x14) return d.error;
        size_t start = size_t(blkno) * 512;
        each([&](uint8_t* p, size_t off, uint32_t len) {
            if (cmd == 0x20) memcpy(p, &d.media[start + off], len);
            else memcpy(&d.media[start + off], p, len);
        });
        return d.error;
    }
    case 0xc2: {
        last_flush.clear();
        each([&](uint8_t* p, size_t, uint32_t len) { last_flush.insert(last_flush.end(), p, p + len); });
        return 0;
    }
    default: return 0x10;
    }
}

}  // namespace cactest
