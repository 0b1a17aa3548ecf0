// The ti driver: product table, attach, the two-wire EEPROM, chip set-up, firmware download
// and initialisation, the receive rings and jumbo pool, the send path of both generations,
// the interrupt and events, media, ioctl and multicast. See if_tivar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints its line and undoes what was
//   made (the interrupt, the shutdown hook, DMA memory, the register mapping).
// - Everything else runs at IPL_NET; ti_jfree raises IPL_VM around its lists.
// - One doorbell per pass: a start pass writes the send producer once, a receive pass
//   announces each ring's producer once.
#include "dev/nic/if_tivar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/nic_dma.h"
#include "inet/in_var.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/mbuf.h"
#include "sys/errno.h"

// ca_devsize covers the whole ti_softc because ti_attach casts the device it is given to that
// type. Detach and activate are null: the driver provides neither.
constinit const cfattach ti_ca = {
    .ca_devsize = sizeof(ti_softc),
    .ca_match = ti_match,
    .ca_attach = ti_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// ti_lookup scans until the null name, so new boards go above the last row. A new copper board
// must also be added to the sc_copper test in ti_attach, which compares the ids again to choose
// the media list.
constinit const ti_product ti_products[] = {
    {0x12ae, 0x0001, "Alteon AceNIC 1000BASE-SX Ethernet"},
    {0x12ae, 0x0002, "Alteon AceNIC 1000BASE-T Ethernet"},
    {0x10b7, 0x0001, "3Com 3c985-SX Gigabit Ethernet"},
    {0x1385, 0x620a, "Netgear GA620 1000BASE-SX Ethernet"},
    {0x1385, 0x630a, "Netgear GA620 1000BASE-T Ethernet"},
    {0x10a9, 0x0009, "Silicon Graphics Gigabit Ethernet"},
    {0, 0, nullptr},
};

namespace {

constexpr int TI_PCI_LOMEM = 0x10;
constexpr int TX_TIMEOUT = 5;
constexpr int TI_TX_LOW_WATER = 16;        // send descriptors a packet must leave free
constexpr uint32_t BOOT_VERBOSE = 0x20000;
constexpr uint32_t TI_IFM_HDX = 0x00200000;  // the media word's half-duplex option
constexpr uint32_t TI_EEPROM_DEVICE_WRITE = 0xa0, TI_EEPROM_DEVICE_READ = 0xa1, TI_EE_MAC_OFFSET = 0x8e;

inline ti_softc* ti_of(ifnet* ifp) { return static_cast<ti_softc*>(ifp->if_softc); }
// A read followed by a write, not one atomic step: the caller's interrupt level must keep other
// code off the register in between.
inline void TI_SETBIT(ti_softc* sc, uint32_t r, uint32_t b) { CSR_WRITE_4(sc, r, CSR_READ_4(sc, r) | b); }
inline void TI_CLRBIT(ti_softc* sc, uint32_t r, uint32_t b) { CSR_WRITE_4(sc, r, CSR_READ_4(sc, r) & ~b); }
// The shared block is loaded as one DMA segment, so the bus address of a field is the block's base
// plus the field's offset from TI_RDOFF.
inline uint32_t RDATA_ADDR(const ti_softc* sc, uint32_t off) { return sc->sc_rdata_phys + off; }
#define TI_RDOFF(field) static_cast<uint32_t>(offsetof(ti_shared_block, field))

// The chip takes addresses as two 32-bit words; bus addresses here fit in the low one, so the high
// word is zero.
void ti_hostaddr_set(uint32_t* hi, uint32_t* lo, uint32_t addr) {
    *hi = 0;
    *lo = addr;
}

void ti_rdata_sync(ti_softc* sc, uint32_t off, uint32_t len, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_rdata_map, off, len, ops);
}

// The checksum bits a receive descriptor or ring asks for, from the enabled capabilities.
uint16_t ti_rx_csum_flags(ti_softc* sc) {
    uint64_t cap = ti_ifp(sc)->if_capenable;
    uint16_t f = 0;
    if (cap & IFCAP_CSUM_IPv4) f |= TI_BDFLAG_IP_CKSUM;
    // TCP and UDP share one chip bit, so enabling either capability asks for both sums. The
    // capabilities are read again for each descriptor posted, so a change reaches new buffers as
    // they go in.
    if (cap & (IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4)) f |= TI_BDFLAG_TCP_UDP_CKSUM;
    return f;
}

// The start condition of a two-wire bus: the data line falls while the clock is high. TXEN makes
// the host drive the line, and the clock ends low so that the first data bit may change.
void ti_eeprom_start(ti_softc* sc) {
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
}

// The stop condition: the data line rises while the clock is high. The line is set low with the
// driver off first, so that turning TXEN on does not itself produce the edge. At the end the line
// is released and the clock is low again.
void ti_eeprom_stop(ti_softc* sc) {
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
}

// One page-aligned DMA block in one segment, mapped coherent, with a loaded map: 0, or the
// failing step's error with "<device>: can't <step> <what>, error = <e>" printed and
// nothing left.
int ti_dma_block_alloc(ti_softc* sc, const char* what, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                       bus_dmamap_t* map) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    *nseg = 0;
    *kva = nullptr;
    *map = nullptr;
    int error;
    const char* step = "allocate";
    // Each branch runs one step, with `step` set just before the call for the message. A failing
    // step clears its own output, so the common exit below sees only what the earlier steps made.
    if ((error = t->dmamem_alloc(t, size, PAGE_SIZE, 0, seg, 1, nseg, BUS_DMA_NOWAIT)) != 0) {
        *nseg = 0;
    } else if (step = "map", (error = t->dmamem_map(t, seg, *nseg, size, kva, BUS_DMA_COHERENT)) != 0) {
        *kva = nullptr;
    } else if (step = "create", (error = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, map)) != 0) {
        *map = nullptr;
    } else if (step = "load", (error = t->dmamap_load(t, *map, *kva, size, nullptr, BUS_DMA_NOWAIT)) == 0) {
        return 0;
    }
    // The first letter tells the map steps (create, load) from the memory steps (allocate, map),
    // and the message gains " DMA map" for the former. A new step whose name starts with c or l
    // would get that suffix too.
    bool is_map = step[0] == 'c' || step[0] == 'l';
    printf("%s: can't %s %s%s, error = %d\n", name, step, what, is_map ? " DMA map" : "", error);
    nic_control_data_free(t, size, seg, nseg, kva, map);
    return error;
}

// Releases the pool first, then the shared block. Attach arms this before the jumbo pool is made,
// so it also runs when the pool's allocation failed. The typed pointers pass through a void* copy,
// so they are cleared here by hand.
void ti_release_dma(ti_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    void* kva = sc->sc_jumbo_buf;
    nic_control_data_free(t, TI_JMEM, &sc->sc_jumbo_seg, &sc->sc_jumbo_nseg, &kva, &sc->sc_jumbo_map);
    sc->sc_jumbo_buf = nullptr;
    kva = sc->sc_rdata;
    nic_control_data_free(t, sizeof(ti_shared_block), &sc->sc_rdata_seg, &sc->sc_rdata_nseg, &kva, &sc->sc_rdata_map);
    sc->sc_rdata = nullptr;
}

// The send descriptor `idx` of a Tigon 1, in board memory through the window.
uint32_t ti_nic_txd(ti_softc* sc, uint32_t idx) {
    // Moves the shared window as a side effect, so the offset returned holds only until the window
    // moves again. Descriptor 300 lies in window 300 / 128 = 2 at position 300 % 128 = 44.
    CSR_WRITE_4(sc, TI_WINBASE, TI_TX_RING_BASE + TI_WINLEN * (idx / 128));
    return TI_WINDOW + static_cast<uint32_t>(sizeof(ti_tx_bd)) * (idx % 128);
}

}  // namespace

// Null means the board is not in the table; ti_match turns that into 0, and ti_attach gives up.
const ti_product* ti_lookup(const pci_attach_args* pa) {
    for (const ti_product* p = ti_products; p->ti_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->ti_vendor && pci_product(pa->pa_id) == p->ti_product) return p;
    return nullptr;
}

int ti_match(device*, cfdata*, void* aux) { return ti_lookup(static_cast<pci_attach_args*>(aux)) != nullptr; }

// ---- Commands.

void ti_command(ti_softc* sc, uint32_t cmd) { ti_command_ext(sc, cmd, nullptr, 0); }

// The command word goes into the slot at the saved producer and its arguments into the slots after
// it, wrapping at the ring's end: a command in the last slot has its first argument in slot 0.
void ti_command_ext(ti_softc* sc, uint32_t cmd, const uint32_t* args, int count) {
    uint32_t idx = sc->sc_cmd_saved_prodidx % TI_CMD_RING_CNT;
    CSR_WRITE_4(sc, TI_GCR_CMDRING + 4 * idx, cmd);
    idx = (idx + 1) % TI_CMD_RING_CNT;
    for (int i = 0; i < count; ++i) {
        CSR_WRITE_4(sc, TI_GCR_CMDRING + 4 * idx, args[i]);
        idx = (idx + 1) % TI_CMD_RING_CNT;
    }
    // Written last, so the chip sees the command only once its arguments are in the ring. The
    // saved copy is where the next command starts.
    CSR_WRITE_4(sc, TI_MB_CMDPROD_IDX, idx);
    sc->sc_cmd_saved_prodidx = static_cast<uint16_t>(idx);
}

// ---- The EEPROM (two-wire, on the local-control pins).

int ti_eeprom_send_byte(ti_softc* sc, int byte) {
    // Sends the byte high bit first, then reads the acknowledgement: 0 when the device pulled the
    // line low, nonzero when it did not answer. 0xa0 goes out as 1, 0, 1, 0, 0, 0, 0, 0.
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    for (int i = 0x80; i != 0; i >>= 1) {
        // The data line changes while the clock is low; a change while it is high would be taken
        // for a start or stop.
        if (byte & i) TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
        else TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_DOUT);
        delay(1);
        TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
        delay(1);
        TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
    }
    // The host lets go of the line for the ninth clock, so that the device can drive its
    // acknowledgement.
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
    int ack = (CSR_READ_4(sc, TI_MISC_LOCAL_CTL) & TI_MLC_EE_DIN) != 0;
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
    return ack;
}

// A read at a chosen address takes two parts: a write transaction that sets the address, high byte
// first, then a read transaction for the byte. Address 0x8e is sent as 0x00, 0x8e. Returns 1 when
// a byte is not acknowledged, leaving *dest untouched.
int ti_eeprom_read_byte(ti_softc* sc, int addr, uint8_t* dest) {
    const char* name = sc->sc_dev.dev_name;
    ti_eeprom_start(sc);
    if (ti_eeprom_send_byte(sc, TI_EEPROM_DEVICE_WRITE)) {
        printf("%s: failed to send write command, status: %x\n", name, CSR_READ_4(sc, TI_MISC_LOCAL_CTL));
        return 1;
    }
    if (ti_eeprom_send_byte(sc, (addr >> 8) & 0xff) || ti_eeprom_send_byte(sc, addr & 0xff)) {
        printf("%s: failed to send address, status: %x\n", name, CSR_READ_4(sc, TI_MISC_LOCAL_CTL));
        return 1;
    }
    // Ends the write transaction and starts a new one, since the direction is chosen by the device
    // byte that follows a start.
    ti_eeprom_stop(sc);
    ti_eeprom_start(sc);
    if (ti_eeprom_send_byte(sc, TI_EEPROM_DEVICE_READ)) {
        printf("%s: failed to send read command, status: %x\n", name, CSR_READ_4(sc, TI_MISC_LOCAL_CTL));
        return 1;
    }
    // From here the device drives the data line and the host only supplies the clock.
    TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_TXEN);
    uint8_t byte = 0;
    for (int i = 0x80; i != 0; i >>= 1) {
        TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
        delay(1);
        // Sampled while the clock is high, when the device holds its bit steady; the first bit
        // read is the highest.
        if (CSR_READ_4(sc, TI_MISC_LOCAL_CTL) & TI_MLC_EE_DIN) byte = static_cast<uint8_t>(byte | i);
        TI_CLRBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_EE_CLK);
        delay(1);
    }
    ti_eeprom_stop(sc);
    *dest = byte;
    return 0;
}

