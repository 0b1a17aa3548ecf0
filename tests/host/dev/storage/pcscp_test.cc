// The Am53c974 front end: attach and its failures, and the DMA engine: the MDL of a
// transfer's pages, the emulator's board (one contiguous run per DMA, no MDL, no blast),
// the residual from the chip's counter and FIFO, the odd byte stored by hand, and the
// engine's status read once per interrupt with every wait on it bounded.
#include "tests/host/dev/storage/pcscp_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using pcscp = pcscp_fixture;

bool any_command(const std::vector<uint32_t>& cmds, uint32_t mask, uint32_t value) {
    for (uint32_t c : cmds)
        if ((c & mask) == value) return true;
    return false;
}

TEST_F(pcscp, matches_the_am53c974_only) {
    pci_attach_args a{};
    a.pa_id = 0x1022u | 0x2020u << 16;
    EXPECT_EQ(pcscp_match(nullptr, nullptr, &a), 1);
    a.pa_id = 0x1022u | 0x2000u << 16;
    EXPECT_EQ(pcscp_match(nullptr, nullptr, &a), 0);
    a.pa_id = 0x1000u | 0x2020u << 16;
    EXPECT_EQ(pcscp_match(nullptr, nullptr, &a), 0);
}

// Every failure leaves nothing behind; one after the interrupt was established takes it
// away again, so that no interrupt reaches a core that never attached.
TEST_F(pcscp, attach_failures_undo_what_was_done) {
    struct {
        const char* name;
        int nictest::dma_model::*counter;
        int n;
        bool no_pin, unmappable;
        const char* line;
    } cases[] = {
        {"no registers", nullptr, 0, false, true, "pcscp0 (root): unable to map registers\n"},
        {"no interrupt", nullptr, 0, true, false, "pcscp0: couldn't map interrupt\n"},
        {"data map", &nictest::dma_model::fail_create, 1, false, false, "pcscp0: can't create dma maps\n"},
        {"MDL memory", &nictest::dma_model::fail_alloc, 1, false, false,
         "pcscp0: unable to allocate memory for the MDL, error = 12\n"},
        {"MDL mapping", &nictest::dma_model::fail_map, 1, false, false, "pcscp0: unable to map the MDL memory, error = 12\n"},
        {"MDL map", &nictest::dma_model::fail_create, 2, false, false, "pcscp0: unable to map_create for the MDL, error = 12\n"},
        {"MDL load", &nictest::dma_model::fail_load, 1, false, false, "pcscp0: unable to load for the MDL, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.counter != nullptr) dma.base.*c.counter = c.n;
        bar_map_fails() = c.unmappable;
        pcscp_board b;
        b.pin = !c.no_pin;
        std::string out = attach(b);
        EXPECT_THAT(out, HasSubstr(c.line));
        EXPECT_THAT(out, Not(HasSubstr("scsibus0"))) << "the core was never reached";
        EXPECT_EQ(line_handlers[board_irq], nullptr) << "the interrupt stays established";
        EXPECT_EQ(dma.base.maps_live, 0);
        EXPECT_EQ(dma.base.loads_live, 0);
        EXPECT_EQ(dma.base.mem_live, 0);
        EXPECT_EQ(dma.base.mem_mapped, 0);
        EXPECT_EQ(bar_unmap_count(), c.unmappable ? 0 : 1);
        esc = nullptr;
        next_case();
    }
}

TEST_F(pcscp, a_transfer_0x800_into_a_page_takes_three_mdl_entries) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    scsipi_periph* p = periph(0);
    request& r = read10(p, 3, 16, 0, 0x800);   // 0x2000 bytes
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 3 * 512, 0x2000));
    EXPECT_TRUE(r.guards_intact());
    uintptr_t page = reinterpret_cast<uintptr_t>(r.data) & ~uintptr_t(0xfff);
    EXPECT_EQ(chip.mdl_seen, (std::vector<uint32_t>{dma.to_bus(page), dma.to_bus(page + 0x1000), dma.to_bus(page + 0x2000)}))
        << "scattered pages, in order";
    EXPECT_EQ(chip.dma_addresses.back(), 0x800u) << "the offset in the first page";
    EXPECT_EQ(chip.dma_counts.back(), 0x2000u) << "one DMA";
    EXPECT_EQ(chip.dma_commands.back() & 0xff, 0x80u) << "idle, to memory, at the end";
    EXPECT_TRUE(any_command(chip.dma_commands, 0xff, DMACMD_MDL | DMACMD_DIR | DMACMD_START));
}

