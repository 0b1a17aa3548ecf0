// A 24Cxx serial EEPROM on a two-wire bus for the hosted tests of the bit-banged I2C library
// and the ThunderLAN driver. The host reports its clock, its output enable and its data bit;
// the model keeps the open-drain data line (low when either side pulls it low), sees start
// and stop conditions, takes bytes on rising clock edges, acknowledges (or withholds the
// acknowledge) in the ninth clock, and shifts a byte out after a read address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nictest {

struct i2c_eeprom_model {
    uint8_t mem[256] = {};
    bool present = true;                   // false: no acknowledge, ever
    int nack_byte = -1;                    // the n-th byte of a transfer (0 first) not acknowledged
    std::vector<std::string> log;          // "S", "P", bytes as "a0", reads as "r:5a"

    // The host's lines after one of its writes.
    void lines(bool scl, bool output_enable, bool host_sda);
    bool sda() const;                      // the data line's level

private:
    enum class st { idle, devaddr, wordaddr, data, read };
    st state = st::idle;
    bool scl = true, oe = false, host = true;
    bool drive = false, drive_bit = true;  // the EEPROM pulling the line
    bool last_line = true;
    int bits = 0;
    uint8_t shift = 0;
    int byte_index = 0;
    bool ack_phase = false, acking = false;
    bool reading = false;
    uint8_t ptr = 0;
    void byte_done();
};

}  // namespace nictest
