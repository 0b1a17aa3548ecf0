// A register model of a Symbios 53c8xx SCSI chip for the siop driver's hosted tests, reached
// through the port-I/O model, with the chip's SCRIPTS processor and a SCSI bus of scripted
// targets behind it.
//
// The SCRIPTS processor runs the words it fetches from host memory (bus addresses are host
// addresses, as with dma_model.h) or from the chip's RAM window, from a write of DSP (or the
// signal bit while it waits) until an interrupt halts it or it waits: for a reselection, or
// for a target that stalls. Instruction classes: block moves (direct and table indirect),
// SELECT (table indirect, with ATN), WAIT DISCONNECT, WAIT RESELECT, SET/CLEAR of ATN and
// ACK, register moves and read-modify-writes with all operators, JUMP/CALL/RETURN/INT with
// phase and data compares (absolute and relative), and memory moves. What the chip
// documents as faults is raised as such: a zero-length block move is an illegal
// instruction, a fetch below the first page a bus fault.
//
// Targets answer as a disk through the memory adapter's units (commands, sense, data),
// speak the message protocol (identify, queue tags, SDTR/WDTR answered, refused or ignored,
// save data pointer and disconnect, reselection with identify and tag), and can be told to
// misbehave: stall, send chosen message bytes, drop the bus, answer a status of choice,
// reselect with any unit and tag.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <memory>

#include "tests/host/dev/scsipi/mem_adapter.h"

namespace sioptest {

constexpr uint16_t siop_port_base = 0x7400;
constexpr uint32_t siop_port_span = 0x100;
constexpr uint32_t siop_ram_bus = 0xfebf8000;      // the RAM window's bus address in the tests

enum : int { PH_DATA_OUT = 0, PH_DATA_IN = 1, PH_COMMAND = 2, PH_STATUS = 3, PH_MSG_OUT = 6, PH_MSG_IN = 7 };

// How a target answers a negotiation or tag message.
enum class answer { accept, reject, ignore };

struct target_behaviour {
    bool present = false;
    // Disconnect after the command phase (when the identify allowed it) and reselect later.
    bool disconnect = false;
    // In the data phase: disconnect (save data pointer, disconnect) after this many bytes.
    int disconnect_after = -1;
    bool stall_selection = false;          // selection completes only at release()
    bool stall_data = false;               // the data phase waits for release()
    bool hold_reselection = false;         // reselections wait for release_reselection()
    bool reselect_newest_first = false;
    answer sdtr = answer::accept, wdtr = answer::accept, tags = answer::accept;
    int sdtr_period = -1, sdtr_offset = -1; // -1: what was asked
    int wdtr_width = -1;
    std::vector<uint8_t> initiate;          // a message the target sends after the identify
    std::vector<uint8_t> msg_before_status; // message bytes sent after the data phase
    int status = -1;                        // -1: the unit's status
    bool drop_bus_after_command = false;    // frees the bus with no message (unexpected)
};

// One command a target holds (connected or disconnected).
struct nexus {
    int lun = 0;
    int tag = -1;                          // -1 untagged
    uint8_t tag_type = 0;
    bool may_disconnect = false;
    std::vector<uint8_t> cdb;
};

struct bus_step {
    explicit bus_step(int ph = PH_COMMAND, std::vector<uint8_t> bytes = {}) : phase(ph), in(std::move(bytes)) {}
    int phase;
    std::vector<uint8_t> in;               // what the target sends (in phases)
    uint32_t want = 0;                     // out phases: bytes wanted (0: one move's worth)
    std::vector<uint8_t> got;
    size_t pos = 0;
    std::function<void(const std::vector<uint8_t>&)> done;
    bool stall = false;                    // the target waits for release() here
    bool bus_free = false;                 // the target frees the bus here
    bool expected_free = true;             // after a disconnect or completion message
};

struct target_record {
    std::vector<std::vector<uint8_t>> msg_out;   // each message-out phase, as received
    std::vector<nexus> commands;                 // every command received
    int selections = 0, reselections = 0;
    std::vector<nexus> waiting;                  // disconnected, to reselect
    std::vector<std::deque<bus_step>> waiting_steps;
};

class siop_model {
public:
    // Chip knobs.
    uint8_t scid_at_reset = 0;
    uint8_t bus_mode = 0xc0;               // STEST4 bits 6-7
    int quad_lock_polls = 3;               // STEST4 reads before the lock bit; -1 never
    bool fifo_clear_stuck = false;
    // What a data-out phase mismatch leaves in the chip: FIFO bytes, output latch and register.
    uint32_t fifo_bytes = 0;
    bool sstat0_olf = false, sstat0_orf = false, sstat2_olf = false, sstat2_orf = false;
    bool large_fifo = false;               // 10-bit FIFO byte counter (DFIFO and CTEST5 bits 0-1)
    bool reselect_wins_selection = false;  // a waiting reselection beats the next SELECT (once)
    uint32_t ram_size = 0;                 // on-board RAM bytes (0: none)
    int irq_line = 11;

