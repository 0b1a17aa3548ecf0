// The an driver on the card model: card access (commands, access paths, records, card
// memory), attach through the PCI front end, init, the data path, interrupts, the status
// poll, the watchdog and the media hooks.
#include "tests/host/dev/nic/an_fixture.h"

#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/net/if_fixture.h"

#include "net/if_var.h"

using namespace antest;
using testing::HasSubstr;

namespace {

// Drives the driver against a scripted card model. A test attaches the driver, sets faults,
// records or events on the card, calls a driver entry point, and then checks the model's logs, the
// softc, the interface counters and the console text. The helpers that enter the driver directly
// hold IPL_NET for the call, and tests that skip the helpers take the same guard themselves. Logs
// are cleared just before the step under test, because many checks compare a whole log or the
// whole console text.
class an_test : public an_fixture {
protected:
    // Returns void because ASSERT_* needs a void function. A failed ASSERT leaves this helper and
    // not the calling test. Tests that expect attach to fail call attach_pci() themselves, since
    // sc must then stay null.
    void attached() {
        ASSERT_NE(attach_pci(), nullptr);
        ASSERT_NE(sc, nullptr);
    }
    // The guard lasts until the result has been computed, so the whole command runs at IPL_NET.
    int cmd(uint16_t code, uint16_t val = 0) {
        spl_guard s(IPL_NET);
        return an_cmd(sc, code, val);
    }
    // The caller sets an_len to the size of its buffer and an_type to the record wanted. On
    // success an_len comes back as the length the card reported.
    int read_rid(void* rec) {
        spl_guard s(IPL_NET);
        return an_read_rid(sc, rec);
    }
    // Keeps order and duplicates, so a comparison with a full list also catches a record written
    // twice or out of turn.
    std::vector<uint16_t> written_rids() const {
        std::vector<uint16_t> r;
        for (auto& w : card->written) r.push_back(w.first);
        return r;
    }
    // The frame a transmitted card buffer holds: addresses from the header, then the payload.
    static bytes tx_frame(const bytes& buf) {
        // The length word after the first header word counts what follows the 12 address bytes, so
        // it includes the type field. A 98-byte frame has plen 86, and 12 + 86 gives the frame
        // back.
        const int plen = rec16(buf, AN_HDR_OFF + 2);
        bytes f(buf.begin() + AN_HDR_OFF + 4, buf.begin() + AN_HDR_OFF + 16);
        f.insert(f.end(), buf.begin() + AN_PAYLOAD_OFF, buf.begin() + AN_PAYLOAD_OFF + plen);
        return f;
    }
    // An Ethernet frame of len bytes, counting up from seed.
    static bytes eframe(int len, uint8_t seed = 0) { return frame(len, seed); }
};

// ---- Card access.

TEST_F(an_test, record_lengths_from_the_card_below_2_or_too_long) {
    attached();
    // The status record's buffer holds 134 data bytes behind its header.
    struct rec_case {
        const char* name;
        // The length word as the card reports it, which counts its own 2 bytes but not the type
        // word.
        int card_len;
        int want;
    };
    // AN_LEN_STATUS is 138: two header words and 134 data bytes. The card's length leaves out the
    // type word, so 136 is an exact fit and 137 is the first length to refuse.
    constexpr rec_case cases[] = {
        {"length 0: no record at all", 0, ENOSPC},
        {"length 1: less than its own length word", 1, ENOSPC},
        {"length 2: an empty record", 2, 0},
        {"the data fills the buffer exactly", 136, 0},
        {"one byte beyond the buffer", 137, ENOSPC},
        {"far beyond any buffer", 0xffff, ENOSPC},
    };
    for (const rec_case& c : cases) {
        bytes data(200);
        // Values 1 to 200 are distinct and not zero, so a shifted copy shows up in the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
        card->records[AN_RID_STATUS] = card_record(data, c.card_len);
        an_rec<AN_LEN_STATUS> r;
        // The fill marks bytes the driver has not written. It has to come before an_len and
        // an_type are set, as it covers them too.
        memset(&r, 0x5c, sizeof r);
        r.an_len = AN_LEN_STATUS;
        r.an_type = AN_RID_STATUS;
        EXPECT_EQ(read_rid(&r), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(r.an_len, c.card_len) << c.name;
            // Takes off the length word and rounds down to whole 16-bit words: 136 gives 134 and 2
            // gives 0. Both passing lengths are even, so the rounding changes nothing here.
            const int n = (c.card_len - 2) & ~1;
            EXPECT_EQ(bytes(r.an_val, r.an_val + n), bytes(data.begin(), data.begin() + n)) << c.name;
            // Whatever lies behind the record's data must still hold the fill; for length 2 that
            // is the whole data area.
            EXPECT_EQ(bytes(r.an_val + n, r.an_val + 134), bytes(134 - n, 0x5c)) << c.name << ": read past the record";
        } else {
            // A refused length must be noticed before anything is stored, so both the caller's
            // length and the data area stay as they were.
            EXPECT_EQ(r.an_len, AN_LEN_STATUS) << c.name << ": the buffer changed";
            EXPECT_EQ(bytes(r.an_val, r.an_val + 134), bytes(134, 0x5c)) << c.name << ": the buffer changed";
        }
    }
    // A buffer of no length or a record identifier of 0 is not asked for.
    an_rec<AN_LEN_STATUS> r{};
    // The record was value-initialised, so an_len is still 0 here; the next call has a length but
    // no identifier. Each call thus has one thing wrong.
    r.an_type = AN_RID_STATUS;
    EXPECT_EQ(read_rid(&r), EINVAL);
    r.an_len = AN_LEN_STATUS;
    r.an_type = 0;
    EXPECT_EQ(read_rid(&r), EINVAL);
    // A record the card will not open.
    card->missing.insert(AN_RID_STATUS);
    r.an_type = AN_RID_STATUS;
    EXPECT_EQ(read_rid(&r), EIO);
    // With the debug flag the refusal is explained.
    card->missing.clear();
    card->records[AN_RID_STATUS] = card_record({}, 1);
    if_flags_set(ifp, IFF_DEBUG);
    hosted::console_clear();
    EXPECT_EQ(read_rid(&r), ENOSPC);
    // The message gives the caller's buffer length, 138, beside the card's raw length word. The
    // two are counted differently: a record that fills this buffer would report 136.
    EXPECT_EQ(hosted::console_text(), "an0: RID 0xff50 record length mismatch-- expected 138, got 1\n");
}

TEST_F(an_test, commands_the_card_fails_or_never_completes) {
    attached();
    if_flags_set(ifp, IFF_DEBUG);
    // Never completed: 60 after the bounded wait, the command-done event still acknowledged.
    card->never_done.insert(AN_CMD_FORCE_SYNCLOSS);
    card->events = 0;
    hosted::console_clear();
    // Zeroes the delay total, so that the sum checked below belongs to this one command.
    miitest::delay_reset();
    hosted::ports_reset();
    card->attach();
    EXPECT_EQ(cmd(AN_CMD_FORCE_SYNCLOSS, 7), ETIMEDOUT);
    // The wait is exactly AN_TIMEOUT polls of AN_POLL_US each. The cast makes the product 64 bits
    // wide.
    EXPECT_EQ(miitest::delayed_usec(), uint64_t(AN_TIMEOUT) * AN_POLL_US);
    const auto& w = hosted::port_writes();
    ASSERT_FALSE(w.empty());
    // The acknowledgement must be the last port write, so it comes after the driver has given up
    // waiting.
    EXPECT_EQ(w.back().port, pci_base + AN_EVENT_ACK);
    EXPECT_EQ(w.back().value, AN_EV_CMD);
    EXPECT_EQ(hosted::console_text(), "an0: command 0x3 param 0x7 timeout\n");
    // An error status: 5.
    card->fail_status[AN_CMD_SET_MODE] = 0x0300;
    hosted::console_clear();
    EXPECT_EQ(cmd(AN_CMD_SET_MODE, 0xffff), EIO);
    EXPECT_EQ(hosted::console_text(), "an0: command 0x9 param 0xffff stat 0x300\n");
    // A busy bit that stays: cleared with 0x4000 before and after the command.
    card->busy = card->busy_sticks = true;
    card->stuck_acks = 0;
    hosted::console_clear();
    // A busy bit that stays set is reported but does not fail the command.
    EXPECT_EQ(cmd(AN_CMD_NOOP), 0);
    EXPECT_EQ(card->stuck_acks, 2);
    EXPECT_EQ(hosted::console_text(), "an0: command 0x8000 busy\n");
    // A write the card did not take is made again.
    card->busy = card->busy_sticks = false;
    card->ignore_writes = 1;
    card->command_writes = 0;
    card->commands.clear();
    EXPECT_EQ(cmd(AN_CMD_NOOP), 0);
    // Two writes reach the command register and the card takes the second, so the write count is 2
    // while the list of executed commands holds one entry.
    EXPECT_EQ(card->command_writes, 2);
    EXPECT_EQ(card->codes(), std::vector<uint16_t>{AN_CMD_NOOP});
}

TEST_F(an_test, access_paths) {
    attached();
    spl_guard s(IPL_NET);
    uint16_t fid = 0;
    ASSERT_EQ(an_alloc_nicmem(sc, 9, &fid), 0);
    // 9 / 2 is 4 words, so 8 bytes are cleared and the ninth keeps the 0xaa it had before.
    EXPECT_EQ(card->buffers[fid], (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xaa})) << "len/2 words cleared";
    // Odd lengths move the final byte with one 8-bit access.
    const bytes out{1, 2, 3, 4, 5};
    // Five bytes go out as two words and one byte, at buffer offsets 2 to 6.
    ASSERT_EQ(an_write_bap(sc, fid, 2, out.data(), 5), 0);
    EXPECT_EQ(card->byte_writes, 1);
    EXPECT_EQ(bytes(card->buffers[fid].begin() + 2, card->buffers[fid].begin() + 7), out);
    uint8_t in[7] = {};
    // The buffer now starts 0, 0, 1, 2, 3, 4, 5, 0. Seven bytes from offset 1 are three words and
    // one byte, and they take in a cleared byte on either side of the data.
    ASSERT_EQ(an_read_bap(sc, fid, 1, in, 7), 0);
    EXPECT_EQ(card->byte_reads, 1);
    EXPECT_EQ(bytes(in, in + 7), (bytes{0, 1, 2, 3, 4, 5, 0}));
    // A path that stays busy or in error: 60 from the seek, 5 from the transfer.
    if_flags_set(ifp, IFF_DEBUG);
    // The first pass has the path busy and the second has it in error. Both must end in the same
    // results and the same message.
    for (bool busy : {true, false}) {
        card->seek_busy = busy;
        card->seek_error = !busy;
        hosted::console_clear();
        EXPECT_EQ(an_seek_bap(sc, fid, 4, AN_DATA0), ETIMEDOUT);
        char want[64];
        snprintf(want, sizeof want, "an0: seek(0x%x, 0x4, 0x36) timeout\n", fid);
        EXPECT_EQ(hosted::console_text(), want);
        // The transfer functions do not pass on the seek's ETIMEDOUT but return EIO.
        EXPECT_EQ(an_read_bap(sc, fid, 0, in, 2), EIO);
        EXPECT_EQ(an_write_bap(sc, fid, 0, in, 2), EIO);
    }
    // Both faults are taken away first, so that the channel number is the one thing left for the
    // panic to be about.
    card->seek_busy = card->seek_error = false;
    EXPECT_THAT(hosted::expect_panic([&] { (void)an_seek_bap(sc, fid, 0, 0x3a); }), HasSubstr("an0: invalid chan: 3a"));
    // Card memory that cannot be had.
    if_flags_clear(ifp, IFF_DEBUG);
    // The debug flag is off by now. With it on, the failed command would print its own status line
    // and the exact console text would not match.
    card->fail_status[AN_CMD_ALLOC_MEM] = 0x0100;
    hosted::console_clear();
    EXPECT_EQ(an_alloc_nicmem(sc, 1588, &fid), ENOMEM);
    EXPECT_EQ(hosted::console_text(), "an0: failed to allocate 1588 bytes on NIC\n");
    card->fail_status.clear();
    // The command status is good again, but the allocation still does not finish. The caller can
    // tell this from a refusal: ETIMEDOUT against ENOMEM.
    card->alloc_silent = true;
    EXPECT_EQ(an_alloc_nicmem(sc, 1588, &fid), ETIMEDOUT);
}

