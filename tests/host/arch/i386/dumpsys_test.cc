// Crash dumps: where dumpconf places the dump on a partition, the header block, and what the
// writer sends to the device's dump routine and prints, through the memory disk's switch
// entry with its dump and size routines replaced by recorders.
#include "tests/host/support/hosted.h"

#include <algorithm>

#include "arch/i386/dumpsys.h"
#include "arch/i386/machdep.h"
#include "arch/i386/mem_layout.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/vm_machdep.h"
#include "core/setroot.h"
#include "core/lib/libkern.h"
#include "dev/md/md.h"

// The test owns the cluster table, so each case sets the memory layout the dump code sees.
mem_cluster mem_clusters[MEM_CLUSTER_MAX];
int mem_cluster_count;
void save_context(pcb*) {}

namespace {
struct dump_call {
    // Counted in 512-byte blocks, so one 4096-byte page advances it by 8.
    daddr_t blkno;
    uint32_t size;
    paddr_t pa;                            // the page mapped at dump_space at the call
};
std::vector<dump_call> calls;
std::vector<uint8_t> header;
// Set by the pmap_kernel_enter wrapper and read by the mddump wrapper, which ties each page write
// to the physical page last mapped.
paddr_t mapped;
int psize = 0;
// An index into calls, where the header is call 0; the all-ones default matches no call.
size_t fail_at = ~size_t(0);               // the call that answers EIO
uint32_t delays;
constexpr int MD_MAJOR_BLOCK = 17;

// Each entry is a start address and a length in bytes, not an end: {0x100000, 0x101000} is 257
// pages. The list has to fit in MEM_CLUSTER_MAX entries.
void clusters(std::initializer_list<mem_cluster> cs) {
    mem_cluster_count = 0;
    for (const mem_cluster& c : cs) mem_clusters[mem_cluster_count++] = c;
}

class dumps : public ::testing::Test {
protected:
    // The recorders are globals that outlive a test, so they are cleared here. psize is not, so
    // each test sets its own.
    void SetUp() override {
        calls.clear();
        header.clear();
        fail_at = ~size_t(0);
        delays = 0;
        dump_offset = 0;
        dump_size = 0;
        dump_space = 0xd0000000;
        dump_device_number = dev_make(MD_MAJOR_BLOCK, 1);
        hosted::console_clear();
    }
    void TearDown() override { dump_device_number = NODEV; }
};
}  // namespace

extern "C" {
// The linker's wrap option redirects calls to these by mangled name. The name encodes the
// parameter types, so a changed signature needs a new name here.
int __wrap__Z6mddumpjiPvj(dev_t, daddr_t blkno, void* va, uint32_t size) {
    // With both vectors empty this is the header write: its bytes are copied for inspection, and
    // it succeeds whatever fail_at holds.
    if (calls.empty() && header.empty()) {
        auto* b = static_cast<uint8_t*>(va);
        header.assign(b, b + size);
        calls.push_back({blkno, size, 0});
        return 0;
    }
    calls.push_back({blkno, size, mapped});
    // The call is recorded before the comparison, so a failing write still counts in calls.
    return calls.size() - 1 == fail_at ? EIO : 0;
}
int __wrap__Z6mdsizej(dev_t) { return psize; }
void __wrap__Z17pmap_kernel_enterjjj(vaddr_t va, paddr_t pa, uint32_t) {
    EXPECT_EQ(va, dump_space);
    mapped = pa;
}
void __wrap__Z5delayj(uint32_t usec) { delays += usec; }
}

