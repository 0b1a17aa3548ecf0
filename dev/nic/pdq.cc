// The PDQ core: register access, the synchronous port-control commands, the adapter state
// machine (reset, stop, run), the interrupt service loop, unsolicited events and the
// characteristics lines. See pdqvar.h.
#include "dev/nic/pdqvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "net/mbuf.h"

namespace {

// Drives one adapter through its life, with pdq_t holding the software's ring indexes and the
// consumer block holding the adapter's. pdq_initialize allocates the structure, writes the fixed
// descriptors and calls pdq_stop, which resets the adapter, zeroes both sets of indexes and hands
// over the DMA addresses. pdq_run then enables interrupts and queues the start and filter
// commands. From there pdq_interrupt serves the rings, and on a halt or fatal error it goes back
// through pdq_stop and, if the interface is running, pdq_run.
constexpr const char* state_names[] = {"Reset", "Upgrade", "DMA Unavailable", "DMA Available",
                                       "Link Available", "Link Unavailable", "Halted", "Ring Member"};
constexpr const char* halt_names[] = {"Selftest Timeout", "Host Bus Parity Error", "Host Directed Fault",
                                      "Software Fault", "Hardware Fault", "PC Trace Path Test",
                                      "DMA Error", "Image CRC Error", "Adapter Processer Error"};
constexpr const char* adapter_names[] = {"DEFPA PCI", "DEFEA EISA", "DEFTA TC", "DEFAA Futurebus", "DEFQA Q-bus"};
constexpr const char* entity_names[] = {"Station", "Link", "Phy Port"};
constexpr const char* station_events[] = {"Unknown Event #0", "Trace Received"};
// The null entries keep later names at their event code's index, so they must not be squeezed out;
// the printing code substitutes "(null)" for them.
constexpr const char* link_events[] = {"Transmit Underrun", "Transmit Failed", "Block Check Error (CRC)",
                                       "Frame Status Error", "PDU Length Error", nullptr, nullptr,
                                       "Receive Data Overrun", nullptr, "No User Buffer",
                                       "Ring Initialization Initiated", "Ring Initialization Received",
                                       "Ring Beacon Initiated", "Duplicate Address Failure",
                                       "Duplicate Token Detected", "Ring Purger Error", "FCI Strip Error",
                                       "Trace Initiated", "Directed Beacon Received"};
constexpr const char* phy_events[] = {"LEM Error Monitor Reject", "Elasticy Buffer Error",
                                      "Link Confidence Test Reject"};
constexpr const char* station_types[] = {"SAS", "DAC", "SAC", "NAC", "DAS"};
constexpr const char* smt_versions[] = {"", "V6.2", "V7.2", "V7.3"};
constexpr const char* port_types[] = {"A", "B", "S", "M"};
// Indexed by a code split in decimal: the hundreds choose the row and the remainder the column, so
// 102 is "Shielded Twisted Pair".
constexpr const char* pmd_names[2][4] = {
    {"ANSI Multi-Mode", "ANSI Single-Mode Type 1", "ANSI Single-Mode Type 2", "ANSI Sonet"},
    {"Low Power", "Thin Wire", "Shielded Twisted Pair", "Unshielded Twisted Pair"}};

// An index past the end gives "unknown", so values read from the adapter can be passed straight
// in. Null entries are not caught, which is why link_events is not looked up through here.
template <size_t N>
const char* table_name(const char* const (&t)[N], uint32_t i) {
    return i < N ? t[i] : "unknown";
}


// Each call reads the register afresh, so two calls in a row can see different states.
uint32_t port_status(const pdq_t* pdq) { return pdq_read_csr(pdq, pdq->pdq_csrs.port_status); }
uint32_t adapter_state(const pdq_t* pdq) { return pdq_psts_state(port_status(pdq)); }

void pci_write(const pdq_t* pdq, uint32_t off, uint32_t v) {
    bus_space_write_4(pdq->pdq_pci_csrs.csr_tag, pdq->pdq_pci_csrs.csr_base, off, v);
}

// Register offsets are scaled once here by the bus's spacing; everything else uses the stored
// offsets through pdq_read_csr and pdq_write_csr.
void csrs_init(pdq_t* pdq, bus_space_tag tag, bus_space_handle base, uint32_t spacing) {
    pdq_csrs_t& c = pdq->pdq_csrs;
    c.csr_tag = tag;
    c.csr_base = base;
    c.port_reset = PDQ_REG_PORT_RESET * spacing;
    c.host_data = PDQ_REG_HOST_DATA * spacing;
    c.port_control = PDQ_REG_PORT_CONTROL * spacing;
    c.port_data_a = PDQ_REG_PORT_DATA_A * spacing;
    c.port_data_b = PDQ_REG_PORT_DATA_B * spacing;
    c.port_status = PDQ_REG_PORT_STATUS * spacing;
    c.host_int_type_0 = PDQ_REG_HOST_INT_TYPE_0 * spacing;
    c.host_int_enable = PDQ_REG_HOST_INT_ENABLE * spacing;
    c.type2_producer = PDQ_REG_TYPE_2_PRODUCER * spacing;
    c.cmd_response_producer = PDQ_REG_CMD_RSP_PRODUCER * spacing;
    c.cmd_request_producer = PDQ_REG_CMD_REQ_PRODUCER * spacing;
    c.host_smt_producer = PDQ_REG_HOST_SMT_PRODUCER * spacing;
    c.unsolicited_producer = PDQ_REG_UNSOL_PRODUCER * spacing;
}

// The PFI registers share the tag and base of the main registers, but their offsets are not
// scaled.
void pci_csrs_init(pdq_t* pdq, bus_space_tag tag, bus_space_handle base) {
    pdq_pci_csrs_t& c = pdq->pdq_pci_csrs;
    c.csr_tag = tag;
    c.csr_base = base;
    c.pfi_mode_control = PDQ_PFI_MODE_CONTROL;
    c.pfi_status = PDQ_PFI_STATUS;
    c.pfi_fifo_write = PDQ_PFI_FIFO_WRITE;
    c.pfi_fifo_read = PDQ_PFI_FIFO_READ;
}

// The address comes in two reads, chosen by the index in port_data_a, which must be written before
// the command. The first word holds four bytes, lowest first, so 0x44332211 gives 11:22:33:44; the
// second holds the last two in its low half.
void read_station_address(pdq_t* pdq) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    pdq_write_csr(pdq, c.port_data_a, 0);
    pdq_port_control(pdq, PDQ_PCTL_MLA_READ);
    uint32_t lo = pdq_read_csr(pdq, c.host_data);
    pdq_write_csr(pdq, c.port_data_a, 1);
    pdq_port_control(pdq, PDQ_PCTL_MLA_READ);
    uint32_t hi = pdq_read_csr(pdq, c.host_data);
    for (int i = 0; i < 4; ++i) pdq->pdq_hwaddr[i] = static_cast<uint8_t>(lo >> (8 * i));
    pdq->pdq_hwaddr[4] = static_cast<uint8_t>(hi);
    pdq->pdq_hwaddr[5] = static_cast<uint8_t>(hi >> 8);
}

