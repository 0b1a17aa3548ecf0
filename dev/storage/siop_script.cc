// The siop driver's SCRIPTS program and its code templates; see siop_script.h.
//
// The program is a table of rows, one instruction each, with a label where a block starts
// and symbolic targets for jumps, calls and the absolute message buffer. A consteval
// assembler turns it into the 360 words: relative targets become displacements from the
// following instruction (so the program runs wherever it is loaded), absolute targets
// become offsets that the load turns into bus addresses. Every block label is checked
// against its fixed offset at compile time.
#include "dev/storage/siop_script.h"

#include <cstddef>
#include <utility>

#include "dev/storage/siopreg.h"
#include "dev/storage/siopvar.h"

namespace {

enum label : uint8_t {
    L_NONE,
    L_RESUMED, L_PHASE, L_WOKEN, L_LED1, L_SCHED, L_SLOTS, L_RESELECT, L_LED2, L_WAIT, L_LED3,
    L_TARGET_SWITCH, L_TARGET_SLOTS, L_NO_TARGET, L_IDENTIFY, L_SAVE_DP, L_MSG_IN, L_MSG_DISPATCH,
    L_MSG_ACK, L_SEND_MSG, L_MSG_OUT, L_COMMAND, L_STATUS, L_DATA_IN, L_DATA_IN_LOOP, L_DATA_OUT,
    L_DATA_OUT_LOOP, L_SAVE_DSA, L_RESTORE_DSA, L_DISCONNECT, L_COMPLETE, L_EXT_HEADER, L_EXT_BODY,
    L_MSG_BUF,
    L_COUNT,
};

struct op {
    uint32_t w0, w1;
    label rel = L_NONE;                    // w1 = displacement to this label
    label abs = L_NONE;                    // w1 = this label's offset, made absolute at load
};
struct row {
    label at;                              // the label defined here, or L_NONE
    op o;
    int repeat = 1;                        // copies of the instruction (the slot arrays)
};

constexpr op ins(siop_insn i) { return {i.w0, i.w1}; }
constexpr op jump(label to, scr_cond c = scr_always) { return {SCR_JUMP | SCR_REL | c.bits, 0, to}; }
constexpr op call(label to, scr_cond c = scr_always) { return {SCR_CALL | SCR_REL | c.bits, 0, to}; }
constexpr op wait_reselect(label alt) { return {SCR_IO_WAIT_RESEL | SCR_IO_REL, 0, alt}; }
constexpr op intr(uint32_t code, scr_cond c = scr_always) { return ins(scr_int(code, c)); }
constexpr op ret(scr_cond c = scr_always) { return ins(scr_return(c)); }
constexpr op nop() { return ins(scr_jump_abs(0, scr_never)); }
constexpr op load(uint32_t reg, uint8_t v) { return ins(scr_reg(reg, SCR_OP_LOAD, v)); }
constexpr op rmw(uint32_t reg, uint32_t o, uint8_t v) { return ins(scr_reg(reg, o, v)); }
constexpr op to_sfbr(uint32_t reg, uint32_t o = SCR_OP_OR, uint8_t v = 0) { return ins(scr_reg_to_sfbr(reg, o, v)); }
constexpr op from_sfbr(uint32_t reg, uint32_t o = SCR_OP_OR, uint8_t v = 0) { return ins(scr_sfbr_to_reg(reg, o, v)); }
constexpr op move_table(uint32_t ph, uint32_t entry) { return ins(scr_move_table(ph, entry)); }
// One message byte into the program's own buffer.
constexpr op move_msg_buf() { return {SCR_MOVE | SCSI_PH_MSG_IN << 24 | 1, 0, L_NONE, L_MSG_BUF}; }
constexpr op clear(uint32_t bits) { return ins(scr_clear(bits)); }
constexpr op set(uint32_t bits) { return ins(scr_set(bits)); }
constexpr op data(uint32_t a, uint32_t b) { return {a, b}; }

constexpr uint32_t DSA0 = SIOP_DSA, DSA1 = SIOP_DSA + 1, DSA2 = SIOP_DSA + 2, DSA3 = SIOP_DSA + 3;
constexpr uint32_t SCRATCHB0 = SIOP_SCRATCHB;
constexpr uint32_t ATN = SCR_BIT_ATN, ACK = SCR_BIT_ACK;
constexpr label _ = L_NONE;

constexpr row source[] = {
    // A reselected command resumes: a message other than a queue tag after the identify
    // is handled as if just received.
    {L_RESUMED, load(SIOP_SCRATCHA0, 0)},
    {_, load(SIOP_SCRATCHA1, 0)},
    {_, to_sfbr(SIOP_SCRATCHA3)},
    {_, jump(L_MSG_DISPATCH, scr_if_not_data(MSG_SIMPLE_Q_TAG))},
    // Phase dispatch.
    {L_PHASE, jump(L_MSG_OUT, scr_when(SCSI_PH_MSG_OUT))},
    {_, jump(L_MSG_IN, scr_if(SCSI_PH_MSG_IN))},
    {_, jump(L_DATA_OUT, scr_if(SCSI_PH_DATA_OUT))},
    {_, jump(L_DATA_IN, scr_if(SCSI_PH_DATA_IN))},
    {_, jump(L_COMMAND, scr_if(SCSI_PH_COMMAND))},
    {_, jump(L_STATUS, scr_if(SCSI_PH_STATUS))},
    {_, intr(SIOP_INT_NO_PHASE)},
    // The wait for reselection ended: by the driver's signal (the read clears it), or by a
    // selection of the chip as a target.
    {L_WOKEN, to_sfbr(SIOP_CTEST2, SCR_OP_AND, CTEST2_SIGP)},
    {_, intr(SIOP_INT_SELECTED, scr_if_data(0))},
    {L_LED1, nop()},
    // The scheduler: no command connected, then the slots, each a jump to its command's
    // select entry while busy.
    {L_SCHED, load(DSA0, 0xff)},
    {_, load(DSA1, 0xff)},
    {_, load(DSA2, 0xff)},
    {_, load(DSA3, 0xff)},
    {_, load(SIOP_SCRATCHA0, 0)},
    {_, load(SIOP_SCRATCHA1, 0)},
    {L_SLOTS, nop(), SIOP_NSLOTS},
    // Nothing to start: wait to be reselected or signalled.
    {L_RESELECT, load(DSA0, 0xff)},
    {_, load(DSA1, 0xff)},
    {_, load(DSA2, 0xff)},
    {_, load(DSA3, 0xff)},
    {_, load(SIOP_SCRATCHA2, 0)},
    {_, load(SIOP_SCRATCHA3, MSG_SIMPLE_Q_TAG)},
    {L_LED2, nop()},
    {L_WAIT, wait_reselect(L_WOKEN)},
    {L_LED3, nop()},
    // Reselected: the target's switch entry takes it on.
    {L_TARGET_SWITCH, to_sfbr(SIOP_SSID, SCR_OP_AND, SSID_VAL | SCID_ENCID_MASK)},
    {_, from_sfbr(SIOP_SCRATCHA0)},
    {L_TARGET_SLOTS, data(SIOP_TARGET_SLOT_FREE, 0), SIOP_NTARGET_SLOTS},
    {L_NO_TARGET, intr(SIOP_INT_NO_TARGET)},
    // Subroutine: the identify message (the unit into SCRATCHA1), then a queue tag message
    // and its tag byte into SCRATCHA3 and SCRATCHA2 when the target sends them.
    {L_IDENTIFY, move_msg_buf()},
    {_, from_sfbr(SIOP_SCRATCHA1, SCR_OP_AND, 0x07)},
    {_, clear(ACK)},
    {_, ret(scr_when_not(SCSI_PH_MSG_IN))},
    {_, move_msg_buf()},
    {_, clear(ACK)},
    {_, from_sfbr(SIOP_SCRATCHA3)},
    {_, ret(scr_if_not_data(MSG_SIMPLE_Q_TAG))},
    {_, move_msg_buf()},
    {_, clear(ACK)},
    {_, from_sfbr(SIOP_SCRATCHA2)},
    {_, ret()},
    // Save data pointer: remembered until the disconnect that should follow.
    {L_SAVE_DP, clear(ACK)},
    {_, rmw(SIOP_SCRATCHA0, SCR_OP_OR, 0x01)},
    {L_MSG_IN, clear(ATN)},
    {_, move_table(SCSI_PH_MSG_IN, offsetof(siop_xfer_table, msg_in_entry))},
    {L_MSG_DISPATCH, jump(L_COMPLETE, scr_if_data(MSG_CMDCOMPLETE))},
    {_, jump(L_SAVE_DP, scr_if_data(MSG_SAVEDATAPOINTER))},
    {_, jump(L_EXT_HEADER, scr_if_data(MSG_EXTENDED))},
    {_, intr(SIOP_INT_MSG, scr_if_not_data(MSG_DISCONNECT))},
    {_, call(L_DISCONNECT)},
    // Disconnected: the driver moves the data entries only when data moved before a save
    // data pointer.
    {_, to_sfbr(SIOP_SCRATCHA0, SCR_OP_AND, 0x01)},
    {_, jump(L_SCHED, scr_if_data(0))},
    {_, to_sfbr(SIOP_SCRATCHA1)},
    {_, jump(L_SCHED, scr_if_data(0))},
    {_, intr(SIOP_INT_DISCONNECT_SDP)},
    {L_MSG_ACK, clear(ACK)},
    {_, jump(L_PHASE)},
    {L_SEND_MSG, set(ATN)},
    {_, clear(ACK)},
    {L_MSG_OUT, move_table(SCSI_PH_MSG_OUT, offsetof(siop_xfer_table, msg_out_entry))},
    {_, clear(ATN)},
    {_, jump(L_PHASE)},
    {L_COMMAND, move_table(SCSI_PH_COMMAND, offsetof(siop_xfer_table, cmd_entry))},
    {_, jump(L_PHASE)},
    {L_STATUS, move_table(SCSI_PH_STATUS, offsetof(siop_xfer_table, status_entry))},
    {_, jump(L_PHASE)},
    // Data phases: the same table-relative move reaches the next entry because DSA
    // advances by one entry after each; SCRATCHA1 counts the entries done. DSA comes back
    // from SCRATCHB when the phase ends. Only DSA's two low bytes advance: a table page is
    // a 4096-byte page on its own alignment (siop.cc), so a table's entries never carry into
    // the two high bytes. Five instructions an entry keep a 17-entry read, from its
    // reselection to its completion, within two hundred: the emulated chip lets a run of
    // the program go a hundred instructions before it hands the rest to a timer. The two
    // words behind each phase's block are spare, so that the blocks keep their offsets.
    {L_DATA_IN, call(L_SAVE_DSA)},
    {_, rmw(SIOP_SCRATCHA0, SCR_OP_OR, 0x02)},
    {L_DATA_IN_LOOP, move_table(SCSI_PH_DATA_IN, offsetof(siop_xfer_table, data))},
    {_, rmw(SIOP_SCRATCHA1, SCR_OP_ADD, 1)},
    {_, rmw(DSA0, SCR_OP_ADD, sizeof(siop_table_entry))},
    {_, rmw(DSA1, SCR_OP_ADDC, 0)},
    {_, jump(L_DATA_IN_LOOP, scr_when(SCSI_PH_DATA_IN))},
    {_, call(L_RESTORE_DSA)},
    {_, rmw(SIOP_SCRATCHA0, SCR_OP_AND, 0xfd)},
    {_, jump(L_PHASE)},
    {_, nop(), 2},
    {L_DATA_OUT, call(L_SAVE_DSA)},
    {_, rmw(SIOP_SCRATCHA0, SCR_OP_OR, 0x02)},
    {L_DATA_OUT_LOOP, move_table(SCSI_PH_DATA_OUT, offsetof(siop_xfer_table, data))},
    {_, rmw(SIOP_SCRATCHA1, SCR_OP_ADD, 1)},
    {_, rmw(DSA0, SCR_OP_ADD, sizeof(siop_table_entry))},
    {_, rmw(DSA1, SCR_OP_ADDC, 0)},
    {_, jump(L_DATA_OUT_LOOP, scr_when(SCSI_PH_DATA_OUT))},
    {_, call(L_RESTORE_DSA)},
    {_, rmw(SIOP_SCRATCHA0, SCR_OP_AND, 0xfd)},
    {_, jump(L_PHASE)},
    {_, nop(), 2},
    // Subroutines: DSA to SCRATCHB and back, a byte at a time through SFBR.
    {L_SAVE_DSA, to_sfbr(DSA0)},
    {_, from_sfbr(SCRATCHB0)},
    {_, to_sfbr(DSA1)},
    {_, from_sfbr(SCRATCHB0 + 1)},
    {_, to_sfbr(DSA2)},
    {_, from_sfbr(SCRATCHB0 + 2)},
    {_, to_sfbr(DSA3)},
    {_, from_sfbr(SCRATCHB0 + 3)},
    {_, ret()},
    {L_RESTORE_DSA, to_sfbr(SCRATCHB0)},
    {_, from_sfbr(DSA0)},
    {_, to_sfbr(SCRATCHB0 + 1)},
    {_, from_sfbr(DSA1)},
    {_, to_sfbr(SCRATCHB0 + 2)},
    {_, from_sfbr(DSA2)},
    {_, to_sfbr(SCRATCHB0 + 3)},
    {_, from_sfbr(DSA3)},
    {_, ret()},
    // Subroutine: the target is about to free the bus; that is no error.
    {L_DISCONNECT, rmw(SIOP_SCNTL2, SCR_OP_AND, static_cast<uint8_t>(~SCNTL2_SDU))},
    {_, clear(ATN)},
    {_, clear(ACK)},
    {_, ins(scr_wait_disconnect())},
    {_, ret()},
    {L_COMPLETE, call(L_DISCONNECT)},
    {_, intr(SIOP_INT_DONE)},
    {L_EXT_HEADER, clear(ACK)},
    {_, move_table(SCSI_PH_MSG_IN, offsetof(siop_xfer_table, ext_entry))},
    {_, intr(SIOP_INT_EXT_HEADER)},
    {L_EXT_BODY, clear(ACK)},
    {_, move_table(SCSI_PH_MSG_IN, offsetof(siop_xfer_table, ext_data_entry))},
    {_, intr(SIOP_INT_EXT_BODY)},
    {L_MSG_BUF, data(0, 0)},
};

struct assembled {
    siop_program program;
    uint32_t label_offset[L_COUNT];
    uint16_t abs_words[SIOP_SCRIPT_NABS];
    int nabs;
};

// Not constexpr: reaching it stops the compilation, naming the fault.
[[maybe_unused]] void assembly_error(const char*) {}

// Two passes: label offsets, then words. Running past 360 words, a label defined twice
// or a target never defined stops the compilation.
consteval assembled assemble() {
    assembled a{};
    bool defined[L_COUNT] = {};
    int at = 0;                            // instructions so far
    for (const row& r : source) {
        if (r.at != L_NONE) {
            if (defined[r.at]) assembly_error("label defined twice");
            defined[r.at] = true;
            a.label_offset[r.at] = static_cast<uint32_t>(at) * 8;
        }
        at += r.repeat;
    }
    if (at * 2 != static_cast<int>(SIOP_SCRIPT_WORDS)) assembly_error("the program is not 360 words");
    at = 0;
    for (const row& r : source) {
        for (int k = 0; k < r.repeat; ++k, ++at) {
            const op& o = r.o;
            uint32_t w1 = o.w1;
            if (o.rel != L_NONE) {
                if (!defined[o.rel]) assembly_error("relative target undefined");
                w1 = scr_rel(static_cast<int32_t>(a.label_offset[o.rel]) - (at + 1) * 8);
            }
            if (o.abs != L_NONE) {
                if (!defined[o.abs]) assembly_error("absolute target undefined");
                if (a.nabs == SIOP_SCRIPT_NABS) assembly_error("too many absolute references");
                w1 = a.label_offset[o.abs];
                a.abs_words[a.nabs++] = static_cast<uint16_t>(2 * at + 1);
            }
            a.program.words[2 * at] = o.w0;
            a.program.words[2 * at + 1] = w1;
        }
    }
    return a;
}

constexpr assembled prog = assemble();

constexpr struct {
    label l;
    uint32_t offset;
    const char* name;
} fixed_offsets[] = {
    {L_RESUMED, SIOP_E_RESUMED, "resumed"},
    {L_PHASE, SIOP_E_PHASE, "phase"},
    {L_WOKEN, SIOP_E_WOKEN, "woken"},
    {L_LED1, SIOP_E_LED1, "led1"},
    {L_SCHED, SIOP_E_SCHED, "sched"},
    {L_SLOTS, SIOP_E_SLOTS, "slots"},
    {L_RESELECT, SIOP_E_RESELECT, "reselect"},
    {L_LED2, SIOP_E_LED2, "led2"},
    {L_WAIT, SIOP_E_WAIT, "wait"},
    {L_LED3, SIOP_E_LED3, "led3"},
    {L_TARGET_SWITCH, SIOP_E_TARGET_SWITCH, "target_switch"},
    {L_TARGET_SLOTS, SIOP_E_TARGET_SLOTS, "target_slots"},
    {L_NO_TARGET, SIOP_E_NO_TARGET, "no_target"},
    {L_IDENTIFY, SIOP_E_IDENTIFY, "identify"},
    {L_SAVE_DP, SIOP_E_SAVE_DP, "save_dp"},
    {L_MSG_IN, SIOP_E_MSG_IN, "msg_in"},
    {L_MSG_DISPATCH, SIOP_E_MSG_DISPATCH, "msg_dispatch"},
    {L_MSG_ACK, SIOP_E_MSG_ACK, "msg_ack"},
    {L_SEND_MSG, SIOP_E_SEND_MSG, "send_msg"},
    {L_MSG_OUT, SIOP_E_MSG_OUT, "msg_out"},
    {L_COMMAND, SIOP_E_COMMAND, "command"},
    {L_STATUS, SIOP_E_STATUS, "status"},
    {L_DATA_IN, SIOP_E_DATA_IN, "data_in"},
    {L_DATA_OUT, SIOP_E_DATA_OUT, "data_out"},
    {L_SAVE_DSA, SIOP_E_SAVE_DSA, "save_dsa"},
    {L_RESTORE_DSA, SIOP_E_RESTORE_DSA, "restore_dsa"},
    {L_DISCONNECT, SIOP_E_DISCONNECT, "disconnect"},
    {L_COMPLETE, SIOP_E_COMPLETE, "complete"},
    {L_EXT_HEADER, SIOP_E_EXT_HEADER, "ext_header"},
    {L_EXT_BODY, SIOP_E_EXT_BODY, "ext_body"},
    {L_MSG_BUF, SIOP_E_MSG_BUF, "msg_buf"},
};

consteval bool offsets_hold() {
    for (const auto& f : fixed_offsets)
        if (prog.label_offset[f.l] != f.offset) return false;
    return true;
}
static_assert(offsets_hold(), "a block of the program is not at its fixed offset");
static_assert(prog.nabs == SIOP_SCRIPT_NABS && prog.abs_words[0] == 175 && prog.abs_words[1] == 183 &&
              prog.abs_words[2] == 191);

}  // namespace

