// The tlp core's serial ROM: the MicroWire EEPROM clocked through CSR9 is sized and read
// into a copy owned by the record, checked (CRC, ISV layout, the old address-ROM layout)
// and searched for the station address. See tulipvar.h.
//
// Rules:
// - Autoconfiguration context; every change of CSR9 is followed by a 2 us wait.
// - The copy is the board's data: every offset taken from it is checked against its size,
//   and what lies beyond the copy counts as absent.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

uint32_t tlp_srom_debug = 0;

namespace {

constexpr int SROM_MAX_ADDRBITS = 12;
constexpr int SROM_BROKEN_ADDRBITS = 6;    // a 1 Kb part
constexpr uint32_t SROM_OPC_READ = 0x6;    // 1, 1, 0

void srom_emit(tlp_softc* sc, uint32_t v) {
    TULIP_WRITE(sc, TLP_CSR_MIIROM, v);
    delay(2);
}

// One clock pulse with the lines otherwise as in `v`.
void srom_pulse(tlp_softc* sc, uint32_t v) {
    srom_emit(sc, v | MIIROM_SR_SCLK);
    srom_emit(sc, v);
}

// Clocks out the low `n` bits of `bits`, most significant first; returns the lines.
uint32_t srom_send(tlp_softc* sc, uint32_t miirom, uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
        miirom = (bits >> i) & 1 ? miirom | MIIROM_SR_SDI : miirom & ~MIIROM_SR_SDI;
        srom_emit(sc, miirom);
        srom_pulse(sc, miirom);
    }
    return miirom;
}

// ROM select, then read, then chip select: the lines as they are now.
uint32_t srom_select(tlp_softc* sc) {
    uint32_t miirom = MIIROM_SROMSEL;
    srom_emit(sc, miirom);
    miirom |= MIIROM_RD;
    srom_emit(sc, miirom);
    miirom |= MIIROM_SR_CS;
    srom_emit(sc, miirom);
    return miirom;
}

}  // namespace

void tlp_srom_idle(tlp_softc* sc) {
    uint32_t miirom = srom_select(sc);
    srom_pulse(sc, miirom);
    for (int i = 0; i < 32; ++i) srom_pulse(sc, miirom);
    miirom &= ~MIIROM_SR_CS;
    srom_emit(sc, miirom);
    srom_emit(sc, 0);
}

// The ROM drives its data line low once it has every address bit: the clocks it took are
// the address width.
int tlp_srom_addrbits(tlp_softc* sc) {
    uint32_t miirom = srom_send(sc, srom_select(sc), SROM_OPC_READ, 3);
    miirom &= ~MIIROM_SR_SDI;
    srom_emit(sc, miirom);
    int x;
    for (x = 1; x <= SROM_MAX_ADDRBITS; ++x) {
        miirom |= MIIROM_SR_SCLK;
        srom_emit(sc, miirom);
        if ((TULIP_READ(sc, TLP_CSR_MIIROM) & MIIROM_SR_SDO) == 0) break;
        miirom &= ~MIIROM_SR_SCLK;
        srom_emit(sc, miirom);
    }
    miirom &= ~MIIROM_SR_CS;
    srom_emit(sc, miirom);
    srom_emit(sc, 0);
    if (x < 4 || x > SROM_MAX_ADDRBITS) {
        printf("%s: broken MicroWire interface detected; setting SROM size to 1Kb\n", sc->sc_dev.dev_name);
        return SROM_BROKEN_ADDRBITS;
    }
    if (tlp_srom_debug)
        printf("%s: SROM size is 2^%d*16 bits (%d bytes)\n", sc->sc_dev.dev_name, x, (1 << (x + 4)) / 8);
    return x;
}

int tlp_read_srom(tlp_softc* sc) {
    tlp_srom_idle(sc);
    int width = tlp_srom_addrbits(sc);
    sc->sc_srom_addrbits = width;
    if (width == 0) return 0;
    uint32_t size = 2u << width;
    auto* rom = static_cast<uint8_t*>(malloc(size, M_DEVBUF, M_NOWAIT));
    if (rom == nullptr) {
        printf("%s: unable to allocate SROM copy\n", sc->sc_dev.dev_name);
        return 0;
    }
    sc->sc_srom = rom;

    uint32_t miirom = MIIROM_SROMSEL;
    srom_emit(sc, miirom);
    miirom |= MIIROM_RD;
    srom_emit(sc, miirom);
    for (uint32_t a = 0; a < (1u << width); ++a) {
        miirom |= MIIROM_SR_CS;
        srom_emit(sc, miirom);
        miirom = srom_send(sc, miirom, SROM_OPC_READ, 3);
        miirom = srom_send(sc, miirom, a, width);
        miirom &= ~MIIROM_SR_SDI;
        srom_emit(sc, miirom);
        uint16_t w = 0;
        for (int i = 15; i >= 0; --i) {
            srom_emit(sc, miirom | MIIROM_SR_SCLK);
            if (TULIP_READ(sc, TLP_CSR_MIIROM) & MIIROM_SR_SDO) w = static_cast<uint16_t>(w | 1u << i);
            srom_emit(sc, miirom);
        }
        rom[2 * a] = static_cast<uint8_t>(w);
        rom[2 * a + 1] = static_cast<uint8_t>(w >> 8);
        miirom &= ~MIIROM_SR_CS;
        srom_emit(sc, miirom);
    }
    srom_emit(sc, 0);
    tlp_srom_idle(sc);

    if (tlp_srom_debug) {
        printf("SROM CONTENTS:");
        for (uint32_t i = 0; i < size; ++i) {
            if (i % 8 == 0) printf("\n\t");
            printf("0x%02x ", rom[i]);
        }
        printf("\n");
    }
    return 1;
}

