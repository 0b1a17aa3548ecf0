// The scripted radio driver and the frames of ieee80211_fixture.h.
#include "tests/host/net/ieee80211_fixture.h"

namespace wifitest {
namespace {
std::vector<std::unique_ptr<fake_radio>> radios;
size_t console_start;

fake_radio* radio_of(ifnet* ifp) { return static_cast<fake_radio*>(ifp->if_softc); }

void radio_start(ifnet* ifp) {
    fake_radio* r = radio_of(ifp);
    for (mbuf* m; (m = IF_DEQUEUE(&r->ic.ic_mgtq)) != nullptr;) {
        r->mgmt.push_back(nettest::chain_bytes(m));
        EXPECT_EQ(static_cast<int>(r->mgmt.back().size()), m->m_pkthdr.len);
        m_freem(m);
    }
    if (r->ic.ic_state != IEEE80211_S_RUN) return;
    for (mbuf* m; (m = IF_DEQUEUE(&ifp->if_snd)) != nullptr;) {
        if ((m = ieee80211_encap(ifp, m)) == nullptr) continue;
        if ((r->ic.ic_flags & IEEE80211_F_WEPON) && (m = ieee80211_wep_crypt(ifp, m, true)) == nullptr) continue;
        r->data.push_back(nettest::chain_bytes(m));
        m_freem(m);
    }
}
int radio_init(ifnet* ifp) {
    if_flags_set(ifp, IFF_RUNNING);
    return 0;
}
void radio_stop(ifnet* ifp, int) { if_flags_clear(ifp, IFF_RUNNING); }
// As a driver does: a change that needs the radio reprogrammed reinitialises it.
int radio_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    spl_guard s(IPL_NET);
    const int error = ieee80211_ioctl(ifp, cmd, data);
    if (error != ENETRESET) return error;
    ++radio_of(ifp)->inits;
    return radio_init(ifp);
}
int radio_newstate(void* sc, int nstate) {
    auto* r = static_cast<fake_radio*>(sc);
    r->newstates.push_back(nstate);
    return r->newstate_result;
}
int radio_chancheck(void* sc, const uint8_t*) {
    auto* r = static_cast<fake_radio*>(sc);
    ++r->chanchecks;
    return r->chancheck_result;
}
void record_input(ifnet* ifp, mbuf* m) {
    radio_of(ifp)->delivered.push_back(nettest::chain_bytes(m));
    m_freem(m);
}
}  // namespace

fake_radio* make_radio(const char* name, bool record) {
    radios.push_back(std::make_unique<fake_radio>());
    fake_radio* r = radios.back().get();
    ieee80211com* ic = &r->ic;
    ifnet* ifp = r->ifp();
    ifp->if_softc = r;
    strlcpy(ifp->if_xname, name, sizeof ifp->if_xname);
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_MULTICAST | IFF_SIMPLEX);
    ifp->if_start = radio_start;
    ifp->if_init = radio_init;
    ifp->if_stop = radio_stop;
    ifp->if_ioctl = radio_ioctl;
    ifp->if_watchdog = ieee80211_watchdog;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    memcpy(ic->ic_myaddr, own.data(), 6);
    const uint8_t rates[] = {0x82, 0x84, 0x0b, 0x16};
    memcpy(ic->ic_sup_rates, rates, sizeof rates);
    for (int c = 1; c <= 11; ++c) ieee80211_chan_set(ic->ic_chan_avail, c);
    ic->ic_flags = IEEE80211_F_HASWEP | IEEE80211_F_HASIBSS | IEEE80211_F_HASPMGT;
    ic->ic_newstate = radio_newstate;
    ic->ic_chancheck = radio_chancheck;
    if_attach(ifp);
    ieee80211_ifattach(ifp);
    if (record) ifp->if_input = record_input;
    if_flags_set(ifp, IFF_UP);
    (void)radio_init(ifp);
    return r;
}

void drop_radios() {
    for (auto& r : radios) {
        if_qflush(&r->ifp()->if_snd);
        ieee80211_ifdetach(r->ifp());
        EXPECT_TRUE(r->ic.ic_node.empty());
        EXPECT_EQ(r->ic.ic_wep_ctx, nullptr);
    }
    radios.clear();
}

