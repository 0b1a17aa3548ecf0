// Start, stop and byte transfers on a bit-banged two-wire bus; see i2c_bitbang.h.
#include "dev/nic/i2c_bitbang.h"

namespace {
void set(const i2c_bitbang_ops* o, int line) { o->ibo_set(o->ibo_dev, line); }
void clr(const i2c_bitbang_ops* o, int line) { o->ibo_clr(o->ibo_dev, line); }
}  // namespace

// Data falls while the clock is high.
void i2c_start(const i2c_bitbang_ops* ops) {
    set(ops, I2C_BIT_SCL);
    set(ops, I2C_BIT_SDA);
    set(ops, I2C_BIT_OUTPUT);
    clr(ops, I2C_BIT_SDA);
    clr(ops, I2C_BIT_SCL);
}

// Data rises while the clock is high.
void i2c_stop(const i2c_bitbang_ops* ops) {
    set(ops, I2C_BIT_SDA);
    set(ops, I2C_BIT_SCL);
    clr(ops, I2C_BIT_SCL);
    clr(ops, I2C_BIT_SDA);
    set(ops, I2C_BIT_SCL);
    set(ops, I2C_BIT_SDA);
}

int i2c_write_byte(const i2c_bitbang_ops* ops, uint8_t byte) {
    set(ops, I2C_BIT_OUTPUT);
    for (int bit = 7; bit >= 0; --bit) {
        if ((byte >> bit) & 1) set(ops, I2C_BIT_SDA);
        else clr(ops, I2C_BIT_SDA);
        set(ops, I2C_BIT_SCL);
        clr(ops, I2C_BIT_SCL);
    }
    clr(ops, I2C_BIT_OUTPUT);
    set(ops, I2C_BIT_SCL);
    int ack = ops->ibo_read(ops->ibo_dev, I2C_BIT_SDA) != 0 ? 1 : 0;
    clr(ops, I2C_BIT_SCL);
    return ack;
}

uint8_t i2c_read_byte(const i2c_bitbang_ops* ops) {
    uint8_t byte = 0;
    clr(ops, I2C_BIT_OUTPUT);
    for (int i = 0; i < 8; ++i) {
        set(ops, I2C_BIT_SCL);
        byte = static_cast<uint8_t>(byte << 1 | (ops->ibo_read(ops->ibo_dev, I2C_BIT_SDA) != 0 ? 1 : 0));
        clr(ops, I2C_BIT_SCL);
    }
    return byte;
}
