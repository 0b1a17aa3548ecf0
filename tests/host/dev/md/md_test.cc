// The memory disk: attach counts, open and close, transfers at and past the end of a unit,
// the configuration requests, sizes, and the raw entries' hand-off to physio.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "arch/i386/machdep.h"
#include "core/malloc.h"
#include "dev/md/md.h"
#include "vm/uvm_km.h"

// What the kernel's data and entry code provide.
extern "C" {
// Exercises the memory disk through its device entry points, with the root image, the boot flags,
// the page allocator and physio all supplied here so that tests can inspect or fail them. SetUp
// empties the unit table and refills the image, after which each test calls mdattach to create
// units. Unit 0 is backed by the root image; the others stay unconfigured until an MD_SETCONF
// request gives them memory from uvm_km_alloc1. Block transfers go through mdstrategy and finish
// before it returns, while raw reads and writes stop at the recording physio.
uint32_t boot_flags;
// 2880 sectors of 512 bytes; it must equal the length of md_root_image, since SetUp and the
// transfer checks index the array up to this value.
uint32_t md_root_size = 1474560;
alignas(16) uint8_t md_root_image[1474560];
}

namespace {
// uvm_km_alloc1, with a failure switch; kmem_map_init takes its usage table from here too.
bool alloc1_fails;
// The last physio call.
struct physio_call {
    // The fields follow the order of physio's parameters, because physio fills the record with a
    // braced list.
    void (*strategy)(buf*);
    buf* bp;
    dev_t dev;
    int flags;
    void (*minphys)(buf*);
    uio* u;
} last_physio;
int physio_calls;
}  // namespace

// The map and the flag are ignored and the memory comes back zeroed. A return of 0 means failure,
// which MD_SETCONF is expected to turn into ENOMEM.
vaddr_t uvm_km_alloc1(vm_map*, vsize_t size, bool) {
    if (alloc1_fails) return 0;
    return reinterpret_cast<vaddr_t>(std::calloc(size, 1));
}

// The test's own limit routine beside its physio, so that the raw-transfer code stays out.
void physio_clamp_size(buf*) {}

// Moves no data and records its arguments. The odd return value lets a test see that mdread and
// mdwrite pass physio's result on unchanged.
int physio(void (*strategy)(buf*), buf* bp, dev_t dev, int flags, void (*minphys)(buf*), uio* u) {
    last_physio = {strategy, bp, dev, flags, minphys, u};
    ++physio_calls;
    return 1234;
}

namespace {

// Eight minor numbers belong to each unit: unit 1 covers minors 8 to 15, and its raw partition 3
// is minor 11.
dev_t raw(uint32_t unit, uint32_t part = MD_RAW_PART) { return dev_make(MD_CHAR_MAJOR, unit * 8 + part); }
dev_t blk(uint32_t unit, uint32_t part = 0) { return dev_make(MD_BLOCK_MAJOR, unit * 8 + part); }

class md : public ::testing::Test {
protected:
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        // Lifts the allocation failure that an earlier test may have left switched on, before
        // anything allocates.
        hosted::kmem_fail_after(-1);
        alloc1_fails = false;
        md_unit_count = 0;
        // Records of earlier units are dropped without being freed, so mdattach starts from an
        // empty table each time.
        for (auto& u : md_units) u = nullptr;
        boot_flags = 0;
        // Refilled for each test because write tests alter the image. The first byte of sector n
        // is n mod 256, which tells neighbouring sectors apart.
        for (uint32_t i = 0; i < md_root_size; ++i) md_root_image[i] = static_cast<uint8_t>(i * 7 + i / 512);
        hosted::console_clear();
        physio_calls = 0;
    }
    // A transfer on the block device of `unit`; returns the finished buffer.
    buf transfer(uint32_t unit, bool read, daddr_t blkno, int32_t bcount, std::vector<uint8_t>& data) {
        buf b{};
        b.b_dev = blk(unit);
        b.b_flags = read ? B_BUSY | B_READ : uint32_t(B_BUSY);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.data());
        mdstrategy(&b);
        EXPECT_TRUE(b.b_flags & B_DONE) << "every transfer ends with biodone";
        return b;
    }
};

