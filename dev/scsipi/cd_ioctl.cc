// The CD-ROM driver's requests: audio play, pause and volume, table-of-contents and
// sub-channel reads, tray and door control, labels, DVD structure reads, and the commands
// behind them.
//
// Rules:
// - Process context; every request may sleep in its commands.
// - A drive's answer never sizes a copy by itself: the table's track numbers must be in
//   order, entry counts are clamped to what was read and to the table, and copy lengths to
//   [0, what the caller asked].
#include "dev/scsipi/cdvar.h"

#include "arch/i386/disklabel.h"
#include "arch/i386/user_access.h"
#include "core/file.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/scsiio.h"

namespace {
// Turns ioctl requests into drive commands. cdioctl is the entry: it finds the unit, refuses most
// requests when no medium is known, offers the request to the generic label code, and only then
// dispatches it to a helper here, to the bus operations in cd->ops, or to the mid-layer's own
// ioctl handler. Helpers build a command block and send it through cd_cmd, which fixes the retries
// and timeout. Answers land in kernel buffers first, where lengths and track numbers are checked
// before results reach the caller.
constexpr int CD_RETRIES = 4, CD_TIMEOUT = 30000;
constexpr uint8_t CD_MSF = 0x02;           // byte 1: minute/second/frame addresses

int cd_cmd(cd_softc* cd, const uint8_t* cmd, int len, void* data, int datalen, uint32_t flags) {
    return scsipi_command(cd->periph, cmd, len, data, datalen, CD_RETRIES, CD_TIMEOUT, nullptr, flags);
}

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The drive's order of TOC lengths and block addresses: big-endian, or little-endian with
// the quirk (then already the host's).
bool toc_little_endian(const cd_softc* cd) { return (cd->periph->quirks & QUIRK_LITTLE_ENDIAN_TOC) != 0; }
// Rewrites len in place, so it must run exactly once per header read; a second call would swap the
// bytes back on a little-endian host.
void toc_header_to_host(const cd_softc* cd, ioc_toc_header* h) {
    if (!toc_little_endian(cd)) h->len = get_be16(reinterpret_cast<const uint8_t*>(&h->len));
}
// Replaces the four address bytes with a host-order integer. This suits block addresses only: a
// minute/second/frame address is read byte by byte and must not pass through here.
void toc_entry_to_host(const cd_softc* cd, cd_toc_entry* e) {
    if (toc_little_endian(cd)) return;
    uint32_t a = scsipi_be32(e->addr);
    memcpy(e->addr, &a, sizeof a);
}
uint32_t toc_entry_addr(const cd_toc_entry& e) {
    uint32_t a;
    memcpy(&a, e.addr, sizeof a);
    return a;
}

void cd_defaultlabel_of(void* sc, disklabel* lp) { cdgetdefaultlabel(static_cast<cd_softc*>(sc), lp); }

// Installs a label in core only: nothing is written to the disc.
int cd_setlabel(void* sc, dev_t, const disklabel* nlp, bool) {
    auto* cd = static_cast<cd_softc*>(sc);
    if (int error = cdlock(cd); error != 0) return error;
    // The flag is raised only while the driver lock is held and is cleared before the unlock,
    // whether or not disklabel_set succeeds.
    cd->flags |= CD_LABELLING;
    // The caller's label is const, so disklabel_set is given a private copy.
    disklabel copy = *nlp;
    int error = disklabel_set(cd->sc_dk.dk_label, &copy, 0, cd->sc_dk.dk_cpulabel);
    cd->flags &= ~CD_LABELLING;
    cdunlock(cd);
    return error;
}

constexpr disk_label_ops cd_label_ops = {.defaultlabel = cd_defaultlabel_of, .setlabel = cd_setlabel};

// Requests allowed without a known medium (on the raw partition only).
bool cd_without_media(uint32_t cmd) {
    switch (cmd) {
    case CDIOCGETVOL: case CDIOCSETVOL: case CDIOCSETMONO: case CDIOCSETSTEREO: case CDIOCSETMUTE:
    case CDIOCSETLEFT: case CDIOCSETRIGHT: case CDIOCSETDEBUG: case CDIOCCLRDEBUG: case CDIOCRESET:
    case SCIOCUNITRESET: case CDIOCEJECT: case ODIOCEJECT: case DIOCEJECT: case CDIOCALLOW:
    case CDIOCPREVENT: case CDIOCCLOSE: case CDIOCLOADUNLOAD: case DIOCLOCK: case DIOCWLABEL:
    case DVD_READ_STRUCT: case SCIOCIDENTIFY: case OSCIOCIDENTIFY: case SCIOCDEBUG: case SCIOCCOMMAND:
        return true;
    default: return false;
    }
}

int cd_eject(cd_softc* cd) { return scsipi_start(cd->periph, CD_SSS_STOP | CD_SSS_LOEJ, 0); }

int cd_read_toc_entries(cd_softc* cd, ioc_read_toc_entry* te) {
    int len = te->data_len;
    // At least one 8-byte entry must fit, and 800 bytes is the whole table of 100 entries. With
    // the 4-byte header added below, the largest read exactly fills cd_toc.
    if (len < static_cast<int>(sizeof(cd_toc_entry)) || len > 800) return EINVAL;
    cd_toc toc;
    memset(&toc, 0, sizeof toc);
    int error = cd_read_toc(cd, te->address_format, te->starting_track, &toc, len + 4, XFER_DATA_ONSTACK, 0);
    if (error != 0) return error;
    // Without this check a reversed pair of track numbers would give a meaningless entry count
    // below.
    if (toc.header.ending_track < toc.header.starting_track) return EIO;
    if (te->address_format == CD_LBA_FORMAT) {
        int n = toc.header.ending_track - toc.header.starting_track + 2;   // the tracks and the lead-out
        int read = len / static_cast<int>(sizeof(cd_toc_entry));
        // The header describes the whole disc, but only len bytes of entries were read. For tracks
        // 1 to 12, n is 13; with len 40 it drops to 5.
        if (n > read) n = read;
        if (n > CD_TOC_MAX_ENTRIES) n = CD_TOC_MAX_ENTRIES;
        for (int i = 0; i < n; ++i) {
            // Keeps the low four bits and records the block-address format in the high four.
            toc.entries[i].addr_type_control = static_cast<uint8_t>(
                (toc.entries[i].addr_type_control & 0x0f) | CD_LBA_FORMAT << 4);
            toc_entry_to_host(cd, &toc.entries[i]);
        }
    }
    toc_header_to_host(cd, &toc.header);
    // The length in the header does not count its own two bytes but does count the two track
    // numbers. Three entries give 26, so 24 bytes are copied. The clamps handle a drive that
    // reports more than was asked for, or less than 2.
    int n = static_cast<int>(toc.header.len) - 2;
    if (n > len) n = len;
    if (n < 0) n = 0;
    return copy_to_user(toc.entries, te->data, static_cast<size_t>(n));
}

int cd_read_msaddr(cd_softc* cd, int* arg) {
    // Session 0 is the only one accepted; the same integer then carries the result back.
    if (*arg != 0) return EINVAL;
    struct {
        ioc_toc_header header;
        cd_toc_entry entry;
    } toc;
    memset(&toc, 0, sizeof toc);
    int error = cd_read_toc(cd, 0, 0, &toc, sizeof toc, XFER_DATA_ONSTACK, 0x40);
    if (error != 0) return error;
    toc_header_to_host(cd, &toc.header);
    // The answer is used only if the drive filled the whole entry: 4 header bytes and 8 entry
    // bytes, less the 2 of the length field, make 10. A shorter answer, or a track number of 1 or
    // less, yields 0 rather than an error.
    toc_entry_to_host(cd, &toc.entry);
    *arg = toc.header.len >= 10 && toc.entry.track > 1 ? static_cast<int>(toc_entry_addr(toc.entry)) : 0;
    return 0;
}

int cd_read_subchannel_ioctl(cd_softc* cd, ioc_read_subchannel* args) {
    int len = args->data_len;
    // The lower bound guarantees that the 4-byte header, whose length field is read below, was
    // requested; the upper one is the size of data.
    if (len < 4 || len > 48) return EINVAL;
    uint8_t data[48] = {};
    int error = cd_read_subchannel(cd, args->address_format, args->data_format, args->track, data, len,
                                   XFER_DATA_ONSTACK);
    if (error != 0) return error;
    // The length in bytes 2 and 3 leaves out the 4-byte header: a value of 12 means 16 bytes to
    // copy. It is read as big-endian whatever the TOC quirk says.
    int n = get_be16(data + 2) + 4;
    if (n > len) n = len;
    return copy_to_user(data, args->data, static_cast<size_t>(n));
}

int cd_read_dvd_structure(cd_softc* cd, dvd_struct* s) {
    int alloc;
    int layer = 0;
    switch (s->type) {
    // Each allocation is a 4-byte header plus the payload; here four layer descriptors of 20 bytes
    // make 84. Only the physical and manufacturer forms take a layer number from the caller.
    case DVD_STRUCT_PHYSICAL: alloc = 84; layer = s->physical.layer_num; break;
    case DVD_STRUCT_BCA: alloc = 192; break;
    case DVD_STRUCT_MANUFACT: alloc = 2052; layer = s->manufact.layer_num; break;
    default: return EINVAL;
    }
    // The buffer is zeroed, so fields the drive does not fill read as 0. From here on, errors are
    // kept in error and fall through to the free at the end.
    auto* reply = static_cast<uint8_t*>(malloc(static_cast<size_t>(alloc), M_TEMP, M_ZERO));
    uint8_t cmd[12] = {ATAPI_READ_DVD_STRUCTURE};
    cmd[6] = static_cast<uint8_t>(layer);
    cmd[7] = s->type;
    scsipi_put_be16(cmd + 8, static_cast<uint32_t>(alloc));
    int error = cd_cmd(cd, cmd, sizeof cmd, reply, alloc, XFER_DATA_IN);
    if (error == 0) {
        int length = get_be16(reply);
        switch (s->type) {
        case DVD_STRUCT_PHYSICAL:
            for (int i = 0; i < 4; ++i) {
                // Descriptor i starts at 4 + 20 * i, so the last one begins at byte 64 and ends at
                // byte 83.
                const uint8_t* d = reply + 4 + 20 * i;
                dvd_layer& l = s->physical.layer[i];
                l.book = d[0];
                l.size_rate = d[1];
                l.layer = d[2] & 0x7f;
                l.density = d[3];
                l.start_sector = scsipi_be32(d + 4);
                l.end_sector = scsipi_be32(d + 8);
                l.end_sector_l0 = scsipi_be32(d + 12);
                l.bca = (d[16] & 0x80) ? 1 : 0;
            }
            break;
        case DVD_STRUCT_BCA:
            // The drive supplies this length, so it is held to the destination's size before the
            // copy; fewer than 12 bytes is refused as well.
            if (length < 12 || length > static_cast<int>(sizeof s->bca.value)) {
                error = EIO;
                break;
            }
            s->bca.len = length;
            memcpy(s->bca.value, reply + 4, static_cast<size_t>(length));
            break;
        case DVD_STRUCT_MANUFACT:
            // Here only the upper bound matters: the value comes from 16 unsigned bits, so it
            // cannot be negative, and a zero length copies nothing.
            if (length > static_cast<int>(sizeof s->manufact.value)) {
                error = EIO;
                break;
            }
            s->manufact.len = length;
            memcpy(s->manufact.value, reply + 4, static_cast<size_t>(length));
            break;
        }
    }
    free(reply, M_TEMP);
    return error;
}
}  // namespace

