// A register model of a ThunderLAN for the tl driver's hosted tests, reached through the
// port-I/O model: the host command register (reset, interrupts on and off, the channels'
// start and stop, acknowledges), the channel parameter, the internal registers behind the
// address and data pair (the statistics clear when read), the serial I/O byte with PHYs on
// its MII lines and a 24Cxx EEPROM on its EEPROM lines, and the receive and transmit lists
// at the bus addresses of dma_model.h. Interrupts wait in a queue, one of each type at most;
// the host interrupt register shows the first, an acknowledge takes it away.
//
// The lists move only when a test says so: transmit() sends from the transmit channel,
// receive() fills the receive channel's next list.
#pragma once

#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/dev/nic/i2c_eeprom_model.h"

#include <deque>

#include "dev/nic/if_tlreg.h"

namespace tltest {

struct tl_sent {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> counts;          // the segments' counts, as the list holds them
    uint16_t size;
};

struct tl_model {
    static constexpr uint16_t base = 0x7e00;
    static constexpr uint32_t span = 0x10;

    uint32_t host_cmd = 0, ch_parm = 0, dio_addr = 0;
    uint8_t intreg[0x50] = {};
    std::vector<uint32_t> commands;
    int resets = 0;
    bool ints_on = false;
    uint32_t tx_ch = 0;                    // the transmit channel's next list; 0: stopped
    bool rx_on = false;                    // the receive channel runs
    uint32_t rx_next = 0;                  // its next list
    int tx_starts = 0, rx_starts = 0;
    std::deque<uint32_t> intrs;            // host interrupt register values, first pending first
    std::vector<uint32_t> acks;            // acknowledge commands
    std::vector<tl_sent> sent;
    int missed = 0;
    miitest::bitbang_bus_model mii_bb;
    nictest::i2c_eeprom_model eeprom;

    tl_model();
    void attach(miitest::mii_bus_model* phys);
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends up to n frames (all when n < 0) from the transmit channel: each list marked
    // complete, a transmit end-of-frame interrupt, and end-of-channel at a list ending it.
    int transmit(int n = -1);
    // Fills the receive channel's list: complete, with the frame size (or `lie_size`), and a
    // receive end-of-frame interrupt. The channel ends (end of channel) at a list whose
    // forward pointer is 0 when it is done, or when the next list is not the chip's.
    bool receive(const std::vector<uint8_t>& frame, int lie_size = -1);
    void raise(uint32_t v);                // queues a host interrupt register value
    uint32_t int32(uint32_t reg) const;

private:
    uint8_t sio = 0;
    void sio_write(uint8_t v);
    uint8_t sio_read();
    void command(uint32_t v);
};

}  // namespace tltest
