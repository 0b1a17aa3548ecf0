// The NCR 53C9x family of SCSI protocol chips (ESP, FAS, AM53C974): register numbers, the
// bits of the status, interrupt and status-2 registers, configuration bits, chip commands,
// bus phases as the chip reports them, and the SCSI message codes the core sends and takes.
//
// Registers are 8 bits and numbered 0-15; a bus front end turns a number into an address.
// Several numbers read one register and write another.
#pragma once

#include <cstdint>

// ---- Register numbers (read / write).
enum : int {
    NCR_TCL = 0,                           // - / transfer count, low byte
    NCR_TCM = 1,                           // - / transfer count, middle byte
    NCR_FIFO = 2,                          // FIFO data
    NCR_CMD = 3,                           // - / command
    NCR_STAT = 4,                          // status / bus id of the target to select
    NCR_SELID = 4,
    NCR_INTR = 5,                          // interrupt / selection time-out
    NCR_TIMEOUT = 5,
    NCR_STEP = 6,                          // sequence step / synchronous period (clocks per byte)
    NCR_SYNCTP = 6,
    NCR_FFLAG = 7,                         // FIFO flags / synchronous offset
    NCR_SYNCOFF = 7,
    NCR_CFG1 = 8,
    NCR_STAT2 = 9,                         // status 2 (FAS366) / clock conversion factor
    NCR_CCF = 9,
    NCR_CFG2 = 11,
    NCR_CFG3 = 12,
    NCR_CFG4 = 13,                         // AM53C974; configuration 5 then 4 on ESP406/FAS408
    NCR_CFG5 = 13,
    NCR_TCH = 14,                          // transfer count, high byte (24-bit count enabled)
    NCR_TCX = 15,                          // FAS366: written 0 after the transfer count
};

// ---- Status register.
enum : uint8_t {
    NCRSTAT_INT = 0x80,                    // an interrupt is pending (read by some front ends)
    NCRSTAT_GE = 0x40,                     // gross error
    NCRSTAT_PE = 0x20,                     // parity error
    NCRSTAT_TC = 0x10,                     // terminal count: the programmed count ran out
    NCRSTAT_PHASE = 0x07,                  // the bus phase
};

// ---- Interrupt register.
enum : uint8_t {
    NCRINTR_SBR = 0x80,                    // SCSI bus reset
    NCRINTR_ILL = 0x40,                    // illegal command
    NCRINTR_DIS = 0x20,                    // disconnect
    NCRINTR_BS = 0x10,                     // bus service
    NCRINTR_FC = 0x08,                     // function complete
    NCRINTR_RESEL = 0x04,                  // reselected
    NCRINTR_DONE = NCRINTR_FC | NCRINTR_BS,   // selection done
};

constexpr uint8_t NCRSTEP_MASK = 0x07;
constexpr uint8_t NCRFIFO_FF = 0x1f;       // FIFO flags: bytes in the FIFO

// ---- Status 2 (FAS366).
enum : uint8_t {
    NCRFAS_STAT2_EMPTY = 0x80,             // FIFO empty
    NCRFAS_STAT2_ISHUTTLE = 0x20,          // an odd byte waits in the 16-bit input latch
};

// ---- Configuration bits the core uses.
enum : uint8_t {
    NCRCFG1_PARENB = 0x10,                 // parity checking
    NCRCFG1_BUSID = 0x07,                  // own id
    NCRCFG2_FE = 0x40,                     // 24-bit transfer count (features enable)
    NCRCFG3_AM_FASTSCSI = 0x10,            // AM53C974: fast SCSI
    NCRFASCFG3_BASE = 0x81,                // FAS366: the base value
    NCRFASCFG3_FASTSCSI = 0x02,
    NCRFASCFG3_EWIDE = 0x40,               // FAS366: wide transfers for this target
    NCRCFG5_CRS1 = 0x04,                   // ESP406/FAS408: set when configuration 5 is written
};

// ---- Chip commands; NCRCMD_DMA makes a command use DMA and the programmed count.
enum : uint8_t {
    NCRCMD_NOP = 0x00,
    NCRCMD_FLUSH = 0x01,
    NCRCMD_RSTCHIP = 0x02,
    NCRCMD_RSTSCSI = 0x03,
    NCRCMD_TRANS = 0x10,
    NCRCMD_ICCS = 0x11,                    // status and message bytes into the FIFO
    NCRCMD_MSGOK = 0x12,                   // message accepted
    NCRCMD_TRPAD = 0x18,
    NCRCMD_SETATN = 0x1a,
    NCRCMD_RSTATN = 0x1b,
    NCRCMD_SELNATN = 0x41,
    NCRCMD_SELATN = 0x42,                  // one message byte, then the command
    NCRCMD_SELATNS = 0x43,                 // stop after the first message byte
    NCRCMD_ENSEL = 0x44,                   // enable selection and reselection
    NCRCMD_SELATN3 = 0x46,                 // three message bytes, then the command
    NCRCMD_DMA = 0x80,
};

// ---- Bus phases: the chip's three phase bits, and two values of the core's own.
enum : int {
    DATA_OUT_PHASE = 0,
    DATA_IN_PHASE = 1,
    COMMAND_PHASE = 2,
    STATUS_PHASE = 3,
    MESSAGE_OUT_PHASE = 6,
    MESSAGE_IN_PHASE = 7,
    BUSFREE_PHASE = 0x100,                 // the interrupt register showed a disconnect
    INVALID_PHASE = 0x101,                 // nothing known yet
    PHASE_MSG = 0x04,                      // within a phase value: message phase
    PHASE_CD = 0x02,                       // command or status (not data)
};

// ---- SCSI messages.
enum : uint8_t {
    MSG_CMDCOMPLETE = 0x00,
    MSG_EXTENDED = 0x01,
    MSG_SAVEDATAPOINTER = 0x02,
    MSG_RESTOREPOINTERS = 0x03,
    MSG_DISCONNECT = 0x04,
    MSG_INITIATOR_DET_ERR = 0x05,
    MSG_ABORT = 0x06,
    MSG_MESSAGE_REJECT = 0x07,
    MSG_NOOP = 0x08,
    MSG_PARITY_ERROR = 0x09,
    MSG_BUS_DEV_RESET = 0x0c,
    MSG_IDENTIFYFLAG = 0x80,
    MSG_IDENTIFY_DISCPRIV = 0x40,
    MSG_EXT_SDTR = 0x01,
    MSG_EXT_SDTR_LEN = 0x03,
    MSG_EXT_WDTR = 0x03,
    MSG_EXT_WDTR_LEN = 0x02,
};
constexpr uint8_t msg_identify(int lun, bool disconnect) {
    return static_cast<uint8_t>(MSG_IDENTIFYFLAG | (disconnect ? MSG_IDENTIFY_DISCPRIV : 0) | (lun & 7));
}
static_assert(msg_identify(3, true) == 0xc3 && msg_identify(1, false) == 0x81);

// SCSI status bytes.
enum : uint8_t {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK = 0x02,
    SCSI_STATUS_BUSY = 0x08,
    SCSI_STATUS_QUEUE_FULL = 0x28,
    SCSI_STATUS_MASK = 0x3e,
};