TEST_F(md, attach_clamps_the_unit_count) {
    // A request for no units still gives one, and 20 is cut to the table's 16.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {3, 3}, {16, 16}, {20, 16}};
    for (auto [asked, want] : cases) {
        SetUp();
        mdattach(asked);
        EXPECT_EQ(md_unit_count, want) << asked;
        for (int i = 0; i < MD_MAX_UNITS; ++i) {
            ASSERT_EQ(md_units[i] != nullptr, i < want) << asked << " unit " << i;
            if (i >= want) continue;
            EXPECT_EQ(md_units[i]->sc_dev.dv_unit, i);
            EXPECT_EQ(std::string(md_units[i]->sc_dkdev.dk_name), "md" + std::to_string(i));
            EXPECT_EQ(md_units[i]->sc_dkdev.dk_driver->d_strategy, &mdstrategy);
            EXPECT_EQ(md_units[i]->sc_md.md_type, i == 0 ? MD_KMEM_FIXED : MD_UNCONFIGURED);
        }
        // One line whatever the count, since just unit 0 has an area to report: 1474560 / 1024 is
        // 1440 KB.
        EXPECT_EQ(hosted::console_text(), "md0: internal 1440 KB image area\n") << asked;
    }
    const md_conf& c = md_units[0]->sc_md;
    EXPECT_EQ(c.md_addr, reinterpret_cast<uint32_t>(md_root_image));
    EXPECT_EQ(c.md_size, 1474560u);
}

TEST_F(md, attach_stops_at_a_failed_allocation) {
    // Use up the bucket's free records, then refuse pages: the first unit's record fails.
    hosted::kmem_fail_after(0);
    // The loop ends because new pages are already refused and M_NOWAIT makes malloc return null
    // instead of sleeping. Without it, mdattach could still be served from a record left on the
    // free list.
    while (malloc(sizeof(md_softc), M_DEVBUF, M_NOWAIT) != nullptr) {}
    mdattach(3);
    EXPECT_EQ(hosted::console_text(), "ramdisk: malloc for attach failed!\n");
    EXPECT_EQ(md_unit_count, 3) << "the count is not lowered";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(md_units[i], nullptr);
    int r = mdopen(blk(0), 0, 0, nullptr);
    // The count alone would admit unit 0, so the driver must also check for the missing record.
    EXPECT_EQ(r, ENXIO);
    EXPECT_EQ(mdsize(blk(0)), 0);
}

TEST_F(md, open_and_close) {
    mdattach(2);
    // The raw partition opens even on an unconfigured unit, as that is the way to configure it. On
    // unit 0, opening another partition asks for single-user mode, and a raw open does not.
    struct { const char* name; dev_t dev; int want; bool single_user; } cases[] = {
        {"unit 0 raw partition", raw(0), 0, false},
        {"unit 0 raw partition, block device", blk(0, 3), 0, false},
        {"unit 0 root partition", blk(0, 0), 0, true},
        {"unit 0 partition e", blk(0, 4), 0, true},
        {"unconfigured unit, raw", raw(1), 0, false},
        {"unconfigured unit, partition a", blk(1, 0), ENXIO, false},
        {"unit past the count", blk(2, 0), ENXIO, false},
        {"unit past the count, raw", raw(2), ENXIO, false},
    };
    for (const auto& c : cases) {
        // Opens set the flag and do not clear it, so a leftover from the previous case would hide
        // a mistake.
        boot_flags = 0;
        EXPECT_EQ(mdopen(c.dev, 0, 0, nullptr), c.want) << c.name;
        EXPECT_EQ((boot_flags & RB_SINGLE) != 0, c.single_user) << c.name;
    }
    boot_flags = 0;
    EXPECT_EQ(mdopen(blk(0), 0, 0, nullptr), 0);
    boot_flags = 0;
    EXPECT_EQ(mdopen(blk(0), 0, 0, nullptr), 0);
    EXPECT_TRUE(boot_flags & RB_SINGLE) << "every open of the root sets the flag";
    EXPECT_EQ(mdclose(blk(1), 0, 0, nullptr), 0);
    EXPECT_EQ(mdclose(blk(2), 0, 0, nullptr), ENXIO);
}

