// USB under a hostile device: a Bulk-Only mass-storage stick on the memory host controller
// whose descriptors (device, configuration with its interfaces and endpoints, strings) are
// mangled by the input before it is plugged in, whose control answers may stall, and whose
// bulk transfers the input decides one by one: the stick's own answer, a stall, an I/O
// error, a timeout, a short transfer, or the stick's bytes with bits flipped (command status
// wrappers among them). Enumeration, umass, scsibus and sd attach over it; the input then
// reads through the wire and through sd, sends commands, lets timeouts fire, and pulls the
// stick or disables its port at any point. At the end the bus is detached and no transfer
// record or pipe may be left.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/usb/umass/umass_fixture.h"

#include "core/proc.h"
#include "dev/usb/usbvar.h"

using namespace usbtest;
using namespace umasstest;

namespace umasstest {
std::vector<int> done_errors;
}

extern "C" {
uint32_t boot_flags;
void __wrap__Z5delayj(uint32_t) {}
void __real__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs);
void __wrap__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs) { __real__Z11scsipi_doneP11scsipi_xfer(xs); }
}

cfdata config_table[10];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {

class umass_run final : public umass_test {
public:
    void TestBody() override {}
    void run(FuzzedDataProvider& in);

private:
    void mangle(FuzzedDataProvider& in, bytes& b, int max_edits);
    void hostile(FuzzedDataProvider& in);
    void op(FuzzedDataProvider& in);
    void bus_explore() {
        if (hc == nullptr) return;
        usb_bus* bus = &hc->sc->sc_bus;
        // As at attach: cold, so that the hub's waits are busy waits in this context.
        cold = 1;
        bus->needs_explore = 1;
        usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
        cold = 0;
    }

    std::unique_ptr<bbb_disk> disk;
    bool plugged = false;
    bytes wire_out;
    outcome wire;
};

// A few bytes of b overwritten, and maybe its end cut off.
void umass_run::mangle(FuzzedDataProvider& in, bytes& b, int max_edits) {
    for (int n = in.ConsumeIntegralInRange<int>(0, max_edits); n > 0 && !b.empty(); --n)
        b[in.ConsumeIntegralInRange<size_t>(0, b.size() - 1)] = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && !b.empty()) b.resize(in.ConsumeIntegralInRange<size_t>(0, b.size()));
}

// The stick's answers taken over by the input.
void umass_run::hostile(FuzzedDataProvider& in) {
    model& m = *disk->m;
    mangle(in, m.ddesc, 3);
    for (auto& c : m.configs) mangle(in, c, 4);
    if (in.ConsumeBool()) m.strings[in.ConsumeIntegralInRange<int>(0, 3)] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 12));
    if (in.ConsumeBool()) disk->maxlun = in.ConsumeIntegral<uint8_t>();
    disk->sense_len = in.ConsumeIntegralInRange<uint32_t>(0, 32);
    for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        fault f;
        f.stall_data = in.ConsumeBool();
        f.stall_status = in.ConsumeIntegralInRange<int>(0, 3);
        f.short_by = in.ConsumeIntegralInRange<uint32_t>(0, 600);
        if (in.ConsumeBool()) f.sig = in.ConsumeIntegral<uint32_t>();
        if (in.ConsumeBool()) f.residue = in.ConsumeIntegral<uint32_t>();
        f.tag_delta = in.ConsumeIntegralInRange<int>(-1, 1);
        if (in.ConsumeBool()) f.status = in.ConsumeIntegral<uint8_t>();
        disk->faults.push_back(f);
    }
    auto control = m.hook;
    m.hook = [&in, control](model& md, const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            st = USBD_STALLED;
            return true;
        case 1:
            st = USBD_IOERROR;
            return true;
        default:
            return control(md, req, data, actlen, st);
        }
    };
    auto bulk = m.data_hook;
    m.data_hook = [&in, bulk](model& md, uint8_t ep, uint8_t* data, uint32_t len, uint32_t& actlen, usbd_status& st) {
        int pick = in.ConsumeIntegralInRange<int>(0, 15);
        if (getenv("MIRAST_FUZZ_TRACE") != nullptr) fprintf(stderr, "bulk ep %#x len %u: answer %d\n", ep, len, pick);
        switch (pick) {
        case 0:
            st = USBD_STALLED;
            actlen = 0;
            return true;
        case 1:
            st = USBD_IOERROR;
            actlen = 0;
            return true;
        case 2:                            // never answered: the transfer's timeout ends it
            return false;
        case 3: {                          // the stick's answer, cut short
            bool r = bulk(md, ep, data, len, actlen, st);
            if (r && actlen > 0) actlen = in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1);
            return r;
        }
        case 4: {                          // the stick's answer with bits flipped
            bool r = bulk(md, ep, data, len, actlen, st);
            if (r && ue_is_in(ep) && actlen > 0)
                for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
                    data[in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1)] ^= in.ConsumeIntegral<uint8_t>();
            return r;
        }
        default:
            return bulk(md, ep, data, len, actlen, st);
        }
    };
}

