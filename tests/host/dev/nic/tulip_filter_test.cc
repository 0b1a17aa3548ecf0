// The tlp receive filters over the 21x4x register model: the setup frame's perfect and hash
// forms as the chip receives them, the Winbond's and the ADMtek's hash registers, deferral
// while frames are in flight, and when a filter change reaches the chip at all.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using tlp_filter = tlp_fixture;

// The reflected CRC-32 of the Ethernet hash filters, computed bit by bit.
uint32_t crc32_le(const uint8_t* p, size_t n) {
    // The register starts at all ones and is returned without the usual final complement. Callers
    // rely on that: the setup frame tables and the ADMtek index with its low bits as they are,
    // while the Winbond case complements the top bits itself.
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Bits leave at the low end, so the polynomial is in its bit-reversed form and each byte
        // goes in low bit first, the order Ethernet sends it.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    return crc;
}

// The 48 words of a setup frame as the chip read them.
std::vector<uint32_t> words_of(const setup_frame& f) {
    // A setup frame is 48 words of 4 bytes, 192 in all, and f.bytes must hold at least that many.
    // The copy goes through memcpy because the byte buffer promises no word alignment.
    std::vector<uint32_t> w(48);
    for (size_t i = 0; i < 48; ++i) memcpy(&w[i], &f.bytes[4 * i], 4);
    return w;
}
std::vector<uint8_t> entry(const std::vector<uint32_t>& w, int i) {
    // Entry i takes words 3i to 3i+2 and two address bytes from each, low byte first: a word of
    // 0x5452 gives 0x52, then 0x54. The last of the 16 entries, 15, ends at word 47.
    std::vector<uint8_t> a;
    for (int k = 0; k < 3; ++k) {
        a.push_back(static_cast<uint8_t>(w[3 * i + k]));
        a.push_back(static_cast<uint8_t>(w[3 * i + k] >> 8));
    }
    return a;
}
// The hash table has the same sparse layout, 16 bits to a word. Bit 300 is bit 12 of word 18, and
// bit 511 is the top used bit of word 31.
bool hash_bit(const std::vector<uint32_t>& w, uint32_t bit) { return (w[bit >> 4] >> (bit & 15)) & 1; }
int hash_bits_set(const std::vector<uint32_t>& w) {
    // Words 0 to 31 hold the 512 bits. Stopping there keeps the station address, which sits in
    // later words of the hash form, out of the count.
    int n = 0;
    for (int i = 0; i < 32; ++i) n += __builtin_popcount(w[i] & 0xffff);
    return n;
}

// Groups differ in their last byte alone, so i must stay below 256 for them to be distinct.
std::vector<uint8_t> group(int i) { return {0x01, 0x00, 0x5e, 0x00, 0x01, static_cast<uint8_t>(i)}; }
const std::vector<uint8_t> bcast(6, 0xff);

class tlp_filter_groups : public tlp_filter {
protected:
    // Numbering starts at group 0 on each call. A test that wants exactly n groups after an
    // earlier call has to free the list first.
    void add_groups(int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> g = group(i);
            nictest::add_group(&sc->sc_ethercom, {g[0], g[1], g[2], g[3], g[4], g[5]});
        }
    }
    // A multicast change as the stack makes it: the filter is to be reprogrammed.
    int reprogram() {
        // ENETRESET is how the Ethernet layer tells a BSD driver that the multicast list has
        // changed. The driver deals with it and returns 0, which is what the callers expect.
        ether().ioctl_result = ENETRESET;
        return tlp_ioctl(ifp, SIOCADDMULTI, nullptr);
    }
    void TearDown() override {
        // The list hangs off the softc, so it is freed before the base class tears down. The null
        // check covers a test that has no softc at this point.
        if (sc != nullptr) nictest::free_groups(&sc->sc_ethercom);
        tlp_filter::TearDown();
    }
};

