// Weak stand-ins for the copyright notice and host name until start-up and the kernel's settings provide
// them: no copyright notice and no host name.
#include "core/init_main.h"

[[gnu::weak]] extern const char copyright[] = "";
[[gnu::weak]] char hostname[MAXHOSTNAMELEN] = {};
[[gnu::weak]] int hostnamelen = 0;
