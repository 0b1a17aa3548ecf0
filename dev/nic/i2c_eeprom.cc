// The random read of one byte from a 24Cxx serial EEPROM; see i2c_bitbang.h.
#include "dev/nic/i2c_bitbang.h"

namespace {
constexpr uint8_t EEPROM_WRITE = 0xa0;     // the device address, writing
constexpr uint8_t EEPROM_READ = 0xa1;      // reading
}  // namespace

// The address is written, then a repeated start turns the bus round for the read. A missing
// acknowledge ends the transfer without a stop.
int i2c_eeprom_read(const i2c_bitbang_ops* ops, uint8_t addr) {
    i2c_start(ops);
    if (i2c_write_byte(ops, EEPROM_WRITE) != 0) return -1;
    if (i2c_write_byte(ops, addr) != 0) return -1;
    i2c_start(ops);
    if (i2c_write_byte(ops, EEPROM_READ) != 0) return -1;
    uint8_t byte = i2c_read_byte(ops);
    i2c_stop(ops);
    return byte;
}
