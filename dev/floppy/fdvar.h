// The PC floppy-disk driver: controllers of the NEC 765 family on the ISA bus (fdc) and up to
// four drives below each (fd; block major 2, character major 9).
//
// Requests queue per drive in cylinder order; a controller serves one drive at a time through
// the interrupt-driven state machine fdcintr, which turns the motor on, seeks, moves at most the
// rest of one cylinder per command by ISA DMA, and recovers from errors by seeking again,
// recalibrating and resetting, with a timer on every wait. The minor number selects the media
// format (0 the drive's NVRAM type, 1-7 the rows of fd_types).
//
// Rules:
// - All controller and drive state changes at IPL_BIO: the interrupt handler, the timers (which
//   raise to it) and fdstrategy.
// - One command is in flight per controller; the first drive on its queue is the one served.
// - While a buffer waits on a drive's queue its b_resid holds its cylinder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/disk.h"
#include "core/hooks.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "core/types.h"
#include "core/util.h"
#include "sys/fdio.h"

struct proc;
struct uio;
struct isa_chipset;

// One media format, fields in this order.
struct fd_type {
    int sectrac;                           // sectors per track
    int heads;
    int seccyl;                            // sectors per cylinder
    int secsize;                           // 765 size code: bytes = 128 << code
    int datalen;                           // data length byte
    int steprate;                          // first SPECIFY byte
    int gap1;                              // read/write gap
    int gap2;                              // format gap
    int cyls;
    int size;                              // total 512-byte sectors
    int step;                              // controller steps per cylinder
    int rate;                              // 0 500, 1 300, 2 250 kbit/s
    uint8_t fillbyte;
    uint8_t interleave;
    const char* name;
};

constexpr int FD_NTYPES = 7;
extern const fd_type fd_types[FD_NTYPES];   // minor types 1-7

// Controller states; each state that waits for the controller is followed by its timed-out
// state, so a time-out advances the state by one.
enum : int {
    FDC_IDLE = 0, FDC_MOTOR_WAIT = 1, FDC_DO_SEEK = 2, FDC_SEEK_WAIT = 3, FDC_SEEK_TIMED_OUT = 4,
    FDC_SEEK_DONE = 5, FDC_DO_IO = 6, FDC_IO_DONE = 7, FDC_IO_TIMED_OUT = 8, FDC_DO_RESET = 9,
    FDC_RESET_DONE = 10, FDC_RESET_TIMED_OUT = 11, FDC_DO_RECAL = 12, FDC_RECAL_WAIT = 13,
    FDC_RECAL_TIMED_OUT = 14, FDC_RECAL_DONE = 15,
};

// Ports: the four at base+2..base+5 (offsets within the subregion), the control port at
// base+7 on a handle of its own.
constexpr bus_size_t FDC_NPORT = 8;        // claimed at match
constexpr bus_size_t FDOUT = 0;            // base+2, digital output register
constexpr bus_size_t FDSTS = 2;            // base+4, main status register
constexpr bus_size_t FDDATA = 3;           // base+5
constexpr bus_size_t FDCTL_OFFSET = 7;     // control register (data rate select)
// Digital output bits 0-1 drive select, then:
constexpr uint8_t FDO_FRST = 0x04;         // not reset
constexpr uint8_t FDO_FDMAEN = 0x08;       // DMA and interrupt enable
constexpr uint8_t FDO_MOEN(int n) { return static_cast<uint8_t>(0x10 << n); }   // motor of drive n
// Main status bits.
constexpr uint8_t NE7_RQM = 0x80, NE7_DIO = 0x40, NE7_CB = 0x10;

// 765 commands.
enum : uint8_t {
    NE7CMD_SPECIFY = 0x03, NE7CMD_SENSEI = 0x08, NE7CMD_RECAL = 0x07, NE7CMD_SEEK = 0x0f,
    NE7CMD_READ = 0xe6, NE7CMD_WRITE = 0xc5, NE7CMD_FORMAT = 0x4d,
};

// The SPECIFY bytes sent at reset: step rate and head unload time, head load time.
constexpr uint8_t FDC_SPECIFY_SRT = 0xdf, FDC_SPECIFY_HLT = 0x02;

constexpr int FDC_MAXDRIVES = 4;
constexpr int FDC_NSTATUS = 7;

// Drive flags.
enum : int { FD_OPEN = 0x1, FD_MOTOR = 0x2, FD_MOTOR_WAIT = 0x4 };

