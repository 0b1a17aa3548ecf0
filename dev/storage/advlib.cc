// The ASC chip library, first half: register banks, local-RAM access, the serial EEPROM and
// its configuration block, the software defaults, and the chip's start-up with the
// microcode load. See advvar.h.
//
// Rules:
// - Every routine that selects bank 1 or 2 returns to bank 0 before it returns.
// - Waits are delay() polls with fixed bounds; nothing sleeps.
// - Local RAM is reached only through the address and data registers; the address register
//   advances by 2 on every data access.
#include "dev/storage/advvar.h"

#include "arch/i386/clock.h"
#include "core/lib/libkern.h"

namespace {
uint8_t rd1(bus_space_tag t, bus_space_handle h, uint32_t o) { return bus_space_read_1(t, h, o); }
uint16_t rd2(bus_space_tag t, bus_space_handle h, uint32_t o) { return bus_space_read_2(t, h, o); }
void wr1(bus_space_tag t, bus_space_handle h, uint32_t o, uint8_t v) { bus_space_write_1(t, h, o, v); }
void wr2(bus_space_tag t, bus_space_handle h, uint32_t o, uint16_t v) { bus_space_write_2(t, h, o, v); }

// A bank stays in force for later accesses until it is changed. The switch is a read-modify-write
// of the control register: only the bits in 0x2a survive, or 0x28 when going back to bank 0, and
// the rest are written as zero. An n other than 1 or 2 selects bank 0.
void bank(bus_space_tag t, bus_space_handle h, int n) {
    uint8_t c = rd1(t, h, ASC_CONTROL);
    if (n == 1)
        c = uint8_t((c & 0x2a) | ASC_CC_BANK_ONE);
    else if (n == 2)
        c = uint8_t((c & 0x2a) | ASC_CC_BANK_TWO);
    else
        c = uint8_t(c & 0x28);
    wr1(t, h, ASC_CONTROL, c);
}

// Periods in SDTR units of 4 ns, so 25 is 100 ns, indexed by the high nibble of a target's
// synchronous data. The searches depend on the ascending order, and the 16 ultra entries are as
// many as a nibble can index.
constexpr uint8_t sdtr_period_tbl[8] = {25, 30, 35, 40, 50, 60, 70, 85};
constexpr uint8_t sdtr_ultra_period_tbl[16] = {12, 19, 25, 32, 38, 44, 50, 57, 63, 69, 75, 82, 88, 94, 100, 107};

// A command or data write to the EEPROM, repeated until it reads back; false when it never did.
bool eep_cmd(bus_space_tag t, bus_space_handle h, uint8_t cmd) {
    for (int i = 0; i < ASC_EEP_MAX_RETRY; ++i) {
        wr1(t, h, ASC_EEP_CMD, cmd);
        if (rd1(t, h, ASC_EEP_CMD) == cmd) return true;
        delay(1000);
    }
    return false;
}
bool eep_data(bus_space_tag t, bus_space_handle h, uint16_t v) {
    for (int i = 0; i < ASC_EEP_MAX_RETRY; ++i) {
        wr2(t, h, ASC_EEP_DATA, v);
        if (rd2(t, h, ASC_EEP_DATA) == v) return true;
        delay(1000);
    }
    return false;
}

// Views the block as 16-bit words, so asceep_config must have no padding and must end with chksum
// as word ASC_EEP_CFG_WORDS - 1.
uint16_t* eep_words(asceep_config* cfg) { return reinterpret_cast<uint16_t*>(cfg); }

void set_chip_cfg_lsw(bus_space_tag t, bus_space_handle h, uint16_t v) { wr2(t, h, ASC_CONFIG_LSW, v); }
uint16_t chip_cfg_lsw(bus_space_tag t, bus_space_handle h) { return rd2(t, h, ASC_CONFIG_LSW); }
uint16_t chip_cfg_msw(bus_space_tag t, bus_space_handle h) { return rd2(t, h, ASC_CONFIG_MSW); }
void set_chip_cfg_msw(bus_space_tag t, bus_space_handle h, uint16_t v) { wr2(t, h, ASC_CONFIG_MSW, v); }

// The chip's SCSI id set to `id` when it differs; the id read back.
int set_chip_scsi_id(bus_space_tag t, bus_space_handle h, int id) {
    uint16_t cfg = chip_cfg_lsw(t, h);
    if (((cfg & ASC_CFG0_ID_MASK) >> ASC_CFG0_ID_SHIFT) == id) return id;
    cfg = uint16_t((cfg & ~ASC_CFG0_ID_MASK) | ((id & 7) << ASC_CFG0_ID_SHIFT));
    set_chip_cfg_lsw(t, h, cfg);
    return (chip_cfg_lsw(t, h) & ASC_CFG0_ID_MASK) >> ASC_CFG0_ID_SHIFT;
}

void set_isa_irq(bus_space_tag t, bus_space_handle h, int irq) {
    if (irq < 10 || irq > 15) return;
    int code = irq == 15 ? 3 : irq - 10;
    if (code > 3) return;
    uint16_t cfg = chip_cfg_lsw(t, h);
    set_chip_cfg_lsw(t, h, uint16_t((cfg & ~ASC_CFG0_IRQ_MASK) | (code << ASC_CFG0_IRQ_SHIFT)));
}

// The DMA channel's code written; the channel, or 0 when it cannot be set.
int set_isa_dma_channel(bus_space_tag t, bus_space_handle h, int chan) {
    int code;
    // The inverse of the table in AscReadIsaDmaChannel. A channel other than 5, 6 or 7 returns 0
    // with the register untouched.
    switch (chan) {
    case 5: code = 1; break;
    case 6: code = 2; break;
    case 7: code = 0; break;
    default: return 0;
    }
    uint16_t cfg = chip_cfg_lsw(t, h);
    set_chip_cfg_lsw(t, h, uint16_t((cfg & ~ASC_CFG0_DMA_MASK) | code));
    return AscReadIsaDmaChannel(t, h);
}

void set_isa_dma_speed(bus_space_tag t, bus_space_handle h, uint8_t speed) {
    bank(t, h, 1);
    wr1(t, h, ASC_DMA_SPEED, uint8_t(speed & 7));
    bank(t, h, 0);
}

uint16_t bus_type_from_version(uint8_t v) {
    if (v >= 0x09 && v <= 0x0f) return ASC_IS_PCI;
    if (v >= 0x11 && v <= 0x20) return ASC_IS_ISA;
    if (v >= 0x21 && v <= 0x27) return ASC_IS_ISAPNP;
    return 0;
}

// Whether the board has its external local RAM: a probe word that sticks.
bool external_ram_present(bus_space_tag t, bus_space_handle h) {
    // Saved because the probe overwrites a word that may be in use. It is put back once the
    // pattern has stuck; otherwise no RAM answered and there is nothing to restore.
    uint16_t saved = AscReadLramWord(t, h, ASC_EXT_RAM_PROBE);
    AscWriteLramWord(t, h, ASC_EXT_RAM_PROBE, 0x55aa);
    delay(10000);
    if (AscReadLramWord(t, h, ASC_EXT_RAM_PROBE) != 0x55aa) return false;
    AscWriteLramWord(t, h, ASC_EXT_RAM_PROBE, saved);
    return true;
}
}  // namespace

