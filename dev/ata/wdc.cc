// The controller-independent core of ATA channels: the probe that finds and classifies the
// two drive positions, channel resets and status waits, the attach of disk children, and
// the choice and downgrade of each drive's transfer modes.
//
// Rules:
// - Probe, attach and mode selection run during configuration, polled; every register
//   sequence here busy-waits with delay, never sleeps.
// - Reference counting and resets run at IPL_BIO.
// - wdcprobe works before the channel has a controller record (the ISA match).
#include "dev/ata/wdcvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/pool.h"

int wdcdebug_mask = 0;

namespace {
// DRV_OLD counts as present too, so a drive that never answered IDENTIFY is still waited for after
// a reset and shown by wdc_print_modes.
bool wdc_has_drive(const ata_drive_data& d) { return d.drive_flags & (DRV_ATA | DRV_ATAPI | DRV_OLD); }

void wdc_write_ctl(wdc_channel* chp, uint8_t v) { bus_space_write_1(chp->ctl_iot, chp->ctl_ioh, wd_aux_ctlr, v); }
uint8_t wdc_read_reg(wdc_channel* chp, uint32_t reg) { return bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, reg); }
void wdc_write_reg(wdc_channel* chp, uint32_t reg, uint8_t v) { bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, reg, v); }

// Software reset with interrupts off, then normal operation; `settle` adds the probe's pauses.
void wdc_do_reset(wdc_channel* chp, bool settle) {
    // Drive 0 is addressed before the reset so that the sequence starts from a known selection.
    wdc_select(chp, 0, WDSD_IBM);
    if (settle) delay(10);
    // IDS stays set through both control writes and their pauses, so neither asserting nor
    // releasing RST can raise an interrupt. Only the last control write drops it.
    wdc_write_ctl(chp, WDCTL_RST | WDCTL_IDS);
    delay(1000);
    wdc_write_ctl(chp, WDCTL_IDS);
    delay(1000);
    (void)wdc_read_reg(chp, wd_error);
    wdc_write_ctl(chp, WDCTL_4BIT);
    if (settle) delay(10);
}

const char* wdc_udma_suffix(int mode) {
    return mode == 2 ? " (Ultra/33)" : mode == 4 ? " (Ultra/66)" : mode == 5 ? " (Ultra/100)" : "";
}
}  // namespace

// The controller's own select hook runs before the register write. chp->wdc may be null here,
// because wdcprobe can run without a controller record. Callers pause after selecting and before
// they trust a status read.
void wdc_select(wdc_channel* chp, int drive, uint8_t sdh) {
    if (chp->wdc != nullptr && (chp->wdc->cap & WDC_CAP_SELECT)) chp->wdc->select(chp, drive);
    wdc_write_reg(chp, wd_sdh, sdh);
}

// Any level: polls the status register.
int wdcwait(wdc_channel* chp, int mask, int bits, int timeout) {
    // Cleared first, so a timeout returns with ch_error 0 and the last status read in ch_status. A
    // drive that finishes with ERR set still yields 0, so callers that care about command errors
    // must look at ch_status or ch_error.
    chp->ch_error = 0;
    // The timeout is in milliseconds, counted as ten polls of 100 microseconds each: 10000 allows
    // 100000 failed polls, about 10 seconds. The 64-bit product cannot overflow for any int. A
    // timeout of 0 still reads the status once.
    int64_t allowed = static_cast<int64_t>(timeout) * 10, failed = 0;
    for (;;) {
        uint8_t st = wdc_read_reg(chp, wd_status);
        chp->ch_status = st;
        // The other status bits are judged only once BSY is clear. With mask and bits both 0 this
        // waits for BSY alone, as the end of wdcattach does. Bits must lie within mask, or the
        // test can never succeed.
        if (!(st & WDCS_BSY) && (st & mask) == bits) break;
        if (++failed > allowed) return -1;
        delay(100);
    }
    if (chp->ch_status & WDCS_ERR) chp->ch_error = wdc_read_reg(chp, wd_error);
    return 0;
}

