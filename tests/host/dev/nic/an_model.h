// A register model of an Aironet 802.11 card as the an driver sees it: the command mailbox,
// the event, enable and acknowledge registers, the two buffer access paths onto frame
// buffers and a record store, transmit and receive buffers.
//
// What the card does, and what a test can make it do wrong:
// - A command written to the command register is taken (the register then reads 0), done,
//   and answered with the command-done event and a status word. Scripts: commands that never
//   complete, a status word with error bits, a busy bit that stays set (acknowledge 0x4000
//   clears it unless it sticks), writes the card ignores (the register reads back the code).
// - Command 0x0021 opens a record: its bytes (the card's length word first) are what access
//   path 1 reads from offset 0 and writes over; 0x0121 stores what was written. A record can
//   hand out a list of values in turn (the permanent keys), or be missing (0x0021 fails).
//   Record bytes are whatever the test sets: lengths 0, 1 or beyond any buffer included.
// - Allocation makes a buffer filled with 0xaa and raises the allocation event; transmit
//   keeps a copy of the buffer; received frames arrive in buffers of their own.
// - A seek can stay busy or report an error forever; the event register can read stuck bits.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <set>

namespace antest {

using bytes = std::vector<uint8_t>;

// A card record: its length word (data bytes + 2 unless given) and the data.
bytes card_record(const bytes& data, int length = -1);

struct an_card {
    explicit an_card(uint16_t base) : base(base) {}
    void attach();                         // claims base .. base + 63

    uint16_t base;
    // Registers.
    uint16_t status = 0, linkstat = 0, events = 0, int_en = 0;
    uint16_t rx_fid = 0, alloc_fid = 0, tx_cmp_fid = 0;
    uint16_t cmd_reg = 0;
    uint16_t param0 = 0;
    // Scripts.
    std::set<uint16_t> never_done;         // commands that raise no command-done event
    std::map<uint16_t, uint16_t> fail_status;   // command -> status word (error bits 0x7f00)
    bool busy = false, busy_sticks = false;
    int ignore_writes = 0;                 // command writes not taken
    bool seek_busy = false, seek_error = false;
    bool alloc_silent = false;             // no allocation event
    uint16_t stuck_events = 0;             // bits the event register always shows
    std::set<uint16_t> missing;            // records 0x0021 fails on
    // The record store and the records that hand out values in turn (cycling).
    std::map<uint16_t, bytes> records;
    std::map<uint16_t, std::vector<bytes>> record_cycle;
    std::map<uint16_t, size_t> cycle_pos;
    std::vector<std::pair<uint16_t, bytes>> written;   // committed records, in order
    // Buffers.
    std::map<uint16_t, bytes> buffers;
    uint16_t next_fid = 0x0100;
    std::vector<bytes> sent;               // each transmitted buffer's bytes
    std::vector<uint16_t> sent_fids, freed_fids;
    // What was seen.
    std::vector<std::pair<uint16_t, uint16_t>> commands;   // taken: {code, parameter 0}
    int command_writes = 0;
    int stuck_acks = 0;                    // 0x4000 acknowledgements
    int byte_reads = 0, byte_writes = 0;   // 8-bit data-port accesses
    bool mac_enabled = false;
    uint16_t rxmode = 0;

    // A frame arrives: a buffer with the receive header {status, payload length (the frame
    // from its type field on, unless given), destination, source} at 0x34 and the payload at
    // 0x44; the receive event is raised.
    uint16_t receive(const bytes& frame, uint16_t rx_status = 0, int payload_len = -1);
    // The card finished a transmission of `fid`.
    void complete(uint16_t fid, bool failed = false);
    void link(uint16_t value);
    // The commands taken, codes only.
    std::vector<uint16_t> codes() const;
    // The records committed with this identifier.
    std::vector<bytes> written_of(uint16_t rid) const;

private:
    struct path {
        uint16_t sel = 0, off = 0;
        size_t pos = 0;
    };
    path paths_[2];
    uint16_t open_rid_ = 0;
    bytes open_rec_;
    bytes* object(int p);
    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t value, int width);
    void command(uint16_t code);
};

}  // namespace antest