void read_firmware_rev(pdq_t* pdq) {
    pdq_port_control(pdq, PDQ_PCTL_FW_REV_READ);
    uint32_t v = pdq_read_csr(pdq, pdq->pdq_csrs.host_data);
    // Most significant byte first, the reverse of the station address: 0x332E3130 becomes "3.10".
    // No terminator is stored, so the four characters must be printed singly.
    for (int i = 0; i < 4; ++i) pdq->pdq_fwrev[i] = static_cast<char>(v >> (24 - 8 * i));
}

void read_chip_rev(pdq_t* pdq) {
    // The sub-command number goes into port_data_a first, because PDQ_PCTL_SUB_CMD itself does not
    // say which one is wanted.
    pdq_write_csr(pdq, pdq->pdq_csrs.port_data_a, PDQ_SUB_CMD_PDQ_REV_GET);
    pdq_port_control(pdq, PDQ_PCTL_SUB_CMD);
    pdq->pdq_chip_rev = pdq_read_csr(pdq, pdq->pdq_csrs.host_data);
}

// The adapter's 512-byte error log, read after a halt (kept for a debugger's eyes only).
void read_error_log(pdq_t* pdq) {
    uint32_t log[128];
    if (!pdq_port_control(pdq, PDQ_PCTL_ERROR_LOG_START)) return;
    for (uint32_t& w : log) {
        // Each successful read command leaves one more word in host_data; the first refusal ends
        // the loop.
        if (!pdq_port_control(pdq, PDQ_PCTL_ERROR_LOG_READ)) break;
        w = pdq_read_csr(pdq, pdq->pdq_csrs.host_data);
    }
}

// Clearing each entry lets pdq_stop call this on every pass, including the first, when the zeroed
// arrays hold no buffers.
void free_rx_buffers(pdq_t* pdq, pdq_rx_info_t* rx, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (rx->rx_buffers[i] != nullptr) {
            pdq_ifsubr_databuf_free(pdq, rx->rx_buffers[i]);
            rx->rx_buffers[i] = nullptr;
        }
}

void write_unsolicited_producer(pdq_t* pdq) {
    const pdq_unsolicited_info_t& ui = pdq->pdq_unsolicited_info;
    // One register carries both indexes, the producer from bit 0 and the completion from bit 8:
    // producer 6 with completion 3 is written as 0x306.
    pdq_write_csr(pdq, pdq->pdq_csrs.unsolicited_producer, ui.ui_producer | ui.ui_completion << 8);
}

}  // namespace

const char* pdq_state_name(uint32_t s) { return table_name(state_names, s); }
const char* pdq_halt_code_name(uint32_t c) { return table_name(halt_names, c); }

uint32_t pdq_read_csr(const pdq_t* pdq, uint32_t off) {
    return bus_space_read_4(pdq->pdq_csrs.csr_tag, pdq->pdq_csrs.csr_base, off);
}
void pdq_write_csr(const pdq_t* pdq, uint32_t off, uint32_t v) {
    bus_space_write_4(pdq->pdq_csrs.csr_tag, pdq->pdq_csrs.csr_base, off, v);
}