TEST_F(pcscp, a_64k_transfer_in_any_alignment_fits_the_mdl) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(256);
    scsipi_periph* p = periph(0);
    request& r = read10(p, 10, 128, 0, 0x123);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 10 * 512, 65536));
    EXPECT_EQ(chip.mdl_seen.size(), 17u);
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    request& w = write10(p, 100, 128, data, 0, 0xfff);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(slice(t.image, 100 * 512, 65536), data);
}

// The emulator's engine has no MDL and takes the start address as linear: each DMA there
// covers one run of the buffer that is contiguous on the bus.
TEST_F(pcscp, the_emulators_board_takes_one_contiguous_run_per_dma) {
    struct {
        const char* name;
        bool scatter;
        std::vector<uint32_t> counts;      // the select's 11 bytes, then the data's runs
    } cases[] = {
        {"scattered pages", true, {11, 0x800, 0x1000, 0x800}},
        {"contiguous pages", false, {11, 0x2000}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcscp_board b;
        b.subvendor = PCI_SUBVENDOR_EMULATOR;
        b.scatter = c.scatter;
        chip.has_mdl = chip.has_blast = chip.word_engine = false;
        attach(b);
        EXPECT_TRUE(esc->sc_linear);
        scsi_target& t = chip.target(0);
        t.make_disk(64);
        scsipi_periph* p = periph(0);
        request& r = read10(p, 5, 16, 0, 0x800);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, 0);
        EXPECT_EQ(r.bytes(), slice(t.image, 5 * 512, 0x2000));
        EXPECT_TRUE(r.guards_intact());
        EXPECT_EQ(chip.dma_counts, c.counts);
        uintptr_t data = reinterpret_cast<uintptr_t>(r.data);
        EXPECT_EQ(chip.dma_addresses[1], dma.to_bus(data)) << "a linear address, the run's first byte";
        EXPECT_FALSE(any_command(chip.dma_commands, DMACMD_MDL, DMACMD_MDL)) << "no MDL";
        // A short read: the engine leaves nothing behind, and no blast is asked for.
        t.short_data = 700;
        request& s = read10(p, 8, 4, 0, 0x800);
        EXPECT_EQ(s.xs.error, XERR_NONE);
        EXPECT_EQ(s.xs.resid, 2048 - 700);
        EXPECT_EQ(slice(s.bytes(), 0, 700), slice(t.image, 8 * 512, 700));
        EXPECT_FALSE(any_command(chip.dma_commands, DMACMD_CMDMASK, DMACMD_BLAST)) << "no blast";
        t.short_data = -1;
        std::vector<uint8_t> out(0x2000, 0x3c);
        request& w = write10(p, 20, 16, out, 0, 0xc00);
        EXPECT_EQ(w.xs.error, XERR_NONE);
        EXPECT_EQ(slice(t.image, 20 * 512, 0x2000), out);
        next_case();
    }
}

// A 16-bit counter reads 0 both for a whole 64 KB moved and for nothing moved: the terminal
// count bit tells them apart.
TEST_F(pcscp, a_64k_transfer_whose_counter_reads_0) {
    struct {
        const char* name;
        uint8_t cfg2;
        bool moves;                        // the target sends the 64 KB
        int resid;
    } cases[] = {
        {"16-bit counter, nothing moved", 0x08, false, 65536},
        {"16-bit counter, all moved", 0x08, true, 0},
        {"24-bit counter, nothing moved", 0x48, false, 65536},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        sc->sc_cfg2 = c.cfg2;
        {
            spl_guard s(IPL_BIO);
            ncr53c9x_reset(sc);
        }
        ASSERT_EQ(chip.cfg2, c.cfg2);
        scsi_target& t = chip.target(0);
        t.make_disk(256);
        if (!c.moves) {
            t.short_data = 0;
            t.empty_data_phase = true;     // shows data in, then goes to status
        }
        scsipi_periph* p = periph(0);
        request& r = read10(p, 0, 128, 0, 0);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, c.resid);
        if (c.moves) {
            EXPECT_EQ(r.bytes(), slice(t.image, 0, 65536));
        } else {
            EXPECT_EQ(r.bytes(), std::vector<uint8_t>(65536, GUARD)) << "nothing stored";
        }
        EXPECT_THAT(chip.dma_counts, Contains(65536u));
        next_case();
    }
}

