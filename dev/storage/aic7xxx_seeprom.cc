// The ahc adapter settings from the serial EEPROM, and SCSI termination: the image is read
// through register 0x1e, checked, and turned into the scratch values ahc_init reads later
// (per-target rates, disconnection and Ultra masks, the SCSI configuration byte); the
// board-control port then switches the terminators the cables call for.
//
// Rules:
// - Called once by the PCI front end before ahc_init, with the sequencer paused.
// - Any failure (no EEPROM, the port never granted, a bad checksum) leaves the defaults
//   flag set; nothing here fails the attach.
#include "arch/i386/clock.h"
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"
#include "dev/storage/smc93cx6.h"

namespace {
constexpr uint32_t AB_VERBOSE = 0x20000;   // boot flag: verbose autoconfiguration
bool verbose() { return (boot_flags & AB_VERBOSE) != 0; }

// Image words.
enum : uint16_t {
    CFXFER = 0x0007, CFSYNCH = 0x0008, CFDISC = 0x0010, CFWIDEB = 0x0020, CFSYNCHISULTRA = 0x0040,
};
enum : uint16_t {
    CFAUTOTERM = 0x0001, CFULTRAEN = 0x0002, CFSTERM = 0x0004, CFWSTERM = 0x0008, CFSPARITY = 0x0010,
    CFRESETB = 0x0040, CFSEAUTOTERM = 0x0400, CFLVDSTERM = 0x0800,
};
enum : uint16_t { CFEXTEND = 0x0080 };
// Words 0 to 15 hold the per-target settings, one word per target, followed by the adapter-wide
// words.
constexpr int SC_BIOS_CONTROL = 16, SC_ADAPTER_CONTROL = 17, SC_BRTIME_ID = 18, SC_MAX_TARGETS = 19,
              SC_CHECKSUM = 31;

// Board-control bits.
enum : uint8_t { BRDDAT7 = 0x80, BRDDAT6 = 0x40, BRDDAT5 = 0x20, BRDDAT4 = 0x10, BRDDAT3 = 0x08 };

// The 16-bit sum of words 0 to 30 must equal word 31. A zero sum is refused, as an all-zero buffer
// would otherwise pass with 0 == 0. An all-ones image fails too: 31 times 0xffff leaves 0xffe1,
// not 0xffff.
bool image_valid(const uint16_t* w) {
    uint16_t sum = 0;
    for (int i = 0; i < SC_CHECKSUM; ++i) sum = static_cast<uint16_t>(sum + w[i]);
    return sum != 0 && sum == w[SC_CHECKSUM];
}

void apply_image(ahc_softc* sc, const uint16_t* w) {
    // The cap at 16 keeps the target loops from reading the adapter words as target settings.
    int max_targ = w[SC_MAX_TARGETS] & 0xff;
    if (max_targ > 16) max_targ = 16;
    uint16_t adapter_control = w[SC_ADAPTER_CONTROL];
    // One target with CFSYNCHISULTRA on an Ultra-enabled adapter marks the newer format, in which
    // Ultra is chosen per target. Without it CFULTRAEN decides for all targets at once, so the
    // format must be settled before the loop below.
    if (adapter_control & CFULTRAEN)
        for (int i = 0; i < max_targ; ++i)
            if (w[i] & CFSYNCHISULTRA) {
                sc->flags |= AHC_NEWEEPROM_FMT;
                break;
            }
    uint16_t discenable = 0, ultraenb = 0;
    for (int i = 0; i < max_targ; ++i) {
        uint16_t mask = static_cast<uint16_t>(1u << i);
        uint16_t tw = w[i];
        if (tw & CFDISC) discenable |= mask;
        bool ultra = (sc->flags & AHC_NEWEEPROM_FMT) ? (tw & CFSYNCHISULTRA) != 0 : (adapter_control & CFULTRAEN) != 0;
        uint8_t rate_index = tw & CFXFER;
        // Index 4 with Ultra is stored as index 0 without Ultra, so the target's bit in ultraenb
        // stays clear as well.
        if (rate_index == 4 && ultra) {
            rate_index = 0;
            ultra = false;
        }
        if (ultra) ultraenb |= mask;
        uint8_t rate;
        // Ultra2 chips keep the offset in a register of its own, the others in the low half of the
        // rate byte. For word 0x3a (index 2, sync, disconnect, wide) without Ultra, an older chip
        // gets rate 0xaf, an Ultra2 chip offset 0x7f and rate 0x82.
        if (ahc_is_ultra2(sc)) {
            ahc_outb(sc, AHC_TARG_OFFSET + i, (tw & CFSYNCH) ? 0x7f : 0);
            rate = static_cast<uint8_t>(rate_index | (ultra ? 0x08 : 0));
        } else {
            rate = static_cast<uint8_t>(rate_index << 4 | ((tw & CFSYNCH) ? 0x0f : 0));
        }
        if (tw & CFWIDEB) rate |= 0x80;
        ahc_outb(sc, AHC_TARG_SCSIRATE + i, rate);
    }
    sc->our_id = w[SC_BRTIME_ID] & 0x0f;
    // Three bits of the ID fit here, while sc->our_id keeps four: ID 15 is stored as 7 in this
    // byte.
    uint8_t scsi_conf = static_cast<uint8_t>((sc->our_id & 0x07) | ((adapter_control & CFSPARITY) ? 0x20 : 0) |
                                             ((adapter_control & CFRESETB) ? 0x40 : 0));
    if (w[SC_BIOS_CONTROL] & CFEXTEND) sc->flags |= AHC_EXTENDED_TRANS_A;
    if ((sc->features & AHC_ULTRA) && !(sc->flags & AHC_NEWEEPROM_FMT) && !(adapter_control & CFULTRAEN))
        ultraenb = 0;
    ahc_outb(sc, AHC_SCSICONF, scsi_conf);
    // The register holds the targets that may not disconnect, hence the inversion. With 8 targets
    // that all allow it, discenable is 0x00ff and the two bytes written are 0x00 and 0xff, so
    // targets beyond the image's count are barred from disconnecting.
    ahc_outb(sc, AHC_DISC_DSB, static_cast<uint8_t>(~discenable));
    ahc_outb(sc, AHC_DISC_DSB + 1, static_cast<uint8_t>(~discenable >> 8));
    ahc_outb(sc, AHC_ULTRA_ENB, static_cast<uint8_t>(ultraenb));
    ahc_outb(sc, AHC_ULTRA_ENB + 1, static_cast<uint8_t>(ultraenb >> 8));
}

// True means present, whatever the polarity of the board's bits; the detectors below do the
// inversion.
struct cables {
    bool int50, int68, ext, eeprom;
};

// The board reports which terminators it wants, not which cables it sees. A set bit means yes
// here, unlike the cable bits of the two detectors below, where a clear bit means a cable is
// there.
void term_detect_newctl(ahc_softc* sc, bool* eeprom, bool* sec_high, bool* sec_low, bool* pri_high, bool* pri_low) {
    uint8_t b = ahc_brdctl_read(sc);
    *eeprom = b & BRDDAT7;
    *sec_high = b & BRDDAT6;
    *sec_low = b & BRDDAT5;
    *pri_high = b & BRDDAT4;
    *pri_low = b & BRDDAT3;
}

// Two input bits serve four signals, with BRDDAT5 choosing the pair: written as 0 they give the
// internal connectors, written as 1 the external connector and the BIOS EEPROM. A first read of
// 0x40 means no 50-pin cable but a 68-pin one.
cables cable_detect_787x(ahc_softc* sc) {
    cables c{};
    ahc_brdctl_write(sc, 0);
    uint8_t b = ahc_brdctl_read(sc);
    c.int50 = !(b & BRDDAT6);
    c.int68 = !(b & BRDDAT7);
    ahc_brdctl_write(sc, BRDDAT5);
    b = ahc_brdctl_read(sc);
    c.ext = !(b & BRDDAT6);
    c.eeprom = (b & BRDDAT7) != 0;
    return c;
}

// One read gives both connectors, with no select step. There is no 68-pin sense here, so int68 is
// fixed at false, and the EEPROM bit comes from another register.
cables cable_detect_785x(ahc_softc* sc) {
    cables c{};
    ahc_outb(sc, AHC_BRDCTL, 0x0c);
    ahc_outb(sc, AHC_BRDCTL, 0);
    uint8_t b = ahc_inb(sc, AHC_BRDCTL);
    c.int50 = !(b & BRDDAT5);
    c.ext = !(b & BRDDAT6);
    c.int68 = false;
    c.eeprom = (ahc_inb(sc, AHC_SPIOCAP_REG) & 0x04) != 0;
    return c;
}
}  // namespace

