// An ICP-Vortex class-5 controller as its documentation describes it, reached through the
// port-I/O model: the dual-ported memory window with its start-up dialogue, the command
// mailbox (semaphore, doorbell, command area), completions presented one at a time with
// their ident, status and two information words, the screen, cache and raw services, host
// drives in memory and raw channels whose units are the memory adapter's.
//
// Hostile and faulty behaviour is scripted by the tests: completions held back (lost or
// late), completions naming no block, a free block or a repeated one, status 7 bounces, a
// mailbox that stays busy, channel and drive counts beyond the tables, a failing raw
// channel description, start-up answers that never come or name another protocol.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "tests/host/dev/scsipi/mem_adapter.h"

namespace icptest {

struct icp_drive {
    uint32_t sectors = 0;
    uint8_t type = 0;                      // host-drive information byte 42 (0 JBOD ...)
    uint32_t count = 1, link = 0xffffffff; // members and link of the information record
    uint8_t status_flags = 0;
    std::string name = "HOSTDRV";
    bool info_fails = false;               // ioctl 7 answers a failure
    uint16_t fail_status = 0;              // non-zero: its reads and writes answer this status
    std::vector<uint8_t> media;
};

struct icp_completion {
    uint8_t istatus;                       // ident, with bit 7 when the status is given
    uint16_t status;
    uint32_t info, info2;
    uint16_t service = 0;
};

struct icp_model {
    static constexpr uint16_t base = 0x4000;
    static constexpr uint32_t span = 0x2000;
    int irq = 11;

    // ---- Start-up.
    bool shadowed = false;                 // the test pattern does not read back
    bool deinit_answers = true;
    uint8_t protocol = 1;
    bool init_answers = true;

    // ---- Services.
    bool raw_sg = true, cache_sg = true;
    int nchannels = 2;                     // board information byte 18
    int64_t drive_count = -1;              // the post-mount init's answer; -1: from `drives`
    bool raw_desc_fails = false;           // ioctl 94 fails: the per-channel queries answer
    int chan_info_fails_at = -1;           // the query naming this channel fails
    bool board_info_fails = false;
    uint16_t screen_init_status = 1;
    uint8_t chan_ids[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    std::string model_name = "GDT8514RZ", firmware = "2.32.05";
    uint32_t memsize = 64u << 20;
    std::map<int, icp_drive> drives;
    scsipi_test::mem_adapter chans[6];     // the units of each raw channel

    // ---- Completion.
    bool hold = false;                     // finished commands' completions wait in `held`
    int bounce = 0;                        // the next commands answer status 7 (not run)
    bool stuck_busy = false;               // the mailbox semaphore never clears

    // ---- What the model saw.
    std::vector<std::vector<uint8_t>> commands;   // every command taken, from offset 0
    std::vector<uint16_t> services;
    std::vector<uint32_t> chan_info_queries;      // the channel word of each 0x20000005
    std::deque<icp_completion> held;
    int doorbells = 0;
    bool intr_masked() const { return (mem[0x34] & 0x04) != 0; }
    bool started() const { return started_; }

    icp_model();
    void attach();
    icp_drive& add_drive(int n, uint32_t sectors);
    // Gives `n` held completions (all with -1), then interrupts.
    void release(int n = -1);
    // Presents a completion of the test's own (a hostile ident) and interrupts.
    void complete_raw(icp_completion c);
    void interrupt();
    std::vector<uint8_t> mem = std::vector<uint8_t>(span);

private:
    std::deque<icp_completion> done_;
    bool started_ = false;
    uint8_t sema_ = 0;
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    void doorbell();
    void command();
    icp_completion run(uint16_t service, uint8_t* c, uint8_t ident);
    uint16_t cache(uint8_t* c, uint32_t& info);
    uint16_t raw(uint8_t* c, uint32_t& info);
    uint16_t ioctl(uint8_t* c);
};

}  // namespace icptest
