// The UHCI controller model of uhci_model.h.
#include "tests/host/dev/usb/uhci/uhci_model.h"

namespace uhcitest {

namespace {
// Plays a UHCI controller in software: in() and out() serve the registers, and run_frame() walks
// the schedule the driver built in memory and executes the descriptors it reaches. advance_us()
// and run_frames() supply the frames, which do nothing unless the run bit is set and the halted
// bit clear. Each active descriptor gets an answer from the endpoint model found by device address
// and endpoint number, and the outcome is written back into the descriptor. What happened in a
// frame gathers in ioc_, short_ and err_, and becomes status bits and at most one interrupt at its
// end.
constexpr int visit_budget = 256;          // nodes a frame visits at most
constexpr int packet_overhead = 16;        // bytes of frame time a packet costs beyond its data

int width_of(uint32_t off) {
    switch (off) {
    case UHCI_FLBASEADDR: return 4;
    case UHCI_SOF: return 1;
    default: return 2;
    }
}
}  // namespace

uhci_model::uhci_model() = default;

void uhci_model::attach() {
    // The port range is inclusive, hence the -1. The handlers hold this, so the model must stay in
    // place while attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(p - base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - base, v, w); }});
}

uint32_t uhci_model::in(uint32_t off, int width) {
    // Past the last port register any width is accepted and the read gives all ones, whereas a
    // write there fails the test.
    if (off <= UHCI_PORTSC2 + 1) {
        EXPECT_EQ(width, width_of(off)) << "register " << off << " read with the wrong width";
    }
    switch (off) {
    case UHCI_CMD: return cmd;
    case UHCI_STS: return sts;
    case UHCI_INTR: return intr;
    case UHCI_FRNUM: return frnum;
    case UHCI_FLBASEADDR: return flbase;
    case UHCI_SOF: return sof;
    case UHCI_PORTSC1: return portsc[0];
    case UHCI_PORTSC2: return portsc[1];
    default: return width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
    }
}

void uhci_model::out(uint32_t off, uint32_t v, int width) {
    EXPECT_EQ(width, width_of(off)) << "register " << off << " written with the wrong width";
    switch (off) {
    case UHCI_CMD:
        cmd_writes.push_back(static_cast<uint16_t>(v));
        // The reset wins over other bits in the same write and leaves the port registers alone.
        // With reset_sticks the bit stays set, so a driver polling for the end of the reset never
        // sees it.
        if (v & UHCI_CMD_HCRESET) {
            ++hcresets;
            intr = 0;
            frnum = 0;
            flbase = 0;
            sts = UHCI_STS_HCH;
            cmd = reset_sticks ? UHCI_CMD_HCRESET : 0;
            return;
        }
        if (v & UHCI_CMD_GRESET) ++gresets;
        cmd = static_cast<uint16_t>(v);
        // With wont_run the halted bit stays set although the run bit is accepted.
        if ((v & UHCI_CMD_RS) && !wont_run) sts &= ~UHCI_STS_HCH;
        if (!(v & UHCI_CMD_RS)) sts |= UHCI_STS_HCH;
        return;
    case UHCI_STS: sts &= ~(v & 0x1f); return;   // the halted bit is the controller's own
    case UHCI_INTR: intr = v & UHCI_INTR_ALL; return;
    case UHCI_FRNUM: frnum = v & 0x7ff; return;
    case UHCI_FLBASEADDR: flbase = v & ~0xfffu; return;
    case UHCI_SOF: sof = static_cast<uint8_t>(v); return;
    case UHCI_PORTSC1:
    case UHCI_PORTSC2: {
        int i = off == UHCI_PORTSC1 ? 0 : 1;
        port_writes.emplace_back(i + 1, static_cast<uint16_t>(v));
        uint16_t p = portsc[i];
        // Change bits are cleared by writing 1, so writing back a value just read acknowledges
        // them.
        p &= ~(v & (UHCI_PORTSC_CSC | UHCI_PORTSC_POEDC | UHCI_PORTSC_OCIC));
        constexpr uint16_t writable = UHCI_PORTSC_PE | UHCI_PORTSC_RD | UHCI_PORTSC_PR | UHCI_PORTSC_SUSP;
        // Connect, low speed and the other remaining bits keep the model's value whatever is
        // written.
        p = static_cast<uint16_t>((p & ~writable) | (v & writable));
        if (!(p & UHCI_PORTSC_CCS) || (p & UHCI_PORTSC_PR)) p &= ~UHCI_PORTSC_PE;   // nothing there, or in reset
        portsc[i] = p;
        return;
    }
    default: ADD_FAILURE() << "write to register " << off;
    }
}

// Ports count from 1. The port is not enabled here; that takes a write to its register.
void uhci_model::plug(int port, bool low_speed) {
    uint16_t& p = portsc[port - 1];
    p |= UHCI_PORTSC_CCS | UHCI_PORTSC_CSC;
    if (low_speed) p |= UHCI_PORTSC_LSDA;
}

void uhci_model::unplug(int port) {
    uint16_t& p = portsc[port - 1];
    // Has to look at the enable bit before the next line clears it.
    if (p & UHCI_PORTSC_PE) p |= UHCI_PORTSC_POEDC;
    p &= ~(UHCI_PORTSC_CCS | UHCI_PORTSC_PE | UHCI_PORTSC_LSDA);
    p |= UHCI_PORTSC_CSC;
}

void uhci_model::over_current(int port) { portsc[port - 1] |= UHCI_PORTSC_OCI | UHCI_PORTSC_OCIC; }

void uhci_model::advance_us(uint64_t us) {
    // The remainder carries over: two delays of 600 us run one frame and leave 200.
    us_ += us;
    while (us_ >= 1000) {
        us_ -= 1000;
        run_frame();
    }
}

void uhci_model::run_frames(int n) {
    for (int i = 0; i < n; ++i) run_frame();
}

void uhci_model::halt(uint16_t error_bits) {
    cmd &= ~UHCI_CMD_RS;
    sts |= UHCI_STS_HCH;
    raise(error_bits);
}

// Does not look at the enable register; run_frame() has masked its bits already. The status is set
// first because the handler reads it.
void uhci_model::raise(uint16_t bits) {
    if (bits == 0) return;
    sts |= bits;
    ++irqs;
    if (on_irq) on_irq();
}

// Returns true only when the descriptor completed and its queue may move on. False leaves the
// queue on this descriptor, be it inactive, NAKed, failed or short.
bool uhci_model::execute(uhci_td* td, bool* stop_queue) {
    uint32_t status = td->td_status, token = td->td_token;
    if (!(status & UHCI_TD_ACTIVE)) return false;
    if (bytes_left_ <= 0) {                // no time left in this frame
        *stop_queue = true;
        return false;
    }
    uint32_t pid = uhci_td_get_pid(token), maxlen = uhci_td_get_maxlen(token);
    bool iso = status & UHCI_TD_IOS;
    auto it = endpoints.find({static_cast<int>(uhci_td_get_devaddr(token)), static_cast<int>(uhci_td_get_endpt(token))});
    answer a = answer::crc_timeout;        // nobody there answers nothing
    endpoint_model* ep = it != endpoints.end() ? &it->second : nullptr;
    if (ep != nullptr) {
        // Scripted answers are used up one per attempt, retries included; after that the default
        // applies.
        if (!ep->script.empty()) {
            a = ep->script.front();
            ep->script.pop_front();
        } else {
            a = ep->dflt;
        }
        // An IN with no data queued is NAKed, unless the endpoint sends zero-length packets or the
        // descriptor is isochronous.
        if (a == answer::data && pid == UHCI_TD_PID_IN && ep->in_left() == 0 && !ep->zlp_when_empty && !iso)
            a = answer::nak;
    }
    // A full 64-byte packet costs 80 in all, 16 here and 64 below; a NAK costs just the 16.
    bytes_left_ -= packet_overhead;
    // Called only when the descriptor is retired, so NAKs and timeouts still to be retried leave
    // no entry in packets.
    auto record = [&](uint32_t n) {
        if (ep != nullptr) ep->packets.push_back({pid, static_cast<int>(uhci_td_get_dt(token)), maxlen, n, a});
    };
    // A descriptor that completes, in whatever way, interrupts when it asks to.
    bool ioc = status & UHCI_TD_IOC;
    switch (a) {
    case answer::nak:
        td->td_status = status | UHCI_TD_NAK;
        if (ep != nullptr) ++ep->naks;
        return false;
    case answer::stall:
    case answer::babble:
        td->td_status = (status & ~(UHCI_TD_ACTIVE | UHCI_TD_ACTLEN_MASK)) | UHCI_TD_STALLED |
                        (a == answer::babble ? uint32_t{UHCI_TD_BABBLE} : 0u) | UHCI_TD_ZERO_ACTLEN;
        err_ = true;
        ioc_ |= ioc;
        record(0);
        return false;
    case answer::crc_timeout: {
        uint32_t errcnt = (status & UHCI_TD_ERRCNT_MASK) >> UHCI_TD_ERRCNT_SHIFT;
        // A count of 3 goes to 2, then 1, and the third timeout retires the descriptor. A count of
        // 0 is never decremented, so it is retried without limit. Isochronous descriptors fail at
        // the first timeout.
        if (errcnt == 1 || iso) {
            status = (status & ~(UHCI_TD_ACTIVE | UHCI_TD_ERRCNT_MASK)) | UHCI_TD_CRCTO;
            err_ = true;
            ioc_ |= ioc;
            record(0);
        } else {
            if (errcnt > 1) status = (status & ~UHCI_TD_ERRCNT_MASK) | uhci_td_errcnt(errcnt - 1);
        }
        td->td_status = status;
        return false;
    }
    case answer::data: break;
    }
    uint32_t n = 0;
    // The buffer is byte-addressed: no alignment bits to strip.
    auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(td->td_buffer));
    if (pid == UHCI_TD_PID_IN) {
        n = std::min<uint32_t>(maxlen, static_cast<uint32_t>(ep->in_left()));
        // buf is the 32-bit td_buffer used as a host address, so buffers must lie in the low 4 GB.
        if (n != 0) memcpy(buf, ep->in_data.data() + ep->in_pos, n);
        ep->in_pos += n;
    } else {
        n = maxlen;
        if (n != 0) ep->out_data.insert(ep->out_data.end(), buf, buf + n);
    }
    bytes_left_ -= static_cast<int>(n);
    // The field holds the length minus one: 8 bytes give 7, and zero has its own code.
    uint32_t actfield = n == 0 ? UHCI_TD_ZERO_ACTLEN : n - 1;
    // Reports a length other than the one moved; the packet record below keeps the true count.
    if (pid == UHCI_TD_PID_IN && ep->hostile_actlen != 0) actfield = (ep->hostile_actlen - 1) & UHCI_TD_ACTLEN_MASK;
    status = (status & ~(UHCI_TD_ACTIVE | UHCI_TD_ACTLEN_MASK)) | actfield;
    td->td_status = status;
    ioc_ |= ioc;
    record(n);
    // Without SPD a short packet counts as an ordinary completion and the queue moves on.
    if (pid == UHCI_TD_PID_IN && n < maxlen && (status & UHCI_TD_SPD)) {
        short_ = true;                     // the queue stays at this descriptor
        *stop_queue = true;
        return false;
    }
    return true;
}

