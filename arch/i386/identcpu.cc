// Processor identification; see identcpu.h.
#include "arch/i386/identcpu.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/machdep.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

// Turns the processor's CPUID answers, or the probed cpu_type where CPUID is absent, into a class,
// a model string, feature settings and a cache description. identifycpu drives it: it picks a
// table row, and the row's function pointers supply the cache reader, the quirk set-up and the
// information printer. The cache reader and the set-up run at once, while the printer is only
// stored in ci_info. Set-up may edit cpu_feature, so it has to run before the TSC and FXSAVE
// decisions that read those bits. The LongRun routines work separately on Transmeta's own
// registers and CPUID leaves.
cpu_record cpu_info_store;
int cpu_class;
// Most significant word first: the signature from leaf 1, then edx and ecx of leaf 3. It stays
// zero when the processor reports no serial number.
uint32_t cpu_serial[3];
// Stays 0 when there is no TSC, or when set-up has cleared the feature bit.
uint64_t cpu_tsc_freq;
int i386_use_fxsave, i386_has_sse, i386_has_sse2;
int longrun_available;
// Indexed by cpu_class, so the order must follow the CPUCLASS_ values.
const char* const cpu_class_names[4] = {"386", "486", "586", "686"};

namespace {

using setup_fn = void (*)();
using cacheinfo_fn = void (*)(cpu_record*);
using info_fn = void (*)(int);

// One processor recognised without CPUID. The three function pointers may be null, meaning there
// is nothing to do for that step.
struct nocpuid_row {
    int vendor;
    const char* vendor_name;
    const char* model_name;
    int cpu_class;
    setup_fn setup;
    cacheinfo_fn cacheinfo;
    info_fn info;
};

constexpr int VENDOR_INTEL = 0, VENDOR_CYRIX = 1, VENDOR_NEXGEN = 2, VENDOR_AMD = 3,
              VENDOR_IDT = 4, VENDOR_TRANSMETA = 5;

// Indexed directly by cpu_type, so rows must not be reordered or removed. The 486DLC warning in
// identifycpu also relies on that row being number 4.
const nocpuid_row cpu_nocpuid_table[7] = {
    {VENDOR_INTEL, "Intel", "386SX", CPUCLASS_386, nullptr, nullptr, nullptr},
    {VENDOR_INTEL, "Intel", "386DX", CPUCLASS_386, nullptr, nullptr, nullptr},
    {VENDOR_INTEL, "Intel", "486SX", CPUCLASS_486, nullptr, nullptr, nullptr},
    {VENDOR_INTEL, "Intel", "486DX", CPUCLASS_486, nullptr, nullptr, nullptr},
    {VENDOR_CYRIX, "Cyrix", "486DLC", CPUCLASS_486, nullptr, nullptr, nullptr},
    {VENDOR_CYRIX, "Cyrix", "6x86", CPUCLASS_486, cyrix6x86_cpu_setup, nullptr, nullptr},
    {VENDOR_NEXGEN, "NexGen", "586", CPUCLASS_386, nullptr, nullptr, nullptr},
};

// What one family of one vendor needs. A model without a name of its own gets default_name, and
// null function pointers are skipped.
struct cpuid_family_record {
    int cpu_class;
    const char* model_names[16];           // by model number; null: the default
    const char* default_name;
    setup_fn setup;
    cacheinfo_fn cacheinfo;
    info_fn info;
};
// The id is compared over exactly 12 bytes, without its terminator. The families array is indexed
// by family minus 4, and families above 7 share the last entry.
struct cpuid_vendor_record {
    const char* id;                        // 12-character identification
    int vendor;
    const char* vendor_name;
    cpuid_family_record families[4];       // 4, 5, 6, 7 and above
};

// Models left out of an initializer are null and so take the default name; an empty list gives
// that name to the whole family. For example, signature 0x0673 is family 6, model 7: with
// GenuineIntel it selects families[2] and "Pentium III (Katmai)".
const cpuid_vendor_record cpuid_vendor_table[5] = {
    {"GenuineIntel", VENDOR_INTEL, "Intel", {
        {CPUCLASS_486, {"486DX", "486DX", "486SX", "486DX2", "486SL", "486SX2", nullptr,
                        "486DX2 W/B Enhanced", "486DX4"},
         "486", nullptr, intel_cpuid_cpu_cacheinfo, nullptr},
        {CPUCLASS_586, {"Pentium (P5 A-step)", "Pentium (P5)", "Pentium (P54C)",
                        "Pentium (P24T)", "Pentium/MMX", "Pentium", nullptr, "Pentium (P54C)",
                        "Pentium/MMX (Tillamook)"},
         "Pentium", nullptr, intel_cpuid_cpu_cacheinfo, nullptr},
        {CPUCLASS_686, {"Pentium Pro (A-step)", "Pentium Pro", nullptr, "Pentium II (Klamath)",
                        "Pentium Pro", "Pentium II/Celeron (Deschutes)", "Celeron (Mendocino)",
                        "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr,
                        "Pentium III (Cascades)", "Pentium III (Tualatin)"},
         "Pentium Pro, II or III", nullptr, intel_cpuid_cpu_cacheinfo, nullptr},
        {CPUCLASS_686, {}, "Pentium 4", nullptr, intel_cpuid_cpu_cacheinfo, nullptr},
    }},
    {"AuthenticAMD", VENDOR_AMD, "AMD", {
        {CPUCLASS_486, {nullptr, nullptr, nullptr, "Am486DX2 W/T", nullptr, nullptr, nullptr,
                        "Am486DX2 W/B", "Am486DX4 W/T or Am5x86 W/T 150",
                        "Am486DX4 W/B or Am5x86 W/B 150", nullptr, nullptr, nullptr, nullptr,
                        "Am5x86 W/T 133/160", "Am5x86 W/B 133/160"},
         "Am486 or Am5x86", nullptr, nullptr, nullptr},
        {CPUCLASS_586, {"K5", "K5", "K5", "K5", nullptr, nullptr, "K6", "K6", "K6-2", "K6-III",
                        nullptr, nullptr, nullptr, "K6-2+/III+"},
         "K5 or K6", amd_family5_setup, amd_cpuid_cpu_cacheinfo, nullptr},
        {CPUCLASS_686, {nullptr, "Athlon Model 1", "Athlon Model 2", "Duron",
                        "Athlon Model 4 (Thunderbird)", nullptr, "Athlon Model 6 (Palomino)",
                        "Athlon Model 7 (Morgan)"},
         "K7 (Athlon)", nullptr, amd_cpuid_cpu_cacheinfo, nullptr},
        {CPUCLASS_686, {}, "Unknown K7 (Athlon)", nullptr, amd_cpuid_cpu_cacheinfo, nullptr},
    }},
    {"CyrixInstead", VENDOR_CYRIX, "Cyrix", {
        {CPUCLASS_486, {nullptr, nullptr, nullptr, "MediaGX"}, "486", nullptr, nullptr, nullptr},
        {CPUCLASS_586, {nullptr, nullptr, "6x86", nullptr, "MMX-enhanced MediaGX (GXm)"}, "6x86",
         cyrix6x86_cpu_setup, nullptr, nullptr},
        {CPUCLASS_686, {"6x86MX"}, "6x86MX", cyrix6x86_cpu_setup, nullptr, nullptr},
        {CPUCLASS_686, {}, "Unknown 6x86MX", nullptr, nullptr, nullptr},
    }},
    {"CentaurHauls", VENDOR_IDT, "IDT", {
        {CPUCLASS_486, {}, "486 compatible", nullptr, nullptr, nullptr},
        {CPUCLASS_586, {nullptr, nullptr, nullptr, nullptr, "WinChip C6", nullptr, nullptr,
                        nullptr, "WinChip 2", "WinChip 3"},
         "WinChip", winchip_cpu_setup, nullptr, nullptr},
        {CPUCLASS_686, {}, "Pentium Pro compatible", nullptr, nullptr, nullptr},
        {CPUCLASS_686, {}, "Pentium Pro compatible", nullptr, nullptr, nullptr},
    }},
    {"GenuineTMx86", VENDOR_TRANSMETA, "Transmeta", {
        {CPUCLASS_486, {}, "486 compatible", nullptr, nullptr, nullptr},
        {CPUCLASS_586, {}, "Crusoe", transmeta_cpu_setup, nullptr, transmeta_cpu_info},
        {CPUCLASS_686, {}, "Pentium Pro compatible", nullptr, nullptr, nullptr},
        {CPUCLASS_686, {}, "Pentium Pro compatible", nullptr, nullptr, nullptr},
    }},
};

// Indexed by the processor type, bits 12-13 of the signature. Empty entries add nothing to the
// model string.
const char* const cpu_type_names[4] = {"", "OverDrive", "Dual", ""};
// Indexed by the CPUID brand number, and used only for Intel processors with brands 1 to 3.
const char* const cpu_brand_names[4] = {"", "Celeron", "", "Xeon"};

constexpr uint32_t KB = 1024, MB = 1024 * 1024;
// Columns are kind, descriptor byte, total size, ways and line size. For the TLB rows the size is
// a number of entries and the line size is the page size: descriptor 0x03 is 64 entries, 4 ways, 4
// KB pages.
const cpu_cache_desc intel_cache_descriptor_table[] = {
    {CAI_ITLB, 0x01, 32, 4, 4 * KB},
    {CAI_ITLB2, 0x02, 2, 1, 4 * MB},
    {CAI_DTLB, 0x03, 64, 4, 4 * KB},
    {CAI_DTLB2, 0x04, 8, 4, 4 * MB},
    {CAI_ICACHE, 0x06, 8 * KB, 4, 32},
    {CAI_ICACHE, 0x08, 16 * KB, 4, 32},
    {CAI_DCACHE, 0x0a, 8 * KB, 2, 32},
    {CAI_DCACHE, 0x0c, 16 * KB, 2, 32},
    {CAI_L2CACHE, 0x41, 128 * KB, 4, 32},
    {CAI_L2CACHE, 0x42, 256 * KB, 4, 32},
    {CAI_L2CACHE, 0x43, 512 * KB, 4, 32},
    {CAI_L2CACHE, 0x44, 1 * MB, 4, 32},
    {CAI_L2CACHE, 0x45, 2 * MB, 4, 32},
    {CAI_DCACHE, 0x66, 8 * KB, 4, 64},
    {CAI_DCACHE, 0x67, 16 * KB, 4, 64},
    {CAI_DCACHE, 0x68, 32 * KB, 4, 64},
    {CAI_L2CACHE, 0x79, 128 * KB, 8, 64},
    {CAI_L2CACHE, 0x7a, 256 * KB, 8, 64},
    {CAI_L2CACHE, 0x7b, 512 * KB, 8, 64},
    {CAI_L2CACHE, 0x7c, 1 * MB, 8, 64},
    {CAI_L2CACHE, 0x82, 256 * KB, 8, 32},
    {CAI_L2CACHE, 0x83, 512 * KB, 8, 32},
    {CAI_L2CACHE, 0x84, 1 * MB, 8, 32},
    {CAI_L2CACHE, 0x85, 2 * MB, 8, 32},
};
constexpr int intel_cache_rows = sizeof intel_cache_descriptor_table / sizeof intel_cache_descriptor_table[0];

// Translates the 4-bit associativity code of AMD's L2 leaf into ways. The code is not the count: 6
// means 8 ways and 8 means 16. Code 15, fully associative, becomes -1, and codes not listed give
// 0, the same as a disabled cache.
int amd_l2_assoc(uint32_t code) {
    switch (code) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 6: return 8;
    case 8: return 16;
    case 15: return -1;
    default: return 0;
    }
}

