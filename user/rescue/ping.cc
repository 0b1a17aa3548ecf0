// ping: sends ICMP echo requests to a host through a raw ICMP socket and reports each reply
// with its round-trip time, then a summary.
//
//   ping [-q] [-c count] [-i seconds] [-s size] [-w seconds] host
//
// -c stops after count requests (the default runs until interrupted), -i is the time between
// requests (fractions down to 0.01 s), -s the data bytes after the ICMP header (default 56),
// -w the longest wait for replies after the last request (default 2 s). Exit status 0 when at
// least one reply came, 2 when none did, 1 for a usage or system error.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "netinet/ip_icmp.h"
#include "rescue.h"

namespace {

constexpr int max_data = 4096;
constexpr int min_timed_data = int(sizeof(struct timeval));   // room for the send time

volatile int interrupted;

void on_interrupt(int) { interrupted = 1; }

int64_t now_us() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The Internet checksum of len bytes.
uint16_t in_cksum(const uint8_t* p, int len) {
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2) sum += uint32_t(p[0]) << 8 | p[1];
    if (len == 1) sum += uint32_t(p[0]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// "1.5", "0.01", "2": microseconds, or -1.
int64_t parse_seconds(const char* text) {
    int64_t whole = 0, frac = 0, scale = 1000000;
    const char* p = text;
    if (*p == '\0') return -1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        whole = whole * 10 + (*p - '0');
        if (whole > 100000) return -1;
    }
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p)
            if (scale > 1) {
                scale /= 10;
                frac += (*p - '0') * scale;
            }
    }
    if (*p != '\0') return -1;
    return whole * 1000000 + frac;
}

// Microseconds as "12.345".
void format_ms(int64_t us, char* buf, size_t size) {
    snprintf(buf, size, "%ld.%03ld", static_cast<long>(us / 1000), static_cast<long>(us % 1000));
}

struct ping_state {
    int s = -1;
    struct sockaddr_in to {};
    uint16_t ident = 0;
    int datalen = 56;
    bool quiet = false;
    long sent = 0, received = 0, duplicates = 0;
    int64_t tmin = 0, tmax = 0, tsum = 0;
    uint8_t* seen = nullptr;               // 8192 bytes: a bit per sequence number answered
};

uint8_t seen_bits[8192];

