// Disk labels over an in-memory disk: partition-table scans with several slice types, label
// reads and their failures, the bad-sector table, installing and writing labels, and the
// per-transfer bounds check.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <set>

#include "arch/i386/disklabel.h"
#include "core/disk.h"
#include "sys/errno.h"

namespace {

// A disk of 512-byte sectors in host memory behind a strategy routine; reads of the
// sectors in read_errors fail with EIO.
struct mem_disk {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512 * 4096, 0);
    std::set<daddr_t> read_errors;
    struct call { daddr_t blkno; int32_t cyl; bool read; int32_t bcount; };
    std::vector<call> calls;

    uint8_t* sector(uint32_t s) { return bytes.data() + 512 * s; }
    void put_mbr(const std::vector<std::pair<uint8_t, uint32_t>>& entries) {
        uint8_t* s0 = sector(0);
        for (size_t i = 0; i < entries.size(); ++i) {
            auto* dp = reinterpret_cast<dos_partition*>(s0 + DOSPARTOFF + 16 * i);
            dp->dp_typ = entries[i].first;
            dp->dp_start = entries[i].second;
            dp->dp_size = 100 + static_cast<uint32_t>(i);
            dp->dp_ssect = 0x41;                     // start cylinder high bits 01
            dp->dp_scyl = static_cast<uint8_t>(i);
        }
        s0[510] = 0x55;
        s0[511] = 0xaa;
    }
    void put_label(uint32_t sect, uint32_t off, const disklabel& l) {
        memcpy(sector(sect) + off, &l, sizeof l);
    }
};
mem_disk* current;

void mem_strategy(buf* bp) {
    mem_disk& d = *current;
    bool read = bp->b_flags & B_READ;
    d.calls.push_back({bp->b_blkno, bp->b_resid, read, bp->b_bcount});
    if (read && d.read_errors.count(bp->b_blkno)) {
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
    } else if (read) {
        memcpy(bp->b_data, d.sector(static_cast<uint32_t>(bp->b_blkno)), static_cast<size_t>(bp->b_bcount));
    } else {
        memcpy(d.sector(static_cast<uint32_t>(bp->b_blkno)), bp->b_data, static_cast<size_t>(bp->b_bcount));
    }
    biodone(bp);
}

disklabel good_label(uint16_t nparts = 8) {
    disklabel l = {};
    l.d_magic = l.d_magic2 = DISKMAGIC;
    l.d_secsize = 512;
    l.d_nsectors = 32;
    l.d_ntracks = 4;
    l.d_secpercyl = 128;
    l.d_ncylinders = 32;
    l.d_secperunit = 4096;
    l.d_npartitions = nparts;
    for (int i = 0; i < nparts; ++i) {
        l.d_partitions[i].p_offset = 64u * i;
        l.d_partitions[i].p_size = 1000;
    }
    l.d_partitions[0].p_fstype = 7;
    l.d_checksum = 0;
    l.d_checksum = disklabel_checksum(&l);
    return l;
}

struct label_fixture : ::testing::Test {
    hosted::vfs_env env;
    mem_disk disk;
    disklabel lp = {};
    cpu_disklabel osdep = {};
    const dev_t dev = dev_make(0, 0);
    void SetUp() override {
        env.buffers(8, 2);
        current = &disk;
    }
    void TearDown() override { EXPECT_EQ(bufcache_check(), nullptr); }
    const char* read(cpu_disklabel* md) { return disklabel_read(dev, mem_strategy, &lp, md); }
};

