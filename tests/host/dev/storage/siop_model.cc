// The 53c8xx model of siop_model.h.
#include "tests/host/dev/storage/siop_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>

#include "dev/scsipi/scsipi_all.h"

namespace sioptest {
namespace {

// Register offsets and bits as the chip documents them (not the driver's header).
enum : uint32_t {
    R_SCNTL1 = 0x01, R_SCNTL2 = 0x02, R_SCNTL3 = 0x03, R_SCID = 0x04, R_SXFER = 0x05, R_SFBR = 0x08,
    R_SSID = 0x0a, R_DSTAT = 0x0c, R_SSTAT0 = 0x0d, R_SSTAT1 = 0x0e, R_SSTAT2 = 0x0f, R_DSA = 0x10,
    R_ISTAT = 0x14, R_TEMP = 0x1c, R_DFIFO = 0x20, R_CTEST2 = 0x1a, R_CTEST3 = 0x1b, R_CTEST5 = 0x22,
    R_DBC = 0x24, R_DCMD = 0x27, R_DSP = 0x2c, R_DSPS = 0x30, R_SIEN0 = 0x40, R_SIEN1 = 0x41,
    R_SIST0 = 0x42, R_SIST1 = 0x43, R_STEST1 = 0x4d, R_STEST4 = 0x52, R_DFBC = 0xf0,
};
// These are DSTAT bits. The 16-bit masks that follow pack SIST0 in the low byte and SIST1 in the
// high byte, so STO (0x0400) shows up as 0x04 in SIST1.
constexpr uint8_t IID = 0x01, SIR = 0x04, ABRT = 0x10, BF = 0x20, DFE = 0x80;
constexpr uint16_t PAR = 0x0001, RST = 0x0002, UDC = 0x0004, SGE = 0x0008, MA = 0x0080, STO = 0x0400,
                   SBMC = 0x1000;
constexpr uint8_t SDU = 0x80;

// Shifting left by 8 drops the top byte, so a whole instruction word can be passed with its opcode
// still in place. The arithmetic shift back restores the sign: 0x00fffff8 gives -8.
int32_t sext24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

// The target has to know how many bytes to ask for before the command runs. WRITE(6) with a block
// count of 0 means 256 blocks, that is 131072 bytes, while a zero count in WRITE(10) gives 0 and
// takes the path without outgoing data.
uint32_t out_length(const std::vector<uint8_t>& c) {
    switch (c[0]) {
    case SCSI_WRITE_6: return (c[4] == 0 ? 256u : c[4]) * 512u;
    case SCSI_WRITE_10: return (static_cast<uint32_t>(c[7]) << 8 | c[8]) * 512u;
    case SCSI_MODE_SELECT_6: return c[4];
    case SCSI_MODE_SELECT_10: return static_cast<uint32_t>(c[7]) << 8 | c[8];
    default: return 0;
    }
}

// Commands that move no data whatever the unit reports.
bool no_data(uint8_t op) {
    // on_command() uses this to ignore the transfer count of such commands. They are executed with
    // a 256 KiB input buffer attached, and a residue left at 0 would otherwise look like 256 KiB
    // of returned data.
    switch (op) {
    case SCSI_TEST_UNIT_READY: case SCSI_START_STOP: case SCSI_PREVENT_ALLOW: case SCSI_SYNCHRONIZE_CACHE:
    case 0x01: case 0x04: case 0x16: case 0x17: case 0x2b: return true;
    default: return false;
    }
}

bus_step msg_in(std::vector<uint8_t> b) { return bus_step{PH_MSG_IN, std::move(b)}; }
bus_step free_step() {
    bus_step s{PH_MSG_IN};
    s.bus_free = true;
    return s;
}
}  // namespace

siop_model::siop_model() {
    units.autosense = false;
    chip_reset();
    // chip_reset() counts itself, so the counter goes back to zero and the resets made later are
    // the ones counted.
    resets = 0;
}

void siop_model::attach() {
    if (ram_size != 0) ram.assign(ram_size, 0);
    // Both handlers capture this, so the model must stay alive at the same address for as long as
    // the ports are attached.
    hosted::ports_attach(siop_port_base, siop_port_base + siop_port_span - 1,
                         {[this](uint16_t p, int w) { return in(p - siop_port_base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - siop_port_base, v, w); }});
}

void siop_model::disk(int t, uint32_t blocks, uint8_t flags3) {
    // Without this flag a SELECT of the target ends in a selection timeout, whatever units exist
    // behind it.
    behaviour[t].present = true;
    scsipi_test::mem_unit& u = units.unit(t, 0);
    u.make_disk(blocks);
    u.vendor = "MODEL";
    u.product = "SCSI DISK";
    u.flags3 = flags3;
}

uint32_t siop_model::reg32(uint32_t off) const {
    return regs_[off] | regs_[off + 1] << 8 | regs_[off + 2] << 16 | static_cast<uint32_t>(regs_[off + 3]) << 24;
}
void siop_model::set_reg32(uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) regs_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Every byte goes through read_reg() with its own side effects, so a 16-bit read at SIST0 returns
// and clears SIST0 and SIST1 together.
uint32_t siop_model::in(uint32_t off, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(read_reg(off + i)) << (8 * i);
    return v;
}

// Bytes are written from the lowest address up. A 32-bit write to DSP therefore reaches the top
// byte last, and that byte starts the program with the other three already stored.
void siop_model::out(uint32_t off, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) write_reg(off + i, static_cast<uint8_t>(v >> (8 * i)));
}

// Only the chip's side is cleared. Commands parked in the target records and queued raw
// reselections survive, because a chip reset is not a bus reset; bus_reset() is what drops those.
void siop_model::chip_reset() {
    memset(regs_, 0, sizeof regs_);
    regs_[R_SCID] = scid_at_reset;
    dstat_ = 0;
    sist_ = 0;
    sigp_ = carry_ = atn_ = ack_held_ = false;
    state_ = halted_st;
    stest4_reads_ = 0;
    conn_ = -1;
    steps_.clear();
    ++resets;
}