// ---- Local RAM.

uint16_t AscReadLramWord(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    return rd2(t, h, ASC_LRAM_DATA);
}
void AscWriteLramWord(bus_space_tag t, bus_space_handle h, uint16_t addr, uint16_t v) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    wr2(t, h, ASC_LRAM_DATA, v);
}
uint8_t AscReadLramByte(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    uint16_t w = AscReadLramWord(t, h, uint16_t(addr & ~1u));
    return uint8_t((addr & 1) ? w >> 8 : w);
}
// The data register moves whole words, so a byte write reads the word, replaces one half and
// writes both back, the neighbour with the value just read. An odd address is the high half: 0x12
// written at 0x41 over the word 0xabcd at 0x40 leaves 0x12cd. The address is set again for the
// write because the read advanced it.
void AscWriteLramByte(bus_space_tag t, bus_space_handle h, uint16_t addr, uint8_t v) {
    uint16_t even = uint16_t(addr & ~1u);
    uint16_t w = AscReadLramWord(t, h, even);
    w = (addr & 1) ? uint16_t((w & 0x00ff) | v << 8) : uint16_t((w & 0xff00) | v);
    AscWriteLramWord(t, h, even, w);
}
// One address write serves both halves, low half first, because the register moves on by 2 after
// the first read.
uint32_t AscReadLramDWord(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    uint32_t lo = rd2(t, h, ASC_LRAM_DATA);
    uint32_t hi = rd2(t, h, ASC_LRAM_DATA);
    return hi << 16 | lo;
}
void AscWriteLramDWord(bus_space_tag t, bus_space_handle h, uint16_t addr, uint32_t v) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    wr2(t, h, ASC_LRAM_DATA, uint16_t(v));
    wr2(t, h, ASC_LRAM_DATA, uint16_t(v >> 16));
}
// As in the copies below, the address is set once and then advances by itself, so no other local
// RAM access may come in between. Counts are in words, not bytes.
void AscMemWordSetLram(bus_space_tag t, bus_space_handle h, uint16_t addr, uint16_t v, int words) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) wr2(t, h, ASC_LRAM_DATA, v);
}
void AscMemWordCopyToLram(bus_space_tag t, bus_space_handle h, uint16_t addr, const uint16_t* src, int words) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) wr2(t, h, ASC_LRAM_DATA, src[i]);
}
void AscMemWordCopyFromLram(bus_space_tag t, bus_space_handle h, uint16_t addr, uint16_t* dst, int words) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) dst[i] = rd2(t, h, ASC_LRAM_DATA);
}
void AscMemDWordCopyToLram(bus_space_tag t, bus_space_handle h, uint16_t addr, const uint32_t* src, int dwords) {
    wr2(t, h, ASC_LRAM_ADDR, addr);
    for (int i = 0; i < dwords; ++i) {
        wr2(t, h, ASC_LRAM_DATA, uint16_t(src[i]));
        delay(1);
        wr2(t, h, ASC_LRAM_DATA, uint16_t(src[i] >> 16));
    }
}
uint32_t AscMemSumLramWord(bus_space_tag t, bus_space_handle h, uint16_t addr, int words) {
    uint32_t sum = 0;
    for (int i = 0; i < words; ++i) sum += AscReadLramWord(t, h, uint16_t(addr + 2 * i));
    return sum;
}

