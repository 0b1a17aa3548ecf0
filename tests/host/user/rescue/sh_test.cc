// The shell and the file tools run over the host's system calls (host_kernel.cc): scripts
// given with -c, their output and exit status; the tools on a scratch directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host_net.h"
#include "host_run.h"
#include "rescue.h"


namespace {

std::string scratch_dir() {
    char tmpl[] = "/tmp/ulib-sh-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

struct script_case {
    const char* script;
    const char* want;
    int want_status;
};

TEST(sh, scripts) {
    const script_case cases[] = {
        {"echo hello", "hello\n", 0},
        {"x=5; echo $x ${x} \"$x\" '$x' \\$x", "5 5 5 $x $x\n", 0},
        {"echo \"a  b\"   a   b", "a  b a b\n", 0},
        {"echo a\\ \\ b 'c''d' \"e\"f", "a  b cd ef\n", 0},
        {"false; echo $?; true; echo $?", "1\n0\n", 0},
        {"false && echo no || echo yes", "yes\n", 0},
        {"true || echo no; echo after", "after\n", 0},
        {"! false && echo negated", "negated\n", 0},
        {"if false; then echo a; elif true; then echo b; else echo c; fi", "b\n", 0},
        {"if false; then echo a; fi; echo $?", "0\n", 0},
        {"for i in 1 2 3; do echo $i; done", "1\n2\n3\n", 0},
        {"s=; while [ \"$s\" != xxx ]; do s=${s}x; echo $s; done", "x\nxx\nxxx\n", 0},
        {"s=; until [ \"$s\" = yy ]; do s=${s}y; done; echo $s", "yy\n", 0},
        {"for i in 1 2 3 4; do if [ $i = 3 ]; then break; fi; echo $i; done", "1\n2\n", 0},
        {"for i in 1 2 3; do if [ $i = 2 ]; then continue; fi; echo $i; done", "1\n3\n", 0},
        {"for i in a b; do for j in 1 2; do [ $j = 2 ] && continue 2; echo $i$j; done; done", "a1\nb1\n", 0},
        {"echo one two | cat", "one two\n", 0},
        {"echo abc | cat | cat | cat", "abc\n", 0},
        {"echo x | false; echo $?", "1\n", 0},
        {"echo $(/bin/echo a; echo b) | cat; (/bin/echo c; echo d) | cat", "a b\nc\nd\n", 0},
        {"false | true; echo $?", "0\n", 0},
        {"{ echo out; echo err >&2; } 2>&1 | cat", "out\nerr\n", 0},
        {"x=$(echo inner); echo \"[$x]\" [`echo back`]", "[inner] [back]\n", 0},
        {"echo \"$(echo a; echo b)\"", "a\nb\n", 0},
        {"x=\"a b  c\"; for w in $x; do echo \"<$w>\"; done", "<a>\n<b>\n<c>\n", 0},
        {"x=\"a b  c\"; for w in \"$x\"; do echo \"<$w>\"; done", "<a b  c>\n", 0},
        {"empty=; echo ${unset:-default} ${unset-dash} [${empty:-e}] [${empty-e}]", "default dash [e] []\n", 0},
        {"echo ${v:=assigned}; echo $v; echo ${v:+alt} [${nope:+alt}]", "assigned\nassigned\nalt []\n", 0},
        {"(x=inner; exit 4); echo $? ${x-unset}", "4 unset\n", 0},
        {"echo \"x y z\" | { read a b; echo \"$b|$a\"; }", "y z|x\n", 0},
        {"[ -d / ] && echo dir; [ a = b ] || echo ne; [ 3 -gt 2 -a ! -f / ] && echo both", "dir\nne\nboth\n", 0},
        {"for w in apple b.txt Zed '' x*y; do case $w in a*) echo A;; *.txt|*.log) echo T;; [A-Z]*) echo U;;"
         " '') echo E;; 'x*y') echo Q;; esac; done", "A\nT\nU\nE\nQ\n", 0},
        {"case abc in a) echo no;; esac; echo $?", "0\n", 0},
        {"x=b; case $x in \"$x\") echo quoted-var;; esac", "quoted-var\n", 0},
        {"set --; for a in \"$@\"; do echo never; done; echo none", "none\n", 0},
        {"A=inner /bin/sh -c 'echo $A'; echo \"[${A-unset}]\"", "inner\n[unset]\n", 0},
        {"cd /; echo $PWD; cd /tmp/../usr/./bin; echo $PWD; cd ..; cd ..; cd ..; echo $PWD", "/\n/usr/bin\n/\n", 0},
        {"x=val; cat <<EOF\nplain $x \"$(echo sub)\" '\\$x'\nEOF\ncat <<'Q'\n$x `no`\nQ", "plain val \"sub\" '$x'\n$x `no`\n", 0},
        {"while read a b; do echo \"$b-$a\"; done <<END\n1 one\n2 two\nEND", "one-1\ntwo-2\n", 0},
        {"set -e; echo start; false; echo not-reached", "start\n", 1},
        {"set -e; if false; then :; fi; false || echo ok; ! true; while false; do :; done; echo reached",
         "ok\nreached\n", 0},
        {"set -e; (exit 4); echo no", "", 4},
        {"set -e; false | true; echo yes; true && false; echo no", "yes\n", 1},
        {"set -e; set +e; false; echo continued", "continued\n", 0},
        {"set -x; X=1 echo a \"b c\"; set +x; echo quiet", "+ X=1 echo a b c\na b c\n+ set +x\nquiet\n", 0},
        {"set -e -- p q; echo $# $1", "2 p\n", 0},
        {"set -q", "set: -q: unknown option\n", 2},
        {"exit 3", "", 3},
        {"echo before; exit; echo after", "before\n", 0},
        {"nosuchcommand-xyz", "sh: nosuchcommand-xyz: not found\n", 127},
        {"echo a; if then; echo b", "sh: -c: syntax error: empty command list\n", 2},
        {"echo a; fi", "sh: -c: syntax error: unexpected \"fi\"\n", 2},
        {"set -- p q r; echo $# $2; shift; echo $1 $*", "3 q\nq q r\n", 0},
        {"export E=exported; /bin/sh -c 'echo $E'", "exported\n", 0},
        {"echo $((", "sh: -c: unexpected end of text\n", 2},
    };
    for (const auto& c : cases) {
        run_result r = run(sh_main, {"sh", "-c", c.script});
        EXPECT_EQ(r.out, c.want) << c.script;
        EXPECT_EQ(r.status, c.want_status) << c.script;
    }
}

TEST(sh, positional_parameters_and_quoted_at) {
    run_result r = run(sh_main, {"sh", "-c", "echo $0 $#; for a in \"$@\"; do echo \"<$a>\"; done; for a in $*; do echo \"[$a]\"; done",
                                 "name", "1 2", "3"});
    EXPECT_EQ(r.out, "name 2\n<1 2>\n<3>\n[1]\n[2]\n[3]\n");
}

TEST(sh, redirections_and_patterns_on_files) {
    std::string d = scratch_dir();
    run_result r = run(sh_main, {"sh", "-c",
        "echo first > f; echo second >> f; cat < f; cat f | cat > g; cat g;"
        "echo x > a.txt; echo y > b.txt; echo z > c.log; echo *.txt; echo '*.txt' \"*\".log;"
        "echo nomatch*; echo [ab].txt ?.log"}, d);
    EXPECT_EQ(r.out, "first\nsecond\nfirst\nsecond\na.txt b.txt\n*.txt *.log\nnomatch*\na.txt b.txt c.log\n");
    EXPECT_EQ(r.status, 0);
    // A long here-document goes through a file in /tmp, which is gone afterwards.
    std::string doc;
    for (int i = 0; i < 300; ++i) doc += "line " + std::to_string(i) + "\n";
    r = run(sh_main, {"sh", "-c", "cat <<EOF > long\n" + doc + "EOF\ncat long"}, d);
    EXPECT_EQ(r.out, doc);
    r = run(sh_main, {"sh", "-c", "cat < missing; echo $?; echo ok > /nonexistent-dir/x; echo $?"}, d);
    EXPECT_EQ(r.out, "sh: missing: No such file or directory\n1\nsh: /nonexistent-dir/x: No such file or directory\n1\n");
    // A script file: its lines run in turn, a multi-line construct is collected first.
    {
        std::ofstream s(d + "/script");
        s << "# a comment\necho start\nfor i in 1 2\ndo\n  echo item $i\ndone\nif true\nthen echo yes\nfi\nexit 5\necho not reached\n";
    }
    r = run(sh_main, {"sh", "script", "arg"}, d);
    EXPECT_EQ(r.out, "start\nitem 1\nitem 2\nyes\n");
    EXPECT_EQ(r.status, 5);
    // A file of commands without "#!" that is executed runs under the shell.
    {
        std::ofstream s(d + "/plain");
        s << "echo from-script $1\n";
    }
    chmod((d + "/plain").c_str(), 0755);
    r = run(sh_main, {"sh", "-c", "./plain arg; PATH=.; plain other"}, d);
    EXPECT_EQ(r.out, "from-script arg\nfrom-script other\n");
    // "." runs a file in this shell (its variables stay); exec with only redirections keeps
    // them; cd changes where relative names go; & runs in the background and wait collects it.
    {
        std::ofstream s(d + "/vars");
        s << "from_dot=set\n";
    }
    r = run(sh_main, {"sh", "-c",
        ". ./vars; echo $from_dot; mkdir sub; cd sub; echo inside > f; cd ..; cat sub/f;"
        "(exit 7) & wait $!; echo bg $?; exec > out; echo to-file"}, d);
    EXPECT_EQ(r.out, "set\ninside\nbg 7\n");
    std::ifstream out(d + "/out");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "to-file");
    run(sh_main, {"sh", "-c", "rm -rf " + d});
}

// Commands from standard input: read a byte at a time, so that a command the shell starts
// reads the lines after its own; constructs spanning lines are collected first.
TEST(sh, commands_from_standard_input) {
    run_result r = run(sh_main, {"sh"}, "",
                       "echo first\nfor i in 1 2\ndo echo $i\ndone\nread line\nthe read line\n"
                       "echo \"got $line\"\ncat\nfor cat\n");
    EXPECT_EQ(r.out, "first\n1\n2\ngot the read line\nfor cat\n");
    EXPECT_EQ(r.status, 0);
    r = run(sh_main, {"sh"}, "", "echo a\nif true; then\n");
    EXPECT_EQ(r.out, "a\nsh: stdin: unexpected end of file\n");
    EXPECT_EQ(r.status, 2);
    r = run(sh_main, {"sh"}, "", "echo a |\n| b\necho still running\n");
    EXPECT_EQ(r.out, "sh: stdin: line 2: syntax error: missing command after \"|\"\nstill running\n");
}

// The shell in a child that leads its own process group, standing for the terminal's
// foreground group: `script` goes in on standard input; once the output shows `cue` an
// interrupt goes to the whole group (the shell and what it runs, as Ctrl-C does), then
// `after` is written and the input closed. The output and exit status; every wait is
// bounded (20 s).
run_result run_interrupted(std::vector<std::string> args, const std::string& script,
                           const std::string& cue, const std::string& after) {
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(out[0]);
        close(in[1]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        dup2(in[0], 0);
        close(out[1]);
        close(in[0]);
        alarm(30);
        run_entry_and_exit(sh_main, args);
    }
    setpgid(pid, pid);
    close(out[1]);
    close(in[0]);
    EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::string text;
    bool sent = false;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 20 || poll(&p, 1, 1000) < 0) break;
        if (p.revents != 0) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        if (!sent && text.find(cue) != std::string::npos) {
            kill(-pid, SIGINT);
            sent = true;
            EXPECT_EQ(write(in[1], after.data(), after.size()), static_cast<ssize_t>(after.size()));
            close(in[1]);
        }
    }
    if (!sent) close(in[1]);
    close(out[0]);
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(sent) << "the cue never came: " << text;
    // What the output shows after the flood of a loop of echo is all that matters.
    if (text.size() > 4096) text = text.substr(text.size() - 4096);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), text};
}

