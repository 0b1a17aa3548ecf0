// The bit-banged I2C library over a 24Cxx EEPROM model: start and stop conditions, bytes and
// acknowledges, and the random read with its repeated start.
#include "tests/host/support/hosted.h"

#include "dev/nic/i2c_bitbang.h"
#include "tests/host/dev/nic/i2c_eeprom_model.h"

namespace {

// Three register bits as a NIC would keep them, wired to the EEPROM.
struct bus {
    nictest::i2c_eeprom_model eeprom;
    bool bits[3] = {true, true, false};
    int ops = 0;
    // The callbacks get this as their context, so a copied bus would still work on the lines of
    // the one it was copied from.
    i2c_bitbang_ops o{this, set, clr, read};
    // Runs after every single change, so the EEPROM sees each edge by itself and in order.
    void update() { eeprom.lines(bits[I2C_BIT_SCL], bits[I2C_BIT_OUTPUT], bits[I2C_BIT_SDA]); }
    static void set(void* d, int line) {
        auto* b = static_cast<bus*>(d);
        b->bits[line] = true;
        ++b->ops;
        b->update();
    }
    static void clr(void* d, int line) {
        auto* b = static_cast<bus*>(d);
        b->bits[line] = false;
        ++b->ops;
        b->update();
    }
    static int read(void* d, int line) {
        auto* b = static_cast<bus*>(d);
        EXPECT_EQ(line, I2C_BIT_SDA);
        // If the host still drove the line, the read would give back its own bit combined with the
        // EEPROM's.
        EXPECT_FALSE(b->bits[I2C_BIT_OUTPUT]) << "read while driving the line";
        return b->eeprom.sda() ? 1 : 0;
    }
};

TEST(i2c_eeprom, random_read_of_0x83_sends_a0_83_repeated_start_a1) {
    // 0x00 and 0xff keep the line at one level for the whole byte, while 0x81 shows a lost first
    // or last bit.
    for (int value : {0x5a, 0x00, 0xff, 0x81}) {
        bus b;
        b.eeprom.mem[0x83] = static_cast<uint8_t>(value);
        // A different neighbour reveals a read that is one word off.
        b.eeprom.mem[0x84] = 0x33;
        EXPECT_EQ(i2c_eeprom_read(&b.o, 0x83), value);
        char r[8];
        snprintf(r, sizeof r, "r:%02x", value);
        EXPECT_EQ(b.eeprom.log, (std::vector<std::string>{"S", "a0", "83", "S", "a1", r}));
    }
}

TEST(i2c_eeprom, missing_acknowledges_give_minus_one_without_a_stop) {
    struct {
        const char* name;
        bool present;
        int nack_byte;
        std::vector<std::string> log;
    } cases[] = {
        {"absent", false, -1, {"S", "a0"}},
        {"address not taken", true, 1, {"S", "a0", "83"}},
        {"read not taken", true, 2, {"S", "a0", "83", "S", "a1"}},
    };
    // Bytes are numbered across the repeated start: a0 is 0, 83 is 1 and a1 is 2. Each log ends
    // with the byte that was refused.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus b;
        b.eeprom.present = c.present;
        b.eeprom.nack_byte = c.nack_byte;
        EXPECT_EQ(i2c_eeprom_read(&b.o, 0x83), -1);
        EXPECT_EQ(b.eeprom.log, c.log);
    }
}

TEST(i2c_bus, start_stop_and_bytes_drive_the_lines_in_order) {
    bus b;
    i2c_start(&b.o);
    EXPECT_EQ(b.eeprom.log, std::vector<std::string>{"S"});
    EXPECT_FALSE(b.bits[I2C_BIT_SCL]) << "the clock is left low";
    EXPECT_EQ(i2c_write_byte(&b.o, 0xa0), 0);
    EXPECT_EQ(i2c_write_byte(&b.o, 0x10), 0);
    // Five operations for the start, then 1 + 8 * 3 + 3 = 28 for each byte with its acknowledge: 5
    // + 56 = 61.
    EXPECT_EQ(b.ops, 5 + 2 * (1 + 8 * 3 + 3)) << "no line operation beyond the sequences";
    i2c_start(&b.o);
    // The word address 0x10 written above survives the repeated start, so the read begins here.
    b.eeprom.mem[0x10] = 0xc3;
    EXPECT_EQ(i2c_write_byte(&b.o, 0xa1), 0);
    EXPECT_EQ(i2c_read_byte(&b.o), 0xc3);
    // The read left the output disabled and the line high; without this the stop's rising data
    // edge would not show on the bus.
    b.bits[I2C_BIT_OUTPUT] = true;         // a stop the host drives
    b.update();
    i2c_stop(&b.o);
    EXPECT_EQ(b.eeprom.log.back(), "P");
    EXPECT_TRUE(b.bits[I2C_BIT_SCL] && b.bits[I2C_BIT_SDA]);
    // Another device's address: no acknowledge.
    i2c_start(&b.o);
    EXPECT_EQ(i2c_write_byte(&b.o, 0x50), 1);
}

}  // namespace
