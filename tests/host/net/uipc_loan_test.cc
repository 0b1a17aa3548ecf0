// The page-loan send path: off by default; when on, large user writes lend their pages, the
// lent pages come back only through the global pending list (also after the socket is gone),
// and loans wait for kernel address space at the limit.
#include "tests/host/net/net_fixture.h"

#include "core/uio.h"
#include "net/uipc_loan.h"

using namespace nettest;

namespace {
constexpr uint32_t ubase = 0x10000;

class loan_test : public socket_fixture {
protected:
    void SetUp() override {
        socket_fixture::SetUp();
        hosted::user_memory_reset(ubase, 0x20000);
        auto data = pattern(0x20000);
        memcpy(hosted::user_memory_ptr(ubase, 0x20000), data.data(), data.size());
        curproc->p_vmspace = reinterpret_cast<vmspace*>(&fake_vmspace);
        test_domains_attach();
        ASSERT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
        open.push_back(so);
        softnet(soisconnected, so);
        sosend_loan_enable = 1;
    }
    void TearDown() override {
        sosend_loan_enable = 0;
        somaxkva = 16 * 1024 * 1024;
        for (mbuf* m : test_proto().held) m_freem(m);
        test_proto().held.clear();
        (void)sodopendfree(nullptr);
        EXPECT_EQ(loaned_pages(), 0);
        EXPECT_EQ(kernel_loan_mappings(), 0);
        EXPECT_EQ(loan_kva_outstanding(), 0u);
        EXPECT_EQ(socurkva, 0u);
        socket_fixture::TearDown();
    }
    // sosend of `len` user bytes from ubase + off.
    int send_user(uint32_t off, uint32_t len) {
        iovec iov{reinterpret_cast<void*>(uintptr_t(ubase + off)), len};
        uio u{&iov, 1, 0, len, UIO_USERSPACE, UIO_WRITE, curproc};
        return sosend(so, nullptr, &u, nullptr, nullptr, 0);
    }
    static bool is_loan(const mbuf* m) {
        return (m->m_flags & M_EXT) && m->m_ext.ext_free == soloanfree;
    }
    socket* so = nullptr;
    uint64_t fake_vmspace[64] = {};
};

TEST_F(loan_test, off_by_default_copies) {
    sosend_loan_enable = 0;
    test_proto().hold_sends = true;
    ASSERT_EQ(send_user(100, 10000), 0);
    EXPECT_EQ(loaned_pages(), 0);
    for (mbuf* m : test_proto().held)
        for (const mbuf* n = m; n != nullptr; n = n->m_next) EXPECT_FALSE(is_loan(n));
    EXPECT_EQ(test_proto().sent_bytes, pattern(10000, 100));
}

TEST_F(loan_test, large_writes_lend_their_pages) {
    test_proto().hold_sends = true;
    ASSERT_EQ(send_user(100, 10000), 0);
    // Two loans of the free space (4096 bytes over two pages each), then a copied rest.
    EXPECT_EQ(test_proto().sent_lengths, (std::vector<int>{4096, 4096, 1808}));
    ASSERT_EQ(test_proto().held.size(), 3u);
    EXPECT_TRUE(is_loan(test_proto().held[0]));
    EXPECT_TRUE(is_loan(test_proto().held[1]));
    EXPECT_FALSE(is_loan(test_proto().held[2]));
    EXPECT_EQ(M_TRAILINGSPACE(test_proto().held[0]), 0);   // lent pages are read-only
    EXPECT_EQ(test_proto().sent_bytes, pattern(10000, 100));
    EXPECT_EQ(loaned_pages(), 4);
    EXPECT_EQ(socurkva, 4u * PAGE_SIZE);
    // Freeing only queues the loans; the next send returns the pages.
    for (mbuf* m : test_proto().held) m_freem(m);
    test_proto().held.clear();
    EXPECT_EQ(loaned_pages(), 4);
    EXPECT_NE(so_pendfree, nullptr);
    ASSERT_EQ(send_user(0, 10), 0);
    EXPECT_EQ(loaned_pages(), 0);
    EXPECT_EQ(so_pendfree, nullptr);
    EXPECT_EQ(socurkva, 0u);
}

TEST_F(loan_test, a_loan_outlives_its_socket) {
    test_proto().hold_sends = true;
    ASSERT_EQ(send_user(0, 8192), 0);
    std::vector<mbuf*> copies;
    for (mbuf* m : test_proto().held) copies.push_back(m_copym_ref(m, 0, M_COPYALL, M_WAIT));
    for (mbuf* m : test_proto().held) m_freem(m);
    test_proto().held.clear();
    EXPECT_EQ(soclose(so), 0);
    open.clear();
    // A driver frees its copies after the socket is gone: the free routine must not touch it.
    for (mbuf* m : copies) m_freem(m);
    EXPECT_EQ(loaned_pages(), 2);
    EXPECT_GT(sodopendfree(nullptr), 0u);
    EXPECT_EQ(loaned_pages(), 0);
}

TEST_F(loan_test, loans_wait_for_address_space_at_the_limit) {
    somaxkva = PAGE_SIZE;                          // room for one page-aligned loan
    test_proto().hold_sends = true;
    int error = -1;
    auto f = hosted::fiber_spawn(20, [&] {
        curproc->p_vmspace = reinterpret_cast<vmspace*>(&fake_vmspace);
        error = send_user(0, 8192);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "sokva");
    EXPECT_EQ(hosted::fiber_channel(f), &socurkva);
    EXPECT_EQ(sokvawaiters, 1);
    for (mbuf* m : test_proto().held) m_freem(m);          // queued, waking the writer
    test_proto().held.clear();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sokvawaiters, 0);
    EXPECT_EQ(test_proto().sent_bytes, pattern(8192));
}

TEST_F(loan_test, an_unlendable_range_is_copied) {
    hosted::user_memory_fault(ubase + 0x3000, ubase + 0x4000);
    test_proto().hold_sends = true;
    // The first page lends; the range with the faulting page cannot, and its copy faults.
    EXPECT_EQ(send_user(0x2000, 8192), EFAULT);
    EXPECT_EQ(socurkva, loaned_pages() * PAGE_SIZE);
}
}  // namespace