TEST_F(tlp_filter_groups, without_groups_broadcast_and_the_station_fill_the_perfect_entries) {
    attach();
    bring_up();
    // Bringing the interface up sends exactly one setup frame. This must be an ASSERT because the
    // next line indexes the vector.
    ASSERT_EQ(chip.setups.size(), 1u);
    const setup_frame& f = chip.setups[0];
    EXPECT_EQ(f.bytes.size(), 192u);
    EXPECT_EQ(f.filter, TDCTL_Tx_FT_PERFECT);
    EXPECT_TRUE(f.ctl & TDCTL_Tx_IC);
    std::vector<uint32_t> w = words_of(f);
    EXPECT_EQ(entry(w, 0), bcast);
    // Unused entries are filled with the station address, so no entry is left holding stale or
    // zero bytes that the chip would match against.
    for (int i = 1; i < 16; ++i) EXPECT_EQ(entry(w, i), bytes_of(board_address)) << i;
    for (uint32_t x : w) EXPECT_EQ(x >> 16, 0u) << "only the low halves are used";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(chip.opmode & (OPMODE_PR | OPMODE_PM), 0u);
}

TEST_F(tlp_filter_groups, fourteen_groups_fit_the_perfect_form_the_fifteenth_hashes) {
    attach();
    bring_up();
    // Sixteen perfect entries less one for broadcast and one for the station leave room for 14
    // groups.
    add_groups(14);
    EXPECT_EQ(reprogram(), 0);
    intr();
    std::vector<uint32_t> w = words_of(chip.setups.back());
    EXPECT_EQ(chip.setups.back().filter, TDCTL_Tx_FT_PERFECT);
    // The groups are looked up as a set, so the test does not depend on the order in which the
    // driver walks its list. Broadcast and the station are still pinned to entries 14 and 15.
    std::vector<std::vector<uint8_t>> groups;
    for (int i = 0; i < 14; ++i) groups.push_back(entry(w, i));
    for (int i = 0; i < 14; ++i)
        EXPECT_NE(std::find(groups.begin(), groups.end(), group(i)), groups.end()) << "group " << i;
    EXPECT_EQ(entry(w, 14), bcast);
    EXPECT_EQ(entry(w, 15), bytes_of(board_address));

    nictest::free_groups(&sc->sc_ethercom);
    add_groups(15);
    EXPECT_EQ(reprogram(), 0);
    intr();
    w = words_of(chip.setups.back());
    EXPECT_EQ(chip.setups.back().filter, TDCTL_Tx_FT_HASH);
    // The table has 512 bits, so the index is the low nine bits of the CRC.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(hash_bit(w, crc32_le(group(i).data(), 6) & 511)) << i;
    EXPECT_TRUE(hash_bit(w, crc32_le(bcast.data(), 6) & 511));
    // Fifteen groups and broadcast set at most 16 bits; two addresses that share an index make it
    // fewer, hence no exact count. Entry 13, checked next, lies in words 39 to 41, beyond the
    // table.
    EXPECT_LE(hash_bits_set(w), 16);
    // The one perfect address: the station's.
    EXPECT_EQ(entry(w, 13), bytes_of(board_address));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(tlp_filter_groups, hash_only_filtering_drops_other_stations_unicast_in_software) {
    attach(preset(kind::dec21140));
    ASSERT_EQ(sc->sc_chip, TULIP_CHIP_21140);
    bring_up();
    add_groups(15);
    EXPECT_EQ(reprogram(), 0);
    intr();
    std::vector<uint32_t> w = words_of(chip.setups.back());
    EXPECT_EQ(chip.setups.back().filter, TDCTL_Tx_FT_HASHONLY);
    // This form has no perfect entry, so the station must be in the table too. A foreign unicast
    // address can share a hash bit with it, which is why the driver has to compare destinations
    // itself.
    EXPECT_TRUE(hash_bit(w, crc32_le(board_address, 6) & 511)) << "the station is hashed";

    struct {
        std::vector<uint8_t> dst;
        bool promisc;
        bool up;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false, false},
        {bytes_of(board_address), false, true},
        {group(3), false, true},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true, true},
    };
    for (const auto& c : cases) {
        // The flag is set without reprogramming the chip, so this row exercises the software check
        // alone. It is never cleared, so the promiscuous row has to stay last.
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        std::vector<uint8_t> f = frame(60);
        std::copy(c.dst.begin(), c.dst.end(), f.begin());
        deliver(f);
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 4u) << "a dropped frame still counts as received";
}

