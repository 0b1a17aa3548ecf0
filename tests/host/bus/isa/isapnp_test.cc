// The Plug-and-Play bus against fake cards behind the port interface: the initiation key,
// isolation with its arbitration and checksum, read ports already taken, resource data
// parsed into attach records, the choice among dependent functions, and what is programmed
// into a logical device.
#include "tests/host/support/hosted.h"

#include <map>

#include "arch/i386/bus_space.h"
#include "bus/isa/isapnpvar.h"
#include "bus/isa/isavar.h"
#include "core/extent.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

// The I/O reservations the read-port probe consults (the test's own, not the machine's).
extent* ioport_ex;

namespace {
// Reserved bus ranges, as the bus-space layer would hold them.
std::map<uint32_t, uint32_t> taken;        // start -> length
int free_irq_mask = 0xffff;                // interrupts intr_alloc may hand out

// Computes the i-th byte of the initiation key by stepping the shift register i times from its
// initial value. It keeps no state, so write_addr can ask for whichever position it is waiting
// for.
uint8_t key_byte(int i) {
    uint8_t v = ISAPNP_LFSR_INIT;
    while (i-- > 0) v = isapnp_lfsr_next(v);
    return v;
}

// A Plug-and-Play card with a serial identifier and resource data.
struct fake_card {
    // These are 72 bits sent lowest bit of each byte first: 32 of vendor, 32 of serial and 8 of
    // checksum.
    uint8_t id[9];                         // vendor, serial, checksum (computed)
    std::vector<uint8_t> resources;        // items after the repeated identifier
    bool send_identifier = true;
    // Spoils the checksum only as isolation sends it; id itself stays correct.
    bool bad_checksum = false;
    bool silent = false;                   // resource data never ready
    // State.
    uint8_t csn = 0;
    bool isolating = false, sleeping = false, woken = false;
    // bit runs over the identifier and half tells which of the two reads of that bit comes next,
    // because isolation reads the port twice per bit.
    int bit = 0, half = 0;                 // isolation position
    // Waking the card sets this back to 0, so each wake starts again at the repeated identifier.
    size_t rd = 0;                         // resource-data position
    uint8_t ldn = 0;
    std::map<int, std::map<uint8_t, uint8_t>> regs;   // by logical device

    // Builds the identifier and its checksum the way the driver has to recompute it: all 64 vendor
    // and serial bits, in sending order, are folded one by one into the top bit of the shift
    // register. The integers are copied in host byte order, so on the little-endian host
    // 0x0600d041 puts 0x41 on the wire first.
    fake_card(uint32_t vendor, uint32_t serial) {
        memcpy(id, &vendor, 4);
        memcpy(id + 4, &serial, 4);
        uint8_t c = ISAPNP_LFSR_INIT;
        for (int i = 0; i < 64; ++i) {
            int b = (id[i / 8] >> (i % 8)) & 1;
            c = static_cast<uint8_t>(isapnp_lfsr_next(c) ^ (b << 7));
        }
        id[8] = c;
    }
    int id_bit(int i) const {
        uint8_t v = id[i / 8];
        // Only the lowest bit of byte 8 changes, which is bit 64, so vendor and serial still
        // arrive intact and the checksum alone is wrong.
        if (i >= 64 && bad_checksum) v ^= 0x01;
        return (v >> (i % 8)) & 1;
    }
    uint8_t resource_byte() {
        std::vector<uint8_t> all;
        if (send_identifier) all.assign(id, id + 9);
        all.insert(all.end(), resources.begin(), resources.end());
        // 0x79 is the end item's tag, name 0xf with one data byte: (0xf << 3) | 1. A parser that
        // reads too far therefore meets end tags and not an endless wait.
        return rd < all.size() ? all[rd++] : 0x79;     // past the end: end items
    }
};

// Models what the cards see on the three ports: a register address, data written to it, and a read
// port that the driver itself places. Cards ignore data and reads until the key has arrived. The
// usual path is key, wake with 0, isolation reads, card number, and then a wake with that number
// before resources or registers can be reached.
struct pnp_bus {
    std::vector<fake_card> cards;
    bool key_open = false;                 // the key was sent: cards listen
    int key_pos = 0;
    uint8_t addr = 0;
    uint16_t read_port = 0;
    std::vector<uint16_t> reads_at;        // read ports touched