void umass_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1: {                              // straight through the wire
        if (umass() == nullptr || umass()->sc_methods == nullptr) break;
        uint32_t lba = in.ConsumeIntegralInRange<uint32_t>(0, BLOCKS + 4);
        uint16_t blocks = in.ConsumeIntegralInRange<uint16_t>(0, 8);
        uint32_t len = in.ConsumeBool() ? blocks * 512u : in.ConsumeIntegralInRange<uint32_t>(1, 5000);
        uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                           0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
        // The buffer and the outcome live as long as the run: a command the stick does not
        // answer at once ends later, by its timeouts, and every command ends exactly once.
        wire_out.assign(len, 0xee);
        wire = {};
        umass()->sc_methods->transfer(umass(), 0, cdb, 10, wire_out.data(), int(len), DIR_IN, 1000, record, &wire);
        for (int t = 0; wire.calls == 0 && t < 120 * hz; ++t) hosted::clock_tick(1);
        if (wire.calls != 1) fuzz::fault("usb", "a wire command ended " + std::to_string(wire.calls) + " times");
        break;
    }
    case 2: {                              // a command through sd's unit
        if (sd() == nullptr || sd()->periph == nullptr) break;
        static const uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x1a, 0x25, 0x28};
        bytes cdb(in.ConsumeBool() ? 6 : 10, 0);
        cdb[0] = opcodes[in.ConsumeIntegralInRange<size_t>(0, std::size(opcodes) - 1)];
        for (size_t i = 1; i < cdb.size(); ++i) cdb[i] = in.ConsumeIntegral<uint8_t>();
        bytes data(in.ConsumeIntegralInRange<size_t>(0, 1024), 0);
        (void)command(cdb, data.data(), int(data.size()), (data.empty() ? 0 : XFER_DATA_IN) | (in.ConsumeBool() ? XFER_POLL : 0));
        break;
    }
    case 3:                                // time passes: timeouts fire
        for (int n = in.ConsumeIntegralInRange<int>(1, 50); n > 0; --n) hosted::clock_tick(1);
        break;
    case 4:                                // the stick pulled out
        if (plugged) {
            cfg.root.unplug(1);
            plugged = false;
            bus_explore();
        }
        break;
    case 5:                                // its port disabled by an error
        if (plugged) {
            cfg.root.port_error(1);
            bus_explore();
        }
        break;
    case 6:
        if (hc != nullptr) hc->feed();
        break;
    case 7:
        bus_explore();
        break;
    }
}

void umass_run::run(FuzzedDataProvider& in) {
    buffers_once = true;
    SetUp();
    fuzz::check_fixture("umass setup");
    disk = std::make_unique<bbb_disk>();
    hostile(in);
    plugged = true;
    // Everything runs in a process, which sleeps where the kernel sleeps; while it sleeps,
    // the clock ticks, so that the transfers' and commands' timeouts end their waits.
    bool finished = false;
    proc* p = hosted::proc_make(40);
    hosted::proc_spawn(p, [&] {
        bool alive = fuzz::guarded("usb attach", [&] { attach(*disk); });
        if (alive && hc != nullptr)
            for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
                if (!fuzz::guarded("usb", [&] { op(in); })) break;
        // The rest runs on the stick's own answers.
        fuzz::guarded("usb detach", [&] {
            if (plugged) cfg.root.unplug(1);
            TearDown();
        });
        finished = true;
    });
    int ticks_run = 0;
    for (int tick = 0; !finished; ++tick) {
        hosted::sched_run();
        ticks_run = tick;
        if (finished) break;
        // Each transfer may wait out its whole timeout (the command's time and more) and sd
        // retries a command several times: minutes of the machine's time are a long but bounded
        // recovery. An hour is not.
        if (tick == 360000) {
            std::string what = std::string("a wait that no timeout ends: ") + (p->p_wmesg != nullptr ? p->p_wmesg : "?");
            if (umass() != nullptr) {
                what += "; umass state " + std::to_string(umass()->transfer_state);
                for (usb_pipe* pipe : umass()->sc_pipe)
                    if (pipe != nullptr)
                        what += ", pipe " + std::to_string(pipe->endpoint->edesc->bEndpointAddress) + " running " +
                                std::to_string(pipe->running) + (pipe->queue.first != nullptr ? " head state " + std::to_string(pipe->queue.first->state) + " status " + std::to_string(pipe->queue.first->status) + " waiting " + std::to_string(std::count(hc->waiting.begin(), hc->waiting.end(), pipe->queue.first)) + " callout " + std::to_string(callout_pending(&pipe->queue.first->timeout_handle)) + " timeout " + std::to_string(pipe->queue.first->timeout) : std::string());
            }
            fuzz::fault("usb", what);
        }
        hosted::clock_tick(1);
    }
    if (getenv("MIRAST_FUZZ_TRACE") != nullptr) fprintf(stderr, "ticks %d\n", ticks_run);
    hosted::console_clear();
    fuzz::check_fixture("usb");
    if (device_list.first != nullptr) fuzz::fault("usb", std::string("a device left after detach: ") + device_list.first->dev_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    FuzzedDataProvider in(data, size);
    auto r = std::make_unique<umass_run>();
    r->run(in);
    return 0;
}
