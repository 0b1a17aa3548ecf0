// Process accounting: with accounting on, every exiting process appends one 40-byte record
// to the accounting file; a watcher thread suspends accounting while the file's file system
// is nearly full and resumes it when space is back.
//
// Rules: process context; everything takes the lock "acctlk" and may sleep.
#pragma once

#include <cstdint>

struct proc;
struct vnode;

struct acct_record {                       // stored format, 40 bytes, little-endian
    char ac_comm[10];                      // the command name's first 10 bytes
    uint16_t ac_utime, ac_stime, ac_etime; // encoded times (acct_encode_comp)
    uint32_t ac_btime;                     // start, seconds since 1970
    uint32_t ac_uid, ac_gid;               // real ids
    uint16_t ac_mem;                       // average memory use
    uint16_t ac_io;                        // block inputs + outputs, encoded as seconds
    uint32_t ac_tty;                       // controlling terminal, or 0xffffffff
    uint8_t ac_flag;                       // AFORK, ASU, ACORE, AXSIG
    uint8_t ac_pad[3];
};
static_assert(sizeof(acct_record) == 40);

enum : int { ACCT_STOP = 0, ACCT_ACTIVE = 1, ACCT_SUSPENDED = 2 };
extern int acct_state;
extern int acctsuspend, acctresume, acctchkfreq;   // 2 %, 4 %, 15 seconds

void acct_init();
struct sys_acct_args {
    const char* path;                      // null: accounting off
};
int sys_acct(proc* p, const sys_acct_args* uap, int32_t* retval);
// A time as 1/64 seconds in a 13-bit mantissa with a base-8 exponent in the top 3 bits.
uint16_t acct_encode_comp(uint32_t sec, uint32_t usec);
// Called by process_exit: appends p's record while accounting is active.
int acct_write_record(proc* p);
// With the lock held.
void acct_turn_off();
[[nodiscard]] int acct_check_space();
void acctwatch(void* arg);