// Runs a full transaction per byte. A failure stops the loop, so dest may then hold the bytes read
// so far and must not be used. For the station address it reads 0x8e to 0x93.
int ti_eeprom_read(ti_softc* sc, uint8_t* dest, int off, int cnt) {
    for (int i = 0; i < cnt; ++i)
        if (ti_eeprom_read_byte(sc, off + i, &dest[i]) != 0) return 1;
    return 0;
}

// ---- Board memory and firmware.

void ti_nic_memory_write(ti_softc* sc, uint32_t addr, uint32_t len, const uint8_t* src) {
    // Copies through the window, one window's share per turn. A write of 20 bytes starting 8 bytes
    // before a window's end goes as 8 bytes, then 12 at the start of the next. A null src writes
    // zeros, which clears bss and the board's memory.
    while (len > 0) {
        uint32_t off = addr % TI_WINLEN;
        uint32_t piece = TI_WINLEN - off < len ? TI_WINLEN - off : len;
        // Masking with TI_WINLEN - 1 gives the window's start only if the window length is a power
        // of two.
        CSR_WRITE_4(sc, TI_WINBASE, addr & ~(TI_WINLEN - 1));
        for (uint32_t i = 0; i < piece; i += 4) {
            uint32_t w = 0;
            // Board memory is written in whole words; a tail shorter than four bytes is padded
            // with zeros. With 6 bytes left, the second word holds 2 bytes of data and 2 of zero.
            // memcpy also copes with a source that is not aligned.
            if (src != nullptr) memcpy(&w, src + i, piece - i < 4 ? piece - i : 4);
            CSR_WRITE_4(sc, TI_WINDOW + off + i, w);
        }
        addr += piece;
        len -= piece;
        if (src != nullptr) src += piece;
    }
}

// Writes the generation's image into board memory and points the processor at its start:
// 0, ENOENT when no image is present for the chip, ENXIO for an unknown generation.
int ti_loadfw(ti_softc* sc) {
    // sc_hwrev indexes ti_firmware below, so a value other than 1 or 2 must be refused first.
    if (sc->sc_hwrev != 1 && sc->sc_hwrev != 2) {
        printf("%s: can't load firmware: unknown hardware rev\n", sc->sc_dev.dev_name);
        return ENXIO;
    }
    const ti_firmware_image* fw = ti_firmware[sc->sc_hwrev];
    // ENOENT is kept apart from other errors because ti_init prints a different message for it.
    if (!ti_firmware_present(fw)) return ENOENT;
    for (const ti_fw_segment* s : {&fw->text, &fw->rodata, &fw->data}) ti_nic_memory_write(sc, s->addr, s->len, s->data);
    // These two sections have no bytes in the image; the null source zeroes them, as the program
    // expects of its uninitialised data.
    ti_nic_memory_write(sc, fw->sbss.addr, fw->sbss.len, nullptr);
    ti_nic_memory_write(sc, fw->bss.addr, fw->bss.len, nullptr);
    // This sets where the processor will begin but does not start it: it is halted until
    // ti_gib_setup clears the halt bit.
    CSR_WRITE_4(sc, TI_CPU_PROGRAM_COUNTER, fw->start);
    return 0;
}

// Halts the chip, finds its generation and sets its bus and DMA options. Attach, ti_stop and
// ti_shutdown all use it, so it must work on a fresh chip and on a running one. It leaves the
// processor halted, and sets sc_hwrev, on which the rest of the driver branches.
int ti_chip_setup(ti_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    sc->sc_linkstat = TI_EV_CODE_LINK_DOWN;
    CSR_WRITE_4(sc, TI_MISC_HOST_CTL, TI_MHC_INIT);
    if (CSR_READ_4(sc, TI_CPU_STATE) & TI_CPUSTATE_ROMFAIL) {
        printf("%s: board self-diagnostics failed!\n", name);
        return ENODEV;
    }
    // The processor is stopped before the settings below change, so no firmware runs while they
    // do.
    TI_SETBIT(sc, TI_CPU_STATE, TI_CPUSTATE_HALT);
    switch (TI_MHC_CHIP_REV(CSR_READ_4(sc, TI_MISC_HOST_CTL))) {
    case TI_REV_TIGON_I: sc->sc_hwrev = 1; break;
    case TI_REV_TIGON_II: sc->sc_hwrev = 2; break;
    default: printf("%s: unsupported chip revision\n", name); return ENODEV;
    }
    if (sc->sc_hwrev == 2) {
        // The second generation has a further processor control register, which needs its own
        // halt.
        TI_SETBIT(sc, TI_CPU_CTL_B, TI_CPUSTATE_HALT);
        TI_SETBIT(sc, TI_MISC_LOCAL_CTL, TI_MLC_SRAM_BANK_512K);
        TI_SETBIT(sc, TI_MISC_CONF, TI_MCR_SRAM_SYNCHRONOUS);
    }
    CSR_WRITE_4(sc, TI_PCI_STATE, TI_PCISTATE_INIT);
    // These bits go in after the plain write of TI_PCI_STATE above, which replaces the register's
    // whole contents and would wipe them.
    if (sc->sc_hwrev == 2) TI_SETBIT(sc, TI_PCI_STATE, TI_PCISTATE_MRM);
    TI_CLRBIT(sc, TI_PCI_STATE, TI_PCISTATE_READ_MAXDMA_MASK);
    if (CSR_READ_4(sc, TI_PCI_CMDSTAT) & TI_PCI_WRITE_INVAL) {
        uint32_t line = CSR_READ_4(sc, TI_PCI_BIST) & 0xff;
        // Memory write and invalidate works on whole cache lines, so it stays on only for the line
        // sizes listed. A size of 0 or 128, for example, turns it off; the board then works with
        // ordinary writes.
        if (line != 1 && line != 4 && line != 8 && line != 16 && line != 32 && line != 64) {
            if (boot_flags & BOOT_VERBOSE)
                printf("%s: cache line size %d not supported; disabling PCI MWI\n", name, static_cast<int>(line));
            TI_CLRBIT(sc, TI_PCI_CMDSTAT, TI_PCI_WRITE_INVAL);
        }
    }
    TI_SETBIT(sc, TI_PCI_STATE, TI_PCISTATE_MINDMA);
    uint32_t mode = TI_OPMODE_INIT;
    // One enabled checksum capability is enough to leave transmit checksums on; the mode bit is
    // added when all three are off.
    if ((ti_ifp(sc)->if_capenable & (IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4)) == 0)
        mode |= TI_OPMODE_NO_TX_CSUM;
    CSR_WRITE_4(sc, TI_GCR_OPMODE, mode);
    CSR_WRITE_4(sc, TI_GCR_DMA_WRITECFG, TI_DMA_STATE_INIT);
    CSR_WRITE_4(sc, TI_GCR_DMA_READCFG, TI_DMA_STATE_INIT);
    // Done last, because the check relies on sc_hwrev and may itself change TI_PCI_STATE.
    if (ti_slot64_check(sc) != 0) {
        printf("%s: bios thinks we're in a 64 bit slot, but we aren't", name);
        return EINVAL;
    }
    return 0;
}

// A board that believes it sits in a 64-bit slot: the two station-address words alias in a
// 32-bit one.
int ti_slot64_check(ti_softc* sc) {
    // With this bit already set there is nothing to find out. Otherwise both words are zeroed and
    // a pattern goes into the first; if it shows up in the second, the two alias. The first
    // generation then fails, while the second is switched to 32-bit mode. The test destroys the
    // station address, which ti_init_finish writes again.
    if (CSR_READ_4(sc, TI_PCI_STATE) & TI_PCISTATE_32BIT_BUS) return 0;
    CSR_WRITE_4(sc, TI_GCR_PAR0, 0);
    CSR_WRITE_4(sc, TI_GCR_PAR1, 0);
    CSR_WRITE_4(sc, TI_GCR_PAR0, 0x5555aaaa);
    if (CSR_READ_4(sc, TI_GCR_PAR1) == 0x5555aaaa) {
        if (sc->sc_hwrev == 1) return EINVAL;
        TI_SETBIT(sc, TI_PCI_STATE, TI_PCISTATE_32BIT_BUS);
    }
    return 0;
}

