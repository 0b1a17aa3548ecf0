// Raw sockets: the list of raw protocol control blocks, delivery of one message to every
// matching raw socket, and the user-request switch the routing socket builds on.
//
// Rules:
// - The rawcb list and every block change at IPL_SOFTNET; raw_input runs there.
// - A block is freed only by raw_detach, which also frees its socket.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "net/socket.h"
#include "net/socketvar.h"

struct mbuf;
struct proc;
struct socket;

struct sockproto {
    uint16_t sp_family;
    uint16_t sp_protocol;
};

struct rawcb {                             // malloc type "pcb"
    list_link<rawcb> rcb_list;             // on rawcb_list
    socket* rcb_socket;
    sockaddr* rcb_faddr;                   // foreign address, or null
    sockaddr* rcb_laddr;                   // local address, or null
    sockproto rcb_proto;
};
using rawcb_head = list_head<rawcb, &rawcb::rcb_list>;

inline rawcb* sotorawcb(const socket* so) { return static_cast<rawcb*>(so->so_pcb); }

extern rawcb_head rawcb_list;
constexpr uint32_t raw_sendspace = 8192, raw_recvspace = 8192;

void raw_init();
[[nodiscard]] int raw_attach(socket* so, int proto);
void raw_detach(rawcb* rp);
void raw_disconnect(rawcb* rp);
// IPL_SOFTNET. Consumes m.
void raw_input(mbuf* m, ...);
void raw_input_from(mbuf* m, const sockproto* proto, const sockaddr* src, const sockaddr* dst);
void* raw_ctlinput(int cmd, sockaddr* sa, void* arg);
int raw_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
