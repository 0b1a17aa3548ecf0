// Weak stand-ins for what the descriptor layer needs from sockets; each real definition
// replaces its stand-in when it lands.
#include "core/file_deps.h"

#include "core/param.h"

[[gnu::weak]] int32_t socket_owner(void*) { return 0; }
[[gnu::weak]] void socket_set_owner(void*, int32_t) {}
