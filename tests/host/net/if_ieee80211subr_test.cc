// The 802.11 station: attach, scanning and the choice of a network, the join through
// authentication and association, the state machine's frames and timers, the IBSS, data
// frames both ways, and received frames with hostile lengths and elements.
#include "tests/host/net/ieee80211_fixture.h"

using namespace wifitest;

namespace {
// These differ from ap in the last byte alone, so a comparison that stopped short of the sixth
// byte would mix up the three access points.
constexpr mac ap2 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr mac ap3 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
constexpr mac peer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Walks the node list itself rather than a counter. The current network in ic_bss is a record
// inside ic, not an entry of this list, so the count can be 0 while ic_bss is filled in.
int node_count(fake_radio* r) {
    int n = 0;
    for (ieee80211_node* ni = r->ic.ic_node.first; ni != nullptr; ni = ieee80211_node_list::next(ni)) ++n;
    return n;
}
// Looks a node up by station address and gives nullptr when there is none. The pointer leads into
// the node table and is dead once the nodes are freed.
ieee80211_node* node(fake_radio* r, const mac& a) { return ieee80211_find_node(&r->ic, a.data()); }
// The sender and the BSSID are the same address, as for an access point, so the node that results
// is found again under `a`. The IBSS test builds its beacon by hand because there the two differ.
bytes beacon_from(const mac& a, const bytes& body) {
    return mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, bcast, a, a, body);
}
// Copies the name without a terminator; the length field alone says where it ends. The length is
// not checked here, so callers must pass a name that fits the field.
void set_desired(fake_radio* r, const std::string& name) {
    memcpy(r->ic.ic_des_essid, name.data(), name.size());
    r->ic.ic_des_esslen = static_cast<int>(name.size());
}
// Scans, hears `ap` and chooses it at once: the station is authenticating.
void choose_ap(fake_radio* r, uint16_t capinfo = IEEE80211_CAPINFO_ESS) {
    // An ASSERT in a helper returns from the helper only, and the calling test goes on after the
    // recorded failure.
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // Entering SCAN has set this timer to 2, and while it runs a beacon is merely recorded. At 0
    // the next beacon ends the scan, which saves two ticks.
    r->ic.ic_scan_timer = 0;
    inject(r, beacon_from(ap, ap_body("mirast", 6, capinfo)));
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
}
// The elements of a management frame body starting at `off`: {id, value} in order.
std::vector<std::pair<int, bytes>> elements_of(const bytes& b, size_t off) {
    std::vector<std::pair<int, bytes>> out;
    // The first test makes sure that the id and length bytes exist before the second reads the
    // length. Example: a probe request of 38 bytes read from 24 gives id 0 with length 6, moves to
    // 32, gives id 1 with length 4, and stops at 38, the end.
    while (off + 2 <= b.size() && off + 2 + b[off + 1] <= b.size()) {
        out.push_back({b[off], bytes(b.begin() + off + 2, b.begin() + off + 2 + b[off + 1])});
        off += 2 + b[off + 1];
    }
    // Anything left over is a truncated element or stray bytes. This is an EXPECT since ASSERT
    // cannot be used in a function that returns a value; the caller still gets the elements read
    // so far.
    EXPECT_EQ(off, b.size()) << "the last element does not fit";
    return out;
}
}  // namespace

TEST_F(ieee80211_fixture, attach_sets_up_the_station) {
    fake_radio* r = make_radio();
    ieee80211com* ic = &r->ic;
    ifnet* ifp = r->ifp();
    EXPECT_EQ(ifp->if_data.ifi_baudrate, 11000000u);   // 22 x 500 kb/s
    EXPECT_EQ(ifp->if_data.ifi_hdrlen, 24);
    EXPECT_EQ(ifp->if_data.ifi_type, IFT_ETHER);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), own.data(), 6), 0);
    // 32 bytes are 256 bits, one for each channel number from 0 to 255. After attach the active
    // channels equal the available ones; tests narrow the active map afterwards.
    EXPECT_EQ(memcmp(ic->ic_chan_active, ic->ic_chan_avail, 32), 0);
    EXPECT_EQ(ic->ic_ibss_chan, 1);        // channel 0 is not offered: the lowest active one
    EXPECT_EQ(ic->ic_fixed_rate, -1);
    EXPECT_EQ(ic->ic_lintval, 100);
    EXPECT_EQ(ic->ic_state, IEEE80211_S_INIT);

    // A rate set whose last entry is 11 (5.5 Mb/s) reports the exact speed.
    fake_radio* r2 = make_radio("wi1");
    // Zero ends the rate set, so clearing entry 3 makes entry 2 the last one: 0x0b is 11, and 11 x
    // 500 kb/s is 5.5 Mb/s, which a speed in whole megabits could not express.
    r2->ic.ic_sup_rates[3] = 0;
    r2->ic.ic_sup_rates[2] = 0x0b;
    // Cleared so that the speed checked below can only come from the second attach, not from the
    // one make_radio did. The detach has to come first, as the interface is already attached.
    r2->ifp()->if_data.ifi_baudrate = 0;
    ieee80211_ifdetach(r2->ifp());
    ieee80211_ifattach(r2->ifp());
    EXPECT_EQ(r2->ifp()->if_data.ifi_baudrate, 5500000u);
}

TEST_F(ieee80211_fixture, scanning_sends_a_probe_request_with_the_name_and_rates) {
    fake_radio* r = make_radio();
    set_desired(r, "mirast");
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // The driver's own state hook was called exactly once, with the new state.
    EXPECT_EQ(r->newstates, std::vector<int>{IEEE80211_S_SCAN});
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_ASCAN);
    // An active scan waits two seconds on a channel; a passive one waits five, as a later test
    // shows.
    EXPECT_EQ(r->ic.ic_scan_timer, 2);
    ASSERT_EQ(r->mgmt.size(), 1u);
    const bytes& f = r->mgmt[0];
    EXPECT_EQ(fc0(f), IEEE80211_FC0_SUBTYPE_PROBE_REQ);
    EXPECT_EQ(fc1(f), IEEE80211_FC1_DIR_NODS);
    EXPECT_EQ(addr(f, 1), bcast);
    EXPECT_EQ(addr(f, 2), own);
    EXPECT_EQ(addr(f, 3), bcast);
    // A probe request has no fixed fields, so its elements start right after the 24-byte header.
    const auto els = elements_of(f, 24);
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].first, IEEE80211_ELEMID_SSID);
    EXPECT_EQ(els[0].second, bytes({'m', 'i', 'r', 'a', 's', 't'}));
    EXPECT_EQ(els[1].first, IEEE80211_ELEMID_RATES);
    // The top bit marks a basic rate and the other seven count units of 500 kb/s: 0x82 is 1 Mb/s
    // basic, 0x84 is 2 Mb/s basic, 0x0b is 5.5 Mb/s and 0x16 is 11 Mb/s.
    EXPECT_EQ(els[1].second, bytes({0x82, 0x84, 0x0b, 0x16}));   // length 4: the non-zero rates
    EXPECT_EQ(r->ic.ic_mgt_timer, 5);
    // The interface watchdog is armed for one second; its ticks are what count the scan and
    // management timers down.
    EXPECT_EQ(r->ifp()->if_timer, 1);

    // Sequence numbers advance frame by frame.
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    ASSERT_EQ(r->mgmt.size(), 2u);
    // The field at offset 22 holds the fragment number in its low 4 bits and the sequence number
    // above them, so the next frame is 16 higher. Entering SCAN from SCAN is allowed and sends a
    // second probe.
    EXPECT_EQ(u16_at(r->mgmt[1], 22), u16_at(r->mgmt[0], 22) + 16);
}

