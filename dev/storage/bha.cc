// The bha board interface: the host command protocol, the probe, the reading of model,
// firmware and features that sizes the CCB pool, and the report of negotiated transfer
// modes. See bhavar.h.
//
// Rules:
// - Everything here polls the ports with short waits and never sleeps; every wait is
//   bounded.
// - A command whose parameter or reply bytes could not pass leaves the command interface
//   reset.
#include "dev/storage/bhavar.h"

#include "dev/storage/mbox_board.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {
// Whether the firmware text is below `ver`, comparing five bytes (the terminating zero too).
bool fw_below(const bha_softc* sc, const char* ver) { return memcmp(sc->sc_firmware, ver, 5) < 0; }

// Trailing blanks and zero bytes of s[0, n) cut; the kept length.
int cut(const char* s, int n) {
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    return n;
}

uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
}  // namespace

namespace {
constexpr mbox_cmd_proto bha_proto = {.cmd_name = "bha_cmd", .long_op1 = BHA_INQUIRE_DEVICES,
                                      .long_op2 = BHA_INQUIRE_DEVICES_2, .no_finish_op = BHA_MODIFY_IOPORT,
                                      .report_reply_timeout = false};
}  // namespace

bool bha_reset_board(bus_space_tag iot, bus_space_handle ioh) { return mbox_reset_board(iot, ioh); }

// icnt counts the opcode as well as its parameters, and ocnt is the exact number of reply bytes:
// {BHA_INQUIRE_EXTENDED, 14} goes out with icnt 2 and ocnt 14. Callers take zero as success and
// anything else as a reply that must not be used.
int bha_cmd(bus_space_tag iot, bus_space_handle ioh, const char* name, int icnt, const uint8_t* ibuf, int ocnt,
            uint8_t* obuf) {
    return mbox_cmd(bha_proto, iot, ioh, name, icnt, ibuf, ocnt, obuf);
}

int bha_find(bus_space_tag iot, bus_space_handle ioh) {
    // With no board present the port reads as 0xff, so this test comes before the reset writes
    // anything there.
    if (rd(iot, ioh, BHA_STAT_PORT) == 0xff) return 0;
    if (!bha_reset_board(iot, ioh)) return 0;
    if (rd(iot, ioh, BHA_EXTGEOM_PORT) == 0xff) return 0;
    delay(1000);
    const uint8_t cmd[2] = {BHA_INQUIRE_EXTENDED, 14};
    uint8_t reply[14];
    if (bha_cmd(iot, ioh, "(bha_find)", 2, cmd, 14, reply) != 0) return 0;
    switch (reply[0]) {
    case 'A':
    case 'E':
        return 1;
    case 'M':
        return 0;
    default:
        printf("bha_find: illegal bus type %c\n", reply[0]);
        return 0;
    }
}

// Each reply byte carries one bit per line. For the interrupt, bit n stands for IRQ 9 + n, so 0x08
// gives 12; a byte with two bits set, or with the bit that would mean IRQ 13, ends the probe with
// 0.
int bha_inquire_config(bus_space_tag iot, bus_space_handle ioh, bha_probe_data* sc) {
    const uint8_t cmd[1] = {BHA_INQUIRE_CONFIG};
    uint8_t reply[3];
    if (bha_cmd(iot, ioh, "(bha_inquire_config)", 1, cmd, 3, reply) != 0) return 0;
    int drq, irq;
    switch (reply[0]) {
    // No channel at all is a valid answer; bha_isa_attach takes -1 as the sign of a local-bus
    // board and sets up no DMA cascade.
    case 0x00: drq = -1; break;
    case 0x01: drq = 0; break;
    case 0x20: drq = 5; break;
    case 0x40: drq = 6; break;
    case 0x80: drq = 7; break;
    default:
        printf("bha: illegal drq setting %x\n", reply[0]);
        return 0;
    }
    switch (reply[1]) {
    case 0x01: irq = 9; break;
    case 0x02: irq = 10; break;
    case 0x04: irq = 11; break;
    case 0x08: irq = 12; break;
    case 0x20: irq = 14; break;
    case 0x40: irq = 15; break;
    default:
        printf("bha: illegal irq setting %x\n", reply[1]);
        return 0;
    }
    // Written only once both bytes have decoded, so a failed call leaves the caller's data alone.
    // A null sc asks just whether the settings are valid.
    if (sc != nullptr) {
        sc->sc_irq = irq;
        sc->sc_drq = drq;
    }
    return 1;
}

