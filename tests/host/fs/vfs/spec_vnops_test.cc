// The device-node and dead layers over fake devices in the switches: block-device opens and
// sizes, partial-block reads (also at a device's end), whole-block writes without a read,
// the last-close rule, the security level's refusals, and revoked vnodes.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "conf/conf.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/uio.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vfs_vnops.h"
#include "sys/disklabel.h"
#include "sys/fcntl.h"

using namespace hosted;

namespace {
// The fakes store the mode they were given in last_mode, so a test can tell which of the two kinds
// the layer passed.
constexpr int IFCHR = 0x2000, IFBLK = 0x6000;      // the mode argument of the switch opens
// These majors index the two switch tables below, so a number changed here needs its table entry
// moved as well.
constexpr uint32_t DISK = 4, TAPE = 3, RAW_DISK = 13, TERMINAL = 5, MEMORY = 2;

// One fake disk behind block major 4 (and raw major 13), a tape at block major 3, a terminal
// at character major 5.
struct fake_devices {
    // Its length is the device's end. A transfer that runs past it comes back short, not failed.
    std::vector<uint8_t> image;            // the disk, in 512-byte sectors
    partition part{};
    disklabel label{};
    // When false, disk_ioctl refuses DIOCGPART with ENOTTY, like a driver that has no partitions
    // to report.
    bool answer_part = true;
    int opens = 0, closes = 0, reads = 0, writes = 0;
    int tty_opens = 0, tty_closes = 0, last_mode = 0;
    // Assigning a fresh object restores the initialisers too, so answer_part becomes true again
    // and not merely zero.
    void reset() { *this = fake_devices{}; }
} dev;

// The raw disk's switch entry uses this function as well, so opens counts block and character
// opens together.
int disk_open(dev_t, int, int mode, proc*) { dev.last_mode = mode; ++dev.opens; return 0; }
int disk_close(dev_t, int, int mode, proc*) { dev.last_mode = mode; ++dev.closes; return 0; }
// Serves a request from the image, clipped at its end. With a 2560-byte image, a 2048-byte read at
// sector 4 starts at byte 2048, finds 512 bytes and leaves a b_resid of 1536.
void disk_strategy(buf* bp) {
    size_t at = size_t(bp->b_blkno) * 512, n = size_t(bp->b_bcount);
    size_t done = at >= dev.image.size() ? 0 : std::min(n, dev.image.size() - at);
    if (bp->b_flags & B_READ) {
        ++dev.reads;
        // The whole buffer is filled first, so a caller that ignores b_resid hands out 0xee bytes
        // and fails the comparison.
        memset(bp->b_data, 0xee, n);       // what lies past the end is no data
        if (done != 0) memcpy(bp->b_data, dev.image.data() + at, done);
    } else {
        ++dev.writes;
        if (done != 0) memcpy(dev.image.data() + at, bp->b_data, done);
    }
    bp->b_resid = int32_t(n - done);
    // Completion happens inside the strategy call and comes last, because biodone may release the
    // buffer. The residual has to be set by then.
    biodone(bp);
}
// Gives out pointers into dev, not copies, so a test shapes the answer by setting dev.label and
// dev.part before the layer asks.
int disk_ioctl(dev_t, uint32_t cmd, void* data, int, proc*) {
    if (cmd != DIOCGPART || !dev.answer_part) return ENOTTY;
    auto* pi = static_cast<partinfo*>(data);
    pi->disklab = &dev.label;
    pi->part = &dev.part;
    return 0;
}
int disk_rw(dev_t, uio*, int) { return 0; }
int tty_open(dev_t, int, int mode, proc*) { dev.last_mode = mode; ++dev.tty_opens; return 0; }
int tty_close(dev_t, int, int, proc*) { ++dev.tty_closes; return 0; }
// Offers the same five bytes on each call, without the terminating zero. A 16-byte read therefore
// leaves 11 in uio_resid.
int tty_read(dev_t, uio* uio, int) {
    char text[] = "typed";
    return uio_move(text, 5, uio);
}
// Accepts everything without looking at it: the offset moves on by the residual, which then drops
// to zero.
int tty_write(dev_t, uio* uio, int) {
    uio->uio_offset += uio->uio_resid;
    uio->uio_resid = 0;
    return 0;
}
// Reports at most the lowest bit. The revoked-terminal test asks for 0x5 and gets 0x5, which this
// driver could not have answered.
int tty_poll(dev_t, int events, proc*) { return events & 0x1; }
// One command succeeds and the others get ENOTTY, which lets the vn_ioctl test see both a success
// and a refusal.
int tty_ioctl(dev_t, uint32_t cmd, void*, int, proc*) { return cmd == 0x20007461u ? 0 : ENOTTY; }
int no_ioctl(dev_t, uint32_t, void*, int, proc*) { return ENOTTY; }
int no_open(dev_t, int, int, proc*) { return ENXIO; }
int no_rw(dev_t, uio*, int) { return ENXIO; }
int no_poll(dev_t, int, proc*) { return 0; }
void no_stop(tty*, int) {}
// The error and its flag are set before biodone, so whoever is woken by the completion already
// sees the failure.
void fail_strategy(buf* bp) {
    bp->b_error = ENXIO;
    bp->b_flags |= B_ERROR;
    biodone(bp);
}

// An entry with disk false still has a close and an ioctl. What marks it absent is that its open
// gives ENXIO and its strategy fails the buffer.
constexpr block_device_switch bdev(int type, bool disk) {
    return {.d_open = disk ? disk_open : no_open, .d_close = disk_close,
            .d_strategy = disk ? disk_strategy : fail_strategy, .d_ioctl = disk_ioctl,
            .d_dump = nullptr, .d_psize = nullptr, .d_type = type};
}
// Present entries share disk_open and disk_close with the block switch, while their reads and
// writes succeed without moving a byte.
constexpr char_device_switch cdev(int type, bool present) {
    return {.d_open = present ? disk_open : no_open, .d_close = disk_close,
            .d_read = present ? disk_rw : no_rw, .d_write = present ? disk_rw : no_rw,
            .d_ioctl = no_ioctl, .d_stop = no_stop, .d_tty = nullptr, .d_poll = no_poll,
            .d_mmap = nullptr, .d_type = type};
}
}  // namespace