// Three networks answer; only one carries exactly the desired name, and it is chosen even
// though the others are heard louder.
TEST_F(ieee80211_fixture, scan_chooses_the_network_with_the_desired_name) {
    fake_radio* r = make_radio();
    set_desired(r, "mirast");
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // The right network is given the weakest signal, 10 against 60 and 50, so a choice by strength
    // alone would pick a wrong one.
    inject(r, beacon_from(ap, ap_body("mirast", 6)), 10);
    inject(r, beacon_from(ap2, ap_body("miras7", 3)), 60);     // one byte differs
    inject(r, beacon_from(ap3, ap_body("mirastx", 4)), 50);    // one byte longer
    EXPECT_EQ(node_count(r), 3);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);                // the scan timer still runs
    // Drops the probe request, so that the frame at index 0 below is the one sent when the scan
    // ends.
    r->mgmt.clear();
    // The scan timer goes from 2 to 1 here and the station must keep listening; the second tick
    // takes it to 0 and the choice is made.
    radio_tick(r);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    radio_tick(r);
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    const ieee80211_node& bss = r->ic.ic_bss;
    EXPECT_EQ(memcmp(bss.ni_bssid, ap.data(), 6), 0);
    EXPECT_EQ(bss.ni_chan, 6);
    EXPECT_EQ(bss.ni_esslen, 6);
    // The authentication request goes to the chosen access point.
    ASSERT_EQ(r->mgmt.size(), 1u);
    EXPECT_EQ(fc0(r->mgmt[0]), IEEE80211_FC0_SUBTYPE_AUTH);
    EXPECT_EQ(addr(r->mgmt[0], 1), ap);
    EXPECT_EQ(addr(r->mgmt[0], 3), ap);
    // Three little-endian 16-bit fields: algorithm 0 (open system), sequence number 1, status 0.
    EXPECT_EQ(body(r->mgmt[0]), bytes({0, 0, 1, 0, 0, 0}));
}

TEST_F(ieee80211_fixture, scan_rejects_networks_that_do_not_fit) {
    // One beacon offered to a station that wants "mirast". `wep` is the station's setting, while
    // the privacy bit of the network is in the beacon body; the two have to agree for the network
    // to be chosen.
    struct fit_case {
        const char* name;
        bytes body;
        bool wep;
        bool chosen;
    };
    // The set also has 0x82, which the station supports, so the rejection must come from the basic
    // rate and not from having nothing in common. 0xec is 0x6c, or 108 x 500 kb/s, with the basic
    // bit set.
    const bytes basic54 = elem(IEEE80211_ELEMID_RATES, {0x82, 0xec});   // 54 Mb/s basic: unsupported
    const fit_case cases[] = {
        {"a fitting network", ap_body("mirast", 6), false, true},
        {"an inactive channel", ap_body("mirast", 12), false, false},
        {"an IBSS, not an access point", ap_body("mirast", 6, IEEE80211_CAPINFO_IBSS), false, false},
        {"privacy without WEP", ap_body("mirast", 6, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY), false, false},
        {"no privacy with WEP", ap_body("mirast", 6), true, false},
        {"privacy with WEP", ap_body("mirast", 6, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY), true, true},
        {"a basic rate not supported",
         beacon_body(IEEE80211_CAPINFO_ESS, {ssid_elem("mirast"), basic54, elem(IEEE80211_ELEMID_DSPARMS, {6})}),
         false, false},
    };
    int unit = 0;
    for (const fit_case& c : cases) {
        // Each case has an interface of its own, wi0 to wi6, so nodes and failure counts from one
        // case cannot sway the next.
        const std::string name = "wi" + std::to_string(unit++);
        fake_radio* r = make_radio(name.c_str());
        set_desired(r, "mirast");
        if (c.wep) r->ic.ic_flags |= IEEE80211_F_WEPON;
        ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
        r->ic.ic_scan_timer = 0;           // the beacon ends the scan at once
        inject(r, beacon_from(ap, c.body), 30);
        // Turning a network down is not an error: the station stays in SCAN and goes on looking.
        EXPECT_EQ(r->ic.ic_state, c.chosen ? IEEE80211_S_AUTH : IEEE80211_S_SCAN) << c.name;
        if (!c.chosen) {
            // Not chosen: passive scanning on the next active channel.
            EXPECT_FALSE(r->ic.ic_flags & IEEE80211_F_ASCAN) << c.name;
            EXPECT_EQ(r->ic.ic_bss.ni_chan, 1) << c.name;
        }
    }
}

TEST_F(ieee80211_fixture, scan_without_an_answer_goes_passive_and_round_the_channels) {
    fake_radio* r = make_radio();
    // The passive scan message is looked for on the console below, so debug output is switched on
    // before the scan begins.
    if_flags_set(r->ifp(), IFF_DEBUG);
    // Starts the scan on the higher of the two channels left active, so that finding the next one
    // has to wrap round.
    r->ic.ic_bss.ni_chan = 10;
    // Channel c is bit c & 7 of byte c >> 3: channel 9, for example, is bit 1 of byte 1, and is
    // cleared with the mask 0xfd. Channels 3 and 10 stay active.
    for (int c = 1; c <= 11; ++c)
        if (c != 3 && c != 10) r->ic.ic_chan_active[c >> 3] &= static_cast<uint8_t>(~(1u << (c & 7)));
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // The first, active scan has sent its probe; clearing it lets the checks below show that
    // nothing was sent after the change to passive.
    r->mgmt.clear();
    radio_tick(r);
    radio_tick(r);
    EXPECT_NE(console_since_start().find("wi0: entering passive scan mode\n"), std::string::npos);
    EXPECT_EQ(r->ic.ic_bss.ni_chan, 3);     // from 10 round past 255 to 3
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    EXPECT_TRUE(r->mgmt.empty()) << "a passive scan sends no probe";
    EXPECT_EQ(r->ic.ic_scan_timer, 5);
    // A passive scan sends nothing that would start a management timer, so the watchdog has to be
    // armed for the scan timer's sake, or the scan would stay on this channel.
    EXPECT_EQ(r->ifp()->if_timer, 1);
    // Five seconds later the next channel; still nothing sent.
    for (int i = 0; i < 5; ++i) radio_tick(r);
    // The timer ran from 5 to 0, and the search went up from 3 past the inactive channels to 10.
    EXPECT_EQ(r->ic.ic_bss.ni_chan, 10);
    EXPECT_TRUE(r->mgmt.empty());
}

