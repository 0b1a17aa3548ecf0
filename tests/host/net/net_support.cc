// The network stack's hosted world (see net_fixture.h).
#include "tests/host/net/net_fixture.h"

#include <set>

#include "arch/i386/pmap.h"
#include "vm/uvm_km.h"
#include "vm/uvm_loan.h"
#include "vm/uvm_page.h"

// The cluster pool's submap: the hosted page source takes pages of any map it does not know
// from host memory.
vm_map* mb_map;

namespace nettest {
namespace {
// Ordinal of the no-wait allocation to refuse, counted from 1 and compared with seen; 0 refuses
// none.
int fail_at;
int seen;
bool injected;
// Gates both the counting of no-wait allocations and the recording in live, so work done outside a
// test body is neither failed nor reported as leaked.
bool tracking;
std::map<void*, std::string> live;
std::vector<signal_record> sigs;

const std::set<int> tracked_types = {M_MBUF, M_SONAME, M_SOOPTS, M_PCB, M_FILE, M_IOV,
                                     M_FRAGTBL, M_IN_MULTI, M_IP_MOPTIONS};

// Counts one eligible allocation and tells whether it must fail. After fail_nowait(2) the first
// call returns false, the second true and the third false again, because seen has moved past
// fail_at.
bool inject_nowait() {
    if (!tracking) return false;
    ++seen;
    if (fail_at != 0 && seen == fail_at) {
        injected = true;
        return true;
    }
    return false;
}
// Pools are recognised by their wait-channel name, so renaming one in the stack silently drops it
// from the leak check.
bool tracked_pool(const pool* pp) {
    if (pp == nullptr || pp->pr_wchan == nullptr) return false;
    std::string w = pp->pr_wchan;
    return w == "sockpl" || w == "ipqepl" || w == "inpcbpl";
}
// Failures can also be injected into the routing table's allocations and IGMP's router
// records, which live on in their tables and so are not leak-tracked.
bool injectable_pool(const pool* pp) {
    if (tracked_pool(pp)) return true;
    if (pp == nullptr || pp->pr_wchan == nullptr) return false;
    std::string w = pp->pr_wchan;
    return w == "rtentpl" || w == "rttmrpl";
}
bool injectable_type(int type) {
    return tracked_types.count(type) != 0 || type == M_ROUTETBL || type == M_MRT;
}
}  // namespace

// The count restarts here, which makes n relative to this call and not to the start of the test.
void fail_nowait(int n) {
    fail_at = n;
    seen = 0;
    injected = false;
}
int nowait_seen() { return seen; }
bool failure_injected() { return injected; }
size_t live_count() { return live.size(); }
std::string live_report() {
    std::string s;
    for (auto& [p, what] : live) s += what + " ";
    return s;
}
void tracking_reset() {
    live.clear();
    fail_nowait(0);
}
std::vector<signal_record>& signals() { return sigs; }

std::vector<uint8_t> pattern(int n, uint8_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    // Values wrap at 256: with seed 250, element 6 is 0.
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
    return v;
}

mbuf* make_chain(std::initializer_list<int> lens, bool pkthdr, uint8_t seed) {
    mbuf* top = nullptr;
    mbuf** mp = &top;
    int total = 0;
    for (int len : lens) {
        mbuf* m = (top == nullptr && pkthdr) ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        // Like the line above, this relies on top still being null for the first mbuf; a packet
        // header leaves less room inside the mbuf, so the limit is MHLEN there and MLEN
        // afterwards.
        if (len > (top == nullptr && pkthdr ? MHLEN : MLEN)) MCLGET(m, M_WAIT);
        // total carries the sequence across mbufs: lengths {3, 2} with seed 10 hold 10, 11, 12 and
        // then 13, 14.
        for (int i = 0; i < len; ++i) m->m_data[i] = static_cast<char>(seed + total + i);
        m->m_len = len;
        total += len;
        *mp = m;
        mp = &m->m_next;
    }
    // An empty length list yields a null chain, which has no header to fill in.
    if (pkthdr && top != nullptr) {
        top->m_pkthdr.len = total;
        top->m_pkthdr.rcvif = nullptr;
    }
    return top;
}

std::vector<uint8_t> chain_bytes(const mbuf* m) {
    std::vector<uint8_t> v;
    for (; m != nullptr; m = m->m_next) v.insert(v.end(), m->m_data, m->m_data + m->m_len);
    return v;
}
std::vector<int> chain_lens(const mbuf* m) {
    std::vector<int> v;
    for (; m != nullptr; m = m->m_next) v.push_back(m->m_len);
    return v;
}
}  // namespace nettest