// Runs one command to its end by polling. Arguments must already be in the port data registers,
// and a result is read from host_data afterwards. A false return covers both an error from the
// adapter and a timeout.
bool pdq_port_control(pdq_t* pdq, uint32_t cmd) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    // A done bit left from an earlier command would end the poll at once, so it is cleared before
    // the new command is written.
    pdq_write_csr(pdq, c.host_int_type_0, PDQ_HOST_INT_CSR_CMD_DONE);
    pdq_write_csr(pdq, c.port_control, cmd | PDQ_PCTL_CMD_ERROR);
    for (uint32_t n = 0; n < PDQ_PCTL_POLLS; ++n)
        if (pdq_read_csr(pdq, c.host_int_type_0) & PDQ_HOST_INT_CSR_CMD_DONE) {
            pdq_write_csr(pdq, c.host_int_type_0, PDQ_HOST_INT_CSR_CMD_DONE);
            // The error bit was written along with the command; finding it clear after completion
            // means success.
            return (pdq_read_csr(pdq, c.port_control) & PDQ_PCTL_CMD_ERROR) == 0;
        }
    return false;
}

// Brings the adapter to DMA Unavailable and returns the raw port status, not the state, so a
// caller has to extract the state itself. An adapter already there is not reset again.
uint32_t pdq_hwreset(pdq_t* pdq) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    uint32_t state = adapter_state(pdq);
    if (state == PDQS_DMA_UNAVAILABLE) return port_status(pdq);
    // The reset's argument has to be in port_data_a before the reset is asserted: 0 for a halted
    // adapter other than a DEFTA, 4 otherwise.
    pdq_write_csr(pdq, c.port_data_a, state == PDQS_HALTED && pdq->pdq_type != PDQ_DEFTA ? 0 : 4);
    pdq_write_csr(pdq, c.port_reset, 1);
    delay(100);
    pdq_write_csr(pdq, c.port_reset, 0);
    // Polls every millisecond, for up to about 100 seconds; on a timeout the status is returned
    // all the same, whatever state it shows.
    for (int n = 0; n < 100000 && adapter_state(pdq) != PDQS_DMA_UNAVAILABLE; ++n) delay(1000);
    delay(10000);
    return port_status(pdq);
}

// Has the void* signature of a callback, so it can be registered with the pdq_t as its argument.
void pdq_shutdown(void* arg) { pdq_hwreset(static_cast<pdq_t*>(arg)); }

