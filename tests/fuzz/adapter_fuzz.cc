// SCSI host adapters under a hostile chip and hostile targets. The first input byte picks
// the adapter: iha, trm, adw, pcscp (the 53C9x core), aic, aha, uha, wds, bha, dpt, adv,
// siop, each attached to its chip or board model as its tests attach it, with a disk at target
// 0 whose behaviour (status, sense, short and long data phases, hangs, disconnections,
// vanishing after data, host statuses) comes from the input. Once attached, every register
// read of the board is answerable by the input while the input issues reads, writes and
// small commands at any block and length, polled or by interrupt, runs the interrupt
// handler when the chip did not ask for it, makes the target misbehave again, and lets
// time pass so that time-outs fire. At the end the adapter's transfers and units are
// dropped as its tests drop them.
//
// Each fixture was written for a program of its own: their configuration tables are made
// weak (adapter_rows.h) and the live table below is filled from the picked fixture's rows,
// and their wrapped entries are renamed and called through the picked adapter's entries.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/storage/adv_fixture.h"
#include "tests/host/dev/storage/adw_fixture.h"
#include "tests/host/dev/storage/aha_fixture.h"
#include "tests/host/dev/storage/aic6360_fixture.h"
#include "tests/host/dev/storage/bha_fixture.h"
#include "tests/host/dev/storage/dpt/dpt_fixture.h"
#include "tests/host/dev/storage/iha_fixture.h"
#include "tests/host/dev/storage/pcscp_fixture.h"
#include "tests/host/dev/storage/siop_fixture.h"
#include "tests/host/dev/storage/trm_fixture.h"
#include "tests/host/dev/storage/uha_fixture.h"
#include "tests/host/dev/storage/wds_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/subr_autoconf.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "dev/scsipi/scsipi_all.h"
#include "tests/host/support/kmem.h"

#include <sanitizer/common_interface_defs.h>

#include <map>
#include <set>
#include <unordered_map>

// ---- The one configuration table and its neighbours, for whichever fixture runs.

cfdata config_table[16];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// ---- The wrapped entries, handed to the picked fixture's (or to the real ones).

using bar_map_fn = int (*)(pci_attach_args*, int, int, int, bus_space_tag*, bus_space_handle*, bus_addr_t*,
                           bus_size_t*);
using unmap_fn = void (*)(bus_space_tag, bus_space_handle, bus_size_t);
using delay_fn = void (*)(uint32_t);
using subregion_fn = int (*)(bus_space_tag, bus_space_handle, bus_size_t, bus_size_t, bus_space_handle*);
using bar_type_fn = int (*)(pci_chipset_tag, pci_tag, int);

extern "C" {
int __real__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int, int, int, bus_space_tag*,
                                                            bus_space_handle*, bus_addr_t*, bus_size_t*);
void __real__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t);
void __real__Z5delayj(uint32_t);
int __real__Z20i386_memio_subregionjjjjPj(bus_space_tag, bus_space_handle, bus_size_t, bus_size_t, bus_space_handle*);
int __real__Z12pci_bar_typePvji(pci_chipset_tag, pci_tag, int);