// Takes a bit mask of drives (1 for drive 0, 2 for drive 1) and returns those that dropped BSY.
// Both positions are polled in turn, so one loop serves both drives, and drive 1 is left selected
// after any polling.
int __wdcwait_reset(wdc_channel* chp, int drv_mask) {
    // No drive to wait for: the wait would only burn its whole allowance.
    if (drv_mask == 0) return 0;
    uint8_t st0 = 0, st1 = 0;
    // Each pass that finds a drive busy costs at least 120 microseconds, so a stuck drive holds
    // the machine here for more than 37 seconds.
    for (int pass = 0; pass < 310000; ++pass) {
        wdc_select(chp, 0, WDSD_IBM);
        delay(10);
        st0 = wdc_read_reg(chp, wd_status);
        wdc_select(chp, 1, WDSD_IBM | 0x10);
        delay(10);
        st1 = wdc_read_reg(chp, wd_status);
        bool busy0 = (drv_mask & 1) && (st0 & WDCS_BSY);
        bool busy1 = (drv_mask & 2) && (st1 & WDCS_BSY);
        if (!busy0 && !busy1) return drv_mask;
        delay(100);
    }
    // Only drives still busy on the last pass are dropped: with mask 3 and drive 1 stuck, the
    // result is 1. Clearing the bit of a drive that was not asked for changes nothing.
    if (st0 & WDCS_BSY) drv_mask &= ~1;
    if (st1 & WDCS_BSY) drv_mask &= ~2;
    return drv_mask;
}

// Returns a mask of positions, 0 for an empty channel, and records each drive's kind in
// drive_flags. The flags are only added to or cleared bit by bit, so the caller supplies their
// starting value.
int wdcprobe(wdc_channel* chp) {
    int mask = 3;
    // This look before the reset spares an empty channel the long wait. Controllers with
    // WDC_CAP_SINGLE_RESET skip it and go on with both positions assumed present.
    if (chp->wdc == nullptr || !(chp->wdc->cap & WDC_CAP_SINGLE_RESET)) {
        wdc_select(chp, 0, WDSD_IBM);
        delay(10);
        uint8_t st0 = wdc_read_reg(chp, wd_status);
        wdc_select(chp, 1, WDSD_IBM | 0x10);
        delay(10);
        uint8_t st1 = wdc_read_reg(chp, wd_status);
        // An undriven bus reads as all ones, or still holds the byte just written to it, which is
        // the select value. Either answer means that nothing drives the status register at this
        // position.
        if (st0 == 0xff || st0 == WDSD_IBM) mask &= ~1;
        if (st1 == 0xff || st1 == (WDSD_IBM | 0x10)) mask &= ~2;
        if (mask == 0) return 0;
    }
    wdc_do_reset(chp, true);
    mask = __wdcwait_reset(chp, mask);
    if (mask == 0) return 0;
    int found = 0;
    for (int drive = 0; drive < 2; ++drive) {
        if (!(mask & (1 << drive))) continue;
        if (found > 0 && chp->wdc != nullptr && (chp->wdc->cap & WDC_CAP_SINGLE_DRIVE)) break;
        ++found;
        wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
        delay(10);
        (void)wdc_read_reg(chp, wd_seccnt);
        (void)wdc_read_reg(chp, wd_sector);
        uint8_t cl = wdc_read_reg(chp, wd_cyl_lo);
        uint8_t ch = wdc_read_reg(chp, wd_cyl_hi);
        ata_drive_data& d = chp->ch_drive[drive];
        // 0x14 and 0xeb in the cylinder registers are the signature a packet device leaves there
        // after reset, so they must be read before anything else writes those registers.
        if (cl == 0x14 && ch == 0xeb) {
            d.drive_flags |= DRV_ATAPI;
        } else {
            d.drive_flags |= DRV_ATA;
            // DRV_OLD is set beside DRV_ATA as a second guess. wdcattach falls back on it when
            // IDENTIFY fails, and drops it once any drive on the channel answers.
            if (chp->wdc == nullptr || (chp->wdc->cap & WDC_CAP_PREATA)) d.drive_flags |= DRV_OLD;
        }
    }
    // A drive without the packet signature shows some status bit once its reset is over
    // (ready at least) and holds what is written to its registers. An empty position that
    // reads as zeros (emulated channels do, for a missing drive or a whole empty channel)
    // would otherwise pass for a drive and cost its IDENTIFY timeouts. Done after every
    // signature has been read, because the register write reaches both drives.
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data& d = chp->ch_drive[drive];
        if (!(mask & (1 << drive)) || !(d.drive_flags & DRV_ATA)) continue;
        wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
        delay(10);
        uint8_t st = wdc_read_reg(chp, wd_status);
        wdc_write_reg(chp, wd_cyl_lo, 0xa5);
        // A zero status settles the matter without the read-back. If drive 1 fails here while
        // drive 0 passes, mask goes from 3 to 1.
        if (st == 0 || wdc_read_reg(chp, wd_cyl_lo) != 0xa5) {
            d.drive_flags &= ~(DRV_ATA | DRV_OLD);
            mask &= ~(1 << drive);
        }
    }
    return mask;
}

