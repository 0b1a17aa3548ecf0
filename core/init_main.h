// The machine-independent start-up. (The buffer cache's sizes are fs/vfs/buf.h's, set by
// allocsys.)
#pragma once

// Entered by the machine's entry code once init386 has returned; never returns.
extern "C" int main();

struct proc;
// Looks "/dev/console" up as p and warns on the console when it cannot be found.
// Process context; may sleep.
void check_console(proc* p);

// The system's identity texts: the copyright notice, and the host name (at most 255 characters, hostnamelen of them used) set by the system's
// administrator.
constexpr int MAXHOSTNAMELEN = 256;
extern const char copyright[];
extern char hostname[MAXHOSTNAMELEN];
extern int hostnamelen;
