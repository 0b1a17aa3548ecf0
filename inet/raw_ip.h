// Raw IP sockets: whole datagrams of one protocol (or of all) to and from privileged
// programs, the input of every protocol the kernel does not handle itself, and the slots of
// the raw, ICMP and IGMP entries of the Internet protocol switch.
//
// Rules:
// - IPL_SOFTNET; user requests raise to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/in_pcb.h"

struct mbuf;
struct proc;
struct socket;
struct sockaddr;

extern inpcbtable rawcbtable;
extern uint32_t rip_sendspace, rip_recvspace;

void rip_init();
// Input slot: (m, int hlen, int proto); consumes m.
void rip_input(mbuf* m, ...);
int rip_pcbnotify(inpcbtable* table, in_addr faddr, in_addr laddr, int proto, int error,
                  inp_notify_fn notify);
void* rip_ctlinput(int cmd, sockaddr* sa, void* ip);
// Output slot: (m, inpcb* inp); consumes m.
[[nodiscard]] int rip_output(mbuf* m, ...);
[[nodiscard]] int rip_ctloutput(int op, socket* so, int level, int optname, mbuf** mp);
[[nodiscard]] int rip_bind(inpcb* inp, mbuf* nam);
[[nodiscard]] int rip_connect(inpcb* inp, mbuf* nam);
void rip_disconnect(inpcb* inp);
[[nodiscard]] int rip_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
