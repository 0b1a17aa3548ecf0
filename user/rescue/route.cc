// route: adds, deletes and looks up Internet routes through the routing socket.
//
//   route add [-net | -host] DEST GATEWAY [-netmask MASK]     DEST: default, a.b.c.d[/len]
//   route delete [-net | -host] DEST [-netmask MASK]
//   route get DEST                                            the route a packet would take
//                                                             (a neighbour's link address once
//                                                             resolved)
//   route show                                                the default route
//
// Each request is one message on the socket; the kernel's copy of it, found by this process's
// id and the sequence number, carries the answer or the error.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "net/route_msg.h"
#include "rescue.h"

namespace {

struct route_request {
    uint8_t type = 0;
    bool host = false, have_mask = false, have_gateway = false;
    uint32_t dst = 0, mask = 0, gateway = 0;   // network order
};

struct route_message {
    rt_msghdr hdr;
    char addrs[512];
};

void put_sin(char** cp, uint32_t addr) {
    struct sockaddr_in sin {};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(*cp, &sin, sizeof(sin));
    *cp += rt_roundup(sizeof(sin));
}

int usage() {
    fprintf(stderr, "usage: route add [-net | -host] destination gateway [-netmask mask]\n"
                    "       route delete [-net | -host] destination [-netmask mask]\n"
                    "       route get destination\n"
                    "       route show\n");
    return 1;
}

// "default", "a.b.c.d" or "a.b.c.d/len".
bool parse_dest(const char* text, route_request* rq) {
    if (strcmp(text, "default") == 0) {
        rq->dst = rq->mask = 0;
        rq->have_mask = true;
        return true;
    }
    if (!rescue_parse_inet_prefix(text, &rq->dst, &rq->mask, &rq->have_mask)) return false;
    if (rq->have_mask) rq->dst &= rq->mask;
    return true;
}

// Sends the request and waits for the kernel's answer to it; 0 or the error number.
int exchange(int s, route_message* msg) {
    static int seq;
    msg->hdr.rtm_version = RTM_VERSION;
    msg->hdr.rtm_seq = ++seq;
    const pid_t pid = getpid();
    if (write(s, msg, msg->hdr.rtm_msglen) < 0) return errno;
    // Other processes' messages may come first; the answer is among the next few.
    for (int tries = 0; tries < 256; ++tries) {
        const ssize_t n = read(s, msg, sizeof(*msg));
        if (n < 0) return errno;
        if (n < ssize_t(sizeof(rt_msghdr))) continue;
        if (msg->hdr.rtm_pid == pid && msg->hdr.rtm_seq == seq) return msg->hdr.rtm_errno;
    }
    return ETIMEDOUT;
}

// The gateway address of an answer, or null when it carries none.
const struct sockaddr* answer_gateway(const route_message& msg) {
    const char* cp = msg.addrs;
    const char* end = reinterpret_cast<const char*>(&msg) + msg.hdr.rtm_msglen;
    for (int i = 0; i < RTAX_MAX && cp + 2 <= end; ++i) {
        if (!(msg.hdr.rtm_addrs & (1 << i))) continue;
        const auto* sa = reinterpret_cast<const struct sockaddr*>(cp);
        if (cp + sa->sa_len > end) return nullptr;
        if (i == RTAX_GATEWAY) return sa;
        cp += rt_roundup(sa->sa_len);
    }
    return nullptr;
}

// What a looked-up route leads to: a gateway, a neighbour's link-level address (a route
// the address resolution made), or the network directly.
void show_answer(const route_message& msg, const char* dname) {
    const struct sockaddr* gw = answer_gateway(msg);
    char g[INET_ADDRSTRLEN];
    if (gw != nullptr && gw->sa_family == AF_INET && (msg.hdr.rtm_flags & RTF_GATEWAY)) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(gw)->sin_addr, g, sizeof(g));
        printf("%s: gateway %s\n", dname, g);
        return;
    }
    if (gw != nullptr && gw->sa_family == AF_LINK) {
        // sockaddr_dl: name length at byte 5, address length at 6, name and address from 8.
        const auto* dl = reinterpret_cast<const uint8_t*>(gw);
        const int nlen = dl[5], alen = dl[6];
        if (alen > 0 && 8 + nlen + alen <= gw->sa_len) {
            printf("%s: link address ", dname);
            for (int i = 0; i < alen; ++i) printf("%s%02x", i ? ":" : "", dl[8 + nlen + i]);
            printf("\n");
            return;
        }
    }
    printf("%s: directly connected\n", dname);
}

