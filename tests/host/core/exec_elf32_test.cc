// ELF32 images: the commands their program headers give, refusal of hostile or foreign
// headers, the interpreter and the auxiliary vector.
#include <fstream>
#include <iterator>

#include "tests/host/core/exec_fixture.h"

using namespace exectest;

namespace {
constexpr uint32_t RX = VM_PROT_READ | VM_PROT_EXECUTE, RW = VM_PROT_READ | VM_PROT_WRITE;
constexpr uint32_t stack_size = 0x200000;

std::vector<cmd> stack_commands() {
    return {{exec_cmd_map_anon, USER_SPACE_END - stack_size - EXEC_STACK_MIN_ADDR,
             EXEC_STACK_MIN_ADDR, false, 0, VM_PROT_NONE, 0},
            {exec_cmd_map_anon, stack_size, USER_SPACE_END - stack_size, false, 0, VM_PROT_ALL,
             0}};
}

TEST_F(exec_world, elf_segments_become_commands) {
    proc* p = make_exec_proc();
    test_file& v = add_file("/bin/prog", native_elf());
    package k;
    ASSERT_EQ(check(k, p, "/bin/prog"), 0);
    std::vector<cmd> want = {
        {exec_cmd_map_vnode, 0x1000, 0x1000, true, 0, RX, 0},
        // The writable data's partial page is read, the rest of its memory is zero-filled.
        {exec_cmd_map_then_read, 0x234, 0x2000, true, 0x1000, RW, 0},
        {exec_cmd_map_anon, 0x1000, 0x3000, false, 0, RW, 0},
    };
    for (auto& c : stack_commands()) want.push_back(c);
    EXPECT_EQ(commands(k.pack.ep_vmcmds), want);
    EXPECT_EQ(k.pack.ep_taddr, 0x1000u);
    EXPECT_EQ(k.pack.ep_tsize, 0x1000u);
    EXPECT_EQ(k.pack.ep_daddr, 0x2000u);
    EXPECT_EQ(k.pack.ep_dsize, 0x1800u);
    EXPECT_EQ(k.pack.ep_entry, 0x1100u);
    EXPECT_EQ(k.pack.ep_emul_arg, nullptr);
    EXPECT_EQ(v.v_flag & VTEXT, VTEXT);
    release(k);
}

struct refuse_case {
    const char* name;
    std::vector<uint8_t> (*image)();
    int want;
};
std::vector<uint8_t> with_segs(std::vector<elf_seg> segs, bool note = true) {
    segs.push_back({PT_NOTE, 0x800, 0, note_size, note_size, PF_R, 4});
    if (!note) segs.pop_back();
    auto b = elf_image(ET_EXEC, 0x1100, segs);
    put_os_note(b, 0x800);
    return b;
}
const elf_seg text = {PT_LOAD, 0, 0x1000, 0x1000, 0x1000, PF_R | PF_X, 0x1000};

const refuse_case refuse_cases[] = {
    {"no OS-identification note", [] { return with_segs({text}, false); }, noexec},
    {"a note of another system",
     [] {
         auto b = with_segs({text});
         put_os_note(b, 0x800, "Other!");
         return b;
     },
     noexec},
    {"a note segment of 18 bytes is skipped",
     [] {
         auto b = elf_image(ET_EXEC, 0x1100, {text, {PT_NOTE, 0x800, 0, 18, 18, PF_R, 4}});
         put_os_note(b, 0x800);
         return b;
     },
     noexec},
    {"three loadable segments",
     [] {
         return with_segs({text, {PT_LOAD, 0x1000, 0x2000, 0x100, 0x100, PF_R, 0x1000},
                           {PT_LOAD, 0x1000, 0x3000, 0x100, 0x100, PF_R, 0x1000}});
     },
     noexec},
    {"more than 128 program headers",
     [] {
         auto b = native_elf();
         put16(b, 44, 129);
         return b;
     },
     noexec},
    {"more than 512 section headers",
     [] {
         auto b = native_elf();
         put16(b, 48, 513);
         return b;
     },
     noexec},
    {"64-bit class",
     [] {
         auto b = native_elf();
         b[4] = 2;
         return b;
     },
     noexec},
    {"another machine",
     [] {
         auto b = native_elf();
         put16(b, 18, 40);
         return b;
     },
     noexec},
    {"a core file",
     [] {
         auto b = native_elf();
         put16(b, 16, ET_CORE);
         return b;
     },
     noexec},
    {"program headers beyond the end of the file",
     [] {
         auto b = native_elf();
         put32(b, 28, 0xfffff000);
         return b;
     },
     noexec},
    {"an interpreter path of 1024 bytes",
     [] { return with_segs({{PT_INTERP, 0x900, 0, 1024, 1024, PF_R, 1}, text}); }, noexec},
    {"an interpreter path without its zero byte",
     [] {
         auto b = with_segs({{PT_INTERP, 0x900, 0, 8, 8, PF_R, 1}, text});
         put_bytes(b, 0x900, "/lib/ldX", 8);
         return b;
     },
     noexec},
    {"an empty interpreter path",
     [] { return with_segs({{PT_INTERP, 0x900, 0, 1, 1, PF_R, 1}, text}); }, noexec},
    {"a segment reaching past user space",
     [] {
         return with_segs({text, {PT_LOAD, 0x1000, 0xbfbf0000, 0x100, 0x100000, PF_R | PF_W,
                                  0x1000}});
     },
     noexec},
    {"a segment whose size wraps",
     [] {
         return with_segs({text, {PT_LOAD, 0x1000, 0x2000, 0x100, 0xfffff000, PF_R | PF_W,
                                  0x1000}});
     },
     noexec},
    // Its zero-fill command would get a wrapped length, or its file bytes would lie past
    // its memory.
    {"a segment with more file bytes than memory bytes",
     [] {
         return with_segs({text, {PT_LOAD, 0x1000, 0x2000, 0x2000, 0x100, PF_R | PF_W,
                                  0x1000}});
     },
     noexec},
};

TEST_F(exec_world, elf_refusals) {
    proc* p = make_exec_proc();
    for (const auto& c : refuse_cases) {
        test_file& v = add_file("/bin/prog", c.image());
        package k;
        EXPECT_EQ(check(k, p, "/bin/prog"), c.want) << c.name;
        EXPECT_EQ(v.refs, 0) << c.name;
        EXPECT_EQ(v.v_flag & VTEXT, 0u) << c.name;
    }
}

TEST_F(exec_world, elf_open_for_writing_is_text_busy) {
    proc* p = make_exec_proc();
    add_file("/bin/prog", native_elf()).v_writecount = 1;
    package k;
    EXPECT_EQ(check(k, p, "/bin/prog"), txtbsy);
}

TEST_F(exec_world, elf_unaligned_segment_is_read_in_place) {
    proc* p = make_exec_proc();
    add_file("/bin/prog", with_segs({{PT_LOAD, 0x100, 0x1100, 0x300, 0x300, PF_R | PF_X, 4}}));
    package k;
    ASSERT_EQ(check(k, p, "/bin/prog"), 0);
    EXPECT_EQ(commands(k.pack.ep_vmcmds)[0],
              (cmd{exec_cmd_map_then_read, 0x300, 0x1100, true, 0x100, RX, 0}));
    release(k);
}

// An image with an interpreter starts at the interpreter's entry, loaded at the program's
// data + 1 GB; the program's own entry goes to the auxiliary vector.
TEST_F(exec_world, elf_interpreter_and_auxiliary_vector) {
    proc* p = make_exec_proc();
    auto prog = elf_image(ET_EXEC, 0x1100,
                          {{PT_PHDR, 52, 0x1034, 5 * 32, 5 * 32, PF_R, 4},
                           {PT_INTERP, 0x900, 0, 15, 15, PF_R, 1},
                           text,
                           {PT_LOAD, 0x1000, 0x2000, 0x1000, 0x1000, PF_R | PF_W, 0x1000},
                           {PT_NOTE, 0x800, 0, note_size, note_size, PF_R, 4}});
    put_os_note(prog, 0x800);
    put_bytes(prog, 0x900, "/libexec/ld.so", 15);
    add_file("/bin/prog", prog);
    test_file& ld = add_file("/libexec/ld.so",
                         elf_image(ET_DYN, 0x80,
                                   {{PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
                                    {PT_LOAD, 0x1000, 0x1000, 0x100, 0x2000, PF_R | PF_W,
                                     0x1000}}));

    package k;
    ASSERT_EQ(check(k, p, "/bin/prog"), 0);
    constexpr uint32_t base = 0x40002000;
    auto cmds = commands(k.pack.ep_vmcmds);
    ASSERT_GE(cmds.size(), 5u);
    EXPECT_EQ(cmds[2], (cmd{exec_cmd_map_vnode, 0x1000, base, true, 0, RX, EXEC_CMD_BASE}));
    EXPECT_EQ(cmds[3], (cmd{exec_cmd_map_then_read, 0x100, 0x1000, true, 0x1000, RW,
                            EXEC_CMD_RELATIVE}));
    EXPECT_EQ(cmds[4], (cmd{exec_cmd_map_anon, 0x1000, 0x2000, false, 0, RW, EXEC_CMD_RELATIVE}));
    EXPECT_EQ(k.pack.ep_entry, base + 0x80);
    EXPECT_EQ(ld.refs, 2) << "one reference per file command of the interpreter";
    release(k);
    EXPECT_EQ(ld.refs, 0);

    ASSERT_EQ(execve(p, "/bin/prog", {"prog"}), EJUSTRETURN);
    EXPECT_EQ(tf.tf_eip, base + 0x80);
    // Relative commands ran at the base.
    ASSERT_GE(vm.maps.size(), 5u);
    EXPECT_EQ(vm.maps[3].addr, base + 0x1000);
    EXPECT_EQ(vm.maps[4].addr, base + 0x2000);
    uint32_t aux = tf.tf_esp + 4 + 2 * 4 + 4;
    const uint32_t want[][2] = {{AT_PHDR, 0x1034}, {AT_PHENT, 32},       {AT_PHNUM, 5},
                                {AT_PAGESZ, 4096}, {AT_BASE, base},      {AT_FLAGS, 0},
                                {AT_ENTRY, 0x1100}, {AT_NULL, 0}};
    for (const auto& w : want) {
        EXPECT_EQ(word(aux), w[0]);
        EXPECT_EQ(word(aux + 4), w[1]) << "auxiliary type " << w[0];
        aux += 8;
    }
}

// The interpreter's segments go through the same checks as the program's, each at the
// address it will get: its later segments lie at the base plus their distance from the
// first, so a distance that reaches past user space refuses the image before the old one
// is given up.
struct interp_refuse_case {
    const char* name;
    std::vector<elf_seg> segs;
};
const interp_refuse_case interp_refuse_cases[] = {
    {"a later segment past user space",
     {{PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
      {PT_LOAD, 0x1000, 0x80000000, 0x100, 0x1000, PF_R | PF_W, 0x1000}}},
    {"a later segment whose memory reaches past user space",
     {{PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
      {PT_LOAD, 0x1000, 0x1000, 0x100, 0x7fc00000, PF_R | PF_W, 0x1000}}},
    {"a later segment below the first, its distance wrapping round to low memory",
     {{PT_LOAD, 0, 0x20000000, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
      {PT_LOAD, 0x1000, 0x1000, 0x100, 0x1000, PF_R | PF_W, 0x1000}}},
    // Truncated to its 1 MB alignment the base moves down, the offset within the alignment
    // is added back, and the memory then ends past user space by 1 MB less two pages.
    {"the first segment's alignment offset past user space",
     {{PT_LOAD, 0, 0xff000, 0x1000, 0x7fbfb000, PF_R | PF_X, 0x100000}}},
    {"the first segment with more file bytes than memory bytes",
     {{PT_LOAD, 0, 0, 0x2000, 0x1000, PF_R | PF_X, 0x1000}}},
    {"a later segment with more file bytes than memory bytes",
     {{PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
      {PT_LOAD, 0x1000, 0x1000, 0x1800, 0x100, PF_R | PF_W, 0x1000}}},
};

TEST_F(exec_world, elf_interpreter_segments_checked_before_no_return) {
    for (const auto& c : interp_refuse_cases) {
        proc* p = make_exec_proc();
        auto prog = with_segs({{PT_INTERP, 0x900, 0, 15, 15, PF_R, 1}, text});
        put_bytes(prog, 0x900, "/libexec/ld.so", 15);
        test_file& v = add_file("/bin/prog", prog);
        test_file& ld = add_file("/libexec/ld.so", elf_image(ET_DYN, 0x80, c.segs));
        package k;
        EXPECT_EQ(check(k, p, "/bin/prog"), noexec) << c.name;
        EXPECT_EQ(v.refs, 0) << c.name;
        EXPECT_EQ(ld.refs, 0) << c.name;
        vm = {};
        EXPECT_EQ(execve(p, "/bin/prog", {"prog"}), noexec) << c.name;
        EXPECT_EQ(vm.execs, 0) << c.name << ": the old image was given up";
        EXPECT_EQ(exited.calls, 0) << c.name;
    }
}

// An interpreter entered through its second segment starts at that segment's place in the
// new image: the base plus the entry's distance from the first segment.
TEST_F(exec_world, elf_interpreter_entry_in_a_later_segment) {
    proc* p = make_exec_proc();
    auto prog = with_segs({{PT_INTERP, 0x900, 0, 15, 15, PF_R, 1}, text});
    put_bytes(prog, 0x900, "/libexec/ld.so", 15);
    add_file("/bin/prog", prog);
    add_file("/libexec/ld.so",
             elf_image(ET_DYN, 0x3010,
                       {{PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R, 0x1000},
                        {PT_LOAD, 0x1000, 0x3000, 0x1000, 0x1000, PF_R | PF_X, 0x1000}}));
    ASSERT_EQ(execve(p, "/bin/prog", {"prog"}), EJUSTRETURN);
    constexpr uint32_t base = 0x40001000;  // the program's one segment counts as its data
    EXPECT_EQ(tf.tf_eip, base + 0x3010);
    ASSERT_GE(vm.maps.size(), 2u);
    EXPECT_EQ(vm.maps[1].addr, base);
}

TEST_F(exec_world, elf_missing_interpreter) {
    proc* p = make_exec_proc();
    auto prog = with_segs({{PT_INTERP, 0x900, 0, 9, 9, PF_R, 1}, text});
    put_bytes(prog, 0x900, "/nothere", 9);
    test_file& v = add_file("/bin/prog", prog);
    package k;
    EXPECT_EQ(check(k, p, "/bin/prog"), noexec);
    EXPECT_EQ(v.refs, 0);
}
// The user programs the build links (the root image's rescue program and a boot-test
// program) are accepted: the note is found, the text is mapped from the file, the data read
// and the bss zero-filled, and the entry is the header's.
TEST_F(exec_world, built_user_programs_load) {
    for (const char* path : {USER_RESCUE_PATH, USER_TEST_PROGRAM_PATH}) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(image.size(), 52u) << path;
        proc* p = make_exec_proc();
        add_file("/bin/prog", image);
        package k;
        ASSERT_EQ(check(k, p, "/bin/prog"), 0) << path;
        uint32_t entry;
        memcpy(&entry, &image[24], 4);
        EXPECT_EQ(k.pack.ep_entry, entry) << path;
        EXPECT_EQ(k.pack.ep_taddr, 0x08048000u) << path;
        auto cmds = commands(k.pack.ep_vmcmds);
        ASSERT_GE(cmds.size(), 4u) << path;
        EXPECT_EQ(cmds[0].proc, exec_cmd_map_vnode) << path;           // the text, from the file
        EXPECT_EQ(cmds[0].prot, RX) << path;
        EXPECT_EQ(cmds[1].proc, exec_cmd_map_then_read) << path;       // the data's partial page
        EXPECT_EQ(cmds[1].prot, RW) << path;
        EXPECT_EQ(cmds[2].proc, exec_cmd_map_anon) << path;            // the bss
        EXPECT_EQ(k.pack.ep_emul_arg, nullptr) << path;              // no interpreter
        release(k);
    }
}

}  // namespace
