// SHA-1, MD5 and MD4 against their published test vectors, piecewise updates, and RC4.
#include "tests/host/support/hosted.h"

#include "core/lib/arc4.h"
#include "core/lib/md4.h"
#include "core/lib/md5.h"
#include "core/lib/sha1.h"

namespace {
// Two lower-case digits per byte, the form in which the expected digests are written.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// One digest algorithm behind a common shape; `pieces` splits the input at those lengths.
struct algo {
    const char* name;
    size_t digest_len;
    // A plain function pointer is enough, as each run builds its own context and keeps nothing
    // between calls.
    std::string (*run)(const std::string& in, const std::vector<size_t>& pieces);
};

template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(uint8_t*, Ctx*), size_t Len>
std::string run_digest(const std::string& in, const std::vector<size_t>& pieces) {
    Ctx ctx;
    Init(&ctx);
    size_t at = 0;
    for (size_t p : pieces) {
        // Cuts a piece to what is left of the input, so `at` cannot run past the end whatever
        // lengths are given.
        p = std::min(p, in.size() - at);
        Update(&ctx, in.data() + at, p);
        at += p;
    }
    // Hands over whatever the pieces did not cover: all of the input when the list is empty, and
    // possibly no bytes at all.
    Update(&ctx, in.data() + at, in.size() - at);
    // Sized for the longest digest, SHA-1's 20 bytes; Len picks how many are turned into text.
    uint8_t d[20];
    Final(d, &ctx);
    return hex(d, Len);
}

const algo sha1 = {"sha1", 20, run_digest<sha1_context, SHA1Init, SHA1Update, SHA1Final, 20>};
const algo md5 = {"md5", 16, run_digest<md5_context, MD5Init, MD5Update, MD5Final, 16>};
const algo md4 = {"md4", 16, run_digest<md4_context, MD4Init, MD4Update, MD4Final, 16>};

const std::string digits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST(digests, published_test_vectors) {
    // The lengths matter as much as the texts. These digests work on 64-byte blocks and end with
    // padding and an 8-byte length. The 56-byte input leaves no room for both, so a second block
    // is needed; the 80-byte one spills over by itself.
    struct {
        const algo* a;
        std::string in;
        const char* want;
    } cases[] = {
        {&sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {&md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {&md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {&md5, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
        {&md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {&md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {&md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {&md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {&md4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {&md4, digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (auto& c : cases) EXPECT_EQ(c.a->run(c.in, {}), c.want) << c.a->name << " of " << c.in.size() << " bytes";
}

TEST(digests, piecewise_updates_equal_one_update) {
    std::string in;
    // 31 is odd, so the low byte does not repeat within 256 steps, and swapped or dropped pieces
    // would change the digest.
    for (int i = 0; i < 300; ++i) in.push_back(static_cast<char>(i * 31 + 7));
    // The cuts fall around the 64-byte block: one byte short of it, exactly on it, across it, and
    // at 55 and 56, where the padding changes. Zero lengths must change nothing. The rest of the
    // 300 bytes goes in with the last update.
    const std::vector<size_t> splits[] = {
        {1, 1, 1}, {55, 1, 8}, {63, 1}, {64, 64}, {0, 0, 7}, {100, 3, 150}, {56}, {120, 8},
    };
    for (const algo* a : {&sha1, &md5, &md4}) {
        std::string whole = a->run(in, {});
        for (auto& s : splits) EXPECT_EQ(a->run(in, s), whole) << a->name;
        // Every byte on its own.
        EXPECT_EQ(a->run(in, std::vector<size_t>(in.size(), 1)), whole) << a->name;
    }
}

// Clearing the MD5 and MD4 contexts in the final step keeps traces of the message from staying in
// memory.
TEST(digests, final_clears_md_contexts_and_sha1_may_skip_the_digest) {
    md5_context m;
    MD5Init(&m);
    MD5Update(&m, "abc", 3);
    uint8_t d[16];
    MD5Final(d, &m);
    md4_context m4;
    MD4Init(&m4);
    MD4Final(d, &m4);
    // Serves for both comparisons, so md4_context must not be larger than md5_context.
    const uint8_t zero[sizeof(md5_context)] = {};
    EXPECT_EQ(memcmp(&m, zero, sizeof m), 0);
    EXPECT_EQ(memcmp(&m4, zero, sizeof m4), 0);
    sha1_context s;
    SHA1Init(&s);
    SHA1Final(nullptr, &s);                // must not write through null
}

TEST(digests, encode_and_decode_are_little_endian) {
    // The lowest byte goes first, so 0x04030201 is stored as 01 02 03 04. The length is in bytes,
    // 8 for two words. MD5's encoder is paired with MD4's decoder, so both must agree on the
    // order.
    const uint32_t w[2] = {0x04030201, 0xddccbbaa};
    uint8_t b[8];
    md5_encode(b, w, 8);
    EXPECT_EQ(hex(b, 8), "01020304aabbccdd");
    uint32_t back[2];
    md4_decode(back, b, 8);
    EXPECT_EQ(back[0], w[0]);
    EXPECT_EQ(back[1], w[1]);
}

TEST(arc4, known_streams_pieces_and_round_trip) {
    struct {
        const char* key;
        const char* plain;
        const char* want;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    EXPECT_EQ(arc4_ctxlen(), 1032);
    for (auto& c : cases) {
        // The first call below takes two bytes, so each text must have at least that many or n - 2
        // would wrap round.
        size_t n = strlen(c.plain);
        arc4_context ctx;
        arc4_setkey(&ctx, reinterpret_cast<const uint8_t*>(c.key), strlen(c.key));
        std::vector<uint8_t> out(n);
        // Two calls continue one stream.
        arc4_encrypt(&ctx, out.data(), reinterpret_cast<const uint8_t*>(c.plain), 2);
        arc4_encrypt(&ctx, out.data() + 2, reinterpret_cast<const uint8_t*>(c.plain) + 2, n - 2);
        EXPECT_EQ(hex(out.data(), n), c.want) << c.key;

        // Encryption has moved the stream on. Decryption has to start from its beginning, so the
        // key is set again.
        arc4_setkey(&ctx, reinterpret_cast<const uint8_t*>(c.key), strlen(c.key));
        std::vector<uint8_t> back(n);
        arc4_decrypt(&ctx, back.data(), out.data(), n);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
    }
}

TEST(arc4, empty_key_is_refused) {
    arc4_context ctx;
    // A recognisable fill shows whether a key length of 0 leaves the context alone. As memset
    // covers the padding too, the two objects can be compared byte by byte.
    memset(&ctx, 0x11, sizeof ctx);
    arc4_setkey(&ctx, reinterpret_cast<const uint8_t*>(""), 0);
    arc4_context untouched;
    memset(&untouched, 0x11, sizeof untouched);
    EXPECT_EQ(memcmp(&ctx, &untouched, sizeof ctx), 0);
}
}  // namespace
