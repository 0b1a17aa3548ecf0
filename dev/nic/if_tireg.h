// The Alteon Tigon 1 and Tigon 2 gigabit Ethernet chips: the host interface registers, the
// shared ring block the driver and the firmware use, the descriptor, command and event
// formats, and the link settings (little-endian host words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers (32-bit).
enum : uint32_t {
    // These values are byte offsets into the mapped register space, in the form CSR_READ_4 and
    // CSR_WRITE_4 take as their second argument.
    TI_PCI_CMDSTAT = 0x004,                // PCI command/status mirror
    TI_PCI_BIST = 0x00c,                   // cache-line size in the low byte
    TI_MISC_HOST_CTL = 0x040,
    TI_MISC_LOCAL_CTL = 0x044,
    TI_MISC_CONF = 0x050,
    TI_PCI_STATE = 0x05c,
    TI_WINBASE = 0x068,
    TI_CPU_STATE = 0x140,
    TI_CPU_PROGRAM_COUNTER = 0x144,
    TI_CPU_CTL_B = 0x240,                  // the second processor (Tigon 2)
    TI_MB_HOSTINTR = 0x504,
    TI_MB_CMDPROD_IDX = 0x50c,
    TI_MB_SENDPROD_IDX = 0x514,
    TI_MB_STDRXPROD_IDX = 0x51c,
    TI_MB_JUMBORXPROD_IDX = 0x524,
    TI_MB_MINIRXPROD_IDX = 0x52c,
    TI_GCR_PAR0 = 0x600,
    TI_GCR_PAR1 = 0x604,
    TI_GCR_GENINFO_HI = 0x608,
    TI_GCR_GENINFO_LO = 0x60c,
    TI_GCR_MAR0 = 0x610,
    TI_GCR_MAR1 = 0x614,
    TI_GCR_OPMODE = 0x618,
    TI_GCR_DMA_READCFG = 0x61c,
    TI_GCR_DMA_WRITECFG = 0x620,
    TI_GCR_TX_BUFFER_RATIO = 0x624,
    TI_GCR_EVENTCONS_IDX = 0x628,
    TI_GCR_CMDCONS_IDX = 0x62c,
    TI_GCR_RX_COAL_TICKS = 0x630,
    TI_GCR_TX_COAL_TICKS = 0x634,
    TI_GCR_STAT_TICKS = 0x638,
    TI_GCR_TX_MAX_COAL_BD = 0x63c,
    TI_GCR_RX_MAX_COAL_BD = 0x640,
    TI_GCR_GLINK = 0x648,
    TI_GCR_LINK = 0x64c,
    TI_GCR_IFINDEX = 0x65c,
    TI_GCR_IFMTU = 0x660,
    TI_GCR_MASK_INTRS = 0x664,
    TI_GCR_GLINK_STAT = 0x668,
    TI_GCR_LINK_STAT = 0x66c,
    TI_GCR_RXRETURNCONS_IDX = 0x680,
    // Slot i is at 0x700 + 4 * i. Slot 63 is at 0x7fc, so the ring ends right below the memory
    // window and an unwrapped index would write into board memory.
    TI_GCR_CMDRING = 0x700,                // 64 command words
    TI_WINDOW = 0x800,                     // 2 KB onto board memory at the window base
};
// A copy longer than this must be split and TI_WINBASE moved between the pieces. With the base at
// 0x4800, for example, board address 0x4804 appears at register offset 0x804.
constexpr uint32_t TI_WINLEN = 0x800;
constexpr int TI_CMD_RING_CNT = 64;

