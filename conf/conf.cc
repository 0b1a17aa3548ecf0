// The compiled-in device switches and the character-to-block map.
//
// An absent driver's row holds the placeholders: opening it fails with ENXIO (ENODEV for the
// reserved block majors 1 and 8-13), its strategy routine fails the buffer, it cannot be
// mapped and it polls as always ready. A driver replaces its row when it lands.
#include "conf/conf.h"

#include "arch/i386/mem.h"
#include "bus/pci/pci_usrreq.h"
#include "dev/storage/mlxvar.h"
#include "core/filedesc.h"
#include "core/select.h"
#include "net/bpf.h"
#include "core/subr_log.h"
#include "dev/console/cons.h"
#include "dev/ata/wdvar.h"
#include "dev/floppy/fdvar.h"
#include "dev/ld/ldvar.h"
#include "dev/md/md.h"
#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/mly/mlyvar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "dev/usb/usbvar.h"
#include "dev/storage/i2o/iopvar.h"
#include "dev/wscons/wskbdvar.h"
#include "tty/pty.h"
#include "tty/tty_ctty.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_swap.h"

// Routes device numbers to drivers: the major indexes bdevsw or cdevsw, and the row found there
// supplies the entry points, which receive the whole device number and so see the minor. Rows
// without a driver are built by absent_bdev and absent_cdev from fixed-result routines, so callers
// can call through them without a presence test. chrtoblk links the two tables, and dev_chr_to_blk
// uses it to turn a character device into its block twin. The predicates at the end recognise
// minors of the memory devices by character major 2. The tables are constant, so no registration
// or locking is involved.
void nostrategy(buf* bp) {
    // A strategy routine returns nothing, so the error can travel only in the buffer.
    bp->b_error = ENXIO;
    bp->b_flags |= B_ERROR;
    // Completion comes last: once biodone runs, a waiter may look at the buffer or it may be
    // reused, so the error and flag must already be in place.
    biodone(bp);
}

// A size of 0 would read as an empty device, so an unknown one is reported as -1. The swap row
// uses this too, although its driver is present.
int nosize(dev_t) { return -1; }

// Refuses every offset and protection. Page frame 0 is a possible real answer, so refusal needs
// the separate value MMAP_NONE. Besides the absent rows, most present character drivers use it;
// the memory devices, wsdisplay and pci have a mapping routine of their own.
paddr_t nommap(dev_t, off_t, int) { return MMAP_NONE; }

