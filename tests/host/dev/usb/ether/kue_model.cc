// The kue adapter model of kue_model.h.
#include "tests/host/dev/usb/ether/kue_model.h"

namespace usbetest {
using usbtest::model;

kue_model::kue_model(uint16_t rel, uint16_t vendor, uint16_t product)
    : chip_model(vendor, product, rel, "kue adapter",
                 [this](const usb_device_request& r, uint8_t* d, uint32_t& a, usbd_status& st) { return control(r, d, a, st); },
                 [this](uint8_t ep, uint8_t* d, uint32_t l, uint32_t& a, usbd_status& st) { return data(ep, d, l, a, st); }),
      release(rel) {}

// Keeps the two copies of the release in step: warm() reads the field, while the host reads bytes
// 12 and 13 of the device descriptor, low byte first.
void kue_model::set_release(uint16_t r) {
    release = r;
    m->ddesc[12] = static_cast<uint8_t>(r);
    m->ddesc[13] = static_cast<uint8_t>(r >> 8);
}

// Returns false just for requests that are not of vendor type; a vendor request it refuses still
// returns true, with st set to stalled.
bool kue_model::control(const usb_device_request& req, uint8_t* d, uint32_t& actlen, usbd_status& st) {
    if ((req.bmRequestType & 0x60) != 0x40) return false;      // vendor requests only
    uint16_t value = usb_getw(req.wValue), len = usb_getw(req.wLength);
    bool read = req.bmRequestType == 0xc0;
    st = USBD_NORMAL_COMPLETION;
    if (req.bRequest == 0xff && !read) {
        // The count of segments stored so far is the index of the one arriving: with
        // segment_stalls at 1 the first is kept and the second stalls, as would a retry. The
        // default -1 matches no index.
        if (warm() || static_cast<int>(segments.size()) == segment_stalls) {
            st = USBD_STALLED;
            return true;
        }
        segments.emplace_back(d, d + len);
        if (segments.size() == 3) set_release(0x0202);        // the trigger starts the firmware
        return true;
    }
    if (!warm()) {                                             // no firmware: nothing else answers
        st = USBD_STALLED;
        return true;
    }
    switch (req.bRequest) {
    case 0: {
        if (!read || desc_stalls) break;
        bytes desc(18, 0);
        desc[0] = 18;
        memcpy(&desc[3], station.data(), 6);
        desc[13] = 0xea;
        desc[14] = 0x05;
        desc[15] = static_cast<uint8_t>(mcast_entries);
        desc[16] = static_cast<uint8_t>(mcast_entries >> 8);
        actlen = std::min<uint32_t>(len, 18);
        memcpy(d, desc.data(), actlen);
        return true;
    }
    case 1: {
        // The value field counts the addresses, so two of them need exactly 12 bytes of data.
        if (read || len != 6u * value) break;
        std::vector<mac> l(value);
        for (uint16_t i = 0; i < value; ++i) memcpy(l[i].data(), d + 6 * i, 6);
        // The top bit of the entry word is not part of the count. An overlong list is still
        // recorded below.
        if (value > (mcast_entries & 0x7fff)) ++overlong_lists;
        lists.push_back(l);
        return true;
    }
    case 2:
        if (read || len != 0) break;
        filters.push_back(value);
        return true;
    case 6:
        if (read || len != 6) break;
        memcpy(set_station.data(), d, 6);
        return true;
    case 8:
        if (read || len != 0) break;
        urb_size = value;
        return true;
    default: break;
    }
    // Each break in the switch lands here, so a wrong direction or length stalls like an unknown
    // request.
    st = USBD_STALLED;
    return true;
}

bool kue_model::data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st) {
    st = USBD_NORMAL_COMPLETION;
    if (ep == EP_TX) {
        actlen = len;
        uint32_t n = len >= 2 ? static_cast<uint32_t>(buf[0] | buf[1] << 8) : 0;
        // Padding is required even when the frame fills a block: 61 bytes plus the length word
        // make 63 and take 1 byte, but 62 make 64 and take 64 more, for 128.
        bool ok = len >= 2 && len % 64 == 0 && len > n + 2 && len - (n + 2) <= 64;
        for (uint32_t i = n + 2; ok && i < len; ++i) ok = buf[i] == 0;
        if (!ok) ++bad_tx;
        // A badly padded frame is kept too, provided the transfer holds all n bytes, so the copy
        // stays inside buf.
        if (len >= n + 2) sent.emplace_back(buf + 2, buf + 2 + n);
        sent_lengths.push_back(len);
        return true;
    }
    if (ep != EP_RX) return false;
    // Receiving depends on the latest filter word alone, and a zero word turns it off again. An
    // 80-byte frame goes up behind 0x50 0x00.
    return next_rx(!filters.empty() && filters.back() != 0, [](const bytes& f) {
        bytes t{static_cast<uint8_t>(f.size()), static_cast<uint8_t>(f.size() >> 8)};
        t.insert(t.end(), f.begin(), f.end());
        return t;
    }, buf, len, actlen);
}

}  // namespace usbetest
