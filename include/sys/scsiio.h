// The SCSI pass-through and bus-address ioctls of the SCSI and CD drivers' raw partitions,
// and the commands of the scsibus control device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// Pass-through request flags and return states.
enum : uint32_t { SCCMD_READ = 0x1, SCCMD_WRITE = 0x2, SCCMD_IOV = 0x4, SCCMD_ESCAPE = 0x10, SCCMD_TARGET = 0x20 };
enum : uint8_t {
    SCCMD_OK = 0, SCCMD_TIMEOUT = 1, SCCMD_BUSY = 2, SCCMD_SENSE = 3, SCCMD_UNKNOWN = 4,
};
constexpr int SENSEBUFLEN = 48;

struct scsireq {                           // 96 bytes, fields in this order
    uint32_t flags;
    uint32_t timeout;                      // ms; 0 is refused
    uint8_t cmd[16];
    uint8_t cmdlen;                        // at most 16
    uint8_t pad[3];
    uint32_t databuf;                      // user address
    uint32_t datalen;
    uint32_t datalen_used;                 // set on success
    uint8_t sense[SENSEBUFLEN];
    uint8_t senselen;                      // wanted
    uint8_t senselen_used;
    uint8_t status;                        // SCSI status byte
    uint8_t retsts;                        // SCCMD_*
    int32_t error;                         // not set
};
static_assert(size_is<scsireq, 96>() && offsetof(scsireq, cmdlen) == 24 && offsetof(scsireq, databuf) == 28 &&
              offsetof(scsireq, sense) == 40 && offsetof(scsireq, senselen) == 88 &&
              offsetof(scsireq, retsts) == 91 && offsetof(scsireq, error) == 92);

// Bus address of a unit: SCSI {bus, target, lun}, ATAPI {bus, drive}.
enum : int { SCSIADDR_TYPE_SCSI = 0, SCSIADDR_TYPE_ATAPI = 1 };
struct scsi_addr {                         // 16 bytes
    int type;
    int scbus;                             // unit of the parent bus device
    int target;                            // ATAPI: the drive
    int lun;                               // ATAPI: unused
};
static_assert(size_is<scsi_addr, 16>());

constexpr uint32_t SCIOCCOMMAND = 0xc0605101;
constexpr uint32_t SCIOCDEBUG = 0x80045102;
constexpr uint32_t SCIOCIDENTIFY = 0x40105104;
constexpr uint32_t OSCIOCIDENTIFY = 0x400c5104;
constexpr uint32_t SCIOCRECONFIG = 0x20005105;
constexpr uint32_t SCIOCRESET = 0x20005106;
constexpr uint32_t SCIOCUNITRESET = 0x20005107;   // reset the unit (CD driver)

// scsibus control device.
struct scbusioscan_args {                  // also the detach argument; -1 = all
    int sa_target;
    int sa_lun;
};
static_assert(size_is<scbusioscan_args, 8>());
constexpr uint32_t SCBUS_IOC_SCAN = 0x80085500;
constexpr uint32_t SCBUS_IOC_RESET = 0x20005501;
constexpr uint32_t SCBUS_IOC_DETACH = 0x80085502;
constexpr uint32_t SCBUS_IOC_PROBE_NOTICE = 0x20005503;
