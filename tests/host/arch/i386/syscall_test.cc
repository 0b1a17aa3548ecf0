// The system-call handler: numbers (direct, indirect, modulo the table), argument copy-in,
// the result conventions in eax, edx and the carry flag, restarts for both entries, and the
// first return of a new process.
#include "tests/host/core/proc_fixture.h"

#include "arch/i386/syscall.h"
#include "arch/i386/trap.h"
#include "core/emul.h"
#include "core/lib/libkern.h"
#include "core/sysent.h"
#include "vm/uvm_page.h"

namespace {
constexpr uint32_t USP = 0x11000;          // the user stack pointer at the call
int userret_calls;
int restarts_left;
uint32_t seen_args[8];
int calls;

// Copies a full 32 bytes, so its table row must declare eight argument words. The first two come
// back as the two result words, which lets a test check eax and edx as well as seen_args.
int echo_args(proc*, const void* a, int32_t* rv) {
    ++calls;
    memcpy(seen_args, a, sizeof seen_args);
    rv[0] = static_cast<int32_t>(seen_args[0]);
    rv[1] = static_cast<int32_t>(seen_args[1]);
    return 0;
}
// With restarts_left at 1 the first call asks for a restart and a later one would succeed with
// 0x77.
int restart_once(proc*, const void*, int32_t* rv) {
    ++calls;
    if (restarts_left-- > 0) return ERESTART;
    rv[0] = 0x77;
    return 0;
}
// Writes through md_regs, so the dispatcher must have pointed it at the current frame before
// calling the handler.
int just_return(proc*, const void*, int32_t*) {
    curproc->p_md.md_regs->tf_eax = 0x4242;
    return EJUSTRETURN;
}
int fails(proc*, const void*, int32_t*) { return EBADF; }

// A private copy of the native table, filled in SetUp, so that rows 300 to 303 can be replaced
// without touching sysent_native.
sysent test_table[SYS_MAXSYSCALL];
emul test_emul;
}  // namespace

// Defined outside the anonymous namespace so that the system-call code links to this counter as
// its return-to-user step.
void trap_userret(proc*) { ++userret_calls; }

class syscall_entry : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        for (int i = 0; i < SYS_MAXSYSCALL; ++i) test_table[i] = sysent_native.ent[i];
        test_table[300] = {8, 32, 0, echo_args};
        test_table[301] = {0, 0, 0, restart_once};
        test_table[302] = {0, 0, 0, just_return};
        test_table[303] = {0, 0, 0, fails};
        test_emul = {};
        test_emul.e_sysent = test_table;
        p = hosted::proc_make(90);
        p->p_emul = &test_emul;
        syscall_set_handler(p);
        curproc = p;
        hosted::user_memory_reset(0x10000, 0x2000);
        userret_calls = calls = 0;
    }
    // Stores words from USP + 4 upwards, leaving the word at USP for the return address that a
    // user stub's call would have pushed.
    void user_words(std::initializer_list<uint32_t> words) {
        uint32_t a = USP + 4;
        for (uint32_t w : words) {
            memcpy(hosted::user_memory_ptr(a, 4), &w, 4);
            a += 4;
        }
    }
    // Carry starts set and edx starts at 0xeeee, so a success must visibly clear the flag and an
    // error must visibly leave edx alone. The default err of 2 is the length of the entry
    // instruction.
    trap_frame call(uint32_t eax, uint32_t err = 2) {
        trap_frame f{};
        f.tf_eax = eax;
        f.tf_edx = 0xeeee;
        f.tf_esp = USP;
        f.tf_eip = 0x5000;
        f.tf_err = err;
        f.tf_cs = 0x17;
        f.tf_eflags = 0x202 | PSL_C;
        syscall_dispatch(&f);
        return f;
    }
    proc* p = nullptr;
};