    void write_addr(uint8_t v) {
        addr = v;
        if (!key_open) {
            // A wrong byte restarts the match, but if it equals the first key byte it already
            // counts as position 1, so stray writes before the key do no harm. The key completes
            // after 32 consecutive matches.
            key_pos = v == key_byte(key_pos) ? key_pos + 1 : (v == key_byte(0) ? 1 : 0);
            if (key_pos == 32) {
                key_open = true;
                for (auto& c : cards) c.sleeping = true;
            }
        }
        // Selecting the isolation register rewinds the cards still isolating to the first bit. The
        // wake with 0 does not rewind them, so it has to come before this selection.
        if (v == ISAPNP_SERIAL_ISOLATION)
            for (auto& c : cards)
                if (c.isolating) c.bit = c.half = 0;
    }
    void write_data(uint8_t v) {
        if (!key_open) return;
        switch (addr) {
        case ISAPNP_CONFIG_CONTROL:
            if (v & ISAPNP_CC_WAIT_FOR_KEY) {
                // After this the whole key must be sent again before the cards take data.
                key_open = false;
                key_pos = 0;
            }
            if (v & ISAPNP_CC_RESET_CSN)
                for (auto& c : cards) c.csn = 0;
            break;
        case ISAPNP_WAKE:
            for (auto& c : cards) {
                // A wake with 0 addresses only cards without a number, so those that lost an
                // earlier round come back while numbered ones stay out. Any other value wakes the
                // card with that number and puts the rest to sleep.
                c.isolating = v == 0 && c.csn == 0;
                c.woken = v != 0 && c.csn == v;
                if (c.woken) c.rd = 0;
            }
            break;
        // The value holds address bits 2 to 9 and the low two bits are ones: 0x80 gives 0x203 and
        // 0x81 gives 0x207.
        case ISAPNP_SET_RD_DATA: read_port = static_cast<uint16_t>((v << 2) | 3); break;
        case ISAPNP_CARD_SELECT_NUM:
            // The number goes to whichever card is still isolating, so all 72 bits must have been
            // read first to leave a single winner. The card is not woken by this; its resources
            // need a separate wake with the new number.
            for (auto& c : cards)
                if (c.isolating) {
                    c.csn = v;
                    c.isolating = false;
                }
            break;
        case ISAPNP_LOGICAL_DEV_NUM:
            for (auto& c : cards)
                if (c.woken) c.ldn = v;
            break;
        default:
            // Other addresses are plain registers, stored under the logical device last selected
            // on the woken card.
            for (auto& c : cards)
                if (c.woken) c.regs[c.ldn][addr] = v;
        }
    }
    uint8_t read(uint16_t port) {
        // Recorded before the port is checked, so a test also sees reads at ports where no card
        // would answer.
        reads_at.push_back(port);
        if (!key_open || port != read_port) return 0xff;
        if (addr == ISAPNP_SERIAL_ISOLATION) {
            // Every isolating card drives its bit; a card reading a 1 it did not drive drops
            // out.
            std::vector<fake_card*> in;
            for (auto& c : cards)
                if (c.isolating) in.push_back(&c);
            if (in.empty()) return 0xff;
            // Isolating cards are rewound together and advance together, so the first one's
            // position holds for all of them.
            int b = in[0]->bit;
            bool any = false;
            for (auto* c : in) any |= c->id_bit(b) != 0;
            // A 1 bit answers 0x55 and then 0xaa; a 0 bit leaves the bus floating at 0xff for both
            // reads.
            uint8_t r = any ? (in[0]->half == 0 ? 0x55 : 0xaa) : 0xff;
            for (auto* c : in) {
                // Losers drop out only on the second read, when the pair is complete. The value of
                // any was taken before the loop, so one card leaving does not change what the
                // others compare against.
                if (c->half == 1) {
                    if (any && !c->id_bit(b)) c->isolating = false;
                    ++c->bit;
                }
                c->half ^= 1;
            }
            return r;
        }
        for (auto& c : cards)
            if (c.woken) {
                // Status 1 means that a resource byte is ready. A silent card stays at 0 here but
                // still answers isolation, so it is found and numbered first.
                if (addr == ISAPNP_STATUS) return c.silent ? 0 : 1;
                if (addr == ISAPNP_RESOURCE_DATA) return c.resource_byte();
            }
        return 0xff;
    }
};
pnp_bus bus;

class isapnp : public ::testing::Test {
protected:
    // Gives each test an empty bus and a mapped softc. The port handlers refer to the global bus,
    // so a test may assign a new pnp_bus halfway through without attaching the ports again.
    void SetUp() override {
        bus = pnp_bus{};
        taken.clear();
        free_irq_mask = 0xffff;
        hosted::ports_reset();
        hosted::ports_attach(ISAPNP_ADDR, ISAPNP_ADDR, {[](uint16_t, int) { return 0xffu; },
                                                        [](uint16_t, uint32_t v, int) { bus.write_addr(static_cast<uint8_t>(v)); }});
        hosted::ports_attach(ISAPNP_WRDATA, ISAPNP_WRDATA, {[](uint16_t, int) { return 0xffu; },
                                                            [](uint16_t, uint32_t v, int) { bus.write_data(static_cast<uint8_t>(v)); }});
        hosted::ports_attach(ISAPNP_RDDATA_MIN, ISAPNP_RDDATA_MAX,
                             {[](uint16_t p, int) -> uint32_t { return bus.read(p); }, [](uint16_t, uint32_t, int) {}});
        if (kmem_map == nullptr) kmem_map_init();
        // The extent is created once and outlives the test, so a test that reserves a region in it
        // has to free that region again.
        if (ioport_ex == nullptr) ioport_ex = extent_create("ioport", 0, 0xffff, M_DEVBUF, nullptr, 0, EX_NOWAIT);
        strlcpy(sc.sc_dev.dev_name, "isapnp0", sizeof sc.sc_dev.dev_name);
        sc.sc_iot = I386_BUS_SPACE_IO;
        sc.sc_memt = I386_BUS_SPACE_MEM;
        ASSERT_EQ(isapnp_map(&sc), 0);
        // Cleared after isapnp_map, so that console checks see only what the test itself provokes.
        hosted::console_clear();
    }
    void TearDown() override { hosted::ports_reset(); }
    isapnp_softc sc{};
};

// Resource-data builders.
std::vector<uint8_t> small_item(uint8_t name, std::initializer_list<uint8_t> data) {
    std::vector<uint8_t> v{static_cast<uint8_t>((name << 3) | data.size())};
    v.insert(v.end(), data);
    return v;
}
// A large item: the tag is followed by a 16-bit length, low byte first. The high byte is fixed at
// 0, so the string may have at most 255 characters.
std::vector<uint8_t> ansi(const std::string& s) {
    std::vector<uint8_t> v{0x82, static_cast<uint8_t>(s.size()), 0};
    v.insert(v.end(), s.begin(), s.end());
    return v;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
// "PNP0600" compressed: 'P'=16,'N'=14,'P'=16.
const std::vector<uint8_t> pnp0600 = small_item(0x2, {0x41, 0xd0, 0x06, 0x00});
// Item 0x3 is a compatible ID, where 0x2 above names a logical device. The letters take five bits
// each, giving 0x41 0xd0, and the four digits follow as plain hex.
const std::vector<uint8_t> pnp0c02 = small_item(0x3, {0x41, 0xd0, 0x0c, 0x02});
std::vector<uint8_t> io_port(uint16_t min, uint16_t max, uint8_t align, uint8_t len) {
    return small_item(0x8, {0x01, uint8_t(min), uint8_t(min >> 8), uint8_t(max), uint8_t(max >> 8), align, len});
}
const std::vector<uint8_t> end_item = small_item(0xf, {0x00});
}  // namespace

extern "C" {
// These names follow the linker's --wrap scheme, __wrap_ plus the mangled symbol, and extern "C"
// keeps them from being mangled a second time. Ranges are half open: with 8 ports taken at 0x170,
// a request at 0x177 fails with EEXIST and one at 0x178 succeeds. The tag is ignored, so I/O and
// memory share one map.
int __wrap__Z14i386_memio_mapjjjiPj(bus_space_tag, bus_addr_t addr, bus_size_t size, int, bus_space_handle* h) {
    for (auto [s, l] : taken)
        if (addr < s + l && s < addr + size) return EEXIST;
    taken[addr] = size;
    *h = addr;
    return 0;
}
// The handle is the start address, so the whole reservation goes, whatever size is passed.
void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle h, bus_size_t) { taken.erase(h); }
// Hands out the lowest IRQ that is both in the mask and free. A mask of 0x4000 gives 14, and an
// empty mask fails with EINVAL.
int __wrap__Z10intr_allocPvjiPi(void*, uint32_t mask, int, int* irq) {
    for (int i = 0; i < 16; ++i)
        if ((mask & free_irq_mask) & (1u << i)) {
            *irq = i;
            return 0;
        }
    return EINVAL;
}
// Channel 4 links the two DMA controllers of a PC, so it is never free for a device.
int __wrap__Z15_isa_drq_isfreeP13isa_dma_statei(void*, int chan) { return chan != 4; }
void __wrap__Z5delayj(uint32_t) {}
}