// Select, put the data on the port, strobe, deselect, with 20 microseconds after the first three
// writes so the lines can settle. For value 0x40 an Ultra2 chip sees 0x00, 0x40, 0x41, 0x00; an
// older one other than the 7895 sees 0x18, 0x58, 0x48, 0x40. On the 7895 the starting value
// depends on the channel.
void ahc_brdctl_write(ahc_softc* sc, uint8_t value) {
    uint8_t brdctl;
    if (ahc_chipid(sc) == AHC_AIC7895)
        brdctl = sc->channel == 'B' ? 0x18 : 0x10;
    else if (ahc_is_ultra2(sc))
        brdctl = 0;
    else
        brdctl = 0x18;
    ahc_outb(sc, AHC_BRDCTL, brdctl);
    delay(20);
    brdctl |= value;
    ahc_outb(sc, AHC_BRDCTL, brdctl);
    delay(20);
    if (ahc_is_ultra2(sc))
        brdctl |= 0x01;
    else
        brdctl &= ~0x10;
    ahc_outb(sc, AHC_BRDCTL, brdctl);
    delay(20);
    if (ahc_is_ultra2(sc))
        brdctl = 0;
    else
        brdctl &= ~0x08;
    ahc_outb(sc, AHC_BRDCTL, brdctl);
}