// The renamed entries of the fixtures that have them.
#define FIXTURE_ROWS(a) extern cfdata fz_##a##_rows;
FIXTURE_ROWS(iha) FIXTURE_ROWS(trm) FIXTURE_ROWS(adw) FIXTURE_ROWS(pcscp) FIXTURE_ROWS(aic) FIXTURE_ROWS(aha)
FIXTURE_ROWS(uha) FIXTURE_ROWS(wds) FIXTURE_ROWS(bha) FIXTURE_ROWS(dpt) FIXTURE_ROWS(adv) FIXTURE_ROWS(siop)
#undef FIXTURE_ROWS
int fz_pciad_pci_bar_map(pci_attach_args*, int, int, int, bus_space_tag*, bus_space_handle*, bus_addr_t*, bus_size_t*);
void fz_pciad_memio_unmap(bus_space_tag, bus_space_handle, bus_size_t);
int fz_bha_pci_bar_map(pci_attach_args*, int, int, int, bus_space_tag*, bus_space_handle*, bus_addr_t*, bus_size_t*);
void fz_bha_memio_unmap(bus_space_tag, bus_space_handle, bus_size_t);
int fz_adv_pci_bar_map(pci_attach_args*, int, int, int, bus_space_tag*, bus_space_handle*, bus_addr_t*, bus_size_t*);
void fz_adv_memio_unmap(bus_space_tag, bus_space_handle, bus_size_t);
void fz_adw_delay(uint32_t);
void fz_aha_delay(uint32_t);
void fz_uha_delay(uint32_t);
void fz_wds_delay(uint32_t);
void fz_bha_delay(uint32_t);
void fz_dpt_delay(uint32_t);
int fz_dpt_memio_subregion(bus_space_tag, bus_space_handle, bus_size_t, bus_size_t, bus_space_handle*);
int fz_siop_pci_bar_map(pci_attach_args*, int, int, int, bus_space_tag*, bus_space_handle*, bus_addr_t*, bus_size_t*);
void fz_siop_memio_unmap(bus_space_tag, bus_space_handle, bus_size_t);
void fz_siop_delay(uint32_t);
int fz_siop_pci_bar_type(pci_chipset_tag, pci_tag, int);
}

namespace {
struct entries {
    bar_map_fn bar_map = nullptr;
    unmap_fn unmap = nullptr;
    delay_fn delay = nullptr;
    subregion_fn subregion = nullptr;
    bar_type_fn bar_type = nullptr;
};
entries current;
}  // namespace

extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args* pa, int reg, int type, int f,
                                                                       bus_space_tag* t, bus_space_handle* h,
                                                                       bus_addr_t* a, bus_size_t* s) {
    return (current.bar_map != nullptr ? current.bar_map : __real__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_)(
        pa, reg, type, f, t, h, a, s);
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t s) {
    (current.unmap != nullptr ? current.unmap : __real__Z16i386_memio_unmapjjj)(t, h, s);
}
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    (current.delay != nullptr ? current.delay : __real__Z5delayj)(usec);
}
extern "C" int __wrap__Z12pci_bar_typePvji(pci_chipset_tag pc, pci_tag tag, int reg) {
    return (current.bar_type != nullptr ? current.bar_type : __real__Z12pci_bar_typePvji)(pc, tag, reg);
}
extern "C" int __wrap__Z20i386_memio_subregionjjjjPj(bus_space_tag t, bus_space_handle h, bus_size_t o, bus_size_t s,
                                                     bus_space_handle* n) {
    return (current.subregion != nullptr ? current.subregion : __real__Z20i386_memio_subregionjjjjPj)(t, h, o, s, n);
}

// ---- Kernel memory: the blocks kernel malloc handed out and not yet freed, each with its
// caller.
namespace {
std::unordered_map<void*, void*> kernel_blocks;
}  // namespace
extern "C" {
void* __real__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags);
void __real__Z9kern_freePv11malloc_type(void* addr, malloc_type type);
void* __wrap__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags) {
    void* p = __real__Z11kern_mallocj11malloc_typei(size, type, flags);
    if (p != nullptr) kernel_blocks[p] = __builtin_return_address(0);
    return p;
}
void __wrap__Z9kern_freePv11malloc_type(void* addr, malloc_type type) {
    kernel_blocks.erase(addr);
    __real__Z9kern_freePv11malloc_type(addr, type);
}
}

