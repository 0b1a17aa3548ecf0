// Symbios Logic 53c8xx registers and the word formats of the chip's SCRIPTS instructions.
//
// Registers are byte offsets in the chip's register window (I/O or memory space); accesses
// are 8-bit unless a name says otherwise. The instruction encoders build the two (or three)
// 32-bit little-endian words the SCRIPTS processor fetches; the driver's program, its code
// templates and its run-time patches are all written with them.
#pragma once

#include <cstdint>

// ---- Registers (the data book's names).
enum : uint32_t {
    SIOP_SCNTL0 = 0x00,
    SIOP_SCNTL1 = 0x01,
    SIOP_SCNTL2 = 0x02,
    SIOP_SCNTL3 = 0x03,
    SIOP_SCID = 0x04,
    SIOP_SXFER = 0x05,
    SIOP_GPREG = 0x07,
    SIOP_SFBR = 0x08,
    SIOP_SSID = 0x0a,
    SIOP_DSTAT = 0x0c,
    SIOP_SSTAT0 = 0x0d,
    SIOP_SSTAT1 = 0x0e,
    SIOP_SSTAT2 = 0x0f,
    SIOP_DSA = 0x10,                       // 32 bit
    SIOP_ISTAT = 0x14,
    SIOP_CTEST2 = 0x1a,
    SIOP_CTEST3 = 0x1b,
    SIOP_DFIFO = 0x20,
    SIOP_CTEST4 = 0x21,
    SIOP_CTEST5 = 0x22,
    SIOP_DBC = 0x24,                       // 32 bit; the count in bits 0-23
    SIOP_DSP = 0x2c,                       // 32 bit
    SIOP_DSPS = 0x30,                      // 32 bit
    SIOP_SCRATCHA = 0x34,                  // bytes 0x34-0x37
    SIOP_DMODE = 0x38,
    SIOP_DIEN = 0x39,
    SIOP_DCNTL = 0x3b,
    SIOP_SIEN0 = 0x40,
    SIOP_SIEN1 = 0x41,
    SIOP_SIST0 = 0x42,                     // SIST1 at 0x43; read as one 16-bit word
    SIOP_SIST1 = 0x43,
    SIOP_GPCNTL = 0x47,
    SIOP_STIME0 = 0x48,
    SIOP_RESPID0 = 0x4a,
    SIOP_RESPID1 = 0x4b,
    SIOP_STEST1 = 0x4d,
    SIOP_STEST2 = 0x4e,
    SIOP_STEST3 = 0x4f,
    SIOP_STEST4 = 0x52,
    SIOP_SCRATCHB = 0x5c,                  // bytes 0x5c-0x5f
    SIOP_SCNTL4 = 0xbc,                    // ultra3 chips
    SIOP_DFBC = 0xf0,                      // 16 bit: DMA FIFO byte count, on chips that have it
};
constexpr uint32_t SIOP_SCRATCHA0 = SIOP_SCRATCHA, SIOP_SCRATCHA1 = SIOP_SCRATCHA + 1,
                   SIOP_SCRATCHA2 = SIOP_SCRATCHA + 2, SIOP_SCRATCHA3 = SIOP_SCRATCHA + 3;