int cd_play(cd_softc* cd, int blkno, int nblks) {
    uint8_t cmd[10] = {CD_PLAY_10};
    scsipi_put_be32(cmd + 2, static_cast<uint32_t>(blkno));
    // The command has 16 bits for the block count, unlike the 32 bits of the start address.
    scsipi_put_be16(cmd + 7, static_cast<uint32_t>(nblks));
    return cd_cmd(cd, cmd, sizeof cmd, nullptr, 0, 0);
}

int cd_play_msf(cd_softc* cd, int startm, int starts, int startf, int endm, int ends, int endf) {
    uint8_t cmd[10] = {CD_PLAY_MSF};
    cmd[3] = static_cast<uint8_t>(startm);
    cmd[4] = static_cast<uint8_t>(starts);
    cmd[5] = static_cast<uint8_t>(startf);
    cmd[6] = static_cast<uint8_t>(endm);
    cmd[7] = static_cast<uint8_t>(ends);
    cmd[8] = static_cast<uint8_t>(endf);
    return cd_cmd(cd, cmd, sizeof cmd, nullptr, 0, 0);
}

// A go of 1 resumes play and 0 pauses it, as the two requests in cdioctl pass it.
int cd_pause(cd_softc* cd, int go) {
    uint8_t cmd[10] = {CD_PAUSE_RESUME};
    cmd[8] = static_cast<uint8_t>(go);
    return cd_cmd(cd, cmd, sizeof cmd, nullptr, 0, 0);
}

