// The siop driver's script memory: loading the program, and the reselection switches the
// driver builds in the free area above it.
//
// The free area runs from free_low (just above the program) up to free_high. LUN switches,
// one per target, are appended upward; a LUN switch grows by one entry per unit as long as
// it is the last one made. Tag switches, one per tagged unit, are placed downward from the
// top. Every chip reset reloads the program and rebuilds the switches from the records.
//
// A switch entry whose command slot holds no command points at its switch's own interrupt,
// so that a reselection the driver does not expect reaches the driver instead of a jump to
// nowhere or to a finished command's table.
//
// Rules:
// - IPL_BIO (or attach): the chip may be running while words change, so an instruction's
//   second word is written before its first.
#include "dev/storage/siopvar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/storage/siop_script.h"
#include "dev/storage/siopreg.h"

uint32_t siop_script_read(siop_softc* sc, uint32_t word) {
    if (sc->chip_features & SF_RAM) return bus_space_read_4(sc->sc_ramt, sc->sc_ramh, word * 4);
    return static_cast<volatile uint32_t*>(sc->script_kva)[word];
}

void siop_script_write(siop_softc* sc, uint32_t word, uint32_t value) {
    if (sc->chip_features & SF_RAM) bus_space_write_4(sc->sc_ramt, sc->sc_ramh, word * 4, value);
    else static_cast<volatile uint32_t*>(sc->script_kva)[word] = value;
}

void siop_script_sync(siop_softc* sc, int ops) {
    if (!(sc->chip_features & SF_RAM)) bus_dmamap_sync(sc->sc_dmat, sc->script_map, 0, SIOP_HOST_SCRIPT_SIZE, ops);
}

namespace {
uint32_t script_addr(const siop_softc* sc, uint32_t word) { return sc->script_bus_addr + word * 4; }

// Writes an instruction: address word first.
void write_insn(siop_softc* sc, uint32_t word, uint32_t w0, uint32_t w1) {
    siop_script_write(sc, word + 1, w1);
    siop_script_write(sc, word, w0);
}

// Points every switch entry of `lun` at its command, or at the switch's interrupt.
void lun_entries_patch(siop_softc* sc, siop_lun* lun) {
    for (int tag = 0; tag < SIOP_NTAGS; ++tag) {
        if (lun->tags[tag].patch_word == 0) continue;
        siop_cmd* c = lun->tags[tag].active;
        siop_script_write(sc, lun->tags[tag].patch_word + 1,
                          c != nullptr ? c->dsa + SIOP_TABLE_RESELECT : siop_tag_idle_addr(sc, lun, tag));
    }
}
}  // namespace

uint32_t siop_tag_idle_addr(const siop_softc* sc, const siop_lun* lun, int tag) {
    uint32_t w = lun->tags[tag].patch_word;
    // An untagged unit's entry is its LUN-switch compare: the interrupt that followed it
    // when it was made is the switch's end, or leads through later units' compares to it.
    if (w == lun->entry_word) return script_addr(sc, w + 2);
    uint32_t base = w - 2 - 2 * static_cast<uint32_t>(tag);
    return script_addr(sc, base + SIOP_TAGSW_INT);
}

void siop_tag_release(siop_softc* sc, siop_lun* lun, int tag) {
    lun->tags[tag].active = nullptr;
    if (lun->tags[tag].patch_word != 0)
        siop_script_write(sc, lun->tags[tag].patch_word + 1, siop_tag_idle_addr(sc, lun, tag));
}

// Attach or IPL_BIO.
int siop_reset_and_load(siop_softc* sc) {
    if (int error = siop_chip_reset(sc); error != 0) return error;
    if (sc->chip_features & SF_RAM) {
        for (uint32_t i = 0; i < SIOP_SCRIPT_WORDS; ++i)
            bus_space_write_4(sc->sc_ramt, sc->sc_ramh, i * 4, siop_script.words[i]);
    } else {
        memcpy(sc->script_kva, siop_script.words, sizeof siop_script.words);
    }
    for (uint16_t w : siop_script_abs_words) siop_script_write(sc, w, sc->script_bus_addr + siop_script.words[w]);
    if (sc->chip_features & SF_LED0) {
        write_insn(sc, SIOP_E_LED1 / 4, SIOP_LED_ON, 0);
        write_insn(sc, SIOP_E_LED3 / 4, SIOP_LED_ON, 0);
        write_insn(sc, SIOP_E_LED2 / 4, SIOP_LED_OFF, 0);
    }
    sc->free_low = SIOP_SCRIPT_WORDS;
    sc->free_high = sc->script_mem_size / 4;
    while (siop_lun_switch* sw = sc->free_lun_switches.remove_head()) free(sw, M_DEVBUF);
    // The fresh program's target switch is empty: the count starts again with it.
    sc->targets_in_switch = 0;
    for (int t = 0; t < sc->sc_chan.ntargets; ++t) {
        siop_target* tp = sc->target_table[t];
        if (tp == nullptr) continue;
        if (tp->lun_switch != nullptr) free(tp->lun_switch, M_DEVBUF);
        tp->lun_switch = siop_lun_switch_get(sc);
        if (tp->lun_switch == nullptr) {
            printf("%s: can't alloc lunsw for target %d\n", sc->sc_dev.dev_name, t);
            break;
        }
        siop_target_switch_add(sc, t);
    }
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    bus_space_write_4(sc->sc_rt, sc->sc_rh, SIOP_DSP, sc->script_bus_addr + SIOP_E_RESELECT);
    return 0;
}

