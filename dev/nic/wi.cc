// The wi card access layer: commands, the two buffer access paths with the verified write,
// records and their translation between firmware families, card memory, reset, and the
// identification of card and firmware. See wivar.h.
#include "dev/nic/wivar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "include/sys/errno.h"
#include "net/if_var.h"

// Drives the card by polling its registers: wi_cmd issues a command and waits for its result, and
// wi_seek aims a data path at a record or buffer before words are streamed through it. Records are
// staged on data path 1 and tied to an access command, while buffer writes use data path 0.
// wi_read_record and wi_write_record convert between the Lucent form that callers use and the form
// of the other firmware, keyed on sc_firmware_type. wi_get_id sets that field from this table, so
// it has to run before a translated record is used.
constinit const wi_card_ident wi_card_idents[] = {
    {0x0001, "Lucent Technologies, WaveLAN/IEEE", WI_LUCENT},
    {0x0002, "Sony WaveLAN/IEEE", WI_LUCENT},
    {0x0005, "Lucent Embedded WaveLAN/IEEE", WI_LUCENT},
    {0x8000, "RF:PRISM2 MAC:HFA3841", WI_INTERSIL},
    {0x8001, "RF:PRISM2 MAC:HFA3841 CARD:HWB3763 rev.B", WI_INTERSIL},
    {0x8002, "RF:PRISM2 MAC:HFA3841 CARD:HWB3163 rev.A", WI_INTERSIL},
    {0x8003, "RF:PRISM2 MAC:HFA3841 CARD:HWB3163 rev.B", WI_INTERSIL},
    {0x8004, "RF:PRISM2 MAC:HFA3842 CARD:HFA3842 EVAL", WI_INTERSIL},
    {0x8007, "RF:PRISM1 MAC:HFA3841 CARD:HWB1153", WI_INTERSIL},
    {0x8008, "RF:PRISM2 MAC:HFA3841 CARD:HWB3163-SST-flash", WI_INTERSIL},
    {0x8009, "RF:PRISM2 MAC:HFA3841 CARD:HWB3163-SST-flash", WI_INTERSIL},
    {0x800a, "RF:PRISM2 MAC:HFA3842 CARD:HFA3842 EVAL", WI_INTERSIL},
    {0x800b, "RF:PRISM2.5 MAC:ISL3873B(PCMCIA)", WI_INTERSIL},
    {0x800c, "RF:PRISM2.5 MAC:ISL3873B(PCMCIA)", WI_INTERSIL},
    {0x800d, "RF:PRISM2.5 MAC:ISL3873B(PCMCIA)", WI_INTERSIL},
    {0x8012, "RF:PRISM2.5 MAC:ISL3874A(Mini-PCI)", WI_INTERSIL},
    {0x8013, "RF:PRISM2.5 MAC:ISL3874A(Mini-PCI)", WI_INTERSIL},
    {0x8014, "RF:PRISM2.5 MAC:ISL3874A(Mini-PCI)", WI_INTERSIL},
    {0x8016, "RF:PRISM2.5 MAC:ISL3874A(PCI-bridge)", WI_INTERSIL},
    {0x8017, "RF:PRISM2.5 MAC:ISL3874A(PCI-bridge)", WI_INTERSIL},
    {0x8018, "RF:PRISM2.5 MAC:ISL3874A(PCI-bridge)", WI_INTERSIL},
    {0x801a, "RF:PRISM3 MAC:ISL3871(PCMCIA)", WI_INTERSIL},
    {0x801b, "RF:PRISM3 MAC:ISL3871(PCMCIA)", WI_INTERSIL},
    {0x8021, "RF:PRISM3 MAC:ISL3871(Mini-PCI)", WI_INTERSIL},
    {0x8022, "RF:PRISM3 MAC:ISL3871(Mini-PCI)", WI_INTERSIL},
};
constinit const int wi_card_idents_count = sizeof wi_card_idents / sizeof wi_card_idents[0];
// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof wi_card_idents / sizeof wi_card_idents[0] == 25);

