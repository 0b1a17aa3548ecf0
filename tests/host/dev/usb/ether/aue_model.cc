// The aue chip model of aue_model.h.
#include "tests/host/dev/usb/ether/aue_model.h"

namespace usbetest {
using usbtest::model;

// The base constructor only stores the two lambdas, so `this` is not used before the members below
// it exist. They hold this object's address, so the model must outlive any use of its device.
aue_model::aue_model(uint16_t vendor, uint16_t product)
    : chip_model(vendor, product, 0x0101, "aue chip",
                 [this](const usb_device_request& r, uint8_t* d, uint32_t& a, usbd_status& st) { return control(r, d, a, st); },
                 [this](uint8_t ep, uint8_t* d, uint32_t l, uint32_t& a, usbd_status& st) { return data(ep, d, l, a, st); }) {
    // Words are packed low byte first: station bytes 00 11 give 0x1100, and 22 33 give 0x3322.
    for (int i = 0; i < 3; ++i) eeprom[i] = static_cast<uint16_t>(station[2 * i] | station[2 * i + 1] << 8);
    // A link partner that can do everything: autonegotiation ends at 100 Mb/s full duplex.
    miitest::phy_model& p = phys.add(1, 0x0022, 0x5610, 0x7809);
    p.regs[MII_ANLPAR] = p.power_on[MII_ANLPAR] = 0x41e1;
}

miitest::phy_model& aue_model::phy() { return *phys.phys.at(1); }

int aue_model::first_write(uint16_t reg) const {
    // `writes` is in arrival order, so the first match is the earliest. A two-byte write is listed
    // once, under its lower register.
    for (auto [r, v] : writes)
        if (r == reg) return v;
    return -1;
}

uint64_t aue_model::hash() const {
    uint64_t h = 0;
    // Starting from 0x0f leaves 0x08 in the low byte: bit 0 of register 0x09 is bit 8 of the
    // result.
    for (int i = 7; i >= 0; --i) h = h << 8 | regs[0x08 + i];
    return h;
}

void aue_model::status_packet(uint8_t txstat) { m->in_data[EP_INTR].push_back({txstat, 0, 0, 0, 0, 0, 0, 0}); }

// Bytes are stored before the switch, whose cases read them back. Only the starting register
// triggers an action, so a two-byte write at 0x22 fills 0x23 without starting an EEPROM read.
void aue_model::write_reg(uint16_t reg, uint16_t value, int len) {
    writes.emplace_back(reg, value);
    regs[reg & 0xff] = static_cast<uint8_t>(value);
    if (len == 2) regs[(reg + 1) & 0xff] = static_cast<uint8_t>(value >> 8);
    switch (reg) {
    case 0x01:
        if (value & 0x08) {
            ++resets;
            // The reset bit stays set in the register; control() counts this down and clears it.
            reset_left = reset_reads;
        }
        break;
    case 0x23:
        if ((value & 0x02) && !eeprom_stuck) {
            // The word number must already be in 0x20. Word 1, 0x3322, puts 0x22 in 0x21 and 0x33
            // in 0x22, and the done bit is set at once.
            uint16_t w = eeprom[regs[0x20] & 0x3f];
            regs[0x21] = static_cast<uint8_t>(w);
            regs[0x22] = static_cast<uint8_t>(w >> 8);
            regs[0x23] |= 0x04;
        } else {
            regs[0x23] &= static_cast<uint8_t>(~0x04);
        }
        break;
    case 0x28: {
        // The done bit is dropped first, so a stuck engine leaves it clear whatever value was
        // written.
        regs[0x28] &= 0x7f;
        if (mii_stuck) break;
        // The PHY address, and for a write the data in 0x26 and 0x27, must be loaded before 0x28
        // starts the access.
        int phy = regs[0x25] & 0x1f, r = value & 0x1f;
        if (value & 0x40) {
            auto v = static_cast<uint16_t>(phys.read(phy, r));
            regs[0x26] = static_cast<uint8_t>(v);
            regs[0x27] = static_cast<uint8_t>(v >> 8);
        } else if (value & 0x20) {
            phys.write(phy, r, regs[0x26] | regs[0x27] << 8);
        }
        regs[0x28] |= 0x80;
        break;
    }
    default: break;
    }
}

bool aue_model::control(const usb_device_request& req, uint8_t* d, uint32_t& actlen, usbd_status& st) {
    uint16_t value = usb_getw(req.wValue), index = usb_getw(req.wIndex), len = usb_getw(req.wLength);
    if (req.bmRequestType == 0xc0 && req.bRequest == 0xf0) {
        if (len != 1 && len != 2) {
            st = USBD_STALLED;
            return true;
        }
        // With reset_reads at 2, two reads still show the bit and the third clears it before
        // copying the register out. The count moves only while the bit is set and the reset is not
        // stuck.
        if (index == 0x01 && (regs[0x01] & 0x08) && !reset_stuck && reset_left-- <= 0)
            regs[0x01] &= static_cast<uint8_t>(~0x08);
        d[0] = regs[index & 0xff];
        if (len == 2) d[1] = regs[(index + 1) & 0xff];
        actlen = len;
        st = USBD_NORMAL_COMPLETION;
        return true;
    }
    if (req.bmRequestType == 0x40 && req.bRequest == 0xf1) {
        // The data stage carries the value again; the chip takes wValue.
        if ((len != 1 && len != 2) || d[0] != static_cast<uint8_t>(value)) {
            st = USBD_STALLED;
            return true;
        }
        write_reg(index, value, len);
        st = USBD_NORMAL_COMPLETION;
        return true;
    }
    return false;
}

bool aue_model::data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st) {
    st = USBD_NORMAL_COMPLETION;
    if (ep == EP_TX) {
        actlen = len;
        // The length word excludes itself: a 60-byte frame makes a 62-byte transfer starting 3c
        // 00. Any mismatch is counted and not sent, though the transfer still completes in full.
        uint32_t n = len >= 2 ? static_cast<uint32_t>(buf[0] | buf[1] << 8) : 0;
        if (len < 2 || n + 2 != len) ++bad_tx;
        else sent.emplace_back(buf + 2, buf + len);
        return true;
    }
    if (ep != EP_RX) return false;
    // Injected failures come before any frame, stalls first, and leave the receive queues
    // untouched.
    if (rx_stalls > 0 || rx_errors > 0) {
        st = rx_stalls > 0 ? USBD_STALLED : USBD_IOERROR;
        --(rx_stalls > 0 ? rx_stalls : rx_errors);
        return true;
    }
    return next_rx((regs[0x00] & 0x40) != 0, [this](const bytes& f) {
        bytes t = f;
        uint32_t crc = ~crc32_le_bits(t.data(), t.size());
        for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        // Taken after the CRC but before the trailer: a 60-byte frame gives 64 in a 68-byte
        // transfer.
        uint16_t flen = static_cast<uint16_t>(t.size());
        t.insert(t.end(), {static_cast<uint8_t>(flen), static_cast<uint8_t>(flen >> 8), rx_status, 0});
        return t;
    }, buf, len, actlen);
}

}  // namespace usbetest
