// The wide library's start-up half: local-RAM access, the serial EEPROM and the
// configuration drawn from it, the RAM self test, the microcode download with its sums, the
// cable and termination checks, chip start-up and the reset that starts it again.
//
// Rules:
// - Runs during attach, or from the core at IPL_BIO; every wait is a bounded poll or a fixed
//   delay (writing the EEPROM takes over 2 s).
// - The microcode expansion never reads past its image or its dictionary and never writes
//   past the chip's local RAM: an image that would is refused like one with a wrong sum.
#include "arch/i386/clock.h"
#include "core/lib/libkern.h"
#include "dev/storage/adwvar.h"

// Words 0-29 and the subsystem ids at 58-59; serial number and checksum filled in when the
// image is written.
constinit const uint16_t adw_eeprom_defaults[3][ADW_EEP_WORDS] = {
    {0x4000, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0, 0x0007, 0x0003, 0, 0xffe7, 0xffff, 0,
     0x3ffd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x4000, 0, 0xffff, 0xffff, 0x4444, 0xffff, 0xffff, 0xffff, 0, 0x0007, 0x0003, 0, 0xffe7, 0x4444, 0x4444,
     0x3ffd, 0, 0x4444, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10cd, 0x2500, 0, 0, 0, 0},
    {0x4000, 0, 0xffff, 0xffff, 0x5555, 0xffff, 0xffff, 0xffff, 0, 0x0007, 0x0003, 0, 0xffe7, 0x5555, 0x5555,
     0x3ffd, 0, 0x5555, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10cd, 0x2700, 0, 0, 0, 0},
};

namespace {

// These four fix the access width in their names. Width matters here, because the same registers
// are reached as words in one place and as bytes in another, ADW_RAM_DATA being one.
uint16_t rd2(bus_space_tag t, bus_space_handle h, uint32_t r) { return bus_space_read_2(t, h, r); }
void wr2(bus_space_tag t, bus_space_handle h, uint32_t r, uint16_t v) { bus_space_write_2(t, h, r, v); }
uint8_t rd1(bus_space_tag t, bus_space_handle h, uint32_t r) { return bus_space_read_1(t, h, r); }
void wr1(bus_space_tag t, bus_space_handle h, uint32_t r, uint8_t v) { bus_space_write_1(t, h, r, v); }

void adwlib_delay_us(uint32_t us) { delay(us); }
// Waits by repeating a 1000 us delay, so 100 ms takes 100 calls. A count of zero returns at once,
// since the test looks at the value before the decrement.
void adwlib_sleep_ms(uint32_t ms) {
    while (ms-- > 0) adwlib_delay_us(1000);
}

// Up to 100 polls of the done bit, 1 ms apart; the command register as it last read.
uint16_t adwlib_eeprom_wait(bus_space_tag t, bus_space_handle h) {
    // After a timeout the returned value still has ADW_EEP_DONE clear, which is the one way to
    // tell it from a finished command.
    uint16_t cmd = 0;
    for (int i = 0; i < 100; ++i) {
        cmd = rd2(t, h, ADW_EEP_CMD);
        if (cmd & ADW_EEP_DONE) break;
        adwlib_sleep_ms(1);
    }
    return cmd;
}

// The word address is merged into the command, so it must fit below the command bits. The data
// register is read only after the wait, because it belongs to the command just issued.
uint16_t adwlib_eeprom_read_word(bus_space_tag t, bus_space_handle h, int addr) {
    wr2(t, h, ADW_EEP_CMD, static_cast<uint16_t>(ADW_EEP_READ | addr));
    (void)adwlib_eeprom_wait(t, h);
    return rd2(t, h, ADW_EEP_DATA);
}

void eeprom_write_word(bus_space_tag t, bus_space_handle h, int addr, uint16_t v) {
    // The data goes in before the command, since the command is what starts the store of whatever
    // the data register holds.
    wr2(t, h, ADW_EEP_DATA, v);
    wr2(t, h, ADW_EEP_CMD, static_cast<uint16_t>(ADW_EEP_WRITE | addr));
    (void)adwlib_eeprom_wait(t, h);
}

// Twice the pre-test, then the RAM test. ASC-38C0800 and ASC-38C1600 only.
int adwlib_ram_self_test(bus_space_tag t, bus_space_handle h) {
    // Each round must see the pre-test value under the result mask and then the exact normal-mode
    // value, so a register that merely keeps one reading fails. With five waits of 10 ms a full
    // pass takes about 50 ms.
    for (int i = 0; i < 2; ++i) {
        wr1(t, h, ADW_RAM_BIST, ADW_BIST_PRE_TEST);
        adwlib_sleep_ms(10);
        if ((rd1(t, h, ADW_RAM_BIST) & ADW_BIST_RESULT_MASK) != ADW_BIST_PRE_TEST_VALUE) return ADW_ERR_BIST_PRE_TEST;
        wr1(t, h, ADW_RAM_BIST, ADW_BIST_NORMAL);
        adwlib_sleep_ms(10);
        if (rd1(t, h, ADW_RAM_BIST) != ADW_BIST_NORMAL) return ADW_ERR_BIST_PRE_TEST;
    }
    wr1(t, h, ADW_RAM_BIST, ADW_BIST_RAM_TEST);
    adwlib_sleep_ms(10);
    if ((rd1(t, h, ADW_RAM_BIST) & ADW_BIST_RESULT_MASK) != ADW_BIST_RAM_TEST_DONE) return ADW_ERR_BIST_RAM_TEST;
    // Back to normal mode before returning, because the caller's next step is to load the
    // microcode into this same RAM.
    wr1(t, h, ADW_RAM_BIST, ADW_BIST_NORMAL);
    return 0;
}

// Whether v is one of the values whose bits `set` holds.
constexpr bool is_one_of(uint16_t v, uint32_t set) { return v < 32 && ((set >> v) & 1) != 0; }
// Folds its arguments into a bit set for is_one_of: values(4, 8, 12) is 0x1110. Each argument must
// be below 32, the width of the shifted constant.
template <class... V>
constexpr uint32_t values(V... v) { return ((1u << v) | ...); }

// Checks the connectors, then leaves the termination and memory settings in the microcode's
// default words in local RAM instead of in the chip registers. It must therefore run after the
// download, which would overwrite them. Any error returns before either word is written.
int adwlib_cabling_3550(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint16_t cfg1 = rd2(t, h, ADW_SCSI_CFG1);
    // Bits 0-2 all clear, or bits 0, 1 and 3 all clear, is refused. Low four bits of 0, 4 or 8
    // therefore fail here, while 2 passes because bit 1 is in both masks.
    if ((cfg1 & 0x07) == 0 || (cfg1 & 0x0b) == 0) return ADW_ERR_ILLEGAL_CONNECTION;
    if ((rd2(t, h, ADW_SCSI_CTRL) & ADW_CABLE_REVERSED_MASK) == ADW_CABLE_REVERSED_MASK) return ADW_ERR_REVERSED_CABLE;
    if ((cfg1 & 0x180) == 0x100) return ADW_ERR_SINGLE_END_DEVICE;
    uint16_t term = sc->termination;
    if (term == 0) {
        // Automatic: the terminators follow which connectors have cables.
        term = ADW_TERM_3550_MANUAL;
        uint16_t cable = cfg1 & ADW_CABLE_DETECT;
        // Values in neither list add no terminator bit, so term stays at ADW_TERM_3550_MANUAL
        // alone.
        if (is_one_of(cable, values(1, 5, 9, 10, 12))) term |= ADW_TERM_3550_HIGH;
        if (is_one_of(cable, values(3, 7, 11, 13, 14, 15))) term |= ADW_TERM_3550_HIGH | ADW_TERM_3550_LOW;
    }
    // The two terminator bits are stored inverted: a bit set in term becomes a zero in the
    // register image. With both 0x30 bits set in term the field is written as 0, and with neither
    // it is 0x30. Bit 0x40 is set in either case.
    uint16_t v = static_cast<uint16_t>((cfg1 & ~0x30u) | 0x40u | (~term & 0x30u));
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_SCSI_CFG1, v);
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_MEM_CFG, ADW_MEM_CFG_3550);
    return 0;
}