struct longrun_row { uint32_t low, high, flag; };
// Indexed by LongRun mode. Rows 1 and 2 have the same window and differ only in the flag, so a
// mode can be recognised only by comparing all three values.
const longrun_row longrun_mode_table[4] = {{0, 0, 0}, {0, 100, 0}, {0, 100, 1}, {100, 100, 1}};
constexpr uint32_t MSR_TMx86_LONGRUN = 0x80868010, MSR_TMx86_LONGRUN_FLAGS = 0x80868011;

// Cyrix configuration registers, through index port 0x22 and data port 0x23.
uint8_t ccr_read(uint8_t reg) { outb(0x22, reg); return inb(0x23); }
// The index has to be written again before every data access, because one access to port 0x23 uses
// up the selection.
void ccr_write(uint8_t reg, uint8_t v) { outb(0x22, reg); outb(0x23, v); }

// Takes only the base family, bits 8-11. Signature 0x0683 gives family 6 here and model 8 from
// model_of.
uint32_t family_of(uint32_t sig) { return (sig >> 8) & 15; }
uint32_t model_of(uint32_t sig) { return (sig >> 4) & 15; }

}  // namespace

// Stores the registers in the order eax, ebx, ecx, edx. Callers depend on it, both when they index
// the array and when they treat it as 16 consecutive bytes of text.
void cpuid_query(uint32_t leaf, uint32_t regs[4]) {
    cpuid_regs r = cpuid(leaf);
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
}