TEST_F(isapnp, isolation_numbers_cards_by_identifier) {
    // The vendor bits are equal, so both cards stay in for the first 32 positions. Serial
    // 0x11111111 then starts with a 1 and 0x22222222 with a 0.
    bus.cards.emplace_back(0x0600d041u, 0x11111111u);
    bus.cards.emplace_back(0x0600d041u, 0x22222222u);
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    EXPECT_EQ(sc.sc_read_port, 0x203u) << "the first port tried";
    ASSERT_EQ(sc.sc_ncards, 2);
    // At the first bit where they differ (serial bit 0, sent first) the card sending a 1
    // wins the isolation; the other drops out and is numbered next.
    EXPECT_EQ(bus.cards[0].csn, 1);
    EXPECT_EQ(bus.cards[1].csn, 2);
    EXPECT_EQ(memcmp(sc.sc_id[0], bus.cards[0].id, 9), 0);
    EXPECT_EQ(memcmp(sc.sc_id[1], bus.cards[1].id, 9), 0);
}

TEST_F(isapnp, taken_read_port_skipped_and_bad_checksum_ends) {
    // Reserves the first candidate port, so the probe has to move on by 4 to 0x207.
    ASSERT_EQ(extent_alloc_region(ioport_ex, 0x203, 1, EX_NOWAIT), 0);
    bus.cards.emplace_back(0x0600d041u, 0x33333333u);
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    EXPECT_EQ(sc.sc_read_port, 0x207u);
    for (uint16_t p : bus.reads_at) EXPECT_NE(p, 0x203) << "a port another device owns is never read";
    ASSERT_EQ(extent_free(ioport_ex, 0x203, 1, EX_NOWAIT), 0);

    // The same softc is used for a second search, so its card count is cleared, and the new bus
    // waits for the key again.
    sc.sc_ncards = 0;
    bus = pnp_bus{};
    bus.cards.emplace_back(0x0600d041u, 0x44444444u);
    bus.cards[0].bad_checksum = true;
    EXPECT_EQ(isapnp_find(&sc, 1), 0) << "a wrong checksum: no card";
    EXPECT_EQ(sc.sc_ncards, 0);
}

