// The DMA allocator: whole blocks for large or strictly aligned requests, 64-byte fragments
// of shared blocks for small ones, recycling without the bus-DMA layer, tag separation,
// and undoing a block whose set-up fails part way.
#include "tests/host/support/hosted.h"

#include "dev/usb/usb_mem.h"
#include "tests/host/dev/usb/usb_dma_arena.h"
#include "tests/host/dev/usb/usb_fixture.h"

using namespace usbtest;

namespace {

class usb_mem_test : public usb_fixture {
protected:
    void SetUp() override {
        usb_fixture::SetUp();
        bus.dmatag = &dma_arena_main().tag;
        other.dmatag = &dma_arena_other().tag;
    }
    usb_bus bus{};
    usb_bus other{};
};

struct size_case {
    const char* name;
    uint32_t size, align;
    bool whole;
    uint32_t block;                        // the block's size
};

// The block a request gets, and the size the bus-DMA layer is asked for.
TEST_F(usb_mem_test, sizes_and_alignments) {
    const size_case cases[] = {
        {"64 bytes", 64, 0, false, 4096},
        {"1 byte aligned 64", 1, 64, false, 4096},
        {"65 bytes", 65, 0, true, 4096},
        {"64 bytes aligned 128", 64, 128, true, 4096},
        {"4096 bytes", 4096, 0, true, 4096},
        {"4097 bytes", 4097, 0, true, 8192},
    };
    for (const auto& c : cases) {
        usb_dma d{};
        ASSERT_EQ(usb_allocmem(&bus, c.size, c.align, &d), USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(d.block->fullblock != 0, c.whole) << c.name;
        EXPECT_EQ(d.block->size, c.block) << c.name;
        if (c.whole) {
            EXPECT_EQ(d.offs, 0u) << c.name;
        } else {
            EXPECT_EQ(d.offs % 64, 0u) << c.name;
        }
        EXPECT_EQ(usb_dmaaddr(&d), dma_arena::bus_address(usb_kernaddr(&d))) << c.name;
        memset(usb_kernaddr(&d), 0x11, c.size);   // the whole request is usable memory
        usb_freemem(&bus, &d);
    }
}

// 64 fragments share one block: only the first asks the bus-DMA layer; freed fragments come
// back last-released first.
TEST_F(usb_mem_test, fragments_share_a_block_and_recycle_lifo) {
    dma_arena& a = dma_arena_other();
    // Take fragments until one comes from a fresh block (earlier tests may have left some).
    std::vector<usb_dma> held;
    int allocs = a.allocs;
    while (a.allocs == allocs && held.size() < 1000) {
        usb_dma d{};
        ASSERT_EQ(usb_allocmem(&other, 16, 0, &d), USBD_NORMAL_COMPLETION);
        held.push_back(d);
    }
    std::vector<usb_dma> frags(USB_MEM_CHUNKS);
    frags[0] = held.back();
    held.pop_back();
    for (size_t i = 1; i < frags.size(); ++i) ASSERT_EQ(usb_allocmem(&other, 32, 0, &frags[i]), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(a.allocs, allocs + 1) << "one 4096-byte block for 64 fragments";
    EXPECT_EQ(a.last_size, USB_MEM_BLOCK);
    for (size_t i = 1; i < frags.size(); ++i) EXPECT_EQ(frags[i].block, frags[0].block);

    usb_freemem(&other, &frags[3]);
    usb_freemem(&other, &frags[7]);
    usb_dma d1{}, d2{};
    ASSERT_EQ(usb_allocmem(&other, 8, 0, &d1), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(usb_allocmem(&other, 8, 0, &d2), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(d1.offs, frags[7].offs);
    EXPECT_EQ(d2.offs, frags[3].offs);
    EXPECT_EQ(a.allocs, allocs + 1) << "reuse costs no bus-DMA call";
    frags[3] = d2;
    frags[7] = d1;
    for (auto& d : frags) usb_freemem(&other, &d);
    for (auto& d : held) usb_freemem(&other, &d);
}

// Free fragments of a block of another tag are never handed out.
TEST_F(usb_mem_test, fragments_stay_with_their_tag) {
    usb_dma mine{};
    ASSERT_EQ(usb_allocmem(&other, 16, 0, &mine), USBD_NORMAL_COMPLETION);
    usb_freemem(&other, &mine);               // a free fragment of the other tag at the head
    for (int i = 0; i < 70; ++i) {
        usb_dma d{};
        ASSERT_EQ(usb_allocmem(&bus, 16, 0, &d), USBD_NORMAL_COMPLETION);
        EXPECT_EQ(d.block->tag, bus.dmatag);
    }
}

// A released 8192-byte block serves a later 4096-byte request (first fit, keeping its size),
// and no new memory is asked for.
TEST_F(usb_mem_test, released_block_is_reused) {
    dma_arena& a = dma_arena_other();
    usb_dma big{};
    ASSERT_EQ(usb_allocmem(&other, 8000, 0, &big), USBD_NORMAL_COMPLETION);
    usb_dma_block* block = big.block;
    usb_freemem(&other, &big);
    int allocs = a.allocs;
    usb_dma d{};
    ASSERT_EQ(usb_allocmem(&other, 4000, 0, &d), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(d.block, block);
    EXPECT_EQ(d.block->size, 8192u);
    EXPECT_EQ(a.allocs, allocs);
    usb_freemem(&other, &d);
}

// A failure at any step of a new block's set-up undoes the steps before it.
TEST_F(usb_mem_test, failed_block_setup_is_undone) {
    dma_arena& a = dma_arena_other();
    int dma_arena::*steps[] = {&dma_arena::fail_alloc, &dma_arena::fail_map, &dma_arena::fail_create,
                               &dma_arena::fail_load};
    for (auto step : steps) {
        int mem = a.mem_live, maps = a.maps_live;
        a.*step = 1;
        usb_dma_block* b = nullptr;
        EXPECT_EQ(usb_block_allocmem(&a.tag, 3 * 4096 + 1, 4096, &b), USBD_NOMEM);
        EXPECT_EQ(a.mem_live, mem);
        EXPECT_EQ(a.maps_live, maps);
        a.*step = 0;
    }
}

}  // namespace