uint8_t ahc_brdctl_read(ahc_softc* sc) {
    uint8_t sel;
    if (ahc_chipid(sc) == AHC_AIC7895)
        sel = sc->channel == 'B' ? 0x0c : 0x04;
    else if (ahc_is_ultra2(sc))
        sel = 0x02;
    else
        sel = 0x0c;
    ahc_outb(sc, AHC_BRDCTL, sel);
    delay(20);
    uint8_t v = ahc_inb(sc, AHC_BRDCTL);
    // The port goes back to 0 after the read, so the select bits do not stay on for the next user.
    ahc_outb(sc, AHC_BRDCTL, 0);
    return v;
}

// Returns 1 once the port is granted. The request is polled 99 times, 1 ms apart, so a port that
// is not granted costs about a tenth of a second; the request is then withdrawn. On SPIOCAP chips
// a clear 0x08 bit ends the attempt before any request is made.
int ahc_seeprom_acquire(ahc_softc* sc, seeprom_descriptor* sd) {
    if ((sc->features & AHC_SPIOCAP) && !(ahc_inb(sc, AHC_SPIOCAP_REG) & 0x08)) return 0;
    ahc_outb(sc, sd->sd_control_offset, static_cast<uint8_t>(sd->sd_MS));
    for (int wait = 0; wait < 99; ++wait) {
        if (ahc_inb(sc, sd->sd_control_offset) & sd->sd_RDY) return 1;
        delay(1000);
    }
    ahc_outb(sc, sd->sd_control_offset, 0);
    return 0;
}

// Clearing the control register drops the request bit and with it the grant.
void ahc_seeprom_release(seeprom_descriptor* sd) {
    bus_space_write_1(sd->sd_tag, sd->sd_bsh, sd->sd_control_offset, 0);
}

