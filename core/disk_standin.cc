// Weak stand-in for attaching a disk until the disk list and the label records exist: the
// disk is on no list. The real definition replaces it.
#include "core/disk.h"

[[gnu::weak]] void disk_attach(disk*) {}
