// A register model of the AMD Am53c974 for the 53C9x core's hosted tests: the 53C9x SCSI
// chip (registers at a 4-byte stride, commands, the 16-byte FIFO, the transfer counter and
// terminal count, the sequence step of selections, interrupt and status registers) on a bus
// of scripted targets (scsi_target.h), and the chip's bus-master DMA engine with its memory
// descriptor list, reached through the port-I/O model at `base`.
//
// The chip does its bus work as soon as a command is written (or, for a DMA command, once
// the engine is started) and then raises its interrupt: the status register's bit 7, and
// the board's interrupt line. Reading the interrupt register clears the interrupt.
//
// Board kinds: with `has_mdl` the engine follows the MDL when told (DMA command bit 0x10),
// else it takes the start-address register as a linear address whatever it is told; with
// `has_blast` the blast command completes. The emulator's board has neither. DMA status
// clears when read (as the emulator's does).
//
// Misbehaviour: a reselection in place of our next selection, a burst of message-in bytes,
// a FIFO that does not drain, data-out bytes left in the FIFO, a lost message byte in the
// command-complete sequence, a DMA error, a transfer-done bit that never comes.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <deque>

#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct am53c974_model {
    static constexpr uint16_t base = 0x7000;
    static constexpr uint32_t span = 0x80;
    int irq = 11;

    // ---- Board and bus.
    scatter_dma* dma = nullptr;            // turns the engine's bus addresses into host bytes
    bool has_mdl = true;
    bool has_blast = true;
    bool word_engine = true;               // moves 16-bit words: an odd last byte stays in the FIFO
    bool fas366 = false;                   // a 16-bit FIFO; ids as numbers
    scsi_target targets[8];
    scsi_target& target(int id) { return targets[id]; }

    // ---- What the driver wrote.
    uint8_t cfg1 = 0, cfg2 = 0, cfg3 = 0, cfg4 = 0, ccf = 0, timeout = 0, period = 0, offset = 0, selid = 0;
    std::vector<uint8_t> commands;         // every chip command
    std::vector<uint32_t> dma_commands;    // every DMA command-register write
    std::vector<uint32_t> dma_counts;      // every start-count write
    std::vector<uint32_t> dma_addresses;   // every start-address write
    std::vector<uint32_t> mdl_seen;        // the MDL entries the engine used last, in order
    uint32_t dma_reads_of_status = 0;

    // ---- Misbehaviour.
    int reselect_on_select = -1;           // this target reselects when we next select
    int reselect_which = 0;                // ...with its disconnected command of this index
    int msgin_burst = 0;                   // the next message-in byte comes with this many more
    bool fifo_stuck = false;               // an early data-in stop leaves bytes that never drain
    int out_prefetch = 0;                  // data out: bytes the engine moves ahead into the FIFO
    int iccs_bytes = 2;                    // bytes the command-complete sequence leaves
    bool dma_error = false;                // the next DMA transfer ends in a DMA error
    bool never_done = false;               // the engine never shows transfer done
    uint8_t reselect_selid = 0;            // non-zero: the id byte a reselection latches
    int reselect_identify = -1;            // a reselection sends this byte for its IDENTIFY
    uint32_t counter_bias = 0;             // added to what the transfer counter reads
    bool dma_aborted = false;              // the next transfer's end shows the engine aborted
    bool parity_next = false;              // the next bus-service interrupt shows a parity error
    bool no_reset_interrupt = false;       // a bus reset raises no interrupt

    am53c974_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    bool interrupting() const { return intr_ != 0; }
    int connected() const { return connected_; }
    bool atn() const { return atn_; }
    size_t fifo_count() const { return fifo_.size(); }
    // A disconnected command of target `id` reselects now (the bus must be free and
    // reselection enabled); false when it cannot.
    bool reselect(int id, size_t which = 0);
    // Another initiator resets the bus.
    void external_bus_reset();
    // An interrupt with these bits that nothing on the bus explains.
    void spurious(uint8_t intr, uint8_t step = 0) {
        step_ = step;
        raise(intr);
    }

private:
    std::deque<uint8_t> fifo_;
    uint32_t tc_start_ = 0, tc_ = 0;
    uint8_t status_ = 0, intr_ = 0, step_ = 0;
    bool tc_hit_ = false;
    bool atn_ = false;
    bool sel_enabled_ = false;
    bool ack_held_ = false;
    int connected_ = -1;
    uint8_t waiting_cmd_ = 0;              // a DMA command waiting for the engine
    bool waiting_ = false;
    // The engine.
    uint32_t dcmd_ = 0, dstc_ = 0, dspa_ = 0, dsmdla_ = 0, dstat_ = 0;
    uint32_t dmoved_ = 0;                  // bytes moved since it started
    bool dengine_ = false;                 // started and not stopped
    bool fas_pad_ = false;                 // FAS366: the next FIFO write is a word's pad

    scsi_target* bus() { return connected_ >= 0 ? &targets[connected_] : nullptr; }
    uint8_t phase_bits();
    void raise(uint8_t intr);
    void command(uint8_t cmd);
    void run(uint8_t cmd);                 // a command whose DMA (if any) can go
    void select(uint8_t cmd);
    void transfer(bool dma);
    void pad();
    void drain_in(bool stopping);
    void iccs();
    void message_ok();
    void bus_reset();
    void after_phase();                    // the bus-service or disconnect interrupt that ends a transfer
    // The engine's bytes.
    uint8_t* engine_byte(uint32_t n);
    bool engine_ready() const { return dengine_ && dmoved_ < dstc_; }
    bool engine_move(uint8_t& b, bool to_memory);
    bool pull(uint8_t& b) { return engine_move(b, false); }
    bool push(uint8_t b) { return engine_move(b, true); }
    uint32_t tc_mask() const { return (cfg2 & 0x40) ? 0xffffff : 0xffff; }
};

}  // namespace storagetest
