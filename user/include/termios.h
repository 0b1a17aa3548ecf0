/*
 * Declares the calls that read and change a terminal's settings, and the general ioctl.
 */
#pragma once

#include "sys/termios.h"
#include "sys/ttycom.h"
#include "sys/types.h"

enum : int { TCSANOW = 0, TCSADRAIN = 1, TCSAFLUSH = 2 };

ULIB_BEGIN
int tcgetattr(int fd, termios* t);
int tcsetattr(int fd, int when, const termios* t);
int ioctl(int fd, unsigned long cmd, ...);
ULIB_END
