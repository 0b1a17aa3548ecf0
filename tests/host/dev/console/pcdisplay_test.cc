// The MDA/CGA driver: probes, the ISA match's resource rules, the console attach with the
// cursor it finds, the console's take-over at attach, the one screen and its attributes.
#include "tests/host/support/hosted.h"

#include "tests/host/dev/console/display_fixture.h"

#include "bus/isa/isavar.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/console/pcdisplay.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

// An ISA record with one range of each kind, as the bus builds it from a row.
struct isa_record {
    isa_io io{-1, 0};
    isa_iomem iomem{-1, 0};
    isa_irq irq{-1};
    isa_drq drq{-1};
    isa_attach_args ia{I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, nullptr, nullptr, nullptr, nullptr,
                       &io, 1, &iomem, 1, &irq, 1, &drq, 1};
};

struct match_case {
    const char* name;
    display_fixture::kind machine;
    int port, mem, memsize, irq;
    int want;
    int want_port, want_mem;
};
constexpr match_case match_cases[] = {
    {"colour adapter, row with wildcards", display_fixture::cga, -1, -1, 0, -1, 1, 0x3d0, 0xb8000},
    {"monochrome adapter", display_fixture::mda, -1, -1, 0, -1, 1, 0x3b0, 0xb0000},
    {"colour row on a monochrome machine", display_fixture::mda, 0x3d0, -1, 0, -1, 0, 0, 0},
    {"monochrome row with the colour memory", display_fixture::mda, 0x3b0, 0xb8000, 0, -1, 0, 0, 0},
    {"port of another device", display_fixture::cga, 0x3f8, -1, 0, -1, 0, 0, 0},
    {"wrong memory size", display_fixture::cga, -1, 0xb8000, 0x4000, -1, 0, 0, 0},
    {"an interrupt", display_fixture::cga, -1, -1, 0, 5, 0, 0, 0},
    {"no adapter", display_fixture::none, -1, -1, 0, -1, 0, 0, 0},
};

TEST(pcdisplay_match, takes_only_the_fixed_resources_of_an_adapter_that_answers) {
    for (const auto& c : match_cases) {
        display_fixture d(c.machine);
        isa_record r;
        r.io.ir_addr = c.port;
        r.iomem = {c.mem, c.memsize};
        r.irq.ir_irq = c.irq;
        EXPECT_EQ(pcdisplay_match(nullptr, nullptr, &r.ia), c.want) << c.name;
        if (c.want) {
            EXPECT_EQ(r.ia.ia_nio, 1);
            EXPECT_EQ(r.io.ir_addr, c.want_port) << c.name;
            EXPECT_EQ(r.io.ir_size, 16);
            EXPECT_EQ(r.iomem.ir_addr, c.want_mem) << c.name;
            EXPECT_EQ(r.iomem.ir_size, 0x8000);
            EXPECT_EQ(r.ia.ia_nirq, 0);
            EXPECT_EQ(r.ia.ia_ndrq, 0);
        }
        // A probe gives back everything it mapped.
        EXPECT_TRUE(d.reserved.empty()) << c.name;
    }
}