// An interrupt ends whatever the terminal's shell runs, a loop of built-ins included, and the
// next command runs with $? 130; a program that catches it and ends by itself lets the
// command go on. Any other shell ends, killed by the interrupt, unless the program it waits
// for dealt with it.
TEST(sh, an_interrupt_ends_the_running_command) {
    struct interrupt_case {
        const char* name;
        bool interactive;
        std::string script;                // says "go" once the part to interrupt runs
        const char* want;                  // in the output
        int want_status;
    };
    const char* const cooperative =
        "/bin/sh -c 'trap \"echo caught; exit 7\" INT; echo go; while :; do :; done'";
    const interrupt_case cases[] = {
        {"loop of no-ops", true, "echo go; while :; do :; done; echo not-reached\n", "next 130\n", 0},
        {"loop of echo", true, "while :; do echo go; done\n", "next 130\n", 0},
        {"until loop", true, "echo go; until false; do :; done\n", "next 130\n", 0},
        {"for loop of programs", true,
         "echo go; for i in 1 2 3; do /bin/sleep 5; echo turn $i; done\n", "next 130\n", 0},
        {"braces in a list", true,
         "echo go; { while :; do :; done; echo not-reached; }; echo not-reached\n", "next 130\n", 0},
        {"a program that catches it", true, std::string(cooperative) + "; echo went on $?\n",
         "caught\nwent on 7\n", 0},
        {"script loop", false, "echo go; while :; do :; done; echo not-reached\n", "go\n", 1000 + SIGINT},
        {"script waiting for a program", false, "echo go; /bin/sleep 5; echo not-reached\n", "go\n",
         1000 + SIGINT},
        {"script whose program catches it", false,
         std::string(cooperative) + "; echo went on $?\n", "caught\nwent on 7\n", 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"sh"};
        if (c.interactive) args.push_back("-i");
        run_result r = run_interrupted(args, c.script, "go\n", c.interactive ? "echo next $?\n" : "");
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("not-reached"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("turn"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.status, c.want_status) << c.name << ": " << r.out;
    }
}

// $PWD is set from the start, to the working directory.
TEST(sh, pwd_is_set_at_start_up) {
    std::string d = scratch_dir();
    run_result r = run(sh_main, {"sh", "-c", "echo $PWD"}, d);
    EXPECT_EQ(r.out, d + "\n");
    rmdir(d.c_str());
}

TEST(tools, file_tools_on_a_scratch_directory) {
    std::string d = scratch_dir();
    EXPECT_EQ(run(mkdir_main, {"mkdir", "-p", "a/b/c"}, d).status, 0);
    EXPECT_EQ(run(mkdir_main, {"mkdir", "-p", "a/b/c"}, d).status, 0);       // existing is fine
    run_result r = run(mkdir_main, {"mkdir", "a"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "mkdir: a: File exists\n");
    {
        std::ofstream f(d + "/data");
        for (int i = 0; i < 5000; ++i) f << "line " << i << "\n";
    }
    EXPECT_EQ(run(cp_main, {"cp", "data", "copy"}, d).status, 0);
    EXPECT_EQ(run(cp_main, {"cp", "data", "copy", "a/b"}, d).status, 0);     // into a directory
    r = run(cat_main, {"cat", "copy"}, d);
    std::string data = run(cat_main, {"cat", "data"}, d).out;
    EXPECT_EQ(data.size(), 48890u);
    EXPECT_EQ(r.out, data);
    EXPECT_EQ(run(cat_main, {"cat", "a/b/copy"}, d).out, data);
    EXPECT_EQ(run(mv_main, {"mv", "copy", "moved"}, d).status, 0);
    EXPECT_EQ(run(ln_main, {"ln", "moved", "linked"}, d).status, 0);
    EXPECT_EQ(run(ln_main, {"ln", "-s", "moved", "soft"}, d).status, 0);
    struct stat st;
    ASSERT_EQ(stat((d + "/linked").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // mv between two names of one file leaves both.
    EXPECT_EQ(run(mv_main, {"mv", "linked", "moved"}, d).status, 0);
    ASSERT_EQ(stat((d + "/linked").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(run(ls_main, {"ls"}, d).out, "a\ndata\nlinked\nmoved\nsoft\n");
    EXPECT_EQ(run(ls_main, {"ls", "-F", "a/b"}, d).out, "c/\ncopy\ndata\n");
    r = run(ls_main, {"ls", "-l", "soft"}, d);
    EXPECT_NE(r.out.find("soft -> moved"), std::string::npos) << r.out;
    EXPECT_EQ(r.out[0], 'l');
    r = run(dd_main, {"dd", "if=data", "of=part", "bs=1000", "count=3", "skip=1"}, d);
    EXPECT_EQ(r.out, "3+0 records in\n3+0 records out\n3000 bytes transferred\n");
    EXPECT_EQ(run(cat_main, {"cat", "part"}, d).out, data.substr(1000, 3000));
    r = run(dd_main, {"dd", "if=data", "of=tail", "bs=4k", "skip=11"}, d);
    EXPECT_EQ(r.out, "0+1 records in\n0+1 records out\n3834 bytes transferred\n");
    EXPECT_EQ(run(dd_main, {"dd", "bs=0"}, d).status, 1);
    EXPECT_EQ(run(dd_main, {"dd", "count=12q"}, d).status, 1);
    r = run(rm_main, {"rm", "a"}, d);
    EXPECT_EQ(r.status, 1);                                                   // a directory
    EXPECT_EQ(run(rm_main, {"rm", "-r", "a"}, d).status, 0);
    EXPECT_EQ(run(rm_main, {"rm", "-f", "no-such-file"}, d).status, 0);
    EXPECT_EQ(run(rm_main, {"rm", "no-such-file"}, d).out, "rm: no-such-file: No such file or directory\n");
    EXPECT_EQ(run(ls_main, {"ls"}, d).out, "data\nlinked\nmoved\npart\nsoft\ntail\n");
    run(rm_main, {"rm", "-r", d});
    EXPECT_NE(access(d.c_str(), F_OK), 0);
}

struct test_case {
    std::vector<std::string> args;
    int want;
};

TEST(tools, test_expressions) {
    const test_case cases[] = {
        {{"test", "abc"}, 0}, {{"test", ""}, 1}, {{"test"}, 1},
        {{"test", "-n", ""}, 1}, {{"test", "-z", ""}, 0},
        {{"test", "a", "=", "a"}, 0}, {{"test", "a", "!=", "a"}, 1},
        {{"test", "10", "-lt", "9"}, 1}, {{"test", "-3", "-le", "-3"}, 0},
        {{"test", "x", "-eq", "1"}, 2},
        {{"test", "!", "-e", "/nonexistent"}, 0},
        {{"test", "-d", "/", "-a", "-e", "/nonexistent"}, 1},
        {{"test", "-d", "/", "-o", "-e", "/nonexistent"}, 0},
        {{"test", "(", "a", "=", "b", ")", "-o", "x"}, 0},
        {{"test", "=", "=", "="}, 0},                       // the operator wins over a unary reading
        {{"[", "-d", "/", "]"}, 0}, {{"[", "-d", "/"}, 2},
        {{"test", "a", "b"}, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(run(test_main, c.args).status, c.want) << shown;
    }
}

// ps and sysctl over the fake kernel's table: the record fields where the process table's
// format puts them, and the names with their types.
TEST(tools, ps_and_sysctl_read_the_kernel_tables) {
    run_result r = run(ps_main, {"ps"});
    EXPECT_EQ(r.out,
              "  PID  PPID  PGID  UID STAT WAIT     COMMAND\n"
              "    1     0     1    0 S    wait     (init)\n"
              "    7     1     7    0 O    -        -sh -i\n");
    EXPECT_EQ(r.status, 0);
    r = run(sysctl_main, {"sysctl", "kern.ostype", "hw.ncpu", "kern.hostname=disk-copier", "kern.hostname"});
    EXPECT_EQ(r.out, "kern.ostype = Mirast\nhw.ncpu = 1\nkern.hostname: mirast -> disk-copier\n"
                     "kern.hostname = disk-copier\n");
    r = run(sysctl_main, {"sysctl", "no.such.name", "hw.ncpu=2x"});
    EXPECT_EQ(r.out, "sysctl: no.such.name: unknown name\nsysctl: 2x: not a number\n");
    EXPECT_EQ(r.status, 1);
}

// dmesg: the message buffer's text, oldest first, without the ring's unwritten zeros.
TEST(tools, dmesg_prints_the_message_buffer) {
    run_result r = run(dmesg_main, {"dmesg"});
    EXPECT_EQ(r.out, "wd0 at atabus0 drive 0: <QEMU HARDDISK>\nroot on md0a\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