// The test's own device switches and their helpers (in place of the configured ones).
const block_device_switch bdevsw[NBLKDEV] = {
    bdev(D_DISK, false), bdev(D_OTHER, false), bdev(D_DISK, false), bdev(D_TAPE, true),
    bdev(D_DISK, true),  bdev(D_TAPE, false),  bdev(D_DISK, false), bdev(D_DISK, false),
    bdev(D_OTHER, false), bdev(D_OTHER, false), bdev(D_OTHER, false), bdev(D_OTHER, false),
    bdev(D_OTHER, false), bdev(D_OTHER, false), bdev(D_DISK, false), bdev(D_DISK, false),
    bdev(D_DISK, false), bdev(D_DISK, false), bdev(D_DISK, false), bdev(D_DISK, false),
    bdev(D_DISK, false),
};
namespace {
constexpr char_device_switch absent = cdev(D_OTHER, false);
constexpr char_device_switch terminal = {
    .d_open = tty_open, .d_close = tty_close, .d_read = tty_read, .d_write = tty_write,
    .d_ioctl = tty_ioctl, .d_stop = no_stop, .d_tty = nullptr, .d_poll = tty_poll,
    .d_mmap = nullptr, .d_type = D_TTY};
}  // namespace
// Majors 2 (memory), 5 (the terminal) and 13 (the raw disk) are present.
const char_device_switch cdevsw[NCHRDEV] = {
    absent, absent, cdev(D_OTHER, true), absent, absent, terminal,
    absent, absent, absent, absent, absent, absent,
    absent, cdev(D_DISK, true), absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
    absent, absent, absent, absent, absent, absent,
};
// Pairs a raw disk with the block device of the same minor: character (13, 0) becomes block (4,
// 0). The mounted-disk refusals depend on this pairing, and other majors have no block
// counterpart.
dev_t dev_chr_to_blk(dev_t d) {
    return dev_major(d) == RAW_DISK ? dev_make(DISK, dev_minor(d)) : NODEV;
}
// Minor 1 of the memory major is the one that the refusal table opens for writing at levels 0 and
// 1.
bool dev_is_kmem(dev_t d) { return dev_major(d) == MEMORY && dev_minor(d) == 1; }
bool dev_is_zero(dev_t d) { return dev_major(d) == MEMORY && dev_minor(d) == 12; }
void nostrategy(buf* bp) { fail_strategy(bp); }
int nosize(dev_t) { return -1; }
paddr_t nommap(dev_t, off_t, int) { return MMAP_NONE; }