// ---- Register bits.
constexpr uint8_t SCNTL0_INIT = 0xca;                         // arbitration, parity, ATN on error
constexpr uint8_t SCNTL1_RST = 0x08;                          // assert SCSI RST
constexpr uint8_t SCNTL2_SDU = 0x80;                          // SCSI disconnect unexpected
constexpr uint8_t SCNTL3_ULTRA = 0x80, SCNTL3_SCF_MASK = 0x70, SCNTL3_SCF_SHIFT = 4, SCNTL3_EWS = 0x08;
constexpr uint8_t SCID_RRE = 0x40, SCID_ENCID_MASK = 0x0f;
constexpr uint8_t SXFER_MO_MASK = 0x3f;                       // synchronous offset
constexpr uint8_t GPREG_LED = 0x01;                           // pin 0: low lights the LED
constexpr uint8_t SSID_VAL = 0x80;
enum : uint8_t {                                              // DSTAT
    DSTAT_IID = 0x01,                      // illegal instruction
    DSTAT_SSI = 0x08,                      // single step
    DSTAT_SIR = 0x04,                      // SCRIPTS interrupt instruction
    DSTAT_ABRT = 0x10,
    DSTAT_BF = 0x20,                       // bus fault
    DSTAT_MDPE = 0x40,                     // master data parity error
    DSTAT_DFE = 0x80,                      // DMA FIFO empty
};
constexpr uint8_t DSTAT_WTD = 0x02;                          // watchdog time-out
constexpr uint8_t DSTAT_ERRORS = DSTAT_IID | DSTAT_WTD | DSTAT_ABRT | DSTAT_BF | DSTAT_MDPE;
static_assert(DSTAT_ERRORS == 0x73);
enum : uint8_t { SSTAT0_OLF = 0x20, SSTAT0_ORF = 0x40 };      // output latch / output register full
enum : uint8_t { SSTAT2_OLF1 = 0x20, SSTAT2_ORF1 = 0x40 };    // their high bytes, wide transfers
constexpr uint8_t SSTAT1_PHASE_MASK = 0x07;
enum : uint8_t {                                              // ISTAT
    ISTAT_DIP = 0x01,                      // DMA interrupt pending
    ISTAT_SIP = 0x02,                      // SCSI interrupt pending
    ISTAT_INTF = 0x04,                     // interrupt on the fly
    ISTAT_SIGP = 0x20,                     // signal process
    ISTAT_SRST = 0x40,                     // software reset
    ISTAT_ABRT = 0x80,
};
constexpr uint8_t CTEST2_SIGP = 0x40;
constexpr uint8_t CTEST3_CLF = 0x04;                          // clear the DMA FIFO
constexpr uint8_t CTEST4_BDIS = 0x80;                         // burst disable
constexpr uint8_t CTEST5_DFS = 0x20;                          // the large DMA FIFO
constexpr uint8_t CTEST5_BL2 = 0x04;                          // burst length bit 2
constexpr uint8_t DCNTL_COM = 0x01, DCNTL_STD = 0x04, DCNTL_PFEN = 0x20;
constexpr uint8_t DIEN_ALL = 0xff, SIEN0_INIT = 0x8f, SIEN1_INIT = 0xfc;
// SIST1:SIST0 as one 16-bit word.
enum : uint16_t {
    SIST_PAR = 0x0001,                     // parity error
    SIST_RST = 0x0002,                     // reset seen on the bus
    SIST_UDC = 0x0004,                     // unexpected disconnect
    SIST_SGE = 0x0008,                     // SCSI gross error
    SIST_MA = 0x0080,                      // phase mismatch
    SIST_STO = 0x0400,                     // selection time-out
    SIST_SBMC = 0x1000,                    // bus mode change
};
constexpr uint8_t GPCNTL_GPIO0_IN = 0x01;
constexpr uint8_t STIME0_SEL_TIMEOUT = 0x0b;
constexpr uint8_t STEST1_DBLEN = 0x08, STEST1_DBLSEL = 0x04;
constexpr uint8_t STEST2_DIF = 0x20;
constexpr uint8_t STEST3_TE = 0x80, STEST3_HSC = 0x20;
constexpr uint8_t STEST4_MODE_MASK = 0xc0, STEST4_LOCK = 0x20;
enum : uint8_t { BUS_MODE_DIFF = 0x40, BUS_MODE_SE = 0x80, BUS_MODE_LVD = 0xc0 };

// ---- SCSI bus phases (SSTAT1 bits 0-2, and the phase field of instructions).
enum : uint32_t {
    SCSI_PH_DATA_OUT = 0, SCSI_PH_DATA_IN = 1, SCSI_PH_COMMAND = 2, SCSI_PH_STATUS = 3,
    SCSI_PH_MSG_OUT = 6, SCSI_PH_MSG_IN = 7,
};

// ---- SCSI messages the driver and its program handle.
enum : uint8_t {
    MSG_CMDCOMPLETE = 0x00, MSG_EXTENDED = 0x01, MSG_SAVEDATAPOINTER = 0x02, MSG_DISCONNECT = 0x04,
    MSG_MESSAGE_REJECT = 0x07, MSG_IDENTIFY = 0x80, MSG_IDENTIFY_DISC = 0x40,
};
enum : uint8_t { MSG_EXT_SDTR = 0x01, MSG_EXT_WDTR = 0x03, MSG_EXT_PPR = 0x04 };

// ---- SCRIPTS instruction words.
//
// Block move (bits 31-30 = 00): bit 28 table indirect, bit 27 MOVE (not chained), bits 26-24
// the phase to move in, bits 23-0 the count; second word the address, or with table
// indirect the entry's offset from DSA.
// I/O (01, opcodes in bits 29-27 0-4): SELECT, WAIT DISCONNECT, WAIT RESELECT, SET, CLEAR;
// bit 26 relative alternate address, bit 25 table indirect, bit 24 select with ATN.
// Register (01, opcodes 5-7): SFBR to register, register to SFBR, read-modify-write; bits
// 26-24 the operator, 22-16 the register, 15-8 the immediate.
// Transfer control (10): JUMP, CALL, RETURN, INT in bits 29-27; bit 23 relative, bit 19 jump
// when the condition is true, bit 18 compare data, bit 17 compare phase, bit 16 wait for a
// valid phase, bits 26-24 the phase, 15-8 the data mask (set bits are not compared), 7-0 data.
// Memory move (110): three words: count, source, destination.
struct siop_insn {
    uint32_t w0, w1;
};

constexpr uint32_t SCR_MOVE = 0x08000000, SCR_TABLE = 0x10000000;
constexpr uint32_t SCR_IO_SELECT = 0x40000000, SCR_IO_WAIT_DISC = 0x48000000,
                   SCR_IO_WAIT_RESEL = 0x50000000, SCR_IO_SET = 0x58000000, SCR_IO_CLEAR = 0x60000000;