// Linear search that returns the first match, or null for an unlisted byte. The Intel table has no
// row for 0, so empty descriptor bytes drop out here.
const cpu_cache_desc* cpu_cache_lookup(const cpu_cache_desc* table, int rows, uint8_t desc) {
    for (int i = 0; i < rows; ++i)
        if (table[i].cai_desc == desc) return &table[i];
    return nullptr;
}

// Expects cpuid_level, cpu_type, cpu_signature, the vendor string and the feature bits to be
// filled in already. Fills cpu_model, cpu_class and ci, then changes control registers to suit the
// processor.
void identifycpu(cpu_record* ci) {
    const char* vendor_name = "";
    const char* type_name = "";
    const char* model_name = "";
    const char* brand_name = "";
    int cls;
    setup_fn setup = nullptr;
    cacheinfo_fn cacheinfo = nullptr;
    // Declared at function level because vendor_name may point into it until the model string has
    // been formatted.
    char vendor_id[13];

    // A level of -1 means the processor has no CPUID instruction, so the row comes from cpu_type
    // alone.
    if (cpuid_level == -1) {
        const nocpuid_row& row = cpu_nocpuid_table[cpu_type];
        vendor_name = row.vendor_name;
        model_name = row.model_name;
        cls = row.cpu_class;
        setup = row.setup;
        cacheinfo = row.cacheinfo;
        ci->ci_info = row.info;
    } else {
        uint32_t family = family_of(cpu_signature), model = model_of(cpu_signature);
        uint32_t ptype = (cpu_signature >> 12) & 3;
        // The tables start at family 4; a smaller value would give a negative index below.
        if (family < 4) panic("identifycpu: strange family value");
        memcpy(vendor_id, cpu_vendor_string, 12);
        vendor_id[12] = 0;
        const cpuid_vendor_record* vr = nullptr;
        for (const auto& v : cpuid_vendor_table)
            if (memcmp(v.id, vendor_id, 12) == 0) vr = &v;
        if (vr == nullptr) {
            vendor_name = vendor_id[0] != 0 ? vendor_id : "Unknown";
            // Families past 6 of unknown vendors are counted as 686: the class must name a
            // processor generation this kernel knows.
            cls = static_cast<int>(family < 7 ? family : 7) - 3;
            // Families 4, 5 and 6 give 1, 2 and 3. Family 7 and above give 4, which is past the
            // last class name and is lowered here.
            if (cls > CPUCLASS_686) cls = CPUCLASS_686;
            ci->ci_info = nullptr;
        } else {
            vendor_name = vr->vendor_name;
            type_name = cpu_type_names[ptype];
            if (family > 7) {
                family = 7;
                // One past the last model name, so the lookup below falls to the default name: an
                // Intel family 15 processor becomes "Pentium 4" whatever its model number.
                model = 16;
            }
            const cpuid_family_record& fr = vr->families[family - 4];
            cls = fr.cpu_class;
            model_name = model < 16 && fr.model_names[model] != nullptr ? fr.model_names[model]
                                                                        : fr.default_name;
            setup = fr.setup;
            cacheinfo = fr.cacheinfo;
            ci->ci_info = fr.info;
            uint32_t brand = cpu_brand_id;
            // Families above 7 were changed to family 7, model 16, so they pass the family and
            // model tests as well and can get a brand name.
            if (vr->vendor == VENDOR_INTEL && family >= 6 && model >= 8 && brand >= 1 && brand <= 3)
                brand_name = cpu_brand_names[brand];
        }
    }

    auto sep = [](const char* next) { return *next != 0 ? " " : ""; };
    // sep adds a space only before a part that is not empty. Intel family 6, model 8, type 0,
    // brand 3 gives "Intel Pentium III (Coppermine) Xeon (686-class)".
    snprintf(cpu_model, sizeof cpu_model, "%s%s%s%s%s%s%s (%s-class)", vendor_name,
             sep(type_name), type_name, sep(model_name), model_name, sep(brand_name), brand_name,
             cpu_class_names[cls]);

    cpu_class = cls;
    if (cacheinfo != nullptr) cacheinfo(ci);

    // Leaf 3 exists only when the highest leaf is at least 3, and it holds a serial number only
    // when the feature bit is set.
    if (cpuid_level > 2 && (cpu_feature & CPUID_PN)) {
        uint32_t r[4];
        cpuid_query(1, r);
        cpu_serial[0] = r[0];
        cpuid_query(3, r);
        cpu_serial[1] = r[3];
        cpu_serial[2] = r[2];
    }

    if (cpu_class >= CPUCLASS_486) user_access_select_486();

    if (setup != nullptr) setup();
    if (cpu_type == 4) printf("WARNING: CYRIX 486DLC CACHE UNCHANGED.\n");

    // With CR0_WP set, kernel writes also fault on read-only pages. The 386 lacks this bit, hence
    // the class test.
    if (cpu_class > CPUCLASS_386) lcr0(rcr0() | CR0_WP);

    // Tested after setup because winchip_cpu_setup may have withdrawn the TSC.
    if (cpu_feature & CPUID_TSC) cpu_tsc_freq = cpu_tsc_measure() * 10;

    if (cpu_feature & CPUID_FXSR) {
        i386_use_fxsave = 1;
        // CR4_OSFXSR declares that the system saves state with FXSAVE, which SSE instructions
        // require. CR4_OSXMMEXCPT, added below only when SSE is present, gives unmasked SIMD
        // floating-point errors their own exception instead of an invalid-opcode fault.
        uint32_t cr4 = rcr4() | CR4_OSFXSR;
        if (cpu_feature & CPUID_SSE) i386_has_sse = 1;
        if (cpu_feature & CPUID_SSE2) i386_has_sse2 = 1;
        if (i386_has_sse || i386_has_sse2) cr4 |= CR4_OSXMMEXCPT;
        lcr4(cr4);
    } else {
        i386_use_fxsave = 0;
    }
}

