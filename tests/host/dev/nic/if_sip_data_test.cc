#include "tests/host/dev/nic/sip_fixture.h"
