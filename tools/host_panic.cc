// panic for the host tools: the shared file-system code stops on impossible input, and in a
// host tool that ends the program with a message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

[[noreturn]] void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("panic: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::exit(2);
}