namespace storagetest {
namespace {

// The picked fixture's rows into the live table, its entries in place.
void use_fixture(cfdata& rows, entries e) {
    memset(config_table, 0, sizeof config_table);
    const cfdata* r = &rows;
    for (size_t i = 0; i + 1 < std::size(config_table) && r[i].cf_driver != nullptr; ++i) config_table[i] = r[i];
    current = e;
}
const entries pci_adapter_entries{fz_pciad_pci_bar_map, fz_pciad_memio_unmap, nullptr, nullptr};

// Kernel pages outstanding between inputs beyond which memory is leaking: a run of every
// adapter keeps about 10 (the buckets' pages).
constexpr int max_pages_between_inputs = 128;

// Kernel free of a block the driver may not have had (kernel free takes no null).
void free_block(void* p) {
    if (p != nullptr) free(p, M_DEVBUF);
}

// The steps autoconfiguration deferred and that never ran (the fixtures leave the buses'
// probes queued and reset the queues without freeing their records).
void free_deferred_steps() {
    for (deferred_config_list* q : {&deferred_config_queue, &interrupt_config_queue})
        while (deferred_config* dc = q->first) {
            q->remove(dc);
            free(dc, M_DEVBUF);
            if (config_pending > 0) --config_pending;
        }
}

// ---- Hostile targets.

void hostile(scsi_target& t, FuzzedDataProvider& in) {
    static const uint8_t statuses[] = {0x02, 0x08, 0x18, 0x28, 0x22, 0x00, 0x04, 0x10};
    static const tphase phases[] = {tphase::data_out, tphase::data_in, tphase::command, tphase::status,
                                    tphase::msg_out, tphase::msg_in};
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        t.status_next = in.ConsumeBool() ? statuses[in.ConsumeIntegralInRange<size_t>(0, std::size(statuses) - 1)]
                                         : in.ConsumeIntegral<uint8_t>();
        t.sense_key = in.ConsumeIntegral<uint8_t>();
        t.sense_asc = in.ConsumeIntegral<uint8_t>();
        if (in.ConsumeBool()) t.sense_status = in.ConsumeIntegral<uint8_t>();
        break;
    case 1: t.short_data = in.ConsumeIntegralInRange<int>(-1, 70000); break;
    case 2: t.extra_data = in.ConsumeIntegralInRange<int>(0, 4096); break;
    case 3:
        // A target hung in a phase makes some chip models raise their line again at once
        // for good (an interrupt storm the hosted machine takes recursively): only the
        // phases those models leave quiet.
        t.hang_in = phases[in.ConsumeIntegralInRange<size_t>(2, 3)];
        break;
    case 4: t.vanish_next = in.ConsumeIntegralInRange<int>(0, 3); break;
    case 5:
        t.disconnect_at = in.ConsumeIntegralInRange<int>(-1, 70000);
        t.save_pointers = in.ConsumeBool();
        t.disconnect_before_status = in.ConsumeBool();
        t.reselect_auto = in.ConsumeBool();
        t.reselects_left = in.ConsumeIntegralInRange<int>(0, 4);
        break;
    case 6:
        if (in.ConsumeBool()) t.sdtr = sync_answer{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
        else t.sdtr.reset();
        t.reject_wdtr = in.ConsumeBool();
        t.wdtr_width = in.ConsumeIntegral<uint8_t>();
        t.reject_tags = in.ConsumeBool();
        break;
    case 7: {
        // A message of any content; an extended one says its own length (the models read
        // an extended message by its length byte).
        std::vector<uint8_t> msg = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 8));
        if (!msg.empty() && msg[0] == 0x01) {
            if (msg.size() < 3) msg.resize(3, 0);
            msg[1] = static_cast<uint8_t>(msg.size() - 2);
        }
        t.after_command.push_back(msg);
        break;
    }
    case 8:
        t.repeat_msgout = in.ConsumeIntegralInRange<int>(0, 4);
        t.ignore_atn = in.ConsumeBool();
        t.empty_data_phase = in.ConsumeBool();
        break;
    case 9: t.inquiry_flags = in.ConsumeIntegral<uint8_t>(); break;
    }
}

void hostile(fw_unit& u, FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: u.host_stat_next = in.ConsumeIntegral<uint8_t>(); break;
    case 1: u.status_next = in.ConsumeBool() ? uint8_t(2) : in.ConsumeIntegral<uint8_t>(); break;
    case 2: u.hang_next = true; break;
    }
}