using namespace nettest;

// Signals are recorded on their way into the kernel's proc_signal (wrapped at link time).
extern "C" void __real__Z11proc_signalP4procii(proc* p, int sig, int lock);
// The linker sends calls of the mangled name to __wrap_ and resolves __real_ to the kernel's
// function. The mangled name encodes the parameter types, so a changed signature needs new names
// here and in the link options.
extern "C" void __wrap__Z11proc_signalP4procii(proc* p, int sig, int lock) {
    sigs.push_back({p->p_pid, sig});
    __real__Z11proc_signalP4procii(p, sig, lock);
}

// ---- The wrapped allocation entries.
extern "C" {
void* __real__Z14pool_cache_getP10pool_cachei(pool_cache* pc, int flags);
void __real__Z14pool_cache_putP10pool_cachePv(pool_cache* pc, void* v);
void* __real__Z8pool_getP4pooli(pool* pp, int flags);
void __real__Z8pool_putP4poolPv(pool* pp, void* v);
void* __real__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags);
void __real__Z9kern_freePv11malloc_type(void* addr, malloc_type type);

void* __wrap__Z14pool_cache_getP10pool_cachei(pool_cache* pc, int flags) {
    bool t = pc == &mbpool_cache || pc == &mclpool_cache;
    // Callers that may wait are neither counted nor refused. An injected failure returns before
    // the real pool is touched, so nothing has to be undone.
    if (t && !(flags & PR_WAITOK) && inject_nowait()) return nullptr;
    void* v = __real__Z14pool_cache_getP10pool_cachei(pc, flags);
    if (t && v != nullptr && tracking) live[v] = pc == &mbpool_cache ? "mbuf" : "cluster";
    return v;
}
void __wrap__Z14pool_cache_putP10pool_cachePv(pool_cache* pc, void* v) {
    // Erasing an address that was never recorded does nothing, so objects allocated before
    // tracking began can be returned normally.
    live.erase(v);
    __real__Z14pool_cache_putP10pool_cachePv(pc, v);
}
void* __wrap__Z8pool_getP4pooli(pool* pp, int flags) {
    bool t = tracked_pool(pp);
    // The wider injectable set is used for failing and the tracked set for recording: an "rtentpl"
    // entry can be refused, yet it never enters live.
    if (injectable_pool(pp) && !(flags & PR_WAITOK) && inject_nowait()) return nullptr;
    void* v = __real__Z8pool_getP4pooli(pp, flags);
    if (t && v != nullptr && tracking) live[v] = pp->pr_wchan;
    return v;
}
void __wrap__Z8pool_putP4poolPv(pool* pp, void* v) {
    live.erase(v);
    __real__Z8pool_putP4poolPv(pp, v);
}
void* __wrap__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags) {
    bool t = tracked_types.count(type) != 0;
    // Here no-wait is an explicit flag, whereas the pool wrappers infer it from a missing
    // PR_WAITOK.
    if (injectable_type(type) && (flags & M_NOWAIT) && inject_nowait()) return nullptr;
    void* v = __real__Z11kern_mallocj11malloc_typei(size, type, flags);
    if (t && v != nullptr && tracking) live[v] = "malloc type " + std::to_string(type);
    return v;
}
void __wrap__Z9kern_freePv11malloc_type(void* addr, malloc_type type) {
    live.erase(addr);
    __real__Z9kern_freePv11malloc_type(addr, type);
}
}

namespace {
bool world_ready;
}