constinit const siop_program siop_script = prog.program;
constinit const uint16_t siop_script_abs_words[SIOP_SCRIPT_NABS] = {prog.abs_words[0], prog.abs_words[1],
                                                                  prog.abs_words[2]};

namespace {
template <int... I>
consteval auto label_table(std::integer_sequence<int, I...>) {
    struct table {
        siop_script_label l[sizeof...(I)];
    };
    return table{{{fixed_offsets[I].name, prog.label_offset[fixed_offsets[I].l]}...}};
}
constexpr int nfixed = sizeof fixed_offsets / sizeof fixed_offsets[0];
constexpr auto labels = label_table(std::make_integer_sequence<int, nfixed>{});
}  // namespace

constinit const siop_script_label* const siop_script_labels = labels.l;
constinit const int siop_script_nlabels = nfixed;

// ---- Templates.
namespace {
constexpr siop_insn call_rel(int32_t displacement) { return {SCR_CALL | SCR_REL | SCR_IFTRUE, scr_rel(displacement)}; }

constexpr siop_insn ldsa_load(int k) { return scr_reg(SIOP_DSA + static_cast<uint32_t>(k), SCR_OP_LOAD, 0); }
constexpr siop_insn ldsa_ret = scr_return();
// Words 10 and 14 call words 0-8 relative to the instruction after the call.
constexpr siop_insn ldsa_resel_call = call_rel(-12 * 4);
constexpr siop_insn ldsa_select_call = call_rel(-16 * 4);
constexpr siop_insn ldsa_select = scr_select_atn_table(offsetof(siop_xfer_table, select_word), 0);

}  // namespace

