// Registers of the Adaptec AIC-7xxx SCSI chips as the ahc driver uses them: byte offsets
// from the register handle, and the bits and values written or tested. Scratch registers
// (0x20-0x5f, 0x70-0x7f) carry the protocol between the host and the sequencer program.
#pragma once

#include <cstdint>

enum : uint32_t {
    AHC_SCSISEQ = 0x00,     // 0x01 drives SCSI reset; 0x40 selection in progress
    AHC_SXFRCTL0 = 0x01,    // 0x88 at init; 0x20 Ultra timing; 0x08 target-role handshake
    AHC_SXFRCTL1 = 0x02,    // config bits 0x38 | termination 0x01 | 0x06
    AHC_SCSISIG = 0x03,     // phase in bits 5-7, 0x10 ATN
    AHC_SCSIRATE = 0x04,
    AHC_SCSIID = 0x05,      // own id (non-Ultra2) or sync offset (Ultra2)
    AHC_SCSIDATL = 0x06,    // message byte with handshake
    AHC_SSTAT0 = 0x0b,      // read: 0x80 target role; write: clear status 0
    AHC_SSTAT1 = 0x0c,      // read: status 1; write: clear status 1
    AHC_SSTAT2 = 0x0d,      // 0x10 expander active
    AHC_SSTAT3 = 0x0e,
    AHC_SCSIID_ULTRA2 = 0x0f,
    AHC_SIMODE1 = 0x11,     // 0x08 bus free, 0x20 reset interrupt enables
    AHC_SCSIBUSL = 0x12,
    AHC_HADDR = 0x14,       // 0x14-0x17
    AHC_TARGID = 0x18,
    AHC_SPIOCAP_REG = 0x1b,     // 0x08 SEEPROM, 0x04 BIOS EEPROM, 0x01 auto termination
    AHC_BRDCTL = 0x1d,
    AHC_SEECTL = 0x1e,
    AHC_SBLKCTL = 0x1f,     // 0x08 channel B selected, 0x02 wide, 0x20 aic7770 probe bit

    AHC_TARG_SCSIRATE = 0x20,   // 0x20-0x2f, later the CDB-size table at 0x20-0x27
    AHC_ULTRA_ENB = 0x30,       // 0x30/0x31
    AHC_DISC_DSB = 0x32,        // 0x32/0x33
    AHC_MSG_OUT = 0x34,
    AHC_SEQ_FLAGS = 0x36,
    AHC_SAVED_TCL = 0x37,
    AHC_SG_NEXT = 0x39,         // 0x39-0x3c
    AHC_LASTPHASE = 0x3d,
    AHC_WAITING_SCBH = 0x3e,
    AHC_DISCONNECTED_SCBH = 0x3f,
    AHC_FREE_SCBH = 0x40,
    AHC_HSCB_ADDR = 0x41,       // 0x41-0x44
    AHC_SHARED_DATA_ADDR = 0x45,// 0x45-0x48
    AHC_QOUTFIFO_END = 0x49,    // 0x49-0x4c: shared area + 768
    AHC_KERNEL_QINPOS = 0x4d,
    AHC_QINPOS = 0x4e,
    AHC_QOUTPOS = 0x4f,
    AHC_ARG_1 = 0x52,           // also RETURN_1
    AHC_ARG_2 = 0x53,
    AHC_LAST_MSG = 0x54,
    AHC_TARGET_MSG_REQUEST = 0x56,  // 0x56/0x57
    AHC_SCSISEQ_TEMPLATE = 0x58,
    AHC_DATA_COUNT_ODD = 0x59,
    AHC_SCSICONF = 0x5a,        // channel A; 0x5b channel B
    AHC_INTDEF = 0x5c,
    AHC_HOSTCONF = 0x5d,
    AHC_TARG_OFFSET = 0x70,     // 0x70-0x7f (Ultra2)

    AHC_SEQCTL = 0x60,
    AHC_SEQRAM = 0x61,
    AHC_SEQADDR0 = 0x62,
    AHC_SEQADDR1 = 0x63,
    AHC_ACCUM = 0x64,
    AHC_BCTL = 0x84,
    AHC_BUSTIME = 0x85,
    AHC_BUSSPD = 0x86,          // also the host mailbox (feature 0x0400)
    AHC_HCNTRL = 0x87,
    AHC_SCBPTR = 0x90,
    AHC_INTSTAT = 0x91,
    AHC_CLRINT = 0x92,          // write; read: the error register
    AHC_ERROR = 0x92,
    AHC_DFCNTRL = 0x93,
    AHC_DFSTATUS = 0x94,