// ---- Attach.

TEST_F(an_test, pci_attach_learns_the_card) {
    attached();
    const std::string text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("an0: interrupting at irq 11\nan0: 802.11 address: 52:54:00:12:34:56\n"));
    EXPECT_EQ(if_flags_of(ifp), 0x8a22);
    EXPECT_EQ(bytes(LLADDR(ifp->if_sadl), LLADDR(ifp->if_sadl) + 6), bytes(board_address, board_address + 6));
    // regs is indexed by 32-bit words, hence the byte offset divided by 4.
    EXPECT_TRUE(pci.at(0, 3, 0).regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
    // Keys: the temporary record named slot 0, the permanent list slot 1, then the selector.
    EXPECT_EQ(sc->sc_perskeylen[0], 5);
    EXPECT_EQ(sc->sc_perskeylen[1], 13);
    // The card's own keys show up as lengths in sc_perskeylen; the driver's key table stays at -1
    // for both slots.
    EXPECT_EQ(sc->sc_wepkeys[0].an_keylen, -1);
    EXPECT_EQ(sc->sc_wepkeys[1].an_keylen, -1);
    EXPECT_EQ(sc->sc_tx_perskey, 1);
    EXPECT_EQ(sc->sc_tx_key, -1);
    // Rates 2, 4, 11, 22: automatic and four rates, each with and without the IBSS option.
    std::set<uint32_t> words;
    int n = 0;
    // Entries are counted as well as collected in a set. Ten entries and ten distinct words
    // together show that no media word was added twice: (1 + 4) rates, each with and without
    // 0x100.
    for (ifmedia_entry* e = sc->sc_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e), ++n) words.insert(e->ifm_media);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(words, (std::set<uint32_t>{0x80, 0x180, 0x88, 0x188, 0x85, 0x185, 0x86, 0x186, 0x87, 0x187}));
    ASSERT_NE(sc->sc_media.ifm_cur, nullptr);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, 0x80u);
    // The defaults, seen in what the first init writes.
    if_flags_set(ifp, IFF_UP);
    clear_logs();
    ASSERT_EQ(init(), 0);
    const auto cfg = card->written_of(AN_RID_GENCONFIG);
    ASSERT_EQ(cfg.size(), 1u);
    // AN_LEN_GENCONFIG counts both header words, while the length given to the card leaves out the
    // type word, hence the 2 less.
    EXPECT_EQ(rec16(cfg[0], 0), AN_LEN_GENCONFIG - 2);
    EXPECT_EQ(bytes(cfg[0].begin() + AN_CFG_NODENAME, cfg[0].begin() + AN_CFG_NODENAME + 16),
              (bytes{'M', 'i', 'r', 'a', 's', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rec16(cfg[0], AN_CFG_OPMODE), AN_OPMODE_INFRA);
    EXPECT_EQ(bytes(cfg[0].begin() + AN_CFG_MACADDR, cfg[0].begin() + AN_CFG_MACADDR + 6), bytes(board_address, board_address + 6));
    const auto ssid = card->written_of(AN_RID_SSIDLIST);
    ASSERT_EQ(ssid.size(), 1u);
    EXPECT_EQ(rec16(ssid[0], AN_SSID1_LEN), 0) << "any network";
}

TEST_F(an_test, pci_match_table) {
    for (uint16_t product : {0x0001, 0x4500, 0x4800, 0x0350, 0x0002, 0x1234}) {
        pci_attach_args a{};
        // The vendor is in the low half and the product in the high half: product 0x4500 gives
        // 0x450014b9.
        a.pa_id = 0x14b9u | uint32_t(product) << 16;
        // The last two products in the list are the ones that must be refused. The parent and
        // config arguments are null, so the match has to rest on the attach arguments alone.
        EXPECT_EQ(an_pci_match(nullptr, nullptr, &a), product == 0x0002 || product == 0x1234 ? 0 : 1) << product;
    }
    pci_attach_args other{};
    // A product number from the table under another vendor: both halves of the identifier must
    // match.
    other.pa_id = 0x10b7u | 0x4500u << 16;
    EXPECT_EQ(an_pci_match(nullptr, nullptr, &other), 0);
}

TEST_F(an_test, failed_attach_is_undone) {
    struct fail_case {
        const char* name;
        // Run after factory_records() has filled the card, so it can spoil a setup that would
        // otherwise attach.
        std::function<void(an_card&)> script;
        const char* message;
    };
    const fail_case cases[] = {
        {"configuration not loaded", [](an_card& c) { c.fail_status[AN_CMD_READCFG] = 0x0100; }, "an0: failed to load config data\n"},
        {"SSID list not opened", [](an_card& c) { c.missing.insert(AN_RID_SSIDLIST); }, "an0: read record failed\n"},
        {"capabilities too long", [](an_card& c) { c.records[AN_RID_CAPABILITIES] = card_record(bytes(300)); },
         "an0: read record failed\n"},
        {"configuration of length 1", [](an_card& c) { c.records[AN_RID_GENCONFIG] = card_record({}, 1); },
         "an0: read record failed\n"},
    };
    for (const fail_case& c : cases) {
        next_case();
        // A new card for each case keeps one script's faults out of the next.
        card = std::make_unique<an_card>(pci_base);
        factory_records(*card);
        c.script(*card);
        card->attach();
        // Called directly and not through attached(), which would report the null sc as a failure.
        attach_pci();
        EXPECT_EQ(sc, nullptr) << c.name;
        // The two lines are compared as one string, so nothing may be printed between the cause
        // and the final message.
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string(c.message) + "an0: failed to attach controller\n")) << c.name;
        expect_attach_undone("an0");
    }
}

