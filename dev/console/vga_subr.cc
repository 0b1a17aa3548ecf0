// The fonts of a VGA: which fonts each screen uses, their slots in character-generator
// memory (plane 2, eight slots of 8 KB), loading glyphs into a slot, the character map
// select register, and mapping Unicode values to glyphs through a screen's fonts.
//
// Rules:
// - See vgavar.h: fonts are chosen in process context; vga_loadchars holds the clock level
//   while plane 2 is mapped.
// - The slot table and the font list agree: every font in a slot other than the built-in
//   one is on the list, and its slot field names that slot.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "dev/console/vgavar.h"
#include "dev/console/wsfont.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

// Character map select values for each slot in the first and second position.
constexpr uint8_t fontset_select1[VGA_FONT_SLOTS] = {0x00, 0x10, 0x01, 0x11, 0x02, 0x12, 0x03, 0x13};
constexpr uint8_t fontset_select2[VGA_FONT_SLOTS] = {0x00, 0x20, 0x04, 0x24, 0x08, 0x28, 0x0c, 0x2c};

bool primary_encoding(int enc) {
    return enc == WSDISPLAY_FONTENC_ISO || enc == WSDISPLAY_FONTENC_IBM || enc == WSDISPLAY_FONTENC_ISO7;
}

}  // namespace

// The font the firmware left in slot 0; it has no glyph data here.
wsdisplay_font vga_builtinfont_record = {
    .name = "builtin", .firstchar = 0, .numchars = 256, .encoding = WSDISPLAY_FONTENC_IBM,
    .fontwidth = 8, .fontheight = 16, .stride = 1, .bitorder = WSDISPLAY_FONTORDER_L2R,
    .byteorder = 0, .data = nullptr,
};

void vga_fonts_init(vga_config* vc) {
    vc->vc_builtin = {&vga_builtinfont_record, 0, 0, 0, {nullptr, nullptr}};
    for (vga_font*& f : vc->vc_fonts) f = nullptr;
    vc->vc_fonts[0] = &vc->vc_builtin;
    vc->vc_fontlist.init();
    vc->vc_fontlist.insert_tail(&vc->vc_builtin);
}

// Process context; may sleep in the registry.
vga_font* vga_getfont(vga_config* vc, vgascreen* scr, const char* name, int primary) {
    assert_may_sleep();
    int height = scr->pcs.type->fontheight;
    vga_font* f;
    for (f = vc->vc_fontlist.first; f != nullptr; f = vga_font_list::next(f)) {
        if (!wsfont_matches(f->wsfont, name, 8, height, 0)) continue;
        if (primary && !primary_encoding(f->wsfont->encoding)) continue;
        break;
    }
    if (f == nullptr) {
        int cookie = wsfont_find(name, 8, height, 0, WSDISPLAY_FONTORDER_L2R, WSDISPLAY_FONTORDER_KNOWN);
        if (cookie == -1) return nullptr;
        wsdisplay_font* wf;
        if (wsfont_lock(cookie, &wf) != 0) return nullptr;
        f = static_cast<vga_font*>(malloc(sizeof(vga_font), M_DEVBUF, M_NOWAIT | M_CANFAIL));
        if (f == nullptr) {
            (void)wsfont_unlock(cookie);
            return nullptr;
        }
        *f = {wf, cookie, -1, 0, {nullptr, nullptr}};
        vc->vc_fontlist.insert_tail(f);
    }
    ++f->usecount;
    return f;
}

void vga_releasefont(vga_config* vc, vga_font* f) {
    if (--f->usecount > 0 || f == &vc->vc_builtin) return;
    vc->vc_fontlist.remove(f);
    if (f->slot >= 0) vc->vc_fonts[f->slot] = nullptr;
    (void)wsfont_unlock(f->cookie);
    free(f, M_DEVBUF);
}

int vga_selectfont(vga_config* vc, vgascreen* scr, const char* name1, const char* name2) {
    vga_font* f1 = vga_getfont(vc, scr, name1, 1);
    if (f1 == nullptr) return ENXIO;
    vga_font* f2 = nullptr;
    if (!(scr->pcs.type->capabilities & WSSCREEN_HILIT) && name2 != nullptr) {
        f2 = vga_getfont(vc, scr, name2, 0);
        if (f2 == nullptr) {
            vga_releasefont(vc, f1);
            return ENXIO;
        }
    }
    if (scr->fontset1 != nullptr) vga_releasefont(vc, scr->fontset1);
    if (scr->fontset2 != nullptr) vga_releasefont(vc, scr->fontset2);
    scr->fontset1 = f1;
    scr->fontset2 = f2;
    return 0;
}

void vga_usefont(vga_config* vc, vga_font* f) {
    if (f->slot < 0) {
        int slot = -1;
        for (int i = 0; i < VGA_FONT_SLOTS; ++i) {
            if (vc->vc_fonts[i] == nullptr) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            // Evict the least recently used font that is loaded and not the firmware's.
            vga_font* victim = vc->vc_fontlist.first;
            while (victim != nullptr && (victim->slot < 0 || victim == &vc->vc_builtin))
                victim = vga_font_list::next(victim);
            if (victim == nullptr) panic("vga_usefont");
            slot = victim->slot;
            victim->slot = -1;
        }
        // The font's own first character and count, within the 256 glyphs of a slot: a font
        // need not start at 0 nor cover the whole set.
        const wsdisplay_font* wf = f->wsfont;
        int first = wf->firstchar, num = wf->numchars, height = wf->fontheight;
        if (first < 0 || first > VGA_FONT_MAX_CHARS) first = VGA_FONT_MAX_CHARS;
        if (num < 0) num = 0;
        if (num > VGA_FONT_MAX_CHARS - first) num = VGA_FONT_MAX_CHARS - first;
        if (height < 0) height = 0;
        vga_loadchars(vc, slot, first, num, height, static_cast<const uint8_t*>(wf->data));
        f->slot = slot;
        vc->vc_fonts[slot] = f;
    }
    vc->vc_fontlist.remove(f);
    vc->vc_fontlist.insert_tail(f);
}