TEST_F(ieee80211_fixture, ibss_is_created_when_nothing_is_heard) {
    fake_radio* r = make_radio();
    set_desired(r, "adhoc");
    r->ic.ic_flags |= IEEE80211_F_ADHOC | IEEE80211_F_IBSSON | IEEE80211_F_WEPON;
    // Differs from the channel 1 that attach picks, so the check of ni_chan below shows that this
    // setting was used.
    r->ic.ic_ibss_chan = 4;
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    radio_tick(r);
    radio_tick(r);
    // With no beacon heard, the end of the scan creates the network and goes straight to RUN;
    // there is nobody to authenticate or associate with.
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_RUN);
    const ieee80211_node& bss = r->ic.ic_bss;
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_SIBSS);
    const mac want_bssid = {0x02, 0, 0, 0, 0, 0x01};   // own address, local bit set
    EXPECT_EQ(memcmp(bss.ni_bssid, want_bssid.data(), 6), 0);
    EXPECT_EQ(memcmp(bss.ni_macaddr, own.data(), 6), 0);
    // The IBSS bit is there because the station made the network, and the privacy bit because WEP
    // is on.
    EXPECT_EQ(bss.ni_capinfo, IEEE80211_CAPINFO_IBSS | IEEE80211_CAPINFO_PRIVACY);
    EXPECT_EQ(bss.ni_chan, 4);
    // ni_nrate is a count, but ni_txrate is an index into the rates: with 4 of them, 3 is the
    // last.
    EXPECT_EQ(bss.ni_nrate, 4);
    EXPECT_EQ(bss.ni_txrate, 3);           // the highest rate
    EXPECT_EQ(bss.ni_intval, 100);
    // No answer is awaited from anyone, so no timeout may be left running that would throw the
    // station out of RUN.
    EXPECT_EQ(r->ic.ic_mgt_timer, 0);

    // Without a desired name, nothing is created.
    fake_radio* r2 = make_radio("wi1");
    // The flags again ask for an ad hoc network that may be created, so the missing name is what
    // holds the station in SCAN.
    r2->ic.ic_flags |= IEEE80211_F_ADHOC | IEEE80211_F_IBSSON;
    ASSERT_EQ(new_state(r2, IEEE80211_S_SCAN), 0);
    radio_tick(r2);
    radio_tick(r2);
    EXPECT_EQ(r2->ic.ic_state, IEEE80211_S_SCAN);
}

TEST_F(ieee80211_fixture, ibss_joins_a_heard_network_and_answers_authentication) {
    fake_radio* r = make_radio();
    set_desired(r, "adhoc");
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // Differs from the peer's own address, as an IBSS identifier normally does. The frames below
    // tell whether the station took the BSSID from address 3 or the sender's address by mistake.
    const mac bssid = {0x06, 1, 2, 3, 4, 5};
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, bcast, peer, bssid, ap_body("adhoc", 2, IEEE80211_CAPINFO_IBSS)));
    radio_tick(r);
    radio_tick(r);
    // RUN is reached although no authentication or association answer was injected: joining an
    // IBSS needs neither.
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_RUN);
    r->mgmt.clear();
    // Authentication sequence 1 from a peer is answered with 2; the station stays running.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, peer, bssid, {0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_RUN);
    ASSERT_EQ(r->mgmt.size(), 1u);
    // The same three fields as in a request, now with sequence number 2 and status 0. Answering
    // must not change the state, since other peers may be talking to the station.
    EXPECT_EQ(body(r->mgmt[0]), bytes({0, 0, 2, 0, 0, 0}));
    // Frames of another IBSS are not taken.
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_NODS, own, peer, ap,
                     {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45}));
    // This frame and the next differ in address 3 alone, so the BSSID is what decides between
    // dropping and delivering.
    EXPECT_TRUE(r->delivered.empty());
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_NODS, own, peer, bssid,
                     {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45}));
    EXPECT_EQ(r->delivered.size(), 1u);
}

TEST_F(joined_fixture, the_join_negotiates_rates_and_association) {
    // The association id is kept as it came, with the two top bits that the standard sets on the
    // air: 0xc005 stands for id 5.
    EXPECT_EQ(r->ic.ic_bss.ni_associd, 0xc005);
    EXPECT_EQ(r->ic.ic_bss.ni_nrate, 4);
    EXPECT_EQ(r->ic.ic_bss.ni_txrate, 3);
    // The mask takes off the basic bit, which may or may not be set. Entry 3 is the one ni_txrate
    // points at, so the station sends at 11 Mb/s.
    EXPECT_EQ(r->ic.ic_bss.ni_rates[3] & 0x7f, 0x16);
    EXPECT_EQ(r->ic.ic_mgt_timer, 0);
    EXPECT_EQ(r->ic.ic_bss.ni_rssi, 0);     // the association response's strength
}

TEST_F(ieee80211_fixture, association_request_carries_capability_interval_name_and_rates) {
    fake_radio* r = make_radio();
    set_desired(r, "mirast");
    r->ic.ic_flags |= IEEE80211_F_WEPON;
    // The two bytes differ, 0x01 and 0x23, so a swapped byte order would show in the check at
    // offset 26.
    r->ic.ic_lintval = 0x123;
    choose_ap(r, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY);
    r->mgmt.clear();
    // Sequence 2 with status 0 is the access point's success answer; it takes the station to ASSOC
    // and sends the request examined here.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap, ap, {0, 0, 2, 0, 0, 0}));
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    ASSERT_EQ(r->mgmt.size(), 1u);
    const bytes& f = r->mgmt[0];
    EXPECT_EQ(fc0(f), IEEE80211_FC0_SUBTYPE_ASSOC_REQ);
    // The privacy bit follows from WEP being on and must match what the access point announced, or
    // the scan would not have chosen it.
    EXPECT_EQ(u16_at(f, 24), IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY);
    EXPECT_EQ(u16_at(f, 26), 0x123u);
    // Two fixed fields of 2 bytes, the capabilities at 24 and the listen interval at 26, come
    // before the elements.
    const auto els = elements_of(f, 28);
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].second, bytes({'m', 'i', 'r', 'a', 's', 't'}));
    EXPECT_EQ(els[1].second, bytes({0x82, 0x84, 0x0b, 0x16}));
}

TEST_F(joined_fixture, deauthentication_and_disassociation_rejoin) {
    // Deauthentication: back to AUTH, with a new authentication request.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_DEAUTH, own, ap, ap, le16(1)));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    ASSERT_EQ(r->mgmt.size(), 1u);
    EXPECT_EQ(body(r->mgmt[0]), bytes({0, 0, 1, 0, 0, 0}));
    // Disassociation from RUN: a reassociation request naming the current access point.
    r->ic.ic_state = IEEE80211_S_RUN;
    // Setting ic_state by hand above runs no transition and sends nothing, so after this only the
    // frame caused by the disassociation can be in the list.
    r->mgmt.clear();
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_DISASSOC, own, ap, ap, le16(8)));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    ASSERT_EQ(r->mgmt.size(), 1u);
    EXPECT_EQ(fc0(r->mgmt[0]), IEEE80211_FC0_SUBTYPE_REASSOC_REQ);
    // A reassociation request has the current access point's address after the capability and
    // interval fields: 24 + 2 + 2 = 28, six bytes long.
    EXPECT_EQ(bytes(r->mgmt[0].begin() + 28, r->mgmt[0].begin() + 34), bytes(ap.begin(), ap.end()));
}

