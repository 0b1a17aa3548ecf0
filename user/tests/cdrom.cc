// A whole CD through the CD driver: "cdrom <raw device>" reads the disc the label says it
// holds in 2048-byte pieces and prints its size and SHA-256 (the boot test compares them
// with the image file), reads the table of contents in both address forms, installs a label
// of 512-byte sectors and reads pieces that do not fall on drive blocks (through the
// driver's bounce buffer) against what the whole read saw, checks that such a write is
// refused, puts the label back, and ejects the disc. Not run by rc.test: the CD boot test
// types it, with an ISO image in the emulator's CD drive.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "report.h"
#include "sha256.h"
#include "sys/cdio.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

namespace {

constexpr uint32_t block = 2048;
constexpr uint32_t kept_blocks = 40;       // the disc's start, kept for the bounced reads
uint8_t start_of_disc[kept_blocks * block];
uint8_t buf[65536];

int set_secsize(int fd, const disklabel& from, uint32_t secsize) {
    disklabel lab = from;
    lab.d_secsize = secsize;
    lab.d_checksum = 0;
    lab.d_checksum = disklabel_xor(&lab);
    return ioctl(fd, DIOCSDINFO, &lab);
}

// Block address to minute/second/frame, as a drive counts them (two seconds of lead-in).
void to_msf(uint32_t lba, uint8_t* m, uint8_t* s, uint8_t* f) {
    lba += 150;
    *m = static_cast<uint8_t>(lba / 4500);
    *s = static_cast<uint8_t>(lba % 4500 / 75);
    *f = static_cast<uint8_t>(lba % 75);
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"cdrom", 0};
    const char* dev = argc > 1 ? argv[1] : "/dev/rcd0d";
    int fd = open(dev, O_RDWR);
    test_check(r, "open", fd >= 0, "open %s", dev);
    if (fd < 0) return test_done(r);

    disklabel label;
    int rc = ioctl(fd, DIOCGDINFO, &label);
    test_check(r, "label", rc == 0 && label.d_secsize == block && label.d_secperunit > 0 &&
                               label.d_partitions[3].p_size == label.d_secperunit * (block / 512),
               "label: rc %d, %u-byte sectors, %u sectors", rc, label.d_secsize, label.d_secperunit);
    if (rc != 0) return test_done(r);
    uint32_t blocks = label.d_secperunit;

    // The whole disc, one drive block at a time.
    sha256_ctx sha;
    sha256_init(&sha);
    uint32_t got = 0;
    for (; got < blocks; ++got) {
        if (pread(fd, buf, block, static_cast<off_t>(got) * block) != static_cast<ssize_t>(block)) break;
        sha256_update(&sha, buf, block);
        if (got < kept_blocks) memcpy(start_of_disc + got * block, buf, block);
    }
    char digest[65];
    sha256_hex(&sha, digest);
    test_check(r, "read_whole", got == blocks, "read stopped at block %u of %u", got, blocks);
    dprintf(1, "cdrom: %u bytes sha256 %s\n", got * block, digest);

    // The table of contents: one data track and the lead-out at the disc's end.
    ioc_toc_header th{};
    rc = ioctl(fd, CDIOREADTOCHEADER, &th);
    test_check(r, "toc_header", rc == 0 && th.starting_track == 1 && th.ending_track == 1 && th.len == 18,
               "header: rc %d, tracks %u-%u, length %u", rc, th.starting_track, th.ending_track, th.len);
    cd_toc_entry entries[2];
    memset(entries, 0xee, sizeof entries);
    ioc_read_toc_entry te{CD_LBA_FORMAT, 1, sizeof entries, entries};
    rc = ioctl(fd, CDIOREADTOCENTRIES, &te);
    uint32_t a0, a1;
    memcpy(&a0, entries[0].addr, 4);
    memcpy(&a1, entries[1].addr, 4);
    test_check(r, "toc_entries_lba", rc == 0 && entries[0].track == 1 && a0 == 0 &&
                                         entries[1].track == CD_TOC_LEADOUT && a1 == blocks &&
                                         (entries[0].addr_type_control & 0xf0) == 0x10,
               "entries: rc %d, track %u at %u, track %u at %u", rc, entries[0].track, a0, entries[1].track, a1);
    te.address_format = CD_MSF_FORMAT;
    memset(entries, 0xee, sizeof entries);
    rc = ioctl(fd, CDIOREADTOCENTRIES, &te);
    uint8_t m, s, f;
    to_msf(blocks, &m, &s, &f);
    test_check(r, "toc_entries_msf", rc == 0 && entries[0].addr[1] == 0 && entries[0].addr[2] == 2 &&
                                         entries[0].addr[3] == 0 && entries[1].addr[1] == m &&
                                         entries[1].addr[2] == s && entries[1].addr[3] == f,
               "lead-out at %u:%u:%u, wanted %u:%u:%u", entries[1].addr[1], entries[1].addr[2],
               entries[1].addr[3], m, s, f);
    te.data_len = 4;
    errno = 0;
    test_check(r, "toc_short_request", ioctl(fd, CDIOREADTOCENTRIES, &te) == -1 && errno == EINVAL,
               "a 4-byte request was taken");

    // With 512-byte label sectors, pieces off drive blocks come through the bounce buffer.
    rc = set_secsize(fd, label, 512);
    test_check(r, "label_512", rc == 0, "installing a 512-byte-sector label");
    bool same = rc == 0;
    for (uint32_t off = 512; same && off + 512 <= kept_blocks * block; off += 1536) {
        same = pread(fd, buf, 512, off) == 512 && memcmp(buf, start_of_disc + off, 512) == 0;
        if (!same) dprintf(1, "cdrom: 512 bytes at %u differ\n", off);
    }
    test_check(r, "bounce_512", same, "bounced 512-byte reads");
    same = pread(fd, buf, 3072, 7 * 512) == 3072 && memcmp(buf, start_of_disc + 7 * 512, 3072) == 0;
    test_check(r, "bounce_across_blocks", same, "3072 bytes from sector 7");
    same = pread(fd, buf, block, 4 * 512) == static_cast<ssize_t>(block) &&
           memcmp(buf, start_of_disc + block, block) == 0;
    test_check(r, "straight_2048", same, "2048 bytes at sector 4");
    // A raw read as long as the adapter takes, off drive blocks: the driver cuts the pieces
    // so that their bounces still fit the adapter.
    same = pread(fd, buf, 65536, 1536) == 65536 && memcmp(buf, start_of_disc + 1536, 65536) == 0;
    test_check(r, "bounce_64k", same, "65536 bytes from sector 3");
    errno = 0;
    ssize_t n = pwrite(fd, buf, 512, 1536);
    test_check(r, "write_refused", n == -1 && errno == EACCES, "a 512-byte write gave %ld", static_cast<long>(n));
    rc = set_secsize(fd, label, block);
    test_check(r, "label_back", rc == 0, "putting the label back");

    // Eject: the door lets go, the tray opens, and the disc is gone.
    int check = 0;
    rc = ioctl(fd, DIOCEJECT, &check);
    test_check(r, "eject", rc == 0, "eject");
    dprintf(1, "cdrom: ejected\n");
    n = pread(fd, buf, block, 0);
    test_check(r, "read_after_eject", n == -1, "a read after eject gave %ld", static_cast<long>(n));
    close(fd);
    return test_done(r);
}
