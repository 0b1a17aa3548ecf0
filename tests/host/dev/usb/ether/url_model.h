// A model of the RTL8150L on the memory host controller: its register space read and
// written at any address and length by the vendor memory request 0x05 (wValue the address),
// the station address at 0x120 as loaded at power-up, the command register's soft reset
// that clears itself, the internal PHY's registers at 0x140-0x147 over a PHY model, the
// media status at 0x137 following the link, frames in on bulk 0x81 with the 4-byte receive
// header behind them (valid bit 0x1000; only while the receiver is enabled), and frames out
// on bulk 0x02 exactly as the transfer carries them.
//
// Misbehaviour on request: a reset that never ends, raw receive transfers of any bytes, and
// the host controller's stalls and endpoints that never answer.
#pragma once

#include "tests/host/dev/usb/ether/chip_model.h"
#include "tests/host/dev/mii/phy_model.h"

namespace usbetest {

struct url_model : chip_model {
    static constexpr mac station = {0x00, 0xe0, 0x4c, 0x81, 0x50, 0x01};

    uint8_t mem[0x200] = {};
    miitest::phy_model phy{0, 0, 0x7809};
    int reset_reads = 2;
    bool reset_stuck = false;
    int resets = 0;
    int mem_requests = 0;                  // memory requests seen

    explicit url_model(uint16_t vendor = 0x0bda, uint16_t product = 0x8150);
    uint16_t reg16(uint16_t a) const { return static_cast<uint16_t>(mem[a] | mem[a + 1] << 8); }
    uint32_t reg32(uint16_t a) const { return reg16(a) | uint32_t(reg16(a + 2)) << 16; }

private:
    int reset_left = 0;
    uint8_t read_byte(uint16_t a);
    void write_byte(uint16_t a, uint8_t v);
    bool control(const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st);
    bool data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st);
};

}  // namespace usbetest