namespace {

uint16_t rd(const wi_softc* sc, uint32_t r) { return wi_read_reg(sc, r); }
void wr(const wi_softc* sc, uint32_t r, uint16_t v) { wi_write_reg(sc, r, v); }
const char* name_of(const wi_softc* sc) { return sc->sc_dev.dev_name; }
// Intersil and Symbol firmware both count as prism here; the few differences between them are
// tested separately by firmware type.
bool prism(const wi_softc* sc) { return sc->sc_firmware_type != WI_LUCENT; }

// The raw record transfer, no translation.
int read_card_record(wi_softc* sc, wi_ltv_gen* ltv) {
    // The access command makes the card load the record, and only then can the seek and the reads
    // below fetch it.
    if (wi_cmd(sc, WI_CMD_ACCESS, ltv->wi_type) != 0 || wi_seek(sc, ltv->wi_type, 0, WI_DATA1) != 0) return EIO;
    const int len = rd(sc, WI_DATA1);
    // On entry wi_len is the caller's capacity in words, the type word included. A longer record
    // is refused before anything is stored, so on this and the other error returns the caller's
    // values stay as they were.
    if (len > ltv->wi_len) return ENOSPC;
    if (len == 0) return EIO;              // not even the type word
    if (rd(sc, WI_DATA1) != ltv->wi_type) return EIO;
    ltv->wi_len = static_cast<uint16_t>(len);
    // The length counts the type word, already consumed above: a length of 5 leaves four value
    // words.
    for (int i = 0; i < len - 1; ++i) ltv->wi_val[i] = rd(sc, WI_DATA1);
    return 0;
}

// Works in the opposite order to the read: length, type and values are first staged through data
// path 1, then the access-write command hands them to the card. wi_len includes the type word, so
// 2 means one value.
int write_card_record(wi_softc* sc, const wi_ltv_gen* ltv) {
    if (wi_seek(sc, ltv->wi_type, 0, WI_DATA1) != 0) return EIO;
    wr(sc, WI_DATA1, ltv->wi_len);
    wr(sc, WI_DATA1, ltv->wi_type);
    for (int i = 0; i < ltv->wi_len - 1; ++i) wr(sc, WI_DATA1, ltv->wi_val[i]);
    return wi_cmd(sc, WI_CMD_ACCESS_WRITE, ltv->wi_type) != 0 ? EIO : 0;
}

// Maps a rate code of the prism firmware to the Lucent code, for example 15 to 3 and 8 to 11. An
// unlisted code is moved up by 0x100, so 5 becomes 0x105 and can't be mistaken for a listed one.
uint16_t rate_from_prism(uint16_t v) {
    switch (v) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 6;
    case 4: return 5;
    case 7: return 7;
    case 8: return 11;
    case 15: return 3;
    default: return static_cast<uint16_t>(v + 0x100);
    }
}

// Exact inverse of the seven pairs in rate_from_prism; the two tables have to change together. Any
// other value gives -1, including the 0x100-shifted codes, so an unknown rate read from the card
// can't be written back.
int rate_to_prism(uint16_t v) {
    switch (v) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 15;
    case 5: return 4;
    case 6: return 3;
    case 7: return 7;
    case 11: return 8;
    default: return -1;
    }
}

// Packs an identity record into one decimal number, two digits each for the last two parts. Values
// 1, 1 and 2 in val[2], val[3] and val[1] give 10102, which wi_get_id prints as 1.1.2.
uint32_t identity_version(const uint16_t* val) { return val[2] * 10000u + val[3] * 100u + val[1]; }

}  // namespace

// Returns 0, EIO when the card stays busy or reports a failure, or ETIMEDOUT when completion is
// not seen. Both waits are bounded by WI_TIMEOUT polls, and the index equals WI_TIMEOUT only if
// its loop ran out.
int wi_cmd(wi_softc* sc, uint16_t cmd, uint16_t val) {
    int i = 0;
    for (; i < WI_TIMEOUT; ++i)
        if (!(rd(sc, WI_COMMAND) & WI_CMD_BUSY)) break;
    if (i == WI_TIMEOUT) {
        printf("%s: wi_cmd: BUSY did not clear, cmd=0x%x\n", name_of(sc), cmd);
        return EIO;
    }
    wr(sc, WI_PARAM0, val);
    wr(sc, WI_PARAM1, 0);
    wr(sc, WI_PARAM2, 0);
    // Writing the command register starts the command, so the parameters have to be in place by
    // now.
    wr(sc, WI_COMMAND, cmd);
    for (i = 0; i < WI_TIMEOUT; ++i) {
        if (rd(sc, WI_EVENT_STAT) & WI_EV_CMD) break;
        delay(1);
    }
    wr(sc, WI_EVENT_ACK, WI_EV_CMD);
    const uint16_t s = rd(sc, WI_STATUS);
    // An error result takes precedence over a timeout.
    if (s & WI_STAT_CMD_RESULT) return EIO;
    if (i == WI_TIMEOUT) {
        // A scan in progress only silences the message; the caller still gets ETIMEDOUT.
        if (!sc->wi_scanning) printf("%s: command timed out, cmd=0x%x\n", name_of(sc), cmd);
        return ETIMEDOUT;
    }
    return 0;
}

