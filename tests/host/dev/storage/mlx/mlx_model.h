// A Mylex DAC960 controller as its documentation describes the board, reached through the
// port-I/O model, with any of the register interfaces: versions 2 and 3 (mailbox 0x00-0x0c,
// byte doorbells 0x40/0x41, mask 0x43), 4 (mailbox at 0x1000, 32-bit doorbells 0x20/0x2c and
// mask 0x34) and 5 (mailbox 0x50, doorbells 0x60/0x61 with the inbound senses inverted). The
// firmware handshake, mailbox commands fetched on the doorbell, completions by ident and
// status, the enquiries, system drives kept in memory, the event log, rebuild status,
// channel pauses and direct SCSI commands.
//
// Tests script the rest: handshake messages and a handshake that never ends, a mailbox that
// stays busy, completions held back or lost, raw completions (idents of no block, of a free
// one, repeated), drive counts and maximum commands beyond the tables, per-drive statuses.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace mlxtest {

struct mlx_drive {
    uint32_t sectors = 2048;
    uint8_t state = 3;                     // online
    uint8_t raid = 5;
    uint16_t status = 0;                   // answer to its reads and writes
    std::vector<uint8_t> media;
};

struct fw_message {
    uint8_t error, p1, p2;
};

struct mlx_model {
    static constexpr uint16_t base = 0x8000;
    static constexpr uint32_t span = 0x1100;
    int irq = 9;
    int version = 3;

    // ---- Behaviour set by tests.
    std::vector<mlx_drive> drives;
    int report_drives = -1;                // >= 0: the count ENQUIRY states
    uint16_t maxcmds = 128;
    uint8_t nchan = 3;
    uint8_t fw_major = 3, fw_minor = 51;
    std::deque<fw_message> fw_messages;    // reported during the handshake
    int init_busy_reads = 2;               // handshake polls answered "busy" after the messages
    bool init_never_done = false;
    bool mailbox_busy = false;
    bool hold = false;                     // completions wait in `held`
    uint16_t eventseq = 0;                 // ENQUIRY's newest event sequence
    std::map<uint16_t, std::vector<uint8_t>> eventlog;   // entries by sequence number
    uint16_t rebuild_status = 0x105;       // rebuild status answer (0: one runs)
    uint32_t rebuild_words[3] = {0, 0, 0};
    uint16_t rebuild_answer = 0, check_answer = 0, cdb_answer = 0;
    std::map<uint8_t, uint16_t> fail_command;   // command: status it answers

    // ---- What the model saw.
    struct post {
        uint8_t mbox[16];
        int highest_written;               // highest mailbox offset written for it
    };
    std::vector<post> posts;
    std::vector<uint8_t> pauses;           // byte 2 of each start/stop channel command
    std::vector<uint8_t> pause_commands;
    std::vector<uint8_t> cdb_seen;         // the direct command's buffer, as received
    int flushes = 0;
    int handshake_starts = 0;
    bool intr_on = false;
    int fwerror_acks = 0;
    uint8_t last_ack = 0;

    void attach();
    mlx_drive& add_drive(uint32_t sectors = 2048, uint8_t state = 3, uint8_t raid = 5);
    void release(int n = -1);
    void lose() { held.clear(); }
    void complete_raw(uint8_t ident, uint16_t status);
    void interrupt();
    size_t waiting() const { return done.size(); }
    // The posts of one command, newest last.
    std::vector<const post*> posts_of(uint8_t cmd) const;

    std::deque<std::pair<uint8_t, uint16_t>> held;

private:
    std::deque<std::pair<uint8_t, uint16_t>> done;
    uint8_t mbox[16] = {};
    int highest = -1;
    bool started = false;
    uint32_t in(int reg, int width);
    void out(int reg, uint32_t v, int width);
    void doorbell_in(uint32_t v);
    void doorbell_out(uint32_t v);
    uint16_t run(const uint8_t* mb);
    int mailbox_base() const;
    int idbr() const;
    int odbr() const;
    int ier() const;
    int slot_reg() const;
    int status_reg() const;
    int fwerror_reg() const;
    bool busy_now() const { return mailbox_busy; }
};

}  // namespace mlxtest