namespace {
// Sets up one test's devices, buffers and security level, and owns the vnodes made through
// device().
struct spec_world {
    vfs_env env;
    std::vector<vnode*> held;
    spec_world() {
        dev.reset();
        env.buffers(16, 16);
        // The level is a global, so it is set here and put back in the destructor. Otherwise a
        // case run at level 2 would make later opens fail.
        securelevel = -1;
    }
    ~spec_world() {
        securelevel = -1;
        // The destructor body runs before env is destroyed, so the vnodes are released while the
        // environment they belong to still exists.
        for (vnode* vp : held) vrele(vp);
    }
    // The reference it obtains belongs to held and is dropped once, at the end. A test that gives
    // up the last reference itself must call cdevvp directly instead, or the vnode is released
    // twice.
    vnode* device(vtype type, uint32_t maj, uint32_t min) {
        vnode* vp;
        EXPECT_EQ(type == VBLK ? bdevvp(dev_make(maj, min), &vp) : cdevvp(dev_make(maj, min), &vp), 0);
        held.push_back(vp);
        return vp;
    }
    static cred* cr() { return curproc->p_cred->pc_ucred; }
    // Reads (or writes) `len` bytes at `off` through the vnode; the bytes moved.
    static std::vector<uint8_t> read(vnode* vp, off_t off, uint32_t len, int* error = nullptr) {
        std::vector<uint8_t> out(len);
        iovec iov{out.data(), len};
        uio u{&iov, 1, off, len, UIO_SYSSPACE, UIO_READ, curproc};
        int e = VOP_READ(vp, &u, 0, cr());
        if (error != nullptr) *error = e;
        // Cutting the result to the bytes moved makes end of file and failure both come back
        // empty, so callers look at error to tell them apart.
        out.resize(len - u.uio_resid);
        return out;
    }
    // The bytes are taken by value because the iovec needs a writable pointer, and this also
    // allows a braced list as the argument.
    static int write(vnode* vp, off_t off, std::vector<uint8_t> bytes) {
        iovec iov{bytes.data(), uint32_t(bytes.size())};
        uio u{&iov, 1, off, uint32_t(bytes.size()), UIO_SYSSPACE, UIO_WRITE, curproc};
        return VOP_WRITE(vp, &u, 0, cr());
    }
};

// The product i * 7 repeats every 256 bytes, so alone it would make all sectors equal. Adding the
// sector number separates them: byte 0 is 0 and byte 512 is 1. A read from the wrong sector then
// shows up.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 512);
    return v;
}

TEST(spec_open, a_block_device_learns_its_size_and_refuses_while_mounted) {
    spec_world w;
    // The expected size is the sector size times the partition's sector count, 512 * 100000 =
    // 51200000.
    dev.label.d_secsize = 512;
    dev.part.p_size = 100000;              // 51 200 000 bytes: beyond 16 bits of sectors
    vnode* vp = w.device(VBLK, DISK, 0);
    mount m{};
    vp->v_specmountpoint() = &m;
    // The refusal comes before the driver is called, as the open count of zero confirms.
    EXPECT_EQ(VOP_OPEN(vp, FREAD, FSCRED, curproc), EBUSY);
    EXPECT_EQ(dev.opens, 0);
    vp->v_specmountpoint() = nullptr;
    EXPECT_EQ(VOP_OPEN(vp, FREAD, FSCRED, curproc), 0);
    EXPECT_EQ(dev.last_mode, IFBLK);
    EXPECT_EQ(vp->v_size, int64_t(51200000));
    // A driver without a partition answer leaves the size as it was.
    dev.answer_part = false;
    // A value that no successful size computation gives, so an untouched field can be recognised.
    vp->v_size = -1;
    EXPECT_EQ(VOP_OPEN(vp, FREAD, FSCRED, curproc), 0);
    EXPECT_EQ(vp->v_size, -1);
    // The block switch lists majors 0 to 20, so 21 is the first number past its entries.
    EXPECT_EQ(VOP_OPEN(w.device(VBLK, 21, 0), FREAD, FSCRED, curproc), ENXIO) << "major 21";
}

