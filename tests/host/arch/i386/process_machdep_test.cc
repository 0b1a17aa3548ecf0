// Register access for tracing: general registers with sigreturn's checks, the x87 tag
// rules, the FXSAVE / FNSAVE conversions, first-use state, and the FXSAVE trace requests.
#include "tests/host/support/hosted.h"
#include "tests/host/support/sched.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/sig_machdep.h"
#include "arch/i386/trap.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"

namespace {
int io_permission = 0;
}
int process_check_io_permission(proc*, proc*) { return io_permission; }

namespace {

constexpr uint32_t USER_BASE = 0x10000, USER_SIZE = 0x2000;

class regs : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::sched_reset();
        hosted::npx_reset();
        hosted::user_memory_reset(USER_BASE, USER_SIZE);
        io_permission = 0;
        p = hosted::proc_make(50);
        tracer = hosted::proc_make(51);
        tf = trap_frame{0x1f, 0x1f, 0x1f, 0x1f, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0x1234, 0x17, 0x202, 0x8000, 0x1f};
        p->p_md.md_regs = &tf;
        p->p_md.md_flags = 0;
        memset(proc_pcb(p)->pcb_savefpu, 0, FPU_SAVE_SIZE);
    }
    void TearDown() override { hosted::sched_reset(); }
    fxsave_image& fx() { return *reinterpret_cast<fxsave_image*>(proc_pcb(p)->pcb_savefpu); }
    proc* p = nullptr;
    proc* tracer = nullptr;
    trap_frame tf{};
};

TEST_F(regs, general_registers_round_trip_and_checks) {
    reg r{};
    ASSERT_EQ(process_get_regs(p, &r), 0);
    EXPECT_EQ(r.r_eax, 1u);
    EXPECT_EQ(r.r_edi, 7u);
    EXPECT_EQ(r.r_eip, 0x1234u);
    EXPECT_EQ(r.r_esp, 0x8000u);
    EXPECT_EQ(r.r_gs, 0x1fu);
    r.r_eax = 99;
    r.r_eflags |= 0x1;                       // carry: a program may change it
    ASSERT_EQ(process_set_regs(p, &r), 0);
    EXPECT_EQ(tf.tf_eax, 99u);
    EXPECT_EQ(tf.tf_eflags, 0x203u);

    const trap_frame before = tf;
    reg bad = r;
    bad.r_eflags &= ~PSL_I;
    EXPECT_EQ(process_set_regs(p, &bad), EINVAL);
    bad = r;
    bad.r_cs = 0x08;
    EXPECT_EQ(process_set_regs(p, &bad), EINVAL);
    EXPECT_EQ(memcmp(&tf, &before, sizeof tf), 0);

    EXPECT_EQ(process_set_single_step(p, true), 0);
    EXPECT_EQ(tf.tf_eflags & PSL_T, PSL_T);
    EXPECT_EQ(process_set_single_step(p, false), 0);
    EXPECT_EQ(tf.tf_eflags & PSL_T, 0u);
    EXPECT_EQ(process_set_pc(p, 0x5678), 0);
    EXPECT_EQ(tf.tf_eip, 0x5678u);
}

TEST_F(regs, x87_tag_of_a_register) {
    struct tag_case { const char* name; uint8_t bytes[10]; bool present; int want; };
    const tag_case cases[] = {
        {"empty", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}, false, 3},
        {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1},
        {"negative zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, true, 1},
        {"denormal", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 2},
        {"infinity", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x7f}, true, 2},
        {"one", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}, true, 0},
        {"unnormal (integer bit clear)", {0, 0, 0, 0, 0, 0, 0, 0x40, 0xff, 0x3f}, true, 2},
    };
    for (const tag_case& c : cases)
        EXPECT_EQ(process_fpreg_tag(c.bytes, 5, c.present ? 0x20 : 0xdf), c.want) << c.name;
}

