// WEP of IEEE 802.11: RC4 keyed by a 3-byte IV and the shared key, with a CRC-32 integrity
// value over the plaintext (see net/if_ieee80211.h for the rules).
//
// A frame is processed into a new chain, piecewise across the mbufs of both chains: the
// 24-byte header is copied, then (encrypting) the IV word, the encrypted payload and the
// encrypted ICV, or (decrypting) the decrypted payload with the IV word and the ICV taken
// off. A slot whose key is empty never encrypts nor decrypts: RC4 keyed by the IV alone
// would send the payload in a form anyone can read.
#include "net/if_ieee80211.h"

#include "core/lib/arc4.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace {
constexpr uint32_t crc32_entry(uint32_t c) {
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    return c;
}
struct crc_table {
    uint32_t t[256];
    constexpr crc_table() : t() {
        for (uint32_t i = 0; i < 256; ++i) t[i] = crc32_entry(i);
    }
};
constexpr crc_table ieee80211_crc_table;
static_assert(ieee80211_crc_table.t[1] == 0x77073096u && ieee80211_crc_table.t[255] == 0x2d02ef8du);

constexpr int IV_WORD = IEEE80211_WEP_IVLEN + IEEE80211_WEP_KIDLEN;

// A writer appending bytes to a chain whose first mbuf holds the packet header.
struct chain_writer {
    mbuf* head;
    mbuf* cur;
    // Room for at least one more byte; false without memory.
    bool room() {
        if (M_TRAILINGSPACE(cur) > 0) return true;
        mbuf* n = m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr) return false;
        MCLGET(n, M_DONTWAIT);             // a plain mbuf when no cluster is left
        cur->m_next = n;
        cur = n;
        return true;
    }
    // Where the next bytes go and how many fit there.
    uint8_t* tail(int* space) {
        *space = M_TRAILINGSPACE(cur);
        return mtod<uint8_t>(cur) + cur->m_len;
    }
    void grew(int n) {
        cur->m_len += n;
        head->m_pkthdr.len += n;
    }
    bool put(const uint8_t* p, int n) {
        while (n > 0) {
            if (!room()) return false;
            int space;
            uint8_t* to = tail(&space);
            const int k = n < space ? n : space;
            memcpy(to, p, static_cast<size_t>(k));
            grew(k);
            p += k;
            n -= k;
        }
        return true;
    }
};
}  // namespace

uint32_t ieee80211_crc_update(uint32_t crc, const uint8_t* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) crc = ieee80211_crc_table.t[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

mbuf* ieee80211_wep_crypt(ifnet* ifp, mbuf* m0, bool txflag) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    const int total = m0->m_pkthdr.len;
    const int overhead = txflag ? 0 : IV_WORD + IEEE80211_WEP_CRCLEN;
    if (total < IEEE80211_HDR_LEN + overhead) {
        m_freem(m0);
        return nullptr;
    }
    if (ic->ic_wep_ctx == nullptr) {
        ic->ic_wep_ctx = malloc(static_cast<uint32_t>(arc4_ctxlen()), M_DEVBUF, M_NOWAIT | M_CANFAIL);
        if (ic->ic_wep_ctx == nullptr) {
            m_freem(m0);
            return nullptr;
        }
    }
    auto* ctx = static_cast<arc4_context*>(ic->ic_wep_ctx);
    ieee80211_frame wh;
    m_copydata(m0, 0, IEEE80211_HDR_LEN, &wh);
    uint8_t iv[IV_WORD];
    if (txflag) {
        const uint32_t r = random();
        iv[0] = static_cast<uint8_t>(r);
        iv[1] = static_cast<uint8_t>(r >> 8);
        iv[2] = static_cast<uint8_t>(r >> 16);
        iv[3] = static_cast<uint8_t>((ic->ic_wep_txkey & 0x3) << 6);
    } else {
        m_copydata(m0, IEEE80211_HDR_LEN, IV_WORD, iv);
    }
    const ieee80211_wepkey& key = ic->ic_nw_keys[iv[3] >> 6];
    if (key.wk_len <= 0 || key.wk_len > IEEE80211_KEYBUF_SIZE) {
        m_freem(m0);
        return nullptr;
    }
    uint8_t seed[IEEE80211_WEP_IVLEN + IEEE80211_KEYBUF_SIZE];
    memcpy(seed, iv, IEEE80211_WEP_IVLEN);
    memcpy(seed + IEEE80211_WEP_IVLEN, key.wk_key, static_cast<size_t>(key.wk_len));
    arc4_setkey(ctx, seed, static_cast<unsigned>(IEEE80211_WEP_IVLEN + key.wk_len));

    mbuf* n0 = m_gethdr(M_DONTWAIT, MT_DATA);
    if (n0 == nullptr) {
        m_freem(m0);
        return nullptr;
    }
    M_COPY_PKTHDR(n0, m0);
    n0->m_pkthdr.len = 0;
    if (total + IV_WORD + IEEE80211_WEP_CRCLEN > MHLEN) {
        MCLGET(n0, M_DONTWAIT);            // fewer pieces; plain mbufs do as well
    }
    chain_writer out{n0, n0};
    if (txflag) wh.i_fc[1] |= IEEE80211_FC1_WEP;
    else wh.i_fc[1] &= static_cast<uint8_t>(~IEEE80211_FC1_WEP);
    bool ok = out.put(reinterpret_cast<const uint8_t*>(&wh), IEEE80211_HDR_LEN);
    if (ok && txflag) ok = out.put(iv, IV_WORD);

    // The payload, piece by piece: from each source mbuf into the room of the new chain.
    const int start = IEEE80211_HDR_LEN + (txflag ? 0 : IV_WORD);
    int left = total - start - (txflag ? 0 : IEEE80211_WEP_CRCLEN);
    uint32_t crc = 0xffffffffu;
    const mbuf* m = m0;
    int off = start;
    while (ok && left > 0) {
        while (off >= m->m_len) {
            off -= m->m_len;
            m = m->m_next;
        }
        if (!out.room()) {
            ok = false;
            break;
        }
        int space;
        uint8_t* to = out.tail(&space);
        int k = m->m_len - off;
        if (k > space) k = space;
        if (k > left) k = left;
        const uint8_t* from = mtod<uint8_t>(m) + off;
        if (txflag) {
            crc = ieee80211_crc_update(crc, from, static_cast<size_t>(k));
            arc4_encrypt(ctx, to, from, static_cast<unsigned>(k));
        } else {
            arc4_decrypt(ctx, to, from, static_cast<unsigned>(k));
            crc = ieee80211_crc_update(crc, to, static_cast<size_t>(k));
        }
        out.grew(k);
        off += k;
        left -= k;
    }
    if (ok) {
        const uint32_t want = ~crc;
        uint8_t icv[IEEE80211_WEP_CRCLEN] = {
            static_cast<uint8_t>(want), static_cast<uint8_t>(want >> 8),
            static_cast<uint8_t>(want >> 16), static_cast<uint8_t>(want >> 24),
        };
        if (txflag) {
            arc4_encrypt(ctx, icv, icv, sizeof icv);
            ok = out.put(icv, sizeof icv);
        } else {
            uint8_t got[IEEE80211_WEP_CRCLEN];
            m_copydata(m0, total - IEEE80211_WEP_CRCLEN, IEEE80211_WEP_CRCLEN, got);
            arc4_decrypt(ctx, got, got, sizeof got);
            ok = memcmp(got, icv, sizeof icv) == 0;
        }
    }
    m_freem(m0);
    if (!ok) {
        m_freem(n0);
        return nullptr;
    }
    return n0;
}
