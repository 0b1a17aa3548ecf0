// Bus DMA over the hosted VM system: kernel buffers placed on chosen physical pages through
// the recording physical map, their segments, and the ISA tag's bouncing below 16 MB.
#include "tests/host/support/hosted.h"

#include "tests/host/support/vm_machine.h"

#include "arch/i386/bus_dma.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "net/mbuf.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_param.h"

// Top of physical memory as the DMA code sees it. The ISA tag looks at it when a map is created,
// to decide whether that map can ever need bouncing.
uint32_t avail_end = 20u << 20;

namespace {

constexpr uint32_t MB = 1u << 20;

class bus_dma_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The range is given in page numbers: 0x100 is 1 MB and 0x1400 is 20 MB, so there are
        // pages on both sides of the 16 MB line.
        hosted::vm_boot(20 * MB, {{0x100, 0x1400, 0}}, 1);
        // Set again for each test, because one of them lowers it and might stop on a failed
        // assertion before restoring it.
        avail_end = 20 * MB;
    }
    // A kernel buffer whose pages lie at the given physical addresses, in order.
    uint8_t* buffer_on(std::initializer_list<paddr_t> pages) {
        // Only address space is reserved here; the loop then enters the chosen pages one by one.
        // The buffer is thus contiguous for the CPU while its physical pages can be scattered,
        // which is what the segment tests depend on.
        vaddr_t va = uvm_km_valloc(kernel_map, pages.size() * PAGE_SIZE);
        EXPECT_NE(va, 0u);
        vaddr_t v = va;
        for (paddr_t pa : pages) {
            pmap_kernel_enter(v, pa, VM_PROT_READ | VM_PROT_WRITE);
            v += PAGE_SIZE;
        }
        return reinterpret_cast<uint8_t*>(va);
    }
    // Reads no further than dm_nsegs, so entries left over from an earlier load do not show up in
    // a comparison.
    static std::vector<std::pair<uint32_t, uint32_t>> segs(bus_dmamap_t m) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (int i = 0; i < m->dm_nsegs; ++i) v.push_back({m->dm_segs[i].ds_addr, m->dm_segs[i].ds_len});
        return v;
    }
};

using seglist = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(bus_dma_fixture, segments_join_adjacent_pages_within_size_and_boundary) {
    // An adjacent page extends the current segment until maxsegsz is full or a multiple of
    // boundary is reached. From 0x20f800, 0x1000 bytes run to 0x210800, so a 64 KB boundary cuts
    // them at 0x210000 into two pieces of 0x800. Three scattered pages need three segments, so a
    // map made for two gives EFBIG.
    struct {
        const char* name;
        std::initializer_list<paddr_t> pages;
        uint32_t offset, len, maxsegsz, boundary;
        int nsegs;
        int want;
        seglist segments;
    } cases[] = {
        {"three adjacent pages, 8 KB segments", {0x200000, 0x201000, 0x202000}, 0, 0x3000, 0x2000, 0,
         4, 0, {{0x200000, 0x2000}, {0x202000, 0x1000}}},
        {"64 KB boundary splits at the multiple", {0x20f000, 0x210000}, 0x800, 0x1000, 0x10000,
         0x10000, 4, 0, {{0x20f800, 0x800}, {0x210000, 0x800}}},
        {"no boundary: one segment", {0x20f000, 0x210000}, 0x800, 0x1000, 0x10000, 0, 4, 0,
         {{0x20f800, 0x1000}}},
        {"scattered pages", {0x300000, 0x280000}, 0x100, 0x1000, 0x10000, 0, 4, 0,
         {{0x300100, 0xf00}, {0x280000, 0x100}}},
        {"more pieces than segments", {0x300000, 0x280000, 0x260000}, 0, 0x3000, 0x10000, 0, 2,
         EFBIG, {}},
        {"longer than the map", {0x300000}, 0, 0x1001, 0x10000, 0, 4, EINVAL, {}},
    };
    for (auto& c : cases) {
        uint8_t* buf = buffer_on(c.pages);
        bus_dmamap_t map;
        // For the EINVAL case the map is made one byte shorter than the load: 0x1000 against
        // 0x1001. The other maps fit their load exactly.
        uint32_t size = c.want == EINVAL ? c.len - 1 : c.len;
        ASSERT_EQ(i386_bus_dma_tag.dmamap_create(&i386_bus_dma_tag, size, c.nsegs, c.maxsegsz,
                                                 c.boundary, BUS_DMA_NOWAIT, &map), 0);
        EXPECT_EQ(map->dm_flags, 0) << c.name;
        EXPECT_EQ(i386_bus_dma_tag.dmamap_load(&i386_bus_dma_tag, map, buf + c.offset, c.len,
                                               nullptr, 0),
                  c.want)
            << c.name;
        EXPECT_EQ(segs(map), c.segments) << c.name;
        // A failed load must leave the map empty, with neither segments nor a size from the part
        // that was already walked.
        EXPECT_EQ(map->dm_mapsize, c.want == 0 ? c.len : 0u) << c.name;
        i386_bus_dma_tag.dmamap_unload(&i386_bus_dma_tag, map);
        EXPECT_EQ(map->dm_nsegs, 0);
        i386_bus_dma_tag.dmamap_destroy(&i386_bus_dma_tag, map);
    }
}

