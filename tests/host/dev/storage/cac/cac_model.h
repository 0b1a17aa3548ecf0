// A Compaq array controller as its documentation describes the board, reached through the
// port-I/O model, in either register family: the native one (command FIFO at 0x04, reading 0
// while full; completions popped by reading 0x08; mask at 0x0c; pending bit at 0x14) or the
// later PCI one (status 0x30, mask 0x34, command FIFO 0x40 reading non-zero while full,
// completion FIFO 0x44 reading all ones when empty and popped by writing 0). Command lists
// are fetched by bus address (the host address, as the NIC tests' DMA tag gives it) and
// carried out against logical drives kept in memory.
//
// Tests script the rest: a FIFO with little room, completions held back or never given,
// raw values placed on the completion FIFO (addresses of no block, of a free one, failure
// bits), error bytes per drive, and a controller-information read that fails.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace cactest {

struct cac_drive {
    uint32_t cyls = 16, heads = 4, spt = 16;   // 1024 sectors
    uint8_t fault_tolerance = 0;
    uint8_t error = 0;                     // error byte its reads and writes answer
    bool info_fails = false;               // its information read is rejected (0x10)
    std::vector<uint8_t> media;
};

struct cac_model {
    static constexpr uint16_t base = 0xc000, span = 0x80;
    int irq = 11;
    bool pci_family = false;               // the later register set

    // ---- Behaviour set by tests.
    std::vector<cac_drive> drives;
    size_t fifo_room = 1000;               // lists the command FIFO takes before reading full
    bool hold = false;                     // finished lists wait in `held`
    bool ctrl_info_fails = false;
    bool start_fw_fails = false;
    int report_drives = -1;                // >= 0: the drive count the controller states

    // ---- What the model saw.
    struct list_seen {
        uint32_t busaddr;
        std::vector<uint8_t> bytes;        // the 272 bytes of the list as fetched
    };
    std::vector<list_seen> lists;
    std::vector<uint8_t> last_flush;       // data of the last cache flush
    int masked = 1;                        // interrupts masked (native: mask register 0)
    int pops = 0;                          // completion FIFO pops

    void attach();
    cac_drive& add_drive(uint32_t cyls = 16, uint32_t heads = 4, uint32_t spt = 16);
    // Gives `n` held completions (all with -1) and interrupts.
    void release(int n = -1);
    // Drops every held completion: the controller lost them.
    void lose() { held.clear(); }
    // Places a raw value on the completion FIFO and interrupts.
    void complete_raw(uint32_t v);
    void interrupt();
    size_t in_fifo() const { return posted; }
    size_t waiting() const { return done.size(); }

    std::deque<uint32_t> held;

private:
    std::deque<uint32_t> done;
    size_t posted = 0;                     // lists taken and not yet returned
    uint32_t in(int reg);
    void out(int reg, uint32_t v);
    void submit(uint32_t busaddr);
    uint8_t run(uint8_t* list);
    bool full() const { return posted >= fifo_room; }
};

}  // namespace cactest