// Returns 1 if a drive known before the reset did not come back, otherwise 0. drive_flags are left
// alone, so a failed drive stays on record. Printing needs chp->wdc, so verbose calls must come
// after the controller record is set.
int wdcreset(wdc_channel* chp, int verbose) {
    wdc_do_reset(chp, false);
    int drv_mask1 = 0;
    for (int d = 0; d < 2; ++d)
        if (wdc_has_drive(chp->ch_drive[d])) drv_mask1 |= 1 << d;
    int drv_mask2 = __wdcwait_reset(chp, drv_mask1);
    if (verbose && drv_mask2 != drv_mask1) {
        printf("%s channel %d: reset failed for", chp->wdc->sc_dev.dev_name, chp->channel);
        if ((drv_mask1 & 1) && !(drv_mask2 & 1)) printf(" drive 0");
        if ((drv_mask1 & 2) && !(drv_mask2 & 2)) printf(" drive 1");
        printf("\n");
    }
    return drv_mask1 != drv_mask2 ? 1 : 0;
}

// Process context, during configuration.
void wdcattach(wdc_channel* chp) {
    wdc_softc* wdc = chp->wdc;
    callout_init(&chp->ch_callout);
    // The reference keeps the controller enabled while its registers are used, so every later exit
    // gives it back. A failed wdc_addref has already undone its count, and that exit must not call
    // wdc_delref.
    if (wdc_addref(chp) != 0) {
        printf("%s: unable to enable controller\n", wdc->sc_dev.dev_name);
        return;
    }
    if (wdcprobe(chp) == 0) {
        wdc_delref(chp);
        return;
    }
    wdc_xfer_pool_init();
    chp->ch_queue->sc_xfer.init();
    for (int i = 0; i < 2; ++i) {
        ata_drive_data* drvp = &chp->ch_drive[i];
        drvp->drive = static_cast<uint8_t>(i);
        drvp->chnl_softc = chp;
        drvp->n_dmaerrs = 3;
        // With only a 32-bit data port there is nothing to choose, and the flag must be set before
        // the first IDENTIFY transfers data. If both widths exist, wdc_probe_caps tests the wider
        // one later.
        if ((wdc->cap & WDC_CAP_DATA32) && !(wdc->cap & WDC_CAP_DATA16)) drvp->drive_flags |= DRV_CAP32;
        // Tested after the fields above are filled in, so an empty position also has its drive
        // number and channel pointer.
        if (!wdc_has_drive(*drvp)) continue;
        delay(5000);
        ata_params params;
        // A drive that fails its first IDENTIFY gets one more try after a full second.
        if (wdc_ata_get_parms(drvp, CMDF_POLL, &params) != GP_OK) {
            delay(1000000);
            if (wdc_ata_get_parms(drvp, CMDF_POLL, &params) != GP_OK) {
                drvp->drive_flags &= ~(DRV_ATA | DRV_ATAPI);
                if (!(drvp->drive_flags & DRV_OLD)) continue;
                // Perhaps a drive from before IDENTIFY: its registers must take writes.
                wdc_select(chp, i, static_cast<uint8_t>(WDSD_IBM | i << 4));
                delay(10);
                wdc_write_reg(chp, wd_features, 0x58);
                wdc_write_reg(chp, wd_cyl_lo, 0xa5);
                if (wdc_read_reg(chp, wd_cyl_lo) != 0xa5) {
                    drvp->drive_flags &= ~DRV_OLD;
                    continue;
                }
                wdc_select(chp, i, static_cast<uint8_t>(WDSD_IBM | i << 4));
                delay(100);
                // The drive must report ready before it is given a command. Recalibrate then
                // serves as the final test, since it must also end with the drive ready.
                if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000) != 0) {
                    drvp->drive_flags &= ~DRV_OLD;
                    continue;
                }
                wdc_write_reg(chp, wd_command, WDCC_RECAL);
                if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000) != 0) drvp->drive_flags &= ~DRV_OLD;
                continue;
            }
        }
        // One answered IDENTIFY ends the old-drive guess for both positions. If drive 0 answers, a
        // failing drive 1 is dropped at once without the register test; if drive 0 was kept as old
        // and drive 1 answers, drive 0 is dropped.
        chp->ch_drive[0].drive_flags &= ~DRV_OLD;
        chp->ch_drive[1].drive_flags &= ~DRV_OLD;
    }
    if (!wdc_has_drive(chp->ch_drive[0]) && !wdc_has_drive(chp->ch_drive[1])) {
        wdc_delref(chp);
        return;
    }
    if ((chp->ch_drive[0].drive_flags & DRV_ATAPI) || (chp->ch_drive[1].drive_flags & DRV_ATAPI))
        wdc_atapibus_attach(chp);
    for (int i = 0; i < 2; ++i) {
        ata_drive_data* drvp = &chp->ch_drive[i];
        if (!(drvp->drive_flags & (DRV_ATA | DRV_OLD))) continue;
        ata_attach_args aa{&wdc_ata_bustype, chp->channel, 1, drvp};
        // wdc_probe_caps reads the child's name through drv_softc, so it runs only after a child
        // has attached.
        if (config_found(&wdc->sc_dev, &aa, wdprint) != nullptr) wdc_probe_caps(drvp);
    }
    for (auto& d : chp->ch_drive) {
        // A position that no child claimed loses its flags, so the reset below neither waits for
        // it nor reports it.
        if (d.drv_softc == nullptr) d.drive_flags = 0;
        else d.state = 0;
    }
    if (!(wdc->cap & WDC_CAP_SINGLE_RESET)) {
        delay(50);
        (void)wdcreset(chp, 1);
        // Counting down leaves drive 0 selected when both drives are present.
        for (int i = 1; i >= 0; --i) {
            if (!wdc_has_drive(chp->ch_drive[i])) continue;
            wdc_select(chp, i, static_cast<uint8_t>(WDSD_IBM | i << 4));
            if (wdcwait(chp, 0, 0, 10000) != 0)
                printf("%s:%d:%d: device busy\n", wdc->sc_dev.dev_name, chp->channel, i);
        }
    }
    wdc_delref(chp);
}