constexpr uint32_t SCR_IO_REL = 0x04000000, SCR_IO_TABLE = 0x02000000, SCR_IO_ATN = 0x01000000;
constexpr uint32_t SCR_BIT_ATN = 0x08, SCR_BIT_ACK = 0x40;
constexpr uint32_t SCR_SFBR_TO_REG = 0x68000000, SCR_REG_TO_SFBR = 0x70000000, SCR_REG_RMW = 0x78000000;
enum : uint32_t { SCR_OP_LOAD = 0, SCR_OP_OR = 2, SCR_OP_AND = 4, SCR_OP_ADD = 6, SCR_OP_ADDC = 7 };
constexpr uint32_t SCR_JUMP = 0x80000000, SCR_CALL = 0x88000000, SCR_RETURN = 0x90000000,
                   SCR_INT = 0x98000000;
constexpr uint32_t SCR_REL = 0x00800000, SCR_IFTRUE = 0x00080000, SCR_CMP_DATA = 0x00040000,
                   SCR_CMP_PHASE = 0x00020000, SCR_WAIT_PHASE = 0x00010000;
constexpr uint32_t SCR_MEMMOVE = 0xc0000000;

// A transfer-control condition: the bits of the first word below the opcode.
struct scr_cond {
    uint32_t bits;
};
constexpr scr_cond scr_always{SCR_IFTRUE};
constexpr scr_cond scr_never{0};
constexpr scr_cond scr_if_data(uint8_t v) { return {SCR_IFTRUE | SCR_CMP_DATA | v}; }
constexpr scr_cond scr_if_not_data(uint8_t v) { return {SCR_CMP_DATA | v}; }
// WHEN waits for the target's next phase request; IF tests the phase already requested.
constexpr scr_cond scr_when(uint32_t ph) { return {SCR_IFTRUE | SCR_CMP_PHASE | SCR_WAIT_PHASE | ph << 24}; }
constexpr scr_cond scr_when_not(uint32_t ph) { return {SCR_CMP_PHASE | SCR_WAIT_PHASE | ph << 24}; }
constexpr scr_cond scr_if(uint32_t ph) { return {SCR_IFTRUE | SCR_CMP_PHASE | ph << 24}; }

constexpr siop_insn scr_move_table(uint32_t ph, uint32_t offset) { return {SCR_MOVE | SCR_TABLE | ph << 24, offset}; }
constexpr siop_insn scr_move_abs(uint32_t ph, uint32_t count, uint32_t addr) {
    return {SCR_MOVE | ph << 24 | count, addr};
}
constexpr siop_insn scr_select_atn_table(uint32_t offset, uint32_t alt) {
    return {SCR_IO_SELECT | SCR_IO_TABLE | SCR_IO_ATN | offset, alt};
}
constexpr siop_insn scr_wait_disconnect() { return {SCR_IO_WAIT_DISC, 0}; }
constexpr siop_insn scr_set(uint32_t bits) { return {SCR_IO_SET | bits, 0}; }
constexpr siop_insn scr_clear(uint32_t bits) { return {SCR_IO_CLEAR | bits, 0}; }
// reg = reg OP v (OP_LOAD: reg = v).
constexpr siop_insn scr_reg(uint32_t reg, uint32_t op, uint8_t v) { return {SCR_REG_RMW | op << 24 | reg << 16 | uint32_t{v} << 8, 0}; }
// SFBR = reg OP v; SFBR = reg is OR 0.
constexpr siop_insn scr_reg_to_sfbr(uint32_t reg, uint32_t op = SCR_OP_OR, uint8_t v = 0) {
    return {SCR_REG_TO_SFBR | op << 24 | reg << 16 | uint32_t{v} << 8, 0};
}
// reg = SFBR OP v; reg = SFBR is OR 0.
constexpr siop_insn scr_sfbr_to_reg(uint32_t reg, uint32_t op = SCR_OP_OR, uint8_t v = 0) {
    return {SCR_SFBR_TO_REG | op << 24 | reg << 16 | uint32_t{v} << 8, 0};
}
constexpr siop_insn scr_jump_abs(uint32_t addr, scr_cond c = scr_always) { return {SCR_JUMP | c.bits, addr}; }
constexpr siop_insn scr_int(uint32_t code, scr_cond c = scr_always) { return {SCR_INT | c.bits, code}; }
constexpr siop_insn scr_return(scr_cond c = scr_always) { return {SCR_RETURN | c.bits, 0}; }
// A relative displacement: signed, from the instruction that follows, in the low 24 bits.
constexpr uint32_t scr_rel(int32_t displacement) { return static_cast<uint32_t>(displacement) & 0x00ffffffu; }

static_assert(scr_reg(SIOP_DSA, SCR_OP_LOAD, 0x12).w0 == 0x78101200);
static_assert(scr_reg(SIOP_GPREG, SCR_OP_AND, 0xfe).w0 == 0x7c07fe00);
static_assert(scr_reg(SIOP_GPREG, SCR_OP_OR, 0x01).w0 == 0x7a070100);
static_assert(scr_int(0xff81).w0 == 0x98080000 && scr_jump_abs(0, scr_if_data(0xff)).w0 == 0x800c00ff);
static_assert(scr_jump_abs(0, scr_never).w0 == 0x80000000 && scr_jump_abs(0).w0 == 0x80080000);