constexpr uint32_t TI_MHC_INIT = 0x22000022;
// The revision is the top four bits, so 0x60000000 gives 6, TI_REV_TIGON_II. These numbers differ
// from sc_hwrev, which holds 1 or 2; don't index ti_firmware with them.
constexpr uint32_t TI_MHC_CHIP_REV(uint32_t v) { return v >> 28; }
constexpr uint32_t TI_REV_TIGON_I = 4, TI_REV_TIGON_II = 6;
enum : uint32_t {                          // local control
    // The EEPROM lines share this register with the SRAM bank bits, so toggling one line must
    // preserve the other bits.
    TI_MLC_EE_CLK = 0x100000, TI_MLC_EE_TXEN = 0x200000, TI_MLC_EE_DOUT = 0x400000, TI_MLC_EE_DIN = 0x800000,
    TI_MLC_SRAM_BANK_512K = 0x200,
};
constexpr uint32_t TI_MCR_SRAM_SYNCHRONOUS = 0x100000;
enum : uint32_t {                          // PCI state
    TI_PCISTATE_32BIT_BUS = 0x100000, TI_PCISTATE_MINDMA = 0xff00, TI_PCISTATE_INIT = 0x76000000,
    TI_PCISTATE_READ_MAXDMA_MASK = 0xfc, TI_PCISTATE_MRM = 0x20000,
};
enum : uint32_t { TI_CPUSTATE_ROMFAIL = 0x10, TI_CPUSTATE_HALT = 0x10000, TI_CPUSTATE_STEP = 0x2 };
// TI_OPMODE_INIT leaves bit 0x40 clear, so TI_OPMODE_NO_TX_CSUM has to be ORed in explicitly,
// giving 0x4000025c.
constexpr uint32_t TI_OPMODE_INIT = 0x4000021c, TI_OPMODE_NO_TX_CSUM = 0x40;
constexpr uint32_t TI_DMA_STATE_INIT = 0x80;
constexpr uint32_t TI_PCI_WRITE_INVAL = 0x10;

// Board memory.
constexpr uint32_t TI_MEM_MAX = 0x100000;  // 1 MB
// 512 descriptors of 16 bytes take 0x2000 bytes, so the ring fills 0x2000 to 0x3fff and ends
// exactly where the firmware starts. Enlarging the ring would overwrite the program.
constexpr uint32_t TI_TX_RING_BASE = 0x2000;   // Tigon 1: the send ring in board memory
// Base plus length is 0x100000, the end of board memory. The range covers the firmware area too,
// so clearing must come before loading.
constexpr uint32_t TI_BOARD_CLEAR_BASE = 0x2000, TI_BOARD_CLEAR_LEN = 0xfe000;
constexpr uint32_t TI_FIRMWARE_START = 0x4000;

// ---- The shared ring block.
constexpr int TI_STD_RX_RING_CNT = 512, TI_JUMBO_RX_RING_CNT = 256, TI_MINI_RX_RING_CNT = 1024;
// The return ring has more entries than the three receive rings together (512 + 256 + 1024 =
// 1792), so even full rings could not overrun it.
constexpr int TI_RETURN_RING_CNT = 2048, TI_EVENT_RING_CNT = 256, TI_TX_RING_CNT = 512;

// One layout serves the three receive rings and the return ring. The 16-bit fields are paired for
// a little-endian host: ti_len is the low half of its 32-bit word and ti_idx the high half, so
// swapping a pair changes what the chip sees.
struct ti_rx_bd {                          // 32 bytes
    uint32_t ti_addr_hi;
    uint32_t ti_addr_lo;
    uint16_t ti_len;
    uint16_t ti_idx;
    uint16_t ti_flags;
    uint16_t ti_type;
    uint16_t ti_tcp_udp_cksum;
    uint16_t ti_ip_cksum;
    uint16_t ti_vlan_tag;
    uint16_t ti_error_flags;
    uint32_t ti_rsvd;
    uint32_t ti_opaque;
};
static_assert(size_is<ti_rx_bd, 32>() && offsetof(ti_rx_bd, ti_vlan_tag) == 20);

struct ti_tx_bd {                          // 16 bytes
    uint32_t ti_addr_hi;
    uint32_t ti_addr_lo;
    uint16_t ti_flags;
    uint16_t ti_len;
    uint16_t ti_vlan_tag;
    uint16_t ti_rsvd;
};
static_assert(size_is<ti_tx_bd, 16>());

enum : uint16_t {                          // descriptor flags
    TI_BDFLAG_TCP_UDP_CKSUM = 0x1, TI_BDFLAG_IP_CKSUM = 0x2, TI_BDFLAG_END = 0x4, TI_BDFLAG_JUMBO_RING = 0x10,
    TI_BDFLAG_VLAN_TAG = 0x200, TI_BDFLAG_ERROR = 0x400, TI_BDFLAG_MINI_RING = 0x1000,
};
constexpr uint16_t TI_BDTYPE_RECV_BD = 2, TI_BDTYPE_RECV_JUMBO_BD = 3;