// Describes every ring to the firmware in the information block, loads the firmware and starts it.
// The block must be complete before the processor runs. Success means just that the firmware was
// started: the rest is done by ti_init_finish when the firmware reports that it is up.
int ti_gib_setup(ti_softc* sc) {
    ifnet* ifp = ti_ifp(sc);
    ti_info_block* info = &sc->sc_rdata->ti_info;
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 1);
    CSR_WRITE_4(sc, TI_GCR_GENINFO_HI, 0);
    CSR_WRITE_4(sc, TI_GCR_GENINFO_LO, RDATA_ADDR(sc, TI_RDOFF(ti_info)));
    // Without an image the processor stays halted and the chip masked.
    if (int error = ti_loadfw(sc); error != 0) return error;

    ti_hostaddr_set(&info->ti_ev_rcb.ti_addr_hi, &info->ti_ev_rcb.ti_addr_lo, RDATA_ADDR(sc, TI_RDOFF(ti_event_ring)));
    info->ti_ev_rcb.ti_flags = 0;
    ti_hostaddr_set(&info->ti_ev_prodidx_ptr.hi, &info->ti_ev_prodidx_ptr.lo, RDATA_ADDR(sc, TI_RDOFF(ti_ev_prodidx)));
    sc->sc_rdata->ti_ev_prodidx = 0;
    // The chip's consumer, the driver's saved copy and the producer in memory must agree, or old
    // events would be handled or new ones skipped.
    CSR_WRITE_4(sc, TI_GCR_EVENTCONS_IDX, 0);
    sc->sc_ev_saved_considx = 0;

    info->ti_cmd_rcb = {0, 0x100, 0, 0, 0};    // the chip's own address of its command ring
    // The ring's slots, both indices and the saved producer start from zero together, so that the
    // next command goes into slot 0, where the chip looks first.
    for (int i = 0; i < TI_CMD_RING_CNT; ++i) CSR_WRITE_4(sc, TI_GCR_CMDRING + 4u * i, 0);
    CSR_WRITE_4(sc, TI_GCR_CMDCONS_IDX, 0);
    CSR_WRITE_4(sc, TI_MB_CMDPROD_IDX, 0);
    sc->sc_cmd_saved_prodidx = 0;

    ti_hostaddr_set(&info->ti_refresh_stats_ptr.hi, &info->ti_refresh_stats_ptr.lo, RDATA_ADDR(sc, TI_RDOFF(ti_info)));

    uint16_t rxflags = ti_rx_csum_flags(sc);
    // Tag handling is chosen from the number of VLANs at this moment. The ring control blocks keep
    // the choice until the next ti_init.
    if (sc->sc_ethercom.ec_nvlans > 0) rxflags |= TI_RCB_FLAG_VLAN_ASSIST;
    auto rx_rcb = [&](ti_ring_control_block* rcb, uint32_t off, uint16_t len, uint16_t extra) {
        ti_hostaddr_set(&rcb->ti_addr_hi, &rcb->ti_addr_lo, RDATA_ADDR(sc, off));
        rcb->ti_max_len = len;
        rcb->ti_flags = static_cast<uint16_t>(rxflags | extra);
    };
    // The three receive rings share the checksum and tag flags and differ in address, buffer
    // length and extra flag. The mini ring is marked disabled on a Tigon 1, and ti_init_finish
    // then leaves it unfilled.
    rx_rcb(&info->ti_std_rx_rcb, TI_RDOFF(ti_rx_std_ring), TI_STD_FRAMELEN, 0);
    rx_rcb(&info->ti_jumbo_rx_rcb, TI_RDOFF(ti_rx_jumbo_ring), TI_JUMBO_FRAMELEN, 0);
    rx_rcb(&info->ti_mini_rx_rcb, TI_RDOFF(ti_rx_mini_ring), TI_MINI_ROOM,
           sc->sc_hwrev == 1 ? TI_RCB_FLAG_RING_DISABLED : 0);

    ti_hostaddr_set(&info->ti_return_rcb.ti_addr_hi, &info->ti_return_rcb.ti_addr_lo,
                    RDATA_ADDR(sc, TI_RDOFF(ti_rx_return_ring)));
    info->ti_return_rcb.ti_flags = 0;
    // For this ring the length field holds the number of entries, not a frame length; the send
    // ring below does the same.
    info->ti_return_rcb.ti_max_len = TI_RETURN_RING_CNT;
    ti_hostaddr_set(&info->ti_return_prodidx_ptr.hi, &info->ti_return_prodidx_ptr.lo,
                    RDATA_ADDR(sc, TI_RDOFF(ti_return_prodidx)));

    CSR_WRITE_4(sc, TI_WINBASE, TI_TX_RING_BASE);
    memset(sc->sc_rdata->ti_tx_ring, 0, sizeof sc->sc_rdata->ti_tx_ring);
    ti_ring_control_block* rcb = &info->ti_tx_rcb;
    // A Tigon 2 fetches send descriptors from host memory. A Tigon 1 has them in its own memory,
    // so the ring address below is a board address for it and a bus address for the other.
    rcb->ti_flags = sc->sc_hwrev == 1 ? 0 : TI_RCB_FLAG_HOST_RING;
    uint64_t cap = ifp->if_capenable;
    if (cap & IFCAP_CSUM_IPv4) rcb->ti_flags |= TI_RCB_FLAG_IP_CKSUM;
    if (cap & (IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4))
        rcb->ti_flags |= TI_RCB_FLAG_TCP_UDP_CKSUM | TI_RCB_FLAG_NO_PHDR_CKSUM;
    if (sc->sc_ethercom.ec_nvlans > 0) rcb->ti_flags |= TI_RCB_FLAG_VLAN_ASSIST;
    rcb->ti_max_len = TI_TX_RING_CNT;
    ti_hostaddr_set(&rcb->ti_addr_hi, &rcb->ti_addr_lo,
                    sc->sc_hwrev == 1 ? TI_TX_RING_BASE : RDATA_ADDR(sc, TI_RDOFF(ti_tx_ring)));
    ti_hostaddr_set(&info->ti_tx_considx_ptr.hi, &info->ti_tx_considx_ptr.lo, RDATA_ADDR(sc, TI_RDOFF(ti_tx_considx)));

    // The block must reach the chip before the processor starts, and the chip writes statistics
    // back into it; hence both directions.
    ti_rdata_sync(sc, TI_RDOFF(ti_info), sizeof(ti_info_block), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    // A local copy, so repeated inits do not shrink the setting. With the default of 200, a large
    // MTU or the VLAN-MTU capability gives 200 / 10 = 20.
    uint32_t rx_coal = sc->sc_rx_coal_ticks;
    if (ifp->if_data.ifi_mtu > TI_STD_FRAMELEN || (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU))
        rx_coal /= 10;
    CSR_WRITE_4(sc, TI_GCR_RX_COAL_TICKS, rx_coal);
    CSR_WRITE_4(sc, TI_GCR_TX_COAL_TICKS, sc->sc_tx_coal_ticks);
    CSR_WRITE_4(sc, TI_GCR_STAT_TICKS, sc->sc_stat_ticks);
    CSR_WRITE_4(sc, TI_GCR_RX_MAX_COAL_BD, sc->sc_rx_max_coal_bds);
    CSR_WRITE_4(sc, TI_GCR_TX_MAX_COAL_BD, sc->sc_tx_max_coal_bds);
    CSR_WRITE_4(sc, TI_GCR_TX_BUFFER_RATIO, sc->sc_tx_buf_ratio);

    // Interrupts are opened before the processor is released, because the firmware's first event
    // is what carries initialisation on.
    CSR_WRITE_4(sc, TI_GCR_MASK_INTRS, 0);
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 0);
    TI_CLRBIT(sc, TI_CPU_STATE, TI_CPUSTATE_HALT | TI_CPUSTATE_STEP);   // the firmware runs
    return 0;
}

// ---- Attach. Autoconfiguration.

void ti_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ti_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = ti_ifp(sc);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    const ti_product* tp = ti_lookup(pa);
    if (tp == nullptr) {
        printf("ti_attach: were did the card go ?\n");
        return;
    }
    printf(": %s (rev. 0x%02x)\n", tp->ti_name, pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG)));

    constexpr int memtype = PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT;
    // A linear mapping is tried first because the first generation needs it; the plain mapping is
    // accepted for now, and the generation is checked further down.
    bool linear = pci_bar_map(pa, TI_PCI_LOMEM, memtype, BUS_SPACE_MAP_LINEAR, &sc->sc_btag, &sc->sc_bhandle,
                              nullptr, &sc->sc_sz) == 0;
    if (!linear &&
        pci_bar_map(pa, TI_PCI_LOMEM, memtype, 0, &sc->sc_btag, &sc->sc_bhandle, nullptr, &sc->sc_sz) != 0) {
        printf(": can't map memory space\n");
        return;
    }
    // From here an early return runs the undo steps armed so far, the latest first. A new step
    // that acquires something needs its own undo right after it, and a keep() at the end.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_btag, sc->sc_bhandle, sc->sc_sz); });
    // Zero records that the mapping is not linear; the test for the first generation reads it.
    sc->sc_lhandle = linear ? sc->sc_bhandle : 0;
    sc->sc_dmat = pa->pa_dmat;
    // The chip reads and writes host memory itself, which it can do only as a bus master.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, ti_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });
    printf("%s: interrupting at %s\n", name, intrstr);
    // A failed hook does not stop attach, which is why the undo tests for null.
    sc->sc_sdhook = shutdownhook_establish(ti_shutdown, sc);
    undo unhook_sd([&] {
        if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
        sc->sc_sdhook = nullptr;
    });

    if (ti_chip_setup(sc) != 0) {
        printf("%s: chip initialization failed\n", name);
        return;
    }
    if (sc->sc_hwrev == 1) {
        // Both pairs of routines lead to the same shared code, which branches on sc_hwrev where
        // the descriptors live in different memory.
        sc->sc_encap = ti_encap_hwrev1;
        sc->sc_txeof = ti_txeof_hwrev1;
        // Its send ring lives in board memory behind the window, reachable only through a
        // linear mapping.
        if (sc->sc_lhandle == 0) {
            printf("%s: memory space not mapped linear\n", name);
            return;
        }
    } else if (sc->sc_hwrev == 2) {
        sc->sc_encap = ti_encap_hwrev2;
        sc->sc_txeof = ti_txeof_hwrev2;
    } else {
        printf("%s: Unknown chip version: %d\n", name, sc->sc_hwrev);
        return;
    }

    // The board's memory is cleared while the processor is halted, then the chip is set up afresh;
    // ti_stop goes through the same sequence.
    ti_nic_memory_write(sc, TI_BOARD_CLEAR_BASE, TI_BOARD_CLEAR_LEN, nullptr);
    if (ti_chip_setup(sc) != 0) {
        printf("%s: chip initialization failed\n", name);
        return;
    }

    uint8_t enaddr[ETHER_ADDR_LEN];
    if (ti_eeprom_read(sc, enaddr, TI_EE_MAC_OFFSET, ETHER_ADDR_LEN) != 0) {
        printf("%s: failed to read station address\n", name);
        return;
    }
    printf("%s: Ethernet address: %s\n", name, ether_sprintf(enaddr));

    void* kva;
    if (ti_dma_block_alloc(sc, "ring buffer", sizeof(ti_shared_block), &sc->sc_rdata_seg, &sc->sc_rdata_nseg, &kva,
                           &sc->sc_rdata_map) != 0)
        return;
    // Armed as soon as the shared block exists, so a failure in the jumbo pool below releases it.
    undo release_dma([&] { ti_release_dma(sc); });
    sc->sc_rdata = static_cast<ti_shared_block*>(kva);
    // The map was created for a single segment, so its first address covers the whole block.
    sc->sc_rdata_phys = sc->sc_rdata_map->dm_segs[0].ds_addr;
    // Zeroes the rings and the three indices the firmware writes, so nothing looks pending before
    // it runs.
    memset(sc->sc_rdata, 0, sizeof(ti_shared_block));

    if (ti_jumbo_pool_create(sc) != 0) {
        printf("%s: jumbo buffer allocation failed\n", name);
        return;
    }

    sc->sc_mcast = nullptr;
    sc->sc_copper = (tp->ti_vendor == 0x12ae && tp->ti_product == 0x0002) ||
                    (tp->ti_vendor == 0x1385 && tp->ti_product == 0x630a);
    // Defaults that ti_gib_setup writes to the chip on every start, so a changed value takes
    // effect at the next ti_init.
    sc->sc_stat_ticks = 2000000;
    sc->sc_rx_coal_ticks = 200;
    sc->sc_tx_coal_ticks = 2000;
    sc->sc_rx_max_coal_bds = 64;
    sc->sc_tx_max_coal_bds = 128;
    sc->sc_tx_buf_ratio = 21;

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = ti_ioctl;
    ifp->if_start = ti_start;
    ifp->if_watchdog = ti_watchdog;
    // A length already set on the queue is respected; the system default fills in only for zero.
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING;
    ifp->if_capabilities |= IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4;

    ifmedia* ifm = &sc->sc_ifmedia;
    ifmedia_init(ifm, IFM_IMASK, ti_mediachange, ti_mediastatus);
    if (sc->sc_copper) {
        for (uint32_t m : {IFM_10_T, IFM_10_T | IFM_FDX, IFM_100_TX, IFM_100_TX | IFM_FDX, IFM_1000_T,
                           IFM_1000_T | IFM_FDX})
            ifmedia_add(ifm, IFM_ETHER | m, 0, nullptr);
    } else {
        ifmedia_add(ifm, IFM_ETHER | IFM_1000_SX, 0, nullptr);
        ifmedia_add(ifm, IFM_ETHER | IFM_1000_SX | IFM_FDX, 0, nullptr);
    }
    ifmedia_add(ifm, IFM_ETHER | IFM_AUTO, 0, nullptr);
    ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);

    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    // Attach has succeeded: the mapping, interrupt, hook and DMA memory now belong to the running
    // interface, so their undo steps are cancelled.
    unmap_regs.keep();
    unhook_intr.keep();
    unhook_sd.keep();
    release_dma.keep();
}

// ---- Init and stop. IPL_NET.

void ti_init(ti_softc* sc) {
    // A full restart: whatever ran before is stopped and its buffers freed. On return the
    // interface is not yet running; IFF_RUNNING appears when ti_init_finish handles the firmware's
    // event. Failures are printed, not returned, so a caller cannot tell from the call.
    spl_guard s(IPL_NET);
    ti_stop(sc);
    int error = ti_gib_setup(sc);
    if (error == ENOENT)
        printf("%s: no firmware image for this chip; interface not running\n", sc->sc_dev.dev_name);
    else if (error != 0)
        printf("%s: initialization failure\n", sc->sc_dev.dev_name);
}