// Process context, polled commands.
void wdc_probe_caps(ata_drive_data* drvp) {
    wdc_channel* chp = drvp->chnl_softc;
    wdc_softc* wdc = chp->wdc;
    device* drv_dev = drvp->drv_softc;
    const char* name = drv_dev->dev_name;
    ata_params params, params2;
    // A failure here leaves the modes and flags as they were, and the configuration flags below
    // are not applied either.
    if (wdc_ata_get_parms(drvp, CMDF_POLL, &params) != GP_OK) return;
    // The first IDENTIFY was read without DRV_CAP32. The same data is read again with it set, and
    // the wider port is kept only if both copies match byte for byte.
    if ((wdc->cap & (WDC_CAP_DATA16 | WDC_CAP_DATA32)) == (WDC_CAP_DATA16 | WDC_CAP_DATA32)) {
        drvp->drive_flags |= DRV_CAP32;
        if (wdc_ata_get_parms(drvp, CMDF_POLL, &params2) == GP_OK &&
            memcmp(&params, &params2, sizeof params) == 0)
            printf("%s: 32-bit data port\n", name);
        else
            drvp->drive_flags &= ~DRV_CAP32;
    }
    if (drvp->drive_flags & DRV_ATAPI) drvp->PIO_mode = 3;
    // All ones is taken as a word the drive never filled in, not as every extension being present.
    if (params.atap_extensions != 0xffff && (params.atap_extensions & WDC_EXT_MODES)) {
        bool printed = false;
        const char* sep = "";
        bool accepted = false;
        // Bit 0 stands for PIO mode 3 and bit 1 for mode 4, hence the offset of 3. Going from the
        // top down makes the first mode that fits the fastest one.
        for (int i = 7; i >= 0; --i) {
            if (!(params.atap_piomode_supp & (1 << i))) continue;
            // This leaves the whole function, so DRV_MODE stays clear and the configuration flags
            // are not consulted.
            if (i > 4) return;             // modes the controller code knows nothing of
            int mode = i + 3;
            if ((wdc->cap & WDC_CAP_MODE) &&
                wdc_ata_set_mode(drvp, static_cast<uint8_t>(0x08 | mode), CMDF_POLL) != GP_OK)
                continue;
            if (!printed) {
                printf("%s: drive supports PIO mode %d", name, mode);
                sep = ",";
                printed = true;
            }
            accepted = true;
            // The mode printed may exceed the one chosen. With bits 0 and 1 set and PIO_cap 3,
            // mode 4 is accepted and printed, then the next round sets the drive to mode 3 and
            // keeps that.
            if (!(wdc->cap & WDC_CAP_MODE) || wdc->PIO_cap >= mode) {
                drvp->PIO_mode = drvp->PIO_cap = static_cast<uint8_t>(mode);
                break;
            }
        }
        // Nothing has been printed when no mode was accepted, so no line is left open.
        if (!accepted) return;
        drvp->drive_flags |= DRV_MODE;
        // The highest supported DMA mode the drive accepts is announced; the highest the
        // controller can also time is chosen.
        auto scan = [&](uint16_t supp, int cap_bit, uint8_t mode_base, uint8_t limit, const char* what,
                        bool udma, uint8_t* mode, uint8_t* cap, uint16_t flag) {
            bool shown = false;
            for (int i = 7; i >= 0; --i) {
                if (!(supp & (1 << i))) continue;
                // The drive is asked only when the controller can use this kind of DMA and can set
                // modes; otherwise the drive's own claim is taken.
                if ((wdc->cap & cap_bit) && (wdc->cap & WDC_CAP_MODE) &&
                    wdc_ata_set_mode(drvp, static_cast<uint8_t>(mode_base | i), CMDF_POLL) != GP_OK)
                    continue;
                if (!shown) {
                    printf("%s %s mode %d%s", sep, what, i, udma ? wdc_udma_suffix(i) : "");
                    sep = ",";
                    shown = true;
                }
                // Without controller support the drive's best mode is only announced; no mode, cap
                // or flag is stored.
                if (!(wdc->cap & cap_bit)) return;
                // With modes 0 to 5 supported and a limit of 2, mode 5 is announced, and the drive
                // is set to 5, 4, 3 and then 2, which is stored.
                if (!(wdc->cap & WDC_CAP_MODE) || limit >= i) {
                    *mode = *cap = static_cast<uint8_t>(i);
                    drvp->drive_flags |= flag;
                    return;
                }
            }
        };
        // Plain DMA is scanned first and Ultra-DMA second, so the Ultra-DMA setting is the last
        // one the drive receives. Both flags can end up set, and DMA_cap remains as the fallback
        // for wdc_downgrade_mode.
        scan(params.atap_dmamode_supp, WDC_CAP_DMA, 0x20, wdc->DMA_cap, "DMA", false, &drvp->DMA_mode,
             &drvp->DMA_cap, DRV_DMA);
        if (params.atap_extensions & WDC_EXT_UDMA_MODES)
            scan(params.atap_udmamode_supp, WDC_CAP_UDMA, 0x40, wdc->UDMA_cap, "Ultra-DMA", true,
                 &drvp->UDMA_mode, &drvp->UDMA_cap, DRV_UDMA);
        printf("\n");
    }
    if (drvp->ata_vers == 0) {
        if (drvp->drive_flags & DRV_UDMA) drvp->ata_vers = 4;
        else if (drvp->PIO_cap > 2) drvp->ata_vers = 2;
    }
    // Each hex digit of cf_flags governs one kind of transfer: its top bit enables the override
    // and its low three bits give the mode, with 7 turning DMA or Ultra-DMA off. So 0xfac means
    // PIO mode 4, DMA mode 2 and no Ultra-DMA. The cap fields keep what the drive scan found.
    int cf_flags = drv_dev->dev_cfdata != nullptr ? drv_dev->dev_cfdata->cf_flags : 0;
    if (cf_flags & 0x08) {
        drvp->PIO_mode = cf_flags & 0x07;
        drvp->drive_flags |= DRV_MODE;
    }
    if (wdc->cap & WDC_CAP_DMA) {
        if (cf_flags & 0x80) {
            int m = (cf_flags >> 4) & 7;
            if (m == 7) drvp->drive_flags &= ~DRV_DMA;
            else {
                drvp->DMA_mode = static_cast<uint8_t>(m);
                drvp->drive_flags |= DRV_DMA | DRV_MODE;
            }
        }
        if ((wdc->cap & WDC_CAP_UDMA) && (cf_flags & 0x800)) {
            int m = (cf_flags >> 8) & 7;
            if (m == 7) drvp->drive_flags &= ~DRV_UDMA;
            else {
                drvp->UDMA_mode = static_cast<uint8_t>(m);
                drvp->drive_flags |= DRV_UDMA | DRV_MODE;
            }
        }
    }
}

