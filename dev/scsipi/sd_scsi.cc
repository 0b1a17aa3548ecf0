// The SCSI side of the disk driver: matching direct-access and optical units on SCSI
// channels, and the four disk operations over SCSI commands: the geometry from READ
// CAPACITY and the rigid-disk or flexible-disk mode page (or a made-up one), SYNCHRONIZE
// CACHE, and reading and setting the caching mode page.
//
// Rules:
// - Everything here runs in process context (or, polled, at shutdown) and sleeps in its
//   commands unless the flags say otherwise.
// - Mode pages are read through the header the unit sent: its block-descriptor length places
//   the page, and only bytes inside the length the unit gave (and the buffer) are believed.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/scsipi/sdvar.h"
#include "sys/errno.h"

namespace {
constexpr scsipi_inquiry_pattern sd_patterns[] = {
    {T_DIRECT, 0, "", "", ""},
    {T_DIRECT, 1, "", "", ""},
    {T_OPTICAL, 0, "", "", ""},
    {T_OPTICAL, 1, "", "", ""},
};

constexpr int MODE_SENSE_LEN = 44;         // 4-byte header, block descriptor, a 32-byte page
constexpr int MODE_SENSE_BIG_LEN = 48;     // the same behind the 8-byte header
constexpr uint8_t PAGE_RIGID_GEOMETRY = 4, PAGE_FLEX_GEOMETRY = 5, PAGE_CACHING = 8;
constexpr uint8_t PAGE_CHANGEABLE = 0x40;  // page-control field: changeable values
constexpr uint8_t CACHING_RCD = 0x01, CACHING_WCE = 0x04;   // page byte 2
constexpr uint8_t PAGE_PS = 0x80;          // page byte 0: the page is saveable
constexpr int32_t SD_MAX_SECTORS = 0x7fffffff;

// A mode-sense answer as received.
struct sd_mode_reply {
    alignas(4) uint8_t data[MODE_SENSE_BIG_LEN];
    bool big;                              // MODE SENSE(10): 8-byte header
    int valid;                             // bytes the header claims, within the buffer
};

uint32_t be24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }

bool use_big(const scsipi_periph* periph) {
    return (periph->quirks & QUIRK_ONLY_BIG) && !(periph->quirks & QUIRK_NO_BIG_MODE_SENSE);
}

// Process context; sleeps.
int sd_scsi_mode_sense(sd_softc* sd, int page, sd_mode_reply* r, uint32_t flags) {
    scsipi_periph* periph = sd->periph;
    memset(r, 0, sizeof *r);
    r->big = use_big(periph);
    flags |= XFER_DATA_ONSTACK | XFER_SILENT;
    int error = r->big ? scsipi_mode_sense_big(periph, 0, page, r->data, MODE_SENSE_BIG_LEN, flags, 4, 6000)
                       : scsipi_mode_sense(periph, 0, page, r->data, MODE_SENSE_LEN, flags, 4, 6000);
    if (error != 0) return error;
    int claimed = r->big ? static_cast<int>(r->data[0] << 8 | r->data[1]) + 2 : r->data[0] + 1;
    int room = r->big ? MODE_SENSE_BIG_LEN : MODE_SENSE_LEN;
    r->valid = claimed < room ? claimed : room;
    return 0;
}

int header_len(const sd_mode_reply& r) { return r.big ? 8 : 4; }
int bdesc_len(const sd_mode_reply& r) { return r.big ? (r.data[6] << 8 | r.data[7]) : r.data[3]; }

// The block length of the first block descriptor, or 0 without one.
uint32_t reply_blksize(const sd_mode_reply& r) {
    int off = header_len(r);
    if (bdesc_len(r) < 8 || off + 8 > r.valid) return 0;
    return be24(&r.data[off + 5]);
}

// The page `code` with at least `need` bytes (its code and length bytes included), or null
// when the answer holds no such page: another page, or one cut short.
uint8_t* reply_page(sd_mode_reply& r, uint8_t code, int need) {
    int off = header_len(r) + bdesc_len(r);
    if (off + 2 > r.valid || (r.data[off] & 0x3f) != code) return nullptr;
    int len = 2 + r.data[off + 1];
    if (len < need || off + need > r.valid) return nullptr;
    return &r.data[off];
}

// Offset and length of the page found by reply_page, for sending it back.
int reply_select_len(const sd_mode_reply& r) {
    int off = header_len(r) + bdesc_len(r);
    int len = off + 2 + r.data[off + 1];
    return len <= r.valid ? len : -1;
}

int32_t clamp_sectors(uint64_t n) { return n > SD_MAX_SECTORS ? SD_MAX_SECTORS : static_cast<int32_t>(n); }

// The block size of a mode-sense answer: 512 when the unit gives none; 0 when it gives one
// the driver cannot address.
uint32_t usable_blksize(uint32_t n) {
    if (n == 0) return DEV_BSIZE;
    return sd_blksize_usable(n) ? n : 0;
}

