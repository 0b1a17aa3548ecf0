/*
 * Puts a simulated PC display under the bus-space and port calls of the display drivers. The
 * constructor publishes the fixture in the_display, which the free bus functions use without a
 * null check, so one must be alive whenever a driver maps, unmaps or mmaps. Memory mappings yield
 * host addresses inside mem, so the text a driver writes lands where cell and row_text look for
 * it. Port accesses go to handlers that keep the register arrays and append writes to trace. What
 * a driver passes on to the workstation display is recorded in globals that each new fixture
 * clears.
 */
#include "tests/host/support/hosted.h"

#include "tests/host/dev/console/display_fixture.h"

#include "core/malloc.h"
#include "core/param.h"
#include "core/subr_autoconf.h"
#include "dev/wscons/wsdisplayvar.h"

display_fixture* the_display;
console_attach last_cnattach;
int cnattach_calls;
std::vector<child_attach> children;

void wsdisplay_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr) {
    last_cnattach = {type, cookie, ccol, crow, defattr};
    ++cnattach_calls;
}

// The attach arguments arrive as aux, so recording them in the print routine shows what the driver
// offered its child without needing a real one.
int wsemuldisplaydevprint(void* aux, const char*) {
    auto* aa = static_cast<wsemuldisplaydev_attach_args*>(aux);
    children.push_back({aa->console, aa->scrdata, aa->accessops, aa->accesscookie});
    return QUIET;
}

namespace {
constexpr bus_addr_t HOLE = 0xa0000, HOLE_END = 0x100000;
// Half-open comparison: a range that ends at 0xb8000 does not collide with one that starts there.
bool overlaps(const display_fixture::range& r, bus_space_tag t, bus_addr_t a, bus_size_t n) {
    return r.t == t && a < r.a + r.n && r.a < a + n;
}
}  // namespace

// Bus space over the fixture.
int i386_memio_map(bus_space_tag t, bus_addr_t a, bus_size_t n, int, bus_space_handle* h) {
    display_fixture* d = the_display;
    // Reservations are checked first, so a taken range gives EAGAIN even where the machine has no
    // memory. The range is recorded only after all the checks, so a failed map leaves nothing to
    // undo.
    for (const auto& r : d->reserved)
        if (overlaps(r, t, a, n)) return EAGAIN;
    if (t == I386_BUS_SPACE_MEM && (a < HOLE || a + n > HOLE_END)) return ENOMEM;
    if (t == I386_BUS_SPACE_MEM && d->absent(a, n)) return ENOMEM;
    d->reserved.push_back({t, a, n});
    *h = t == I386_BUS_SPACE_IO ? a : static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(d->at(a)));
    return 0;
}

void i386_memio_unmap(bus_space_tag t, bus_space_handle h, bus_size_t n) {
    display_fixture* d = the_display;
    // Reverses the handle made by the map call: a port handle is the port itself, while a memory
    // handle is a host address. One 0x18000 bytes into mem becomes 0xb8000.
    bus_addr_t a = t == I386_BUS_SPACE_IO ? h : static_cast<bus_addr_t>(h - reinterpret_cast<uintptr_t>(d->mem.data()) + HOLE);
    for (auto it = d->reserved.begin(); it != d->reserved.end(); ++it) {
        // Tag, address and size must all match one reservation; releasing part of a range fails
        // the test.
        if (it->t == t && it->a == a && it->n == n) {
            d->reserved.erase(it);
            return;
        }
    }
    ADD_FAILURE() << "unmap of a range not mapped: " << t << " 0x" << std::hex << a;
}

// Both kinds of handle are linear, so adding the offset is enough. Nothing is reserved here, so
// only the parent range is ever unmapped.
int i386_memio_subregion(bus_space_tag, bus_space_handle h, bus_size_t off, bus_size_t, bus_space_handle* nh) {
    *nh = h + off;
    return 0;
}

int i386_memio_mmap(bus_space_tag t, bus_addr_t addr, off_t off, int, int flags) {
    the_display->mmaps.push_back({t, addr, off, flags});
    // Returns a page number for 4096-byte pages: address 0xb8000 with offset 0x1000 gives 0xb9.
    return static_cast<int>((addr + off) >> 12);
}

