// The VGA adapter in text mode as a display of the workstation console: its configuration
// record, its virtual screens (one of them in text memory at a time), the fonts in its
// character-generator memory, and the PCI and ISA front ends.
//
// Rules:
// - Screens are created, freed and switched in process context; a switch that the caller
//   lets finish later completes from the switch callout (soft-clock level) and reads the
//   wanted screen again when it runs.
// - Text operations run at the caller's level; glyph loading runs at the clock level for
//   its whole length, so that no text output reaches the display memory while plane 2 is
//   mapped in its place.
// - The console's configuration is set up before autoconfiguration and taken over by the
//   first vga device on the same I/O tag and display type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/console/pcdisplayvar.h"

struct proc;
struct wsdisplay_font;
struct wsscreen_descr;
struct wsscreen_list;
struct wsdisplay_emulops;
struct wsdisplay_accessops;

// Ports relative to 0x3c0.
constexpr bus_addr_t VGA_IO_BASE = 0x3c0;
constexpr bus_size_t VGA_IO_SIZE = 16;
enum : bus_size_t {
    VGA_ATC_INDEX = 0x0,                   // attribute controller index/data (writes)
    VGA_ATC_DATAR = 0x1,                   // attribute controller data (reads)
    VGA_SEQ_INDEX = 0x4,
    VGA_SEQ_DATA = 0x5,
    VGA_MISC_DATAR = 0xc,                  // miscellaneous output (reads)
    VGA_GDC_INDEX = 0xe,
    VGA_GDC_DATA = 0xf,
};
constexpr uint8_t VGA_MISC_COLOR = 0x01;   // 6845 block at 0x3d0, text at 0xb8000
constexpr uint8_t VGA_ATC_PAS = 0x20;      // palette address source: display stays on
enum : uint8_t { VGA_ATC_PLANE_ENABLE = 0x12, VGA_ATC_COLOR_SELECT = 0x14 };
enum : uint8_t {
    VGA_SEQ_RESET = 0, VGA_SEQ_CLOCKING = 1, VGA_SEQ_MAP_MASK = 2, VGA_SEQ_CHARMAP = 3,
    VGA_SEQ_MEMORY_MODE = 4,
};
constexpr uint8_t VGA_SEQ_SCREEN_OFF = 0x20;        // in the clocking mode
enum : uint8_t { VGA_GDC_READ_MAP = 4, VGA_GDC_MODE = 5, VGA_GDC_MISC = 6 };
// 6845 registers beyond the shared ones.
enum : uint8_t { VGA_CRTC_MAX_SCAN = 9, VGA_CRTC_VDE = 0x12, VGA_CRTC_MODE = 0x17 };
constexpr uint8_t VGA_CRTC_MODE_SYNC = 0x80;
constexpr bus_size_t VGA_INPUT_STATUS = 0x0a;      // in the 6845 block; resets the ATC flip-flop
constexpr bus_addr_t VGA_MONO_6845 = 0x3b0, VGA_COL_6845 = 0x3d0;
constexpr bus_size_t VGA_6845_SIZE = 16;
// Display memory.
constexpr bus_addr_t VGA_MEM = 0xa0000;
constexpr bus_size_t VGA_MEM_SIZE = 0x20000;
constexpr bus_size_t VGA_MONO_TEXT = 0x10000, VGA_COL_TEXT = 0x18000;   // in the window
constexpr bus_size_t VGA_TEXT_SIZE = 0x8000;
constexpr bus_addr_t VGA_BIOS = 0xc0000;
constexpr bus_size_t VGA_BIOS_SIZE = 0x8000;
// Character-generator memory in plane 2.
constexpr int VGA_FONT_SLOTS = 8;
constexpr bus_size_t VGA_FONT_SLOT_SIZE = 8192, VGA_FONT_CHAR_SIZE = 32;
constexpr int VGA_FONT_MAX_HEIGHT = 32, VGA_FONT_MAX_CHARS = 256;
// Display types.
enum : int { WSDISPLAY_TYPE_ISAVGA = 7, WSDISPLAY_TYPE_PCIVGA = 8 };