int tlp_srom_crcok(const uint8_t* rom, uint32_t size) {
    // A CRC word the copy does not hold does not match.
    if (size >= TULIP_ROM_CRC32_CHECKSUM + 2) {
        uint32_t crc = ~ether_crc32_le(rom, TULIP_ROM_CRC32_CHECKSUM) & 0xffff;
        if (crc == tlp_srom_word(rom, TULIP_ROM_CRC32_CHECKSUM)) return 1;
    }
    if (size >= TULIP_ROM_CRC32_CHECKSUM2 + 2) {
        uint32_t crc = ~ether_crc32_le(rom, TULIP_ROM_CRC32_CHECKSUM2) & 0xffff;
        if (crc == tlp_srom_word(rom, TULIP_ROM_CRC32_CHECKSUM2)) return 1;
    }
    return 0;
}

int tlp_isv_srom(const uint8_t* rom, uint32_t size) {
    if (rom == nullptr) return 0;
    if (tlp_srom_crcok(rom, size)) return 1;
    // An unprogrammed CRC word is accepted with a zero header, version 1 and a controller.
    if (size < TULIP_ROM_CRC32_CHECKSUM + 2) return 0;
    uint16_t w = tlp_srom_word(rom, TULIP_ROM_CRC32_CHECKSUM);
    if (w != 0 && w != 0xffff) return 0;
    for (int i = 0; i < TULIP_ROM_SROM_FORMAT_VERSION; ++i)
        if (rom[i] != 0) return 0;
    if (rom[TULIP_ROM_SROM_FORMAT_VERSION] != 1) return 0;
    if (rom[TULIP_ROM_CHIP_COUNT] == 0) return 0;
    return 1;
}

int tlp_isv_srom_controller(const tlp_softc* sc) {
    const uint8_t* rom = sc->sc_srom;
    if (!tlp_isv_srom(rom, tlp_srom_size(sc))) return -1;
    int count = rom[TULIP_ROM_CHIP_COUNT];
    if (count == 1 || rom[TULIP_ROM_CHIPn_DEVICE_NUMBER(0)] == sc->sc_devno) return 0;
    // Entries past the copy are absent.
    for (int i = 1; i < count && tlp_srom_has(sc, TULIP_ROM_CHIPn_DEVICE_NUMBER(i), 3); ++i)
        if (rom[TULIP_ROM_CHIPn_DEVICE_NUMBER(i)] == sc->sc_devno) return i;
    return -1;
}

int tlp_isv_srom_enaddr(tlp_softc* sc, uint8_t* enaddr) {
    int idx = tlp_isv_srom_controller(sc);
    if (idx < 0) return 0;
    memcpy(enaddr, sc->sc_srom + TULIP_ROM_IEEE_NETWORK_ADDRESS, ETHER_ADDR_LEN);
    enaddr[5] = static_cast<uint8_t>(enaddr[5] + idx);
    return 1;
}

int tlp_parse_old_srom(tlp_softc* sc, uint8_t* enaddr) {
    const uint8_t* rom = sc->sc_srom;
    if (rom == nullptr || !tlp_srom_has(sc, 0, 32)) return 0;

    if (memcmp(rom, rom + 16, 8) != 0) {
        // A plain address: bytes 8-31 unprogrammed, a unicast, assigned address.
        for (int i = 8; i < 32; ++i)
            if (rom[i] != 0x00 && rom[i] != 0xff) return 0;
        if (rom[0] & 0x03) return 0;
        if (rom[0] == 0 && rom[1] == 0 && rom[2] == 0) return 0;
        memcpy(enaddr, rom, ETHER_ADDR_LEN);
        return 1;
    }
    if (memcmp(rom + 24, TULIP_ROM_TEST_PATTERN, 8) != 0) return 0;
    for (int i = 0; i < 8; ++i)
        if (rom[8 + i] != rom[7 - i]) return 0;
    memcpy(enaddr, rom, ETHER_ADDR_LEN);

    // The address's own checksum: a rotating sum folded into 16 bits.
    uint32_t cksum = uint32_t(tlp_srom_word(rom, 0)) << 1;
    if (cksum > 0xffff) cksum -= 0xffff;
    cksum += tlp_srom_word(rom, 2);
    if (cksum > 0xffff) cksum -= 0xffff;
    cksum <<= 1;
    if (cksum > 0xffff) cksum -= 0xffff;
    cksum += tlp_srom_word(rom, 4);
    if (cksum >= 0xffff) cksum -= 0xffff;
    return cksum == tlp_srom_word(rom, 6) ? 1 : 0;
}