// RST on the bus: every target forgets its commands.
void siop_model::bus_reset() {
    ++bus_resets;
    for (auto& r : record) {
        r.waiting.clear();
        r.waiting_steps.clear();
    }
    // The two raw queues are parallel, one entry in each per reselection, and must be cleared
    // together.
    raw_resel_.clear();
    raw_then_.clear();
    conn_ = -1;
    steps_.clear();
    ack_held_ = atn_ = false;
    scsi_interrupt(RST);
}

uint8_t siop_model::read_reg(uint32_t off) {
    off &= 0xff;
    switch (off) {
    // The pending bits are computed from dstat_ and sist_ rather than stored, so they fall once
    // the matching status register has been read. Reading ISTAT itself clears nothing.
    case R_ISTAT: {
        uint8_t v = regs_[R_ISTAT] & 0x84;                  // ABRT and INTF as written
        if (dstat_ != 0) v |= 0x01;
        if (sist_ != 0) v |= 0x02;
        if (conn_ >= 0) v |= 0x08;
        if (sigp_) v |= 0x20;
        return v;
    }
    case R_DSTAT: {
        // DFE follows the current FIFO count and is not part of the latched status. The read
        // clears the latch but leaves DFE showing next time if the FIFO is still empty.
        uint8_t v = dstat_ | (fifo_bytes == 0 ? DFE : 0);
        dstat_ = 0;
        return v;
    }
    case R_SIST0: {
        uint8_t v = static_cast<uint8_t>(sist_);
        // Only this half is cleared, so ISTAT keeps its SCSI bit while SIST1 still holds
        // something.
        sist_ &= 0xff00;
        return v;
    }
    case R_SIST1: {
        uint8_t v = static_cast<uint8_t>(sist_ >> 8);
        sist_ &= 0x00ff;
        // After a bus mode change the condition keeps coming back for a number of reads. With
        // sbmc_settling_ at 2 and the bit latched, the first read returns the latched bit, the
        // next two return it again from the counter, and the fourth is without it.
        if (sbmc_settling_ > 0 && !(v & (SBMC >> 8))) {
            --sbmc_settling_;
            v |= SBMC >> 8;
        }
        return v;
    }
    // Reading CTEST2 is what acknowledges SIGP: the flag is returned in bit 6 and dropped. Until
    // then a later WAIT RESELECT still sees the signal.
    case R_CTEST2: {
        uint8_t v = regs_[R_CTEST2] | (sigp_ ? 0x40 : 0);
        sigp_ = false;
        return v;
    }
    // The low three bits are the live bus phase while a target is connected and 0 otherwise; the
    // stored register supplies only the upper bits.
    case R_SSTAT1: return static_cast<uint8_t>((regs_[R_SSTAT1] & ~7) | (conn_ >= 0 ? phase() & 7 : 0));
    case R_STEST4: {
        bool lock = false;
        // Reads count only while this STEST1 bit is set. With quad_lock_polls at 3, the first
        // three reads show no lock and the fourth does; a negative value means the lock never
        // comes. chip_reset() restarts the count.
        if (regs_[R_STEST1] & 0x08) {
            ++stest4_reads_;
            lock = quad_lock_polls >= 0 && stest4_reads_ > quad_lock_polls;
        }
        return static_cast<uint8_t>(bus_mode | (lock ? 0x20 : 0));
    }
    default: return regs_[off];
    }
}

void siop_model::write_reg(uint32_t off, uint8_t v) {
    off &= 0xff;
    switch (off) {
    case R_ISTAT:
        // Reset takes precedence: the other bits of the same write are ignored.
        if (v & 0x40) {
            chip_reset();
            return;
        }
        regs_[R_ISTAT] = v & 0x80;                          // ABRT stays until written 0
        if (v & 0x04) regs_[R_ISTAT] &= ~0x04;
        if (v & 0x80) {
            ++aborts;
            dma_interrupt(ABRT);
        }
        if (v & 0x20) {
            ++signals;
            sigp_ = true;
            // A program parked in WAIT RESELECT resumes at the alternate address which that
            // instruction saved. In any other state the signal just stays latched in sigp_ until
            // the program looks for it.
            if (state_ == waiting_resel) {
                dsp_ = regs32_alt_;
                state_ = running;
                run();
            }
        }
        return;
    case R_SCNTL1: {
        // The bus reset happens on the rising edge of the bit. Writing 0x08 twice in a row resets
        // the bus once, and the bit must be written 0 before it can do so again.
        bool assert_rst = (v & 0x08) && !(regs_[R_SCNTL1] & 0x08);
        regs_[R_SCNTL1] = v;
        if (assert_rst) bus_reset();
        return;
    }
    case R_CTEST3:
        regs_[R_CTEST3] = v;
        if (v & 0x04) {
            fifo_bytes = 0;
            sstat0_olf = sstat0_orf = sstat2_olf = sstat2_orf = false;
            regs_[R_SSTAT0] = regs_[R_SSTAT2] = 0;
            // The clear bit normally drops by itself as soon as the FIFO is empty. Leaving it set
            // lets a test see what a driver does when its poll never succeeds.
            if (!fifo_clear_stuck) regs_[R_CTEST3] &= ~0x04;
        }
        return;
    // The top byte is the trigger; the three lower bytes are merely stored by the default case. A
    // caller writing DSP in pieces has to write this one last.
    case R_DSP + 3:
        regs_[off] = v;
        dsp_ = reg32(R_DSP);
        dsp_writes.push_back(dsp_);
        state_ = running;
        run();
        return;
    default: regs_[off] = v; return;
    }
}

