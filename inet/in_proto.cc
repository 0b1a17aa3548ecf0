// The Internet domain and its protocol switch: IP itself, UDP, TCP, the raw entry of protocol
// 255 (it takes every protocol without an entry of its own), ICMP, IP-in-IP, IGMP, and the
// wildcard raw entry (protocol 0) last.
#include "inet/igmp_var.h"
#include "inet/ip_encap.h"
#include "inet/ip_icmp.h"
#include "inet/ip_var.h"
#include "inet/raw_ip.h"
#include "inet/tcp_var.h"
#include "inet/udp_var.h"

#include "net/radix.h"

namespace {
int in_rtattach(void** head, int off) { return rn_inithead(reinterpret_cast<radix_node_head**>(head), off); }
}  // namespace

protosw inetsw[] = {
    {.pr_type = 0, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_IP, .pr_flags = 0,
     .pr_input = nullptr, .pr_output = ip_output, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_usrreq = nullptr, .pr_init = ip_init, .pr_fasttimo = nullptr, .pr_slowtimo = ip_slowtimo,
     .pr_drain = ip_drain, .pr_sysctl = ip_sysctl},
    {.pr_type = SOCK_DGRAM, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_UDP,
     .pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = udp_input, .pr_output = nullptr,
     .pr_ctlinput = udp_ctlinput, .pr_ctloutput = ip_ctloutput, .pr_usrreq = udp_usrreq,
     .pr_init = udp_init, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
     .pr_sysctl = udp_sysctl},
    {.pr_type = SOCK_STREAM, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_TCP,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS,
     .pr_input = tcp_input, .pr_output = nullptr, .pr_ctlinput = tcp_ctlinput,
     .pr_ctloutput = tcp_ctloutput, .pr_usrreq = tcp_usrreq, .pr_init = tcp_init,
     .pr_fasttimo = nullptr, .pr_slowtimo = tcp_slowtimo, .pr_drain = tcp_drain,
     .pr_sysctl = tcp_sysctl},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_RAW,
     .pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = rip_input, .pr_output = rip_output,
     .pr_ctlinput = rip_ctlinput, .pr_ctloutput = rip_ctloutput, .pr_usrreq = rip_usrreq,
     .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
     .pr_sysctl = nullptr},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_ICMP,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_LASTHDR, .pr_input = icmp_input, .pr_output = rip_output,
     .pr_ctlinput = rip_ctlinput, .pr_ctloutput = rip_ctloutput, .pr_usrreq = rip_usrreq,
     .pr_init = icmp_init, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
     .pr_sysctl = icmp_sysctl},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_IPIP,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_LASTHDR, .pr_input = encap4_input, .pr_output = rip_output,
     .pr_ctlinput = rip_ctlinput, .pr_ctloutput = rip_ctloutput, .pr_usrreq = rip_usrreq,
     .pr_init = encap_init, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
     .pr_sysctl = nullptr},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_IGMP,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_LASTHDR, .pr_input = igmp_input, .pr_output = rip_output,
     .pr_ctlinput = rip_ctlinput, .pr_ctloutput = rip_ctloutput, .pr_usrreq = rip_usrreq,
     .pr_init = igmp_init, .pr_fasttimo = igmp_fasttimo, .pr_slowtimo = igmp_slowtimo,
     .pr_drain = nullptr, .pr_sysctl = nullptr},
    // Raw wildcard entry: last, so that the lookups by type find the others first.
    {.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = 0,
     .pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = rip_input, .pr_output = rip_output,
     .pr_ctlinput = rip_ctlinput, .pr_ctloutput = rip_ctloutput, .pr_usrreq = rip_usrreq,
     .pr_init = rip_init, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
     .pr_sysctl = nullptr},
};

domain inetdomain = {
    .dom_family = AF_INET, .dom_name = "internet", .dom_init = nullptr,
    .dom_externalize = nullptr, .dom_dispose = nullptr, .dom_protosw = inetsw,
    .dom_protoswNPROTOSW = inetsw + sizeof inetsw / sizeof inetsw[0], .dom_next = nullptr,
    .dom_rtattach = in_rtattach, .dom_rtoffset = 32, .dom_maxrtkey = sizeof(sockaddr_in),
};
