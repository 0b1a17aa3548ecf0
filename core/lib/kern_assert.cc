// The report of a failed kernel assertion.
#include "core/kprintf.h"
#include "core/lib/libkern.h"

void kernel_assertion_failed(const char* kind, const char* file, int line, const char* expr) {
    panic("kernel %sassertion \"%s\" failed: file \"%s\", line %d\n", kind, expr, file, line);
}