TEST_F(isapnp, resource_data_with_dependent_functions) {
    // The card describes one logical device with two alternatives: preference 2 with port 0x1f0
    // and IRQ 14 (mask 0x4000), and preference 0 with port 0x170 and IRQ 15 (mask 0x8000). The
    // string before the logical device names the card and the one after it names the device's
    // class. Port 0x3f6 comes before the first alternative and so belongs to both.
    fake_card card(0x0600d041u, 0x55555555u);
    card.resources = cat({ansi("Test Card"), pnp0600, pnp0c02, small_item(0x3, {0x41, 0xd0, 0x0c, 0x03}),
                          ansi("Fake IDE"), io_port(0x3f6, 0x3f6, 1, 1),   // independent
                          small_item(0x6, {2}), io_port(0x1f0, 0x1f0, 1, 8), small_item(0x4, {0x00, 0x40}),
                          small_item(0x6, {0}), io_port(0x170, 0x170, 1, 8),
                          small_item(0x4, {0x00, 0x80, 0x08}), io_port(0x100, 0x100, 0, 0),
                          small_item(0x7, {}), end_item});
    bus.cards.push_back(card);
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    // Isolation leaves the card numbered but not woken. Without this wake, status and resource
    // reads would return 0xff.
    bus.write_addr(ISAPNP_WAKE);
    bus.write_data(1);
    isapnp_attach_args* list = isapnp_get_resource(&sc, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->ipa_sibling, nullptr);
    EXPECT_EQ(list->ipa_sibling->ipa_sibling, nullptr) << "two alternatives of one device";
    for (isapnp_attach_args* a = list; a != nullptr; a = a->ipa_sibling) {
        EXPECT_STREQ(a->ipa_devident, "Test Card");
        EXPECT_STREQ(a->ipa_devlogic, "PNP0600");
        EXPECT_STREQ(a->ipa_devcompat, "PNP0C02") << "a second compatible ID is ignored";
        EXPECT_STREQ(a->ipa_devclass, "Fake IDE");
        ASSERT_EQ(a->ipa_nio, 2) << "an I/O item of length 0 leaves no region";
        EXPECT_EQ(a->ipa_io[1].minbase, 0x3f6u) << "the independent port comes last";
        ASSERT_EQ(a->ipa_nirq, 1);
    }
    // The list keeps the card's order and is not sorted by preference, so the alternative with
    // preference 2 is first.
    EXPECT_EQ(list->ipa_pref, 2);
    EXPECT_EQ(list->ipa_irq[0].flags, 1) << "a short IRQ item: high-true edge";
    EXPECT_EQ(list->ipa_sibling->ipa_irq[0].flags, 8);

    // The best (preference 0, port 0x170) conflicts with a port already taken: the other
    // alternative is chosen.
    taken[0x170] = 8;
    // The chosen record leaves the list and belongs to the caller, which frees it at the end of
    // the test.
    isapnp_attach_args* best = isapnp_bestconfig(&sc, &list);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->ipa_io[0].minbase, 0x1f0u);
    EXPECT_NE(best->ipa_pref, ISAPNP_DEP_CONFLICTING);
    EXPECT_EQ(list, nullptr) << "the device's alternatives are used up";
    EXPECT_EQ(taken.size(), 1u) << "a test gives back what it took";

    // What goes into the card's registers.
    ASSERT_EQ(isapnp_testconfig(sc.sc_iot, sc.sc_memt, best, 0), 0);
    bus.write_addr(ISAPNP_LOGICAL_DEV_NUM);
    bus.write_data(0);
    isapnp_configure(&sc, best);
    auto& r = bus.cards[0].regs[0];
    // Each I/O base takes two registers, high byte first: 0x1f0 goes to 0x60 and 0x61, and 0x3f6
    // to 0x62 and 0x63.
    EXPECT_EQ(r[0x60], 0x01);
    EXPECT_EQ(r[0x61], 0xf0);
    EXPECT_EQ(r[0x62], 0x03);
    EXPECT_EQ(r[0x63], 0xf6);
    EXPECT_EQ(r[0x64], 0x00) << "an empty slot gets zeros";
    // The IRQ mask 0x4000 has only bit 14 set, so no other number is possible.
    EXPECT_EQ(r[0x70], 14);
    EXPECT_EQ(r[0x71], 2) << "high-true edge";
    EXPECT_EQ(r[0x74], ISAPNP_DMA_NONE);
    free(best, M_DEVBUF);
}

