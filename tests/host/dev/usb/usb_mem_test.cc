#include "tests/host/support/hosted.h"