TEST_F(an_test, key_list_that_never_ends) {
    card = std::make_unique<an_card>(pci_base);
    factory_records(*card);
    // The card answers each read of the list with the same key for slot 2, length 5, so the driver
    // has to stop on its own count.
    card->record_cycle[AN_RID_WEP_PERM] = {key_record(2, 1, 5)};   // never the selector
    card->attach();
    attached();
    int reads = 0;
    // An access command carries the record identifier as its parameter, so this pair counts the
    // reads of the permanent key list.
    for (auto& c : card->commands) reads += c == std::pair<uint16_t, uint16_t>{AN_CMD_ACCESS, AN_RID_WEP_PERM};
    EXPECT_LE(reads, AN_KEY_READS);
    // Shows that the list was really read; the upper limit above would also hold for no reads at
    // all.
    EXPECT_EQ(sc->sc_perskeylen[2], 5);
}

// ---- Init and stop.

TEST_F(an_test, init_loads_the_card) {
    attached();
    if_flags_set(ifp, IFF_UP);
    clear_logs();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(written_rids(), (std::vector<uint16_t>{AN_RID_SSIDLIST, AN_RID_APLIST, AN_RID_GENCONFIG}))
        << "no key records without WEP";
    EXPECT_TRUE(card->mac_enabled);
    EXPECT_EQ(card->rxmode, 0);
    EXPECT_EQ(card->int_en, AN_INTRS);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // Four zeroed transmit buffers.
    ASSERT_EQ(card->buffers.size(), 4u);
    // The card chooses the buffer identifiers, so they are looked up through the driver's ring.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(card->buffers[sc->sc_txd.an_tx_fids[i]], bytes(AN_TX_BUFLEN, 0));
    // The receive mode from the interface flags; promiscuous through the receive-mode command.
    struct mode_case {
        // Flags to clear and to set before init. They are put back after the row, so each row
        // starts from the same flags.
        uint16_t clear, set;
        // The mode reaches the card in two ways: rxmode is a field of the configuration record and
        // cmdmode is what the receive-mode command sets. Promiscuous mode leaves the first at 0
        // and uses the second.
        uint16_t rxmode, cmdmode;
    };
    constexpr mode_case modes[] = {
        {0, 0, 0, 0},
        {IFF_MULTICAST, 0, 1, 0},
        {IFF_MULTICAST | IFF_BROADCAST, 0, 2, 0},
        {0, IFF_PROMISC, 0, 0xffff},
    };
    for (const mode_case& m : modes) {
        if_flags_clear(ifp, m.clear);
        if_flags_set(ifp, m.set);
        clear_logs();
        ASSERT_EQ(init(), 0);
        // The previous ring went back to the card first.
        EXPECT_EQ(card->freed_fids.size(), 4u);
        EXPECT_EQ(card->buffers.size(), 4u);
        EXPECT_EQ(rec16(card->written_of(AN_RID_GENCONFIG).at(0), AN_CFG_RXMODE), m.rxmode);
        EXPECT_EQ(card->rxmode, m.cmdmode);
        if_flags_set(ifp, m.clear);
        if_flags_clear(ifp, m.set);
    }
}

