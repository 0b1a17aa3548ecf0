#include "tests/host/dev/ata/ata_fixture.h"