TEST_F(bus_dma_fixture, isa_load_above_16mb_bounces_and_syncs_copy_the_right_way) {
    bus_dma_tag* t = &isa_bus_dma_tag;
    // Both pages lie above 16 MB and are not adjacent, so the whole load has to move to the bounce
    // buffer.
    uint8_t* buf = buffer_on({17 * MB, 18 * MB});
    bus_dmamap_t map;
    ASSERT_EQ(t->dmamap_create(t, 0x2000, 2, 0x2000, 0, 0, &map), 0);
    EXPECT_EQ(map->dm_bounce_thresh, ISA_DMA_BOUNCE_THRESHOLD);
    // These two counters keep growing across tests, so they are compared with their values from
    // here. isa_dma_bounce_buffers counts the buffers now held and can be compared directly.
    uint32_t bounces = isa_dma_bounces, loads = isa_dma_loads;

    ASSERT_EQ(t->dmamap_load(t, map, buf, 0x2000, nullptr, 0), 0);
    EXPECT_EQ(isa_dma_loads, loads + 1);
    EXPECT_EQ(isa_dma_bounces, bounces + 1);
    EXPECT_EQ(isa_dma_bounce_buffers, 1u);
    ASSERT_GE(map->dm_nsegs, 1);
    // The end of a segment is exclusive: one that stops exactly at the threshold is still allowed,
    // hence the + 1.
    for (int i = 0; i < map->dm_nsegs; ++i)
        EXPECT_LT(map->dm_segs[i].ds_addr + map->dm_segs[i].ds_len, ISA_DMA_BOUNCE_THRESHOLD + 1);
    auto* cookie = static_cast<isa_dma_cookie*>(map->dm_cookie);
    auto* bounce = static_cast<uint8_t*>(cookie->id_bouncebuf);

    // Before a device write the caller's bytes go to the bounce buffer; after a device read
    // they come back; the other directions copy nothing.
    memset(buf, 'c', 0x2000);
    memset(bounce, 0, 0x2000);
    // The sync covers 0x100 to 0x10f only; the bytes just outside show that neither its start nor
    // its end is rounded.
    t->dmamap_sync(t, map, 0x100, 0x10, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(bounce[0xff], 0);
    EXPECT_EQ(bounce[0x100], 'c');
    EXPECT_EQ(bounce[0x10f], 'c');
    EXPECT_EQ(bounce[0x110], 0);
    // The bounce buffer is still 0 at offset 0 while the caller's byte is 'c', so a copy made by
    // PREREAD would be visible.
    t->dmamap_sync(t, map, 0, 0x2000, BUS_DMASYNC_PREREAD);
    EXPECT_EQ(bounce[0], 0);
    memset(bounce, 'd', 0x2000);
    t->dmamap_sync(t, map, 0x1ff0, 0x10, BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(buf[0x1fef], 'c');
    EXPECT_EQ(buf[0x1ff0], 'd');
    // A range past the load is cut to it rather than copied beyond both buffers.
    uint8_t past = buf[0x2000];
    bounce[0x2000] = static_cast<uint8_t>(past + 1);
    // 0x1ff8 + 0x1000 = 0x2ff8 runs past the 0x2000 bytes loaded, so only the last 8 bytes are
    // copied.
    t->dmamap_sync(t, map, 0x1ff8, 0x1000, BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(buf[0x1fff], 'd');
    EXPECT_EQ(buf[0x2000], past);
    // One call may not ask for both phases, since the copies go in opposite directions; the sync
    // panics instead of choosing an order.
    EXPECT_EQ(hosted::expect_panic([&] {
                  t->dmamap_sync(t, map, 0, 1, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_POSTREAD);
              }),
              "_isa_bus_dmamap_sync: mix PRE and POST");

    // Unload gives the bounce buffer back.
    t->dmamap_unload(t, map);
    EXPECT_EQ(isa_dma_bounce_buffers, 0u);
    EXPECT_EQ(cookie->id_flags & (ID_HAS_BOUNCE | ID_IS_BOUNCING), 0);
    // A buffer below 16 MB loads directly.
    uint8_t* low = buffer_on({0x400000});
    // The map that has just bounced is used again: the decision is made afresh for each load, and
    // no bounce state may carry over.
    ASSERT_EQ(t->dmamap_load(t, map, low, 0x1000, nullptr, 0), 0);
    EXPECT_EQ(segs(map), (seglist{{0x400000, 0x1000}}));
    EXPECT_EQ(isa_dma_bounces, bounces + 1);
    EXPECT_EQ(isa_dma_bounce_buffers, 0u);
    t->dmamap_unload(t, map);
    t->dmamap_destroy(t, map);
}

TEST_F(bus_dma_fixture, isa_user_buffer_above_16mb_is_refused_not_bounced) {
    // The syncs copy through the caller's address, which for a user buffer means whatever
    // address space runs at completion time: such a load fails instead.
    bus_dma_tag* t = &isa_bus_dma_tag;
    static vmspace vs;
    static proc p;
    // The process gets the kernel's pmap so that the address from buffer_on translates. The
    // refusal then comes from the page lying at 17 MB, not from a failed translation.
    vs.map.map_pmap = pmap_kernel();
    p.p_vmspace = &vs;
    uint8_t* buf = buffer_on({17 * MB});
    bus_dmamap_t map;
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 1, 0x1000, 0, 0, &map), 0);
    uint32_t bounces = isa_dma_bounces;
    EXPECT_EQ(t->dmamap_load(t, map, buf, 0x1000, &p, 0), EINVAL);
    // The refusal comes before any bounce buffer is taken, so there is nothing to give back and
    // the map stays empty.
    EXPECT_EQ(isa_dma_bounces, bounces);
    EXPECT_EQ(isa_dma_bounce_buffers, 0u);
    EXPECT_EQ(map->dm_nsegs, 0);
    t->dmamap_destroy(t, map);
}

TEST_F(bus_dma_fixture, isa_maps_that_never_bounce_and_allocnow_maps_keep_their_buffer) {
    bus_dma_tag* t = &isa_bus_dma_tag;
    bus_dmamap_t map;
    // A 32-bit capable device, and a machine without memory above 16 MB: no threshold.
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 2, 0x1000, 0, BUS_DMA_BUS1, &map), 0);
    EXPECT_EQ(map->dm_bounce_thresh, 0u);
    EXPECT_EQ(static_cast<isa_dma_cookie*>(map->dm_cookie)->id_flags, 0);
    uint8_t* high = buffer_on({17 * MB});
    ASSERT_EQ(t->dmamap_load(t, map, high, 0x1000, nullptr, 0), 0);
    EXPECT_EQ(segs(map), (seglist{{17 * MB, 0x1000}}));
    t->dmamap_unload(t, map);
    t->dmamap_destroy(t, map);
    // Lowered before the create call, because the threshold is fixed in the map at that point.
    // With memory ending at 16 MB, no page can lie above the limit.
    avail_end = 16 * MB;
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 2, 0x1000, 0, 0, &map), 0);
    EXPECT_EQ(map->dm_bounce_thresh, 0u);
    t->dmamap_destroy(t, map);
    avail_end = 20 * MB;

    // Allocated at creation, the bounce buffer outlives every unload.
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 1, 0x1000, 0, BUS_DMA_ALLOCNOW, &map), 0);
    EXPECT_EQ(isa_dma_bounce_buffers, 1u);
    ASSERT_EQ(t->dmamap_load(t, map, high, 0x1000, nullptr, 0), 0);
    // The load uses the buffer reserved at creation, so even with BUS_DMA_ALLOCNOW the device is
    // given an address below 16 MB.
    EXPECT_LT(map->dm_segs[0].ds_addr, ISA_DMA_BOUNCE_THRESHOLD);
    t->dmamap_unload(t, map);
    EXPECT_EQ(isa_dma_bounce_buffers, 1u);
    t->dmamap_destroy(t, map);
    // Only destroying the map releases a buffer that was allocated with it.
    EXPECT_EQ(isa_dma_bounce_buffers, 0u);
}

