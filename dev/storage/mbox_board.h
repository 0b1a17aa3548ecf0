// What the mailbox host adapters (bha, aha, uha) have in common: the four-port command
// interface of the 154x-compatible boards (bha, aha), the board reset of their probe, and
// the mapping of a finished command block's host and target status, which all three
// boards report the same way.
//
// Rules:
// - mbox_cmd and mbox_reset_board poll with short waits and never sleep; every wait is
//   bounded. A command whose parameter or reply bytes could not pass leaves the command
//   interface reset.
// - mbox_end_status runs at IPL_BIO, on a transfer whose error is still 0.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/scsipi/scsipiconf.h"

struct isa_attach_args;

// ---- The command interface of the 154x-compatible boards.
enum : uint32_t { MBOX_CTRL_PORT = 0, MBOX_STAT_PORT = 0, MBOX_CMD_PORT = 1, MBOX_DATA_PORT = 1, MBOX_INTR_PORT = 2 };
enum : uint8_t { MBOX_CTRL_HRST = 0x80, MBOX_CTRL_SRST = 0x40, MBOX_CTRL_IRST = 0x20 };
enum : uint8_t { MBOX_STAT_IDLE = 0x10, MBOX_STAT_CDF = 0x08, MBOX_STAT_DF = 0x04, MBOX_STAT_READY = 0x30 };
enum : uint8_t { MBOX_INTR_ANYINTR = 0x80, MBOX_INTR_HACC = 0x04, MBOX_INTR_MBOA = 0x02, MBOX_INTR_MBIF = 0x01 };
constexpr uint8_t MBOX_CMD_MBO_INTR_EN = 0x05;   // no idle wait, no completion
constexpr uint8_t MBOX_CMD_REVISION = 0x04;      // its port failures are not reported
constexpr int MBOX_NPORTS = 4;

// How one driver family speaks the protocol: the routine name in its messages, the opcodes
// that get the long per-byte wait (inquiring installed devices scans the bus), an opcode
// besides MBOX_CMD_MBO_INTR_EN that signals no completion (-1 none), and whether a reply
// byte that never comes is reported.
struct mbox_cmd_proto {
    const char* cmd_name;                  // "bha_cmd", "aha_cmd"
    int long_op1, long_op2;                // -1: unused
    int no_finish_op;
    bool report_reply_timeout;
};

// Sends `icnt` bytes (the opcode first) and reads `ocnt` reply bytes; 0 on success, 1 on
// failure after its message. `name` names the board in the messages.
int mbox_cmd(const mbox_cmd_proto& proto, bus_space_tag iot, bus_space_handle ioh, const char* name, int icnt,
             const uint8_t* ibuf, int ocnt, uint8_t* obuf);
// The board reset of the probe: true when the status reads exactly "ready" within 2 s.
bool mbox_reset_board(bus_space_tag iot, bus_space_handle ioh);

// ---- Completion.
// The transfer's error from the board's host status (`seltimeout` is the board's code for a
// selection time-out) and the target's status; CHECK CONDITION copies the 32 sense bytes at
// `sense`; a good status sets the residual to 0.
void mbox_end_status(scsipi_xfer* xs, const char* name, uint8_t host_stat, uint8_t seltimeout, uint8_t target_stat,
                     const uint8_t* sense);
// A transfer map that would not load: the error code for the transfer, with its message.
// `maxsegs` > 0 reports too many segments (EFBIG) by that count.
int mbox_load_error(int error, const char* name, const char* who, int maxsegs);
// A time-out in milliseconds as clock ticks, without overflowing for long ones.
constexpr int mbox_mstohz(int ms, int hz) { return ms > 131071 ? ms / 1000 * hz : ms * hz / 1000; }

// ---- Data maps.
// The transfer's data loaded into `map` and synced for the device; 0, or the error code for
// the transfer (after its message) when it would not load. `maxsegs` as for
// mbox_load_error.
int mbox_load_xfer(bus_dma_tag* t, bus_dmamap_t map, scsipi_xfer* xs, int flags, const char* name, const char* who,
                   int maxsegs);
// The transfer's data synced for the host and unloaded (nothing without data).
void mbox_unload_xfer(bus_dma_tag* t, bus_dmamap_t map, const scsipi_xfer* xs);

// ---- Polling and time-outs.
// Up to `count` milliseconds: the interrupt handler run while `pending()`, until `done()`.
// 0 when done, 1 when the count ran out.
template <class Pending, class Done>
int mbox_poll(int count, Pending pending, int (*intr)(void*), void* sc, Done done) {
    while (count-- > 0) {
        if (pending()) {
            spl_guard s(IPL_BIO);
            (void)intr(sc);
        }
        if (done()) return 0;
        delay(1000);
    }
    return 1;
}

// The time-out of a command block `b` (fields xs, flags, timeout) whose abort flag is
// `abort_flag`: the unit's address and "timed out". The first time, the transfer is marked
// timed out and the block, given 2 s and its abort flag, goes to `retry` (an abort, or the
// command once more); the second time the board still holds it, and `give_up` resets the
// board. Both run at IPL_BIO with the adapter's device.
template <class Block>
void mbox_timeout(Block* b, int abort_flag, void (*retry)(device*, Block*), void (*give_up)(device*, Block*)) {
    scsipi_xfer* xs = b->xs;
    scsipi_periph* periph = xs->periph;
    device* dev = periph->channel->adapter->dev;
    periph->channel->bustype->bustype_printaddr(periph);
    printf("timed out");
    spl_guard s(IPL_BIO);
    if (b->flags & abort_flag) {
        printf(" AGAIN\n");
        give_up(dev, b);
        return;
    }
    printf("\n");
    xs->error = XERR_TIMEOUT;
    b->timeout = 2000;
    b->flags |= abort_flag;
    retry(dev, b);
}

// ---- ISA front ends.
// The match of a board at a fixed port that tells its own lines: `find` (true when a board
// answers at the mapped ports, with its IRQ and DRQ, -1 none) must find one and agree with
// the configured IRQ and DRQ; the attach arguments then hold the port range of `nports`,
// the board's IRQ and its DRQ (or none).
int mbox_isa_match(isa_attach_args* ia, int nports, bool (*find)(bus_space_tag, bus_space_handle, int* irq, int* drq));
