// Weak stand-ins for what the kernel printer needs from the log device, the terminal layer
// and the process table before those exist. The real definitions replace them.
#include "core/kprintf.h"

struct proc;

// The log device is closed: log output goes to the console too, and there is no reader.
[[gnu::weak]] int log_open;
[[gnu::weak]] void log_wakeup() {}

// No terminal is open: output to one fails, and its queue never has room.
[[gnu::weak]] int tputchar(int, tty*) { return -1; }
[[gnu::weak]] int ttycheckoutq(tty*, int) { return 0; }