TEST_F(an_test, init_failures_stop_the_card) {
    struct fail_case {
        const char* name;
        uint16_t cmd;
        int want;
        const char* message;
    };
    constexpr fail_case cases[] = {
        {"no card memory, twice", AN_CMD_ALLOC_MEM, ENOMEM, "an0: tx buffer allocation failed\n"},
        {"records not committed", AN_CMD_ACCESS_WRITE, ENXIO, "an0: failed to set ssid list\n"},
        {"MAC not enabled", AN_CMD_ENABLE, ENXIO, "an0: failed to enable MAC\n"},
    };
    for (const fail_case& c : cases) {
        next_case();
        attached();
        if_flags_set(ifp, IFF_UP);
        // Set after attach, which has to succeed with these same commands working.
        card->fail_status[c.cmd] = 0x0100;
        hosted::console_clear();
        EXPECT_EQ(init(), c.want) << c.name;
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message)) << c.name;
        // Whatever step fails, init must leave the interface not running, the device disabled and
        // the card's interrupts off.
        EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING) << c.name;
        EXPECT_EQ(sc->sc_enabled, 0) << c.name;
        EXPECT_EQ(card->int_en, 0) << c.name;
    }
}

// ---- Transmit.

TEST_F(an_test, transmit_waits_for_association) {
    attached();
    up();
    // An arbitrary mark: it would show the start routine either clearing the timer or arming it
    // for a frame it did not send.
    ifp->if_timer = 3;
    send(packet({60}));
    EXPECT_TRUE(card->sent.empty());
    // The frame stays queued and is not dropped while there is no association.
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(ifp->if_timer, 3) << "the timer is left as it was";
    // Associated: the queued frame goes out from the interrupt.
    associate();
    ASSERT_EQ(card->sent.size(), 1u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_timer, 5);
}

