// The scripted SCSI targets of scsi_target.h.
#include "tests/host/dev/storage/scsi_target.h"

namespace storagetest {
namespace {

// Plays the target end of a SCSI bus byte by byte, driven by a chip model. select() opens a
// command record and a short plan of steps; put(), get() and ack() move bytes through the step at
// the front, and end_step() pops it and settles what comes next. Once the command block is whole,
// execute() appends the data, status and message steps through data_plan(). A bus_free step that
// reaches the front ends the connection, and steps still behind it are parked until reselect()
// restores them. cur_ ties the plan on the bus to its record in commands.
constexpr uint8_t ST_GOOD = 0x00, ST_CHECK = 0x02;
constexpr uint8_t M_CMDCOMPLETE = 0x00, M_EXTENDED = 0x01, M_SAVEDP = 0x02, M_DISCONNECT = 0x04,
                  M_ABORT = 0x06, M_REJECT = 0x07, M_BDR = 0x0c, M_ABORT_TAG = 0x0d;
constexpr uint8_t KEY_ILLEGAL_REQUEST = 0x05;

// The top three bits of the opcode give the group: 0x12 is group 0 and takes 6 bytes, 0x28 is
// group 1 and takes 10. put() ends the command phase at exactly this count; groups 3, 6 and 7 fall
// back to 6.
size_t cdb_length(uint8_t opcode) {
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
    }
}

// The length byte of an extended message counts what follows it, so {1, 3, 1, 50, 8} is whole at 3
// + 2 = 5 bytes. A length of 0 is whole at two bytes, which is why message_out() checks the size
// before it reads m[2].
bool message_whole(const std::vector<uint8_t>& m) {
    if (m.empty()) return false;
    if (m[0] == M_EXTENDED) return m.size() >= 2 && m.size() == size_t(m[1]) + 2;
    if ((m[0] & 0xf0) == 0x20) return m.size() == 2;
    return true;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

void scsi_target::make_disk(uint32_t blocks, uint8_t seed) {
    present = true;
    image.resize(size_t(blocks) * block);
    // i * 7 repeats every 256 bytes, so the i >> 9 term is what tells blocks apart: with seed 0,
    // byte 0 holds 0 and byte 512 holds 1 (3584 + 1, modulo 256).
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
}

size_t scsi_target::bytes_left() const {
    if (!connected_ || plan_.empty()) return 0;
    const step& s = plan_.front();
    if (s.hang) return 0;
    return s.bytes.size() - s.pos;
}

void scsi_target::select(bool atn) {
    ++selections;
    connected_ = true;
    ack_pending_ = false;
    sdtr_answers_ = 0;
    plan_.clear();
    msg_.clear();
    cdb_.clear();
    resp_.clear();
    // The record exists before any byte arrives, since message_out() and execute() write to
    // commands[cur_]. Parked commands are left alone.
    commands.push_back({});
    cur_ = static_cast<int>(commands.size()) - 1;
    if (atn && !ignore_atn) add(tphase::msg_out);
    add(tphase::command);
}

void scsi_target::reselect(size_t which) {
    // A failed ASSERT returns from the function, so nothing is taken from parked_. A successful
    // call shifts the later entries down by one.
    ASSERT_LT(which, parked_.size());
    parked p = std::move(parked_[which]);
    parked_.erase(parked_.begin() + static_cast<long>(which));
    ++reselections;
    --reselects_left;
    connected_ = true;
    ack_pending_ = false;
    sdtr_answers_ = 0;
    // An index rather than a pointer, so it stays right when commands has grown while this command
    // was disconnected.
    cur_ = p.cmd;
    plan_ = std::move(p.plan);
    msg_.clear();
    resp_.clear();
}

void scsi_target::put(uint8_t b, bool atn) {
    if (!connected_ || plan_.empty()) {
        ADD_FAILURE() << "target " << id << ": byte " << int(b) << " while not connected";
        return;
    }
    step& s = plan_.front();
    switch (s.phase) {
    case tphase::msg_out:
        msg_.push_back(b);
        if (message_whole(msg_)) {
            std::vector<uint8_t> m = std::move(msg_);
            msg_.clear();
            message_out(m);
            // ABORT and BUS DEVICE RESET rebuild the plan and free the bus inside message_out(),
            // so the step s refers to is gone and there is no phase left to end.
            if (!connected_) return;
        }
        // While ATN stays up the phase goes on, so IDENTIFY, a tag and an SDTR can arrive in one
        // message-out phase.
        if (!atn) {
            if (!msg_.empty()) {           // ATN went down inside a message
                // The fragment is recorded but not parsed, so it gets no answer.
                msgs_out.push_back(msg_);
                msg_.clear();
            }
            end_step(atn);
        }
        return;
    case tphase::command:
        cdb_.push_back(b);
        if (cdb_.size() == cdb_length(cdb_[0])) {
            commands[cur_].cdb = cdb_;
            cdb_.clear();
            // Before end_step(): execute() appends behind the command step still at the front, and
            // end_step() then pops that step and moves on to what was appended.
            execute();
            end_step(atn);
        }
        return;
    case tphase::data_out:
        commands[cur_].data_out.push_back(b);
        if (s.image_off != UINT32_MAX && s.image_off + s.pos < image.size()) image[s.image_off + s.pos] = b;
        // At the length expected (or past it, for a phase shown with nothing to take) the
        // phase ends: no data-out phase takes bytes for good.
        if (++s.pos >= s.bytes.size()) end_step(atn);
        return;
    default:
        ADD_FAILURE() << "target " << id << ": byte from the initiator in phase " << int(s.phase);
        return;
    }
}

uint8_t scsi_target::get(bool atn) {
    if (!connected_ || plan_.empty() || plan_.front().pos >= plan_.front().bytes.size()) {
        ADD_FAILURE() << "target " << id << ": nothing to send";
        // Off the bus, so that a chip model reading on does not ask again and again.
        connected_ = false;
        return 0xff;
    }
    step& s = plan_.front();
    // Copied out first, as end_step() below destroys the step that s refers to.
    uint8_t b = s.bytes[s.pos++];
    if (s.phase == tphase::msg_in) {
        ack_pending_ = true;
        // The last byte of an SDTR the target sent unasked: the initiator's next SDTR is then its
        // reply, not a new request. Steps marked as answers are left out, or each negotiation
        // would wait for another reply.
        if (s.pos == s.bytes.size() && s.bytes[0] == M_EXTENDED && s.bytes.size() >= 3 && s.bytes[2] == 0x01)
            awaiting_sdtr_answer_ = !s.answer;
    } else if (s.pos == s.bytes.size()) {
        end_step(atn);
    }
    return b;
}

void scsi_target::ack(bool atn) {
    if (!ack_pending_) {
        ADD_FAILURE() << "target " << id << ": ACK without a message byte";
        return;
    }
    // In a five-byte message the first four ACKs leave the step in place for the next get(), and
    // the fifth ends it.
    ack_pending_ = false;
    step& s = plan_.front();
    if (atn) {
        // The initiator has something to say: the rest of this message is dropped.
        end_step(true);
    } else if (s.pos == s.bytes.size()) {
        end_step(false);
    }
}

// Limited to data phases because a message-out step also has empty bytes, yet waits for the
// initiator to send.
void scsi_target::skip_empty(bool atn) {
    if (connected_ && !plan_.empty() && !plan_.front().hang && plan_.front().bytes.empty() &&
        (plan_.front().phase == tphase::data_in || plan_.front().phase == tphase::data_out))
        end_step(atn);
}

void scsi_target::attention() {
    if (!connected_ || plan_.empty() || plan_.front().hang || plan_.front().phase == tphase::msg_out) return;
    if (plan_.front().phase == tphase::msg_in && plan_.front().pos > 0) {
        end_step(true);
        return;
    }
    // The interrupted step keeps its position: a data-in step stopped after 100 bytes goes on with
    // byte 100 once the message is taken.
    plan_.push_front({tphase::msg_out, {}});
}

void scsi_target::bus_reset() {
    ++bus_resets;
    connected_ = false;
    ack_pending_ = false;
    plan_.clear();
    parked_.clear();
    sync_agreed = false;
}

void scsi_target::end_step(bool atn) {
    tphase ended = plan_.front().phase;
    plan_.pop_front();
    if (ended == tphase::msg_out) {
        // Answers to what the initiator said come first, unless it asks to be asked again.
        for (auto it = resp_.rbegin(); it != resp_.rend(); ++it) {
            plan_.push_front({tphase::msg_in, *it});
            plan_.front().answer = true;
        }
        resp_.clear();
        if (repeat_msgout > 0) {
            --repeat_msgout;
            plan_.push_front({tphase::msg_out, {}});
        }
    }
    if (atn && (plan_.empty() || plan_.front().phase != tphase::msg_out)) plan_.push_front({tphase::msg_out, {}});
    // A bus_free step is consumed here and does not wait for a byte. After a DISCONNECT the
    // IDENTIFY and the rest are still behind it and get parked; after COMMAND COMPLETE nothing is
    // left, so the command is over.
    if (!plan_.empty() && plan_.front().phase == tphase::bus_free) {
        plan_.pop_front();
        connected_ = false;
        if (!plan_.empty()) parked_.push_back({cur_, std::move(plan_)});
        plan_.clear();
    }
}

// Takes one whole message. Answers collect in resp_ rather than in the plan, because the initiator
// may still be sending; end_step() queues them when the phase ends.
void scsi_target::message_out(const std::vector<uint8_t>& m) {
    msgs_out.push_back(m);
    target_command& c = commands[cur_];
    auto answer = [this](std::vector<uint8_t> r) {
        // A message sent again replaces its earlier answer.
        for (auto& q : resp_)
            if (!q.empty() && q[0] == r[0] && (r[0] != M_EXTENDED || q[2] == r[2])) { q = std::move(r); return; }
        resp_.push_back(std::move(r));
    };
    uint8_t b = m[0];
    if (b & 0x80) {
        c.identify = b;
    } else if ((b & 0xf0) == 0x20) {
        c.tag_type = b;
        c.tag_id = m[1];
        if (reject_tags) {
            // With the tag forgotten, data_plan() sends no tag message when this command
            // reselects.
            c.tag_type = c.tag_id = 0;
            answer({M_REJECT});
        }
    } else if (b == M_EXTENDED && m.size() >= 3 && m[2] == 0x01 && m[1] == 3) {
        if (awaiting_sdtr_answer_) {       // the answer to the target's own request
            awaiting_sdtr_answer_ = false;
            sync_agreed = m[4] != 0;
            agreed_period = m[3];
            agreed_offset = m[4];
        } else if (sdtr_answers_ > 0) {
            // Said again in this connection: the answer already given stands.
        } else if (sdtr.has_value() && ++sdtr_answers_ > 0) {
            answer({M_EXTENDED, 3, 0x01, static_cast<uint8_t>(sdtr->period), static_cast<uint8_t>(sdtr->offset)});
            sync_agreed = sdtr->offset != 0;
            agreed_period = sdtr->period;
            agreed_offset = sdtr->offset;
        } else {
            ++sdtr_answers_;
            answer({M_REJECT});
        }
    } else if (b == M_EXTENDED && m.size() >= 4 && m[2] == 0x03) {
        answer(reject_wdtr ? std::vector<uint8_t>{M_REJECT} : std::vector<uint8_t>{M_EXTENDED, 2, 0x03, wdtr_width});
    } else if (b == M_REJECT) {
        if (awaiting_sdtr_answer_) sync_agreed = false;
        awaiting_sdtr_answer_ = false;
    } else if (b == M_ABORT || b == M_ABORT_TAG) {
        plan_.clear();
        plan_.push_back({tphase::msg_out, {}});   // popped by the caller's end of message out
        plan_.push_back({tphase::bus_free, {}});
        resp_.clear();
        // Pops the placeholder and, with no repeat asked for, the bus_free behind it, which clears
        // connected_ for put() to see. resp_ is emptied first, or an answer would come ahead of
        // the bus_free.
        end_step(false);
    } else if (b == M_BDR) {
        plan_.clear();
        // Unlike ABORT, this also drops the disconnected commands and the synchronous agreement.
        parked_.clear();
        sync_agreed = false;
        plan_.push_back({tphase::msg_out, {}});
        plan_.push_back({tphase::bus_free, {}});
        resp_.clear();
        end_step(false);
    }
}

// Appends everything after the command phase. For 1024 bytes with disconnect_at 512: 512 bytes,
// SAVE DATA POINTER, DISCONNECT, bus free, IDENTIFY, 512 bytes, status, COMMAND COMPLETE, bus
// free.
void scsi_target::data_plan(tphase p, std::vector<uint8_t> bytes, uint8_t status, uint32_t image_off) {
    const target_command& c = commands[cur_];
    auto reconnect = [&] {
        add(tphase::bus_free);
        add(tphase::msg_in, {static_cast<uint8_t>(c.identify != 0 ? c.identify : 0x80)});
        if (c.tag_type != 0) add(tphase::msg_in, {0x20, c.tag_id});
    };
    size_t first = bytes.size();
    if (disconnect_at >= 0 && static_cast<size_t>(disconnect_at) < bytes.size()) first = static_cast<size_t>(disconnect_at);
    auto piece = [&](size_t from, size_t to) {
        if (to <= from) return;
        step s{p, std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to))};
        // The second piece must land where the first stopped: with image_off 4096 and from 512, it
        // starts at 4608.
        if (image_off != UINT32_MAX) s.image_off = image_off + static_cast<uint32_t>(from);
        plan_.push_back(std::move(s));
    };
    piece(0, first);
    if (bytes.empty() && empty_data_phase) plan_.push_back({p, {}});
    // The second test lets a command without data disconnect too, which first < bytes.size()
    // cannot select.
    if (first < bytes.size() || (disconnect_at == 0 && bytes.empty())) {
        if (save_pointers) add(tphase::msg_in, {M_SAVEDP});
        add(tphase::msg_in, {M_DISCONNECT});
        reconnect();
        piece(first, bytes.size());
    }
    if (vanish_) {
        add(tphase::bus_free);
        return;
    }
    if (disconnect_before_status) {
        add(tphase::msg_in, {M_DISCONNECT});
        reconnect();
    }
    add(tphase::status, {status});
    add(tphase::msg_in, {M_CMDCOMPLETE});
    add(tphase::bus_free);
}