// The stack is initialised once per process, and later tests reuse it with only the scheduler,
// timers and records reset. Tracking is switched on last, so allocations made by the
// initialisation do not count as leaks.
void net_test::SetUp() {
    (void)hosted::kmem_pages_outstanding();
    hosted::sched_reset();
    hosted::set_main_pid(1);   // the test's own context runs as a process with credentials
    cold = 0;
    if (!world_ready) {
        hosted::intr_reset(0);
        hosted::clock_start();
        mbinit();
        domaininit();
        soinit();
        world_ready = true;
    } else {
        // sched_reset forgot every callout, the protocol timers of the world with them.
        for (callout* c : {&pffasttimo_ch, &pfslowtimo_ch}) {
            // The handler is read before callout_init, so re-arming does not depend on what that
            // call leaves in the callout. A null handler means there is no timer to restart.
            void (*fn)(void*) = c->c_func;
            callout_init(c);
            if (fn != nullptr) callout_reset(c, 1, fn, nullptr);
        }
    }
    sigs.clear();
    tracking_reset();
    tracking = true;
}

namespace nettest { void test_domains_detach(); }

// The test domains leave the global list before the leak check. live is emptied even after a
// failed check, so one leaking test does not make the following ones fail.
void net_test::TearDown() {
    nettest::test_domains_detach();
    nettest::test_proto() = {};
    tracking = false;
    fail_at = 0;
    EXPECT_EQ(live_count(), 0u) << "leaked: " << live_report();
    live.clear();
    hosted::sched_reset();
}

#include "core/uio.h"

namespace nettest {
// A failing ASSERT returns from this helper only; the calling test carries on and may find its
// socket pointers unset.
void local_pair(int type, socket** a, socket** b) {
    ASSERT_EQ(socreate(AF_LOCAL, a, type, 0), 0);
    ASSERT_EQ(socreate(AF_LOCAL, b, type, 0), 0);
    ASSERT_EQ(soconnect2(*a, *b), 0);
    // For datagram sockets soconnect2 sets the peer of its first argument only, so the reverse
    // direction needs its own call.
    if (type == SOCK_DGRAM) {
        ASSERT_EQ(soconnect2(*b, *a), 0);
    }
}

io_result send_bytes(socket* so, const std::vector<uint8_t>& data, int flags, mbuf* control) {
    // An iovec needs a writable base, hence the copy of the const input.
    std::vector<uint8_t> copy = data;
    iovec iov{copy.data(), static_cast<uint32_t>(copy.size())};
    uio u{&iov, 1, 0, static_cast<uint32_t>(copy.size()), UIO_SYSSPACE, UIO_WRITE, curproc};
    io_result r{};
    r.error = sosend(so, nullptr, &u, nullptr, control, flags);
    // Computed on errors as well: 100 bytes with 40 left in uio_resid reports 60 moved.
    r.count = copy.size() - u.uio_resid;
    return r;
}

io_result recv_bytes(socket* so, size_t n, int flags, mbuf** controlp, mbuf** paddr) {
    std::vector<uint8_t> buf(n);
    iovec iov{buf.data(), static_cast<uint32_t>(n)};
    uio u{&iov, 1, 0, static_cast<uint32_t>(n), UIO_SYSSPACE, UIO_READ, curproc};
    io_result r{};
    // r.flags goes in as the request and comes back holding what soreceive reports.
    r.flags = flags;
    r.error = soreceive(so, paddr, &u, nullptr, controlp, &r.flags);
    r.count = n - u.uio_resid;
    buf.resize(r.count);
    r.data = buf;
    return r;
}

// No cluster is attached, so len must fit in a plain mbuf. The mbuf is tracked, and whoever takes
// it has to free it.
mbuf* option_value(const void* p, int len) {
    mbuf* m = m_get(M_WAIT, MT_SOOPTS);
    memcpy(m->m_data, p, static_cast<size_t>(len));
    m->m_len = len;
    return m;
}
}  // namespace nettest