// A two-mbuf packet whose data lie in `buf`: 0x100 bytes at buf, then 0x80 at buf + 0x1000.
struct packet {
    mbuf m[2]{};
    // The default length 0x180 is the sum of both mbufs, 0x100 + 0x80; another value makes header
    // and chain disagree. m[0] points at m[1] inside the same object, so a copied packet would
    // still chain to the original. The second m_next stays null and ends the chain.
    explicit packet(uint8_t* buf, int32_t pktlen = 0x180) {
        m[0].m_next = &m[1];
        m[0].m_data = reinterpret_cast<char*>(buf);
        m[0].m_len = 0x100;
        m[0].m_flags = M_PKTHDR;
        m[0].m_pkthdr.len = pktlen;
        m[1].m_data = reinterpret_cast<char*>(buf + 0x1000);
        m[1].m_len = 0x80;
    }
};

TEST_F(bus_dma_fixture, mbuf_chains_load_up_to_the_packet_length) {
    bus_dma_tag* t = &i386_bus_dma_tag;
    uint8_t* buf = buffer_on({0x500000, 0x600000});
    bus_dmamap_t map;
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 4, 0x1000, 0, 0, &map), 0);
    packet p(buf);
    ASSERT_EQ(t->dmamap_load_mbuf(t, map, p.m, 0), 0);
    EXPECT_EQ(segs(map), (seglist{{0x500000, 0x100}, {0x600000, 0x80}}));
    EXPECT_EQ(map->dm_mapsize, 0x180u);

    // A chain holding more than its header says gives the device only the packet.
    packet shorter(buf, 0x140);
    // The map is loaded again without an unload, and the new segments replace the old ones. Of the
    // 0x140 bytes, 0x100 come from the first mbuf, which leaves 0x40 of the second one's 0x80.
    ASSERT_EQ(t->dmamap_load_mbuf(t, map, shorter.m, 0), 0);
    EXPECT_EQ(segs(map), (seglist{{0x500000, 0x100}, {0x600000, 0x40}}));
    // An empty first mbuf contributes nothing; the next one starts segment 0.
    p.m[0].m_len = 0;
    // The header length drops to 0x80 along with the emptied first mbuf, so that it still matches
    // the data in the chain.
    p.m[0].m_pkthdr.len = 0x80;
    ASSERT_EQ(t->dmamap_load_mbuf(t, map, p.m, 0), 0);
    EXPECT_EQ(segs(map), (seglist{{0x600000, 0x80}}));
    // No packet header, or a packet longer than the map: refused.
    p.m[0].m_flags = 0;
    EXPECT_EQ(t->dmamap_load_mbuf(t, map, p.m, 0), EINVAL);
    // One byte more than the 0x1000 the map was created for. The length in the header alone is
    // enough for the refusal.
    packet big(buf, 0x1001);
    EXPECT_EQ(t->dmamap_load_mbuf(t, map, big.m, 0), EINVAL);
    EXPECT_EQ(map->dm_nsegs, 0);
    // An empty buffer maps to no segment at all, not to a stale one.
    ASSERT_EQ(t->dmamap_load(t, map, buf, 0, nullptr, 0), 0);
    EXPECT_EQ(map->dm_nsegs, 0);
    t->dmamap_destroy(t, map);
}