// Returns the adapter to a known idle state with empty rings, interrupts masked and its DMA blocks
// announced. The result is the last state seen, which the caller must check: a second halt returns
// PDQS_HALTED, and a timeout returns whatever state the adapter was in.
uint32_t pdq_stop(pdq_t* pdq) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    pdq_command_info_t& ci = pdq->pdq_command_info;
    pdq_unsolicited_info_t& ui = pdq->pdq_unsolicited_info;
    pdq_tx_info_t& tx = pdq->pdq_tx_info;
    uint32_t state = 0;
    for (int attempt = 0;; ++attempt) {
        // On the second attempt the adapter is halted, so this test is what resets it again.
        if (adapter_state(pdq) != PDQS_DMA_UNAVAILABLE) pdq_hwreset(pdq);
        read_station_address(pdq);
        read_firmware_rev(pdq);
        read_chip_rev(pdq);
        if (pdq->pdq_type == PDQ_DEFPA) {
            // PCI boards have the interface mode cleared while the rings are rebuilt; DMA and
            // interrupts are enabled in it again once the indexes are consistent.
            pci_write(pdq, pdq->pdq_pci_csrs.pfi_mode_control, 0);
            pci_write(pdq, pdq->pdq_pci_csrs.pfi_status, PDQ_PFI_STATUS_PDQ_INTR);
        }
        pdq_databuf_queue_flush(pdq);
        // Transmission and ring membership end with the reset; pdq_interrupt sets them again when
        // the link becomes available.
        pdq->pdq_flags &= ~(PDQ_TXOK | PDQ_IS_FDX | PDQ_IS_ONRING);
        free_rx_buffers(pdq, &pdq->pdq_rx_info, PDQ_RING_RECEIVE);
        free_rx_buffers(pdq, &pdq->pdq_host_smt_info, PDQ_RING_HOST_SMT);

        // The adapter's consumer indexes must restart at zero together with the software's, or old
        // entries would look completed. The receive and transmit indexes take 2 bytes and the
        // others 4, which the size test derives from the order of the offsets.
        for (uint32_t off : {PDQ_CB_RECEIVES, PDQ_CB_TRANSMITS, PDQ_CB_HOST_SMT, PDQ_CB_UNSOLICITED,
                             PDQ_CB_CMD_RESPONSES, PDQ_CB_CMD_REQUESTS})
            memset(pdq->pdq_cbp + off, 0, off < PDQ_CB_HOST_SMT ? 2 : 4);
        pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        ci.ci_request_producer = ci.ci_request_completion = 0;
        ci.ci_response_producer = ci.ci_response_completion = 0;
        ci.ci_command_active = 0;
        ui.ui_producer = ui.ui_completion = 0;
        // Counting every buffer as free makes the pdq_process_unsolicited_events call below post
        // them all to the adapter.
        ui.ui_free = PDQ_NUM_UNSOL_BUFFERS;
        tx.tx_producer = tx.tx_completion = 0;
        // One entry stays unused, so that equal producer and completion indexes can only mean an
        // empty ring.
        tx.tx_free = PDQ_RING_TRANSMIT - 1;
        memset(tx.tx_descriptor_count, 0, sizeof tx.tx_descriptor_count);
        for (pdq_rx_info_t* rx : {&pdq->pdq_rx_info, &pdq->pdq_host_smt_info}) rx->rx_producer = rx->rx_completion = 0;
        pdq->pdq_rx_info.rx_free = PDQ_RING_RECEIVE - 1;
        pdq->pdq_host_smt_info.rx_free = PDQ_RING_HOST_SMT - 1;

        if (pdq->pdq_type == PDQ_DEFPA)
            pci_write(pdq, pdq->pdq_pci_csrs.pfi_mode_control, PDQ_PFI_MODE_DMA_ENABLE | PDQ_PFI_MODE_PDQ_INT_ENABLE);
        // Producer, completion and consumer are all zero here, so no event is reported; the call
        // only advances the producer over the free buffers.
        pdq_process_unsolicited_events(pdq);

        // The burst size code is 2 for a DEFTA and for a DEFEA of chip revision 4, and 1 for the
        // rest. It goes into port_data_b because port_data_a carries the sub-command.
        pdq_write_csr(pdq, c.port_data_b,
                      (pdq->pdq_type == PDQ_DEFEA && pdq->pdq_chip_rev == 4) || pdq->pdq_type == PDQ_DEFTA ? 2 : 1);
        pdq_write_csr(pdq, c.port_data_a, PDQ_SUB_CMD_DMA_BURST_SIZE_SET);
        pdq_port_control(pdq, PDQ_PCTL_SUB_CMD);

        // The zeroed consumer block must be synced before the adapter learns its address and
        // starts writing to it.
        pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        pdq_write_csr(pdq, c.port_data_b, 0);
        pdq_write_csr(pdq, c.port_data_a, pdq->pdq_pa_consumer_block);
        pdq_port_control(pdq, PDQ_PCTL_CONSUMER_BLOCK);

        pdq_write_csr(pdq, c.port_data_b, 0);
        // The byte-swap flag is ORed into the address itself, so the descriptor block's alignment
        // must keep that bit of the address zero.
        pdq_write_csr(pdq, c.port_data_a, pdq->pdq_pa_descriptor_block | PDQ_DMA_INIT_LW_BSWAP_DATA);
        pdq_port_control(pdq, PDQ_PCTL_DMA_INIT);

        // Waits about a second at most. A halt ends the wait early, since only another reset gets
        // out of it.
        for (int n = 0; n < 1000; ++n) {
            state = adapter_state(pdq);
            if (state == PDQS_DMA_AVAILABLE || state == PDQS_HALTED) break;
            delay(1000);
        }
        // Only a halt is retried, and only once; any other state, a timeout included, goes on to
        // the code below.
        if (state != PDQS_HALTED) break;
        if (attempt == 1) return PDQS_HALTED;
    }

    // Pending type 0 events are acknowledged and the mask set to zero, so nothing interrupts until
    // pdq_run enables it.
    pdq_write_csr(pdq, c.host_int_type_0, 0xFF);
    pdq->pdq_intrmask = 0;
    pdq_write_csr(pdq, c.host_int_enable, pdq->pdq_intrmask);
    // A start request still pending from before must not go out with the commands queued here;
    // starting is left to pdq_run.
    ci.ci_pending_commands &= ~PDQ_BITMASK(PDQC_START);
    if (pdq->pdq_flags & PDQ_PRINTCHARS) ci.ci_pending_commands |= PDQ_BITMASK(PDQC_STATUS_CHARS_GET);
    pdq_queue_commands(pdq);
    if (!(pdq->pdq_flags & PDQ_PRINTCHARS)) return state;
    // Interrupts are masked, so the response has to be polled for: sync the consumer block,
    // process what arrived, and stop when the response indexes meet or after about a second.
    for (int n = 0; n < 1000; ++n) {
        pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_POSTREAD);
        pdq_process_command_responses(pdq);
        if (ci.ci_response_producer == ci.ci_response_completion) break;
        delay(1000);
    }
    return state;
}

