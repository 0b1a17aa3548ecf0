// pcscp: the AMD Am53c974 PCI SCSI controller, a 53C9x chip core behind the chip's own
// bus-master DMA engine. The front end maps the chip, sets the core's chip facts and gives
// it the glue table: register access at a 4-byte stride and the DMA engine, which takes a
// memory descriptor list (MDL) of the transfer's 4 KB pages.
//
// The emulator's Am53c974 (PCI subsystem vendor 0x1af4) has no MDL and no blast and takes
// the start-address register as a linear address: there each DMA covers one physically
// contiguous run of the buffer, its size lowered to that run.
//
// Rules:
// - The glue runs from the core at IPL_BIO.
// - The data map is loaded from set-up to the end of the DMA (interrupt, stop or reset).
// - Every wait on the engine is bounded.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "dev/storage/ncr53c9xvar.h"

struct intr_handler;

// The DMA engine's registers (32 bits), beside the chip's at 4 n.
enum : uint32_t {
    DMA_CMD = 0x40,                        // command
    DMA_STC = 0x44,                        // start transfer count
    DMA_SPA = 0x48,                        // start physical address (MDL: offset in the first page)
    DMA_STAT = 0x54,                       // status
    DMA_SMDLA = 0x58,                      // start MDL address
};
enum : uint32_t {
    DMACMD_IDLE = 0x00,
    DMACMD_BLAST = 0x01,                   // flush the engine's bytes to memory
    DMACMD_ABORT = 0x02,
    DMACMD_START = 0x03,
    DMACMD_CMDMASK = 0x03,
    DMACMD_MDL = 0x10,                     // use the MDL
    DMACMD_DIR = 0x80,                     // to memory
};
enum : uint32_t {
    DMASTAT_ERR = 0x02,
    DMASTAT_ABT = 0x04,
    DMASTAT_DONE = 0x08,
    DMASTAT_BCMP = 0x20,                   // blast complete
};

constexpr uint16_t PCI_VENDOR_AMD = 0x1022;
constexpr uint16_t PCI_PRODUCT_AMD_PCSCSI = 0x2020;
constexpr uint16_t PCI_SUBVENDOR_EMULATOR = 0x1af4;
constexpr int PCSCP_IOBA = 0x10;

constexpr uint32_t MDL_ENTRIES = 17;       // 64 KB in any alignment
constexpr uint32_t MDL_SIZE = MDL_ENTRIES * 4;
constexpr uint32_t PCSCP_MAXXFER = 65536;  // the data map
constexpr int PCSCP_FIFO_DRAIN_WAIT = 1000;   // us
constexpr int PCSCP_BLAST_POLLS = 32768;
constexpr int PCSCP_DONE_WAIT = 10000;     // us

struct pcscp_softc {                       // fields in this order
    ncr53c9x_softc sc_ncr53c9x;            // first: the core's record
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    intr_handler* sc_ih;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_xfermap;               // data: 64 KB, 17 segments
    uint32_t* sc_mdladdr;                  // the MDL (little-endian page addresses)
    bus_dmamap_t sc_mdldmap;
    int sc_active;                         // a DMA was started and not finished
    int sc_datain;                         // the current transfer goes to memory
    uint32_t sc_dmasize;                   // its size
    uint8_t** sc_dmaaddr;                  // the core's data pointer
    int32_t* sc_pdmalen;                   // the core's bytes left
    bool sc_loaded;                        // the data map holds the current transfer
    bool sc_linear;                        // the engine takes one linear run (no MDL, no blast)
    bus_dma_segment sc_mdlseg;             // the MDL's memory
};
static_assert(offsetof(pcscp_softc, sc_ncr53c9x) == 0);

extern const cfattach pcscp_ca;
extern cfdriver pcscp_cd;
extern const ncr53c9x_glue pcscp_glue;

int pcscp_match(device* parent, cfdata* cf, void* aux);
void pcscp_attach(device* parent, device* self, void* aux);

uint8_t pcscp_read_reg(ncr53c9x_softc* sc, int reg);
void pcscp_write_reg(ncr53c9x_softc* sc, int reg, uint8_t v);
int pcscp_dma_isintr(ncr53c9x_softc* sc);
void pcscp_dma_reset(ncr53c9x_softc* sc);
int pcscp_dma_intr(ncr53c9x_softc* sc);
int pcscp_dma_setup(ncr53c9x_softc* sc, uint8_t** addr, int32_t* len, int datain, uint32_t* dmasize);
void pcscp_dma_go(ncr53c9x_softc* sc);
void pcscp_dma_stop(ncr53c9x_softc* sc);
int pcscp_dma_isactive(ncr53c9x_softc* sc);
