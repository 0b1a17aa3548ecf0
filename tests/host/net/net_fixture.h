// A hosted world for the network stack's tests: the mbuf and socket pools and the domains set
// up once, allocations of the stack's pools and malloc types tracked so that every test ends
// with a leak check, and "fail the Nth no-wait allocation" injection.
//
// The tracking wraps the allocation entries at link time (see tests.cmake), so the code under
// test runs unchanged.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include <initializer_list>

#include "core/kern_synch.h"
#include "core/param.h"
#include "core/proc.h"
#include "net/domain.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

namespace nettest {
// The n-th no-wait allocation from now on fails (1: the next one); 0: none fails. The
// routing table's pools and malloc type and IGMP's router records count too, though they
// are not leak-tracked.
void fail_nowait(int n);
// No-wait allocations seen since the last fail_nowait or reset.
int nowait_seen();
// Whether the armed failure has happened.
bool failure_injected();
// Objects of the tracked pools and malloc types allocated in this test and not yet freed.
size_t live_count();
std::string live_report();
void tracking_reset();

// A chain of mbufs holding these lengths (a cluster for lengths above MLEN, a packet header
// on the first when pkthdr), filled with the bytes seed, seed + 1, ...
mbuf* make_chain(std::initializer_list<int> lens, bool pkthdr, uint8_t seed = 0);
std::vector<uint8_t> chain_bytes(const mbuf* m);
std::vector<int> chain_lens(const mbuf* m);
std::vector<uint8_t> pattern(int n, uint8_t seed = 0);

struct signal_record {
    pid_t pid;
    int sig;
    bool operator==(const signal_record&) const = default;
};
std::vector<signal_record>& signals();
}  // namespace nettest

class net_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// ---- Sockets from the test's context or a fiber.
namespace nettest {
struct io_result {
    int error;
    size_t count;                          // bytes moved
    std::vector<uint8_t> data;             // received bytes
    int flags;                             // receive flags out
};
// A connected pair of local sockets of this type (datagram sockets connected both ways).
void local_pair(int type, socket** a, socket** b);
// sosend of `data` (kernel space), with optional control.
io_result send_bytes(socket* so, const std::vector<uint8_t>& data, int flags = 0,
                     mbuf* control = nullptr);
// soreceive of up to n bytes; control and address handed back when asked.
io_result recv_bytes(socket* so, size_t n, int flags = 0, mbuf** controlp = nullptr,
                     mbuf** paddr = nullptr);
// Calls f(args...) at the soft-network level, as a protocol would.
template <class F, class... A>
auto softnet(F f, A... args) {
    spl_guard s(IPL_SOFTNET);
    return f(args...);
}
// An option value mbuf holding these bytes.
mbuf* option_value(const void* p, int len);
template <class T>
mbuf* option_value(const T& v) { return option_value(&v, sizeof v); }
}  // namespace nettest

// ---- Test protocols: family 98 shaped like the Internet domain's switch (for the lookup
// rules) and family 99, a stream protocol whose requests are recorded.
namespace nettest {
constexpr int AF_TESTLOOKUP = 98, AF_TEST = 99;
struct test_proto_state {
    std::vector<int> requests;             // request codes, in order
    std::vector<int> sent_lengths;         // packet length of each PRU_SEND chain
    std::vector<std::vector<int>> sent_pieces;   // the mbuf lengths of each PRU_SEND chain
    std::vector<int> control_lengths;      // first control mbuf length, -1 for none
    std::vector<uint16_t> send_options;    // so_options during each PRU_SEND
    std::vector<uint16_t> send_state;      // so_state during each PRU_SEND
    std::vector<bool> send_eor;            // M_EOR on the chain's first mbuf
    std::vector<uint8_t> sent_bytes;       // the data of every PRU_SEND, in order
    bool hold_sends = false;               // keep the chains (in held) instead of freeing
    std::vector<mbuf*> held;
    bool fail_attach = false;
    int fasttimo_calls = 0, slowtimo_calls = 0, drain_calls = 0;
    std::vector<std::pair<int, void*>> ctlinputs;   // {command, parameter} of each call
};
test_proto_state& test_proto();
extern domain test_lookup_domain, test_domain;
// Links both test domains at the head of `domains` (undone by the fixture's TearDown).
void test_domains_attach();
}  // namespace nettest

// A test that makes sockets: those recorded in `open` are closed at the end, before the leak
// check.
class socket_fixture : public net_test {
protected:
    void TearDown() override;
    void pair(int type, socket** a, socket** b);
    std::vector<socket*> open;
};

// ---- Page loans: the VM system's loan, page and kernel-mapping entries as the loan path
// sees them. User pages are lent from hosted user memory; a kernel mapping of a lent page
// holds a snapshot of its bytes.
namespace nettest {
int loaned_pages();                        // lent and not yet given back
int kernel_loan_mappings();                // kernel mappings of lent pages
uint32_t loan_kva_outstanding();           // bytes of kernel address space held for loans
}  // namespace nettest