// One open attempt. The block device (4, 0) exists in each case, and block_mounted decides whether
// it carries a mount; want is 0 where the open is allowed.
struct refusal_case {
    const char* name;
    int level;
    uint32_t maj, min;
    int fmode;
    bool kernel;                           // opened with the kernel's own credentials
    bool block_mounted;
    int want;
};
// Neighbouring rows differ in as little as possible, so that each shows one condition of the rule:
// who opens, for what access, whether the disk is mounted, and at which level.
constexpr refusal_case refusal_cases[] = {
    {"raw disk of a mounted disk, level 1", 1, RAW_DISK, 0, FWRITE, false, true, EBUSY},
    {"the same, by the kernel", 1, RAW_DISK, 0, FWRITE, true, true, 0},
    {"the same, for reading", 1, RAW_DISK, 0, FREAD, false, true, 0},
    {"raw disk of an unmounted disk, level 1", 1, RAW_DISK, 0, FWRITE, false, false, 0},
    {"any raw disk, level 2", 2, RAW_DISK, 1, FWRITE, false, false, EPERM},
    {"kernel memory, level 1", 1, MEMORY, 1, FWRITE, false, false, EPERM},
    {"kernel memory, level 0", 0, MEMORY, 1, FWRITE, false, false, 0},
    {"block disk, level 2", 2, DISK, 2, FWRITE, false, false, EPERM},
    {"character major past the switch", -1, 200, 0, FREAD, false, false, ENXIO},
};

TEST(spec_open, security_level_and_switch_bounds) {
    for (const auto& c : refusal_cases) {
        // A new world for each row clears the mount pointer, the counters and the level left by
        // the row before.
        spec_world w;
        vnode* bvp = w.device(VBLK, DISK, 0);
        mount m{};
        // The mount goes on block minor 0, so the raw rows that expect an effect use minor 0 too.
        // Raw minor 1 maps to another disk.
        if (c.block_mounted) bvp->v_specmountpoint() = &m;
        securelevel = c.level;
        vnode* vp = w.device(c.maj == DISK ? VBLK : VCHR, c.maj, c.min);
        EXPECT_EQ(VOP_OPEN(vp, c.fmode, c.kernel ? FSCRED : w.cr(), curproc), c.want) << c.name;
        // The mount is a local declared after the world and so dies first. Left in place, the
        // pointer would dangle while the destructor releases the vnode.
        bvp->v_specmountpoint() = nullptr;
    }
    // A device node on a file system mounted without devices does not open.
    spec_world w;
    memfs fs;
    fs.mnt.mnt_flag |= MNT_NODEV;
    vnode* vp = w.device(VCHR, TERMINAL, 0);
    // The node is attached to the mount by hand and detached again below, because fs is destroyed
    // before the world releases the vnode.
    vp->v_mount = &fs.mnt;
    EXPECT_EQ(VOP_OPEN(vp, FREAD, w.cr(), curproc), ENXIO);
    vp->v_mount = nullptr;
    // The driver was not called, so the refusal came from the layer above it.
    EXPECT_EQ(dev.tty_opens, 0);
}

// The partition fields decide the block size used for reading, and want_reads counts the strategy
// calls that this size leads to.
struct read_case {
    const char* name;
    uint8_t fstype, frag;
    uint32_t fsize;
    off_t off;
    uint32_t len;
    int want_reads;
};
// The block size is fragment size times fragments where the label is usable: 1024 * 8 = 8192, so
// bytes 5000 to 7999 need one read and 8000 to 8399 need two. The last two labels give 16711680
// and 300 bytes, neither usable, so bytes 1000 to 2999 cross the boundary at 2048 and need two
// reads.
constexpr read_case read_cases[] = {
    {"inside one 2048-byte block", 0, 0, 0, 1000, 100, 1},
    {"across two 2048-byte blocks", 0, 0, 0, 2000, 100, 2},
    {"from the last byte of a block", 0, 0, 0, 2047, 2, 2},
    {"an FFS partition's 8192-byte block", FS_FFS, 8, 1024, 5000, 3000, 1},
    {"FFS across blocks", FS_FFS, 8, 1024, 8000, 400, 2},
    {"a label whose block fits no buffer keeps 2048", FS_FFS, 255, 65536, 1000, 2000, 2},
    {"a block that is no whole number of sectors keeps 2048", FS_FFS, 3, 100, 1000, 2000, 2},
};