// The second half of initialisation, called from ti_process_events when the firmware is up and can
// take commands. It sets address and filters, fills the rings, and only then declares the host
// ready. A failure returns before IFF_RUNNING is set; buffers already posted stay until ti_stop
// frees them.
void ti_init_finish(ti_softc* sc) {
    ifnet* ifp = ti_ifp(sc);
    CSR_WRITE_4(sc, TI_GCR_IFINDEX, static_cast<uint32_t>(sc->sc_dev.dev_unit));
    // Header 14 and check sequence 4 make 18, a VLAN tag 4 more: an MTU of 1500 gives 1518 or
    // 1522.
    uint32_t extra = (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) ? 22 : 18;
    CSR_WRITE_4(sc, TI_GCR_IFMTU, static_cast<uint32_t>(ifp->if_data.ifi_mtu) + extra);
    ti_command(sc, TI_CMD(TI_CMD_UPDATE_GENCOM, 0, 0));

    const auto* ea = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    // The first two bytes go in one word and the last four in the other: 00:11:22:33:44:55 becomes
    // 0x0011 and 0x22334455. The command that follows makes the firmware take them.
    CSR_WRITE_4(sc, TI_GCR_PAR0, uint32_t(ea[0]) << 8 | ea[1]);
    CSR_WRITE_4(sc, TI_GCR_PAR1, uint32_t(ea[2]) << 24 | uint32_t(ea[3]) << 16 | uint32_t(ea[4]) << 8 | ea[5]);
    ti_command(sc, TI_CMD(TI_CMD_SET_MAC_ADDR, 0, 0));
    // In this command 1 turns the mode on and 2 turns it off, as in the all-multicast command.
    ti_command(sc, TI_CMD(TI_CMD_SET_PROMISC_MODE, (if_flags_of(ifp) & IFF_PROMISC) ? 1 : 2, 0));
    ti_mcast_program(sc);
    if (sc->sc_hwrev == 1) ti_command(sc, TI_CMD(TI_CMD_FDR_FILTERING, 1, 0));

    // Jumbo buffers are posted only for an MTU above the threshold, and mini buffers only on a
    // Tigon 2. The || chain stops at the first ring that cannot be filled.
    if (ti_std_ring_fill(sc) != 0 ||
        (ifp->if_data.ifi_mtu > TI_JUMBO_MTU_THRESHOLD && ti_jumbo_ring_fill(sc) != 0) ||
        (sc->sc_hwrev == 2 && ti_mini_ring_fill(sc) != 0)) {
        printf("%s: initialization failure\n", sc->sc_dev.dev_name);
        return;
    }
    CSR_WRITE_4(sc, TI_GCR_RXRETURNCONS_IDX, 0);
    sc->sc_rx_saved_considx = 0;
    if (ti_send_ring_setup(sc) != 0) {
        printf("%s: initialization failure\n", sc->sc_dev.dev_name);
        return;
    }
    // Sent after the rings and indices are ready, so the firmware finds buffers when it begins to
    // deliver frames.
    ti_command(sc, TI_CMD(TI_CMD_HOST_STATE, 1, 0));
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 0);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

    ifmedia* ifm = &sc->sc_ifmedia;
    // ti_mediachange works from ifm_media, so the current entry's word is lent to it for the call
    // and the saved word put back.
    uint32_t saved = ifm->ifm_media;
    ifm->ifm_media = ifm->ifm_cur->ifm_media;
    (void)ti_mediachange(ifp);
    ifm->ifm_media = saved;
}

void ti_stop(ti_softc* sc) {
    ifnet* ifp = ti_ifp(sc);
    // The order matters: mask interrupts, tell the firmware the host is going away, halt the chip,
    // and only then free the buffers. Freed earlier, they could still be written by the chip.
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 1);
    ti_command(sc, TI_CMD(TI_CMD_HOST_STATE, 2, 0));
    (void)ti_chip_setup(sc);
    ti_nic_memory_write(sc, TI_BOARD_CLEAR_BASE, TI_BOARD_CLEAR_LEN, nullptr);
    (void)ti_chip_setup(sc);
    ti_std_ring_free(sc);
    ti_jumbo_ring_free(sc);
    ti_mini_ring_free(sc);
    ti_send_ring_free(sc);
    // The indices the firmware wrote are cleared with the rings, so the next start does not take
    // old positions for new work.
    sc->sc_rdata->ti_ev_prodidx = 0;
    sc->sc_rdata->ti_return_prodidx = 0;
    sc->sc_rdata->ti_tx_considx = 0;
    sc->sc_tx_saved_considx = 0xffff;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

// Halting the processor is enough here: the chip stops using host memory, and nothing is freed.
void ti_shutdown(void* arg) { (void)ti_chip_setup(static_cast<ti_softc*>(arg)); }

// Runs when the timer set by ti_start expires without ti_txeof clearing it. The stop frees packets
// already in the ring, while those still in the interface queue are kept. One output error is
// counted per timeout, whatever was lost.
void ti_watchdog(ifnet* ifp) {
    ti_softc* sc = ti_of(ifp);
    printf("%s: watchdog timeout -- resetting\n", sc->sc_dev.dev_name);
    {
        spl_guard s(IPL_NET);
        ti_stop(sc);
    }
    ti_init(sc);
    ++ifp->if_data.ifi_oerrors;
}

// ---- The jumbo pool.

int ti_jumbo_pool_create(ti_softc* sc) {
    void* kva;
    if (int error = ti_dma_block_alloc(sc, "jumbo buffer", TI_JMEM, &sc->sc_jumbo_seg, &sc->sc_jumbo_nseg, &kva,
                                       &sc->sc_jumbo_map);
        error != 0)
        return error;
    sc->sc_jumbo_buf = static_cast<char*>(kva);
    sc->sc_jumbo_phys = sc->sc_jumbo_map->dm_segs[0].ds_addr;
    sc->sc_jfree = sc->sc_jinuse = nullptr;
    // The buffers lie TI_JLEN apart, which lets ti_jfree recover a slot number by division.
    // Entries are pushed at the head, so the last slot is handed out first.
    for (uint32_t i = 0; i < TI_JSLOTS; ++i) {
        sc->sc_jslots[i] = sc->sc_jumbo_buf + TI_JLEN * i;
        sc->sc_jentries[i] = {static_cast<int>(i), sc->sc_jfree};
        sc->sc_jfree = &sc->sc_jentries[i];
    }
    return 0;
}

// Moves an entry from the free list to the in-use list and returns the buffer its slot number
// names. Null means the pool is empty; ti_jumbo_rxbuf then fails with ENOBUFS, and the receive
// path puts the old buffer back.
char* ti_jumbo_get(ti_softc* sc) {
    ti_jumbo_slot* e = sc->sc_jfree;
    if (e == nullptr) {
        printf("%s: no free jumbo buffers\n", sc->sc_dev.dev_name);
        return nullptr;
    }
    sc->sc_jfree = e->next;
    e->next = sc->sc_jinuse;
    sc->sc_jinuse = e;
    return sc->sc_jslots[e->slot];
}

// The release routine of a jumbo mbuf: its buffer goes back to the pool, its header to the
// mbuf pool. Any level up to IPL_VM.
void ti_jfree(mbuf* m, char* buf, uint32_t, void* arg) {
    auto* sc = static_cast<ti_softc*>(arg);
    if (sc == nullptr) panic("ti_jfree: didn't get softc pointer!");
    // The division allows a pointer inside the buffer: an offset of 2 * TI_JLEN + 2 still gives
    // slot 2. A pointer below the pool is caught by its own comparison.
    uint32_t slot = static_cast<uint32_t>(buf - sc->sc_jumbo_buf) / TI_JLEN;
    if (buf < sc->sc_jumbo_buf || slot >= TI_JSLOTS) panic("ti_jfree: asked to free buffer that we don't manage!");
    {
        spl_guard s(IPL_VM);
        // Takes whichever entry is first on the in-use list and writes this buffer's slot number
        // into it. Entries are interchangeable: if entries for slots 4 and 7 are in use and buffer
        // 4 returns, entry 7 may carry it. So the numbers on the in-use list do not tell which
        // buffers are out.
        ti_jumbo_slot* e = sc->sc_jinuse;
        if (e == nullptr) panic("ti_jfree: buffer not in use!");
        sc->sc_jinuse = e->next;
        e->slot = static_cast<int>(slot);
        e->next = sc->sc_jfree;
        sc->sc_jfree = e;
    }
    // The buffer has gone back to the pool; the header is released separately, outside the raised
    // level.
    pool_cache_put(&mbpool_cache, m);
}

// ---- Receive buffers and rings. IPL_NET.

namespace {

// The standard and mini rings' buffers: a cluster or the mbuf's own room, each with its map.
struct ti_rx_kind {
    uint32_t size;                         // the buffer (and map) size before the 2-byte trim
    bool cluster;
    ti_rx_bd* ring;
    mbuf** chain;
    bus_dmamap_t* maps;
    uint16_t flags;                        // the ring's descriptor flag
};

// Posts a buffer at slot i: the old one again (m, its map still loaded) or a fresh one; 0,
// ENOMEM (no map could be made or loaded) or ENOBUFS (no mbuf or cluster).
int ti_small_rxbuf(ti_softc* sc, int i, mbuf* m, bus_dmamap_t map, const ti_rx_kind& k) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    // Remembers whether the map was created here: the failure paths destroy only such a map and
    // leave the caller's alone.
    bool made = false;
    if (map == nullptr) {
        if (int error = t->dmamap_create(t, k.size, 1, k.size, 0, BUS_DMA_NOWAIT, &map); error != 0) {
            printf("%s: can't create recv map, error = %d\n", name, error);
            return ENOMEM;
        }
        made = true;
    }
    if (m != nullptr) {
        // An old buffer is reposted without loading its map again, so its data pointer must return
        // to the place the map was loaded for: the buffer's start, then 2 bytes in.
        m->m_data = k.cluster ? m->m_ext.ext_buf : m->m_pktdat;
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(k.size);
        m_adj(m, 2);
    } else {
        mbuf* n = m_gethdr(M_DONTWAIT, MT_DATA);
        if (n != nullptr && k.cluster) {
            MCLGET(n, M_DONTWAIT);
            if ((n->m_flags & M_EXT) == 0) {
                printf("%s: cluster allocation failed -- packet dropped!\n", name);
                m_freem(n);
                if (made) t->dmamap_destroy(t, map);
                return ENOBUFS;
            }
        } else if (n == nullptr) {
            printf("%s: mbuf allocation failed -- packet dropped!\n", name);
            if (made) t->dmamap_destroy(t, map);
            return ENOBUFS;
        }
        n->m_len = n->m_pkthdr.len = static_cast<int32_t>(k.size);
        // With 2 bytes skipped, the 14-byte Ethernet header ends at offset 16, and the IP header
        // behind it is aligned to four bytes.
        m_adj(n, 2);
        // A map that still holds segments must be unloaded before it takes a new buffer.
        if (map->dm_nsegs != 0) t->dmamap_unload(t, map);
        if (int error = t->dmamap_load_mbuf(t, map, n, BUS_DMA_READ | BUS_DMA_NOWAIT); error != 0) {
            printf("%s: can't load recv map, error = %d\n", name, error);
            m_freem(n);
            if (made) t->dmamap_destroy(t, map);
            return ENOMEM;
        }
        m = n;
    }
    // The slot's mbuf and map are recorded only after everything that can fail, so a failed call
    // does not put a freed mbuf in the chain.
    k.chain[i] = m;
    k.maps[i] = map;
    ti_rx_bd* r = &k.ring[i];
    // The map allows one segment, so its first address describes the whole buffer.
    ti_hostaddr_set(&r->ti_addr_hi, &r->ti_addr_lo, map->dm_segs[0].ds_addr);
    r->ti_type = TI_BDTYPE_RECV_BD;
    r->ti_flags = static_cast<uint16_t>(k.flags | ti_rx_csum_flags(sc));
    r->ti_len = static_cast<uint16_t>(m->m_len);
    // The chip hands this index back in the return ring, and ti_rxintr uses it to find the mbuf
    // and map again.
    r->ti_idx = static_cast<uint16_t>(i);
    bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREREAD);
    return 0;
}

}  // namespace

int ti_std_rxbuf(ti_softc* sc, int i, mbuf* m, bus_dmamap_t map) {
    return ti_small_rxbuf(sc, i, m, map,
                          {MCLBYTES, true, sc->sc_rdata->ti_rx_std_ring, sc->sc_rx_std_chain, sc->sc_rx_std_map, 0});
}

