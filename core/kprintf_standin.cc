// Weak stand-ins for what the kernel printer needs from the log device before it exists.
// The real definitions replace them.
#include "core/kprintf.h"

// The log device is closed: log output goes to the console too, and there is no reader.
[[gnu::weak]] int log_open;
[[gnu::weak]] void log_wakeup() {}

