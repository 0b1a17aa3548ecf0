// A register model of a VIA Rhine chip for the vr driver's hosted tests, reached through the
// port-I/O model: the station address the EEPROM reload fills, receive and transmit
// configuration, the command register (reset clearing itself after a number of reads or
// never, the demand bits counted and cleared), the write-1-to-clear interrupt status under
// its mask, the hash registers, the list addresses, and PHYs behind the bit-banged
// management port. Both rings are read and written through the bus addresses of dma_model.h,
// following each descriptor's next-descriptor word.
//
// The rings move only when a test says so: transmit() sends what the driver handed over,
// receive() stores a frame into the next descriptor's buffer.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_vrreg.h"

namespace vrtest {

struct vr_sent {                           // one frame the chip sent
    std::vector<uint8_t> bytes;            // the buffer as the length field gives it
    uint32_t desc;                         // bus address of its descriptor
    uint32_t ctl;                          // its control word
};

struct vr_rx_options {
    uint32_t error = 0;                    // status bits 0-7 written (with VR_RXSTAT_ERR)
    int lie_len = -1;                      // a length field written instead of the true one
};

struct vr_model {
    static constexpr uint16_t base = 0x7800;
    static constexpr uint32_t span = 0x80;

    uint8_t eeprom_addr[6] = {};           // what the reload puts in the station address
    uint8_t par[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};   // before any reload
    uint8_t rxcfg = 0, txcfg = 0, eecsr = 0;
    uint16_t command = 0, isr = 0, imr = 0;
    uint32_t mar[2] = {};
    uint32_t rxaddr = 0, txaddr = 0;       // the chip's places in the rings
    int reset_reads = 1;                   // command reads showing the reset bit; -1: forever
    int resets = 0;
    int reloads = 0;
    int tx_demands = 0, rx_demands = 0;
    std::vector<uint16_t> command_writes;
    uint16_t isr_stuck = 0;                // status bits that every read shows again
    int isr_reads = 0;
    std::vector<vr_sent> sent;
    int missed = 0;                        // frames with no descriptor owned
    miitest::bitbang_bus_model mii_bb;

    vr_model();
    void attach(miitest::mii_bus_model* phys);   // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends up to n frames (all when n < 0) from the transmit list address on, each
    // descriptor written back with `status` (its owner bit cleared); raises frame-sent when
    // a sent descriptor asked for it. The number sent.
    int transmit(uint32_t status = 0, int n = -1);
    // Stores the frame and a 4-byte CRC into the next owned receive descriptor and raises
    // frame-received; with none owned, raises no-buffer and counts a miss.
    bool receive(const std::vector<uint8_t>& frame, const vr_rx_options& o = {});
    bool interrupting() const { return (isr & imr) != 0; }

private:
    int reset_left = 0;
    void reset();
    void command_write(uint16_t v);
};

}  // namespace vrtest