TEST_F(tlp_filter_groups, a_range_turns_on_all_multicast_on_every_chip_kind) {
    for (kind k : {kind::dec21142, kind::winbond, kind::al981}) {
        SCOPED_TRACE(int(k));
        attach(preset(k));
        bring_up();
        add_groups(2);
        // A range cannot be listed address by address in the filter, so the driver falls back to
        // accepting all multicast. This one spans the whole block that IPv4 multicast maps to.
        nictest::add_group(&sc->sc_ethercom, {0x01, 0x00, 0x5e, 0, 0, 0}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff});
        EXPECT_EQ(reprogram(), 0);
        intr();
        EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
        if (k == kind::dec21142) {
            std::vector<uint32_t> w = words_of(chip.setups.back());
            EXPECT_EQ(chip.setups.back().filter, TDCTL_Tx_FT_PERFECT);
            // The two single groups are left out of the frame, since the pass-all-multicast bit
            // already covers them: the station follows broadcast directly.
            EXPECT_EQ(entry(w, 0), bcast);
            EXPECT_EQ(entry(w, 1), bytes_of(board_address));
            EXPECT_TRUE(chip.opmode & OPMODE_PM);
        } else if (k == kind::winbond) {
            // With no setup frame to send, all multicast here means every bit of the 64-bit hash
            // is set.
            EXPECT_EQ(chip.csr[TLP_CSR_WINB_MAR0], 0xffffffffu);
            EXPECT_EQ(chip.csr[TLP_CSR_WINB_MAR1], 0xffffffffu);
        } else {
            EXPECT_EQ(chip.raw[TLP_ADM_MAR0], 0xffffffffu);
            EXPECT_EQ(chip.raw[TLP_ADM_MAR1], 0xffffffffu);
        }
        nictest::free_groups(&sc->sc_ethercom);
        next_case();
    }
}

TEST_F(tlp_filter_groups, promiscuous_mode_passes_everything) {
    attach();
    bring_up();
    if_flags_set(ifp, IFF_PROMISC);
    EXPECT_EQ(reprogram(), 0);
    intr();
    EXPECT_EQ(chip.opmode & (OPMODE_PR | OPMODE_PM), OPMODE_PR | OPMODE_PM);
    // The way back matters as much: both bits must go once the flag does, so the mode has to be
    // recomputed and not merely added to.
    if_flags_clear(ifp, IFF_PROMISC);
    EXPECT_EQ(reprogram(), 0);
    intr();
    EXPECT_EQ(chip.opmode & (OPMODE_PR | OPMODE_PM), 0u);
}

TEST_F(tlp_filter_groups, the_82c115_and_the_winbond_hash_their_own_ways) {
    // The 82C115's setup frame has a 128-bit table.
    tlp_board b = preset(kind::pmac);
    b.vendor = 0x11ad;
    b.product = 0xc115;
    attach(b);
    ASSERT_EQ(sc->sc_chip, TULIP_CHIP_82C115);
    bring_up();
    add_groups(15);
    EXPECT_EQ(reprogram(), 0);
    intr();
    std::vector<uint32_t> w = words_of(chip.setups.back());
    // Seven bits of the CRC index 128 positions, which fill words 0 to 7; the rest of the table
    // area must stay zero.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(hash_bit(w, crc32_le(group(i).data(), 6) & 127)) << i;
    for (int i = 8; i < 32; ++i) EXPECT_EQ(w[i], 0u) << "bit beyond 127 in word " << i;
    nictest::free_groups(&sc->sc_ethercom);
    next_case();

    // The Winbond: 64 bits in CSR14 and CSR15 (register shift 2), the complemented top bits.
    attach(preset(kind::winbond));
    ASSERT_EQ(sc->sc_regshift, 2);
    bring_up();
    add_groups(3);
    EXPECT_EQ(reprogram(), 0);
    uint32_t want[2] = {0, 0};
    for (int i = 0; i < 3; ++i) {
        // The top six bits are complemented before masking. If they are 000101, the index is 58,
        // which is bit 26 of the second register.
        uint32_t bit = ~(crc32_le(group(i).data(), 6) >> 26) & 0x3f;
        want[bit >> 5] |= 1u << (bit & 31);
    }
    EXPECT_EQ(chip.csr[TLP_CSR_WINB_MAR0], want[0]);
    EXPECT_EQ(chip.csr[TLP_CSR_WINB_MAR1], want[1]);
    // Broadcast has its own accept bit here, so it is absent from the expected hash. The third bit
    // is in the mask but not in the expected value, so it must be clear.
    EXPECT_EQ(chip.opmode & (OPMODE_WINB_AMP | OPMODE_WINB_ABP | OPMODE_WINB_APP), OPMODE_WINB_AMP | OPMODE_WINB_ABP);
    EXPECT_EQ(std::vector<uint8_t>(chip.winb_par, chip.winb_par + 6), bytes_of(board_address));
    EXPECT_TRUE(chip.setups.empty()) << "no setup frame on the Winbond";
}