TEST(spec_read, partial_blocks_come_from_the_containing_block) {
    // Lives outside the loop so that each row gets another minor.
    uint32_t minor = 0;
    for (const auto& c : read_cases) {
        spec_world w;
        dev.image = pattern(65536);
        // 128 sectors of 512 bytes are 65536, exactly the length of the image.
        dev.part = {.p_size = 128, .p_offset = 0, .p_fsize = c.fsize, .p_fstype = c.fstype,
                    .p_frag = c.frag, .p_cpg = 0};
        vnode* vp = w.device(VBLK, DISK, minor++);   // a device of its own: nothing cached
        std::vector<uint8_t> got = w.read(vp, c.off, c.len);
        std::vector<uint8_t> want(dev.image.begin() + c.off, dev.image.begin() + c.off + c.len);
        EXPECT_EQ(got, want) << c.name;
        // Correct bytes alone would not reveal a wrong block size; the number of transfers does.
        EXPECT_EQ(dev.reads, c.want_reads) << c.name;
    }
    spec_world w;
    vnode* vp = w.device(VBLK, DISK, 40);
    int error = 0;
    // A negative offset is an error, while a zero length succeeds with nothing. Neither reaches
    // the driver.
    EXPECT_TRUE(w.read(vp, -1, 10, &error).empty());
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(w.read(vp, 0, 0, &error).empty());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(dev.reads, 0);
}

TEST(spec_read, a_device_ending_inside_a_block_gives_only_its_bytes) {
    spec_world w;
    dev.image = pattern(2048 + 512);       // the second block holds one sector
    vnode* vp = w.device(VBLK, DISK, 50);
    // Starts nonzero so that the check for 0 proves the read returned success.
    int error = -1;
    // The offset is 256 bytes into the second block, of which 512 are valid. So 256 bytes arrive,
    // 2304 to 2559, out of the 1024 asked for.
    std::vector<uint8_t> got = w.read(vp, 2048 + 256, 1024, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(dev.image.begin() + 2304, dev.image.end()));
    // Offset 600 in the block lies beyond its 512 valid bytes. That is end of file with success,
    // not an error.
    EXPECT_TRUE(w.read(vp, 2048 + 600, 100, &error).empty()) << "past the end: nothing";
    EXPECT_EQ(error, 0);
}

TEST(spec_write, a_whole_block_is_not_read_first_and_a_partial_one_is) {
    spec_world w;
    dev.image = pattern(16384);
    vnode* vp = w.device(VBLK, DISK, 60);
    std::vector<uint8_t> block(2048, 0x5a);
    // Bytes 2048 to 4095 are exactly the second block. Nothing of the old contents survives, so
    // reading it first would be wasted work.
    EXPECT_EQ(w.write(vp, 2048, block), 0);
    EXPECT_EQ(dev.reads, 0);
    EXPECT_EQ(dev.writes, 1) << "a full block goes out at once";
    EXPECT_EQ(std::vector<uint8_t>(dev.image.begin() + 2048, dev.image.begin() + 4096), block);

    // Bytes 4106 to 4205 cover 100 of the third block's 2048, so the other 1948 must be fetched
    // before the block can be written back whole.
    EXPECT_EQ(w.write(vp, 4096 + 10, std::vector<uint8_t>(100, 0xa5)), 0);
    EXPECT_EQ(dev.reads, 1);
    EXPECT_EQ(dev.writes, 1) << "a partial block waits";
    // The delayed block goes out here, which brings the write count from one to two.
    EXPECT_EQ(VOP_FSYNC(vp, w.cr(), FSYNC_WAIT, 0, 0, curproc), 0);
    EXPECT_EQ(dev.writes, 2);
    // The expected image is built afresh from the pattern and compared whole, so a stray write
    // anywhere on the disk would be noticed.
    std::vector<uint8_t> want = pattern(16384);
    std::fill(want.begin() + 2048, want.begin() + 4096, 0x5a);
    std::fill(want.begin() + 4106, want.begin() + 4206, 0xa5);
    EXPECT_EQ(dev.image, want) << "the rest of the partial block kept its bytes";
    EXPECT_EQ(w.write(vp, -5, {1}), EINVAL);
}