TEST(pcdisplay_console, attaches_before_configuration_and_is_taken_over_by_its_device) {
    display_fixture d(display_fixture::cga);
    // The firmware left a cursor past the screen: it starts at the top left.
    d.crtc[14] = 2000 >> 8;
    d.crtc[15] = 2000 & 0xff;
    d.set_cell(0xb8000, 0x0741);
    ASSERT_EQ(pcdisplay_cnattach(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM), 0);
    EXPECT_EQ(cnattach_calls, 1);
    ASSERT_NE(last_cnattach.type, nullptr);
    EXPECT_STREQ(last_cnattach.type->name, "80x25");
    EXPECT_EQ(last_cnattach.col, 0);
    EXPECT_EQ(last_cnattach.row, 0);
    EXPECT_EQ(last_cnattach.attr, 0x07);
    EXPECT_EQ(d.cell(0xb8000), 0x7041);                      // the software cursor on 'A'
    EXPECT_EQ(d.crtc[10], 0x10);
    EXPECT_EQ(d.crtc[11], 0x10);
    EXPECT_TRUE(pcdisplay_is_console(I386_BUS_SPACE_IO));

    // The device at the console's adapter matches even though its ranges are taken.
    isa_record r;
    EXPECT_EQ(pcdisplay_match(nullptr, nullptr, &r.ia), 1);
    EXPECT_EQ(r.io.ir_addr, 0x3d0);
    auto* sc = static_cast<pcdisplay_softc*>(malloc(sizeof(pcdisplay_softc), M_DEVBUF, M_ZERO));
    strlcpy(sc->sc_dev.dev_name, "pcdisplay0", sizeof sc->sc_dev.dev_name);
    pcdisplay_attach(nullptr, &sc->sc_dev, &r.ia);
    EXPECT_EQ(hosted::console_text(), "\n");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].console, 1);
    EXPECT_EQ(children[0].cookie, sc);
    EXPECT_FALSE(pcdisplay_is_console(I386_BUS_SPACE_IO));

    // One screen only, and it is already handed out: the console's.
    void* cookie;
    int col, row;
    long attr;
    EXPECT_EQ(pcdisplay_alloc_screen(sc, last_cnattach.type, &cookie, &col, &row, &attr), ENOMEM);
    EXPECT_EQ(hosted::expect_panic([&] { pcdisplay_free_screen(sc, last_cnattach.cookie); }),
              "pcdisplay_free_screen: console");
    free(sc, M_DEVBUF);
}

TEST(pcdisplay_console, fails_without_an_adapter) {
    display_fixture d(display_fixture::cga);
    d.take(I386_BUS_SPACE_MEM, 0xa0000, 0x20000);          // a VGA driver holds the memory
    EXPECT_EQ(pcdisplay_cnattach(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM), ENXIO);
    EXPECT_EQ(cnattach_calls, 0);
}

TEST(pcdisplay_screen, a_device_that_is_not_the_console_hands_out_one_screen) {
    display_fixture d(display_fixture::mda);
    d.crtc[14] = 0;
    d.crtc[15] = 81;
    isa_record r;
    ASSERT_EQ(pcdisplay_match(nullptr, nullptr, &r.ia), 1);
    auto* sc = static_cast<pcdisplay_softc*>(malloc(sizeof(pcdisplay_softc), M_DEVBUF, M_ZERO));
    pcdisplay_attach(nullptr, &sc->sc_dev, &r.ia);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].console, 0);
    EXPECT_EQ(sc->sc_dc->mono, 1);
    EXPECT_EQ(sc->sc_dc->pcs.vc_crow, 1);
    EXPECT_EQ(sc->sc_dc->pcs.vc_ccol, 1);

    void* cookie;
    int col = -1, row = -1;
    long attr = 0;
    ASSERT_EQ(pcdisplay_alloc_screen(sc, nullptr, &cookie, &col, &row, &attr), 0);
    EXPECT_EQ(cookie, &sc->sc_dc->pcs);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(attr, 0x07);
    EXPECT_EQ(pcdisplay_alloc_screen(sc, nullptr, &cookie, &col, &row, &attr), ENOMEM);
    pcdisplay_free_screen(sc, cookie);
    EXPECT_EQ(pcdisplay_alloc_screen(sc, nullptr, &cookie, &col, &row, &attr), 0);

    // Attributes: reverse only; colours and the rest are ignored.
    EXPECT_EQ(pcdisplay_alloc_attr(cookie, WSCOL_RED, WSCOL_BLUE, WSATTR_WSCOLORS, &attr), 0);
    EXPECT_EQ(attr, 0x07);
    EXPECT_EQ(pcdisplay_alloc_attr(cookie, 0, 0, WSATTR_REVERSE | WSATTR_BLINK, &attr), 0);
    EXPECT_EQ(attr, 0x70);
    free(sc->sc_dc, M_DEVBUF);
    free(sc, M_DEVBUF);
}

}  // namespace
