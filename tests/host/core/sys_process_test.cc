// Process tracing through its system call: who may attach, the stopped-and-reported rule,
// word and block memory transfers (a partial one reports what moved), register records,
// resuming with and without a new pc, and detaching back to the original parent.
#include "tests/host/core/proc_fixture.h"

#include <deque>
#include <map>

#include "arch/i386/process_machdep.h"
#include "arch/i386/trap.h"
#include "core/cred.h"
#include "core/filedesc.h"
#include "core/kern_exit.h"
#include "core/signal.h"
#include "core/sys_process.h"
#include "core/uio.h"
#include "vm/uvm_map.h"

namespace {
// Drives sys_ptrace against made-up processes and checks both the error it returns and the state
// it leaves in the process, its trap frame and the simulated user memory. The fixture backs each
// process with a fake_proc and makes the caller curproc for the length of one request. Linker
// wrappers stand in for uvm_io and uvmspace_free, so transfers from the target go to target_mem
// and no real map is touched. Nothing here schedules a process, so the tests set run states by
// hand before a request.
constexpr uint32_t UBASE = 0x10000, UBUF = 0x10000, UDESC = 0x14000;
std::map<uint32_t, uint8_t> target_mem;   // the traced process's readable bytes

struct fake_proc {
    cwdinfo cwdi{};
    trap_frame tf{};
    vmspace vm{};
};
// A deque, because emplace_back leaves its existing elements in place: each proc keeps raw
// pointers into its fake_proc while later ones are added.
std::deque<fake_proc> fakes;

class tracing : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        // Covers 0x10000 to 0x17fff, which holds both UBUF and UDESC.
        hosted::user_memory_reset(UBASE, 0x8000);
        target_mem.clear();
        fakes.clear();
        securelevel = -1;
        parent0 = hosted::proc_make(2, 0);
    }
    proc* parent0 = nullptr;              // every process made here starts as its child
    // The newest process owns fakes.back(), so a test that edits a frame that way must make its
    // target last.
    proc* make(pid_t pid, uint32_t uid = 0) {
        proc* p = hosted::proc_make(pid, uid);
        fake_proc& f = fakes.emplace_back();
        f.vm.space_refs = 1;
        p->p_cwdi = &f.cwdi;
        p->p_md.md_regs = &f.tf;
        p->p_vmspace = &f.vm;
        p->p_flag |= P_INMEM;
        proc_set_parent(p, parent0);
        return p;
    }
    // t traced by p, stopped, its stop reported.
    void stopped_under(proc* t, proc* p) {
        // The old parent has to be saved before proc_set_parent replaces p_pptr, or a detach would
        // hand t back to the tracer. For the same reason, call this while t is still under its
        // original parent if the test detaches it.
        t->p_flag |= P_TRACED | P_WAITED;
        t->p_opptr = t->p_pptr;
        proc_set_parent(t, p);
        t->p_stat = SSTOP;
    }
    int ptrace(proc* p, int req, pid_t pid, uint32_t addr, int data, int32_t* rv = nullptr) {
        sys_ptrace_args a{req, pid, addr, data};
        int32_t r[2] = {0, 0};
        curproc = p;
        int error = sys_ptrace(p, &a, r);
        curproc = nullptr;
        if (rv != nullptr) *rv = r[0];
        return error;
    }
};
}  // namespace

extern "C" {
// The target's memory: reads stop at the first byte it does not have; offsets outside the
// 32-bit address space are refused as the real one refuses them.
int __wrap__Z6uvm_ioP6vm_mapP8kern_uio(vm_map*, uio* u) {
    // The sum is taken in 64 bits, so a transfer may end exactly at 4 GB. A stack address that was
    // sign-extended on its way here would be negative and get EIO.
    if (u->uio_offset < 0 || u->uio_offset + u->uio_resid > 0x100000000ll) return EIO;
    while (u->uio_resid > 0) {
        auto addr = static_cast<uint32_t>(u->uio_offset);
        auto it = target_mem.find(addr);
        // Bytes moved before the gap have already lowered uio_resid, which is how the caller can
        // tell how much was transferred.
        if (it == target_mem.end()) return EFAULT;
        // One path serves both directions: a read copies b out and stores it back unchanged, a
        // write replaces b first. A write therefore also needs the byte to exist in target_mem
        // already.
        uint8_t b = it->second;
        int error = uio_move(&b, 1, u);
        if (error != 0) return error;
        target_mem[addr] = b;
    }
    return 0;
}
// Only the count drops, since the vmspace is a member of a fake_proc and is not separately
// allocated.
void __wrap__Z13uvmspace_freeP7vmspace(vmspace* vm) { --vm->space_refs; }
}

