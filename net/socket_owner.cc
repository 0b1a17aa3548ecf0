// The owner of a socket's asynchronous signals, as the descriptor layer's F_GETOWN and
// F_SETOWN see it: a positive process id or a negative process-group id. Kept apart from
// the socket layer so that the descriptor layer needs nothing else of it.
#include "core/file_deps.h"

#include "net/socketvar.h"

int32_t socket_owner(void* so) { return static_cast<socket*>(so)->so_pgid; }
void socket_set_owner(void* so, int32_t owner, const sigio_setter& setter) {
    auto* s = static_cast<socket*>(so);
    s->so_pgid = owner;
    s->so_sigio = setter;
}
