// The compiled-in protocol domains, their lookups, control events, the protocol timers and
// the net sysctl node (see net/domain.h for the rules).
#include "net/domain.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/param.h"
#include "inet/if_inarp.h"
#include "inet/ip_var.h"
#include "net/mbuf.h"
#include "net/radix.h"
#include "net/route.h"
#include "net/unpcb.h"

// domaininit links the static table onto `domains`, runs the init hooks and arms the two timers;
// after that this code only reads the list. Lookups, timers and control events walk the list and
// each domain's protosw array, whose end pointer lies one past the last entry. A protocol without
// some hook holds a null pointer there, so the walkers test before calling. Until domaininit has
// run the list is empty and the lookups return null.
domain* domains;
callout pffasttimo_ch, pfslowtimo_ch;

namespace {
// Pushed on the head of `domains` in this order, so the list reads backwards from it.
// A protocol family that is not built is simply not here.
domain* const domain_table[] = {
    &unixdomain,
    &inetdomain,
    &routedomain,
    &arpdomain,
};

void pffasttimo(void*);
void pfslowtimo(void*);

// Visits domains in list order: arpdomain's protocols come first and unixdomain's last.
template <class F>
void for_each_protosw(F f) {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr) f(pr);
}

// The handler arms itself again, and only after the hooks have returned. With hz at 100 the next
// run is 20 ticks later; pfslowtimo works the same way with 50.
void pffasttimo(void*) {
    for_each_protosw([](protosw* pr) { if (pr->pr_fasttimo) pr->pr_fasttimo(); });
    callout_reset(&pffasttimo_ch, hz / 5, pffasttimo, nullptr);
}

void pfslowtimo(void*) {
    for_each_protosw([](protosw* pr) { if (pr->pr_slowtimo) pr->pr_slowtimo(); });
    callout_reset(&pfslowtimo_ch, hz / 2, pfslowtimo, nullptr);
}
}  // namespace

void domaininit() {
    for (domain* dp : domain_table) {
        dp->dom_next = domains;
        domains = dp;
    }
    // The radix tree sizes its shared masks by the longest key, before the routing init.
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_maxrtkey > max_keylen) max_keylen = dp->dom_maxrtkey;
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next) {
        if (dp->dom_init) dp->dom_init();
        for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr)
            if (pr->pr_init) pr->pr_init();
    }
    if (max_linkhdr < 16) max_linkhdr = 16;
    // Summed after the init hooks, so a header size raised by one of them is counted. With
    // max_linkhdr 0 and max_protohdr 40, the floor gives 16 and max_hdr becomes 56.
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = MHLEN - max_hdr;
    callout_init(&pffasttimo_ch);
    callout_init(&pfslowtimo_ch);
    callout_reset(&pffasttimo_ch, 1, pffasttimo, nullptr);
    callout_reset(&pfslowtimo_ch, 1, pfslowtimo, nullptr);
}

domain* pffinddomain(int family) {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_family == family) return dp;
    return nullptr;
}

protosw* pffindtype(int family, int type) {
    domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr)
        if (pr->pr_type != 0 && pr->pr_type == type) return pr;
    return nullptr;
}

// An exact match on protocol and type wins wherever it stands in the array. For SOCK_RAW the first
// raw entry with protocol 0 is kept as a fallback, so a raw socket for an unlisted protocol still
// finds a switch entry.
protosw* pffindproto(int family, int protocol, int type) {
    if (family == 0) return nullptr;
    domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    protosw* maybe = nullptr;
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr) {
        if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
        if (type == SOCK_RAW && pr->pr_type == SOCK_RAW && pr->pr_protocol == 0 && maybe == nullptr)
            maybe = pr;
    }
    return maybe;
}

void pfctlinput(int cmd, sockaddr* sa) {
    for_each_protosw([&](protosw* pr) { if (pr->pr_ctlinput) pr->pr_ctlinput(cmd, sa, nullptr); });
}

// Unlike pfctlinput, this reaches only the domains of the address's family and passes `arg`
// through.
void pfctlinput2(int cmd, sockaddr* sa, void* arg) {
    if (sa == nullptr) return;
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next) {
        if (dp->dom_family != sa->sa_family) continue;
        for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr)
            if (pr->pr_ctlinput) pr->pr_ctlinput(cmd, sa, arg);
    }
}

int net_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
               size_t newlen, proc*) {
    if (namelen < 2) return EISDIR;
    int family = name[0];
    if (family == 0) return 0;
    domain* dp = pffinddomain(family);
    if (dp == nullptr) return ENOPROTOOPT;
    // An unknown family is reported before a name that is too short. The handler gets the name
    // without family and protocol, so a three-part name leaves it one component.
    if (namelen < 3) return EISDIR;
    int protocol = name[1];
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr)
        if (pr->pr_protocol == protocol && pr->pr_sysctl)
            return pr->pr_sysctl(name + 2, namelen - 2, oldp, oldlenp, newp, newlen);
    return ENOPROTOOPT;
}
