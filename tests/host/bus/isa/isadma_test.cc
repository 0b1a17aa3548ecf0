/*
 * ISA DMA code is exercised through modelled ports and a substitute DMA tag, so a transfer can be
 * checked as the exact sequence of register writes it causes. Constructing the fixture resets the
 * models and then initialises the controller state; a channel next needs a map before it can be
 * started. Counts and status bits are fed back through the port read handler, while loads, unloads
 * and syncs are noted by the tag's functions. The two controllers differ in units: channels 0 to 3
 * count bytes, 5 to 7 count 16-bit words.
 */
#include "tests/host/support/hosted.h"

#include "bus/isa/isadmavar.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/subr_autoconf.h"
#include "tests/host/support/intr_model.h"

// Port ranges are mapped without the system-wide reservation here: the handle is the port.
int i386_memio_map(bus_space_tag, bus_addr_t addr, bus_size_t, int, bus_space_handle* bshp) {
    *bshp = addr;
    return 0;
}

namespace {

// A DMA tag whose loads map a "kernel address" to the same physical address.
bus_dmamap the_maps[8];
int loads, unloads;
std::vector<int> syncs;
// Maps come from a ring of eight, and the position is kept across tests. A ninth creation clears
// and reuses the first map, so no more than eight can be in use together.
int fake_create(bus_dma_tag*, uint32_t size, int, uint32_t maxsegsz, uint32_t boundary, int, bus_dmamap_t* mapp) {
    static int next;
    bus_dmamap* m = &the_maps[next++ % 8];
    *m = {};
    m->dm_maxsize = size;
    m->dm_maxsegsz = maxsegsz;
    m->dm_boundary = boundary;
    *mapp = m;
    return 0;
}
void fake_destroy(bus_dma_tag*, bus_dmamap_t) {}
// Always produces one segment at the buffer's own address and never reads the buffer. Tests can
// therefore pass made-up addresses such as 0x123456 and look for them in the registers.
int fake_load(bus_dma_tag*, bus_dmamap_t m, void* buf, uint32_t len, proc*, int) {
    ++loads;
    m->dm_segs[0] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)), len};
    m->dm_nsegs = 1;
    m->dm_mapsize = len;
    return 0;
}
void fake_unload(bus_dma_tag*, bus_dmamap_t m) { ++unloads; m->dm_nsegs = 0; m->dm_mapsize = 0; }
void fake_sync(bus_dma_tag*, bus_dmamap_t, uint32_t, uint32_t, int ops) { syncs.push_back(ops); }

// The null operations are ones these tests do not reach; a test that needs one has to supply it
// first.
bus_dma_tag fake_tag = {
    .bounce_thresh = 0, .dmamap_create = fake_create, .dmamap_destroy = fake_destroy,
    .dmamap_load = fake_load, .dmamap_load_mbuf = nullptr, .dmamap_load_uio = nullptr,
    .dmamap_load_raw = nullptr, .dmamap_unload = fake_unload, .dmamap_sync = fake_sync,
    .dmamem_alloc = nullptr, .dmamem_free = nullptr, .dmamem_map = nullptr,
    .dmamem_unmap = nullptr, .dmamem_mmap = nullptr,
};