// Addresses inside the on-chip RAM window map to ram, and the rest are taken as host addresses
// unchanged. Programs, tables and buffers given to the model must therefore lie in the low 4 GiB
// of the process.
uint8_t* siop_model::mem(uint32_t bus, uint32_t n) {
    if (!ram.empty() && bus >= siop_ram_bus && bus - siop_ram_bus + n <= ram.size()) return &ram[bus - siop_ram_bus];
    if (bus < 0x1000) return nullptr;                       // nothing answers there: a bus fault
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bus));
}

void siop_model::raise() {
    // While the processor is running the line is raised only after the loop ends, so a handler
    // never sees an instruction half done. Several conditions in one run merge into a single
    // raise.
    if (in_run_) raise_after_ = true;
    else hosted::intr_raise_line(irq_line);
}

// Unlike the SCSI side, no enable register is consulted here: the bits are always latched and the
// program always halts.
void siop_model::dma_interrupt(uint8_t bits) {
    dstat_ |= bits;
    state_ = halted_st;
    raise();
}

// A condition whose interrupt is not enabled leaves no trace.
void siop_model::scsi_interrupt(uint16_t bits) {
    uint16_t enabled = static_cast<uint16_t>(regs_[R_SIEN0] | regs_[R_SIEN1] << 8);
    // The return comes before the halt, so with a condition masked the program simply runs on. A
    // masked selection timeout, for example, continues at the instruction after SELECT.
    if (!(bits & enabled)) return;
    sist_ |= bits;
    state_ = halted_st;
    raise();
}

void siop_model::run() {
    // Register writes made by the program itself can lead back here. The outer loop is already
    // going to pick up the new state, so the nested call must not start a second one.
    if (in_run_) return;
    in_run_ = true;
    for (int n = 0; state_ == running; ++n) {
        if (n > 200000) {
            ADD_FAILURE() << "the program ran away at 0x" << std::hex << dsp_;
            state_ = halted_st;
            break;
        }
        step();
        ++executed;
    }
    in_run_ = false;
    if (raise_after_) {
        // The flag is cleared before the line is raised, because a handler may write DSP and start
        // another run from inside the call.
        raise_after_ = false;
        hosted::intr_raise_line(irq_line);
    }
}

// ---- The bus.
int siop_model::phase() const {
    // An empty queue reads as COMMAND, the phase advance() normally adds next for a target that
    // has not had its command yet.
    if (steps_.empty()) return PH_COMMAND;
    return steps_.front().phase;
}

void siop_model::connect(int t, bool atn) {
    conn_ = t;
    cur_ = nexus{};
    steps_.clear();
    cmd_received_ = target_asked_ = false;
    // Each new connection arms SDU again, so a program that expects the target to leave must clear
    // it first or take an unexpected disconnect.
    regs_[R_SCNTL2] |= SDU;
    if (atn) {
        // The step sets no want, so the message phase ends with the first block move that serves
        // it, whatever its length. The same holds for the command step in advance().
        bus_step s{PH_MSG_OUT};
        s.done = [this](const std::vector<uint8_t>& m) { on_msg_out(m); };
        steps_.push_back(s);
    } else {
        cur_.lun = 0;
    }
}

// The target frees the bus; without the program expecting it that is an unexpected
// disconnect.
void siop_model::disconnect_bus(bool) {
    conn_ = -1;
    ack_held_ = false;
    bool unexpected = (regs_[R_SCNTL2] & SDU) != 0;
    // The front step is copied before the queue is cleared, since its callback may be the one that
    // parks the rest of the command for reselection. conn_ is already -1 by then, which is why
    // that callback carries its own target number.
    bus_step s = steps_.empty() ? bus_step{} : steps_.front();
    steps_.clear();
    if (s.done) s.done({});
    if (unexpected) scsi_interrupt(UDC);
}

// This supplies the next step only when a connected target has nothing queued: first any messages
// it wants to start with, then the command phase, and after the command has been received, a bus
// free.
void siop_model::advance() {
    if (conn_ < 0 || !steps_.empty()) return;
    if (!cmd_received_) {
        const target_behaviour& b = behaviour[conn_];
        if (!b.initiate.empty()) {
            // A target opening with an extended message is making a request itself. The flag tells
            // on_msg_out() that the next extended message is the initiator's answer, which must
            // not be answered in turn.
            target_asked_ = b.initiate.size() > 2 && b.initiate[0] == 0x01;
            steps_.push_back(msg_in(b.initiate));
            behaviour[conn_].initiate.clear();            // once
            return;
        }
        bus_step s{PH_COMMAND};
        s.done = [this](const std::vector<uint8_t>& c) { on_command(c); };
        steps_.push_back(s);
        return;
    }
    bus_step f = free_step();
    f.expected_free = false;
    steps_.push_back(f);
}

void siop_model::on_msg_out(const std::vector<uint8_t>& m) {
    target_record& r = record[conn_];
    const target_behaviour& b = behaviour[conn_];
    r.msg_out.push_back(m);
    std::vector<uint8_t> reply;
    // One transfer may hold several messages back to back, so each branch must advance by the full
    // length of what it parsed. For example c1 20 05 is an identify for LUN 1 with disconnection
    // allowed, followed by simple tag 5.
    for (size_t i = 0; i < m.size();) {
        uint8_t c = m[i];
        if (c & 0x80) {
            cur_.lun = c & 7;
            cur_.may_disconnect = (c & 0x40) != 0;
            ++i;
        } else if (c >= 0x20 && c <= 0x22 && i + 1 < m.size()) {
            if (b.tags == answer::reject) {
                // A rejected tag is not stored, so the command goes on untagged and a later
                // reselection carries no tag message.
                reply.push_back(0x07);
            } else {
                cur_.tag = m[i + 1];
                cur_.tag_type = c;
            }
            i += 2;
        } else if (c == 0x01 && i + 2 < m.size()) {
            size_t len = m[i + 1];
            uint8_t code = m[i + 2];
            bool answering = target_asked_;             // the initiator answers our request
            if (code == 0x01 && len == 3 && i + 4 < m.size() && !answering) {
                if (b.sdtr == answer::accept) {
                    // A negative override echoes the initiator's value. With sdtr_period at -1 and
                    // sdtr_offset at 8, the request 01 03 01 0c 10 is answered by 01 03 01 0c 08.
                    reply.insert(reply.end(), {0x01, 0x03, 0x01,
                                               static_cast<uint8_t>(b.sdtr_period >= 0 ? b.sdtr_period : m[i + 3]),
                                               static_cast<uint8_t>(b.sdtr_offset >= 0 ? b.sdtr_offset : m[i + 4])});
                } else if (b.sdtr == answer::reject) {
                    reply.push_back(0x07);
                }
            } else if (code == 0x03 && len == 2 && i + 3 < m.size() && !answering) {
                if (b.wdtr == answer::accept) {
                    reply.insert(reply.end(),
                                 {0x01, 0x02, 0x03, static_cast<uint8_t>(b.wdtr_width >= 0 ? b.wdtr_width : m[i + 3])});
                } else if (b.wdtr == answer::reject) {
                    reply.push_back(0x07);
                }
            }
            target_asked_ = false;
            i += 2 + len;
        } else {
            ++i;
        }
    }
    // The reply goes in front so that it is sent before anything already queued. All replies to
    // one transfer share a single message-in step.
    if (!reply.empty()) steps_.push_front(msg_in(reply));
}

