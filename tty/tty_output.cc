// The "termios" discipline's output: output processing of single characters, starting the
// driver, water marks, the kernel printer's entry points and the status line.
//
// Rules:
// - Queue and column changes run at the terminal level; ttyoutput expects its caller to hold
//   it where the character must stay in order with others.
#include "arch/i386/intr.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "tty/tty.h"
#include "arch/i386/pmap.h"
#include "vm/uvm_map.h"

// Turns characters into queued terminal output, starts the driver and sets the queue's water marks
// from the line speed. ttyoutput applies the c_oflag rules, appends to output_queue and tracks
// output_column, which tab expansion and the dropping of returns read back. It gives -1 when the
// character is dealt with, or a character when the queue would not take it. ttyinfo writes a
// status line about the one foreground process that status_pick_process prefers.
uint64_t tty_chars_out;

// Classes: 0 ordinary, 1 control, 2 backspace, 3 newline, 4 tab, 5 vertical motion,
// 6 return; 0x40 marks letters, digits, '_' and the bytes from 128 on.
constinit const uint8_t char_type[256] = {
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x03, 0x01, 0x05, 0x06, 0x01, 0x01,   // 0-15
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,   // 16-31
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // 32-47
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // 48-63
    0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 64-79
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x40,   // 80-95
    0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 96-111
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01,   // 112-127
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 128-143
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 144-159
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 160-175
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 176-191
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 192-207
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 208-223
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 224-239
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,   // 240-255
};
static_assert(sizeof(char_type) == 256);

// An entry's position is the index of its control character, so the order is fixed. MIN and TIME
// are numbers, not characters: 1 and 0 let a noncanonical read return once one byte is there, with
// no timer.
constinit const uint8_t ttydefchars[NCCS] = {
    4, VDISABLE, VDISABLE, 127, 23, 21, 18, VDISABLE,      // EOF EOL EOL2 ERASE WERASE KILL REPRINT -
    3, 28, 26, 25, 17, 19, 22, 15,                         // INTR QUIT SUSP DSUSP START STOP LNEXT DISCARD
    1, 0, 20, VDISABLE,                                    // MIN TIME STATUS -
};

// At the terminal level.
int ttyoutput(int c, tty* tp) {
    spl_assert(IPL_TTY);
    const uint32_t oflag = tp->tty_modes.c_oflag;
    const bool flushing = tp->tty_modes.c_lflag & FLUSHO;
    clist* out = &tp->output_queue;
    if (!(oflag & OPOST)) {
        ++tty_chars_out;
        ++tp->output_char_count;
        if (!flushing && putc(c & 0xff, out) != 0) return c;
        return -1;
    }
    c &= 0xff;
    if (c == '\t' && (oflag & OXTABS) && !(tp->tty_modes.c_lflag & EXTPROC)) {
        // Spaces up to the next multiple of 8: at column 5, n is 3. If the queue takes only 2, the
        // column becomes 7 and the tab is handed back, so trying it again adds just the missing
        // space.
        int n = 8 - (tp->output_column & 7), notout = 0;
        if (!flushing) {
            spl_guard s(IPL_TTY);
            notout = b_to_q(reinterpret_cast<const uint8_t*>("        "), n, out);
            n -= notout;
            tty_chars_out += static_cast<uint32_t>(n);
            tp->output_char_count += n;
        }
        tp->output_column = static_cast<int16_t>(tp->output_column + n);
        return notout ? '\t' : -1;
    }
    if (c == 4 && (oflag & ODROPEOT)) return -1;
    if (c == '\n' && (oflag & ONLCR)) {
        ++tty_chars_out;
        ++tp->output_char_count;
        if (!flushing && putc('\r', out) != 0) return c;
    } else if (c == '\r' && (oflag & OCRNL)) {
        // A return turned into a newline here has passed the ONLCR branch, so no '\r' is queued
        // ahead of it.
        c = '\n';
    } else if (c == '\r' && (oflag & ONOCR) && tp->output_column == 0) {
        return -1;
    }
    ++tty_chars_out;
    ++tp->output_char_count;
    if (!flushing && putc(c, out) != 0) return c;

    int16_t& col = tp->output_column;
    // The mask drops the 0x40 bit, so a letter counts as ordinary. Control and vertical motion
    // characters leave the column alone.
    switch (char_type[c] & CC_CLASS_MASK) {
    case CC_ORDINARY: ++col; break;
    case CC_BACKSPACE: if (col > 0) --col; break;
    case CC_NEWLINE: if (oflag & (ONLCR | ONLRET)) col = 0; break;
    case CC_RETURN: col = 0; break;
    // Reached when tabs are not expanded: column 5 gives (5 | 7) + 1 = 8, and column 8 gives 16.
    case CC_TAB: col = static_cast<int16_t>((col | 7) + 1); break;
    default: break;
    }
    return -1;
}

int ttystart(tty* tp) {
    if (tp->start_output != nullptr) tp->start_output(tp);
    return 0;
}

// A callout: the driver's delay is over.
void tty_restart_output(void* arg) {
    auto* tp = static_cast<tty*>(arg);
    // Held to the end of the function, so the flag change and the start happen at the terminal
    // level as one step.
    spl_guard s(IPL_TTY);
    tp->tty_state &= ~TTY_OUTPUT_DELAYED;
    (void)ttystart(tp);
}

