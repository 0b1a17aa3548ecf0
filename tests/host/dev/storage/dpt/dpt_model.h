// A DPT EATA board as its documentation describes it, reached through the port-I/O model:
// the registers 16 bytes into its I/O window, the reset and start-up ("DPT" in registers
// 1-3 while it starts), the configuration read by programmed I/O, immediate commands
// (initialise, abort, shut down), command packets fetched by bus address with their
// scatter/gather lists, and one status packet written per completion, the next one only
// after the status register was read. Each channel's targets are the memory adapter's
// units (mem_adapter.h), so commands run against disks in memory with their sense data.
//
// Tests script the rest: a board that never becomes ready or keeps starting, configuration
// errors, a busy command register, completions held, lost or answered with any HBA or SCSI
// status, raw status packets naming any id, aborts ignored.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "tests/host/dev/scsipi/mem_adapter.h"

namespace dpttest {

struct dpt_model {
    static constexpr uint16_t base = 0xa000;
    static constexpr uint32_t span = 32;
    static constexpr int eata = 16;
    int irq = 10;

    // ---- Configuration and identity.
    uint16_t queue_depth = 64;
    uint8_t max_channel = 2, max_target = 15, max_lun = 7;
    uint8_t hba_ids[4] = {0, 5, 6, 7};     // bytes 12-15: channel i uses byte 15 - i
    uint8_t config_flags = 0x80 | 0x10;
    const char* signature = "EATA";
    uint8_t config_len = 0x22;             // byte 3: what follows it
    const char* model_name = "PM3334UW";
    scsipi_test::mem_adapter chans[3];     // the targets of each channel

    // ---- Behaviour.
    bool never_ready = false;              // status stays 0 after a reset
    int dpt_reads = 3;                     // status reads showing "DPT" before it is up
    bool starts_forever = false;
    bool no_config_data = false;
    bool config_error = false;             // the error bit after the configuration read
    bool aux_busy = false;                 // the command register never frees
    bool hold = false;                     // completions wait in `held`
    bool ignore_abort = false;
    bool line_enabled = true;              // the interrupt line is raised for a status packet
    std::optional<uint8_t> hba_next, scsi_next;   // the next command ends with these

    // ---- What the model saw.
    std::vector<std::vector<uint8_t>> packets;    // every command packet, 44 bytes
    std::vector<uint8_t> immediates;
    std::vector<uint32_t> immediate_addrs;
    int resets = 0;
    int status_reads = 0;

    struct completion {
        uint32_t id, stataddr;
        uint8_t hba, scsi;
        uint32_t ccbaddr;
    };
    std::deque<completion> held;

    void attach();
    void release(int n = -1);
    void lose() { held.clear(); }
    // A raw status packet at the address the driver gave, naming `id`.
    void complete_raw(uint32_t id, uint8_t hba = 0, uint8_t scsi = 0);
    void interrupt();
    bool pending() const { return packet_pending; }

private:
    std::deque<completion> queued;         // waiting for the status packet
    bool packet_pending = false;
    uint32_t last_stataddr = 0;
    uint8_t addr[4] = {};
    uint8_t immed = 0;
    int starting = 0;                      // status reads left showing "DPT"
    bool ready = true;
    bool config_mode = false;
    int config_pos = 0;
    std::vector<uint8_t> config;

    uint8_t in(int reg);
    uint16_t in16(int reg);
    void out(int reg, uint8_t v);
    void command(uint8_t cmd);
    void run_packet(uint32_t pa);
    void post_next();
    void build_config();
};

}  // namespace dpttest