TEST_F(md, transfers_at_and_past_the_end) {
    mdattach(1);
    const int32_t sectors = 2880;
    struct tcase {
        const char* name;
        bool read;
        daddr_t blkno;
        int32_t bcount;
        int32_t want_copied, want_resid, want_error;
    } cases[] = {
        {"first sector", true, 0, 512, 512, 0, 0},
        {"superblock", true, 16, 8192, 8192, 0, 0},
        {"crossing the end", true, (sectors * 512 - 4096) / 512, 8192, 4096, 4096, 0},
        {"read at the end", true, sectors, 8192, 0, 8192, 0},
        {"read far past the end", true, 0x800000, 512, 0, 512, 0},
        {"negative block", true, -1, 512, 0, 512, 0},
        {"write at the end", false, sectors, 512, 0, 512, EIO},
        {"write crossing the end", false, sectors - 1, 1024, 512, 512, 0},
        {"write inside", false, 100, 1024, 1024, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since the write cases change the image and SetUp does not run
        // between them.
        std::vector<uint8_t> before(md_root_image, md_root_image + md_root_size);
        // The filler shows which bytes of a short read were left untouched.
        std::vector<uint8_t> data(size_t(c.bcount), 0xa5);
        std::vector<uint8_t> sent = data;
        buf b = transfer(0, c.read, c.blkno, c.bcount, data);
        EXPECT_EQ(b.b_resid, c.want_resid);
        EXPECT_EQ(b.b_error, c.want_error);
        EXPECT_EQ((b.b_flags & B_ERROR) != 0, c.want_error != 0);
        // For block -1 this offset is meaningless, but no byte is expected to be copied there, so
        // it is not used as an index.
        size_t off = size_t(uint32_t(c.blkno)) * 512;
        if (c.read) {
            for (int32_t i = 0; i < c.bcount; ++i) {
                uint8_t want = i < c.want_copied ? before[off + size_t(i)] : 0xa5;
                ASSERT_EQ(data[size_t(i)], want) << "byte " << i;
            }
            EXPECT_TRUE(std::equal(before.begin(), before.end(), md_root_image)) << "a read changes nothing";
        } else {
            // The whole image is compared, so a write that strays outside its range is caught as
            // well.
            for (size_t i = 0; i < md_root_size; ++i) {
                bool written = i >= off && i < off + size_t(c.want_copied);
                ASSERT_EQ(md_root_image[i], written ? sent[i - off] : before[i]) << "image byte " << i;
            }
        }
    }
}

TEST_F(md, strategy_on_unusable_units) {
    mdattach(2);
    std::vector<uint8_t> data(512);
    buf b = transfer(1, true, 0, 512, data);
    EXPECT_EQ(b.b_error, ENXIO);
    EXPECT_TRUE(b.b_flags & B_ERROR);
    // Set directly in the record because MD_SETCONF refuses such a type. An unknown type gives
    // EIO, unlike the ENXIO of an unconfigured unit.
    md_units[1]->sc_md.md_type = 7;
    b = transfer(1, true, 0, 512, data);
    EXPECT_EQ(b.b_error, EIO);
    EXPECT_EQ(b.b_resid, 512);
    EXPECT_TRUE(b.b_flags & B_ERROR);
}

TEST_F(md, strategy_runs_the_completion_routine) {
    mdattach(1);
    // Static because the completion routine is a plain function pointer, so the lambda cannot
    // capture a local.
    static int calls;
    calls = 0;
    std::vector<uint8_t> data(512);
    buf b{};
    b.b_dev = blk(0);
    b.b_flags = B_READ | B_CALL;
    b.b_bcount = 512;
    b.b_data = reinterpret_cast<char*>(data.data());
    b.b_iodone = [](buf* bp) { ++calls; EXPECT_TRUE(bp->b_flags & B_DONE); };
    mdstrategy(&b);
    EXPECT_EQ(calls, 1);
}

TEST_F(md, configuration_requests) {
    mdattach(2);
    md_conf c{};
    EXPECT_EQ(mdioctl(blk(0, 0), MD_GETCONF, &c, 0, nullptr), ENOTTY);
    EXPECT_EQ(mdioctl(blk(1, 0), MD_SETCONF, &c, 0, nullptr), ENOTTY);
    ASSERT_EQ(mdioctl(raw(0), MD_GETCONF, &c, 0, nullptr), 0);
    EXPECT_EQ(c.md_addr, reinterpret_cast<uint32_t>(md_root_image));
    EXPECT_EQ(c.md_size, 1474560u);
    EXPECT_EQ(c.md_type, MD_KMEM_FIXED);

    md_conf want_alloc{0, 65536, MD_KMEM_ALLOCATED};
    EXPECT_EQ(mdioctl(raw(0), MD_SETCONF, &want_alloc, 0, nullptr), EINVAL) << "unit 0 is configured";
    md_conf fixed{0, 65536, MD_KMEM_FIXED};
    EXPECT_EQ(mdioctl(raw(1), MD_SETCONF, &fixed, 0, nullptr), EINVAL) << "only type 2 may be asked";
    md_conf empty{0, 0, MD_KMEM_ALLOCATED};
    EXPECT_EQ(mdioctl(raw(1), MD_SETCONF, &empty, 0, nullptr), EINVAL) << "an empty region";
    EXPECT_EQ(mdioctl(raw(1), 0x40047477, &c, 0, nullptr), EINVAL) << "other requests";
    EXPECT_EQ(mdioctl(raw(5), MD_GETCONF, &c, 0, nullptr), ENXIO);

    alloc1_fails = true;
    EXPECT_EQ(mdioctl(raw(1), MD_SETCONF, &want_alloc, 0, nullptr), ENOMEM);
    // A failed allocation must leave the unit unconfigured, so that the same request can succeed
    // when repeated below.
    EXPECT_EQ(md_units[1]->sc_md.md_type, MD_UNCONFIGURED);
    alloc1_fails = false;
    ASSERT_EQ(mdioctl(raw(1), MD_SETCONF, &want_alloc, 0, nullptr), 0);
    ASSERT_EQ(mdioctl(dev_make(MD_BLOCK_MAJOR, 8 + 3), MD_GETCONF, &c, 0, nullptr), 0) << "block raw partition";
    EXPECT_NE(c.md_addr, 0u);
    EXPECT_EQ(c.md_size, 65536u);
    EXPECT_EQ(c.md_type, MD_KMEM_ALLOCATED);
    EXPECT_EQ(mdioctl(raw(1), MD_SETCONF, &want_alloc, 0, nullptr), EINVAL) << "configured once";

    // Filled with 0xff so that the zeros checked afterwards must have come from the unit.
    std::vector<uint8_t> data(65536, 0xff);
    buf b = transfer(1, true, 0, 65536, data);
    EXPECT_EQ(b.b_resid, 0);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t v) { return v == 0; })) << "zeroed";
    EXPECT_EQ(mdopen(blk(1, 0), 0, 0, nullptr), 0) << "a configured unit opens";
    // 65536 bytes / 512 is 128 sectors.
    EXPECT_EQ(mdsize(blk(1)), 128);
}