TEST(spec_close, the_driver_closes_at_the_last_close_only) {
    for (vtype type : {VBLK, VCHR}) {
        spec_world w;
        dev.image = pattern(8192);
        vnode* vp = w.device(type, type == VBLK ? DISK : RAW_DISK, 70);
        ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, w.cr(), curproc), 0);
        // The vnode's use count stands for the number of opens, and VOP_CLOSE itself does not
        // lower it. Each further open therefore needs its own vref, and its vrele after the close.
        vref(vp);                          // a second open holds a second use
        ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, w.cr(), curproc), 0);
        if (type == VBLK) {
            // Three bytes are a partial block, so they stay in the cache as a delayed write that
            // the last close has to deal with.
            EXPECT_EQ(w.write(vp, 10, {1, 2, 3}), 0);
        }
        EXPECT_EQ(VOP_CLOSE(vp, FREAD | FWRITE, w.cr(), curproc), 0);
        EXPECT_EQ(dev.closes, 0) << "another open remains";
        vrele(vp);
        // Only the world's reference is left now, so this close is the last one and reaches the
        // driver.
        EXPECT_EQ(VOP_CLOSE(vp, FREAD | FWRITE, w.cr(), curproc), 0);
        EXPECT_EQ(dev.closes, 1);
        EXPECT_EQ(dev.last_mode, type == VBLK ? IFBLK : IFCHR);
        if (type == VBLK) {
            EXPECT_EQ(dev.image[10], 1) << "the cached write reached the disk before the close";
            // Both lists are empty: the last close writes the dirty buffers and also discards the
            // clean ones, so a later open cannot see stale blocks.
            EXPECT_TRUE(vp->v_dirtyblkhd.empty() && vp->v_cleanblkhd.empty());
        }
    }
}

TEST(spec_close, the_sessions_reference_does_not_keep_its_terminal_open) {
    spec_world w;
    vnode* vp = w.device(VCHR, TERMINAL, 0);
    ASSERT_EQ(VOP_OPEN(vp, FREAD, w.cr(), curproc), 0);
    session sess{};
    pgrp group{};
    group.pg_session = &sess;
    session* sp = &sess;
    // The process group is global state pointing at a local object, so the old one has to be
    // restored before the test returns.
    pgrp* saved = curproc->p_pgrp;
    curproc->p_pgrp = &group;
    // The session's pointer owns a reference, taken before the pointer is stored. The use count is
    // now 2, one for the world and one for the session.
    vref(vp);
    sp->s_ttyvp = vp;
    EXPECT_EQ(VOP_CLOSE(vp, FREAD, w.cr(), curproc), 0);
    // With two uses this would not look like a last close. The session's use is discounted, so the
    // driver is closed, the session's pointer cleared and its reference dropped, leaving a count
    // of 1.
    EXPECT_EQ(dev.tty_closes, 1);
    EXPECT_EQ(sp->s_ttyvp, nullptr);
    EXPECT_EQ(vp->v_usecount(), 1);
    curproc->p_pgrp = saved;
}

TEST(spec_vnops, small_answers) {
    spec_world w;
    vnode* vp = w.device(VBLK, DISK, 80);
    struct pathconf_case { int name; int32_t want; int error; };
    // The last row is a name that is not answered. Since v starts at -1, it also shows that a
    // refusal leaves the output untouched.
    constexpr pathconf_case cases[] = {{1, 32767, 0}, {2, 255, 0}, {3, 255, 0}, {6, 512, 0},
                                       {7, 1, 0}, {9, 255, 0}, {10, 1, 0}, {4, -1, EINVAL}};
    for (const auto& c : cases) {
        int32_t v = -1;
        EXPECT_EQ(VOP_PATHCONF(vp, c.name, &v), c.error) << c.name;
        EXPECT_EQ(v, c.want) << c.name;
    }
    // With command 0 this data value asks whether the device is a tape: 0 means yes and 1 means
    // no. Both entries use disk_ioctl, which would say ENOTTY, so the answer comes from the layer
    // and the switch's d_type.
    void* tape_query = reinterpret_cast<void*>(uintptr_t(0x200000));
    EXPECT_EQ(VOP_IOCTL(vp, 0, tape_query, FREAD, w.cr(), curproc), 1);
    EXPECT_EQ(VOP_IOCTL(w.device(VBLK, TAPE, 0), 0, tape_query, FREAD, w.cr(), curproc), 0);
    vnode* devvp = nullptr;
    daddr_t bn = -1;
    int run = -1;
    // A device's blocks map to themselves: same vnode, same number.
    EXPECT_EQ(VOP_BMAP(vp, 77, &devvp, &bn, &run), 0);
    EXPECT_EQ(devvp, vp);
    EXPECT_EQ(bn, 77);
    EXPECT_EQ(run, 127);
    // Starts as a valid vnode so that the check for null proves the failing lookup cleared it.
    vnode* found = vp;
    componentname cn{};
    EXPECT_EQ(VOP_LOOKUP(vp, &found, &cn), ENOTDIR);
    EXPECT_EQ(found, nullptr);
}

