// The disk list and statistics, the sorted request queues, the label checksum, the error
// line and the sysctl nodes.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "core/disk.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "sys/disklabel.h"

namespace {

// ---- request queues ----

struct queue_fixture {
    buf bufs[16] = {};
    int used = 0;
    buf_queue q;
    queue_fixture() { q.init(); }

    buf* make(daddr_t raw, int32_t cyl = 0, uint32_t flags = 0) {
        buf* bp = &bufs[used++];
        bp->b_rawblkno = raw;
        bp->b_resid = cyl;
        bp->b_flags = flags;
        return bp;
    }
    // Each buffer by its index in bufs, so equal keys stay told apart.
    std::vector<int> order() const {
        std::vector<int> v;
        for (buf* bp = q.first(); bp != nullptr; bp = bp->b_actq.next)
            v.push_back(static_cast<int>(bp - bufs));
        return v;
    }
    std::vector<daddr_t> keys() const {
        std::vector<daddr_t> v;
        for (buf* bp = q.first(); bp != nullptr; bp = bp->b_actq.next) v.push_back(bp->b_rawblkno);
        return v;
    }
};

using ::testing::ElementsAre;

TEST(disksort, block_order_runs_and_equal_keys) {
    queue_fixture f;
    for (daddr_t k : {100, 200, 300}) disksort_block(&f.q, f.make(k));
    disksort_block(&f.q, f.make(250));
    EXPECT_THAT(f.keys(), ElementsAre(100, 200, 250, 300));
    disksort_block(&f.q, f.make(50));                // behind the head: opens the next sweep
    EXPECT_THAT(f.keys(), ElementsAre(100, 200, 250, 300, 50));
    disksort_block(&f.q, f.make(75));
    disksort_block(&f.q, f.make(20));
    EXPECT_THAT(f.keys(), ElementsAre(100, 200, 250, 300, 20, 50, 75));
    // Equal keys go after the ones already queued, in either sweep.
    disksort_block(&f.q, f.make(200));               // index 7
    disksort_block(&f.q, f.make(50));                // index 8
    EXPECT_THAT(f.order(), ElementsAre(0, 1, 7, 3, 2, 6, 4, 8, 5));
    // A key equal to the head's stays in the current sweep.
    disksort_block(&f.q, f.make(100));               // index 9
    EXPECT_THAT(f.order(), ElementsAre(0, 9, 1, 7, 3, 2, 6, 4, 8, 5));
}

TEST(disksort, ordered_buffer_is_a_barrier) {
    queue_fixture f;
    disksort_block(&f.q, f.make(100));
    disksort_block(&f.q, f.make(300));
    buf* ord = f.make(500, 0, B_ORDERED);
    disksort_block(&f.q, ord);
    EXPECT_EQ(f.q.barrier, ord);
    disksort_block(&f.q, f.make(400));               // never ahead of the barrier
    disksort_block(&f.q, f.make(50));
    disksort_block(&f.q, f.make(600));
    EXPECT_THAT(f.keys(), ElementsAre(100, 300, 500, 600, 50, 400));
    // An ordered buffer that sorts low is still appended.
    buf* ord2 = f.make(10, 0, B_ORDERED);
    disksort_block(&f.q, ord2);
    EXPECT_EQ(f.q.barrier, ord2);
    disksort_block(&f.q, f.make(5));
    EXPECT_THAT(f.keys(), ElementsAre(100, 300, 500, 600, 50, 400, 10, 5));

    // Removing the barrier hands it to the buffer before it; removing the first, to none.
    buf_queue_remove(&f.q, ord2);
    EXPECT_EQ(f.q.barrier, &f.bufs[3]);               // 400
    queue_fixture g;
    buf* only = g.make(7, 0, B_ORDERED);
    disksort_tail(&g.q, only);
    EXPECT_EQ(g.q.barrier, only);
    buf_queue_remove(&g.q, only);
    EXPECT_EQ(g.q.barrier, nullptr);
    EXPECT_TRUE(g.q.bq.empty());
    buf* again = g.make(9);
    disksort_block(&g.q, again);                     // the emptied queue still works
    EXPECT_EQ(g.q.first(), again);
}

TEST(disksort, cylinder_order_and_inversion_on_cylinder) {
    queue_fixture f;
    disksort_cylinder(&f.q, f.make(1000, 10));       // 0
    disksort_cylinder(&f.q, f.make(900, 20));        // 1: lower block, higher cylinder
    disksort_cylinder(&f.q, f.make(1200, 10));       // 2: same cylinder, later block
    disksort_cylinder(&f.q, f.make(1100, 10));       // 3
    disksort_cylinder(&f.q, f.make(5, 2));           // 4: behind the head
    disksort_cylinder(&f.q, f.make(1, 2));           // 5: same cylinder, lower block
    disksort_cylinder(&f.q, f.make(1100, 10));       // 6: equal key after its twin
    EXPECT_THAT(f.order(), ElementsAre(0, 3, 6, 2, 1, 5, 4));
}

TEST(disksort, tail_appends_in_order) {
    queue_fixture f;
    for (daddr_t k : {30, 10, 20}) disksort_tail(&f.q, f.make(k));
    EXPECT_THAT(f.keys(), ElementsAre(30, 10, 20));
    EXPECT_EQ(f.q.barrier, nullptr);
}

// ---- disk list and statistics ----

class disk_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (kmem_map == nullptr) kmem_map_init();
    }
    void SetUp() override {
        disk_init();
        mono_time = timeval{100, 0};
        hosted::console_clear();
    }
    void TearDown() override {
        disk_init();                       // the tests' disks live on their stacks
        hosted::reset_panic_state();
    }
};

