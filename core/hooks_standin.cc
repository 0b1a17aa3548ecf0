// Weak stand-in for the root device choice until root selection exists; the real definition
// replaces it.
#include "core/hooks.h"

[[gnu::weak]] device* root_device;