TEST_F(pcscp, the_odd_byte_left_in_the_fifo_is_stored_by_hand) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    t.short_data = 513;
    scsipi_periph* p = periph(0);
    request& r = read10(p, 2, 2);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 1024 - 513);
    EXPECT_EQ(slice(r.bytes(), 0, 513), slice(t.image, 1024, 513)) << "the last byte came from the FIFO";
    EXPECT_EQ(r.data[513], GUARD);
    EXPECT_TRUE(any_command(chip.dma_commands, 0xff, DMACMD_BLAST | DMACMD_MDL | DMACMD_DIR));
}

// A counter that reads more than the DMA was given: the byte in the FIFO is not stored in
// front of the buffer (where "size - count" would put it).
TEST_F(pcscp, the_hand_stored_byte_stays_inside_the_buffer) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    t.short_data = 513;
    chip.counter_bias = 612;               // 100 bytes more than the DMA size
    scsipi_periph* p = periph(0);
    request& r = read10(p, 2, 2);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_TRUE(r.guards_intact());
    EXPECT_EQ(chip.fifo_count(), 0u) << "the byte was taken from the FIFO";
}

TEST_F(pcscp, the_dma_status_is_read_once_per_interrupt) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    scsipi_periph* p = periph(0);
    chip.dma_reads_of_status = 0;
    request& r = read10(p, 0, 4);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(chip.dma_reads_of_status, 2u) << "the selection's DMA and the data's";
    // An engine that stopped shows it once: a second read would find the status cleared.
    chip.dma_aborted = true;
    size_t m = mark();
    request& a = read10(p, 4, 1);
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: dma_intr: DMA aborted.\n"));
    EXPECT_TRUE(a.xs.status & XFER_DONE);
    EXPECT_EQ(a.xs.resid, 512) << "nothing counted of an aborted DMA";
}

TEST_F(pcscp, waits_on_the_engine_are_bounded) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    scsipi_periph* p = periph(0);
    // The done bit never comes after the count ran out: the count is final.
    chip.never_done = true;
    request& r = read10(p, 1, 2);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 512, 1024));
    chip.never_done = false;
    // The FIFO does not drain after an early stop: a DMA error, and the bus is reset.
    chip.fifo_stuck = true;
    t.short_data = 600;
    size_t m = mark();
    request& s = read10(p, 1, 2);
    std::string out = console_since(m);
    EXPECT_THAT(out, HasSubstr("pcscp0: FIFO does not drain (2 bytes left); DMA error\n"));
    EXPECT_THAT(out, HasSubstr("pcscp0: DMA error; resetting\n"));
    EXPECT_EQ(s.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(t.bus_resets, 2);
    chip.fifo_stuck = false;
    t.short_data = -1;
    EXPECT_EQ(read10(p, 3, 1).xs.error, XERR_NONE);
}