TEST_F(md, size_in_sectors_and_dump) {
    mdattach(2);
    EXPECT_EQ(mdsize(blk(0)), 2880);
    EXPECT_EQ(mdsize(blk(0, 5)), 2880) << "every partition is the whole unit";
    // An unconfigured unit and one past the count both report size 0 rather than an error.
    EXPECT_EQ(mdsize(blk(1)), 0);
    EXPECT_EQ(mdsize(blk(3)), 0);
    EXPECT_EQ(mddump(blk(0), 0, nullptr, 512), ENODEV);
}

TEST_F(md, raw_transfers_go_through_physio) {
    mdattach(2);
    // A made-up address that must merely be handed on; nothing here follows it.
    uio* u = reinterpret_cast<uio*>(0x1234);
    EXPECT_EQ(mdread(raw(2), u, 0), ENXIO);
    EXPECT_EQ(mdread(raw(1), u, 0), ENXIO) << "unconfigured";
    EXPECT_EQ(mdwrite(raw(1), u, 0), ENXIO);
    // The refusals above happen before physio is reached.
    EXPECT_EQ(physio_calls, 0);
    EXPECT_EQ(mdread(raw(0), u, 0), 1234);
    EXPECT_EQ(last_physio.strategy, &mdstrategy);
    EXPECT_EQ(last_physio.bp, nullptr);
    EXPECT_EQ(last_physio.dev, raw(0));
    // The direction is the one flag passed: B_READ for a read, and 0 for the write below.
    EXPECT_EQ(last_physio.flags, int(B_READ));
    EXPECT_EQ(last_physio.minphys, &physio_clamp_size);
    EXPECT_EQ(last_physio.u, u);
    EXPECT_EQ(mdwrite(raw(0), u, 0), 1234);
    EXPECT_EQ(last_physio.flags, 0);
}

}  // namespace