siop_lun_switch* siop_lun_switch_get(siop_softc* sc) {
    if (sc->free_low + SIOP_LUNSW_WORDS >= sc->free_high) return nullptr;
    if (siop_lun_switch* sw = sc->free_lun_switches.remove_head()) return sw;
    auto* sw = static_cast<siop_lun_switch*>(malloc(sizeof(siop_lun_switch), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sw == nullptr) return nullptr;
    for (uint32_t i = 0; i < SIOP_LUNSW_WORDS; ++i) siop_script_write(sc, sc->free_low + i, siop_lun_switch_template[i]);
    siop_script_write(sc, sc->free_low + SIOP_LUNSW_IDENTIFY, script_addr(sc, SIOP_E_IDENTIFY / 4));
    sw->first_word = sc->free_low;
    sw->length = SIOP_LUNSW_WORDS;
    sc->free_low += SIOP_LUNSW_WORDS;
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return sw;
}

void siop_target_switch_add(siop_softc* sc, int target) {
    siop_target* t = sc->target_table[target];
    siop_script_sync(sc, BUS_DMASYNC_POSTWRITE);
    int i = 0;
    for (; i < SIOP_NTARGET_SLOTS; ++i) {
        t->switch_slot = siop_target_slot_word(i);
        if ((siop_script_read(sc, t->switch_slot) & 0xff) == 0xff) {
            write_insn(sc, t->switch_slot, SIOP_TARGET_SLOT_MATCH | static_cast<uint32_t>(target),
                       script_addr(sc, t->lun_switch->first_word + SIOP_LUNSW_ENTRY));
            break;
        }
    }
    if (i == SIOP_NTARGET_SLOTS) panic("siop: resel switch full");
    ++sc->targets_in_switch;
    for (int lun = 0; lun < SIOP_NLUNS; ++lun) {
        siop_lun* l = t->lun_table[lun];
        if (l == nullptr || l->entry_word == 0) continue;
        l->entry_word = 0;
        siop_lun_switch_add(sc, target, lun);
    }
    siop_lun_switch_regs(sc, t);
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void siop_lun_switch_add(siop_softc* sc, int target, int lun) {
    siop_target* t = sc->target_table[target];
    siop_lun* l = t->lun_table[lun];
    if (l == nullptr || l->entry_word != 0) return;
    siop_lun_switch* sw = t->lun_switch;
    // Only the last switch made can grow; the units of others are found by the driver.
    if (sw == nullptr || sw->first_word + sw->length < sc->free_low) return;
    uint32_t limit = sc->free_high - ((t->flags & TARF_TAG) ? SIOP_TAGSW_WORDS : 0);
    // Room for the LUN switches of the targets not entered yet stays reserved.
    int others = sc->sc_chan.ntargets - (sc->targets_in_switch + 1);
    if (limit <= sc->free_low + 2 + static_cast<uint32_t>(others) * SIOP_LUNSW_WORDS) return;

    uint32_t at = sc->free_low;
    write_insn(sc, at, SIOP_INT_ALWAYS, SIOP_INT_NO_LUN);
    write_insn(sc, at - 2, SIOP_LUN_MATCH | static_cast<uint32_t>(lun), 0);
    l->entry_word = at - 2;
    sw->length += 2;
    sc->free_low += 2;
    if (!(t->flags & TARF_TAG)) {
        l->tags[0].patch_word = l->entry_word;
    } else {
        sc->free_high -= SIOP_TAGSW_WORDS;
        for (uint32_t i = 0; i < SIOP_TAGSW_WORDS; ++i) siop_script_write(sc, sc->free_high + i, siop_tag_switch_template[i]);
        siop_script_write(sc, l->entry_word + 1, script_addr(sc, sc->free_high));
        for (int tag = 0; tag < SIOP_NTAGS; ++tag) l->tags[tag].patch_word = sc->free_high + 2 + 2 * static_cast<uint32_t>(tag);
    }
    lun_entries_patch(sc, l);
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void siop_lun_switch_regs(siop_softc* sc, siop_target* t) {
    if (t->lun_switch == nullptr) return;
    uint32_t w = t->lun_switch->first_word;
    siop_script_write(sc, w, scr_reg(SIOP_SCNTL3, SCR_OP_LOAD, siop_select_scntl3(t->select_word)).w0);
    siop_script_write(sc, w + 2, scr_reg(SIOP_SXFER, SCR_OP_LOAD, siop_select_sxfer(t->select_word)).w0);
    siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void siop_lun_release(siop_softc* sc, int target, int lun) {
    siop_target* t = sc->target_table[target];
    if (t == nullptr) return;
    if (t->lun_table[lun] != nullptr) free(t->lun_table[lun], M_DEVBUF);
    t->lun_table[lun] = nullptr;
    for (siop_lun* l : t->lun_table)
        if (l != nullptr) return;
    // A target whose switch could not be rebuilt after a reload holds no slot.
    if (t->lun_switch != nullptr) {
        siop_script_write(sc, t->switch_slot, SIOP_TARGET_SLOT_FREE);
        siop_script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->free_lun_switches.insert_tail(t->lun_switch);
        --sc->targets_in_switch;
    }
    free(t, M_DEVBUF);
    sc->target_table[target] = nullptr;
}
