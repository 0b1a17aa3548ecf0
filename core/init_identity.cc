// The system's identity: the copyright notice the kernel carries, and the host and domain
// names and host id, empty until the administrator sets them (kernfs's hostname file, sysctl).
//
// Rules:
// - hostname (domainname) holds hostnamelen (domainnamelen) characters and a NUL; writers
//   change both in one step of a process, without sleeping.
#include "core/init_main.h"

extern const char copyright[] =
    "Copyright (c) 2026 The Mirast Project.  All rights reserved.\n";
char hostname[MAXHOSTNAMELEN];
int hostnamelen;
char domainname[MAXHOSTNAMELEN];
int domainnamelen;
int hostid;
