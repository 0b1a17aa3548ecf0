// IP output, IP socket options and multicast options (see inet/ip_var.h for the rules and
// the byte order).
#include "inet/ip_var.h"

#include "core/malloc.h"
#include "inet/in_var.h"

void ip_freemoptions(ip_moptions* imo) {
    if (imo == nullptr) return;
    for (int i = 0; i < imo->imo_num_memberships; ++i) in_delmulti(imo->imo_membership[i]);
    free(imo, M_IP_MOPTIONS);
}