void hostile(scsipi_test::mem_unit& u, FuzzedDataProvider& in) {
    static const int errors[] = {XERR_NONE, XERR_SENSE, XERR_SHORTSENSE, XERR_DRIVER_ERROR, XERR_SELTIMEOUT,
                                 XERR_TIMEOUT, XERR_BUSY, XERR_RESET};
    scsipi_test::outcome o;
    o.error = errors[in.ConsumeIntegralInRange<size_t>(0, std::size(errors) - 1)];
    o.status = in.ConsumeIntegral<uint8_t>();
    o.key = in.ConsumeIntegral<uint8_t>();
    o.asc = in.ConsumeIntegral<uint8_t>();
    o.resid = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(-8, 70000);
    o.run = in.ConsumeBool();
    u.script.push_back(o);
}

// ---- The run, the same for every adapter: P is the adapter's profile over its fixture.

template <class P>
class adapter_run final : public P {
public:
    void TestBody() override {}
    void go(FuzzedDataProvider& in);

private:
    void op(FuzzedDataProvider& in);
    scsipi_periph* p0 = nullptr;
};

template <class P>
void adapter_run<P>::op(FuzzedDataProvider& in) {
    uint32_t flags = in.ConsumeBool() ? XFER_POLL : 0;
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
    case 1: {                              // a read or write at any block and length
        bool read = in.ConsumeBool();
        uint32_t lba = in.ConsumeIntegralInRange<uint32_t>(0, 600);
        uint16_t blocks = in.ConsumeIntegralInRange<uint16_t>(0, read ? 130 : 16);
        this->issue(p0, read ? read10_cdb(lba, blocks) : write10_cdb(lba, blocks), blocks * 512u,
                    (read ? XFER_DATA_IN : XFER_DATA_OUT) | flags);
        break;
    }
    case 2: {
        static const uint8_t opcodes[] = {SCSI_TEST_UNIT_READY, SCSI_INQUIRY, SCSI_REQUEST_SENSE, SCSI_READ_CAPACITY,
                                          SCSI_MODE_SENSE_6};
        std::vector<uint8_t> cdb(in.ConsumeBool() ? 6 : 10, 0);
        cdb[0] = opcodes[in.ConsumeIntegralInRange<size_t>(0, std::size(opcodes) - 1)];
        for (size_t i = 1; i < cdb.size(); ++i) cdb[i] = in.ConsumeIntegral<uint8_t>();
        size_t len = in.ConsumeIntegralInRange<size_t>(0, 300);
        this->issue(p0, cdb, len, (len != 0 ? XFER_DATA_IN : 0) | flags);
        break;
    }
    case 3: {
        spl_guard s(IPL_BIO);
        this->intr();
        break;
    }
    case 4: hosted::clock_tick(in.ConsumeIntegralInRange<int>(1, 3 * hz)); break;
    case 5: hosted::clock_tick(1); break;
    case 6:
        if (P::hostile_targets) hostile(this->target0(), in);
        break;
    }
}

