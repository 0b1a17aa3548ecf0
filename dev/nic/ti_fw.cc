// The Tigon firmware image table: where each generation's five segments go in board memory
// and how long they are. The programs themselves are the chip maker's and are not part of
// this system: the text, read-only data and data segments carry no bytes, and ti_init
// refuses to start such an image. See if_tivar.h.
#include "dev/nic/if_tivar.h"

constinit const ti_firmware_image ti_tigon1_firmware = {
    .text = {0x4000, 69984, nullptr},
    .rodata = {0x15c60, 384, nullptr},
    .data = {0x15160, 2784, nullptr},
    .sbss = {0x15e20, 8320, nullptr},
    .bss = {0x15de0, 56, nullptr},
    .start = TI_FIRMWARE_START,
};

constinit const ti_firmware_image ti_tigon2_firmware = {
    .text = {0x4000, 72832, nullptr},
    .rodata = {0x16d80, 448, nullptr},
    .data = {0x15c80, 4304, nullptr},
    .sbss = {0x17010, 8384, nullptr},
    .bss = {0x16f40, 204, nullptr},
    .start = TI_FIRMWARE_START,
};

constinit const ti_firmware_image* ti_firmware[3] = {nullptr, &ti_tigon1_firmware, &ti_tigon2_firmware};
