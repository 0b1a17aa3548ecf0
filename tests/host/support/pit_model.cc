// The fast 8254 of pit_model.h.
#include "tests/host/support/pit_model.h"

#include "tests/host/support/hosted.h"

#include "arch/i386/clock.h"

namespace hosted {

void pit_fast_attach(uint64_t* steps) {
    // Static, so attaching again goes on from the current count.
    static uint32_t count = 11932;
    static uint16_t latched;
    static int byte;
    timer_divisor = 11932;
    ports_attach(0x40, 0x43, {[](uint16_t port, int) -> uint32_t {
                                  if (port != 0x40) return 0xff;
                                  // Successive reads give the low byte, then the high byte, of the
                                  // latched value.
                                  uint32_t v = byte == 0 ? (latched & 0xff) : (latched >> 8);
                                  byte ^= 1;
                                  return v;
                              },
                              [steps](uint16_t port, uint32_t v, int) {
                                  // Time moves only when 0 is written to port 0x43, the latch
                                  // command for counter 0.
                                  if (port != 0x43 || v != 0) return;
                                  constexpr uint32_t rate = 1200;
                                  // Counts down and wraps within 1 to 11932: 11932 becomes 10732,
                                  // and 1132 becomes 1132 + 11932 - 1200 = 11864.
                                  count = count > rate ? count - rate : count + 11932 - rate;
                                  if (steps != nullptr) *steps += rate;
                                  latched = static_cast<uint16_t>(count);
                                  byte = 0;
                              }});
}

}  // namespace hosted
