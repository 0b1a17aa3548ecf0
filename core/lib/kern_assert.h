// Debugging checks: debug_assert, and the switch that turns it on.
//
// The checks run in the test kernel and in the hosted unit tests; in the production kernel a
// check costs one never-taken branch on a link-time constant and its expression is never
// evaluated. Both kernel images link the same objects, so whether checks run is decided by
// the link, not by a compile definition: `kernel_debug_checks` is only referenced weakly
// here and is defined by the test image (tests/kernel/ktest.cc) and by the hosted machine
// layer (tests/host/support/test_main.cc), each in an object its image always links. In the
// production image the reference stays unresolved and its address is 0.
//
// A failed check panics "kernel debugging assertion ... failed"; in hosted tests the panic is
// the recording one, so a test can expect it.
#pragma once

#include "core/lib/libkern.h"

extern "C" [[gnu::weak]] const int kernel_debug_checks;

// Whether debug_assert checks its expression in this image.
inline bool debug_checks_on() { return &kernel_debug_checks != nullptr; }

#define debug_assert(expr)                                                                  \
    ((debug_checks_on() && !(expr))                                                         \
         ? kernel_assertion_failed("debugging ", __FILE__, __LINE__, #expr)                 \
         : void(0))