// Continues from whatever state the adapter is in: from DMA Available it does the full start, from
// the two link states it only sends the settings again, and in other states it does nothing.
void pdq_run(pdq_t* pdq) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    pdq_command_info_t& ci = pdq->pdq_command_info;
    const uint32_t chars = pdq->pdq_flags & PDQ_PRINTCHARS ? PDQ_BITMASK(PDQC_STATUS_CHARS_GET) : 0;
    // Host SMT frames have a ring of their own, which is serviced and has its producer written
    // only when PDQ_PASS_SMT is set.
    auto host_smt = [&] {
        if (!(pdq->pdq_flags & PDQ_PASS_SMT)) return;
        pdq_process_received_data(pdq, &pdq->pdq_host_smt_info,
                                  reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_HOST_SMT),
                                  pdq->pdq_cbp[PDQ_CB_HOST_SMT], PDQ_RING_HOST_SMT - 1);
        const pdq_rx_info_t& smt = pdq->pdq_host_smt_info;
        pdq_write_csr(pdq, c.host_smt_producer, smt.rx_producer | smt.rx_completion << 8);
    };
    switch (adapter_state(pdq)) {
    case PDQS_DMA_AVAILABLE:
        // Old events are acknowledged before the mask opens, so they do not interrupt as soon as
        // it does.
        pdq_write_csr(pdq, c.host_int_type_0, 0xFF);
        pdq->pdq_intrmask = PDQ_HOST_INT_ENABLE_ALL;
        pdq_write_csr(pdq, c.host_int_enable, pdq->pdq_intrmask);
        pdq_process_unsolicited_events(pdq);
        // The receive ring is serviced and its producer written before PDQC_START is queued, so
        // this step precedes the start command.
        pdq_process_received_data(pdq, &pdq->pdq_rx_info,
                                  reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_RECEIVES),
                                  pdq->pdq_cbp[PDQ_CB_RECEIVES], PDQ_RING_RECEIVE - 1);
        pdq_write_csr(pdq, c.type2_producer, pdq_type2_producer(pdq));
        host_smt();
        // This is an assignment, not an OR: commands pending from before are replaced by this set.
        ci.ci_pending_commands = PDQ_BITMASK(PDQC_START) | PDQ_BITMASK(PDQC_FILTER_SET) |
                                 PDQ_BITMASK(PDQC_ADDR_FILTER_SET) | PDQ_BITMASK(PDQC_SNMP_SET) | chars;
        pdq_queue_commands(pdq);
        break;
    case PDQS_LINK_AVAILABLE:
    case PDQS_LINK_UNAVAILABLE:
        // The adapter has already started, so PDQC_START is left out and the main receive ring is
        // not touched.
        ci.ci_pending_commands = PDQ_BITMASK(PDQC_FILTER_SET) | PDQ_BITMASK(PDQC_ADDR_FILTER_SET) |
                                 PDQ_BITMASK(PDQC_SNMP_SET) | chars;
        host_smt();
        pdq_process_unsolicited_events(pdq);
        pdq_queue_commands(pdq);
        break;
    default: break;
    }
}

// Reports the events that have arrived, then gives their buffers back. It also does the initial
// posting, since all free buffers are added to the producer even when there is nothing to report.
void pdq_process_unsolicited_events(pdq_t* pdq) {
    pdq_unsolicited_info_t& ui = pdq->pdq_unsolicited_info;
    // Only events in buffers the adapter holds: a consumer index past them is not believed.
    const uint32_t mask = PDQ_RING_UNSOLICITED - 1;
    // Masked subtraction keeps both distances right across a wrap, which needs a ring size that is
    // a power of two. With producer 6, completion 3 and consumer 5, three buffers are outstanding
    // and two are reported, so two are handled.
    uint32_t outstanding = (ui.ui_producer - ui.ui_completion) & mask;
    uint32_t reported = (pdq->pdq_cbp[PDQ_CB_UNSOLICITED] - ui.ui_completion) & mask;
    for (uint32_t n = reported < outstanding ? reported : outstanding; n > 0; --n) {
        // There are more descriptors than buffers, or as many, and they reuse the buffers in turn,
        // so the ring index is reduced to a buffer number.
        uint32_t off = (ui.ui_completion % PDQ_NUM_UNSOL_BUFFERS) * PDQ_UNSOL_BUF_SIZE;
        // The buffer must be synced for the CPU before any of its words are read.
        pdq_ifsubr_sync_unsolicited(pdq, off, PDQ_UNSOL_BUF_SIZE, BUS_DMASYNC_POSTREAD);
        const uint8_t* ev = ui.ui_events + off;
        uint32_t type = pdq_le32(ev + 4), entity = pdq_le32(ev + 8);
        uint32_t port = pdq_le32(ev + 12), code = pdq_le32(ev + 16);
        const char* name = nullptr;
        bool valid = false;
        // The code is checked against its own entity's table before indexing; an unknown entity
        // leaves valid false, which also protects the entity_names lookup.
        switch (entity) {
        case 0: valid = code < 2; if (valid) name = station_events[code]; break;
        case 1: valid = code <= 18; if (valid) name = link_events[code]; break;
        case 2: valid = code <= 2; if (valid) name = phy_events[code]; break;
        default: break;
        }
        // Events of another type or with an unknown code are dropped without a message, but their
        // buffers are still recycled.
        if (type == 0 && valid) {
            printf("%s: Unsolicited Event: %s: %s", pdq->pdq_os_name, entity_names[entity],
                   name != nullptr ? name : "(null)");
            if (entity == 2) printf("[%d]", static_cast<int>(port));
            printf("\n");
        }
        // Handed back to the device before the producer write below lets the adapter fill it
        // again.
        pdq_ifsubr_sync_unsolicited(pdq, off, PDQ_UNSOL_BUF_SIZE, BUS_DMASYNC_PREREAD);
        ui.ui_completion = (ui.ui_completion + 1) & mask;
        ++ui.ui_free;
    }
    // All freed buffers are posted in one step, and the count is zeroed so that the next call does
    // not post them twice.
    ui.ui_producer = (ui.ui_producer + ui.ui_free) & mask;
    ui.ui_free = 0;
    write_unsolicited_producer(pdq);
}

