// The CD driver's requests over the memory adapter: table-of-contents reads in both address
// forms and against hostile headers, sub-channel and last-session reads, play tracks, the
// audio-port and volume operations, tray and door requests, DVD structures, and the
// requests a drive without a known medium still takes.
#include "tests/host/dev/scsipi/cd_fixture.h"

#include "sys/scsiio.h"

using namespace scsipi_test;

namespace {

// Sends requests to an opened cd0 and checks the return value, the command bytes the memory drive
// received and the data handed back. Drive replies are scripted per opcode in `unit().answers`,
// and the commands sent are read from `unit().cmds`. Table and sub-channel data land in a
// simulated user page at UBASE, painted beforehand so the copied length can be measured. Because
// answers, log and page persist within a test, loops replace or clear them wherever a stale value
// could satisfy a check.
constexpr uint32_t UBASE = 0x20000000, USIZE = 4096;

struct toc_track {
    uint8_t control, track;
    uint32_t addr;                         // block, or 0x00mmssff
};

// A READ TOC answer: header (its length field `len`, or the true one when -1) and entries,
// addresses big-endian.
std::vector<uint8_t> toc_reply(uint8_t first, uint8_t last, const std::vector<toc_track>& t, int len = -1) {
    std::vector<uint8_t> d(4);
    // The length field does not count its own two bytes: two track bytes plus 8 per entry, so four
    // entries give 34. An explicit `len` changes only this field, which lets a header lie about
    // the data behind it.
    scsipi_put_be16(d.data(), len >= 0 ? static_cast<uint32_t>(len) : static_cast<uint32_t>(2 + 8 * t.size()));
    d[2] = first;
    d[3] = last;
    for (const toc_track& e : t) {
        // Control is byte 1, the track number byte 2 and the address bytes 4 to 7 of an entry.
        uint8_t b[8] = {0, e.control, e.track, 0};
        scsipi_put_be32(b + 4, e.addr);
        d.insert(d.end(), b, b + 8);
    }
    return d;
}

uint32_t host32(const uint8_t* p) {
    // Copied rather than cast, so `p` needs no alignment. The result is in host order, which is
    // what the driver must have converted to.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Opens the raw partition before each test and then empties the command log, so the commands of
// the open never show up in a test's checks. The user page is reset and painted after the base
// set-up has built the drive.
struct cd_ioctl_fixture : cd_fixture {
    void SetUp() override {
        cd_fixture::SetUp();
        hosted::user_memory_reset(UBASE, USIZE);
        std::fill(user().begin(), user().end(), 0xcc);
        ASSERT_EQ(open_raw(), 0);
        unit().cmds.clear();
    }
    static std::vector<uint8_t>& user() { return hosted::user_memory().bytes; }
    // Counts from the end of the page back to the last byte that is no longer 0xcc, and gives 0
    // for an untouched page. Test data must therefore not end in 0xcc, and the page must be
    // repainted before a second measurement.
    static size_t user_written() {
        auto& u = user();
        size_t n = u.size();
        while (n > 0 && u[n - 1] == 0xcc) --n;
        return n;
    }
    int ioctl(uint32_t cmd, void* data, int flag = FREAD, uint32_t part = CD_RAW_PART) {
        return cdioctl(dev_make(CD_CHAR_MAJOR, cd_minor(0, part)), cmd, data, flag, nullptr);
    }
    int read_entries(uint8_t format, uint8_t start, uint16_t len) {
        // The destination is an address in the simulated user space, not a host pointer; it must
        // not be dereferenced here.
        ioc_read_toc_entry te{format, start, len, reinterpret_cast<cd_toc_entry*>(uintptr_t{UBASE})};
        return ioctl(CDIOREADTOCENTRIES, &te);
    }
    // Needs at least one logged command. The reference points into the log, so finish with it
    // before the next request or clear.
    const std::vector<uint8_t>& last_cmd() { return unit().cmds.back(); }
};

// The lead-out is a fourth entry, so the table is 32 bytes long although the header names tracks 1
// to 3.
const std::vector<toc_track> three_tracks = {
    {0x04, 1, 0}, {0x00, 2, 1000}, {0x00, 3, 2000}, {0x04, CD_TOC_LEADOUT, 3000}};

}  // namespace

TEST_F(cd_ioctl_fixture, toc_header_and_entries_in_block_form) {
    unit().answers[SCSI_READ_TOC] = toc_reply(1, 3, three_tracks);
    ioc_toc_header h{};
    ASSERT_EQ(ioctl(CDIOREADTOCHEADER, &h), 0);
    // 2 track bytes + 4 entries of 8 = 34, in host order, although only the 4 header bytes are
    // requested from the drive.
    EXPECT_EQ(h.len, 34);
    EXPECT_EQ(h.starting_track, 1);
    EXPECT_EQ(h.ending_track, 3);
    EXPECT_EQ(last_cmd()[1], 0);
    EXPECT_EQ(last_cmd()[8], 4);

    ASSERT_EQ(read_entries(CD_LBA_FORMAT, 1, 32), 0);
    const std::vector<uint8_t>& c = last_cmd();
    EXPECT_EQ(c[0], SCSI_READ_TOC);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[6], 1);
    // The drive is asked for the caller's 32 bytes plus the 4-byte header, which the driver keeps
    // to itself: just 32 bytes reach the user page.
    EXPECT_EQ(c[7] << 8 | c[8], 36);
    EXPECT_EQ(c[9], 0);
    ASSERT_EQ(user_written(), 32u);
    const uint8_t* e = user().data();
    for (int i = 0; i < 4; ++i) {
        // The reply carries the control bits alone; the address type is added on the way out, so
        // control 0x04 arrives as 0x14 and 0x00 as 0x10.
        EXPECT_EQ(e[8 * i + 1], (three_tracks[i].control & 0x0f) | 0x10) << i;   // address type 1
        EXPECT_EQ(e[8 * i + 2], three_tracks[i].track) << i;
        EXPECT_EQ(host32(e + 8 * i + 4), three_tracks[i].addr) << i;
    }

