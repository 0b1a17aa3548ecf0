// The serial EEPROM reader of smc93cx6.h. A read is the start bit and the READ opcode
// (1, 1, 0), the address from its top bit down, then 17 clocked bits of which the first is
// the part's dummy 0.
#include "dev/storage/smc93cx6.h"

namespace {
void out(seeprom_descriptor* sd, uint32_t v) {
    bus_space_write_1(sd->sd_tag, sd->sd_bsh, sd->sd_control_offset, static_cast<uint8_t>(v));
}
// After every write to the control register: wait for ready (bounded), then one more read.
void clock_pulse(seeprom_descriptor* sd) {
    for (int i = 0; i < SEEPROM_READY_POLLS; ++i)
        if (bus_space_read_1(sd->sd_tag, sd->sd_bsh, sd->sd_status_offset) & sd->sd_RDY) break;
    (void)bus_space_read_1(sd->sd_tag, sd->sd_bsh, sd->sd_status_offset);
}
void write_pulse(seeprom_descriptor* sd, uint32_t v) {
    out(sd, v);
    clock_pulse(sd);
}
}  // namespace

int seeprom_read(seeprom_descriptor* sd, uint16_t* buf, uint32_t start, uint32_t count) {
    static constexpr uint8_t read_cmd[3] = {1, 1, 0};
    for (uint32_t k = start; k < start + count; ++k) {
        uint32_t t = sd->sd_MS | sd->sd_CS;
        write_pulse(sd, t | sd->sd_CK);
        auto send_bit = [&](bool one) {
            if (one) t ^= sd->sd_DO;
            write_pulse(sd, t);
            write_pulse(sd, t ^ sd->sd_CK);
            if (one) t ^= sd->sd_DO;
        };
        for (uint8_t b : read_cmd) send_bit(b != 0);
        for (int i = static_cast<int>(sd->sd_chip) - 1; i >= 0; --i) send_bit(((k >> i) & 1) != 0);
        uint32_t v = 0;
        for (int i = 0; i < 17; ++i) {
            write_pulse(sd, t);
            v <<= 1;
            if (bus_space_read_1(sd->sd_tag, sd->sd_bsh, sd->sd_dataout_offset) & sd->sd_DI) v |= 1;
            write_pulse(sd, t ^ sd->sd_CK);
        }
        buf[k - start] = static_cast<uint16_t>(v);   // the dummy bit shifts out of the word
        t = sd->sd_MS;
        write_pulse(sd, t);
        write_pulse(sd, t ^ sd->sd_CK);
        write_pulse(sd, t);
    }
    return 1;
}