TEST_F(bus_dma_fixture, isa_mbuf_load_bounces_and_syncs_through_the_chain) {
    bus_dma_tag* t = &isa_bus_dma_tag;
    uint8_t* buf = buffer_on({17 * MB, 18 * MB});
    bus_dmamap_t map;
    // With a single segment this map could not describe the two mbufs directly, at 17 MB and 18
    // MB. Bounced, they lie back to back in one buffer and fit.
    ASSERT_EQ(t->dmamap_create(t, 0x1000, 1, 0x1000, 0, 0, &map), 0);
    packet p(buf);
    memset(buf, 'a', 0x100);
    memset(buf + 0x1000, 'b', 0x80);
    ASSERT_EQ(t->dmamap_load_mbuf(t, map, p.m, 0), 0);
    ASSERT_EQ(map->dm_nsegs, 1);
    EXPECT_LT(map->dm_segs[0].ds_addr, ISA_DMA_BOUNCE_THRESHOLD);
    auto* bounce = static_cast<uint8_t*>(static_cast<isa_dma_cookie*>(map->dm_cookie)->id_bouncebuf);

    memset(bounce, 0, 0x180);
    // Bounce offsets count through the packet, not through buf. The range 0xf0 to 0x10f takes the
    // last 0x10 bytes of the first mbuf and the first 0x10 of the second, which start at buf +
    // 0x1000.
    t->dmamap_sync(t, map, 0xf0, 0x20, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(bounce[0xef], 0);
    EXPECT_EQ(bounce[0xff], 'a');
    EXPECT_EQ(bounce[0x100], 'b');
    EXPECT_EQ(bounce[0x110], 0);

    // Each byte holds the low 8 bits of its own offset, so a byte copied to the wrong place can be
    // recognised; offset 0x100 holds 0.
    for (int i = 0; i < 0x180; ++i) bounce[i] = static_cast<uint8_t>(i);
    // Four bytes from 0xfe: two end the first mbuf and two begin the second. The neighbours at
    // 0xfd and 0x1002 must keep their old letters.
    t->dmamap_sync(t, map, 0xfe, 0x4, BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(buf[0xfd], 'a');
    EXPECT_EQ(buf[0xfe], 0xfe);
    EXPECT_EQ(buf[0xff], 0xff);
    EXPECT_EQ(buf[0x1000], 0x00);            // bounce byte 0x100 lands at the second mbuf's start
    EXPECT_EQ(buf[0x1001], 0x01);
    EXPECT_EQ(buf[0x1002], 'b');
    t->dmamap_unload(t, map);
    EXPECT_EQ(isa_dma_bounce_buffers, 0u);
    t->dmamap_destroy(t, map);
}

TEST_F(bus_dma_fixture, dma_memory_below_16mb_maps_and_mmaps_by_segment) {
    bus_dma_tag* t = &isa_bus_dma_tag;
    bus_dma_segment seg[2];
    int nsegs = 0;
    // Up to two segments are allowed, but three contiguous pages below 16 MB should come back as
    // one.
    ASSERT_EQ(t->dmamem_alloc(t, 0x3000, PAGE_SIZE, 0, seg, 2, &nsegs, BUS_DMA_NOWAIT), 0);
    ASSERT_EQ(nsegs, 1);
    EXPECT_EQ(seg[0].ds_len, 0x3000u);
    EXPECT_LE(seg[0].ds_addr + seg[0].ds_len, ISA_DMA_BOUNCE_THRESHOLD);
    void* kva;
    ASSERT_EQ(t->dmamem_map(t, seg, nsegs, 0x3000, &kva, 0), 0);
    paddr_t pa;
    // The third page of the mapping has to show the third page of the segment, so the pages are
    // mapped in order.
    ASSERT_TRUE(hosted::vm_mapped(pmap_kernel(), reinterpret_cast<vaddr_t>(kva) + 0x2000, &pa));
    EXPECT_EQ(pa, seg[0].ds_addr + 0x2000);
    // dmamem_mmap returns a page number, not an address: offset 0x1000 is the segment's second
    // page. Offset 0x3000 is the first byte past the memory and gives -1.
    EXPECT_EQ(t->dmamem_mmap(t, seg, nsegs, 0x1000, 0, 0), static_cast<int>((seg[0].ds_addr >> 12) + 1));
    EXPECT_EQ(t->dmamem_mmap(t, seg, nsegs, 0x3000, 0, 0), -1);
    // The mapping is removed before the pages are freed; in the other order kernel addresses would
    // still point at pages that may already have a new owner.
    t->dmamem_unmap(t, kva, 0x3000);
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), reinterpret_cast<vaddr_t>(kva)));
    t->dmamem_free(t, seg, nsegs);
}

}  // namespace
