// SCSI and ATAPI bus configuration: the bus devices a host adapter attaches per channel
// (scsibus, atapibus), the attach arguments of the units found on them, the quirk bits and
// tables, and the scsibus control device (character major 61).
//
// Rules:
// - Probing runs in the configuration thread or the calling process and sleeps in its
//   commands; activation walks run at IPL_BIO.
// - A unit no driver takes is freed at once and probed again on the next scan.
#pragma once

#include <cstdint>

#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/scsipi/scsipiconf.h"

struct proc;
struct scsipi_inquiry_data;

// Quirk bits (a unit's quirks, a channel's default quirks, the tables' last column).
enum : int {
    QUIRK_ADAPTER_HINT = 0x1,
    QUIRK_NO_SYNC = 0x2,
    QUIRK_NO_WIDE = 0x4,
    QUIRK_NO_TAGS = 0x8,
    QUIRK_NO_LUNS = 0x10,
    QUIRK_FORCE_LUNS = 0x20,
    QUIRK_NO_MODE_SENSE = 0x40,
    QUIRK_NO_START_UNIT = 0x80,
    QUIRK_NO_SYNC_CACHE = 0x100,
    QUIRK_IS_CDROM = 0x200,
    QUIRK_LITTLE_ENDIAN_TOC = 0x400,
    QUIRK_NO_CAPACITY = 0x800,
    QUIRK_NO_TUR = 0x1000,
    QUIRK_NO_DOOR_LOCK = 0x2000,
    QUIRK_NO_SENSE = 0x4000,
    QUIRK_ONLY_BIG = 0x8000,
    QUIRK_BYTE5_ZERO = 0x10000,
    QUIRK_NO_FLEX_PAGE = 0x20000,
    QUIRK_NO_BIG_MODE_SENSE = 0x40000,
    QUIRK_CAP_SYNC = 0x80000,
    QUIRK_CAP_WIDE16 = 0x100000,
};

// A quirk-table row: the pattern, then the quirk word.
struct scsi_quirk_inquiry_pattern {
    scsipi_inquiry_pattern pattern;
    int quirks;
};
extern const scsi_quirk_inquiry_pattern scsi_quirk_patterns[119];
extern const scsi_quirk_inquiry_pattern atapi_quirk_patterns[21];

// Handed to each unit driver's match and attach.
struct scsipibus_attach_args {
    scsipi_periph* sa_periph;
    scsipi_inquiry_pattern sa_inqbuf;
    const scsipi_inquiry_data* sa_inqptr; // SCSI: the whole INQUIRY answer
    int sa_scsi_version;                   // SCSI: the version byte
};

// The bus devices.
enum : int { SCSIBUSF_OPEN = 0x1 };
struct scsibus_softc {
    device sc_dev;
    scsipi_channel* sc_channel;
    int sc_flags;
};
struct atapibus_softc {
    device sc_dev;
    scsipi_channel* sc_channel;
};

// Locators: a SCSI bus's channel; a unit's target and lun; an ATAPI unit's drive.
enum : int { SCSICF_CHANNEL = 0 };
enum : int { SCSIBUSCF_TARGET = 0, SCSIBUSCF_LUN = 1 };
enum : int { ATAPIBUSCF_DRIVE = 0 };

extern const cfattach scsibus_ca;
extern const cfattach atapibus_ca;
extern cfdriver scsibus_cd;
extern cfdriver atapibus_cd;

constexpr uint32_t SCSIBUS_CHAR_MAJOR = 61;

// An adapter's print routine for its bus child.
int scsiprint(void* aux, const char* pnp);
int atapiprint(void* aux, const char* pnp);

// Both buses' match: a channel of bus type `type` whose number the row's locator allows.
int scsipi_bus_match(cfdata* cf, void* aux, int type);
int scsibus_match(device* parent, cfdata* cf, void* aux);
void scsibus_attach(device* parent, device* self, void* aux);
int scsibus_submatch(device* parent, cfdata* cf, void* aux);
void scsibus_settle_and_probe(device* self);
[[nodiscard]] int scsibus_probe_targets(scsibus_softc* sc, int target, int lun);
int scsibus_probe_unit(scsibus_softc* sc, int target, int lun);
int scsibusprint(void* aux, const char* pnp);
[[nodiscard]] int scsibus_activate(device* self, int act);
[[nodiscard]] int scsibus_detach(device* self, int flags);

int atapibus_match(device* parent, cfdata* cf, void* aux);
void atapibus_attach(device* parent, device* self, void* aux);
int atapibus_submatch(device* parent, cfdata* cf, void* aux);
[[nodiscard]] int atapibus_probe_drives(atapibus_softc* sc, int drive);
device* atapi_probe_device(atapibus_softc* sc, int drive, scsipi_periph* periph,
                           scsipibus_attach_args* sa);
int atapibus_print(void* aux, const char* pnp);
[[nodiscard]] int atapibus_activate(device* self, int act);
[[nodiscard]] int atapibus_detach(device* self, int flags);

// The probe's peripheral switch: every hook empty.
extern const scsipi_periphsw scsi_probe_dev;

// Control device (flags are the descriptor's open flags).
[[nodiscard]] int scsibusopen(dev_t dev, int flags, int fmt, proc* p);
[[nodiscard]] int scsibusclose(dev_t dev, int flags, int fmt, proc* p);
[[nodiscard]] int scsibusioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