TEST_F(tracing, attach_rules) {
    proc* tracer = make(40, 100);
    proc* other = make(41, 100);
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 40, 0, 0), kerr::inval) << "oneself";
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 999, 0, 0), kerr::srch);
    EXPECT_EQ(ptrace(tracer, 3, 41, 0, 0), kerr::inval) << "a request that is not provided";
    EXPECT_EQ(ptrace(make(42, 200), PT_ATTACH, 41, 0, 0), kerr::perm) << "another user";
    other->p_flag |= P_INEXEC;
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 41, 0, 0), kerr::again) << "inside exec";
    other->p_flag &= ~P_INEXEC;

    // Taken before the attach, which replaces p_pptr.
    proc* parent = other->p_pptr;
    ASSERT_EQ(ptrace(tracer, PT_ATTACH, 41, 0, 0), 0);
    EXPECT_NE(other->p_flag & P_TRACED, 0u);
    EXPECT_EQ(other->p_pptr, tracer);
    EXPECT_EQ(other->p_opptr, parent);
    EXPECT_EQ(signals.back(), (signal_record{41, SIGSTOP}));
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 41, 0, 0), EBUSY) << "already traced";

    // Process 1 only while the security level is below 0.
    proc* init = make(1, 100);
    // The two processes share user 100, so between the two attempts only the security level
    // differs.
    securelevel = 0;
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 1, 0, 0), kerr::perm);
    securelevel = -1;
    EXPECT_EQ(ptrace(tracer, PT_ATTACH, 1, 0, 0), 0);
    (void)init;
}

TEST_F(tracing, memory_and_registers_of_a_stopped_target) {
    proc* tracer = make(50, 100);
    proc* t = make(51, 100);
    t->p_flag |= P_TRACED;
    t->p_opptr = t->p_pptr;
    proc_set_parent(t, tracer);
    t->p_stat = SRUN;
    int32_t rv = 0;
    EXPECT_EQ(ptrace(tracer, PT_READ_D, 51, 0x1000, 0), EBUSY) << "running";
    // Supplies the two things the refused request lacked: SSTOP and P_WAITED.
    stopped_under(t, tracer);

    // Lowest byte first, as i386 stores words: 78 56 34 12 reads as 0x12345678, and writing
    // 0x0a0b0c0d puts 0x0d at the lowest address.
    const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 4; ++i) target_mem[0xbfbfe000u + i] = word[i];
    ASSERT_EQ(ptrace(tracer, PT_READ_D, 51, 0xbfbfe000u, 0, &rv), 0) << "a stack address above 2 GB";
    EXPECT_EQ(rv, 0x12345678);
    ASSERT_EQ(ptrace(tracer, PT_WRITE_D, 51, 0xbfbfe000u, 0x0a0b0c0d), 0);
    EXPECT_EQ(target_mem[0xbfbfe000u], 0x0d);

    // A block read of 100 bytes of which 60 exist reports 60.
    for (uint32_t i = 0; i < 60; ++i) target_mem[0x2000 + i] = static_cast<uint8_t>(i);
    // The bytes end at 0x203b, so the fault comes with 40 left and 100 - 40 = 60 is written back
    // to the descriptor despite the error.
    ptrace_io_desc d{PIOD_READ_D, 0x2000, UBUF, 100};
    memcpy(hosted::user_memory_ptr(UDESC, sizeof d), &d, sizeof d);
    EXPECT_EQ(ptrace(tracer, PT_IO, 51, UDESC, 0), kerr::fault);
    memcpy(&d, hosted::user_memory_ptr(UDESC, sizeof d), sizeof d);
    EXPECT_EQ(d.piod_len, 60u);
    EXPECT_EQ(hosted::user_memory_ptr(UBUF, 60)[59], 59);
    d = {5, 0x2000, UBUF, 4};
    memcpy(hosted::user_memory_ptr(UDESC, sizeof d), &d, sizeof d);
    EXPECT_EQ(ptrace(tracer, PT_IO, 51, UDESC, 0), kerr::inval) << "operation 5";

    // Registers: read the record, change eax, write it back into the frame.
    fakes.back().tf.tf_eax = 7;
    // The low two bits of each selector are 3, the user privilege level, so the record read from
    // this frame can be written back.
    fakes.back().tf.tf_cs = 0x1b;          // user code
    fakes.back().tf.tf_ds = fakes.back().tf.tf_es = fakes.back().tf.tf_ss = 0x23;
    ASSERT_EQ(ptrace(tracer, PT_GETREGS, 51, UBUF, 0), 0);
    reg r;
    memcpy(&r, hosted::user_memory_ptr(UBUF, sizeof r), sizeof r);
    EXPECT_EQ(r.r_eax, 7u);
    r.r_eax = 99;
    memcpy(hosted::user_memory_ptr(UBUF, sizeof r), &r, sizeof r);
    ASSERT_EQ(ptrace(tracer, PT_SETREGS, 51, UBUF, 0), 0);
    EXPECT_EQ(fakes.back().tf.tf_eax, 99u);
}