namespace nettest {
namespace {
test_proto_state proto_state;
// Only the address matters: it gives an attached socket a non-null so_pcb.
int test_pcb_marker;
bool test_domains_linked;

int test_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc*) {
    proto_state.requests.push_back(req);
    switch (req) {
    case PRU_ATTACH:
        if (proto_state.fail_attach) return ENOBUFS;
        // Buffers that already have a limit keep it; only a socket without one gets 4096 bytes
        // each way.
        if (so->so_snd.sb_hiwat == 0) {
            int error = soreserve(so, 4096, 4096);
            if (error != 0) return error;
        }
        so->so_pcb = &test_pcb_marker;
        return 0;
    case PRU_DETACH: so->so_pcb = nullptr; return 0;
    case PRU_ABORT:
        // The pcb is cleared before sofree because BSD's sofree leaves a socket that still has one
        // alone.
        so->so_pcb = nullptr;
        soisdisconnected(so);
        sofree(so);
        return 0;
    case PRU_CONNECT: soisconnecting(so); return 0;
    case PRU_DISCONNECT: soisdisconnecting(so); return 0;
    case PRU_SHUTDOWN: socantsendmore(so); return 0;
    case PRU_SEND:
    case PRU_SENDOOB:
        proto_state.sent_lengths.push_back(m != nullptr ? m->m_pkthdr.len : -1);
        // Pushed even when there is no chain, so index i refers to the same send in sent_lengths,
        // sent_pieces, control_lengths and the other per-send vectors.
        proto_state.sent_pieces.emplace_back();
        for (mbuf* n = m; n != nullptr; n = n->m_next) proto_state.sent_pieces.back().push_back(n->m_len);
        proto_state.control_lengths.push_back(control != nullptr ? control->m_len : -1);
        proto_state.send_options.push_back(so->so_options);
        proto_state.send_state.push_back(so->so_state);
        proto_state.send_eor.push_back(m != nullptr && (m->m_flags & M_EOR));
        for (mbuf* n = m; n != nullptr; n = n->m_next)
            proto_state.sent_bytes.insert(proto_state.sent_bytes.end(), n->m_data, n->m_data + n->m_len);
        // A held chain passes to the held list, and nulling m keeps the m_freem below off it. The
        // fixture's reset drops these pointers without freeing them, so a test that holds sends
        // must free the chains or the leak check reports them.
        if (proto_state.hold_sends) {
            proto_state.held.push_back(m);
            m = nullptr;
        }
        m_freem(m);
        m_freem(control);
        return 0;
    case PRU_RCVOOB:
        // The caller supplies the mbuf; the out-of-band data is always the single byte 'X'.
        m->m_data[0] = 'X';
        m->m_len = 1;
        return nam != nullptr ? 0 : 0;
    case PRU_ACCEPT:
    case PRU_SOCKADDR:
    case PRU_PEERADDR:
        nam->m_len = 0;
        return 0;
    default: return 0;
    }
}
// Consumes the option mbuf and nulls the caller's pointer, so the value cannot be freed twice.
int test_ctloutput(int, socket*, int, int, mbuf** mp) {
    if (mp != nullptr) m_freem(*mp);
    if (mp != nullptr) *mp = nullptr;
    return 0;
}
void* test_ctlinput(int cmd, sockaddr*, void* arg) {
    proto_state.ctlinputs.push_back({cmd, arg});
    return nullptr;
}
void test_fasttimo() { ++proto_state.fasttimo_calls; }
void test_slowtimo() { ++proto_state.slowtimo_calls; }
void test_drain() { ++proto_state.drain_calls; }
int test_sysctl(int* name, uint32_t namelen, void*, size_t*, void*, size_t) {
    // Accepts exactly the one-component name {7}, which lets a test tell a call that arrived from
    // one that was refused.
    return namelen == 1 && name[0] == 7 ? 0 : EOPNOTSUPP;
}

// Sets just the request handler; the remaining handlers stay null until test_domains_attach fills
// in those the tests use.
protosw entry(uint16_t type, domain* d, uint16_t protocol, uint16_t flags) {
    protosw p{};
    p.pr_type = type;
    p.pr_domain = d;
    p.pr_protocol = protocol;
    p.pr_flags = flags;
    p.pr_usrreq = test_usrreq;
    return p;
}
// The order matters to lookup tests: the raw entry with protocol 0 stands after the raw entries
// with specific protocols 255 and 1.
protosw lookup_sw[] = {
    entry(0, &test_lookup_domain, 0, 0),
    entry(SOCK_DGRAM, &test_lookup_domain, 17, PR_ATOMIC | PR_ADDR),
    entry(SOCK_STREAM, &test_lookup_domain, 6, 0xac),
    entry(SOCK_RAW, &test_lookup_domain, 255, PR_ATOMIC | PR_ADDR),
    entry(SOCK_RAW, &test_lookup_domain, 1, 0x43),
    entry(SOCK_RAW, &test_lookup_domain, 0, PR_ATOMIC | PR_ADDR),
};
protosw test_sw[] = {
    entry(SOCK_STREAM, &test_domain, 0, PR_CONNREQUIRED | PR_LISTEN | PR_WANTRCVD | PR_ABRTACPTDIS),
};
}  // namespace

