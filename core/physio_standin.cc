// Weak stand-in for raw transfers until they are built (they need the buffer pool and the
// wiring of user memory): every raw transfer fails. The real definition replaces it.
#include "core/param.h"
#include "core/physio.h"

[[gnu::weak]] int physio(void (*)(buf*), buf*, dev_t, int, void (*)(buf*), uio*) { return ENODEV; }