TEST_F(an_test, transmit_buffer_layout) {
    attached();
    up();
    associate();
    // A chain of odd lengths: each mbuf continues where the last one left the path.
    mbuf* m = packet({14, 33, 51}, 0x10);
    // Taken before the send, which hands the chain over to the driver.
    const bytes f = nettest::chain_bytes(m);
    send(m);
    ASSERT_EQ(card->sent.size(), 1u);
    const bytes& b = card->sent[0];
    EXPECT_EQ(rec16(b, AN_TX_CTL_OFF), AN_TXCTL_8023);
    EXPECT_EQ(rec16(b, AN_HDR_OFF), 0);
    // 98 - 12 = 86: the addresses travel in the header and are not counted.
    EXPECT_EQ(rec16(b, AN_HDR_OFF + 2), f.size() - 12);
    EXPECT_EQ(tx_frame(b), f);
    EXPECT_EQ(card->sent_fids[0], sc->sc_txd.an_tx_fids[0]);
    EXPECT_EQ(sc->sc_txd.an_tx_ring[0], sc->sc_txd.an_tx_fids[0]);
    // A frame too short for an Ethernet header is dropped.
    send(packet({10}));
    // The count is still 1 from the frame before, so the short frame never reached the card.
    EXPECT_EQ(card->sent.size(), 1u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
}

TEST_F(an_test, ring_full_and_completions) {
    attached();
    up();
    associate();
    if_flags_set(ifp, IFF_DEBUG);
    {
        spl_guard s(IPL_NET);
        // Six frames are queued before a single start call: four fill the ring and two have to
        // wait.
        for (int i = 0; i < 6; ++i) IF_ENQUEUE(&ifp->if_snd, packet({60}, static_cast<uint8_t>(i)));
        an_start(ifp);
    }
    EXPECT_EQ(card->sent.size(), 4u);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 2);
    // The first buffer completes: freed, counted, and the next frame goes into its slot.
    card->complete(sc->sc_txd.an_tx_fids[0]);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    // Four frames from the first start and one sent from the interrupt, which leaves one frame in
    // the queue.
    EXPECT_EQ(card->sent.size(), 5u);
    EXPECT_EQ(sc->sc_txd.an_tx_cons, 1);
    // A completion naming no buffer of the ring: nothing freed, the consumer moves on.
    hosted::console_clear();
    card->complete(0x7777, true);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    // The consumer moves past slot 1 although that buffer is still in flight, so the sixth frame
    // finds no free slot and stays queued.
    EXPECT_EQ(sc->sc_txd.an_tx_cons, 2);
    EXPECT_EQ(card->sent.size(), 5u) << "no slot was freed";
    char want[96];
    // The expected identifier is the one in slot 1, where the consumer stood before this
    // completion.
    snprintf(want, sizeof want, "an0: id mismatch: id 7777, expected %x(1), actual 7777(4)\n", sc->sc_txd.an_tx_fids[1]);
    EXPECT_EQ(hosted::console_text(), want);
}

