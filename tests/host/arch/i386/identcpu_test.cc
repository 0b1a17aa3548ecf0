/*
 * Runs identifycpu against a described processor and checks what it leaves in the globals, control
 * registers and console. A run starts with fakes::reset_cpu, then cpuid_processor or a bare
 * cpu_type describes the chip, hosted::cpuid_set adds further leaves where needed, and identifycpu
 * fills cpu_info_store and the cpu_ variables. The reset has to come first, because it also
 * empties the CPUID table, ports and registers that the later steps fill. The longrun test goes on
 * to call functions that work on the faked MSRs after identification.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "core/lib/libkern.h"
#include "tests/host/arch/i386/machdep_fakes.h"

namespace {

// Packs four characters as a register holds them, first character in the lowest byte on i386. It
// reads exactly four bytes and needs no terminator.
uint32_t vendor_word(const char* s) {
    uint32_t w;
    memcpy(&w, s, 4);
    return w;
}

// A processor with CPUID: leaf 0 gives the vendor, leaf 1 the signature and features.
void cpuid_processor(const char* vendor, uint32_t family, uint32_t model, uint32_t features,
                     uint32_t brand = 0, uint32_t ptype = 0, int level = 2) {
    // The description goes to two places that must agree: the globals the entry code would have
    // set, and the CPUID leaves that identification may query itself.
    cpuid_level = level;
    memset(cpu_vendor_string, 0, sizeof cpu_vendor_string);
    // At most 12 of the 16 bytes are copied after the clearing, so the string stays terminated
    // even for a full-length vendor.
    memcpy(cpu_vendor_string, vendor, strlen(vendor) < 12 ? strlen(vendor) : 12);
    // Type, family, model and a fixed stepping of 1. Family 6 model 7 gives 0x671, and the
    // OverDrive row (type 1, family 5, model 3) gives 0x1531.
    cpu_signature = ptype << 12 | family << 8 | model << 4 | 1;
    cpu_feature = features;
    cpu_brand_id = brand;
    // A zero-padded copy, so that reading at offsets 4 and 8 stays in bounds for short vendors
    // such as the empty one.
    char v[12] = {};
    memcpy(v, cpu_vendor_string, 12);
    // Leaf 0 returns the vendor in ebx, edx, ecx order while the arguments run eax, ebx, ecx, edx,
    // hence offset 8 before offset 4.
    hosted::cpuid_set(0, static_cast<uint32_t>(level), vendor_word(v), vendor_word(v + 8), vendor_word(v + 4));
    hosted::cpuid_set(1, cpu_signature, brand, 0, features);
}

// One row of the model table. When cpu_type is not negative, the vendor, family, model, brand and
// ptype fields are not used.
struct model_case {
    const char* name;
    int cpu_type;                          // -1: has CPUID
    const char* vendor;
    uint32_t family, model, brand, ptype;
    const char* want_model;
    int want_class;
};

}  // namespace

TEST(identifycpu, model_text_and_class) {
    const model_case cases[] = {
        {"386 without CPUID", 1, nullptr, 0, 0, 0, 0, "Intel 386DX (386-class)", CPUCLASS_386},
        {"Cyrix 486DLC without CPUID", 4, nullptr, 0, 0, 0, 0, "Cyrix 486DLC (486-class)", CPUCLASS_486},
        {"NexGen without CPUID", 6, nullptr, 0, 0, 0, 0, "NexGen 586 (386-class)", CPUCLASS_386},
        {"Pentium III", -1, "GenuineIntel", 6, 7, 0, 0, "Intel Pentium III (Katmai) (686-class)", CPUCLASS_686},
        {"Coppermine Celeron brand", -1, "GenuineIntel", 6, 8, 1, 0,
         "Intel Pentium III (Coppermine) Celeron (686-class)", CPUCLASS_686},
        {"brand ignored below model 8", -1, "GenuineIntel", 6, 7, 3, 0,
         "Intel Pentium III (Katmai) (686-class)", CPUCLASS_686},
        {"family 15 counts as 7", -1, "GenuineIntel", 15, 2, 0, 0, "Intel Pentium 4 (686-class)", CPUCLASS_686},
        {"model without a name: default", -1, "GenuineIntel", 5, 9, 0, 0, "Intel Pentium (586-class)", CPUCLASS_586},
        {"OverDrive type", -1, "GenuineIntel", 5, 3, 0, 1, "Intel OverDrive Pentium (P24T) (586-class)", CPUCLASS_586},
        {"AMD K6-2", -1, "AuthenticAMD", 5, 8, 0, 0, "AMD K6-2 (586-class)", CPUCLASS_586},
        {"AMD Duron", -1, "AuthenticAMD", 6, 3, 0, 0, "AMD Duron (686-class)", CPUCLASS_686},
        {"Transmeta Crusoe", -1, "GenuineTMx86", 5, 4, 0, 0, "Transmeta Crusoe (586-class)", CPUCLASS_586},
        {"unknown vendor, family 7 clamped", -1, "SomeNewChipX", 7, 0, 0, 0, "SomeNewChipX (686-class)", CPUCLASS_686},
        {"unknown vendor, family 4", -1, "SomeNewChipX", 4, 0, 0, 0, "SomeNewChipX (486-class)", CPUCLASS_486},
        {"empty vendor", -1, "", 5, 0, 0, 0, "Unknown (586-class)", CPUCLASS_586},
    };
    for (const auto& c : cases) {
        fakes::reset_cpu();
        // Without CPUID only cpu_type is set; reset_cpu has already put cpuid_level back to -1.
        if (c.cpu_type >= 0) {
            cpu_type = c.cpu_type;
        } else {
            cpuid_processor(c.vendor, c.family, c.model, 0, c.brand, c.ptype);
        }
        identifycpu(&cpu_info_store);
        EXPECT_STREQ(cpu_model, c.want_model) << c.name;
        EXPECT_EQ(cpu_class, c.want_class) << c.name;
        // The 486 copy routine and supervisor write protection from class 1 on.
        EXPECT_EQ(fakes::select_486_calls, c.want_class >= CPUCLASS_486 ? 1 : 0) << c.name;
        // The reset value of CR0 has the WP bit clear, so finding it set means that identifycpu
        // set it during this run.
        EXPECT_EQ((hosted::cpu_cr0() & CR0_WP) != 0, c.want_class >= CPUCLASS_486) << c.name;
    }
}

TEST(identifycpu, strange_family_panics) {
    fakes::reset_cpu();
    // Signature 0x301. Families above the known range are mapped down, as the 7 and 15 rows of the
    // model table show, but a family of 3 with CPUID stops the machine.
    cpuid_processor("GenuineIntel", 3, 0, 0);
    EXPECT_EQ(hosted::expect_panic([] { identifycpu(&cpu_info_store); }), "identifycpu: strange family value");
}

TEST(identifycpu, tsc_fxsr_and_sse_setup) {
    struct feature_case {
        const char* name;
        const char* vendor;
        uint32_t family, model, features;
        uint64_t want_freq;
        uint32_t want_cr4;
        int want_fxsave, want_sse, want_sse2;
    };
    const feature_case cases[] = {
        {"no TSC, no FXSR", "GenuineIntel", 5, 2, CPUID_FPU, 0, 0, 0, 0, 0},
        {"TSC measured over 100 ms", "GenuineIntel", 6, 7, CPUID_TSC, 1000000000, 0, 0, 0, 0},
        {"FXSR only", "GenuineIntel", 6, 7, CPUID_FXSR, 0, CR4_OSFXSR, 1, 0, 0},
        {"FXSR and SSE", "GenuineIntel", 6, 7, CPUID_FXSR | CPUID_SSE, 0, CR4_OSFXSR | CR4_OSXMMEXCPT, 1, 1, 0},
        {"FXSR, SSE2", "GenuineIntel", 15, 2, CPUID_FXSR | CPUID_SSE | CPUID_SSE2, 0,
         CR4_OSFXSR | CR4_OSXMMEXCPT, 1, 1, 1},
        {"WinChip C6 loses its broken TSC", "CentaurHauls", 5, 4, CPUID_TSC, 0, 0, 0, 0, 0},
        {"WinChip 2 keeps it", "CentaurHauls", 5, 8, CPUID_TSC, 1000000000, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        fakes::reset_cpu();
        cpuid_processor(c.vendor, c.family, c.model, c.features);
        identifycpu(&cpu_info_store);
        // The fake measurement returns 100000000 ticks for a tenth of a second, so the expected
        // frequency is ten times that, 1000000000 Hz. It stays 0 when no TSC is used.
        EXPECT_EQ(cpu_tsc_freq, c.want_freq) << c.name;
        // CR4 starts at 0, so comparing the whole register also catches bits that should not have
        // been set.
        EXPECT_EQ(hosted::cpu_cr4(), c.want_cr4) << c.name;
        EXPECT_EQ(i386_use_fxsave, c.want_fxsave) << c.name;
        EXPECT_EQ(i386_has_sse, c.want_sse) << c.name;
        EXPECT_EQ(i386_has_sse2, c.want_sse2) << c.name;
    }
    fakes::reset_cpu();
    cpuid_processor("CentaurHauls", 5, 4, CPUID_TSC);
    identifycpu(&cpu_info_store);
    // A zero frequency alone could also come from measuring and discarding. The counter shows that
    // the broken TSC was never measured, and the next check that its feature bit is gone.
    EXPECT_EQ(fakes::tsc_measures, 0);
    EXPECT_EQ(cpu_feature & CPUID_TSC, 0u);
    EXPECT_NE(hosted::console_text().find("WARNING: WinChip C6: broken TSC disabled\n"), std::string::npos);
}

TEST(identifycpu, intel_cache_descriptors) {
    fakes::reset_cpu();
    cpuid_processor("GenuineIntel", 6, 7, CPUID_CFLUSH);
    // Replaces the leaf 1 that cpuid_processor stored, keeping the signature and features. Bits 8
    // to 15 of ebx are 8, and 8 units of 8 bytes give the 64-byte line expected below.
    hosted::cpuid_set(1, cpu_signature, 0x0800, 0, CPUID_CFLUSH);     // CLFLUSH size 8 quadwords
    // One round: eax low byte 1, then descriptors 0x01 0x02 0x03; edx has 0x43 0x08 0x04 0x0c;
    // ecx has bit 31 set and must be ignored.
    hosted::cpuid_set(2, 0x03020101, 0, 0x80000041, 0x0c040843);
    identifycpu(&cpu_info_store);
    const cpu_cache_desc* ci = cpu_info_store.ci_cinfo;
    EXPECT_EQ(cpu_info_store.ci_cflush_lsize, 64u);
    EXPECT_EQ(ci[CAI_ITLB].cai_totalsize, 32u);
    EXPECT_EQ(ci[CAI_ITLB2].cai_linesize, 4u << 20);
    EXPECT_EQ(ci[CAI_DTLB].cai_totalsize, 64u);
    EXPECT_EQ(ci[CAI_DTLB2].cai_totalsize, 8u);
    EXPECT_EQ(ci[CAI_ICACHE].cai_totalsize, 16u * 1024);
    EXPECT_EQ(ci[CAI_DCACHE].cai_totalsize, 16u * 1024);
    EXPECT_EQ(ci[CAI_DCACHE].cai_associativity, 2);
    EXPECT_EQ(ci[CAI_L2CACHE].cai_totalsize, 512u * 1024);   // 0x41 (ecx) would be 128 KB
    EXPECT_EQ(ci[CAI_L2CACHE].cai_linesize, 32u);
    EXPECT_EQ(cpu_cache_lookup(ci, 0, 0x43), nullptr);
}

TEST(identifycpu, amd_extended_cache_leaves) {
    fakes::reset_cpu();
    cpuid_processor("AuthenticAMD", 6, 4, 0);
    // Announces 0x80000006 as the highest extended leaf, which covers both cache leaves filled in
    // next.
    hosted::cpuid_set(0x80000000, 0x80000006, 0, 0, 0);
    // Each register packs several fields. In eax the low half is the large-page instruction TLB
    // (0x10 entries, associativity 0xff) and the high half the data TLB (8 entries). In ecx,
    // 0x40020140 reads as 64 KB, 2-way, one line per tag, 64-byte lines.
    hosted::cpuid_set(0x80000005, 0x0408ff10, 0x04200418, 0x40020140, 0x40020140);
    // Here ecx holds the size in KB in its upper half, 0x0100 or 256, then associativity code 8,
    // one line per tag and a line size of 0x40.
    hosted::cpuid_set(0x80000006, 0, 0, 0x01008140, 0);
    identifycpu(&cpu_info_store);
    const cpu_cache_desc* ci = cpu_info_store.ci_cinfo;
    EXPECT_EQ(ci[CAI_ITLB2].cai_totalsize, 0x10u);
    EXPECT_EQ(ci[CAI_ITLB2].cai_associativity, 0xff);
    EXPECT_EQ(ci[CAI_DTLB2].cai_totalsize, 8u);
    EXPECT_EQ(ci[CAI_ITLB].cai_totalsize, 0x18u);
    EXPECT_EQ(ci[CAI_DTLB].cai_totalsize, 0x20u);
    EXPECT_EQ(ci[CAI_DCACHE].cai_totalsize, 64u * 1024);
    EXPECT_EQ(ci[CAI_DCACHE].cai_associativity, 2);
    EXPECT_EQ(ci[CAI_DCACHE].cai_linesize, 64u);
    EXPECT_EQ(ci[CAI_L2CACHE].cai_totalsize, 256u * 1024);
    EXPECT_EQ(ci[CAI_L2CACHE].cai_associativity, 16);       // associativity code 8
    EXPECT_EQ(ci[CAI_L2CACHE].cai_linesize, 64u);

    // Family 5 model 0 has no extended leaves worth reading.
    fakes::reset_cpu();
    cpuid_processor("AuthenticAMD", 5, 0, 0);
    hosted::cpuid_set(0x80000000, 0x80000006, 0, 0, 0);
    hosted::cpuid_set(0x80000005, 0, 0, 0x40020140, 0);
    identifycpu(&cpu_info_store);
    // Leaf 0x80000005 does describe a 64 KB data cache here, so a size of 0 shows that it was not
    // used for this model.
    EXPECT_EQ(cpu_info_store.ci_cinfo[CAI_DCACHE].cai_totalsize, 0u);
}

TEST(identifycpu, vendor_setup_hooks) {
    // Early K5: the APIC bit is really the global-page bit.
    fakes::reset_cpu();
    cpuid_processor("AuthenticAMD", 5, 0, CPUID_APIC);
    cpu_signature = 0x501;
    identifycpu(&cpu_info_store);
    // The whole word is compared: the APIC bit must be cleared as well as the global-page bit set.
    EXPECT_EQ(cpu_feature, CPUID_PGE);

    // A Cyrix 6x86 without CPUID: configuration registers through ports 0x22/0x23, no idle
    // page zeroing.
    fakes::reset_cpu();
    cpu_type = 5;
    std::map<uint8_t, uint8_t> ccr;
    uint8_t index = 0;
    // Models the index and data port pair: a write to 0x22 selects a register and 0x23 then reads
    // or writes it. The handlers capture ccr and index by reference, so they may be used only
    // while this test runs. A register that was never written reads as 0.
    hosted::ports_attach(0x22, 0x23, {
        [&](uint16_t port, int) -> uint32_t { return port == 0x23 ? ccr[index] : 0xff; },
        [&](uint16_t port, uint32_t v, int) { if (port == 0x22) index = static_cast<uint8_t>(v); else ccr[index] = static_cast<uint8_t>(v); },
    });
    // Starts from a non-zero value so that the 0x00 expected below proves a write.
    ccr[0x33] = 0x55;
    identifycpu(&cpu_info_store);
    EXPECT_EQ(ccr[0xc2], 0x08);
    EXPECT_EQ(ccr[0xc3], 0x00);            // opened, then closed again
    EXPECT_EQ(ccr[0x31], 0xf8);
    EXPECT_EQ(ccr[0x32], 0x7f);
    EXPECT_EQ(ccr[0x33], 0x00);
    EXPECT_EQ(ccr[0x3c], 0x87);
    EXPECT_EQ(idle_zero_enable, 0);

    fakes::reset_cpu();
    cpu_type = 4;
    identifycpu(&cpu_info_store);
    EXPECT_NE(hosted::console_text().find("WARNING: CYRIX 486DLC CACHE UNCHANGED.\n"), std::string::npos);
}

TEST(identifycpu, longrun_modes) {
    fakes::reset_cpu();
    cpuid_processor("GenuineTMx86", 5, 4, 0);
    identifycpu(&cpu_info_store);
    EXPECT_EQ(longrun_available, 1);
    EXPECT_NE(cpu_info_store.ci_info, nullptr);
    // Sets all but the low seven bits of both halves. Those seven bits are the fields a mode
    // change may alter, and the loop checks that the rest survive it.
    fakes::msrs[0x80868010] = 0xffffff80ffffff80ull;          // other bits kept
    for (uint32_t mode = 0; mode < 4; ++mode) {
        EXPECT_EQ(longrun_set_mode(mode), 1);
        EXPECT_EQ(longrun_get_mode(), static_cast<int>(mode));
        EXPECT_EQ(fakes::msrs[0x80868010] & 0xffffff80ffffff80ull, 0xffffff80ffffff80ull);
    }
    // Modes run from 0 to 3; 4 is refused with 0. The same 4 is what longrun_get_mode returns when
    // the register matches no mode.
    EXPECT_EQ(longrun_set_mode(4), 0);
    fakes::msrs[0x80868010] = 50;                              // low 50, high 0: no row
    EXPECT_EQ(longrun_get_mode(), 4);
    // The status comes from the first three registers of this leaf: MHz in eax, millivolts in ebx
    // and percent in ecx.
    hosted::cpuid_set(0x80860007, 600, 1200, 75, 0);
    uint32_t mhz, mv, pct;
    EXPECT_EQ(longrun_get_status(&mhz, &mv, &pct), 1);
    EXPECT_EQ(mhz, 600u);
    EXPECT_EQ(mv, 1200u);
    EXPECT_EQ(pct, 75u);
}
