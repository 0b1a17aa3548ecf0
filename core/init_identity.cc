// The system's identity texts: the copyright notice the kernel carries, and the host name,
// empty until the administrator sets one (kernfs's hostname file, sysctl).
//
// Rules:
// - hostname holds hostnamelen characters and a NUL; writers change both in one step of a
//   process, without sleeping.
#include "core/init_main.h"

extern const char copyright[] =
    "Copyright (c) 2026 The Mirast Project.  All rights reserved.\n";
char hostname[MAXHOSTNAMELEN];
int hostnamelen;
