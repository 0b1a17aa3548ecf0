// The execve driver over fake vnodes and a recording VM: the file checks, argument and
// environment copy with its limits, the new address space's range, the new stack's layout,
// the early and the late failure paths, set-id handling and the command name.
#include "tests/host/core/exec_fixture.h"

#include "core/emul.h"

using namespace exectest;

namespace {
struct check_case {
    const char* name;
    void (*setup)(test_file& v);
    int want;
};
constexpr check_case check_cases[] = {
    {"a directory with execute permission", [](test_file& v) { v.v_type = VDIR; }, acces},
    {"execute access refused", [](test_file& v) { v.may_exec = false; }, acces},
    {"mounted with no execution", [](test_file& v) { v.mnt.mnt_flag = MNT_NOEXEC; }, acces},
    {"no format accepts it", [](test_file& v) { v.data = text_file("plain text\n"); }, noexec},
    {"an empty file", [](test_file& v) { v.data.clear(); }, noexec},
};

TEST_F(exec_world, check_refuses_and_releases_everything) {
    proc* p = make_exec_proc();
    for (const auto& c : check_cases) {
        test_file& v = add_file("/bin/prog", native_elf());
        c.setup(v);
        package k;
        EXPECT_EQ(check(k, p, "/bin/prog"), c.want) << c.name;
        EXPECT_EQ(v.refs, 0) << c.name;
        EXPECT_EQ(v.opens, 0) << c.name;
        EXPECT_FALSE(v.locked) << c.name;
        EXPECT_EQ(pnbufs_out, 0) << c.name;
    }
    package k;
    EXPECT_EQ(check(k, p, "/bin/missing"), noent);
}

TEST_F(exec_world, check_clears_set_id_bits_on_a_nosuid_mount) {
    proc* p = make_exec_proc();
    test_file& v = add_file("/bin/prog", native_elf());
    v.mode = S_ISUID | S_ISGID | 0755;
    v.mnt.mnt_flag = MNT_NOSUID;
    package k;
    ASSERT_EQ(check(k, p, "/bin/prog"), 0);
    EXPECT_EQ(k.attr.va_mode, 0755u);
    EXPECT_EQ(k.pack.ep_es, &execsw_elf32);
    EXPECT_EQ(v.opens, 1);
    EXPECT_FALSE(v.locked);
    release(k);
    EXPECT_EQ(v.refs, 0);
}

// The new stack from its lowest word: argc, argv, envp, the auxiliary vector, the strings,
// the gap, the trampoline, the process-strings record at the very top.
TEST_F(exec_world, execve_lays_out_the_new_stack) {
    proc* p = make_exec_proc();
    test_file& v = add_file("/bin/prog", native_elf());
    std::vector<std::string> env{"HOME=/", "TERM=vt100"};
    ASSERT_EQ(execve(p, "/bin/prog", {"prog", "-x", ""}, &env), EJUSTRETURN);

    uint32_t sp = tf.tf_esp;
    EXPECT_EQ(tf.tf_eip, 0x1100u);
    EXPECT_EQ(tf.tf_ebx, p->p_psstr) << "the program finds its strings record";
    EXPECT_EQ(word(sp), 3u);
    EXPECT_EQ(strings_at(sp + 4), (std::vector<std::string>{"prog", "-x", ""}));
    EXPECT_EQ(strings_at(sp + 4 + 4 * 4), env);
    // No interpreter: the auxiliary vector is AT_NULL alone.
    uint32_t aux = sp + 4 + 4 * 4 + 3 * 4;
    EXPECT_EQ(word(aux), AT_NULL);
    EXPECT_EQ(word(aux + 4), 0u);
    // The strings start after the 16 reserved auxiliary words, packed.
    uint32_t strings = sp + 4 * (1 + 3 + 1 + 2 + 1 + ELF32_AUX_WORDS);
    EXPECT_EQ(word(sp + 4), strings);
    EXPECT_EQ(str(strings), "prog");
    EXPECT_EQ(word(sp + 8), strings + 5);

    // len = strings rounded to 4 + 4 × (argc + envc + 16) + 12 + 512 + 24 + 16.
    uint32_t string_bytes = 5 + 3 + 1 + 7 + 11;
    uint32_t len = ((string_bytes + 3) & ~3u) + 4 * (3 + 2 + 16) + 12 + 512 + 24 + 16;
    EXPECT_EQ(sp, user_top - len);

    uint32_t ps = user_top - 16;
    EXPECT_EQ(p->p_psstr, ps);
    EXPECT_EQ(word(ps), sp + 4);
    EXPECT_EQ(word(ps + 4), 3u);
    EXPECT_EQ(word(ps + 8), sp + 4 + 16);
    EXPECT_EQ(word(ps + 12), 2u);
    EXPECT_EQ(p->p_sigcode, ps - 24);
    EXPECT_EQ(*hosted::user_memory_ptr(p->p_sigcode, 1), 0xcc);
    EXPECT_EQ(*hosted::user_memory_ptr(p->p_sigcode + 23, 1), 0xcc);

    EXPECT_EQ(space.stack_pages, int32_t(page_round(len) / PAGE_SIZE));
    EXPECT_EQ(space.text_start, 0x1000u);
    EXPECT_EQ(space.data_start, 0x2000u);
    EXPECT_EQ(space.data_pages, 2);
    EXPECT_EQ(space.stack_limit_address, EXEC_STACK_MIN_ADDR);

    // The data's partial page was read from the file, then given the segment's protection.
    ASSERT_EQ(vm.user_reads.size(), 1u);
    EXPECT_EQ(vm.user_reads[0].addr, 0x2000u);
    EXPECT_EQ(vm.user_reads[0].len, 0x234u);
    EXPECT_EQ(vm.user_reads[0].offset, 0x1000u);
    ASSERT_EQ(vm.protects.size(), 1u);
    EXPECT_EQ(vm.protects[0].start, 0x2000u);
    EXPECT_EQ(vm.protects[0].end, 0x3000u);
    EXPECT_EQ(vm.protects[0].prot, uint32_t(VM_PROT_READ | VM_PROT_WRITE));
    // Every command mapped at a fixed address: text, data page, bss, stack reserve, stack.
    ASSERT_EQ(vm.maps.size(), 5u);
    for (const auto& m : vm.maps) EXPECT_TRUE(m.flags & UVM_FLAG_FIXED);
    EXPECT_TRUE(vm.maps[0].has_object);
    EXPECT_EQ(vm.maps[0].flags, 0x90710u | VM_PROT_READ | VM_PROT_EXECUTE);
    EXPECT_EQ(vm.maps[1].flags, 0xb0717u);

    EXPECT_STREQ(p->p_comm, "prog");
    EXPECT_EQ(p->p_textvp, &v);
    EXPECT_EQ(v.refs, 1);                  // the text vnode's reference only
    EXPECT_EQ(v.v_flag & VTEXT, VTEXT);
    EXPECT_EQ(p->p_flag & (P_EXEC | P_INEXEC), P_EXEC);
    EXPECT_EQ(p->p_emul, &emul_mirast);
    EXPECT_EQ(p->p_execsw, &execsw_elf32);
    EXPECT_EQ(exited.calls, 0);
}

// A new image's address space is user space, [0, 0xbfbfe000): below the window process 0's
// space (up to 0xbfeff000) keeps for the page tables, which forked processes inherit until
// they exec.
TEST_F(exec_world, execve_gives_the_new_image_user_space_to_0xbfbfe000) {
    proc* p = make_exec_proc();
    add_file("/bin/prog", native_elf());
    ASSERT_EQ(execve(p, "/bin/prog", {"prog"}), EJUSTRETURN);
    EXPECT_EQ(vm.execs, 1);
    EXPECT_EQ(vm.space_start, 0u);
    EXPECT_EQ(vm.space_end, 0xbfbfe000u);
}

TEST_F(exec_world, execve_without_environment_and_with_a_long_name) {
    proc* p = make_exec_proc();
    add_file("/bin/a_very_long_program_name", native_elf());
    ASSERT_EQ(execve(p, "/bin/a_very_long_program_name", {"x"}), EJUSTRETURN);
    EXPECT_EQ(word(tf.tf_esp), 1u);
    EXPECT_EQ(word(p->p_psstr + 12), 0u);
    EXPECT_EQ(strings_at(word(p->p_psstr + 8)), std::vector<std::string>{});
    EXPECT_STREQ(p->p_comm, "a_very_long_prog");
}

// Failures before the point of no return leave the old image: no new address space, nothing
// left open, the process still there.
TEST_F(exec_world, early_failures_keep_the_old_image) {
    proc* p = make_exec_proc();
    test_file& v = add_file("/bin/prog", native_elf());

    sys_execve_args a{user_string("/bin/prog"), 0, 0};
    int32_t rv[2];
    EXPECT_EQ(sys_execve(p, &a, rv), inval) << "no argument vector";

    // More than 256 KB of strings: five pointers to one 60000-byte string.
    std::string huge(60000, 'a');
    uint32_t s = user_string(huge);
    uint32_t vec[] = {s, s, s, s, s, 0};
    a.argp = user_bytes(vec, sizeof(vec));
    EXPECT_EQ(sys_execve(p, &a, rv), big) << "arguments beyond the buffer";

    p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur = 256;
    EXPECT_EQ(execve(p, "/bin/prog", {"prog"}), nomem) << "stack need above the limit";

    uint32_t bad_vec[] = {caller_area - 64, 0};
    p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur = 0x200000;
    a.argp = user_bytes(bad_vec, sizeof(bad_vec));
    EXPECT_EQ(sys_execve(p, &a, rv), fault) << "a string at a bad address";

    EXPECT_EQ(vm.execs, 0);
    EXPECT_EQ(exited.calls, 0);
    EXPECT_EQ(v.refs, 0);
    EXPECT_EQ(p->p_flag & P_INEXEC, 0u);
    EXPECT_EQ(p->p_textvp, nullptr);
}

TEST_F(exec_world, a_failed_command_ends_the_process_with_the_error) {
    proc* p = make_exec_proc();
    test_file& v = add_file("/bin/prog", native_elf());
    vm.fail_map_at = 1;
    const uint32_t cred_refs = p->p_cred->pc_ucred->cr_ref;
    EXPECT_THROW(execve(p, "/bin/prog", {"prog"}), process_exited);
    EXPECT_EQ(p->p_cred->pc_ucred->cr_ref, cred_refs) << "the reference exec took is dropped";
    EXPECT_EQ(exited.calls, 1);
    EXPECT_EQ(exited.status, nomem * 256 + 6);
    EXPECT_EQ(vm.deallocations, 1);
    EXPECT_EQ(tf.tf_eip, unset_eip) << "no registers set";
    EXPECT_EQ(v.refs, 0);
    EXPECT_EQ(p->p_flag & P_INEXEC, 0u);
}

struct setid_case {
    const char* name;
    uint32_t mode;
    uid_t owner;
    gid_t group;
    bool traced;
    uid_t want_uid;
    gid_t want_gid;
    bool want_sugid;
};
constexpr setid_case setid_cases[] = {
    {"set-user-id of another owner", S_ISUID | 0755, 7, 0, false, 7, 0, true},
    {"set-group-id of another group", S_ISGID | 0755, 0, 9, false, 0, 9, true},
    {"set-user-id of the caller's own", S_ISUID | 0755, 0, 0, false, 0, 0, false},
    {"traced: never gains ids", S_ISUID | 0755, 7, 0, true, 0, 0, false},
};

TEST_F(exec_world, set_id_images) {
    for (const auto& c : setid_cases) {
        proc* p = make_exec_proc(60 + int(&c - setid_cases));
        for (int fd = 0; fd < 3; ++fd) open_file(p);   // fd_check_std finds them open
        p->p_flag |= P_SUGID;
        if (c.traced) p->p_flag |= P_TRACED;
        cred* before = p->p_cred->pc_ucred;
        ++before->cr_ref;                  // keep the test's inline record alive
        test_file& v = add_file("/bin/su", native_elf());
        v.mode = c.mode;
        v.uid = c.owner;
        v.gid = c.group;
        ASSERT_EQ(execve(p, "/bin/su", {"su"}), EJUSTRETURN) << c.name;
        cred* now = p->p_cred->pc_ucred;
        EXPECT_EQ(now->cr_uid, c.want_uid) << c.name;
        EXPECT_EQ(now->cr_gid, c.want_gid) << c.name;
        EXPECT_EQ(p->p_cred->p_svuid, c.want_uid) << c.name;
        EXPECT_EQ(p->p_cred->p_svgid, c.want_gid) << c.name;
        EXPECT_EQ((p->p_flag & P_SUGID) != 0, c.want_sugid) << c.name;
        EXPECT_EQ(now != before, c.want_sugid) << c.name << ": a private copy only when ids change";
        if (now != before) {
            EXPECT_EQ(before->cr_uid, 0u) << c.name << ": the shared record is left alone";
            cred_release(now);
            p->p_cred->pc_ucred = before;
        } else {
            --before->cr_ref;
        }
        if (c.traced) {
            EXPECT_FALSE(proc_world::signals.empty()) << c.name << ": trap posted";
        }
        EXPECT_EQ(exited.calls, 0) << c.name;
        vrele(p->p_textvp);
        p->p_textvp = nullptr;
    }
}
}  // namespace
