// What the rest of the kernel uses of the terminal layer: output of single characters, the
// foreground process group, the session, and draining output.
#pragma once

struct tty;
struct pgrp;
struct session;

// Terminal output: 0 printed, -1 the terminal is not open with carrier.
int tputchar(int c, tty* tp);
// 1 when the terminal's output queue has room, 0 when it has not and wait is 0.
int ttycheckoutq(tty* tp, int wait);
// The terminal's foreground process group, or none.
pgrp* tty_foreground_group(tty* tp);
// Leaves the terminal without a foreground process group.
void tty_clear_foreground_group(tty* tp);
// The session the terminal is the controlling terminal of, or none.
session* tty_session(tty* tp);
// Waits until the terminal's output has drained; 0 or the sleep's error. May sleep.
int ttywait(tty* tp);