// The two newer chips; the ASC-38C1600 has no LVD step and keeps other bits.
int adwlib_cabling_lvd(adw_softc* sc, bool c1600) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    uint16_t cfg1 = rd2(t, h, ADW_SCSI_CFG1);
    if ((rd2(t, h, ADW_SCSI_CTRL) & ADW_CABLE_REVERSED_MASK) == ADW_CABLE_REVERSED_MASK) return ADW_ERR_REVERSED_CABLE;
    if (cfg1 & ADW_HVD_PRESENT) return ADW_ERR_HVD_DEVICE;
    uint16_t term = sc->termination;
    // Only a kind of termination with no bit set yet is chosen automatically, so what the EEPROM
    // asked for wins. With both low detect bits clear just the high part is turned on; otherwise
    // both parts are.
    if ((term & ADW_TERM_SE) == 0) term |= (cfg1 & 0x03) == 0 ? ADW_TERM_SE_HI : ADW_TERM_SE;
    // Detect bits 2 and 3 are tested together: 4, 8 and 12 are the nonzero results of the 0x0c
    // mask, so one set bit is enough to turn on both LVD parts.
    if (!c1600 && (term & ADW_TERM_LVD) == 0 && is_one_of(cfg1 & 0x0c, values(4, 8, 12))) term |= ADW_TERM_LVD;
    uint16_t v;
    if (c1600) {
        v = static_cast<uint16_t>(((cfg1 & ~0x30u) | (~term & 0x30u)) & 0x1fffu);
    } else {
        // As on the ASC-3550, the terminator bits go in inverted, but the field here is four bits
        // wide, 0xf0, to hold the LVD pair next to the single-ended pair. The last mask drops the
        // bits above bit 9.
        v = static_cast<uint16_t>(((cfg1 & ~0xf0u) | (~term & 0xf0u)) & 0x03ffu);
    }
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_SCSI_CFG1, v);
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_MEM_CFG, c1600 ? ADW_MEM_CFG_38C1600 : ADW_MEM_CFG_38C0800);
    return 0;
}
int adwlib_cabling_38c0800(adw_softc* sc) { return adwlib_cabling_lvd(sc, false); }
int adwlib_cabling_38c1600(adw_softc* sc) { return adwlib_cabling_lvd(sc, true); }

