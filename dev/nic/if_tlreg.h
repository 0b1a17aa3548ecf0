// The Texas Instruments ThunderLAN: the host registers, host commands, internal registers and
// serial I/O bits the tl driver uses, and its receive and transmit lists (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_ether.h"

// ---- Host registers.
enum : uint32_t {
    TL_HOST_CMD = 0x00,
    TL_HOST_CH_PARM = 0x04,
    TL_HOST_DIO_ADDR = 0x08,               // written: an internal address; read: the interrupt
    TL_HOST_INT = 0x08,
    TL_HOST_DIO_DATA = 0x0c,
};

// Host commands.
enum : uint32_t {
    HOST_CMD_IntOff = 0x00000800,
    HOST_CMD_IntOn = 0x00000400,
    HOST_CMD_Ack = 0x20000000,
    HOST_CMD_GO = 0x80000000u,             // start the transmit channel on the channel parameter
    HOST_CMD_STOP = 0x40000000,
    HOST_CMD_RT = 0x00040000,              // the receive channel
    HOST_CMD_Nes = 0x00080000,
    HOST_CMD_Ad_Rst = 0x00008000,
};
constexpr uint32_t TL_CMD_RESET_DONE = 0x4003;   // written after a reset, then 0x2000
constexpr uint32_t TL_CMD_RESET_LDTMR = 0x2000;
constexpr uint32_t TL_CMD_STOP_RX = HOST_CMD_STOP | HOST_CMD_RT | HOST_CMD_Nes;
constexpr uint32_t TL_CMD_STOP_TX = HOST_CMD_STOP;
constexpr uint32_t TL_CMD_START_RX = HOST_CMD_GO | HOST_CMD_RT | HOST_CMD_Nes | HOST_CMD_IntOn;
static_assert(TL_CMD_STOP_RX == 0x400c0000 && TL_CMD_START_RX == 0x800c0400);

// The interrupt register: type in bits 18-20, vector in bits 21-28.
constexpr uint32_t TL_INTR_MASK = 0x001c0000;
constexpr uint32_t TL_INTVEC_MASK = 0x1fe00000;
enum : uint32_t {
    TL_INTR_TxEOF = 0x00040000,
    TL_INTR_Stat = 0x00080000,
    TL_INTR_RxEOF = 0x000c0000,
    TL_INTR_TxEOC = 0x00140000,
    TL_INTR_Adc = 0x00180000,              // adapter check or network status
    TL_INTR_RxEOC = 0x001c0000,
};
constexpr uint32_t TL_CMD_ACK_RXEOC = 0xa00c0401;   // with the type: acknowledge, restart receive
constexpr uint32_t TL_CMD_ACK_TXEOC = 0x20140401;

// ---- Internal registers.
enum : uint32_t {
    TL_INT_NET_CMD = 0x00,                 // byte
    TL_INT_NET_SIO = 0x01,                 // byte
    TL_INT_NET_STS = 0x02,                 // byte
    TL_INT_NET_CONFIG = 0x04,
    TL_INT_AREG0 = 0x10,                   // the station address, bytes 0x10-0x15
    TL_INT_HASH1 = 0x28,
    TL_INT_HASH2 = 0x2c,
    TL_INT_STATS_TX = 0x30,
    TL_INT_STATS_RX = 0x34,
    TL_INT_STATS_FERR = 0x38,
    TL_INT_STATS_COLL = 0x3c,
    TL_INT_STATS_MISC = 0x40,
    TL_INT_LERR = 0x47,                    // byte
    TL_INT_MAXRX = 0x48,                   // byte
};
constexpr uint32_t TL_NET_CONFIG_RESET = 0x680;
enum : uint8_t {
    TL_CMD_NRESET = 0x80, TL_CMD_NWRAP = 0x40, TL_CMD_CAF = 0x10, TL_CMD_DUPLEX = 0x04,
};
constexpr uint8_t TL_NETCMD_INIT = TL_CMD_NRESET | TL_CMD_NWRAP;   // 0xc0

// The serial I/O byte: the MII and the EEPROM each have data, output enable and clock.
enum : uint8_t {
    TL_SIO_MDATA = 0x01, TL_SIO_MTXEN = 0x02, TL_SIO_MCLK = 0x04, TL_SIO_NMRST = 0x08,
    TL_SIO_EDATA = 0x10, TL_SIO_ETXEN = 0x20, TL_SIO_ECLOK = 0x40,
};

// ---- Lists.
constexpr int TL_NBUF = 10;
constexpr int TL_NSEG = 10;
constexpr uint16_t TL_CSTAT_READY = 0x3000;   // handed to the chip
constexpr uint16_t TL_CSTAT_CPLT = 0x4000;    // the chip is done
constexpr uint32_t TL_LAST_SEG = 0x80000000u;

struct tl_Rx_list {                        // 16 bytes
    uint32_t fwd;
    uint16_t stat;
    uint16_t size;                         // the frame size
    uint32_t seg_size;                     // the buffer's length
    uint32_t seg_addr;
};
static_assert(size_is<tl_Rx_list, 16>());

struct tl_Tx_list {                        // 88 bytes
    uint32_t fwd;
    uint16_t stat;
    uint16_t size;
    struct {
        uint32_t data_count;               // TL_LAST_SEG on the last
        uint32_t data_addr;
    } seg[TL_NSEG];
};
static_assert(size_is<tl_Tx_list, 88>());

constexpr int TL_MIN_FRAMELEN = ETHER_MIN_FRAMELEN;
constexpr uint32_t TL_RXBUF_LEN = 2048 - 2;   // the cluster behind 2 bytes of alignment
