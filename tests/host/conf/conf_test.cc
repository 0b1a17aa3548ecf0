// The device switches: placeholders, the rows of the drivers present, the character-to-block
// map and the memory-device tests of a device number.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "arch/i386/mem.h"
#include "conf/conf.h"
#include "core/filedesc.h"
#include "core/select.h"
#include "dev/console/cons.h"
#include "dev/md/md.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "tty/pty.h"
#include "tty/tty_ctty.h"
#include "vm/uvm_buf.h"

// What the tables' drivers need below them: the root image and boot flags of the memory disk,
// the machine halves of the memory devices.
uint32_t boot_flags;
uint32_t md_root_size = 0;
alignas(16) uint8_t md_root_image[512];
int mm_md_phys_rw(uio*) { return EFAULT; }
int mm_md_kmem_rw(uio*) { return EFAULT; }

TEST(conf, switch_rows_and_placeholders) {
    // Absent drivers fail to open with ENXIO; the reserved block majors with ENODEV.
    EXPECT_EQ(cdevsw[3].d_open(dev_make(3, 0), 0, 0, nullptr), ENXIO);
    EXPECT_EQ(bdevsw[0].d_open(dev_make(0, 0), 0, 0, nullptr), ENXIO);
    EXPECT_EQ(bdevsw[9].d_open(dev_make(9, 0), 0, 0, nullptr), ENODEV);
    EXPECT_EQ(bdevsw[0].d_psize(0), -1);
    // An absent driver's strategy routine fails and completes the buffer.
    buf b{};
    bdevsw[4].d_strategy(&b);
    EXPECT_EQ(b.b_flags & (B_ERROR | B_DONE), B_ERROR | B_DONE);
    EXPECT_EQ(b.b_error, ENXIO);
    // Unmappable devices answer "no page", never an error number as a page frame.
    EXPECT_EQ(cdevsw[24].d_mmap(dev_make(24, 0), 0, 1), MMAP_NONE);
    EXPECT_EQ(cdevsw[40].d_poll(0, 0x45, nullptr), 0x45);
    // The drivers present.
    EXPECT_EQ(cdevsw[2].d_read, &mmrw);
    EXPECT_EQ(cdevsw[22].d_open, &fdescopen);
    EXPECT_EQ(cdevsw[24].d_read, &mdread);
    EXPECT_EQ(bdevsw[17].d_strategy, &mdstrategy);
    EXPECT_EQ(cdevsw[4].d_open(0, 0, 0, nullptr), 0) << "swap opens with nullop";
    // Only the pseudo-terminals and the display screens have a terminal routine.
    for (int m = 0; m < NCHRDEV; ++m)
        EXPECT_EQ(cdevsw[m].d_tty, m == 5 || m == 6 ? &pty_tty : m == 47 ? &wsdisplaytty : nullptr) << m;
    EXPECT_EQ(cdevsw[47].d_open, &wsdisplayopen);
    EXPECT_EQ(cdevsw[65].d_read, &wsmuxread);
    // The terminal rows.
    EXPECT_EQ(cdevsw[0].d_write, &cnwrite);
    EXPECT_EQ(cdevsw[1].d_open, &devttyopen);
    EXPECT_EQ(cdevsw[5].d_stop, &pty_slave_stop);
    EXPECT_EQ(cdevsw[6].d_read, &pty_master_read);
    EXPECT_EQ(cdevsw[1].d_close(0, 0, 0, nullptr), 0) << "the controlling terminal closes with nullop";
    // Types of the reserved empty majors and of a few drivers.
    struct type_case { int major, type; };
    for (auto c : {type_case{0, D_TTY}, {2, D_OTHER}, {8, D_TTY}, {10, D_TAPE}, {11, D_DISK},
                   {13, D_DISK}, {73, D_TTY}, {79, D_DISK}, {89, D_OTHER}})
        EXPECT_EQ(cdevsw[c.major].d_type, c.type) << c.major;
    for (auto c : {type_case{1, D_OTHER}, {3, D_TAPE}, {7, D_DISK}, {12, D_OTHER}, {17, D_DISK}})
        EXPECT_EQ(bdevsw[c.major].d_type, c.type) << c.major;
}

TEST(conf, character_to_block_map) {
    EXPECT_EQ(dev_chr_to_blk(dev_make(13, 0x12345)), dev_make(4, 0x12345));
    EXPECT_EQ(dev_chr_to_blk(dev_make(24, 3)), dev_make(17, 3));
    EXPECT_EQ(dev_chr_to_blk(dev_make(79, 1)), dev_make(20, 1));
    EXPECT_EQ(dev_chr_to_blk(dev_make(2, 0)), NODEV);
    EXPECT_EQ(dev_chr_to_blk(dev_make(90, 0)), NODEV);
    EXPECT_EQ(dev_chr_to_blk(dev_make(0xfff, 0)), NODEV);
    EXPECT_TRUE(dev_is_kmem(dev_make(2, 0)));
    EXPECT_TRUE(dev_is_kmem(dev_make(2, 14)));
    EXPECT_FALSE(dev_is_kmem(dev_make(2, 2)));
    EXPECT_TRUE(dev_is_zero(dev_make(2, 12)));
    EXPECT_FALSE(dev_is_zero(dev_make(2, 12 + 0x100))) << "high minor bits make another minor";
    EXPECT_FALSE(dev_is_zero(dev_make(3, 12)));
}
