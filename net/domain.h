// Protocol domains and protocol switches: the compiled-in domain list, the lookups by family,
// type and protocol, control events, the two protocol timers, the `net` sysctl node and the
// user-request codes through which the socket layer drives every protocol.
//
// Rules:
// - The domain list and the protocol arrays never change after domaininit; they are read
//   without a lock.
// - Protocol hooks are called at IPL_SOFTNET by the socket layer; fasttimo and slowtimo run
//   from the callout wheel and must not sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callout.h"
#include "net/socket.h"

struct mbuf;
struct proc;
struct socket;
struct domain;

// Protocol flags.
enum : uint16_t {
    PR_ATOMIC = 0x01,                      // messages are sent and received whole
    PR_ADDR = 0x02,                        // each received record begins with an address
    PR_CONNREQUIRED = 0x04,
    PR_WANTRCVD = 0x08,                    // wants PRU_RCVD after the user took data
    PR_RIGHTS = 0x10,                      // can pass descriptors
    PR_LISTEN = 0x20,
    PR_LASTHDR = 0x40,
    PR_ABRTACPTDIS = 0x80,                 // accept of a disconnected connection fails with 53
};

// User-request codes.
enum : int {
    PRU_ATTACH = 0, PRU_DETACH = 1, PRU_BIND = 2, PRU_LISTEN = 3, PRU_CONNECT = 4,
    PRU_ACCEPT = 5, PRU_DISCONNECT = 6, PRU_SHUTDOWN = 7, PRU_RCVD = 8, PRU_SEND = 9,
    PRU_ABORT = 10, PRU_CONTROL = 11, PRU_SENSE = 12, PRU_RCVOOB = 13, PRU_SENDOOB = 14,
    PRU_SOCKADDR = 15, PRU_PEERADDR = 16, PRU_CONNECT2 = 17, PRU_PURGEIF = 22,
};

// Control-input events.
enum : int { PRC_IFDOWN = 0 };

// ctloutput operations.
enum : int { PRCO_GETOPT = 0, PRCO_SETOPT = 1 };

using pr_usrreq_fn = int (*)(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
using pr_ctloutput_fn = int (*)(int op, socket* so, int level, int optname, mbuf** mp);
using pr_sysctl_fn = int (*)(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                             void* newp, size_t newlen);

struct protosw {                           // fields in this order
    uint16_t pr_type;                      // SOCK_*; 0: no socket can be made on it
    domain* pr_domain;
    uint16_t pr_protocol;
    uint16_t pr_flags;                     // PR_*
    void (*pr_input)(mbuf* m, ...);
    int (*pr_output)(mbuf* m, ...);
    void* (*pr_ctlinput)(int cmd, sockaddr* sa, void* arg);
    pr_ctloutput_fn pr_ctloutput;
    pr_usrreq_fn pr_usrreq;
    void (*pr_init)();
    void (*pr_fasttimo)();
    void (*pr_slowtimo)();
    void (*pr_drain)();
    pr_sysctl_fn pr_sysctl;
};

struct domain {                            // fields in this order
    int dom_family;
    const char* dom_name;
    void (*dom_init)();
    int (*dom_externalize)(mbuf* rights);  // passed rights into the receiver's descriptors
    void (*dom_dispose)(mbuf* records);    // releases rights in discarded records
    protosw* dom_protosw;
    protosw* dom_protoswNPROTOSW;          // one past the last entry
    domain* dom_next;
    int (*dom_rtattach)(void** head, int off);
    int dom_rtoffset;                      // bit offset of the routing key in the address
    int dom_maxrtkey;                      // largest key, bytes
};

extern domain* domains;
extern callout pffasttimo_ch, pfslowtimo_ch;

// Once, at start-up, at IPL_SOFTNET.
void domaininit();
domain* pffinddomain(int family);
protosw* pffindtype(int family, int type);
protosw* pffindproto(int family, int protocol, int type);
void pfctlinput(int cmd, sockaddr* sa);
void pfctlinput2(int cmd, sockaddr* sa, void* arg);
// The net node (top-level number 4).
[[nodiscard]] int net_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                             void* newp, size_t newlen, proc* p);
