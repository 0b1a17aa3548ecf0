// The page daemon's scans and targets. (uvm_wait is in vm/uvm_deps.h; the thread bodies
// uvm_pagedaemon and uvm_aiodone_daemon in vm/uvm.h.)
//
// Rules: the scans run only in the page-daemon thread.
#pragma once

#include "vm/uvm_page.h"

// free_min, free_target and wired_max from the managed pages.
void uvmpd_tune();
// One reclaim pass: the inactive queue, then refilling it from the active queue.
void uvmpd_scan();
void uvmpd_scan_inactive(pglist* queue);