void vga_setfont(vga_config* vc, vgascreen* scr) {
    if (scr->fontset1 != nullptr) vga_usefont(vc, scr->fontset1);
    if (scr->fontset2 != nullptr) vga_usefont(vc, scr->fontset2);
    int fontset1 = scr->fontset1 != nullptr ? scr->fontset1->slot : 0;
    int fontset2 = scr->fontset2 != nullptr ? scr->fontset2->slot : fontset1;
    if (fontset1 != vc->currentfontset1 || fontset2 != vc->currentfontset2) {
        vga_setfontset(vc, fontset1, fontset2);
        vc->currentfontset1 = fontset1;
        vc->currentfontset2 = fontset2;
    }
}

// Process context.
int vga_load_font(void* v, void* cookie, wsdisplay_font* font) {
    auto* vc = static_cast<vga_config*>(v);
    auto* scr = static_cast<vgascreen*>(cookie);
    if (scr == nullptr) return 0;
    // "primary,secondary": split a copy, the caller's name stays as it was.
    char names[64];
    const char* name1 = nullptr;
    const char* name2 = nullptr;
    if (font->name != nullptr) {
        strlcpy(names, font->name, sizeof names);
        name1 = names;
        if (char* comma = strchr(names, ','); comma != nullptr) {
            *comma = '\0';
            name2 = comma + 1;
        }
    }
    if (int error = vga_selectfont(vc, scr, name1, name2); error != 0) return error;
    // The fonts of a screen not shown are programmed when it is switched in.
    if (scr->pcs.active) vga_setfont(vc, scr);
    return 0;
}

// The data holds `height` lines per glyph; a character cell keeps the first 32 of them.
void vga_loadchars(vga_config* vc, int slot, int first, int num, int height, const uint8_t* data) {
    int lines = height < VGA_FONT_MAX_HEIGHT ? height : VGA_FONT_MAX_HEIGHT;
    spl_guard s(IPL_CLOCK);
    vga_fontram(vc);
    bus_size_t base = slot * VGA_FONT_SLOT_SIZE;
    for (int i = 0; i < num; ++i)
        for (int j = 0; j < lines; ++j)
            bus_space_write_1(vc->hdl.ph_memt, vc->vh_allmemh, base + (first + i) * VGA_FONT_CHAR_SIZE + j,
                              data[i * height + j]);
    vga_textram(vc);
}

void vga_fontram(vga_config* vc) {
    vga_ts_write(vc, VGA_SEQ_RESET, 0x01);
    vga_ts_write(vc, VGA_SEQ_MAP_MASK, 0x04);          // write plane 2 only
    vga_ts_write(vc, VGA_SEQ_MEMORY_MODE, 0x07);
    vga_ts_write(vc, VGA_SEQ_RESET, 0x03);
    vga_gdc_write(vc, VGA_GDC_READ_MAP, 0x02);         // read plane 2
    vga_gdc_write(vc, VGA_GDC_MODE, 0x00);
    vga_gdc_write(vc, VGA_GDC_MISC, 0x04);             // memory at 0xa0000, 64 KB
}

void vga_textram(vga_config* vc) {
    vga_ts_write(vc, VGA_SEQ_RESET, 0x01);
    vga_ts_write(vc, VGA_SEQ_MAP_MASK, 0x03);          // planes 0 and 1
    vga_ts_write(vc, VGA_SEQ_MEMORY_MODE, 0x03);
    vga_ts_write(vc, VGA_SEQ_RESET, 0x03);
    vga_gdc_write(vc, VGA_GDC_READ_MAP, 0x00);
    vga_gdc_write(vc, VGA_GDC_MODE, 0x10);             // odd/even
    vga_gdc_write(vc, VGA_GDC_MISC, vc->vc_mono ? 0x0a : 0x0e);
}

void vga_setfontset(vga_config* vc, int fontset1, int fontset2) {
    vga_ts_write(vc, VGA_SEQ_CHARMAP, fontset_select1[fontset1] | fontset_select2[fontset2]);
}

int _vga_mapchar(vgascreen* scr, const vga_font* font, int uni, unsigned* glyph) {
    switch (font->wsfont->encoding) {
    case WSDISPLAY_FONTENC_ISO:
        if (uni >= 0 && uni < 256) {
            *glyph = static_cast<unsigned>(uni);
            return 5;
        }
        *glyph = ' ';
        return 0;
    case WSDISPLAY_FONTENC_IBM:
        return pcdisplay_mapchar(&scr->pcs, uni, glyph);
    default:
        *glyph = ' ';
        return 0;
    }
}

int vga_mapchar(void* cookie, int uni, unsigned* glyph) {
    auto* scr = static_cast<vgascreen*>(cookie);
    unsigned g1 = ' ', g2 = 0;
    int q1 = scr->fontset1 != nullptr ? _vga_mapchar(scr, scr->fontset1, uni, &g1) : 0;
    int q2 = scr->fontset2 != nullptr ? _vga_mapchar(scr, scr->fontset2, uni, &g2) : -1;
    if (q1 < q2) {
        // Attribute bit 3 selects the second font: bit 11 of the cell.
        *glyph = g2 | 0x0800;
        return q2;
    }
    *glyph = g1;
    return q1;
}
