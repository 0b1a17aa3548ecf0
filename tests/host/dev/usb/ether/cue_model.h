// A model of the cue adapters' chip on the memory host controller: 256 registers read by
// request 0xFB (1 or 2 bytes) and written by 0xFA (the value in wValue), 64 KB of static
// memory read by 0xF1 and written by 0xFC (the multicast filter at 0xFA80), the station
// address answered to 0xF2 and a reset on 0xF4. Frames come in on bulk 0x81 and go out on
// bulk 0x02 behind a 2-byte little-endian length; the chip receives only while its
// Ethernet control register (0x60) is non-zero.
//
// Misbehaviour on request: the station-address request stalls, raw receive transfers of
// any bytes (short, prefixes beyond the transfer), and the host controller's own faults.
#pragma once

#include "tests/host/dev/usb/ether/chip_model.h"

namespace usbetest {

struct cue_model : chip_model {
    static constexpr mac station = {0x00, 0x80, 0xc8, 0x12, 0x34, 0x56};

    uint8_t regs[256] = {};
    std::vector<uint8_t> sram = std::vector<uint8_t>(0x10000, 0);
    bool mac_stalls = false;
    int bad_tx = 0, resets = 0, requests = 0;
    std::vector<std::pair<uint16_t, uint8_t>> writes;   // register writes

    explicit cue_model(uint16_t vendor = 0x0423, uint16_t product = 0x000a);
    // The 512-bit filter as the chip holds it.
    bytes filter() const { return bytes(sram.begin() + 0xfa80, sram.begin() + 0xfa80 + 64); }
    void set16(uint16_t reg, uint16_t v) {
        regs[reg] = static_cast<uint8_t>(v);
        regs[reg + 1] = static_cast<uint8_t>(v >> 8);
    }

private:
    bool control(const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st);
    bool data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st);
};

}  // namespace usbetest
