// The OHCI controller model of ohci_model.h.
#include "tests/host/dev/usb/ohci/ohci_model.h"

#include "dev/usb/usb_wire.h"

namespace ohcitest {
namespace {

// Plays an OHCI controller against a driver: register accesses arrive through a port range and
// change state at once, while each tick runs one frame over descriptor lists in host memory.
// Descriptors that finish are linked onto done_chain through their own next words and noted in
// retired; write_back then hands the chain to the driver and empties both together. hold_frame
// splits a frame in two, reading the endpoint heads now and leaving a later tick to run them. Bus
// addresses are cast straight to host pointers, so descriptors and buffers must lie in the low 4
// GB.
template <class T>
T* at(uint32_t busaddr) { return reinterpret_cast<T*>(static_cast<uintptr_t>(busaddr)); }

// The explicit bit says the descriptor carries its own toggle, whose value is the lower bit;
// without it the endpoint's carry bit decides.
constexpr uint32_t td_toggle_mask = 0x03000000, td_toggle_explicit = 0x02000000, td_toggle_1 = 0x01000000;

}  // namespace

// Hands out the pointer by reference so that a test can both install and clear the model; it is
// null until then.
ohci_model*& current_model() {
    static ohci_model* m = nullptr;
    return m;
}

void ohci_model::attach() {
    // The range's end is inclusive. The handlers capture this, so the model must not move or die
    // while the range is attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t port, int) { return in(port - base); },
                          [this](uint16_t port, uint32_t v, int) { out(port - base, v); }});
    // firmware_owned is looked at only here, so a test must set it before attaching.
    if (firmware_owned) control |= OHCI_IR;
}

uint32_t ohci_model::in(uint32_t reg) {
    switch (reg) {
    case OHCI_REVISION: return revision;
    case OHCI_CONTROL: return control;
    case OHCI_COMMAND_STATUS:
        // Reading advances the reset: with reset_reads at 1, the first read still shows the bit
        // and the second finds it clear. A negative count never clears it.
        if ((cmdstatus & OHCI_HCR) && reset_left >= 0) {
            if (reset_left == 0) cmdstatus &= ~OHCI_HCR;
            else --reset_left;
        }
        return cmdstatus;
    case OHCI_INTERRUPT_STATUS: return isr;
    case OHCI_INTERRUPT_ENABLE:
    case OHCI_INTERRUPT_DISABLE: return ier;
    case OHCI_HCCA: return hcca;
    case OHCI_CONTROL_HEAD_ED: return ctrl_head;
    case OHCI_BULK_HEAD_ED: return bulk_head;
    case OHCI_FM_INTERVAL: return fm_interval;
    case OHCI_FM_NUMBER: return frame;
    case OHCI_PERIODIC_START: return periodic_start;
    case OHCI_RH_DESCRIPTOR_A: return desca;
    case OHCI_RH_DESCRIPTOR_B: return descb;
    case OHCI_RH_STATUS: return rh_status;
    default:
        // Port registers are four bytes apart and ports count from 1, so the first register's
        // offset gives index 0 / 4 + 1 = 1.
        if (reg >= OHCI_RH_PORT_STATUS_1 && reg < span) return ports[(reg - OHCI_RH_PORT_STATUS_1) / 4 + 1];
        return 0;
    }
}