// Prints from two sources: the address and firmware revision that pdq_stop read into pdq_t, and
// the characteristics response in rsp. The first line opens with a colon instead of the device
// name, so it continues a line already begun.
void pdq_print_fddi_chars(pdq_t* pdq, const uint8_t* rsp) {
    const char* name = pdq->pdq_os_name;
    uint32_t station = pdq_le32(rsp + PDQ_CHARS_STATION_TYPE);
    // Both parts of the code are checked before the lookup: 203 has no row and 104 no column, and
    // each gives "unknown".
    auto pmd = [](uint32_t code) {
        return code / 100 < 2 && code % 100 < 4 ? pmd_names[code / 100][code % 100] : "unknown";
    };
    printf(": DEC %s FDDI %s Controller\n", table_name(adapter_names, pdq->pdq_type),
           table_name(station_types, station));
    const uint8_t* a = pdq->pdq_hwaddr;
    const char* hex = "0123456789abcdef";
    printf("%s: FDDI address %c%c:%c%c:%c%c:%c%c:%c%c:%c%c, FW=%c%c%c%c, HW=%c", name, hex[a[0] >> 4],
           hex[a[0] & 15], hex[a[1] >> 4], hex[a[1] & 15], hex[a[2] >> 4], hex[a[2] & 15], hex[a[3] >> 4],
           hex[a[3] & 15], hex[a[4] >> 4], hex[a[4] & 15], hex[a[5] >> 4], hex[a[5] & 15], pdq->pdq_fwrev[0],
           pdq->pdq_fwrev[1], pdq->pdq_fwrev[2], pdq->pdq_fwrev[3], static_cast<int>(rsp[PDQ_CHARS_HW_REV]));
    printf(", SMT %s\n", table_name(smt_versions, pdq_le32(rsp + PDQ_CHARS_SMT_VERSION)));
    // Only a dual-attached station has a second port to describe, so the [A] and [B] labels appear
    // for that type alone.
    const bool das = station == PDQ_STATION_TYPE_DAS;
    printf("%s: FDDI Port%s = %s (PMD = %s)", name, das ? "[A]" : "",
           table_name(port_types, pdq_le32(rsp + PDQ_CHARS_PORT_TYPE_A)), pmd(pdq_le32(rsp + PDQ_CHARS_PMD_A)));
    if (das)
        printf(", FDDI Port[B] = %s (PMD = %s)", table_name(port_types, pdq_le32(rsp + PDQ_CHARS_PORT_TYPE_B)),
               pmd(pdq_le32(rsp + PDQ_CHARS_PMD_B)));
    printf("\n");
    pdq_ifsubr_update_status(pdq, rsp);
}