// READ CAPACITY's count of sectors; false after a message for a disk whose count it cannot
// give (2 TiB and more of 512-byte sectors): such a disk attaches with no size at all, since
// any size given would be wrong and a tool would trust it.
bool unit_size(sd_softc* sd, uint32_t flags, uint64_t* size) {
    *size = scsipi_size(sd->periph, flags);
    if (*size <= 0xffffffffu) return true;
    printf("%s: disk too large for this system: its size cannot be read\n", sd->dev.dev_name);
    return false;
}

int sd_scsi_get_parms(sd_softc* sd, sd_geometry* dp, uint32_t flags) {
    scsipi_periph* periph = sd->periph;
    dp->rot_rate = 3600;
    if (sd->type == T_OPTICAL) {
        dp->blksize = DEV_BSIZE;
        uint64_t size;
        if (!unit_size(sd, flags, &size) || size == 0) return SDGP_RESULT_OFFLINE;
        alignas(4) uint8_t d[12] = {};
        if (scsipi_mode_sense(periph, 0, 0x3f, d, sizeof d, flags | XFER_DATA_ONSTACK, 4, 6000) != 0)
            return SDGP_RESULT_OFFLINE;
        uint32_t blksize = usable_blksize(d[3] >= 8 ? be24(&d[9]) : 0);
        if (blksize == 0) return SDGP_RESULT_UNFORMATTED;
        dp->blksize = static_cast<int>(blksize);
        dp->disksize = clamp_sectors(size);
        dp->heads = 64;
        dp->sectors = 32;
        dp->cyls = dp->disksize / 2048;
        return SDGP_RESULT_OK;
    }

    sd_mode_reply r;
    int nonsense_page = 0;
    if (sd_scsi_mode_sense(sd, PAGE_RIGID_GEOMETRY, &r, flags) == 0) {
        const uint8_t* pg = reply_page(r, PAGE_RIGID_GEOMETRY, 6);
        uint32_t cyls = pg != nullptr ? be24(&pg[2]) : 0;
        uint32_t heads = pg != nullptr ? pg[5] : 0;
        if (heads != 0 && cyls != 0) {
            uint32_t blksize = usable_blksize(reply_blksize(r));
            if (blksize == 0) return SDGP_RESULT_UNFORMATTED;
            uint64_t size;
            if (!unit_size(sd, flags, &size)) return SDGP_RESULT_OFFLINE;
            dp->blksize = static_cast<int>(blksize);
            dp->heads = static_cast<int>(heads);
            dp->cyls = static_cast<int>(cyls);
            dp->disksize = clamp_sectors(size);
            // In 64 bits: 255 heads of 2^24 cylinders overflow 32.
            dp->sectors = static_cast<int>(static_cast<uint64_t>(static_cast<uint32_t>(dp->disksize)) /
                                           (static_cast<uint64_t>(heads) * cyls));
            return SDGP_RESULT_OK;
        }
        nonsense_page = PAGE_RIGID_GEOMETRY;
    } else if (sd_scsi_mode_sense(sd, PAGE_FLEX_GEOMETRY, &r, flags) == 0) {
        const uint8_t* pg = reply_page(r, PAGE_FLEX_GEOMETRY, 10);
        uint32_t heads = pg != nullptr ? pg[4] : 0;
        uint32_t sectors = pg != nullptr ? pg[5] : 0;
        uint32_t cyls = pg != nullptr ? (static_cast<uint32_t>(pg[8]) << 8 | pg[9]) : 0;
        uint64_t size = static_cast<uint64_t>(heads) * cyls * sectors;
        if (size != 0) {
            uint32_t blksize = usable_blksize(reply_blksize(r));
            if (blksize == 0) return SDGP_RESULT_UNFORMATTED;
            dp->blksize = static_cast<int>(blksize);
            dp->heads = static_cast<int>(heads);
            dp->sectors = static_cast<int>(sectors);
            dp->cyls = static_cast<int>(cyls);
            dp->disksize = clamp_sectors(size);
            return SDGP_RESULT_OK;
        }
        nonsense_page = PAGE_FLEX_GEOMETRY;
    }

    if (!(periph->quirks & QUIRK_NO_MODE_SENSE)) {
        if (nonsense_page != 0) printf("%s: mode sense (%d) returned nonsense", sd->dev.dev_name, nonsense_page);
        else printf("%s: could not mode sense (4/5)", sd->dev.dev_name);
        printf("; using fictitious geometry\n");
    }
    uint64_t size;
    if (!unit_size(sd, flags, &size)) return SDGP_RESULT_OFFLINE;
    dp->disksize = clamp_sectors(size);
    dp->blksize = DEV_BSIZE;
    scsipi_adapter* adapt = periph->channel->adapter;
    if (adapt->getgeom != nullptr && adapt->getgeom(periph, dp, static_cast<uint32_t>(size)) != 0)
        return SDGP_RESULT_OK;
    dp->heads = 64;
    dp->sectors = 32;
    dp->cyls = dp->disksize / 2048;
    return SDGP_RESULT_OK;
}