    scsipi_test::mem_adapter units;        // the units' state: units.unit(target, lun)
    target_behaviour behaviour[16];
    target_record record[16];
    std::vector<uint8_t> ram;

    siop_model();
    void attach();
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // A disk of `blocks` 512-byte blocks at target t, unit 0.
    void disk(int t, uint32_t blocks, uint8_t flags3 = 0x02);
    // The stalled target goes on.
    void release();
    // Disconnected commands may reselect again (one, or all with n < 0).
    void release_reselection(int n = -1);
    // A target reselects with these message bytes (identify, tag...), holding no command.
    void reselect_raw(int target, std::vector<uint8_t> msgs, std::vector<bus_step> then = {});
    // The bus mode changes to `mode`; SIST1 shows the change for `settling` more reads.
    void change_bus_mode(uint8_t mode, int settling = 0);
    // Raises a program interrupt as if INT `code` had run at `dsp`, with these registers.
    void inject_script_interrupt(uint32_t code, uint32_t dsa, uint32_t dsp);
    // Raises a DMA interrupt with these DSTAT bits.
    void inject_dma_interrupt(uint8_t dstat);
    // Raises a SCSI interrupt with these SIST bits and the bus in `phase`.
    void inject_scsi_interrupt(uint16_t sist, int phase, uint32_t dsa);

    uint8_t reg(uint32_t off) const { return regs_[off & 0xff]; }
    void set_reg(uint32_t off, uint8_t v) { regs_[off & 0xff] = v; }
    uint32_t reg32(uint32_t off) const;
    void set_reg32(uint32_t off, uint32_t v);
    uint32_t dsp() const { return dsp_; }
    bool waiting_reselect() const { return state_ == waiting_resel; }
    bool halted() const { return state_ == halted_st; }
    bool connected() const { return conn_ >= 0; }
    int resets = 0, bus_resets = 0, signals = 0, aborts = 0;
    uint64_t executed = 0;                 // instructions run
    std::map<uint32_t, int> fetches;       // instructions fetched, by bus address
    std::map<uint32_t, int> ints;          // program interrupts raised, by code
    std::vector<uint32_t> dsp_writes;

private:
    enum { halted_st, running, waiting_resel, waiting_target } state_ = halted_st;
    uint8_t regs_[256] = {};
    uint32_t dsp_ = 0, temp_ = 0;
    bool sigp_ = false, carry_ = false, atn_ = false, ack_held_ = false;
    uint8_t dstat_ = 0;
    uint16_t sist_ = 0;
    int sbmc_settling_ = 0;
    int stest4_reads_ = 0;
    bool in_run_ = false, raise_after_ = false;
    int conn_ = -1;                        // connected target
    std::deque<bus_step> steps_;
    nexus cur_;
    bool resel_now_ = false;               // reselected while selecting
    bool cmd_received_ = false;
    bool target_asked_ = false;            // the target asked for a negotiation: the next is the answer
    bool stall_selection_ = false;
    int stalled_target_ = -1;
    int resel_credit_[16] = {};
    uint32_t regs32_alt_ = 0, resel_next_ = 0;   // WAIT RESELECT's alternate and next address
    std::deque<std::pair<int, std::vector<uint8_t>>> raw_resel_;
    std::deque<std::vector<bus_step>> raw_then_;

    void chip_reset();
    void bus_reset();
    uint8_t read_reg(uint32_t off);
    void write_reg(uint32_t off, uint8_t v);
    uint8_t* mem(uint32_t bus, uint32_t n);
    void run();
    void step();
    void dma_interrupt(uint8_t bits);
    void scsi_interrupt(uint16_t bits);
    void raise();
    // Bus side.
    int phase() const;
    void connect(int t, bool atn);
    void disconnect_bus(bool expected);
    void advance();
    void on_msg_out(const std::vector<uint8_t>& m);
    void on_command(const std::vector<uint8_t>& cdb);
    void finish_command(std::vector<uint8_t> data_in, uint8_t status);
    void end_steps(uint8_t status);
    bool try_reselect();
    void park_rest(std::deque<bus_step> rest);
    void block_move(uint32_t w0, uint32_t w1);
    bool target_requests(bool waiting);
};

}  // namespace sioptest