// Decodes the one-byte descriptors of leaf 2 into ci_cinfo, one entry per kind. If two descriptors
// have the same kind, the later one replaces the earlier.
void intel_cpuid_cpu_cacheinfo(cpu_record* ci) {
    uint32_t r[4];
    if (cpu_feature & CPUID_CFLUSH) {
        cpuid_query(1, r);
        // Bits 8-15 of ebx count units of 8 bytes: a value of 8 means a 64-byte line.
        ci->ci_cflush_lsize = ((r[1] >> 8) & 0xff) * 8;
    }
    cpuid_query(2, r);
    // The low byte of eax says how many times leaf 2 must be executed to get all descriptors. The
    // first execution has already happened, so the loop queries again only from its second pass.
    uint32_t iterations = r[0] & 0xff;
    for (uint32_t it = 0; it < iterations; ++it) {
        if (it > 0) cpuid_query(2, r);
        for (int reg = 0; reg < 4; ++reg) {
            // A set top bit marks a register that holds no valid descriptors.
            if (r[reg] & 0x80000000u) continue;
            // Byte 0 of eax is the repeat count, so decoding that register starts at byte 1; a
            // count of 1 would otherwise be taken for an ITLB descriptor.
            for (int byte = reg == 0 ? 1 : 0; byte < 4; ++byte) {
                uint8_t d = static_cast<uint8_t>(r[reg] >> (byte * 8));
                if (const cpu_cache_desc* row = cpu_cache_lookup(intel_cache_descriptor_table,
                                                                 intel_cache_rows, d))
                    ci->ci_cinfo[row->cai_kind] = *row;
            }
        }
    }
}