TEST_F(joined_fixture, stopping_says_goodbye_and_forgets_the_nodes) {
    ASSERT_GT(node_count(r), 0);
    ASSERT_EQ(new_state(r, IEEE80211_S_INIT), 0);
    // The order matters: association rests on authentication, so it is given up first. Reason 8
    // says the station leaves the BSS, and reason 3 that it leaves the network.
    ASSERT_EQ(r->mgmt.size(), 2u);
    EXPECT_EQ(fc0(r->mgmt[0]), IEEE80211_FC0_SUBTYPE_DISASSOC);
    EXPECT_EQ(body(r->mgmt[0]), le16(8));
    EXPECT_EQ(fc0(r->mgmt[1]), IEEE80211_FC0_SUBTYPE_DEAUTH);
    EXPECT_EQ(body(r->mgmt[1]), le16(3));
    EXPECT_EQ(node_count(r), 0);
    // Timers that outlived the stop would start a scan or a rejoin on a station that is meant to
    // be down.
    EXPECT_EQ(r->ic.ic_mgt_timer, 0);
    EXPECT_EQ(r->ic.ic_scan_timer, 0);
    EXPECT_EQ(r->ic.ic_mgtq.ifq_len, 0);
}

TEST_F(joined_fixture, management_timeout_rescans) {
    if_flags_set(r->ifp(), IFF_DEBUG);
    // A joined station has no management timer running, so both it and the watchdog are set by
    // hand; the next tick brings the first to 0.
    r->ic.ic_mgt_timer = 1;
    r->ifp()->if_timer = 1;
    radio_tick(r);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    EXPECT_NE(console_since_start().find("wi0: no recent beacons from 00:11:22:33:44:55; rescanning\n"),
              std::string::npos);
    // Losing a running network empties the table, so the new scan starts from fresh beacons. The
    // failed join in the next test, by contrast, keeps its node.
    EXPECT_EQ(node_count(r), 0);
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_ASCAN);
    EXPECT_EQ(r->ic.ic_scan_timer, 2);
    ASSERT_EQ(r->mgmt.size(), 1u);
    EXPECT_EQ(fc0(r->mgmt[0]), IEEE80211_FC0_SUBTYPE_PROBE_REQ);
}

// An access point that does not answer the authentication request is avoided by the next
// scan.
TEST_F(ieee80211_fixture, silent_access_point_is_not_chosen_again) {
    fake_radio* r = make_radio();
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    r->ic.ic_scan_timer = 0;
    inject(r, beacon_from(ap, ap_body("mirast", 6)));
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    // The management timer was set to 5 by the authentication request. The fifth tick expires it,
    // counts one failure against the access point and starts a new scan.
    for (int i = 0; i < 5; ++i) radio_tick(r);
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    // The node must survive the change to SCAN, because the failure count it holds is what keeps
    // the access point from being chosen.
    ASSERT_NE(node(r, ap), nullptr);
    EXPECT_EQ(node(r, ap)->ni_fails, 1);
    // Two ticks end the new scan. No desired name is set and nothing but the failure speaks
    // against this network; it is passed over and its count goes from 1 to 2.
    radio_tick(r);
    radio_tick(r);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    EXPECT_EQ(node(r, ap)->ni_fails, 2);
}

// Without an mbuf a management frame is silently not sent; the state still changes, and the
// management timer brings the next try.
TEST_F(ieee80211_fixture, management_frames_without_memory) {
    fake_radio* r = make_radio();
    nettest::fail_nowait(1);
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // Shows that the failure was really met; otherwise the empty frame list below could have
    // another cause.
    EXPECT_TRUE(nettest::failure_injected());
    nettest::fail_nowait(0);
    EXPECT_TRUE(r->mgmt.empty());
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    // A beacon that cannot be made contiguous is dropped.
    bytes long_body = ap_body("mirast", 6);
    // An unknown element of 252 bytes makes the beacon so long that, cut as it is below, it has to
    // be copied together before it can be parsed.
    const bytes pad = elem(0xdd, bytes(250, 1));
    long_body.insert(long_body.end(), pad.begin(), pad.end());
    nettest::fail_nowait(1);
    // The cut after 30 bytes falls 6 bytes into the fixed fields. Joining the pieces needs memory,
    // and that allocation is the one that fails.
    inject(r, beacon_from(ap, long_body), 0, {30});
    nettest::fail_nowait(0);
    EXPECT_EQ(node(r, ap), nullptr);
    // The very same frame makes a node once memory is there, so the loss above was due to the
    // allocation and not to the contents.
    inject(r, beacon_from(ap, long_body), 0, {30});
    EXPECT_NE(node(r, ap), nullptr);
}

TEST_F(ieee80211_fixture, the_driver_may_refuse_or_take_over_a_state_change) {
    fake_radio* r = make_radio();
    // The fake driver's hook answers before the state is changed. With an ordinary error the
    // caller gets that error and the station stays where it was.
    r->newstate_result = EIO;
    EXPECT_EQ(new_state(r, IEEE80211_S_SCAN), EIO);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_INIT);
    // EINPROGRESS means that the driver has taken the change on itself: the caller sees success,
    // yet the state has not moved and no probe has gone out.
    r->newstate_result = EINPROGRESS;
    EXPECT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_INIT);
    EXPECT_TRUE(r->mgmt.empty());
}

TEST_F(ieee80211_fixture, failed_authentication_counts_against_the_network_until_it_is_dropped) {
    fake_radio* r = make_radio();
    choose_ap(r);
    // The third field is the status: 13, 0 is 13 in little-endian order. Any status but 0 is a
    // refusal; it counts against the node at once but leaves the state alone.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap, ap, {0, 0, 2, 0, 13, 0}));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    EXPECT_NE(console_since_start().find("wi0: authentication failed (reason 13) for 00:11:22:33:44:55\n"),
              std::string::npos);
    ASSERT_NE(node(r, ap), nullptr);
    EXPECT_EQ(node(r, ap)->ni_fails, 1);
    // Each later end of scan counts the failed node on until it passes 3 and is freed.
    r->ic.ic_state = IEEE80211_S_SCAN;
    for (int i = 2; i <= 3; ++i) {
        { spl_guard s(IPL_NET); ieee80211_end_scan(r->ifp()); }
        // The guard's braces close before the lookup, so the raised level covers the call alone.
        // The counts run 1, 2, 3 and the node is still there each time.
        ASSERT_NE(node(r, ap), nullptr);
        EXPECT_EQ(node(r, ap)->ni_fails, i);
        EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN);
    }
    { spl_guard s(IPL_NET); ieee80211_end_scan(r->ifp()); }
    // This end of scan takes the count to 4, past the limit, and the node goes. A later beacon can
    // then bring the network back with a clean count.
    EXPECT_EQ(node(r, ap), nullptr);
}