uint16_t lo(uint16_t w) { return w & 0xff; }
uint16_t hi(uint16_t w) { return w >> 8; }

}  // namespace

// ---- Local RAM.

uint16_t adwlib_read_word_lram(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    // Each access is two steps through the shared ADW_RAM_ADDR register, so nothing else may touch
    // local RAM between them. Calling one of these helpers inside a streamed run over ADW_RAM_DATA
    // would also move that run's position; the loops below finish their lookups before they set
    // the start address.
    wr2(t, h, ADW_RAM_ADDR, addr);
    return rd2(t, h, ADW_RAM_DATA);
}
void adwlib_write_word_lram(bus_space_tag t, bus_space_handle h, uint16_t addr, uint16_t v) {
    wr2(t, h, ADW_RAM_ADDR, addr);
    wr2(t, h, ADW_RAM_DATA, v);
}
uint8_t adwlib_read_byte_lram(bus_space_tag t, bus_space_handle h, uint16_t addr) {
    wr2(t, h, ADW_RAM_ADDR, addr);
    return rd1(t, h, ADW_RAM_DATA);
}
void adwlib_write_byte_lram(bus_space_tag t, bus_space_handle h, uint16_t addr, uint8_t v) {
    wr2(t, h, ADW_RAM_ADDR, addr);
    wr1(t, h, ADW_RAM_DATA, v);
}

// ---- EEPROM.

uint16_t adwlib_eeprom_read_config(bus_space_tag t, bus_space_handle h, uint16_t* cfg) {
    // The sum wraps at 16 bits, so 0xffff plus 2 gives 1. It covers only the words before the
    // checksum. The stored checksum lands in cfg and the computed one is returned, leaving the
    // comparison to the caller.
    uint16_t sum = 0;
    for (int a = 0; a < ADW_EEP_CHECK_SUM; ++a) {
        cfg[a] = adwlib_eeprom_read_word(t, h, a);
        sum = static_cast<uint16_t>(sum + cfg[a]);
    }
    cfg[ADW_EEP_CHECK_SUM] = adwlib_eeprom_read_word(t, h, ADW_EEP_CHECK_SUM);
    for (int a = ADW_EEP_OEM_NAME; a < ADW_EEP_CONFIG_WORDS; ++a) cfg[a] = adwlib_eeprom_read_word(t, h, a);
    return sum;
}

void adwlib_eeprom_write_config(bus_space_tag t, bus_space_handle h, uint16_t* cfg) {
    // Writes are enabled here and disabled again at the end, so the part accepts changes only
    // while this function runs.
    wr2(t, h, ADW_EEP_CMD, ADW_EEP_WRITE_ABLE);
    (void)adwlib_eeprom_wait(t, h);
    uint16_t sum = 0;
    for (int a = 0; a < ADW_EEP_CHECK_SUM; ++a) {
        sum = static_cast<uint16_t>(sum + cfg[a]);
        eeprom_write_word(t, h, a, cfg[a]);
        // Each summed word gets another 100 ms on top of the done poll, which accounts for nearly
        // all of the time this function takes.
        adwlib_sleep_ms(100);
    }
    // The sum is also put into the caller's array, so cfg matches the stored image on return. It
    // must use the same range as adwlib_eeprom_read_config, or the next start would reject the
    // image.
    cfg[ADW_EEP_CHECK_SUM] = sum;
    eeprom_write_word(t, h, ADW_EEP_CHECK_SUM, sum);
    for (int a = ADW_EEP_OEM_NAME; a < ADW_EEP_CONFIG_WORDS; ++a) eeprom_write_word(t, h, a, cfg[a]);
    wr2(t, h, ADW_EEP_CMD, ADW_EEP_WRITE_DISABLE);
    (void)adwlib_eeprom_wait(t, h);
}

