// A model of a Tigon board for the ti driver's hosted tests, reached through the port-I/O
// model: the register file with the chip generation in host control, the processor's halt
// and ROM bits, the PCI state and the aliasing station-address words of a 32-bit slot, the
// two-wire EEPROM on the local-control pins (with a part that stops acknowledging), 1 MB of
// board memory behind the 2 KB window, and the firmware's part: once its processor is
// started on a loaded image it reports event 1, then it takes commands from the command
// ring, fills posted receive buffers and returns them, sends from the send ring and reports
// the send consumer, and raises link events. The firmware's side moves only when a test
// says so, and can be told to write indexes and lengths beyond the driver's rings.
#pragma once

#include "tests/host/support/hosted.h"

#include "core/lib/libkern.h"

#include "dev/nic/if_tireg.h"

namespace titest {

struct tx_frame {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> flags;           // every descriptor's flags
    uint16_t vlan_tag;
};

struct rx_options {
    uint16_t flags = 0;                    // added to the return descriptor's flags
    uint16_t ip_cksum = 0xffff, tcp_udp_cksum = 0;
    int lie_len = -1;                      // a length written instead of the true one
    int lie_idx = -1;                      // an index written instead of the buffer's
    uint16_t vlan_tag = 0;
};

struct ti_model {
    static constexpr uint16_t base = 0x7000;
    static constexpr uint32_t span = 0x1000;

    int generation = 2;                    // 1 Tigon 1, 2 Tigon 2
    bool rom_failed = false;
    bool reports_32bit = true;             // the PCI state's 32-bit bus bit as the board reads it
    bool slot_is_32bit = true;             // the station-address words alias
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::pair<uint32_t, uint32_t>> writes;   // register writes (not the window's)
    std::vector<uint8_t> mem = std::vector<uint8_t>(TI_MEM_MAX, 0);
    std::vector<uint32_t> window_bases;    // every window base written, in order
    uint32_t window_start = 0;             // the board address the window shows (its base written)
    // EEPROM: bytes by address; addresses from `nack_from` on are not acknowledged.
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x200, 0xff);
    int nack_from = 0x10000;
    // Firmware.
    bool running = false;                  // the processor runs a loaded image
    std::vector<uint32_t> commands;        // every command word taken, arguments included
    uint32_t cmd_cons = 0;
    uint32_t std_cons = 0, mini_cons = 0, jumbo_cons = 0;   // next posted buffer to fill
    uint32_t ret_prod = 0, ev_prod = 0, tx_cons = 0;
    std::vector<tx_frame> sent;

    ti_model();
    ~ti_model();
    void attach();
    uint32_t in(uint32_t off);
    void out(uint32_t off, uint32_t v);
    uint32_t& reg(uint32_t off) { return regs[off]; }
    uint32_t mem32(uint32_t addr) const;
    ti_shared_block* shared() const;       // from the information block address

    // The firmware's side.
    void event(uint32_t ev, uint32_t code);
    // Fills the next posted buffer of a ring (0 std, 1 mini, 2 jumbo) and returns it.
    bool receive(const std::vector<uint8_t>& frame, int ring = 0, const rx_options& o = {});
    // Writes a return entry as given and advances the return producer (or sets it to `prod`).
    void put_return(const ti_rx_bd& bd, int prod = -1);
    // Sends what the send ring holds up to the producer; the consumer word reported is
    // `report` when given.
    int transmit(int report = -1);

private:
    // EEPROM bus state.
    uint32_t mlc = 0;
    int ee_state = 0;                      // 0 idle, 1 taking a byte, 2 sending a byte
    int ee_bits = 0;
    uint32_t ee_shift = 0;
    int ee_bytes = 0;                      // bytes taken since the start
    int ee_addr = 0;
    bool ee_read = false;
    bool ee_ack_phase = false;
    bool ee_nack = false;
    uint8_t ee_out = 0;
    bool din = true;
    void mlc_write(uint32_t v);
    void firmware_commands(uint32_t prod);
};

}  // namespace titest