// Frames that arrive out of turn must not move the station.
TEST_F(ieee80211_fixture, unasked_answers_change_nothing) {
    fake_radio* r = make_radio();
    choose_ap(r);
    // An association response before association was asked for.
    bytes resp = {0x01, 0x00, 0x00, 0x00, 0x05, 0xc0};
    // With supported rates, status 0 and an association id the answer is complete and would be
    // accepted in ASSOC; the state is the sole ground for ignoring it.
    const bytes rates = elem(IEEE80211_ELEMID_RATES, {0x82, 0x84});
    resp.insert(resp.end(), rates.begin(), rates.end());
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap, resp));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    // A disassociation before association.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_DISASSOC, own, ap, ap, le16(1)));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    // A deauthentication to a stopped station.
    ASSERT_EQ(new_state(r, IEEE80211_S_INIT), 0);
    // Stopping may leave another BSSID here. Putting the access point's back makes the frame match
    // the network, so INIT is what has to stop it.
    memcpy(r->ic.ic_bss.ni_bssid, ap.data(), 6);
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_DEAUTH, own, ap, ap, le16(1)));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_INIT);
    // An authentication answer from someone other than the chosen network.
    choose_ap(r);
    // A well-formed success answer, so that the foreign sender is all that is wrong with it.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap2, ap2, {0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
}

// Beacons with hostile lengths and elements: nothing is read outside the frame (the
// sanitizer build checks that), and what is kept stays inside its record.
TEST_F(ieee80211_fixture, hostile_beacons) {
    // One beacon body and the node expected from it. Where `node` is false the channel and rate
    // count are not looked at and stand at 0.
    struct beacon_case {
        const char* name;
        bytes body;
        bool node;                         // a node is made
        int chan;                          // its channel (the scanned one is 1)
        int nrate;
    };
    const bytes rates = elem(IEEE80211_ELEMID_RATES, {0x82, 0x84});
    const bytes ssid = ssid_elem("mirast");
    // The 12 fixed bytes are the timestamp (8), the interval (2) and the capabilities (2).
    bytes fixed = beacon_body(IEEE80211_CAPINFO_ESS, {});
    bytes many_rates(20);
    // Gives the rates 2, 4, up to 40. A node keeps 12 of them, as the table below expects, so the
    // copy must stop at the array's end and not at the element's.
    for (int i = 0; i < 20; ++i) many_rates[i] = static_cast<uint8_t>(2 + 2 * i);
    bytes ssid_overrun = beacon_body(IEEE80211_CAPINFO_ESS, {rates});
    // The element claims 10 bytes and has 2. Valid rates stand before it, so the name is all that
    // is missing.
    ssid_overrun.insert(ssid_overrun.end(), {IEEE80211_ELEMID_SSID, 10, 'm', 'i'});
    bytes rates_after_overrun = beacon_body(IEEE80211_CAPINFO_ESS, {ssid});
    // The element claims 255 bytes and only 3 of its own follow, then valid rates. A parser that
    // tried to find its place again would take those rates and make a node.
    rates_after_overrun.insert(rates_after_overrun.end(), {0xdd, 255, 1, 2, 3});
    rates_after_overrun.insert(rates_after_overrun.end(), rates.begin(), rates.end());
    bytes lone_id = beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates});
    lone_id.push_back(IEEE80211_ELEMID_DSPARMS);   // an id without its length byte
    // An FH channel comes from (set - 1) x 80 + pattern: set 2 with pattern 5 is 85. Set 0 gives
    // -75 and set 9 gives 645, neither of which is a channel number, so the scanned channel 1 is
    // used. DS channel 200 is stored as it is, though inactive; whether a channel may be used is
    // decided when the scan ends.
    const beacon_case cases[] = {
        {"empty body", {}, false, 0, 0},
        {"11 of the 12 fixed bytes", bytes(fixed.begin(), fixed.end() - 1), false, 0, 0},
        {"no elements", fixed, false, 0, 0},
        {"no rates", beacon_body(IEEE80211_CAPINFO_ESS, {ssid}), false, 0, 0},
        {"no name", beacon_body(IEEE80211_CAPINFO_ESS, {rates}), false, 0, 0},
        {"name of 33 bytes", beacon_body(IEEE80211_CAPINFO_ESS, {ssid_elem(std::string(33, 'x')), rates}), false, 0, 0},
        {"name of 32 bytes", beacon_body(IEEE80211_CAPINFO_ESS, {ssid_elem(std::string(32, 'x')), rates}), true, 1, 2},
        {"name running past the end", ssid_overrun, false, 0, 0},
        {"element running past the end hides what follows", rates_after_overrun, false, 0, 0},
        {"an id without a length", lone_id, true, 1, 2},
        {"20 rates", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, elem(IEEE80211_ELEMID_RATES, many_rates)}), true, 1, 12},
        {"empty DS element", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_DSPARMS, {})}), true, 1, 2},
        {"DS channel 200", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_DSPARMS, {200})}), true, 200, 2},
        {"FH element of 4 bytes", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_FHPARMS, {1, 0, 2, 3})}), true, 1, 2},
        {"FH set 2 pattern 5", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_FHPARMS, {200, 0, 2, 5, 1})}), true, 85, 2},
        {"FH set 0: below channel 0", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_FHPARMS, {200, 0, 0, 5, 1})}), true, 1, 2},
        {"FH set 9: past channel 255", beacon_body(IEEE80211_CAPINFO_ESS, {ssid, rates, elem(IEEE80211_ELEMID_FHPARMS, {200, 0, 9, 5, 1})}), true, 1, 2},
    };
    fake_radio* r = make_radio();
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // A node whose beacon names no usable channel gets the channel being scanned, so that one is
    // fixed here for the expected values.
    r->ic.ic_bss.ni_chan = 1;
    for (const beacon_case& c : cases) {
        inject(r, beacon_from(ap, c.body));
        ieee80211_node* ni = node(r, ap);
        EXPECT_EQ(ni != nullptr, c.node) << c.name;
        if (ni != nullptr) {
            EXPECT_EQ(ni->ni_chan, c.chan) << c.name;
            EXPECT_EQ(ni->ni_nrate, c.nrate) << c.name;
            EXPECT_LE(ni->ni_esslen, 32) << c.name;
            {
                spl_guard s(IPL_NET);
                // The cases share one address. Without this a node left by an earlier case would
                // make a rejected beacon look accepted. The node list is handled at network level.
                ieee80211_free_allnodes(&r->ic);
            }
        }
        EXPECT_EQ(r->ic.ic_state, IEEE80211_S_SCAN) << c.name;
    }
}