TEST(dead_vnops, a_revoked_terminal_reads_end_of_file_and_refuses_writes) {
    spec_world w;
    vnode* vp;
    // Not made through device(), because closing the file below gives up this reference.
    ASSERT_EQ(cdevvp(dev_make(TERMINAL, 3), &vp), 0);
    ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, w.cr(), curproc), 0);
    EXPECT_TRUE(vp->v_flag & VISTTY);
    // A file assembled by hand, so that reads, writes, polls and the close take the same path as
    // through an open descriptor.
    file f{};
    f.f_flag = FREAD | FWRITE;
    f.f_type = DTYPE_VNODE;
    f.f_ops = &vnode_fileops;
    f.f_data = vp;
    f.f_cred = w.cr();
    char buf[16];
    iovec iov{buf, sizeof(buf)};
    uio u{&iov, 1, 0, sizeof(buf), UIO_SYSSPACE, UIO_READ, curproc};
    EXPECT_EQ(f.f_ops->fo_read(&f, &f.f_offset, &u, w.cr(), FOF_UPDATE_OFFSET), 0);
    EXPECT_EQ(u.uio_resid, sizeof(buf) - 5) << "the terminal's bytes, before the revoke";

    EXPECT_EQ(vn_revoke(vp, REVOKEALL), 0);
    // The vnode stays where it is and only its operations table changes, so a file opened earlier
    // meets the dead layer without being told.
    EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    EXPECT_EQ(dev.tty_closes, 1) << "revoking closes the device";
    // The first read advanced both structures, so they are built again before reuse.
    iov = {buf, sizeof(buf)};
    u = {&iov, 1, 0, sizeof(buf), UIO_SYSSPACE, UIO_READ, curproc};
    // A former terminal gives success with nothing moved. The raw disk in the next test gets EIO
    // from the same kind of read.
    EXPECT_EQ(f.f_ops->fo_read(&f, &f.f_offset, &u, w.cr(), FOF_UPDATE_OFFSET), 0);
    EXPECT_EQ(u.uio_resid, sizeof(buf)) << "end of file";
    iov = {buf, 4};
    u = {&iov, 1, 0, 4, UIO_SYSSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(f.f_ops->fo_write(&f, &f.f_offset, &u, w.cr(), FOF_UPDATE_OFFSET), EIO);
    EXPECT_EQ(f.f_ops->fo_poll(&f, 0x5, curproc), 0x5) << "ready, so that the user finds out";
    EXPECT_EQ(VOP_OPEN(vp, FREAD, w.cr(), curproc), ENXIO);
    EXPECT_EQ(f.f_ops->fo_close(&f, curproc), 0);
    EXPECT_EQ(dev.tty_closes, 1) << "the dead close does not reach the driver";
}