namespace {

// Builds a block row for a major without a driver. The type is still given, so code that asks
// whether a major is a disk or a tape gets an answer even though opening it fails. Being
// constexpr, it lets the table be initialised at compile time.
constexpr block_device_switch absent_bdev(int type, bool enxio_row = true) {
    // The two rows differ in the error from open, close, ioctl and dump alone. The strategy
    // routine is the same in both, so a buffer sent to a reserved major still fails with ENXIO,
    // not ENODEV.
    if (enxio_row)
        return {.d_open = enxio, .d_close = enxio, .d_strategy = nostrategy, .d_ioctl = enxio,
                .d_dump = enxio, .d_psize = nosize, .d_type = type};
    return {.d_open = enodev, .d_close = enodev, .d_strategy = nostrategy, .d_ioctl = enodev,
            .d_dump = enodev, .d_psize = nosize, .d_type = type};
}

// The character counterpart of absent_bdev, with one error for all rows. The stop slot has no
// result to carry an error, so it does nothing, and the null tty slot tells callers that there is
// no terminal behind the device, even where the type is D_TTY.
constexpr char_device_switch absent_cdev(int type) {
    return {.d_open = enxio, .d_close = enxio, .d_read = enxio, .d_write = enxio, .d_ioctl = enxio,
            .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = type};
}

// Indexed by character major, fifteen entries to a line; the value is the block major, or -1 for
// none. The third entry of the fifth line is index 62 and gives block major 18. All 90 entries
// must be written out: a missing one at the end would become 0 and point at wd. Block majors 1 and
// 8 to 13 are not reachable from here, so the swap device has no twin although it is in both
// tables. Both rows of each pair carry the same d_type, which should hold when a row is replaced.
constexpr int16_t chrtoblk[NCHRDEV] = {
    -1, -1, -1, 0, -1, -1, -1, -1, -1, 2, 3, 15, -1, 4, 5,
    6, -1, -1, 16, -1, -1, -1, -1, -1, 17, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, 14, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, 18, -1, -1, -1, -1, -1, -1, 19, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, 20, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

}  // namespace

// A row's position is its major and the numbers in the comments are not checked, so a driver must
// replace its placeholder in place; an inserted row would shift every later major. Drivers in both
// tables use the same open, close and ioctl routines here and in cdevsw, and therefore read the
// minor the same way. The swap row opens and closes without doing anything and passes buffers to
// swstrategy, but it has no ioctl, dump or size.
constinit const block_device_switch bdevsw[NBLKDEV] = {
    // 0: wd
    {
        .d_open = wdopen, .d_close = wdclose, .d_strategy = wdstrategy, .d_ioctl = wdioctl,
        .d_dump = wddump, .d_psize = wdsize, .d_type = D_DISK,
    },
    // 1: swap (the drum)
    {
        .d_open = nullop, .d_close = nullop, .d_strategy = swstrategy, .d_ioctl = enodev,
        .d_dump = enodev, .d_psize = nosize, .d_type = D_OTHER,
    },
    // 2: fd
    {
        .d_open = fdopen, .d_close = fdclose, .d_strategy = fdstrategy, .d_ioctl = fdioctl,
        .d_dump = fddump, .d_psize = fdsize, .d_type = D_DISK,
    },
    absent_bdev(D_TAPE),   // 3: none
    // 4: sd
    {
        .d_open = sdopen, .d_close = sdclose, .d_strategy = sdstrategy, .d_ioctl = sdioctl,
        .d_dump = sddump, .d_psize = sdsize, .d_type = D_DISK,
    },
    absent_bdev(D_TAPE),   // 5: none
    // 6: cd
    {
        .d_open = cdopen, .d_close = cdclose, .d_strategy = cdstrategy, .d_ioctl = cdioctl,
        .d_dump = cddump, .d_psize = cdsize, .d_type = D_DISK,
    },
    absent_bdev(D_DISK),   // 7: none
    absent_bdev(D_OTHER, false),   // 8: none
    absent_bdev(D_OTHER, false),   // 9: none
    absent_bdev(D_OTHER, false),   // 10: none
    absent_bdev(D_OTHER, false),   // 11: none
    absent_bdev(D_OTHER, false),   // 12: none
    absent_bdev(D_OTHER, false),   // 13: none
    absent_bdev(D_DISK),   // 14: none
    absent_bdev(D_DISK),   // 15: none
    absent_bdev(D_DISK),   // 16: none
    // 17: md
    {
        .d_open = mdopen, .d_close = mdclose, .d_strategy = mdstrategy, .d_ioctl = mdioctl,
        .d_dump = mddump, .d_psize = mdsize, .d_type = D_DISK,
    },
    absent_bdev(D_DISK),   // 18: none
    // 19: ld
    {
        .d_open = ldopen, .d_close = ldclose, .d_strategy = ldstrategy, .d_ioctl = ldioctl,
        .d_dump = lddump, .d_psize = ldsize, .d_type = D_DISK,
    },
    absent_bdev(D_DISK),   // 20: none
};

// Position is the major here too, and chrtoblk and the memory-device predicates depend on it:
// moving a row means changing them as well. D_TTY does not promise a tty: the console and the
// controlling terminal have a null d_tty, while both pseudo-terminal sides and wsdisplay supply
// one, so callers must test the slot. Drivers that lack an operation put enodev in its slot, as
// the log and the keyboard do for writing, which sets them apart from absent drivers with their
// ENXIO. Disk rows poll as ready through seltrue.
constinit const char_device_switch cdevsw[NCHRDEV] = {
    // 0: console
    {
        .d_open = cnopen, .d_close = cnclose, .d_read = cnread, .d_write = cnwrite, .d_ioctl = cnioctl,
        .d_stop = cnstop, .d_tty = nullptr, .d_poll = cnpoll, .d_mmap = nommap, .d_type = D_TTY,
    },
    // 1: controlling terminal
    {
        .d_open = devttyopen, .d_close = nullop, .d_read = devttyread, .d_write = devttywrite,
        .d_ioctl = devttyioctl, .d_stop = nullop, .d_tty = nullptr, .d_poll = devttypoll,
        .d_mmap = nommap, .d_type = D_TTY,
    },
    // 2: memory devices
    {
        .d_open = mmopen, .d_close = mmclose, .d_read = mmrw, .d_write = mmrw, .d_ioctl = mmioctl,
        .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = mmmmap, .d_type = D_OTHER,
    },
    // 3: wd
    {
        .d_open = wdopen, .d_close = wdclose, .d_read = wdread, .d_write = wdwrite, .d_ioctl = wdioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    // 4: swap
    {
        .d_open = nullop, .d_close = nullop, .d_read = swread, .d_write = swwrite, .d_ioctl = enodev,
        .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_OTHER,
    },
    // 5: pseudo-terminal slave
    {
        .d_open = pty_slave_open, .d_close = pty_slave_close, .d_read = pty_slave_read,
        .d_write = pty_slave_write, .d_ioctl = pty_ioctl, .d_stop = pty_slave_stop, .d_tty = pty_tty,
        .d_poll = pty_slave_poll, .d_mmap = nommap, .d_type = D_TTY,
    },
    // 6: pseudo-terminal master
    {
        .d_open = pty_master_open, .d_close = pty_master_close, .d_read = pty_master_read,
        .d_write = pty_master_write, .d_ioctl = pty_ioctl, .d_stop = nullop, .d_tty = pty_tty,
        .d_poll = pty_master_poll, .d_mmap = nommap, .d_type = D_TTY,
    },
    // 7: log
    {
        .d_open = logopen, .d_close = logclose, .d_read = logread, .d_write = enodev,
        .d_ioctl = logioctl, .d_stop = enodev, .d_tty = nullptr, .d_poll = logpoll,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_TTY),   // 8: no driver
    // 9: fd
    {
        .d_open = fdopen, .d_close = fdclose, .d_read = fdread, .d_write = fdwrite, .d_ioctl = fdioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    absent_cdev(D_TAPE),   // 10: no driver
    absent_cdev(D_DISK),   // 11: no driver
    absent_cdev(D_TTY),   // 12: no driver
    // 13: sd
    {
        .d_open = sdopen, .d_close = sdclose, .d_read = sdread, .d_write = sdwrite, .d_ioctl = sdioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    absent_cdev(D_TAPE),   // 14: no driver
    // 15: cd
    {
        .d_open = cdopen, .d_close = cdclose, .d_read = cdread, .d_write = cdwrite, .d_ioctl = cdioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    absent_cdev(D_OTHER),   // 16: no driver
    absent_cdev(D_OTHER),   // 17: no driver
    absent_cdev(D_DISK),   // 18: no driver
    absent_cdev(D_OTHER),   // 19: no driver
    absent_cdev(D_OTHER),   // 20: no driver
    absent_cdev(D_OTHER),   // 21: no driver
    // 22: descriptor device
    {
        .d_open = fdescopen, .d_close = enodev, .d_read = enodev, .d_write = enodev,
        .d_ioctl = enodev, .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap,
        .d_type = D_OTHER,
    },
    // 23: packet capture
    {
        .d_open = bpfopen, .d_close = bpfclose, .d_read = bpfread, .d_write = bpfwrite,
        .d_ioctl = bpfioctl, .d_stop = enodev, .d_tty = nullptr, .d_poll = bpfpoll,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    // 24: md
    {
        .d_open = mdopen, .d_close = mdclose, .d_read = mdread, .d_write = mdwrite, .d_ioctl = mdioctl,
        .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    absent_cdev(D_OTHER),   // 25: no driver
    absent_cdev(D_OTHER),   // 26: no driver
    absent_cdev(D_OTHER),   // 27: no driver
    absent_cdev(D_OTHER),   // 28: no driver
    absent_cdev(D_OTHER),   // 29: no driver
    absent_cdev(D_OTHER),   // 30: no driver
    absent_cdev(D_OTHER),   // 31: no driver
    absent_cdev(D_OTHER),   // 32: no driver
    absent_cdev(D_OTHER),   // 33: no driver
    absent_cdev(D_OTHER),   // 34: no driver
    absent_cdev(D_OTHER),   // 35: no driver
    absent_cdev(D_OTHER),   // 36: no driver
    absent_cdev(D_OTHER),   // 37: no driver
    absent_cdev(D_TTY),   // 38: no driver
    absent_cdev(D_DISK),   // 39: no driver
    absent_cdev(D_OTHER),   // 40: no driver
    absent_cdev(D_DISK),   // 41: no driver
    absent_cdev(D_OTHER),   // 42: no driver
    absent_cdev(D_OTHER),   // 43: no driver
    absent_cdev(D_OTHER),   // 44: no driver
    absent_cdev(D_OTHER),   // 45: no driver
    absent_cdev(D_OTHER),   // 46: no driver
    // 47: wsdisplay
    {
        .d_open = wsdisplayopen, .d_close = wsdisplayclose, .d_read = wsdisplayread,
        .d_write = wsdisplaywrite, .d_ioctl = wsdisplayioctl, .d_stop = wsdisplaystop,
        .d_tty = wsdisplaytty, .d_poll = wsdisplaypoll, .d_mmap = wsdisplaymmap, .d_type = D_TTY,
    },
    // 48: wskbd
    {
        .d_open = wskbdopen, .d_close = wskbdclose, .d_read = wskbdread, .d_write = enodev,
        .d_ioctl = wskbdioctl, .d_stop = enodev, .d_tty = nullptr, .d_poll = wskbdpoll,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_OTHER),   // 49: no driver
    absent_cdev(D_OTHER),   // 50: no driver
    absent_cdev(D_OTHER),   // 51: no driver
    absent_cdev(D_OTHER),   // 52: no driver
    absent_cdev(D_OTHER),   // 53: no driver
    absent_cdev(D_OTHER),   // 54: no driver
    // 55: usb
    {
        .d_open = usbopen, .d_close = usbclose, .d_read = usbread, .d_write = enodev,
        .d_ioctl = usbioctl, .d_stop = enodev, .d_tty = nullptr, .d_poll = usbpoll,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_OTHER),   // 56: no driver
    absent_cdev(D_OTHER),   // 57: no driver
    absent_cdev(D_OTHER),   // 58: no driver
    absent_cdev(D_OTHER),   // 59: no driver
    absent_cdev(D_OTHER),   // 60: no driver
    // 61: scsibus
    {
        .d_open = scsibusopen, .d_close = scsibusclose, .d_read = enodev, .d_write = enodev,
        .d_ioctl = scsibusioctl, .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_DISK),   // 62: no driver
    absent_cdev(D_OTHER),   // 63: no driver
    absent_cdev(D_OTHER),   // 64: no driver
    // 65: wsmux
    {
        .d_open = wsmuxopen, .d_close = wsmuxclose, .d_read = wsmuxread, .d_write = enodev,
        .d_ioctl = wsmuxioctl, .d_stop = nullop, .d_tty = nullptr, .d_poll = wsmuxpoll,
        .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_TTY),   // 66: no driver
    absent_cdev(D_OTHER),   // 67: no driver
    absent_cdev(D_OTHER),   // 68: no driver
    // 69: ld
    {
        .d_open = ldopen, .d_close = ldclose, .d_read = ldread, .d_write = ldwrite, .d_ioctl = ldioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_DISK,
    },
    absent_cdev(D_OTHER),   // 70: no driver
    absent_cdev(D_OTHER),   // 71: no driver
    absent_cdev(D_OTHER),   // 72: no driver
    absent_cdev(D_TTY),   // 73: no driver
    absent_cdev(D_OTHER),   // 74: no driver
    absent_cdev(D_OTHER),   // 75: no driver
    // 76: iop
    {
        .d_open = iopopen, .d_close = iopclose, .d_read = enodev, .d_write = enodev, .d_ioctl = iopioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_OTHER),   // 77: no driver
    // 78: mlx
    {
        .d_open = mlxopen, .d_close = mlxclose, .d_read = enodev, .d_write = enodev, .d_ioctl = mlxioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_DISK),   // 79: no driver
    // 80: mly
    {
        .d_open = mlyopen, .d_close = mlyclose, .d_read = mlyread, .d_write = mlywrite, .d_ioctl = mlyioctl,
        .d_stop = enodev, .d_tty = nullptr, .d_poll = seltrue, .d_mmap = nommap, .d_type = D_OTHER,
    },
    absent_cdev(D_OTHER),   // 81: no driver
    absent_cdev(D_OTHER),   // 82: no driver
    // 83: pci
    {
        .d_open = pciopen, .d_close = pciclose, .d_read = enodev, .d_write = enodev,
        .d_ioctl = pciioctl, .d_stop = nullop, .d_tty = nullptr, .d_poll = seltrue,
        .d_mmap = pcimmap, .d_type = D_OTHER,
    },
    absent_cdev(D_OTHER),   // 84: no driver
    absent_cdev(D_OTHER),   // 85: no driver
    absent_cdev(D_OTHER),   // 86: no driver
    absent_cdev(D_OTHER),   // 87: no driver
    absent_cdev(D_OTHER),   // 88: no driver
    absent_cdev(D_OTHER),   // 89: no driver
};

// Swaps the major and keeps the minor, so unit and partition carry over. Character major 13 with
// minor 5 becomes block major 4 with minor 5, both sd; character major 4, swap, yields NODEV.
dev_t dev_chr_to_blk(dev_t dev) {
    uint32_t major = dev_major(dev);
    // The range test must come first, since it guards the index into chrtoblk. The sign test must
    // come before the cast below, which would turn -1 into a huge major.
    if (major >= NCHRDEV || chrtoblk[major] < 0) return NODEV;
    return dev_make(static_cast<uint32_t>(chrtoblk[major]), dev_minor(dev));
}

// Expects a character device number. Block major 2 is the floppy driver, and the number alone does
// not say which table it belongs to, so a block device passed here could be taken for memory.
bool dev_is_kmem(dev_t dev) {
    uint32_t minor = dev_minor(dev);
    // The literal 2 is the row of the memory devices in cdevsw and must follow it if that row
    // moves. Other minors of the same major give false.
    return dev_major(dev) == 2 && (minor == MM_PHYS || minor == MM_KMEM || minor == MM_IO);
}

// Tests the zero minor under the same major and, like dev_is_kmem, is meaningful for character
// device numbers alone.
bool dev_is_zero(dev_t dev) { return dev_major(dev) == 2 && dev_minor(dev) == MM_ZERO; }
