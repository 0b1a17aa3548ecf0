// Scripted SCSI targets for the host-adapter models: the target side of the bus phases, at
// the level of bytes and the ATN line. A target is selected (with or without ATN), takes
// message and command bytes, runs a small disk command set over an image in memory, and
// then walks a plan of phases (data, status, message in, bus free), which it may break
// with a disconnection and resume after reselecting.
//
//     scsi_target& t = chip.target(0);
//     t.make_disk(64);                       // 64 blocks of 512 bytes
//     t.disconnect_at = 0;                   // disconnect after the command phase
//     t.sdtr = {50, 8};                      // answers our SDTR with period 50, offset 8
//
// Messages from the initiator are parsed as they arrive and recorded (msgs_out); SDTR and
// WDTR are answered as told (or rejected), a tag is rejected when told, ABORT (and ABORT TAG)
// and BUS DEVICE RESET end the target's commands and free the bus. The target goes to message out whenever
// ATN is up at the end of a phase or when a message-in byte is accepted.
//
// Misbehaviour is asked for with the knobs below: extra or unknown messages, a message
// phase repeated without ATN, no reselection, a hang in any phase, an early bus free.
#pragma once

#include "tests/host/support/hosted.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace storagetest {

// Bus phases as the chips' three phase bits encode them, and the bus without a target.
enum class tphase : uint8_t {
    data_out = 0, data_in = 1, command = 2, status = 3, msg_out = 6, msg_in = 7, bus_free = 8,
};

struct target_command {                    // one command as the target received it
    std::vector<uint8_t> cdb;
    uint8_t identify = 0;                  // 0: selected without any message
    uint8_t tag_type = 0, tag_id = 0;
    std::vector<uint8_t> data_out;         // what the initiator sent in data out
    bool completed = false;                // status and COMMAND COMPLETE went out
};

struct sync_answer {
    int period, offset;
};

struct scsi_target {
    int id = 0;
    bool present = false;
    uint32_t block = 512;
    std::vector<uint8_t> image;
    uint8_t inquiry_flags = 0x12;          // byte 7: sync and tagged queueing

    // ---- Behaviour.
    bool ignore_atn = false;               // takes no message out at selection
    int disconnect_at = -1;                // data bytes moved before it disconnects (-1: never)
    bool save_pointers = true;             // SAVE DATA POINTER before a DISCONNECT
    bool disconnect_before_status = false; // after all data: DISCONNECT without SAVE DATA POINTER
    bool reselect_auto = false;            // reselects as soon as the bus is free and enabled
    bool reject_tags = false;              // answers a queue tag with MESSAGE REJECT
    std::optional<sync_answer> sdtr;       // how our SDTR is answered; none: MESSAGE REJECT
    bool reject_wdtr = true;
    uint8_t wdtr_width = 0;                // the width our WDTR is answered with
    std::vector<std::vector<uint8_t>> after_command;   // messages sent right after the command
    std::optional<uint8_t> status_next;    // the next command ends with this status
    uint8_t sense_key = 0, sense_asc = 0;  // what REQUEST SENSE answers after a CHECK CONDITION
    std::optional<uint8_t> sense_status;   // REQUEST SENSE itself ends with this status
    int short_data = -1;                   // data bytes moved at most, either way (-1: all asked)
    int extra_data = 0;                    // data-in bytes sent beyond what the command asked
    bool empty_data_phase = false;         // with no data to move, still shows a data phase
    std::optional<tphase> hang_in;         // after the command, stops in this phase forever
    int vanish_next = 0;                   // the next commands: bus free after the data, no status
    int reselects_left = 1000;             // reselections it still makes
    int repeat_msgout = 0;                 // message-out phases it asks for again without ATN

    // ---- Records.
    std::vector<target_command> commands;
    std::vector<std::vector<uint8_t>> msgs_out;   // every message received, whole
    int selections = 0, reselections = 0, bus_resets = 0;
    bool sync_agreed = false;
    int agreed_period = 0, agreed_offset = 0;

    void make_disk(uint32_t blocks, uint8_t seed = 0);
    // Whether a disconnected command waits to reselect.
    bool wants_reselect() const { return !parked_.empty() && reselects_left > 0; }
    bool connected() const { return connected_; }
    // Stopped in its phase for good: it never asks for another byte or phase.
    bool hung() const { return connected_ && !plan_.empty() && plan_.front().hang; }
    tphase phase() const { return connected_ && !plan_.empty() ? plan_.front().phase : tphase::bus_free; }
    // The bytes the current in-phase still has (data in, status, message in).
    size_t bytes_left() const;

    // ---- Bus side, for the chip model.
    void select(bool atn);
    // The target takes the bus again for its `which`-th disconnected command (oldest first):
    // the IDENTIFY (and tag) of that command come next.
    void reselect(size_t which = 0);
    size_t disconnected_commands() const { return parked_.size(); }
    // The tag id of the `which`-th disconnected command.
    uint8_t parked_tag(size_t which) const { return commands[parked_[which].cmd].tag_id; }
    // A byte from the initiator (message out, command, data out); `atn` as the line is now.
    void put(uint8_t b, bool atn);
    // The next byte to the initiator (data in, status, message in). A message-in byte then
    // waits for ack().
    uint8_t get(bool atn);
    bool waiting_ack() const { return ack_pending_; }
    void ack(bool atn);
    // A phase shown with nothing in it ends as soon as the initiator starts a transfer.
    void skip_empty(bool atn);
    // ATN went up between two bytes on a board whose every byte is handshaken at once: the
    // target takes a message out next. The rest of a message in it was sending is dropped.
    void attention();
    void bus_reset();

private:
    struct step {
        tphase phase;
        std::vector<uint8_t> bytes;        // in-phases: what goes out; data out: its length is expected
        size_t pos = 0;
        bool hang = false;                 // never moves
        bool answer = false;               // a message answering one of the initiator's
        uint32_t image_off = UINT32_MAX;   // data out: where the bytes land in the image
    };
    struct parked {                        // a disconnected command
        int cmd;
        std::deque<step> plan;
    };
    bool connected_ = false;
    bool ack_pending_ = false;
    bool awaiting_sdtr_answer_ = false;    // the target asked for synchronous transfer
    int sdtr_answers_ = 0;
    std::deque<step> plan_;
    std::vector<parked> parked_;
    std::vector<uint8_t> msg_;             // message-out bytes of the message in hand
    std::vector<uint8_t> cdb_;
    std::vector<std::vector<uint8_t>> resp_;   // answers to messages out, sent when it ends
    int cur_ = -1;                         // the command on the bus, in `commands`
    bool vanish_ = false;                  // this command ends in a bus free without status
    uint8_t sense_[18] = {};

    void end_step(bool atn);
    void message_out(const std::vector<uint8_t>& m);
    void execute();
    void add(tphase p, std::vector<uint8_t> bytes = {}) { plan_.push_back({p, std::move(bytes)}); }
    void data_plan(tphase p, std::vector<uint8_t> bytes, uint8_t status, uint32_t image_off = UINT32_MAX);
};

}  // namespace storagetest