void ohci_model::out(uint32_t reg, uint32_t v) {
    // Logged before decoding, so last_write and write_count also see writes that change nothing.
    writes.emplace_back(reg, v);
    switch (reg) {
    case OHCI_CONTROL:
        // The routing bit is the firmware's: the driver cannot clear it.
        control = (v & ~OHCI_IR) | (control & OHCI_IR);
        return;
    case OHCI_COMMAND_STATUS:
        // Starts the countdown that tick finishes by clearing the routing bit. A value of zero or
        // less never fires, because tick counts down only from a positive one.
        if ((v & OHCI_OCR) && (control & OHCI_IR)) firmware_left = firmware_ms;
        if (v & OHCI_HCR) {
            reset_left = reset_reads;
            // A reset drops the list enables and leaves the controller suspended, so tick runs no
            // frames until the driver makes it operational again. The routing bit survives.
            control = (control & OHCI_IR) | OHCI_HCFS_SUSPEND;
        }
        // These bits can only be set by a write: the reset bit goes away through reads, the two
        // list bits at the end of a frame.
        cmdstatus |= v & (OHCI_HCR | OHCI_CLF | OHCI_BLF);
        return;
    case OHCI_INTERRUPT_STATUS: isr &= ~v; return;
    case OHCI_INTERRUPT_ENABLE: ier |= v; return;
    case OHCI_INTERRUPT_DISABLE: ier &= ~v; return;
    case OHCI_HCCA: hcca = v; return;
    case OHCI_CONTROL_HEAD_ED: ctrl_head = v; return;
    case OHCI_BULK_HEAD_ED: bulk_head = v; return;
    case OHCI_FM_INTERVAL: fm_interval = v; return;
    case OHCI_PERIODIC_START: periodic_start = v; return;
    case OHCI_RH_DESCRIPTOR_A: desca = v; return;
    case OHCI_RH_DESCRIPTOR_B: descb = v; return;
    case OHCI_RH_STATUS: rh_status |= v & OHCI_LPSC; return;
    default: break;
    }
    if (reg < OHCI_RH_PORT_STATUS_1 || reg >= span) return;
    uint32_t& p = ports[(reg - OHCI_RH_PORT_STATUS_1) / 4 + 1];
    // Written bits are commands and differ from what they read as: the connect status position
    // disables the port. Enable and reset take effect only with a device connected.
    if (v & OHCI_PORT_CCS) p &= ~UPS_PORT_ENABLED;
    if ((v & OHCI_PORT_PES) && (p & UPS_CURRENT_CONNECT_STATUS)) p |= UPS_PORT_ENABLED;
    if (v & OHCI_PORT_PSS) p |= UPS_SUSPEND;
    if (v & OHCI_PORT_POCI) p &= ~UPS_SUSPEND;
    if ((v & OHCI_PORT_PRS) && (p & UPS_CURRENT_CONNECT_STATUS)) p |= UPS_RESET;
    if (v & OHCI_PORT_PPS) p |= UPS_PORT_POWER;
    if (v & OHCI_PORT_LSDA) p &= ~UPS_PORT_POWER;
    p &= ~(v & UPS_C_MASK);                // change bits: write one to clear
}

uint32_t ohci_model::last_write(uint32_t reg) const {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
        if (it->first == reg) return it->second;
    return ~0u;
}

int ohci_model::write_count(uint32_t reg, uint32_t value) const {
    int n = 0;
    for (const auto& w : writes) n += w.first == reg && w.second == value;
    return n;
}

void ohci_model::connect(int n, bool on, bool low_speed) {
    uint32_t& p = ports[n];
    if (on) p |= uint32_t{UPS_CURRENT_CONNECT_STATUS} | (low_speed ? uint32_t{UPS_LOW_SPEED} : 0u);
    else p &= ~uint32_t{UPS_CURRENT_CONNECT_STATUS | UPS_PORT_ENABLED | UPS_LOW_SPEED};
    p |= OHCI_PORT_CSC;
    isr |= OHCI_RHSC;
}

void ohci_model::tick() {
    ++ms;
    if (firmware_left > 0 && --firmware_left == 0) control &= ~OHCI_IR;
    // Port resets finish even while no schedule runs. No interrupt cause is raised for it, only
    // the port's change bit.
    for (int n = 1; n <= OHCI_MAX_PORTS; ++n)
        if ((ports[n] & UPS_RESET) && !reset_sticks) {
            ports[n] &= ~UPS_RESET;
            ports[n] |= uint32_t{UPS_PORT_ENABLED} | OHCI_PORT_PRSC;
        }
    // During a hold, time, firmware and port resets go on but no new frame starts. The tick that
    // ends the hold finishes the old frame and nothing more.
    if (hold_left > 0) {
        if (--hold_left == 0) finish_held_frame();
        return;
    }
    if ((control & OHCI_HCFS_MASK) != OHCI_HCFS_OPERATIONAL || hcca == 0) return;
    ++frame;
    auto* h = at<ohci_hcca>(hcca);
    h->hcca_frame_number = frame;
    if (control & OHCI_PLE) run_list(h->hcca_interrupt_table[frame % OHCI_NO_INTRS], true);
    if (control & OHCI_CLE) run_list(ctrl_head, false);
    if (control & OHCI_BLE) run_list(bulk_head, false);
    // The lists above are walked on their enable bits alone, so these bits do not gate the work;
    // they are just consumed.
    cmdstatus &= ~(OHCI_CLF | OHCI_BLF);
    write_back();
}

