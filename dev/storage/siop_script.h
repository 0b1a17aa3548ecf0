// The siop driver's SCRIPTS program and code templates, as the chip fetches them.
//
// The main program is 360 words at the bottom of script memory. Its blocks sit at fixed
// byte offsets, which the driver restarts the chip at and the templates jump to; the
// scheduler slots and the target switch are patched while the chip runs. The program is
// written as a table of instructions with symbolic labels and encoded at compile time
// (siop_script.cc); every label lands at the offset below or the build fails.
//
// Register conventions of the program:
// - SCRATCHA0: 0x80 | target after a reselection; during a command bit 0x01 (a save-data-
//   pointer message came) and 0x02 (a data phase is running).
// - SCRATCHA1: the reselecting unit; during data phases the data entries finished.
// - SCRATCHA2: the reselection's tag byte. SCRATCHA3: the message after the identify
//   (preset 0x20, simple queue tag). SCRATCHB: DSA saved across a data phase.
#pragma once

#include <cstdint>

// ---- Byte offsets of the main program's blocks.
enum : uint32_t {
    SIOP_E_RESUMED = 0x000,                // a reselected command resumes
    SIOP_E_PHASE = 0x020,                  // phase dispatch
    SIOP_E_WOKEN = 0x058,                  // the wait ended by the signal (or a selection)
    SIOP_E_LED1 = 0x068,
    SIOP_E_SCHED = 0x070,                  // the scheduler
    SIOP_E_SLOTS = 0x0a0,                  // 40 scheduler slots of two words
    SIOP_E_RESELECT = 0x1e0,
    SIOP_E_LED2 = 0x210,
    SIOP_E_WAIT = 0x218,                   // WAIT RESELECT
    SIOP_E_LED3 = 0x220,
    SIOP_E_TARGET_SWITCH = 0x228,
    SIOP_E_TARGET_SLOTS = 0x238,           // 15 target slots of two words
    SIOP_E_NO_TARGET = 0x2b0,
    SIOP_E_IDENTIFY = 0x2b8,               // subroutine: identify, queue tag
    SIOP_E_SAVE_DP = 0x318,
    SIOP_E_MSG_IN = 0x328,
    SIOP_E_MSG_DISPATCH = 0x338,
    SIOP_E_MSG_ACK = 0x388,                // clear ACK, phase dispatch
    SIOP_E_SEND_MSG = 0x398,               // set ATN, clear ACK, message out
    SIOP_E_MSG_OUT = 0x3a8,
    SIOP_E_COMMAND = 0x3c0,
    SIOP_E_STATUS = 0x3d0,
    SIOP_E_DATA_IN = 0x3e0,
    SIOP_E_DATA_OUT = 0x440,
    SIOP_E_SAVE_DSA = 0x4a0,               // subroutine: DSA to SCRATCHB
    SIOP_E_RESTORE_DSA = 0x4e8,            // subroutine: SCRATCHB to DSA
    SIOP_E_DISCONNECT = 0x530,             // subroutine: expect the disconnect, wait for it
    SIOP_E_COMPLETE = 0x558,
    SIOP_E_EXT_HEADER = 0x568,
    SIOP_E_EXT_BODY = 0x580,
    SIOP_E_MSG_BUF = 0x598,                // 8 bytes of data
    SIOP_SCRIPT_BYTES = 0x5a0,
};
constexpr uint32_t SIOP_SCRIPT_WORDS = SIOP_SCRIPT_BYTES / 4;
static_assert(SIOP_SCRIPT_WORDS == 360);

// Interrupt codes (DSPS).
enum : uint32_t {
    SIOP_INT_DONE = 0xff00,                // command complete and bus free
    SIOP_INT_MSG = 0xff01,                 // another message; SFBR holds it
    SIOP_INT_EXT_HEADER = 0xff02,          // extended length and code are in msg_in
    SIOP_INT_EXT_BODY = 0xff03,            // extended body is in msg_in
    SIOP_INT_DISCONNECT_SDP = 0xff04,      // disconnect after a save data pointer
    SIOP_INT_NO_TARGET = 0xff80,           // reselection by a target not in the switch
    SIOP_INT_NO_LUN = 0xff81,              // reselecting unit not in the LUN switch
    SIOP_INT_NO_TAG = 0xff82,              // tag not in the tag switch
    SIOP_INT_SELECTED = 0xff83,            // the wait ended by a selection
    SIOP_INT_NO_PHASE = 0xffff,            // no handler for the phase
};

