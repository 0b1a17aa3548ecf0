/*
 * Declares the reboot call and the flags for its howto argument.
 */
#pragma once

enum : int { RB_AUTOBOOT = 0, RB_ASKNAME = 0x1, RB_SINGLE = 0x2, RB_NOSYNC = 0x4, RB_HALT = 0x8,
             RB_DUMP = 0x100 };

extern "C" int reboot(int howto, char* bootstr);