template <class P>
void adapter_run<P>::go(FuzzedDataProvider& in) {
    // MIRAST_FUZZ_KMEM: the kernel pages outstanding before and after each input, and the
    // blocks an input left, with their callers.
    static const bool kmem_report = getenv("MIRAST_FUZZ_KMEM") != nullptr;
    int pages_before = hosted::kmem_pages_outstanding();
    std::unordered_map<void*, void*> blocks_before;
    std::map<pool*, uint32_t> pools_before;
    if (kmem_report) {
        blocks_before = kernel_blocks;
        for (pool* pp = pool_list.first; pp != nullptr; pp = pp->pr_poollist.next) pools_before[pp] = pp->pr_nout;
    }
    this->choose();
    this->SetUp();
    fuzz::check_fixture(P::name);
    uint32_t blocks = in.ConsumeIntegralInRange<uint32_t>(1, 600);
    bool alive = fuzz::guarded(P::name, [&] { this->bring_up(blocks); });
    fuzz::check_fixture(P::name);
    // An attach that stopped part-way (the model answers by itself here, so only when the
    // machine ran short) leaves no channel to send to.
    if (alive && this->attached() && this->chan != nullptr && this->chan->adapter != nullptr) {
        p0 = this->unit0();
        if (P::hostile_targets)
            for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) hostile(this->target0(), in);
        fuzz::port_answers answers(in);
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded(P::name, [&] { op(in); })) break;
    }
    // The chip answers by itself again: what is still queued finishes or times out.
    fuzz::guarded(P::name, [&] { hosted::clock_tick(5 * hz); });
    free_deferred_steps();
    fuzz::guarded(P::name, [&] { this->drop(); });
    // None of these drivers has a detach of its own (the system never takes them away; the
    // 53C9x core's is used) and the fixtures drop them as they are: what attach and the
    // transfers since allocated for the softc is freed here, then the device records, so
    // that kernel memory stays flat over a long run.
    fuzz::guarded(P::name, [&] { this->release(); });
    fuzz::free_devices();
    int pages = hosted::kmem_pages_outstanding();
    if (kmem_report) {
        fprintf(stderr, "kmem %s pages %d -> %d\n", P::name, pages_before, pages);
        for (auto& [b, caller] : kernel_blocks)
            if (!blocks_before.contains(b)) {
                char where[256];
                __sanitizer_symbolize_pc(caller, "%f %L", where, sizeof where);
                fprintf(stderr, "kmem %s left %p from %s\n", P::name, b, where);
            }
        for (pool* pp = pool_list.first; pp != nullptr; pp = pp->pr_poollist.next)
            if (auto it = pools_before.find(pp); it != pools_before.end() && it->second != pp->pr_nout)
                fprintf(stderr, "kmem %s pool %s items %u -> %u\n", P::name, pp->pr_wchan, it->second, pp->pr_nout);
    }
    // Every input gives back what it took (a few pages stay with the buckets of kernel
    // malloc): a count far above that is kernel memory leaking from input to input, which
    // would end a long run on whatever allocation meets the exhausted map.
    if (pages > max_pages_between_inputs)
        fuzz::fault(P::name, std::to_string(pages) + " kernel pages outstanding between inputs (leaking)");
    if (getenv("MIRAST_FUZZ_TRACE") != nullptr) fprintf(stderr, "%s", hosted::console_text().c_str());
    hosted::console_clear();
    // Once the registers lied, the models' complaints about the bus protocol are what a
    // deceived driver causes; the fixtures' own checks still count, but for siop's request
    // helper, which checks that the mid-layer took the transfer (a unit the lying chip got
    // frozen or recovering does not).
    fuzz::check_fixture(P::name, {"_model.cc", "scsi_target.cc", "fw_disk.cc", "siop_fixture.cc"});
}

// ---- The adapters' profiles: which rows and entries, how the disk is made and the board
// attached, the interrupt entry, the disk's unit and target, and how the fixture is left.

// A transfer handed to the adapter through the fixture's own records, with a time-out of
// 1 s: polled loops count their passes against it, and a chip that always claims an
// interrupt makes each pass long.
#define ISSUE_THROUGH_MAKE                                                                 \
    void issue(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags) { \
        auto& r = this->make(p, cdb, len, flags);                                         \
        r.xs.timeout = 1000;                                                              \
        this->submit(r);                                                                  \
    }

// The fixtures whose transfer records are adapter_requests' (a channel pointer set at
// attach).
template <class F>
struct requests_profile : F {
    static constexpr bool hostile_targets = true;
    ISSUE_THROUGH_MAKE
    scsipi_periph* unit0() { return this->periph(0); }
    void drop() {
        this->drop_requests();
        this->TearDown();
    }
    void release() {}
};

struct iha_profile : requests_profile<iha_fixture> {
    static constexpr const char* name = "iha";
    // The chip's registers only: with the targets misbehaving too, the model comes to keep
    // its interrupt pending for good, a storm the handler re-enters without end (open).
    static constexpr bool hostile_targets = false;
    void choose() { use_fixture(fz_iha_rows, pci_adapter_entries); }
    void bring_up(uint32_t blocks) {
        chip.eeprom = iha_eeprom_image();
        chip.target(0).make_disk(blocks);
        (void)attach();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)iha_intr(sc); }
    // The SCB array (its maps are the fixture's DMA model's, gone with it).
    void release() {
        if (sc != nullptr) free_block(sc->sc_scb);
    }
    scsi_target& target0() { return chip.target(0); }
};