TEST_F(label_fixture, mbr_slices_give_partitions_and_the_native_slice_holds_the_label) {
    // FAT, ext2, native, NTFS: the label lies at offset 64 of sector 1 of the native slice.
    disk.put_mbr({{0x0c, 10}, {0x83, 20}, {DOSPTYP_NATIVE, 300}, {0x07, 40}});
    disklabel want = good_label();
    disk.put_label(301, 64, want);
    EXPECT_EQ(read(&osdep), nullptr);
    EXPECT_EQ(memcmp(&lp, &want, sizeof lp), 0);
    EXPECT_EQ(osdep.dosparts[2].dp_typ, DOSPTYP_NATIVE);
    ASSERT_EQ(disk.calls.size(), 2u);
    EXPECT_EQ(disk.calls[1].blkno, 301);
    EXPECT_EQ(disk.calls[1].cyl, 0x100 + 2);         // the native entry's start cylinder

    // Without a label the slices stay: e-h from the table, c the native slice.
    mem_disk bare;
    bare.put_mbr({{0x0c, 10}, {0x83, 20}, {DOSPTYP_NATIVE, 300}, {0x07, 40}});
    current = &bare;
    lp = {};
    EXPECT_STREQ(read(&osdep), "no disk label");
    EXPECT_EQ(lp.d_npartitions, 8);
    EXPECT_EQ(lp.d_secsize, 512u);
    EXPECT_EQ(lp.d_partitions[3].p_size, 0x1fffffffu);
    EXPECT_EQ(lp.d_partitions[2].p_offset, 300u);
    EXPECT_EQ(lp.d_partitions[2].p_size, 102u);
    const uint8_t want_types[4] = {FS_MSDOS, FS_EX2FS, 0, FS_NTFS};
    const uint32_t want_starts[4] = {10, 20, 300, 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lp.d_partitions[4 + i].p_offset, want_starts[i]) << i;
        EXPECT_EQ(lp.d_partitions[4 + i].p_size, 100u + i) << i;
        EXPECT_EQ(lp.d_partitions[4 + i].p_fstype, want_types[i]) << i;
    }
}

TEST_F(label_fixture, label_sector_is_absolute_sector_one_without_a_native_slice) {
    struct { const char* name; bool mbr; cpu_disklabel* md; } cases[] = {
        {"mbr without a native entry", true, &osdep},
        {"no mbr signature", false, &osdep},
        {"no machine-dependent part", true, nullptr},
    };
    for (auto& c : cases) {
        mem_disk d;
        current = &d;
        if (c.mbr) d.put_mbr({{0x06, 50}, {0x0b, 70}});
        d.put_label(1, 0, good_label());
        lp = {};
        EXPECT_EQ(read(c.md), nullptr) << c.name;
        EXPECT_EQ(d.calls.back().blkno, 1) << c.name;
        EXPECT_EQ(lp.d_magic, DISKMAGIC) << c.name;
    }
}

TEST_F(label_fixture, corrupted_labels_and_read_errors) {
    disklabel bad_sum = good_label();
    bad_sum.d_checksum ^= 1;
    disklabel too_many = good_label();
    too_many.d_npartitions = 17;                     // refused before the sum reads entries
    too_many.d_checksum = 0;
    disklabel good = good_label(3);

    // A corrupted label before a good one: the good one wins. They overlap in one sector:
    // the bad one's magics at 0 and 132, the second inside the good one's pack name.
    uint32_t magic = DISKMAGIC;
    memcpy(good.d_packname + 8, &magic, 4);
    good.d_checksum = 0;
    good.d_checksum = disklabel_checksum(&good);
    disk.put_label(1, 100, good);
    memcpy(disk.sector(1), &magic, 4);
    lp = {};
    EXPECT_EQ(read(nullptr), nullptr);
    EXPECT_EQ(lp.d_npartitions, 3);

    struct { const char* name; disklabel l; const char* want; } cases[] = {
        {"bad checksum", bad_sum, "disk label corrupted"},
        {"17 partitions", too_many, "disk label corrupted"},
    };
    for (auto& c : cases) {
        mem_disk d;
        current = &d;
        d.put_label(1, 0, c.l);
        lp = {};
        EXPECT_STREQ(read(nullptr), c.want) << c.name;
        EXPECT_EQ(lp.d_npartitions, 4) << c.name;   // the defaults stay
    }
    mem_disk d;
    current = &d;
    d.read_errors = {0};
    EXPECT_STREQ(read(&osdep), "dos partition I/O error");
    d.read_errors = {1};
    EXPECT_STREQ(read(&osdep), "disk label I/O error");
}