// IPL_BIO.
int wdc_downgrade_mode(ata_drive_data* drvp) {
    wdc_channel* chp = drvp->chnl_softc;
    wdc_softc* wdc = chp->wdc;
    device* drv_dev = drvp->drv_softc;
    int cf_flags = drv_dev != nullptr && drv_dev->dev_cfdata != nullptr ? drv_dev->dev_cfdata->cf_flags : 0;
    // 0x888 covers the three override bits, so a single mode fixed by configuration stops every
    // downgrade for that drive.
    if (!(drvp->drive_flags & DRV_MODE) || !(wdc->cap & WDC_CAP_MODE) || (cf_flags & 0x888)) return 0;
    const char* name = drv_dev != nullptr ? drv_dev->dev_name : wdc->sc_dev.dev_name;
    // Mode 2 falls to 1, and anything above 2 falls straight to 2. A drive at mode 5 therefore
    // goes to 2, then 1, then to plain DMA or PIO on further calls.
    if ((drvp->drive_flags & DRV_UDMA) && drvp->UDMA_mode > 1) {
        drvp->UDMA_mode = drvp->UDMA_mode == 2 ? 1 : 2;
        printf("%s: transfer error, downgrading to Ultra-DMA mode %d\n", name, drvp->UDMA_mode);
    } else if ((drvp->drive_flags & DRV_UDMA) && !(drvp->drive_flags & DRV_DMAERR)) {
        // Ultra-DMA at mode 0 or 1 gives way to the best plain DMA mode. With DRV_DMAERR set this
        // step is skipped and the drive goes straight to PIO.
        drvp->drive_flags &= ~DRV_UDMA;
        drvp->drive_flags |= DRV_DMA;
        drvp->DMA_mode = drvp->DMA_cap;
        printf("%s: transfer error, downgrading to DMA mode %d\n", name, drvp->DMA_mode);
    } else if (drvp->drive_flags & (DRV_DMA | DRV_UDMA)) {
        drvp->drive_flags &= ~(DRV_DMA | DRV_UDMA);
        drvp->PIO_mode = drvp->PIO_cap;
        printf("%s: transfer error, downgrading to PIO mode %d\n", name, drvp->PIO_mode);
    } else {
        // The drive already runs in PIO; 0 tells the caller that nothing changed and no reset was
        // done.
        return 0;
    }
    // The controller is reprogrammed for the new mode before the reset, which also clears both
    // drives' state.
    if (wdc->set_modes != nullptr) wdc->set_modes(chp);
    wdc_reset_channel(drvp);
    return 1;
}

