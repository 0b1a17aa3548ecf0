// An AAC-family controller as its documentation describes it, reached through the port-I/O
// model in either register family: the firmware status, the doorbells and interrupt
// bits, the synchronous mailbox (init structure, synchronous FIBs, firmware information),
// the common area's queues (commands taken from queue 2, responses given on queue 4,
// requests of its own on queue 0), the message buffer, and containers kept in memory.
//
// Hostile and faulty behaviour is scripted by the tests: responses held back (lost or
// late), raw queue entries naming no FIB or a FIB of no posted block, impossible queue
// indexes, a stalled queue 2 that fills, synchronous replies of any size, a mailbox that
// never says it is done, firmware that never comes ready, self-test failures.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace aactest {

struct aac_volume {
    uint32_t sectors = 0;
    uint32_t type = 1;                     // "Volume"
    uint32_t fail_status = 0;              // non-zero: its reads and writes answer this status
    std::vector<uint8_t> media;
};

struct aac_model {
    static constexpr uint16_t base = 0x6000;
    static constexpr uint32_t span = 0x100;
    int family = 0;
    int irq = 10;

    // ---- Behaviour set by tests.
    uint32_t fwstatus = 0x80;              // ready
    bool sync_answers = true;              // the synchronous-command bit comes up
    char fw_major = '2', fw_minor = '0';   // answer to the firmware information command
    int container_reply_size = 100;        // data bytes of a container information reply
    int adapter_info_reply_size = 88;
    int64_t sync_reply_size_field = -1;    // >= 0: every synchronous reply's size field
    std::map<int, aac_volume> volumes;
    bool hold = false;                     // responses wait in `held`
    bool stall = false;                    // queue 2 is not read at all

    // ---- What the model saw.
    std::vector<std::vector<uint8_t>> fibs;   // every block FIB taken from queue 2
    std::vector<uint16_t> sync_commands;      // FIB commands through the mailbox
    std::vector<std::vector<uint8_t>> sync_data;
    std::vector<uint32_t> mailbox_commands;
    std::deque<std::pair<uint32_t, uint32_t>> held;   // {size, address} for queue 4
    uint32_t imask0 = 0;                   // family 0's mask register
    uint16_t ienable1 = 0, idisable1 = 0;
    bool intr_enabled = false;
    uint32_t common_bus = 0;               // from the init structure
    uint32_t common_kva = 0;

    void attach();
    aac_volume& add_volume(int n, uint32_t sectors);
    // Gives `n` held responses (all with -1) and interrupts.
    void release(int n = -1);
    // A raw entry on queue 4 and the interrupt.
    void respond_raw(uint32_t size, uint32_t addr);
    // A request of the controller on queue 0 (FIB `slot` of the area's first 4096 bytes
    // with `command`), or with a raw address.
    void request(int slot, uint16_t command);
    void request_raw(uint32_t addr);
    // Text in the message buffer and the message interrupt.
    void log_message(const std::string& text);
    // Indexes of queue `q` (host view): {producer, consumer}.
    uint32_t* qindex(int q);
    // Pretends queue 2 holds `n` entries it has not read (kept stalled).
    void preload_queue2(uint32_t n);
    // Reads queue 2 now (after a stall).
    void drain_queue2();
    void interrupt();
    uint32_t istatus = 0;

private:
    uint32_t mailbox_[5] = {};
    uint32_t qtable_ = 0, printf_ = 0;
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    void notify(uint32_t bits);
    void sync_command();
    void sync_fib(uint32_t addr);
    void take_queue2();
    void respond(uint32_t size, uint32_t addr);
    uint32_t run_block(uint8_t* fib);
};

}  // namespace aactest