TEST(dead_vnops, a_revoked_disk_fails_reads_and_its_buffers) {
    spec_world w;
    vnode* vp;
    // The reference is the test's own and is released by the vrele at the end.
    ASSERT_EQ(cdevvp(dev_make(RAW_DISK, 4), &vp), 0);
    ASSERT_EQ(VOP_OPEN(vp, FREAD, w.cr(), curproc), 0);
    EXPECT_EQ(vn_revoke(vp, REVOKEALL), 0);
    int error = 0;
    EXPECT_TRUE(w.read(vp, 0, 8, &error).empty());
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(VOP_IOCTL(vp, 1, nullptr, FREAD, w.cr(), curproc), EBADF);
    // A bare buffer is enough, as the operation is found through its b_vp.
    buf b{};
    b.b_vp = vp;
    b.b_flags = B_READ | B_BUSY;
    EXPECT_EQ(VOP_STRATEGY(&b), EIO);
    EXPECT_TRUE(b.b_flags & B_ERROR);
    // The failed buffer is also marked done, so a caller in biowait gets the error and does not
    // sleep forever.
    EXPECT_TRUE(b.b_flags & B_DONE);
    daddr_t bn;
    // The vnode and run outputs are optional and passed as null here.
    EXPECT_EQ(VOP_BMAP(vp, 0, nullptr, &bn, nullptr), EIO);
    vrele(vp);
}
TEST(vn_ioctl, taking_a_terminal_as_controlling_terminal_moves_the_sessions_reference) {
    spec_world w;
    session sess{};
    pgrp group{};
    group.pg_session = &sess;
    pgrp* saved = curproc->p_pgrp;
    curproc->p_pgrp = &group;
    vnode* first = w.device(VCHR, TERMINAL, 10);
    vnode* second = w.device(VCHR, TERMINAL, 11);
    file f{};
    f.f_flag = FREAD;
    f.f_cred = w.cr();
    f.f_data = first;
    EXPECT_EQ(vn_ioctl(&f, 0x20007461u, nullptr, curproc), 0);
    EXPECT_EQ(sess.s_ttyvp, first);
    // One use belongs to the world and one to the session.
    EXPECT_EQ(first->v_usecount(), 2);
    EXPECT_EQ(vn_ioctl(&f, 0x20007461u, nullptr, curproc), 0) << "again: still one reference";
    EXPECT_EQ(first->v_usecount(), 2);
    f.f_data = second;
    // Moving to another terminal takes a reference on the new vnode and drops the one on the old,
    // so the counts change from 2 and 1 to 1 and 2.
    EXPECT_EQ(vn_ioctl(&f, 0x20007461u, nullptr, curproc), 0);
    EXPECT_EQ(sess.s_ttyvp, second);
    EXPECT_EQ(first->v_usecount(), 1);
    EXPECT_EQ(second->v_usecount(), 2);
    EXPECT_EQ(vn_ioctl(&f, 0x20007462u, nullptr, curproc), ENOTTY) << "a driver's refusal";
    // The session is a local that nobody tears down, so its reference is given back by hand; the
    // world drops the other one.
    vrele(second);
    curproc->p_pgrp = saved;
}
TEST(spec_write, a_fault_in_the_callers_bytes_leaves_no_made_up_block_behind) {
    spec_world w;
    dev.image = pattern(8192);
    vnode* vp = w.device(VBLK, DISK, 90);
    user_memory_reset(0x10000, 4096);
    // A value unlike the pattern, so that bytes taken from the caller can be told from the disk's
    // own.
    memset(user_memory_ptr(0x10000, 4096), 0x77, 4096);
    // The second quarter of the range faults, so a 2048-byte copy gets 1024 bytes in before it
    // fails.
    user_memory_fault(0x10000 + 1024, 0x10000 + 2048);
    // A whole block from a range that faults half-way: the buffer was never read, so it
    // must not stay in the cache as the block's contents.
    iovec iov{reinterpret_cast<void*>(uintptr_t(0x10000)), 2048};
    uio u{&iov, 1, 0, 2048, UIO_USERSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(VOP_WRITE(vp, &u, 0, w.cr()), EFAULT);
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(w.read(vp, 0, 2048), std::vector<uint8_t>(dev.image.begin(), dev.image.begin() + 2048));
    EXPECT_EQ(dev.reads, 1) << "read from the disk, not taken from the abandoned buffer";
    // A partial block that was read keeps what came before the fault and is written later.
    iov = {reinterpret_cast<void*>(uintptr_t(0x10000 + 1000)), 100};
    // The source starts 24 bytes before the faulting range. Those 24 bytes land at 2058 to 2081
    // and the remaining 76 are not copied.
    u = {&iov, 1, 2048 + 10, 100, UIO_USERSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(VOP_WRITE(vp, &u, 0, w.cr()), EFAULT);
    EXPECT_EQ(VOP_FSYNC(vp, w.cr(), FSYNC_WAIT, 0, 0, curproc), 0);
    // Byte 2057 is the last before the write and 2158 the first after it, so both must still hold
    // the pattern.
    EXPECT_EQ(dev.image[2048 + 9], pattern(8192)[2048 + 9]);
    EXPECT_EQ(dev.image[2048 + 100 + 10], pattern(8192)[2048 + 110]) << "past the write: the disk's";
    EXPECT_EQ(w.read(vp, 2048, 2048), std::vector<uint8_t>(dev.image.begin() + 2048, dev.image.begin() + 4096))
        << "the cached block and the disk agree";
    user_memory_reset(0, 0);
}
}  // namespace
