// The PDQ FDDI adapter core (pdq.cc: port control, the adapter states, interrupt service,
// unsolicited events and the characteristics; pdq_rings.cc: the command queue and the
// receive, host-SMT and transmit rings), its operating-system glue (pdq_ifsubr.cc: buffers,
// DMA memory, the FDDI interface) and the DEFPA PCI front end fpa (if_fpa.cc).
//
// Rules:
// - The core reaches the host only through the pdq_ifsubr_* entries, passing its context
//   (the glue's softc).
// - Everything runs at IPL_NET; attach during autoconfiguration.
// - Every index the adapter reports through the consumer block is masked to its ring before
//   use; codes the adapter reports name a table entry only when in range, else "unknown".
// - pdq_interrupt serves at most PDQ_INTR_ROUNDS passes per call.
#pragma once

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/nic/pdqreg.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/if_var.h"

struct mbuf;
struct intr_handler;
struct hook_entry;
struct cfattach;
struct cfdriver;

enum pdq_type_t : uint32_t { PDQ_DEFPA = 0, PDQ_DEFEA = 1, PDQ_DEFTA = 2, PDQ_DEFAA = 3, PDQ_DEFQA = 4 };

enum : uint32_t {
    PDQ_PROMISC = 0x01, PDQ_ALLMULTI = 0x02, PDQ_PASS_SMT = 0x04, PDQ_RUNNING = 0x08, PDQ_PRINTCHARS = 0x10,
    PDQ_TXOK = 0x20, PDQ_WANT_FDX = 0x40, PDQ_IS_FDX = 0x80, PDQ_IS_ONRING = 0x100,
};

constexpr int PDQ_INTR_ROUNDS = 16;        // passes of the service loop per interrupt

struct pdq_csrs_t {
    uint32_t port_reset, host_data, port_control, port_data_a, port_data_b, port_status, host_int_type_0,
        host_int_enable, type2_producer, cmd_response_producer, cmd_request_producer, host_smt_producer,
        unsolicited_producer;
    bus_space_tag csr_tag;
    bus_space_handle csr_base;
};
struct pdq_pci_csrs_t {
    uint32_t pfi_mode_control, pfi_status, pfi_fifo_write, pfi_fifo_read;
    bus_space_tag csr_tag;
    bus_space_handle csr_base;
};

struct pdq_rx_info_t {
    mbuf** rx_buffers;
    uint32_t rx_pa_descriptors;
    uint32_t rx_target, rx_free, rx_producer, rx_completion;
};

struct pdq_tx_info_t {
    mbuf* tx_head;                         // frames handed to the adapter, oldest first
    mbuf* tx_tail;
    uint8_t tx_descriptor_count[PDQ_RING_TRANSMIT];
    uint32_t tx_pa_descriptors;
    uint32_t tx_free, tx_producer, tx_completion;
};

struct pdq_command_info_t {
    uint32_t ci_pa_request_bufstart, ci_pa_response_bufstart;
    uint8_t* ci_request_bufstart;
    uint8_t* ci_response_bufstart;
    uint32_t ci_pending_commands, ci_command_active;
    uint32_t ci_request_producer, ci_request_completion, ci_response_producer, ci_response_completion;
    uint32_t ci_pa_request_descriptors, ci_pa_response_descriptors;
    uint32_t ci_queued_commands[PDQ_RING_COMMAND];
};

struct pdq_unsolicited_info_t {
    uint32_t ui_pa_descriptors;
    uint8_t* ui_events;                    // 8 buffers of 512 bytes
    uint32_t ui_pa_bufstart;
    uint32_t ui_free, ui_producer, ui_completion;
};

struct pdq_t {
    pdq_csrs_t pdq_csrs;
    pdq_pci_csrs_t pdq_pci_csrs;
    pdq_type_t pdq_type;
    uint32_t pdq_chip_rev;
    uint8_t pdq_hwaddr[6];
    char pdq_fwrev[4];
    uint8_t* pdq_dbp;                      // descriptor block
    uint8_t* pdq_cbp;                      // consumer block
    uint32_t pdq_intrmask;
    uint32_t pdq_flags;
    const char* pdq_os_name;
    void* pdq_os_ctx;
    int pdq_unit;
    pdq_command_info_t pdq_command_info;
    pdq_unsolicited_info_t pdq_unsolicited_info;
    pdq_tx_info_t pdq_tx_info;
    pdq_rx_info_t pdq_rx_info;
    pdq_rx_info_t pdq_host_smt_info;
    uint32_t pdq_pa_consumer_block;
    uint32_t pdq_pa_descriptor_block;
};

// The names of the adapter's states, halt codes, adapter types and commands; codes beyond
// a table read "unknown".
const char* pdq_state_name(uint32_t s);
const char* pdq_halt_code_name(uint32_t c);
const char* pdq_cmd_name(uint32_t c);