// ---- Chip control.

int AscFindSignature(bus_space_tag t, bus_space_handle h) {
    if (rd1(t, h, ASC_SIGNATURE_BYTE) != ASC_SIGNATURE) return 0;
    uint16_t sig = rd2(t, h, ASC_SIGNATURE_WORD);
    return sig == ASC_SIGNATURE_1 || sig == ASC_SIGNATURE_2 ? 1 : 0;
}

// Needs the status bit and the host's own halt bit together: a chip that shows halted while
// ASC_CC_HALT is clear does not count.
bool AscIsChipHalted(bus_space_tag t, bus_space_handle h) {
    return (rd2(t, h, ASC_STATUS) & ASC_CSW_HALTED) != 0 && (rd1(t, h, ASC_CONTROL) & ASC_CC_HALT) != 0;
}

// Sets the halt bit, then writes two command words in bank 1, where this offset is not the
// configuration register. The result tells whether the status shows the chip halted.
bool AscStopChip(bus_space_tag t, bus_space_handle h) {
    uint8_t c = rd1(t, h, ASC_CONTROL);
    wr1(t, h, ASC_CONTROL, uint8_t((c & 0xea) | ASC_CC_HALT));
    bank(t, h, 1);
    wr2(t, h, ASC_CONFIG_LSW, ASC_CIW_SEQ_A);
    wr2(t, h, ASC_CONFIG_LSW, ASC_CIW_SEQ_B);
    bank(t, h, 0);
    return (rd2(t, h, ASC_STATUS) & ASC_CSW_HALTED) != 0;
}

// Writing 0 clears the halt bit and every other control bit, the bank selection included. The chip
// runs at once, so start-up sets the program counter first.
bool AscStartChip(bus_space_tag t, bus_space_handle h) {
    wr1(t, h, ASC_CONTROL, 0);
    return (rd2(t, h, ASC_STATUS) & ASC_CSW_HALTED) == 0;
}

// The order matters. The chip is stopped, chip and bus reset are raised together with halt, and
// after 60 microseconds the control register is stepped to chip reset with halt and then to halt
// alone. The reset interrupt is cleared after the first 200 ms. The chip is left halted, so a
// caller must set the program counter and start it again; false means it did not halt.
bool AscResetChipAndScsiBus(bus_space_tag t, bus_space_handle h) {
    // A reset another initiator holds on the bus ends on its own; bounded all the same.
    for (int i = 0; i < 2000 && (rd2(t, h, ASC_STATUS) & ASC_CSW_SCSI_RESET_ACTIVE); ++i) delay(1000);
    (void)AscStopChip(t, h);
    wr1(t, h, ASC_CONTROL, ASC_CC_CHIP_RESET | ASC_CC_SCSI_RESET | ASC_CC_HALT);
    delay(60);
    bank(t, h, 1);
    wr2(t, h, ASC_CONFIG_LSW, ASC_CIW_SEQ_B);
    wr2(t, h, ASC_CONFIG_LSW, ASC_CIW_SEQ_A);
    bank(t, h, 0);
    wr1(t, h, ASC_CONTROL, ASC_CC_CHIP_RESET | ASC_CC_HALT);
    wr1(t, h, ASC_CONTROL, ASC_CC_HALT);
    delay(200000);
    wr2(t, h, ASC_CMD, ASC_CIW_CLR_SCSI_RESET_INT);
    wr2(t, h, ASC_CMD, 0);
    delay(200000);
    return AscIsChipHalted(t, h);
}