TEST_F(isapnp, hostile_resource_data_stays_in_bounds) {
    // Twenty I/O ports, thirty IRQs and a huge large item: the record keeps what fits.
    std::vector<uint8_t> data = cat({pnp0600});
    // With no dependent functions all items land in one record, so its arrays have to stop at
    // ISAPNP_NUM_IO and ISAPNP_NUM_IRQ.
    for (int i = 0; i < 20; ++i) data = cat({data, io_port(uint16_t(0x300 + 8 * i), uint16_t(0x300 + 8 * i), 1, 8)});
    for (int i = 0; i < 30; ++i) data = cat({data, small_item(0x4, {0x20, 0x00})});
    // Tag 0x84 with length bytes 0x00 0x02 announces 512 bytes, and all of them follow. The parser
    // reports the size and still returns the record built so far.
    data = cat({data, {0x84, 0x00, 0x02}, std::vector<uint8_t>(512, 0x11), end_item});
    fake_card card(0x0600d041u, 0x66666666u);
    card.resources = data;
    bus.cards.push_back(card);
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    bus.write_addr(ISAPNP_WAKE);
    bus.write_data(1);
    isapnp_attach_args* list = isapnp_get_resource(&sc, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ipa_nio, ISAPNP_NUM_IO);
    EXPECT_EQ(list->ipa_nirq, ISAPNP_NUM_IRQ);
    // The message counts cards from 1, while isapnp_get_resource takes an index from 0.
    EXPECT_NE(hosted::console_text().find("isapnp0: Maximum tag size exceeded, card 1\n"), std::string::npos);
    free(list, M_DEVBUF);

    // A card whose data is never ready: one message, no devices.
    bus = pnp_bus{};
    fake_card quiet(0x0600d041u, 0x77777777u);
    quiet.silent = true;
    bus.cards.push_back(quiet);
    sc.sc_ncards = 0;
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    bus.write_addr(ISAPNP_WAKE);
    bus.write_data(1);
    EXPECT_EQ(isapnp_get_resource(&sc, 0), nullptr);
    EXPECT_NE(hosted::console_text().find("isapnp0: Resource timeout, card 1\n"), std::string::npos);
}

