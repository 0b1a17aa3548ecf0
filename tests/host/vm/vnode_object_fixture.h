// Memory objects of real vnodes for the pager and window tests: the booted VM system under
// the vnode layer, and a memfs file whose VOP_GETPAGES hands out (and records) pages filled
// with a byte per page, 0x40 + page number.
#pragma once

#include "tests/host/fs/vfs/vfs_fixture.h"
#include "tests/host/vm/vm_fixture.h"

#include <vector>

#include "vm/uvm_page.h"

namespace vmtest {

struct get_call { int64_t offset; int count, flags; };

struct file_vnode {
    struct vm_first { vm_first() { boot(); } } vm;   // the VM system under the vnode layer
    hosted::vfs_env env;
    hosted::memfs fs;
    hosted::memnode* node;
    vnode* vp;
    std::vector<get_call> gets;
    int fail_gets = 0;                     // the next gets answer this error once
    int short_gets = -1;                   // >= 0: hand out only this many pages

    explicit file_vnode(uint64_t size) {
        node = fs.mkfile("/f");
        node->size = size;
        vp = fs.vnode_of(node);
        (void)VOP_UNLOCK(vp, 0);
        node->getpages = [this](vop_getpages_args* a) { return get(a); };
    }
    ~file_vnode() {
        node->getpages = nullptr;          // the test's recorders are gone already
        node->putpages = nullptr;
        while (vm_page* pg = vp->v_uobj.memq.first) uvm_pagefree(pg);
        vrele(vp);
    }
    int get(vop_getpages_args* a) {
        gets.push_back({a->a_offset, *a->a_count, a->a_flags});
        if (int e = fail_gets; e != 0) {
            fail_gets = 0;
            return e;
        }
        int n = short_gets >= 0 ? short_gets : *a->a_count;
        for (int i = 0; i < n; ++i) {
            int64_t off = a->a_offset + int64_t(i) * PAGE_SIZE;
            vm_page* pg = uvm_pagelookup(&vp->v_uobj, off);
            if (pg == nullptr) {
                pg = uvm_pagealloc(&vp->v_uobj, off, nullptr, 0);
                memset(page_bytes(pg), 0x40 + int(off >> PAGE_SHIFT), PAGE_SIZE);
                pg->flags &= ~PG_FAKE;
            }
            pg->flags |= PG_BUSY;
            a->a_m[i] = pg;
        }
        *a->a_count = n;
        return 0;
    }
};

}  // namespace vmtest