bool AscSetPCAddr(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    wr2(t, h, ASC_PC, addr);
    return rd2(t, h, ASC_PC) == addr;
}

void AscWaitSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) delay(1000000);
}

// The select register is written as a number but reads back as a bit mask: id 3 must read 0x08.
// The offset register is in bank 0, hence the switching while the target stays selected. The
// earlier selection is restored on success and failure alike, and the value is recorded in local
// RAM only when both registers read back right. Callers see to it that the chip is halted.
bool AscSetTargetSync(bus_space_tag t, bus_space_handle h, uint8_t data, int id) {
    bank(t, h, 1);
    uint8_t was = rd1(t, h, ASC_SCSI_ID_SEL);
    int old_id = 0;
    while (old_id < 8 && !(was & (1 << old_id))) ++old_id;
    wr1(t, h, ASC_SCSI_ID_SEL, uint8_t(id));
    bool ok = rd1(t, h, ASC_SCSI_ID_SEL) == uint8_t(1 << id);
    if (ok) {
        bank(t, h, 0);
        wr1(t, h, ASC_SYN_OFFSET, data);
        ok = rd1(t, h, ASC_SYN_OFFSET) == data;
        bank(t, h, 1);
    }
    wr1(t, h, ASC_SCSI_ID_SEL, uint8_t(old_id & 7));
    bank(t, h, 0);
    if (ok) AscWriteLramByte(t, h, uint16_t(ASCV_SDTR_DONE_BEG + id), data);
    return ok;
}

// If the chip is running, the microcode is asked to halt and polled 21 times at 100 ms, about two
// seconds; the earlier stop code is put back either way. Without a halt the register stays
// unchanged and the caller is not told. On the other path the chip is started at the end, even if
// it was already halted on entry.
void AscSetRunChipSynRegAtID(adv_softc* sc, uint8_t data, int id) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    if (!AscIsChipHalted(t, h)) {
        // Ask the microcode to halt where it can, and wait for it.
        uint8_t saved = AscReadLramByte(t, h, ASCV_STOP_CODE_B);
        AscWriteLramByte(t, h, ASCV_STOP_CODE_B, ASC_STOP_HOST_REQ_RISC_HALT);
        bool halted = false;
        for (int i = 0; i < 21 && !(halted = AscIsChipHalted(t, h)); ++i) delay(100000);
        AscWriteLramByte(t, h, ASCV_STOP_CODE_B, saved);
        if (!halted) return;
    }
    (void)AscSetTargetSync(t, h, data, id);
    (void)AscStartChip(t, h);
}

int AscReadChipIrq(bus_space_tag t, bus_space_handle h, uint16_t) {
    // The table is needed because code 3 is IRQ 15, not 13.
    static constexpr int irqs[4] = {10, 11, 12, 15};
    return irqs[(chip_cfg_lsw(t, h) & ASC_CFG0_IRQ_MASK) >> ASC_CFG0_IRQ_SHIFT];
}

int AscReadIsaDmaChannel(bus_space_tag t, bus_space_handle h) {
    static constexpr int chans[4] = {7, 5, 6, 0};
    return chans[chip_cfg_lsw(t, h) & ASC_CFG0_DMA_MASK];
}

void AscDisableHostInterrupt(bus_space_tag t, bus_space_handle h) {
    set_chip_cfg_lsw(t, h, uint16_t(chip_cfg_lsw(t, h) & ~ASC_CFG0_HOST_INT_ON));
}
void AscEnableHostInterrupt(bus_space_tag t, bus_space_handle h) {
    set_chip_cfg_lsw(t, h, uint16_t(chip_cfg_lsw(t, h) | ASC_CFG0_HOST_INT_ON));
}

// ---- EEPROM.

uint16_t AscReadEEPWord(bus_space_tag t, bus_space_handle h, uint8_t addr) {
    (void)eep_cmd(t, h, ASC_EEP_CMD_DONE);
    delay(1000);
    (void)eep_cmd(t, h, uint8_t(ASC_EEP_CMD_READ | addr));
    delay(1000);
    uint16_t v = rd2(t, h, ASC_EEP_DATA);
    delay(1000);
    return v;
}