// Reads sizes directly from AMD's extended leaves instead of looking up descriptors. Entries that
// are not reached before an early return keep their previous contents.
void amd_cpuid_cpu_cacheinfo(cpu_record* ci) {
    uint32_t family = family_of(cpu_signature), model = model_of(cpu_signature);
    if (family < 4) panic("amd_cpuid_cpu_cacheinfo: strange family value");
    if (family == 5 && model == 0) return;
    uint32_t r[4];
    cpuid_query(0x80000000, r);
    uint32_t highest = r[0];
    // Leaf 0x80000000 returns the highest extended leaf, and a leaf beyond it must not be
    // interpreted.
    if (highest < 0x80000005) return;
    cpuid_query(0x80000005, r);
    auto byte = [](uint32_t v, int n) { return (v >> (n * 8)) & 0xff; };
    // Fills one ci_cinfo entry and leaves cai_desc alone, since these leaves carry no descriptor
    // byte.
    auto set = [&](int kind, uint32_t size, int ways, uint32_t line) {
        cpu_cache_desc& c = ci->ci_cinfo[kind];
        c.cai_kind = kind;
        c.cai_totalsize = size;
        c.cai_associativity = ways;
        c.cai_linesize = line;
    };
    // Only these models report large-page TLBs in eax; for the others those two entries are left
    // untouched.
    if ((family == 5 && model > 8) || family > 5) {
        set(CAI_ITLB2, byte(r[0], 0), static_cast<int>(byte(r[0], 1)), 4 * MB);
        set(CAI_DTLB2, byte(r[0], 2), static_cast<int>(byte(r[0], 3)), 4 * MB);
    }
    set(CAI_ITLB, byte(r[1], 0), static_cast<int>(byte(r[1], 1)), 4 * KB);
    set(CAI_DTLB, byte(r[1], 2), static_cast<int>(byte(r[1], 3)), 4 * KB);
    set(CAI_DCACHE, byte(r[2], 3) * KB, static_cast<int>(byte(r[2], 2)), byte(r[2], 0));
    set(CAI_ICACHE, byte(r[3], 3) * KB, static_cast<int>(byte(r[3], 2)), byte(r[3], 0));
    // L1 and TLB data are already stored, so a processor without the L2 leaf still keeps them.
    // Where the leaf exists, ecx 0x02008140 decodes to 512 KB, code 8 for 16 ways, and 64-byte
    // lines.
    if (highest < 0x80000006) return;
    cpuid_query(0x80000006, r);
    set(CAI_L2CACHE, (r[2] >> 16) * KB, amd_l2_assoc((r[2] >> 12) & 15), byte(r[2], 0));
}