// The adapter resets the unit instead of sending the (empty) command.
int cd_reset(cd_softc* cd) {
    uint8_t cmd[12] = {};
    return cd_cmd(cd, cmd, sizeof cmd, nullptr, 0, XFER_RESET);
}

// data must have room for len bytes. The data direction is added here, so callers pass only extra
// flags such as XFER_DATA_ONSTACK. XFER_SILENT is set for every call.
int cd_read_subchannel(cd_softc* cd, int format, int data_format, int track, void* data, int len,
                       uint32_t flags) {
    uint8_t cmd[10] = {CD_READ_SUBCHANNEL};
    if (format == CD_MSF_FORMAT) cmd[1] = CD_MSF;
    cmd[2] = 0x40;                         // sub-channel data wanted
    cmd[3] = static_cast<uint8_t>(data_format);
    cmd[6] = static_cast<uint8_t>(track);
    scsipi_put_be16(cmd + 7, static_cast<uint32_t>(len));
    return cd_cmd(cd, cmd, sizeof cmd, data, len, flags | XFER_DATA_IN | XFER_SILENT);
}

// Any format other than CD_MSF_FORMAT asks for block addresses. The answer is left in the drive's
// byte order; callers convert it with the toc_*_to_host helpers where they need to.
int cd_read_toc(cd_softc* cd, int format, int start, void* data, int len, uint32_t flags, int control) {
    uint8_t cmd[10] = {SCSI_READ_TOC};
    if (format == CD_MSF_FORMAT) cmd[1] = CD_MSF;
    cmd[6] = static_cast<uint8_t>(start);
    scsipi_put_be16(cmd + 7, static_cast<uint32_t>(len));
    cmd[9] = static_cast<uint8_t>(control);
    return cd_cmd(cd, cmd, sizeof cmd, data, len, flags | XFER_DATA_IN);
}

