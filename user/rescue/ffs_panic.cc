// panic for the file-system format code the rescue program shares with the kernel and the
// host tools: it stops on impossible input, and in a tool that ends the program.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "rescue.h"

[[noreturn]] void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("panic: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(2);
}
