// Autoconfiguration state shared by the whole kernel.
//
// Rules:
// - `cold` is set from boot until autoconfiguration has attached every device and started
//   the clocks; while it is set, configuration allocates without waiting and a sleep returns
//   at once. It is only ever cleared, once, by the start-up code.
#pragma once

extern int cold;

// Finds and attaches the devices, gives process 0 its task-state segment and ends the cold
// phase; called once by main.
void configure_devices();
