// The Internet domain and its protocol switch. Entries are added here as their protocols are
// built; IP itself comes first.
#include "inet/ip_var.h"
#include "inet/tcp_var.h"

#include "net/radix.h"

namespace {
int in_rtattach(void** head, int off) { return rn_inithead(reinterpret_cast<radix_node_head**>(head), off); }
}  // namespace

protosw inetsw[] = {
    {.pr_type = 0, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_IP, .pr_flags = 0,
     .pr_input = nullptr, .pr_output = ip_output, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_usrreq = nullptr, .pr_init = ip_init, .pr_fasttimo = nullptr, .pr_slowtimo = ip_slowtimo,
     .pr_drain = ip_drain, .pr_sysctl = ip_sysctl},
    {.pr_type = SOCK_STREAM, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_TCP,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS,
     .pr_input = tcp_input, .pr_output = nullptr, .pr_ctlinput = tcp_ctlinput,
     .pr_ctloutput = tcp_ctloutput, .pr_usrreq = tcp_usrreq, .pr_init = tcp_init,
     .pr_fasttimo = nullptr, .pr_slowtimo = tcp_slowtimo, .pr_drain = tcp_drain,
     .pr_sysctl = tcp_sysctl},
};

domain inetdomain = {
    .dom_family = AF_INET, .dom_name = "internet", .dom_init = nullptr,
    .dom_externalize = nullptr, .dom_dispose = nullptr, .dom_protosw = inetsw,
    .dom_protoswNPROTOSW = inetsw + sizeof inetsw / sizeof inetsw[0], .dom_next = nullptr,
    .dom_rtattach = in_rtattach, .dom_rtoffset = 32, .dom_maxrtkey = sizeof(sockaddr_in),
};
