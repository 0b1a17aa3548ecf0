// The address-space walk of core dumps: the user segments of a process's map in order, the
// stack cut to its used part, and the segments whose memory is not dumped marked.
//
// Rules:
// - Process context: the dying process's own, whose map nothing else changes any more. The
//   map is not locked across the walk: the writer copies from user memory, and a fault on
//   it must be free to take the map lock.
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "vm/uvm.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"

int uvm_coredump_walkmap(proc* p, vnode* vp, cred* cr,
                         int (*func)(proc*, vnode*, cred*, uvm_coredump_state*), void* cookie) {
    vmspace* vm = p->p_vmspace;
    vm_map* map = &vm->map;
    int error = 0;
    for (vm_map_entry* e = map->header.next; e != &map->header && error == 0; e = e->next) {
        if (e->etype & UVM_ET_SUBMAP) panic("uvm_coredump_walkmap: user process with submap?");
        uvm_coredump_state st{cookie, e->start, e->end, e->protection, 0};
        if (st.start >= USER_SPACE_END) continue;
        if (st.end > USER_SPACE_END) st.end = USER_SPACE_END;
        if (st.start >= vm->stack_limit_address) {
            vaddr_t used = USER_SPACE_END - ptoa(uint32_t(vm->stack_pages));
            if (used >= st.end) continue;
            if (used > st.start) st.start = used;
            st.flags |= UVM_COREDUMP_STACK;
        }
        uvm_object* obj = (e->etype & UVM_ET_OBJ) ? e->object.uvm_obj : nullptr;
        if (!(e->protection & VM_PROT_WRITE) || (obj != nullptr && obj->pgops == &uvm_deviceops))
            st.flags |= UVM_COREDUMP_NODUMP;
        error = func(p, vp, cr, &st);
    }
    return error;
}