TEST_F(label_fixture, bad_sector_table_copies) {
    disklabel l = good_label();
    l.d_flags = D_BADSECT;
    l.d_checksum = 0;
    l.d_checksum = disklabel_checksum(&l);
    const uint32_t last_track = 4096 - 32;
    auto put_table = [&](mem_disk& d, uint32_t i) {
        uint8_t* s = d.sector(last_track + i);
        s[0] = 0x77;
        s[6] = 0x21;
        s[7] = 0x43;
    };
    {   // The first copy is good.
        mem_disk d;
        current = &d;
        d.put_label(1, 0, l);
        put_table(d, 0);
        EXPECT_EQ(read(&osdep), nullptr);
        EXPECT_EQ(osdep.bad[0], 0x77);
        EXPECT_EQ(d.calls.back().cyl, 31);
    }
    {   // A read error moves on to the next even copy.
        mem_disk d;
        current = &d;
        d.put_label(1, 0, l);
        d.read_errors = {static_cast<daddr_t>(last_track)};
        put_table(d, 2);
        osdep = {};
        EXPECT_EQ(read(&osdep), nullptr);
        EXPECT_EQ(osdep.bad[0], 0x77);
    }
    {   // Every copy unreadable.
        mem_disk d;
        current = &d;
        d.put_label(1, 0, l);
        for (uint32_t i = 0; i < 10; i += 2) d.read_errors.insert(static_cast<daddr_t>(last_track + i));
        EXPECT_STREQ(read(&osdep), "bad sector table I/O error");
        EXPECT_EQ(d.calls.size(), 2u + 5u);
    }
    {   // A corrupted copy read without error ends the reading.
        mem_disk d;
        current = &d;
        d.put_label(1, 0, l);
        put_table(d, 2);
        EXPECT_STREQ(read(&osdep), "bad sector table corrupted");
        EXPECT_EQ(d.calls.size(), 3u);
    }
}

// A sealed label whose fields would size or place a transfer wrongly: a sector size other
// than the drive's (0 divided the bad-sector block number, 8192 and 65536 read that many
// bytes into a one-page buffer) or a bad-sector table on a track that is not there.
TEST_F(label_fixture, label_with_a_sector_size_or_bad_sector_track_the_drive_cannot_use_is_corrupted) {
    struct { const char* name; uint32_t secsize, nsectors, secperunit, flags; } cases[] = {
        {"bytes/sector 0 with a bad-sector table", 0, 32, 4096, D_BADSECT},
        {"bytes/sector 65536 with a bad-sector table", 65536, 32, 4096, D_BADSECT},
        {"bytes/sector 8192 with a bad-sector table", 8192, 32, 4096, D_BADSECT},
        {"bytes/sector 1024", 1024, 32, 4096, 0},
        {"bytes/sector 256", 256, 32, 4096, 0},
        {"bad-sector table, 0 sectors a track", 512, 0, 4096, D_BADSECT},
        {"bad-sector table, a track larger than the disk", 512, 5000, 4096, D_BADSECT},
        {"bad-sector table beyond the drive's end", 512, 32, 8192, D_BADSECT},
    };
    for (auto& c : cases) {
        mem_disk d;
        current = &d;
        d.put_mbr({{DOSPTYP_NATIVE, 300}});
        disklabel l = good_label();
        l.d_secsize = c.secsize;
        l.d_nsectors = c.nsectors;
        l.d_secperunit = c.secperunit;
        l.d_flags = c.flags;
        l.d_checksum = 0;
        l.d_checksum = disklabel_checksum(&l);
        d.put_label(301, 0, l);
        lp = {};
        lp.d_secperunit = 4096;            // the drive's size, as its driver gives it
        osdep = {};
        EXPECT_STREQ(read(&osdep), "disk label corrupted") << c.name;
        // The defaults and the partition table's slices stay; nothing else was read.
        EXPECT_EQ(lp.d_secsize, 512u) << c.name;
        EXPECT_EQ(lp.d_npartitions, 8) << c.name;
        EXPECT_EQ(lp.d_partitions[2].p_offset, 300u) << c.name;
        EXPECT_EQ(d.calls.size(), 2u) << c.name;
        for (auto& call : d.calls) EXPECT_EQ(call.bcount, 512) << c.name;
    }
    // The same table with the drive's sector size is read, one sector of it.
    mem_disk d;
    current = &d;
    disklabel l = good_label();
    l.d_flags = D_BADSECT;
    l.d_checksum = 0;
    l.d_checksum = disklabel_checksum(&l);
    d.put_label(1, 0, l);
    d.sector(4096 - 32)[6] = 0x21;
    d.sector(4096 - 32)[7] = 0x43;
    lp = {};
    EXPECT_EQ(read(&osdep), nullptr);
    ASSERT_EQ(d.calls.size(), 3u);
    EXPECT_EQ(d.calls[2].blkno, 4096 - 32);
    EXPECT_EQ(d.calls[2].bcount, 512);
}

