// CD-ROM and DVD requests: audio play and volume, table-of-contents and sub-channel reads,
// tray and door control, DVD structure reads. The records are what user programs pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// Address formats of TOC and sub-channel reads.
enum : uint8_t { CD_LBA_FORMAT = 1, CD_MSF_FORMAT = 2 };
// Sub-channel data formats.
enum : uint8_t { CD_SUBQ_DATA = 0, CD_CURRENT_POSITION = 1, CD_MEDIA_CATALOG = 2, CD_TRACK_INFO = 3 };
// Audio status (byte 1 of a sub-channel reply).
enum : uint8_t {
    CD_AS_AUDIO_INVALID = 0x00, CD_AS_PLAY_IN_PROGRESS = 0x11, CD_AS_PLAY_PAUSED = 0x12,
    CD_AS_PLAY_COMPLETED = 0x13, CD_AS_PLAY_ERROR = 0x14, CD_AS_NO_STATUS = 0x15,
};

struct ioc_toc_header {
    uint16_t len;                          // bytes of the table after this field
    uint8_t starting_track;
    uint8_t ending_track;
};
static_assert(size_is<ioc_toc_header, 4>());

// One table-of-contents entry as the drive sends it.
struct cd_toc_entry {
    uint8_t nothing1;
    uint8_t addr_type_control;             // address type bits 4-7, control bits 0-3
    uint8_t track;                         // 0xaa: the lead-out
    uint8_t nothing2;
    uint8_t addr[4];                       // block (drive order) or 0, minute, second, frame
};
static_assert(size_is<cd_toc_entry, 8>());
constexpr uint8_t CD_TOC_LEADOUT = 0xaa;

struct ioc_play_track {
    uint8_t start_track, start_index, end_track, end_index;
};
static_assert(size_is<ioc_play_track, 4>());

struct ioc_play_blocks {
    int blk;
    int len;
};
static_assert(size_is<ioc_play_blocks, 8>());

struct ioc_play_msf {
    uint8_t start_m, start_s, start_f, end_m, end_s, end_f;
};
static_assert(size_is<ioc_play_msf, 6>());

struct ioc_patch {
    uint8_t patch[4];                      // channel selection of the four output ports
};
struct ioc_vol {
    uint8_t vol[4];                        // volume of the four output ports
};
static_assert(size_is<ioc_patch, 4>() && size_is<ioc_vol, 4>());

struct ioc_load_unload {
    uint8_t options;                       // 0 load, 1 unload
    uint8_t slot;
};
static_assert(size_is<ioc_load_unload, 2>());

struct ioc_read_toc_entry {
    uint8_t address_format;
    uint8_t starting_track;
    uint16_t data_len;
    cd_toc_entry* data;                    // user memory
};
static_assert(size_is<ioc_read_toc_entry, 8>());

struct ioc_read_subchannel {
    uint8_t address_format;
    uint8_t data_format;
    uint8_t track;
    uint16_t data_len;
    void* data;                            // user memory
};
static_assert(size_is<ioc_read_subchannel, 12>() && offsetof(ioc_read_subchannel, data_len) == 4);

// DVD structure reads.
enum : uint8_t { DVD_STRUCT_PHYSICAL = 0, DVD_STRUCT_COPYRIGHT = 1, DVD_STRUCT_DISCKEY = 2,
                 DVD_STRUCT_BCA = 3, DVD_STRUCT_MANUFACT = 4 };
struct dvd_layer {                         // 20 bytes
    uint8_t book;                          // book version bits 0-3, book type bits 4-7
    uint8_t size_rate;                     // minimum rate bits 0-3, disc size bits 4-7
    uint8_t layer;                         // layer type bits 0-3, track path bit 4, layers bits 5-6
    uint8_t density;                       // track density bits 0-3, linear density bits 4-7
    uint8_t bca;                           // bit 0: burst-cutting area present
    uint32_t start_sector;
    uint32_t end_sector;
    uint32_t end_sector_l0;
};
static_assert(size_is<dvd_layer, 20>() && offsetof(dvd_layer, start_sector) == 8);
struct dvd_physical {
    uint8_t type;
    uint8_t layer_num;
    dvd_layer layer[4];
};
struct dvd_bca {
    uint8_t type;
    int len;
    uint8_t value[188];
};
struct dvd_manufact {
    uint8_t type;
    uint8_t layer_num;
    int len;
    uint8_t value[2048];
};
union dvd_struct {
    uint8_t type;
    dvd_physical physical;
    dvd_bca bca;
    dvd_manufact manufact;
};
static_assert(size_is<dvd_struct, 2056>() && offsetof(dvd_bca, value) == 8 &&
              offsetof(dvd_manufact, value) == 8 && offsetof(dvd_physical, layer) == 4);

// The requests, with their argument lengths in bits 16-28.
enum : uint32_t {
    CDIOCPLAYTRACKS = 0x80046301,
    CDIOCPLAYBLOCKS = 0x80086302,
    CDIOCREADSUBCHANNEL = 0xc00c6303,
    CDIOREADTOCHEADER = 0x40046304,
    CDIOREADTOCENTRIES = 0xc0086305,
    CDIOREADMSADDR = 0xc0046306,           // start of the last recorded session (int)
    CDIOCSETPATCH = 0x80046309,
    CDIOCGETVOL = 0x4004630a,
    CDIOCSETVOL = 0x8004630b,
    CDIOCSETMONO = 0x2000630c,
    CDIOCSETSTEREO = 0x2000630d,
    CDIOCSETMUTE = 0x2000630e,
    CDIOCSETLEFT = 0x2000630f,
    CDIOCSETRIGHT = 0x20006310,
    CDIOCSETDEBUG = 0x20006311,
    CDIOCCLRDEBUG = 0x20006312,
    CDIOCPAUSE = 0x20006313,
    CDIOCRESUME = 0x20006314,
    CDIOCRESET = 0x20006315,
    CDIOCSTART = 0x20006316,
    CDIOCSTOP = 0x20006317,
    CDIOCEJECT = 0x20006318,
    CDIOCALLOW = 0x20006319,
    CDIOCPREVENT = 0x2000631a,
    CDIOCCLOSE = 0x2000631b,
    CDIOCLOADUNLOAD = 0x8002631a,
    CDIOCPLAYMSF = 0x80066319,
    DVD_READ_STRUCT = 0xc8086400,
};
