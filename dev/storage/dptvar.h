// The DPT EATA core: command blocks in one DMA area, each carrying its 44-byte EATA command
// packet, posted by bus address through the board's registers, their ends reported one at a
// time in the board's status packet; the board's channels offered as SCSI channels of one
// adapter.
//
// Rules:
// - The free list and posting change at IPL_BIO; the board takes a command only while its
//   auxiliary busy bit is clear.
// - A status packet is used only when its id names a block the board holds; anything else
//   is reported and dropped. A block ends once.
// - Every interrupt-driven transfer has its time-out armed: the first expiry aborts the
//   command, the second resets the board and ends every posted block (the timed-out one
//   with a time-out, the rest with a reset).
// - The interrupt routine claims nothing until dpt_init is done, and takes a bounded number
//   of status packets per call.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/dptreg.h"

struct buf;

enum : int {
    DPT_CCB_ABORT = 0x01,                      // aborted once
    DPT_CCB_INTR = 0x02,                       // completed
    DPT_CCB_PRIVATE = 0x04,                    // polled by its issuer
    DPT_CCB_POSTED = 0x08,                     // the board holds it
};

struct dpt_ccb {                           // 248 bytes, fields in this order
    uint8_t cp_ctl0;                       // 0
    uint8_t cp_senselen;                   // 1
    uint8_t cp_unused0[3];
    uint8_t cp_ctl1;                       // 5
    uint8_t cp_ctl2;                       // 6
    uint8_t cp_ctl3;                       // 7: target | channel << 5
    uint8_t cp_ctl4;                       // 8: identify
    uint8_t cp_unused1[3];
    uint8_t cp_cdb[12];                    // 12
    uint32_t cp_datalen;                   // 24, big-endian
    uint32_t cp_ccbid;                     // 28, host order
    uint32_t cp_dataaddr;                  // 32, big-endian
    uint32_t cp_stataddr;                  // 36, big-endian
    uint32_t cp_senseaddr;                 // 40, big-endian
    eata_sg ccb_sg[DPT_SG_SIZE];           // 44
    uint8_t ccb_sense[DPT_SENSE_SIZE];     // 180
    int ccb_flg;                           // 212
    int ccb_timeout;                       // 216, ms
    uint32_t ccb_ccbpa;                    // 220
    bus_dmamap_t ccb_dmamap_xfer;          // 224
    int ccb_hba_status;                    // 228
    int ccb_scsi_status;                   // 232
    int ccb_id;                            // 236
    dpt_ccb* ccb_next;                     // 240: free list
    scsipi_xfer* ccb_xs;                   // 244
};
static_assert(size_is<dpt_ccb, 248>() && offsetof(dpt_ccb, cp_cdb) == 12 && offsetof(dpt_ccb, ccb_sg) == 44 &&
              offsetof(dpt_ccb, ccb_sense) == 180 && offsetof(dpt_ccb, ccb_xs) == 244);

struct dpt_softc {                         // fields in this order
    device sc_dv;
    scsipi_adapter sc_adapt;
    scsipi_channel sc_chans[DPT_MAX_CHANNELS];
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap;                // the block area
    intr_handler* sc_ih;
    dpt_ccb* sc_ccbs;
    eata_sp* sc_stp;
    uint32_t sc_stpoff;
    uint32_t sc_stppa;
    uint8_t* sc_scr;
    uint32_t sc_scroff;
    uint32_t sc_scrpa;
    uint32_t sc_dmamapsize;
    int sc_hbaid[DPT_MAX_CHANNELS];
    int sc_nccbs;
    dpt_ccb* sc_free_ccb;
    uint8_t sc_ec[DPT_CONFIG_KEEP];
    int sc_nchannels;                      // bound to the three channel records
    bool sc_ready;                         // dpt_init done
};

extern cfdriver dpt_cd;

// Process context. 0, or -1 with the reason printed.
int dpt_readcfg(dpt_softc* sc);
// Process context. 0, or -1 with the reason printed: the board is then left unused.
int dpt_init(dpt_softc* sc, const char* intrstr);
int dpt_intr(void* arg);
// IPL_BIO. The status packets waiting, for the interrupt and for pollers.
int dpt_intr_work(dpt_softc* sc);
// IPL_BIO. 0 posted, -1 the board stayed busy.
[[nodiscard]] int dpt_cmd(dpt_softc* sc, dpt_ccb* ccb, int eatacmd, int icmd);
void dpt_minphys(buf* bp);
void dpt_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
// The board name for the model digits of its inquiry data.
const char* dpt_board_name(const uint8_t* inquiry);
void dpt_shutdown(void* arg);
int dpt_free_count(const dpt_softc* sc);

extern const cfattach dpt_pci_ca;
int dpt_pci_match(device* parent, cfdata* cf, void* aux);
void dpt_pci_attach(device* parent, device* self, void* aux);