struct trm_profile : requests_profile<trm_fixture> {
    static constexpr const char* name = "trm";
    static constexpr bool hostile_targets = false;   // as for iha (open)
    void choose() { use_fixture(fz_trm_rows, pci_adapter_entries); }
    void bring_up(uint32_t blocks) {
        chip.eeprom = trm_eeprom_image();
        chip.target(0).make_disk(blocks);
        (void)attach();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)trm_intr(sc); }
    // The SRB array and the units' records the transfers made.
    void release() {
        if (sc == nullptr) return;
        free_block(sc->sc_srb);
        for (trm_tinfo& ti : sc->sc_tinfo)
            for (trm_linfo*& li : ti.linfo)
                if (li != nullptr) {
                    free(li, M_DEVBUF);
                    li = nullptr;
                }
    }
    scsi_target& target0() { return chip.target(0); }
};

struct adw_profile : requests_profile<adw_fixture> {
    static constexpr const char* name = "adw";
    void choose() { use_fixture(fz_adw_rows, {fz_pciad_pci_bar_map, fz_pciad_memio_unmap, fz_adw_delay, nullptr}); }
    void bring_up(uint32_t blocks) {
        chip.target(0).make_disk(blocks);
        (void)attach();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)adw_intr(sc); }
    scsi_target& target0() { return chip.target(0); }
};

struct pcscp_profile : pcscp_fixture {
    static constexpr bool hostile_targets = true;
    static constexpr const char* name = "pcscp";
    scsipi_channel* chan = nullptr;
    void choose() { use_fixture(fz_pcscp_rows, pci_adapter_entries); }
    void bring_up(uint32_t blocks) {
        (void)attach();
        chip.target(0).make_disk(blocks);
        chan = sc != nullptr ? &sc->sc_channel : nullptr;
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)ncr53c9x_intr(sc); }
    scsi_target& target0() { return chip.target(0); }
    scsipi_periph* unit0() { return periph(0); }
    void drop() { TearDown(); }
    // The PCI front end has no detach, the 53C9x core has: once the fixture dropped its units
    // and transfers, the core detaches its bus and gives back its buffers and the units'
    // records its scheduler made.
    // The commands still held when the fixture dropped its transfers (ready, on the bus, or
    // disconnected on their unit) go back to the core's pool first: the system would not
    // take the adapter away with commands out.
    void release() {
        if (sc == nullptr) return;
        std::set<ncr53c9x_ecb*> held;
        for (ncr53c9x_ecb* e = sc->ready_list.first; e != nullptr; e = ncr53c9x_ecb_queue::next(e)) held.insert(e);
        if (sc->sc_nexus != nullptr) held.insert(sc->sc_nexus);
        for (ncr53c9x_tinfo& ti : sc->sc_tinfo)
            for (ncr53c9x_linfo* li = ti.luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li)) {
                if (li->untagged != nullptr) held.insert(li->untagged);
                for (ncr53c9x_ecb* e : li->queued)
                    if (e != nullptr) held.insert(e);
            }
        sc->ready_list.init();
        sc->sc_nexus = nullptr;
        for (ncr53c9x_ecb* e : held) ncr53c9x_free_ecb(sc, e);
        if (sc->sc_imess != nullptr && ncr53c9x_detach(sc, DETACH_FORCE | DETACH_QUIET) != 0)
            fuzz::fault(name, "the 53C9x core refused a forced detach");
    }
    ISSUE_THROUGH_MAKE
};

struct aic_profile : requests_profile<aic_fixture> {
    static constexpr const char* name = "aic";
    void choose() { use_fixture(fz_aic_rows, {}); }
    void bring_up(uint32_t blocks) {
        chip.target(0).make_disk(blocks);
        (void)attach();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)aicintr(sc); }
    scsi_target& target0() { return chip.target(0); }
};

