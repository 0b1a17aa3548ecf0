// The sequencer program loader: the patch walk that drops the stretches a chip does not
// want, the relocation of jump addresses over the dropped stretches, the download
// constants, the two output encodings (full words with odd parity on Ultra2 chips,
// compressed words on the others), and the restart of the sequencer.
//
// The program itself is data. The kernel ships none (its content is the chip maker's), so
// ahc_loadseq refuses and the attach fails cleanly; hosted tests install programs of the
// same format through ahc_seqprog.
//
// Rules:
// - The chip is paused while the program is written; ahc_seq_restart unpauses it.
#include "core/kprintf.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

int ahc_patch_is_aic7895(ahc_softc* sc) { return ahc_chipid(sc) == AHC_AIC7895; }
int ahc_patch_wide(ahc_softc* sc) { return (sc->features & AHC_WIDE) != 0; }
int ahc_patch_hs_mailbox(ahc_softc* sc) { return (sc->features & AHC_HS_MAILBOX) != 0; }
int ahc_patch_no_cmd_chan(ahc_softc* sc) { return (sc->features & AHC_CMD_CHAN) == 0; }
int ahc_patch_no_ultra2(ahc_softc* sc) { return (sc->features & AHC_ULTRA2) == 0; }
int ahc_patch_multi_tid(ahc_softc* sc) { return (sc->features & AHC_MULTI_TID) != 0; }
int ahc_patch_initiator(ahc_softc* sc) { return (sc->flags & AHC_INITIATORMODE) != 0; }
int ahc_patch_ultra(ahc_softc* sc) { return (sc->features & AHC_ULTRA) != 0; }
int ahc_patch_ultra2(ahc_softc* sc) { return (sc->features & AHC_ULTRA2) != 0; }
int ahc_patch_target(ahc_softc* sc) { return (sc->flags & AHC_TARGETROLE) != 0; }
int ahc_patch_no_paging(ahc_softc* sc) { return (sc->flags & AHC_PAGESCBS) == 0; }
int ahc_patch_paging(ahc_softc* sc) { return (sc->flags & AHC_PAGESCBS) != 0; }
int ahc_patch_queue_regs(ahc_softc* sc) { return (sc->features & AHC_QUEUE_REGS) != 0; }
int ahc_patch_twin(ahc_softc* sc) { return (sc->features & AHC_TWIN) != 0; }
int ahc_patch_no_queue_regs(ahc_softc* sc) { return (sc->features & AHC_QUEUE_REGS) == 0; }
int ahc_patch_cmd_chan(ahc_softc* sc) { return (sc->features & AHC_CMD_CHAN) != 0; }
int ahc_patch_never(ahc_softc*) { return 0; }

constinit const ahc_program ahc_shipped_program = {nullptr, 0, nullptr, 0};
constinit const ahc_program* ahc_seqprog = &ahc_shipped_program;

namespace {
// Instruction word fields (full format).
constexpr uint32_t immediate(uint32_t w) { return w & 0xff; }
constexpr uint32_t source(uint32_t w) { return (w >> 8) & 0x1ff; }
constexpr uint32_t destination(uint32_t w) { return (w >> 17) & 0x1ff; }
constexpr uint32_t ret_bit(uint32_t w) { return (w >> 26) & 1; }
constexpr uint32_t address(uint32_t w) { return (w >> 17) & 0x3ff; }
constexpr uint32_t opcode(uint32_t w) { return (w >> 27) & 0xf; }
constexpr uint32_t DCONST_PARITY = 1u << 31;

const ahc_patch* patches_end() { return ahc_seqprog->patches + ahc_seqprog->npatches; }
}  // namespace

int ahc_check_patch(ahc_softc* sc, const ahc_patch** cursor, uint32_t instr, uint32_t* skip_addr) {
    const ahc_patch* cur = *cursor;
    const ahc_patch* end = patches_end();
    while (cur < end && ahc_patch_begin(*cur) == instr) {
        if (cur->patch_func(sc) == 0) {
            *skip_addr = instr + ahc_patch_skip_instr(*cur);
            cur += ahc_patch_skip_patch(*cur);
        } else {
            cur += 1;
        }
    }
    *cursor = cur;
    return instr < *skip_addr ? 0 : 1;
}

