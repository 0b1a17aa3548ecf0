// The attached IOP of iop_fixture.h.
#include "tests/host/dev/storage/i2o/iop_fixture.h"

#include "tests/host/support/pit_model.h"
#include "tests/host/support/sched.h"

#include <cstdarg>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_kthread.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "sys/errno.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/i2o/iopspvar.h"
#include "dev/storage/i2o/ld_iopvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"

namespace {
constexpr int16_t none[] = {-1};
// These lists name parents by their row in config_table and end with -1, so at_iopsp's 2 is the
// iopsp row and at_scsibus's 3 the scsibus row.
constexpr int16_t at_iop[] = {0, -1};
constexpr int16_t at_iopsp[] = {2, -1};
constexpr int16_t at_scsibus[] = {3, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const unit_locnames[] = {"target", "lun", nullptr};
constexpr const char* const tid_locnames[] = {"tid", nullptr};
constexpr const char* const no_names[] = {nullptr};
// Size of the M_NOWAIT allocation to refuse; 0 refuses none.
uint32_t nowait_fail = 0;
std::vector<int> bars;
std::map<int, ioptest::iop_model*> models;   // by PCI device
std::vector<ioptest::thread_record> deferred;
std::vector<std::string> names;
}  // namespace

cfdriver iopsp_cd = {nullptr, "iopsp", DV_DULL, 0};

// The order of the rows matters: the parent lists and config_root_table refer to them by index, so
// a row put in front of others means renumbering those.
cfdata config_table[] = {
    {&iop_pci_ca, &iop_cd, 0, FSTATE_STAR, any_loc, 0, none, no_names},
    {&ld_iop_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_iop, tid_locnames},
    {&iopsp_ca, &iopsp_cd, 0, FSTATE_STAR, any_loc, 0, at_iop, tid_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_iopsp, channel_locnames},
    {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// Only the IOP's reconfiguration thread is made; the SCSI channels run without threads, as
// they do in tests without kernel threads.
void kthread_create_deferred(void (*fn)(void*), void* arg) {
    // Kept for run_deferred() instead of being called here, so the thread is made only after the
    // attach has returned.
    if (fn == iop_create_reconf_thread) deferred.push_back({fn, arg});
}
int kthread_create_named(void (*fn)(void*), void* arg, proc** out, const char* fmt, ...) {
    char name[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    names.push_back(name);
    // The name is already in the list, so the first thread gets process ID 101. The fiber is only
    // created here; it gets to run with fibers_run().
    hosted::fiber_id f = hosted::fiber_spawn(static_cast<pid_t>(100 + names.size()), [fn, arg] { fn(arg); });
    if (out != nullptr) *out = hosted::fiber_proc(f);
    return 0;
}

// Linked in place of pci_bar_map() by the linker's wrap option, which works on the mangled name.
// If the real function's parameters change, the name here has to change with them.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args* pa, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    bars.push_back(reg);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_MEM);
    // add_function() must have entered the model under its device number before the driver
    // attaches.
    ioptest::iop_model* m = models[pa->pa_device];
    // The window is reached through the port-I/O model; the driver's accesses work alike.
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = m->base;
    if (basep) *basep = m->base;
    if (sizep) *sizep = ioptest::iop_model::span;
    return 0;
}
// Polling loops that wait with delay() run through without real waiting, so the time-out cases end
// quickly.
extern "C" void __wrap__Z5delayj(uint32_t) {}
extern "C" void* __real__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags);
extern "C" void* __wrap__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags) {
    // Both conditions must hold: a sleeping allocation of the same size goes through to the real
    // allocator.
    if (nowait_fail != 0 && size == nowait_fail && (flags & M_NOWAIT)) return nullptr;
    return __real__Z11kern_mallocj11malloc_typei(size, type, flags);
}
// Private space for the IOP: handed out from a fixed range, or refused.
bool priv_fails = false;
extern "C" int __wrap__Z16i386_memio_allocjjjjjjiPjS_(bus_space_tag, bus_addr_t rstart, bus_addr_t, bus_size_t,
                                                      bus_size_t, bus_size_t, int, bus_addr_t* bpap,
                                                      bus_space_handle* bshp) {
    if (priv_fails) return ENOMEM;
    *bpap = rstart + 0x1000;
    *bshp = *bpap;
    return 0;
}

namespace ioptest {

// Returned by reference, so that tests can set the switch by assignment.
uint32_t& fail_nowait_size() { return nowait_fail; }
bool& private_space_fails() { return priv_fails; }
std::vector<int>& bar_maps() { return bars; }
std::vector<thread_record>& deferred_threads() { return deferred; }
std::vector<std::string>& thread_names() { return names; }

// Checks both sides of the data: from the start of the block up to data, and from data + len to
// the end of the block. io() fills the block with GUARD, so any other value there is a stray
// write.
bool req::guards_intact() const {
    for (const uint8_t* p = block.data(); p < data; ++p)
        if (*p != GUARD) return false;
    for (const uint8_t* p = data + len; p < block.data() + block.size(); ++p)
        if (*p != GUARD) return false;
    return true;
}

void iop_fixture::SetUp() {
    // The kernel map lasts for the whole process and is set up by the first test only.
    if (kmem_map == nullptr) kmem_map_init();
    hosted::fibers_reset();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    disk_init();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    nowait_fail = 0;
    priv_fails = false;
    bars.clear();
    deferred.clear();
    names.clear();
    models.clear();
    iop_reset_globals();
    // Empties the unit tables so that the next attach gets unit 0 again, which the tests rely on
    // when they look for "iop0" and "ld0".
    for (cfdriver* cd : {&iop_cd, &ld_cd, &iopsp_cd, &scsibus_cd, &sd_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    callbacks = 0;
    last_cb_msg = nullptr;
}

void iop_fixture::TearDown() {
    // Fibers go first, as a sleeping one may still refer to the softc and requests dismantled
    // below.
    hosted::fibers_reset();
    for (int i = 0; i < iop_cd.cd_ndevs; ++i) {
        auto* s = reinterpret_cast<iop_softc*>(iop_cd.cd_devs[i]);
        if (s != nullptr && s->sc_ih != nullptr) pci_intr_disestablish(nullptr, s->sc_ih);
    }
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* d = reinterpret_cast<ld_iop_softc*>(ld_cd.cd_devs[i]);
        if (d != nullptr) {
            // The retry callout is stopped at block I/O level, and before the requests are freed,
            // so that no retry can start on a buffer that is gone.
            spl_guard s(IPL_BIO);
            callout_stop(&d->sc_retry);
        }
    }
    reqs.clear();
    initiators.clear();
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

namespace {
pci_attach_args add_function(pci_fixture& pci, int dev, iop_model& m) {
    fake_function& f = pci.add(0, dev, 0, 0x00018086u, 0x0e000100u);
    // Interrupt pin 1 in the second byte and the line in the lowest: IRQ 11 gives 0x010b.
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(m.irq);
    // Index 4 is the register at 0x10 and index 5 the one at 0x14. Bit 0 set marks an I/O BAR.
    f.regs[4] = 0x0000e001u;               // an I/O BAR first: skipped
    f.regs[5] = 0xfebf0008u;               // the memory window (prefetchable bit set)
    models[dev] = &m;
    // Comes after base and irq have their final values, which attach_second() sets before calling
    // here.
    m.attach();
    pci_attach_args pa{};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = dev;
    pa.pa_tag = pci_mode1_tag(0, dev, 0);
    pa.pa_id = 0x00018086u;
    pa.pa_class = 0x0e000100u;
    pa.pa_intrpin = 1;
    pa.pa_intrline = m.irq;
    pa.pa_rawintrpin = 1;
    return pa;
}
}  // namespace

std::string iop_fixture::attach() {
    pa = add_function(pci, 6, model);
    pa.pa_dmat = &dma.tag;
    // Marked before the attach and read after the deferred work, so the returned text covers both
    // and nothing earlier.
    size_t start = mark();
    sc = reinterpret_cast<iop_softc*>(config_root_found("iop", &pa));
    run_deferred();
    return console_since(start);
}

void iop_fixture::run_deferred() {
    std::vector<thread_record> q;
    // The queue is emptied before anything runs. A function that defers another one then adds to
    // the new queue, not to the vector being walked, and nothing is run twice.
    q.swap(deferred);
    for (thread_record& t : q) t.fn(t.arg);
}

iop_softc* iop_fixture::attach_second(iop_model& m) {
    // A window and interrupt line of its own, chosen before add_function() copies the line into
    // the configuration registers.
    m.base = 0x4000;
    m.irq = 10;
    pci_attach_args pa2 = add_function(pci, 7, m);
    pa2.pa_dmat = &dma.tag;
    auto* s = reinterpret_cast<iop_softc*>(config_root_found("iop", &pa2));
    run_deferred();
    return s;
}

// Takes the fiber's ID from the number of named threads, which holds only while fibers are
// numbered from 0 and no others have been spawned. Call it before anything else that makes a
// fiber.
hosted::fiber_id iop_fixture::start_thread() {
    run_deferred();
    hosted::fibers_run();
    return static_cast<hosted::fiber_id>(names.size()) - 1;
}

req& iop_fixture::io(int ldunit, bool read, int blkno, size_t len, size_t offset, const uint8_t* src, bool async) {
    req& r = reqs.emplace_back();
    // Room for rounding up to a page and for at least a page of guard bytes on both sides. With
    // offset 0 and len 512 the block is 12800 bytes; data starts at most 8191 bytes in, which
    // leaves 4097 behind it.
    r.block.assign(offset + len + 2 * 4096 + 4096, GUARD);
    uintptr_t b = (reinterpret_cast<uintptr_t>(r.block.data()) + 4095) & ~uintptr_t(4095);
    // The offset is counted from a page boundary, so a test can choose how the transfer straddles
    // pages.
    r.data = reinterpret_cast<uint8_t*>(b) + 4096 + offset;
    r.len = len;
    // Without a source the data keeps its GUARD fill.
    if (src != nullptr) memcpy(r.data, src, len);
    // The raw partition starts at the beginning of the unit, so blkno is the unit's own block
    // number.
    r.b.b_dev = dev_make(LD_BLOCK_MAJOR, ld_minor(static_cast<uint32_t>(ldunit), LD_RAW_PART));
    r.b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u) | (async ? static_cast<uint32_t>(B_ASYNC) : 0u);
    r.b.b_blkno = blkno;
    r.b.b_bcount = static_cast<int32_t>(len);
    r.b.b_data = reinterpret_cast<char*>(r.data);
    ldstrategy(&r.b);
    return r;
}

int iop_fixture::free_wrappers() const {
    int n = 0;
    // The limit ends the walk if the list has been linked into a loop; it is well above the 256
    // wrappers the driver allows itself.
    for (iop_msg* m = sc->sc_im_freelist; m != nullptr && n < 1000; m = m->im_next) ++n;
    return n;
}

iop_initiator* iop_fixture::test_initiator(uint32_t flags) {
    auto ii = std::make_unique<iop_initiator>();
    ii->ii_flags = flags;
    // The callback has no captures, as it must convert to a plain function pointer. The fixture
    // therefore travels in the device pointer, which the callback casts back and nothing here uses
    // as a device.
    ii->ii_dv = reinterpret_cast<device*>(this);
    ii->ii_intr = [](device* dv, iop_msg* im, void*) {
        auto* f = reinterpret_cast<iop_fixture*>(dv);
        ++f->callbacks;
        f->last_cb_msg = im;
    };
    ii->ii_tid = 0;
    iop_initiator_register(sc, ii.get());
    // Moving the unique_ptr does not move the initiator, so the address registered with the driver
    // stays valid until TearDown() clears the list.
    initiators.push_back(std::move(ii));
    return initiators.back().get();
}

}  // namespace ioptest