TEST_F(disk_fixture, attach_find_detach) {
    disk a = {}, b = {};
    a.dk_name = "wd0";
    b.dk_name = "md0";
    mono_time = timeval{5, 250};
    disk_attach(&a);
    disk_attach(&b);
    EXPECT_EQ(disk_list.count, 2);
    ASSERT_NE(a.dk_label, nullptr);
    ASSERT_NE(a.dk_cpulabel, nullptr);
    EXPECT_EQ(a.dk_label->d_magic, 0u);
    EXPECT_EQ(a.dk_attachtime.tv_sec, 5);
    EXPECT_EQ(a.dk_attachtime.tv_usec, 250);
    EXPECT_EQ(disk_find("md0"), &b);
    EXPECT_EQ(disk_find("sd0"), nullptr);
    EXPECT_EQ(disk_find(nullptr), nullptr);
    disk_detach(&a);
    EXPECT_EQ(disk_list.count, 1);
    EXPECT_EQ(disk_list.list.first, &b);
    EXPECT_EQ(disk_find("wd0"), nullptr);
    disk_detach(&b);
    EXPECT_EQ(hosted::expect_panic([&] { disk_detach(&b); }), "disk_detach: disk_count < 0");
    disk_init();
}

TEST_F(disk_fixture, busy_time_transfers_and_reset) {
    disk d = {};
    d.dk_name = "wd0";
    disk_attach(&d);
    mono_time = timeval{200, 900000};
    disk_busy(&d);
    mono_time = timeval{201, 100000};
    disk_busy(&d);                                   // already busy: the stamp stays
    EXPECT_EQ(d.dk_timestamp.tv_sec, 200);
    disk_unbusy(&d, 4096);
    EXPECT_EQ(d.dk_time.tv_sec, 0);
    EXPECT_EQ(d.dk_time.tv_usec, 200000);            // microseconds borrowed across a second
    mono_time = timeval{202, 0};
    disk_unbusy(&d, 0);                              // time accrues, no transfer counted
    EXPECT_EQ(d.dk_time.tv_sec, 1);
    EXPECT_EQ(d.dk_time.tv_usec, 100000);
    EXPECT_EQ(d.dk_xfer, 1u);
    EXPECT_EQ(d.dk_bytes, 4096u);
    EXPECT_EQ(d.dk_busy, 0);
    d.dk_seek = 3;
    mono_time = timeval{300, 1};
    disk_reset_stats(&d);
    EXPECT_EQ(d.dk_xfer, 0u);
    EXPECT_EQ(d.dk_bytes, 0u);
    EXPECT_EQ(d.dk_seek, 3u);
    EXPECT_EQ(d.dk_time.tv_sec, 0);
    EXPECT_EQ(d.dk_attachtime.tv_sec, 300);
    EXPECT_EQ(d.dk_timestamp.tv_sec, 202);
    EXPECT_EQ(hosted::expect_panic([&] { disk_unbusy(&d, 1); }), "disk_unbusy");
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wd0: dk_busy < 0\n"));
    disk_detach(&d);
}

TEST_F(disk_fixture, sysctl_names_and_stats) {
    disk a = {}, b = {};
    a.dk_name = "wd0";
    b.dk_name = "a-disk-name-longer-than-sixteen";
    disk_attach(&a);
    disk_attach(&b);
    a.dk_xfer = 0x0102030405060708ull;
    a.dk_busy = 2;
    size_t len = 0;
    ASSERT_EQ(disk_names_sysctl(nullptr, &len), 0);
    EXPECT_EQ(len, 4u + 32u);
    hosted::user_memory_reset(0x10000, 4096);
    void* u = reinterpret_cast<void*>(uintptr_t{0x10000});
    len = 64;
    ASSERT_EQ(disk_names_sysctl(u, &len), 0);
    EXPECT_EQ(len, 19u);                             // "wd0" + " " + 15 characters
    EXPECT_STREQ(reinterpret_cast<char*>(hosted::user_memory_ptr(0x10000, 20)),
                 "wd0 a-disk-name-lon");
    len = 10;                                        // the second name does not fit
    ASSERT_EQ(disk_names_sysctl(u, &len), 0);
    EXPECT_EQ(len, 3u);

    ASSERT_EQ(disk_stats_sysctl(nullptr, 0, nullptr, &len), 0);
    EXPECT_EQ(len, 144u);
    len = 200;
    ASSERT_EQ(disk_stats_sysctl(nullptr, 0, u, &len), 0);
    EXPECT_EQ(len, 144u);
    const uint8_t* r = hosted::user_memory_ptr(0x10000, 144);
    EXPECT_STREQ(reinterpret_cast<const char*>(r), "wd0");
    EXPECT_EQ(r[16], 2);
    EXPECT_EQ(r[24], 0x08);
    EXPECT_EQ(r[31], 0x01);
    EXPECT_EQ(memcmp(r + 72, "a-disk-name-long", 16), 0);   // cut to 16, no NUL
    // A smaller record size copies that much and advances by it.
    memset(hosted::user_memory_ptr(0x10000, 200), 0xee, 200);
    int recsize = 40;
    len = 200;
    ASSERT_EQ(disk_stats_sysctl(&recsize, 1, u, &len), 0);
    EXPECT_EQ(len, 80u);
    EXPECT_EQ(memcmp(r + 40, "a-disk-name-long", 16), 0);
    EXPECT_EQ(r[80], 0xee);
    disk_detach(&a);
    disk_detach(&b);
}