uint32_t ahc_convert_instr(ahc_softc* sc, uint32_t instr, const uint8_t* dconsts) {
    uint32_t w = ahc_seqprog->words[instr];
    uint32_t op = opcode(w);
    if (op >= 8) {
        // The jump's target moves down by the dropped instructions before it; a target
        // inside a dropped stretch lands on the first kept instruction after it.
        uint32_t addr = address(w);
        uint32_t shift = 0;
        uint32_t skip = 0;
        const ahc_patch* cur = ahc_seqprog->patches;
        for (uint32_t j = 0; j < addr;) {
            (void)ahc_check_patch(sc, &cur, j, &skip);
            if (skip > j) {
                shift += (addr < skip ? addr : skip) - j;
                j = skip;
            } else {
                ++j;
            }
        }
        addr -= shift;
        w = (w & ~(0x3ffu << 17)) | (addr & 0x3ff) << 17;
    }
    if (op == 7) panic("Unknown opcode encountered in seq program");
    if (op != 5 && (w & DCONST_PARITY)) w = (w & ~0xffu & ~DCONST_PARITY) | dconsts[immediate(w)];
    w &= ~DCONST_PARITY;
    if (ahc_is_ultra2(sc)) {
        if ((__builtin_popcount(w & 0x7fffffffu) & 1) == 0) w |= DCONST_PARITY;
        return w;
    }
    // Older chips take 29-bit words: 8-bit register fields and a 9-bit program address.
    if (op >= 8) return immediate(w) | (source(w) & 0xff) << 8 | (address(w) & 0x1ff) << 16 | op << 25;
    return immediate(w) | (source(w) & 0xff) << 8 | (destination(w) & 0xff) << 16 | ret_bit(w) << 24 | op << 25;
}

void ahc_download_instr(ahc_softc* sc, uint32_t instr, const uint8_t* dconsts) {
    uint32_t w = ahc_convert_instr(sc, instr, dconsts);
    for (int i = 0; i < 4; ++i) ahc_outb(sc, AHC_SEQRAM, static_cast<uint8_t>(w >> (8 * i)));
}

int ahc_loadseq(ahc_softc* sc) {
    const ahc_program* prog = ahc_seqprog;
    if (prog == nullptr || prog->nwords == 0) return -1;
    static constexpr uint8_t download_consts[4] = {};
    const ahc_patch* cur = prog->patches;
    uint32_t skip = 0;
    ahc_outb(sc, AHC_SEQCTL, SEQCTL_LOADING);
    ahc_outb(sc, AHC_SEQADDR0, 0);
    ahc_outb(sc, AHC_SEQADDR1, 0);
    for (uint32_t i = 0; i < prog->nwords; ++i)
        if (ahc_check_patch(sc, &cur, i, &skip)) ahc_download_instr(sc, i, download_consts);
    ahc_outb(sc, AHC_SEQCTL, SEQCTL_LOADED);
    ahc_seq_restart(sc);
    return 0;
}

// The free list of on-chip slots is rebuilt from the slots whose tag says free.
void ahc_seq_restart(ahc_softc* sc) {
    (void)ahc_pause(sc);
    ahc_outb(sc, AHC_FREE_SCBH, 0xff);
    for (int i = 0; i < sc->scb_data->maxhscbs; ++i) {
        ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(i));
        if (ahc_inb(sc, AHC_SCB_TAG) == 0xff) ahc_free_list_add_current(sc);
    }
    ahc_outb(sc, AHC_SEQCTL, SEQCTL_RESTART);
    ahc_unpause(sc);
}

void ahc_free_list_add_current(ahc_softc* sc) {
    ahc_outb(sc, AHC_SCB_TAG, 0xff);
    ahc_outb(sc, AHC_SCB_NEXT, ahc_inb(sc, AHC_FREE_SCBH));
    ahc_outb(sc, AHC_FREE_SCBH, ahc_inb(sc, AHC_SCBPTR));
}