struct aha_profile : requests_profile<aha_fixture> {
    static constexpr const char* name = "aha";
    void choose() { use_fixture(fz_aha_rows, {nullptr, nullptr, fz_aha_delay, nullptr}); }
    void bring_up(uint32_t blocks) {
        model.units[0].make_disk(blocks);
        (void)attach_isa();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)aha_intr(sc); }
    fw_unit& target0() { return model.units[0]; }
};

struct uha_profile : requests_profile<uha_fixture> {
    static constexpr const char* name = "uha";
    void choose() { use_fixture(fz_uha_rows, {nullptr, nullptr, fz_uha_delay, nullptr}); }
    void bring_up(uint32_t blocks) {
        model.units[0].make_disk(blocks);
        (void)attach_isa();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)u14_intr(sc); }
    fw_unit& target0() { return model.units[0]; }
};

struct wds_profile : requests_profile<wds_fixture> {
    static constexpr const char* name = "wds";
    void choose() { use_fixture(fz_wds_rows, {nullptr, nullptr, fz_wds_delay, nullptr}); }
    void bring_up(uint32_t blocks) {
        model.units[0].make_disk(blocks);
        (void)attach();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)wdsintr(sc); }
    fw_unit& target0() { return model.units[0]; }
};

struct bha_profile : bha_fixture {
    static constexpr bool hostile_targets = true;
    static constexpr const char* name = "bha";
    scsipi_channel* chan = nullptr;
    void choose() { use_fixture(fz_bha_rows, {fz_bha_pci_bar_map, fz_bha_memio_unmap, fz_bha_delay, nullptr}); }
    void bring_up(uint32_t blocks) {
        model.units[0].make_disk(blocks);
        model.attach();
        (void)attach_pci();
        chan = sc != nullptr ? &sc->sc_channel : nullptr;
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)bha_intr(sc); }
    fw_unit& target0() { return model.units[0]; }
    scsipi_periph* unit0() { return periph(0); }
    void drop() { TearDown(); }
    void release() {}
    ISSUE_THROUGH_MAKE
};

struct dpt_profile : requests_profile<dpttest::dpt_fixture> {
    static constexpr const char* name = "dpt";
    // Interrupt-driven only: a board that keeps its interrupt bit up without a status
    // packet makes a polled command's waits (the abort's 2 s among them) take up to 128
    // status passes, and a message each, per 50 us pass: bounded, but minutes of a run.
    void issue(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags) {
        requests_profile<dpttest::dpt_fixture>::issue(p, cdb, len, flags & ~XFER_POLL);
    }
    void choose() {
        use_fixture(fz_dpt_rows, {fz_pciad_pci_bar_map, fz_pciad_memio_unmap, fz_dpt_delay, fz_dpt_memio_subregion});
    }
    void bring_up(uint32_t blocks) {
        model.chans[0].unit(0).present = true;
        model.chans[0].unit(0).make_disk(blocks);
        (void)attach();
        if (sc != nullptr) use_channel(0);
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)dpt_intr(sc); }
    scsipi_test::mem_unit& target0() { return model.chans[0].unit(0); }
};

struct adv_profile : requests_profile<adv_fixture> {
    static constexpr const char* name = "adv";
    void choose() { use_fixture(fz_adv_rows, {fz_adv_pci_bar_map, fz_adv_memio_unmap, nullptr, nullptr}); }
    void bring_up(uint32_t blocks) {
        chip.target(0).make_disk(blocks);
        (void)attach_pci();
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)adv_intr(sc); }
    scsi_target& target0() { return chip.target(0); }
};