// Returns 1 when there was work and 0 when the status showed none pending. Each round takes a
// fresh port status and serves what it shows, receive before transmit and events before commands,
// with state changes and errors last.
int pdq_interrupt(pdq_t* pdq) {
    const pdq_csrs_t& c = pdq->pdq_csrs;
    const bool pci = pdq->pdq_type == PDQ_DEFPA;
    int progress = 0;
    // The PCI latch is cleared before the port status is read, so an event arriving after that
    // read can set it again instead of being lost.
    if (pci) pci_write(pdq, pdq->pdq_pci_csrs.pfi_status, PDQ_PFI_STATUS_PDQ_INTR | PDQ_PFI_STATUS_DMA_ABORT);
    // The bound keeps a board that never drops its pending bit from holding the CPU here.
    for (int round = 0; round < PDQ_INTR_ROUNDS; ++round) {
        uint32_t sts = port_status(pdq);
        if (!(sts & PDQ_PSTS_INTR_PENDING)) break;
        progress = 1;
        // The consumer block is written by the adapter, so it is synced before the ring routines
        // use its indexes.
        pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_POSTREAD);
        if (sts & PDQ_PSTS_RCV_DATA_PENDING) {
            pdq_process_received_data(pdq, &pdq->pdq_rx_info,
                                      reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_RECEIVES),
                                      pdq->pdq_cbp[PDQ_CB_RECEIVES], PDQ_RING_RECEIVE - 1);
            pdq_write_csr(pdq, c.type2_producer, pdq_type2_producer(pdq));
        }
        if (sts & PDQ_PSTS_HOST_SMT_PENDING) {
            pdq_process_received_data(pdq, &pdq->pdq_host_smt_info,
                                      reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_HOST_SMT),
                                      pdq->pdq_cbp[PDQ_CB_HOST_SMT], PDQ_RING_HOST_SMT - 1);
            const pdq_rx_info_t& smt = pdq->pdq_host_smt_info;
            pdq_write_csr(pdq, c.host_smt_producer, smt.rx_producer | smt.rx_completion << 8);
        }
        // Runs in every round without testing a status bit, so finished transmissions are
        // collected along with any other work.
        pdq_process_transmitted_data(pdq);
        if (sts & PDQ_PSTS_UNSOL_PENDING) pdq_process_unsolicited_events(pdq);
        if (sts & PDQ_PSTS_CMD_RSP_PENDING) pdq_process_command_responses(pdq);
        if (sts & PDQ_PSTS_TYPE_0_PENDING) {
            uint32_t t0 = pdq_read_csr(pdq, c.host_int_type_0);
            if (t0 & PDQ_HOST_INT_STATE_CHANGE) {
                // The state is read again rather than taken from sts, which may have been
                // overtaken while the rings were served.
                uint32_t st = pdq_psts_state(port_status(pdq));
                printf("%s: %s", pdq->pdq_os_name, pdq_state_name(st));
                if (st == PDQS_LINK_UNAVAILABLE) {
                    pdq->pdq_flags &= ~(PDQ_TXOK | PDQ_IS_FDX | PDQ_IS_ONRING);
                } else if (st == PDQS_LINK_AVAILABLE) {
                    // When full duplex is wanted, the extended MIB is requested each time the link
                    // becomes available, because the full-duplex flag was cleared when the link
                    // went down.
                    if (pdq->pdq_flags & PDQ_WANT_FDX) {
                        pdq->pdq_command_info.ci_pending_commands |= PDQ_BITMASK(PDQC_DEC_EXT_MIB_GET);
                        pdq_queue_commands(pdq);
                    }
                    // The flags go on before the transmitter is restarted, so the restart already
                    // sees PDQ_TXOK.
                    pdq->pdq_flags |= PDQ_TXOK | PDQ_IS_ONRING;
                    pdq_ifsubr_restart_tx(pdq);
                } else if (st == PDQS_HALTED) {
                    // The halt code and error log must be read before pdq_stop, whose reset takes
                    // the adapter out of the halted state.
                    uint32_t code = pdq_psts_halt_code(port_status(pdq));
                    printf(": halt code = %d (%s)\n", static_cast<int>(code), pdq_halt_code_name(code));
                    read_error_log(pdq);
                    pdq_stop(pdq);
                    if (pdq->pdq_flags & PDQ_RUNNING) pdq_run(pdq);
                    // Returning at once matters: sts and t0 describe the adapter before its reset,
                    // and pdq_stop has already acknowledged the type 0 events.
                    return 1;
                }
                if (st != PDQS_HALTED) printf("\n");
                pdq_write_csr(pdq, c.host_int_type_0, PDQ_HOST_INT_STATE_CHANGE);
            }
            // A fatal error takes the same restart path as a halt, without a message or an error
            // log.
            if (t0 & PDQ_HOST_INT_FATAL_ERROR) {
                pdq_stop(pdq);
                if (pdq->pdq_flags & PDQ_RUNNING) pdq_run(pdq);
                return 1;
            }
            if (t0 & PDQ_HOST_INT_TX_FLUSH) {
                printf("%s: Flushing transmit queue\n", pdq->pdq_os_name);
                // Transmission is turned off first so nothing new is queued during the flush; the
                // adapter is then told that the flush is done, and the event is acknowledged last.
                pdq->pdq_flags &= ~PDQ_TXOK;
                pdq_flush_transmitter(pdq);
                pdq_port_control(pdq, PDQ_PCTL_XMT_DATA_FLUSH_DONE);
                pdq_write_csr(pdq, c.host_int_type_0, PDQ_HOST_INT_TX_FLUSH);
            }
        }
        if (pci) pci_write(pdq, pdq->pdq_pci_csrs.pfi_status, PDQ_PFI_STATUS_PDQ_INTR | PDQ_PFI_STATUS_DMA_ABORT);
    }
    return progress;
}

// Frees the pointer arrays and not the mbufs in them, so the receive buffers must have been
// released first, as pdq_stop does.
void pdq_free(pdq_t* pdq) {
    free(pdq->pdq_rx_info.rx_buffers, M_DEVBUF);
    free(pdq->pdq_host_smt_info.rx_buffers, M_DEVBUF);
    free(pdq, M_DEVBUF);
}