void uhci_model::run_frame() {
    if (!(cmd & UHCI_CMD_RS) || (sts & UHCI_STS_HCH)) return;
    ++frames_run;
    ioc_ = short_ = err_ = false;
    bytes_left_ = bytes_per_frame;
    const uint32_t* list = at<uint32_t>(flbase);
    // The frame number has 11 bits but the list 1024 entries, so frame 1029 uses entry 5.
    uint32_t link = list[frnum & (UHCI_FRAMELIST_COUNT - 1)];
    int visits = 0;
    bool looped = false;
    std::set<uint32_t> seen;
    // A schedule may link back on itself, so a revisit is only noted. The walk ends at a
    // terminator, when the frame's bytes are used up, or after 256 visits.
    while (!(link & UHCI_PTR_T) && bytes_left_ > 0 && ++visits <= visit_budget) {
        if (!seen.insert(link & UHCI_PTR_ADDR).second) looped = true;
        if (link & UHCI_PTR_QH) {
            auto* qh = at<uhci_qh>(link);
            for (int n = 0; n < 64; ++n) {
                uint32_t e = qh->qh_elink;
                // An empty queue, or one whose element is another queue head, is passed over.
                if (e & (UHCI_PTR_T | UHCI_PTR_QH)) break;
                auto* td = at<uhci_td>(e);
                bool stop = false;
                if (!execute(td, &stop)) break;
                // Advances the queue in the driver's own memory, which is how the driver sees its
                // progress.
                qh->qh_elink = td->td_link;
                if (!(td->td_link & UHCI_PTR_VF)) break;   // breadth first: one packet per visit
            }
            link = qh->qh_hlink;
        } else {
            auto* td = at<uhci_td>(link);
            bool stop = false;
            (void)execute(td, &stop);
            // A descriptor linked straight into the frame list is passed whatever its outcome, and
            // the list itself is not changed.
            link = td->td_link;
        }
    }
    if (looped) ++loop_frames;
    // Moved on before raise(), so the interrupt handler reads the number of the next frame.
    frnum = (frnum + 1) & 0x7ff;
    uint16_t bits = 0;
    if ((ioc_ && (intr & UHCI_INTR_IOCE)) || (short_ && (intr & UHCI_INTR_SPIE))) bits |= UHCI_STS_USBINT;
    if (err_ && (intr & UHCI_INTR_TOCRCIE)) bits |= UHCI_STS_USBEI;
    // A completion raises its status bit whether or not the interrupt is enabled.
    if (ioc_ || short_) sts |= UHCI_STS_USBINT;
    if (err_) sts |= UHCI_STS_USBEI;
    // With the interrupts disabled bits is 0 and no handler is called, but a driver polling the
    // status register still finds the bits set above.
    raise(bits);
}