// Core entries.
pdq_t* pdq_initialize(bus_space_tag tag, bus_space_handle base, const char* name, int unit, void* ctx,
                      pdq_type_t type);
int pdq_interrupt(pdq_t* pdq);
uint32_t pdq_hwreset(pdq_t* pdq);
uint32_t pdq_stop(pdq_t* pdq);
void pdq_run(pdq_t* pdq);
void pdq_shutdown(void* pdq);              // pdq_hwreset as a shutdown hook
// Releases what pdq_initialize made (the glue's DMA memory stays with the glue).
void pdq_free(pdq_t* pdq);
bool pdq_port_control(pdq_t* pdq, uint32_t cmd);
void pdq_process_unsolicited_events(pdq_t* pdq);
void pdq_print_fddi_chars(pdq_t* pdq, const uint8_t* rsp);

// Rings (pdq_rings.cc).
void pdq_queue_commands(pdq_t* pdq);
void pdq_process_command_responses(pdq_t* pdq);
void pdq_process_received_data(pdq_t* pdq, pdq_rx_info_t* rx, pdq_descriptor* descs, uint32_t completion_goal,
                               uint32_t ring_mask);
int pdq_queue_transmit_data(pdq_t* pdq, mbuf* m);
void pdq_process_transmitted_data(pdq_t* pdq);
void pdq_flush_transmitter(pdq_t* pdq);
void pdq_databuf_queue_flush(pdq_t* pdq);
uint32_t pdq_type2_producer(const pdq_t* pdq);
void pdq_write_csr(const pdq_t* pdq, uint32_t off, uint32_t v);
uint32_t pdq_read_csr(const pdq_t* pdq, uint32_t off);

// The glue (pdq_ifsubr.cc).
void pdq_ifsubr_receive(pdq_t* pdq, mbuf* m, uint32_t len, bool deliver);
void pdq_ifsubr_tx_done(pdq_t* pdq, mbuf* m);
void pdq_ifsubr_restart_tx(pdq_t* pdq);
void pdq_ifsubr_addr_fill(pdq_t* pdq, uint8_t* entries, uint32_t n);
void pdq_ifsubr_update_status(pdq_t* pdq, const uint8_t* chars);
int pdq_ifsubr_dma_alloc_contig(pdq_t* pdq);
void pdq_ifsubr_sync_descriptors(pdq_t* pdq, uint32_t off, uint32_t len, int ops);
void pdq_ifsubr_sync_consumer(pdq_t* pdq, int ops);
void pdq_ifsubr_sync_unsolicited(pdq_t* pdq, uint32_t off, uint32_t len, int ops);
void pdq_ifsubr_sync_databuf(pdq_t* pdq, mbuf* m, uint32_t off, uint32_t len, int ops);
mbuf* pdq_ifsubr_databuf_alloc(pdq_t* pdq);
void pdq_ifsubr_databuf_free(pdq_t* pdq, mbuf* m);
uint32_t pdq_ifsubr_databuf_busaddr(mbuf* m);

constexpr uint16_t PDQ_M_HASRXDMAMAP = 0x4000, PDQ_M_HASTXDMAMAP = 0x2000;

struct pdq_softc {
    device sc_dev;
    intr_handler* sc_ih;
    hook_entry* sc_ats;
    ethercom sc_ec;
    bus_dma_tag* sc_dmatag;
    ifmedia sc_ifmedia;
    uint32_t sc_flags;                     // PDQ_IFSUBR_STARTING
    pdq_t* sc_pdq;
    bus_space_handle sc_csrhandle;
    bus_space_tag sc_csrtag;
    bus_size_t sc_csrsize;
    bus_dmamap_t sc_dbmap, sc_uimap, sc_cbmap;
    // DMA memory of the descriptor block and unsolicited area, kept for release.
    bus_dma_segment sc_dbseg, sc_uiseg;
    uint8_t* sc_dbkva;
    uint8_t* sc_uikva;
    uint8_t* sc_cbkva;
    uint32_t sc_media;                     // the media word the characteristics gave
};
constexpr uint32_t PDQ_IFSUBR_STARTING = 0x1;
inline ifnet* pdq_ifp(pdq_softc* sc) { return &sc->sc_ec.ec_if; }

void pdq_ifattach(pdq_softc* sc);
// Releases the glue's DMA memory (a failed attach).
void pdq_ifsubr_dma_free(pdq_softc* sc);
int pdq_ifioctl(ifnet* ifp, uint32_t cmd, void* data);
void pdq_ifstart(ifnet* ifp);
void pdq_ifwatchdog(ifnet* ifp);
int pdq_ifmedia_change(ifnet* ifp);
void pdq_ifmedia_status(ifnet* ifp, ifmediareq* req);

int fpa_match(device* parent, cfdata* cf, void* aux);
void fpa_attach(device* parent, device* self, void* aux);
int fpa_intr(void* arg);
extern const cfattach fpa_ca;
extern cfdriver fpa_cd;