// Builds the software side first and touches the adapter only in the final pdq_stop. A null return
// means that memory was short or the adapter did not come up.
pdq_t* pdq_initialize(bus_space_tag tag, bus_space_handle base, const char* name, int unit, void* ctx,
                      pdq_type_t type) {
    // M_ZERO matters: the indexes, flags and pointers not set below are relied on to start as
    // zero.
    auto* pdq = static_cast<pdq_t*>(malloc(sizeof(pdq_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (pdq == nullptr) return nullptr;
    pdq->pdq_type = type;
    pdq->pdq_os_name = name;
    pdq->pdq_unit = unit;
    pdq->pdq_os_ctx = ctx;
    // With this flag set, the pdq_stop below requests the characteristics and waits for the
    // response.
    pdq->pdq_flags = PDQ_PRINTCHARS;
    pdq->pdq_rx_info.rx_buffers =
        static_cast<mbuf**>(malloc(PDQ_RING_RECEIVE * sizeof(mbuf*), M_DEVBUF, M_NOWAIT | M_ZERO));
    pdq->pdq_host_smt_info.rx_buffers =
        static_cast<mbuf**>(malloc(PDQ_RING_HOST_SMT * sizeof(mbuf*), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (pdq->pdq_rx_info.rx_buffers == nullptr || pdq->pdq_host_smt_info.rx_buffers == nullptr ||
        pdq_ifsubr_dma_alloc_contig(pdq) != 0 || pdq->pdq_dbp == nullptr ||
        pdq->pdq_unsolicited_info.ui_events == nullptr) {
        pdq_free(pdq);
        return nullptr;
    }
    memset(pdq->pdq_dbp, 0, PDQ_DB_SIZE);
    // A DEFAA has its registers twice as far apart as the other types.
    csrs_init(pdq, tag, base, type == PDQ_DEFAA ? 2 : 1);
    if (type == PDQ_DEFPA) pci_csrs_init(pdq, tag, base);

    // The descriptor block is addressed twice with the same offsets: through pdq_dbp by the CPU
    // and through its bus address by the adapter.
    pdq_command_info_t& ci = pdq->pdq_command_info;
    const uint32_t pa = pdq->pdq_pa_descriptor_block;
    ci.ci_request_bufstart = pdq->pdq_dbp + PDQ_DB_CMD_REQUEST_BUF;
    ci.ci_response_bufstart = pdq->pdq_dbp + PDQ_DB_CMD_RESPONSE_BUF;
    ci.ci_pa_request_bufstart = pa + PDQ_DB_CMD_REQUEST_BUF;
    ci.ci_pa_response_bufstart = pa + PDQ_DB_CMD_RESPONSE_BUF;
    ci.ci_pa_request_descriptors = pa + PDQ_DB_CMD_REQUESTS;
    ci.ci_pa_response_descriptors = pa + PDQ_DB_CMD_RESPONSES;
    auto* req = reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_CMD_REQUESTS);
    auto* rsp = reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_CMD_RESPONSES);
    auto* ev = reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_UNSOLICITED);
    pdq_unsolicited_info_t& ui = pdq->pdq_unsolicited_info;
    ui.ui_pa_descriptors = pa + PDQ_DB_UNSOLICITED;
    // Every command descriptor points at the same request or response buffer, so the entries never
    // need rewriting, but only one command can use the buffers at a time. Lengths are given in
    // units of 16 bytes.
    for (uint32_t i = 0; i < PDQ_RING_COMMAND; ++i) {
        req[i] = {PDQ_TXD_SOP | PDQ_TXD_EOP, ci.ci_pa_request_bufstart};
        rsp[i] = {pdq_rxd_word0(true, 0, PDQ_CMD_BUF_SIZE / 16), ci.ci_pa_response_bufstart};
    }
    for (uint32_t i = 0; i < PDQ_RING_UNSOLICITED; ++i) {
        uint32_t off = (i % PDQ_NUM_UNSOL_BUFFERS) * PDQ_UNSOL_BUF_SIZE;
        ev[i] = {pdq_rxd_word0(true, 0, PDQ_UNSOL_BUF_SIZE / 16), ui.ui_pa_bufstart + off};
        // Several descriptors may share a buffer, so each buffer is synced only on the first pass
        // over them.
        if (i < PDQ_NUM_UNSOL_BUFFERS) pdq_ifsubr_sync_unsolicited(pdq, off, PDQ_UNSOL_BUF_SIZE, BUS_DMASYNC_PREREAD);
    }
    for (uint32_t off : {PDQ_DB_CMD_REQUESTS, PDQ_DB_CMD_RESPONSES, PDQ_DB_UNSOLICITED})
        pdq_ifsubr_sync_descriptors(pdq, off, 128, BUS_DMASYNC_PREWRITE);

    pdq->pdq_rx_info.rx_target = 231;
    pdq->pdq_rx_info.rx_pa_descriptors = pa + PDQ_DB_RECEIVES;
    pdq->pdq_host_smt_info.rx_target = 54;
    pdq->pdq_host_smt_info.rx_pa_descriptors = pa + PDQ_DB_HOST_SMT;
    pdq->pdq_tx_info.tx_free = PDQ_RING_TRANSMIT - 1;
    pdq->pdq_tx_info.tx_pa_descriptors = pa + PDQ_DB_TRANSMITS;

    // The rings must be complete by now, because pdq_stop gives the adapter their address and
    // queues the first commands.
    uint32_t state = pdq_stop(pdq);
    if (state == PDQS_RESET || state == PDQS_UPGRADE || state == PDQS_HALTED) {
        pdq_free(pdq);
        return nullptr;
    }
    return pdq;
}
