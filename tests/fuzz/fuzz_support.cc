// The fuzz targets' shared checks and register answers (fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <string_view>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/console/cons.h"

extern consdev hosted_consdev;

// The checks of debug_assert are on, as in every hosted test program.
extern "C" const int kernel_debug_checks = 1;

namespace fuzz {

void init_machine() {
    // The port-write log grows with every tick and every register write of every input.
    hosted::port_writes_clear();
    static bool done = false;
    if (done) return;
    done = true;
    cn_tab = &hosted_consdev;
    cold = 0;
    intr_calculatemasks();
    cpl = 0;
}

port_answers::port_answers(FuzzedDataProvider& in) {
    hosted::port_read_filter = [&in](uint16_t, int, uint32_t v) -> uint32_t {
        uint8_t mode = in.ConsumeIntegral<uint8_t>();
        if (mode < 176) return v;
        if (mode < 232) return in.ConsumeIntegral<uint32_t>();
        return v ^ in.ConsumeIntegral<uint32_t>();
    };
}

port_answers::~port_answers() { hosted::port_read_filter = nullptr; }

void free_devices() {
    std::vector<cfdriver*> drivers;
    while (device* d = device_list.first) {
        device_list.remove(d);
        cfdriver* cd = d->dev_cfdata != nullptr ? d->dev_cfdata->cf_driver : nullptr;
        if (cd != nullptr && d->dev_unit >= 0 && d->dev_unit < cd->cd_ndevs && cd->cd_devs[d->dev_unit] == d) {
            cd->cd_devs[d->dev_unit] = nullptr;
            drivers.push_back(cd);
        }
        free(d, M_DEVBUF);
    }
    // A driver array with no unit left goes too, as detach lets it go.
    for (cfdriver* cd : drivers) {
        bool any = false;
        for (int i = 0; i < cd->cd_ndevs; ++i) any |= cd->cd_devs[i] != nullptr;
        if (!any && cd->cd_devs != nullptr) {
            free(cd->cd_devs, M_DEVBUF);
            cd->cd_devs = nullptr;
            cd->cd_ndevs = 0;
        }
    }
}

void fault(const char* what, const std::string& detail) {
    fprintf(stderr, "==fuzz== FAULT in %s: %s\n", what, detail.c_str());
    const std::string& con = hosted::console_text();
    fprintf(stderr, "==fuzz== console (last 2000 bytes):\n%s\n",
            con.substr(con.size() > 2000 ? con.size() - 2000 : 0).c_str());
    abort();
}

bool guarded(const char* what, const std::function<void()>& fn, std::initializer_list<const char*> allowed) {
    size_t start = hosted::console_text().size();
    try {
        fn();
        return true;
    } catch (const hosted::panic_exit&) {
        std::string msg = hosted::panic_text_since(start);
        for (const char* a : allowed)
            if (msg.compare(0, strlen(a), a) == 0) return false;
        fault(what, "panic: " + msg);
    }
}

namespace {

// A chip model's own checks of what the driver asks of it (a packet released twice, a command
// out of order) hold for a driver fed the model's answers; with the input answering for the
// chip they judge the driver by a chip that is not there. The network chip models are the
// *_model.cc files and the board models of four fixture headers; the DMA tag's checks (maps,
// loads, memory) are the host's and stay.
bool is_chip_model(std::string_view f) {
    bool chip = f.ends_with("_model.cc") && !f.ends_with("dma_model.cc");
    for (const char* h : {"/eg_fixture.h", "/el_fixture.h", "/iy_fixture.h", "/lemac_fixture.h"}) chip |= f.ends_with(h);
    return chip;
}

void check_results(const char* what, const std::function<bool(const char*)>& passed_over) {
    static int seen = 0;
    const testing::TestResult& r = testing::UnitTest::GetInstance()->ad_hoc_test_result();
    int n = r.total_part_count();
    for (int i = seen; i < n; ++i) {
        const testing::TestPartResult& p = r.GetTestPartResult(i);
        const char* file = p.file_name() != nullptr ? p.file_name() : "";
        if (p.failed() && !passed_over(file)) {
            seen = n;
            fault(what, std::string(p.file_name() ? p.file_name() : "?") + ":" + std::to_string(p.line_number()) +
                            ": " + p.summary());
        }
    }
    seen = n;
}

}  // namespace

void check_fixture(const char* what, std::initializer_list<const char*> not_faults) {
    check_results(what, [not_faults](const char* file) {
        for (const char* name : not_faults)
            if (strstr(file, name) != nullptr) return true;
        return false;
    });
}

void check_chip_fixture(const char* what) {
    check_results(what, [](const char* file) { return is_chip_model(file); });
}

}  // namespace fuzz