// Changes configuration registers by reading, modifying and writing, which keeps the other bits,
// except for 0x33, which is cleared whole.
void cyrix6x86_cpu_setup() {
    ccr_write(0xc2, ccr_read(0xc2) | 0x08);
    ccr_write(0xc3, ccr_read(0xc3) | 0x10);   // open the extended registers
    ccr_write(0x31, ccr_read(0x31) | 0xf8);
    ccr_write(0x32, ccr_read(0x32) | 0x7f);
    ccr_write(0x33, 0);
    ccr_write(0x3c, ccr_read(0x3c) | 0x87);
    // Closes the extended registers again, so this must stay after the last write to them.
    ccr_write(0xc3, ccr_read(0xc3) & ~0x10);
    // Zeroing pages while idle hurts these processors.
    idle_zero_enable = 0;
}

void winchip_cpu_setup() {
    if (model_of(cpu_signature) == 4) {
        // Clearing the bit here makes identifycpu skip the measurement, leaving cpu_tsc_freq at 0.
        cpu_feature &= ~CPUID_TSC;
        printf("WARNING: WinChip C6: broken TSC disabled\n");
    }
}

// A low signature byte of at most 15 means model 0 with any stepping: 0x501 qualifies, while 0x511
// has a low byte of 17 and does not.
void amd_family5_setup() {
    // Early K5s report the global-page bit in the place of APIC.
    if ((cpu_signature & 0xff) <= 15 && (cpu_feature & CPUID_APIC)) {
        // Moves the report to the right bit, so later code sees global pages and no APIC.
        cpu_feature &= ~CPUID_APIC;
        cpu_feature |= CPUID_PGE;
    }
}

// Runs only for the Transmeta family 5 row, so the flag stays 0 on other processors.
void transmeta_cpu_setup() { longrun_available = 1; }