TEST_F(label_fixture, set_label_checks) {
    disklabel incore = good_label();
    auto set = [&](disklabel n, uint32_t open) {
        n.d_checksum = 0;
        n.d_checksum = disklabel_checksum(&n);
        return disklabel_set(&incore, &n, open, &osdep);
    };
    struct { const char* name; void (*change)(disklabel&); uint32_t open; int want; } cases[] = {
        {"no sectors per cylinder", [](disklabel& n) { n.d_secpercyl = 0; }, 0, EINVAL},
        {"no sector size", [](disklabel& n) { n.d_secsize = 0; }, 0, EINVAL},
        {"odd sector size", [](disklabel& n) { n.d_secsize = 520; }, 0, EINVAL},
        {"bad magic", [](disklabel& n) { n.d_magic2 = 1; }, 0, EINVAL},
        {"17 partitions", [](disklabel& n) { n.d_npartitions = 17; }, 0, EINVAL},
        {"open partition moves", [](disklabel& n) { n.d_partitions[1].p_offset++; }, 0x2, EBUSY},
        {"open partition shrinks", [](disklabel& n) { n.d_partitions[1].p_size--; }, 0x2, EBUSY},
        {"open partition dropped", [](disklabel& n) { n.d_npartitions = 2; }, 0x4, EBUSY},
        {"open bit past any label", [](disklabel&) {}, 0x80000000u, EBUSY},
        {"closed partition moves", [](disklabel& n) { n.d_partitions[1].p_offset++; }, 0x1, 0},
    };
    for (auto& c : cases) {
        disklabel n = good_label();
        c.change(n);
        disklabel before = incore;
        EXPECT_EQ(set(n, c.open), c.want) << c.name;
        if (c.want != 0) { EXPECT_EQ(memcmp(&before, &incore, sizeof incore), 0) << c.name; }
        incore = good_label();
    }
    // A bad checksum is refused; magic all ones installs unchecked.
    disklabel n = good_label();
    n.d_checksum ^= 1;
    EXPECT_EQ(disklabel_set(&incore, &n, 0, &osdep), EINVAL);
    n = good_label();
    n.d_magic = 0xffffffffu;
    n.d_checksum ^= 0x5555;
    EXPECT_EQ(disklabel_set(&incore, &n, 0x1, &osdep), 0);
    EXPECT_EQ(incore.d_magic, 0xffffffffu);
    // An open partition without a type keeps its old one; the checksum is redone.
    incore = good_label();
    n = good_label();
    n.d_partitions[0].p_fstype = 0;
    n.d_partitions[0].p_size = 2000;
    n.d_checksum = 0;
    n.d_checksum = disklabel_checksum(&n);
    EXPECT_EQ(disklabel_set(&incore, &n, 0x1, &osdep), 0);
    EXPECT_EQ(incore.d_partitions[0].p_fstype, 7);
    EXPECT_EQ(incore.d_partitions[0].p_size, 2000u);
    EXPECT_EQ(disklabel_checksum(&incore), 0);
}

TEST_F(label_fixture, write_then_read_round_trip_and_no_label_to_overwrite) {
    disk.put_mbr({{DOSPTYP_NATIVE, 500}});
    disklabel l = good_label();
    EXPECT_EQ(disklabel_write(dev, mem_strategy, &l, &osdep), ESRCH);
    for (auto& c : disk.calls) EXPECT_TRUE(c.read);  // nothing written
    disk.put_label(501, 96, good_label(2));
    l.d_partitions[5].p_size = 4242;
    l.d_checksum = 0;
    l.d_checksum = disklabel_checksum(&l);
    disk.calls.clear();
    ASSERT_EQ(disklabel_write(dev, mem_strategy, &l, &osdep), 0);
    EXPECT_FALSE(disk.calls.back().read);
    EXPECT_EQ(disk.calls.back().blkno, 501);
    lp = {};
    EXPECT_EQ(read(&osdep), nullptr);
    EXPECT_EQ(memcmp(&lp, &l, sizeof l), 0);
    // A read error on the label sector is returned.
    disk.read_errors = {501};
    EXPECT_EQ(disklabel_write(dev, mem_strategy, &l, &osdep), EIO);
}

