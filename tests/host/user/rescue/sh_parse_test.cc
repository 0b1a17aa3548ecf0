// The shell's parser: command trees for the grammar's forms, the operators' precedence, what
// counts as incomplete (so the shell reads another line) and what is an error.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sh_parse.h"

namespace {

// One case of the trees test. The comparison is of whole strings, so want must match the
// formatter's spacing, quotes and brackets exactly.
struct parse_case {
    const char* text;
    const char* want;                      // the formatted tree
};

// Parses text in an arena of its own and gives back the formatted tree on success or the message
// on an error. For empty or incomplete text the string stays empty, so callers tell those two
// apart by status alone.
std::string parse(const char* text, sh_parse_status* status) {
    sh_arena arena{};
    sh_parse_result r = sh_parse(text, &arena);
    *status = r.status;
    // The tree or message is copied into out while the arena still stands. Freeing it before this
    // point could leave r.tree pointing at released memory.
    std::string out;
    if (r.status == SH_PARSE_OK) {
        char buf[1024];
        sh_tree_format(r.tree, buf, sizeof(buf));
        out = buf;
    } else if (r.status == SH_PARSE_ERROR) {
        out = r.message;
    }
    sh_arena_free(&arena);
    return out;
}

TEST(sh_parse, trees) {
    // The forms fix these rules: && and || rank equally and group to the left, so "a || b && c"
    // has && at the top; | binds tighter, and ! takes the whole pipeline. Digits name a descriptor
    // only when they are the entire word touching the operator: "12>f" redirects 12, while "a2>f"
    // keeps the word a2 and redirects 1. Redirections print after the words wherever they stood.
    // An elif becomes an if in the else place. A for without "in" runs over "$@", but an empty
    // "in" list stays empty.
    const parse_case cases[] = {
        {"ls /", "(cmd ls /)"},
        {"  echo  a\tb  ", "(cmd echo a b)"},
        {"echo 'a b' \"c $d\" e\\ f", "(cmd echo 'a b' \"c $d\" e\\ f)"},
        {"ls | wc", "(| (cmd ls) (cmd wc))"},
        {"a | b | c", "(| (| (cmd a) (cmd b)) (cmd c))"},
        {"a && b || c", "(|| (&& (cmd a) (cmd b)) (cmd c))"},
        {"a || b && c", "(&& (|| (cmd a) (cmd b)) (cmd c))"},
        {"a | b && c", "(&& (| (cmd a) (cmd b)) (cmd c))"},
        {"a; b & c", "(; (; (cmd a) (& (cmd b))) (cmd c))"},
        {"a\nb\n\n", "(; (cmd a) (cmd b))"},
        {"! a | b", "(! (| (cmd a) (cmd b)))"},
        {"echo hi > /tmp/x", "(cmd echo hi 1>/tmp/x)"},
        {"sort < in >> out 2>&1", "(cmd sort 0<in 1>>out 2>&1)"},
        {"cat 3<> f 0<&3 >&-", "(cmd cat 3<>f 0<&3 1>&-)"},
        {"echo a>b", "(cmd echo a 1>b)"},
        {"echo 12>f x", "(cmd echo x 12>f)"},
        {"echo a2>f", "(cmd echo a2 1>f)"},
        {"A=1 B=two cmd A=3", "(cmd A=1 B=two cmd A=3)"},
        {"X=y", "(cmd X=y)"},
        {"if a; then b; fi", "(if (cmd a) (cmd b))"},
        {"if a\nthen b\nelif c; then d\nelse e; fi", "(if (cmd a) (cmd b) (if (cmd c) (cmd d) (cmd e)))"},
        {"while a; do b; c; done", "(while (cmd a) (; (cmd b) (cmd c)))"},
        {"until a; do b; done", "(until (cmd a) (cmd b))"},
        {"for i in 1 2 3; do echo $i; done", "(for i (1 2 3) (cmd echo $i))"},
        {"for i\ndo echo $i\ndone", "(for i (\"$@\") (cmd echo $i))"},
        {"for f in; do x; done", "(for f () (cmd x))"},
        {"{ a; b; } > out", "({ (; (cmd a) (cmd b)) 1>out)"},
        {"(cd /; ls) | wc", "(| (( (; (cmd cd /) (cmd ls))) (cmd wc))"},
        {"echo if then fi done", "(cmd echo if then fi done)"},
        {"echo a # comment", "(cmd echo a)"},
        {"echo a#b", "(cmd echo a#b)"},
        {"echo $(ls | wc) `date`", "(cmd echo $(ls | wc) `date`)"},
        {"echo ${HOME}/x", "(cmd echo ${HOME}/x)"},
        {"a \\\n b", "(cmd a b)"},
        {"if a; then if b; then c; fi; fi", "(if (cmd a) (if (cmd b) (cmd c)))"},
        {"case $x in a|b) echo ab;; (c*) ;; *) echo other; exit 1;; esac",
         "(case $x (a|b (cmd echo ab)) (c* ()) (* (; (cmd echo other) (cmd exit 1))))"},
        {"case x in\n  y)\n    echo y\n    ;;\n  z) echo z\nesac", "(case x (y (cmd echo y)) (z (cmd echo z)))"},
        {"case x in esac", "(case x)"},
        {"echo case esac", "(cmd echo case esac)"},
        {"cat <<EOF\nline $x\n  two\nEOF\necho after", "(; (cmd cat 0<<[line $x\n  two\n]) (cmd echo after))"},
        {"cat <<'EOF' | wc\n$x\nEOF", "(| (cmd cat 0<<'[$x\n]) (cmd wc))"},
        {"cat <<-END\n\t\tindented\n\tEND\n", "(cmd cat 0<<[indented\n])"},
        {"a <<A; b <<B\n1\nA\n2\nB", "(; (cmd a 0<<[1\n]) (cmd b 0<<[2\n]))"},
        {"cat <<E\nE", "(cmd cat 0<<[])"},
    };
    for (const auto& c : cases) {
        sh_parse_status st;
        // This call must come before the check of st, which has no value until parse sets it.
        EXPECT_EQ(parse(c.text, &st), c.want) << c.text;
        EXPECT_EQ(st, SH_PARSE_OK) << c.text;
    }
}

TEST(sh_parse, incomplete_and_empty_text) {
    // Each text could still be finished by more input. A here-document ends only at a line equal
    // to its delimiter, so EOFX does not close EOF, and blank lines after a | still leave its
    // right side awaited.
    const char* incomplete[] = {
        "echo 'abc", "echo \"abc", "a |", "a &&", "a ||\n", "if a; then b",
        "if a; then b; else", "while a; do", "for i in a b", "{ a;", "(a; b", "echo \\",
        "echo $(ls", "if", "a |\n\n", "case x in", "case x in a) b;;", "case x in a|",
        "cat <<EOF", "cat <<EOF\n", "cat <<EOF\nsome text\n", "cat <<EOF\nEOFX\n",
    };
    for (const char* t : incomplete) {
        sh_parse_status st;
        parse(t, &st);
        EXPECT_EQ(st, SH_PARSE_INCOMPLETE) << t;
    }
    for (const char* t : {"", "   ", "\n\n", "# only a comment\n"}) {
        sh_parse_status st;
        parse(t, &st);
        EXPECT_EQ(st, SH_PARSE_EMPTY) << t;
    }
}

TEST(sh_parse, errors) {
    // More input cannot mend these. Note the contrast with the list above: an open "$(" is
    // incomplete, but an open "${" is an error.
    const char* errors[] = {
        "| a", "a | | b", "a && && b", "then a", "fi", "if a; fi", "if a; then; fi",
        "while a; done", "echo >", "echo > | x", "( )", "a ) b", "for 1x in a; do b; done",
        "{ }", "echo ${unterminated", "do", ";", "a ;; b", "case x a) b;; esac", "case x in a b) c;; esac",
        "esac",
    };
    for (const char* t : errors) {
        sh_parse_status st;
        std::string msg = parse(t, &st);
        EXPECT_EQ(st, SH_PARSE_ERROR) << t;
        // An error must carry a message, for parse returns text for it only from r.message.
        EXPECT_NE(msg, "") << t;
    }
}

TEST(sh_parse, a_long_pipeline_and_deep_nesting_parse) {
    std::string pipe = "a";
    // Gives 101 commands. Going by the trees above, the formatted text would take 101 * 7 + 100 *
    // 5 = 1207 characters, more than parse's buffer of 1024, so only the status is checked.
    for (int i = 0; i < 100; ++i) pipe += " | a";
    sh_parse_status st;
    parse(pipe.c_str(), &st);
    EXPECT_EQ(st, SH_PARSE_OK);
    std::string nest;
    // Each opening here needs its "; fi" from the second loop; with unequal counts the text would
    // not parse as complete.
    for (int i = 0; i < 30; ++i) nest += "if a; then ";
    nest += "b";
    for (int i = 0; i < 30; ++i) nest += "; fi";
    parse(nest.c_str(), &st);
    EXPECT_EQ(st, SH_PARSE_OK);
}

// Random text of the shell's special characters: every parse ends with a status, and a
// successful one formats (the sanitizer build checks the memory accesses on the way).
TEST(sh_parse, random_text_never_breaks_the_parser) {
    // Characters are drawn singly, so the keywords here mostly add their letters and spaces to the
    // mix and appear whole only by chance.
    const char alphabet[] = "ab $(){}|&;<>'\"\\`\n\t#=*!-0123if then fi for in do done case esac EOF";
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        size_t n = rng() % 60;
        // The - 1 leaves out the array's closing null, which would cut the text short at c_str().
        for (size_t k = 0; k < n; ++k) text += alphabet[rng() % (sizeof(alphabet) - 1)];
        sh_parse_status st;
        parse(text.c_str(), &st);
        EXPECT_TRUE(st == SH_PARSE_OK || st == SH_PARSE_EMPTY || st == SH_PARSE_INCOMPLETE ||
                    st == SH_PARSE_ERROR) << text;
    }
}

}  // namespace