// ---- Receive and events.

TEST_F(an_test, receive_lengths_and_status) {
    struct rx_case {
        const char* name;
        int frame_len;
        uint16_t status;
        int payload;                       // -1: from the frame
        bool delivered;
    };
    // The payload is the frame less its 12 address bytes: 2046 gives 2034 and 2047 gives 2035. The
    // row with payload 1 is too short for the 2-byte type field.
    constexpr rx_case cases[] = {
        {"a small frame", 60, 0, -1, true},
        {"payload 2034 fills the cluster", 2046, 0, -1, true},
        {"payload 2035 does not fit", 2047, 0, -1, false},
        {"a bad status", 60, 0x0002, -1, false},
        {"no type field", 14, 0, 1, false},
        {"length beyond any frame", 60, 0, 0xffff, false},
    };
    for (const rx_case& c : cases) {
        // Starts each row afresh, so the counters can be compared with 0 and 1.
        next_case();
        attached();
        up();
        const bytes f = eframe(c.frame_len, 3);
        card->receive(f, c.status, c.payload);
        EXPECT_EQ(intr(), 1) << c.name;
        EXPECT_EQ(ether().input.size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.delivered ? 0u : 1u) << c.name;
        EXPECT_EQ(ifp->if_data.ifi_ipackets, c.delivered ? 1u : 0u) << c.name;
        // The size check above does not end the test, so the list is tested again before its first
        // element is used.
        if (c.delivered && !ether().input.empty()) expect_frame_up(ether().input[0], f);
        // A dropped frame must be acknowledged as well, or its event would stay pending.
        EXPECT_EQ(card->events & AN_EV_RX, 0) << c.name << ": not acknowledged";
    }
}

