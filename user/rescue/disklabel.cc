// disklabel: shows, writes and edits a disk's label, and shows its PC partition table.
//     disklabel DISK               the label as text (the format -R reads), then the MBR
//     disklabel -r DISK            the same, read from the disk's sectors, not the driver
//     disklabel -s DISK            the size of DISK's partition in bytes (for scripts);
//                                  status 2 for the whole disk of a disk larger than block
//                                  numbers reach, whose size no partition gives
//     disklabel -w DISK            writes the driver's default label to the disk
//     disklabel -R DISK FILE       installs and writes the label FILE describes
// DISK is a device path, or a unit name ("wd0" is /dev/rwd0d, the whole disk); all but -s
// want the whole disk. A file that is not a disk (an image) is read and written as one:
// its label lives in its sectors.
//
// Rules:
// - A text description is checked whole (numbers, letters, partitions inside the disk)
//   before anything is changed, and the label written carries both magics and a checksum
//   that makes the XOR of its words 0, as the kernel requires.
// - A disk without a label yet cannot take one through the write-label request (the driver
//   finds nothing to overwrite): the label is then installed in core and its sector is
//   written through the raw device with label writing enabled just for that write.
#include <ctype.h>
#include <disk.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "rescue.h"

namespace {

constexpr uint32_t sector_bytes = 512;         // label and MBR offsets count in these
constexpr uint32_t device_sector_max = 64 * 1024;   // larger device sectors are not worked in
constexpr uint32_t mbr_table_offset = 446;
constexpr uint8_t mbr_native_type = 0xa9;
constexpr int partition_letters = 8;           // a-h: the partitions a device minor names
constexpr int whole_disk_part = 3;             // d: the whole disk, label sector included

struct fstype_name { uint8_t type; const char* name; };
constexpr fstype_name fstype_names[] = {
    {FS_UNUSED, "unused"}, {FS_SWAP, "swap"}, {FS_FFS, "ffs"},
    {8, "fat"}, {17, "ext2"}, {18, "ntfs"},
};

const char* fstype_text(uint8_t type, char* buf, size_t size) {
    for (const fstype_name& f : fstype_names)
        if (f.type == type) return f.name;
    snprintf(buf, size, "%u", type);
    return buf;
}

uint16_t label_checksum(const disklabel* lp) { return disklabel_xor(lp); }

void seal(disklabel* lp) {
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    lp->d_checksum = 0;
    lp->d_checksum = label_checksum(lp);
}

bool label_valid(const disklabel* lp) {
    return lp->d_magic == DISKMAGIC && lp->d_magic2 == DISKMAGIC &&
           lp->d_npartitions <= MAXPARTITIONS && label_checksum(lp) == 0;
}

// An open disk: the descriptor, its name, and whether the driver answers label requests.
struct disk {
    int fd = -1;
    char path[128];
    bool is_device = false;
    int part = whole_disk_part;                // the partition the device names
    uint32_t secsize = sector_bytes;           // what the device reads and writes in
};

bool open_disk(const char* name, int flags, disk* d) {
    if (strchr(name, '/') == nullptr) snprintf(d->path, sizeof(d->path), "/dev/r%sd", name);
    else strlcpy(d->path, name, sizeof(d->path));
    d->fd = open(d->path, flags);
    if (d->fd < 0) {
        rescue_fail("disklabel", d->path);
        return false;
    }
    struct stat st;
    if (fstat(d->fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        d->is_device = true;
        d->part = static_cast<int>(st.st_rdev & 0xff) % partition_letters;
        d->secsize = disk_sector_size(d->fd);
        if (d->secsize > device_sector_max) {
            fprintf(stderr, "disklabel: %s: sectors of %u bytes are not supported\n", d->path, d->secsize);
            close(d->fd);
            return false;
        }
    }
    return true;
}

// One 512-byte sector at its place: seek and transfer, which every disk and file answers.
// A device of larger sectors moves only whole ones: the one holding the 512 bytes is read,
// and for a write the bytes are laid over it and it is written back.
ssize_t sector_io(const disk& d, uint32_t sector, uint8_t* buf, bool write_it) {
    uint64_t at = static_cast<uint64_t>(sector) * sector_bytes;
    if (d.secsize == sector_bytes) {
        if (lseek(d.fd, static_cast<off_t>(at), SEEK_SET) < 0) return -1;
        return write_it ? write(d.fd, buf, sector_bytes) : read(d.fd, buf, sector_bytes);
    }
    static uint8_t whole[device_sector_max];
    uint64_t start = at - at % d.secsize;
    size_t in = static_cast<size_t>(at - start);
    if (lseek(d.fd, static_cast<off_t>(start), SEEK_SET) < 0) return -1;
    ssize_t n = read(d.fd, whole, d.secsize);
    if (n != static_cast<ssize_t>(d.secsize)) return n < 0 ? -1 : 0;
    if (!write_it) {
        memcpy(buf, whole + in, sector_bytes);
        return sector_bytes;
    }
    memcpy(whole + in, buf, sector_bytes);
    if (lseek(d.fd, static_cast<off_t>(start), SEEK_SET) < 0) return -1;
    n = write(d.fd, whole, d.secsize);
    if (n != static_cast<ssize_t>(d.secsize)) return n < 0 ? -1 : 0;
    return sector_bytes;
}

bool read_sector(const disk& d, uint32_t sector, uint8_t* buf) {
    ssize_t n = sector_io(d, sector, buf, false);
    if (n == static_cast<ssize_t>(sector_bytes)) return true;
    if (n >= 0) errno = EIO;
    char what[160];
    snprintf(what, sizeof(what), "%s: sector %u", d.path, sector);
    rescue_fail("disklabel", what);
    return false;
}

// The sector holding the label: the second sector of the native MBR slice, or sector 1.
// Sectors count from the start of the disk, so only the whole-disk device will do.
bool label_sector(const disk& d, uint32_t* out, uint8_t* mbr) {
    if (d.is_device && d.part != whole_disk_part) {
        fprintf(stderr, "disklabel: %s: not the whole disk (partition d)\n", d.path);
        return false;
    }
    if (!read_sector(d, 0, mbr)) return false;
    *out = 1;
    if (mbr[510] != 0x55 || mbr[511] != 0xaa) return true;
    for (int i = 0; i < 4; ++i) {
        dos_partition dp;
        memcpy(&dp, mbr + mbr_table_offset + 16 * i, sizeof dp);
        if (dp.dp_typ == mbr_native_type) {
            *out = dp.dp_start + 1;
            return true;
        }
    }
    return true;
}

// Finds a valid label in the disk's label sector; false with a message when there is none.
bool read_label_from_sectors(const disk& d, disklabel* lp) {
    uint8_t mbr[sector_bytes], sec[sector_bytes];
    uint32_t where;
    if (!label_sector(d, &where, mbr) || !read_sector(d, where, sec)) return false;
    for (uint32_t off = 0; off + sizeof(disklabel) <= sector_bytes; off += 4) {
        memcpy(lp, sec + off, sizeof *lp);
        if (label_valid(lp)) return true;
    }
    fprintf(stderr, "disklabel: %s: no disk label\n", d.path);
    return false;
}

bool get_label(const disk& d, bool from_sectors, disklabel* lp) {
    if (d.is_device && !from_sectors) {
        if (ioctl(d.fd, DIOCGDINFO, lp) == 0) return true;
        return rescue_fail("disklabel", d.path) == 0;
    }
    return read_label_from_sectors(d, lp);
}

void print_label(const char* path, const disklabel* lp) {
    char tname[17], pname[17];
    memcpy(tname, lp->d_typename, 16);
    tname[16] = '\0';
    memcpy(pname, lp->d_packname, 16);
    pname[16] = '\0';
    printf("# %s:\n", path);
    printf("type: %u\n", lp->d_type);
    printf("disk: %s\n", tname);
    printf("label: %s\n", pname);
    printf("flags: %u\n", lp->d_flags);
    printf("bytes/sector: %u\n", lp->d_secsize);
    printf("sectors/track: %u\n", lp->d_nsectors);
    printf("tracks/cylinder: %u\n", lp->d_ntracks);
    printf("sectors/cylinder: %u\n", lp->d_secpercyl);
    printf("cylinders: %u\n", lp->d_ncylinders);
    printf("total sectors: %u\n", lp->d_secperunit);
    printf("rpm: %u\n", lp->d_rpm);
    printf("interleave: %u\n", lp->d_interleave);
    printf("\n%u partitions:\n", lp->d_npartitions);
    printf("#        size     offset  fstype  fsize  bsize  cpg\n");
    for (int i = 0; i < lp->d_npartitions && i < MAXPARTITIONS; ++i) {
        const partition& p = lp->d_partitions[i];
        char buf[8];
        printf("  %c: %9u  %9u  %6s  %5u  %5u  %3u\n", 'a' + i, p.p_size, p.p_offset,
               fstype_text(p.p_fstype, buf, sizeof buf), p.p_fsize, p.p_fsize * p.p_frag, p.p_cpg);
    }
}

void print_mbr(const disk& d) {
    uint8_t mbr[sector_bytes];
    if (d.is_device && d.part != whole_disk_part) return;   // sector 0 is the partition's
    if (!read_sector(d, 0, mbr)) return;
    if (mbr[510] != 0x55 || mbr[511] != 0xaa) {
        printf("# no MBR partition table\n");
        return;
    }
    printf("# MBR partitions:\n");
    for (int i = 0; i < 4; ++i) {
        dos_partition dp;
        memcpy(&dp, mbr + mbr_table_offset + 16 * i, sizeof dp);
        if (dp.dp_typ == 0) continue;
        printf("#   %d: type 0x%02x  start %u  size %u%s%s\n", i, dp.dp_typ, dp.dp_start,
               dp.dp_size, dp.dp_flag & 0x80 ? "  active" : "",
               dp.dp_typ == mbr_native_type ? "  (this system's slice)" : "");
    }
}

// Text descriptions --------------------------------------------------------------------------

bool take_uint(const char* s, uint32_t* out) {
    while (*s == ' ' || *s == '\t') ++s;
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || errno != 0 || v > 0xffffffffULL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool take_fstype(const char* s, uint8_t* out) {
    for (const fstype_name& f : fstype_names)
        if (strcmp(s, f.name) == 0) {
            *out = f.type;
            return true;
        }
    uint32_t v;
    if (!take_uint(s, &v) || v > 255) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// A partition line "x: size offset fstype [fsize bsize cpg]".
bool parse_partition(char* text, disklabel* lp, int* letter_out) {
    char* save = nullptr;
    char* w[7];
    int n = 0;
    for (char* t = strtok_r(text, " \t", &save); t != nullptr; t = strtok_r(nullptr, " \t", &save)) {
        if (n == 7) return false;
        w[n++] = t;
    }
    if (n != 4 && n != 7) return false;
    if (strlen(w[0]) != 2 || w[0][1] != ':' || w[0][0] < 'a' || w[0][0] >= 'a' + MAXPARTITIONS)
        return false;
    int letter = w[0][0] - 'a';
    partition p = {};
    if (!take_uint(w[1], &p.p_size) || !take_uint(w[2], &p.p_offset) || !take_fstype(w[3], &p.p_fstype))
        return false;
    if (n == 7) {
        uint32_t bsize, cpg;
        if (!take_uint(w[4], &p.p_fsize) || !take_uint(w[5], &bsize) || !take_uint(w[6], &cpg) ||
            cpg > 0xffff)
            return false;
        if (p.p_fsize != 0) {
            if (bsize % p.p_fsize != 0 || bsize / p.p_fsize > 255) return false;
            p.p_frag = static_cast<uint8_t>(bsize / p.p_fsize);
        } else if (bsize != 0) {
            return false;
        }
        p.p_cpg = static_cast<uint16_t>(cpg);
    }
    lp->d_partitions[letter] = p;
    *letter_out = letter;
    return true;
}

struct field { const char* key; size_t offset; int bytes; };
constexpr field number_fields[] = {
    {"type", offsetof(disklabel, d_type), 2},
    {"flags", offsetof(disklabel, d_flags), 4},
    {"bytes/sector", offsetof(disklabel, d_secsize), 4},
    {"sectors/track", offsetof(disklabel, d_nsectors), 4},
    {"tracks/cylinder", offsetof(disklabel, d_ntracks), 4},
    {"sectors/cylinder", offsetof(disklabel, d_secpercyl), 4},
    {"cylinders", offsetof(disklabel, d_ncylinders), 4},
    {"total sectors", offsetof(disklabel, d_secperunit), 4},
    {"rpm", offsetof(disklabel, d_rpm), 2},
    {"interleave", offsetof(disklabel, d_interleave), 2},
};

}  // namespace

// Parses a text description (the format the tool prints) into lp: null, or what is wrong,
// with the line number in *line.
const char* disklabel_parse(const char* text, disklabel* lp, int* line) {
    memset(lp, 0, sizeof *lp);
    bool seen[MAXPARTITIONS] = {};
    int top = -1;
    *line = 0;
    for (const char* p = text; *p != '\0';) {
        ++*line;
        const char* nl = strchr(p, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        char buf[256];
        if (len >= sizeof buf) return "line too long";
        memcpy(buf, p, len);
        buf[len] = '\0';
        p += len + (nl != nullptr ? 1 : 0);
        if (char* hash = strchr(buf, '#')) *hash = '\0';
        char* s = buf;
        while (*s == ' ' || *s == '\t') ++s;
        size_t l = strlen(s);
        while (l > 0 && isspace(static_cast<unsigned char>(s[l - 1]))) s[--l] = '\0';
        if (l == 0) continue;
        char* colon = strchr(s, ':');
        if (colon == nullptr) return "not a \"key: value\" line";
        if (colon == s + 1 && *s >= 'a' && *s <= 'z') {
            int letter;
            if (!parse_partition(s, lp, &letter)) return "bad partition line";
            if (seen[letter]) return "partition given twice";
            seen[letter] = true;
            if (letter > top) top = letter;
            continue;
        }
        *colon = '\0';
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        if (strcmp(s, "disk") == 0 || strcmp(s, "label") == 0) {
            if (strlen(value) > 16) return "name longer than 16 characters";
            strncpy(strcmp(s, "disk") == 0 ? lp->d_typename : lp->d_packname, value, 16);
            continue;
        }
        size_t slen = strlen(s);
        if (strcmp(s, "partitions") == 0 || (slen > 11 && strcmp(s + slen - 11, " partitions") == 0)) {
            if (*value != '\0') return "bad partition count line";
            continue;                          // the count follows from the letters given
        }
        const field* f = nullptr;
        for (const field& c : number_fields)
            if (strcmp(s, c.key) == 0) f = &c;
        if (f == nullptr) return "unknown key";
        uint32_t v;
        if (!take_uint(value, &v) || (f->bytes == 2 && v > 0xffff)) return "bad number";
        auto* at = reinterpret_cast<uint8_t*>(lp) + f->offset;
        if (f->bytes == 2) {
            uint16_t v16 = static_cast<uint16_t>(v);
            memcpy(at, &v16, 2);
        } else {
            memcpy(at, &v, 4);
        }
    }
    *line = 0;
    if (lp->d_secsize == 0 || lp->d_secsize % 512 != 0) return "bytes/sector must be a multiple of 512";
    if (lp->d_nsectors == 0 || lp->d_ntracks == 0 || lp->d_ncylinders == 0 || lp->d_secperunit == 0)
        return "the geometry needs sectors/track, tracks/cylinder, cylinders and total sectors";
    if (lp->d_secpercyl == 0) lp->d_secpercyl = lp->d_nsectors * lp->d_ntracks;
    if (top < 0) return "no partitions";
    for (int i = 0; i <= top; ++i) {
        const partition& pt = lp->d_partitions[i];
        // Sizes count 512-byte units, offsets and the disk's total the drive's sectors.
        if (static_cast<uint64_t>(pt.p_offset) * lp->d_secsize + static_cast<uint64_t>(pt.p_size) * disk_label_unit >
            static_cast<uint64_t>(lp->d_secperunit) * lp->d_secsize)
            return "a partition ends beyond the disk";
    }
    lp->d_npartitions = static_cast<uint16_t>(top + 1 < partition_letters ? partition_letters : top + 1);
    if (lp->d_rpm == 0) lp->d_rpm = 3600;
    if (lp->d_interleave == 0) lp->d_interleave = 1;
    lp->d_bbsize = 8192;
    lp->d_sbsize = 8192;
    seal(lp);
    return nullptr;
}

namespace {

// Writes the label sector itself: over the valid label there, else at its start.
bool write_label_sector(const disk& d, const disklabel* lp) {
    uint8_t mbr[sector_bytes], sec[sector_bytes];
    uint32_t where;
    if (!label_sector(d, &where, mbr) || !read_sector(d, where, sec)) return false;
    uint32_t at = 0;
    for (uint32_t off = 0; off + sizeof(disklabel) <= sector_bytes; off += 4) {
        disklabel old;
        memcpy(&old, sec + off, sizeof old);
        if (label_valid(&old)) {
            at = off;
            break;
        }
    }
    memcpy(sec + at, lp, sizeof *lp);
    int on = 1, off = 0;
    if (d.is_device && ioctl(d.fd, DIOCWLABEL, &on) < 0) return rescue_fail("disklabel", d.path) == 0;
    ssize_t n = sector_io(d, where, sec, true);
    int saved = errno;
    if (d.is_device) (void)ioctl(d.fd, DIOCWLABEL, &off);
    if (n != static_cast<ssize_t>(sector_bytes)) {
        errno = n < 0 ? saved : EIO;
        return rescue_fail("disklabel", d.path) == 0;
    }
    return true;
}

bool put_label(const disk& d, disklabel* lp) {
    if (!d.is_device) return write_label_sector(d, lp);
    if (ioctl(d.fd, DIOCWDINFO, lp) == 0) return true;
    if (errno != ESRCH) return rescue_fail("disklabel", d.path) == 0;
    // No label on the disk to overwrite: install it, then write its sector ourselves.
    if (ioctl(d.fd, DIOCSDINFO, lp) < 0) return rescue_fail("disklabel", d.path) == 0;
    return write_label_sector(d, lp);
}

bool read_text(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return rescue_fail("disklabel", path) == 0;
    size_t got = 0;
    ssize_t n;
    while (got + 1 < size && (n = read(fd, buf + got, size - 1 - got)) > 0) got += static_cast<size_t>(n);
    bool full = got + 1 >= size;
    close(fd);
    buf[got] = '\0';
    if (full) {
        fprintf(stderr, "disklabel: %s: description too long\n", path);
        return false;
    }
    return true;
}

constexpr const char* usage =
    "usage: disklabel [-r] DISK | disklabel -s DISK | disklabel -w DISK | disklabel -R DISK FILE\n";

}  // namespace

int disklabel_main(int argc, char** argv) {
    char mode = 0;
    bool from_sectors = false;
    int ch;
    optind = 1;
    while ((ch = getopt(argc, argv, "rswR")) != -1) {
        if (ch == 'r') from_sectors = true;
        else if (ch == 's' || ch == 'w' || ch == 'R') {
            if (mode != 0) { fputs(usage, stderr); return 1; }
            mode = static_cast<char>(ch);
        } else {
            fputs(usage, stderr);
            return 1;
        }
    }
    int rest = argc - optind;
    if (rest != (mode == 'R' ? 2 : 1)) {
        fputs(usage, stderr);
        return 1;
    }
    disk d;
    if (!open_disk(argv[optind], mode == 'w' || mode == 'R' ? O_RDWR : O_RDONLY, &d)) return 1;
    disklabel lab;
    int status = 0;
    if (mode == 0 || mode == 's') {
        if (!get_label(d, from_sectors, &lab)) status = 1;
        else if (mode == 's') {
            if (d.part >= lab.d_npartitions) {
                fprintf(stderr, "disklabel: %s: partition %c is not in the label\n", d.path, 'a' + d.part);
                status = 1;
            } else if (d.is_device && !from_sectors && d.part == whole_disk_part && (lab.d_flags & D_CLIPPED)) {
                // The driver reaches only the first sectors: a copy of this size would be short.
                fprintf(stderr, "disklabel: %s: disk larger than block numbers reach: no whole-disk size\n",
                        d.path);
                status = 2;
            } else {
                printf("%llu\n", static_cast<unsigned long long>(disk_partition_bytes(&lab, d.part)));
            }
        } else {
            print_label(d.path, &lab);
            print_mbr(d);
        }
    } else if (mode == 'w') {
        if (!d.is_device) {
            fprintf(stderr, "disklabel: %s: not a disk: no default label\n", d.path);
            status = 1;
        } else if (ioctl(d.fd, DIOCGDEFLABEL, &lab) < 0) {
            status = rescue_fail("disklabel", d.path);
        } else {
            seal(&lab);
            status = put_label(d, &lab) ? 0 : 1;
        }
    } else {
        static char text[16384];
        int line;
        if (!read_text(argv[optind + 1], text, sizeof text)) status = 1;
        else if (const char* why = disklabel_parse(text, &lab, &line)) {
            if (line > 0) fprintf(stderr, "disklabel: %s: line %d: %s\n", argv[optind + 1], line, why);
            else fprintf(stderr, "disklabel: %s: %s\n", argv[optind + 1], why);
            status = 1;
        } else {
            status = put_label(d, &lab) ? 0 : 1;
        }
    }
    if (close(d.fd) < 0 && status == 0) status = rescue_fail("disklabel", d.path);
    return status;
}
