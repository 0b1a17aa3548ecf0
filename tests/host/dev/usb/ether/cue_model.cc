// The cue chip model of cue_model.h.
#include "tests/host/dev/usb/ether/cue_model.h"

namespace usbetest {
using usbtest::model;

cue_model::cue_model(uint16_t vendor, uint16_t product)
    : chip_model(vendor, product, 0x0100, "cue chip",
                 [this](const usb_device_request& r, uint8_t* d, uint32_t& a, usbd_status& st) { return control(r, d, a, st); },
                 [this](uint8_t ep, uint8_t* d, uint32_t l, uint32_t& a, usbd_status& st) { return data(ep, d, l, a, st); }) {}

bool cue_model::control(const usb_device_request& req, uint8_t* d, uint32_t& actlen, usbd_status& st) {
    uint16_t value = usb_getw(req.wValue), index = usb_getw(req.wIndex), len = usb_getw(req.wLength);
    uint8_t rt = req.bmRequestType, r = req.bRequest;
    // Success is the default, so the branches below set a status only to stall.
    st = USBD_NORMAL_COMPLETION;
    if (rt == 0xc0 && r == 0xfb) {
        ++requests;
        // The limit of 0xfe keeps a two-byte read inside the 256 registers, and applies to
        // one-byte reads as well.
        if ((len != 1 && len != 2) || index > 0xfe) {
            st = USBD_STALLED;
            return true;
        }
        memcpy(d, &regs[index], len);
        actlen = len;
        return true;
    }
    if (rt == 0x40 && r == 0xfa) {
        ++requests;
        // A register write has no data stage; the low byte of wValue is what gets stored and
        // logged.
        if (len != 0 || index > 0xff) {
            st = USBD_STALLED;
            return true;
        }
        regs[index] = static_cast<uint8_t>(value);
        writes.emplace_back(index, static_cast<uint8_t>(value));
        return true;
    }
    if ((rt == 0xc0 && r == 0xf1) || (rt == 0x40 && r == 0xfc)) {
        ++requests;
        // The sum is computed as int and cannot wrap: 64 bytes at 0xfa80 end at 0xfac0 and pass,
        // while 2 bytes at 0xffff reach 0x10001 and stall.
        if (index + len > 0x10000) {
            st = USBD_STALLED;
            return true;
        }
        if (rt == 0xc0) {
            memcpy(d, &sram[index], len);
            actlen = len;
        } else {
            memcpy(&sram[index], d, len);
        }
        return true;
    }
    if (rt == 0xc0 && r == 0xf2) {
        ++requests;
        if (mac_stalls || len != 6) {
            st = USBD_STALLED;
            return true;
        }
        memcpy(d, station.data(), 6);
        actlen = 6;
        return true;
    }
    if (rt == 0x40 && r == 0xf4) {
        ++requests;
        // A reset is only counted; registers and static memory keep their contents.
        ++resets;
        return true;
    }
    return false;
}

bool cue_model::data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st) {
    st = USBD_NORMAL_COMPLETION;
    if (ep == EP_TX) {
        actlen = len;
        // A 70-byte frame must arrive as 72 bytes starting 46 00; otherwise it goes to bad_tx and
        // not to `sent`.
        uint32_t n = len >= 2 ? static_cast<uint32_t>(buf[0] | buf[1] << 8) : 0;
        if (len < 2 || n + 2 != len) ++bad_tx;
        else sent.emplace_back(buf + 2, buf + len);
        return true;
    }
    if (ep != EP_RX) return false;
    // Register 0x60 is looked at on each read, so clearing it holds back wire frames but not raw
    // transfers.
    return next_rx(regs[0x60] != 0, [](const bytes& f) {
        // The prefix counts the frame alone, and no CRC follows: 100 bytes become 64 00 and the
        // frame, 102 in all.
        bytes t{static_cast<uint8_t>(f.size()), static_cast<uint8_t>(f.size() >> 8)};
        t.insert(t.end(), f.begin(), f.end());
        return t;
    }, buf, len, actlen);
}

}  // namespace usbetest
