// A VGA attached as a device (not the console) on the fake display, with its first screen.
//
// Include after tests/host/support/hosted.h.
#pragma once

#include "tests/host/dev/console/display_fixture.h"

#include "core/malloc.h"
#include "dev/console/vgavar.h"
#include "dev/wscons/wsdisplayvar.h"

// A vga device record as autoconfiguration would allocate it.
inline device* new_vga_device() { return static_cast<device*>(malloc(sizeof(vga_pci_softc), M_DEVBUF, M_ZERO)); }

inline vga_config* attach_isa(display_fixture&) {
    vga_common_attach(new_vga_device(), I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, WSDISPLAY_TYPE_ISAVGA, nullptr);
    EXPECT_FALSE(children.empty());
    return children.empty() ? nullptr : static_cast<vga_config*>(children.back().cookie);
}

struct vga_device {
    display_fixture d{display_fixture::vga_colour};
    vga_config* vc = attach_isa(d);
    vgascreen* scr = add_screen(&vga_stdscreen);
    long attr = 0;

    vgascreen* add_screen(const wsscreen_descr* type) {
        void* cookie = nullptr;
        int col, row;
        EXPECT_EQ(vga_alloc_screen(vc, type, &cookie, &col, &row, &attr), 0);
        return static_cast<vgascreen*>(cookie);
    }
    void fill_rows() {
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) pcdisplay_putchar(scr, r, c, static_cast<unsigned>('A' + r), 0x07);
    }
};
