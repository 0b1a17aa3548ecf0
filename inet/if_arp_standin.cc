// Stand-in for the ARP input queue, until ARP is built: the queue the framing layers feed,
// with the default limit. Nothing takes packets off it yet.
#include "net/if_var.h"

[[gnu::weak]] ifqueue arpintrq = {nullptr, nullptr, 0, ifqmaxlen, 0};