TEST_F(regs, fxsave_and_x87_forms_convert_both_ways) {
    fxsave_image a{};
    a.fx_cw = 0x037f;
    a.fx_sw = 0x3800;
    a.fx_tag = 0x81;                         // registers 0 and 7 in use
    a.fx_opcode = 0x7ab;
    a.fx_ip = 0x11223344;
    a.fx_ipsel = 0x17;
    a.fx_dp = 0x55667788;
    a.fx_dpsel = 0x1f;
    const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f};
    memcpy(a.fx_regs[0], one, 10);           // valid
    a.fx_regs[0][10] = 0xaa;                 // padding: never copied
    fpreg s{};
    process_fxsave_to_s87(&a, &s);
    EXPECT_EQ(s.fp_cw, 0x037fu);
    EXPECT_EQ(s.fp_sw, 0x3800u);
    EXPECT_EQ(s.fp_opcode, 0x7ab);
    EXPECT_EQ(s.fp_ip, 0x11223344u);
    EXPECT_EQ(s.fp_ipsel, 0x17);
    EXPECT_EQ(s.fp_dp, 0x55667788u);
    EXPECT_EQ(s.fp_dpsel, 0x1fu);
    // The stack top is 7: physical register 7 is ST(0), the valid 1 (0); register 0 is ST(1),
    // present and all zero (1); 1-6 empty (3).
    EXPECT_EQ(s.fp_tw, 0x3ffdu);
    EXPECT_EQ(memcmp(s.fp_regs[0], one, 10), 0);

    fxsave_image b{};
    process_s87_to_fxsave(&s, &b);
    EXPECT_EQ(b.fx_tag, 0x81);
    EXPECT_EQ(b.fx_cw, a.fx_cw);
    EXPECT_EQ(b.fx_opcode, a.fx_opcode);
    EXPECT_EQ(b.fx_dp, a.fx_dp);
    EXPECT_EQ(memcmp(b.fx_regs[0], one, 10), 0);
    EXPECT_EQ(b.fx_regs[0][10], 0);
}

// The host's unit saves one state both ways: all eight registers first hold 1 (so that an
// empty register's leftover bytes would read as valid), then `depth` values are pushed, one
// of each tag among them, and the stack top is 8 - depth. FNSAVE reinitialises the unit, so
// it comes last.
struct host_saves {
    alignas(16) fxsave_image fx;
    fpreg s87;
};
void host_save_both(int depth, host_saves* out) {
    static const uint8_t values[8][10] = {
        {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f},           // 1: valid
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                    // zero
        {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x7f},           // infinity: special
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},                    // denormal: special
        {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xc0},           // -2: valid
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},                 // -0: zero
        {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0x7f},           // a quiet NaN: special
        {0x35, 0xc2, 0x68, 0x21, 0xa2, 0xda, 0x0f, 0xc9, 0x00, 0x40},   // pi: valid
    };
    asm volatile("fninit\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfninit");
    for (int k = 0; k < depth; ++k)
        asm volatile("fldt %0" : : "m"(*reinterpret_cast<const uint8_t(*)[10]>(values[k])));
    asm volatile("fxsave %0" : "=m"(out->fx));
    asm volatile("fnsave %0" : "=m"(out->s87));
}

// In an FXSAVE image the registers are listed from ST(0) but the abridged tag is by physical
// register, as is the FNSAVE tag word: each conversion must go through the stack top. The
// host's own FXSAVE and FNSAVE of one state are the reference. (The instruction and operand
// pointers are not compared: some units leave them out of FXSAVE when no exception is
// pending.)
TEST_F(regs, fxsave_and_fnsave_of_one_state_convert_into_each_other) {
    for (int depth : {1, 3, 4, 7, 8}) {
        host_saves h{};
        host_save_both(depth, &h);
        const int top = (h.s87.fp_sw >> 11) & 7;
        ASSERT_EQ(top, (8 - depth) & 7) << depth;
        fpreg s{};
        process_fxsave_to_s87(&h.fx, &s);
        EXPECT_EQ(s.fp_cw & 0xffff, h.s87.fp_cw & 0xffff) << "depth " << depth;
        EXPECT_EQ(s.fp_sw & 0xffff, h.s87.fp_sw & 0xffff) << "depth " << depth;
        EXPECT_EQ(s.fp_tw & 0xffff, h.s87.fp_tw & 0xffff) << "depth " << depth;
        EXPECT_EQ(memcmp(s.fp_regs, h.s87.fp_regs, sizeof s.fp_regs), 0) << "depth " << depth;

        fxsave_image b{};
        process_s87_to_fxsave(&h.s87, &b);
        EXPECT_EQ(b.fx_tag, h.fx.fx_tag) << "depth " << depth;
        EXPECT_EQ(b.fx_cw, h.fx.fx_cw) << "depth " << depth;
        EXPECT_EQ(b.fx_sw, h.fx.fx_sw) << "depth " << depth;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(memcmp(b.fx_regs[i], h.fx.fx_regs[i], 10), 0) << "depth " << depth << " ST" << i;
    }
}