// Fills the softc's configuration, which adwlib_init_driver later reads. A bad checksum or an
// unknown termination code does not stop it: the result is a mask of ADW_WARN_ bits, 0 when there
// is nothing to report. The chip type must already be set and in range, as it indexes the defaults
// table from 1.
int adwlib_init_from_eeprom(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    const bool c3550 = sc->chip_type == ADW_CHIP_ASC3550;
    int warn = 0;
    uint16_t cfg[ADW_EEP_CONFIG_WORDS];
    if (adwlib_eeprom_read_config(t, h, cfg) != cfg[ADW_EEP_CHECK_SUM]) {
        warn |= ADW_WARN_EEPROM_CHKSUM;
        // The serial number is saved before the defaults overwrite it, because it belongs to the
        // board and cannot be had from the table.
        uint16_t serial[3] = {cfg[18], cfg[19], cfg[20]};
        memcpy(cfg, adw_eeprom_defaults[sc->chip_type - 1], sizeof cfg);
        if (sc->chip_type == ADW_CHIP_ASC38C1600 && sc->pci_slot_info != 0) {
            // The second function of a two-channel board: its half of the configuration.
            cfg[ADW_EEP_CFG_LSW] &= static_cast<uint16_t>(~(ADW_EEP_CFG_LSW_BIT14 | ADW_EEP_CFG_LSW_BIT11));
            // The GPIO control register is cleared before the data register is sampled; bit 0 of
            // that sample then decides whether bit 11 comes back.
            wr1(t, h, ADW_GPIO_CNTL, 0);
            if (rd1(t, h, ADW_GPIO_DATA) & 0x01) cfg[ADW_EEP_CFG_LSW] |= ADW_EEP_CFG_LSW_BIT11;
        }
        memcpy(&cfg[ADW_EEP_SERIAL_NUMBER], serial, sizeof serial);
        // Storing the repaired image lets the next start find a matching sum and skip this slow
        // path. The warning is still returned this time.
        adwlib_eeprom_write_config(t, h, cfg);
    }
    sc->wdtr_able = cfg[ADW_EEP_WDTR_ABLE];
    // The same EEPROM words mean different things by chip. On the ASC-3550 they are masks with one
    // bit per target; on the other chips they hold a four-bit speed per target, and the sync mask
    // has to be derived from them.
    if (c3550) {
        sc->sdtr_able = cfg[ADW_EEP_SDTR_SPEED1];
        sc->ultra_able = cfg[ADW_EEP_SDTR_SPEED2];
    } else {
        sc->sdtr_speed1 = cfg[ADW_EEP_SDTR_SPEED1];
        sc->sdtr_speed2 = cfg[ADW_EEP_SDTR_SPEED2];
        sc->sdtr_speed3 = cfg[ADW_EEP_SDTR_SPEED3];
        sc->sdtr_speed4 = cfg[ADW_EEP_SDTR_SPEED4];
        const uint16_t speeds[4] = {sc->sdtr_speed1, sc->sdtr_speed2, sc->sdtr_speed3, sc->sdtr_speed4};
        sc->sdtr_able = 0;
        // Four targets share a word, lowest target in the lowest bits. Target 6 is bits 8-11 of
        // sdtr_speed2, so 0x0400 there sets bit 6 of sdtr_able. A speed of zero leaves the target
        // asynchronous.
        for (int tid = 0; tid <= ADW_MAX_TID; ++tid)
            if ((speeds[tid / 4] >> (4 * (tid % 4))) & 0xf) sc->sdtr_able |= static_cast<uint16_t>(1u << tid);
    }
    sc->ppr_able = 0;
    sc->tagqng_able = cfg[ADW_EEP_TAGQNG_ABLE];
    sc->disc_enable = cfg[ADW_EEP_DISC_ENABLE];
    sc->start_motor = cfg[ADW_EEP_START_MOTOR];
    sc->scsi_reset_wait = static_cast<uint8_t>(lo(cfg[ADW_EEP_BUS_RESET_WAIT]));
    sc->bios_ctrl = cfg[ADW_EEP_BIOS_CTRL];
    sc->no_scam = cfg[ADW_EEP_SCAM_TOLERANT];
    // The mask keeps the id within 0-15, which start-up relies on when it merges the id into a
    // configuration word and shifts a 16-bit selection mask by it.
    sc->chip_scsi_id = static_cast<uint8_t>(lo(cfg[ADW_EEP_ADAPTER_SCSI_ID]) & 0x0f);
    sc->serial1 = cfg[18];
    sc->serial2 = cfg[19];
    sc->serial3 = cfg[20];

    // The low byte is the host limit and the high byte the per-device limit. Zero means the
    // maximum, not none. For example, 0x0205 gives host 5, raised to 16, and device 2, raised to
    // 4.
    uint16_t host = lo(cfg[ADW_EEP_MAX_QNG]), dvc = hi(cfg[ADW_EEP_MAX_QNG]);
    if (host == 0 || host >= 254) host = 253;
    else if (host < 16) host = 16;
    if (dvc == 0 || dvc >= 64) dvc = 63;
    else if (dvc < 4) dvc = 4;
    // Comes after both clamps, so a device can never be allowed more commands than the whole host:
    // 0x3f14 gives host 20 and device 63, which is cut to 20.
    if (dvc > host) dvc = host;
    sc->max_host_qng = static_cast<uint8_t>(host);
    sc->max_dvc_qng = static_cast<uint8_t>(dvc);

    uint16_t se = lo(cfg[ADW_EEP_TERMINATION]), lvd = hi(cfg[ADW_EEP_TERMINATION]);
    if (c3550) {
        switch (se) {
        case 0: sc->termination = 0; break;
        // ADW_TERM_3550_MANUAL keeps this choice, both terminators off, apart from 0, which
        // adwlib_cabling_3550 takes as a request for automatic termination.
        case 1: sc->termination = ADW_TERM_3550_MANUAL; break;
        case 2: sc->termination = ADW_TERM_3550_MANUAL | ADW_TERM_3550_HIGH; break;
        case 3: sc->termination = ADW_TERM_3550_MANUAL | ADW_TERM_3550_HIGH | ADW_TERM_3550_LOW; break;
        default: sc->termination = 0; warn |= ADW_WARN_EEPROM_TERMINATION; break;
        }
    } else {
        switch (se) {
        case 0:
        case 1: sc->termination = 0; break;
        case 2: sc->termination = ADW_TERM_SE_HI; break;
        case 3: sc->termination = ADW_TERM_SE; break;
        default: sc->termination = 0; warn |= ADW_WARN_EEPROM_TERMINATION; break;
        }
        switch (lvd) {
        case 0:
        case 1: break;
        case 2: sc->termination |= ADW_TERM_LVD_HI; break;
        case 3: sc->termination |= ADW_TERM_LVD; break;
        default: warn |= ADW_WARN_EEPROM_TERMINATION; break;
        }
    }
    return warn;
}

