// An I2O IOP as the message-passing documentation describes it, reached through the port-I/O
// model: the register window (interrupt status and mask, inbound and outbound queue ports)
// with its request frames, replies written into the reply frames the host handed over (bus
// addresses are host addresses, as with the DMA tag of the NIC tests), the executive
// requests of bring-up, a logical configuration table whose notify answers only once the
// table has changed past the indicator asked for, events, parameter groups, utility
// requests, block I/O on memory drives and bus scans that change the table.
//
// Hostile and faulty behaviour is scripted by the tests: replies held back or never given,
// transport failures, status-block limits, reply rewriting (addresses outside the reply
// area, size words, transfer counts, preserved-frame offsets), raw words on the outbound
// queue, and an inbound queue that runs dry.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/dev/storage/scsi_target.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace ioptest {

struct lct_entry {
    int tid;
    int cls;
    int user = 0xfff;                      // 0xfff unclaimed, 1 the host, else another owner
    int parent = 0;
};

// A block-storage device's memory and its device information.
struct drive {
    int type = 0;                          // 0 direct access
    uint32_t block = 512;
    uint64_t capacity = 0;                 // bytes
    uint32_t caps = 0;                     // bit 3 removable
    uint32_t cache = 0;
    bool fails = false;                    // reads and writes answer status 0x0a, detail 0x0011
    std::vector<uint8_t> media;            // the first bytes of the capacity
};

// A request as the model received it.
struct request {
    uint32_t offset;                       // its frame in the window
    std::vector<uint32_t> words;
    uint32_t fn() const { return words.size() > 1 ? words[1] >> 24 : 0; }
    uint32_t tid() const { return words.size() > 1 ? words[1] & 0xfff : 0; }
};

// A scatter/gather buffer: its pieces and its direction.
struct sg_buffer {
    std::vector<std::pair<uint32_t, uint32_t>> pieces;   // bus address, bytes
    bool out = false;
    uint32_t size() const;
    void read(std::vector<uint8_t>& into) const;
    void write(const uint8_t* from, uint32_t n) const;   // at most size()
};

struct iop_model {
    uint16_t base = 0x8000;
    static constexpr uint32_t span = 0x4000;
    int irq = 11;

    // ---- Status block.
    uint16_t orgid = 0x0042;
    uint32_t maxib = 32, maxob = 32;
    uint16_t frame_words = 32;             // 128-byte frames
    uint32_t lct_expected = 0;             // 0: the table's own size
    char product[24] = "  Model IOP  ";
    uint32_t privmem = 0, privio = 0;
    // ---- Behaviour set by tests.
    uint32_t reset_status = 1;             // written by a reset
    bool reset_gives_frame = true;         // a frame is free after a reset
    bool status_silent = false;            // status gets are never written
    int frames = 16;                       // request frames in the window
    bool hold = false;                     // replies wait in `held` until release()
    std::set<uint32_t> silent_fns;         // never answered
    std::set<uint32_t> fail_fns;           // answered by a transport failure
    std::map<uint32_t, uint8_t> status_of_fn;   // a request status instead of 0
    std::map<uint32_t, uint16_t> detail_of_fn;
    int lct_size_words = -1;               // >= 0: the table header claims this size
    // Applied to every reply before it is posted (it may rewrite the frame or the address).
    std::function<void(std::vector<uint8_t>& reply, uint32_t& addr, const request& rq)> rewrite;
    uint32_t hrt_entries = 2;
    // ---- Contents.
    std::vector<lct_entry> lct;
    uint32_t chgind = 1;
    std::map<int, drive> drives;           // by TID
    std::map<std::pair<int, int>, std::vector<uint8_t>> groups;   // fields after the 8-byte header
    std::map<int, storagetest::scsi_target> periphs;   // SCSI peripherals by TID
    // The next SCSI replies' adapter status (front first), and the sense length they claim.
    std::deque<uint8_t> hba_next;
    int sense_len_claim = -1;              // >= 0: the sense length word says this
    // A bus scan of this port TID applies these changes to the table.
    std::map<int, std::function<void(iop_model&)>> on_scan;

    // ---- What the model saw.
    std::vector<request> requests;
    std::vector<std::vector<uint8_t>> systab;   // the three buffers of each table set
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> field_sets;   // tid << 16 | group, list
    std::deque<uint32_t> held;             // reply addresses not yet posted
    std::map<uint32_t, uint32_t> event_ictx;   // tid -> initiator context registered
    int bad_frame_posts = 0;               // inbound posts of offsets the model never gave
    uint32_t outbound_words = 0;           // frame size the host gave at outbound init

    void attach();
    // Adds a block-storage device at `tid` with `blocks` blocks of patterned media.
    drive& add_drive(int tid, uint64_t blocks, uint32_t block = 512);
    // A SCSI bus-adapter port (its controller and SCSI controller groups).
    void add_port(int tid, bool fc = false, int width = 16, int own_id = 7);
    // A disk of `blocks` blocks at (target, lun) behind `port`; `user` owns it (0xfff none).
    storagetest::scsi_target& add_periph(int port, int tid, int target, int lun, uint32_t blocks, int user = 0xfff);
    // Changes the table's indicator and answers the notifies waiting for it.
    void change_lct();
    // Posts an event to the initiator registered for `tid`.
    void post_event(int tid, uint32_t event);
    // Posts `n` held replies (all with -1).
    void release(int n = -1);
    // Places a raw word on the outbound queue and interrupts.
    void post_raw(uint32_t addr);
    // The requests of function `fn` seen so far.
    std::vector<request> of_fn(uint32_t fn) const;
    int free_frames() const { return static_cast<int>(free_in.size()); }
    size_t posted_count() const { return posted.size(); }
    bool inbound_dry = false;              // the inbound queue port reads empty
    uint32_t mask = 0;
    std::vector<uint32_t> reply_addrs;     // frames the host gave for replies (fifo order)

private:
    std::vector<uint8_t> window = std::vector<uint8_t>(span);
    std::deque<uint32_t> free_in;
    std::deque<uint32_t> free_out, posted;
    std::set<uint32_t> frames_given;
    struct pending_notify {
        request rq;
        uint32_t want;
    };
    std::vector<pending_notify> notifies;
    std::deque<std::vector<uint8_t>> waiting;   // replies without a free reply frame
    bool preserve = false;                 // the frame being run stays the host's
    uint32_t frame_bytes() const { return frame_words * 4u < 64 ? 64 : frame_words * 4u; }
    uint32_t read(uint16_t port, int width);
    void write(uint16_t port, uint32_t v, int width);
    void receive(uint32_t off);
    void run(const request& rq);
    std::vector<sg_buffer> buffers(const request& rq) const;
    void reply(const request& rq, std::vector<uint8_t> r);
    std::vector<uint8_t> reply_frame(const request& rq, uint8_t status, uint16_t detail, uint32_t words = 5);
    void write_lct(const request& rq);
    void run_scsi(const request& rq);
    void interrupt();
};

}  // namespace ioptest