void ahc_seeprom_config(ahc_softc* sc, int* sxfrctl1) {
    seeprom_descriptor sd{};
    sd.sd_tag = sc->tag;
    sd.sd_bsh = sc->bsh;
    // One register carries select, clock and both data lines, so the three offsets are the same
    // and the masks below tell the signals apart.
    sd.sd_control_offset = sd.sd_status_offset = sd.sd_dataout_offset = AHC_SEECTL;
    sd.sd_chip = (sc->flags & AHC_LARGE_SEEPROM) ? C56_66 : C46;
    sd.sd_MS = 0x20;
    sd.sd_RDY = 0x10;
    sd.sd_CS = 0x08;
    sd.sd_CK = 0x04;
    sd.sd_DO = 0x02;
    sd.sd_DI = 0x01;

    uint16_t w[32] = {};
    bool have = false;
    if (ahc_seeprom_acquire(sc, &sd)) {
        if (verbose()) printf("%s: Reading SEEPROM...", ahc_name(sc));
        // Two passes at most: a failed checksum with the smaller part is retried as C56_66, and a
        // failure there ends the loop. AHC_LARGE_SEEPROM starts at C56_66 and gets one pass.
        // Channel A's image starts at word 0, channel B's at word 32.
        for (;;) {
            (void)seeprom_read(&sd, w, static_cast<uint32_t>(sc->channel - 'A') * 32, 32);
            have = image_valid(w);
            if (have) {
                if (verbose()) printf("done.\n");
                break;
            }
            if (sd.sd_chip == C56_66) {
                if (verbose()) printf("checksum error\n");
                break;
            }
            sd.sd_chip = C56_66;       // a larger part answers a 6-bit address wrongly
        }
    }
    if (have) {
        apply_image(sc, w);
    } else {
        if (verbose()) printf("%s: No SEEPROM available\n", ahc_name(sc));
        sc->flags |= AHC_USEDEFAULTS;
    }
    bool autoterm = have;
    // Without an image, cable sensing is asked for. This matters for SPIOCAP chips, where the next
    // line takes the decision from a register bit; on others a missing image leaves the
    // terminators alone.
    uint16_t adapter_control = have ? w[SC_ADAPTER_CONTROL] : uint16_t(CFAUTOTERM);
    if (sc->features & AHC_SPIOCAP) autoterm = (ahc_inb(sc, AHC_SPIOCAP_REG) & 0x01) != 0;
    // *sxfrctl1 is written just on this path; otherwise the caller's value stands. The port is
    // released afterwards, because the termination code still drives the control register.
    if (autoterm) ahc_termination_configure(sc, &sd, adapter_control, sxfrctl1);
    ahc_seeprom_release(&sd);
}