// Lets the card settle for a tenth of a second, then initialises it. A failed init is reported but
// does not stop the remaining steps. The tick record written last has no translation, so this
// works before wi_get_id has set the firmware type.
void wi_reset(wi_softc* sc) {
    delay(100000);
    if (wi_cmd(sc, WI_CMD_INI, 0) != 0) printf("%s: init failed\n", name_of(sc));
    // Interrupts are masked before pending events are acknowledged, leaving the card quiet for the
    // caller.
    wr(sc, WI_INT_EN, 0);
    wr(sc, WI_EVENT_ACK, 0xffff);
    (void)wi_write_val(sc, WI_RID_TICK_TIME, 8);
}

// Points one of the two data paths at byte offset off of record or buffer id; later accesses to
// that path's data register then step through it word by word. A second seek on the same path
// moves the position, so a transfer must finish before the path is reused.
int wi_seek(wi_softc* sc, uint16_t id, int off, uint32_t chan) {
    uint32_t selreg, offreg;
    switch (chan) {
    case WI_DATA0: selreg = WI_SEL0; offreg = WI_OFF0; break;
    case WI_DATA1: selreg = WI_SEL1; offreg = WI_OFF1; break;
    default:
        printf("%s: invalid data path: %x\n", name_of(sc), chan);
        return EIO;
    }
    wr(sc, selreg, id);
    wr(sc, offreg, static_cast<uint16_t>(off));
    uint16_t status = 0;
    for (int i = 0; i < WI_TIMEOUT; ++i) {
        status = rd(sc, offreg);
        // An error bit is polled again just like busy, so a bad id or offset shows up as a
        // timeout, with the last status in the message.
        if (!(status & (WI_OFF_BUSY | WI_OFF_ERR))) return 0;
    }
    printf("%s: timeout in wi_seek to %x/%x; last status %x\n", name_of(sc), id, off, status);
    return ETIMEDOUT;
}

