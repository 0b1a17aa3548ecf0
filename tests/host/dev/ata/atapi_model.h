// A task-file model of one ATA channel with a packet (ATAPI) drive at position 0, for hosted
// tests of the ATAPI side of the controller: reset signature, IDENTIFY PACKET DEVICE, DEVICE
// RESET, SET FEATURES, and the PACKET protocol's phases (command packet, data in and out in
// pieces of the byte count the drive chooses, completion) with an interrupt line the test
// delivers. A fake 8254 makes every delay advance at once.
//
// Scripting: `ask` overrides the byte count of the next data phases; `stuck_phase` makes
// the drive show a phase that is none of the protocol's after the packet; `end_status` and
// `end_error` end the command with an error; `dsc_late` keeps seek complete clear for that
// many status reads after a command; `setfeatures_error` answers SET FEATURES with ERR.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>

#include "dev/ata/atareg.h"

namespace ata_test {

struct atapi_model {
    uint16_t base = 0x170, ctl = 0x376;
    bool present = true;                   // drive 0; drive 1 is always absent
    uint16_t identify[256] = {};
    std::vector<uint8_t> media;            // 2048-byte blocks
    // Registers.
    uint8_t features = 0, count = 0, sector = 0, cyl_lo = 0, cyl_hi = 0, sdh = 0xa0, devctl = 0x08;
    uint8_t status = 0, error = 0;
    bool irq_pending = false;
    bool sig = false;                      // showing the reset signature
    // Command state.
    enum class phase { idle, packet, data_in, data_out, done };
    phase ph = phase::idle;
    std::vector<uint8_t> packet;           // bytes received of the current packet
    int packet_len = 12;
    std::vector<uint8_t> data;             // the command's whole data (in: from the drive)
    size_t data_pos = 0;                   // bytes moved so far
    std::vector<uint8_t> piece;            // this DRQ phase's bytes (out: as received)
    size_t piece_pos = 0;
    int piece_len = 0;
    // Scripts.
    std::deque<int> ask;                   // byte counts of the next data phases
    int stuck_phase = -1;                  // (ireason & 3) | (status & DRQ) to show after the packet
    int stuck_reads = -1;                  // status reads it lasts before the real phase; -1 forever
    bool settling = false;                 // showing the stuck phase
    uint8_t end_status = 0, end_error = 0; // one command's ending (then cleared)
    uint8_t sense_key = 0, sense_asc = 0;  // what REQUEST SENSE answers
    int dsc_late = 0;
    int dsc_reads_left = 0;
    bool setfeatures_error = false;
    uint8_t setfeatures_error_reg = 0x04;
    // Records.
    std::vector<std::vector<uint8_t>> packets;   // every packet received
    std::vector<uint8_t> commands;               // task-file commands
    std::vector<uint8_t> set_modes;              // SET FEATURES mode counts
    std::vector<uint8_t> written;                // data the host wrote, all phases
    std::vector<uint16_t> pkt_byte_counts;       // byte-count limit the host put with PACKET
    int data_reads16 = 0, data_writes16 = 0, data_reads32 = 0;
    bool irq_for_packet = false;           // identify word 0 bits 6-5 = 01
    // A PACKET with the DMA feature bit: the data goes to the bus master (the test's fake,
    // which takes `data` when it finishes) and the command completes at once.
    bool dma_cmd = false;
    int dma_packets = 0;

    void attach();
    // An ATAPI CD-ROM: IDENTIFY with this model name, serial and firmware; `blocks` of media.
    void make_cdrom(const char* model, const char* serial, const char* rev, uint32_t blocks, bool irq_drq = false);

private:
    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);
    void command(uint8_t cmd);
    void run_packet();
    void execute_packet();
    void next_phase();
    void finish(uint8_t st, uint8_t err);
    void show_signature();
    void raise() {
        if (!(devctl & WDCTL_IDS)) irq_pending = true;
    }
};

}  // namespace ata_test