// The table's end is given as one past its sixth entry, so adding an entry to lookup_sw means
// raising the 6 too.
domain test_lookup_domain = {AF_TESTLOOKUP, "testlookup", nullptr, nullptr, nullptr, lookup_sw,
                             lookup_sw + 6, nullptr, nullptr, 0, 0};
domain test_domain = {AF_TEST, "test", nullptr, nullptr, nullptr, test_sw, test_sw + 1, nullptr,
                      nullptr, 0, 0};

test_proto_state& test_proto() { return proto_state; }

// Builds the list test_domain, test_lookup_domain, then the previous head. Call it at most once
// before a detach: with test_domain already at the head, a second call would close the list into a
// loop.
void test_domains_attach() {
    lookup_sw[0].pr_usrreq = nullptr;
    lookup_sw[0].pr_sysctl = test_sysctl;
    lookup_sw[0].pr_drain = test_drain;
    lookup_sw[1].pr_ctlinput = test_ctlinput;
    test_sw[0].pr_ctlinput = test_ctlinput;
    test_sw[0].pr_ctloutput = test_ctloutput;
    test_sw[0].pr_fasttimo = test_fasttimo;
    test_sw[0].pr_slowtimo = test_slowtimo;
    test_lookup_domain.dom_next = domains;
    test_domain.dom_next = &test_lookup_domain;
    domains = &test_domain;
    test_domains_linked = true;
}

void test_domains_detach() {
    // Runs in the teardown of every test, including those that never attached the domains.
    if (!test_domains_linked) return;
    domains = test_lookup_domain.dom_next;
    test_domains_linked = false;
}
}  // namespace nettest

// Sockets are closed and fibers run before the base teardown, whose leak check would otherwise
// count their memory. A test that closes a recorded socket itself has to take it out of open.
void socket_fixture::TearDown() {
    for (socket* s : open) EXPECT_EQ(soclose(s), 0);
    open.clear();
    hosted::fibers_run();
    net_test::TearDown();
}

void socket_fixture::pair(int type, socket** a, socket** b) {
    nettest::local_pair(type, a, b);
    open.push_back(*a);
    open.push_back(*b);
}

// ---- The VM entries of the loan path.
pmap kernel_pmap_store;

namespace nettest {
namespace {
// One record per distinct page, however many loans it has; the record and its vm_page go away when
// loans returns to zero.
struct lent_page {
    std::unique_ptr<vm_page> pg;
    int loans;
};
std::map<paddr_t, lent_page> lent;                     // by "physical" (host) address
std::map<vaddr_t, paddr_t> kmappings;
std::map<vaddr_t, vsize_t> loan_kva;
}  // namespace
int loaned_pages() {
    int n = 0;
    // Sums loans, not pages: one page lent twice counts as 2.
    for (auto& [pa, l] : lent) n += l.loans;
    return n;
}
int kernel_loan_mappings() { return static_cast<int>(kmappings.size()); }
uint32_t loan_kva_outstanding() {
    uint32_t n = 0;
    for (auto& [va, len] : loan_kva) n += len;
    return n;
}
}  // namespace nettest