// Transfers whole 16-bit words, low byte first, so buf needs no alignment. Lengths are meant to be
// even, and a length below 2 succeeds without touching the card.
int wi_read_data(wi_softc* sc, uint16_t id, int off, void* buf, int len) {
    if (len < 2) return 0;
    if (wi_seek(sc, id, off, WI_DATA1) != 0) return EIO;
    auto* p = static_cast<uint8_t*>(buf);
    for (int i = 0; i < len / 2; ++i, p += 2) {
        const uint16_t w = rd(sc, WI_DATA1);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    return 0;
}

// The write is checked by two marker words written behind it and read back: a card that
// lost words of it does not give them back. Tried a bounded number of times.
int wi_write_data(wi_softc* sc, uint16_t id, int off, const void* buf, int len) {
    if (len < 2) return 0;
    for (int tries = 0; tries < WI_WRITE_TRIES; ++tries) {
        if (wi_seek(sc, id, off, WI_DATA0) != 0) return EIO;
        const auto* p = static_cast<const uint8_t*>(buf);
        for (int i = 0; i < len / 2; ++i, p += 2) wr(sc, WI_DATA0, static_cast<uint16_t>(p[0] | p[1] << 8));
        // The markers take the four bytes after the data, so the card buffer needs that much room
        // beyond off + len.
        wr(sc, WI_DATA0, WI_MARKER0);
        wr(sc, WI_DATA0, WI_MARKER1);
        // Seeking again on the same path moves back to the first marker. With an even len of 6 the
        // data fills three words and the markers sit at off + 6 and off + 8.
        if (wi_seek(sc, id, off + len, WI_DATA0) != 0) return EIO;
        const uint16_t m0 = rd(sc, WI_DATA0);
        const uint16_t m1 = rd(sc, WI_DATA0);
        // A mismatch repeats the whole write from the start, whereas a failed seek gives up at
        // once.
        if (m0 == WI_MARKER0 && m1 == WI_MARKER1) return 0;
    }
    return EIO;
}

// The caller sets wi_type and, in wi_len, the room available; on success wi_len is the length
// returned. Lucent firmware gets the plain transfer.
int wi_read_record(wi_softc* sc, wi_ltv_gen* ltv) {
    if (prism(sc)) {
        switch (ltv->wi_type) {
        case WI_RID_MICROWAVE_OVEN:
            // The card is not asked for this record: length 1 means a type word with no value, and
            // the call succeeds.
            ltv->wi_len = 1;
            return 0;
        case WI_RID_ROAMING_MODE:
            if (sc->sc_firmware_type == WI_SYMBOL) {
                ltv->wi_len = 1;
                return 0;
            }
            break;
        case WI_RID_ENCRYPTION:
        case WI_RID_TX_CRYPT_KEY: {
            // These two records have other type numbers on prism firmware, so they are read into a
            // local record and the caller's own type is kept.
            wi_ltv_small<1> p2{2, ltv->wi_type == WI_RID_ENCRYPTION ? WI_RID_P2_ENCRYPTION : WI_RID_P2_TX_CRYPT_KEY, {0}};
            if (int error = read_card_record(sc, p2.gen())) return error;
            ltv->wi_len = 2;
            // Encryption is reduced to bit 0: the 0x0003 that wi_write_record stores reads back as
            // 1, and its 0x0090 as 0.
            ltv->wi_val[0] = ltv->wi_type == WI_RID_ENCRYPTION ? (p2.wi_val[0] & 1 ? 1 : 0) : p2.wi_val[0];
            return 0;
        }
        default: break;
        }
    }
    if (int error = read_card_record(sc, ltv)) return error;
    // A length below 2 carries no value to translate.
    if (prism(sc) && ltv->wi_len >= 2) {
        switch (ltv->wi_type) {
        case WI_RID_TX_RATE:
        case WI_RID_CUR_TX_RATE: ltv->wi_val[0] = rate_from_prism(ltv->wi_val[0]); break;
        case WI_RID_CNF_AUTHMODE:
            // Bit 0 wins when both bits are set, so 3 is reported as 1.
            if (ltv->wi_val[0] & 1) ltv->wi_val[0] = 1;
            else if (ltv->wi_val[0] & 2) ltv->wi_val[0] = 2;
            ltv->wi_len = 2;
            break;
        default: break;
        }
    }
    return 0;
}

// Conversions are built in the local p2, leaving the caller's record unchanged. Values that can't
// be expressed give EINVAL before the card is touched, and types without a case go out as they
// are.
int wi_write_record(wi_softc* sc, const wi_ltv_gen* ltv) {
    if (!prism(sc)) return write_card_record(sc, ltv);
    wi_ltv_small<8> p2{2, ltv->wi_type, {ltv->wi_val[0]}};
    switch (ltv->wi_type) {
    // Reported as success although nothing is sent, matching the empty answer that wi_read_record
    // gives.
    case WI_RID_MICROWAVE_OVEN: return 0;
    case WI_RID_ROAMING_MODE:
        if (sc->sc_firmware_type == WI_SYMBOL) return 0;
        break;
    case WI_RID_ENCRYPTION:
        p2.wi_type = WI_RID_P2_ENCRYPTION;
        p2.wi_val[0] = ltv->wi_val[0] ? 0x0003 : 0x0090;
        return write_card_record(sc, p2.gen());
    case WI_RID_CNF_AUTHMODE:
        // Only open system and shared key exist on these firmware.
        if (ltv->wi_val[0] != 1 && ltv->wi_val[0] != 2) return EINVAL;
        return write_card_record(sc, p2.gen());
    case WI_RID_TX_RATE: {
        const int r = rate_to_prism(ltv->wi_val[0]);
        if (r < 0) return EINVAL;
        p2.wi_val[0] = static_cast<uint16_t>(r);
        return write_card_record(sc, p2.gen());
    }
    case WI_RID_TX_CRYPT_KEY:
        p2.wi_type = WI_RID_P2_TX_CRYPT_KEY;
        return write_card_record(sc, p2.gen());
    case WI_RID_DEFLT_CRYPT_KEYS: {
        const auto* keys = reinterpret_cast<const wi_ltv_keys*>(ltv);
        // All four lengths are checked before the first write, so a bad key leaves the card's keys
        // alone. A card failure in the loop further down can still leave the earlier keys
        // replaced.
        for (const wi_key& k : keys->wi_keys)
            if (k.wi_keylen > WI_KEY_MAX) return EINVAL;
        // Every key record takes the transmit key's size: 40-bit keys in 3 words, else 7.
        const int tx = sc->wi_tx_key >= 0 && sc->wi_tx_key < 4 ? sc->wi_tx_key : 0;
        // The count includes the type word. A 5-byte transmit key gives 4, so 6 bytes of each key
        // are copied; a 13-byte key gives 8, so 14 bytes are.
        const int words = keys->wi_keys[tx].wi_keylen < 6 ? 4 : 8;
        for (int i = 0; i < 4; ++i) {
            p2 = {};
            p2.wi_len = static_cast<uint16_t>(words);
            p2.wi_type = static_cast<uint16_t>(WI_RID_P2_CRYPT_KEY0 + i);
            memcpy(p2.wi_val, keys->wi_keys[i].wi_keydat, static_cast<size_t>(2 * (words - 1)));
            if (int error = write_card_record(sc, p2.gen())) return error;
        }
        return 0;
    }
    default: break;
    }
    return write_card_record(sc, ltv);
}

int wi_write_val(wi_softc* sc, uint16_t type, uint16_t val) {
    wi_ltv_small<1> r{2, type, {val}};
    return wi_write_record(sc, r.gen());
}

// Allocates a zero-filled buffer in card memory and stores its handle in *id. The length travels
// as a 16-bit command parameter, so it has to fit one.
int wi_alloc_nicmem(wi_softc* sc, int len, uint16_t* id) {
    if (wi_cmd(sc, WI_CMD_ALLOC_MEM, static_cast<uint16_t>(len)) != 0) {
        printf("%s: failed to allocate %d bytes on NIC\n", name_of(sc), len);
        return ENOMEM;
    }
    int i = 0;
    // Completion of the command only means the request was accepted; the buffer is announced by
    // this separate event.
    for (; i < WI_TIMEOUT; ++i)
        if (rd(sc, WI_EVENT_STAT) & WI_EV_ALLOC) break;
    if (i == WI_TIMEOUT) {
        printf("%s: TIMED OUT in alloc\n", name_of(sc));
        return ETIMEDOUT;
    }
    *id = rd(sc, WI_ALLOC_FID);
    // Acknowledged only once the handle has been read from its register.
    wr(sc, WI_EVENT_ACK, WI_EV_ALLOC);
    if (wi_seek(sc, *id, 0, WI_DATA0) != 0) {
        printf("%s: seek failed in alloc\n", name_of(sc));
        return EIO;
    }
    for (i = 0; i < len / 2; ++i) wr(sc, WI_DATA0, 0);
    return 0;
}

// Identifies the card first, since the choice of version records depends on it. Failed reads are
// ignored: the records are zeroed beforehand and a failed read stores no values, so the card then
// counts as an unknown Lucent chip and the versions as 0.
void wi_get_id(wi_softc* sc) {
    const char* name = name_of(sc);
    wi_ltv_small<6> ver{};
    // Room for the type word and four values, as many as identity_version looks at.
    ver.wi_len = 5;
    ver.wi_type = WI_RID_CARD_ID;
    (void)wi_read_record(sc, ver.gen());
    printf("%s: using ", name);
    const wi_card_ident* id = nullptr;
    for (int i = 0; i < wi_card_idents_count; ++i)
        if (wi_card_idents[i].card_id == ver.wi_val[0]) {
            id = &wi_card_idents[i];
            break;
        }
    if (id != nullptr) {
        printf("%s", id->card_name);
        sc->sc_firmware_type = id->firm_type;
    } else if (ver.wi_val[0] & 0x8000) {
        printf("Unknown PRISM2 chip");
        sc->sc_firmware_type = WI_INTERSIL;
    } else {
        printf("Unknown Lucent chip");
        sc->sc_firmware_type = WI_LUCENT;
    }
    if (sc->sc_firmware_type != WI_LUCENT) {
        ver = {};
        ver.wi_len = 5;
        ver.wi_type = WI_RID_PRI_IDENTITY;
        (void)wi_read_record(sc, ver.gen());
        sc->sc_pri_firmware_ver = identity_version(ver.wi_val);
    }
    ver = {};
    ver.wi_len = 5;
    ver.wi_type = WI_RID_STA_IDENTITY;
    (void)wi_read_record(sc, ver.gen());
    sc->sc_sta_firmware_ver = identity_version(ver.wi_val);
    // Symbol firmware is probed for only at these two station versions; if the probe fails, the
    // card stays Intersil.
    if (sc->sc_firmware_type == WI_INTERSIL && (sc->sc_sta_firmware_ver == 10102 || sc->sc_sta_firmware_ver == 20102)) {
        wi_ltv_small<6> sym{};
        sym.wi_len = 7;
        sym.wi_type = WI_RID_SYMBOL_IDENTITY;
        if (wi_read_record(sc, sym.gen()) == 0) {
            const auto* s = reinterpret_cast<const uint8_t*>(sym.wi_val);
            // Accepts text shaped like X1.23-45, ended by a zero byte. Those digits pack to 12345,
            // which replaces the station version and prints as 1.23.45.
            if (s[0] > 0x40 && s[2] == '.' && s[5] == '-' && s[8] == 0) {
                sc->sc_firmware_type = WI_SYMBOL;
                sc->sc_sta_firmware_ver = (s[1] - '0') * 10000u + (s[3] - '0') * 1000u + (s[4] - '0') * 100u +
                                          (s[6] - '0') * 10u + (s[7] - '0');
            }
        }
    }
    const int t = sc->sc_firmware_type;
    printf("\n%s: %s Firmware: ", name, t == WI_LUCENT ? "Lucent" : t == WI_SYMBOL ? "Symbol" : "Intersil");
    if (t != WI_LUCENT) {
        const uint32_t v = sc->sc_pri_firmware_ver;
        printf("Primary (%u.%u.%u), ", v / 10000, (v % 10000) / 100, v % 100);
    }
    const uint32_t v = sc->sc_sta_firmware_ver;
    printf("Station (%u.%u.%u)\n", v / 10000, (v % 10000) / 100, v % 100);
}

// A length of 0 is valid and gives an empty name. A bad length is refused before the old name is
// cleared.
int wi_set_ssid(wi_name* name, const uint8_t* bytes, int len) {
    if (len < 0 || len > WI_NAME_MAX) return EINVAL;
    memset(name, 0, sizeof *name);
    name->len = static_cast<uint8_t>(len);
    memcpy(name->name, bytes, static_cast<size_t>(len));
    return 0;
}

void wi_ssid_to_record(wi_ltv_gen* ltv, const wi_name* name) {
    const uint16_t type = ltv->wi_type;
    // Clears a full wi_ltv_gen, so the caller must pass one of that size and not a small record;
    // only the type survives.
    memset(ltv, 0, sizeof *ltv);
    ltv->wi_type = type;
    // Counts the type word, the length word and the name rounded up to words: 5 bytes give 3 + 2 =
    // 5, and 4 bytes give 4.
    ltv->wi_len = static_cast<uint16_t>((name->len + 1) / 2 + 2);
    ltv->wi_val[0] = name->len;
    memcpy(&ltv->wi_val[1], name->name, name->len);
}

int wi_write_ssid(wi_softc* sc, uint16_t type, wi_ltv_gen* ltv, const wi_name* name) {
    // Set first because wi_ssid_to_record keeps the type it finds. The caller's ltv is scratch
    // space and is overwritten.
    ltv->wi_type = type;
    wi_ssid_to_record(ltv, name);
    return wi_write_record(sc, ltv);
}