int ti_mini_rxbuf(ti_softc* sc, int i, mbuf* m, bus_dmamap_t map) {
    return ti_small_rxbuf(sc, i, m, map,
                          {TI_MINI_LEN, false, sc->sc_rdata->ti_rx_mini_ring, sc->sc_rx_mini_chain, sc->sc_rx_mini_map,
                           TI_BDFLAG_MINI_RING});
}

int ti_jumbo_rxbuf(ti_softc* sc, int i, mbuf* m) {
    const char* name = sc->sc_dev.dev_name;
    if (m != nullptr) {
        // A reposted buffer gets its full size back, since reception cut the mbuf's length or the
        // data pointer was moved by the 2-byte trim.
        m->m_data = m->m_ext.ext_buf;
        m->m_ext.ext_size = TI_JUMBO_FRAMELEN;
        m->m_len = m->m_pkthdr.len = TI_JUMBO_FRAMELEN;
    } else {
        mbuf* n = m_gethdr(M_DONTWAIT, MT_DATA);
        if (n == nullptr) {
            printf("%s: mbuf allocation failed -- packet dropped!\n", name);
            return ENOBUFS;
        }
        char* buf = ti_jumbo_get(sc);
        if (buf == nullptr) {
            // The buffer is not yet attached, so the header is freed by itself.
            m_freem(n);
            printf("%s: jumbo allocation failed -- packet dropped!\n", name);
            return ENOBUFS;
        }
        // From here the buffer belongs to the mbuf: freeing the mbuf calls ti_jfree, which returns
        // the buffer to the pool.
        MEXTADD(n, buf, TI_JUMBO_FRAMELEN, M_DEVBUF, ti_jfree, sc);
        n->m_len = n->m_pkthdr.len = TI_JUMBO_FRAMELEN;
        m = n;
    }
    m_adj(m, 2);
    sc->sc_rx_jumbo_chain[i] = m;
    ti_rx_bd* r = &sc->sc_rdata->ti_rx_jumbo_ring[i];
    // Jumbo buffers need no map of their own: the pool is mapped as one block, so the bus address
    // is its base plus the data pointer's offset. For slot 3 that is 3 * TI_JLEN + 2, the trim
    // included.
    ti_hostaddr_set(&r->ti_addr_hi, &r->ti_addr_lo,
                    sc->sc_jumbo_phys + static_cast<uint32_t>(mtod(m) - sc->sc_jumbo_buf));
    r->ti_type = TI_BDTYPE_RECV_JUMBO_BD;
    r->ti_flags = static_cast<uint16_t>(TI_BDFLAG_JUMBO_RING | ti_rx_csum_flags(sc));
    r->ti_len = static_cast<uint16_t>(m->m_len);
    r->ti_idx = static_cast<uint16_t>(i);
    return 0;
}

namespace {
// The two generations learn of new buffers differently: by a command on the first, by a mailbox on
// the second. sc_std is the last slot filled, not the one after it.
void ti_announce_std(ti_softc* sc) {
    if (sc->sc_hwrev == 1) ti_command(sc, TI_CMD(TI_CMD_SET_RX_PROD_IDX, 0, sc->sc_std));
    else CSR_WRITE_4(sc, TI_MB_STDRXPROD_IDX, sc->sc_std);
}
void ti_announce_jumbo(ti_softc* sc) {
    if (sc->sc_hwrev == 1) ti_command(sc, TI_CMD(TI_CMD_SET_RX_JUMBO_PROD_IDX, 0, sc->sc_jumbo));
    else CSR_WRITE_4(sc, TI_MB_JUMBORXPROD_IDX, sc->sc_jumbo);
}
}  // namespace

int ti_std_ring_fill(ti_softc* sc) {
    for (int i = 0; i < TI_STD_FILL; ++i) {
        if (ti_std_rxbuf(sc, i, nullptr, sc->sc_rx_std_map[i]) == ENOBUFS) return ENOBUFS;
        // Left on the last slot posted; ti_rxintr advances the index first and then fills the slot
        // it names.
        sc->sc_std = static_cast<uint16_t>(i);
    }
    // The descriptors must be visible to the chip before the producer index tells it to read them.
    ti_rdata_sync(sc, TI_RDOFF(ti_rx_std_ring), sizeof sc->sc_rdata->ti_rx_std_ring, BUS_DMASYNC_PREWRITE);
    ti_announce_std(sc);
    return 0;
}

int ti_jumbo_ring_fill(ti_softc* sc) {
    for (int i = 0; i < TI_JUMBO_FILL; ++i) {
        if (ti_jumbo_rxbuf(sc, i, nullptr) == ENOBUFS) return ENOBUFS;
        sc->sc_jumbo = static_cast<uint16_t>(i);
    }
    ti_rdata_sync(sc, TI_RDOFF(ti_rx_jumbo_ring), sizeof sc->sc_rdata->ti_rx_jumbo_ring, BUS_DMASYNC_PREWRITE);
    ti_announce_jumbo(sc);
    return 0;
}

int ti_mini_ring_fill(ti_softc* sc) {
    for (int i = 0; i < TI_MINI_FILL; ++i) {
        if (ti_mini_rxbuf(sc, i, nullptr, sc->sc_rx_mini_map[i]) == ENOBUFS) return ENOBUFS;
        sc->sc_mini = static_cast<uint16_t>(i);
    }
    ti_rdata_sync(sc, TI_RDOFF(ti_rx_mini_ring), sizeof sc->sc_rdata->ti_rx_mini_ring, BUS_DMASYNC_PREWRITE);
    // No test of the generation is needed: ti_init_finish fills this ring only on a Tigon 2.
    CSR_WRITE_4(sc, TI_MB_MINIRXPROD_IDX, sc->sc_mini);
    return 0;
}

namespace {
// N comes from the chain's type, so the loop covers the whole ring, filled or not. The jumbo ring
// passes no maps. Maps left in slots without an mbuf are destroyed too, and a ring that is already
// empty passes through unchanged, so ti_stop may run twice in a row.
template <size_t N>
void ti_rx_ring_free(ti_softc* sc, mbuf* (&chain)[N], bus_dmamap_t* maps, ti_rx_bd* ring) {
    bus_dma_tag* t = sc->sc_dmat;
    for (size_t i = 0; i < N; ++i) {
        if (chain[i] != nullptr) {
            m_freem(chain[i]);
            chain[i] = nullptr;
        }
        if (maps != nullptr && maps[i] != nullptr) {
            t->dmamap_unload(t, maps[i]);
            t->dmamap_destroy(t, maps[i]);
            maps[i] = nullptr;
        }
        ring[i] = {};
    }
}
}  // namespace

void ti_std_ring_free(ti_softc* sc) {
    ti_rx_ring_free(sc, sc->sc_rx_std_chain, sc->sc_rx_std_map, sc->sc_rdata->ti_rx_std_ring);
}
void ti_jumbo_ring_free(ti_softc* sc) {
    ti_rx_ring_free(sc, sc->sc_rx_jumbo_chain, nullptr, sc->sc_rdata->ti_rx_jumbo_ring);
}
void ti_mini_ring_free(ti_softc* sc) {
    ti_rx_ring_free(sc, sc->sc_rx_mini_chain, sc->sc_rx_mini_map, sc->sc_rdata->ti_rx_mini_ring);
}

int ti_send_ring_setup(ti_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    sc->sc_tx_cnt = 0;
    // The count of used descriptors, the saved consumer and the chip's producer start together at
    // zero: an empty ring.
    sc->sc_tx_saved_considx = 0;
    CSR_WRITE_4(sc, TI_MB_SENDPROD_IDX, 0);
    sc->sc_txmap_free = nullptr;
    for (ti_send_map& e : sc->sc_txmaps) {
        if (int error = t->dmamap_create(t, TI_JUMBO_FRAMELEN, TI_TX_MAP_SEGS, TI_JUMBO_FRAMELEN, 0, BUS_DMA_NOWAIT,
                                         &e.txdmamap);
            error != 0) {
            // Cleared so that ti_send_ring_free, which destroys the maps that are not null, skips
            // this one and releases those made before it.
            e.txdmamap = nullptr;
            printf("%s: can't create tx map, error = %d\n", sc->sc_dev.dev_name, error);
            return ENOMEM;
        }
        e.next = sc->sc_txmap_free;
        sc->sc_txmap_free = &e;
    }
    return 0;
}

void ti_send_ring_free(ti_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    for (int i = 0; i < TI_TX_RING_CNT; ++i) {
        if (sc->sc_tx_chain[i] != nullptr) {
            m_freem(sc->sc_tx_chain[i]);
            sc->sc_tx_chain[i] = nullptr;
        }
        // A map is recorded at its packet's last descriptor, so each loaded map is unloaded once.
        if (ti_send_map* e = sc->sc_tx_map[i]) {
            t->dmamap_unload(t, e->txdmamap);
            sc->sc_tx_map[i] = nullptr;
        }
    }
    memset(sc->sc_rdata->ti_tx_ring, 0, sizeof sc->sc_rdata->ti_tx_ring);
    // Goes through the array rather than the free list, so that maps which were attached to
    // packets are destroyed as well.
    for (ti_send_map& e : sc->sc_txmaps)
        if (e.txdmamap != nullptr) {
            t->dmamap_destroy(t, e.txdmamap);
            e.txdmamap = nullptr;
        }
    sc->sc_txmap_free = nullptr;
}

// ---- Receive. IPL_NET.

namespace {
// The idle map a slot holds when an old buffer, with its own map, is reposted there.
void ti_drop_slot_map(ti_softc* sc, bus_dmamap_t& slot_map, bus_dmamap_t keep) {
    // `keep` guards the case where the slot already holds the map about to be reposted; destroying
    // it would leave the old buffer without its mapping.
    if (slot_map != nullptr && slot_map != keep) {
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, slot_map);
        sc->sc_dmat->dmamap_destroy(sc->sc_dmat, slot_map);
    }
    slot_map = nullptr;
}
}  // namespace