// A word that already holds v costs no write cycle. Otherwise the order is fixed: enable writing,
// load the data, then give the write command with the address. The result is a fresh read, so a
// caller can compare it with v.
uint16_t AscWriteEEPWord(bus_space_tag t, bus_space_handle h, uint8_t addr, uint16_t v) {
    uint16_t now = AscReadEEPWord(t, h, addr);
    if (now == v) return now;
    (void)eep_cmd(t, h, ASC_EEP_CMD_WRITE_ABLE);
    delay(1000);
    (void)eep_data(t, h, v);
    delay(1000);
    (void)eep_cmd(t, h, uint8_t(ASC_EEP_CMD_WRITE | addr));
    delay(1000);
    (void)eep_cmd(t, h, ASC_EEP_CMD_DONE);
    delay(1000);
    return AscReadEEPWord(t, h, addr);
}

// Fills cfg and returns the sum, wrapped to 16 bits, of all words but the last, which is the
// stored checksum. The two are not compared here; AscConfigFromEeprom does that.
uint16_t AscGetEEPConfig(bus_space_tag t, bus_space_handle h, asceep_config* cfg) {
    uint16_t* w = eep_words(cfg);
    uint16_t sum = 0;
    for (int i = 0; i < ASC_EEP_CFG_WORDS - 1; ++i) {
        w[i] = AscReadEEPWord(t, h, asc_eep_addr(i));
        sum = uint16_t(sum + w[i]);
    }
    w[ASC_EEP_CFG_WORDS - 1] = AscReadEEPWord(t, h, asc_eep_addr(ASC_EEP_CFG_WORDS - 1));
    return sum;
}

// Stores the block with a fresh checksum, which is also written into cfg, then reads every word
// back. A mismatch repeats the pass, up to ASC_EEP_BLOCK_RETRY passes in all. Returns the number
// of wrong words after the last pass, 0 on success.
int AscSetEEPConfig(bus_space_tag t, bus_space_handle h, asceep_config* cfg) {
    uint16_t* w = eep_words(cfg);
    int bad = 0;
    for (int tries = 0; tries < ASC_EEP_BLOCK_RETRY; ++tries) {
        uint16_t sum = 0;
        for (int i = 0; i < ASC_EEP_CFG_WORDS - 1; ++i) {
            (void)AscWriteEEPWord(t, h, asc_eep_addr(i), w[i]);
            sum = uint16_t(sum + w[i]);
        }
        w[ASC_EEP_CFG_WORDS - 1] = sum;
        (void)AscWriteEEPWord(t, h, asc_eep_addr(ASC_EEP_CFG_WORDS - 1), sum);
        bad = 0;
        for (int i = 0; i < ASC_EEP_CFG_WORDS; ++i)
            if (AscReadEEPWord(t, h, asc_eep_addr(i)) != w[i]) ++bad;
        if (bad == 0) break;
    }
    return bad;
}

// ---- Defaults, configuration, start-up.

void AscInitDefaults(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    wr1(t, h, ASC_CONTROL, ASC_CC_HALT);
    wr2(t, h, ASC_CMD, 0);
    sc->bug_fix_cntl = 0;
    sc->pci_fix_asyn_xfer = sc->pci_fix_asyn_xfer_always = 0;
    sc->sdtr_done = 0;
    sc->cur_total_qng = 0;
    sc->last_q_shortage = 0;
    sc->use_tagged_qng = sc->can_tagged_qng = 0;
    sc->unit_not_ready = 0;
    sc->queue_full_or_busy = 0;
    sc->host_init_sdtr_index = 0;
    sc->cmd_qng_enabled = 0;
    sc->dvc_cntl = 0xffff;
    sc->sdtr_enable = 0;
    sc->max_total_qng = ASC_MAX_TOTAL_QNG;
    sc->scsi_reset_wait = 3;
    sc->init_sdtr = 0xff;
    sc->disc_enable = 0xff;
    sc->chip_scsi_id = 7;
    sc->max_dma_count = asc_is_isa(sc->bus_type) ? 0x00ffffff : 0xffffffff;
    // From here on ASC_IS_PCI means a PCI chip below version 10, and asc_is_pci covers both kinds.
    // The last index is 15 for the ultra table against 7 for the other.
    if (asc_is_pci(sc->bus_type) && sc->chip_version >= 10) {
        sc->bus_type = ASC_IS_PCI_ULTRA;
        sc->sdtr_period_tbl = sdtr_ultra_period_tbl;
        sc->max_sdtr_index = 15;
        wr1(t, h, ASC_VARIANT, sc->chip_version == 10 ? 0x60 : 0x50);
    } else {
        sc->sdtr_period_tbl = sdtr_period_tbl;
        sc->max_sdtr_index = 7;
        if (sc->bus_type == ASC_IS_PCI) wr1(t, h, ASC_VARIANT, 0x60);
    }
    sc->isa_dma_speed = 4;
    // The chip's own version register has the last word: 0x21 to 0x27 overrides the bus type the
    // front end gave.
    if (bus_type_from_version(rd1(t, h, ASC_CHIP_VERSION)) == ASC_IS_ISAPNP) {
        wr1(t, h, ASC_VARIANT, 0x49);
        sc->bus_type = ASC_IS_ISAPNP;
    }
    if (asc_is_isa(sc->bus_type)) sc->isa_dma_channel = uint8_t(AscReadIsaDmaChannel(t, h));
    for (int i = 0; i <= ASC_MAX_TID; ++i) {
        sc->cur_dvc_qng[i] = 0;
        sc->max_dvc_qng[i] = 4;
        sc->max_tag_qng[i] = 16;
    }
}