    // Minute/second/frame form: addresses as the drive sent them.
    std::fill(user().begin(), user().end(), 0xcc);
    ASSERT_EQ(read_entries(CD_MSF_FORMAT, 1, 32), 0);
    EXPECT_EQ(last_cmd()[1], 2);
    // Offset 12 is the address of the second entry (8 + 4). Reading it big-endian gives 1000, so
    // this form is not byte-swapped.
    EXPECT_EQ(scsipi_be32(user().data() + 12), 1000u);

    // A drive with little-endian tables: lengths and addresses are already the host's.
    cd->periph->quirks |= QUIRK_LITTLE_ENDIAN_TOC;
    std::vector<uint8_t> le = toc_reply(1, 3, three_tracks);
    std::swap(le[0], le[1]);
    // Entries start after the 4-byte header and hold the address at offset 4, so the address of
    // entry i spans 8 + 8i up to 12 + 8i. For the last entry that is 32 to 35.
    for (size_t i = 0; i < 4; ++i) std::reverse(le.begin() + 8 + 8 * i, le.begin() + 12 + 8 * i);
    unit().answers[SCSI_READ_TOC] = le;
    ASSERT_EQ(ioctl(CDIOREADTOCHEADER, &h), 0);
    EXPECT_EQ(h.len, 34);
    std::fill(user().begin(), user().end(), 0xcc);
    ASSERT_EQ(read_entries(CD_LBA_FORMAT, 1, 32), 0);
    // The lead-out's address, at 3 * 8 + 4. A swap applied despite the quirk would spoil it.
    EXPECT_EQ(host32(user().data() + 28), 3000u);
}