struct ti_ring_control_block {             // 16 bytes
    uint32_t ti_addr_hi;
    uint32_t ti_addr_lo;
    uint16_t ti_flags;
    uint16_t ti_max_len;
    uint32_t ti_rsvd;
};
static_assert(size_is<ti_ring_control_block, 16>());
enum : uint16_t {
    // Not interchangeable with the descriptor flags, though both are plain 16-bit values: 0x200
    // disables a ring here but marks a VLAN tag in a descriptor, and 0x10 is VLAN assist here but
    // the jumbo ring there.
    TI_RCB_FLAG_TCP_UDP_CKSUM = 0x1, TI_RCB_FLAG_IP_CKSUM = 0x2, TI_RCB_FLAG_NO_PHDR_CKSUM = 0x8,
    TI_RCB_FLAG_VLAN_ASSIST = 0x10, TI_RCB_FLAG_HOST_RING = 0x40, TI_RCB_FLAG_RING_DISABLED = 0x200,
};

// The high word comes first, so on a little-endian host this can't be filled by storing one 64-bit
// integer.
struct ti_hostaddr {
    uint32_t hi;
    uint32_t lo;
};

// The size is 1024 bytes of statistics, seven 16-byte control blocks and four 8-byte addresses.
struct ti_info_block {                     // 1168 bytes
    uint8_t ti_stats[1024];                // collision counters: the words at 8, 12, 24, 28
    ti_ring_control_block ti_ev_rcb;
    ti_ring_control_block ti_cmd_rcb;
    ti_ring_control_block ti_tx_rcb;
    ti_ring_control_block ti_std_rx_rcb;
    ti_ring_control_block ti_jumbo_rx_rcb;
    ti_ring_control_block ti_mini_rx_rcb;
    ti_ring_control_block ti_return_rcb;
    ti_hostaddr ti_ev_prodidx_ptr;
    ti_hostaddr ti_return_prodidx_ptr;
    ti_hostaddr ti_tx_considx_ptr;
    ti_hostaddr ti_refresh_stats_ptr;
};
static_assert(size_is<ti_info_block, 1168>() && offsetof(ti_info_block, ti_ev_rcb) == 0x400 &&
              offsetof(ti_info_block, ti_return_rcb) == 0x460 && offsetof(ti_info_block, ti_ev_prodidx_ptr) == 0x470 &&
              offsetof(ti_info_block, ti_refresh_stats_ptr) == 0x488);

struct ti_event {                          // 8 bytes
    uint32_t ti_word;                      // event bits 24-31, code 12-23, index 0-11
    uint32_t ti_rsvd;
};
constexpr uint32_t TI_EVENT_EVENT(uint32_t w) { return w >> 24; }
constexpr uint32_t TI_EVENT_CODE(uint32_t w) { return (w >> 12) & 0xfff; }
// TI_MAKE_EVENT(6, 2) gives 0x06002000, from which the two extractors return 6 and 2. The index
// bits stay zero.
constexpr uint32_t TI_MAKE_EVENT(uint32_t ev, uint32_t code) { return ev << 24 | (code & 0xfff) << 12; }

// The chip addresses these fields by bus address, so a ring's address is sc_rdata_phys plus its
// offset here.
struct ti_shared_block {                   // 134384 bytes, fields at their fixed offsets
    ti_rx_bd ti_rx_std_ring[TI_STD_RX_RING_CNT];
    ti_rx_bd ti_rx_jumbo_ring[TI_JUMBO_RX_RING_CNT];
    ti_rx_bd ti_rx_mini_ring[TI_MINI_RX_RING_CNT];
    ti_rx_bd ti_rx_return_ring[TI_RETURN_RING_CNT];
    ti_event ti_event_ring[TI_EVENT_RING_CNT];
    ti_tx_bd ti_tx_ring[TI_TX_RING_CNT];
    uint32_t ti_ev_prodidx;
    // The padding gives each index the chip writes its own 32 bytes.
    uint8_t pad0[0x1c];
    uint32_t ti_return_prodidx;
    uint8_t pad1[0x1c];
    uint32_t ti_tx_considx;
    uint8_t pad2[0x1c];
    ti_info_block ti_info;
};
static_assert(size_is<ti_shared_block, 134384>() && offsetof(ti_shared_block, ti_rx_jumbo_ring) == 0x4000 &&
              offsetof(ti_shared_block, ti_rx_mini_ring) == 0x6000 &&
              offsetof(ti_shared_block, ti_rx_return_ring) == 0xe000 &&
              offsetof(ti_shared_block, ti_event_ring) == 0x1e000 && offsetof(ti_shared_block, ti_tx_ring) == 0x1e800 &&
              offsetof(ti_shared_block, ti_ev_prodidx) == 0x20800 &&
              offsetof(ti_shared_block, ti_return_prodidx) == 0x20820 &&
              offsetof(ti_shared_block, ti_tx_considx) == 0x20840 && offsetof(ti_shared_block, ti_info) == 0x20860);

