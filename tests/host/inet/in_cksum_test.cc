// The Internet checksum: the published example, a header that checks to zero, odd lengths,
// the UDP pseudo-header, pieces at every alignment against the flat buffer, the two word
// summers against each other, and chains that run out of data.
#include "tests/host/support/hosted.h"

#include <array>
#include <random>

#include "core/lib/libkern.h"
#include "inet/in_cksum.h"
#include "net/mbuf.h"

namespace {
// The checksum as the bytes that go into the packet's field, computed the slow way: the
// stream as big-endian words, an odd last byte padded with zero.
std::array<uint8_t, 2> reference(const std::vector<uint8_t>& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    return {uint8_t(sum >> 8), uint8_t(sum)};
}
std::array<uint8_t, 2> field(uint16_t v) {
    std::array<uint8_t, 2> out;
    memcpy(out.data(), &v, 2);
    return out;
}

// A chain of pieces, each copied to its own address with a chosen alignment.
struct piece {
    const piece* next;
    const uint8_t* data;
    uint32_t len;
};
struct piece_chain {
    static const piece* next(const piece* p) { return p->next; }
    static const void* data(const piece* p) { return p->data; }
    static uint32_t length(const piece* p) { return p->len; }
};
struct chain {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<piece> pieces;
    // Splits b at the given lengths (the rest goes into the last piece); piece i starts
    // misalign[i] bytes past a 4-aligned address.
    chain(const std::vector<uint8_t>& b, std::vector<uint32_t> lens, const std::vector<int>& misalign) {
        size_t used = 0;
        for (uint32_t n : lens) used += n;
        if (used < b.size()) lens.push_back(uint32_t(b.size() - used));
        storage.resize(lens.size());
        size_t at = 0;
        for (size_t i = 0; i < lens.size(); ++i) {
            storage[i].resize(lens[i] + 8);
            uint8_t* base = storage[i].data();
            uint8_t* d = base + (4 - reinterpret_cast<uintptr_t>(base) % 4) % 4 + misalign[i % misalign.size()];
            memcpy(d, b.data() + at, lens[i]);
            pieces.push_back({nullptr, d, lens[i]});
            at += lens[i];
        }
        for (size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i].next = &pieces[i + 1];
    }
    uint16_t sum(uint32_t off, uint32_t len, in_cksum_acc acc = {}) const {
        return in_cksum_walk<piece_chain>(acc, pieces.empty() ? nullptr : &pieces[0], off, len);
    }
};

// A 20-byte IPv4 header carrying its correct checksum.
const std::vector<uint8_t> ip_header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

TEST(in_cksum, published_example_and_a_correct_header) {
    const std::vector<uint8_t> example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(field(in_cksum_buf(example.data(), 8)), (std::array<uint8_t, 2>{0x22, 0x0d}));
    EXPECT_EQ(in_cksum_buf(ip_header.data(), 20), 0);
    EXPECT_EQ(chain(ip_header, {3, 1, 16}, {1, 0, 3}).sum(0, 20), 0);
    EXPECT_EQ(in_cksum_buf(ip_header.data(), 0), 0xffff) << "nothing summed";
}

TEST(in_cksum, odd_length_pads_the_last_byte_low) {
    const std::vector<uint8_t> odd = {0x12, 0x34, 0x56};
    EXPECT_EQ(field(in_cksum_buf(odd.data(), 3)), reference(odd));
    EXPECT_EQ(field(in_cksum_buf(odd.data(), 3)), (std::array<uint8_t, 2>{0x97, 0xcb})) << "~(0x1234 + 0x5600)";
}

TEST(in_cksum, udp_pseudo_header) {
    // 192.168.0.1:1024 -> 192.168.0.199:53, 5 bytes of data: an odd-length datagram.
    std::vector<uint8_t> udp = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0d, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> pseudo = {0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 0x00, 17, 0x00, 0x0d};
    std::vector<uint8_t> whole = pseudo;
    whole.insert(whole.end(), udp.begin(), udp.end());
    uint32_t src, dst;
    memcpy(&src, pseudo.data(), 4);
    memcpy(&dst, pseudo.data() + 4, 4);

    for (auto misalign : {std::vector<int>{0}, {1}, {3, 2, 1}}) {
        in_cksum_acc acc{};
        in_cksum_add_pseudo(&acc, src, dst, 17, uint32_t(udp.size()));
        uint16_t c = chain(udp, {7, 2}, misalign).sum(0, uint32_t(udp.size()), acc);
        EXPECT_EQ(field(c), reference(whole)) << misalign[0];
        // The pseudo-header may come in after data at an odd offset just as well.
        in_cksum_acc late{};
        in_cksum_add(&late, udp.data(), 5);
        in_cksum_add_pseudo(&late, src, dst, 17, uint32_t(udp.size()));
        in_cksum_add(&late, udp.data() + 5, uint32_t(udp.size() - 5));
        EXPECT_EQ(field(in_cksum_fold(&late)), reference(whole));
    }
    // Stored in the datagram, the checksum makes the whole sum 0.
    auto c = reference(whole);
    udp[6] = c[0];
    udp[7] = c[1];
    in_cksum_acc acc{};
    in_cksum_add_pseudo(&acc, src, dst, 17, uint32_t(udp.size()));
    EXPECT_EQ(chain(udp, {1}, {1}).sum(0, uint32_t(udp.size()), acc), 0);
}

TEST(in_cksum, random_pieces_at_any_alignment_sum_as_the_flat_buffer) {
    std::mt19937 rng(1071);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> b(rng() % 3000);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (round % 7 == 0)
            for (auto& x : b) x = 0xff;            // carries in every word
        std::vector<uint32_t> lens;
        for (size_t left = b.size(); left > 0;) {
            uint32_t n = rng() % 4 == 0 ? rng() % 4 : rng() % 700;
            n = std::min<uint32_t>(n, uint32_t(left));
            lens.push_back(n);
            left -= n;
        }
        std::vector<int> misalign;
        for (size_t i = 0; i <= lens.size(); ++i) misalign.push_back(int(rng() % 4));
        uint32_t off = b.empty() ? 0 : rng() % (b.size() / 4 + 1);
        std::vector<uint8_t> tail(b.begin() + off, b.end());

        chain c(b, lens, misalign);
        auto want = reference(tail);
        ASSERT_EQ(field(c.sum(off, uint32_t(tail.size()))), want) << "round " << round;
        // The flat buffer at an odd and at an even address.
        std::vector<uint8_t> flat(tail.size() + 8);
        for (int shift : {0, 1, 2, 3}) {
            memcpy(flat.data() + shift, tail.data(), tail.size());
            ASSERT_EQ(field(in_cksum_buf(flat.data() + shift, uint32_t(tail.size()))), want) << shift;
        }
    }
}