void ohci_model::hold_frame(int ms_held) {
    if ((control & OHCI_HCFS_MASK) != OHCI_HCFS_OPERATIONAL || hcca == 0 || ms_held <= 0) return;
    ++frame;
    auto* h = at<ohci_hcca>(hcca);
    h->hcca_frame_number = frame;
    held.clear();
    if (control & OHCI_PLE) list_eds(h->hcca_interrupt_table[frame % OHCI_NO_INTRS], held);
    if (control & OHCI_CLE) list_eds(ctrl_head, held);
    if (control & OHCI_BLE) list_eds(bulk_head, held);
    hold_left = ms_held;
}

// The endpoints of a list a frame would run a general descriptor at, as read now.
void ohci_model::list_eds(uint32_t addr, std::vector<held_ed>& out) {
    for (int n = 0; addr != 0 && n <= 4096; ++n) {
        auto* ed = at<ohci_ed>(addr);
        bool iso = ed->ed_flags & OHCI_ED_FORMAT_ISO;
        // Isochronous endpoints are left out because the held frame is finished with run_td. The
        // head is kept whole, toggle carry included.
        if (!(ed->ed_flags & OHCI_ED_SKIP) && !(ed->ed_headp & OHCI_HALTED) && !iso &&
            (ed->ed_headp & OHCI_HEADMASK) != (ed->ed_tailp & OHCI_HEADMASK))
            out.push_back({addr, ed->ed_headp});
        addr = ed->ed_nexted;
    }
}

// The stalled frame goes on with what it had read: the endpoint's head as it was then. A
// descriptor that is not retired (a NAK) leaves the endpoint as the driver has it now.
void ohci_model::finish_held_frame() {
    for (const held_ed& e : held) {
        auto* ed = at<ohci_ed>(e.addr);
        uint32_t now = ed->ed_headp;
        size_t before = retired.size();
        ed->ed_headp = e.headp;
        (void)run_td(ed);
        // run_td returns false for an error as well as for a NAK, so growth of retired is what
        // shows that the descriptor was consumed.
        if (retired.size() == before) ed->ed_headp = now;
    }
    held.clear();
    cmdstatus &= ~(OHCI_CLF | OHCI_BLF);
    write_back();
}

// Walks one list of endpoint descriptors (the periodic one runs on into the isochronous
// list); bounded, so that a driver's loop fails the test rather than hanging it.
void ohci_model::run_list(uint32_t addr, bool periodic) {
    for (int n = 0; addr != 0; ++n) {
        if (n > 4096) {
            ADD_FAILURE() << "endpoint list loops at 0x" << std::hex << addr;
            return;
        }
        auto* ed = at<ohci_ed>(addr);
        bool iso = ed->ed_flags & OHCI_ED_FORMAT_ISO;
        if (!(ed->ed_flags & OHCI_ED_SKIP) && !(ed->ed_headp & OHCI_HALTED) && (!iso || periodic)) {
            // Equal head and tail mean an empty queue; the flag bits in the head must be masked
            // off first. The cap of 64 bounds one endpoint's work in a frame.
            for (int k = 0; k < 64 && (ed->ed_headp & OHCI_HEADMASK) != (ed->ed_tailp & OHCI_HEADMASK); ++k)
                if (!(iso ? run_itd(ed) : run_td(ed))) break;
        }
        addr = ed->ed_nexted;
    }
}

