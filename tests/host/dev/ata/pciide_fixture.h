// A PCI IDE function for hosted tests: its configuration registers (and those of a function-0
// sibling) in the fake configuration space, its bus-master register block on I/O ports, and
// a controller record set up as a chip routine leaves it, so that set-modes hooks and DMA
// hooks can be driven directly and their registers compared with golden values.
#pragma once

#include "tests/host/support/hosted.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/support/vm_machine.h"

#include <cstring>
#include <utility>
#include <vector>

#include "arch/i386/machdep.h"
#include "dev/ata/pciidevar.h"

namespace pciide_test {

// Per channel: a command byte, a status byte whose interrupt and error bits clear when
// written with 1 (the active bit only the test sets) and whose drive bits hold what is
// written, and the descriptor-table address. Every other byte of the block (chips keep
// registers of their own there, up to offset 0x3f) holds what is written.
struct busmaster_model {
    uint16_t base = 0xd000;
    uint8_t cmd[2] = {}, status[2] = {};
    uint32_t table[2] = {};
    uint8_t other[0x40] = {};
    std::vector<std::pair<int, uint8_t>> status_writes;   // channel, value

    void attach() {
        hosted::ports_attach(base, static_cast<uint16_t>(base + 0x3f),
                             {[this](uint16_t p, int w) { return in(p, w); },
                              [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
    }
    uint32_t other_4(int off) const {
        return other[off] | other[off + 1] << 8 | other[off + 2] << 16 | static_cast<uint32_t>(other[off + 3]) << 24;
    }
    uint32_t in(uint16_t port, int width) {
        int off = port - base, c = off / 8, reg = off % 8;
        if (off < 16 && reg == IDEDMA_CMD) return cmd[c];
        if (off < 16 && reg == IDEDMA_CTL) return status[c];
        if (off < 16 && reg == IDEDMA_TBL && width == 4) return table[c];
        if (width == 1) return other[off];
        if (width == 2) return other[off] | other[off + 1] << 8;
        return other_4(off);
    }
    void out(uint16_t port, uint32_t v, int width) {
        int off = port - base, c = off / 8, reg = off % 8;
        if (off >= 16 || (reg != IDEDMA_CMD && reg != IDEDMA_CTL && reg != IDEDMA_TBL)) {
            for (int i = 0; i < width; ++i) other[off + i] = static_cast<uint8_t>(v >> (8 * i));
            return;
        }
        if (reg == IDEDMA_CMD) cmd[c] = static_cast<uint8_t>(v);
        if (reg == IDEDMA_CTL) {
            status_writes.push_back({c, static_cast<uint8_t>(v)});
            uint8_t clear = v & (IDEDMA_CTL_ERR | IDEDMA_CTL_INTR);
            status[c] = static_cast<uint8_t>(((status[c] & ~clear) & ~0x60) | (v & 0x60));
        }
        if (reg == IDEDMA_TBL && width == 4) table[c] = v;
    }
};

struct pciide_fixture : ::testing::Test {
    pci_fixture pci{1};
    busmaster_model bm;
    pciide_softc sc{};
    idedma_table dummy_table[NIDEDMA_TABLES] = {};

    // The buses pci_device_search walks: bus 0 of the fake configuration space.
    pci_softc bus0{};
    device* bus_units[1] = {&bus0.sc_dev};
    void searchable_bus() {
        strcpy(bus0.sc_dev.dev_name, "pci0");
        bus0.sc_maxndevs = pci_bus_maxdevs(nullptr, 0);
        pci_cd.cd_devs = bus_units;
        pci_cd.cd_ndevs = 1;
    }
    void TearDown() override {
        pci_cd.cd_devs = nullptr;
        pci_cd.cd_ndevs = 0;
    }

    // Both channels native and waiting for an interrupt, each with one transfer whose
    // interrupt routine records the channel and takes the interrupt.
    channel_queue queues[2];
    wdc_xfer xfers[2];
    static inline std::vector<int> intr_taken;
    static int record_intr(wdc_channel* chp, wdc_xfer*, int) {
        intr_taken.push_back(chp->channel);
        return 1;
    }
    void waiting_channels() {
        intr_taken.clear();
        sc.sc_wdcdev.sc_dev.dev_flags = DVF_ACTIVE;
        for (int c = 0; c < 2; ++c) {
            pciide_channel& cp = sc.pciide_channels[c];
            cp.compat = 0;
            cp.hw_ok = 1;
            cp.wdc_chan.cmd_iot = I386_BUS_SPACE_IO;
            cp.wdc_chan.cmd_ioh = static_cast<bus_space_handle>(0xe800 + 8 * c);   // nothing there
            queues[c].sc_xfer.init();
            xfers[c] = wdc_xfer{};
            xfers[c].c_chp = &cp.wdc_chan;
            xfers[c].c_intr = record_intr;
            queues[c].sc_xfer.insert_tail(&xfers[c]);
            cp.wdc_chan.ch_queue = &queues[c];
            cp.wdc_chan.ch_flags = CHF_IRQ_WAIT;
        }
    }

    void SetUp() override {
        // Kernel memory, page tables and DMA memory over 20 MB of fake RAM.
        hosted::vm_boot(20u << 20, {{0x100, 0x1400, 0}}, 1);
        avail_end = 20u << 20;
        if (ioport_ex == nullptr) {
            i386_bus_space_init();
            i386_bus_space_malloc_ready();
        }
        ASSERT_EQ(pci_mode_detect(), 1);
        bm.attach();
    }
    // The IDE function at bus 0 device 1 function 1: I/O decoding on, the bus-master block
    // behind the base address register at 0x20.
    fake_function& function(uint32_t id, uint32_t class_reg) {
        fake_function& f = pci.add(0, 1, 1, id, class_reg);
        f.regs[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE;
        f.regs[PCIIDE_REG_BUS_MASTER_DMA / 4] = bm.base | 1u;
        f.bar_writable[4] = 0xfffffff0u;
        return f;
    }
    pci_attach_args attach_args(uint32_t id, uint32_t class_reg) {
        pci_attach_args pa{};
        pa.pa_iot = I386_BUS_SPACE_IO;
        pa.pa_memt = I386_BUS_SPACE_MEM;
        pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
        pa.pa_bus = 0;
        pa.pa_device = 1;
        pa.pa_function = 1;
        pa.pa_tag = pci_make_tag(nullptr, 0, 1, 1);
        pa.pa_id = id;
        pa.pa_class = class_reg;
        return pa;
    }
    // A controller as a chip routine leaves it: DMA usable through the model, every drive's
    // descriptor table present (so that set-modes hooks need no DMA memory).
    void controller(uint32_t id, int cap, uint8_t udma_cap) {
        sc.sc_pc = nullptr;
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(id);
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_wdcdev.cap = cap;
        sc.sc_wdcdev.PIO_cap = 4;
        sc.sc_wdcdev.DMA_cap = 2;
        sc.sc_wdcdev.UDMA_cap = udma_cap;
        sc.sc_dma_ok = 1;
        sc.sc_dma_iot = I386_BUS_SPACE_IO;
        sc.sc_dma_ioh = bm.base;
        sc.sc_wdcdev.channels = sc.wdc_chanarray;
        sc.sc_wdcdev.nchannels = PCIIDE_NUM_CHANNELS;
        for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
            pciide_channel& cp = sc.pciide_channels[c];
            sc.wdc_chanarray[c] = &cp.wdc_chan;
            cp.name = c == 0 ? "primary" : "secondary";
            cp.hw_ok = 1;
            cp.compat = 1;
            cp.wdc_chan.channel = c;
            cp.wdc_chan.wdc = &sc.sc_wdcdev;
            for (int d = 0; d < 2; ++d) {
                cp.wdc_chan.ch_drive[d].drive = static_cast<uint8_t>(d);
                cp.wdc_chan.ch_drive[d].chnl_softc = &cp.wdc_chan;
                cp.dma_maps[d].dma_table = dummy_table;
            }
        }
    }
    ata_drive_data* drive(int c, int d) { return &sc.pciide_channels[c].wdc_chan.ch_drive[d]; }
    void set_drive(int c, int d, uint16_t flags, uint8_t pio, uint8_t dma, uint8_t udma) {
        ata_drive_data* drvp = drive(c, d);
        drvp->drive_flags = flags;
        drvp->PIO_mode = pio;
        drvp->DMA_mode = dma;
        drvp->UDMA_mode = udma;
    }
    // One status write of the DMA-capable bits to the channel, or none when bits is 0.
    void expect_status_write(int channel, uint8_t bits, const char* name) {
        if (bits == 0) {
            EXPECT_TRUE(bm.status_writes.empty()) << name;
            return;
        }
        ASSERT_EQ(bm.status_writes.size(), 1u) << name;
        EXPECT_EQ(bm.status_writes[0].first, channel) << name;
        EXPECT_EQ(bm.status_writes[0].second, bits) << name;
    }
    wdc_channel* chan(int c) { return &sc.pciide_channels[c].wdc_chan; }
    uint32_t& conf(int reg) { return pci.at(0, 1, 1).regs[reg / 4]; }
};

}  // namespace pciide_test
