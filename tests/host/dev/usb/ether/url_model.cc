// The RTL8150L model of url_model.h.
#include "tests/host/dev/usb/ether/url_model.h"

namespace usbetest {
using usbtest::model;
namespace {
// The PHY register behind a chip address of 0x140-0x147: control, status, advertisement,
// link partner.
int phy_reg(uint16_t a) {
    // The shift by 2 past the status register steps over PHY registers 2 and 3, which have no chip
    // address: 0x142 gives 1 and stays 1, 0x144 gives 2 and becomes 4, 0x146 gives 3 and becomes
    // 5.
    int r = (a - 0x140) / 2;
    return r < 2 ? r : r + 2;
}
}  // namespace

url_model::url_model(uint16_t vendor, uint16_t product)
    : chip_model(vendor, product, 0x0100, "RTL8150L",
                 [this](const usb_device_request& r, uint8_t* d, uint32_t& a, usbd_status& st) { return control(r, d, a, st); },
                 [this](uint8_t ep, uint8_t* d, uint32_t l, uint32_t& a, usbd_status& st) { return data(ep, d, l, a, st); }) {
    memcpy(&mem[0x120], station.data(), 6);
    phy.regs[MII_ANLPAR] = phy.power_on[MII_ANLPAR] = 0x41e1;
}

// The PHY registers are 16 bits wide at even addresses: a byte access reaches half of one.
uint8_t url_model::read_byte(uint16_t a) {
    if (a >= 0x140 && a < 0x148) {
        uint16_t v = phy.read(phy_reg(a));
        return static_cast<uint8_t>(a & 1 ? v >> 8 : v);
    }
    // A reset stays visible for reset_reads reads of the command register. With 2, the first two
    // reads still show bit 0x10 and the third clears it; with reset_stuck the countdown does not
    // move and the bit stays.
    if (a == 0x12e && (mem[a] & 0x10) && !reset_stuck && reset_left-- <= 0) mem[a] &= static_cast<uint8_t>(~0x10);
    if (a == 0x137) mem[a] = phy.link ? 0x1c : 0x00;   // link, 100 Mb/s, full duplex
    return mem[a];
}

void url_model::write_byte(uint16_t a, uint8_t v) {
    if (a == 0x12e && (v & 0x10)) {
        ++resets;
        reset_left = reset_reads;
    }
    mem[a] = v;
}

bool url_model::control(const usb_device_request& req, uint8_t* d, uint32_t& actlen, usbd_status& st) {
    if (req.bRequest != 0x05 || (req.bmRequestType != 0xc0 && req.bmRequestType != 0x40)) return false;
    ++mem_requests;
    uint16_t a = usb_getw(req.wValue), len = usb_getw(req.wLength);
    // The sum is computed as int, so it cannot wrap: 0x1ff with length 1 passes, with length 2 it
    // stalls. The stall still returns true, because the request was recognised.
    if (a < 0x100 || a + len > 0x200 || usb_getw(req.wIndex) != 0) {
        st = USBD_STALLED;
        return true;
    }
    st = USBD_NORMAL_COMPLETION;
    // An aligned word is one call on the PHY model; the byte loop below would read the register
    // twice, and its writes would reach only mem.
    if (a >= 0x140 && a < 0x148 && (a & 1) == 0 && len == 2) {
        // One PHY register: the whole word at once.
        int r = phy_reg(a);
        if (req.bmRequestType == 0xc0) {
            uint16_t v = phy.read(r);
            d[0] = static_cast<uint8_t>(v);
            d[1] = static_cast<uint8_t>(v >> 8);
            actlen = 2;
        } else {
            phy.write(r, static_cast<uint16_t>(d[0] | d[1] << 8));
        }
        return true;
    }
    for (uint16_t i = 0; i < len; ++i) {
        if (req.bmRequestType == 0xc0) d[i] = read_byte(static_cast<uint16_t>(a + i));
        else write_byte(static_cast<uint16_t>(a + i), d[i]);
    }
    if (req.bmRequestType == 0xc0) actlen = len;
    return true;
}

bool url_model::data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st) {
    st = USBD_NORMAL_COMPLETION;
    if (ep == EP_TX) {
        actlen = len;
        sent.emplace_back(buf, buf + len);
        return true;
    }
    if (ep != EP_RX) return false;
    return next_rx((mem[0x12e] & 0x08) != 0, [](const bytes& f) {
        bytes t = f;
        // The header's length counts 4 bytes more than the frame, in 12 bits: a 60-byte frame
        // gives 64, so w is 0x1040 and the bytes 0x40 0x10 0 0 follow it.
        uint16_t w = static_cast<uint16_t>((t.size() + 4) & 0x0fff) | 0x1000;
        t.insert(t.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 0, 0});
        return t;
    }, buf, len, actlen);
}

}  // namespace usbetest