bool ohci_model::run_td(ohci_ed* ed) {
    auto* td = at<ohci_td>(ed->ed_headp & OHCI_HEADMASK);
    uint32_t mps = ohci_ed_get_maxp(ed->ed_flags);
    packet p{};
    p.addr = static_cast<uint8_t>(ed->ed_flags & OHCI_ED_ADDRMASK);
    p.ep = static_cast<uint8_t>((ed->ed_flags & OHCI_ED_ENMASK) >> 7);
    uint32_t eddir = ed->ed_flags & OHCI_ED_DIR_MASK;
    // The endpoint's direction wins; when it names neither, as on a control pipe, the descriptor
    // says whether this is SETUP, OUT or IN.
    p.pid = eddir == OHCI_ED_DIR_IN ? OHCI_TD_IN : eddir == OHCI_ED_DIR_OUT ? OHCI_TD_OUT : td->td_flags & OHCI_TD_DP_MASK;
    p.toggle = (td->td_flags & td_toggle_explicit) ? ((td->td_flags & td_toggle_1) ? 1 : 0)
                                                    : ((ed->ed_headp & OHCI_TOGGLECARRY) ? 1 : 0);
    // The end pointer names the last byte itself: 0x1000 to 0x1009 is 10 bytes. A null current
    // pointer means a zero-length packet.
    p.len = td->td_cbp == 0 ? 0 : td->td_be - td->td_cbp + 1;
    if (p.pid != OHCI_TD_IN && p.len != 0) p.out.assign(at<uint8_t>(td->td_cbp), at<uint8_t>(td->td_cbp) + p.len);
    answer a = device ? device(p) : answer{};
    packets.push_back(p);
    // A NAK leaves the descriptor and the endpoint's head untouched, so the same descriptor is
    // tried again in a later frame, and it is not recorded in packets.
    if (a.kind == reply::nak) {
        packets.pop_back();
        return false;
    }
    uint32_t cc = OHCI_CC_NO_ERROR, moved = p.len;
    if (a.kind == reply::stall) {
        cc = OHCI_CC_STALL;
        moved = 0;
    } else if (a.kind == reply::error) {
        cc = a.cc;
        moved = 0;
    } else if (p.pid == OHCI_TD_IN) {
        moved = static_cast<uint32_t>(a.in.size()) < p.len ? static_cast<uint32_t>(a.in.size()) : p.len;
        if (moved != 0) memcpy(at<uint8_t>(td->td_cbp), a.in.data(), moved);
        if (a.in.size() > p.len) cc = OHCI_CC_DATA_OVERRUN;
        else if (moved < p.len && !(td->td_flags & OHCI_TD_R)) cc = OHCI_CC_DATA_UNDERRUN;
    }
    // An odd number of packets flips the toggle: 130 bytes at 64 are 3 packets and flip it, 128
    // are 2 and do not. A zero-length transfer still counts as one packet.
    uint32_t packets_sent = moved == 0 ? 1 : (moved + mps - 1) / mps;
    int next_toggle = p.toggle ^ static_cast<int>(packets_sent & 1);
    if (cc != OHCI_CC_NO_ERROR) next_toggle = p.toggle;
    // Null reports complete success; otherwise the pointer is left just past the last byte moved,
    // so 4 of 10 bytes from 0x1000 leaves 0x1004.
    td->td_cbp = moved == p.len && cc == OHCI_CC_NO_ERROR ? 0 : td->td_cbp + moved;
    if (lie_cbp != 0) {
        td->td_cbp = lie_cbp;
        lie_cbp = 0;
    }
    td->td_flags = (td->td_flags & ~(OHCI_TD_CC_MASK | td_toggle_mask)) | (cc << 28) | td_toggle_explicit |
                   (next_toggle ? td_toggle_1 : 0);
    uint32_t self = ed->ed_headp & OHCI_HEADMASK;
    // The head moves past a failed descriptor too, but with the halt bit set, which makes run_list
    // skip the endpoint until the driver clears it.
    ed->ed_headp = (td->td_nexttd & OHCI_HEADMASK) | (next_toggle ? uint32_t{OHCI_TOGGLECARRY} : 0u) |
                   (cc != OHCI_CC_NO_ERROR ? uint32_t{OHCI_HALTED} : 0u);
    // Onto the controller's done queue: linked now, through the descriptor itself.
    td->td_nexttd = done_chain;
    done_chain = self;
    retired.push_back(self);
    uint32_t di = cc != OHCI_CC_NO_ERROR ? 0 : (td->td_flags & OHCI_TD_DI_MASK) >> 21;
    // The most urgent request wins: after counts of 5 and 2 the delay is 2. A count of 7 never
    // lowers it.
    if (static_cast<int>(di) < done_delay) done_delay = static_cast<int>(di);
    return cc == OHCI_CC_NO_ERROR;
}

