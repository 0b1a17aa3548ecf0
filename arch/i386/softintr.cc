// The three soft-interrupt queues (clock, network, serial) and their entries.
#include "arch/i386/softintr.h"

#include "core/kprintf.h"

softintr_queue softintr_queues[SOFTINTR_QUEUES];
uint32_t softintr_vm_count;

namespace {

// Handler records: the few clients (soft clock, network, serial, USB) establish once.
constexpr int SOFTINTR_RECORDS = 32;
softintr_handler records[SOFTINTR_RECORDS];
softintr_handler* record_free;
bool records_ready;

softintr_handler* record_get() {
    if (!records_ready) {
        for (int i = SOFTINTR_RECORDS - 1; i >= 0; --i) {
            records[i].sh_list.next = record_free;
            record_free = &records[i];
        }
        records_ready = true;
    }
    softintr_handler* sh = record_free;
    if (sh != nullptr) record_free = sh->sh_list.next;
    return sh;
}

void record_put(softintr_handler* sh) {
    sh->sh_fun = nullptr;
    sh->sh_list.next = record_free;
    record_free = sh;
}

// At the high level.
void queue_unlink(softintr_handler* sh) {
    spl_assert(IPL_HIGH);
    sh->sh_queue->sq_list.remove(sh);
    sh->sh_pending = 0;
}

}  // namespace

// Once, from init386.
void softintr_init() {
    static constexpr int bits[SOFTINTR_QUEUES] = {SIR_CLOCK, SIR_NET, SIR_SERIAL};
    for (int i = 0; i < SOFTINTR_QUEUES; ++i) {
        softintr_queues[i].sq_list.init();
        softintr_queues[i].sq_bit = bits[i];
    }
}

softintr_handler* softintr_establish(int level, void (*fun)(void*), void* arg) {
    int q;
    switch (level) {
    case IPL_SOFTCLOCK: q = SOFTINTR_CLOCK; break;
    case IPL_SOFTNET: q = SOFTINTR_NET; break;
    case IPL_SOFTSERIAL: q = SOFTINTR_SERIAL; break;
    default: panic("softintr_establish");
    }
    uint32_t s = spl_raise(IPL_HIGH);
    softintr_handler* sh = record_get();
    spl_restore(s);
    if (sh == nullptr) return nullptr;
    sh->sh_list = {nullptr, nullptr};
    sh->sh_queue = &softintr_queues[q];
    sh->sh_fun = fun;
    sh->sh_arg = arg;
    sh->sh_pending = 0;
    return sh;
}

void softintr_disestablish(softintr_handler* sh) {
    uint32_t s = spl_raise(IPL_HIGH);
    if (sh->sh_pending) queue_unlink(sh);
    record_put(sh);
    spl_restore(s);
}

void softintr_dispatch(int qi) {
    softintr_queue* q = &softintr_queues[qi];
    for (;;) {
        uint32_t s = spl_raise(IPL_HIGH);
        softintr_handler* sh = q->sq_list.first;
        if (sh == nullptr) {
            spl_restore(s);
            return;
        }
        queue_unlink(sh);
        spl_restore(s);
        ++softintr_vm_count;
        sh->sh_fun(sh->sh_arg);
    }
}

// Takes the network soft-interrupt word with one exchange.
static inline uint32_t netisr_take() {
#ifdef MIRAST_HOSTED
    uint32_t n = netisr;
    netisr = 0;
    return n;
#else
    uint32_t n = 0;
    __asm__ volatile("xchgl %0, %1" : "+r"(n), "+m"(netisr) : : "memory");
    return n;
#endif
}

extern "C" void softintr_run_serial() {
    uint32_t ref = cpl;
    cpl = level_masks[IPL_SOFTSERIAL];
    softintr_dispatch(SOFTINTR_SERIAL);
    cpl = ref;
}

extern "C" void softintr_run_net() {
    uint32_t ref = cpl;
    cpl = level_masks[IPL_SOFTNET];
    uint32_t n = netisr_take();
    if (n & (1u << 28)) arpintr();
    if (n & (1u << 2)) ipintr();
    softintr_dispatch(SOFTINTR_NET);
    cpl = ref;
}

extern "C" void softintr_run_clock() {
    uint32_t ref = cpl;
    cpl = level_masks[IPL_SOFTCLOCK];
    softintr_dispatch(SOFTINTR_CLOCK);
    cpl = ref;
}
