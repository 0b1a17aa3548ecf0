// Autoconfiguration state shared by the whole kernel.
//
// Rules:
// - `cold` is set from boot until autoconfiguration has attached every device and started
//   the clocks; while it is set, configuration allocates without waiting and a sleep returns
//   at once. It is only ever cleared, once, by the start-up code.
#pragma once

struct device;

extern int cold;
// The device the root file system is on, as setroot chose it (none before).
extern device* root_device;