bool ohci_model::run_itd(ohci_ed* ed) {
    auto* itd = at<ohci_itd>(ed->ed_headp & OHCI_HEADMASK);
    // The descriptor runs whole in one model frame, however many frames it covers, and its
    // starting frame is not consulted.
    uint32_t nframes = ohci_itd_get_fc(itd->itd_flags);
    packet p{};
    p.addr = static_cast<uint8_t>(ed->ed_flags & OHCI_ED_ADDRMASK);
    p.ep = static_cast<uint8_t>((ed->ed_flags & OHCI_ED_ENMASK) >> 7);
    p.pid = (ed->ed_flags & OHCI_ED_DIR_MASK) == OHCI_ED_DIR_IN ? OHCI_TD_IN : OHCI_TD_OUT;
    p.iso = true;
    p.len = nframes;                       // frames, for isochronous descriptors
    answer a = device ? device(p) : answer{};
    packets.push_back(p);
    // Isochronous transfers have no retry, so a NAK is recorded as a stall here.
    uint32_t cc = a.kind == reply::ack ? OHCI_CC_NO_ERROR : a.kind == reply::error ? a.cc : OHCI_CC_STALL;
    for (uint32_t i = 0; i < nframes && i < OHCI_ITD_NOFFSET; ++i)
        itd->itd_offset[i] = static_cast<uint16_t>(itd->itd_offset[i] & 0x1fff);   // condition 0, all moved
    itd->itd_flags = (itd->itd_flags & ~OHCI_TD_CC_MASK) | (cc << 28);
    uint32_t self = ed->ed_headp & OHCI_HEADMASK;
    // Unlike run_td, an error does not halt the endpoint. The successor must be read before the
    // next line reuses that word for the done queue.
    ed->ed_headp = (itd->itd_nextitd & OHCI_HEADMASK) | (ed->ed_headp & OHCI_TOGGLECARRY);
    itd->itd_nextitd = done_chain;
    done_chain = self;
    retired.push_back(self);
    return true;
}

// Writes the retired descriptors back as the done queue, newest first, once the driver has
// taken the previous one.
void ohci_model::write_back() {
    auto* h = at<ohci_hcca>(hcca);
    // An injected queue bypasses the delay. Otherwise a delay of 2 lets two frame ends pass and
    // writes back at the third.
    if (delay_interrupts && inject_done.empty()) {
        if (done_delay == 7) return;       // nothing asked for the write-back yet
        if (done_delay > 0) {
            --done_delay;
            return;
        }
    }
    // A nonzero done head means the driver has not taken the last queue; retired descriptors then
    // keep collecting for a later frame.
    if (h->hcca_done_head != 0 || (retired.empty() && inject_done.empty())) return;
    done_delay = 7;
    // The queue as linked at each retirement, newest first: whatever the descriptors say now.
    // An address that names nothing ends the queue, behind everything real (general and
    // isochronous descriptors keep their next pointer at the same word).
    uint32_t head = done_chain;
    if (!inject_done.empty()) {
        // Only the last injected address is used. The oldest retired descriptor is the tail of the
        // chain, so linking there keeps every real one reachable.
        if (retired.empty()) head = inject_done.back();
        else at<ohci_td>(retired.front())->td_nexttd = inject_done.back();
    }
    done_chain = 0;
    // Stays armed until a queue is actually written. Descriptors older than the newest become
    // unreachable through the chain.
    if (loop_done && head != 0) {
        at<ohci_td>(head)->td_nexttd = head;
        loop_done = false;
    }
    inject_done.clear();
    retired.clear();
    // Descriptors are aligned, which frees bit 0 to say that another enabled cause is pending:
    // 0x1230 becomes 0x1231.
    h->hcca_done_head = head | ((isr & ier & ~(OHCI_WDH | OHCI_MIE)) ? OHCI_DONE_INTRS : 0);
    isr |= OHCI_WDH;
}

}  // namespace ohcitest
