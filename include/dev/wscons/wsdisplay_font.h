// The font record: a registered font of the font registry, and the argument of the
// display's font-loading ioctl.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodings.
enum : int { WSDISPLAY_FONTENC_ISO = 0, WSDISPLAY_FONTENC_IBM = 1, WSDISPLAY_FONTENC_PCVT = 2,
             WSDISPLAY_FONTENC_ISO7 = 3 };
// Bit and byte orders of the glyph data.
enum : int { WSDISPLAY_FONTORDER_KNOWN = 0, WSDISPLAY_FONTORDER_L2R = 1, WSDISPLAY_FONTORDER_R2L = 2 };

struct wsdisplay_font {                    // 40 bytes, fields in this order
    const char* name;
    int firstchar;
    int numchars;
    int encoding;                          // WSDISPLAY_FONTENC_*
    int fontwidth;
    int fontheight;
    int stride;                            // bytes per glyph row
    int bitorder;                          // WSDISPLAY_FONTORDER_*
    int byteorder;
    void* data;                            // fontheight * stride bytes per character, in order
};
static_assert(sizeof(wsdisplay_font) == 40 && offsetof(wsdisplay_font, data) == 36);