int cd_load_toc(cd_softc* cd, cd_toc* toc, uint32_t flags) {
    memset(toc, 0, sizeof *toc);
    // The first read fetches only the header, to learn how many tracks there are and so how much
    // to ask for next.
    int error = cd_read_toc(cd, 0, 0, toc, sizeof toc->header, flags, 0);
    if (error != 0) return error;
    int first = toc->header.starting_track, last = toc->header.ending_track;
    if (last < first) return EIO;
    // One 8-byte entry per track, one more for the lead-out, and the 4-byte header. Tracks 1 to 12
    // give 11 * 8 + 20 = 108, which is 4 + 13 * 8.
    int len = (last - first) * 8 + 20;
    if (len > static_cast<int>(sizeof *toc)) len = static_cast<int>(sizeof *toc);
    error = cd_read_toc(cd, CD_MSF_FORMAT, 0, toc, len, flags, 0);
    if (error != 0) return error;
    // The second answer carries its own header: it must still fit what was read.
    int n = toc->header.ending_track - toc->header.starting_track + 2;
    if (toc->header.ending_track < toc->header.starting_track || 4 + 8 * n > len) return EIO;
    return 0;
}

// The index arguments are ignored: play runs from the start of strack to the start of the track
// after etrack.
int cd_play_tracks(cd_softc* cd, int strack, int, int etrack, int) {
    if (etrack == 0) return EIO;
    if (etrack < strack) return EINVAL;
    cd_toc toc;
    int error = cd_load_toc(cd, &toc, XFER_DATA_ONSTACK);
    if (error != 0) return error;
    int first = toc.header.starting_track, last = toc.header.ending_track;
    if (strack < first || strack > last) return EINVAL;
    // Play ends where the next track begins. On a disc with tracks 1 to 12, an etrack of 5 ends at
    // track 6, while 12 or more ends at 13, the lead-out's slot.
    int end = etrack + 1 < last + 1 ? etrack + 1 : last + 1;   // the lead-out at most
    // The table is indexed from the first track, which need not be 1. The checks above keep both
    // indexes inside what cd_load_toc verified. Byte 0 of an address is skipped; minute, second
    // and frame follow it.
    const uint8_t* s = toc.entries[strack - first].addr;
    const uint8_t* e = toc.entries[end - first].addr;
    return cd_play_msf(cd, s[1], s[2], s[3], e[1], e[2], e[3]);
}