void scsi_target::execute() {
    target_command& c = commands[cur_];
    const std::vector<uint8_t>& cdb = c.cdb;
    int lun = c.identify & 7;
    for (auto& m : after_command) add(tphase::msg_in, m);
    if (hang_in.has_value()) {
        step s{*hang_in, {}};
        s.hang = true;
        plan_.push_back(std::move(s));
        return;
    }
    // Set afresh for each command, so one that vanished does not affect the next.
    vanish_ = vanish_next > 0;
    if (vanish_) --vanish_next;
    auto check = [&](uint8_t key, uint8_t asc) {
        // Fixed-format sense data: 10 further bytes after byte 7 make 18. It is kept until REQUEST
        // SENSE fetches and clears it.
        memset(sense_, 0, sizeof sense_);
        sense_[0] = 0x70;
        sense_[2] = key;
        sense_[7] = 10;
        sense_[12] = asc;
        data_plan(tphase::data_in, {}, ST_CHECK);
    };
    // REQUEST SENSE passes by, so a status set for the next command is not used up by a sense
    // fetch in between.
    if (status_next.has_value() && cdb[0] != 0x03) {
        uint8_t st = *status_next;
        status_next.reset();
        if (st == ST_CHECK) check(sense_key, sense_asc);
        else data_plan(tphase::data_in, {}, st);
        return;
    }
    switch (cdb[0]) {
    case 0x00:                             // TEST UNIT READY
        data_plan(tphase::data_in, {}, ST_GOOD);
        return;
    case 0x03: {                           // REQUEST SENSE
        std::vector<uint8_t> d(sense_, sense_ + std::min<size_t>(sizeof sense_, cdb[4]));
        memset(sense_, 0, sizeof sense_);
        sense_[0] = 0x70;
        sense_[7] = 10;
        data_plan(tphase::data_in, d, sense_status.value_or(ST_GOOD));
        return;
    }
    case 0x12: {                           // INQUIRY
        std::vector<uint8_t> d(36, ' ');
        d[0] = lun == 0 ? 0x00 : 0x7f;
        d[1] = 0;
        d[2] = 2;
        d[3] = 2;
        d[4] = 31;
        d[5] = d[6] = 0;
        d[7] = inquiry_flags;
        memcpy(&d[8], "MIRAST  ", 8);
        memcpy(&d[16], "SCRIPTED DISK   ", 16);
        memcpy(&d[32], "1.0 ", 4);
        size_t alloc = cdb[4];
        if (short_data >= 0) alloc = std::min(alloc, static_cast<size_t>(short_data));
        d.resize(std::min(d.size(), alloc));
        data_plan(tphase::data_in, d, ST_GOOD);
        return;
    }
    case 0x25: {                           // READ CAPACITY
        uint32_t last = static_cast<uint32_t>(image.size() / block) - 1;
        data_plan(tphase::data_in,
                  {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), uint8_t(block >> 24),
                   uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)},
                  ST_GOOD);
        return;
    }
    case 0x08:                             // READ(6), READ(10)
    case 0x28:
    case 0x0a:                             // WRITE(6), WRITE(10)
    case 0x2a: {
        uint32_t lba, count;
        if (cdb[0] == 0x08 || cdb[0] == 0x0a) {
            lba = uint32_t(cdb[1] & 0x1f) << 16 | uint32_t(cdb[2]) << 8 | cdb[3];
            // A count of 0 means 256 blocks in the 6-byte form, but no blocks at all in the
            // 10-byte form below.
            count = cdb[4] == 0 ? 256 : cdb[4];
        } else {
            lba = be32(&cdb[2]);
            count = uint32_t(cdb[7]) << 8 | cdb[8];
        }
        // Summed in 64 bits: lba 0xffffffff with count 1 would wrap to 0 in 32 bits and pass.
        if (uint64_t(lba) + count > image.size() / block) return check(KEY_ILLEGAL_REQUEST, 0x21);
        size_t off = size_t(lba) * block, len = size_t(count) * block;
        if (short_data >= 0 && len > static_cast<size_t>(short_data)) len = static_cast<size_t>(short_data);
        if (cdb[0] == 0x08 || cdb[0] == 0x28) {
            std::vector<uint8_t> d(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + len));
            d.resize(d.size() + static_cast<size_t>(extra_data), 0x5a);
            data_plan(tphase::data_in, std::move(d), ST_GOOD);
        } else {
            // For data out only the length of this vector matters; put() stores the arriving bytes
            // in the image from off on.
            data_plan(tphase::data_out, std::vector<uint8_t>(len), ST_GOOD, static_cast<uint32_t>(off));
        }
        return;
    }
    default:
        check(KEY_ILLEGAL_REQUEST, 0x20);
        return;
    }
}

}  // namespace storagetest
