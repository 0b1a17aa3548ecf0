// The ate front end: AT-1700 family boards, with the jumper register and a serial EEPROM
// (read by bit-banging) giving the I/O base, the IRQ and the station address. See
// mb86960_isa.h.
#include "dev/nic/mb86960_isa.h"

#include "core/lib/libkern.h"

constinit const cfattach ate_ca = {
    .ca_devsize = sizeof(mb86960_isa_softc),
    .ca_match = ate_match,
    .ca_attach = ate_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const int ate_iomap[8] = {0x260, 0x280, 0x2a0, 0x240, 0x340, 0x320, 0x380, 0x300};

namespace {

constexpr mb86960_isa_pattern ate_patterns[] = {{0x02, 0x70, 0x00}, {0x04, 0x08, 0x00}, {0x05, 0x80, 0x00}};

// The IRQ tables, chosen by EEPROM byte 31's high nibble (and, for two values, byte 25).
constexpr int irq_default[4] = {3, 4, 5, 9};
constexpr int irq_30[4] = {10, 11, 14, 15};
constexpr int irq_10_50[4] = {3, 11, 5, 15};
constexpr int irq_40_60[4] = {10, 11, 12, 15};

const int* irq_table(const uint8_t* eeprom) {
    switch (eeprom[ATE_EEP_IRQ] & 0xf0) {
    case 0x30: return irq_30;
    case 0x10:
    case 0x50: return irq_10_50;
    case 0x40:
    case 0x60: return (eeprom[ATE_EEP_OPTION] & 0x04) ? irq_40_60 : irq_default;
    default: return irq_default;
    }
}

void ctrl(bus_space_tag t, bus_space_handle h, uint8_t v) { bus_space_write_1(t, h, ATE_EEPROM_CTRL, v); }
void data(bus_space_tag t, bus_space_handle h, uint8_t v) { bus_space_write_1(t, h, ATE_EEPROM_DATA, v); }

// One clock cycle: select held, clock raised and dropped.
void clock(bus_space_tag t, bus_space_handle h) {
    for (uint8_t v : {ATE_EEP_SELECT, ATE_EEP_SELECT, uint8_t(ATE_EEP_SELECT | ATE_EEP_CLOCK),
                      uint8_t(ATE_EEP_SELECT | ATE_EEP_CLOCK), ATE_EEP_SELECT, ATE_EEP_SELECT})
        ctrl(t, h, v);
}

const char* ate_name(int type) {
    switch (type) {
    case ATE_TYPE_AT1700T: return "AT-1700T";
    case ATE_TYPE_AT1700BT: return "AT-1700BT";
    case ATE_TYPE_AT1700FT: return "AT-1700FT";
    case ATE_TYPE_AT1700AT: return "AT-1700AT";
    default: return "unknown (RE-2000?)";
    }
}

constexpr mb86960_isa_board ate_board = {
    .match_name = "ate_match",
    .iomap = ate_iomap,
    .find = ate_find,
    .detect = ate_detect,
    .name = ate_name,
    .chip_type = MB86960_TYPE_86965,
    .before_attach = nullptr,
    .after_attach = nullptr,
};

}  // namespace

void ate_read_eeprom(bus_space_tag t, bus_space_handle h, uint8_t* buf) {
    for (int w = 0; w < ATE_EEPROM_SIZE / 2; ++w) {
        ctrl(t, h, 0);
        data(t, h, 0);
        data(t, h, ATE_EEP_DATABIT);       // the start bit
        clock(t, h);
        const int cmd = 0x80 | w;
        for (int bit = 0x80; bit != 0; bit >>= 1) {
            data(t, h, (cmd & bit) ? ATE_EEP_DATABIT : 0);
            clock(t, h);
        }
        data(t, h, 0);
        for (int byte = 0; byte < 2; ++byte) {
            uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                clock(t, h);
                v = static_cast<uint8_t>((v << 1) | ((bus_space_read_1(t, h, ATE_EEPROM_DATA) & ATE_EEP_DATABIT) ? 1 : 0));
            }
            buf[2 * w + byte] = v;
        }
    }
    ctrl(t, h, 0);
    data(t, h, 0);
}

int ate_find(bus_space_tag t, bus_space_handle h, int* iobase, int* irq) {
    if (!mb86960_isa_patterns(t, h, ate_patterns, sizeof ate_patterns / sizeof ate_patterns[0])) return 0;
    const uint8_t jumper = bus_space_read_1(t, h, ATE_JUMPER);
    *iobase = ate_iomap[jumper & 7];
    uint8_t eeprom[ATE_EEPROM_SIZE];
    ate_read_eeprom(t, h, eeprom);
    if (eeprom[0] != jumper) return 0;
    *irq = irq_table(eeprom)[jumper >> 6];
    return 1;
}

int ate_detect(bus_space_tag t, bus_space_handle h, uint8_t* enaddr) {
    uint8_t eeprom[ATE_EEPROM_SIZE];
    ate_read_eeprom(t, h, eeprom);
    memcpy(enaddr, eeprom + ATE_EEP_ADDR, ETHER_ADDR_LEN);
    if (!mb86960_isa_address_ok(enaddr)) return 0;
    const uint8_t type = eeprom[ATE_EEP_TYPE];
    return type <= 3 ? ATE_TYPE_AT1700T + type : ATE_TYPE_RE2000;
}

int ate_match(device*, cfdata*, void* aux) { return mb86960_isa_match(ate_board, aux); }
void ate_attach(device*, device* self, void* aux) { mb86960_isa_attach(ate_board, self, aux); }
