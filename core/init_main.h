// The machine-independent start-up. (The buffer cache's sizes are fs/vfs/buf.h's, set by
// allocsys.)
#pragma once

// Entered by the machine's entry code once init386 has returned; never returns.
extern "C" int main();