// Resets the chip and turns the EEPROM block into softc settings. A negative result is fatal: -1
// when the chip will not halt, -2 when the program counter does not take. Otherwise it is a mask
// of warnings: 0x02 bad checksum, 0x08 auto-configuration status, 0x10 disconnect mask changed,
// 0x20 configuration words taken from the chip, 0x40 bad configuration bits cleared.
int AscConfigFromEeprom(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    int warn = 0;
    AscWriteLramWord(t, h, ASCV_HALTCODE_W, ASC_HALT_DEFAULT);
    (void)AscStopQueueExe(t, h);
    bool stopped = AscStopChip(t, h);
    (void)AscResetChipAndScsiBus(t, h);
    AscWaitSeconds(sc->scsi_reset_wait);
    bank(t, h, 1);
    uint8_t after = rd1(t, h, ASC_BANK1_STATUS);
    bank(t, h, 0);
    // A second reset follows when the chip had not stopped before the first, or when the bank 1
    // status is not zero after it.
    if (!stopped || after != 0) {
        (void)AscResetChipAndScsiBus(t, h);
        AscWaitSeconds(sc->scsi_reset_wait);
    }
    if (!AscIsChipHalted(t, h)) return -1;
    if (!AscSetPCAddr(t, h, ASC_MCODE_START_ADDR)) return -2;

    uint16_t msw = chip_cfg_msw(t, h);
    if (msw & ASC_CFG1_BAD) {
        msw = uint16_t(msw & ~ASC_CFG1_BAD);
        set_chip_cfg_msw(t, h, msw);
        warn |= 0x40;
    }

    asceep_config eep{};
    uint16_t sum = AscGetEEPConfig(t, h, &eep);
    // A block of zeros would sum to 0 and match its own zero checksum, so a zero sum is replaced
    // by a value such a block cannot match.
    if (sum == 0) sum = 0xaa55;
    if (rd2(t, h, ASC_STATUS) & ASC_CSW_AUTO_CONFIG) {
        warn |= 0x08;
        if (sc->chip_version == 3) {
            uint16_t lsw = chip_cfg_lsw(t, h);
            if (eep.cfg_lsw != lsw) {
                eep.cfg_lsw = lsw;
                warn |= 0x20;
            }
            if (eep.cfg_msw != msw) {
                eep.cfg_msw = msw;
                warn |= 0x20;
            }
        }
    }
    eep.cfg_msw = uint16_t(eep.cfg_msw & ~ASC_CFG1_BAD);
    eep.cfg_lsw = uint16_t(eep.cfg_lsw | ASC_CFG0_HOST_INT_ON);

    bool rewrite = false;
    if (sum != eep.chksum) {
        // Version 0x0b with a bad checksum runs on the settings given here, with no warning and no
        // rewrite. Other versions keep the values as read, warn, and have the block written back
        // with a new checksum at the end.
        if (sc->chip_version == 0x0b) {
            eep.init_sdtr = 0xff;
            eep.disc_enable = 0xff;
            eep.use_cmd_qng = 0;
            eep.max_total_qng = ASC_MAX_TOTAL_QNG;
            eep.max_tag_qng = 32;
            eep.cntl = 0xbfff;
            eep.chip_scsi_id_dma_speed = uint8_t((eep.chip_scsi_id_dma_speed & ~7) | 7);
        } else {
            warn |= 0x02;
            rewrite = true;
        }
    }

    sc->init_sdtr = eep.init_sdtr;
    sc->disc_enable = eep.disc_enable;
    sc->cmd_qng_enabled = eep.use_cmd_qng;
    sc->isa_dma_speed = uint8_t(eep.chip_scsi_id_dma_speed >> 4);
    sc->dvc_cntl = eep.cntl;
    // Without external RAM an ultra chip is held to 16 blocks in total and 8 tags per target, the
    // others to 20 and 16 with the small-RAM bit set. These are upper bounds, so smaller EEPROM
    // values stay.
    if (!external_ram_present(t, h)) {
        if (sc->bus_type == ASC_IS_PCI_ULTRA) {
            if (eep.max_total_qng > 16) eep.max_total_qng = 16;
            if (eep.max_tag_qng > 8) eep.max_tag_qng = 8;
        } else {
            eep.cfg_msw |= ASC_CFG1_SMALL_RAM;
            msw = uint16_t(msw | ASC_CFG1_SMALL_RAM);
            set_chip_cfg_msw(t, h, msw);
            if (eep.max_total_qng > 20) eep.max_total_qng = 20;
            if (eep.max_tag_qng > 16) eep.max_tag_qng = 16;
        }
    }

    // The total is clamped first because the tag limit is then cut to it. It also fixes the length
    // of the free list that AscInitQueueBlocks builds.
    if (eep.max_total_qng < ASC_MIN_TOTAL_QNG) eep.max_total_qng = ASC_MIN_TOTAL_QNG;
    if (eep.max_total_qng > ASC_MAX_TOTAL_QNG) eep.max_total_qng = ASC_MAX_TOTAL_QNG;
    if (eep.max_tag_qng > eep.max_total_qng) eep.max_tag_qng = eep.max_total_qng;
    if (eep.max_tag_qng < ASC_MIN_TAG_Q_PER_DVC) eep.max_tag_qng = ASC_MIN_TAG_Q_PER_DVC;
    sc->max_total_qng = eep.max_total_qng;
    // A target with command queuing must also be allowed to disconnect. With queuing 0x0f and
    // disconnect 0x07 the masks disagree, and disconnect becomes 0x0f.
    if ((sc->cmd_qng_enabled & sc->disc_enable) != sc->cmd_qng_enabled) {
        eep.disc_enable = sc->cmd_qng_enabled;
        sc->disc_enable = sc->cmd_qng_enabled;
        warn |= 0x10;
    }
    if (asc_is_isa(sc->bus_type)) sc->irq_no = uint8_t(AscReadChipIrq(t, h, sc->bus_type));
    sc->chip_scsi_id = eep.chip_scsi_id_dma_speed & 7;
    // Index 2 of the ultra table is period 25, so the faster periods 12 and 19 are neither offered
    // nor accepted unless the flag is set.
    if (sc->bus_type == ASC_IS_PCI_ULTRA && !(sc->dvc_cntl & ASC_CNTL_SDTR_ENABLE_ULTRA))
        sc->host_init_sdtr_index = 2;
    for (int i = 0; i <= ASC_MAX_TID; ++i) {
        sc->max_tag_qng[i] = eep.max_tag_qng;
        sc->sdtr_data[i] = uint8_t(sc->host_init_sdtr_index << 4 | ASC_SYN_MAX_OFFSET);
    }

    eep.cfg_msw = chip_cfg_msw(t, h);
    if (rewrite) {
        // Bits 0 to 2 are the SCSI id and bits 4 to 7 the DMA speed; bit 3 belongs to neither.
        eep.chip_scsi_id_dma_speed = uint8_t(eep.chip_scsi_id_dma_speed & ~0x08);
        (void)AscSetEEPConfig(t, h, &eep);
    }
    return warn;
}

