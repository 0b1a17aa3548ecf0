// A model of the aue adapters' chip on the memory host controller: 256 8-bit registers read
// and written by vendor requests 0xF0 / 0xF1, the MAC reset bit that clears itself, an
// EEPROM of 64 words (words 0-2 the station address) read through registers 0x20-0x23, the
// MII engine of registers 0x25, 0x26 and 0x28 over PHY models, frames in on bulk 0x81 with
// CRC and 4-byte status trailer behind them (only while the receiver is enabled), frames
// out on bulk 0x02 behind a 2-byte length, and 8-byte status packets on interrupt 0x83.
//
// Misbehaviour on request: a reset, EEPROM read or MII access that never completes, raw
// receive transfers of any bytes (short, bad trailers), and the host controller's own
// stalls, short answers and endpoints that never answer.
#pragma once

#include "tests/host/dev/usb/ether/chip_model.h"
#include "tests/host/dev/mii/phy_model.h"

namespace usbetest {

struct aue_model : chip_model {
    static constexpr mac station = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    uint8_t regs[256] = {};
    uint16_t eeprom[64] = {};
    miitest::mii_bus_model phys;
    int reset_reads = 2;                   // reads of control 1 that still show the reset bit
    bool reset_stuck = false, eeprom_stuck = false, mii_stuck = false;
    uint8_t rx_status = 0;                 // the trailer's status byte of the next frames
    int rx_stalls = 0, rx_errors = 0;      // the next reads stall, or fail with IOERROR
    int bad_tx = 0;                        // transmit transfers whose length word was wrong
    std::vector<std::pair<uint16_t, uint16_t>> writes;   // register writes (register, value)
    int resets = 0;

    explicit aue_model(uint16_t vendor = 0x07b8, uint16_t product = 0xabc1);
    // The PHY at address 1, with its link up or down.
    miitest::phy_model& phy();
    // The first value written to a register, or -1.
    int first_write(uint16_t reg) const;
    bool wrote(uint16_t reg) const { return first_write(reg) >= 0; }
    uint64_t hash() const;                 // registers 0x08-0x0f as one word, 0x08 lowest
    void status_packet(uint8_t txstat);    // an 8-byte interrupt packet

private:
    int reset_left = 0;
    bool control(const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st);
    bool data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st);
    void write_reg(uint16_t reg, uint16_t value, int len);
};

}  // namespace usbetest