constexpr uint32_t siop_load_dsa_template[SIOP_LOAD_DSA_WORDS] = {
    ldsa_load(0).w0, 0, ldsa_load(1).w0, 0, ldsa_load(2).w0, 0, ldsa_load(3).w0, 0,
    ldsa_ret.w0, ldsa_ret.w1,
    ldsa_resel_call.w0, ldsa_resel_call.w1,
    scr_jump_abs(0).w0, 0,                                     // 13: script + resumed
    ldsa_select_call.w0, ldsa_select_call.w1,
    ldsa_select.w0, 0,                                         // 17: script + reselect
    SCR_MEMMOVE | 4, 0, 0,                                     // 19: the free-slot word, 20: the slot
    scr_jump_abs(0).w0, 0,                                     // 22: script + message acknowledge
    SIOP_SLOT_FREE, 0,
};
constexpr uint8_t siop_load_dsa_patches[5] = {SIOP_LDSA_RESEL_JUMP, SIOP_LDSA_SELECT_ALT, SIOP_LDSA_MOVE_SRC,
                                              SIOP_LDSA_MOVE_DST, SIOP_LDSA_SELECTED_JUMP};

constexpr uint32_t siop_lun_switch_template[SIOP_LUNSW_WORDS] = {
    scr_reg(SIOP_SCNTL3, SCR_OP_LOAD, 0).w0, 0,
    scr_reg(SIOP_SXFER, SCR_OP_LOAD, 0).w0, 0,
    scr_jump_abs(0).w0, 0,                                     // 5: script + identify
    call_rel(-8 * 4).w0, call_rel(-8 * 4).w1,                  // entry: the identify returns to 8
    scr_reg_to_sfbr(SIOP_SCRATCHA1).w0, 0,
    SIOP_INT_ALWAYS, SIOP_INT_NO_LUN,
};