// Returns the table index whose window and flag match the registers, or 4 when none does.
int longrun_get_mode() {
    // Interrupts are off so that no handler runs between the two register reads. Restoring the
    // saved flags, rather than enabling interrupts, keeps them off for a caller that had them off.
    uint32_t ef = read_eflags();
    disable_intr();
    uint64_t ctl = cpu_rdmsr(MSR_TMx86_LONGRUN);
    uint32_t low = static_cast<uint32_t>(ctl) & 0x7f, high = static_cast<uint32_t>(ctl >> 32) & 0x7f;
    uint32_t flag = static_cast<uint32_t>(cpu_rdmsr(MSR_TMx86_LONGRUN_FLAGS)) & 1;
    write_eflags(ef);
    for (int i = 0; i < 4; ++i)
        if (longrun_mode_table[i].low == low && longrun_mode_table[i].high == high &&
            longrun_mode_table[i].flag == flag)
            return i;
    return 4;
}

// Returns 1 when the mode was written, or 0 for a mode above 3, in which case no register is
// touched.
int longrun_set_mode(uint32_t mode) {
    if (mode > 3) return 0;
    uint32_t ef = read_eflags();
    disable_intr();
    uint64_t ctl = cpu_rdmsr(MSR_TMx86_LONGRUN);
    // Clears just the two 7-bit percentages, at bits 0-6 and 32-38, and keeps the rest. Mode 3
    // then puts 100 in both fields and sets flag bit 0 below.
    ctl &= ~((0x7full << 32) | 0x7f);
    ctl |= longrun_mode_table[mode].low | static_cast<uint64_t>(longrun_mode_table[mode].high) << 32;
    cpu_wrmsr(MSR_TMx86_LONGRUN, ctl);
    uint64_t fl = cpu_rdmsr(MSR_TMx86_LONGRUN_FLAGS);
    fl = (fl & ~1ull) | longrun_mode_table[mode].flag;
    cpu_wrmsr(MSR_TMx86_LONGRUN_FLAGS, fl);
    write_eflags(ef);
    return 1;
}

// Returns the current clock in MHz, voltage in millivolts and performance percentage from one
// CPUID leaf. The result is 1 in every case.
int longrun_get_status(uint32_t* mhz, uint32_t* mv, uint32_t* percent) {
    uint32_t ef = read_eflags();
    disable_intr();
    uint32_t r[4];
    cpuid_query(0x80860007, r);
    write_eflags(ef);
    *mhz = r[0];
    *mv = r[1];
    *percent = r[2];
    return 1;
}

// Reached through ci_info. Each block first checks that the highest Transmeta leaf covers the
// leaves it reads.
void transmeta_cpu_info(int cpuno) {
    uint32_t r[4];
    cpuid_query(0x80860000, r);
    uint32_t highest = r[0];
    if (highest > 0x80860000) {
        cpuid_query(0x80860001, r);
        // The four bytes of ebx are printed from the top down: 0x01020304 appears as 1.2.3.4.
        printf("cpu%d: Processor revision %u.%u.%u.%u\n", cpuno, (r[1] >> 24) & 0xff,
               (r[1] >> 16) & 0xff, (r[1] >> 8) & 0xff, r[1] & 0xff);
    }
    if (highest > 0x80860001) {
        cpuid_query(0x80860002, r);
        printf("cpu%d: Code Morphing Software Rev: %u.%u.%u-%u-%u\n", cpuno, (r[1] >> 24) & 0xff,
               (r[1] >> 16) & 0xff, (r[1] >> 8) & 0xff, r[1] & 0xff, r[2]);
    }
    // The text spans leaves 0x80860003 to 0x80860006, so the highest leaf must be at least the
    // last of them. Four leaves of 16 bytes give 64 characters, and the terminator is added
    // separately because the text may fill them all.
    if (highest > 0x80860005) {
        uint32_t text[17] = {};
        for (uint32_t leaf = 0; leaf < 4; ++leaf) cpuid_query(0x80860003 + leaf, &text[leaf * 4]);
        char info[65];
        memcpy(info, text, 64);
        info[64] = 0;
        printf("cpu%d: %s\n", cpuno, info);
    }
    uint32_t mhz, mv, pct;
    // Prints 4 when the registers match no known mode.
    int mode = longrun_get_mode();
    longrun_get_status(&mhz, &mv, &pct);
    printf("cpu%d: LongRun mode: %d  <%dMHz %dmV %d%%>\n", cpuno, mode, static_cast<int>(mhz),
           static_cast<int>(mv), static_cast<int>(pct));
}