struct fd_softc {                          // fields in this order
    device sc_dev;
    disk sc_dk;
    const fd_type* sc_deftype;             // from NVRAM, or null
    fd_type* sc_type;                      // &sc_type_copy
    fd_type sc_type_copy;                  // the open format; the set-format ioctl changes it
    callout sc_motoron_ch;
    callout sc_motoroff_ch;
    int sc_blkno;                          // next sector of the request
    int sc_bcount;                         // bytes left
    int sc_opts;
    int sc_skip;                           // bytes done
    int sc_nblks;                          // sectors of the command in flight
    int sc_nbytes;                         // bytes of the command in flight
    int sc_drive;                          // 0-3
    int sc_flags;
    int sc_cylin;                          // head position; -1 forces a seek
    hook_entry* sc_sdhook;
    list_link<fd_softc> sc_drivechain;     // on the controller's queue of drives with work
    int sc_ops;                            // requests served in a row
    buf_queue sc_q;                        // disksort_cylinder order
    int sc_active;
};

struct fdc_softc {                         // fields in this order
    device sc_dev;
    void* sc_ih;
    bus_space_tag sc_iot;                  // ports base+2..base+5
    bus_space_handle sc_ioh;
    isa_chipset* sc_ic;
    callout sc_timo_ch;                    // the wait's time-out
    callout sc_intr_ch;                    // head settling before the next step
    bus_space_handle sc_fdctlioh;          // base+7
    int sc_drq;
    uint32_t sc_maxiosize;                 // largest DMA transfer of the channel
    fd_softc* sc_fd[FDC_MAXDRIVES];        // attached drives by number
    tailq_head<fd_softc, &fd_softc::sc_drivechain> sc_drives;   // first: the one served
    int sc_state;
    int sc_errors;                         // retries of the current request
    uint8_t sc_status[FDC_NSTATUS];        // result bytes of the last command
};

// What a drive's match and attach receive.
struct fdc_attach_args {
    int fa_drive;
    const fd_type* fa_deftype;
};

// The format-track record passed as a B_FORMAT buffer's data: the header, then per sector
// {cylinder, head, sector number, size code}. The command's byte count is 4 x sectors.
constexpr int FD_MAX_NSEC = 36;
struct fd_formb {
    int cyl, head;
    int transfer_rate;
    uint8_t fd_formb_secshift;             // size code
    uint8_t fd_formb_nsecs;
    uint8_t fd_formb_gaplen;
    uint8_t fd_formb_fillbyte;
    struct { uint8_t cylno, headno, secno, secsize; } fd_formb_idfields[FD_MAX_NSEC];
};
constexpr int FD_FORMB_HEADER = 16;        // bytes before the ID fields
static_assert(size_is<fd_formb, FD_FORMB_HEADER + 4 * FD_MAX_NSEC>() &&
              offsetof(fd_formb, fd_formb_idfields) == FD_FORMB_HEADER);

constexpr int FD_BLOCK_MAJOR = 2, FD_CHAR_MAJOR = 9;
constexpr uint32_t fd_unit(dev_t dev) { return (dev_minor(dev) / 8) % 65536; }
constexpr uint32_t fd_minor_type(dev_t dev) { return dev_minor(dev) % 8; }

// Locator of a row under "fdc".
enum : int { FDCCF_DRIVE = 0, FDCCF_NLOCS = 1 };

extern cfdriver fdc_cd, fd_cd;
extern const cfattach fdc_isa_ca, fd_ca;

// ISA front end and controller core.
int fdc_isa_match(device* parent, cfdata* cf, void* aux);
void fdc_isa_attach(device* parent, device* self, void* aux);
void fdcattach(fdc_softc* fdc);
int fdprint(void* aux, const char* parent_name);
int fd_match(device* parent, cfdata* cf, void* aux);
void fd_attach(device* parent, device* self, void* aux);

// The interrupt handler and state machine; also run from the timers. IPL_BIO. Answers 1.
int fdcintr(void* arg);

// Device switch.
int fdopen(dev_t dev, int flags, int fmt, proc* p);
int fdclose(dev_t dev, int flags, int fmt, proc* p);
int fdread(dev_t dev, uio* uio, int flags);
int fdwrite(dev_t dev, uio* uio, int flags);
int fdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void fdstrategy(buf* bp);
int fdsize(dev_t dev);
int fddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);

// Internal routines, here for the tests.
const fd_type* fd_nvtotype(const char* fdc_name, int nvraminfo, int drive);
const fd_type* fd_dev_to_type(const fd_softc* fd, dev_t dev);
[[nodiscard]] int out_fdc(bus_space_tag iot, bus_space_handle ioh, uint8_t x);
int fdcresult(fdc_softc* fdc);
void fd_set_motor(fdc_softc* fdc, bool reset);
void fd_motor_on(void* arg);
void fd_motor_off(void* arg);
void fdctimeout(void* arg);
void fdcpseudointr(void* arg);
void fdcstatus(device* dv, int n, const char* s);
// The sector numbers of a track of n sectors laid down with the interleave: order[k] is the
// number of the k-th sector on the track (order holds n entries, n at most FD_MAX_NSEC).
void fd_interleave_order(int n, int interleave, uint8_t* order);
void fd_mountroot_hook(device* dev);
