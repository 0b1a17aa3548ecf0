// Descriptions of PCI functions: the one-line description printed when a function is offered
// to the drivers, and the pretty-printer of a function's whole configuration space.
//
// No vendor or product names are carried: those are printed as numbers; classes and
// subclasses have names.
//
// Rules:
// - Only the BAR sizing of the dump touches the device (at IPL_CLOCK, each save, all-ones,
//   read-back and restore as one sequence); the rest prints values already read.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"

namespace {
// Turns the raw identification and configuration registers of a PCI function into text, using
// constant tables that name classes and subclasses. Two lookups search those tables, and both the
// one-line description and the full dump go through them. The dump first copies all 64 dwords into
// a local array, then prints the common header, the part chosen by header type and the
// device-dependent rest from that copy. It goes back to the device only to size BARs, and hands
// the same copy to the caller's routine at the end. No state is kept between calls.
struct pci_subclass_desc {
    const char* name;
    uint32_t subclass;
    const void* unused;                    // always null
};
// Ties a class code to its own subclass table, because subclass numbers start afresh in each
// class. The subclasses pointer must not be null in a named entry: a class without known
// subclasses points at a table holding just the terminator.
struct pci_class_desc {
    const char* name;
    uint32_t class_code;
    const pci_subclass_desc* subclasses;
};

// Each subclass table ends with an entry whose name is null; the search has no other bound, so a
// table without it would be read past its end. The same name can have different codes in different
// classes: VGA is 0x01 here and 0x00 under display.
constexpr pci_subclass_desc sub_prehistoric[] = {
    {"miscellaneous", 0x00, nullptr}, {"VGA", 0x01, nullptr}, {nullptr, 0, nullptr}};
// Codes may have gaps, as between 0x05 and 0x80 here, since entries are found by comparing codes
// and not by index.
constexpr pci_subclass_desc sub_mass_storage[] = {
    {"SCSI", 0x00, nullptr}, {"IDE", 0x01, nullptr}, {"floppy", 0x02, nullptr},
    {"IPI", 0x03, nullptr}, {"RAID", 0x04, nullptr}, {"ATA", 0x05, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_network[] = {
    {"ethernet", 0x00, nullptr}, {"token ring", 0x01, nullptr}, {"FDDI", 0x02, nullptr},
    {"ATM", 0x03, nullptr}, {"ISDN", 0x04, nullptr}, {"WorldFip", 0x05, nullptr},
    {"PCMIG Multi Computing", 0x06, nullptr}, {"miscellaneous", 0x80, nullptr},
    {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_display[] = {
    {"VGA", 0x00, nullptr}, {"XGA", 0x01, nullptr}, {"3D", 0x02, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_multimedia[] = {
    {"video", 0x00, nullptr}, {"audio", 0x01, nullptr}, {"telephony", 0x02, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_memory[] = {
    {"RAM", 0x00, nullptr}, {"flash", 0x01, nullptr}, {"miscellaneous", 0x80, nullptr},
    {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_bridge[] = {
    {"host", 0x00, nullptr}, {"ISA", 0x01, nullptr}, {"EISA", 0x02, nullptr},
    {"MicroChannel", 0x03, nullptr}, {"PCI", 0x04, nullptr}, {"PCMCIA", 0x05, nullptr},
    {"NuBus", 0x06, nullptr}, {"CardBus", 0x07, nullptr}, {"RACEway", 0x08, nullptr},
    {"Semi-transparent PCI", 0x09, nullptr}, {"InfiniBand", 0x0a, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_communications[] = {
    {"serial", 0x00, nullptr}, {"parallel", 0x01, nullptr}, {"multi-port serial", 0x02, nullptr},
    {"modem", 0x03, nullptr}, {"GPIB", 0x04, nullptr}, {"smartcard", 0x05, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_system[] = {
    {"interrupt", 0x00, nullptr}, {"8237 DMA", 0x01, nullptr}, {"8254 timer", 0x02, nullptr},
    {"RTC", 0x03, nullptr}, {"PCI Hot-Plug", 0x04, nullptr}, {"miscellaneous", 0x80, nullptr},
    {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_input[] = {
    {"keyboard", 0x00, nullptr}, {"digitizer", 0x01, nullptr}, {"mouse", 0x02, nullptr},
    {"scanner", 0x03, nullptr}, {"game port", 0x04, nullptr}, {"miscellaneous", 0x80, nullptr},
    {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_dock[] = {
    {"generic", 0x00, nullptr}, {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_processor[] = {
    {"386", 0x00, nullptr}, {"486", 0x01, nullptr}, {"Pentium", 0x02, nullptr},
    {"Alpha", 0x10, nullptr}, {"PowerPC", 0x20, nullptr}, {"MIPS", 0x30, nullptr},
    {"Co-processor", 0x40, nullptr}, {nullptr, 0, nullptr}};
// There is no 0x80 entry here, so subclass 0x80 of this class is printed as a number after the
// class name.
constexpr pci_subclass_desc sub_serialbus[] = {
    {"Firewire", 0x00, nullptr}, {"ACCESS.bus", 0x01, nullptr}, {"SSA", 0x02, nullptr},
    {"USB", 0x03, nullptr}, {"Fiber Channel", 0x04, nullptr}, {"SMBus", 0x05, nullptr},
    {"InfiniBand", 0x06, nullptr}, {"IPMI", 0x07, nullptr}, {"SERCOS", 0x08, nullptr},
    {"CANbus", 0x09, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_wireless[] = {
    {"IrDA", 0x00, nullptr}, {"Consumer IR", 0x01, nullptr}, {"RF", 0x10, nullptr},
    {"bluetooth", 0x11, nullptr}, {"broadband", 0x12, nullptr}, {"miscellaneous", 0x80, nullptr},
    {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_i2o[] = {{"standard", 0x00, nullptr}, {nullptr, 0, nullptr}};
// Codes start at 0x01, so subclass 0x00 is not found and is described as "satellite comm subclass
// 0x00".
constexpr pci_subclass_desc sub_satcom[] = {
    {"TV", 0x01, nullptr}, {"audio", 0x02, nullptr}, {"voice", 0x03, nullptr},
    {"data", 0x04, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_crypto[] = {
    {"network/computing", 0x00, nullptr}, {"entertainment", 0x10, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
constexpr pci_subclass_desc sub_dasp[] = {
    {"DPIO", 0x00, nullptr}, {"Time and Frequency", 0x01, nullptr},
    {"synchronization", 0x10, nullptr}, {"management", 0x20, nullptr},
    {"miscellaneous", 0x80, nullptr}, {nullptr, 0, nullptr}};
// Holds only the terminator: class 0xff gets its name, and its subclass is printed as a number
// whatever its value.
constexpr pci_subclass_desc sub_undefined[] = {{nullptr, 0, nullptr}};

// Searched from the top until the null name. A new class needs both a terminated subclass table
// and an entry before the last one; an entry placed after the terminator would not be found.
constexpr pci_class_desc pci_classes[] = {
    {"prehistoric", 0x00, sub_prehistoric},
    {"mass storage", 0x01, sub_mass_storage},
    {"network", 0x02, sub_network},
    {"display", 0x03, sub_display},
    {"multimedia", 0x04, sub_multimedia},
    {"memory", 0x05, sub_memory},
    {"bridge", 0x06, sub_bridge},
    {"communications", 0x07, sub_communications},
    {"system", 0x08, sub_system},
    {"input", 0x09, sub_input},
    {"dock", 0x0a, sub_dock},
    {"processor", 0x0b, sub_processor},
    {"serial bus", 0x0c, sub_serialbus},
    {"wireless", 0x0d, sub_wireless},
    {"I2O", 0x0e, sub_i2o},
    {"satellite comm", 0x0f, sub_satcom},
    {"crypto", 0x10, sub_crypto},
    {"DASP", 0x11, sub_dasp},
    {"undefined", 0xff, sub_undefined},
    {nullptr, 0, nullptr},
};

// Linear search by code; null for a class not in the table, which callers turn into a numeric
// description.
const pci_class_desc* find_class(uint32_t code) {
    // The name is tested before the code, so the terminator's code of 0 cannot match; class 0x00
    // is found through its own first entry.
    for (const pci_class_desc* c = pci_classes; c->name != nullptr; ++c)
        if (c->class_code == code) return c;
    return nullptr;
}
// Takes the result of find_class as it comes, null included, so callers can chain the two lookups
// without a test between them.
const pci_subclass_desc* find_subclass(const pci_class_desc* c, uint32_t code) {
    if (c == nullptr) return nullptr;
    // As with classes, the null name stops the loop before the terminator's zero code is compared.
    for (const pci_subclass_desc* s = c->subclasses; s->name != nullptr; ++s)
        if (s->subclass == code) return s;
    return nullptr;
}

// ---- The configuration dump.

void onoff(const char* label, uint32_t reg, uint32_t bit) {
    // bit is a mask and not a bit number, so callers pass 1u << n; a status bit of the combined
    // command/status dword is tested without first shifting the register.
    printf("      %s: %s\n", label, (reg & bit) ? "on" : "off");
}

// first and end are byte offsets, multiples of 4, with end exclusive; the array is indexed by
// dword, hence the division by 4.
void dump_hex(const uint32_t* regs, int first, int end) {
    for (int r = first; r < end; r += 4) {
        // A row gets its offset label at each 16-byte boundary and also at the start, which need
        // not be on one: a dump from 0x48 begins with a short row labelled 0x48 and goes on with
        // 0x50.
        if (r == first || (r % 16) == 0) printf("    0x%02x:", r);
        printf(" 0x%08x", regs[r / 4]);
        // The line ends after the dword at offset 12 of a row or after the last one, so a range
        // such as 0x10 to 0x48 still finishes with a newline after 0x44.
        if ((r % 16) == 12 || r + 4 >= end) printf("\n");
    }
}

// Finds which address bits of a BAR are writable: bits the device hardwires to zero stay zero
// after all-ones is written. The mask is returned raw, with the type bits still in it, so the
// caller must strip them before working out a size.
void sized_bar(pci_chipset_tag pc, pci_tag tag, int reg, uint32_t* mask) {
    // The guard lives to the end of the function, so the interrupt level drops only after the old
    // value is back in the register.
    spl_guard s(IPL_CLOCK);
    uint32_t saved = pci_conf_read(pc, tag, reg);
    // From here until the restore the device may decode a wrong address range, so nothing that
    // could use the device or take long belongs in between.
    pci_conf_write(pc, tag, reg, 0xffffffff);
    *mask = pci_conf_read(pc, tag, reg);
    pci_conf_write(pc, tag, reg, saved);
}

// Isolates the lowest set bit by and-ing the value with its two's complement: 0xfff00000 gives
// 0x00100000. On a sizing mask this is the size of the range, as the size is a power of two. A
// mask of 0 gives 0.
constexpr uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }

// One BAR; the bytes it covers (8 for a 64-bit memory BAR).
int dump_bar(pci_chipset_tag pc, pci_tag tag, const uint32_t* regs, int reg, bool sizebar,
             const char* label) {
    // The value comes from the copy taken before any sizing, so the base printed below is the real
    // one even though the register is overwritten for a moment.
    uint32_t v = regs[reg / 4];
    // Bit 0 set means I/O space, where bits 1-2 are not a memory type, so it is ruled out first.
    // The offset test keeps the upper half inside the 256-byte space.
    bool is64 = !(v & 1) && (v & 6) == PCI_MAPREG_MEM_TYPE_64BIT && reg + 4 < 0x100;
    printf("    Base address register at 0x%02x", reg);
    if (label != nullptr) printf(" (%s)", label);
    printf("\n      ");
    // A missing BAR reads as zero, but so does a 32-bit memory BAR that has no address yet, hence
    // the question mark. Such a BAR is not probed.
    if (v == 0) {
        printf("not implemented(?)\n");
        return is64 ? 8 : 4;
    }
    uint32_t mask = 0, mask_hi = 0;
    if (sizebar) {
        sized_bar(pc, tag, reg, &mask);
        // The upper half is sized in a sequence of its own, after the lower half has been
        // restored; the two masks are joined later.
        if (is64) sized_bar(pc, tag, reg + 4, &mask_hi);
    }
    printf("type: ");
    if (v & 1) {
        // The width is that of the decoder: if none of the upper 16 bits can be written, the
        // device decodes only 16-bit port addresses.
        if (sizebar) printf("%d-bit ", (mask & 0xffff0000) ? 32 : 16);
        printf("i/o\n");
        printf("      base: 0x%08x, ", v & ~3u);
        // The two low bits are type bits for I/O and four are for memory; left in, they would be
        // taken for the lowest address bit. A mask of 0x0000ffe1 becomes 0xffe0, which gives a
        // size of 0x20 ports.
        if (sizebar) printf("size: 0x%08x", lowest_bit(mask & ~3u));
        else printf("not sized");
    } else {
        const char* t;
        // Bits 1-2 select the memory type; 6 is the reserved value and falls to the default.
        switch (v & 6) {
        case 0: t = "32-bit"; break;
        case 2: t = "32-bit-1M"; break;
        case 4: t = "64-bit"; break;
        default: t = "unknown (XXX)"; break;
        }
        // Bit 3 marks prefetchable memory: 0xe0000008 prints as 32-bit prefetchable memory with
        // base 0xe0000000.
        printf("%s %sprefetchable memory\n", t, (v & 8) ? "" : "non");
        if (is64) {
            // The upper dword is widened before the shift, as shifting a 32-bit value by 32 is
            // undefined. Only the lower dword carries type bits, so only it is masked.
            uint64_t base = (static_cast<uint64_t>(regs[reg / 4 + 1]) << 32) | (v & ~0xfu);
            uint64_t m = (static_cast<uint64_t>(mask_hi) << 32) | (mask & ~0xfu);
            printf("      base: 0x%016llx, ", static_cast<unsigned long long>(base));
            // The lowest-bit step is written out in 64 bits because lowest_bit takes 32. A joined
            // mask of 0xfffffffffc000000 gives a size of 0x4000000.
            if (sizebar) printf("size: 0x%016llx", static_cast<unsigned long long>(m & (~m + 1)));
            else printf("not sized");
        } else {
            printf("      base: 0x%08x, ", v & ~0xfu);
            if (sizebar) printf("size: 0x%08x", lowest_bit(mask & ~0xfu));
            else printf("not sized");
        }
    }
    printf("\n");
    // The caller's loop over BARs advances by this value, so it must never be 0.
    return is64 ? 8 : 4;
}

// Expects the status half in bits 16-31, as in the dword at 0x04; the timing is then in bits
// 25-26. The two-bit mask keeps the index within the four names.
void dump_devsel(uint32_t status) {
    static constexpr const char* timing[] = {"fast", "medium", "slow", "unknown/reserved"};
    uint32_t t = (status >> 25) & 3;
    printf("      DEVSEL timing: %s (0x%x)\n", timing[t], t);
}

void dump_common(const uint32_t* regs) {
    uint32_t id = regs[0], csr = regs[1], cls = regs[2], bhlc = regs[3];
    printf("    Vendor ID: 0x%04x\n", pci_vendor(id));
    printf("    Device ID: 0x%04x\n", pci_product(id));
    printf("    Command register: 0x%04x\n", csr & 0xffff);
    static constexpr const char* cmd_bits[] = {
        "I/O space accesses", "Memory space accesses", "Bus mastering", "Special cycles",
        "MWI transactions", "Palette snooping", "Parity error checking", "Address/data stepping",
        "System error (SERR)", "Fast back-to-back transactions"};
    // A name's position in the array is its bit number in the command register, so the order
    // matters and the loop bound must follow the array's length.
    for (unsigned i = 0; i < 10; ++i) onoff(cmd_bits[i], csr, 1u << i);
    printf("    Status register: 0x%04x\n", csr >> 16);
    static constexpr const char* st_lo[] = {
        "Capability List support", "66 MHz capable", "User Definable Features (UDF) support",
        "Fast back-to-back capable", "Data parity error detected"};
    // The status register is the upper half of the dword, so its bits 4-8 are bits 20-24 here.
    for (unsigned i = 0; i < 5; ++i) onoff(st_lo[i], csr, 1u << (20 + i));
    // Printed between the two loops because the two-bit timing field sits between the flags, which
    // resume at bit 27.
    dump_devsel(csr);
    static constexpr const char* st_hi[] = {
        "Slave signaled Target Abort", "Master received Target Abort",
        "Master received Master Abort", "Asserted System Error (SERR)", "Parity error detected"};
    for (unsigned i = 0; i < 5; ++i) onoff(st_hi[i], csr, 1u << (27 + i));

    const pci_class_desc* c = find_class(pci_class(cls));
    // The subclass is looked up within the class just found; an unknown class therefore also
    // leaves the subclass as a number.
    const pci_subclass_desc* s = find_subclass(c, pci_subclass(cls));
    if (c != nullptr) printf("    Class Name: %s (0x%02x)\n", c->name, pci_class(cls));
    else printf("    Class ID: 0x%02x\n", pci_class(cls));
    if (s != nullptr) printf("    Subclass Name: %s (0x%02x)\n", s->name, pci_subclass(cls));
    else printf("    Subclass ID: 0x%02x\n", pci_subclass(cls));
    printf("    Interface: 0x%02x\n", pci_interface(cls));
    printf("    Revision ID: 0x%02x\n", pci_revision(cls));
    printf("    BIST: 0x%02x\n", bhlc >> 24);
    uint32_t ht = (bhlc >> 16) & 0xff;
    // Bit 7 of the header type says that the device has several functions and the low seven bits
    // give the layout: 0x81 prints as "0x01+multifunction (0x81)".
    printf("    Header Type: 0x%02x%s (0x%02x)\n", ht & 0x7f, (ht & 0x80) ? "+multifunction" : "", ht);
    printf("    Latency Timer: 0x%02x\n", (bhlc >> 8) & 0xff);
    printf("    Cache Line Size: 0x%02x\n", bhlc & 0xff);
}

void dump_intr(uint32_t r) {
    static constexpr const char* pins[] = {"(none)", "(pin A)", "(pin B)", "(pin C)", "(pin D)"};
    uint32_t pin = pci_interrupt_pin(r);
    // The pin is a full byte from the device while the table has five entries, so larger values
    // take the fallback text instead of indexing past the end.
    printf("    Interrupt pin: 0x%02x %s\n", pin, pin <= 4 ? pins[pin] : "(? ? ?)");
    printf("    Interrupt line: 0x%02x\n", pci_interrupt_line(r));
}

// Walks the linked list of capabilities in the copied registers. ptr_reg is the byte offset of the
// register that holds the first pointer; i386 is little-endian, so the byte at that offset is the
// low byte of its dword.
void dump_caps(const uint32_t* regs, int ptr_reg) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(regs);
    // The chain is the device's: pointers are kept dword-aligned, and one into the header or
    // back to an entry already printed ends it.
    uint32_t ofs = bytes[ptr_reg] & 0xfc;
    // One bit for each of the 64 dwords. A list that loops would otherwise print for ever; with
    // the bitmap at most 48 entries, from 0x40 to 0xfc, can be printed.
    uint64_t visited = 0;
    // A next pointer of 0 ends the list through the lower bound. The constant must be 64 bits
    // wide, as the shift reaches 63 for offset 0xfc.
    while (ofs >= 0x40 && !(visited & (1ull << (ofs / 4)))) {
        visited |= 1ull << (ofs / 4);
        uint32_t r = regs[ofs / 4];
        printf("    Capability register at 0x%02x\n", ofs);
        printf("      type: 0x%02x (", r & 0xff);
        switch (r & 0xff) {
        case 0: printf("reserved"); break;
        // The low three bits of the upper half are the version: 0x00225001 prints as rev. 2.0 and
        // continues at 0x50.
        case 1: printf("Power Management, rev. %d.0", (r >> 16) & 7); break;
        // The major number is in bits 20-23 and the minor in bits 16-19, so 0x00200002 prints as
        // rev. 2.0 and ends the list.
        case 2: printf("AGP, rev. %d.%d", (r >> 20) & 0xf, (r >> 16) & 0xf); break;
        case 3: printf("VPD"); break;
        case 4: printf("SlotID"); break;
        case 5: printf("MBI"); break;
        case 6: printf("CompactPCI Hot-swapping"); break;
        case 7: printf("PCI-X"); break;
        case 8: printf("LDT"); break;
        case 9: printf("Vendor-specific"); break;
        case 10: printf("Debug Port"); break;
        case 11: printf("CompactPCI Resource Control"); break;
        case 12: printf("Hot-Plug"); break;
        default: printf("unknown"); break;
        }
        printf(")\n");
        // The next pointer is in bits 8-15; its two low bits are dropped, as for the first
        // pointer, so that the division by 4 names a whole dword.
        ofs = (r >> 8) & 0xfc;
    }
}

void dump_type0(pci_chipset_tag pc, pci_tag tag, const uint32_t* regs, bool sizebars) {
    // The step is the number of bytes the BAR covered, so the upper half of a 64-bit BAR is not
    // printed as a BAR of its own.
    for (int reg = 0x10; reg < 0x28;) reg += dump_bar(pc, tag, regs, reg, sizebars, nullptr);
    printf("    Cardbus CIS Pointer: 0x%08x\n", regs[0x28 / 4]);
    printf("    Subsystem vendor ID: 0x%04x\n", regs[0x2c / 4] & 0xffff);
    printf("    Subsystem ID: 0x%04x\n", regs[0x2c / 4] >> 16);
    printf("    Expansion ROM Base Address: 0x%08x\n", regs[0x30 / 4]);
    // The status bit decides both how offset 0x34 is read and whether the list is walked; without
    // it the byte there is not a pointer and must not be followed.
    bool caps = regs[1] & PCI_STATUS_CAPLIST_SUPPORT;
    if (caps) printf("    Capability list pointer: 0x%02x\n", regs[0x34 / 4] & 0xff);
    else printf("    Reserved @ 0x34: 0x%08x\n", regs[0x34 / 4]);
    printf("    Reserved @ 0x38: 0x%08x\n", regs[0x38 / 4]);
    uint32_t r = regs[0x3c / 4];
    printf("    Maximum Latency: 0x%02x\n", r >> 24);
    printf("    Minimum Grant: 0x%02x\n", (r >> 16) & 0xff);
    dump_intr(r);
    if (caps) dump_caps(regs, 0x34);
}

// Shared by both bridge layouts, whose status bits agree in position but differ in wording. st is
// the 16-bit register shifted down to bit 0, and hi must hold five names, for bits 11-15 in that
// order.
void dump_secstatus(uint32_t st, const char* parity, const char* const* hi) {
    printf("    Secondary status register: 0x%04x\n", st);
    onoff("66 MHz capable", st, 1u << 5);
    onoff("User Definable Features (UDF) support", st, 1u << 6);
    onoff("Fast back-to-back capable", st, 1u << 7);
    onoff(parity, st, 1u << 8);
    // Shifted back up because dump_devsel expects the status in the upper half: 0x0200 becomes
    // 0x02000000, which reads as timing 1, medium.
    dump_devsel(st << 16);
    for (unsigned i = 0; i < 5; ++i) onoff(hi[i], st, 1u << (11 + i));
}

void dump_type1(pci_chipset_tag pc, pci_tag tag, const uint32_t* regs, bool sizebars) {
    dump_bar(pc, tag, regs, 0x10, sizebars, nullptr);
    dump_bar(pc, tag, regs, 0x14, sizebars, nullptr);
    uint32_t b = regs[0x18 / 4];
    printf("    Primary bus number: 0x%02x\n", b & 0xff);
    printf("    Secondary bus number: 0x%02x\n", (b >> 8) & 0xff);
    printf("    Subordinate bus number: 0x%02x\n", (b >> 16) & 0xff);
    printf("    Secondary bus latency timer: 0x%02x\n", b >> 24);
    static constexpr const char* hi[] = {"Signaled Target Abort", "Received Target Abort",
                                         "Received Master Abort", "System Error", "Parity Error"};
    // One dword holds three registers: the I/O base in byte 0, the limit in byte 1 and the
    // secondary status in the upper half.
    uint32_t io = regs[0x1c / 4];
    dump_secstatus(io >> 16, "Data parity error detected", hi);
    printf("    I/O region:\n");
    printf("      base register:  0x%02x\n", io & 0xff);
    printf("      limit register: 0x%02x\n", (io >> 8) & 0xff);
    // The I/O window is split over two places: these halves extend the 8-bit base and limit read
    // from 0x1c.
    printf("      base upper 16 bits register:  0x%04x\n", regs[0x30 / 4] & 0xffff);
    printf("      limit upper 16 bits register: 0x%04x\n", regs[0x30 / 4] >> 16);
    printf("    Memory region:\n");
    printf("      base register:  0x%04x\n", regs[0x20 / 4] & 0xffff);
    printf("      limit register: 0x%04x\n", regs[0x20 / 4] >> 16);
    printf("    Prefetchable memory region:\n");
    printf("      base register:  0x%04x\n", regs[0x24 / 4] & 0xffff);
    printf("      limit register: 0x%04x\n", regs[0x24 / 4] >> 16);
    printf("      base upper 32 bits register:  0x%08x\n", regs[0x28 / 4]);
    printf("      limit upper 32 bits register: 0x%08x\n", regs[0x2c / 4]);
    printf("    Reserved @ 0x34: 0x%08x\n", regs[0x34 / 4]);
    // A bridge header keeps the ROM address at 0x38; in a type 0 header it is at 0x30, which here
    // holds the upper I/O halves.
    printf("    Expansion ROM Base Address: 0x%08x\n", regs[0x38 / 4]);
    uint32_t r = regs[0x3c / 4];
    dump_intr(r);
    // In bridge headers the upper half of this dword is the control register, where a type 0
    // header has its latency and grant bytes.
    uint32_t bc = r >> 16;
    printf("    Bridge control register: 0x%04x\n", bc);
    static constexpr const char* bcb[] = {"Parity error response", "Secondary SERR forwarding",
                                          "ISA enable", "VGA enable", nullptr,
                                          "Master abort reporting", "Secondary bus reset",
                                          "Fast back-to-back capable"};
    // The index is the bit number, so the null entry holds the place of bit 4 and keeps the later
    // names on their bits; it is skipped when printing.
    for (unsigned i = 0; i < 8; ++i)
        if (bcb[i] != nullptr) onoff(bcb[i], bc, 1u << i);
}

void dump_type2(pci_chipset_tag pc, pci_tag tag, const uint32_t* regs, bool sizebars) {
    dump_bar(pc, tag, regs, 0x10, sizebars, "CardBus socket/ExCA registers");
    uint32_t r14 = regs[0x14 / 4];
    printf("    Reserved @ 0x14: 0x%04x\n", r14 & 0xffff);
    static constexpr const char* hi[] = {
        "PCI target aborts terminate CardBus bus master transactions",
        "CardBus target aborts terminate PCI bus master transactions",
        "Bus initiator aborts terminate initiator transactions", "System error", "Parity error"};
    // The secondary status is the upper half of 0x14 in this layout, not of 0x1c as in a PCI-PCI
    // bridge.
    dump_secstatus(r14 >> 16, "Data parity error detection", hi);
    uint32_t b = regs[0x18 / 4];
    printf("    PCI bus number: 0x%02x\n", b & 0xff);
    printf("    CardBus bus number: 0x%02x\n", (b >> 8) & 0xff);
    printf("    Subordinate bus number: 0x%02x\n", (b >> 16) & 0xff);
    printf("    CardBus latency timer: 0x%02x\n", b >> 24);
    static constexpr const char* regions[] = {"CardBus memory region 0:", "CardBus memory region 1:",
                                              "CardBus I/O region 0:", "CardBus I/O region 1:"};
    // Each region is a base and limit pair of dwords, 8 bytes apart: region 0 is at 0x1c and 0x20,
    // region 3 at 0x34 and 0x38.
    for (int i = 0; i < 4; ++i) {
        printf("    %s\n", regions[i]);
        printf("      base register:  0x%08x\n", regs[(0x1c + 8 * i) / 4]);
        printf("      limit register: 0x%08x\n", regs[(0x20 + 8 * i) / 4]);
    }
    uint32_t r = regs[0x3c / 4];
    dump_intr(r);
    uint32_t bc = r >> 16;
    printf("    Bridge control register: 0x%04x\n", bc);
    static constexpr const char* bcb[] = {
        "Parity error response", "CardBus SERR forwarding", "ISA enable", "VGA enable", nullptr,
        "CardBus master abort reporting", "CardBus reset",
        "Functional interrupts routed by ExCA registers", "Memory window 0 prefetchable",
        "Memory window 1 prefetchable", "Write posting enable"};
    for (unsigned i = 0; i < 11; ++i)
        if (bcb[i] != nullptr) onoff(bcb[i], bc, 1u << i);
    // This dword and the BAR at 0x44 lie beyond the usual 0x40 end of the header, which is why the
    // caller ends a type 2 header at 0x48.
    printf("    Subsystem vendor ID: 0x%04x\n", regs[0x40 / 4] & 0xffff);
    printf("    Subsystem ID: 0x%04x\n", regs[0x40 / 4] >> 16);
    dump_bar(pc, tag, regs, 0x44, sizebars, "legacy-mode registers");
}
}  // namespace

// The answer is null for every vendor, so a caller must have a numeric form ready.
const char* pci_vendor_name(uint32_t) { return nullptr; }

// Builds the text piece by piece. For id 0x12345678 and class register 0x02000003 with showclass
// set, the result is "vendor 0x5678 product 0x1234 (ethernet network, revision 0x03)".
void pci_device_info(uint32_t id, uint32_t class_reg, int showclass, char* buf, size_t size) {
    const pci_class_desc* c = find_class(pci_class(class_reg));
    const pci_subclass_desc* s = find_subclass(c, pci_subclass(class_reg));
    // n counts the characters the text needs, not those stored, because snprintf returns the
    // untruncated length; n at or above size thus means the buffer is full.
    size_t n = static_cast<size_t>(snprintf(buf, size, "%svendor 0x%04x product 0x%04x", "",
                                            pci_vendor(id), pci_product(id)));
    auto append = [&](auto... args) {
        // Without this test size - n would wrap to a huge value once the text is cut off, and the
        // write would start beyond the buffer. After a truncation later pieces are dropped and the
        // string stays terminated.
        if (n < size) n += static_cast<size_t>(snprintf(buf + n, size - n, args...));
    };
    if (!showclass) return;
    append(" (");
    if (c == nullptr) append("class 0x%02x, subclass 0x%02x", pci_class(class_reg), pci_subclass(class_reg));
    else if (s == nullptr) append("%s subclass 0x%02x", c->name, pci_subclass(class_reg));
    else append("%s %s", s->name, c->name);
    // Interface and revision are left out when zero, so their absence in the text means 0.
    if (pci_interface(class_reg) != 0) append(", interface 0x%02x", pci_interface(class_reg));
    if (pci_revision(class_reg) != 0) append(", revision 0x%02x", pci_revision(class_reg));
    append(")");
}

void pci_config_dump(pci_chipset_tag pc, pci_tag tag, pci_dump_fn dev_dump) {
    uint32_t regs[64];
    printf("PCI configuration registers:\n");
    // Everything is read before anything is printed, so the hex rows and the decoded fields show
    // the same values.
    for (int i = 0; i < 64; ++i) regs[i] = pci_conf_read(pc, tag, i * 4);
    // Host bridges are exempt from sizing, as it would briefly move address ranges of the bridge
    // itself; their BARs print as "not sized".
    bool sizebars = !(pci_class(regs[2]) == PCI_CLASS_BRIDGE &&
                      pci_subclass(regs[2]) == PCI_SUBCLASS_BRIDGE_HOST);

    printf("  Common header:\n");
    dump_hex(regs, 0, 0x10);
    printf("\n");
    dump_common(regs);
    printf("\n");

    // The multifunction bit is removed, otherwise a multifunction device would match none of the
    // known layouts.
    uint32_t type = (regs[3] >> 16) & 0x7f;
    static constexpr const char* names[] = {"\"normal\" device", "PCI-PCI bridge", "PCI-CardBus bridge"};
    // Where the header stops and the device-dependent part starts. Both hex dumps use it, so no
    // dword is left out or shown twice.
    int end = type == 2 ? 0x48 : 0x40;
    printf("  Type %d ", type);
    // The type can be as large as 0x7f and only three names exist, so the bound must be tested
    // before indexing.
    if (type <= 2) printf("(%s) ", names[type]);
    printf("header:\n");
    dump_hex(regs, 0x10, end);
    printf("\n");
    switch (type) {
    case 0: dump_type0(pc, tag, regs, sizebars); break;
    case 1: dump_type1(pc, tag, regs, sizebars); break;
    case 2: dump_type2(pc, tag, regs, sizebars); break;
    // An unknown layout still has its raw dwords printed above; only the decoding is left out.
    default: printf("    Don't know how to pretty-print type %d header.\n", type); break;
    }
    printf("\n");

    printf("  Device-dependent header:\n");
    dump_hex(regs, end, 0x100);
    printf("\n");
    // The callback gets all 64 dwords, indexed by offset / 4 from the start of the space and not
    // from the end of the header. The array is on this function's stack, so the pointer must not
    // be kept after the call.
    if (dev_dump != nullptr) dev_dump(pc, tag, regs);
    else printf("    Don't know how to pretty-print device-dependent header.\n");
    printf("\n");
}