void ti_rxintr(ti_softc* sc) {
    // For each returned descriptor the buffer is taken from its ring, a replacement is posted at
    // the next position, and the frame goes up the stack. With no replacement to be had, the old
    // buffer is posted again and its frame dropped, so a memory shortage costs frames rather than
    // ring buffers.
    ifnet* ifp = ti_ifp(sc);
    ti_rdata_sync(sc, TI_RDOFF(ti_return_prodidx), 4, BUS_DMASYNC_POSTREAD);
    // The producer is the firmware's word: taken modulo the ring, so the loop ends.
    uint32_t prod = sc->sc_rdata->ti_return_prodidx % TI_RETURN_RING_CNT;
    bool std = false, jumbo = false, mini = false;
    // Besides the modulo, n limits one pass to a single trip round the ring.
    for (int n = 0; n < TI_RETURN_RING_CNT && sc->sc_rx_saved_considx != prod; ++n) {
        uint32_t cons = sc->sc_rx_saved_considx % TI_RETURN_RING_CNT;
        ti_rdata_sync(sc, TI_RDOFF(ti_rx_return_ring) + sizeof(ti_rx_bd) * cons, sizeof(ti_rx_bd),
                      BUS_DMASYNC_POSTREAD);
        // Copied out once, so the checks below and the later uses see the same values.
        const ti_rx_bd cur = sc->sc_rdata->ti_rx_return_ring[cons];
        // Advanced before the checks, so each `continue` below has already moved past the entry.
        sc->sc_rx_saved_considx = static_cast<uint16_t>((cons + 1) % TI_RETURN_RING_CNT);
        uint32_t idx = cur.ti_idx, len = cur.ti_len;
        mbuf* m;
        int error;
        // The ring the buffer came from, checked: its index within the ring, its length within
        // the buffer posted.
        if (cur.ti_flags & TI_BDFLAG_JUMBO_RING) {
            // The null test catches an index whose buffer was already taken, for instance one
            // reported twice.
            if (idx >= TI_JUMBO_RX_RING_CNT || (m = sc->sc_rx_jumbo_chain[idx]) == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                continue;
            }
            // idx is where the buffer was; sc_jumbo is where the next one goes. The two need not
            // be the same slot.
            sc->sc_jumbo = static_cast<uint16_t>((sc->sc_jumbo + 1) % TI_JUMBO_RX_RING_CNT);
            sc->sc_rx_jumbo_chain[idx] = nullptr;
            jumbo = true;
            if ((cur.ti_flags & TI_BDFLAG_ERROR) || len > TI_JUMBO_ROOM) {
                ++ifp->if_data.ifi_ierrors;
                (void)ti_jumbo_rxbuf(sc, sc->sc_jumbo, m);
                continue;
            }
            // The replacement is posted before the frame is passed up; until then the old buffer
            // can still be put back.
            if ((error = ti_jumbo_rxbuf(sc, sc->sc_jumbo, nullptr)) == ENOBUFS) {
                ++ifp->if_data.ifi_ierrors;
                (void)ti_jumbo_rxbuf(sc, sc->sc_jumbo, m);
                continue;
            }
        } else if (cur.ti_flags & TI_BDFLAG_MINI_RING) {
            if (idx >= TI_MINI_RX_RING_CNT || (m = sc->sc_rx_mini_chain[idx]) == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                continue;
            }
            bus_dmamap_t map = sc->sc_rx_mini_map[idx];
            sc->sc_mini = static_cast<uint16_t>((sc->sc_mini + 1) % TI_MINI_RX_RING_CNT);
            // The slot is emptied before reposting because sc_mini may now name this very slot.
            sc->sc_rx_mini_chain[idx] = nullptr;
            sc->sc_rx_mini_map[idx] = nullptr;
            mini = true;
            if ((cur.ti_flags & TI_BDFLAG_ERROR) || len > TI_MINI_ROOM) {
                ++ifp->if_data.ifi_ierrors;
                ti_drop_slot_map(sc, sc->sc_rx_mini_map[sc->sc_mini], map);
                (void)ti_mini_rxbuf(sc, sc->sc_mini, m, map);
                continue;
            }
            // The old map goes with the old buffer; the fresh buffer gets the slot's map.
            bus_dmamap_t fresh = sc->sc_rx_mini_map[sc->sc_mini];
            if ((error = ti_mini_rxbuf(sc, sc->sc_mini, nullptr, fresh)) != 0) {
                ++ifp->if_data.ifi_ierrors;
                ti_drop_slot_map(sc, sc->sc_rx_mini_map[sc->sc_mini], map);
                (void)ti_mini_rxbuf(sc, sc->sc_mini, m, map);
                continue;
            }
            sc->sc_dmat->dmamap_unload(sc->sc_dmat, map);
            // The old map is kept for the emptied slot, ready for its next buffer. If idx and
            // sc_mini were the same slot, posting has already stored a new map there, so the old
            // one is destroyed instead of leaked.
            if (sc->sc_rx_mini_map[idx] == nullptr) sc->sc_rx_mini_map[idx] = map;
            else sc->sc_dmat->dmamap_destroy(sc->sc_dmat, map);
        } else {
            if (idx >= TI_STD_RX_RING_CNT || (m = sc->sc_rx_std_chain[idx]) == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                continue;
            }
            bus_dmamap_t map = sc->sc_rx_std_map[idx];
            sc->sc_std = static_cast<uint16_t>((sc->sc_std + 1) % TI_STD_RX_RING_CNT);
            sc->sc_rx_std_chain[idx] = nullptr;
            sc->sc_rx_std_map[idx] = nullptr;
            std = true;
            if ((cur.ti_flags & TI_BDFLAG_ERROR) || len > TI_STD_ROOM) {
                ++ifp->if_data.ifi_ierrors;
                // The old buffer keeps the map it is loaded in, so another map waiting in the
                // target slot is dropped first.
                ti_drop_slot_map(sc, sc->sc_rx_std_map[sc->sc_std], map);
                (void)ti_std_rxbuf(sc, sc->sc_std, m, map);
                continue;
            }
            bus_dmamap_t fresh = sc->sc_rx_std_map[sc->sc_std];
            if ((error = ti_std_rxbuf(sc, sc->sc_std, nullptr, fresh)) != 0) {
                ++ifp->if_data.ifi_ierrors;
                ti_drop_slot_map(sc, sc->sc_rx_std_map[sc->sc_std], map);
                (void)ti_std_rxbuf(sc, sc->sc_std, m, map);
                continue;
            }
            // The chip's data is made visible to the processor before the mapping goes away.
            bus_dmamap_sync(sc->sc_dmat, map, 0, map->dm_mapsize, BUS_DMASYNC_POSTREAD);
            sc->sc_dmat->dmamap_unload(sc->sc_dmat, map);
            if (sc->sc_rx_std_map[idx] == nullptr) sc->sc_rx_std_map[idx] = map;
            else sc->sc_dmat->dmamap_destroy(sc->sc_dmat, map);
        }

        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(len);
        ++ifp->if_data.ifi_ipackets;
        m->m_pkthdr.rcvif = ifp;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);

        // Checksum results only for a frame that holds its whole IP header.
        const auto* p = mtod<uint8_t>(m);
        // Bytes 12 and 13 hold the frame type. The shortest frame looked into is 14 + 20 = 34
        // bytes, so the header fields read below are inside it.
        if (len >= ETHER_HDR_LEN + 20 && (uint32_t(p[12]) << 8 | p[13]) == ETHERTYPE_IP) {
            const uint8_t* ip = p + ETHER_HDR_LEN;
            // The low four bits count 32-bit words: 5 gives 20 bytes. Less than 20 is not a valid
            // header, and options must also lie within the frame.
            uint32_t hl = 4u * (ip[0] & 0xf);
            if (hl >= 20 && len >= ETHER_HDR_LEN + hl) {
                m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
                // The ones' complement sum over an intact IP header, its checksum included, is
                // 0xffff.
                if (cur.ti_ip_cksum != 0xffff) m->m_pkthdr.csum_flags |= M_CSUM_IPv4_BAD;
                // 0x3fff covers the more-fragments bit and the 13-bit offset but not the
                // don't-fragment bit, so 0x4000 counts as unfragmented. A fragment carries part of
                // the TCP or UDP data, so its sum proves nothing.
                bool fragment = ((uint32_t(ip[6]) << 8 | ip[7]) & 0x3fff) != 0;
                if (!fragment && (ip[9] == 6 || ip[9] == 17)) {
                    // M_CSUM_DATA marks that the value is the chip's raw sum in csum_data; it is
                    // not yet a verdict on the packet.
                    m->m_pkthdr.csum_data = cur.ti_tcp_udp_cksum;
                    m->m_pkthdr.csum_flags |= (ip[9] == 6 ? M_CSUM_TCPv4 : M_CSUM_UDPv4) | M_CSUM_DATA;
                }
            }
        }
        // The tag travels beside the packet in an auxiliary mbuf. If none can be had the frame is
        // dropped, since without its tag it would seem to belong to the untagged network.
        if (cur.ti_flags & TI_BDFLAG_VLAN_TAG) {
            mbuf* tag = m_aux_add(m, AF_LINK, ETHERTYPE_VLAN);
            if (tag == nullptr) {
                printf("%s: no mbuf for tag\n", sc->sc_dev.dev_name);
                m_freem(m);
                continue;
            }
            *mtod<uint32_t>(tag) = cur.ti_vlan_tag;
            tag->m_len = 4;
        }
        // The mbuf now belongs to the stack and may not be touched again here.
        ifp->if_input(ifp, m);
    }
    if (sc->sc_hwrev == 1) CSR_WRITE_4(sc, TI_GCR_RXRETURNCONS_IDX, sc->sc_rx_saved_considx);
    // The producers are announced after the loop, one write for the whole pass and only for rings
    // that got buffers.
    if (std) ti_announce_std(sc);
    if (mini) CSR_WRITE_4(sc, TI_MB_MINIRXPROD_IDX, sc->sc_mini);
    if (jumbo) ti_announce_jumbo(sc);
}

// ---- Send. IPL_NET.

namespace {

// Writes one send descriptor of either generation.
void ti_put_txd(ti_softc* sc, uint32_t idx, uint32_t addr, uint16_t len, uint16_t flags, uint16_t tag) {
    if (sc->sc_hwrev == 1) {
        uint32_t off = ti_nic_txd(sc, idx);
        CSR_WRITE_4(sc, off + offsetof(ti_tx_bd, ti_addr_hi), 0);
        CSR_WRITE_4(sc, off + offsetof(ti_tx_bd, ti_addr_lo), addr);
        // Length and flags share one 32-bit word with the length in the upper half: length 60 with
        // flags 0x0004 is written as 0x003c0004.
        CSR_WRITE_4(sc, off + offsetof(ti_tx_bd, ti_flags), uint32_t(flags) | uint32_t(len) << 16);
        CSR_WRITE_4(sc, off + offsetof(ti_tx_bd, ti_vlan_tag), tag);
    } else {
        ti_tx_bd* d = &sc->sc_rdata->ti_tx_ring[idx];
        ti_hostaddr_set(&d->ti_addr_hi, &d->ti_addr_lo, addr);
        d->ti_len = len;
        d->ti_flags = flags;
        d->ti_vlan_tag = tag;
    }
}

uint16_t ti_get_txd_flags(ti_softc* sc, uint32_t idx) {
    // The same word read back; the cast keeps the low half, which holds the flags.
    if (sc->sc_hwrev == 1) return static_cast<uint16_t>(CSR_READ_4(sc, ti_nic_txd(sc, idx) + offsetof(ti_tx_bd, ti_flags)));
    return sc->sc_rdata->ti_tx_ring[idx].ti_flags;
}

void ti_txd_sync(ti_softc* sc, uint32_t first, uint32_t n, int ops) {
    // A Tigon 1's descriptors are in board memory and have no host copy to synchronise.
    if (sc->sc_hwrev == 1 || n == 0) return;
    // A range over the ring's end is synchronised in two parts: five descriptors starting two
    // before the end are done as 2, then 3 from slot 0.
    if (first + n > TI_TX_RING_CNT) {
        ti_rdata_sync(sc, TI_RDOFF(ti_tx_ring) + sizeof(ti_tx_bd) * first, sizeof(ti_tx_bd) * (TI_TX_RING_CNT - first),
                      ops);
        n -= TI_TX_RING_CNT - first;
        first = 0;
    }
    ti_rdata_sync(sc, TI_RDOFF(ti_tx_ring) + sizeof(ti_tx_bd) * first, sizeof(ti_tx_bd) * n, ops);
}

int chain_pieces(const mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) ++n;
    return n;
}

