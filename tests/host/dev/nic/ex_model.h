// A register model of a 3Com 3c90x chip for the ex driver's hosted tests, reached through the
// port-I/O model: the command register and the interrupt status it acknowledges (commands in
// progress for a number of reads, or forever), the eight windows (the EEPROM behind window 0,
// which may stay busy; the station address and reset options of window 2; the internal
// configuration, MAC control and media options of window 3; the management port, media
// status and bad-SSD count of window 4; the statistics of window 6, cleared by reading), the
// transmit status stack, and the download and upload lists read and written through the bus
// addresses of dma_model.h. The function status window is a second small port range.
//
// The lists move only when a test says so: transmit() sends the chain the driver handed over,
// receive() uploads a frame into the next descriptor.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include <deque>
#include <set>

#include "dev/nic/elinkxlreg.h"

namespace extest {

struct ex_sent {                           // one frame the chip sent
    std::vector<uint8_t> bytes;
    uint32_t fsh;                          // its frame start header
    int frags;
};

struct ex_rx_options {
    uint32_t status = 0;                   // packet status bits added (errors, checksum results)
    int lie_len = -1;                      // a length written instead of the true one
};

struct ex_model {
    static constexpr uint16_t base = 0x7600;
    static constexpr uint32_t span = 0x40;
    static constexpr uint16_t func_base = 0x7700;   // the function status window
    static constexpr uint32_t func_span = 0x10;

    uint16_t eeprom[256] = {};
    int eeprom_busy_reads = 1;             // reads showing busy after a command; -1: forever
    std::vector<uint16_t> eeprom_commands;
    int window = 0;
    uint16_t status = 0;                   // interrupt status
    uint16_t status_stuck = 0;             // bits every status read shows again
    int busy_reads = 1;                    // status reads showing a command in progress after a
                                           // reset command; -1: forever
    std::vector<uint16_t> commands;        // every command, in order
    uint8_t station[6] = {}, station_mask[6] = {};
    uint16_t reset_options = 0;
    uint32_t internal_config = 0;
    uint16_t mac_control = 0;
    uint16_t media_options = 0x000a;       // 10BASE-T and 100BASE-TX
    uint16_t media_status = 0;
    uint8_t stats[10] = {};
    uint16_t stats_wide[2] = {};
    int badssd_reads = 0;
    std::deque<uint8_t> tx_status;         // the transmit status stack, oldest first
    uint32_t dmactrl = 0, dnlistptr = 0, uppktstatus = 0, uplistptr = 0;
    uint8_t txfreethresh = 0;
    uint16_t intr_mask = 0, indication_mask = 0;
    uint16_t rx_filter = 0;
    std::set<int> hash_bits;               // set by the hash command since the last reset
    bool tx_on = false, rx_on = false;
    int resets = 0;
    std::vector<uint32_t> func_writes;     // the function status window's register 4
    std::vector<ex_sent> sent;
    int missed = 0;
    miitest::bitbang_bus_model mii_bb;

    ex_model();
    void attach(miitest::mii_bus_model* phys);   // claims both port ranges
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends up to n frames (all when n < 0) of the chain at the download list pointer; a
    // descriptor that asked for it raises download complete. With `error` (underrun 0x10 or
    // jabber 0x20) the last frame fails: its entry goes on the status stack, transmit
    // complete is raised with download complete in the same status, and the transmitter
    // stops until it is enabled again. The number sent.
    int transmit(int n = -1, uint8_t error = 0);
    // Uploads the frame into the descriptor at the upload list pointer and raises upload
    // complete; a descriptor still complete (or none) stalls the upload engine.
    bool receive(const std::vector<uint8_t>& frame, const ex_rx_options& o = {});
    // The station address words as the EEPROM holds them, high byte first, at `first`.
    void set_address(const uint8_t* a, int first);
    int selected_transceiver() const { return static_cast<int>((internal_config >> 20) & 7); }

private:
    int busy_left = 0;
    int eeprom_busy_left = 0;
    uint16_t eeprom_data = 0;
    void command(uint16_t c);
    uint32_t window_in(uint32_t off, int w);
    void window_out(uint32_t off, uint32_t v, int w);
};

}  // namespace extest
