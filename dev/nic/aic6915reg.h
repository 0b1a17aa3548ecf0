// The Adaptec AIC-6915 (Starfire): the chip addresses and functional registers the sf driver
// uses, and the four rings of its control block (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- General registers, by chip address (through the base window).
constexpr uint32_t SF_GENREG_OFFSET = 0x50000;   // where the functional window starts
constexpr uint32_t SF_FUNCREG_SIZE = 0x100;
constexpr uint32_t SF_STATION_STORE = 0x51000;   // configuration store, 4 bytes a word
constexpr uint32_t SF_MII_PHY_REG(int phy, int reg) { return 0x52000 + uint32_t(phy) * 128 + uint32_t(reg) * 4; }
constexpr uint32_t SF_MacConfig1 = 0x55000;
constexpr uint32_t SF_BkToBkIPG = 0x55008;
constexpr uint32_t SF_PERFECT_BASE = 0x56000;    // 16 entries of 16 bytes
constexpr uint32_t SF_HASH_BASE = 0x56100;       // 32 words 16 bytes apart
constexpr uint32_t SF_STATS_BASE = 0x57000;
constexpr int SF_NSTATS = 33;

enum : uint32_t {
    MiiDataValid = 0x80000000u,
    MiiBusy = 0x40000000u,
    MC1_FullDuplex = 0x0002,
    MC1_SoftRst = 0x8000,
    MC1_DEFAULT = 0x0004,
    BkToBk_FDX = 0x15,
    BkToBk_HDX = 0x11,
};

// ---- Functional registers (offsets in the functional window).
enum : uint32_t {
    SF_PciDeviceConfig = 0x40,
    SF_IndirectIoAccess = 0x68,
    SF_IndirectIoDataPort = 0x6c,
    SF_GeneralEthernetCtrl = 0x70,
    SF_InterruptStatus = 0x80,
    SF_InterruptEn = 0x88,
    SF_TxDescQueueCtrl = 0x90,
    SF_TxDescQueueHighAddr = 0x94,         // the transmit descriptors' bus address
    SF_HiPrTxDescQueueBaseAddr = 0x98,
    SF_LoPrTxDescQueueBaseAddr = 0x9c,
    SF_TxDescQueueProducerIndex = 0xa0,
    SF_TransmitFrameCSR = 0xb0,
    SF_CompletionQueueHighAddr = 0xb4,
    SF_TxCompletionQueueCtrl = 0xb8,
    SF_RxCompletionQueue1Ctrl = 0xbc,
    SF_RxCompletionQueue2Ctrl = 0xc0,
    SF_CompletionQueueConsumerIndex = 0xc4,
    SF_CompletionQueueProducerIndex = 0xc8,
    SF_RxHiPrCompletionPtrs = 0xcc,
    SF_RxDmaCtrl = 0xd0,
    SF_RxDescQueue1Ctrl = 0xd4,
    SF_RxDescQueue2Ctrl = 0xd8,
    SF_RxDescQueueHighAddress = 0xdc,
    SF_RxDescQueue1LowAddress = 0xe0,
    SF_RxDescQueue2LowAddress = 0xe4,
    SF_RxDescQueue1Ptrs = 0xe8,
    SF_RxDescQueue2Ptrs = 0xec,
    SF_RxAddressFilteringCtl = 0xf4,
};

constexpr uint32_t PDC_SoftReset = 0x1;
constexpr uint32_t PDC_System64 = 0x4;
constexpr uint32_t PDC_RUN = 0x802100;
constexpr uint32_t GEC_RUN = 0x0f;         // receive and transmit, DMA and MAC

// Interrupt status.
enum : uint32_t {
    IS_PCIPadInt = 0x00000001,             // any interrupt pending
    IS_RxQ1DoneInt = 0x00000100,
    IS_TxFrameCompleteInt = 0x00001000,
    IS_TxDmaDoneInt = 0x00002000,
    IS_TxDataLowInt = 0x00040000,          // transmit FIFO underrun
    IS_DmaErrInt = 0x00080000,
    IS_AbnormalInterrupt = 0x02000000,
    IS_StatisticWrapInt = 0x08000000,
};
constexpr uint32_t SF_INTR_ENABLE = IS_PCIPadInt | IS_RxQ1DoneInt | IS_TxFrameCompleteInt | IS_TxDmaDoneInt |
                                    IS_DmaErrInt | IS_StatisticWrapInt;
static_assert(SF_INTR_ENABLE == 0x08083101);

constexpr uint32_t TDQC_DEFAULT = 0x430;
constexpr uint32_t RCQ1C_TYPE = 0x30;
constexpr uint32_t RXDMA_DEFAULT = 0x604;
constexpr uint32_t RDQ1C_BUFLEN = 2048u << 16;
constexpr uint32_t txprod(uint32_t v) { return (v >> 20) & 0x7f; }   // what the register reads back
constexpr uint32_t cq_rx(uint32_t v) { return v & 0x7ff; }           // bits 0-10
constexpr uint32_t cq_tx(uint32_t v) { return (v >> 16) & 0x7ff; }   // bits 16-26

// Receive filter control.
enum : uint32_t {
    RAFC_PromiscuousMode = 0x01,
    RAFC_PassMulticast = 0x02,
    RAFC_PassBroadcast = 0x04,
    RAFC_HashFilter = 0x20,
    RAFC_PerfectFilter = 0x40,
    RAFC_MODES = 0xf0,
};

// ---- The control block.
constexpr int SF_NTXDESC = 256;
constexpr int SF_NTCD = 1024;
constexpr int SF_NRXDESC = 256;
constexpr int SF_NRCD = 1024;
constexpr int SF_NTXFRAGS = 15;
constexpr int SF_MAX_TXPENDING = SF_NTXDESC - 1;

struct sf_txdesc0 {                        // 128 bytes
    uint32_t td_word0;                     // flags | frame length
    uint32_t td_word1;                     // fragment count
    struct {
        uint32_t fr_addr;
        uint32_t fr_len;
    } td_frags[SF_NTXFRAGS];
};
static_assert(size_is<sf_txdesc0, 128>());
enum : uint32_t {
    TD_W0_ID = 0xb1000000u,                // descriptor type and CRC
    TD_W0_END = 0x04000000u,               // the last descriptor of the ring
    TD_W0_INTR = 0x08000000u,
};

constexpr uint32_t TCD_DMA_ID = 0x80000000u;
constexpr uint32_t tcd_index(uint32_t w) { return (w & 0x7fff) / 128; }   // the descriptor's byte offset

struct sf_rcd_full {                       // 16 bytes
    uint32_t rcd_word0;
    uint32_t rcd_timestamp;
    uint32_t rcd_word2;
    uint32_t rcd_word3;
};
static_assert(size_is<sf_rcd_full, 16>());
constexpr uint32_t RCD_W0_ID = 0x40000000u;
constexpr uint32_t RCD_W0_OK = 0x20000000u;
constexpr uint32_t rcd_len(uint32_t w) { return w & 0xffff; }
constexpr uint32_t rcd_index(uint32_t w) { return (w >> 16) & 0x7ff; }

constexpr uint32_t RD_V = 0x1;             // a receive descriptor's valid bit
constexpr int SF_RXBUF_LEN = 2048;