// ---- Microcode.

const adw_mcode* adwlib_mcode_for(uint8_t chip_type) {
    // The range check must precede the index, since the images are numbered from chip type 1. An
    // image no longer than its dictionary holds no code and counts as absent.
    if (chip_type < ADW_CHIP_ASC3550 || chip_type > ADW_CHIP_ASC38C1600) return nullptr;
    const adw_mcode& mc = adw_mcode_images[chip_type - 1];
    return mc.image != nullptr && mc.size > ADW_MCODE_DICT_BYTES ? &mc : nullptr;
}

// The image starts with a dictionary of little-endian words, followed by a stream of codes. A code
// is a dictionary index, a literal word, or a repeat with a count and a word: the repeat code
// followed by 3, 0x34, 0x12 stores 0x1234 three times. On an error, RAM keeps whatever was written
// so far, so the chip must not be started.
int adwlib_load_microcode(bus_space_tag t, bus_space_handle h, const adw_mcode& mc, uint32_t ram_bytes) {
    if (mc.image == nullptr || mc.size <= ADW_MCODE_DICT_BYTES) return ADW_ERR_MCODE_CHKSUM;
    const uint8_t* p = mc.image;
    const uint32_t ram_words = ram_bytes / 2;
    auto dict = [p](uint32_t i) { return static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8); };
    uint32_t words = 0;
    // One more word into RAM, unless RAM is full.
    auto put = [&](uint16_t w) {
        if (words >= ram_words) return false;
        wr2(t, h, ADW_RAM_DATA, w);
        ++words;
        return true;
    };
    // The address is set once; the expansion depends on the chip advancing it with every data
    // access.
    wr2(t, h, ADW_RAM_ADDR, 0);
    for (uint32_t i = ADW_MCODE_DICT_BYTES; i < mc.size;) {
        uint8_t code = p[i];
        if (code == ADW_MCODE_REPEAT) {
            // The whole record must lie inside the image before its operands are read. The literal
            // below makes the same check for its three bytes.
            if (i + 4 > mc.size) return ADW_ERR_MCODE_CHKSUM;
            uint32_t count = p[i + 1];
            uint16_t w = static_cast<uint16_t>(p[i + 2] | p[i + 3] << 8);
            for (uint32_t k = 0; k < count; ++k)
                if (!put(w)) return ADW_ERR_MCODE_CHKSUM;
            i += 4;
        } else if (code == ADW_MCODE_LITERAL) {
            if (i + 3 > mc.size) return ADW_ERR_MCODE_CHKSUM;
            if (!put(static_cast<uint16_t>(p[i + 1] | p[i + 2] << 8))) return ADW_ERR_MCODE_CHKSUM;
            i += 3;
        } else {
            if (code >= ADW_MCODE_DICT_WORDS) return ADW_ERR_MCODE_CHKSUM;
            if (!put(dict(code))) return ADW_ERR_MCODE_CHKSUM;
            i += 1;
        }
    }
    while (words < ram_words) (void)put(0);
    // Rewinds to read back all of RAM, including the zero fill, so the expected sum depends on the
    // RAM size as well as on the image. The total is 32 bits wide, unlike the 16-bit code sum made
    // in start-up.
    wr2(t, h, ADW_RAM_ADDR, 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < ram_words; ++i) sum += rd2(t, h, ADW_RAM_DATA);
    return sum == mc.sum ? 0 : ADW_ERR_MCODE_CHKSUM;
}

// ---- Start-up.

void adwlib_reset_chip(bus_space_tag t, bus_space_handle h) {
    // Reset is held for 100 ms and then released by the second write; the chip is not ready for
    // other register work until this function returns.
    wr2(t, h, ADW_CTRL_REG, ADW_CTRL_RESET);
    adwlib_sleep_ms(100);
    wr2(t, h, ADW_CTRL_REG, ADW_CTRL_WR_IO_REG);
}