// ---- Commands and events.
constexpr uint32_t TI_CMD(uint32_t cmd, uint32_t code, uint32_t idx) {
    // The masks keep an oversized code or index out of its neighbour's bits.
    // TI_CMD(TI_CMD_SET_RX_PROD_IDX, 0, 64) gives 0x03000040.
    return cmd << 24 | (code & 0xfff) << 12 | (idx & 0xfff);
}
enum : uint32_t {
    TI_CMD_HOST_STATE = 0x01, TI_CMD_FDR_FILTERING = 0x02, TI_CMD_SET_RX_PROD_IDX = 0x03,
    TI_CMD_UPDATE_GENCOM = 0x04, TI_CMD_ADD_MC_ADDR = 0x08, TI_CMD_DEL_MC_ADDR = 0x09,
    TI_CMD_SET_PROMISC_MODE = 0x0a, TI_CMD_LINK_NEGOTIATION = 0x0b, TI_CMD_SET_MAC_ADDR = 0x0c,
    TI_CMD_SET_ALLMULTI = 0x0e, TI_CMD_SET_RX_JUMBO_PROD_IDX = 0x10, TI_CMD_EXT_ADD_MCAST = 0x12,
    TI_CMD_EXT_DEL_MCAST = 0x13,
};
enum : uint32_t {
    TI_EV_FIRMWARE_UP = 1, TI_EV_STATS_UPDATED = 4, TI_EV_LINK_STAT_CHANGED = 6, TI_EV_ERROR = 7,
    TI_EV_MCAST_UPDATED = 8, TI_EV_RESET_JUMBO_RING = 9,
};
// Two codes mean link up and zero is none of them, so compare with TI_EV_CODE_LINK_DOWN instead of
// testing for nonzero.
enum : uint32_t { TI_EV_CODE_GIG_LINK_UP = 1, TI_EV_CODE_LINK_DOWN = 2, TI_EV_CODE_LINK_UP = 3 };

// ---- Link settings.
constexpr uint32_t TI_GLNK_AUTONEG = 0x608c8000, TI_GLNK_FDX = 0x408c8000, TI_GLNK_HDX = 0x40848000;
// A forced setting is TI_LNK_FORCE with one speed and one duplex bit; 10 Mb half duplex is
// 0x40118000. TI_LNK_AUTONEG already contains both speeds and both duplex bits.
constexpr uint32_t TI_LNK_AUTONEG = 0x601b0000, TI_LNK_FORCE = 0x40008000, TI_LNK_10MB = 0x10000,
                   TI_LNK_100MB = 0x20000, TI_LNK_FULL_DUPLEX = 0x80000, TI_LNK_HALF_DUPLEX = 0x100000;
static_assert((TI_LNK_FORCE | TI_LNK_100MB | TI_LNK_FULL_DUPLEX) == 0x400a8000);

// ---- Receive buffers.
constexpr uint32_t TI_JUMBO_FRAMELEN = 9018, TI_STD_FRAMELEN = 1518;
constexpr uint32_t TI_JUMBO_MTU_THRESHOLD = 2030;   // a larger MTU fills the jumbo ring
// 64 slots of 9032 bytes use 578048 of the pool's 581632 bytes.
constexpr uint32_t TI_JSLOTS = 64, TI_JLEN = 9032, TI_JMEM = 0x8e000;
static_assert(TI_JSLOTS * TI_JLEN <= TI_JMEM);
constexpr uint32_t TI_MINI_LEN = 216;
// Filling 44 of the 64 jumbo slots leaves 20 for buffers still held elsewhere when the ring needs
// replacements.
constexpr int TI_STD_FILL = 64, TI_JUMBO_FILL = 44, TI_MINI_FILL = 64;
// Either limit can stop sending first: 128 maps run out with one-segment packets, while 40-segment
// packets exhaust the 512 descriptors after twelve.
constexpr int TI_TX_MAPS = 128, TI_TX_MAP_SEGS = 40;
// The room given to the chip in each kind of buffer (2 bytes trimmed for IP alignment).
constexpr uint32_t TI_STD_ROOM = 2046, TI_MINI_ROOM = 214, TI_JUMBO_ROOM = 9016;