void siop_model::on_command(const std::vector<uint8_t>& cdb) {
    cmd_received_ = true;
    cur_.cdb = cdb;
    record[conn_].commands.push_back(cur_);
    const target_behaviour& b = behaviour[conn_];
    scsipi_test::mem_unit& u = units.unit(conn_, cur_.lun);
    int t = conn_;
    int lun = cur_.lun;
    // Target, LUN and CDB are captured by value because a write executes only when its last data
    // arrives, possibly after a disconnection and other commands have changed conn_ and cur_.
    auto run_unit = [this, t, lun, cdb](std::vector<uint8_t> out, std::vector<uint8_t>& in) -> uint8_t {
        scsipi_test::mem_unit& unit = units.unit(t, lun);
        if (!unit.present) {
            // No unit there: INQUIRY says so, anything else is refused.
            if (cdb[0] == SCSI_INQUIRY) {
                in.assign(std::min<size_t>(36, cdb[4]), 0);
                if (!in.empty()) in[0] = 0x7f;
                return 0;
            }
            if (cdb[0] == SCSI_REQUEST_SENSE && !unit.pending_sense.empty()) {
                in.assign(unit.pending_sense.begin(), unit.pending_sense.begin() + std::min<size_t>(32, cdb[4]));
                unit.pending_sense.clear();
                return 0;
            }
            // The refusal leaves sense data behind for the next REQUEST SENSE to this unit, which
            // returns it once and clears it.
            unit.pending_sense.assign(32, 0);
            unit.pending_sense[0] = 0x70;
            unit.pending_sense[2] = SKEY_ILLEGAL_REQUEST;
            unit.pending_sense[12] = 0x25;
            return SCSI_CHECK;
        }
        static std::vector<uint8_t> buf(256 * 1024);
        scsipi_periph p{};
        p.target = t;
        p.lun = lun;
        scsipi_xfer xs{};
        xs.periph = &p;
        std::vector<uint8_t> c = cdb;
        xs.cmd = c.data();
        xs.cmd_len = static_cast<int>(c.size());
        if (!out.empty()) {
            xs.data = out.data();
            xs.data_len = static_cast<int>(out.size());
            xs.control = XFER_DATA_OUT;
        } else {
            // A command without outgoing data is offered the whole buffer, and the residue tells
            // how much came back. Returning 512 bytes leaves a residue of 261632, so 512 bytes are
            // copied out. The copy matters because the static buffer is shared by later commands.
            xs.data = buf.data();
            xs.data_len = static_cast<int>(buf.size());
            xs.control = XFER_DATA_IN;
        }
        units.execute(&xs);
        if (out.empty() && xs.error == XERR_NONE && !no_data(cdb[0]))
            in.assign(buf.begin(), buf.begin() + (xs.data_len - xs.resid));
        if (xs.error == XERR_NONE) return 0;
        return xs.scsi_status == SCSI_CHECK ? SCSI_CHECK : 0x08;
    };
    (void)u;
    uint32_t out_len = out_length(cdb);
    // The target disconnects only if it is set up to do so and the identify message gave it
    // permission.
    bool disc = (b.disconnect || b.disconnect_after >= 0) && cur_.may_disconnect;
    // What follows the data: the status and the completion message.
    auto tail = [this, t](uint8_t status) {
        // The ending is built when the command has executed, so for a write the status override is
        // read after the data is in, not when the command arrives.
        std::deque<bus_step> d;
        target_behaviour& bb = behaviour[t];
        if (!bb.msg_before_status.empty()) {
            d.push_back(msg_in(bb.msg_before_status));
            bb.msg_before_status.clear();                   // once
        }
        d.push_back(bus_step{PH_STATUS, {static_cast<uint8_t>(bb.status >= 0 ? bb.status : status)}});
        d.push_back(msg_in({0x00}));
        d.push_back(free_step());
        return d;
    };
    std::deque<bus_step> rest;
    if (b.drop_bus_after_command) {
        // The command has been recorded but is not executed: the unit never sees it and no status
        // follows.
        bus_step f = free_step();
        f.expected_free = false;
        steps_.push_back(f);
        return;
    }
    if (out_len > 0) {
        // The gathered data is shared because steps are copied and a split write has two of them,
        // both of which must append to the same buffer.
        auto data = std::make_shared<std::vector<uint8_t>>();
        auto finish = [this, data, run_unit, tail](const std::vector<uint8_t>& got) {
            data->insert(data->end(), got.begin(), got.end());
            std::vector<uint8_t> none;
            uint8_t status = run_unit(*data, none);
            // The data-out step is the last one queued when this runs, so appending puts the
            // ending directly behind it.
            for (auto& s : tail(status)) steps_.push_back(s);
        };
        uint32_t first = out_len;
        // With disconnect_after at 512 and a 2048-byte write, the target takes 512 bytes, sends 02
        // 04 (save data pointer, disconnect), frees the bus and asks for the other 1536 after
        // reselecting.
        if (b.disconnect_after >= 0 && disc && static_cast<uint32_t>(b.disconnect_after) < out_len) first = b.disconnect_after;
        bus_step d{PH_DATA_OUT};
        d.want = first;
        d.stall = b.stall_data;
        if (first == out_len) {
            d.done = finish;
            rest.push_back(d);
        } else {
            d.done = [data](const std::vector<uint8_t>& got) { data->insert(data->end(), got.begin(), got.end()); };
            rest.push_back(d);
            rest.push_back(msg_in({0x02, 0x04}));
            bus_step f = free_step();
            rest.push_back(f);
            bus_step d2{PH_DATA_OUT};
            d2.want = out_len - first;
            d2.done = finish;
            rest.push_back(d2);
        }
    } else {
        std::vector<uint8_t> in;
        // Here the unit executes as soon as the command arrives. Data and status are fixed from
        // then on, even if a disconnection delays their delivery.
        uint8_t status = run_unit({}, in);
        if (!in.empty()) {
            size_t first = in.size();
            if (b.disconnect_after >= 0 && disc && static_cast<size_t>(b.disconnect_after) < in.size()) first = b.disconnect_after;
            bus_step d{PH_DATA_IN, std::vector<uint8_t>(in.begin(), in.begin() + static_cast<long>(first))};
            d.stall = b.stall_data;
            rest.push_back(d);
            if (first < in.size()) {
                rest.push_back(msg_in({0x02, 0x04}));
                rest.push_back(free_step());
                rest.push_back(bus_step{PH_DATA_IN, std::vector<uint8_t>(in.begin() + static_cast<long>(first), in.end())});
            }
        }
        for (auto& s : tail(status)) rest.push_back(s);
    }
    if (disc && b.disconnect) {
        // These two go in front in reverse order, giving the message first and then the bus free.
        // Combined with disconnect_after the command disconnects twice.
        rest.push_front(free_step());
        rest.push_front(msg_in({0x02, 0x04}));
    }
    // Disconnections inside `rest` park what follows them until the reselection.
    park_rest(std::move(rest));
}