// Needs the configuration from adwlib_init_from_eeprom and the carrier memory already in place.
// Errors up to step 10 return with the chip's processor not started. ADW_WARN_BUSRESET_ERROR is
// different: it comes from step 12, when the microcode is already running.
int adwlib_init_driver(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    const uint8_t chip = sc->chip_type;
    const bool c3550 = chip == ADW_CHIP_ASC3550;

    // 1. What a BIOS left, kept across the download.
    uint16_t bios_mem[ADW_BIOS_WORDS];
    // Read before anything else, because the download rewrites every word of local RAM. The same
    // goes for the negotiation words and command limits read below.
    for (uint16_t i = 0; i < ADW_BIOS_WORDS; ++i)
        bios_mem[i] = adwlib_read_word_lram(t, h, static_cast<uint16_t>(ADW_MC_BIOSMEM + 2 * i));
    const uint16_t bios_sig = bios_mem[(ADW_MC_BIOS_SIGNATURE - ADW_MC_BIOSMEM) / 2];
    const uint16_t bios_ver = bios_mem[(ADW_MC_BIOS_VERSION - ADW_MC_BIOSMEM) / 2];
    uint16_t wdtr_able = 0;
    if (!c3550) {
        wdtr_able = adwlib_read_word_lram(t, h, ADW_MC_WDTR_ABLE);
    } else if (bios_sig == ADW_BIOS_SIGNATURE_VALUE) {
        // The top four bits are the major version and the next four the minor, so 0x3100 reads as
        // 3.1.
        unsigned major = bios_ver >> 12, minor = (bios_ver >> 8) & 0xf;
        // BIOS versions up to 3.1 kept the wide targets elsewhere.
        wdtr_able = adwlib_read_word_lram(t, h, major < 3 || (major == 3 && minor == 1) ? ADW_MC_WDTR_ABLE_BIOS_31
                                                                                        : ADW_MC_WDTR_ABLE);
    }
    const uint16_t sdtr_able = adwlib_read_word_lram(t, h, ADW_MC_SDTR_ABLE);
    const uint16_t tagqng_able = adwlib_read_word_lram(t, h, ADW_MC_TAGQNG_ABLE);
    uint8_t max_cmd[ADW_MAX_TID + 1];
    for (int tid = 0; tid <= ADW_MAX_TID; ++tid)
        max_cmd[tid] = adwlib_read_byte_lram(t, h, static_cast<uint16_t>(ADW_MC_NUMBER_OF_MAX_CMD + tid));

    // 2. RAM self test and microcode.
    if (!c3550) {
        if (int e = adwlib_ram_self_test(t, h); e != 0) return e;
    }
    const adw_mcode* mc = adwlib_mcode_for(chip);
    if (mc == nullptr) return ADW_ERR_MCODE_CHKSUM;
    if (int e = adwlib_load_microcode(t, h, *mc, adw_ram_size[chip - 1]); e != 0) return e;
    // Put back only after the download has checked its sum over all of RAM; restoring these words
    // earlier would make that sum fail. The ASC-3550 branch writes bytes, low byte at the lower
    // address, where the other chips get one word.
    for (uint16_t i = 0; i < ADW_BIOS_WORDS; ++i) {
        auto a = static_cast<uint16_t>(ADW_MC_BIOSMEM + 2 * i);
        if (c3550) {
            adwlib_write_byte_lram(t, h, a, static_cast<uint8_t>(bios_mem[i]));
            adwlib_write_byte_lram(t, h, static_cast<uint16_t>(a + 1), static_cast<uint8_t>(bios_mem[i] >> 8));
        } else {
            adwlib_write_word_lram(t, h, a, bios_mem[i]);
        }
    }
    uint16_t begin = adwlib_read_word_lram(t, h, ADW_MC_CODE_BEGIN_ADDR);
    uint16_t end = adwlib_read_word_lram(t, h, ADW_MC_CODE_END_ADDR);
    uint16_t code_sum = 0;
    wr2(t, h, ADW_RAM_ADDR, begin);
    // The counter is 32 bits wide so that it can pass a 16-bit end address: with an end of 0xffff,
    // a 16-bit counter would wrap from 0xfffe to 0 and never stop.
    for (uint32_t a = begin; a < end; a += 2) code_sum = static_cast<uint16_t>(code_sum + rd2(t, h, ADW_RAM_DATA));
    adwlib_write_word_lram(t, h, ADW_MC_CODE_CHK_SUM, code_sum);
    adwlib_write_byte_lram(t, h, ADW_MC_CHIP_TYPE, chip);

    // 3-5. Versions, parity, chip configuration.
    sc->mcode_date = adwlib_read_word_lram(t, h, ADW_MC_VERSION_DATE);
    sc->mcode_version = adwlib_read_word_lram(t, h, ADW_MC_VERSION_NUM);
    // The flag lives in the softc, set at PCI attach, and has to be merged into RAM on every start
    // because each download replaces the control word.
    if (sc->control_flag & ADW_MC_CONTROL_IGN_PERR) {
        uint16_t f = adwlib_read_word_lram(t, h, ADW_MC_CONTROL_FLAG);
        adwlib_write_word_lram(t, h, ADW_MC_CONTROL_FLAG, static_cast<uint16_t>(f | ADW_MC_CONTROL_IGN_PERR));
    }
    switch (chip) {
    case ADW_CHIP_ASC3550:
        wr1(t, h, ADW_DMA_CFG0, ADW_DMA_CFG0_3550);
        break;
    case ADW_CHIP_ASC38C0800:
        wr2(t, h, ADW_SCSI_CFG1, static_cast<uint16_t>(rd2(t, h, ADW_SCSI_CFG1) | ADW_BIG_ENDIAN_CFG));
        wr1(t, h, ADW_DMA_CFG0, ADW_DMA_CFG0_38C0800);
        break;
    default:
        wr2(t, h, ADW_SCSI_CFG1, static_cast<uint16_t>(rd2(t, h, ADW_SCSI_CFG1) | ADW_BIG_ENDIAN_CFG));
        if ((sc->bios_ctrl & ADW_BIOS_CTRL_AIPP_DIS) == 0) {
            uint16_t f = adwlib_read_word_lram(t, h, ADW_MC_CONTROL_FLAG);
            adwlib_write_word_lram(t, h, ADW_MC_CONTROL_FLAG, static_cast<uint16_t>(f | ADW_MC_CONTROL_1600_BIT1));
        }
        wr1(t, h, ADW_DMA_CFG0, ADW_DMA_CFG0_38C1600);
        break;
    }

    // 6-8. Negotiation and speeds.
    if ((sc->bios_ctrl & ADW_BIOS_CTRL_RESET_SCSI_BUS) == 0) {
        adwlib_write_word_lram(t, h, ADW_MC_WDTR_ABLE, sc->wdtr_able);
        adwlib_write_word_lram(t, h, ADW_MC_SDTR_ABLE, sc->sdtr_able);
    }
    if (c3550) {
        for (int w = 0; w < 4; ++w) {
            uint16_t word = 0;
            for (int k = 0; k < 4; ++k) {
                int tid = 4 * w + k;
                // Builds the per-target speeds that the other chips take straight from the EEPROM:
                // 3 for an ultra target, 2 otherwise. An ultra_able of 0x0005 makes targets 0 and
                // 2 fast, so the first word is 0x2323.
                uint16_t speed = (sc->ultra_able >> tid) & 1 ? 3 : 2;
                word = static_cast<uint16_t>(word | speed << (4 * k));
            }
            adwlib_write_word_lram(t, h, static_cast<uint16_t>(ADW_MC_SDTR_SPEED1 + 2 * w), word);
        }
        adwlib_write_word_lram(t, h, ADW_MC_DISC_ENABLE, sc->disc_enable);
    } else {
        adwlib_write_word_lram(t, h, ADW_MC_DISC_ENABLE, sc->disc_enable);
        const uint16_t speeds[4] = {sc->sdtr_speed1, sc->sdtr_speed2, sc->sdtr_speed3, sc->sdtr_speed4};
        for (int w = 0; w < 4; ++w)
            adwlib_write_word_lram(t, h, static_cast<uint16_t>(ADW_MC_SDTR_SPEED1 + 2 * w), speeds[w]);
    }
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_SCSI_CFG0, static_cast<uint16_t>(ADW_SCSI_CFG0_DEFAULT | sc->chip_scsi_id));

    // 9. Cables and termination.
    int cable = c3550 ? adwlib_cabling_3550(sc)
                      : chip == ADW_CHIP_ASC38C0800 ? adwlib_cabling_38c0800(sc) : adwlib_cabling_38c1600(sc);
    if (cable != 0) return cable;

    // 10. Carriers and the two queues.
    adwlib_write_word_lram(t, h, ADW_MC_DEFAULT_SEL_MASK, static_cast<uint16_t>(1u << sc->chip_scsi_id));
    // The carrier list is built afresh on every start, so carrier pointers held from before a
    // restart no longer mean anything.
    sc->carr_freelist = adwlib_init_carriers(sc->sc_dmamap_carrier, sc->sc_control->carriers);
    auto take = [sc]() -> adw_carrier* {
        adw_carrier* c = sc->carr_freelist;
        if (c == nullptr) return nullptr;
        // The free list is linked by bus address, so the next entry has to be translated before
        // the driver can use it. The taken carrier's link is cleared so that it no longer leads
        // into the free list.
        sc->carr_freelist = adwlib_carrier_kva(sc, c->next_ba);
        c->next_ba = 0;
        return c;
    };
    if ((sc->icq_sp = take()) == nullptr) return ADW_ERR_NO_CARRIER;
    if ((sc->irq_sp = take()) == nullptr) return ADW_ERR_NO_CARRIER;
    bus_dma_tag* dt = sc->sc_dmat;
    // The carriers were just written by the CPU, so they are synced before the chip learns their
    // addresses and starts. The hook is optional and may be null.
    if (dt->dmamap_sync != nullptr)
        dt->dmamap_sync(dt, sc->sc_dmamap_carrier, 0, ADW_CARRIER_AREA_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    uint32_t icq = sc->icq_sp->carr_ba, irq = sc->irq_sp->carr_ba;
    // A 32-bit bus address is stored as two words, low half first: 0x01234560 becomes 0x4560 and
    // then 0x0123 two bytes on.
    adwlib_write_word_lram(t, h, ADW_MC_ICQ, static_cast<uint16_t>(icq));
    adwlib_write_word_lram(t, h, ADW_MC_ICQ + 2, static_cast<uint16_t>(icq >> 16));
    adwlib_write_word_lram(t, h, ADW_MC_IRQ, static_cast<uint16_t>(irq));
    adwlib_write_word_lram(t, h, ADW_MC_IRQ + 2, static_cast<uint16_t>(irq >> 16));
    if (chip == ADW_CHIP_ASC38C1600) bus_space_write_4(t, h, ADW_COMMA, icq);
    sc->carr_pending_cnt = 0;

    // 11. Run.
    wr1(t, h, ADW_INTR_ENABLES, ADW_INTR_ENABLE_START);
    // The program counter must be loaded before the run command, as the processor starts from it.
    // The queue addresses and defaults above have to be in RAM by then too.
    wr2(t, h, ADW_PC, adwlib_read_word_lram(t, h, ADW_MC_CODE_BEGIN_ADDR));
    wr2(t, h, ADW_RISC_CSR, ADW_RISC_RUN);

    // 12. Either what the BIOS negotiated stands, or the bus is reset.
    if (sc->bios_ctrl & ADW_BIOS_CTRL_RESET_SCSI_BUS) {
        // Uses the signature read in step 1. When it is present, the values saved before the
        // download replace the image's own; otherwise the bus is reset, and any answer but 1
        // counts as failure.
        if (bios_sig == ADW_BIOS_SIGNATURE_VALUE) {
            adwlib_write_word_lram(t, h, ADW_MC_WDTR_ABLE, wdtr_able);
            adwlib_write_word_lram(t, h, ADW_MC_SDTR_ABLE, sdtr_able);
            adwlib_write_word_lram(t, h, ADW_MC_TAGQNG_ABLE, tagqng_able);
            for (int tid = 0; tid <= ADW_MAX_TID; ++tid)
                adwlib_write_byte_lram(t, h, static_cast<uint16_t>(ADW_MC_NUMBER_OF_MAX_CMD + tid), max_cmd[tid]);
        } else if (adwlib_reset_scsi_bus(sc) != 1) {
            return ADW_WARN_BUSRESET_ERROR;
        }
    }
    return 0;
}

