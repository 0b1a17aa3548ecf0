// The padding check every Ethernet driver's tests run over its chip model: a full-size frame
// first, so that whatever buffer the driver or the board reuses holds its bytes, then a
// 42-byte frame (an ARP request's size). On the model's wire the short one is at least 60
// bytes long: its own 42, then zeros, never the bytes of the frame before it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace nettest {

// `send` hands the driver a frame of these bytes; `wire` makes the model send what was
// started and returns the last frame its wire carried. `fulls` full frames go first: as
// many as the driver has transmit buffers it takes in turn, so that the short one lands in
// one a full frame used.
inline void expect_short_frame_zero_padded(const std::function<void(const std::vector<uint8_t>&)>& send,
                                           const std::function<std::vector<uint8_t>()>& wire, int fulls = 1) {
    auto frame = [](size_t len, uint8_t seed) {
        std::vector<uint8_t> f(len);
        for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 7) | 0x01;   // no zero byte
        return f;
    };
    const std::vector<uint8_t> full = frame(1500, 0x40), shortf = frame(42, 0x11);
    std::vector<uint8_t> w;
    for (int i = 0; i < fulls; ++i) {
        send(full);
        w = wire();
        ASSERT_GE(w.size(), full.size());
        ASSERT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 1500), full) << "the full frame " << i;
    }
    send(shortf);
    w = wire();
    ASSERT_GE(w.size(), 60u) << "a short frame goes out as 60 bytes";
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 42), shortf);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 42, w.begin() + 60), std::vector<uint8_t>(18, 0))
        << "the padding is zeros, not the earlier frame's bytes";
}

}  // namespace nettest