// Writes the softc's settings to the chip. The SCSI id and the ISA DMA channel are read back, so
// the softc ends up with what the chip took. The result uses the warning bits of
// AscConfigFromEeprom, whose checks on the bad bits and the disconnect mask are made again here.
int AscApplyConfig(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    int warn = 0;
    uint16_t msw = chip_cfg_msw(t, h);
    if (msw & ASC_CFG1_BAD) {
        msw = uint16_t(msw & ~ASC_CFG1_BAD);
        warn |= 0x40;
        set_chip_cfg_msw(t, h, msw);
    }
    if ((sc->cmd_qng_enabled & sc->disc_enable) != sc->cmd_qng_enabled) {
        sc->disc_enable = sc->cmd_qng_enabled;
        warn |= 0x10;
    }
    if (rd2(t, h, ASC_STATUS) & ASC_CSW_AUTO_CONFIG) warn |= 0x08;
    if (asc_is_isa(sc->bus_type)) set_isa_irq(t, h, sc->irq_no);
    if (asc_is_pci(sc->bus_type)) {
        set_chip_cfg_msw(t, h, uint16_t(msw & ~ASC_CFG1_PCI_LOW));
        // The ultra type does not get these flags, whatever its product id. The first one turns on
        // the read trimming in AscExeScsiQueue, the second the asynchronous fix in
        // AscApplyInquiry.
        if (sc->bus_type == ASC_IS_PCI &&
            (sc->pci_device_id == PCI_PRODUCT_ADVSYS_1200A || sc->pci_device_id == PCI_PRODUCT_ADVSYS_1200B))
            sc->bug_fix_cntl |= ASC_BUG_FIX_IF_NOT_DWB | ASC_BUG_FIX_ASYN_USE_SYN;
    } else if (sc->bus_type == ASC_IS_ISAPNP && sc->chip_version == 0x21) {
        sc->bug_fix_cntl |= ASC_BUG_FIX_ASYN_USE_SYN;
    }
    sc->chip_scsi_id = uint8_t(set_chip_scsi_id(t, h, sc->chip_scsi_id));
    if (asc_is_isa(sc->bus_type)) {
        sc->isa_dma_channel = uint8_t(set_isa_dma_channel(t, h, sc->isa_dma_channel));
        set_isa_dma_speed(t, h, sc->isa_dma_speed);
    }
    return warn;
}

