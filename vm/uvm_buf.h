// The buffer header, as far as page I/O uses it: the buffer cache's record.
#pragma once

#include "fs/vfs/buf.h"