struct dma_fixture {
    isa_dma_state ids = {};
    device dev = {};
    std::vector<uint8_t> count_bytes;      // what the count registers answer, in order
    uint8_t status1 = 0, status2 = 0;
    dma_fixture() {
        hosted::ports_reset();
        hosted::intr_reset();
        hosted::console_clear();
        loads = unloads = 0;
        syncs.clear();
        strcpy(dev.dev_name, "isa0");
        // Reading a status port returns its value once and then 0, as the 8237 clears its
        // terminal-count bits on a read. Reads of other ports take the next queued count byte, or
        // 0xff when none is left. The lambda holds this, so the fixture must stay in place until
        // the ports are reset.
        auto in = [this](uint16_t port, int) -> uint32_t {
            if (port == 0x08) return std::exchange(status1, 0);
            if (port == 0xd0) return std::exchange(status2, 0);
            if (count_bytes.empty()) return 0xff;
            uint8_t b = count_bytes.front();
            count_bytes.erase(count_bytes.begin());
            return b;
        };
        hosted::ports_attach(0x00, 0x0f, {in, nullptr});
        hosted::ports_attach(0xc0, 0xdf, {in, nullptr});
        // Comes last because it writes to the ports; after the reset its writes are the first in
        // the log, which is what writes_since(0) relies on.
        _isa_dmainit(&ids, I386_BUS_SPACE_IO, &fake_tag, &dev);
    }
    ~dma_fixture() { hosted::ports_reset(); }
    // Takes the log's length from before an action and returns only the writes made after it.
    std::vector<std::pair<uint16_t, uint32_t>> writes_since(size_t from) {
        std::vector<std::pair<uint16_t, uint32_t>> w;
        for (size_t i = from; i < hosted::port_writes().size(); ++i)
            w.push_back({hosted::port_writes()[i].port, hosted::port_writes()[i].value});
        return w;
    }
};
using writes = std::vector<std::pair<uint16_t, uint32_t>>;

TEST(isa_dma, init_cascades_channel_4_and_it_stays_reserved) {
    dma_fixture f;
    EXPECT_EQ(f.ids.ids_masked, 0xef) << "all masked but the cascade";
    // A channel's 16-bit counter gives 0x10000 transfers: that many bytes on channel 3, but twice
    // as many on channel 5, which moves words.
    EXPECT_EQ(f.ids.ids_maxsize[3], 0x10000u);
    EXPECT_EQ(f.ids.ids_maxsize[5], 0x20000u);
    // Mode 0xc0 selects cascade on the second controller's first channel, and only then does the
    // zero write to the mask port open it. Channel 4 must stay open because the first controller's
    // requests pass through it.
    EXPECT_EQ(f.writes_since(0), (writes{{0xd6, 0xc0}, {0xd4, 0x00}}));
    EXPECT_EQ(_isa_drq_isfree(&f.ids, 4), 0);
    EXPECT_EQ(_isa_dmacascade(&f.ids, 4), EAGAIN);
    EXPECT_EQ(hosted::console_text(), "isa0: DRQ 4 is not free\n");
    EXPECT_EQ(_isa_dmacascade(&f.ids, 8), EINVAL);
    EXPECT_EQ(_isa_dmamap_create(&f.ids, 5, 0x20001, 0), EINVAL) << "above the channel's maximum";
    // A creation refused for its size must not leave the channel reserved.
    EXPECT_EQ(_isa_drq_isfree(&f.ids, 5), 1);
}