// At speed 9600 the low mark is 480 cut to 256, and the high mark is 256 + 960 = 1216 rounded up
// to 1248, a multiple of 52.
void tty_set_water_marks(tty* tp) {
    int32_t speed = tp->tty_modes.c_ospeed;
    int32_t low = speed / 20;
    if (low < 32) low = 32;
    if (low > 256) low = 256;
    // A negative speed makes the sum huge when seen without sign: the largest mark.
    uint32_t x = static_cast<uint32_t>(low + speed / 10);
    if (x < 104) x = 104;
    if (x > 2080) x = 2080;
    tp->low_water = static_cast<int16_t>(low);
    // 2080 is itself 40 * 52, so rounding up cannot pass the upper limit.
    tp->high_water = static_cast<int16_t>((x + 51) / 52 * 52);
}

namespace {
bool proc_runs(const proc* p) { return p->p_stat == SIDL || p->p_stat == SRUN || p->p_stat == SONPROC; }
bool proc_gone(const proc* p) { return p->p_stat == SZOMB || p->p_stat == SDEAD; }
}  // namespace

// Nonzero means p2 is the better choice. A process that runs beats one that does not, and a
// sleeping one beats one that is gone. Two that run compare p_estcpu, higher first; two sleepers
// compare p_slptime, shorter first, then the one without P_SINTR wins. Remaining ties go to the
// higher pid.
int status_pick_process(proc* p1, proc* p2) {
    if (p1 == nullptr) return 1;
    bool r1 = proc_runs(p1), r2 = proc_runs(p2);
    if (r1 && !r2) return 0;
    if (r2 && !r1) return 1;
    if (r1 && r2) {
        if (p2->p_estcpu != p1->p_estcpu) return p2->p_estcpu > p1->p_estcpu;
        return p2->p_pid > p1->p_pid;
    }
    bool z1 = proc_gone(p1), z2 = proc_gone(p2);
    if (z1 && !z2) return 1;
    if (z2 && !z1) return 0;
    if (z1 && z2) return p2->p_pid > p1->p_pid;
    if (p2->p_slptime > p1->p_slptime) return 0;
    if (p1->p_slptime > p2->p_slptime) return 1;
    bool i1 = p1->p_flag & P_SINTR, i2 = p2->p_flag & P_SINTR;
    if (i1 && !i2) return 1;
    if (i2 && !i1) return 0;
    return p2->p_pid > p1->p_pid;
}

namespace {
void round_hundredths(timeval& t) {
    t.tv_usec += 5000;
    if (t.tv_usec >= 1000000) {
        t.tv_sec += 1;
        t.tv_usec -= 1000000;
    }
}
}  // namespace

void ttyinfo(tty* tp) {
    if (ttycheckoutq(tp, 0) == 0) return;
    // The average is fixed point with 2048 for 1.0, and 1024 rounds to the nearest hundredth: 3072
    // gives 308224, printed as 1.50.
    uint32_t v = uint32_t(load_average.ldavg[0]) * 100 + 1024;
    tty_printf(tp, "load: %d.%02d ", static_cast<int>(v / 204800), static_cast<int>((v / 2048) % 100));
    pgrp* g = tp->foreground_group;
    if (tp->tty_session == nullptr) {
        tty_printf(tp, "not a controlling terminal\n");
    } else if (g == nullptr) {
        tty_printf(tp, "no foreground process group\n");
    } else if (g->pg_members.empty()) {
        tty_printf(tp, "empty foreground process group\n");
    } else {
        proc* pick = nullptr;
        // The first member is taken because pick is still null, so pick is set once the loop ends.
        for (proc* p = g->pg_members.first; p != nullptr; p = pgrp_member_list::next(p))
            if (status_pick_process(pick, p)) pick = p;
        const char* state = pick->p_stat == SONPROC ? "running"
                            : pick->p_stat == SRUN  ? "runnable"
                            : pick->p_wmesg != nullptr ? pick->p_wmesg : "iowait";
        tty_printf(tp, " cmd: %s %d [%s] ", pick->p_comm, pick->p_pid, state);
        timeval ut, st;
        proc_cpu_times(pick, &ut, &st, nullptr);
        round_hundredths(ut);
        round_hundredths(st);
        tty_printf(tp, "%ld.%02ldu ", static_cast<long>(ut.tv_sec), static_cast<long>(ut.tv_usec / 10000));
        tty_printf(tp, "%ld.%02lds ", static_cast<long>(st.tv_sec), static_cast<long>(st.tv_usec / 10000));
        // Here 2048 stands for the whole processor: a p_pctcpu of 1024 prints 50%.
        tty_printf(tp, "%d%% ", static_cast<int>((pick->p_pctcpu * 10000 + 1024) / 204800));
        int rss = 0;
        // A process still being created, one that is gone or one without a vmspace reports 0k, and
        // its map is not followed.
        if (!(pick->p_stat == SIDL || proc_gone(pick)) && pick->p_vmspace != nullptr) {
            pmap* pm = vm_map_pmap(&pick->p_vmspace->map);
            rss = pm != nullptr ? pm->pm_resident : 0;
        }
        tty_printf(tp, "%dk\n", rss * 4);
    }
    tp->echo_count = 0;
}