int bha_probe_inquire(bus_space_tag iot, bus_space_handle ioh, bha_probe_data* sc) {
    return bha_find(iot, ioh) && bha_inquire_config(iot, ioh, sc) ? 1 : 0;
}

// Returns the number of CCBs to create at first, or 0 if a command failed. The firmware digits
// have to be read before the model and the limits, since both are chosen from them.
int bha_info(bha_softc* sc) {
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    const char* name = sc->sc_dev.dev_name;
    uint8_t ext[14], cfg[3], rev[4], c3 = 0, c4 = 0;
    const uint8_t cext[2] = {BHA_INQUIRE_EXTENDED, 14}, ccfg[1] = {BHA_INQUIRE_CONFIG},
                  crev[1] = {BHA_INQUIRE_REVISION}, crev3[1] = {BHA_INQUIRE_REVISION_3},
                  crev4[1] = {BHA_INQUIRE_REVISION_4};
    if (bha_cmd(iot, ioh, name, 2, cext, 14, ext) != 0 || bha_cmd(iot, ioh, name, 1, ccfg, 3, cfg) != 0) return 0;
    sc->sc_scsi_id = cfg[2] & 7;

    if (bha_cmd(iot, ioh, name, 1, crev, 4, rev) != 0 || bha_cmd(iot, ioh, name, 1, crev3, 1, &c3) != 0) return 0;
    char major = static_cast<char>(rev[2]), minor = static_cast<char>(rev[3]);
    // Asked only above firmware 3.2: a 3.3 board gets the command, a 3.2 board does not, and then
    // c4 stays zero and cut drops it below.
    if ((major > '3' || (major == '3' && minor > '2')) && bha_cmd(iot, ioh, name, 1, crev4, 1, &c4) != 0) return 0;
    char fw[6] = {major, '.', minor, static_cast<char>(c3), static_cast<char>(c4), 0};
    memset(sc->sc_firmware, 0, sizeof sc->sc_firmware);
    memcpy(sc->sc_firmware, fw, static_cast<size_t>(cut(fw, 5)));

    memset(sc->sc_model, 0, sizeof sc->sc_model);
    char bus = static_cast<char>(ext[0]);
    if (bus == 'A' && major <= '2') {
        strcpy(sc->sc_model, "542B");
    } else if (bus == 'E' && major == '2' && (minor == '1' || (minor == '2' && fw[3] == '0'))) {
        strcpy(sc->sc_model, "742A");
    } else if (bus == 'E' && major == '0') {
        strcpy(sc->sc_model, "747A");
    } else {
        // The reply is two padded fields of four and two characters. Each is trimmed before they
        // are joined, so "946 " and "C " make "946C"; the memset above supplies the terminator.
        const uint8_t cmodel[2] = {BHA_INQUIRE_MODEL, 6};
        uint8_t m[6];
        if (bha_cmd(iot, ioh, name, 2, cmodel, 6, m) != 0) return 0;
        int n = cut(reinterpret_cast<const char*>(m), 4);
        memcpy(sc->sc_model, m, static_cast<size_t>(n));
        int v = cut(reinterpret_cast<const char*>(m + 4), 2);
        memcpy(sc->sc_model + n, m + 4, static_cast<size_t>(v));
    }

    if (!fw_below(sc, "3.31")) sc->sc_flags |= BHAF_STRICT_ROUND_ROBIN;
    if (ext[13] & 0x01) sc->sc_flags |= BHAF_WIDE;
    switch (major) {
    case '5':
        sc->sc_hw_ccbs = 192;
        sc->sc_flags |= BHAF_TAGGED_QUEUEING;
        break;
    case '4':
        sc->sc_hw_ccbs = sc->sc_model[0] == '5' ? 50 : 100;
        if (!fw_below(sc, "4.22")) sc->sc_flags |= BHAF_TAGGED_QUEUEING;
        break;
    case '3':
        if (!fw_below(sc, "3.35")) sc->sc_flags |= BHAF_TAGGED_QUEUEING;
        sc->sc_hw_ccbs = 30;
        break;
    default:
        sc->sc_hw_ccbs = 30;
        break;
    }
    // Each ring gets as many mailboxes as the board has CCBs. The largest count here, 192, still
    // fits the single byte bha_init has for it.
    sc->sc_mbox_count = sc->sc_hw_ccbs;

    bool wide = (sc->sc_flags & BHAF_WIDE) != 0;
    const uint8_t csetup[2] = {BHA_INQUIRE_SETUP, static_cast<uint8_t>(wide ? 34 : 17)};
    uint8_t setup[34] = {};
    if (bha_cmd(iot, ioh, name, 2, csetup, csetup[1], setup) != 0) return 0;
    printf("%s: model BT-%s, firmware %s\n", name, sc->sc_model, sc->sc_firmware);
    printf("%s: %d H/W CCBs", name, sc->sc_hw_ccbs);
    if (setup[0] & 0x01) printf(", sync");
    if (setup[0] & 0x02) printf(", parity");
    if (sc->sc_flags & BHAF_TAGGED_QUEUEING) printf(", tagged queueing");
    printf("\n");

    int luns = 0;
    uint8_t dev[8];
    const uint8_t cdev[1] = {BHA_INQUIRE_DEVICES}, cdev2[1] = {BHA_INQUIRE_DEVICES_2};
    if (bha_cmd(iot, ioh, name, 1, cdev, 8, dev) != 0) return 0;
    for (uint8_t b : dev) luns += __builtin_popcount(b);
    if (wide) {
        if (bha_cmd(iot, ioh, name, 1, cdev2, 8, dev) != 0) return 0;
        for (uint8_t b : dev) luns += __builtin_popcount(b);
    }
    // Two CCBs per unit found to begin with, within the board's limit: 3 units give 6, and 20
    // units on a 30-CCB board give 30. With no unit found 2 are still returned, the least
    // bha_attach will run with.
    if (luns == 0) return 2;
    return 2 * luns < sc->sc_hw_ccbs ? 2 * luns : sc->sc_hw_ccbs;
}