TEST_F(tracing, resume_and_detach) {
    proc* original = make(60, 100);
    proc* tracer = make(61, 100);
    proc* t = make(62, 100);
    // Moves t away from parent0, so that the detach below has a distinct parent to restore.
    proc_set_parent(t, original);
    stopped_under(t, tracer);
    trap_frame& tf = fakes.back().tf;
    tf.tf_eip = 0x1234;
    EXPECT_EQ(ptrace(tracer, PT_CONTINUE, 62, 1, 64), kerr::inval) << "signal 64";
    ASSERT_EQ(ptrace(tracer, PT_STEP, 62, 1, 0), 0);
    EXPECT_EQ(tf.tf_eip, 0x1234u) << "address 1: resume where it stopped";
    EXPECT_NE(tf.tf_eflags & PSL_T, 0u);
    EXPECT_NE(t->p_stat, SSTOP);

    // The step took t out of SSTOP, and the next request needs it stopped again.
    t->p_stat = SSTOP;
    ASSERT_EQ(ptrace(tracer, PT_CONTINUE, 62, 0x5000, SIGINT), 0);
    EXPECT_EQ(tf.tf_eip, 0x5000u);
    // Continuing clears the trace bit that the step had set.
    EXPECT_EQ(tf.tf_eflags & PSL_T, 0u);
    EXPECT_EQ(t->p_xstat, SIGINT);

    t->p_stat = SSTOP;
    ASSERT_EQ(ptrace(tracer, PT_DETACH, 62, 1, 0), 0);
    EXPECT_EQ(t->p_pptr, original) << "given back to the process it came from";
    EXPECT_EQ(t->p_flag & (P_TRACED | P_WAITED), 0u);
    EXPECT_EQ(t->p_opptr, nullptr);
    EXPECT_EQ(ptrace(tracer, PT_READ_D, 62, 0, 0), kerr::perm) << "no longer traced";
}

// Process 1 is never a tracer: a child of it cannot ask to be traced, and it cannot attach.
TEST_F(tracing, init_is_never_a_tracer) {
    // initproc is a global, so it is put back at the end; the checks are EXPECTs, which do not
    // return early and skip that.
    proc* saved = initproc;
    initproc = make(1, 0);
    proc* orphan = make(70, 1000);
    proc_set_parent(orphan, initproc);
    EXPECT_EQ(ptrace(orphan, PT_TRACE_ME, 0, 0, 0), kerr::perm) << "a child of init";
    EXPECT_EQ(orphan->p_flag & P_TRACED, 0u);
    proc* child = make(71, 1000);
    EXPECT_EQ(ptrace(child, PT_TRACE_ME, 0, 0, 0), 0) << "a child of another process";
    EXPECT_NE(child->p_flag & P_TRACED, 0u);
    EXPECT_EQ(ptrace(initproc, PT_ATTACH, 70, 0, 0), kerr::perm) << "init attaching";
    initproc = saved;
}