// Runs the steps up to the first bus-free among them; what follows waits for a reselection.
void siop_model::park_rest(std::deque<bus_step> rest) {
    while (!rest.empty()) {
        bus_step s = std::move(rest.front());
        rest.pop_front();
        // A bus free with nothing behind it is the normal end of a command and stays an ordinary
        // step.
        if (s.bus_free && !rest.empty()) {
            auto later = std::make_shared<std::deque<bus_step>>(std::move(rest));
            nexus n = cur_;
            int t = conn_;
            // Parking happens in the callback, so the command can be reselected only once the bus
            // has really been freed. The nexus is a copy because the next connection overwrites
            // cur_.
            s.done = [this, later, n, t](const std::vector<uint8_t>&) {
                record[t].waiting.push_back(n);
                record[t].waiting_steps.push_back(std::move(*later));
            };
            steps_.push_back(std::move(s));
            return;
        }
        steps_.push_back(std::move(s));
    }
}

// On success the target is connected with its message-in queued, and the caller must set dsp_
// itself. Raw reselections go first, then the lowest-numbered target with parked work.
bool siop_model::try_reselect() {
    if (!raw_resel_.empty()) {
        auto [t, msgs] = raw_resel_.front();
        raw_resel_.pop_front();
        std::vector<bus_step> then = raw_then_.front();
        raw_then_.pop_front();
        conn_ = t;
        cur_ = nexus{};
        // The command phase is over for a reselecting target. With this false, advance() would ask
        // for a new command when the steps run out instead of freeing the bus.
        cmd_received_ = true;
        steps_.clear();
        steps_.push_back(msg_in(msgs));
        for (auto& s : then) steps_.push_back(s);
        regs_[R_SSID] = static_cast<uint8_t>(0x80 | t);
        regs_[R_SCNTL2] |= SDU;
        ++record[t].reselections;
        return true;
    }
    for (int t = 0; t < 16; ++t) {
        target_record& r = record[t];
        if (r.waiting.empty()) continue;
        // A held target needs a credit from release_reselection() and spends one for each
        // reselection.
        if (behaviour[t].hold_reselection && resel_credit_[t] == 0) continue;
        if (behaviour[t].hold_reselection && resel_credit_[t] > 0) --resel_credit_[t];
        size_t i = behaviour[t].reselect_newest_first ? r.waiting.size() - 1 : 0;
        nexus n = r.waiting[i];
        std::deque<bus_step> later = std::move(r.waiting_steps[i]);
        r.waiting.erase(r.waiting.begin() + static_cast<long>(i));
        r.waiting_steps.erase(r.waiting_steps.begin() + static_cast<long>(i));
        conn_ = t;
        cur_ = n;
        cmd_received_ = true;
        steps_.clear();
        // A reselecting target names its command by a simple queue tag, whatever the type.
        std::vector<uint8_t> ident{static_cast<uint8_t>(0x80 | n.lun)};
        if (n.tag >= 0) {
            ident.push_back(0x20);
            ident.push_back(static_cast<uint8_t>(n.tag));
        }
        steps_.push_back(msg_in(ident));
        // Going through park_rest() again lets the resumed command disconnect once more if another
        // bus free lies in the middle of its remaining steps.
        park_rest(std::move(later));
        regs_[R_SSID] = static_cast<uint8_t>(0x80 | t);
        regs_[R_SCNTL2] |= SDU;
        ++r.reselections;
        return true;
    }
    return false;
}