// ---- label checksum and error line ----

disklabel sample_label(uint16_t nparts) {
    disklabel l = {};
    l.d_magic = l.d_magic2 = DISKMAGIC;
    l.d_secsize = 512;
    l.d_nsectors = 63;
    l.d_ntracks = 16;
    l.d_secpercyl = 1008;
    l.d_npartitions = nparts;
    for (int i = 0; i < MAXPARTITIONS; ++i) l.d_partitions[i].p_offset = 1000u * i + 7;
    return l;
}

TEST(disklabel_checksum, covers_exactly_the_partitions_in_use) {
    disklabel l = sample_label(5);
    l.d_checksum = 0;
    l.d_checksum = disklabel_checksum(&l);
    EXPECT_EQ(disklabel_checksum(&l), 0);            // a valid label sums to zero
    l.d_partitions[5].p_size = 0x1234;               // beyond the count: not covered
    EXPECT_EQ(disklabel_checksum(&l), 0);
    l.d_partitions[4].p_fstype ^= 1;                 // inside: covered
    EXPECT_NE(disklabel_checksum(&l), 0);
    // The XOR is over little-endian words.
    disklabel z = {};
    z.d_magic = 0x00000102;
    EXPECT_EQ(disklabel_checksum(&z), 0x0102);
    // Counts up to 16 are summed; above that the label is refused before any entry is read.
    disklabel full = sample_label(16);
    full.d_checksum = disklabel_checksum(&full);
    EXPECT_EQ(disklabel_checksum(&full), 0);
    for (uint16_t bad : {17, 0xffff}) {
        disklabel b = sample_label(bad);
        EXPECT_EQ(disklabel_checksum(&b), DISKLABEL_BADCOUNT) << bad;
        b.d_checksum = DISKLABEL_BADCOUNT;           // not even a forged checksum passes
        EXPECT_NE(disklabel_checksum(&b), 0) << bad;
    }
}

TEST(diskerr, error_lines) {
    disklabel l = sample_label(8);
    auto line = [](const buf& b, int done, const disklabel* lp) {
        hosted::console_clear();
        diskerr(&b, "sd", "hard error", -1, done, lp);
        return hosted::console_text();
    };
    buf b = {};
    b.b_dev = dev_make(4, 1 * 8 + 4);                // unit 1, partition e
    b.b_flags = B_READ;
    b.b_bcount = 1024;
    b.b_blkno = 16;
    EXPECT_EQ(line(b, 1, nullptr), "sd1e: hard error reading fsbn 17 of 16-17");
    EXPECT_EQ(line(b, -1, nullptr), "sd1e: hard error reading fsbn 16-17");
    // Sector = 16 + 1 + 4007 = 4024: cylinder 3, 4024 - 3024 = 1000 -> track 15, sector 55.
    EXPECT_EQ(line(b, 1, &l), "sd1e: hard error reading fsbn 17 of 16-17 (sd1 bn 4024; cn 3 tn 15 sn 55)");
    EXPECT_EQ(line(b, -1, &l), "sd1e: hard error reading fsbn 16-17");   // too long, no count
    b.b_flags = 0;
    b.b_bcount = 512;
    b.b_dev = dev_make(4, 2);
    EXPECT_EQ(line(b, -1, &l), "sd0c: hard error writing fsbn 16 (sd0 bn 2023; cn 2 tn 0 sn 7)");
    // A minor above 255 (bits 20-31 of the device) reaches the high units and partitions.
    b.b_dev = dev_make(4, (1u << 19) | (3u * 8 + 1));
    EXPECT_EQ(line(b, -1, nullptr), "sd3j: hard error writing fsbn 16");
    // A label without geometry prints no cylinder instead of dividing by zero.
    disklabel nogeo = sample_label(8);
    nogeo.d_secpercyl = 0;
    b.b_dev = dev_make(4, 0);
    EXPECT_EQ(line(b, -1, &nogeo), "sd0a: hard error writing fsbn 16 (sd0 bn 23)");
}

}  // namespace