// Restarts the chip while keeping the negotiated settings and command limits, which exist only in
// local RAM and would be lost in the download. It returns 1 for success and 0 for any nonzero
// start-up status, the reverse of adwlib_init_driver.
int adwlib_reset_and_reinit(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    const bool c1600 = sc->chip_type == ADW_CHIP_ASC38C1600;
    uint16_t wdtr = adwlib_read_word_lram(t, h, ADW_MC_WDTR_ABLE);
    uint16_t sdtr = adwlib_read_word_lram(t, h, ADW_MC_SDTR_ABLE);
    uint16_t ppr = c1600 ? adwlib_read_word_lram(t, h, ADW_MC_PPR_ABLE) : 0;
    uint16_t tagq = adwlib_read_word_lram(t, h, ADW_MC_TAGQNG_ABLE);
    uint8_t max_cmd[ADW_MAX_TID + 1];
    for (int tid = 0; tid <= ADW_MAX_TID; ++tid)
        max_cmd[tid] = adwlib_read_byte_lram(t, h, static_cast<uint16_t>(ADW_MC_NUMBER_OF_MAX_CMD + tid));
    // Without the signature, start-up resets the bus when the BIOS control asks for it.
    uint16_t sig = adwlib_read_word_lram(t, h, ADW_MC_BIOS_SIGNATURE);
    // Must be cleared before adwlib_init_driver runs, as that function samples the signature first
    // and writes the cleared word back after its download. The real value is restored afterwards.
    adwlib_write_word_lram(t, h, ADW_MC_BIOS_SIGNATURE, 0);
    wr2(t, h, ADW_RISC_CSR, ADW_RISC_STOP);
    adwlib_reset_chip(t, h);
    int status = adwlib_init_driver(sc);
    // The restore runs whatever the status was, and must follow start-up, which has by now put the
    // image's or the EEPROM's values in these words.
    adwlib_write_word_lram(t, h, ADW_MC_BIOS_SIGNATURE, sig);
    adwlib_write_word_lram(t, h, ADW_MC_WDTR_ABLE, wdtr);
    adwlib_write_word_lram(t, h, ADW_MC_SDTR_ABLE, sdtr);
    if (c1600) adwlib_write_word_lram(t, h, ADW_MC_PPR_ABLE, ppr);
    adwlib_write_word_lram(t, h, ADW_MC_TAGQNG_ABLE, tagq);
    for (int tid = 0; tid <= ADW_MAX_TID; ++tid)
        adwlib_write_byte_lram(t, h, static_cast<uint16_t>(ADW_MC_NUMBER_OF_MAX_CMD + tid), max_cmd[tid]);
    return status == 0 ? 1 : 0;
}
