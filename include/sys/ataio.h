// The ATA command pass-through of disk drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

enum : uint32_t { ATARF_READ = 0x1, ATARF_WRITE = 0x2, ATARF_READREG = 0x4 };
enum : uint8_t { ATARS_OK = 0, ATARS_TIMEOUT = 1, ATARS_ERROR = 2, ATARS_DF = 3 };

struct ata_ioc_request {                   // 28 bytes, fields in this order
    uint32_t flags;
    uint8_t command;
    uint8_t features;
    uint8_t sec_count;
    uint8_t sec_num;
    uint8_t head;                          // low 4 bits used
    uint8_t pad0;
    uint16_t cylinder;
    uint32_t databuf;                      // user address
    uint32_t datalen;
    uint32_t timeout;                      // ms; 0 is refused
    uint8_t retsts;
    uint8_t error;
    uint16_t pad1;
};
static_assert(size_is<ata_ioc_request, 28>() && offsetof(ata_ioc_request, cylinder) == 10 &&
              offsetof(ata_ioc_request, databuf) == 12 && offsetof(ata_ioc_request, retsts) == 24);

constexpr uint32_t ATAIOC_COMMAND = 0xc01c5108;