// The same beacon cut into mbufs, and one longer than a header mbuf holds, is parsed whole.
TEST_F(ieee80211_fixture, beacons_across_mbufs) {
    fake_radio* r = make_radio();
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // The two unknown elements take 252 + 202 bytes, so the name starts 24 + 12 + 454 = 490 bytes
    // into a frame of 501. A parser that saw just the first mbuf would find neither name nor
    // rates.
    bytes long_body = beacon_body(IEEE80211_CAPINFO_IBSS, {elem(0xdd, bytes(250, 7)), elem(0xdd, bytes(200, 8)),
                                                           ssid_elem("far"), elem(IEEE80211_ELEMID_RATES, {0x82}),
                                                           elem(IEEE80211_ELEMID_DSPARMS, {9})});
    // The numbers are lengths of the leading mbufs: no cut, a cut inside the header, the header
    // alone with the 12 fixed bytes split 5 and 7, and pieces of 100.
    const std::vector<std::vector<int>> cuts = {{}, {10}, {24, 5, 7}, {100, 100, 100}};
    for (const auto& cut : cuts) {
        inject(r, beacon_from(ap, long_body), 5, cut);
        ieee80211_node* ni = node(r, ap);
        ASSERT_NE(ni, nullptr);
        EXPECT_EQ(ni->ni_chan, 9);
        EXPECT_EQ(ni->ni_esslen, 3);
        EXPECT_EQ(memcmp(ni->ni_essid, "far", 3), 0);
        // The guard lasts to the end of this pass. Freeing the node, after the last use of ni,
        // makes the next pass prove that its own cut produced one.
        spl_guard s(IPL_NET);
        ieee80211_free_allnodes(&r->ic);
    }
}

// A flood of beacons from ever new addresses fills the table only up to its limit; known
// nodes are still updated.
TEST_F(ieee80211_fixture, node_table_is_bounded) {
    fake_radio* r = make_radio();
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    // Goes 20 past the limit. The counter fills the last two address bytes, for example 300 gives
    // 01:2c, so no address repeats.
    for (int i = 0; i < IEEE80211_MAX_NODES + 20; ++i) {
        const mac a = {0x00, 0x50, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        inject(r, beacon_from(a, ap_body("flood", 2)));
    }
    EXPECT_EQ(node_count(r), IEEE80211_MAX_NODES);
    const mac first = {0x00, 0x50, 0, 0, 0, 0};
    // The table is full at this point. The first node is still in it, so newcomers were refused
    // rather than old nodes pushed out, and its channel moves from 2 to 3.
    inject(r, beacon_from(first, ap_body("flood", 3)));
    ASSERT_NE(node(r, first), nullptr);
    EXPECT_EQ(node(r, first)->ni_chan, 3);
}

TEST_F(ieee80211_fixture, probe_responses_update_a_node_and_its_name) {
    fake_radio* r = make_radio();
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    inject(r, beacon_from(ap, ap_body("first", 6)), 3);
    inject(r, beacon_from(ap, ap_body("", 7)), 4);           // a hidden name keeps the known one
    // The pointer is used through the rest of the test: later frames from this address update the
    // record in place and do not replace it.
    ieee80211_node* ni = node(r, ap);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(ni->ni_esslen, 5);
    EXPECT_EQ(ni->ni_chan, 7);
    EXPECT_EQ(ni->ni_rssi, 4);
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_PROBE_RESP, own, ap, ap, ap_body("second", 7)), 5);
    EXPECT_EQ(node_count(r), 1);
    EXPECT_EQ(ni->ni_esslen, 6);
    EXPECT_EQ(memcmp(ni->ni_essid, "second", 6), 0);
    // Rates are sorted by value.
    inject(r, beacon_from(ap, beacon_body(IEEE80211_CAPINFO_IBSS, {ssid_elem("x"), elem(IEEE80211_ELEMID_RATES, {0x16, 0x82, 0x0b})})));
    // The basic bit is left out of the comparison: 0x82 counts as 2, below 0x0b (11) and 0x16
    // (22). By raw byte value it would come last.
    EXPECT_EQ(bytes(ni->ni_rates, ni->ni_rates + 3), bytes({0x82, 0x0b, 0x16}));
}

// Frames shorter than a header, of another version, or of the control type count as input
// errors; the short management frames each receiver needs fixed fields from are ignored.
TEST_F(joined_fixture, hostile_frames) {
    // `errors` is how far the input error counter must rise for this one frame, and `state` is the
    // state afterwards. Frames that are well formed but unwanted are ignored without being
    // counted.
    struct frame_case {
        const char* name;
        bytes frame;
        int errors;
        int state;
    };
    // A bare 24-byte header, the shortest frame that passes the length check; one byte less is the
    // 23-byte case.
    const bytes hdr = wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, own, ap, ap, {});
    // The low two bits of the first byte are the version and the next two the type: 0x09 is a data
    // frame of version 1, and 0x0c has the reserved type 3. The deauthentication toward the
    // network has the right sender, so its direction bits must be what rules it out.
    const frame_case cases[] = {
        {"empty frame", {}, 1, IEEE80211_S_RUN},
        {"one byte", {0x08}, 1, IEEE80211_S_RUN},
        {"23 bytes", bytes(hdr.begin(), hdr.end() - 1), 1, IEEE80211_S_RUN},
        {"version 1", wframe(0x09, IEEE80211_FC1_DIR_FROMDS, own, ap, ap, {}), 1, IEEE80211_S_RUN},
        {"control frame", wframe(IEEE80211_FC0_TYPE_CTL | 0xb0, 0, own, ap, ap, {}), 1, IEEE80211_S_RUN},
        {"reserved type", wframe(0x0c, 0, own, ap, ap, {}), 1, IEEE80211_S_RUN},
        {"deauth from a stranger", mgmt_frame(IEEE80211_FC0_SUBTYPE_DEAUTH, own, ap2, ap2, le16(1)), 0, IEEE80211_S_RUN},
        {"deauth toward the network", wframe(IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_FC1_DIR_TODS, own, ap, ap, le16(1)),
         0, IEEE80211_S_RUN},
        {"a beacon outside scanning", mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, bcast, ap, ap, ap_body("x", 1)), 0,
         IEEE80211_S_RUN},
    };
    for (const frame_case& c : cases) {
        // The counter goes on rising over the cases, so each one is measured from its own start.
        const uint64_t before = r->ifp()->if_data.ifi_ierrors;
        inject(r, c.frame);
        EXPECT_EQ(r->ifp()->if_data.ifi_ierrors - before, uint64_t(c.errors)) << c.name;
        EXPECT_EQ(r->ic.ic_state, c.state) << c.name;
        EXPECT_TRUE(r->delivered.empty()) << c.name;
    }
    // Short authentication and association answers while waiting for them.
    r->ic.ic_state = IEEE80211_S_AUTH;
    // Five bytes where the three fixed fields need six: the status is cut in half and must not be
    // read.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap, ap, {0, 0, 2, 0, 0}));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap, ap, {1, 0, 2, 0, 0, 0}));   // shared key
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    r->ic.ic_state = IEEE80211_S_ASSOC;
    // Again one byte short of six, here in the middle of the association id.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap, {1, 0, 0, 0, 5}));
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    // An answer with no rate left after negotiation does not run.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap,
                         {1, 0, 0, 0, 5, 0, IEEE80211_ELEMID_RATES, 1, 0x6c}));
    // 0x6c is 54 Mb/s, which the station does not support, so negotiation leaves an empty set and
    // there would be no rate to send with.
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    // A rates element that runs past the end is not used either.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap,
                         {1, 0, 0, 0, 5, 0, IEEE80211_ELEMID_RATES, 3, 0x82}));
    // The element claims 3 bytes and has 1. That one is a supported rate, so using the part that
    // fits would wrongly have led to RUN.
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    // A failed association names its status.
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap, {1, 0, 17, 0, 0, 0}));
    EXPECT_NE(console_since_start().find("wi0: association failed (reason 17) for 00:11:22:33:44:55\n"),
              std::string::npos);
    EXPECT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
}

