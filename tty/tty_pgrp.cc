// The foreground group and the session of a terminal, for the process code (a group that
// goes away leaves its terminal without one; an exiting session leader hangs up its
// controlling terminal). Kept apart so that the process code does not pull in the whole
// terminal layer.
#include "tty/tty.h"

pgrp* tty_foreground_group(tty* tp) { return tp->foreground_group; }
void tty_clear_foreground_group(tty* tp) { tp->foreground_group = nullptr; }
session* tty_session(tty* tp) { return tp->tty_session; }
