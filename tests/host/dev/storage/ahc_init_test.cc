#include "tests/host/dev/storage/ahc_fixture.h"