// Sends request seq; false (with a message) when it could not go out.
bool send_echo(ping_state& st, uint16_t seq) {
    static uint8_t packet[ICMP_MINLEN + max_data];
    auto* icp = reinterpret_cast<struct icmp*>(packet);
    memset(packet, 0, sizeof(packet));
    icp->icmp_type = ICMP_ECHO;
    icp->icmp_hun.ih_idseq.icd_id = htons(st.ident);
    icp->icmp_hun.ih_idseq.icd_seq = htons(seq);
    uint8_t* data = packet + ICMP_MINLEN;
    for (int i = 0; i < st.datalen; ++i) data[i] = static_cast<uint8_t>(i);
    if (st.datalen >= min_timed_data) {
        const int64_t t = now_us();
        struct timeval tv {static_cast<int32_t>(t / 1000000), static_cast<int32_t>(t % 1000000)};
        memcpy(data, &tv, sizeof(tv));
    }
    const int len = ICMP_MINLEN + st.datalen;
    icp->icmp_cksum = in_cksum(packet, len);
    st.seen[seq >> 3] &= static_cast<uint8_t>(~(1u << (seq & 7)));
    ++st.sent;
    const ssize_t n = sendto(st.s, packet, static_cast<size_t>(len), 0,
                             reinterpret_cast<const struct sockaddr*>(&st.to), sizeof(st.to));
    if (n != len) {
        fprintf(stderr, "ping: sendto: %s\n", n < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

// Takes one packet from the socket and reports it when it answers one of ours.
void receive_one(ping_state& st) {
    static uint8_t packet[20 + 60 + ICMP_MINLEN + max_data];
    struct sockaddr_in from {};
    socklen_t fromlen = sizeof(from);
    const ssize_t n = recvfrom(st.s, packet, sizeof(packet), 0, reinterpret_cast<struct sockaddr*>(&from), &fromlen);
    if (n < 0) {
        if (errno != EINTR) fprintf(stderr, "ping: recvfrom: %s\n", strerror(errno));
        return;
    }
    const int64_t t = now_us();
    // The raw socket hands over the IP header; its length comes from the packet itself.
    if (n < 20) return;
    const auto* ip = reinterpret_cast<const ip_header*>(packet);
    const int hlen = ip_hlen(ip);
    if (hlen < 20 || n < hlen + ICMP_MINLEN) return;
    const auto* icp = reinterpret_cast<const struct icmp*>(packet + hlen);
    const int icmplen = int(n) - hlen;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    if (icp->icmp_type != ICMP_ECHOREPLY) {
        // An error about one of our requests quotes its IP header and first 8 bytes.
        if (icmplen < ICMP_ADVLENMIN) return;
        const auto* qip = reinterpret_cast<const ip_header*>(packet + hlen + ICMP_MINLEN);
        const int qhlen = ip_hlen(qip);
        if (qhlen < 20 || icmplen < ICMP_MINLEN + qhlen + ICMP_MINLEN || qip->ip_p != IPPROTO_ICMP) return;
        const auto* qicp = reinterpret_cast<const struct icmp*>(packet + hlen + ICMP_MINLEN + qhlen);
        if (qicp->icmp_type != ICMP_ECHO || ntohs(qicp->icmp_hun.ih_idseq.icd_id) != st.ident) return;
        const char* what = icp->icmp_type == ICMP_UNREACH ? "Destination unreachable"
                           : icp->icmp_type == ICMP_TIMXCEED ? "Time to live exceeded"
                           : icp->icmp_type == ICMP_SOURCEQUENCH ? "Source quench"
                           : icp->icmp_type == ICMP_REDIRECT ? "Redirect" : "ICMP error";
        printf("From %s icmp_seq=%u: %s (type %u code %u)\n", addr,
               unsigned(ntohs(qicp->icmp_hun.ih_idseq.icd_seq)), what, unsigned(icp->icmp_type),
               unsigned(icp->icmp_code));
        return;
    }
    if (ntohs(icp->icmp_hun.ih_idseq.icd_id) != st.ident) return;   // another ping's
    const uint16_t seq = ntohs(icp->icmp_hun.ih_idseq.icd_seq);
    const bool dup = st.seen[seq >> 3] & (1u << (seq & 7));
    st.seen[seq >> 3] = static_cast<uint8_t>(st.seen[seq >> 3] | (1u << (seq & 7)));
    int64_t rtt = -1;
    if (icmplen - ICMP_MINLEN >= min_timed_data) {
        struct timeval tv {};
        memcpy(&tv, packet + hlen + ICMP_MINLEN, sizeof(tv));
        rtt = t - (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec);
        if (rtt < 0) rtt = 0;
    }
    if (dup) {
        ++st.duplicates;
    } else {
        ++st.received;
        if (rtt >= 0) {
            if (st.received == 1 || rtt < st.tmin) st.tmin = rtt;
            if (rtt > st.tmax) st.tmax = rtt;
            st.tsum += rtt;
        }
    }
    if (st.quiet) return;
    printf("%d bytes from %s: icmp_seq=%u ttl=%u", icmplen, addr, unsigned(seq), unsigned(ip->ip_ttl));
    if (rtt >= 0) {
        char ms[24];
        format_ms(rtt, ms, sizeof(ms));
        printf(" time=%s ms", ms);
    }
    printf("%s\n", dup ? " (DUP!)" : "");
}

// Handles replies until the time `until` (microseconds) or an interrupt; with all_in, also
// once every request has its reply.
void receive_until(ping_state& st, int64_t until, bool all_in) {
    for (;;) {
        const int64_t left = until - now_us();
        if (left <= 0 || interrupted || (all_in && st.received >= st.sent)) return;
        struct pollfd pfd {st.s, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>((left + 999) / 1000));
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "ping: poll: %s\n", strerror(errno));
            return;
        }
        if (r > 0) receive_one(st);
    }
}

void summary(const ping_state& st, const char* host) {
    printf("--- %s ping statistics ---\n", host);
    printf("%ld packets transmitted, %ld packets received, ", st.sent, st.received);
    if (st.duplicates) printf("+%ld duplicates, ", st.duplicates);
    if (st.sent > 0) {
        // Loss in tenths of a percent, without floating point.
        const long lost = st.sent > st.received ? st.sent - st.received : 0;
        const long tenths = (lost * 1000 + st.sent / 2) / st.sent;
        printf("%ld.%ld%% packet loss\n", tenths / 10, tenths % 10);
    } else {
        printf("0.0%% packet loss\n");
    }
    if (st.received > 0 && st.datalen >= min_timed_data) {
        char a[24], b[24], c[24];
        format_ms(st.tmin, a, sizeof(a));
        format_ms(st.tsum / st.received, b, sizeof(b));
        format_ms(st.tmax, c, sizeof(c));
        printf("round-trip min/avg/max = %s/%s/%s ms\n", a, b, c);
    }
}

int usage() {
    fprintf(stderr, "usage: ping [-q] [-c count] [-i seconds] [-s size] [-w seconds] host\n");
    return 1;
}

}  // namespace

