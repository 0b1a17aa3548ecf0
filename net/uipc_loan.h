// The page-loan send path: a large user write lends its pages to the kernel, read-only,
// instead of being copied into clusters. Off unless sosend_loan_enable is set.
//
// Rules:
// - sosend_loan runs in process context and may sleep ("sokva", for kernel address space).
// - A loaned-page mbuf may be freed at interrupt time (a driver done with a transmitted
//   copy): its free routine only queues it, at IPL_VM, on one global list. The pages are
//   returned later by sodopendfree in process context. The list is global so that freeing a
//   loan never touches a socket that may already be gone.
#pragma once

#include <cstdint>

#include "net/socketvar.h"

extern int sosend_loan_enable;             // 0: the loan path is never taken
constexpr uint32_t SOCK_LOAN_THRESH = 4096;   // segment and space needed for a loan
constexpr uint32_t SOCK_LOAN_CHUNK = 65536;   // most bytes lent by one loan
extern uint32_t somaxkva;                  // kernel address space for loans: 16 MB
extern uint32_t socurkva;                  // in use; its address is the "sokva" channel
extern int sokvawaiters;
extern mbuf* so_pendfree;                  // loaned-page mbufs waiting for their release

// Lends up to `space` bytes of the uio's current segment to m; the bytes lent (0: no loan).
// The uio is advanced past them.
long sosend_loan(socket* so, uio* uio, mbuf* m, long space);
// The free routine of loaned-page mbufs.
void soloanfree(mbuf* m, char* buf, uint32_t size, void* arg);
// Returns the pages behind [buf, buf + size) and their address space.
void sodoloanfree(char* buf, uint32_t size);
// Releases every queued loan; the bytes of storage released.
uint32_t sodopendfree(socket* so);
