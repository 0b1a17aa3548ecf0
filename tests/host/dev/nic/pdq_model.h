// A model of the PDQ FDDI adapter for the fpa driver's hosted tests, reached through the
// port-I/O model with 32-bit accesses: the port-control commands (station address,
// firmware and chip revision, error log, burst size, consumer block, DMA initialise, flush
// done), the reset and the states it moves through, interrupt causes, the PFI registers,
// and the rings in host memory (bus address = host address): the command request and
// response rings answered as soon as the request producer moves, receive groups of three
// 2048-byte buffers, transmit descriptors gathered into frames, and unsolicited events.
//
// Causes other than type 0 are latched by the model's events and shown once, at the next
// port status read; type 0 bits stay until written back. The consumer block is written as
// the adapter would; tests may write hostile values into it directly (cb()).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pdqtest {

struct tx_frame {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> seg_lens;
    uint32_t first;                        // index of its first descriptor
};

struct answered {
    uint32_t code;
    std::vector<uint8_t> request;          // the request buffer as the adapter read it
};

struct pdq_model {
    static constexpr uint16_t base = 0x7000;
    static constexpr uint32_t span = 0x80;

    // The board.
    uint8_t station[6] = {0x08, 0x00, 0x2b, 0xa1, 0xb2, 0xc3};
    uint32_t fwrev = 0x50563230;           // "PV20"
    uint32_t chip_rev = 2;
    bool all_ones = false;                 // every register reads 0xffffffff
    // Characteristics answer.
    uint32_t station_type = 0, smt_version = 2, port_a = 3, port_b = 0, pmd_a = 0, pmd_b = 0;
    uint8_t hw_rev = 'C';
    uint32_t fdx_state = 0;                // DEC extended MIB answer at byte 72
    // Scripted behaviour.
    int halts_on_init = 0;                 // DMA initialisations that end halted
    uint32_t halt_code = 3;
    uint32_t state_after_start = 5;        // Link Unavailable
    bool answer = true;                    // answer commands
    // Whether [addr, addr + len) is host memory the adapter may reach (unset: all of it). A
    // descriptor pointing elsewhere is not followed: the command stays unanswered, the
    // frame is not sent.
    std::function<bool(uint32_t addr, uint32_t len)> reachable;
    uint32_t sticky = 0;                   // causes shown at every status read
    int status_reads = 0;

    // What was seen.
    uint32_t state = 0;                    // Reset
    uint32_t type0 = 0, causes = 0, pctl = 0, data_a = 0, data_b = 0, host_data = 0, enable = 0;
    uint32_t pfi_mode = 0;
    std::vector<uint32_t> pfi_status_writes;
    std::vector<uint32_t> reset_data_a;    // port data A at each reset
    std::vector<uint32_t> port_commands;
    uint32_t burst = 0, cb_addr = 0, db_addr = 0;
    int log_reads = 0, flush_done = 0;
    std::vector<answered> commands;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t rx_prod = 0, tx_prod = 0, unsol_prod = 0, rsp_prod = 0, req_prod = 0, smt_prod = 0;
    uint32_t rx_cons = 0, tx_cons = 0, unsol_cons = 0, rsp_cons = 0, req_cons = 0;
    std::vector<tx_frame> sent;

    void attach();
    uint32_t in(uint32_t off);
    void out(uint32_t off, uint32_t v);

    uint8_t* db() const;
    uint8_t* cb() const;
    bool reaches(uint32_t addr, uint32_t len) const;
    // The adapter's own events.
    void set_state(uint32_t s);            // a state change interrupt
    void halt(uint32_t code);
    // A frame into the next posted receive group: status word, then `data` (the header
    // bytes, frame control, addresses ...). False when no group is posted.
    bool receive(uint32_t len, const std::vector<uint8_t>& data, uint32_t status_bits = 3u << 15);
    // Sends what the host posted, frame by frame; the consumer block follows. With `descs`
    // the adapter reads only that many descriptors and publishes its index there, inside a
    // frame when it stops in one. The frames wholly sent.
    int transmit(int descs = -1);
    bool event(uint32_t entity, uint32_t code, uint32_t port = 0, uint32_t type = 0);
    int writes_to(uint32_t off) const;

private:
    tx_frame tx_open{};                    // the frame being read, across a stop inside it
    void serve_commands();
    void port_command(uint32_t cmd);
    void set_cb(uint32_t off, uint32_t v, int width);
    bool logging = false;
};

}  // namespace pdqtest