TEST_F(syscall_entry, numbers_direct_indirect_and_modulo) {
    user_words({20});
    // The number is 20 + 512 = 532, which the table size of 512 reduces to 20 again.
    trap_frame f = call(SYS_getpid + 512);
    EXPECT_EQ(f.tf_eax, 90u);
    EXPECT_EQ(f.tf_edx, 0u) << "the second result word is 0 unless set";
    EXPECT_EQ(f.tf_eflags & PSL_C, 0u);
    f = call(SYSCALL_INDIRECT);               // the number 20 is the first argument word
    EXPECT_EQ(f.tf_eax, 90u);
    // Indirect forms shift the arguments: 0 by one word, 198 by two.
    user_words({300, 11, 12, 13, 14, 15, 16, 17, 18});
    f = call(SYSCALL_INDIRECT);
    EXPECT_EQ(seen_args[0], 11u);
    EXPECT_EQ(seen_args[7], 18u);
    // The number fills two words here, low word 300 and high word 0, so the arguments begin at 21.
    user_words({300, 0, 21, 22, 23, 24, 25, 26, 27, 28});
    f = call(SYSCALL_INDIRECT64);
    EXPECT_EQ(f.tf_eax, 21u);
    EXPECT_EQ(f.tf_edx, 22u);
    EXPECT_EQ(userret_calls, 4);
    EXPECT_GT(uvmexp.syscalls, 0);
}

TEST_F(syscall_entry, errors_set_carry_and_leave_edx) {
    trap_frame f = call(303);
    EXPECT_EQ(f.tf_eax, uint32_t(EBADF));
    EXPECT_EQ(f.tf_eflags & PSL_C, PSL_C);
    EXPECT_EQ(f.tf_edx, 0xeeeeu);
    // Unassigned: nosys, SIGSYS. An unreadable indirect number is 511, which has no call.
    f = call(400);
    EXPECT_EQ(f.tf_eax, uint32_t(ENOSYS));
    hosted::user_memory_fault(USP + 4, USP + 8);
    f = call(SYSCALL_INDIRECT);
    EXPECT_EQ(f.tf_eax, uint32_t(ENOSYS));
    EXPECT_EQ(signals, (std::vector<signal_record>{{90, SIGSYS}, {90, SIGSYS}}));
    // Arguments that cannot be copied fail before the handler runs.
    hosted::user_memory_reset(0x10000, 0x10);
    // User memory now ends at 0x10010, while the arguments would start at 0x11004.
    f = call(300);
    EXPECT_EQ(f.tf_eax, uint32_t(EFAULT));
    EXPECT_EQ(f.tf_eflags & PSL_C, PSL_C);
    EXPECT_EQ(calls, 0);
}

TEST_F(syscall_entry, restart_backs_up_by_the_entry_length) {
    // On the i386 "int $0x80" takes 2 bytes and the far call 7, so eip must go back to 0x4ffe or
    // 0x4ff9 for the instruction to execute again.
    for (uint32_t len : {2u, 7u}) {
        restarts_left = 1;
        trap_frame f = call(301, len);
        EXPECT_EQ(f.tf_eip, 0x5000 - len);
        EXPECT_EQ(f.tf_eax, 301u) << "registers untouched";
        EXPECT_EQ(f.tf_eflags & PSL_C, PSL_C);
    }
    trap_frame f = call(302);
    EXPECT_EQ(f.tf_eax, 0x4242u) << "the frame as the handler left it";
    EXPECT_EQ(f.tf_eflags & PSL_C, PSL_C);
}

TEST_F(syscall_entry, child_returns_zero_with_carry_clear) {
    trap_frame f{};
    f.tf_eax = 1234;
    f.tf_edx = 0x99;
    // Bit 0 is the carry flag: 0x203 must become 0x202, with the other flags kept.
    f.tf_eflags = 0x203;
    p->p_md.md_regs = &f;
    child_return(p);
    EXPECT_EQ(f.tf_eax, 0u);
    EXPECT_EQ(f.tf_edx, 0x99u);
    EXPECT_EQ(f.tf_eflags, 0x202u);
    EXPECT_EQ(userret_calls, 1);
}