// Both generations' encapsulation: the descriptors in host memory or board memory. 0 with
// *txidx advanced; ENOMEM (no map: the packet waits), ENOBUFS (the ring is too full: it
// waits), EFBIG (the map cannot take it as it is). Nothing is left loaded on a failure.
int ti_encap(ti_softc* sc, mbuf* m, uint32_t* txidx) {
    bus_dma_tag* t = sc->sc_dmat;
    // Looked at but not yet taken off the free list, so the failure returns below need not put it
    // back.
    ti_send_map* e = sc->sc_txmap_free;
    if (e == nullptr) return ENOMEM;
    bus_dmamap_t map = e->txdmamap;
    int error = t->dmamap_load_mbuf(t, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("ti_encap: bus_dmamap_load_mbuf (len %d, %d frags) error %d\n", m->m_pkthdr.len, chain_pieces(m),
               error);
        // EFBIG and EINVAL mean this chain will not fit the map however long it waits, so ti_start
        // tries a flat copy. Other errors may pass, and the packet stays queued.
        return error == EFBIG || error == EINVAL ? EFBIG : ENOMEM;
    }
    uint16_t flags = 0;
    if (m->m_pkthdr.csum_flags & M_CSUM_IPv4) flags |= TI_BDFLAG_IP_CKSUM;
    if (m->m_pkthdr.csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) flags |= TI_BDFLAG_TCP_UDP_CKSUM;
    mbuf* tag = sc->sc_ethercom.ec_nvlans > 0 ? m_aux_find(m, AF_LINK, ETHERTYPE_VLAN) : nullptr;
    uint16_t vtag = tag != nullptr ? static_cast<uint16_t>(*mtod<uint32_t>(tag)) : 0;
    if (tag != nullptr) flags |= TI_BDFLAG_VLAN_TAG;

    uint32_t first = *txidx % TI_TX_RING_CNT, frag = first, cur = first;
    int cnt = 0;
    for (; cnt < map->dm_nsegs; ++cnt) {
        // Checked per piece with the pieces placed so far. For three pieces the last test has cnt
        // = 2, so at least 18 descriptors must be free beforehand. Descriptors already written on
        // a failure do no harm: the producer is not advanced, and the next packet overwrites them.
        if (sc->sc_tx_chain[frag] != nullptr || TI_TX_RING_CNT - sc->sc_tx_cnt - cnt < TI_TX_LOW_WATER) {
            t->dmamap_unload(t, map);
            return ENOBUFS;
        }
        // Every piece carries the checksum and tag flags; the last also has the end mark, by which
        // ti_txeof counts packets.
        uint16_t f = cnt + 1 == map->dm_nsegs ? static_cast<uint16_t>(flags | TI_BDFLAG_END) : flags;
        ti_put_txd(sc, frag, map->dm_segs[cnt].ds_addr, static_cast<uint16_t>(map->dm_segs[cnt].ds_len), f, vtag);
        cur = frag;
        frag = (frag + 1) % TI_TX_RING_CNT;
    }
    // Producer and consumer being equal means an empty ring, so a packet that would make them meet
    // is refused.
    if (frag == sc->sc_tx_saved_considx) {
        t->dmamap_unload(t, map);
        return ENOBUFS;
    }
    bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
    ti_txd_sync(sc, first, static_cast<uint32_t>(cnt), BUS_DMASYNC_PREWRITE);
    // The mbuf and map are kept at the packet's last descriptor, so they are released only when
    // the chip has finished with all its pieces.
    sc->sc_tx_chain[cur] = m;
    sc->sc_tx_map[cur] = e;
    sc->sc_txmap_free = e->next;
    sc->sc_tx_cnt += cnt;
    *txidx = frag;
    return 0;
}

// A flat copy of a packet for the map, packet header, checksum requests and tag included;
// null when it is larger than a cluster or memory is short.
mbuf* ti_tx_flatten(mbuf* m0) {
    // The original stays with the caller whether or not the copy succeeds.
    int len = m0->m_pkthdr.len;
    if (len > MCLBYTES) return nullptr;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    // A packet of at most MHLEN bytes fits in the header mbuf itself; a longer one needs a
    // cluster.
    if (len > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    m_copydata(m0, 0, len, mtod(m));
    m->m_len = m->m_pkthdr.len = len;
    m->m_pkthdr.csum_flags = m0->m_pkthdr.csum_flags;
    m->m_pkthdr.csum_data = m0->m_pkthdr.csum_data;
    // The tag is not part of the packet's data, so m_copydata does not bring it along. Without a
    // place for it the copy is abandoned.
    if (mbuf* tag = m_aux_find(m0, AF_LINK, ETHERTYPE_VLAN)) {
        mbuf* n = m_aux_add(m, AF_LINK, ETHERTYPE_VLAN);
        if (n == nullptr) {
            m_freem(m);
            return nullptr;
        }
        *mtod<uint32_t>(n) = *mtod<uint32_t>(tag);
        n->m_len = 4;
    }
    return m;
}

}  // namespace

int ti_encap_hwrev1(ti_softc* sc, mbuf* m, uint32_t* txidx) { return ti_encap(sc, m, txidx); }
int ti_encap_hwrev2(ti_softc* sc, mbuf* m, uint32_t* txidx) { return ti_encap(sc, m, txidx); }

void ti_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    ti_softc* sc = ti_of(ifp);
    // The producer is taken from the chip's mailbox, and the start value kept to see whether
    // anything was added.
    uint32_t prodidx = CSR_READ_4(sc, TI_MB_SENDPROD_IDX) % TI_TX_RING_CNT, oprod = prodidx;
    while (sc->sc_tx_chain[prodidx] == nullptr) {
        // The packet is only looked at; it leaves the queue once its descriptors are placed, so
        // one that must wait keeps its turn.
        mbuf* m = ifp->if_snd.ifq_head;
        if (m == nullptr) break;
        int error = sc->sc_encap(sc, m, &prodidx);
        if (error == EFBIG) {
            // More pieces than a map takes: a flat copy goes instead; a packet that cannot be
            // copied is dropped, never left to block the queue.
            mbuf* c = ti_tx_flatten(m);
            error = c != nullptr ? sc->sc_encap(sc, c, &prodidx) : EFBIG;
            if (error == 0) {
                // The copy is in the ring, so the original can go.
                m_freem(IF_DEQUEUE(&ifp->if_snd));
                if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, c);
                continue;
            }
            // The copy did not go out. If just the ring or the maps ran short, the original stays
            // queued and the error branch below ends the pass.
            m_freem(c);
            if (error == EFBIG) {
                m_freem(IF_DEQUEUE(&ifp->if_snd));
                ++ifp->if_data.ifi_oerrors;
                continue;
            }
        }
        if (error != 0) {
            // Marks the interface busy until ti_txeof has freed descriptors.
            if_flags_set(ifp, IFF_OACTIVE);
            break;
        }
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    }
    // One doorbell after the descriptors of the whole pass, and the watchdog timer starts with it.
    // A pass that placed nothing touches neither.
    if (prodidx != oprod) {
        CSR_WRITE_4(sc, TI_MB_SENDPROD_IDX, prodidx);
        ifp->if_timer = TX_TIMEOUT;
    }
}

namespace {
void ti_txeof(ti_softc* sc) {
    ifnet* ifp = ti_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    ti_rdata_sync(sc, TI_RDOFF(ti_tx_considx), 4, BUS_DMASYNC_POSTREAD);
    // The consumer is the firmware's word: taken modulo the ring, so the loop ends.
    uint32_t cons = sc->sc_rdata->ti_tx_considx % TI_TX_RING_CNT;
    uint32_t first = sc->sc_tx_saved_considx % TI_TX_RING_CNT, n = 0;
    // The ring size is added before the subtraction so that it cannot go below zero: from two
    // before the end to slot 3, the count is 5.
    ti_txd_sync(sc, first, (cons + TI_TX_RING_CNT - first) % TI_TX_RING_CNT, BUS_DMASYNC_POSTWRITE);
    // The count is a second limit: an index from the firmware beyond what was sent cannot release
    // more descriptors than are in use.
    while (sc->sc_tx_saved_considx != cons && sc->sc_tx_cnt > 0) {
        uint32_t idx = sc->sc_tx_saved_considx % TI_TX_RING_CNT;
        // Packets are counted by the end mark, so one sent in three pieces counts once.
        if (ti_get_txd_flags(sc, idx) & TI_BDFLAG_END) ++ifp->if_data.ifi_opackets;
        if (sc->sc_tx_chain[idx] != nullptr) {
            m_freem(sc->sc_tx_chain[idx]);
            sc->sc_tx_chain[idx] = nullptr;
            ti_send_map* e = sc->sc_tx_map[idx];
            bus_dmamap_sync(t, e->txdmamap, 0, e->txdmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
            t->dmamap_unload(t, e->txdmamap);
            sc->sc_tx_map[idx] = nullptr;
            // The map goes back to the head of the free list, where ti_encap takes the next one.
            e->next = sc->sc_txmap_free;
            sc->sc_txmap_free = e;
        }
        --sc->sc_tx_cnt;
        sc->sc_tx_saved_considx = static_cast<uint16_t>((idx + 1) % TI_TX_RING_CNT);
        ifp->if_timer = 0;
        ++n;
    }
    // Some descriptors are free again, so sending may resume; ti_intr calls ti_start afterwards.
    if (n > 0) if_flags_clear(ifp, IFF_OACTIVE);
}
}  // namespace

void ti_txeof_hwrev1(ti_softc* sc) { ti_txeof(sc); }
void ti_txeof_hwrev2(ti_softc* sc) { ti_txeof(sc); }

// ---- Interrupt and events. IPL_NET.

int ti_intr(void* arg) {
    auto* sc = static_cast<ti_softc*>(arg);
    ifnet* ifp = ti_ifp(sc);
    // Writing 1 holds the chip's interrupts back during the work; the 0 below lets them through
    // again.
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 1);
    if (if_flags_of(ifp) & IFF_RUNNING) {
        ti_rxintr(sc);
        sc->sc_txeof(sc);
    }
    // Handled even when the interface is not running, because the firmware-up event arrives before
    // IFF_RUNNING is set and is what leads to it.
    ti_process_events(sc);
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 0);
    // Done after completed sends are reclaimed, so packets left waiting by a full ring find room.
    if ((if_flags_of(ifp) & IFF_RUNNING) && ifp->if_snd.ifq_head != nullptr) ti_start(ifp);
    return 1;
}

void ti_process_events(ti_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    ti_rdata_sync(sc, TI_RDOFF(ti_ev_prodidx), 4, BUS_DMASYNC_POSTREAD);
    // The producer is the firmware's word: taken modulo the ring, so the loop ends.
    uint32_t prod = sc->sc_rdata->ti_ev_prodidx % TI_EVENT_RING_CNT;
    // One pass handles no more than a full ring of events.
    for (int n = 0; n < TI_EVENT_RING_CNT && sc->sc_ev_saved_considx != prod; ++n) {
        uint32_t cons = sc->sc_ev_saved_considx % TI_EVENT_RING_CNT;
        ti_rdata_sync(sc, TI_RDOFF(ti_event_ring) + sizeof(ti_event) * cons, sizeof(ti_event), BUS_DMASYNC_POSTREAD);
        uint32_t w = sc->sc_rdata->ti_event_ring[cons].ti_word;
        uint32_t code = TI_EVENT_CODE(w);
        switch (TI_EVENT_EVENT(w)) {
        case TI_EV_FIRMWARE_UP: ti_init_finish(sc); break;
        case TI_EV_STATS_UPDATED: ti_stats_refresh(sc); break;
        case TI_EV_LINK_STAT_CHANGED:
            // Kept for ti_mediastatus, which reports the link from the last event and not from a
            // fresh query.
            sc->sc_linkstat = code;
            if (code == TI_EV_CODE_GIG_LINK_UP) printf("%s: gigabit link up\n", name);
            else if (code == TI_EV_CODE_LINK_UP) printf("%s: 10/100 link up\n", name);
            else if (code == TI_EV_CODE_LINK_DOWN) printf("%s: link down\n", name);
            break;
        case TI_EV_ERROR:
            if (code == 1) printf("%s: invalid command\n", name);
            else if (code == 2) printf("%s: unknown command\n", name);
            else if (code == 3) printf("%s: bad config data\n", name);
            break;
        case TI_EV_MCAST_UPDATED:
        case TI_EV_RESET_JUMBO_RING: break;
        default: printf("%s: unknown event: %d\n", name, static_cast<int>(TI_EVENT_EVENT(w))); break;
        }
        sc->sc_ev_saved_considx = static_cast<uint16_t>((cons + 1) % TI_EVENT_RING_CNT);
        // The consumer goes back to the chip after each event is handled, which frees its slot for
        // the firmware.
        CSR_WRITE_4(sc, TI_GCR_EVENTCONS_IDX, sc->sc_ev_saved_considx);
    }
}

