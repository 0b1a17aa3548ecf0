// A task-file model of one ATA channel for hosted tests: command and control registers, the
// data port (16- and 32-bit), signatures after reset, scripted IDENTIFY data and per-command
// outcomes, and an interrupt line the test delivers. A fake 8254 makes every delay advance
// a fake clock at once, so that the driver's long waits cost no real time.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>

#include "dev/ata/atareg.h"

namespace ata_test {

// What the drive does with the next command of a code.
struct outcome {
    uint8_t status = WDCS_DRDY | WDCS_DSC;   // final status (WDCS_ERR / WDCS_DWF for failures)
    uint8_t error = 0;
    bool no_irq = false;                   // the completion interrupt is lost
    bool stay_busy = false;                // never leaves busy
    bool no_data = false;                  // an error before any data phase
};

struct command_record {
    uint8_t command, features, sdh;
    uint32_t count;                        // 16-bit for 48-bit commands
    uint64_t lba;                          // from whichever addressing the command used
    uint16_t cyl;
    uint8_t head, sector;
};

struct drive_model {
    bool present = false;
    bool atapi = false;
    uint16_t identify[256] = {};           // words as the drive sends them
    int identify_failures = 0;             // IDENTIFY fails this many times first
    uint16_t cyls = 1024, heads = 16, secs = 63;   // geometry for CHS commands
    std::vector<uint8_t> media;            // sectors × 512
    std::map<uint8_t, std::deque<outcome>> scripted;
    int reset_busy_reads = 0;              // status reads that stay busy after a reset
    bool busy_forever = false;
    int multi = 1;                         // set by SET MULTIPLE MODE
    uint8_t status = WDCS_DRDY | WDCS_DSC;
    uint8_t error = 0;
    int busy_reads = 0;
};

struct channel_model {
    uint16_t base = 0x1f0, ctl = 0x3f6;
    drive_model drive[2];
    std::vector<command_record> cmds;
    // Registers as last written (current and previous: 48-bit commands write twice).
    uint8_t features[2] = {}, count[2] = {}, sector[2] = {}, cyl_lo[2] = {}, cyl_hi[2] = {};
    uint8_t sdh = 0xa0;
    uint8_t devctl = 0x08;
    uint8_t absent_reads = 0xff;           // what an absent drive's registers read (0: some emulators)
    bool irq_pending = false;
    // Data phase.
    std::vector<uint8_t> pio;
    size_t pio_pos = 0;
    bool pio_out = false;
    uint64_t xfer_lba = 0;
    uint32_t xfer_left = 0, block = 1;
    bool xfer_disk = false;
    outcome xfer_outcome;
    bool sig_valid = false;                // task file still shows the reset signatures
    bool sig_atapi[2] = {};
    int data_reads[5] = {};                // data-port reads by width
    int ignored_cmds = 0;                  // written while the drive was busy or wanted data
    uint64_t timer_steps = 0;              // fake time, 8254 steps (1193182 a second)

    void attach();
    int sel() const { return (sdh >> 4) & 1; }
    drive_model& cur() { return drive[sel()]; }
    double fake_seconds() const { return static_cast<double>(timer_steps) / 1193182.0; }
    // An ATA disk with the given model name (as read, before the byte swap) and capacity.
    void set_disk(int d, const char* model, uint32_t sectors, int multi = 16, bool lba = true, bool lba48 = false);
    void script(int d, uint8_t cmd, outcome o) { drive[d].scripted[cmd].push_back(o); }
    std::vector<uint8_t> commands() const {
        std::vector<uint8_t> v;
        for (auto& c : cmds) v.push_back(c.command);
        return v;
    }

private:
    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);
    void command(uint8_t cmd);
    void finish(drive_model& d, const outcome& o);
    void load_block(bool irq);
    void block_done();
};

// Stores s into IDENTIFY words with the ATA byte order (two characters per word, swapped).
void put_string(uint16_t* words, int first, int nwords, const char* s);

}  // namespace ata_test