TEST_F(dumps, placement_at_the_end_of_the_partition) {
    clusters({{0, 0x9f000}, {0x100000, 0x700000}});     // 159 + 1792 pages
    const int pages = 159 + 1792;
    struct place_case {
        const char* what;
        int size;
        int dump_size;
        daddr_t offset;
    };
    // 1951 pages take 15608 blocks, plus one for the header and 8 kept free at the start: 15617
    // fits exactly at offset 8, and 15616 is refused.
    const place_case cases[] = {
        {"8 blocks is too small", 8, 0, 0},
        {"one block short", 8 + 1 + 8 * pages - 1, 0, 0},
        {"exact fit", 8 + 1 + 8 * pages, pages, 8},
        {"room to spare", 100000, pages, 100000 - 1 - 8 * pages},
        {"unknown size", -1, 0, 0},
    };
    for (const place_case& c : cases) {
        psize = c.size;
        dump_size = 0;
        dump_offset = 0;
        dumpconf();
        EXPECT_EQ(dump_size, c.dump_size) << c.what;
        if (c.dump_size != 0) {
            EXPECT_EQ(dump_offset, c.offset) << c.what;
        }
    }
    dump_device_number = NODEV;
    dumpconf();
    EXPECT_EQ(dump_size, 0);
    // Major 21 is 0x15 and sits above the 8-bit minor, hence 0x1500 in the message.
    dump_device_number = dev_make(21, 0);
    EXPECT_EQ(hosted::expect_panic([] { dumpconf(); }), "dumpconf: bad dumpdev=0x1500");
}

TEST_F(dumps, header_and_page_writes) {
    clusters({{0, 0x2000}, {0x100000, 0x101000}});      // 2 + 257 pages
    psize = 10000;
    // dumpconf() is not called first: dump_size is still 0 from SetUp, so the placement checked
    // below is worked out inside this call.
    cpu_dump_memory();
    const daddr_t off = 10000 - 1 - 8 * 259;
    EXPECT_EQ(dump_offset, off);
    ASSERT_EQ(header.size(), 512u);
    uint32_t w[4];
    memcpy(w, header.data(), sizeof w);
    EXPECT_EQ(w[0], DUMP_MAGIC);
    EXPECT_EQ(w[1], 504u);
    EXPECT_EQ(w[3], 2u);
    // Start and length pairs follow the four 32-bit words, from byte 16 to 48.
    uint64_t e[4];
    memcpy(e, header.data() + 16, sizeof e);
    EXPECT_EQ(e[0], 0u);
    EXPECT_EQ(e[1], 0x2000u);
    EXPECT_EQ(e[2], 0x100000u);
    EXPECT_EQ(e[3], 0x101000u);
    EXPECT_TRUE(std::all_of(header.begin() + 48, header.end(), [](uint8_t b) { return b == 0; }));

    ASSERT_EQ(calls.size(), 1u + 259u);
    EXPECT_EQ(calls[0].blkno, off);
    // Page by page after the header, each cluster as it lies in memory.
    EXPECT_EQ(calls[1].blkno, off + 1);
    EXPECT_EQ(calls[1].pa, 0u);
    EXPECT_EQ(calls[2].pa, 0x1000u);
    EXPECT_EQ(calls[3].pa, 0x100000u);
    EXPECT_EQ(calls[3].blkno, off + 1 + 16);
    // 7927 + 1 + 2064 is block 9992, so the last page ends exactly at the partition's 10000
    // blocks.
    EXPECT_EQ(calls.back().blkno, off + 1 + 8 * 258);
    EXPECT_EQ(calls.back().size, 4096u);
    // 259 pages: the megabyte marks fall at 1 MB left.
    const std::string& out = hosted::console_text();
    EXPECT_NE(out.find("\ndumping to dev 17,1 offset " + std::to_string(off) + "\ndump 1 succeeded\n\n\n"),
              std::string::npos) << out;
    EXPECT_EQ(delays, 5000000u);
}

TEST_F(dumps, refusals_and_errors) {
    clusters({{0, 0x10000}});
    psize = 8;
    cpu_dump_memory();
    EXPECT_NE(hosted::console_text().find("\ndump to dev 17,1 not possible\n"), std::string::npos);
    EXPECT_TRUE(calls.empty());

    hosted::console_clear();
    psize = 1000;
    // The header and two pages succeed and the third page fails, which leaves 4 of the 17 possible
    // calls.
    fail_at = 3;
    cpu_dump_memory();
    EXPECT_EQ(calls.size(), 4u) << "the writer stops at the first error";
    EXPECT_NE(hosted::console_text().find("dump i/o error\n"), std::string::npos)
        << hosted::console_text();
}