// A font some screen uses.
struct vga_font {
    wsdisplay_font* wsfont;                // the registry's record
    int cookie;
    int slot;                              // 0-7, or -1 while not in character memory
    int usecount;
    list_link<vga_font> next;
};
using vga_font_list = tailq_head<vga_font, &vga_font::next>;

struct vga_config;

struct vgascreen {
    pcdisplayscreen pcs;                   // first: the screen cookie is both records
    list_link<vgascreen> next;
    vga_config* cfg;
    vga_font* fontset1;                    // primary font, or none
    vga_font* fontset2;                    // second font (types without highlight), or none
    int mindispoffset, maxdispoffset;
};
using vgascreen_list = list_head<vgascreen, &vgascreen::next>;

// What a bus front end adds to the display's operations.
struct vga_funcs {
    int (*vf_ioctl)(void* v, uint32_t cmd, void* data, int flags, proc* p);   // -4: not mine
    int (*vf_mmap)(void* v, off_t off, int prot);
};

struct vga_config {                        // one per adapter
    pcdisplay_handle hdl;                  // the 6845 block and text memory
    bus_space_handle vh_ioh_vga;           // the 16 ports at 0x3c0
    bus_space_handle vh_allmemh;           // the 128 KB window
    int vc_mono;
    device* softc;
    int nscreens;
    vgascreen_list screens;
    vgascreen* active;                     // the screen in text memory, or none
    const wsscreen_descr* currenttype;     // what the CRT controller is programmed for
    int currentfontset1, currentfontset2;  // programmed slots of the two positions
    int vc_biosmapped;
    bus_space_tag vc_biostag;
    bus_space_handle vc_bioshdl;
    vga_font* vc_fonts[VGA_FONT_SLOTS];
    vga_font_list vc_fontlist;             // least recently used first
    vgascreen* wantedscreen;
    void (*switchcb)(void* arg, int error, int waitok);
    void* switchcbarg;
    int vc_type;                           // WSDISPLAY_TYPE_*
    const vga_funcs* vc_funcs;
    callout vc_switch_callout;
    vga_font vc_builtin;                   // the firmware's font, slot 0, on the list for good
};

// Every front end's private data begins with these two.
struct vga_softc {
    device sc_dev;
    vga_config* sc_vc;                     // the adapter's configuration, from attach on
};

struct vga_pci_bar {
    bus_addr_t vb_base;
    bus_size_t vb_size;
    int vb_type;
    int vb_flags;
};
struct vga_pci_softc {
    device sc_dev;
    vga_config* sc_vc;
    pci_chipset_tag sc_pc;
    pci_tag sc_pcitag;
    vga_pci_bar sc_bars[6];
};

extern cfdriver vga_cd;
extern const cfattach vga_pci_ca;
extern const cfattach vga_isa_ca;
extern const wsdisplay_emulops vga_emulops;
extern const wsdisplay_accessops vga_accessops;
extern const wsscreen_list vga_screenlist, vga_screenlist_mono;
extern const wsscreen_descr vga_stdscreen, vga_stdscreen_bf, vga_40lscreen, vga_40lscreen_bf,
    vga_50lscreen, vga_50lscreen_bf, vga_24lscreen, vga_24lscreen_bf, vga_stdscreen_mono,
    vga_40lscreen_mono, vga_50lscreen_mono, vga_24lscreen_mono;

// Register access through a configuration.
inline void vga_raw_write(vga_config* vc, bus_size_t port, uint8_t v) {
    bus_space_write_1(vc->hdl.ph_iot, vc->vh_ioh_vga, port, v);
}
inline uint8_t vga_raw_read(vga_config* vc, bus_size_t port) {
    return bus_space_read_1(vc->hdl.ph_iot, vc->vh_ioh_vga, port);
}
inline void vga_ts_write(vga_config* vc, uint8_t reg, uint8_t v) {
    vga_raw_write(vc, VGA_SEQ_INDEX, reg);
    vga_raw_write(vc, VGA_SEQ_DATA, v);
}
inline uint8_t vga_ts_read(vga_config* vc, uint8_t reg) {
    vga_raw_write(vc, VGA_SEQ_INDEX, reg);
    return vga_raw_read(vc, VGA_SEQ_DATA);
}
inline void vga_gdc_write(vga_config* vc, uint8_t reg, uint8_t v) {
    vga_raw_write(vc, VGA_GDC_INDEX, reg);
    vga_raw_write(vc, VGA_GDC_DATA, v);
}