int sd_scsi_flush(sd_softc* sd, uint32_t flags) {
    scsipi_periph* periph = sd->periph;
    if (periph->version < 2 || (periph->quirks & QUIRK_NO_SYNC_CACHE)) return 0;
    {
        spl_guard s(IPL_BIO);
        sd->flags |= SD_FLUSHING;
    }
    uint8_t cmd[10] = {SCSI_SYNCHRONIZE_CACHE};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, 4, 100000, nullptr,
                          flags | XFER_IGNORE_ILLEGAL_REQUEST);
}

int sd_scsi_getcache(sd_softc* sd, int* bits) {
    if (sd->periph->version < 2) return EOPNOTSUPP;
    sd_mode_reply r;
    if (int error = sd_scsi_mode_sense(sd, PAGE_CACHING, &r, 0); error != 0) return error;
    const uint8_t* pg = reply_page(r, PAGE_CACHING, 3);
    if (pg == nullptr) return EIO;
    int b = 0;
    if (!(pg[2] & CACHING_RCD)) b |= DKCACHE_READ;
    if (pg[2] & CACHING_WCE) b |= DKCACHE_WRITE;
    if (pg[0] & PAGE_PS) b |= DKCACHE_SAVE;
    if (sd_scsi_mode_sense(sd, PAGE_CACHING | PAGE_CHANGEABLE, &r, 0) == 0) {
        if (const uint8_t* ch = reply_page(r, PAGE_CACHING, 3); ch != nullptr) {
            if (ch[2] & CACHING_RCD) b |= DKCACHE_RCHANGE;
            if (ch[2] & CACHING_WCE) b |= DKCACHE_WCHANGE;
        }
    }
    *bits = b;
    return 0;
}

int sd_scsi_setcache(sd_softc* sd, int bits) {
    scsipi_periph* periph = sd->periph;
    if (periph->version < 2) return EOPNOTSUPP;
    sd_mode_reply r;
    if (int error = sd_scsi_mode_sense(sd, PAGE_CACHING, &r, 0); error != 0) return error;
    uint8_t* pg = reply_page(r, PAGE_CACHING, 3);
    int len = pg != nullptr ? reply_select_len(r) : -1;
    if (len < 0) return EIO;
    uint8_t old = pg[2];
    uint8_t now = static_cast<uint8_t>(old & ~(CACHING_RCD | CACHING_WCE));
    if (!(bits & DKCACHE_READ)) now |= CACHING_RCD;
    if (bits & DKCACHE_WRITE) now |= CACHING_WCE;
    if (now == old) return 0;
    pg[2] = now;
    pg[0] &= 0x3f;                         // the saveable bit is reserved in MODE SELECT
    r.data[0] = 0;                         // so is the data length
    if (r.big) r.data[1] = 0;
    constexpr int PF = 0x10;               // page format
    uint32_t flags = XFER_DATA_ONSTACK;
    return r.big ? scsipi_mode_select_big(periph, PF, r.data, len, flags, 4, 10000)
                 : scsipi_mode_select(periph, PF, r.data, len, flags, 4, 10000);
}

constinit const sd_ops sd_scsi_ops = {
    .get_parms = sd_scsi_get_parms, .flush = sd_scsi_flush, .getcache = sd_scsi_getcache,
    .setcache = sd_scsi_setcache,
};
}  // namespace

int sd_scsi_match(device*, cfdata*, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    if (sa->sa_periph->channel->bustype->bustype_type != SCSIPI_BUSTYPE_SCSI) return 0;
    int priority;
    (void)scsipi_inqmatch(&sa->sa_inqbuf, sd_patterns, sizeof sd_patterns / sizeof sd_patterns[0],
                          sizeof sd_patterns[0], &priority);
    return priority;
}

// Configuration time; sleeps in sdattach's commands.
void sd_scsi_attach(device*, device* self, void* aux) {
    auto* sd = reinterpret_cast<sd_softc*>(self);
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    scsipi_periph* periph = sa->sa_periph;
    sd->type = sa->sa_inqbuf.type & SID_TYPE;
    scsipi_strvis(sd->name, sizeof sd->name, reinterpret_cast<const uint8_t*>(sa->sa_inqbuf.product), 16);
    if (periph->version == 0) sd->flags |= SD_ANCIENT;
    sdattach(sd, periph, &sd_scsi_ops);
}

const cfattach sd_scsibus_ca = {sizeof(sd_softc), sd_scsi_match, sd_scsi_attach, sd_detach, sd_activate};