// IPL_BIO. Queued transfers stay queued; each drive is set up again before its next one.
void wdc_reset_channel(ata_drive_data* drvp) {
    wdc_channel* chp = drvp->chnl_softc;
    (void)wdcreset(chp, 1);
    // The software reset reaches both drives, so both start over even though only one was passed
    // in.
    chp->ch_drive[0].state = 0;
    chp->ch_drive[1].state = 0;
}

void wdc_print_modes(wdc_channel* chp) {
    for (auto& d : chp->ch_drive) {
        if (!wdc_has_drive(d) || d.drv_softc == nullptr) continue;
        printf("%s(%s:%d:%d): using PIO mode %d", d.drv_softc->dev_name, chp->wdc->sc_dev.dev_name,
               chp->channel, d.drive, d.PIO_mode);
        if (d.drive_flags & DRV_DMA) printf(", DMA mode %d", d.DMA_mode);
        if (d.drive_flags & DRV_UDMA) printf(", Ultra-DMA mode %d%s", d.UDMA_mode, wdc_udma_suffix(d.UDMA_mode));
        if (d.drive_flags & (DRV_DMA | DRV_UDMA)) printf(" (using DMA data transfers)");
        printf("\n");
    }
}

// Calls nest: the enable hook runs only when the count leaves 0, and each success needs one
// wdc_delref. IPL_BIO keeps the count and the hook call together.
int wdc_addref(wdc_channel* chp) {
    wdc_softc* wdc = chp->wdc;
    spl_guard s(IPL_BIO);
    if (wdc->sc_refcnt++ == 0 && wdc->sc_enable != nullptr) {
        int error = wdc->sc_enable(&wdc->sc_dev, 1);
        if (error != 0) {
            // The count goes back to 0, so the next caller tries the hook again.
            --wdc->sc_refcnt;
            return error;
        }
    }
    return 0;
}