// Tag i jumps to the command holding it (addresses written per unit).
constexpr uint32_t siop_tag_switch_template[SIOP_TAGSW_WORDS] = {
    scr_reg_to_sfbr(SIOP_SCRATCHA2).w0, 0,
    SIOP_LUN_MATCH | 0, 0, SIOP_LUN_MATCH | 1, 0, SIOP_LUN_MATCH | 2, 0, SIOP_LUN_MATCH | 3, 0,
    SIOP_LUN_MATCH | 4, 0, SIOP_LUN_MATCH | 5, 0, SIOP_LUN_MATCH | 6, 0, SIOP_LUN_MATCH | 7, 0,
    SIOP_LUN_MATCH | 8, 0, SIOP_LUN_MATCH | 9, 0, SIOP_LUN_MATCH | 10, 0, SIOP_LUN_MATCH | 11, 0,
    SIOP_LUN_MATCH | 12, 0, SIOP_LUN_MATCH | 13, 0, SIOP_LUN_MATCH | 14, 0, SIOP_LUN_MATCH | 15, 0,
    SIOP_INT_ALWAYS, SIOP_INT_NO_TAG,
};
static_assert(siop_load_dsa_template[16] == 0x43000028 && siop_lun_switch_template[7] == 0x00ffffe0);