TEST_F(joined_fixture, data_frames_in) {
    // The LLC and SNAP header, aa aa 03 00 00 00, then the type 0x0800, then 4 bytes of payload.
    const bytes ip = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
    const mac far = {0x02, 0xaa, 0, 0, 0, 0x07};
    // The cut after 30 bytes falls inside the SNAP header, so it has to be brought together before
    // it can be recognised.
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, own, ap, far, ip, 7), -1, {30});
    ASSERT_EQ(r->delivered.size(), 1u);
    const bytes& e = r->delivered[0];
    // The 24-byte header and the 8 bytes of SNAP go, and a 14-byte Ethernet header takes their
    // place in front of the 4 bytes of payload.
    ASSERT_EQ(e.size(), 14u + 4);
    EXPECT_EQ(bytes(e.begin(), e.begin() + 6), bytes(own.begin(), own.end()));   // address 1
    EXPECT_EQ(bytes(e.begin() + 6, e.begin() + 12), bytes(far.begin(), far.end()));   // address 3
    EXPECT_EQ(e[12], 0x08);
    EXPECT_EQ(e[13], 0x00);
    EXPECT_EQ(r->ifp()->if_data.ifi_ipackets, 1u);
    EXPECT_EQ(r->ic.ic_bss.ni_rssi, -1);
    // A retry of the same sequence number is dropped; a new number is taken.
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS | IEEE80211_FC1_RETRY, own, ap, far, ip, 7));
    // A duplicate is a frame with the retry bit and the last sequence number seen. The next frame
    // has the bit too, but a new number, and is delivered.
    EXPECT_EQ(r->delivered.size(), 1u);
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS | IEEE80211_FC1_RETRY, own, ap, far, ip, 8));
    EXPECT_EQ(r->delivered.size(), 2u);
    // Wrong direction, another network, and our own group frame relayed back are dropped.
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_NODS, own, ap, far, ip, 9));
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, own, ap2, far, ip, 10));
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, bcast, ap, own, ip, 11));
    // The three frames have sequence numbers not used before and no retry bit, so none of them can
    // have been dropped as a duplicate.
    EXPECT_EQ(r->delivered.size(), 2u);
    // The same kind of group frame from another station is delivered, so the own address in
    // address 3 was the ground for the drop above.
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, bcast, ap, far, ip, 12));
    EXPECT_EQ(r->delivered.size(), 3u);
}

TEST_F(ieee80211_fixture, decap_by_direction) {
    fake_radio* r = make_radio();
    const mac a1 = {2, 0, 0, 0, 0, 0x11}, a2 = {2, 0, 0, 0, 0, 0x22}, a3 = {2, 0, 0, 0, 0, 0x33};
    // `dst` and `src` say which of the three addresses must end up in the Ethernet header; the
    // direction bits decide that.
    struct decap_case {
        const char* name;
        uint8_t dir;
        bytes payload;
        bool kept;
        mac dst, src;
        uint16_t type;
        size_t len;                        // of the Ethernet frame
    };
    // 8 bytes of SNAP and 3 of payload: the result is 14 + 3 = 17 bytes with the type taken from
    // the SNAP header.
    const bytes snap = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x06, 1, 2, 3};
    // Not SNAP, so nothing is stripped: 14 + 7 = 21 bytes, and the type field holds the length 7,
    // as in an 802.3 frame.
    const bytes raw = {0x42, 0x42, 0x03, 1, 2, 3, 4};
    const decap_case cases[] = {
        {"NODS", IEEE80211_FC1_DIR_NODS, snap, true, a1, a2, 0x0806, 17},
        {"TODS", IEEE80211_FC1_DIR_TODS, snap, true, a3, a2, 0x0806, 17},
        {"FROMDS", IEEE80211_FC1_DIR_FROMDS, snap, true, a1, a3, 0x0806, 17},
        {"DSTODS", IEEE80211_FC1_DIR_DSTODS, snap, false, {}, {}, 0, 0},
        {"no SNAP: an 802.3 length", IEEE80211_FC1_DIR_NODS, raw, true, a1, a2, 7, 21},
        {"shorter than SNAP", IEEE80211_FC1_DIR_NODS, {0xaa, 0xaa, 0x03}, true, a1, a2, 3, 17},
        {"header only", IEEE80211_FC1_DIR_NODS, {}, true, a1, a2, 0, 14},
    };
    for (const decap_case& c : cases) {
        const bytes f = wframe(IEEE80211_FC0_TYPE_DATA, c.dir, a1, a2, a3, c.payload);
        mbuf* m = m_gethdr(M_WAIT, MT_DATA);
        memcpy(mtod(m), f.data(), f.size());
        m->m_len = m->m_pkthdr.len = static_cast<int>(f.size());
        // The mbuf belongs to the call from here on. A null result means that the frame was
        // dropped, and there is nothing left for the test to free.
        m = ieee80211_decap(r->ifp(), m);
        EXPECT_EQ(m != nullptr, c.kept) << c.name;
        if (m == nullptr) continue;
        const bytes e = nettest::chain_bytes(m);
        // The whole Ethernet header must lie in the first mbuf, as the input code reads it there
        // directly.
        EXPECT_GE(m->m_len, 14) << c.name;
        m_freem(m);
        ASSERT_EQ(e.size(), c.len) << c.name;
        EXPECT_EQ(bytes(e.begin(), e.begin() + 6), bytes(c.dst.begin(), c.dst.end())) << c.name;
        EXPECT_EQ(bytes(e.begin() + 6, e.begin() + 12), bytes(c.src.begin(), c.src.end())) << c.name;
        EXPECT_EQ((e[12] << 8) | e[13], c.type) << c.name;
    }
}

TEST_F(joined_fixture, data_frames_out_through_ethernet_output) {
    const mac far = {0x02, 0xaa, 0, 0, 0, 0x07};
    // An Ethernet frame from the send queue becomes a TODS frame to the access point.
    send_ethernet(r, far, own, {0x08, 0x00, 0x45, 0x00});
    ASSERT_EQ(r->data.size(), 1u);
    const bytes& f = r->data[0];
    // The 14-byte Ethernet header is replaced by 24 bytes of header and 8 of SNAP, which carries
    // the type; 2 bytes of payload follow.
    ASSERT_EQ(f.size(), 24u + 8 + 2);
    EXPECT_EQ(fc0(f), IEEE80211_FC0_TYPE_DATA);
    EXPECT_EQ(fc1(f), IEEE80211_FC1_DIR_TODS);
    EXPECT_EQ(addr(f, 1), ap);
    EXPECT_EQ(addr(f, 2), own);
    EXPECT_EQ(addr(f, 3), far);
    EXPECT_EQ(bytes(f.begin() + 24, f.end()), bytes({0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0x00}));
    // In an IBSS the frame goes straight to the destination.
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    bytes eth(far.begin(), far.end());
    eth.insert(eth.end(), own.begin(), own.end());
    eth.insert(eth.end(), {0x08, 0x00, 0x45, 0x00});
    mbuf* m = frame_chain(eth);
    // Called directly, not through the send queue; the chain is handed over and the one returned
    // is freed by the test.
    m = ieee80211_encap(r->ifp(), m);
    ASSERT_NE(m, nullptr);
    const bytes g = nettest::chain_bytes(m);
    m_freem(m);
    EXPECT_EQ(fc1(g), IEEE80211_FC1_DIR_NODS);
    EXPECT_EQ(addr(g, 1), far);
    EXPECT_EQ(addr(g, 2), own);
    // Address 3 is the BSSID in this direction. It is still the access point's, since only the
    // flag was changed.
    EXPECT_EQ(addr(g, 3), ap);
    // Both ways of sending draw on one sequence counter, so this frame is the next number after
    // the queued one.
    EXPECT_EQ(u16_at(g, 22), u16_at(f, 22) + 16);
}