struct siop_profile : sioptest::siop_fixture {
    static constexpr bool hostile_targets = true;
    static constexpr const char* name = "siop";
    scsipi_channel* chan = nullptr;
    std::deque<std::vector<uint8_t>> buffers;   // the transfers' data, live to the end
    void choose() {
        use_fixture(fz_siop_rows, {fz_siop_pci_bar_map, fz_siop_memio_unmap, fz_siop_delay, nullptr, fz_siop_pci_bar_type});
    }
    void bring_up(uint32_t blocks) {
        chip.disk(0, blocks, 0x02);
        (void)attach(0x0012);
        ::cold = 0;
        chan = sc != nullptr ? &sc->sc_chan : nullptr;
    }
    bool attached() const { return sc != nullptr; }
    void intr() { (void)siop_intr(sc); }
    scsipi_test::mem_unit& target0() { return chip.units.unit(0, 0); }
    scsipi_periph* unit0() { return unit(0); }
    void issue(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags) {
        // The fixture's records take what the mid-layer would hand over: within the unit's
        // openings, and a polled command only with nothing else out.
        int out = 0;
        for (scsipi_xfer* xs : started) out += !(xs->status & XFER_DONE);
        if (out >= p->openings || started.size() >= 64) return;
        if (out > 0) flags &= ~XFER_POLL;
        std::vector<uint8_t>& b = buffers.emplace_back(len, 0x5a);
        (void)start(p, cdb, b.data(), static_cast<int>(len), (flags & XFER_DATA_OUT) != 0,
                    flags & ~(XFER_DATA_IN | XFER_DATA_OUT), 100);
    }
    void drop() { TearDown(); }
    // The command blocks, the targets' and units' records and the reselection switches the
    // transfers made (their DMA memory is the fixture's model's), and the units the fixture
    // made that are still on the channel, with the transfers the fixture started and never
    // gave back.
    void release() {
        if (sc == nullptr) return;
        for (scsipi_xfer* xs : started) scsipi_put_xs(xs);
        started.clear();
        while (siop_cmd_block* blk = sc->cmd_blocks.first) {
            sc->cmd_blocks.remove(blk);
            free_block(blk->cmds);
            free(blk, M_DEVBUF);
        }
        std::set<siop_lun_switch*> switches;
        for (siop_lun_switch* sw = sc->free_lun_switches.first; sw != nullptr; sw = siop_lun_switch_list::next(sw))
            switches.insert(sw);
        for (siop_target*& t : sc->target_table) {
            if (t == nullptr) continue;
            for (siop_lun* l : t->lun_table) free_block(l);
            if (t->lun_switch != nullptr) switches.insert(t->lun_switch);
            free(t, M_DEVBUF);
            t = nullptr;
        }
        for (siop_lun_switch* sw : switches) free(sw, M_DEVBUF);
        for (scsipi_periph* p : made)
            if (scsipi_lookup_periph(&sc->sc_chan, p->target, p->lun) == p) {
                scsipi_remove_periph(&sc->sc_chan, p);
                scsipi_free_periph(p);
            }
        made.clear();
    }
};

template <class P>
void run_one(FuzzedDataProvider& in) {
    auto r = std::make_unique<adapter_run<P>>();
    r->go(in);
}

}  // namespace
}  // namespace storagetest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace storagetest;
    static void (*const adapters[])(FuzzedDataProvider&) = {
        run_one<iha_profile>, run_one<trm_profile>, run_one<adw_profile>, run_one<pcscp_profile>,
        run_one<aic_profile>, run_one<aha_profile>, run_one<uha_profile>, run_one<wds_profile>,
        run_one<bha_profile>, run_one<dpt_profile>, run_one<adv_profile>, run_one<siop_profile>,
    };
    fuzz::init_machine();
    // A panic thrown where nothing may throw (a destructor lowering the level runs the
    // interrupt handler) ends the program: its message goes out first.
    static const bool terminate_set = [] {
        std::set_terminate([] {
            fprintf(stderr, "==fuzz== FAULT: ended inside the kernel; console:\n%s\n",
                    hosted::console_text().substr(hosted::console_text().size() > 2000 ? hosted::console_text().size() - 2000 : 0).c_str());
            abort();
        });
        return true;
    }();
    (void)terminate_set;
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    adapters[data[0] % std::size(adapters)](in);
    return 0;
}
