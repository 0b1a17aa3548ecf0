// A 3ware Escalade board as the controller's documentation describes it, reached through the
// port-I/O model: four 32-bit registers, command packets fetched by bus address (the host
// address of the DMA tag of the NIC tests), request IDs returned through the response
// queue, the unit summary, unit information and AEN parameter tables, units kept in memory,
// and a command queue that can be full.
//
// Hostile and faulty behaviour is scripted by the tests: responses held back or never given,
// stray response words, status error bits, a reset that raises no attention or reports no
// soft reset, parameter reads that fail, units whose commands fail.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace twetest {

struct twe_unit {
    uint32_t sectors = 0;
    bool present = true;                   // bit 0 of its summary byte
    bool capacity_fails = false;           // its information read answers a non-zero status
    bool fails = false;                    // its reads and writes answer a non-zero status
    std::vector<uint8_t> media;
};

struct twe_model {
    static constexpr uint16_t base = 0xd000, span = 16;
    int irq = 10;

    // ---- Behaviour set by tests.
    bool ready = true;                     // status bit 0x2000
    bool reset_attention = true;           // a reset raises the attention bit
    bool reset_reports = true;             // a reset queues the soft-reset AEN
    uint32_t error_bits = 0;               // status bits 0x00f80000 shown on every read
    bool cmd_full = false;                 // status bit 0x8000
    bool hold = false;                     // finished commands' IDs wait in `held`
    bool summary_fails = false;
    bool aen_fails = false;                // AEN reads answer a non-zero status
    int aen_read_fails_after = -1;         // >= 0: AEN reads fail once that many succeeded
    std::map<int, twe_unit> units;
    std::deque<uint16_t> aens;             // code | unit << 8
    std::deque<uint32_t> held;             // response words not yet given

    // ---- What the model saw.
    std::vector<uint32_t> ctl_writes;
    std::vector<std::vector<uint8_t>> packets;   // every packet fetched, as it was
    int intr_enabled = 0;
    int aen_reads = 0;
    bool aen_bottomless = false;           // the AEN queue never empties (soft resets forever)
    bool stuck_responses = false;          // the response queue never reads empty
    bool shared_irq_in_reset = false;      // another board on the line interrupts during the reset
    int resp_reads = 0;

    void attach();
    // Adds a unit with `sectors` sectors of patterned media.
    twe_unit& add_unit(int n, uint32_t sectors);
    // Posts an AEN: attention raised, the interrupt line asserted when enabled.
    void post_aen(uint16_t aen);
    // Gives `n` held responses (all with -1), then interrupts.
    void release(int n = -1);
    // Places a raw word on the response queue (a stray or hostile ID) and interrupts.
    void respond_raw(uint32_t word);
    void interrupt();

private:
    std::deque<uint32_t> responses;
    bool attention = false;
    uint32_t status() const;
    void control(uint32_t v);
    void command(uint32_t busaddr);
    uint8_t run(uint8_t* pkt);             // the packet's status byte
};

}  // namespace twetest
