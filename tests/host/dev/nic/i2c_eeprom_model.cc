// The 24Cxx model of i2c_eeprom_model.h.
#include "tests/host/dev/nic/i2c_eeprom_model.h"

#include <cstdio>

namespace nictest {

// Plays the EEPROM's end of the bus from the host's line changes alone. lines() compares each new
// state with the previous one, looks for start and stop first and for clock edges after, and calls
// byte_done() on the falling edge that follows the eighth bit. byte_done() settles the acknowledge
// and the next state. sda() combines both sides, an undriven side counting as high.
bool i2c_eeprom_model::sda() const {
    bool h = oe ? host : true;
    bool e = drive ? drive_bit : true;
    return h && e;
}

void i2c_eeprom_model::byte_done() {
    char b[8];
    snprintf(b, sizeof b, "%02x", shift);
    log.push_back(b);
    acking = present && byte_index != nack_byte;
    switch (state) {
    case st::devaddr:
        if ((shift & 0xfe) != 0xa0) {
            acking = false;
            state = st::idle;
        } else if (shift & 1) {
            state = st::read;
        } else {
            state = st::wordaddr;
        }
        break;
    case st::wordaddr:
        if (acking) ptr = shift;
        // Further bytes are logged and acknowledged in this state but never stored in mem.
        state = st::data;
        break;
    default: break;
    }
    if (!acking && state != st::idle) state = st::idle;
    ++byte_index;
}

void i2c_eeprom_model::lines(bool new_scl, bool new_oe, bool new_host) {
    bool rising = !scl && new_scl, falling = scl && !new_scl;
    scl = new_scl;
    oe = new_oe;
    host = new_host;
    bool line = sda();
    // Start and stop: data moving while the clock stays high.
    if (scl && !rising && line != last_line) {
        if (!line) {
            log.push_back("S");
            state = st::devaddr;
            bits = 0;
            shift = 0;
            drive = false;
            ack_phase = false;
            reading = false;
        } else {
            log.push_back("P");
            state = st::idle;
            drive = false;
            // Reset by a stop and not by a start, so nack_byte counts on through a repeated start.
            byte_index = 0;
        }
        last_line = line;
        return;
    }
    // The ninth clock is left out, so an acknowledge is never counted as a data bit.
    if (rising && state != st::idle && !ack_phase) {
        if (reading) {
            ++bits;
        } else {
            shift = static_cast<uint8_t>(shift << 1 | (line ? 1 : 0));
            ++bits;
        }
    }
    if (falling) {
        if (ack_phase) {
            // The ninth clock is over.
            ack_phase = false;
            drive = false;
            if (state == st::read) {
                reading = true;
                shift = mem[ptr];
                bits = 0;
                drive = true;
                drive_bit = (shift & 0x80) != 0;
            }
        } else if (reading && state == st::read) {
            if (bits == 8) {
                char b[8];
                snprintf(b, sizeof b, "r:%02x", mem[ptr]);
                log.push_back(b);
                ++ptr;
                reading = false;
                drive = false;
                state = st::idle;          // no acknowledge from the host: done
            } else {
                drive = true;
                // shift keeps the whole byte and bits picks the position: 0x5a after one clock
                // gives 0xb4, so a high bit.
                drive_bit = ((shift << bits) & 0x80) != 0;
            }
        } else if (state != st::idle && bits == 8) {
            byte_done();
            bits = 0;
            shift = 0;
            ack_phase = true;
            drive = acking;
            drive_bit = false;
        }
    }
    last_line = sda();
}

}  // namespace nictest