TEST_F(pcscp, a_dma_error_resets_the_bus) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    scsipi_periph* p = periph(0);
    ASSERT_EQ(read10(p, 0, 1).xs.error, XERR_NONE);
    chip.dma_error = true;
    size_t m = mark();
    request& r = read10(p, 1, 1);
    std::string out = console_since(m);
    EXPECT_THAT(out, HasSubstr("pcscp0: error: DMA error detected; Aborting.\n"));
    EXPECT_THAT(out, HasSubstr("pcscp0: DMA error; resetting\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(dma.base.loads_live, 1) << "only the MDL's map stays loaded";
    EXPECT_EQ(read10(p, 2, 1).xs.error, XERR_NONE);
}

// A transfer the front end could not set up is not started on a stale map: the bus is reset.
TEST_F(pcscp, a_dma_set_up_that_fails_resets_the_bus) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    scsipi_periph* p = periph(0);
    dma.base.fail_load = 2;                // the selection's load goes, the data's fails
    size_t m = mark();
    request& r = read10(p, 0, 2);
    std::string out = console_since(m);
    EXPECT_THAT(out, HasSubstr("pcscp0: unable to load dmamap, error = 12\n"));
    EXPECT_THAT(out, HasSubstr("pcscp0: DMA set-up failed; resetting\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_TRUE(r.guards_intact());
    EXPECT_EQ(read10(p, 1, 1).xs.error, XERR_NONE);
}

// An engine that claims a transfer the driver never started is a DMA error, not a panic.
TEST_F(pcscp, an_engine_active_on_its_own_is_a_dma_error) {
    attach();
    chip.target(0).make_disk(16);
    scsipi_periph* p = periph(0);
    chip.out(DMA_CMD, DMACMD_START, 4);
    size_t m = mark();
    chip.spurious(NCRINTR_BS);
    std::string out = console_since(m);
    EXPECT_THAT(out, HasSubstr("pcscp0: DMA interrupt without an active transfer\n"));
    EXPECT_THAT(out, HasSubstr("pcscp0: DMA error; resetting\n"));
    EXPECT_EQ(read10(p, 0, 1).xs.error, XERR_NONE);
}

// Bytes the engine moved into the chip that the target never took count as not sent.
TEST_F(pcscp, a_write_the_target_cuts_short_counts_the_fifo_as_residual) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    t.short_data = 1000;
    chip.out_prefetch = 4;
    scsipi_periph* p = periph(0);
    std::vector<uint8_t> data(2048, 0x77);
    std::vector<uint8_t> before = slice(t.image, 4 * 512, 2048);
    request& w = write10(p, 4, 4, data);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 2048 - 1000);
    EXPECT_EQ(slice(t.image, 4 * 512, 1000), slice(data, 0, 1000));
    EXPECT_EQ(slice(t.image, 4 * 512 + 1000, 1048), slice(before, 1000, 1048));
}

// The core's detach gives back the units' records its scheduler made for the commands (one
// per unit addressed), as well as its message buffers.
TEST_F(pcscp, the_cores_detach_frees_the_units_records) {
    attach();
    chip.target(0).make_disk(16);
    chip.target(1).make_disk(16);
    EXPECT_EQ(read10(periph(0), 0, 1).xs.error, XERR_NONE);
    EXPECT_EQ(read10(periph(1), 0, 1).xs.error, XERR_NONE);
    std::vector<void*> records;
    for (ncr53c9x_tinfo& ti : sc->sc_tinfo)
        for (ncr53c9x_linfo* li = ti.luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li)) records.push_back(li);
    ASSERT_EQ(records.size(), 2u);
    uint8_t* omess = sc->sc_omess;
    // The fixture's units and transfers first, as the framework would have dropped them.
    {
        spl_guard s(IPL_BIO);
        for (request& r : requests) callout_stop(&r.xs.timer);
    }
    requests.clear();
    for (scsipi_periph* p : periphs) drop_periph(p);
    periphs.clear();
    ASSERT_EQ(ncr53c9x_detach(sc, DETACH_FORCE), 0);
    EXPECT_EQ(sc->sc_omess, nullptr);
    for (ncr53c9x_tinfo& ti : sc->sc_tinfo) {
        EXPECT_EQ(ti.luns.first, nullptr);
        for (ncr53c9x_linfo* li : ti.lun) EXPECT_EQ(li, nullptr);
    }
    // Freed blocks join the end of their bucket's free list.
    auto on_free_list = [](void* block, size_t size) {
        for (void* f = kmem_buckets[kmem_bucket_index(size)].kb_next; f != nullptr; f = *static_cast<void**>(f))
            if (f == block) return true;
        return false;
    };
    for (void* r : records) EXPECT_TRUE(on_free_list(r, sizeof(ncr53c9x_linfo))) << "a unit's record is kept";
    EXPECT_TRUE(on_free_list(omess, NCR_MSGOUT_LEN));
}

}  // namespace
}  // namespace storagetest
