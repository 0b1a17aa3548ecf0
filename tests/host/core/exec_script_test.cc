// Interpreter scripts: the interpreter line, the argument order the interpreter sees, what
// is refused, and that the script's vnode and path buffer are released on every path.
#include "tests/host/core/exec_fixture.h"

using namespace exectest;

namespace {
TEST_F(exec_world, script_runs_its_interpreter) {
    proc* p = make_exec_proc();
    test_file& sh = add_file("/bin/sh", native_elf());
    test_file& script = add_file("/tmp/run", text_file("#!/bin/sh\necho hi\n"));
    ASSERT_EQ(execve(p, "/tmp/run", {"run", "a", "b"}), EJUSTRETURN);
    // The interpreter, the script as the caller named it, the caller's arguments after the
    // first.
    EXPECT_EQ(word(tf.tf_esp), 4u);
    EXPECT_EQ(strings_at(tf.tf_esp + 4),
              (std::vector<std::string>{"/bin/sh", "/tmp/run", "a", "b"}));
    EXPECT_STREQ(p->p_comm, "sh");
    EXPECT_EQ(p->p_textvp, &sh);
    EXPECT_EQ(p->p_execsw, &execsw_elf32);
    EXPECT_EQ(script.refs, 0);
    EXPECT_EQ(sh.refs, 1);
}

struct line_case {
    const char* name;
    const char* line;
    std::vector<std::string> want_argv;    // before the caller's arguments after the first
};
const line_case line_cases[] = {
    {"no argument", "#!/bin/sh\n", {"/bin/sh", "/tmp/s"}},
    {"blanks around the name", "#! \t/bin/sh \t\n", {"/bin/sh", "/tmp/s"}},
    {"one argument", "#!/bin/sh -e\n", {"/bin/sh", "-e", "/tmp/s"}},
    {"two options are one argument, inner and trailing blanks kept", "#!/bin/sh -e  -x \n",
     {"/bin/sh", "-e  -x ", "/tmp/s"}},
};

TEST_F(exec_world, script_interpreter_lines) {
    proc* p = make_exec_proc();
    add_file("/bin/sh", native_elf());
    for (const auto& c : line_cases) {
        add_file("/tmp/s", text_file(c.line));
        ASSERT_EQ(execve(p, "/tmp/s", {"s", "z"}), EJUSTRETURN) << c.name;
        auto want = c.want_argv;
        want.push_back("z");
        EXPECT_EQ(strings_at(tf.tf_esp + 4), want) << c.name;
        vrele(p->p_textvp);
        p->p_textvp = nullptr;
    }
}

struct refuse_case {
    const char* name;
    std::string text;
    int want;
};
const refuse_case refuse_cases[] = {
    {"no newline within the first 64 bytes", "#!/bin/" + std::string(70, 'x') + "\n", noexec},
    {"an interpreter that is itself a script", "#!/tmp/inner\n", noexec},
    {"an interpreter that does not exist", "#!/bin/none\n", noent},
    {"only the two magic bytes", "#!", noexec},
};

TEST_F(exec_world, script_refusals_release_the_script) {
    proc* p = make_exec_proc();
    add_file("/tmp/inner", text_file("#!/bin/sh\n"));
    add_file("/bin/sh", native_elf());
    for (const auto& c : refuse_cases) {
        test_file& v = add_file("/tmp/s", text_file(c.text));
        EXPECT_EQ(execve(p, "/tmp/s", {"s"}), c.want) << c.name;
        EXPECT_EQ(v.refs, 0) << c.name;
        EXPECT_EQ(files["/tmp/inner"].refs, 0) << c.name;
        EXPECT_EQ(files["/bin/sh"].refs, 0) << c.name;
        EXPECT_EQ(vm.execs, 0) << c.name;
    }
}

// The script's path is copied from the caller a second time; when that copy fails the exec
// fails with its error instead of passing an uninitialised buffer as an argument.
TEST_F(exec_world, script_path_copy_failure_fails_the_exec) {
    proc* p = make_exec_proc();
    exec_package pack{};
    char hdr[SCRIPT_HDR_SIZE] = "#!/bin/sh\n";
    pack.ep_hdr = hdr;
    pack.ep_hdrvalid = uint32_t(strlen(hdr));
    pack.ep_name = caller_area - 100;      // outside user memory
    EXPECT_EQ(script_makecmds(p, &pack), fault);
    EXPECT_EQ(pack.ep_flags, 0u);
    EXPECT_EQ(pack.ep_fa, nullptr);
}
}  // namespace