int ping_main(int argc, char** argv) {
    ping_state st;
    memset(seen_bits, 0, sizeof(seen_bits));
    st.seen = seen_bits;
    interrupted = 0;
    long count = 0;
    int64_t interval = 1000000, linger = 2000000;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "c:i:qs:w:")) != -1) {
        char* end = nullptr;
        switch (c) {
        case 'c':
            count = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || count <= 0) {
                fprintf(stderr, "ping: %s: bad count\n", optarg);
                return 1;
            }
            break;
        case 'i':
            interval = parse_seconds(optarg);
            if (interval < 10000) {
                fprintf(stderr, "ping: %s: bad interval (at least 0.01)\n", optarg);
                return 1;
            }
            break;
        case 'w':
            linger = parse_seconds(optarg);
            if (linger < 0) {
                fprintf(stderr, "ping: %s: bad wait\n", optarg);
                return 1;
            }
            break;
        case 's': {
            const long v = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || v < 0 || v > max_data) {
                fprintf(stderr, "ping: %s: bad size (0 to %d)\n", optarg, max_data);
                return 1;
            }
            st.datalen = static_cast<int>(v);
            break;
        }
        case 'q': st.quiet = true; break;
        default: return usage();
        }
    }
    if (optind + 1 != argc) return usage();
    const char* host = argv[optind];
    st.to.sin_len = sizeof(st.to);
    st.to.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &st.to.sin_addr) != 1) {
        fprintf(stderr, "ping: %s: not an Internet address\n", host);
        return 1;
    }
    st.s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (st.s < 0) return rescue_fail("ping", "socket");
    st.ident = static_cast<uint16_t>(getpid());

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    struct sigaction old_int {};
    sigaction(SIGINT, &sa, &old_int);

    printf("PING %s (%s): %d data bytes\n", host, host, st.datalen);
    fflush(stdout);
    for (long seq = 0; !interrupted && (count == 0 || seq < count); ++seq) {
        const int64_t next = now_us() + interval;
        // A request that could not be sent counts as lost; the next one is tried all the same.
        (void)send_echo(st, static_cast<uint16_t>(seq));
        // After the last request, wait for its reply only as long as -w allows.
        const bool last = count != 0 && seq + 1 == count;
        receive_until(st, last ? now_us() + linger : next, last);
        fflush(stdout);
    }
    summary(st, host);
    fflush(stdout);
    sigaction(SIGINT, &old_int, nullptr);
    close(st.s);
    return st.received > 0 ? 0 : 2;
}
