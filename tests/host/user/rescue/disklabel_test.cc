// The disklabel tool over disk image files: a label written from a text description lands
// in the label sector (after an MBR's native slice when there is one) sealed as the kernel
// checks it, reads back as the same text, and a bad description changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_run.h"
#include "image_file.h"
#include "sys/disklabel.h"

int disklabel_main(int argc, char** argv);

namespace {

struct text_file {
    std::string path;
    explicit text_file(const std::string& text) {
        char t[] = "/tmp/disklabel_text.XXXXXX";
        int fd = mkstemp(t);
        path = t;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~text_file() { unlink(path.c_str()); }
};

constexpr const char* description =
    "# a test disk\n"
    "type: 3\n"
    "disk: test disk\n"
    "label: system\n"
    "bytes/sector: 512\n"
    "sectors/track: 32\n"
    "tracks/cylinder: 4\n"
    "cylinders: 16\n"
    "total sectors: 2048\n"
    "\n"
    "partitions:\n"
    "  a:  1024  64  ffs  1024 8192 16\n"
    "  b:   512 1088 swap\n"
    "  d:  2048    0 unused\n"
    "  j:   100 1900 17\n";

// The label at byte offset `at` of the image, with the checks the kernel makes of it.
disklabel label_at(const image_file& img, size_t at) {
    std::vector<uint8_t> b = img.bytes();
    disklabel l;
    memcpy(&l, b.data() + at, sizeof l);
    EXPECT_EQ(l.d_magic, DISKMAGIC);
    EXPECT_EQ(l.d_magic2, DISKMAGIC);
    uint16_t x = 0;
    size_t end = offsetof(disklabel, d_partitions) + l.d_npartitions * sizeof(partition);
    for (size_t i = 0; i < end; i += 2) x ^= static_cast<uint16_t>(b[at + i] | b[at + i + 1] << 8);
    EXPECT_EQ(x, 0) << "the checksum makes the XOR of the label's words 0";
    return l;
}

TEST(disklabel, written_from_text_read_back_as_the_same_text) {
    image_file img(2048 * 512);
    run_result r = run(disklabel_main, {"disklabel", img.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no disk label"), std::string::npos) << r.out;

    text_file desc(description);
    r = run(disklabel_main, {"disklabel", "-R", img.path, desc.path});
    ASSERT_EQ(r.status, 0) << r.out;
    disklabel l = label_at(img, 512);
    EXPECT_EQ(l.d_npartitions, 10);            // up to j
    EXPECT_EQ(l.d_secpercyl, 128u);            // derived from the geometry
    EXPECT_EQ(std::string(l.d_typename, 9), "test disk");
    EXPECT_EQ(l.d_partitions[0].p_size, 1024u);
    EXPECT_EQ(l.d_partitions[0].p_offset, 64u);
    EXPECT_EQ(l.d_partitions[0].p_fstype, FS_FFS);
    EXPECT_EQ(l.d_partitions[0].p_fsize, 1024u);
    EXPECT_EQ(l.d_partitions[0].p_frag, 8);
    EXPECT_EQ(l.d_partitions[0].p_cpg, 16);
    EXPECT_EQ(l.d_partitions[1].p_fstype, FS_SWAP);
    EXPECT_EQ(l.d_partitions[9].p_fstype, 17);

    r = run(disklabel_main, {"disklabel", img.path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  a:      1024         64     ffs   1024   8192   16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no MBR partition table"), std::string::npos) << r.out;
    // The printed text is a description: written again it gives the same sector.
    std::vector<uint8_t> before = img.bytes();
    text_file again(r.out);
    r = run(disklabel_main, {"disklabel", "-R", img.path, again.path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(img.bytes() == before);

    // A file is its whole disk (partition d): its size in bytes.
    r = run(disklabel_main, {"disklabel", "-s", img.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1048576\n");
}

TEST(disklabel, label_goes_into_the_native_mbr_slice) {
    image_file img(2048 * 512);
    uint8_t mbr[512] = {};
    dos_partition dp = {};
    dp.dp_flag = 0x80;
    dp.dp_typ = 0xa9;
    dp.dp_start = 63;
    dp.dp_size = 1985;
    memcpy(mbr + 446 + 16, &dp, sizeof dp);    // the second entry
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    img.put(0, mbr, sizeof mbr);
    text_file desc(description);
    run_result r = run(disklabel_main, {"disklabel", "-R", img.path, desc.path});
    ASSERT_EQ(r.status, 0) << r.out;
    label_at(img, 64 * 512);
    std::vector<uint8_t> b = img.bytes();
    EXPECT_TRUE(std::all_of(b.begin() + 512, b.begin() + 64 * 512, [](uint8_t c) { return c == 0; }))
        << "nothing written outside the slice's label sector";
    r = run(disklabel_main, {"disklabel", img.path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1: type 0xa9  start 63  size 1985  active  (this system's slice)"),
              std::string::npos) << r.out;
}

TEST(disklabel, bad_descriptions_change_nothing) {
    struct bad { const char* name; std::string edit_from, edit_to; const char* message; };
    const bad cases[] = {
        {"unknown key", "rpm", "speed", "line 1: unknown key"},
        {"partition beyond the disk", "  b:   512 1088", "  b:   512 1537", "a partition ends beyond the disk"},
        {"bad number", "cylinders: 16", "cylinders: 1x", "bad number"},
        {"letter twice", "  d:  2048", "  a:  2048", "partition given twice"},
        {"block not a multiple of the fragment", "1024 8192", "1000 8192", "bad partition line"},
        {"no geometry", "sectors/track: 32", "", "the geometry needs"},
        {"sector size", "bytes/sector: 512", "bytes/sector: 500", "multiple of 512"},
        {"letter beyond p", "  j:", "  q:", "bad partition line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("rpm: 3600\n") + description;
        size_t at = text.find(c.edit_from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.edit_from.size(), c.edit_to);
        image_file img(2048 * 512);
        text_file desc(text);
        run_result r = run(disklabel_main, {"disklabel", "-R", img.path, desc.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        std::vector<uint8_t> b = img.bytes();
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
    }
}

// Hostile label sectors: both magics at some offset, any partition count, any checksum. The
// tool reports a label or "no disk label" and never reads past the label it found.
TEST(disklabel, hostile_label_sectors) {
    uint32_t seed = 12345;
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed >> 8; };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        image_file img(64 * 512);
        uint8_t sec[512];
        for (uint8_t& b : sec) b = static_cast<uint8_t>(next());
        uint32_t off = 4 * (next() % ((512 - sizeof(disklabel)) / 4 + 1));
        disklabel l;
        memcpy(&l, sec + off, sizeof l);
        l.d_magic = l.d_magic2 = DISKMAGIC;
        l.d_npartitions = static_cast<uint16_t>(round % 3 == 0 ? next() : next() % 20);
        if (round % 2 == 0 && l.d_npartitions <= MAXPARTITIONS) {
            // Sealed: a valid label with random geometry and partitions.
            l.d_checksum = 0;
            uint16_t x = 0;
            const auto* w = reinterpret_cast<const uint8_t*>(&l);
            for (size_t i = 0; i < offsetof(disklabel, d_partitions) + l.d_npartitions * 16u; i += 2)
                x ^= static_cast<uint16_t>(w[i] | w[i + 1] << 8);
            l.d_checksum = x;
        }
        memcpy(sec + off, &l, sizeof l);
        img.put(512, sec, sizeof sec);
        for (const char* opt : {"-r", "-s"}) {
            run_result r = run(disklabel_main, {"disklabel", opt, img.path});
            EXPECT_LT(r.status, 2) << r.out;
            if (r.status != 0) {
                EXPECT_NE(r.out.find("disklabel: "), std::string::npos) << r.out;
            }
        }
    }
}

}  // namespace
