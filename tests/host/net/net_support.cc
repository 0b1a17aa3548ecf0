// The network stack's hosted world (see net_fixture.h).
#include "tests/host/net/net_fixture.h"

#include <set>

#include "vm/uvm_km.h"

// The cluster pool's submap: the hosted page source takes pages of any map it does not know
// from host memory.
vm_map* mb_map;

namespace nettest {
namespace {
int fail_at;
int seen;
bool injected;
bool tracking;
std::map<void*, std::string> live;
std::vector<signal_record> sigs;

const std::set<int> tracked_types = {M_MBUF, M_SONAME, M_SOOPTS, M_PCB, M_FILE, M_IOV};

bool inject_nowait() {
    if (!tracking) return false;
    ++seen;
    if (fail_at != 0 && seen == fail_at) {
        injected = true;
        return true;
    }
    return false;
}
bool tracked_pool(const pool* pp) {
    return pp != nullptr && pp->pr_wchan != nullptr && std::string(pp->pr_wchan) == "sockpl";
}
}  // namespace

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
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
    return v;
}

mbuf* make_chain(std::initializer_list<int> lens, bool pkthdr, uint8_t seed) {
    mbuf* top = nullptr;
    mbuf** mp = &top;
    int total = 0;
    for (int len : lens) {
        mbuf* m = (top == nullptr && pkthdr) ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        if (len > (top == nullptr && pkthdr ? MHLEN : MLEN)) MCLGET(m, M_WAIT);
        for (int i = 0; i < len; ++i) m->m_data[i] = static_cast<char>(seed + total + i);
        m->m_len = len;
        total += len;
        *mp = m;
        mp = &m->m_next;
    }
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
    if (t && !(flags & PR_WAITOK) && inject_nowait()) return nullptr;
    void* v = __real__Z14pool_cache_getP10pool_cachei(pc, flags);
    if (t && v != nullptr && tracking) live[v] = pc == &mbpool_cache ? "mbuf" : "cluster";
    return v;
}
void __wrap__Z14pool_cache_putP10pool_cachePv(pool_cache* pc, void* v) {
    live.erase(v);
    __real__Z14pool_cache_putP10pool_cachePv(pc, v);
}
void* __wrap__Z8pool_getP4pooli(pool* pp, int flags) {
    bool t = tracked_pool(pp);
    if (t && !(flags & PR_WAITOK) && inject_nowait()) return nullptr;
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
    if (t && (flags & M_NOWAIT) && inject_nowait()) return nullptr;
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

void net_test::SetUp() {
    (void)hosted::kmem_pages_outstanding();
    hosted::sched_reset();
    cold = 0;
    if (!world_ready) {
        hosted::intr_reset(0);
        hosted::clock_start();
        mbinit();
        domaininit();
        world_ready = true;
    }
    sigs.clear();
    proc_signal_standin_hook = [](proc* p, int sig) { sigs.push_back({p->p_pid, sig}); };
    tracking_reset();
    tracking = true;
}

void net_test::TearDown() {
    tracking = false;
    fail_at = 0;
    proc_signal_standin_hook = nullptr;
    EXPECT_EQ(live_count(), 0u) << "leaked: " << live_report();
    live.clear();
    hosted::sched_reset();
}