void lba2msf(uint32_t lba, uint8_t* m, uint8_t* s, uint8_t* f) {
    // There are 75 frames in a second and 4500 in a minute, and block 0 lies at 0:02:00, hence the
    // 150. Block 10000 becomes 10150, which is 2 minutes, 15 seconds and 25 frames. The sum is
    // kept to 24 bits.
    lba = (lba + 150) & 0xffffff;
    *m = static_cast<uint8_t>(lba / 4500);
    lba %= 4500;
    *s = static_cast<uint8_t>(lba / 75);
    *f = static_cast<uint8_t>(lba % 75);
}

// Inverse of lba2msf: 2:15:25 gives 10150 - 150 = 10000. Times before 0:02:00 wrap around as
// unsigned values, and adding 150 again undoes the wrap.
uint32_t msf2lba(uint8_t m, uint8_t s, uint8_t f) { return m * 4500u + s * 75u + f - 150u; }

// Process context.
int cdioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p) {
    uint32_t unit = cd_unit(dev);
    // The unit comes from the device number, so both the range and the slot are checked before the
    // softc is used.
    if (unit >= static_cast<uint32_t>(cd_cd.cd_ndevs) || cd_cd.cd_devs[unit] == nullptr) return ENXIO;
    auto* cd = reinterpret_cast<cd_softc*>(cd_cd.cd_devs[unit]);
    scsipi_periph* periph = cd->periph;
    uint32_t part = cd_part(dev);
    // Without a loaded medium a request must both name the raw partition and be on the
    // cd_without_media list. A request added to the switch below that works on an empty drive must
    // be added to that list too.
    if (!(periph->flags & PF_MEDIA_LOADED) && (part != CD_RAW_PART || !cd_without_media(cmd)))
        return (periph->flags & PF_OPEN) ? EIO : ENODEV;
    if (cmd == DIOCWLABEL) return EBADF;   // the label sector is never written
    // EPASSTHROUGH means the label code did not recognise the request; any other result, success
    // included, is final.
    int error = disk_label_ioctl(&cd->sc_dk, dev, cmd, data, flag, part, cd_label_ops, cd);
    if (error != EPASSTHROUGH) return error;
    const cd_ops* ops = cd->ops;
    switch (cmd) {
    case CDIOCPLAYTRACKS: {
        auto* pt = static_cast<ioc_play_track*>(data);
        // The bus operation runs before play is started, and its failure stops the request. On
        // ATAPI it does nothing and returns 0.
        if ((error = ops->cdo_set_pa_immed(cd, 0)) != 0) return error;
        return cd_play_tracks(cd, pt->start_track, pt->start_index, pt->end_track, pt->end_index);
    }
    case CDIOCPLAYBLOCKS: {
        auto* pb = static_cast<ioc_play_blocks*>(data);
        if ((error = ops->cdo_set_pa_immed(cd, 0)) != 0) return error;
        return cd_play(cd, pb->blk, pb->len);
    }
    case CDIOCPLAYMSF: {
        auto* pm = static_cast<ioc_play_msf*>(data);
        if ((error = ops->cdo_set_pa_immed(cd, 0)) != 0) return error;
        return cd_play_msf(cd, pm->start_m, pm->start_s, pm->start_f, pm->end_m, pm->end_s, pm->end_f);
    }
    case CDIOCREADSUBCHANNEL: return cd_read_subchannel_ioctl(cd, static_cast<ioc_read_subchannel*>(data));
    case CDIOREADTOCHEADER: {
        auto* th = static_cast<ioc_toc_header*>(data);
        ioc_toc_header h{};
        if ((error = cd_read_toc(cd, 0, 0, &h, sizeof h, XFER_DATA_ONSTACK, 0)) != 0) return error;
        // The header is converted in a local copy, so the caller's structure is untouched when the
        // read fails.
        toc_header_to_host(cd, &h);
        *th = h;
        return 0;
    }
    case CDIOREADTOCENTRIES: return cd_read_toc_entries(cd, static_cast<ioc_read_toc_entry*>(data));
    case CDIOREADMSADDR: return cd_read_msaddr(cd, static_cast<int*>(data));
    case CDIOCSETPATCH: {
        auto* ap = static_cast<ioc_patch*>(data);
        return ops->cdo_setchan(cd, ap->patch[0], ap->patch[1], ap->patch[2], ap->patch[3], 0);
    }
    case CDIOCGETVOL: return ops->cdo_getvol(cd, static_cast<ioc_vol*>(data), 0);
    case CDIOCSETVOL: return ops->cdo_setvol(cd, static_cast<const ioc_vol*>(data), 0);
    // Channel values are bits: 1 is left, 2 is right, 3 is both and 0 is silence. Each of these
    // presets drives ports 0 and 1 and silences ports 2 and 3.
    case CDIOCSETMONO: return ops->cdo_setchan(cd, 3, 3, 0, 0, 0);
    case CDIOCSETSTEREO: return ops->cdo_setchan(cd, 1, 2, 0, 0, 0);
    case CDIOCSETMUTE: return ops->cdo_setchan(cd, 0, 0, 0, 0, 0);
    case CDIOCSETLEFT: return ops->cdo_setchan(cd, 1, 1, 0, 0, 0);
    case CDIOCSETRIGHT: return ops->cdo_setchan(cd, 2, 2, 0, 0, 0);
    case CDIOCSETDEBUG: periph->debug_flags |= 0x3; return 0;
    case CDIOCCLRDEBUG: periph->debug_flags &= ~0x3; return 0;
    case CDIOCPAUSE: return cd_pause(cd, 0);
    case CDIOCRESUME: return cd_pause(cd, 1);
    case CDIOCRESET:
    case SCIOCUNITRESET: return cd_reset(cd);
    case CDIOCSTART: return scsipi_start(periph, CD_SSS_START, 0);
    case CDIOCSTOP: return scsipi_start(periph, CD_SSS_STOP, 0);
    case DIOCEJECT:
        // A zero argument asks for the careful eject. Asked through partition 3, an open mask of
        // 0x9 still holds bit 0 after bit 3 is removed and gives EBUSY. A nonzero argument skips
        // both steps.
        if (*static_cast<int*>(data) == 0) {
            // Only the partition asking may be open, and the door must let go first.
            if (cd->sc_dk.dk_openmask & ~(1 << part)) return EBUSY;
            if ((error = scsipi_prevent(periph, CD_PR_ALLOW, XFER_IGNORE_NOT_READY)) != 0) return error;
        }
        return cd_eject(cd);
    case CDIOCEJECT:
    case ODIOCEJECT: return cd_eject(cd);
    case CDIOCALLOW: return scsipi_prevent(periph, CD_PR_ALLOW, 0);
    case CDIOCPREVENT: return scsipi_prevent(periph, CD_PR_PREVENT, 0);
    case DIOCLOCK: return scsipi_prevent(periph, *static_cast<int*>(data) ? CD_PR_PREVENT : CD_PR_ALLOW, 0);
    // The opposite of cd_eject: the same load/eject bit, but with start. Not-ready and
    // media-change conditions are ignored, since closing the tray can cause both.
    case CDIOCCLOSE:
        return scsipi_start(periph, CD_SSS_START | CD_SSS_LOEJ, XFER_IGNORE_NOT_READY | XFER_IGNORE_MEDIA_CHANGE);
    case CDIOCLOADUNLOAD: {
        auto* args = static_cast<ioc_load_unload*>(data);
        return ops->cdo_load_unload(cd, args->options, args->slot);
    }
    case DVD_READ_STRUCT: return cd_read_dvd_structure(cd, static_cast<dvd_struct*>(data));
    default:
        // Requests not handled above go to the mid-layer, and only through the raw partition.
        if (part != CD_RAW_PART) return ENOTTY;
        return scsipi_do_ioctl(periph, dev, cmd, data, flag, p);
    }
}
