// The pager framework: initialisation of the pagers, the pager map where pages are mapped
// for I/O (with an emergency window for the page daemon), and completion of asynchronous
// page I/O.
//
// Rules:
// - uvm_aio_biodone runs at interrupt level and only queues; everything else in thread
//   context. The done queue is emptied by the "aiodoned" thread at the block-I/O level.
// - The page daemon never waits for pager_map, only for its own emergency window.
#pragma once

#include <cstdint>

#include "core/types.h"

struct buf;
struct vm_map;
struct vm_page;
struct uvm_pagerops;

// The device, vnode and window pagers (vm/uvm_device, uvm_vnode, uvm_ubc). The references
// are weak so that hosted tests linking only part of the VM system see an absent pager as
// null; the files that define the tables must therefore not include this header (the image
// check would then find weak definitions). The vnode pager's operations are installed in
// every vnode's object.
[[gnu::weak]] extern const uvm_pagerops uvm_deviceops;
[[gnu::weak]] extern const uvm_pagerops uvm_vnodeops;
[[gnu::weak]] extern const uvm_pagerops ubc_pager;

enum : int { UVMPAGER_MAPIN_WAITOK = 0x1, UVMPAGER_MAPIN_READ = 0x2 };
constexpr vsize_t PAGER_MAP_SIZE = 16u << 20;
constexpr vsize_t PAGER_EMERGENCY_SIZE = 65536;

extern vm_map* pager_map;
extern bool pager_map_wanted;
extern vaddr_t pager_emergency_va;
extern bool pager_emergency_busy;

void uvm_pager_init();
// 0 when pager_map is full and waiting is not allowed. Thread context.
vaddr_t uvm_pagermapin(vm_page** pps, int npages, int flags);
void uvm_pagermapout(vaddr_t kva, int npages);
vm_page* uvm_pager_va_to_page(vaddr_t kva);
void uvm_aio_biodone1(buf* bp);
void uvm_aio_biodone(buf* bp);
void uvm_aio_aiodone(buf* bp);
// The next finished asynchronous transfer, or null (at the block-I/O level).
buf* uvm_aio_done_take();