void ahc_termination_configure(ahc_softc* sc, seeprom_descriptor* sd, uint16_t adapter_control, int* sxfrctl1) {
    const char* name = ahc_name(sc);
    uint8_t brddat = 0;
    *sxfrctl1 = 0;
    // Chip select is held on while the board-control port is used and dropped by the last write;
    // the request bit stays on for the caller's release.
    ahc_outb(sc, sd->sd_control_offset, static_cast<uint8_t>(sd->sd_MS | sd->sd_CS));
    bool ultra2 = ahc_is_ultra2(sc);
    if ((adapter_control & CFAUTOTERM) || (sc->features & AHC_NEW_TERMCTL)) {
        cables c{};
        bool sec_high = false, sec_low = false, pri_high = false, pri_low = false;
        if (sc->features & AHC_NEW_TERMCTL) {
            term_detect_newctl(sc, &c.eeprom, &sec_high, &sec_low, &pri_high, &pri_low);
            // With automatic termination off for this half, the image's bits replace what the
            // board reported.
            if (!(adapter_control & CFSEAUTOTERM)) {
                if (verbose()) printf("%s: Manual SE Termination\n", name);
                sec_low = adapter_control & CFSTERM;
                sec_high = adapter_control & CFWSTERM;
            }
            if (!(adapter_control & CFAUTOTERM)) {
                if (verbose()) printf("%s: Manual LVD Termination\n", name);
                pri_low = pri_high = adapter_control & CFLVDSTERM;
            }
            // Fixed values that make the cable tests below neutral on a wide chip: two connectors
            // count as used and neither wide one is missing, so sec_high and sec_low alone decide.
            c.int50 = false;
            c.int68 = c.ext = true;
        } else if (sc->features & AHC_SPIOCAP) {
            c = cable_detect_785x(sc);
        } else {
            c = cable_detect_787x(sc);
        }
        if (!(sc->features & AHC_WIDE)) c.int68 = false;
        if (verbose()) {
            if (!ultra2) {
                printf("%s: internal 50 cable %s present, internal 68 cable %s present\n", name,
                       c.int50 ? "is" : "not", c.int68 ? "is" : "not");
                printf("%s: external cable %s present\n", name, c.ext ? "is" : "not");
            }
            printf("%s: BIOS eeprom %s present\n", name, c.eeprom ? "is" : "not");
        }
        // On these boards the 50-pin connector does not count as a cable in the tests below.
        if (sc->flags & AHC_INT50_SPEEDFLEX) c.int50 = false;
        // Just a warning; the terminators are still set from what was sensed.
        if (!ultra2 && c.int50 && c.int68 && c.ext)
            printf("%s: Illegal cable configuration!!. Only two connectors on the adapter may be used at a time!\n",
                   name);
        // The high byte runs through the 68-pin and external connectors. If either is unused the
        // adapter is at the end of the wide part and must terminate it. Internal 50-pin and 68-pin
        // cables together give high byte on, low byte off.
        if ((sc->features & AHC_WIDE) && (!c.ext || !c.int68 || sec_high)) {
            brddat |= BRDDAT6;
            if (verbose()) {
                if (sc->flags & AHC_INT50_SPEEDFLEX)
                    printf("%s: 68 pin termination Enabled\n", name);
                else
                    printf("%s: %sHigh byte termination Enabled\n", name, sec_high ? "Secondary " : "");
            }
        }
        // Fewer than two cables puts the adapter at an end of the bus, where the low byte needs
        // terminating. Ultra2 boards switch this through the board-control port, the others
        // through the chip's own SXFRCTL1 bit, which is also handed back to the caller.
        if (int(c.int50) + int(c.int68) + int(c.ext) < 2 || sec_low) {
            if (ultra2)
                brddat |= BRDDAT5;
            else
                *sxfrctl1 = 0x01;
            if (verbose()) {
                if (sc->flags & AHC_INT50_SPEEDFLEX)
                    printf("%s: 50 pin termination Enabled\n", name);
                else
                    printf("%s: %sLow byte termination Enabled\n", name, sec_low ? "Secondary " : "");
            }
        }
        if (pri_low) {
            *sxfrctl1 = 0x01;
            if (verbose()) printf("%s: Primary Low Byte termination Enabled\n", name);
        }
        ahc_outb(sc, AHC_SXFRCTL1, static_cast<uint8_t>(*sxfrctl1));
        if (pri_high) {
            brddat |= BRDDAT4;
            if (verbose()) printf("%s: Primary High Byte termination Enabled\n", name);
        }
    } else {
        // Manual settings: the image's bits are used as they stand and no cable is sensed. These
        // messages are printed without the verbose flag.
        if (adapter_control & CFSTERM) {
            *sxfrctl1 = 0x01;
            printf("%s: %sLow byte termination Enabled\n", name, ultra2 ? "Primary " : "");
        }
        if (adapter_control & CFWSTERM) {
            brddat |= BRDDAT6;
            printf("%s: %sHigh byte termination Enabled\n", name, ultra2 ? "Secondary " : "");
        }
        ahc_outb(sc, AHC_SXFRCTL1, static_cast<uint8_t>(*sxfrctl1));
    }
    // The high-byte choice takes effect here, as brddat has just been collected until now; chip
    // select must still be on.
    ahc_brdctl_write(sc, brddat);
    ahc_outb(sc, sd->sd_control_offset, static_cast<uint8_t>(sd->sd_MS));
}
