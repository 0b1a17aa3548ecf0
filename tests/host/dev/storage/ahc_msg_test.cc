#include "tests/host/dev/storage/ahc_cmd_fixture.h"