// Scheduler slot i is words 40 + 2i and 41 + 2i; target slot i words 142 + 2i, 143 + 2i.
constexpr uint32_t siop_slot_word(int slot) { return SIOP_E_SLOTS / 4 + 2 * static_cast<uint32_t>(slot); }
constexpr uint32_t siop_target_slot_word(int slot) {
    return SIOP_E_TARGET_SLOTS / 4 + 2 * static_cast<uint32_t>(slot);
}
static_assert(siop_slot_word(0) == 40 && siop_target_slot_word(0) == 142);
constexpr uint32_t SIOP_SLOT_FREE = 0x80000000;         // JUMP, never taken
constexpr uint32_t SIOP_SLOT_BUSY = 0x80080000;         // JUMP, always taken
// The end of the busy slots: a relative JUMP, always taken, to the reselect block, placed in
// the slot after a lone command so that, once it is selected, the scheduler goes to the wait
// without walking the free slots behind it.
constexpr uint32_t SIOP_SLOT_IDLE_END = 0x80880000;
constexpr uint32_t siop_slot_idle_end_rel(int slot) {
    return static_cast<uint32_t>(SIOP_E_RESELECT - (SIOP_E_SLOTS + 8 * static_cast<uint32_t>(slot) + 8));
}
constexpr uint32_t SIOP_TARGET_SLOT_FREE = 0x800c00ff;  // JUMP if 0xff: never matches
constexpr uint32_t SIOP_TARGET_SLOT_MATCH = 0x800c0080; // | target: JUMP if 0x80 | target
constexpr uint32_t SIOP_LUN_MATCH = 0x800c0000;         // | lun or tag: JUMP if equal

// The program's words, with every absolute address relative to the program's start; the
// words named in siop_script_abs_words get the script's bus address added at load.
struct siop_program {
    uint32_t words[SIOP_SCRIPT_WORDS];
};
extern const siop_program siop_script;
constexpr int SIOP_SCRIPT_NABS = 3;
extern const uint16_t siop_script_abs_words[SIOP_SCRIPT_NABS];

// The program's labels with the offsets they were assembled at, for the tests.
struct siop_script_label {
    const char* name;
    uint32_t offset;
};
extern const siop_script_label* const siop_script_labels;
extern const int siop_script_nlabels;

// LED words (chips with the activity LED): on at the two LED slots that start work, off at
// the one before the wait.
constexpr uint32_t SIOP_LED_ON = 0x7c07fe00;            // GPREG &= 0xfe
constexpr uint32_t SIOP_LED_OFF = 0x7a070100;           // GPREG |= 0x01

// ---- Templates.
// Load-DSA code (25 words) copied into every table: words 0-7 load DSA with the table's
// address (patched per table), 10 the reselect entry, 14 the select entry, 23-24 the
// free-slot value. Words 13, 17, 19, 20 and 22 hold addresses patched per table.
constexpr int SIOP_LDSA_RESEL_JUMP = 13, SIOP_LDSA_SELECT_ALT = 17, SIOP_LDSA_MOVE_SRC = 19,
              SIOP_LDSA_MOVE_DST = 20, SIOP_LDSA_SELECTED_JUMP = 22, SIOP_LDSA_SLOT_FREE = 23;
extern const uint32_t siop_load_dsa_template[25];
extern const uint8_t siop_load_dsa_patches[5];
// LUN switch (12 words), one per target, entered at word 6: loads the target's timing,
// calls the identify routine (word 5 patched with its address), then compares the unit.
constexpr uint32_t SIOP_LUNSW_WORDS = 12, SIOP_LUNSW_ENTRY = 6, SIOP_LUNSW_IDENTIFY = 5;
extern const uint32_t siop_lun_switch_template[SIOP_LUNSW_WORDS];
// Tag switch (36 words), one per tagged unit: SFBR = SCRATCHA2, 16 compares, interrupt.
constexpr uint32_t SIOP_TAGSW_WORDS = 36, SIOP_TAGSW_INT = 34;
extern const uint32_t siop_tag_switch_template[SIOP_TAGSW_WORDS];
// The interrupt pair that ends a LUN switch.
constexpr uint32_t SIOP_INT_ALWAYS = 0x98080000;
