// The SMC 83C170 and 83C175 (EPIC/100): the registers the epic driver uses, its descriptors
// and fragment lists (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_ether.h"

// ---- Registers (32 bits wide, byte offsets).
enum : uint32_t {
    EPIC_COMMAND = 0x00,
    EPIC_INTSTAT = 0x04,
    EPIC_INTMASK = 0x08,
    EPIC_GENCTL = 0x0c,
    EPIC_NVCTL = 0x10,
    EPIC_EECTL = 0x14,
    EPIC_TEST = 0x1c,
    EPIC_MMCTL = 0x30,
    EPIC_MMDATA = 0x34,
    EPIC_MIICFG = 0x38,
    EPIC_LAN0 = 0x40,                      // station address bytes 0-1, LAN1 2-3, LAN2 4-5
    EPIC_MC0 = 0x50,                       // hash bits 0-15; MC1-MC3 follow, 4 bytes apart
    EPIC_RXCON = 0x60,
    EPIC_TXCON = 0x70,
    EPIC_TXSTAT = 0x7c,
    EPIC_PRCDAR = 0x84,                    // the next receive descriptor
    EPIC_PTCDAR = 0xc4,                    // the next transmit descriptor
};

// Command.
enum : uint32_t {
    COMMAND_TXQUEUED = 0x04,
    COMMAND_START_RX = 0x0a,               // receive queued and start receive
    COMMAND_STOP = 0x61,                   // reception and both DMA engines
    COMMAND_TXUGO = 0x80,                  // after a transmit underrun
};

// Interrupt status and mask.
enum : uint32_t {
    INTSTAT_RCC = 0x00000001,
    INTSTAT_RQE = 0x00000004,              // receive queue empty
    INTSTAT_RCT = 0x00000010,
    INTSTAT_TXC = 0x00000020,
    INTSTAT_TXU = 0x00000100,
    INTSTAT_FATAL_INT = 0x00001000,
    INTSTAT_INT_ACTV = 0x00010000,
    INTSTAT_PTA = 0x08000000,              // PCI target abort
    INTSTAT_PMA = 0x04000000,              // PCI master abort
    INTSTAT_APE = 0x02000000,              // PCI address parity
    INTSTAT_DPE = 0x01000000,              // PCI data parity
};
constexpr uint32_t INTMASK_ALL = 0x1135;
constexpr uint32_t INTSTAT_RX_EVENTS = INTSTAT_RCC | INTSTAT_RQE | INTSTAT_RCT;
constexpr uint32_t INTSTAT_TX_EVENTS = INTSTAT_TXC | INTSTAT_TXU;
static_assert(INTSTAT_RX_EVENTS == 0x15 && INTSTAT_TX_EVENTS == 0x120);

// General control.
enum : uint32_t {
    GENCTL_SOFT_RESET = 0x001,
    GENCTL_INTENA = 0x002,
    GENCTL_RUN = 0x110,                    // the FIFO and burst settings
    GENCTL_RESET_PHY = 0x4000,
};
constexpr uint32_t NVCTL_INIT_BITS = 0x14;

// EEPROM control.
enum : uint32_t {
    EECTL_ENABLE = 0x01,
    EECTL_EECS = 0x02,
    EECTL_EESK = 0x04,
    EECTL_EEDI = 0x08,                     // to the EEPROM
    EECTL_EEDO = 0x10,                     // from it
    EECTL_EERDY = 0x20,
};

// MII engine.
enum : uint32_t { MMCTL_READ = 0x1, MMCTL_WRITE = 0x2 };
constexpr uint32_t mmctl_cmd(int phy, int reg, uint32_t op) { return uint32_t(phy) << 9 | uint32_t(reg) << 4 | op; }
enum : uint32_t { MIICFG_SMI_ENABLE = 0x10, MIICFG_SERIAL_ENABLE = 0x01, MIICFG_694_ENABLE = 0x02 };
constexpr uint32_t MIICFG_BNC = 0x3;       // the BNC port with the serial interface

constexpr uint32_t RXCON_KEEP = 0x300;
constexpr uint32_t RXCON_DEFAULT = 0x0c;   // broadcast and multicast
constexpr uint32_t RXCON_PROMISCMODE = 0x20;
constexpr uint32_t TXCON_LOOPBACK_MODE_FULL_DUPLEX = 0x6;

// ---- Descriptors.
constexpr int EPIC_NFRAGS = 16;
constexpr int EPIC_NTXDESC = 128;
constexpr int EPIC_NRXDESC = 64;
constexpr uint16_t ET_TXSTAT_OWNER = 0x8000, ER_RXSTAT_OWNER = 0x8000;

struct epic_txdesc {
    uint16_t et_txstatus;
    uint16_t et_txlength;                  // the frame length, at least 60
    uint32_t et_bufaddr;                   // the fragment list
    uint16_t et_buflength;
    uint16_t et_control;
    uint32_t et_nextdesc;
};
static_assert(size_is<epic_txdesc, 16>());

enum : uint16_t {
    ET_TXSTAT_PACKETTX = 0x0001,
    ET_TXSTAT_CARSENSELOST = 0x0008,
    ET_TXCTL_IAF = 0x0004,                 // interrupt when done
    ET_TXCTL_LASTDESC = 0x0010,
    ET_TXCTL_FRAGLIST = 0x0001,
};
constexpr uint16_t ET_TXCTL_QUEUED = ET_TXCTL_LASTDESC | ET_TXCTL_FRAGLIST;
constexpr int et_txstat_collisions(uint16_t s) { return (s >> 8) & 0x1f; }

struct epic_fraglist {
    uint32_t ef_nfrags;
    struct {
        uint32_t ef_addr;
        uint32_t ef_length;
    } ef_frags[EPIC_NFRAGS];
};
static_assert(size_is<epic_fraglist, 132>());

struct epic_rxdesc {
    uint16_t er_rxstatus;
    uint16_t er_rxlength;                  // CRC included
    uint32_t er_bufaddr;
    uint16_t er_buflength;
    uint16_t er_control;
    uint32_t er_nextdesc;
};
static_assert(size_is<epic_rxdesc, 16>());

enum : uint16_t { ER_RXSTAT_PKTINTACT = 0x0001, ER_RXSTAT_ALIGNERROR = 0x0002, ER_RXSTAT_CRCERROR = 0x0004 };

constexpr int EPIC_MIN_FRAMELEN = ETHER_MIN_FRAMELEN;
constexpr uint32_t EPIC_RXBUF_LEN = 2048 - 2;   // the cluster behind 2 bytes of alignment
