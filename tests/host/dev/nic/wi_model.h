// A register model of a Prism or WaveLAN card as the wi driver sees it: the command mailbox,
// events, two buffer access paths onto card buffers and a record store, the information
// buffer, received frames, and (native chips) the reset register at 0x4c. Register offsets
// are multiplied by the spacing (1 bridged, 2 native).
//
// What the card does, and what a test can make it do wrong:
// - A command is taken at once and answered with the command-done event and a status word.
//   Scripts: commands that never complete, a status with error bits, a busy bit that never
//   clears.
// - Records: 0x0021 opens the stored record (length word in words, type word, data, exactly
//   as the test stored it: lengths 0 or beyond any buffer included); path 1 positioned on a
//   record type reads the opened bytes and writes a record of its own, which 0x0121 stores.
//   The firmware family is whatever identity records the test stores.
// - Buffers: allocation makes a buffer of 0xaa bytes and raises the allocation event;
//   transmit copies the buffer out. Marker words of a verified write can be lost.
// - Information and receive events hand the driver buffers of the test's bytes.
#pragma once

#include "tests/host/support/hosted.h"

#include <set>

namespace witest {

using bytes = std::vector<uint8_t>;

// A card record: {length in words, type, words}; `length` overrides the length word.
bytes ltv(uint16_t type, const std::vector<uint16_t>& words, int length = -1);
// The data words of a record's bytes.
std::vector<uint16_t> ltv_words(const bytes& rec);

struct wi_card {
    wi_card(uint16_t base, int spacing) : base(base), spacing(spacing) {}
    void attach();                         // claims base .. base + 0x7f * spacing

    uint16_t base;
    int spacing;
    uint16_t status = 0, events = 0, int_en = 0, param0 = 0;
    uint16_t info_fid = 0, rx_fid = 0, alloc_fid = 0;
    // Scripts.
    std::set<uint16_t> never_done;
    std::map<uint16_t, uint16_t> fail_status;
    bool busy_forever = false;
    bool seek_busy = false;
    int drop_markers = 0;                  // marker words (0x1234) that reach the buffer as 0; -1 all
    std::set<uint16_t> missing;            // records 0x0021 fails on
    // Records and buffers.
    std::map<uint16_t, bytes> records;
    std::vector<std::pair<uint16_t, bytes>> written;   // committed, in order
    std::map<uint16_t, bytes> buffers;
    uint16_t next_fid = 0x0200;
    std::vector<bytes> sent;
    std::vector<uint16_t> sent_fids;
    std::vector<std::pair<uint16_t, uint16_t>> commands;   // {code, parameter 0}
    std::vector<uint16_t> reset_writes;    // values written to register 0x4c
    int marker_writes = 0;
    bool port_enabled = false;

    uint16_t receive(const bytes& buf);    // a buffer with these bytes; the receive event
    uint16_t info(const bytes& rec);       // an information buffer; the information event
    std::vector<uint16_t> codes() const;
    std::vector<uint16_t> written_types() const;
    std::vector<bytes> written_of(uint16_t type) const;
    // The first data word of the last record of this type written.
    int last_value(uint16_t type) const;

private:
    struct path {
        uint16_t sel = 0;
        size_t pos = 0;
    };
    path paths_[2];
    std::map<uint16_t, bytes> recbuf_;     // per record type: opened or being written
    bytes* object(int p);
    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t value, int width);
    void command(uint16_t code);
};

}  // namespace witest
