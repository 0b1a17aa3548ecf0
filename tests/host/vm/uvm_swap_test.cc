// Swap slots over hand-made devices: allocation falling back to one slot, devices of equal
// priority taking turns, priorities kept sorted and trimmed, statistics bounded by the
// caller's count, freeing, bad slots, and drum transfers that no device owns.
#include "tests/host/vm/vm_fixture.h"

#include "core/extent.h"
#include "core/malloc.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_swap.h"

using namespace vmtest;

namespace {
class swap_slots : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        swap_priorities.first = nullptr;
        uvmexp.swap_devices = 0;
        uvmexp.swap_pages = uvmexp.swap_pages_used = 0;
        next_slot = 1;
        hosted::console_clear();
    }
    void TearDown() override {
        while (swap_priorities.first != nullptr) {
            swappri* spp = swap_priorities.first;
            while (swapdev* sdp = spp->spi_swapdev.first) {
                spp->spi_swapdev.remove(sdp);
                extent_destroy(sdp->swd_ex);
                delete sdp;
            }
            swap_priorities.first = spp->spi_next;
            free(spp, M_VM_SWAP);
        }
        uvmexp.swap_devices = 0;
    }
    // An enabled device of `pages` pages at the next drum run, under `priority`.
    swapdev* device(int pages, int priority, vnode* vp = nullptr) {
        auto* sdp = new swapdev{};
        sdp->swd_se.se_flags = SWF_INUSE | SWF_ENABLE;
        sdp->swd_npages = pages;
        sdp->swd_drumoffset = next_slot;
        sdp->swd_drumsize = pages;
        sdp->swd_vp = vp;
        next_slot += pages;
        sdp->swd_ex = extent_create("swaptest", 0, static_cast<unsigned long>(pages - 1), M_VM_SWAP,
                                    nullptr, 0, EX_WAITOK);
        auto* spare = static_cast<swappri*>(malloc(sizeof(swappri), M_VM_SWAP, M_ZERO));
        swap_priority_insert(sdp, spare, priority);
        return sdp;
    }
    int next_slot = 1;
};
}  // namespace

TEST_F(swap_slots, allocation_falls_back_to_one_slot) {
    EXPECT_EQ([] { int n = 4; return uvm_swap_alloc(&n, true); }(), 0) << "no devices: none";
    swapdev* d = device(20, 0);
    // Leave no run of 16: take 10, then free slots 3..4 of it.
    int n = 10;
    int first = uvm_swap_alloc(&n, false);
    ASSERT_EQ(first, d->swd_drumoffset);
    ASSERT_EQ(n, 10);
    n = 16;
    EXPECT_EQ(uvm_swap_alloc(&n, false), 0) << "16 do not fit and fewer are not allowed";
    n = 16;
    int one = uvm_swap_alloc(&n, true);
    EXPECT_NE(one, 0);
    EXPECT_EQ(n, 1) << "fewer allowed: a single slot";
    EXPECT_EQ(d->swd_npginuse, 11);
    EXPECT_EQ(uvmexp.swap_pages_used, 11);
    uvm_swap_free(first, 10);
    uvm_swap_free(-1, 5);                  // a bad slot: nothing happens
    EXPECT_EQ(d->swd_npginuse, 1);
    EXPECT_EQ(uvmexp.swap_pages_used, 1);
    uvm_swap_markbad(one, 1);
    EXPECT_EQ(d->swd_npgbad, 1);
}

TEST_F(swap_slots, priorities_sorted_equal_ones_take_turns) {
    swapdev* low_a = device(8, 5);
    swapdev* low_b = device(8, 5);
    swapdev* high = device(8, -3);
    EXPECT_EQ(uvmexp.swap_devices, 3);
    ASSERT_NE(swap_priorities.first, nullptr);
    EXPECT_EQ(swap_priorities.first->spi_priority, -3) << "the lowest value first";
    int n = 8;
    EXPECT_EQ(uvm_swap_alloc(&n, false), high->swd_drumoffset) << "the best priority is used first";
    n = 1;
    int s1 = uvm_swap_alloc(&n, false);
    n = 1;
    int s2 = uvm_swap_alloc(&n, false);
    n = 1;
    int s3 = uvm_swap_alloc(&n, false);
    EXPECT_EQ(swap_device_of_slot(s1), low_a);
    EXPECT_EQ(swap_device_of_slot(s2), low_b) << "equal priorities take turns";
    EXPECT_EQ(swap_device_of_slot(s3), low_a);

    // Statistics stop at the caller's count; moving the last device empties its priority.
    swapent se[4]{};
    int count = 0;
    (void)swap_stats(se, 2, &count);
    EXPECT_EQ(count, 2);
    (void)swap_stats(se, 4, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(se[0].se_priority, -3);
    swapdev* moved = swap_device_find(high->swd_vp, true);
    EXPECT_EQ(moved, high);
    auto* spare = static_cast<swappri*>(malloc(sizeof(swappri), M_VM_SWAP, M_ZERO));
    swap_priority_insert(high, spare, 9);
    swap_priority_trim();
    EXPECT_EQ(swap_priorities.first->spi_priority, 5) << "the emptied priority is gone";
    EXPECT_EQ(swap_priorities.first->spi_next->spi_priority, 9);
}

// Bad slots stay taken on their device but leave the system's swap space: usable and used
// both drop, so that swap counts as exhausted once every good slot holds data. Removing the
// device later takes away only its good slots.
TEST_F(swap_slots, bad_slots_leave_the_swap_space) {
    swapdev* d = device(8, 0);
    uvmexp.swap_pages = 8;
    int n = 4;
    int first = uvm_swap_alloc(&n, false);
    ASSERT_NE(first, 0);
    uvm_swap_markbad(first, 3);            // a failed page-out of three
    EXPECT_EQ(d->swd_npgbad, 3);
    EXPECT_EQ(uvmexp.swap_pages, 5);
    EXPECT_EQ(uvmexp.swap_pages_used, 1);
    n = 5;
    EXPECT_EQ(uvm_swap_alloc(&n, false), 0) << "the bad slots are never handed out again";
    n = 4;
    EXPECT_NE(uvm_swap_alloc(&n, false), 0) << "the good ones are";
    uvm_swap_markbad(0x7000000, 2);        // no device owns it: nothing changes
    EXPECT_EQ(uvmexp.swap_pages, 5);
}

TEST_F(swap_slots, drum_transfer_outside_every_device) {
    device(8, 0);
    buf b{};
    b.b_blkno = 1000 * 8;                  // slot 1000: owned by no device
    b.b_bcount = PAGE_SIZE;
    b.b_flags = B_BUSY | B_READ;
    swstrategy(&b);
    EXPECT_NE(b.b_flags & B_ERROR, 0u);
    EXPECT_EQ(b.b_error, EINVAL);
    EXPECT_NE(b.b_flags & B_DONE, 0u);
}
