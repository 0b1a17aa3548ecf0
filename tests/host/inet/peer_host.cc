// The host's side of the peer tests (see peer_host.h).
#include "peer_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace peer {
// unshare moves just the calling thread, and threads it starts later inherit the namespace. This
// therefore has to run before the tap, the sockets and the helper threads that belong in there are
// made.
bool enter_netns(std::string* why) {
    if (geteuid() != 0) {
        *why = "not root";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    return true;
}

// The tap driver's interface: its attach request and flags.
constexpr unsigned long TUNSETIFF_REQ = 0x400454ca;
constexpr short TAP_MODE = 0x0002, TAP_NO_PACKET_INFO = 0x1000;

// The opened descriptor is unattached until the ioctl binds it to a tap interface called name, in
// the caller's namespace. The interface lives as long as the descriptor, so closing that removes
// it.
int tap_open(const char* name) {
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = TAP_MODE | TAP_NO_PACKET_INFO;
    // ifr starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF_REQ, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int run(const std::string& cmd) { return system(cmd.c_str()); }

int tap_read(int fd, uint8_t* buf, size_t len, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return n;
    const ssize_t got = read(fd, buf, len);
    return got < 0 ? -1 : static_cast<int>(got);
}

bool tap_write(int fd, const uint8_t* buf, size_t len) { return write(fd, buf, len) == static_cast<ssize_t>(len); }
void tap_close(int fd) { close(fd); }

namespace {
// Adds big-endian 16-bit words, an odd last byte counting as a high half, then folds the carries
// and complements. Bytes 08 00 00 01 give 0x0801 and so 0xf7fe; over a message that already holds
// its checksum the result is 0.
uint16_t cksum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}
}  // namespace

ping_result ping(const char* dst, int size, int count, bool record_route) {
    ping_result r;
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        r.error = std::string("socket: ") + strerror(errno);
        return r;
    }
    if (record_route) {
        // The option length 39 is 3 bytes of type, length and pointer plus 9 * 4 of addresses;
        // with the no-op it fills the 40 bytes an IP header has for options.
        uint8_t opt[40] = {1, 7, 39, 4};   // no-op, then record route with nine slots
        if (setsockopt(s, IPPROTO_IP, IP_OPTIONS, opt, sizeof opt) != 0) {
            r.error = std::string("IP_OPTIONS: ") + strerror(errno);
            close(s);
            return r;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, dst, &to.sin_addr);
    const uint16_t id = static_cast<uint16_t>(getpid());
    for (int seq = 1; seq <= count; ++seq) {
        std::vector<uint8_t> msg(8 + static_cast<size_t>(size));
        msg[0] = 8;
        msg[4] = static_cast<uint8_t>(id >> 8); msg[5] = static_cast<uint8_t>(id);
        msg[6] = static_cast<uint8_t>(seq >> 8); msg[7] = static_cast<uint8_t>(seq);
        // The pattern depends on seq, so another request's data fails the comparison below: seq 1
        // starts 1, 8, 15 and seq 2 starts 2, 9, 16.
        for (int i = 0; i < size; ++i) msg[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + seq);
        const uint16_t c = cksum(msg.data(), msg.size());
        msg[2] = static_cast<uint8_t>(c >> 8); msg[3] = static_cast<uint8_t>(c);
        if (sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            r.error = std::string("sendto: ") + strerror(errno);
            break;
        }
        ++r.sent;
        // A raw ICMP socket also sees messages that are not our reply, so up to 50 are read per
        // request; 3 s of silence ends the wait at once.
        for (int tries = 0; tries < 50; ++tries) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            std::vector<uint8_t> in(70000);
            const ssize_t n = recv(s, in.data(), in.size(), 0);
            if (n < 28) continue;
            const size_t hl = (in[0] & 0x0f) * 4u;
            if (static_cast<size_t>(n) < hl + 8) continue;
            const uint8_t* icmp = in.data() + hl;
            if (icmp[0] != 0 || (icmp[4] << 8 | icmp[5]) != id || (icmp[6] << 8 | icmp[7]) != seq) continue;
            if (static_cast<size_t>(n) - hl != msg.size() || memcmp(icmp + 8, msg.data() + 8, msg.size() - 8) != 0) {
                r.error = "a reply with other data";
                break;
            }
            if (cksum(icmp, msg.size()) != 0) {
                r.error = "a reply with a bad checksum";
                break;
            }
            // Options fill the header from byte 20 to hl. Type 0 ends them and type 1 is a single
            // byte; the others give their length in the second byte, where a value below 2 could
            // not lead past the option.
            for (size_t o = 20; o < hl;) {
                if (in[o] == 0) break;
                if (in[o] == 1) { ++o; continue; }
                if (in[o] == 7) r.record_route = true;
                if (in[o + 1] < 2) break;
                o += in[o + 1];
            }
            ++r.received;
            break;
        }
    }
    close(s);
    return r;
}

// Connecting the socket lets an ICMP port unreachable come back as an error from a later send or
// recv. Up to 20 sends with waits of 500 ms make about 10 s; 0 means no error arrived, -1 that
// there was no socket.
int udp_closed_port_error(const char* dst, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, dst, &to.sin_addr);
    int err = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) err = errno;
    for (int i = 0; i < 20 && err == 0; ++i) {
        if (send(s, "x", 1, 0) < 0) {
            err = errno;
            break;
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            char c;
            if (recv(s, &c, 1, 0) < 0) err = errno;
        }
    }
    close(s);
    return err;
}
}  // namespace peer