TEST(isa_dma, programs_an_8_bit_channel) {
    dma_fixture f;
    ASSERT_EQ(_isa_dmamap_create(&f.ids, 2, 0x10000, 0), 0);
    EXPECT_EQ(_isa_dmamap_create(&f.ids, 2, 0x1000, 0), EAGAIN);
    EXPECT_EQ(hosted::console_text(), "isa0: drq 2 is not free\n");
    hosted::console_clear();
    size_t from = hosted::port_writes().size();
    // Address and count pass through 8-bit ports low byte first, which is why the flip-flop is
    // cleared beforehand. Address 0x123456 splits into page 0x12 and bytes 0x56, 0x34; length
    // 0x200 becomes 0x1ff, sent as 0xff, 0x01.
    ASSERT_EQ(_isa_dmastart(&f.ids, 2, reinterpret_cast<void*>(0x123456), 0x200, nullptr, DMAMODE_READ, 0), 0);
    EXPECT_EQ(f.writes_since(from), (writes{
        {0x0a, 0x06},                      // mask channel 2
        {0x0c, 0x00},                      // clear the flip-flop
        {0x0b, 0x46},                      // single, device to memory
        {0x81, 0x12},                      // page
        {0x04, 0x56}, {0x04, 0x34},        // address
        {0x05, 0xff}, {0x05, 0x01},        // count - 1
        {0x0a, 0x02},                      // unmask
    }));
    EXPECT_EQ(syncs, (std::vector<int>{BUS_DMASYNC_PREREAD}));
    // No byte moved yet: a one-shot transfer reports its whole length outstanding.
    f.count_bytes = {0xff, 0x01};
    // The register holds one less than what remains: 0x01ff + 1 = 0x200. In the same way 0x007f
    // gives 0x80, and 0xffff wraps to 0.
    EXPECT_EQ(isa_dmacount(&f.ids, 2), 0x200u);
    f.count_bytes = {0x7f, 0x00};
    EXPECT_EQ(isa_dmacount(&f.ids, 2), 0x80u);
    f.count_bytes = {0xff, 0xff};          // terminal count reached
    EXPECT_EQ(isa_dmacount(&f.ids, 2), 0u);
    // Bit 2 is channel 2's terminal count, so finishing the transfer prints no complaint.
    f.status1 = 0x04;
    _isa_dmadone(&f.ids, 2);
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_EQ(syncs.back(), BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(f.ids.ids_masked & 0x04) << "left masked after done";
    // The next transfer starts with its terminal count cleared.
    ASSERT_EQ(_isa_dmastart(&f.ids, 2, reinterpret_cast<void*>(0x123456), 0x200, nullptr, 0, 0), 0);
    // The status port now answers 0. The complaint below shows that the start forgot the bit
    // remembered from the first transfer.
    _isa_dmadone(&f.ids, 2);
    EXPECT_EQ(syncs.back(), BUS_DMASYNC_POSTWRITE);
    EXPECT_EQ(hosted::console_text(), "isa0: _isa_dmadone: channel 2 not finished\n");
}

TEST(isa_dma, programs_a_16_bit_channel_in_words) {
    dma_fixture f;
    ASSERT_EQ(_isa_dmamap_create(&f.ids, 5, 0x20000, 0), 0);
    size_t from = hosted::port_writes().size();
    // The address is programmed in words: 0x340000 / 2 = 0x1a0000, whose low 16 bits are 0. The
    // page register still takes 0x34 from the byte address.
    ASSERT_EQ(_isa_dmastart(&f.ids, 5, reinterpret_cast<void*>(0x340000), 0x20000, nullptr,
                            DMAMODE_LOOP, 0), 0);
    EXPECT_EQ(f.writes_since(from), (writes{
        {0xd4, 0x05}, {0xd8, 0x00},
        {0xd6, 0x59},                      // auto-initialise, memory to device
        {0x8b, 0x34},                      // page of channel 5
        {0xc4, 0x00}, {0xc4, 0x00},        // word address 0x1a0000 & 0xffff
        {0xc6, 0xff}, {0xc6, 0xff},        // 0x10000 words - 1
        {0xd4, 0x01},
    }));
    // An auto-initialising transfer reloads its count: a full count is a finished cycle.
    f.count_bytes = {0xff, 0xff};
    EXPECT_EQ(isa_dmacount(&f.ids, 5), 0u);
    f.count_bytes = {0xff, 0x0f};
    // 0x0fff + 1 = 0x1000 words, reported as 0x2000 bytes.
    EXPECT_EQ(isa_dmacount(&f.ids, 5), 0x2000u);
    // Channel 5 is the second channel of its controller, hence bit 1. The first read clears it in
    // the port, so the second call can succeed only from remembered state.
    f.status2 = 0x02;
    EXPECT_EQ(_isa_dmafinished(&f.ids, 5), 1);
    EXPECT_EQ(_isa_dmafinished(&f.ids, 5), 1) << "the bit read is kept";
}

TEST(isa_dma, bad_transfers_panic) {
    struct bad_case { int chan; uintptr_t addr; uint32_t nbytes; const char* message; };
    constexpr bad_case cases[] = {
        {5, 0x10000, 0x20001, "isa0: drq 5, nbytes 0x20001, addr 0x10000\n"},
        {5, 0x10000, 0x201, "isa0: drq 5, nbytes 0x201, addr 0x10000\n"},
        {5, 0x10001, 0x200, "isa0: drq 5, nbytes 0x200, addr 0x10001\n"},
        {5, 0x10000, 0, "isa0: drq 5, nbytes 0x0, addr 0x10000\n"},
        {1, 0x10000, 0x10001, "isa0: drq 1, nbytes 0x10001\n"},
        {1, 0x10000, 0, "isa0: drq 1, nbytes 0x0\n"},
        {9, 0x10000, 1, "isa0: bogus drq 9\n"},
    };
    // Channel 5 refuses an odd length or address, since it moves whole words, and both widths
    // refuse zero and anything above their maximum. No map is created for these cases, so the
    // messages also show that the arguments are checked before the map.
    for (const auto& c : cases) {
        dma_fixture f;
        hosted::console_clear();
        EXPECT_EQ(hosted::expect_panic([&] {
                      (void)_isa_dmastart(&f.ids, c.chan, reinterpret_cast<void*>(c.addr), c.nbytes,
                                          nullptr, 0, 0);
                  }), "_isa_dmastart") << c.message;
        // Only the beginning is compared, which leaves room for further output before the panic.
        EXPECT_THAT(hosted::console_text(), testing::StartsWith(c.message));
    }
    dma_fixture f;
    // Two bytes at address 0 are acceptable to channel 1, so the call gets as far as finding no
    // map.
    EXPECT_EQ(hosted::expect_panic([&] { (void)_isa_dmastart(&f.ids, 1, nullptr, 2, nullptr, 0, 0); }),
              "_isa_dmastart: no DMA map for chan 1\n");
    EXPECT_EQ(hosted::expect_panic([&] { _isa_dmamap_destroy(&f.ids, 1); }), "_isa_dmamap_destroy");
}

TEST(isa_dma, freeze_and_thaw_nest) {
    dma_fixture f;
    size_t from = hosted::port_writes().size();
    _isa_dmafreeze(&f.ids);
    _isa_dmafreeze(&f.ids);
    // Two freezes produce one pair of mask writes, closing all channels of both controllers; the
    // second only deepens the nesting.
    EXPECT_EQ(f.writes_since(from), (writes{{0x0f, 0x0f}, {0xde, 0x0f}}));
    ASSERT_EQ(_isa_dmamap_create(&f.ids, 1, 0x100, 0), 0);
    from = hosted::port_writes().size();
    ASSERT_EQ(_isa_dmastart(&f.ids, 1, reinterpret_cast<void*>(0x2000), 0x100, nullptr, 0, 0), 0);
    // The start programs the channel but must hold back the unmask write until the thaw.
    for (auto& w : f.writes_since(from)) EXPECT_NE(w, (std::pair<uint16_t, uint32_t>{0x0a, 0x01})) << "stays masked while frozen";
    from = hosted::port_writes().size();
    _isa_dmathaw(&f.ids);
    EXPECT_EQ(f.writes_since(from).size(), 0u);
    _isa_dmathaw(&f.ids);
    // The last thaw writes out the remembered masks. Channel 1 was started meanwhile, so 0x0f
    // loses bit 1 and becomes 0x0d; the second controller gets 0x0e, which keeps the cascade open.
    EXPECT_EQ(f.writes_since(from), (writes{{0x0f, 0x0d}, {0xde, 0x0e}}));
    EXPECT_EQ(hosted::expect_panic([&] { _isa_dmathaw(&f.ids); }), "_isa_dmathaw: underflow");
}

}  // namespace
