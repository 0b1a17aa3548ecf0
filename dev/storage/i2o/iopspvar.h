// An IOP's SCSI or Fibre Channel bus-adapter port as a SCSI host adapter ("iopsp" at "iop"):
// each transfer goes as an I2O SCSI command-block request to the peripheral's TID, found in
// a map from (target, LUN) kept in step with the IOP's LCT.
//
// Rules:
// - Requests run at IPL_BIO from the mid-layer; completions from the IOP's interrupt or from
//   the poll loop of a polled transfer. The map is replaced at IPL_BIO.
// - Every unpolled transfer has its time-out armed: the first expiry sends an abort for its
//   transaction context, the second ends it with XERR_TIMEOUT and frees its wrapper (a late
//   reply then fails the generation check).
// - The transfer limit keeps an unaligned page list inside the frame.
#pragma once

#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/i2o/iopvar.h"

struct iopsp_softc {                       // fields in this order
    device sc_dv;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    iop_initiator sc_ii;
    uint16_t* sc_tidmap;                   // target * 8 + lun: 0 none, 0xffff another's, else the TID
    uint32_t sc_chgind;
    int sc_curqd;                          // outstanding requests
};
constexpr uint16_t IOPSP_TID_INUSE = 0xffff;
constexpr uint32_t SCBUSIORESCAN = 0x20005503;

extern const cfattach iopsp_ca;
extern cfdriver iopsp_cd;
int iopsp_match(device* parent, cfdata* cf, void* aux);
void iopsp_attach(device* parent, device* self, void* aux);
void iopsp_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void iopsp_intr(device* dv, iop_msg* im, void* reply);
int iopsp_reconfig(device* dv);
int iopsp_rescan(iopsp_softc* sc);
int iopsp_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void* data, int flags, proc* p);
void iopsp_adjqparam(device* dv, int n);
void iopsp_minphys(buf* bp);