// A stall leaves dsp_ on the instruction that met it, so once the stall is lifted the processor
// repeats that instruction from the start.
void siop_model::release() {
    if (state_ != waiting_target) return;
    if (stall_selection_) {
        stall_selection_ = false;
        behaviour[stalled_target_].stall_selection = false;
    } else if (!steps_.empty()) {
        steps_.front().stall = false;
    }
    state_ = running;
    run();
}

void siop_model::release_reselection(int n) {
    // The credit is set for each target separately and replaces what was left. A negative n is as
    // good as unlimited, and 0 holds the targets again.
    for (int t = 0; t < 16; ++t) resel_credit_[t] = n < 0 ? 1 << 30 : n;
    if (state_ == waiting_resel && try_reselect()) {
        dsp_ = resel_next_;
        state_ = running;
        run();
    }
}

void siop_model::reselect_raw(int target, std::vector<uint8_t> msgs, std::vector<bus_step> then) {
    // By default the target then asks for a data phase, which no command of its will take.
    if (then.empty()) then.push_back(bus_step{PH_DATA_IN, {0}});
    raw_resel_.emplace_back(target, std::move(msgs));
    raw_then_.push_back(std::move(then));
    // If the program is not waiting at this moment, the entry stays queued until the next WAIT
    // RESELECT.
    if (state_ == waiting_resel && try_reselect()) {
        dsp_ = resel_next_;
        state_ = running;
        run();
    }
}

void siop_model::change_bus_mode(uint8_t mode, int settling) {
    bus_mode = mode;
    sbmc_settling_ = settling;
    // DSP is made to show where the program stood, and the processor halts even when this
    // interrupt is masked.
    set_reg32(R_DSP, dsp_);
    state_ = halted_st;
    scsi_interrupt(SBMC);
}

void siop_model::inject_script_interrupt(uint32_t code, uint32_t dsa, uint32_t dsp) {
    // The registers are set up as an INT instruction would leave them, and before the interrupt is
    // raised, as a handler may read them at once.
    set_reg32(R_DSA, dsa);
    set_reg32(R_DSPS, code);
    dsp_ = dsp;
    set_reg32(R_DSP, dsp);
    dma_interrupt(SIR);
}

void siop_model::inject_dma_interrupt(uint8_t dstat) { dma_interrupt(dstat); }

void siop_model::inject_scsi_interrupt(uint16_t sist, int ph, uint32_t dsa) {
    set_reg32(R_DSA, dsa);
    regs_[R_SSTAT1] = static_cast<uint8_t>(ph & 7);
    scsi_interrupt(sist);
}

// The connected target's next request, which a block move or a phase wait needs: false
// when the chip must stop instead (the target stalls, or frees the bus unexpectedly).
bool siop_model::target_requests(bool waiting) {
    if (ack_held_ && waiting) {
        ADD_FAILURE() << "waiting for a request while ACK is held, at 0x" << std::hex << dsp_;
        state_ = halted_st;
        return false;
    }
    advance();
    if (steps_.empty()) return true;
    if (steps_.front().stall) {
        state_ = waiting_target;
        return false;
    }
    if (steps_.front().bus_free) {
        // dsp_ still points at the instruction that wanted the phase. If no unexpected disconnect
        // is taken, it executes again with nobody connected, and a block move then reports SGE.
        disconnect_bus(false);
        return false;
    }
    return true;
}