// Changes nothing and follows only the horizontal links; elements() lists what hangs below a queue
// head. Unlike run_frame() it stops at the first node seen twice.
std::vector<sched_node> uhci_model::walk(int frame, bool* looped, size_t max) const {
    std::vector<sched_node> out;
    std::set<uint32_t> seen;
    if (looped != nullptr) *looped = false;
    uint32_t link = at<uint32_t>(flbase)[frame & (UHCI_FRAMELIST_COUNT - 1)];
    while (!(link & UHCI_PTR_T) && out.size() < max) {
        uint32_t a = link & UHCI_PTR_ADDR;
        if (!seen.insert(a).second) {
            if (looped != nullptr) *looped = true;
            break;
        }
        bool q = link & UHCI_PTR_QH;
        out.push_back({q, a});
        link = q ? at<uhci_qh>(a)->qh_hlink : at<uhci_td>(a)->td_link;
    }
    return out;
}

std::vector<uint32_t> uhci_model::elements(uint32_t qh_addr) const {
    std::vector<uint32_t> out;
    uint32_t e = at<uhci_qh>(qh_addr)->qh_elink;
    // The cap of 1024 ends the walk if the descriptors form a ring.
    while (!(e & (UHCI_PTR_T | UHCI_PTR_QH)) && out.size() < 1024) {
        out.push_back(e & UHCI_PTR_ADDR);
        e = at<uhci_td>(e)->td_link;
    }
    return out;
}

}  // namespace uhcitest
