// The interfaces, addresses and routing sockets of if_fixture.h.
#include "tests/host/net/if_fixture.h"

#include "core/malloc.h"
#include "core/uio.h"
#include "net/route_msg.h"

namespace nettest {
namespace {
// Sets up network state for tests: interfaces whose hooks record what reaches them, addresses on
// their lists, a family-2 routing table and messages for routing sockets. The hooks find their
// fake_if through if_softc, and output frees the packet after noting its length. Interfaces,
// tables and counters are process globals, so the fixtures' TearDown undoes them in order:
// sockets, routes, the interface layer, then the interfaces themselves.
int fake_output(ifnet* ifp, mbuf* m, sockaddr*, rtentry*) {
    static_cast<fake_if*>(ifp->if_softc)->outputs.push_back(m->m_pkthdr.len);
    m_freem(m);
    return 0;
}
int fake_ioctl(ifnet* ifp, uint32_t cmd, void*) {
    auto* f = static_cast<fake_if*>(ifp->if_softc);
    f->ioctls.push_back(cmd);
    return f->ioctl_result;
}
}  // namespace
std::vector<std::unique_ptr<fake_if>> interfaces;

fake_if* make_if(const char* name, uint16_t flags, bool sadl, uint8_t addrlen) {
    interfaces.push_back(std::make_unique<fake_if>());
    fake_if* f = interfaces.back().get();
    ifnet* ifp = &f->ifp;
    // Set before if_attach, because both hooks cast if_softc back to the fake_if. The vector holds
    // owning pointers, so f stays valid when later interfaces make it grow.
    ifp->if_softc = f;
    strlcpy(ifp->if_xname, name, sizeof ifp->if_xname);
    ifp->if_flags = static_cast<int16_t>(flags);
    ifp->if_output = fake_output;
    ifp->if_ioctl = fake_ioctl;
    ifp->if_data.ifi_type = IFT_ETHER;
    ifp->if_data.ifi_addrlen = addrlen;
    ifp->if_data.ifi_mtu = 1500;
    if_attach(ifp);
    if (sadl) if_alloc_sadl(ifp);
    return f;
}

ifaddr* add_addr(fake_if* f, inaddr a, int bits, const inaddr* dst) {
    // One block holds the ifaddr and the three socket addresses it points to, so they live and die
    // together. The ifaddr comes first, so its address is also the block's.
    auto* s = static_cast<in_ifaddr_storage*>(malloc(sizeof(in_ifaddr_storage), M_IFADDR, M_ZERO));
    s->a = a;
    s->ifa.ifa_addr = s->a.sa();
    // Zero bits still gives a netmask, of all zeros; a negative count leaves ifa_netmask null from
    // M_ZERO.
    if (bits >= 0) {
        s->m = mask(bits);
        s->ifa.ifa_netmask = s->m.sa();
    }
    if (dst != nullptr) {
        s->d = *dst;
        s->ifa.ifa_dstaddr = s->d.sa();
    }
    s->ifa.ifa_ifp = &f->ifp;
    s->ifa.ifa_refcnt = 1;
    f->ifp.if_addrlist.insert_tail(&s->ifa);
    return &s->ifa;
}

void remove_addr(fake_if* f, ifaddr* ifa) {
    // Unlink first: dropping the last reference frees the memory the list links live in.
    f->ifp.if_addrlist.remove(ifa);
    IFAFREE(ifa);
}

radix_node_head* inet_table() {
    if (mask_rnhead == nullptr) {
        // No built domain asks for route keys yet: set the Internet family's key length and
        // make the mask tree as start-up would with that domain compiled in.
        max_keylen = 16;
        // rn_init sizes its work buffers from max_keylen, so the length has to be set before this
        // call.
        rn_init();
    }
    if (rt_tables[AF_INET] == nullptr) {
        // 32 is the bit offset where keys start to differ: length, family and port take the first
        // 4 bytes of an inaddr.
        EXPECT_EQ(rn_inithead(&rt_tables[AF_INET], 32), 1);
    }
    return rt_tables[AF_INET];
}

socket* route_socket(int protocol) {
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_ROUTE, &so, SOCK_RAW, protocol), 0);
    return so;
}