    AHC_SCB_CONTROL = 0xa0,
    AHC_SCB_TCL = 0xa1,
    AHC_SCB_RESID_SGCNT = 0xa8,
    AHC_SCB_RESID_DCNT = 0xa9,  // 0xa9-0xab
    AHC_SCB_DATACNT = 0xb0,
    AHC_SCB_TAG = 0xb9,
    AHC_SCB_NEXT = 0xba,
    AHC_SCB_SCSIRATE = 0xbb,
    AHC_SCB_SCSIOFFSET = 0xbc,

    AHC_CCHADDR = 0xe0,         // 0xe0-0xe3
    AHC_SRAM_BASE = 0xf0,
    AHC_HNSCB_QOFF = 0xf4,
    AHC_SNSCB_QOFF = 0xf6,
    AHC_SDSCB_QOFF = 0xf8,
    AHC_QOFF_CTLSTA = 0xfa,
    AHC_DSCOMMAND1 = 0xfb,
};

// Host control (0x87).
enum : uint8_t { HCNTRL_CHIPRST = 0x01, HCNTRL_INTEN = 0x02, HCNTRL_PAUSE = 0x04, HCNTRL_IRQMS = 0x08 };
// Interrupt status (0x91) and clear-interrupt (0x92).
enum : uint8_t {
    INT_SEQINT = 0x01, INT_CMDCMPLT = 0x02, INT_SCSIINT = 0x04, INT_BRKADR = 0x08,
    INT_ANY = 0x0f, INT_SEQCODE_MASK = 0xf1, CLRINT_PARERR = 0x10,
};
// Status 1 (0x0c).
enum : uint8_t {
    SSTAT1_SELTO = 0x80, SSTAT1_SCSIRSTI = 0x20, SSTAT1_BUSFREE = 0x08, SSTAT1_PARERR = 0x04,
    SSTAT1_REQINIT = 0x01, CLRSCSI1_ALL = 0xef, CLRSCSI1_ATNO = 0x40,
};
// Sequencer interrupt codes (interrupt status & 0xf1).
enum : uint8_t {
    SEQ_BAD_PHASE = 0x01, SEQ_SEND_REJECT = 0x11, SEQ_NO_IDENT = 0x21, SEQ_NO_MATCH = 0x31,
    SEQ_UPDATE_TMSG_REQ = 0x61, SEQ_BAD_STATUS = 0x71, SEQ_DUMP_CARD_STATE = 0x91,
    SEQ_HOST_MSG_LOOP = 0xa1, SEQ_PERR_DETECTED = 0xb1, SEQ_TRACEPOINT = 0xd1, SEQ_DATA_OVERRUN = 0xf1,
};
// Answers through ARG_1 (0x52).
enum : uint8_t { RET_STATUS_HANDLED = 0, RET_SEND_SENSE = 0x40, RET_MSGLOOP = 0x04, RET_EXIT_MSGLOOP = 0x08 };
// Message-out register values (0x34).
enum : uint8_t { MSGOUT_NOOP = 0x08, MSGOUT_IDENTIFY = 0x80, MSGOUT_BDR = 0x0c, MSGOUT_HOST = 0xff };
// Bus phases in register 0x03 (bits 5-7) and LASTPHASE.
enum : uint8_t {
    PHASE_DATA_OUT = 0x00, PHASE_DATA_IN = 0x40, PHASE_COMMAND = 0x80, PHASE_MSG_OUT = 0xa0,
    PHASE_STATUS = 0xc0, PHASE_MSG_IN = 0xe0, PHASE_MASK = 0xe0, PHASE_BUSFREE = 0x01, SCSISIG_ATN = 0x10,
};
// Hardware SCB control byte.
enum : uint8_t {
    SCBC_TARGET = 0x80, SCBC_DISCENB = 0x40, SCBC_TAG = 0x20, SCBC_MK_MESSAGE = 0x10, SCBC_ULTRA = 0x08,
    SCBC_DISCONNECTED = 0x04,
};
// Sequencer flags (scratch 0x36).
enum : uint8_t { SEQF_IDENTIFY_SEEN = 0x80, SEQF_DPHASE = 0x20, SEQF_CMDPHASE_PENDING = 0x08 };
// Sequencer control (0x60).
enum : uint8_t { SEQCTL_LOADING = 0xb1, SEQCTL_LOADED = 0xb0, SEQCTL_RESTART = 0x12 };
// Block control (0x1f).
enum : uint8_t { SBLKCTL_SELBUSB = 0x08, SBLKCTL_SELWIDE = 0x02, SBLKCTL_7770_PROBE = 0x20 };