TEST_F(isapnp, devmatch_and_irq_types) {
    isapnp_attach_args a{};
    strlcpy(a.ipa_devlogic, "ABC1234", sizeof a.ipa_devlogic);
    strlcpy(a.ipa_devcompat, "PNP0600", sizeof a.ipa_devcompat);
    const isapnp_matchinfo logic[] = {{"XYZ0001", 1}, {"ABC1234", 7}};
    const isapnp_matchinfo compat[] = {{"PNP0600", 3}};
    isapnp_devinfo info{logic, 2, compat, 1};
    int variant = -1;
    EXPECT_EQ(isapnp_devmatch(&a, &info, &variant), 1);
    EXPECT_EQ(variant, 7) << "logical IDs first";
    // The count of 1 hides the ABC1234 entry, so no logical ID matches and the compatible ID
    // decides with variant 3.
    isapnp_devinfo compat_only{logic, 1, compat, 1};
    EXPECT_EQ(isapnp_devmatch(&a, &compat_only, &variant), 1);
    EXPECT_EQ(variant, 3);

    // Interrupt types programmed from the information bits; an empty mask gets number 0.
    struct irq_case { uint8_t info; uint8_t type; };
    // In the type register bit 1 means high-true and bit 0 means level: high edge 2, low edge 0,
    // high level 3, low level 1. With both edge bits set (0x3) the low-true edge is programmed.
    const irq_case cases[] = {{0x1, 2}, {0x2, 0}, {0x4, 3}, {0x8, 1}, {0x3, 0}, {0x0, 0}};
    bus.cards.emplace_back(0x0600d041u, 0x88888888u);
    ASSERT_EQ(isapnp_find(&sc, 1), 1);
    bus.write_addr(ISAPNP_WAKE);
    bus.write_data(1);
    for (const irq_case& c : cases) {
        isapnp_attach_args r{};
        r.ipa_nirq = 1;
        r.ipa_irq[0] = {0, c.info, 0};
        // An empty mask has to succeed with number 0, although intr_alloc above would answer
        // EINVAL for it.
        ASSERT_EQ(isapnp_alloc_irq(nullptr, &r.ipa_irq[0]), 0);
        EXPECT_EQ(r.ipa_irq[0].num, 0);
        isapnp_configure(&sc, &r);
        EXPECT_EQ(bus.cards[0].regs[0][0x71], c.type) << int(c.info);
    }
}