TEST_F(an_test, link_status_sets_association) {
    attached();
    up();
    // One value means associated. The others differ from it by a low bit, by a high bit or
    // altogether, so testing for the 0x0400 bit alone would not pass.
    for (uint16_t v : {0x0400, 0x0401, 0x8400, 0x0000, 0x0c00}) {
        // Starts from the opposite of the expected result, so that an event that changes nothing
        // is caught.
        sc->sc_associated = v == 0x0400 ? 0 : 1;
        card->link(v);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->sc_associated, v == 0x0400 ? 1 : 0) << std::hex << v;
    }
}

TEST_F(an_test, interrupts_when_down_or_stuck) {
    attached();
    // Down: everything acknowledged, interrupts off, not ours.
    card->events = AN_EV_RX | AN_EV_LINKSTAT;
    card->int_en = AN_INTRS;
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(card->events, 0);
    EXPECT_EQ(card->int_en, 0);
    // A card reading all ones is served a bounded number of passes.
    up();
    // The events never clear, however often they are acknowledged, so the pass limit is what ends
    // the handler.
    card->stuck_events = 0xffff;
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(ifp->if_data.ifi_ierrors + ifp->if_data.ifi_ipackets, uint64_t(AN_INTR_PASSES));
    // Running into the limit must not leave the interrupts masked.
    EXPECT_EQ(card->int_en, AN_INTRS);
    card->stuck_events = 0;
    // Not enabled: not ours, nothing touched.
    stop(1);
    // Unlike the first case, the pending event must still be there afterwards: a disabled device
    // is not even acknowledged.
    card->events = AN_EV_RX;
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(card->events, AN_EV_RX);
}

