// A two-wire (I2C) bus driven by hand through three line operations a NIC supplies, and the
// random read of one byte from a 24Cxx serial EEPROM on it (i2c_bus.cc, i2c_eeprom.cc).
//
// Rules:
// - No delays are inserted: the NIC's register accesses inside the line operations set the
//   pace. The caller serialises use of one bus (the NIC's level).
// - While the output-enable line is clear the NIC does not drive data, so it can be read.
#pragma once

#include <cstdint>

enum : int { I2C_BIT_SDA = 0, I2C_BIT_SCL = 1, I2C_BIT_OUTPUT = 2 };

struct i2c_bitbang_ops {                   // slots in this order
    void* ibo_dev;                         // passed to every operation
    void (*ibo_set)(void* dev, int line);
    void (*ibo_clr)(void* dev, int line);
    int (*ibo_read)(void* dev, int line);  // nonzero when the line is high
};

void i2c_start(const i2c_bitbang_ops* ops);
void i2c_stop(const i2c_bitbang_ops* ops);
// The acknowledge bit as read: 0 when the device acknowledged.
int i2c_write_byte(const i2c_bitbang_ops* ops, uint8_t byte);
uint8_t i2c_read_byte(const i2c_bitbang_ops* ops);
// The byte at `addr`, or -1 when the EEPROM did not acknowledge.
int i2c_eeprom_read(const i2c_bitbang_ops* ops, uint8_t addr);
