// The keyboard controller over the scripted 8042: a controller record with its slot data
// (polled or interrupt-driven), the bus space ready and a console transcript.
#pragma once

#include "tests/host/dev/pckbc/kbc_model.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/malloc.h"
#include "dev/pckbc/pckbcvar.h"

namespace kbctest {

struct kbc_fixture : ::testing::Test {
    kbc_model m;
    pckbc_internal t{};
    pckbc_softc sc{};
    pckbc_slotdata slots[2]{};
    std::vector<int> input[2];             // bytes the slots' input handlers received

    void SetUp() override {
        hosted::ports_reset();
        hosted::intr_reset();
        hosted::fibers_reset();
        if (kmem_map == nullptr) kmem_map_init();
        i386_bus_space_init();             // attached controllers keep their ports: start afresh
        i386_bus_space_malloc_ready();
        hosted::clock_start();
        hosted::console_clear();
        delay_reset();
        autoconf_reset();
        m.attach();
        t.t_iot = I386_BUS_SPACE_IO;
        t.t_ioh_d = 0x60;
        t.t_ioh_c = 0x64;
        t.t_addr = 0x60;
        t.t_cmdbyte = KC8_CPU;
        callout_init(&t.t_cleanup);
        for (int i = 0; i < 2; ++i) pckbc_slotdata_init(&slots[i]);
        t.t_slotdata[0] = &slots[0];
        t.t_sc = &sc;
        sc.id = &t;
        strcpy(sc.sc_dv.dev_name, "pckbc0");
        sc.inputhandler[0] = [](void* a, int b) { static_cast<std::vector<int>*>(a)->push_back(b); };
        sc.inputarg[0] = &input[0];
        sc.inputhandler[1] = sc.inputhandler[0];
        sc.inputarg[1] = &input[1];
    }
    void TearDown() override {
        callout_stop(&t.t_cleanup);
        hosted::fibers_reset();
        hosted::ports_reset();
    }
    // Interrupts while the controller has bytes, as the line would deliver them.
    void run_intr() {
        for (int i = 0; i < 100 && !m.out.empty(); ++i) {
            spl_guard s(IPL_TTY);
            (void)pckbcintr(&sc);
        }
    }
    int free_cmds(int slot) { return static_cast<int>(t.t_slotdata[slot]->freequeue.count()); }
};

}  // namespace kbctest