void wdc_delref(wdc_channel* chp) {
    wdc_softc* wdc = chp->wdc;
    spl_guard s(IPL_BIO);
    if (--wdc->sc_refcnt == 0 && wdc->sc_enable != nullptr) (void)wdc->sc_enable(&wdc->sc_dev, 0);
}

int wdcactivate(device* self, int act) {
    // The cast relies on the device being the first member of wdc_softc.
    auto* wdc = reinterpret_cast<wdc_softc*>(self);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act != DVACT_DEACTIVATE) return 0;
    for (int i = 0; i < wdc->nchannels; ++i) {
        wdc_channel* chp = wdc->channels[i];
        int error = 0;
        // The ATAPI bus goes before the directly attached drives. The first error ends the walk,
        // and children already deactivated stay so.
        if (chp->atapibus != nullptr) error = config_deactivate(chp->atapibus);
        for (int d = 0; error == 0 && d < 2; ++d)
            if (chp->ch_drive[d].drv_softc != nullptr) error = config_deactivate(chp->ch_drive[d].drv_softc);
        if (error != 0) return error;
    }
    return 0;
}

int wdcdetach(device* self, int flags) {
    auto* wdc = reinterpret_cast<wdc_softc*>(self);
    for (int i = 0; i < wdc->nchannels; ++i) {
        wdc_channel* chp = wdc->channels[i];
        if (chp->atapibus != nullptr) {
            int error = config_detach(chp->atapibus, flags);
            if (error != 0) return error;
        }
        for (auto& d : chp->ch_drive) {
            // ATAPI drives are children of the ATAPI bus and went with it above, so detaching them
            // here would do it twice.
            if (d.drive_flags & DRV_ATAPI || d.drv_softc == nullptr) continue;
            int error = config_detach(d.drv_softc, flags);
            if (error != 0) return error;
        }
        // Left until the channel's children have detached. An error above returns first, leaving
        // this channel's pending transfers alone while earlier channels are already done.
        wdc_kill_pending(chp);
    }
    return 0;
}

// Autoconfiguration passes the parent's name in pnp only when no driver took the device, so the
// line then has to name the device itself.
int wdprint(void* aux, const char* pnp) {
    auto* aa = static_cast<ata_attach_args*>(aux);
    if (pnp != nullptr) printf("wd at %s", pnp);
    printf(" channel %d drive %d", aa->aa_channel, aa->aa_drv_data->drive);
    return UNCONF;
}