display_fixture::display_fixture(kind k, bool reset_ports) : machine(k), mem(0x60000) {
    the_display = this;
    if (kmem_map == nullptr) kmem_map_init();
    if (reset_ports) hosted::ports_reset();
    hosted::console_clear();
    last_cnattach = {};
    cnattach_calls = 0;
    children.clear();
    if (k == none) return;
    bool vga = k == vga_colour || k == vga_mono;
    bool colour = k == vga_colour || k == cga;
    // Bit 0 of the miscellaneous output register selects the colour register block at 0x3d0 over
    // the monochrome one at 0x3b0, so it has to agree with block below.
    misc = colour ? 0x67 : 0x66;
    uint16_t block = colour ? 0x3d0 : 0x3b0;
    // The handlers capture this, so they must not outlive the fixture; the destructor resets the
    // ports for that reason.
    hosted::ports_attach(block, block + 15, {
        [this, block](uint16_t p, int) -> uint32_t {
            if (p == block + 5) return crtc[crtc_index & 0x1f];
            // Reading the status port resets the attribute flip-flop, so the next write to 0x3c0
            // is taken as an index.
            if (p == block + 0xa) { atc_flip = false; return 0; }
            return 0xff;
        },
        [this, block](uint16_t p, uint32_t v, int) {
            if (p == block + 4) crtc_index = static_cast<uint8_t>(v);
            if (p == block + 5) {
                crtc[crtc_index & 0x1f] = static_cast<uint8_t>(v);
                trace.push_back({'c', crtc_index, static_cast<uint8_t>(v)});
            }
        }});
    if (!vga) return;
    hosted::ports_attach(0x3c0, 0x3cf, {
        [this](uint16_t p, int) -> uint32_t {
            switch (p) {
            case 0x3c1: return atc[atc_index];
            case 0x3c5: return seq[seq_index & 7];
            case 0x3cc: return misc;
            case 0x3cf: return gdc[gdc_index & 15];
            }
            return 0xff;
        },
        [this](uint16_t p, uint32_t v, int) {
            auto b = static_cast<uint8_t>(v);
            switch (p) {
            // One port takes index and value in turn. The trace stores the flip-flop as the
            // register, so after a status read, writing 0x14 and then 0x00 is logged as {'a', 0,
            // 0x14} and {'a', 1, 0x00}.
            case 0x3c0:
                if (!atc_flip) atc_index = b & 0x1f;
                else atc[atc_index] = b;
                trace.push_back({'a', static_cast<uint8_t>(atc_flip), b});
                atc_flip = !atc_flip;
                break;
            case 0x3c4: seq_index = b; break;
            case 0x3c5: seq[seq_index & 7] = b; trace.push_back({'s', seq_index, b}); break;
            case 0x3ce: gdc_index = b; break;
            case 0x3cf: gdc[gdc_index & 15] = b; trace.push_back({'g', gdc_index, b}); break;
            }
        }});
    atc[0x14] = 0x00;
}

display_fixture::~display_fixture() {
    hosted::ports_reset();
    the_display = nullptr;
}

// A range counts as present as soon as it touches the adapter's window. On a CGA, 0x20000 bytes
// from 0xa0000 reach past 0xb8000 and so are not absent.
bool display_fixture::absent(bus_addr_t a, bus_size_t n) const {
    auto in = [&](bus_addr_t lo, bus_addr_t hi) { return a < hi && lo < a + n; };
    switch (machine) {
    case vga_colour:
    case vga_mono: return false;
    case cga: return !in(0xb8000, 0xc0000);
    case mda: return !in(0xb0000, 0xb8000);
    case none: return true;
    }
    return true;
}

bus_addr_t display_fixture::text_base() const {
    return (machine == vga_colour || machine == cga) ? 0xb8000 : 0xb0000;
}

uint16_t display_fixture::cell(bus_addr_t pa) const {
    const uint8_t* p = &mem[pa - HOLE];
    // Cells are little-endian, character first: bytes 0x41 0x07 read as 0x0741.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void display_fixture::set_cell(bus_addr_t pa, uint16_t v) {
    uint8_t* p = at(pa);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

std::string display_fixture::row_text(int row, int cols) const {
    std::string s;
    // A cell takes two bytes and display_start is already in bytes, so row 1 of an 80-column
    // screen begins 160 bytes after the displayed start.
    for (int c = 0; c < cols; ++c) s += static_cast<char>(cell(text_base() + display_start() + 2 * (row * cols + c)) & 0xff);
    return s;
}

std::vector<reg_write> display_fixture::writes_of(char unit) const {
    std::vector<reg_write> out;
    for (const auto& w : trace)
        if (w.unit == unit) out.push_back(w);
    return out;
}