bytes le16(unsigned v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

bytes wframe(uint8_t fc0, uint8_t fc1, const mac& a1, const mac& a2, const mac& a3, const bytes& body,
             uint16_t seq) {
    bytes f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), a3.begin(), a3.end());
    const bytes s = le16(static_cast<unsigned>(seq) << 4);
    f.insert(f.end(), s.begin(), s.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

bytes elem(uint8_t id, const bytes& value) {
    bytes e = {id, static_cast<uint8_t>(value.size())};
    e.insert(e.end(), value.begin(), value.end());
    return e;
}
bytes ssid_elem(const std::string& name) { return elem(IEEE80211_ELEMID_SSID, bytes(name.begin(), name.end())); }

bytes beacon_body(uint16_t capinfo, const std::vector<bytes>& elements) {
    bytes b(8, 0);
    const bytes iv = le16(100), cap = le16(capinfo);
    b.insert(b.end(), iv.begin(), iv.end());
    b.insert(b.end(), cap.begin(), cap.end());
    for (const bytes& e : elements) b.insert(b.end(), e.begin(), e.end());
    return b;
}

bytes ap_body(const std::string& name, int chan, uint16_t capinfo) {
    return beacon_body(capinfo, {ssid_elem(name), elem(IEEE80211_ELEMID_RATES, {0x82, 0x84, 0x0b, 0x16}),
                                 elem(IEEE80211_ELEMID_DSPARMS, {static_cast<uint8_t>(chan)})});
}

// The frame in mbufs of the lengths in `cuts`, the rest in clusters.
mbuf* frame_chain(const bytes& f, const std::vector<int>& cuts) {
    std::vector<size_t> pieces;
    size_t off = 0;
    for (int c : cuts) {
        const size_t n = std::min(static_cast<size_t>(c), f.size() - off);
        pieces.push_back(n);
        off += n;
    }
    do {
        const size_t n = std::min(static_cast<size_t>(MCLBYTES), f.size() - off);
        pieces.push_back(n);
        off += n;
    } while (off < f.size());
    mbuf* head = m_gethdr(M_WAIT, MT_DATA);
    head->m_pkthdr.len = static_cast<int>(f.size());
    mbuf* m = head;
    off = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            m->m_next = m_get(M_WAIT, MT_DATA);
            m = m->m_next;
        }
        if (pieces[i] > static_cast<size_t>(M_TRAILINGSPACE(m))) MCLGET(m, M_WAIT);
        memcpy(mtod(m), f.data() + off, pieces[i]);
        m->m_len = static_cast<int>(pieces[i]);
        off += pieces[i];
    }
    return head;
}

void inject(fake_radio* r, const bytes& frame, int rssi, const std::vector<int>& cuts) {
    mbuf* m = frame_chain(frame, cuts);
    m->m_pkthdr.rcvif = r->ifp();
    spl_guard s(IPL_NET);
    ieee80211_input(r->ifp(), m, rssi, 0);
}

void send_ethernet(fake_radio* r, const mac& dst, const mac& src, const bytes& type_and_payload) {
    bytes eth(dst.begin(), dst.end());
    eth.insert(eth.end(), src.begin(), src.end());
    eth.insert(eth.end(), type_and_payload.begin(), type_and_payload.end());
    mbuf* m = frame_chain(eth);
    spl_guard s(IPL_NET);
    IF_ENQUEUE(&r->ifp()->if_snd, m);
    r->ifp()->if_start(r->ifp());
}

void radio_tick(fake_radio* r) {
    spl_guard s(IPL_NET);
    if (r->ifp()->if_timer > 0 && --r->ifp()->if_timer == 0) ieee80211_watchdog(r->ifp());
}

int new_state(fake_radio* r, int state, int mgt) {
    spl_guard s(IPL_NET);
    return ieee80211_new_state(r->ifp(), state, mgt);
}

std::string console_since_start() { return hosted::console_text().substr(console_start); }
void reset_console() { console_start = hosted::console_text().size(); }
}  // namespace wifitest

void ieee80211_fixture::SetUp() {
    if_fixture::SetUp();
    wifitest::reset_console();
}

void ieee80211_fixture::TearDown() {
    wifitest::drop_radios();
    if_fixture::TearDown();
}

void joined_fixture::SetUp() {
    using namespace wifitest;
    ieee80211_fixture::SetUp();
    r = make_radio();
    memcpy(r->ic.ic_des_essid, "mirast", 6);
    r->ic.ic_des_esslen = 6;
    ASSERT_EQ(new_state(r, IEEE80211_S_SCAN), 0);
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, bcast, ap, ap, ap_body("mirast", 6)), 40);
    radio_tick(r);
    radio_tick(r);
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_AUTH);
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, own, ap, ap, {0, 0, 2, 0, 0, 0}));
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_ASSOC);
    bytes resp = {0x01, 0x00, 0x00, 0x00, 0x05, 0xc0};
    const bytes rates = elem(IEEE80211_ELEMID_RATES, {0x82, 0x84, 0x0b, 0x16});
    resp.insert(resp.end(), rates.begin(), rates.end());
    inject(r, mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_RESP, own, ap, ap, resp));
    ASSERT_EQ(r->ic.ic_state, IEEE80211_S_RUN);
    r->mgmt.clear();
    r->newstates.clear();
}