// ---- The SCRIPTS processor.
void siop_model::step() {
    uint8_t* p = mem(dsp_, 8);
    if (p == nullptr) {
        dma_interrupt(BF);
        return;
    }
    ++fetches[dsp_];
    uint32_t w0, w1;
    memcpy(&w0, p, 4);
    memcpy(&w1, p + 4, 4);
    // Stored little-endian, the word leaves its low 24 bits in DBC and its opcode byte in DCMD.
    set_reg32(R_DBC, w0);                                   // DCMD and DBC
    set_reg32(R_DSPS, w1);
    uint32_t next = dsp_ + 8;
    uint32_t dsa = reg32(R_DSA);
    switch (w0 >> 30) {
    case 0: block_move(w0, w1); break;
    case 1: {
        uint32_t opc = (w0 >> 27) & 7;
        // Opcodes 5 to 7 are register operations: 5 goes from SFBR to a register, 6 from a
        // register to SFBR, and 7 modifies a register in place. They use read_reg() and
        // write_reg(), so side effects apply; moving CTEST2 to SFBR clears SIGP.
        if (opc >= 5) {
            uint32_t op = (w0 >> 24) & 7;
            uint32_t r = (w0 >> 16) & 0x7f;
            uint8_t data = static_cast<uint8_t>(w0 >> 8);
            uint8_t src = opc == 5 ? regs_[R_SFBR] : read_reg(r);
            uint32_t res = 0;
            switch (op) {
            case 0: res = data; break;
            case 1: res = static_cast<uint32_t>(src) << 1 | (carry_ ? 1 : 0); break;
            case 2: res = src | data; break;
            case 3: res = src ^ data; break;
            case 4: res = src & data; break;
            case 5: res = src >> 1 | (carry_ ? 0x80 : 0); break;
            case 6: res = static_cast<uint32_t>(src) + data; break;
            case 7: res = static_cast<uint32_t>(src) + data + (carry_ ? 1 : 0); break;
            }
            // res is wider than a byte so that the bit carried out survives: shifting 0x80 left
            // gives 0x100 and sets carry.
            if (op == 1 || op == 6 || op == 7) carry_ = res > 0xff;
            if (op == 5) carry_ = src & 1;
            if (opc == 6) regs_[R_SFBR] = static_cast<uint8_t>(res);
            else write_reg(r, static_cast<uint8_t>(res));
            dsp_ = next;
            break;
        }
        // Relative addresses count from the following instruction. At 0x1000 an offset of 0xfffff8
        // gives 0x1008 - 8, the instruction itself.
        uint32_t alt = (w0 & 0x04000000) ? next + static_cast<uint32_t>(sext24(w1)) : w1;
        switch (opc) {
        case 0: {                                           // SELECT
            uint32_t id = (w0 & 0x02000000) ? 0 : w0;
            // In table form the parameters come from a 4-byte entry at DSA plus a signed offset.
            // An entry of 0x33050800 selects target 5 with SCNTL3 0x33 and SXFER 0x08.
            if (w0 & 0x02000000) {
                uint8_t* e = mem(dsa + static_cast<uint32_t>(sext24(w0)), 4);
                if (e == nullptr) {
                    dma_interrupt(BF);
                    return;
                }
                memcpy(&id, e, 4);
            }
            int t = (id >> 16) & 0xf;
            bool reselect_first = false;
            if (reselect_wins_selection) {
                for (int u = 0; u < 16; ++u)
                    if (!record[u].waiting.empty()) reselect_first = true;
            }
            // This plays the race in which a target reselects just as the chip arbitrates. It
            // happens once per request: the selection is abandoned, control goes to the alternate
            // address, and resel_now_ marks the reselection for the WAIT RESELECT expected there.
            if (reselect_first) {
                reselect_wins_selection = false;
                resel_now_ = true;
                dsp_ = alt;
                break;
            }
            if (!behaviour[t].present) {
                dsp_ = next;
                scsi_interrupt(STO);
                return;
            }
            if (behaviour[t].stall_selection) {
                stall_selection_ = true;
                stalled_target_ = t;
                state_ = waiting_target;
                return;
            }
            regs_[R_SCNTL3] = static_cast<uint8_t>(id >> 24);
            regs_[R_SXFER] = static_cast<uint8_t>(id >> 8);
            atn_ = (w0 & 0x01000000) != 0;
            ++record[t].selections;
            connect(t, atn_);
            dsp_ = next;
            break;
        }
        case 1:                                             // WAIT DISCONNECT
            if (conn_ >= 0) {
                if (steps_.empty() || !steps_.front().bus_free) {
                    state_ = waiting_target;
                    return;
                }
                disconnect_bus(true);
                // If SDU was still set, the disconnect has halted the processor, and dsp_ stays on
                // this instruction.
                if (state_ != running) return;
            }
            dsp_ = next;
            break;
        case 2:                                             // WAIT RESELECT
            // resel_now_ is tested first so that try_reselect() is called just once on either
            // path; a second call could consume another parked command.
            if (resel_now_ || try_reselect()) {
                if (resel_now_) {
                    resel_now_ = false;
                    (void)try_reselect();
                }
                dsp_ = next;
                break;
            }
            // A reselection wins over a pending signal. Checking the latch here means that a
            // signal sent before the program got this far is not lost.
            if (sigp_) {
                dsp_ = alt;
                break;
            }
            regs32_alt_ = alt;
            resel_next_ = next;
            dsp_ = next;                                    // as the chip shows it while waiting
            set_reg32(R_DSP, dsp_);
            state_ = waiting_resel;
            return;
        case 3:                                             // SET
        case 4: {                                           // CLEAR
            bool set = opc == 3;
            if (w0 & 0x400) carry_ = set;
            if (w0 & 0x08) atn_ = set;
            dsp_ = next;
            // Dropping ACK ends the message-in, and the target then moves on. ATN was updated
            // first, so clearing ACK and ATN together asks for no message-out, while ATN left set
            // puts one ahead of everything queued.
            if ((w0 & 0x40) && !set && ack_held_) {
                ack_held_ = false;
                if (conn_ >= 0 && atn_) {
                    bus_step s{PH_MSG_OUT};
                    s.done = [this](const std::vector<uint8_t>& m) { on_msg_out(m); };
                    steps_.push_front(s);
                } else if (!steps_.empty() && steps_.front().bus_free) {
                    disconnect_bus(true);
                }
            }
            break;
        }
        default: dma_interrupt(IID); return;
        }
        break;
    }
    case 2: {
        uint32_t opc = (w0 >> 27) & 7;
        bool cmp_phase = w0 & 0x00020000, cmp_data = w0 & 0x00040000, wait = w0 & 0x00010000;
        // A phase can be compared only once the target has decided on its next step. If it stalls
        // or leaves, the instruction is given up with dsp_ unchanged.
        if ((wait || cmp_phase) && conn_ >= 0 && !target_requests(wait)) return;
        bool cond = true;
        if (cmp_phase) cond = cond && conn_ >= 0 && phase() == static_cast<int>((w0 >> 24) & 7);
        if (cmp_data) {
            uint8_t mask = static_cast<uint8_t>(w0 >> 8);
            // Mask bits that are set are ignored. With data 0x80 and mask 0x7f only bit 7 counts,
            // so an SFBR of 0xc1 matches.
            cond = cond && ((regs_[R_SFBR] & ~mask) == (static_cast<uint8_t>(w0) & ~mask));
        }
        if (w0 & 0x00200000) cond = cond && carry_;
        // With no condition selected cond stays true, so bit 19 set makes the transfer
        // unconditional and bit 19 clear makes it never happen.
        bool take = (w0 & 0x00080000) ? cond : !cond;
        uint32_t target = (w0 & 0x00800000) ? next + static_cast<uint32_t>(sext24(w1)) : w1;
        switch (opc) {
        case 0: dsp_ = take ? target : next; break;
        case 1:
            // TEMP holds a single return address, so a nested call overwrites it unless the
            // program saves it first.
            if (take) set_reg32(R_TEMP, next);
            dsp_ = take ? target : next;
            break;
        case 2: dsp_ = take ? reg32(R_TEMP) : next; break;
        case 3:
            dsp_ = next;
            if (take) {
                ++ints[w1];
                set_reg32(R_DSPS, w1);
                // DSP points past the INT before the interrupt is raised, so a handler can read it
                // to continue the program from there.
                set_reg32(R_DSP, dsp_);
                dma_interrupt(SIR);
                return;
            }
            break;
        default: dma_interrupt(IID); return;
        }
        break;
    }
    case 3:
        // A memory move is three words long; the destination is the third, which is why it is
        // fetched separately and dsp_ moves on by 12.
        if ((w0 >> 29) == 6) {                              // memory move
            uint8_t* q = mem(dsp_ + 8, 4);
            uint32_t dst = 0;
            if (q != nullptr) memcpy(&dst, q, 4);
            uint32_t n = w0 & 0xffffff;
            uint8_t* s = mem(w1, n);
            uint8_t* d = mem(dst, n);
            if (q == nullptr || s == nullptr || d == nullptr) {
                dma_interrupt(BF);
                return;
            }
            memmove(d, s, n);
            dsp_ += 12;
            break;
        }
        dma_interrupt(IID);
        return;
    }
    set_reg32(R_DSP, dsp_);
}

