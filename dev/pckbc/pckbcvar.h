// The 8042-compatible keyboard controller at ports 0x60 (data) and 0x64 (status / command):
// its records, the services its slot drivers use and its configuration entries.
//
// Rules:
// - Command queues, free lists and the input handlers change at the terminal level; the
//   interrupt routine runs there.
// - Polled reads run at the clock level, so that the interrupt routine cannot take a byte
//   between a status read and the data read.
// - pckbc_enqueue_cmd with the synchronous flag on an interrupt-driven slot sleeps: process
//   context only. Everything else may run at any level, also before autoconfiguration.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"

struct proc;

constexpr int PCKBC_KBD_SLOT = 0, PCKBC_AUX_SLOT = 1, PCKBC_NSLOTS = 2;

// Status register (read at the command port).
constexpr uint8_t KBS_DIB = 0x01;          // output buffer full: a byte waits at the data port
constexpr uint8_t KBS_IBF = 0x02;          // input buffer full: the last byte not yet taken
constexpr uint8_t KBS_AUXDATA = 0x20;      // the waiting byte comes from the auxiliary device

// Controller commands (written to the command port).
constexpr uint8_t K_RDCMDBYTE = 0x20, K_LDCMDBYTE = 0x60, KBC_SELFTEST = 0xaa,
                  KBC_KBDDISABLE = 0xad, KBC_KBDENABLE = 0xae, KBC_AUXDISABLE = 0xa7,
                  KBC_AUXENABLE = 0xa8, KBC_AUXECHO = 0xd3, KBC_AUXWRITE = 0xd4;
constexpr uint8_t KBC_SELFTEST_OK = 0x55;

// Command byte.
constexpr uint8_t KC8_KENABLE = 0x01, KC8_MENABLE = 0x02, KC8_SYS = 0x04, KC8_TRANS = 0x40;
constexpr uint8_t KC8_CPU = KC8_SYS;       // what the controller starts with: no interrupts

// Device answers.
constexpr int KBR_ACK = 0xfa, KBR_RESEND = 0xfe;

constexpr int PCKBC_NCMDS = 5;             // command records per slot
constexpr int PCKBC_MAXCMDLEN = 4;         // command and response bytes per record
constexpr int PCKBC_RESEND_LIMIT = 5;

enum : int { KBC_CMDFLAG_SYNC = 0x1, KBC_CMDFLAG_SLOW = 0x2 };

struct pckbc_devcmd {                      // fields in this order
    list_link<pckbc_devcmd> next;          // on the slot's queue or its free list
    int flags;                             // KBC_CMDFLAG_*
    uint8_t cmd[PCKBC_MAXCMDLEN];
    int cmdlen, cmdidx;                    // bytes to send; index of the next one
    int retries;                           // resends so far
    uint8_t response[PCKBC_MAXCMDLEN];
    int status;                            // 0 or an error number
    int responselen, responseidx;
};
using pckbc_cmdq = tailq_head<pckbc_devcmd, &pckbc_devcmd::next>;

struct pckbc_slotdata {                    // fields in this order
    int32_t polling;                       // non-zero: the slot is read by polling
    int poll_data, poll_stat;              // held by the interrupt routine while polled; -1 none
    pckbc_cmdq cmdqueue;
    pckbc_cmdq freequeue;
    pckbc_devcmd cmds[PCKBC_NCMDS];
};

struct pckbc_softc;

struct pckbc_internal {                    // fields in this order
    bus_space_tag t_iot;
    bus_space_handle t_ioh_d;              // data port
    bus_space_handle t_ioh_c;              // command / status port
    bus_addr_t t_addr;                     // 0x60
    uint8_t t_cmdbyte;                     // the command byte as last written or read
    int t_haveaux;                         // an auxiliary port answered the echo
    pckbc_slotdata* t_slotdata[PCKBC_NSLOTS];   // none until the slot is used
    pckbc_softc* t_sc;                     // none before attach
    callout t_cleanup;                     // command timeout
};

using pckbc_inputfcn = void (*)(void* arg, int data);

struct pckbc_softc {
    device sc_dv;
    pckbc_internal* id;
    pckbc_inputfcn inputhandler[PCKBC_NSLOTS];
    void* inputarg[PCKBC_NSLOTS];
    const char* subname[PCKBC_NSLOTS];
    void (*intr_establish)(pckbc_softc* sc, int slot);
};

struct pckbc_isa_softc {
    pckbc_softc sc_pckbc;
    void* sc_ic;
    int sc_irq[PCKBC_NSLOTS];
};

// What a slot's driver receives.
struct pckbc_attach_args {
    pckbc_internal* pa_tag;
    int pa_slot;
};

// Locator of a row under "pckbc".
enum : int { PCKBCCF_SLOT = 0, PCKBCCF_NLOCS = 1 };
constexpr int PCKBCCF_SLOT_DEFAULT = -1;

extern pckbc_internal pckbc_consdata;
extern int pckbc_console;
extern int pckbc_console_attached;

// ---- Low level.
// 1, or 0 when the controller did not take the previous byte within 100000 status reads.
int pckbc_send_byte(bus_space_tag iot, bus_space_handle ioh_c, uint8_t val);
// The next byte of `slot` (0-255), or -1 after 100000 status reads without one.
int pckbc_poll_byte(pckbc_internal* t, int slot, int checkaux);
int pckbc_get_cmdbyte(pckbc_internal* t);
int pckbc_put_cmdbyte(pckbc_internal* t);
int pckbc_send_devcmd(pckbc_internal* t, int slot, uint8_t val);
void pckbc_slotdata_init(pckbc_slotdata* q);

// ---- Services of the slot drivers.
void pckbc_flush(pckbc_internal* t, int slot);
int pckbc_poll_data(pckbc_internal* t, int slot);
int pckbc_xt_translation(pckbc_internal* t, int slot, int on);
void pckbc_slot_enable(pckbc_internal* t, int slot, int on);
void pckbc_set_poll(pckbc_internal* t, int slot, int on);
// Runs a device command by polling: 0, 22 (over-long), 5 (no acknowledgement) or 60.
[[nodiscard]] int pckbc_poll_cmd(pckbc_internal* t, int slot, const uint8_t* cmd, int len,
                                 int responselen, uint8_t* respbuf, int slow);
// Queues a device command: 0 or an error; the synchronous form returns the command's status.
[[nodiscard]] int pckbc_enqueue_cmd(pckbc_internal* t, int slot, const uint8_t* cmd, int len,
                                    int responselen, int sync, uint8_t* respbuf);
void pckbc_set_inputhandler(pckbc_internal* t, int slot, pckbc_inputfcn func, void* arg,
                            const char* name);

// ---- Configuration and interrupts.
extern cfdriver pckbc_cd;
extern const cfattach pckbc_isa_ca;
int pckbc_isa_match(device* parent, cfdata* cf, void* aux);
void pckbc_isa_attach(device* parent, device* self, void* aux);
void pckbc_isa_intr_establish(pckbc_softc* sc, int slot);
void pckbc_common_attach(pckbc_softc* sc);
int pckbc_attach_slot(pckbc_softc* sc, int slot);
int pckbc_submatch(device* parent, cfdata* cf, void* aux);
int pckbc_print(void* aux, const char* parent_name);
int pckbcintr(void* sc);
void pckbc_cleanup(void* t);
// The console keyboard before autoconfiguration: 0, 6 (ports not mapped) or 5.
[[nodiscard]] int pckbc_cnattach(bus_space_tag iot, bus_addr_t addr, bus_size_t cmd_offset, int slot);
int pckbc_is_console(bus_space_tag iot, bus_addr_t addr);