TEST_F(cd_ioctl_fixture, hostile_toc_headers_never_size_the_copy) {
    struct toc_case {
        const char* name;
        uint8_t first, last;
        int header_len;                    // -1: the true one
        uint16_t asked;
        int want_error;
        size_t want_copied;
    };
    // The copy is bounded by both the request and the header's length less its two track bytes: a
    // length of 10 leaves 8, one entry, and a length of 1 leaves nothing, which is not an error. A
    // request must hold at least one 8-byte entry and at most 100 of them, so 7 and 801 are
    // refused.
    const toc_case cases[] = {
        {"last track below the first", 3, 1, -1, 32, EIO, 0},
        {"a length beyond what was asked", 1, 3, 0xffff, 16, 0, 16},
        {"a length below the track fields", 1, 3, 1, 32, 0, 0},
        {"99 tracks claimed, two entries asked", 1, 99, -1, 16, 0, 16},
        {"a length shorter than the table", 1, 3, 10, 32, 0, 8},
        {"too short a request", 1, 3, -1, 7, EINVAL, 0},
        {"too long a request", 1, 3, -1, 801, EINVAL, 0},
    };
    for (const auto& c : cases) {
        unit().answers[SCSI_READ_TOC] = toc_reply(c.first, c.last, three_tracks, c.header_len);
        std::fill(user().begin(), user().end(), 0xcc);
        EXPECT_EQ(read_entries(CD_LBA_FORMAT, 1, c.asked), c.want_error) << c.name;
        EXPECT_EQ(user_written(), c.want_copied) << c.name;
    }
    // The longest table: 99 tracks and the lead-out, all converted, nothing past 800 bytes.
    std::vector<toc_track> full;
    // Track t lies at 100 * t, so the entries differ and the lead-out's 10000 cannot be mistaken
    // for a track's address.
    for (int t = 1; t <= 99; ++t) full.push_back({0, static_cast<uint8_t>(t), 100u * t});
    full.push_back({0, CD_TOC_LEADOUT, 10000});
    unit().answers[SCSI_READ_TOC] = toc_reply(1, 99, full);
    std::fill(user().begin(), user().end(), 0xcc);
    ASSERT_EQ(read_entries(CD_LBA_FORMAT, 1, 800), 0);
    EXPECT_EQ(user_written(), 800u);
    // The last address in the table, at offset 796; reading it in host order shows that conversion
    // reached the final entry.
    EXPECT_EQ(host32(user().data() + 8 * 99 + 4), 10000u);
}