std::vector<std::vector<uint8_t>> route_messages(socket* so) {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
        mbuf* addr = nullptr;
        io_result r = recv_bytes(so, 2048, MSG_DONTWAIT, nullptr, &addr);
        // Freed before the error check, so the failing call that ends the loop is covered too.
        // MSG_DONTWAIT makes an empty socket fail instead of sleeping.
        m_freem(addr);
        if (r.error != 0) break;
        out.push_back(r.data);
    }
    return out;
}

int route_write(socket* so, const std::vector<uint8_t>& msg) {
    return send_bytes(so, msg).error;
}

std::vector<uint8_t> route_msg(uint8_t type, int32_t flags,
                               std::initializer_list<std::pair<int, const sockaddr*>> addrs,
                               int32_t seq) {
    std::vector<uint8_t> m(sizeof(rt_msghdr));
    rt_msghdr h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = type;
    h.rtm_flags = flags;
    h.rtm_seq = seq;
    for (auto [bit, sa] : addrs) {
        // The header says only which addresses follow, not where, so pairs must come in rising bit
        // order. Bits 0 and 2 give rtm_addrs 5.
        h.rtm_addrs |= 1 << bit;
        std::vector<uint8_t> padded(static_cast<size_t>(rt_roundup(sa->sa_len)));
        memcpy(padded.data(), sa, sa->sa_len);
        m.insert(m.end(), padded.begin(), padded.end());
    }
    h.rtm_msglen = static_cast<uint16_t>(m.size());
    // The header goes in last, over the space reserved at the start, since its length and address
    // bits are known only after the loop.
    memcpy(m.data(), &h, sizeof h);
    return m;
}
}  // namespace nettest

namespace {
// Takes the first route of a walk (deleting one may delete others: clones go with their
// parent, so each deletion happens outside the walk).
int first_route(radix_node* rn, void* arg) {
    *static_cast<rtentry**>(arg) = reinterpret_cast<rtentry*>(rn);
    // Nonzero stops the walk at this route.
    return 1;
}
}  // namespace

void if_fixture::SetUp() {
    net_test::SetUp();
    rtstat = {};
}

// Leaves the interface layer and the family-2 table empty, so that the next test of the same
// process starts as a fresh one would.
void if_fixture::TearDown() {
    for (socket* s : open) EXPECT_EQ(soclose(s), 0);
    open.clear();
    if (radix_node_head* rnh = rt_tables[AF_INET]; rnh != nullptr) {
        // The walk's own result is dropped; rt staying null means the table is empty. It is
        // cleared each round so that a deleted route is not seen again.
        for (rtentry* rt = nullptr; (void)rnh->rnh_walktree(rnh, first_route, &rt), rt != nullptr; rt = nullptr)
            ASSERT_EQ(rtrequest_addrs(RTM_DELETE_REQ, rt_key(rt), rt->rt_gateway, rt_mask(rt),
                                      rt->rt_flags, nullptr), 0);
    }
    EXPECT_EQ(rttrash, 0) << "a test kept a deleted route";
    EXPECT_EQ(rtentry_pool.pr_nout, 0u) << "a test kept a route";
    // The list and index arrays are reset before the interfaces they point to are destroyed below.
    ifnet_list.init();
    if_index = 1;
    if_indexlim = 0;
    if (ifindex2ifnet != nullptr) free(ifindex2ifnet, M_IFADDR);
    if (ifnet_addrs != nullptr) free(ifnet_addrs, M_IFADDR);
    ifindex2ifnet = nullptr;
    ifnet_addrs = nullptr;
    nettest::interfaces.clear();
    net_test::TearDown();
}

void routed_fixture::SetUp() {
    if_fixture::SetUp();
    nettest::inet_table();
    ex = nettest::make_if("ex0");
    ifa = nettest::add_addr(ex, nettest::in(10, 0, 0, 1), 8);
    so = nettest::route_socket();
    open.push_back(so);
    // Taken after the set-up above, so a test can compare the pool with it and count only its own
    // routes.
    base_out = rtentry_pool.pr_nout;
}