int request(const route_request& rq, const char* what) {
    const int s = socket(AF_ROUTE, SOCK_RAW, 0);
    if (s < 0) return rescue_fail("route", "socket");
    route_message msg {};
    msg.hdr.rtm_type = rq.type;
    msg.hdr.rtm_flags = RTF_UP | (rq.type == RTM_ADD ? RTF_STATIC : 0);
    if (rq.have_gateway) msg.hdr.rtm_flags |= RTF_GATEWAY;
    if (rq.host) msg.hdr.rtm_flags |= RTF_HOST;
    char* cp = msg.addrs;
    put_sin(&cp, rq.dst);
    msg.hdr.rtm_addrs = RTA_DST;
    if (rq.have_gateway) {
        put_sin(&cp, rq.gateway);
        msg.hdr.rtm_addrs |= RTA_GATEWAY;
    }
    if (rq.have_mask && !rq.host) {
        put_sin(&cp, rq.mask);
        msg.hdr.rtm_addrs |= RTA_NETMASK;
    }
    msg.hdr.rtm_msglen = static_cast<uint16_t>(cp - reinterpret_cast<char*>(&msg));
    const int error = exchange(s, &msg);
    close(s);
    char d[INET_ADDRSTRLEN], g[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &rq.dst, d, sizeof(d));
    const char* dname = rq.have_mask && rq.mask == 0 ? "default" : d;
    if (error != 0) {
        // The kernel's "no such process" for a missing route reads better as what it is.
        if (rq.type == RTM_GET && error == ESRCH)
            fprintf(stderr, "route: %s: no such route\n", dname);
        else
            fprintf(stderr, "route: %s %s: %s\n", what, dname, error == ESRCH ? "no such route" : strerror(error));
        return 1;
    }
    if (rq.type == RTM_GET) {
        show_answer(msg, dname);
    } else if (rq.have_gateway) {
        inet_ntop(AF_INET, &rq.gateway, g, sizeof(g));
        printf("%s %s %s: gateway %s\n", what, rq.host ? "host" : "net", dname, g);
    } else {
        printf("%s %s %s\n", what, rq.host ? "host" : "net", dname);
    }
    return 0;
}

}  // namespace

int route_main(int argc, char** argv) {
    if (argc < 2) return usage();
    route_request rq;
    const char* cmd = argv[1];
    if (strcmp(cmd, "show") == 0) {
        if (argc != 2) return usage();
        rq.type = RTM_GET;
        rq.have_mask = true;   // the default route: destination and mask 0
        return request(rq, "get");
    }
    if (strcmp(cmd, "add") == 0) rq.type = RTM_ADD;
    else if (strcmp(cmd, "delete") == 0) rq.type = RTM_DELETE;
    else if (strcmp(cmd, "get") == 0) rq.type = RTM_GET;
    else return usage();

    const char* dest = nullptr;
    const char* gateway = nullptr;
    bool net = false;
    for (int i = 2; i < argc; ++i) {
        const char* w = argv[i];
        if (strcmp(w, "-net") == 0) net = true;
        else if (strcmp(w, "-host") == 0) rq.host = true;
        else if (strcmp(w, "-netmask") == 0) {
            if (i + 1 >= argc || inet_pton(AF_INET, argv[i + 1], &rq.mask) != 1) {
                fprintf(stderr, "route: %s: bad netmask\n", i + 1 < argc ? argv[i + 1] : "(none)");
                return 1;
            }
            rq.have_mask = true;
            ++i;
        } else if (dest == nullptr) dest = w;
        else if (gateway == nullptr) gateway = w;
        else return usage();
    }
    if (dest == nullptr || (net && rq.host)) return usage();
    if ((rq.type == RTM_ADD) != (gateway != nullptr)) return usage();
    const bool mask_given = rq.have_mask;
    const uint32_t mask = rq.mask;
    if (!parse_dest(dest, &rq)) {
        fprintf(stderr, "route: %s: bad destination\n", dest);
        return 1;
    }
    if (mask_given) {
        rq.mask = mask;
        rq.dst &= mask;
    }
    // A destination without a mask or -net is a host; get looks up without a mask.
    if (!rq.have_mask && !net && rq.type != RTM_GET) rq.host = true;
    if (gateway != nullptr) {
        if (inet_pton(AF_INET, gateway, &rq.gateway) != 1) {
            fprintf(stderr, "route: %s: bad gateway\n", gateway);
            return 1;
        }
        rq.have_gateway = true;
    }
    return request(rq, rq.type == RTM_ADD ? "add" : rq.type == RTM_DELETE ? "delete" : "get");
}
