// Weak stand-ins for the terminal layer until it is built: no terminal is open, so output to
// one fails, its queue never has room and it has no foreground group. The real definitions
// replace them.
#include "tty/tty.h"

[[gnu::weak]] int tputchar(int, tty*) { return -1; }
[[gnu::weak]] int ttycheckoutq(tty*, int) { return 0; }
[[gnu::weak]] pgrp* tty_foreground_group(tty*) { return nullptr; }
[[gnu::weak]] void tty_clear_foreground_group(tty*) {}
[[gnu::weak]] session* tty_session(tty*) { return nullptr; }
[[gnu::weak]] int ttywait(tty*) { return 0; }
