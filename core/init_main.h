// The machine-independent start-up. (The buffer cache's sizes are fs/vfs/buf.h's, set by
// allocsys.)
#pragma once

// Entered by the machine's entry code once init386 has returned; never returns.
extern "C" int main();

struct proc;
// Looks "/dev/console" up as p and warns on the console when it cannot be found.
// Process context; may sleep.
void check_console(proc* p);

// The system's identity: the copyright notice, and the host and domain names (at most 255
// characters each, hostnamelen and domainnamelen of them used) and host id the system's
// administrator sets.
constexpr int MAXHOSTNAMELEN = 256;
extern const char copyright[];
extern char hostname[MAXHOSTNAMELEN];
extern int hostnamelen;
extern char domainname[MAXHOSTNAMELEN];
extern int domainnamelen;
extern int hostid;