// Clears the RAM the image will take, stores the image as little-endian words, so bytes 0x34, 0x12
// become 0x1234, and sums it as read back from local RAM; the check thus covers the copy too. The
// full sum is taken before the code checksum and size are stored. Returns 0, or 2 on a mismatch.
int AscLoadMicroCode(bus_space_tag t, bus_space_handle h, const uint8_t* image, uint16_t size, uint32_t chksum) {
    int words = size / 2;
    AscMemWordSetLram(t, h, 0, 0, words);
    wr2(t, h, ASC_LRAM_ADDR, 0);
    for (int i = 0; i < words; ++i) wr2(t, h, ASC_LRAM_DATA, uint16_t(image[2 * i] | image[2 * i + 1] << 8));
    uint32_t sum = AscMemSumLramWord(t, h, 0, words);
    int tail = size > ASC_MCODE_START_ADDR ? (size - ASC_MCODE_START_ADDR) / 2 : 0;
    uint16_t code_sum = uint16_t(AscMemSumLramWord(t, h, ASC_MCODE_START_ADDR, tail));
    AscWriteLramWord(t, h, ASCV_MCODE_CHKSUM_W, code_sum);
    AscWriteLramWord(t, h, ASCV_MCODE_SIZE_W, size);
    return sum == chksum ? 0 : 2;
}

// Returns 0 with the chip running, 1 without a signature, 2 for a failed microcode check and 3
// when the chip will not start. The softc settings must be final, the queue limit above all. Host
// interrupts stay off until everything is in place, and the variables are written after the load
// because the load clears and fills local RAM from address 0.
int AscBringUpChip(adv_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    if (!AscFindSignature(t, h)) return 1;
    AscDisableHostInterrupt(t, h);
    AscInitQueueBlocks(sc);
    if (AscLoadMicroCode(t, h, asc_mcode_image.image, asc_mcode_image.size, asc_mcode_image.chksum) != 0) return 2;

    for (int i = 0; i <= ASC_MAX_TID; ++i) AscWriteLramByte(t, h, uint16_t(ASCV_SDTR_DATA_BEG + i), sc->sdtr_data[i]);
    AscInitQueueVars(sc);
    AscWriteLramByte(t, h, ASCV_DISC_ENABLE_B, sc->disc_enable);
    AscWriteLramByte(t, h, ASCV_HOSTSCSI_ID_B, uint8_t(1 << sc->chip_scsi_id));
    // Moves up to a multiple of 8, by a full 8 when already aligned: 0x1003 and 0x1000 both give
    // 0x1008. The buffer therefore needs 8 bytes beyond ADV_OVERRUN_BSIZE.
    AscWriteLramDWord(t, h, ASCV_OVERRUN_PADDR_D, (sc->overrun_buf & ~7u) + 8);
    AscWriteLramDWord(t, h, ASCV_OVERRUN_BSIZE_D, ADV_OVERRUN_BSIZE);
    if (!AscSetPCAddr(t, h, ASC_MCODE_START_ADDR)) return 3;
    if (!AscStartChip(t, h)) return 3;
    AscEnableHostInterrupt(t, h);
    return 0;
}