void bha_disable_isacompat(bha_softc* sc) {
    const uint8_t cmd[2] = {BHA_MODIFY_IOPORT, 6};
    (void)bha_cmd(sc->sc_iot, sc->sc_ioh, sc->sc_dev.dev_name, 2, cmd, 0, nullptr);
}

// Changes nothing on the board: the modes already negotiated are read back and reported as an
// ASYNC_XFER_MODE event. If a command fails, no event is sent.
void bha_set_xfer_mode(bha_softc* sc, scsipi_xfer_mode* xm) {
    const char* name = sc->sc_dev.dev_name;
    bool wide = (sc->sc_flags & BHAF_WIDE) != 0;
    const uint8_t csetup[2] = {BHA_INQUIRE_SETUP, static_cast<uint8_t>(wide ? 34 : 17)};
    uint8_t setup[34] = {};
    if (bha_cmd(sc->sc_iot, sc->sc_ioh, name, 2, csetup, csetup[1], setup) != 0) return;
    int t = xm->xm_target;
    int mode = 0, period = 0, offset = 0;
    if (wide) {
        // Below firmware 5.06L the per-target bits are not consulted, and each target of a wide
        // board counts as wide. Later firmware has one bit per target: target 10 is bit 2 of byte
        // 33.
        if (fw_below(sc, "5.06L"))
            mode |= CAP_WIDE16;
        else if (setup[t < 8 ? 21 : 33] & (1 << (t & 7)))
            mode |= CAP_WIDE16;
    }
    uint8_t sync = t < 8 ? setup[8 + t] : setup[22 + (t - 8)];
    if (sync & 0x80) {
        mode |= CAP_SYNC;
        offset = sync & 0x0f;
        // Old firmware packs the period into the same byte: 0xa8 gives offset 8 and period 50 * 2
        // + 20 = 120. For newer firmware a command of its own fetches it, one byte per target.
        if (sc->sc_firmware[0] <= '2') {
            period = 50 * ((sync >> 4) & 7) + 20;
        } else {
            const uint8_t cper[2] = {BHA_INQUIRE_PERIOD, static_cast<uint8_t>(wide ? 16 : 8)};
            uint8_t per[16] = {};
            if (bha_cmd(sc->sc_iot, sc->sc_ioh, name, 2, cper, cper[1], per) != 0) return;
            period = 10 * per[t];
        }
        period = scsipi_sync_period_to_factor(period * 10);
    }
    if (sc->sc_flags & BHAF_TAGGED_QUEUEING) mode |= CAP_TAGGED;
    scsipi_xfer_mode report{t, mode, period, offset};
    scsipi_async_event(&sc->sc_channel, ASYNC_XFER_MODE, &report);
}