TEST_F(regs, first_read_gives_the_initial_state) {
    for (bool fxsave : {true, false}) {
        hosted::npx_reset(fxsave);
        p->p_md.md_flags = 0;
        memset(proc_pcb(p)->pcb_savefpu, 0x5a, FPU_SAVE_SIZE);
        const uint16_t cw = 0x127f;
        memcpy(proc_pcb(p)->pcb_savefpu, &cw, 2);
        fpreg f{};
        ASSERT_EQ(process_get_fpregs(p, &f), 0);
        EXPECT_EQ(f.fp_tw & 0xffff, 0xffffu) << "all empty, fxsave " << fxsave;
        EXPECT_EQ(f.fp_cw & 0xffff, 0x127fu);
        EXPECT_EQ(f.fp_sw, 0u);
        EXPECT_EQ(p->p_md.md_flags & MDP_USEDFPU, MDP_USEDFPU);
        EXPECT_EQ(hosted::npx_saves(), 0);
    }
    // A live state is saved before it is read, dropped before it is replaced.
    hosted::npx_reset(true);
    npx_owner = p;
    fpreg f{};
    ASSERT_EQ(process_get_fpregs(p, &f), 0);
    EXPECT_EQ(hosted::npx_saves(), 1);
    npx_owner = p;
    ASSERT_EQ(process_set_fpregs(p, &f), 0);
    EXPECT_EQ(hosted::npx_drops(), 1);
    EXPECT_EQ(npx_owner, nullptr);
}

TEST_F(regs, fxsave_trace_requests) {
    auto* user = reinterpret_cast<fxsave_image*>(hosted::user_memory_ptr(USER_BASE, 512));
    p->p_md.md_flags = MDP_USEDFPU;
    fx().fx_cw = 0x037f;
    fx().fx_mxcsr = 0x1f80;
    EXPECT_EQ(process_md_request(tracer, p, PT_GETXMMREGS, USER_BASE, 0), 0);
    EXPECT_EQ(user->fx_cw, 0x037f);
    EXPECT_EQ(user->fx_mxcsr, 0x1f80u);

    // A write needs a stopped target; a tracer's MXCSR keeps only the supported bits, so that
    // the next FXRSTOR cannot fault in the kernel.
    user->fx_cw = 0x0272;
    user->fx_mxcsr = 0xffffffff;
    EXPECT_EQ(process_md_request(tracer, p, PT_SETXMMREGS, USER_BASE, 0), EBUSY);
    EXPECT_EQ(fx().fx_cw, 0x037f);
    p->p_stat = SSTOP;
    EXPECT_EQ(process_md_request(tracer, p, PT_SETXMMREGS, USER_BASE, 0), 0);
    EXPECT_EQ(fx().fx_cw, 0x0272);
    EXPECT_EQ(fx().fx_mxcsr, 0xffbfu);
    EXPECT_EQ(p->p_holdcnt, 0);

    struct refuse_case { const char* name; bool fxsave; uint32_t flags; int perm; vaddr_t addr; int want; };
    const refuse_case cases[] = {
        {"system process", true, P_SYSTEM, 0, USER_BASE, EINVAL},
        {"FNSAVE form", false, 0, 0, USER_BASE, EINVAL},
        {"no permission", true, 0, EPERM, USER_BASE, EPERM},
        {"bad buffer", true, 0, 0, USER_BASE + USER_SIZE, EFAULT},
    };
    for (const refuse_case& c : cases) {
        hosted::npx_reset(c.fxsave);
        p->p_flag = (p->p_flag & ~P_SYSTEM) | c.flags;
        io_permission = c.perm;
        EXPECT_EQ(process_md_request(tracer, p, PT_GETXMMREGS, c.addr, 0), c.want) << c.name;
    }
    EXPECT_EQ(process_md_request(tracer, p, 12, USER_BASE, 0), 0) << "not a machine request";
}

}  // namespace
