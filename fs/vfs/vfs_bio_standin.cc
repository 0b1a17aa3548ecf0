// Weak stand-ins for the buffer cache until it is built: no buffer pool or data area, no
// vnodes to count writes on, no free queues and no file-system page-I/O hook. The real
// definitions replace them.
#include "core/kprintf.h"
#include "core/pool.h"
#include "fs/vfs/buf.h"

[[gnu::weak]] pool bufpool;
[[gnu::weak]] char* buffers;
[[gnu::weak]] void vwakeup(buf*) {}
// Nothing issues asynchronous buffers without a completion routine before the cache exists.
[[gnu::weak]] void brelse(buf*) { panic("brelse: no buffer cache yet"); }
[[gnu::weak]] void (*bioops_iodone)(buf*) = nullptr;
