// The machine-independent start-up and the sizes it decides.
#pragma once

// Entered by the machine's entry code once init386 has returned; never returns.
extern "C" int main();

// The buffer cache's size: buffer headers and the pages behind them (0: computed at start-up).
extern int nbuf;
extern int bufpages;
