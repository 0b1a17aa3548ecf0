// Registers of the Adaptec AIC-6360 SCSI protocol chip: a 32-port window, byte registers
// except the 16-bit host FIFO data port.
#pragma once

#include <cstdint>

enum : uint32_t {
    SCSISEQ = 0x00,
    SXFRCTL0 = 0x01,
    SXFRCTL1 = 0x02,
    SCSISIG = 0x03,
    SCSIRATE = 0x04,
    SELID = 0x05,                          // write: own id << 4 | target; read: the reselection snapshot
    SCSIDAT = 0x06,                        // the SCSI data latch
    SSTAT0 = 0x0b,
    SSTAT1 = 0x0c,
    SSTAT2 = 0x0d,
    SSTAT3 = 0x0e,                         // test control when written
    SSTAT4 = 0x0f,                         // clear errors when written
    SIMODE0 = 0x10,
    SIMODE1 = 0x11,
    DMACNTRL0 = 0x12,
    DMACNTRL1 = 0x13,
    DMASTAT = 0x14,
    FIFOSTAT = 0x15,                       // host FIFO byte count
    DMADATA = 0x16,                        // host FIFO data
    BRSTCNTRL = 0x18,
    REV = 0x1c,
    STACK = 0x1d,
    TEST = 0x1e,
    ID = 0x1f,
    AIC_NPORTS = 32,
};

// SCSISEQ
enum : uint8_t { ENSELO = 0x40, ENRESELI = 0x10, ENAUTOATNO = 0x08, ENAUTOATNP = 0x02, SCSIRSTO = 0x01 };
// SXFRCTL0
enum : uint8_t { SCSIEN = 0x80, DMAEN = 0x40, CHEN = 0x20, CLRSTCNT = 0x10, SPIOEN = 0x08, CLRCH = 0x02 };
// SXFRCTL1
enum : uint8_t { BITBUCKET = 0x80, ENSTIMER = 0x04 };
// SCSISIG: the phase in bits 5-7, ACK in bit 0; written: the expected phase, ATN in bit 4.
enum : uint8_t {
    PH_DATAOUT = 0x00, PH_DATAIN = 0x40, PH_CMD = 0x80, PH_STAT = 0xc0, PH_MSGOUT = 0xa0, PH_MSGIN = 0xe0,
    PH_MASK = 0xe0, PH_INVALID = 0xff, SIG_ATNO = 0x10, SIG_ACKI = 0x01,
};
// SSTAT0 read / clear
enum : uint8_t { TARGET = 0x80, SELDO = 0x40, SELDI = 0x20 };
// SSTAT1 read / clear
enum : uint8_t {
    SELTO = 0x80, CLRATNO = 0x40, SCSIRSTI = 0x20, BUSFREE = 0x08, SCSIPERR = 0x04, PHASECHG = 0x02, REQINIT = 0x01,
};
// SSTAT2
enum : uint8_t { SEMPTY = 0x10, SFCNT = 0x0f };
// DMACNTRL0
enum : uint8_t { ENDMA = 0x80, B8MODE = 0x40, PIO16 = 0x10, WRITE = 0x08, INTEN = 0x04, RSTFIFO = 0x02 };
// DMASTAT
enum : uint8_t { INTSTAT = 0x20, DFIFOFULL = 0x10, DFIFOEMP = 0x08 };

constexpr int AIC_FIFO_SIZE = 128;
