// IDENTIFY, SET FEATURES transfer mode, and the DMA error accounting that steps a failing
// drive down to slower modes.
//
// Rules:
// - Both commands go through the channel queue: polled at attach, sleeping ("wdccmd") with
//   CMDF_WAIT.
// - ata_dma_error runs at IPL_BIO, from the transfer code.
#include "dev/ata/wdcvar.h"

#include "core/lib/libkern.h"

int wdc_ata_get_parms(ata_drive_data* drvp, uint16_t flags, ata_params* prms) {
    uint8_t tb[512];
    wdc_command cmd;
    memset(tb, 0, sizeof tb);
    memset(prms, 0, sizeof *prms);
    memset(&cmd, 0, sizeof cmd);
    if (drvp->drive_flags & DRV_ATA) {
        cmd.r_command = WDCC_IDENTIFY;
        cmd.r_st_bmask = WDCS_DRDY;
        cmd.r_st_pmask = WDCS_DRQ;
        cmd.timeout = 1000;
    } else if (drvp->drive_flags & DRV_ATAPI) {
        cmd.r_command = ATAPI_IDENTIFY_DEVICE;
        cmd.r_st_bmask = 0;
        cmd.r_st_pmask = WDCS_DRQ;
        cmd.timeout = 10000;
    } else {
        return GP_ERR;
    }
    cmd.flags = static_cast<uint16_t>(flags | CMDF_READ);
    cmd.data = tb;
    cmd.bcount = sizeof tb;
    if (wdc_exec_command(drvp, &cmd) != ATA_R_COMPLETE) return GP_AGAIN;
    if ((cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) || !(cmd.flags & CMDF_XFDONE)) return GP_ERR;
    memcpy(prms, tb, sizeof *prms);
    // Packet devices of two makers send their strings in natural order.
    bool natural = (prms->atap_config & WDC_CFG_ATAPI_MASK) == WDC_CFG_ATAPI &&
                   ((prms->atap_model[0] == 'N' && prms->atap_model[1] == 'E') ||
                    (prms->atap_model[0] == 'F' && prms->atap_model[1] == 'X'));
    if (!natural) {
        auto swap = [](uint8_t* p, size_t n) {
            for (size_t i = 0; i + 1 < n; i += 2) {
                uint8_t t = p[i];
                p[i] = p[i + 1];
                p[i + 1] = t;
            }
        };
        swap(prms->atap_model, sizeof prms->atap_model);
        swap(prms->atap_serial, sizeof prms->atap_serial);
        swap(prms->atap_revision, sizeof prms->atap_revision);
    }
    return GP_OK;
}

int wdc_ata_set_mode(ata_drive_data* drvp, uint8_t mode, uint16_t flags) {
    wdc_command cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.r_command = WDCC_SETFEATURES;
    cmd.r_st_bmask = 0;
    cmd.r_st_pmask = 0;
    cmd.r_precomp = WDSF_SET_MODE;
    cmd.r_count = mode;
    cmd.flags = static_cast<uint16_t>(CMDF_READ | flags);
    cmd.timeout = 1000;
    if (wdc_exec_command(drvp, &cmd) != ATA_R_COMPLETE) return GP_AGAIN;
    if (cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) return GP_ERR;
    return GP_OK;
}

void ata_dma_error(ata_drive_data* drvp) {
    ++drvp->n_dmaerrs;
    if (drvp->n_dmaerrs > 3) {
        if (drvp->n_xfers <= 4000) {
            (void)wdc_downgrade_mode(drvp);
            drvp->n_dmaerrs = 3;
            drvp->n_xfers = 0;
        } else {
            drvp->n_dmaerrs = drvp->n_xfers = 1;
        }
    } else if (drvp->n_xfers > 4000) {
        drvp->n_dmaerrs = drvp->n_xfers = 1;
    }
}
