// A fake PCI configuration space behind the ports of mechanism 1 (0xcf8/0xcfc) or
// mechanism 2 (0xcf8/0xcfa and 0xc000-0xcfff): functions with 64 registers each, BARs whose
// writable bits are set per test, and a record of accesses made below the clock level.
//
// Include after tests/host/support/hosted.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>

#include "arch/i386/intr.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "tests/host/support/intr_model.h"

struct fake_function {
    uint32_t regs[64] = {};
    // Per BAR (0x10-0x24): the bits a write can change; the rest read as stored.
    uint32_t bar_writable[6] = {};
    // Called after every write with the register's offset: a function with side effects.
    std::function<void(fake_function&, int reg)> after_write;
};

struct pci_fixture {
    int mechanism;
    std::map<std::tuple<int, int, int>, fake_function> funcs;
    uint32_t mode1_addr = 0;
    uint8_t mode2_enable = 0, mode2_forward = 0;
    int unlocked_accesses = 0;             // data accesses made below IPL_CLOCK

    explicit pci_fixture(int mech) : mechanism(mech) {
        hosted::ports_reset();
        hosted::intr_reset();
        hosted::console_clear();
        pci_mode = -1;
        if (mech == 0) return;             // no chipset: every port reads all ones
        hosted::ports_attach(0xcf8, 0xcff, {[this](uint16_t p, int w) { return in(p, w); },
                                            [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
        if (mech == 2)
            hosted::ports_attach(0xc000, 0xcfff, {[this](uint16_t p, int w) { return in2(p, w); },
                                                  [this](uint16_t p, uint32_t v, int w) { out2(p, v, w); }});
    }
    ~pci_fixture() { hosted::ports_reset(); pci_mode = -1; }

    // A function with an ID, class register and header type byte.
    fake_function& add(int bus, int dev, int fn, uint32_t id, uint32_t class_reg = 0, uint32_t bhlc = 0) {
        fake_function& f = funcs[{bus, dev, fn}];
        f.regs[0] = id;
        f.regs[2] = class_reg;
        f.regs[3] = bhlc;
        return f;
    }
    fake_function& at(int bus, int dev, int fn) { return funcs[{bus, dev, fn}]; }

    bool locked() const { return (cpl & level_masks[IPL_CLOCK]) == level_masks[IPL_CLOCK]; }

    uint32_t read_reg(int bus, int dev, int fn, int reg) {
        if (!locked()) ++unlocked_accesses;
        auto it = funcs.find({bus, dev, fn});
        return it == funcs.end() ? 0xffffffffu : it->second.regs[(reg & 0xff) / 4];
    }
    void write_reg(int bus, int dev, int fn, int reg, uint32_t v) {
        if (!locked()) ++unlocked_accesses;
        auto it = funcs.find({bus, dev, fn});
        if (it == funcs.end()) return;
        fake_function& f = it->second;
        int r = (reg & 0xff) / 4;
        if (r >= 4 && r < 10) v = (v & f.bar_writable[r - 4]) | (f.regs[r] & ~f.bar_writable[r - 4]);
        f.regs[r] = v;
        if (f.after_write) f.after_write(f, r * 4);
    }

    uint32_t in(uint16_t port, int width) {
        if (mechanism == 1) {
            if (port == 0xcf8 && width == 4) return mode1_addr;
            if (port == 0xcfc && width == 4 && (mode1_addr & 0x80000000u))
                return read_reg((mode1_addr >> 16) & 0xff, (mode1_addr >> 11) & 0x1f,
                                (mode1_addr >> 8) & 7, mode1_addr & 0xfc);
            return 0xffffffffu;
        }
        if (port == 0xcf8 && width == 1) return mode2_enable;
        if (port == 0xcfa && width == 1) return mode2_forward;
        return 0xffffffffu;
    }
    void out(uint16_t port, uint32_t v, int width) {
        if (mechanism == 1) {
            if (port == 0xcf8 && width == 4) mode1_addr = v;
            else if (port == 0xcfc && width == 4 && (mode1_addr & 0x80000000u))
                write_reg((mode1_addr >> 16) & 0xff, (mode1_addr >> 11) & 0x1f, (mode1_addr >> 8) & 7,
                          mode1_addr & 0xfc, v);
            return;
        }
        if (port == 0xcf8 && width == 1) mode2_enable = static_cast<uint8_t>(v);
        if (port == 0xcfa && width == 1) mode2_forward = static_cast<uint8_t>(v);
    }
    uint32_t in2(uint16_t port, int) {
        if (!(mode2_enable & 0xf0)) return 0xffffffffu;
        return read_reg(mode2_forward, (port >> 8) & 0xf, (mode2_enable >> 1) & 7, port & 0xff);
    }
    void out2(uint16_t port, uint32_t v, int) {
        if (!(mode2_enable & 0xf0)) return;
        write_reg(mode2_forward, (port >> 8) & 0xf, (mode2_enable >> 1) & 7, port & 0xff, v);
    }
};