TEST(in_cksum, word_summers_agree) {
    std::mt19937 rng(5);
    for (uint32_t n : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 95u, 375u, 1000u}) {
        std::vector<uint32_t> w(n);
        for (auto& x : w) x = rng();
        if (n == 64)
            for (auto& x : w) x = 0xffffffff;
        for (uint32_t start : {0u, 0xffffffffu, 0x12345678u}) {
            in_cksum_acc a{in_cksum_words(start, w.data(), n), 0, 0};
            in_cksum_acc b{in_cksum_words_portable(start, w.data(), n), 0, 0};
            EXPECT_EQ(in_cksum_fold(&a), in_cksum_fold(&b)) << n << " words from " << start;
        }
    }
}

TEST(in_cksum, a_chain_that_runs_out_never_checks_good) {
    chain c(ip_header, {8, 12}, {0, 1});
    struct { const char* name; uint32_t off, len; } cases[] = {
        {"four bytes past the end", 0, 24},
        {"offset past the end", 24, 2},
        {"offset inside, length past", 10, 20},
    };
    for (auto& k : cases) {
        hosted::console_clear();
        EXPECT_EQ(c.sum(k.off, k.len), in_cksum_short_chain) << k.name;
        EXPECT_EQ(hosted::console_text(), "cksum: out of data\n") << k.name;
    }
    EXPECT_EQ(c.sum(0, 20), 0) << "the whole header still checks";
}
}  // namespace

namespace {
// The pieces of a chain as an mbuf chain (no pools): each mbuf's data is its piece's.
struct mbuf_chain_fixture {
    chain pieces;
    std::vector<mbuf> ms;
    mbuf_chain_fixture(const std::vector<uint8_t>& b, std::vector<uint32_t> lens, const std::vector<int>& misalign)
        : pieces(b, std::move(lens), misalign), ms(pieces.pieces.size()) {
        for (size_t i = 0; i < ms.size(); ++i) {
            memset(&ms[i], 0, sizeof ms[i]);
            ms[i].m_data = const_cast<char*>(reinterpret_cast<const char*>(pieces.pieces[i].data));
            ms[i].m_len = int32_t(pieces.pieces[i].len);
            ms[i].m_next = i + 1 < ms.size() ? &ms[i + 1] : nullptr;
        }
    }
    const mbuf* head() const { return &ms[0]; }
};

TEST(in_cksum, mbuf_chains_with_odd_starts_and_lengths_sum_as_the_flat_bytes) {
    std::mt19937 rng(793);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> b(1 + rng() % 600);
        for (auto& x : b) x = uint8_t(rng());
        std::vector<uint32_t> lens;
        std::vector<int> mis;
        for (size_t left = b.size(); left > 0;) {
            uint32_t n = 1 + rng() % 200;
            if (n > left) n = uint32_t(left);
            lens.push_back(n);
            mis.push_back(int(rng() % 4));
            left -= n;
        }
        mbuf_chain_fixture c(b, lens, mis);
        EXPECT_EQ(field(in_cksum(c.head(), uint32_t(b.size()))), reference(b)) << round;
        uint32_t part = uint32_t(rng() % b.size());
        EXPECT_EQ(field(in_cksum(c.head(), part)), reference({b.begin(), b.begin() + part})) << round;
    }
    mbuf_chain_fixture header(ip_header, {3, 1}, {1, 3});
    EXPECT_EQ(in_cksum(header.head(), 20), 0) << "a correct header";
    hosted::console_clear();
    EXPECT_NE(in_cksum(header.head(), 21), 0) << "a short chain never checks good";
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("cksum: out of data\n"));
}

TEST(in_cksum, in4_cksum_adds_the_pseudo_header_from_the_ip_header) {
    std::vector<uint8_t> udp = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0d, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> packet = ip_header;
    packet.insert(packet.end(), udp.begin(), udp.end());
    std::vector<uint8_t> whole = {0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 0x00, 17, 0x00, 0x0d};
    whole.insert(whole.end(), udp.begin(), udp.end());
    for (auto lens : {std::vector<uint32_t>{20}, {21, 3}, {20, 1, 5}, {33}}) {   // the header whole first
        mbuf_chain_fixture c(packet, lens, {0, 1, 3});
        EXPECT_EQ(field(in4_cksum(c.head(), 17, 20, uint32_t(udp.size()))), reference(whole)) << lens[0];
        EXPECT_EQ(field(in4_cksum(c.head(), 0, 20, uint32_t(udp.size()))), reference(udp)) << "data only";
    }
}
}  // namespace
