// The CD-ROM driver on ATAPI channels: which drives it takes, its attachment, and the
// ATAPI forms of the audio-port, volume and load/unload operations (the audio control
// page through the 10-byte mode commands).
//
// Rules:
// - Process context; the operations sleep in their commands.
#include "dev/scsipi/cdvar.h"

#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"

namespace {
// Supplies cd_atapi_ops, the table through which cdioctl reaches the bus-specific operations, and
// cd_ca, through which autoconfiguration matches and attaches a drive. cd_atapi_attach hands the
// table to cdattach. Channel and volume changes are read-modify-write: audio_sense fetches the
// header and audio page into a stack buffer, a few bytes are replaced, and audio_select sends the
// same 24 bytes back. A failed sense returns its error before anything is sent. Load and unload is
// one command without a data phase.
int cd_atapi_setchan(cd_softc* cd, int p0, int p1, int p2, int p3, uint32_t flags);
int cd_atapi_getvol(cd_softc* cd, ioc_vol* vol, uint32_t flags);
int cd_atapi_setvol(cd_softc* cd, const ioc_vol* vol, uint32_t flags);
int cd_atapi_set_pa_immed(cd_softc*, uint32_t) { return 0; }
int cd_atapi_load_unload(cd_softc* cd, int options, int slot);
}  // namespace

constinit const cd_ops cd_atapi_ops = {
    .cdo_setchan = cd_atapi_setchan,
    .cdo_getvol = cd_atapi_getvol,
    .cdo_setvol = cd_atapi_setvol,
    .cdo_set_pa_immed = cd_atapi_set_pa_immed,
    .cdo_load_unload = cd_atapi_load_unload,
};

constinit const cfattach cd_ca = {
    .ca_devsize = sizeof(cd_softc), .ca_match = cd_atapi_match, .ca_attach = cd_atapi_attach,
    .ca_detach = cd_detach, .ca_activate = cd_activate,
};

namespace {
// CD-ROM and write-once drives, and one drive that calls itself a direct-access unit.
constexpr scsipi_inquiry_pattern cd_patterns[] = {
    {T_CDROM, 1, "", "", ""},
    {4, 1, "", "", ""},                    // write-once
    {T_DIRECT, 1, "NEC                 CD-ROM DRIVE:260", "", ""},
};

constexpr int AUDIO_PAGE_LEN = 24;         // the 8-byte header and the 16-byte page
constexpr int MODE_RETRIES = 4, MODE_TIMEOUT = 20000;
// The four output ports' channel selection and volume bytes in the page.
constexpr int port_chan(int i) { return 16 + 2 * i; }
// Channel and volume bytes alternate, so port 0 uses bytes 16 and 17 and port 3 uses 22 and 23,
// the last two of AUDIO_PAGE_LEN.
constexpr int port_vol(int i) { return 17 + 2 * i; }

// Adds XFER_DATA_ONSTACK because the callers pass local arrays. The length is fixed, so data must
// have room for AUDIO_PAGE_LEN bytes.
int audio_sense(cd_softc* cd, uint8_t page, uint8_t* data, uint32_t flags) {
    return scsipi_mode_sense_big(cd->periph, 0, page, data, AUDIO_PAGE_LEN, flags | XFER_DATA_ONSTACK,
                                 MODE_RETRIES, MODE_TIMEOUT);
}

int audio_select(cd_softc* cd, uint8_t* data, uint32_t flags) {
    return scsipi_mode_select_big(cd->periph, 0x10, data, AUDIO_PAGE_LEN, flags | XFER_DATA_ONSTACK,
                                  MODE_RETRIES, MODE_TIMEOUT);
}

int cd_atapi_setchan(cd_softc* cd, int p0, int p1, int p2, int p3, uint32_t flags) {
    uint8_t data[AUDIO_PAGE_LEN] = {};
    if (int error = audio_sense(cd, CD_AUDIO_PAGE, data, flags); error != 0) return error;
    const int ports[4] = {p0, p1, p2, p3};
    // Only the channel bytes are replaced; the volumes and the rest of the page go back as the
    // drive reported them.
    for (int i = 0; i < 4; ++i) data[port_chan(i)] = static_cast<uint8_t>(ports[i]);
    return audio_select(cd, data, flags);
}

int cd_atapi_getvol(cd_softc* cd, ioc_vol* vol, uint32_t flags) {
    uint8_t data[AUDIO_PAGE_LEN] = {};
    if (int error = audio_sense(cd, CD_AUDIO_PAGE, data, flags); error != 0) return error;
    for (int i = 0; i < 4; ++i) vol->vol[i] = data[port_vol(i)];
    return 0;
}

int cd_atapi_setvol(cd_softc* cd, const ioc_vol* vol, uint32_t flags) {
    uint8_t data[AUDIO_PAGE_LEN] = {}, mask[AUDIO_PAGE_LEN] = {};
    if (int error = audio_sense(cd, CD_AUDIO_PAGE, data, flags); error != 0) return error;
    if (int error = audio_sense(cd, CD_AUDIO_PAGE_CHANGEABLE, mask, flags); error != 0) return error;
    // The changeable page has ones where the drive lets a bit be set. A requested 0xff under a
    // mask of 0xf0 is sent as 0xf0, and a port with a zero mask is sent 0.
    for (int i = 0; i < 4; ++i) data[port_vol(i)] = vol->vol[i] & mask[port_vol(i)];
    return audio_select(cd, data, flags);
}

int cd_atapi_load_unload(cd_softc* cd, int options, int slot) {
    uint8_t cmd[12] = {CD_LOAD_UNLOAD};
    cmd[4] = static_cast<uint8_t>(options);
    cmd[8] = static_cast<uint8_t>(slot);
    return scsipi_command(cd->periph, cmd, sizeof cmd, nullptr, 0, 4, 200000, nullptr, 0);
}
}  // namespace

int cd_atapi_match(device*, cfdata*, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    if (sa->sa_periph->channel->bustype->bustype_type != SCSIPI_BUSTYPE_ATAPI) return 0;
    // Stays 0, meaning no match, unless scsipi_inqmatch stores a priority here.
    int priority = 0;
    (void)scsipi_inqmatch(&sa->sa_inqbuf, cd_patterns, sizeof cd_patterns / sizeof cd_patterns[0],
                          sizeof cd_patterns[0], &priority);
    return priority;
}

// Process context, during configuration.
void cd_atapi_attach(device*, device* self, void* aux) {
    // The cast relies on sc_dev being the first field of cd_softc and on ca_devsize giving the
    // size of the whole softc.
    auto* cd = reinterpret_cast<cd_softc*>(self);
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    const char* vendor = sa->sa_inqbuf.vendor != nullptr ? sa->sa_inqbuf.vendor : "";
    // strncpy does not terminate a string that fills its limit, so the last byte is set by hand: a
    // longer name is cut to 15 characters.
    strncpy(cd->name, vendor, sizeof cd->name - 1);
    cd->name[sizeof cd->name - 1] = '\0';
    cdattach(cd, sa->sa_periph, &cd_atapi_ops);
}
