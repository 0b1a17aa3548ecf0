// The environment: lookups by whole name, setting with and without overwriting, adding to a
// vector the program did not allocate, and removing every copy of a name.
#include <gtest/gtest.h>

#include <string>

#include "ulib_test.h"

extern "C" {
char* ulib_getenv(const char* name);
int ulib_setenv(const char* name, const char* value, int overwrite);
int ulib_unsetenv(const char* name);
extern char** ulib_environ;
}

namespace {

TEST(ulib_env, get_set_and_unset) {
    char a[] = "PATH=/bin", b[] = "PATHX=no", c[] = "HOME=/", d[] = "PATH=/dup";
    char* env[] = {a, b, c, d, nullptr};
    ulib_environ = env;
    EXPECT_STREQ(ulib_getenv("PATH"), "/bin");             // not PATHX, the first PATH
    EXPECT_EQ(ulib_getenv("PAT"), nullptr);
    EXPECT_EQ(ulib_setenv("HOME", "/root", 0), 0);
    EXPECT_STREQ(ulib_getenv("HOME"), "/");                // kept without overwrite
    EXPECT_EQ(ulib_setenv("HOME", "/root", 1), 0);
    EXPECT_STREQ(ulib_getenv("HOME"), "/root");
    EXPECT_EQ(ulib_setenv("NEW", "value", 0), 0);          // grows into an allocated vector
    EXPECT_STREQ(ulib_getenv("NEW"), "value");
    EXPECT_STREQ(ulib_getenv("PATHX"), "no");
    EXPECT_EQ(ulib_setenv("BAD=NAME", "x", 1), -1);
    EXPECT_EQ(ulib_setenv("", "x", 1), -1);
    EXPECT_EQ(ulib_unsetenv("PATH"), 0);
    EXPECT_EQ(ulib_getenv("PATH"), nullptr);               // both copies gone
    int n = 0;
    while (ulib_environ[n] != nullptr) ++n;
    EXPECT_EQ(n, 3);                                       // PATHX, HOME, NEW
}

}  // namespace
