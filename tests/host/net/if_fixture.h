// Interfaces, Internet-shaped addresses and routing sockets for the tests of the interface
// layer, the routing table and the routing socket.
//
// Addresses are 16-byte records of family 2 laid out as the Internet family's (length,
// family, port, four address bytes, eight zero bytes); the routing table for family 2 is made
// here, as the Internet domain would make it. Each test runs in its own process, so the
// interface list, indexes and tables start empty.
#pragma once

#include "tests/host/net/net_fixture.h"

#include <memory>

#include "core/cred.h"
#include "core/lib/libkern.h"
#include "net/if_var.h"
#include "net/route.h"

namespace nettest {
struct inaddr {                            // a 16-byte family-2 socket address
    uint8_t len = 16, family = AF_INET;
    uint8_t port[2] = {};
    uint8_t addr[4] = {};
    uint8_t zero[8] = {};
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(this); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(this); }
};
static_assert(sizeof(inaddr) == 16);
inline inaddr in(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    inaddr s;
    s.addr[0] = a; s.addr[1] = b; s.addr[2] = c; s.addr[3] = d;
    return s;
}
// A netmask of `bits` leading ones, 8 bytes long as the mask tree stores such masks.
inline inaddr mask(int bits) {
    inaddr m;
    m.family = 0;
    for (int i = 0; i < 4; ++i) {
        int b = bits - 8 * i;
        m.addr[i] = static_cast<uint8_t>(b >= 8 ? 0xff : b <= 0 ? 0 : 0xff << (8 - b));
    }
    m.len = 8;
    return m;
}

// A driver of a test interface: what its hooks saw.
struct fake_if {
    ifnet ifp{};
    std::vector<uint32_t> ioctls;          // commands given to if_ioctl
    int ioctl_result = 0;
    std::vector<int> outputs;              // packet lengths given to if_output
};
// What add_addr allocates (malloc type "ifaddr", freed by ifafree as a protocol's would be).
struct in_ifaddr_storage {
    ifaddr ifa;
    inaddr a, m, d;
};

extern std::vector<std::unique_ptr<fake_if>> interfaces;   // all that make_if made

// A test interface named `name`, attached (and with its link-level address when `sadl`).
fake_if* make_if(const char* name, uint16_t flags = IFF_UP | IFF_BROADCAST, bool sadl = true,
                 uint8_t addrlen = 6);
// Adds a family-2 address with this netmask (bits < 0: none) to the interface's list.
ifaddr* add_addr(fake_if* f, inaddr a, int bits, const inaddr* dst = nullptr);
// Unlinks an address add_addr made and drops the list's reference.
void remove_addr(fake_if* f, ifaddr* ifa);
// The family-2 routing table, made on first use.
radix_node_head* inet_table();

// A routing socket of this protocol (0: every message), and the messages it received.
socket* route_socket(int protocol = 0);
std::vector<std::vector<uint8_t>> route_messages(socket* so);
// Writes one routing message on a routing socket; the send's error.
int route_write(socket* so, const std::vector<uint8_t>& msg);
// A route message: header of this type and flags, then the addresses in bit order.
std::vector<uint8_t> route_msg(uint8_t type, int32_t flags,
                               std::initializer_list<std::pair<int, const sockaddr*>> addrs,
                               int32_t seq = 0);
inline const rt_msghdr* rtm_of(const std::vector<uint8_t>& m) {
    return reinterpret_cast<const rt_msghdr*>(m.data());
}

// Runs f as an ordinary user (uid 100) instead of the superuser.
template <class F>
void as_user(F f) {
    cred* cr = curproc->p_cred->pc_ucred;
    uid_t saved = cr->cr_uid;
    cr->cr_uid = 100;
    f();
    cr->cr_uid = saved;
}
}  // namespace nettest

// A network test whose sockets in `open` are closed at the end, and which leaves no route,
// interface or index behind.
class if_fixture : public net_test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<socket*> open;
};

// An interface ex0 with 10.0.0.1/8, the family-2 table and one routing socket.
class routed_fixture : public if_fixture {
protected:
    void SetUp() override;
    nettest::fake_if* ex = nullptr;
    ifaddr* ifa = nullptr;
    socket* so = nullptr;
    uint32_t base_out = 0;                 // routes out of the pool at the start
};
