// Stand-in for the IP input queue, until IP input is built: the queue the interfaces feed,
// with the default limit. Nothing takes packets off it yet.
#include "net/if_var.h"

[[gnu::weak]] ifqueue ipintrq = {nullptr, nullptr, 0, ifqmaxlen, 0};