static_assert(offsetof(vga_pci_softc, sc_vc) == offsetof(vga_softc, sc_vc));

// The adapter (vga.cc). `self` of the attach is a vga_softc or begins like one.
int vga_common_probe(bus_space_tag iot, bus_space_tag memt);
void vga_common_setup(vga_config* vc, bus_space_tag iot, bus_space_tag memt);
void vga_common_attach(device* self, bus_space_tag iot, bus_space_tag memt, int type, const vga_funcs* funcs);
// Before autoconfiguration; type -1 takes any front end. 0, or ENXIO when check is set and
// no VGA answers.
[[nodiscard]] int vga_cnattach(bus_space_tag iot, bus_space_tag memt, int type, int check);
int vga_is_console(bus_space_tag iot, int type);
void vga_init_screen(vga_config* vc, vgascreen* scr, const wsscreen_descr* type, int existing, long* attrp);
int vga_alloc_screen(void* v, const wsscreen_descr* type, void** cookiep, int* curxp, int* curyp, long* attrp);
void vga_free_screen(void* v, void* cookie);
int vga_show_screen(void* v, void* cookie, int waitok, void (*cb)(void*, int, int), void* cbarg);
void vga_doswitch(vga_config* vc);
int vga_ioctl(void* v, uint32_t cmd, void* data, int flags, proc* p);
int vga_mmap(void* v, off_t off, int prot);
void vga_copyrows(void* cookie, int srcrow, int dstrow, int nrows);
int vga_alloc_attr(void* cookie, int fg, int bg, int flags, long* attrp);
void vga_setscreentype(vga_config* vc, const wsscreen_descr* type);
int vga_get_video(vga_config* vc);
void vga_set_video(vga_config* vc, int on);

// Fonts (vga_subr.cc). The built-in font is the one the firmware left in slot 0.
extern wsdisplay_font vga_builtinfont_record;
void vga_fonts_init(vga_config* vc);
vga_font* vga_getfont(vga_config* vc, vgascreen* scr, const char* name, int primary);
void vga_releasefont(vga_config* vc, vga_font* f);
[[nodiscard]] int vga_selectfont(vga_config* vc, vgascreen* scr, const char* name1, const char* name2);
void vga_usefont(vga_config* vc, vga_font* f);
void vga_setfont(vga_config* vc, vgascreen* scr);
int vga_load_font(void* v, void* cookie, wsdisplay_font* font);
void vga_loadchars(vga_config* vc, int slot, int first, int num, int height, const uint8_t* data);
void vga_fontram(vga_config* vc);
void vga_textram(vga_config* vc);
void vga_setfontset(vga_config* vc, int fontset1, int fontset2);
int vga_mapchar(void* cookie, int uni, unsigned* glyph);
int _vga_mapchar(vgascreen* scr, const vga_font* font, int uni, unsigned* glyph);

// Front ends (vga_pci.cc, vga_isa.cc).
int vga_pci_match(device* parent, cfdata* cf, void* aux);
void vga_pci_attach(device* parent, device* self, void* aux);
int vga_pci_ioctl(void* v, uint32_t cmd, void* data, int flags, proc* p);
int vga_pci_mmap(void* v, off_t off, int prot);
[[nodiscard]] int vga_pci_cnattach(bus_space_tag iot, bus_space_tag memt);
int vga_isa_match(device* parent, cfdata* cf, void* aux);
void vga_isa_attach(device* parent, device* self, void* aux);
[[nodiscard]] int vga_isa_cnattach(bus_space_tag iot, bus_space_tag memt);
