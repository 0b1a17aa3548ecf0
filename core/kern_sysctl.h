// The system-wide settings of the sysctl tree that other subsystems read.
#pragma once

// The system security level: -1 at start; above 0 some settings become read-only.
extern int securelevel;
