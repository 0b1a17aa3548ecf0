// A scripted 8042 keyboard controller at ports 0x60/0x64 with a PC keyboard in slot 0 and an
// optional auxiliary device in slot 1, for the keyboard controller and keyboard tests; also
// the wrapped delay (busy waits are counted, not spent) and the configuration rows under a
// fake "isa0" that let pckbc0, pckbd and wskbd attach.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>

#include "core/subr_autoconf.h"
#include "dev/pckbc/pckbcvar.h"

namespace kbctest {

struct kbc_model {
    // What the controller has for the processor: bytes and whether the auxiliary device sent them.
    std::deque<std::pair<uint8_t, bool>> out;
    uint8_t cmdbyte = 0x04;
    int pending = 0;                       // controller command waiting for its data byte
    bool has_aux = true;
    bool selftest_ok = true;
    bool ibf_stuck = false;                // the controller never takes a byte

    // The keyboard.
    std::vector<uint8_t> kbd_rx;           // every byte the keyboard received
    std::vector<uint8_t> aux_rx;
    std::vector<uint8_t> ctl_cmds;         // controller commands written to 0x64
    int resends = 0;                       // answer 0xfe to that many next bytes
    bool kbd_silent = false;               // the keyboard answers nothing
    int reset_answer = 0xaa;
    int junk_answer = -1;                  // >= 0: the keyboard answers this to every byte
    bool kbd_arg_due = false;              // 0xf0 or 0xed waits for its argument
    bool queue_answers = false;            // answers are held in `held` until released
    std::vector<uint8_t> held;

    void attach();
    // The keyboard sends bytes (scan codes).
    void key(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) out.push_back({b, false});
    }
    void push(uint8_t b, bool aux = false) { out.push_back({b, aux}); }
    void release_held() {
        for (uint8_t b : held) push(b);
        held.clear();
    }

private:
    uint32_t in(uint16_t port);
    void write(uint16_t port, uint8_t v);
    void kbd_receive(uint8_t b);
    void answer(uint8_t b) {
        if (queue_answers) held.push_back(b);
        else push(b);
    }
};

// Microseconds of delay() since the last reset.
uint64_t delayed_usec();
void delay_reset();

// The configuration rows: 0 isa0 (found), 1 pckbc0 at isa0, 2 pckbd* at pckbc0, 3 wskbd* at pckbd*.
constexpr int ROW_ISA = 0, ROW_PCKBC = 1, ROW_PCKBD = 2, ROW_WSKBD = 3;

// Forgets everything attached: units of the drivers, the console records.
void autoconf_reset();

}  // namespace kbctest
