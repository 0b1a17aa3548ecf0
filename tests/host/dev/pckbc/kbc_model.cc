// The scripted controller and keyboard of kbc_model.h.
#include "tests/host/dev/pckbc/kbc_model.h"

#include "bus/isa/isavar.h"
#include "core/lib/libkern.h"
#include "vm/uvm_km.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/wscons/wskbdvar.h"

namespace {
// Bytes the driver writes arrive in write(), which takes a controller command, completes one that
// waits for its data byte, or passes the byte to kbd_receive(). Answers queue in out, and in()
// gives them back one at a time; no interrupt is raised here, so a test calls the handler itself.
// The rest supplies kernel symbols and configuration rows for the drivers. Driver records are
// globals that outlive a test, which is why autoconf_reset() has to clear them between tests.
uint64_t delay_total = 0;
}  // namespace

// The linker's wrap option sends calls of delay(unsigned) to this symbol. The name holds the
// mangled form already, so C linkage must keep it from being mangled again.
extern "C" void __wrap__Z5delayj(uint32_t usec) { delay_total += usec; }

extern "C" {
uint32_t boot_flags;
}
// The controller maps only I/O ports: the memory-space side of bus space is never reached.
uint32_t isa_hole_va = 0xc00a0000;
vaddr_t uvm_km_valloc(vm_map*, vsize_t) { return 0; }
void i386_memio_pte_cache(vaddr_t, bool) {}

namespace {
cfdriver isa_cd_fake = {nullptr, "isa", DV_DULL, 0};
// Parent lists hold row indices of config_table and end with -1.
constexpr int16_t none[] = {-1};
constexpr int16_t at_isa[] = {kbctest::ROW_ISA, -1};
constexpr int16_t at_pckbc[] = {kbctest::ROW_PCKBC, -1};
constexpr int16_t at_pckbd[] = {kbctest::ROW_PCKBD, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int any_isa_locs[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr const char* const isa_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
constexpr const char* const slot_locnames[] = {"slot", nullptr};
constexpr int wskbd_locs[] = {-1, 1};
constexpr const char* const wskbd_locnames[] = {"console", "mux", nullptr};
}  // namespace

// The order must match the ROW_ constants, since the parent lists index this table by them. The
// null row ends it.
cfdata config_table[] = {
    {&isa_ca, &isa_cd_fake, 0, FSTATE_FOUND, any_loc, 0, none, isa_locnames},
    {&pckbc_isa_ca, &pckbc_cd, 0, FSTATE_NOTFOUND, any_isa_locs, 0, at_isa, isa_locnames},
    {&pckbd_ca, &pckbd_cd, 0, FSTATE_STAR, any_loc, 0, at_pckbc, slot_locnames},
    {&wskbd_ca, &wskbd_cd, 0, FSTATE_STAR, wskbd_locs, 0, at_pckbd, wskbd_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace kbctest {

uint64_t delayed_usec() { return delay_total; }
void delay_reset() { delay_total = 0; }

void autoconf_reset() {
    for (cfdriver* cd : {&pckbc_cd, &pckbd_cd, &wskbd_cd}) {
        for (int i = 0; i < cd->cd_ndevs; ++i) cd->cd_devs[i] = nullptr;
    }
    // This row stands for one unit, not a starred one, so it must be marked not found again before
    // it can attach anew.
    config_table[ROW_PCKBC].cf_fstate = FSTATE_NOTFOUND;
    memset(&pckbc_consdata, 0, sizeof pckbc_consdata);
    pckbc_console = pckbc_console_attached = 0;
    memset(&pckbd_consdata, 0, sizeof pckbd_consdata);
    memset(&wskbd_console_data, 0, sizeof wskbd_console_data);
    wskbd_console_device = nullptr;
    wskbd_console_initted = 0;
}

void kbc_model::attach() {
    hosted::ports_attach(0x60, 0x60, {[this](uint16_t p, int) { return in(p); },
                                      [this](uint16_t p, uint32_t v, int) { write(p, static_cast<uint8_t>(v)); }});
    hosted::ports_attach(0x64, 0x64, {[this](uint16_t p, int) { return in(p); },
                                      [this](uint16_t p, uint32_t v, int) { write(p, static_cast<uint8_t>(v)); }});
}

uint32_t kbc_model::in(uint16_t port) {
    if (port == 0x64) {
        uint32_t st = ibf_stuck ? KBS_IBF : 0;
        // The auxiliary flag describes the front byte only, and reading the status does not
        // consume it.
        if (!out.empty()) st |= KBS_DIB | (out.front().second ? KBS_AUXDATA : 0);
        return st;
    }
    if (out.empty()) return 0;
    uint8_t b = out.front().first;
    out.pop_front();
    return b;
}

void kbc_model::write(uint16_t port, uint8_t v) {
    // Dropped before anything is recorded, so the byte lists show that nothing got through.
    if (ibf_stuck) return;
    if (port == 0x64) {
        ctl_cmds.push_back(v);
        switch (v) {
        case K_RDCMDBYTE: push(cmdbyte); break;
        case K_LDCMDBYTE: case KBC_AUXECHO: case KBC_AUXWRITE: pending = v; break;
        case KBC_SELFTEST: push(selftest_ok ? 0x55 : 0xfc); break;
        default: break;
        }
        return;
    }
    int cmd = pending;
    // Cleared before the dispatch, so a command takes exactly one data byte and the next one goes
    // to the keyboard.
    pending = 0;
    switch (cmd) {
    case K_LDCMDBYTE: cmdbyte = v; return;
    // Without an auxiliary device the echo stays unanswered.
    case KBC_AUXECHO: if (has_aux) push(v, true); return;
    case KBC_AUXWRITE:
        aux_rx.push_back(v);
        if (has_aux) push(0xfa, true);
        return;
    default: kbd_receive(v); return;
    }
}

void kbc_model::kbd_receive(uint8_t b) {
    kbd_rx.push_back(b);
    // Comes before the silent and junk cases, and after the byte is recorded: with resends at 2, a
    // one-byte command leaves three bytes in kbd_rx.
    if (resends > 0) {
        --resends;
        answer(KBR_RESEND);
        return;
    }
    if (kbd_silent) return;
    if (junk_answer >= 0) {
        answer(static_cast<uint8_t>(junk_answer));
        return;
    }
    // The argument is acknowledged without being looked at, so a value equal to a command code
    // does not act as one.
    if (kbd_arg_due) {
        kbd_arg_due = false;
        answer(KBR_ACK);
        return;
    }
    answer(KBR_ACK);
    // The acknowledgement is queued first, so a reset reads as 0xfa, then reset_answer.
    if (b == KBC_RESET) answer(static_cast<uint8_t>(reset_answer));
    if (b == KBC_SETTABLE || b == KBC_MODEIND) kbd_arg_due = true;
}

}  // namespace kbctest