TEST_F(tlp_filter_groups, a_change_with_frames_in_flight_waits_for_the_ring_to_drain) {
    attach();
    bring_up();
    // Holding transmission keeps the first frame in the ring, which is the condition that makes
    // the driver defer.
    chip.hold_tx = true;
    send(packet({60}));
    add_groups(1);
    EXPECT_EQ(reprogram(), 0);
    // The request still succeeds with 0; the flag records the work, and the one setup frame seen
    // so far is from bring-up.
    EXPECT_TRUE(sc->sc_flags & TULIPF_WANT_SETUP);
    EXPECT_EQ(chip.setups.size(), 1u);
    send(packet({60}));                    // held back while the change waits
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    chip.hold_tx = false;
    chip.transmit();
    intr();                                // the frame's completion sends the setup frame
    EXPECT_EQ(chip.setups.size(), 2u);
    EXPECT_EQ(entry(words_of(chip.setups.back()), 0), group(0));
    intr();                                // its completion lets the queue go
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(sc->sc_flags & (TULIPF_WANT_SETUP | TULIPF_DOING_SETUP), 0u);
}

TEST_F(tlp_filter_groups, a_change_on_a_running_admtek_reinitialises_it) {
    attach(preset(kind::al981));
    bring_up();
    EXPECT_EQ(chip.raw[TLP_ADM_PAR0], 0x12005452u);
    EXPECT_EQ(chip.raw[TLP_ADM_PAR1], 0x5634u);
    int resets = chip.resets;
    add_groups(1);
    // No interrupt is needed before the checks below: the change is made by a full reset and
    // restart within the ioctl.
    EXPECT_EQ(reprogram(), 0);
    EXPECT_GT(chip.resets, resets);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // The index is the low six bits, not complemented as on the Winbond. Index 37 would be bit 5
    // of the second register. Comparing the whole register also shows that broadcast is not
    // hashed.
    uint32_t bit = crc32_le(group(0).data(), 6) & 0x3f;
    EXPECT_EQ(chip.raw[bit < 32 ? TLP_ADM_MAR0 : TLP_ADM_MAR1], 1u << (bit & 31));
}

// A group added while the interface is down reaches the chip when it starts, not before:
// a setup frame queued on a stopped chip would only time out.
TEST_F(tlp_filter_groups, a_group_added_while_down_waits_for_init_and_leaves_it_down) {
    attach();
    add_groups(1);
    EXPECT_EQ(reprogram(), 0);
    EXPECT_EQ(chip.setups.size(), 0u);
    EXPECT_TRUE(sc->sc_txdirtyq.empty());
    EXPECT_EQ(ifp->if_timer, 0) << "the watchdog would bring the interface up";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    bring_up();
    EXPECT_EQ(entry(words_of(chip.setups.back()), 0), group(0));

    // Stopped again (down), another group: still nothing until the next start.
    stop(0);
    add_groups(2);
    EXPECT_EQ(reprogram(), 0);
    // The one setup frame is still the one from the earlier bring-up.
    EXPECT_EQ(chip.setups.size(), 1u);
    EXPECT_EQ(ifp->if_timer, 0);
}

}  // namespace
}  // namespace tlptest