TEST(disklabel_bounds_check, ends_cuts_and_the_label_sector) {
    disklabel l = good_label();                      // partition n: offset 64n, 1000 sectors
    l.d_partitions[RAW_PART].p_offset = 63;          // label sector 64: start of partition b
    struct { const char* name; int part; daddr_t blk; int32_t count; uint32_t flags; bool wlabel;
             int want; int error; int32_t count_after; int32_t resid; } cases[] = {
        {"inside", 0, 10, 1024, B_READ, false, 1, 0, 1024, 0},
        {"exactly at the end", 0, 1000, 1024, B_READ, false, 0, 0, 1024, 1024},
        {"one past the end", 0, 1001, 512, B_READ, false, 0, EINVAL, 512, -1},
        {"negative block", 0, -1, 512, B_READ, false, 0, EINVAL, 512, -1},
        {"cut at the end", 0, 998, 4096, B_READ, false, 1, 0, 1024, 7},
        {"write over the label", 1, 0, 512, 0, false, 0, EROFS, 512, -1},
        {"label writes allowed", 1, 0, 512, 0, true, 1, 0, 512, 0},
        {"read of the label", 1, 0, 512, B_READ, false, 1, 0, 512, 0},
        {"write past the label", 1, 1, 512, 0, false, 1, 0, 512, 0},
        {"cylinder of a later block", 1, 200, 512, 0, false, 1, 0, 512, 2},
    };
    for (auto& c : cases) {
        buf b = {};
        b.b_dev = dev_make(0, static_cast<uint32_t>(c.part));
        b.b_blkno = c.blk;
        b.b_bcount = c.count;
        b.b_flags = c.flags;
        b.b_resid = -1;
        EXPECT_EQ(disklabel_bounds_check(&b, &l, c.wlabel), c.want) << c.name;
        EXPECT_EQ(b.b_error, c.error) << c.name;
        EXPECT_EQ(!!(b.b_flags & B_ERROR), c.error != 0) << c.name;
        EXPECT_EQ(b.b_bcount, c.count_after) << c.name;
        if (c.resid >= 0) { EXPECT_EQ(b.b_resid, c.resid) << c.name; }
    }
    // 4096-byte sectors: blocks and sizes still count 512-byte units, the offset sectors, and
    // a cut leaves whole sectors only. Partition 2 ends half-way into its last sector.
    l.d_secsize = 4096;
    l.d_partitions[2].p_offset = 16;
    l.d_partitions[2].p_size = 1004;
    struct { const char* name; daddr_t blk; int32_t count; uint32_t flags; int want; int error;
             int32_t count_after; int32_t resid; } big[] = {
        {"inside", 0, 8192, B_READ, 1, 0, 8192, 0},
        {"cut to the whole sectors before the end", 992, 16384, B_READ, 1, 0, 4096, 1},
        {"the half sector at the end reads as the end", 1000, 4096, B_READ, 0, 0, 4096, 4096},
        {"past the end", 1008, 4096, B_READ, 0, EINVAL, 4096, -1},
    };
    for (auto& c : big) {
        buf b = {};
        b.b_dev = dev_make(0, 2);
        b.b_blkno = c.blk;
        b.b_bcount = c.count;
        b.b_flags = c.flags;
        b.b_resid = -1;
        EXPECT_EQ(disklabel_bounds_check(&b, &l, false), c.want) << c.name;
        EXPECT_EQ(b.b_error, c.error) << c.name;
        EXPECT_EQ(b.b_bcount, c.count_after) << c.name;
        if (c.resid >= 0) { EXPECT_EQ(b.b_resid, c.resid) << c.name; }
    }
    l.d_secsize = 512;

    // No geometry: the cylinder is 0 rather than a division by zero.
    l.d_secpercyl = 0;
    buf b = {};
    b.b_blkno = 500;
    b.b_bcount = 512;
    b.b_flags = B_READ;
    EXPECT_EQ(disklabel_bounds_check(&b, &l, false), 1);
    EXPECT_EQ(b.b_resid, 0);
}

}  // namespace