TEST_F(an_test, status_poll_and_watchdog) {
    attached();
    up();
    // The status record's joined bit is the association.
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_OPMODE, 0x0013).record();
    an_stats_update(sc);
    EXPECT_EQ(sc->sc_associated, 1);
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_OPMODE, 0x0003).record();
    an_stats_update(sc);
    EXPECT_EQ(sc->sc_associated, 0);
    // A record the card cannot give leaves the flag as it was.
    sc->sc_associated = 1;
    // Length 0 is refused by the record read, so the poll has no new status to go by.
    card->records[AN_RID_STATUS] = card_record({}, 0);
    an_stats_update(sc);
    EXPECT_EQ(sc->sc_associated, 1);
    // Watchdog: reset and init again.
    clear_logs();
    an_watchdog(ifp);
    EXPECT_EQ(hosted::console_text(), "an0: device timeout\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    const auto c = card->codes();
    // The first five commands belong to the reset; those after them come from the init that
    // follows and are not compared.
    EXPECT_EQ(std::vector<uint16_t>(c.begin(), c.begin() + 5),
              (std::vector<uint16_t>{AN_CMD_ENABLE, AN_CMD_FW_RESTART, AN_CMD_NOOP, AN_CMD_FORCE_SYNCLOSS, AN_CMD_DISABLE}));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // A reset whose sync-loss command never completes says so.
    card->never_done.insert(AN_CMD_FORCE_SYNCLOSS);
    hosted::console_clear();
    {
        // The reset is called directly, so the console holds its message without the watchdog's
        // line.
        spl_guard s(IPL_NET);
        an_reset(sc);
    }
    EXPECT_EQ(hosted::console_text(), "an0: reset failed\n");
}

// ---- Media.

TEST_F(an_test, media_selection_keeps_the_rate_unapplied) {
    attached();
    up();
    struct media_case {
        uint32_t word;
        // Rates are in units of 500 kbit/s, so 22 is 11 Mbit/s; 0 stands for automatic.
        int rate;
        uint16_t opmode;
    };
    // Bit 0x100 asks for IBSS and gives mode 0; without it the mode is 1. The low bits choose the
    // rate.
    constexpr media_case cases[] = {
        {0x87, 22, 1}, {0x186, 11, 0}, {0x85, 4, 1}, {0x188, 2, 0}, {0x80, 0, 1},
    };
    bytes auto_cfg;
    for (const media_case& c : cases) {
        ifreq r{};
        // The media word shares the request's union with the metric, so it is stored through that
        // member.
        r.ifru_metric = static_cast<int32_t>(c.word);
        clear_logs();
        EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0) << std::hex << c.word;
        EXPECT_EQ(sc->sc_tx_rate, c.rate) << std::hex << c.word;
        const auto cfg = card->written_of(AN_RID_GENCONFIG);
        ASSERT_EQ(cfg.size(), 1u) << "the card is initialised again";
        EXPECT_EQ(rec16(cfg[0], AN_CFG_OPMODE), c.opmode);
        // The rate is kept, not applied: nothing the card is given carries it.
        EXPECT_EQ(written_rids(), (std::vector<uint16_t>{AN_RID_SSIDLIST, AN_RID_APLIST, AN_RID_GENCONFIG}));
        if (c.opmode == 1) {
            // The first infrastructure row, at rate 22, becomes the reference. The records for
            // rates 4 and 0 must equal it byte for byte, which shows that the rate is not in them.
            if (auto_cfg.empty()) auto_cfg = cfg[0];
            EXPECT_EQ(cfg[0], auto_cfg) << std::hex << c.word;
        }
    }
    // Status: valid only until associated, then active with the card's current rate.
    ifmediareq req{};
    an_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, 1);
    EXPECT_EQ(req.ifm_active, 0x80);
    associate();
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_OPMODE, 0x10).u16(AN_STATUS_CUR_RATE, 22).record();
    // The poll stores the new record; the media status below is then answered from it: the joined
    // bit gives active and rate 22 gives 0x87.
    an_stats_update(sc);
    an_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, 3);
    EXPECT_EQ(req.ifm_active, 0x87);
    // Changes the driver's copy of the configuration without writing it to the card. The status
    // takes the IBSS option from that copy: 0x87 with 0x100 is 0x187.
    an_rec_set16(&sc->sc_config, AN_CFG_OPMODE, AN_OPMODE_IBSS);
    an_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_active, 0x187);
}

}  // namespace