void siop_model::block_move(uint32_t w0, uint32_t w1) {
    uint32_t next = dsp_ + 8;
    int ph = static_cast<int>((w0 >> 24) & 7);
    uint32_t count = w0 & 0xffffff, addr = w1;
    if (w0 & 0x10000000) {
        uint8_t* e = mem(reg32(R_DSA) + static_cast<uint32_t>(sext24(w1)), 8);
        if (e == nullptr) {
            dma_interrupt(BF);
            return;
        }
        memcpy(&count, e, 4);
        memcpy(&addr, e + 4, 4);
        // The table entry holds a count and an address, and only the low 24 bits of the count word
        // are a length.
        count &= 0xffffff;
    }
    if (count == 0) {
        dsp_ = next;
        dma_interrupt(IID);
        return;
    }
    if (conn_ < 0) {
        dsp_ = next;
        scsi_interrupt(SGE);
        return;
    }
    if (!target_requests(true)) return;
    uint8_t* m = mem(addr, count);
    if (m == nullptr) {
        dma_interrupt(BF);
        return;
    }
    bool in = ph == PH_DATA_IN || ph == PH_STATUS || ph == PH_MSG_IN;
    uint32_t moved = 0;
    // One move may drain several steps in a row of the same phase. It stops early at a phase
    // change, a bus free, or a stall met after some bytes have moved; a stall at the start was
    // already handled by target_requests().
    while (moved < count && !steps_.empty() && steps_.front().phase == ph && !steps_.front().bus_free &&
           !(moved > 0 && steps_.front().stall)) {
        bus_step& s = steps_.front();
        bool done = false;
        if (in) {
            uint32_t n = std::min<uint32_t>(count - moved, static_cast<uint32_t>(s.in.size() - s.pos));
            if (moved == 0 && n > 0) regs_[R_SFBR] = s.in[s.pos];
            memcpy(m + moved, s.in.data() + s.pos, n);
            s.pos += n;
            moved += n;
            done = s.pos == s.in.size();
        } else {
            // A want of 0 accepts whatever this move offers and finishes with it. Otherwise the
            // step stays at the front across moves until it is full, so a want of 1024 can be met
            // by two moves of 512.
            uint32_t want = s.want != 0 ? s.want - static_cast<uint32_t>(s.got.size()) : count - moved;
            uint32_t n = std::min(count - moved, want);
            if (moved == 0 && n > 0) regs_[R_SFBR] = m[0];
            s.got.insert(s.got.end(), m + moved, m + moved + n);
            moved += n;
            done = s.want == 0 || s.got.size() == s.want;
        }
        if (done) {
            // The step is taken out of the queue before its callback runs, because callbacks add
            // steps themselves. The reference s must not be used after the pop.
            bus_step fin = std::move(s);
            steps_.pop_front();
            if (fin.done) fin.done(fin.got);
        }
    }
    // The last message byte stays unacknowledged until the program clears ACK, which gives it the
    // chance to raise ATN first.
    if (ph == PH_MSG_IN) ack_held_ = true;
    dsp_ = next;
    if (moved < count && ph != PH_MSG_IN) {
        uint32_t remaining = count - moved;
        if (ph == PH_DATA_OUT) {
            // Bytes the chip took from memory and still holds.
            uint32_t held = fifo_bytes + sstat0_olf + sstat0_orf + sstat2_olf + sstat2_orf;
            // DBC counts what was fetched from memory, so bytes stuck in the chip are subtracted
            // too. With 412 bytes not sent, 10 in the FIFO and one in a latch, DBC reads 401.
            // DFIFO is derived from 411 and gives 0x1b, and (0x1b - 0x11) & 0x7f recovers the 10.
            remaining -= held;
            regs_[R_SSTAT0] = static_cast<uint8_t>((sstat0_olf ? 0x20 : 0) | (sstat0_orf ? 0x40 : 0));
            regs_[R_SSTAT2] = static_cast<uint8_t>((sstat2_olf ? 0x20 : 0) | (sstat2_orf ? 0x40 : 0));
            uint32_t counted = remaining + fifo_bytes;
            regs_[R_DFIFO] = static_cast<uint8_t>(counted & (large_fifo ? 0xff : 0x7f));
            regs_[R_CTEST5] = static_cast<uint8_t>((regs_[R_CTEST5] & ~3) | (large_fifo ? (counted >> 8) & 3 : 0));
            uint32_t dfbc = fifo_bytes + sstat0_orf + sstat2_orf;
            regs_[R_DFBC] = static_cast<uint8_t>(dfbc);
            regs_[R_DFBC + 1] = static_cast<uint8_t>(dfbc >> 8);
        }
        regs_[R_DBC] = static_cast<uint8_t>(remaining);
        regs_[R_DBC + 1] = static_cast<uint8_t>(remaining >> 8);
        regs_[R_DBC + 2] = static_cast<uint8_t>(remaining >> 16);
        set_reg32(R_DSP, dsp_);
        scsi_interrupt(MA);
        return;
    }
    if (moved < count) {                                    // message in: fewer bytes than asked
        set_reg32(R_DSP, dsp_);
        scsi_interrupt(MA);
    }
}

}  // namespace sioptest
