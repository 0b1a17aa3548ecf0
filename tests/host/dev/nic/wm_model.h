// A register model of an Intel i8254x chip for the wm driver's hosted tests, reached through
// the port-I/O model (the driver's tag is set to I/O space and its handle to `base`): a
// register file with the side effects the driver relies on (the self-clearing reset, ICR
// cleared by reading, the interrupt mask registers), a Microwire EEPROM behind the EECD pins
// with the request/grant handshake, PHYs behind MDIC, and the two descriptor rings worked
// through the bus addresses of dma_model.h.
//
// The rings move only when a test says so: transmit() takes every descriptor the driver
// handed over (head to tail) and writes its status back; receive() stores a frame into the
// next buffers the driver posted.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_wmreg.h"

namespace wmtest {

struct tx_frame {                          // one frame the chip sent
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> cmdlens;         // every data descriptor's command/length word
    uint32_t fields;                       // the last descriptor's fields word
    bool has_context;                      // the context in force when it was sent
    uint32_t ipcs, tucs;
    int contexts_before;                   // context descriptors seen since the last frame
};

struct rx_options {
    int buffer_len = 2046;                 // bytes the chip stores per buffer
    uint8_t status = 0;                    // added to the last descriptor's status
    uint8_t errors = 0;                    // put into the last descriptor
    int lie_len = -1;                      // a length written instead of the true one
    bool no_eop = false;                   // the frame's end is not marked (still coming)
};

struct wm_model {
    static constexpr uint16_t base = 0x4000;
    static constexpr uint32_t span = 0x6000;

    std::map<uint32_t, uint32_t> regs;     // what reads answer (ICR, EECD, MDIC aside)
    std::map<uint32_t, int> writes;        // writes by register offset
    bool i82542 = false;                   // the ring registers at their first positions
    uint32_t icr = 0;                      // causes pending
    uint32_t icr_stuck = 0;                // causes every read of ICR answers
    uint32_t ims = 0;                      // the interrupt mask
    int ctrl_resets = 0;                   // reset requests written to CTRL
    bool reset_sticks = false;             // the reset bit never clears
    bool signal = true;                    // fibre: the optics see light (pin 1 reads 0)
    // EEPROM.
    std::vector<uint16_t> eeprom = std::vector<uint16_t>(64, 0xffff);
    bool eeprom_8bit = false;              // the size bit: 8 address bits
    std::vector<bool> grants;              // per request, in order; grant when past the end
    int requests = 0;
    // PHYs behind MDIC.
    miitest::mii_bus_model* phys = nullptr;
    // The i82543's bit-banged management pins: CTRL is mirrored to a bit-bang bus model
    // claiming this port, and MDIO reads come from it (0: the pin floats high).
    uint16_t bitbang_port = 0;
    bool mdic_never_ready = false;
    bool mdic_error = false;
    // Transmit state.
    std::vector<tx_frame> sent;
    int contexts = 0;                      // context descriptors taken, in all
    bool late_collision = false, excessive_collisions = false;   // status of the next frames
    uint32_t tdh = 0, rdh = 0;
    int overruns = 0;                      // frames lost for want of a posted buffer

    wm_model();
    ~wm_model();
    void attach();                         // claims the port range

    uint32_t& reg(uint32_t off) { return regs[off]; }
    uint32_t in(uint32_t off);
    void out(uint32_t off, uint32_t v);

    // Works the transmit ring from its head to the tail the driver wrote; n < 0: all.
    int transmit(int n = -1);
    // Stores one frame into the posted receive buffers; false (and an overrun counted and
    // ICR_RXO raised) when too few were posted.
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});
    // Writes done descriptors straight into the receive ring, as a chip gone wrong would.
    void scribble_rx(int index, uint16_t len, uint8_t status, uint8_t errors = 0);

    void raise(uint32_t causes) { icr |= causes; }
    wiseman_txdesc* tx_desc(int i) const;
    wiseman_rxdesc* rx_desc(int i) const;

private:
    // The EEPROM's serial state.
    bool cs = false, sk = false;
    int bits_in = 0;
    uint32_t shift_in = 0;
    int out_bit = -1;                      // data bit being shifted out, 15..0; -1 none
    uint16_t out_word = 0;
    uint32_t eecd = 0;
    uint32_t mdic = 0;
    bool have_ctx = false;
    uint32_t ctx_ipcs = 0, ctx_tucs = 0;
    int ctx_since = 0;
    std::vector<uint8_t> partial;
    std::vector<uint32_t> partial_cmds;
    void eecd_write(uint32_t v);
};

// The i82540's EEPROM words of a board with this station address (the rest as a fresh
// board has them).
std::vector<uint16_t> eeprom_with_address(const uint8_t (&ea)[6]);

}  // namespace wmtest