// Data frames reach Ethernet input and the IP queue in Ethernet form.
TEST_F(ieee80211_fixture, data_frames_reach_ip_input) {
    fake_radio* r = make_radio("wi0", false);
    // State and BSSID are written by hand in place of a join; the receive path needs both to
    // accept a data frame from this access point.
    r->ic.ic_state = IEEE80211_S_RUN;
    memcpy(r->ic.ic_bss.ni_bssid, ap.data(), 6);
    bytes payload = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    const bytes ip = nettest::pattern(40);
    payload.insert(payload.end(), ip.begin(), ip.end());
    // Must be raised before the frame is injected, and it holds until the end of the test, by
    // which time the packet has been taken off the queue.
    spl_guard s(IPL_SOFTNET);              // the queue is looked at, not run
    inject(r, wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, own, ap, peer, payload, 1), 0, {24});
    mbuf* m = IF_DEQUEUE(&ipintrq);
    ASSERT_NE(m, nullptr);
    // Neither the 802.11 header, the SNAP header nor the Ethernet header made from them is left in
    // front of the IP bytes.
    EXPECT_EQ(nettest::chain_bytes(m), ip);
    m_freem(m);
}

TEST(ieee80211_rates, fix_rate) {
    // `after` is the node's rate set once the call is done; it shows what was sorted or deleted in
    // place.
    struct rate_case {
        const char* name;
        bytes rates;
        int flags;
        int fixed;                         // index into the supported 0x82 0x84 0x0b 0x16
        int result;
        bytes after;
    };
    constexpr int S = IEEE80211_F_DOSORT, F = IEEE80211_F_DOFRATE, N = IEEE80211_F_DONEGO, D = IEEE80211_F_DODEL;
    // On success the result is the highest rate without its basic bit, wherever it stands in the
    // set. The top bit in the result means failure: 0x8c is the unsupported basic rate, 0x92 is
    // 0x12 as the last rate refused, and 0x80 is an empty set. Without the delete flag an
    // unsupported rate stays in the set.
    const rate_case cases[] = {
        {"sort", {0x16, 0x82, 0x0b, 0x84}, S, -1, 0x16, {0x82, 0x84, 0x0b, 0x16}},
        {"negotiate drops an unsupported rate", {0x82, 0x0c, 0x16}, S | N | D, -1, 0x16, {0x82, 0x16}},
        {"an unsupported basic rate is an error", {0x82, 0x8c}, S | N, -1, 0x8c, {0x82, 0x8c}},
        {"nothing in common", {0x0c, 0x12}, N | D, -1, 0x92, {}},
        {"the fixed rate only", {0x82, 0x84, 0x0b, 0x16}, F | D, 2, 0x0b, {0x0b}},
        {"no fixed rate set", {0x82, 0x84}, F | D, -1, 0x04, {0x82, 0x84}},
        {"highest without sorting", {0x16, 0x82}, N, -1, 0x16, {0x16, 0x82}},
        {"empty set", {}, S, -1, 0x80, {}},
    };
    for (const rate_case& c : cases) {
        // No interface is needed: both records start zeroed, and the zeros after the four
        // supported rates end that set.
        ieee80211com ic{};
        const uint8_t sup[] = {0x82, 0x84, 0x0b, 0x16};
        memcpy(ic.ic_sup_rates, sup, sizeof sup);
        ic.ic_fixed_rate = c.fixed;
        ieee80211_node ni{};
        memcpy(ni.ni_rates, c.rates.data(), c.rates.size());
        ni.ni_nrate = static_cast<uint8_t>(c.rates.size());
        EXPECT_EQ(ieee80211_fix_rate(&ic, &ni, c.flags), c.result) << c.name;
        EXPECT_EQ(bytes(ni.ni_rates, ni.ni_rates + ni.ni_nrate), c.after) << c.name;
    }
}

TEST_F(ieee80211_fixture, debug_messages) {
    fake_radio* r = make_radio();
    if_flags_set(r->ifp(), IFF_DEBUG);
    // The first byte, 0x01, is a management frame with version 1; the message has to name that
    // version.
    inject(r, wframe(0x01, 0, own, ap, ap, {}));
    EXPECT_NE(console_since_start().find("wi0: receive packet with wrong version: 1\n"), std::string::npos);
    set_desired(r, "mirast");
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    EXPECT_NE(console_since_start().find("wi0: sending probe_req to ff:ff:ff:ff:ff:ff\n"), std::string::npos);
    r->ic.ic_scan_timer = 0;
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    inject(r, beacon_from(ap, ap_body("mirast", 6, IEEE80211_CAPINFO_IBSS)));
    // Read once, after the beacon has ended the scan, because all three messages come from that
    // one event.
    const std::string said = console_since_start();
    EXPECT_NE(said.find("wi0: received beacon from 00:11:22:33:44:55\n"), std::string::npos);
    EXPECT_NE(said.find("wi0:\tmacaddr     chan  rssi rate flag  wep  essid\n"), std::string::npos);
    EXPECT_NE(said.find("wi0: associated with 00:11:22:33:44:55 ssid \"mirast\" channel 6\n"), std::string::npos);
    hosted::console_clear();
    ieee80211_print_essid(reinterpret_cast<const uint8_t*>("a\tb"), 3);
    // The tab cannot be printed, so the whole name is shown in hexadecimal: 61, 09, 62.
    EXPECT_EQ(hosted::console_text(), "0x610962");
    hosted::console_clear();
    const bytes f = wframe(IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON, IEEE80211_FC1_WEP, bcast, ap, peer, {0xab});
    // The last two arguments are the rate and the signal strength: 22 x 500 kb/s prints as 11M,
    // and 40 as +40.
    ieee80211_dump_pkt(f.data(), static_cast<int>(f.size()), 22, 40);
    // The bytes are printed in pairs: 80 is the beacon's first byte and 40 the WEP bit in the
    // second. The frame has 25 bytes, so the last one, ab, stands alone.
    EXPECT_EQ(hosted::console_text(),
              "NODS 00:11:22:33:44:55->ff:ff:ff:ff:ff:ff(02:00:00:00:00:09) beacon WEP 11M +40\n"
              " 8040 0000 ffff ffff ffff 0011 2233 4455 0200 0000 0009 0000 ab\n");
    wifitest::reset_console();
}
