// Pseudo-terminals: pairs of character devices around one terminal record, the slave
// (character major 5) that programs use as a terminal and the master (major 6) that the
// controlling program reads and writes. Created on first open of either side.
//
// Rules:
// - Process context for the device entries; the table may be replaced while an opener
//   sleeps in allocation, so pty_check rechecks size and slot after every allocation.
// - Master poll raises only to the soft-clock level; terminal-queue changes go through the
//   terminal layer at its level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/select.h"
#include "core/types.h"
#include "sys/poll.h"

struct proc;
struct tty;
struct uio;

constexpr uint32_t PTY_SLAVE_MAJOR = 5, PTY_MASTER_MAJOR = 6;

// pty_flags
enum : uint32_t {
    PTY_PACKET = 0x8,                      // packet mode
    PTY_STOPPED = 0x10,                    // output stopped by the slave
    PTY_REMOTE = 0x20,                     // remote mode: whole records, no editing
    PTY_NO_STOP = 0x40,                    // the slave's flow control is not ^S/^Q
    PTY_USER_CONTROL = 0x80,               // user-control mode
};

struct pty_record {                        // fields in this order
    tty* pty_terminal;
    uint32_t pty_flags;                    // PTY_*
    select_info pty_read_select;           // master readers
    select_info pty_write_select;          // master writers
    uint8_t pty_pending_status;            // packet-mode status bits not yet read
    uint8_t pty_pending_command;           // user-control command not yet read
};

extern pty_record** pty_table;             // by minor number; 10 spare slots past pty_count
extern int pty_count;                      // the table's nominal size
extern int pty_max;                        // limit (kern.maxptys), 992

// The pseudo-device attach: a count of 1 or less becomes 16.
void pty_attach(int count);
// A zeroed table of n + 10 pointers. May sleep.
pty_record** pty_table_alloc(int n);
// Makes the record for dev's minor number exist: 0, or 6 past the limit. May sleep.
[[nodiscard]] int pty_check(dev_t dev);
// The limit after the call; a set below the table's size is refused (nothing changes).
int pty_max_count(int value, int set);
tty* pty_tty(dev_t dev);
void pty_slave_start(tty* tp);
// The modes a slave opens with when it is not open: the default control characters, 9600,
// canonical input with echo and signals, output newline and tab expansion.
void pty_slave_default_modes(tty* tp);
// Wakes master readers (bit 1) and writers (bit 2).
void pty_master_wakeup(tty* tp, int flag);

// Who may open a slave is the slave's device node's business: opening the master (taking the
// pair) gives the node to the opener's effective user with PTY_NODE_TAKEN, the master's last
// close gives it back to root with PTY_NODE_FREE, and a slave still open from before the
// pair was taken is revoked, so that nothing of the pair's last user reaches the new one.
constexpr mode_t PTY_NODE_TAKEN = 0620;    // owner read and write, group write
constexpr mode_t PTY_NODE_FREE = 0600;     // root only
constexpr size_t PTY_NODE_NAME_SIZE = 11;  // "/dev/ttyp0" and its NUL
// The slave node's name for a unit ("/dev/ttyp0" for 0, "/dev/ttyq0" for 32, ...); false past
// the named units.
bool pty_slave_node_name(int unit, char (&name)[PTY_NODE_NAME_SIZE]);
// Sets the owner and mode of the unit's slave node, looked up under p's root, when it is that
// slave's device node (tty/pty_node.cc). May sleep.
void pty_slave_node_set(int unit, uid_t owner, mode_t mode, proc* p);

// Device-switch entries.
int pty_slave_open(dev_t dev, int flags, int mode, proc* p);
int pty_slave_close(dev_t dev, int flags, int mode, proc* p);
int pty_slave_read(dev_t dev, uio* uio, int flags);
int pty_slave_write(dev_t dev, uio* uio, int flags);
void pty_slave_stop(tty* tp, int flush);
int pty_slave_poll(dev_t dev, int events, proc* p);
int pty_master_open(dev_t dev, int flags, int mode, proc* p);
int pty_master_close(dev_t dev, int flags, int mode, proc* p);
int pty_master_read(dev_t dev, uio* uio, int flags);
int pty_master_write(dev_t dev, uio* uio, int flags);
int pty_master_poll(dev_t dev, int events, proc* p);
// Both sides. `data` holds the argument record, or for commands without one the argument
// word itself.
int pty_ioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