TEST_F(cd_ioctl_fixture, play_tracks_plays_from_the_start_track_to_the_end_or_the_lead_out) {
    // Addresses in minute/second/frame form, as the table is read for playing.
    const std::vector<toc_track> msf = {
        {0, 1, 0x00000200}, {0, 2, 0x00051020}, {0, 3, 0x000a2030}, {0, CD_TOC_LEADOUT, 0x00143040}};
    unit().answers[SCSI_READ_TOC] = toc_reply(1, 3, msf);
    // Playing returns no data, so the scripted answer is empty.
    unit().answers[CD_PLAY_MSF] = {};
    struct play_case {
        const char* name;
        uint8_t start, end;
        int want_error;
        uint32_t from, to;                 // the MSF bytes played
    };
    // Play stops where the track after the end track begins: 2 to 2 runs from 0x051020 to track 3
    // at 0x0a2030. The entry after track 3 is the lead-out, and an end of 9 is cut to 3. End track
    // 0 gives EIO even though it also lies before the start, so that check comes ahead of the
    // EINVAL ones.
    const play_case cases[] = {
        {"one track", 2, 2, 0, 0x051020, 0x0a2030},
        {"to the last track", 1, 3, 0, 0x000200, 0x143040},
        {"an end beyond the last track", 2, 9, 0, 0x051020, 0x143040},
        {"end track 0", 1, 0, EIO, 0, 0},
        {"an end before the start", 3, 2, EINVAL, 0, 0},
        {"a start before the first track", 0, 2, EINVAL, 0, 0},
        {"a start beyond the last track", 4, 5, EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        unit().cmds.clear();
        ioc_play_track pt{c.start, 1, c.end, 1};
        EXPECT_EQ(ioctl(CDIOCPLAYTRACKS, &pt), c.want_error) << c.name;
        if (c.want_error != 0) {
            // A refused request may still have read the table, so the log need not be empty; it
            // just must not contain a play command.
            for (auto& cmd : unit().cmds) EXPECT_NE(cmd[0], CD_PLAY_MSF) << c.name;
            continue;
        }
        ASSERT_FALSE(unit().cmds.empty());
        const std::vector<uint8_t>& p = last_cmd();
        EXPECT_EQ(p[0], CD_PLAY_MSF) << c.name;
        EXPECT_EQ(uint32_t(p[3] << 16 | p[4] << 8 | p[5]), c.from) << c.name;
        EXPECT_EQ(uint32_t(p[6] << 16 | p[7] << 8 | p[8]), c.to) << c.name;
        // The table was read in minute/second/frame form.
        EXPECT_EQ(unit().cmds.at(unit().cmds.size() - 2)[1], 2) << c.name;
    }
}

TEST_F(cd_ioctl_fixture, a_hostile_table_stops_play_tracks) {
    struct hostile_case {
        const char* name;
        uint8_t first, last;
    };
    const hostile_case cases[] = {{"tracks 0 to 255", 0, 255}, {"last below first", 5, 2}};
    for (const auto& c : cases) {
        // The reply holds 20 entries more than CD_TOC_MAX_ENTRIES, so the drive has more to give
        // than the driver should request.
        std::vector<toc_track> t(CD_TOC_MAX_ENTRIES + 20, toc_track{0, 1, 0x000200});
        unit().answers[SCSI_READ_TOC] = toc_reply(c.first, c.last, t);
        unit().cmds.clear();
        ioc_play_track pt{2, 1, 3, 1};
        // EIO, not EINVAL: start track 2 lies before a first track of 5, yet the bad header is
        // reported rather than the caller's track numbers.
        EXPECT_EQ(ioctl(CDIOCPLAYTRACKS, &pt), EIO) << c.name;
        for (auto& cmd : unit().cmds) EXPECT_NE(cmd[0], CD_PLAY_MSF) << c.name;
        // Bytes 7 and 8 hold the allocation length. Whatever the header claims, it must stay
        // within the driver's own table.
        for (auto& cmd : unit().cmds) EXPECT_LE(cmd[7] << 8 | cmd[8], int(sizeof(cd_toc))) << c.name;
    }
}

TEST_F(cd_ioctl_fixture, sub_channel_and_last_session_reads) {
    std::vector<uint8_t> sub(48, 0);
    sub[1] = CD_AS_PLAY_PAUSED;
    scsipi_put_be16(&sub[2], 8);
    // The values stay at 47 or below, so none equals the 0xcc paint and the copied length is
    // measured exactly.
    for (size_t i = 4; i < sub.size(); ++i) sub[i] = static_cast<uint8_t>(i);
    unit().answers[CD_READ_SUBCHANNEL] = sub;
    ioc_read_subchannel rs{CD_MSF_FORMAT, CD_CURRENT_POSITION, 2, 48, reinterpret_cast<void*>(uintptr_t{UBASE})};
    ASSERT_EQ(ioctl(CDIOCREADSUBCHANNEL, &rs), 0);
    // The length field says 8 and the header takes 4, so 12 bytes are copied although 48 were
    // asked for.
    EXPECT_EQ(user_written(), 12u);        // the reply's own length and its header
    const std::vector<uint8_t>& c = last_cmd();
    EXPECT_EQ(c[1], 2);
    // Bit 0x40 asks the drive to return the Q sub-channel data.
    EXPECT_EQ(c[2], 0x40);
    EXPECT_EQ(c[3], CD_CURRENT_POSITION);
    EXPECT_EQ(c[6], 2);
    EXPECT_EQ(c[8], 48);
    // A reply claiming more than was asked is cut to the request.
    scsipi_put_be16(&unit().answers[CD_READ_SUBCHANNEL][2], 0xffff);
    std::fill(user().begin(), user().end(), 0xcc);
    rs.data_len = 16;
    ASSERT_EQ(ioctl(CDIOCREADSUBCHANNEL, &rs), 0);
    EXPECT_EQ(user_written(), 16u);
    // One below the 4-byte header and one above the 48-byte maximum.
    for (uint16_t bad : {3, 49}) {
        rs.data_len = bad;
        EXPECT_EQ(ioctl(CDIOCREADSUBCHANNEL, &rs), EINVAL) << bad;
    }

    struct msaddr_case {
        const char* name;
        int header_len;
        uint8_t track;
        int want;
    };
    // An entry naming track 2 gives its address, 5000. Track 1 is the disc's first, so there is no
    // later session and the answer is 0. A length of 8 falls short of the 10 that one whole entry
    // needs, and also gives 0 without an error.
    const msaddr_case cases[] = {
        {"a second session", 10, 2, 5000}, {"one session", 10, 1, 0}, {"a short header", 8, 2, 0}};
    for (const auto& m : cases) {
        unit().answers[SCSI_READ_TOC] = toc_reply(1, 2, {{0, m.track, 5000}}, m.header_len);
        // The argument is both input and result, so it starts at 0 for each case; a left-over 5000
        // would be taken as input.
        int arg = 0;
        ASSERT_EQ(ioctl(CDIOREADMSADDR, &arg), 0) << m.name;
        EXPECT_EQ(arg, m.want) << m.name;
        EXPECT_EQ(last_cmd()[9], 0x40) << m.name;
        // One entry with its header: 4 + 8 bytes.
        EXPECT_EQ(last_cmd()[8], 12) << m.name;
    }
    int arg = 1;
    // A nonzero input is refused.
    EXPECT_EQ(ioctl(CDIOREADMSADDR, &arg), EINVAL);
}

TEST_F(cd_ioctl_fixture, audio_ports_and_volume_go_through_the_audio_page) {
    std::vector<uint8_t> page(24, 0);
    for (int i = 0; i < 4; ++i) {
        // Each output port has a pair of bytes from offset 16 on, channel first and volume second.
        // Port 0 gets 1 and 0xf0, port 3 gets 4 and 0xf3, so mixing up ports or halves of a pair
        // shows.
        page[16 + 2 * i] = static_cast<uint8_t>(i + 1);
        page[17 + 2 * i] = static_cast<uint8_t>(0xf0 | i);
    }
    unit().answers[SCSI_MODE_SENSE_10] = page;
    ioc_vol v{};
    ASSERT_EQ(ioctl(CDIOCGETVOL, &v), 0);
    EXPECT_EQ(v.vol[0], 0xf0);
    EXPECT_EQ(v.vol[3], 0xf3);
    EXPECT_EQ(last_cmd()[2], CD_AUDIO_PAGE);
    EXPECT_EQ(last_cmd()[8], 24);

    // The new volumes are masked by the changeable values (the same page here).
    ioc_vol nv{{0x12, 0x34, 0x56, 0x78}};
    ASSERT_EQ(ioctl(CDIOCSETVOL, &nv), 0);
    std::vector<uint8_t> ops = unit().opcodes();
    // Setting is a read-modify-write: the current page and the changeable mask are sensed before
    // the page is selected, hence at least three commands.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(unit().cmds[ops.size() - 2][2], CD_AUDIO_PAGE_CHANGEABLE);
    EXPECT_EQ(last_cmd()[0], SCSI_MODE_SELECT_10);
    EXPECT_EQ(last_cmd()[1], 0x10);
    const std::vector<uint8_t>& sel = unit().mode_selects.back();
    ASSERT_EQ(sel.size(), 24u);
    // Only bits set in the mask get through: 0x12 & 0xf0 = 0x10 for port 0, and 0x78 & 0xf3 = 0x70
    // for port 3.
    EXPECT_EQ(sel[17], 0x12 & 0xf0);
    EXPECT_EQ(sel[23], 0x78 & 0xf3);

    struct chan_case {
        uint32_t cmd;
        uint8_t p0, p1;
    };
    // Channel values are bits, 1 for left and 2 for right, so mono sends 3 to both ports. Ports 2
    // and 3 are silenced in every mode, though the sensed page has 3 and 4 there.
    constexpr chan_case chans[] = {{CDIOCSETMONO, 3, 3}, {CDIOCSETSTEREO, 1, 2}, {CDIOCSETMUTE, 0, 0},
                                   {CDIOCSETLEFT, 1, 1}, {CDIOCSETRIGHT, 2, 2}};
    for (const auto& c : chans) {
        ASSERT_EQ(ioctl(c.cmd, nullptr), 0) << std::hex << c.cmd;
        const std::vector<uint8_t>& d = unit().mode_selects.back();
        EXPECT_EQ(d[16], c.p0) << std::hex << c.cmd;
        EXPECT_EQ(d[18], c.p1) << std::hex << c.cmd;
        EXPECT_EQ(d[20], 0) << std::hex << c.cmd;
        EXPECT_EQ(d[22], 0) << std::hex << c.cmd;
    }
    ioc_patch patch{{4, 3, 2, 1}};
    ASSERT_EQ(ioctl(CDIOCSETPATCH, &patch), 0);
    // Byte 22 is port 3's channel. The sensed page holds 4 in it, so the 1 can only come from the
    // patch.
    EXPECT_EQ(unit().mode_selects.back()[22], 1);
}

TEST_F(cd_ioctl_fixture, play_pause_reset_and_load_commands) {
    unit().answers[CD_PLAY_10] = {};
    unit().answers[CD_PAUSE_RESUME] = {};
    unit().answers[CD_LOAD_UNLOAD] = {};
    // Every nonzero byte differs, so a swapped or misplaced byte in the address or the count is
    // caught.
    ioc_play_blocks pb{0x10203, 0x405};
    ASSERT_EQ(ioctl(CDIOCPLAYBLOCKS, &pb), 0);
    EXPECT_EQ(scsipi_be32(&last_cmd()[2]), 0x10203u);
    EXPECT_EQ(last_cmd()[7] << 8 | last_cmd()[8], 0x405);
    ASSERT_EQ(ioctl(CDIOCPAUSE, nullptr), 0);
    // Pause and resume share an opcode; byte 8 alone tells them apart, 0 for pause and 1 for
    // resume.
    EXPECT_EQ(last_cmd()[8], 0);
    ASSERT_EQ(ioctl(CDIOCRESUME, nullptr), 0);
    EXPECT_EQ(last_cmd()[8], 1);
    ioc_load_unload lu{1, 3};
    ASSERT_EQ(ioctl(CDIOCLOADUNLOAD, &lu), 0);
    EXPECT_EQ(last_cmd()[0], CD_LOAD_UNLOAD);
    EXPECT_EQ(last_cmd()[4], 1);
    EXPECT_EQ(last_cmd()[8], 3);
    for (uint32_t cmd : {uint32_t{CDIOCRESET}, SCIOCUNITRESET}) {
        ASSERT_EQ(ioctl(cmd, nullptr), 0) << std::hex << cmd;
        // A reset is looked for in the recorded transfer controls, not among the command bytes.
        EXPECT_TRUE(unit().controls.back() & XFER_RESET);
    }
    ASSERT_EQ(ioctl(CDIOCSETDEBUG, nullptr), 0);
    EXPECT_EQ(cd->periph->debug_flags, 3);
    ASSERT_EQ(ioctl(CDIOCCLRDEBUG, nullptr), 0);
    EXPECT_EQ(cd->periph->debug_flags, 0);
}

TEST_F(cd_ioctl_fixture, eject_and_the_door) {
    int on = 1;
    ASSERT_EQ(ioctl(DIOCLOCK, &on), 0);
    EXPECT_TRUE(unit().prevented);
    // Another partition open: no eject with the check.
    ASSERT_EQ(cdopen(dev_make(CD_BLOCK_MAJOR, cd_minor(0, 0)), FREAD, S_BLK, nullptr), 0);
    // Zero asks for the check on open partitions. With partition 0 open beside the raw one, the
    // request must fail before the tray moves.
    int check = 0;
    EXPECT_EQ(ioctl(DIOCEJECT, &check), EBUSY);
    EXPECT_TRUE(unit().medium);
    ASSERT_EQ(cdclose(dev_make(CD_BLOCK_MAJOR, cd_minor(0, 0)), FREAD, S_BLK, nullptr), 0);
    // Locked by hand so that the eject has a door to release.
    unit().prevented = true;
    unit().cmds.clear();
    ASSERT_EQ(ioctl(DIOCEJECT, &check), 0);
    ASSERT_EQ(unit().cmds.size(), 2u);
    // The order matters: the door is allowed to open first, since a drive may refuse to eject
    // while removal is prevented.
    EXPECT_EQ(unit().cmds[0][0], SCSI_PREVENT_ALLOW);
    EXPECT_EQ(unit().cmds[0][4], 0);
    EXPECT_EQ(unit().cmds[1][0], SCSI_START_STOP);
    EXPECT_EQ(unit().cmds[1][4], CD_SSS_LOEJ);
    EXPECT_FALSE(unit().medium);
    // The disc is gone: a read fails and the medium is no longer known.
    std::vector<uint8_t> data(2048);
    (void)output_of([&] { EXPECT_NE(io(true, 0, data), 0); });
    EXPECT_FALSE(cd->periph->flags & PF_MEDIA_LOADED);
    // Tray requests still go on the raw partition; the rest give 5 while it is open.
    for (uint32_t cmd : {uint32_t{CDIOCEJECT}, uint32_t{ODIOCEJECT}}) {
        unit().cmds.clear();
        EXPECT_EQ(ioctl(cmd, nullptr), 0);
        EXPECT_EQ(last_cmd()[4], CD_SSS_LOEJ);
    }
    ioc_toc_header h{};
    EXPECT_EQ(ioctl(CDIOREADTOCHEADER, &h), EIO);
    // The exception for tray requests covers the raw partition alone; the same request on
    // partition 0 is refused.
    EXPECT_EQ(ioctl(CDIOCEJECT, nullptr, FREAD, 0), EIO);
}

TEST_F(cd_ioctl_fixture, dvd_structures) {
    // A 4-byte header followed by room for four 20-byte layer descriptors, 84 bytes in all.
    std::vector<uint8_t> phys(84, 0);
    uint8_t* d = &phys[4 + 20];            // the second layer's descriptor
    d[0] = 0x21;
    d[1] = 0x0f;
    d[2] = 0x85;
    d[3] = 0x10;
    scsipi_put_be32(d + 4, 0x30000);
    scsipi_put_be32(d + 8, 0x40000);
    scsipi_put_be32(d + 12, 0x50000);
    d[16] = 0x80;
    unit().answers[ATAPI_READ_DVD_STRUCTURE] = phys;
    dvd_struct s{};
    s.physical.type = DVD_STRUCT_PHYSICAL;
    s.physical.layer_num = 1;
    ASSERT_EQ(ioctl(DVD_READ_STRUCT, &s), 0);
    EXPECT_EQ(last_cmd()[6], 1);
    EXPECT_EQ(last_cmd()[7], DVD_STRUCT_PHYSICAL);
    EXPECT_EQ(last_cmd()[8] << 8 | last_cmd()[9], 84);
    const dvd_layer& l = s.physical.layer[1];
    EXPECT_EQ(l.book, 0x21);
    // Byte 2 was 0x85; only its low bits are the layer field, so 0x05 remains.
    EXPECT_EQ(l.layer, 0x05);
    EXPECT_EQ(l.density, 0x10);
    EXPECT_EQ(l.start_sector, 0x30000u);
    EXPECT_EQ(l.end_sector, 0x40000u);
    EXPECT_EQ(l.end_sector_l0, 0x50000u);
    // The flag is the top bit of byte 16, reduced from 0x80 to 1.
    EXPECT_EQ(l.bca, 1);

    struct length_case {
        const char* name;
        uint8_t type;
        int reply_len, want_error, alloc;
    };
    // The allocation is the 4-byte header plus the largest payload: 4 + 188 = 192 and 4 + 2048 =
    // 2052. The accepted range is tested at both ends for the BCA, and a length outside it is an
    // error, not a shortened copy.
    constexpr length_case cases[] = {
        {"BCA of 12", DVD_STRUCT_BCA, 12, 0, 192},
        {"BCA of 188", DVD_STRUCT_BCA, 188, 0, 192},
        {"BCA below 12", DVD_STRUCT_BCA, 11, EIO, 192},
        {"BCA beyond 188", DVD_STRUCT_BCA, 189, EIO, 192},
        {"manufacturing of 2048", DVD_STRUCT_MANUFACT, 2048, 0, 2052},
        {"manufacturing beyond 2048", DVD_STRUCT_MANUFACT, 0xffff, EIO, 2052},
    };
    for (const auto& c : cases) {
        // The reply always has full size and the same filling, so the length field alone decides
        // the outcome.
        std::vector<uint8_t> r(static_cast<size_t>(c.alloc), 0x77);
        scsipi_put_be16(r.data(), static_cast<uint32_t>(c.reply_len));
        unit().answers[ATAPI_READ_DVD_STRUCTURE] = r;
        dvd_struct q{};
        q.type = c.type;
        EXPECT_EQ(ioctl(DVD_READ_STRUCT, &q), c.want_error) << c.name;
        EXPECT_EQ(last_cmd()[8] << 8 | last_cmd()[9], c.alloc) << c.name;
        if (c.want_error != 0) continue;
        int len = c.type == DVD_STRUCT_BCA ? q.bca.len : q.manufact.len;
        const uint8_t* v = c.type == DVD_STRUCT_BCA ? q.bca.value : q.manufact.value;
        EXPECT_EQ(len, c.reply_len) << c.name;
        // The last payload byte proves that the copy ran to the full length. Indexing with `len -
        // 1` is valid as no accepted case is shorter than 12.
        EXPECT_EQ(v[len - 1], 0x77) << c.name;
    }
    dvd_struct q{};
    q.type = DVD_STRUCT_COPYRIGHT;
    // A structure type the driver does not serve is refused.
    EXPECT_EQ(ioctl(DVD_READ_STRUCT, &q), EINVAL);
}

TEST_F(cd_ioctl_fixture, labels_and_what_falls_through) {
    disklabel lab{};
    ASSERT_EQ(ioctl(DIOCGDINFO, &lab), 0);
    EXPECT_EQ(lab.d_secsize, 2048u);
    int on = 1;
    // Refused even though the request carries write access.
    EXPECT_EQ(ioctl(DIOCWLABEL, &on, FREAD | FWRITE), EBADF);
    // Setting needs write access and writes nothing to the disc.
    lab.d_secsize = 512;
    // The field is part of the summed data, so it must be zero while the sum is taken; otherwise
    // the label would not check out and the install would fail for the wrong reason.
    lab.d_checksum = 0;
    lab.d_checksum = disklabel_checksum(&lab);
    // The default flag is FREAD alone, which makes this the case without write access.
    EXPECT_EQ(ioctl(DIOCSDINFO, &lab), EBADF);
    unit().cmds.clear();
    EXPECT_EQ(ioctl(DIOCWDINFO, &lab, FREAD | FWRITE), 0);
    // The write-label request replaces the label in memory, and the empty log shows that the drive
    // was not involved.
    EXPECT_EQ(cd->sc_dk.dk_label->d_secsize, 512u);
    EXPECT_TRUE(unit().cmds.empty());
    // Both flags must be down again afterwards, or later users of the label would find it still
    // held.
    EXPECT_FALSE(cd->flags & (CD_LABELLING | CD_LOCKED));
    disklabel def{};
    ASSERT_EQ(ioctl(DIOCGDEFLABEL, &def), 0);
    // The default label is built from the drive's parameters, so it still says 2048 while the
    // installed one says 512.
    EXPECT_EQ(def.d_secsize, 2048u);
    // The raw partition hands other requests to the pass-through; other partitions refuse.
    scsi_addr addr{};
    ASSERT_EQ(ioctl(SCIOCIDENTIFY, &addr), 0);
    EXPECT_EQ(addr.type, SCSIADDR_TYPE_ATAPI);
    EXPECT_EQ(addr.target, 0);
    // The request that just succeeded on the raw partition, now on partition 0.
    EXPECT_EQ(ioctl(SCIOCIDENTIFY, &addr, FREAD, 0), ENOTTY);
}