void ti_stats_refresh(ti_softc* sc) {
    ti_rdata_sync(sc, TI_RDOFF(ti_info), sizeof(ti_info_block), BUS_DMASYNC_POSTREAD);
    const uint8_t* st = sc->sc_rdata->ti_info.ti_stats;
    uint32_t sum = 0;
    // Four 32-bit counters are added up. The sum replaces ifi_collisions and is not added to it,
    // so a refresh does not count the same collisions twice. memcpy reads them because the
    // statistics are held as bytes.
    for (int off : {8, 12, 24, 28}) {
        uint32_t w;
        memcpy(&w, st + off, 4);
        sum += w;
    }
    ti_ifp(sc)->if_data.ifi_collisions = sum;
    // Hands the block back for the chip's next update.
    ti_rdata_sync(sc, TI_RDOFF(ti_info), sizeof(ti_info_block), BUS_DMASYNC_PREREAD);
}

// ---- Media, ioctl and multicast.

int ti_mediachange(ifnet* ifp) {
    ti_softc* sc = ti_of(ifp);
    uint32_t media = sc->sc_ifmedia.ifm_media;
    if ((media & IFM_NMASK) != IFM_ETHER) return EINVAL;
    uint32_t options = media & IFM_OMASK & ~IFM_IMASK;
    // True only when full duplex is the sole option; another option beside it selects half duplex.
    bool fdx = options == IFM_FDX;
    switch (ifm_subtype(media)) {
    case IFM_AUTO:
        // Automatic selection offers both the gigabit and the 10/100 settings. The code in the
        // command matches the registers set: 0 for both, 1 for gigabit, 2 for 10/100.
        CSR_WRITE_4(sc, TI_GCR_GLINK, TI_GLNK_AUTONEG);
        CSR_WRITE_4(sc, TI_GCR_LINK, TI_LNK_AUTONEG);
        ti_command(sc, TI_CMD(TI_CMD_LINK_NEGOTIATION, 0, 0));
        break;
    case IFM_1000_SX:
    case IFM_1000_T:
        CSR_WRITE_4(sc, TI_GCR_GLINK, fdx ? TI_GLNK_FDX : TI_GLNK_HDX);
        // The registers of the other speed class are zeroed, so an earlier choice does not remain
        // in effect.
        CSR_WRITE_4(sc, TI_GCR_LINK, 0);
        ti_command(sc, TI_CMD(TI_CMD_LINK_NEGOTIATION, 1, 0));
        break;
    case IFM_10_T:
    case IFM_100_TX:
    case IFM_100_FX:
    case 13:                               // 10BASE-FL
        CSR_WRITE_4(sc, TI_GCR_GLINK, 0);
        // The plain write clears the old speed and duplex bits; the new ones are then added with
        // TI_SETBIT.
        CSR_WRITE_4(sc, TI_GCR_LINK, TI_LNK_FORCE);
        if (ifm_subtype(media) == IFM_100_TX || ifm_subtype(media) == IFM_100_FX)
            TI_SETBIT(sc, TI_GCR_LINK, TI_LNK_100MB);
        else
            TI_SETBIT(sc, TI_GCR_LINK, TI_LNK_10MB);
        TI_SETBIT(sc, TI_GCR_LINK, fdx ? TI_LNK_FULL_DUPLEX : TI_LNK_HALF_DUPLEX);
        ti_command(sc, TI_CMD(TI_CMD_LINK_NEGOTIATION, 2, 0));
        break;
    default: break;
    }
    ifp->if_data.ifi_baudrate = ifmedia_baudrate(media);
    return 0;
}

void ti_mediastatus(ifnet* ifp, ifmediareq* req) {
    ti_softc* sc = ti_of(ifp);
    uint32_t status = IFM_AVALID, active = IFM_ETHER;
    // With the link down, only the valid bit and the Ethernet type are reported. Otherwise the
    // last link event tells which of the two status registers to read.
    if (sc->sc_linkstat != TI_EV_CODE_LINK_DOWN) {
        status |= IFM_ACTIVE;
        if (sc->sc_linkstat == TI_EV_CODE_GIG_LINK_UP) {
            uint32_t s = CSR_READ_4(sc, TI_GCR_GLINK_STAT);
            active |= sc->sc_copper ? IFM_1000_T : IFM_1000_SX;
            active |= (s & TI_LNK_FULL_DUPLEX) ? IFM_FDX : TI_IFM_HDX;
        } else if (sc->sc_linkstat == TI_EV_CODE_LINK_UP) {
            uint32_t s = CSR_READ_4(sc, TI_GCR_LINK_STAT);
            if (sc->sc_copper) {
                if (s & TI_LNK_100MB) active |= IFM_100_TX;
                if (s & TI_LNK_10MB) active |= IFM_10_T;
            } else {
                if (s & TI_LNK_100MB) active |= IFM_100_FX;
                // The subtype ti_mediachange lists as 10BASE-FL.
                if (s & TI_LNK_10MB) active |= 13;
            }
            if (s & TI_LNK_FULL_DUPLEX) active |= IFM_FDX;
            if (s & TI_LNK_HALF_DUPLEX) active |= TI_IFM_HDX;
        }
    }
    req->ifm_status = static_cast<int32_t>(status);
    req->ifm_active = static_cast<int32_t>(active);
    ifp->if_data.ifi_baudrate = ifmedia_baudrate(sc->sc_ifmedia.ifm_media);
}

// Process context.
int ti_address_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ti_softc* sc = ti_of(ifp);
    // Setting an address also brings the interface up; one that is up already is not restarted.
    if ((if_flags_of(ifp) & IFF_UP) == 0) {
        if_flags_set(ifp, IFF_UP);
        ti_init(sc);
    }
    if (cmd != SIOCSIFADDR) return EINVAL;
    auto* ifa = static_cast<ifaddr*>(data);
    // Only an IPv4 address has an ARP set-up to do.
    if (ifa != nullptr && ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
    return 0;
}

// Process context; runs at IPL_NET.
int ti_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ti_softc* sc = ti_of(ifp);
    spl_guard s(IPL_NET);
    auto* ifr = static_cast<ifreq*>(data);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR: error = ti_address_ioctl(ifp, cmd, data); break;
    case SIOCGIFADDR:
        // Asking for the address neither changes nor brings up the interface.
        error = ether_ioctl(ifp, cmd, data);
        break;
    case SIOCSIFMTU:
        if (ifr->ifru_metric > ETHERMTU_JUMBO || ifr->ifru_metric < 0) {
            error = EINVAL;
        } else {
            ifp->if_data.ifi_mtu = static_cast<uint32_t>(ifr->ifru_metric);
            // The frame limit, the jumbo ring and the receive delay all depend on the MTU, so the
            // chip is started anew.
            ti_init(sc);
        }
        break;
    case SIOCSIFFLAGS: {
        uint16_t flags = if_flags_of(ifp);
        if (flags & IFF_UP) {
            bool running = flags & IFF_RUNNING;
            // A change of promiscuous mode on a running interface is a single command and keeps
            // the link and rings. Comparing with sc_if_flags, the flags of the previous call,
            // shows the change; other cases with IFF_UP set restart the chip.
            if (running && (flags & IFF_PROMISC) && !(sc->sc_if_flags & IFF_PROMISC))
                ti_command(sc, TI_CMD(TI_CMD_SET_PROMISC_MODE, 1, 0));
            else if (running && !(flags & IFF_PROMISC) && (sc->sc_if_flags & IFF_PROMISC))
                ti_command(sc, TI_CMD(TI_CMD_SET_PROMISC_MODE, 2, 0));
            else
                ti_init(sc);
        } else if (flags & IFF_RUNNING) {
            ti_stop(sc);
        }
        // Stored last, as the state the next call compares with.
        sc->sc_if_flags = flags;
        break;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ethercom) : ether_delmulti(ifr, &sc->sc_ethercom);
        // ENETRESET is not a failure: it says the list changed and the filter must follow. If the
        // interface is not running, ti_init_finish will load the list later.
        if (error == ENETRESET) {
            if (if_flags_of(ifp) & IFF_RUNNING) ti_mcast_program(sc);
            error = 0;
        }
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_ifmedia, cmd); break;
    default: error = EINVAL; break;
    }
    return error;
}

namespace {
void ti_mcast_words(const uint8_t* a, uint32_t w[2]) {
    // The same split as the station address: 01:00:5e:00:00:01 becomes 0x0100 and 0x5e000001.
    w[0] = uint32_t(a[0]) << 8 | a[1];
    w[1] = uint32_t(a[2]) << 24 | uint32_t(a[3]) << 16 | uint32_t(a[4]) << 8 | a[5];
}
void ti_mcast_cmd(ti_softc* sc, const uint8_t* addr, uint32_t cmd1, uint32_t cmd2) {
    uint32_t w[2];
    ti_mcast_words(addr, w);
    // A Tigon 1 reads the address from two registers, which must be written before the command; a
    // Tigon 2 takes it as two arguments in the command ring.
    if (sc->sc_hwrev == 1) {
        CSR_WRITE_4(sc, TI_GCR_MAR0, w[0]);
        CSR_WRITE_4(sc, TI_GCR_MAR1, w[1]);
        ti_command(sc, TI_CMD(cmd1, 0, 0));
    } else if (sc->sc_hwrev == 2) {
        ti_command_ext(sc, TI_CMD(cmd2, 0, 0), w, 2);
    } else {
        printf("%s: unknown hwrev\n", sc->sc_dev.dev_name);
    }
}
void ti_mcast_free_list(ti_softc* sc) {
    while (ti_mcast_entry* e = sc->sc_mcast) {
        sc->sc_mcast = e->next;
        free(e, M_DEVBUF);
    }
}
}  // namespace

void ti_mcast_add(ti_softc* sc, const uint8_t* addr) { ti_mcast_cmd(sc, addr, TI_CMD_ADD_MC_ADDR, TI_CMD_EXT_ADD_MCAST); }
void ti_mcast_del(ti_softc* sc, const uint8_t* addr) { ti_mcast_cmd(sc, addr, TI_CMD_DEL_MC_ADDR, TI_CMD_EXT_DEL_MCAST); }

void ti_mcast_program(ti_softc* sc) {
    ifnet* ifp = ti_ifp(sc);
    // Saved and restored, not simply cleared: called from the interrupt routine, the mailbox is
    // already 1 and must stay so on return.
    uint32_t mailbox = CSR_READ_4(sc, TI_MB_HOSTINTR);
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, 1);
    // sc_mcast records what the chip was told, so the old addresses can be removed one by one
    // before the new list is built.
    for (ti_mcast_entry* e = sc->sc_mcast; e != nullptr; e = e->next) ti_mcast_del(sc, e->mc_addr);
    ti_mcast_free_list(sc);
    for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        // An entry whose low and high addresses differ is a range, which a single-address filter
        // cannot hold. It is treated like a failed allocation: all multicast frames are accepted
        // instead.
        auto* e = memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0
                      ? nullptr
                      : static_cast<ti_mcast_entry*>(malloc(sizeof(ti_mcast_entry), M_DEVBUF, M_NOWAIT | M_CANFAIL));
        if (e == nullptr) {
            // None of the new addresses has been sent to the chip yet, so dropping the partial
            // list keeps record and chip in step, both empty.
            ti_mcast_free_list(sc);
            if_flags_set(ifp, IFF_ALLMULTI);
            ti_command(sc, TI_CMD(TI_CMD_SET_ALLMULTI, 1, 0));
            CSR_WRITE_4(sc, TI_MB_HOSTINTR, mailbox);
            return;
        }
        memcpy(e->mc_addr, enm->enm_addrlo, ETHER_ADDR_LEN);
        e->next = sc->sc_mcast;
        sc->sc_mcast = e;
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    // Reached only when every address fits the filter: all-multicast is turned off, in case an
    // earlier call had set it, and the addresses are added.
    ti_command(sc, TI_CMD(TI_CMD_SET_ALLMULTI, 2, 0));
    for (ti_mcast_entry* e = sc->sc_mcast; e != nullptr; e = e->next) ti_mcast_add(sc, e->mc_addr);
    CSR_WRITE_4(sc, TI_MB_HOSTINTR, mailbox);
}