int uvm_loan(vm_map*, vaddr_t start, vsize_t len, void** result, int flags) {
    EXPECT_EQ(flags, UVM_LOAN_TOPAGE);
    // All pages are checked before any is lent, so a range whose third page is unmapped returns
    // ENOENT and leaves no loan behind for the first two.
    for (vaddr_t va = start; va < start + len; va += PAGE_SIZE)
        if (hosted::user_memory_ptr(va, PAGE_SIZE) == nullptr) return ENOENT;
    for (vaddr_t va = start; va < start + len; va += PAGE_SIZE) {
        auto pa = static_cast<paddr_t>(reinterpret_cast<uintptr_t>(hosted::user_memory_ptr(va, PAGE_SIZE)));
        // The lookup creates a missing entry with a null page and zero loans, which the test below
        // completes; a page lent again reuses its vm_page.
        lent_page& l = lent[pa];
        if (l.pg == nullptr) {
            l.pg = std::make_unique<vm_page>();
            l.pg->phys_addr = pa;
        }
        ++l.loans;
        *result++ = l.pg.get();
    }
    return 0;
}
void uvm_unloan(void** result, int npages, int flags) {
    EXPECT_EQ(flags, UVM_LOAN_TOPAGE);
    for (int i = 0; i < npages; ++i) {
        // The address is read from the vm_page itself, so the page must still be on loan. After
        // the last loan is returned, pointers to it are dead.
        auto it = lent.find(static_cast<vm_page*>(result[i])->phys_addr);
        ASSERT_TRUE(it != lent.end()) << "page given back that was not lent";
        if (--it->second.loans == 0) lent.erase(it);
    }
}
vm_page* uvm_phys_to_page(paddr_t pa) {
    auto it = lent.find(pa);
    return it == lent.end() ? nullptr : it->second.pg.get();
}
void pmap_kernel_enter(vaddr_t va, paddr_t pa, uint32_t prot) {
    EXPECT_EQ(prot, static_cast<uint32_t>(VM_PROT_READ));
    kmappings[va] = pa;
    // The bytes are copied at mapping time, so later writes to the user page do not show through
    // the kernel address. The destination must be writable memory, such as that from
    // uvm_km_valloc_wait.
    memcpy(reinterpret_cast<void*>(uintptr_t(va)), reinterpret_cast<void*>(uintptr_t(pa)), PAGE_SIZE);
}
void pmap_kernel_remove(vaddr_t va, vsize_t len) {
    for (vaddr_t a = va; a < va + len; a += PAGE_SIZE) kmappings.erase(a);
}
bool pmap_va_to_pa(pmap*, vaddr_t va, paddr_t* pap) {
    // Matches only the exact address that was entered; an address inside the page is not found.
    auto it = kmappings.find(va);
    if (it == kmappings.end()) return false;
    *pap = it->second;
    return true;
}
vaddr_t uvm_km_valloc_wait(vm_map*, vsize_t size) {
    // Aligned to a page because mappings copy whole pages into it. The pointer is narrowed to
    // vaddr_t and widened again on use, so the host address has to fit that type.
    auto va = static_cast<vaddr_t>(reinterpret_cast<uintptr_t>(::operator new(size, std::align_val_t(PAGE_SIZE))));
    loan_kva[va] = size;
    return va;
}
extern "C" {
void __real__Z11uvm_km_freeP6vm_mapjj(vm_map* map, vaddr_t addr, vsize_t size);
void __wrap__Z11uvm_km_freeP6vm_mapjj(vm_map* map, vaddr_t addr, vsize_t size) {
    auto it = loan_kva.find(addr);
    // Addresses not handed out for loans belong to the real kernel map and go to the real
    // function.
    if (it == loan_kva.end()) return __real__Z11uvm_km_freeP6vm_mapjj(map, addr, size);
    // A loan range is released whole, with the size it was allocated with; partial frees are not
    // modelled.
    EXPECT_EQ(it->second, size);
    (::operator delete)(reinterpret_cast<void*>(uintptr_t(addr)), std::align_val_t(PAGE_SIZE));
    loan_kva.erase(it);
}
}
