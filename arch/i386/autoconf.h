// The machine's part of start-up configuration: the console, device discovery from the root
// bus, and the device the system was booted from.
//
// Rules:
// - console_init runs first in init386; configure once from configure_devices with every
//   source blocked until its last steps; cpu_rootconf once after configuration settles.
#pragma once

struct device;

void console_init();
void cpu_rootconf();
// Finds the boot device from the boot information, when it names one that attached.
void findroot();

extern device* booted_device;
extern int booted_partition;
