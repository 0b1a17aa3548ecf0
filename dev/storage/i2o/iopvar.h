// The I2O IOP driver: the message layer (wrappers, initiators, posting, reply dispatch,
// scatter/gather and page lists), the IOP's bring-up and configuration from its logical
// configuration table, the per-IOP reconfiguration thread, parameter and utility requests,
// and the control device (character major 76).
//
// A client (a child driver) registers an iop_initiator, builds a request frame in host
// memory (word 2 its initiator context, word 3 a wrapper's transaction context), maps its
// buffers, posts, and finishes in its reply callback or after a sleeping or polled post.
//
// Rules:
// - The wrapper free list, the initiator hash, the outstanding count, posting and reply
//   processing run at IPL_BIO; thread-context senders raise to it around those steps.
// - Replies are checked before use: the outbound address must name a reply frame, a
//   preserved-frame offset must name a frame of the window, copies are bounded by the
//   reply's size word, the frame size and the receiving buffer.
// - The configuration lock ("iopconf") serialises reconfiguration; readers of the LCT and
//   TID map take it shared.
// - iop_intr claims nothing until the IOP's initialisation is done, and handles at most as
//   many replies per call as the IOP has reply frames.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/lock.h"
#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/storage/i2o/iopreg.h"

struct proc;
struct iop_softc;

constexpr int IOP_MAX_MSG_XFERS = 3;       // buffers per frame
constexpr int IOP_MAX_XFER = 65536;
constexpr int IOP_MAX_SEGS = 17;
constexpr int IOP_MAX_INBOUND = 256, IOP_MAX_OUTBOUND = 256;
constexpr int IOP_MAX_FRAME = 160;         // bytes of a request frame
constexpr int IOP_MIN_FRAME = 64;          // smaller frames are refused
constexpr int IOP_SCRATCH_SIZE = 4096;
constexpr int IOP_ICTX_HASH = 16;
constexpr uint32_t IOP_TCTX_SHIFT = 12, IOP_TCTX_MASK = (1u << IOP_TCTX_SHIFT) - 1;

enum : uint32_t {
    IM_REPLIED = 0x001,
    IM_ALLOCED = 0x002,
    IM_SGLOFFADJ = 0x004,                  // the list offset is already in word 0
    IM_FAIL = 0x008,                       // transport failure
    IM_WAIT = 0x100,                       // the sender sleeps for the reply
    IM_POLL = 0x200,                       // the sender polls
    IM_NOSTATUS = 0x400,                   // the request status is not an error
    IM_POLL_INTR = 0x800,                  // run the reply callback even when polling
    IM_OWNER_BIT = 0x1000,                 // for the sender's own use
};

enum : int { IX_IN = 1, IX_OUT = 2 };      // slot direction: IOP to host, host to IOP

struct iop_xfer {
    bus_dmamap_t ix_map;
    uint32_t ix_size;                      // 0: slot free
    int ix_flags;
};

struct iop_msg {                           // fields in this order
    iop_msg* im_next;                      // free list
    uint32_t im_flags;
    uint32_t im_tctx;                      // index | generation
    void* im_dvcontext;
    void* im_rb;                           // reply copy, or none
    uint32_t im_rbsize;                    // its size in bytes
    uint32_t im_reqstatus;
    iop_xfer im_xfer[IOP_MAX_MSG_XFERS];
};

struct iop_initiator {                     // fields in this order
    iop_initiator* ii_list_next;
    iop_initiator** ii_list_prev;
    iop_initiator* ii_hash_next;
    iop_initiator** ii_hash_prev;
    void (*ii_intr)(device* dv, iop_msg* im, void* reply);
    int (*ii_reconfig)(device* dv);
    void (*ii_adjqparam)(device* dv, int n);
    device* ii_dv;
    uint32_t ii_flags;
    uint32_t ii_ictx;
    uint32_t ii_tid;
};
enum : uint32_t { II_NOTCTX = 0x1, II_UTILITY = 0x4 };

struct iop_attach_args {
    int ia_class;
    int ia_tid;
};
constexpr int IOPCF_TID = 0;

// One TID map record, as exported by the control device.
struct iop_tidmap {
    uint16_t it_tid;
    uint16_t it_flags;                     // IT_CONFIGURED
    char it_dvname[16];
};
static_assert(sizeof(iop_tidmap) == 20);
constexpr uint16_t IT_CONFIGURED = 0x2;

enum : int { IOP_OPEN = 0x1, IOP_HAVESTATUS = 0x2, IOP_ONLINE = 0x4 };

struct iop_softc {                         // fields in this order
    device sc_dv;
    bus_space_handle sc_ioh;
    bus_space_tag sc_iot;
    bus_size_t sc_window;                  // bytes of the register window
    bus_dma_tag* sc_dmat;
    intr_handler* sc_ih;
    iop_msg* sc_ims;
    iop_msg* sc_im_freelist;
    bus_dmamap_t sc_rep_dmamap;
    bus_dma_segment sc_rep_seg;
    uint32_t sc_rep_size;
    bus_addr_t sc_rep_phys;
    uint8_t* sc_rep;
    int sc_maxib, sc_maxob;
    int sc_curib;                          // posted, not yet answered
    int sc_framesize;                      // bytes
    uint8_t* sc_hrt;
    iop_tidmap* sc_tidmap;
    int sc_ntidmap;                        // its records
    uint8_t* sc_lct;                       // as read, sc_lctsize bytes
    uint32_t sc_lctsize;
    int sc_nlctent;
    int sc_flags;
    uint32_t sc_chgind;
    lock sc_conflock;
    proc* sc_reconf_proc;
    iop_initiator* sc_iilist;
    int sc_nii, sc_nuii;
    iop_initiator sc_eventii;
    bus_dmamap_t sc_scr_dmamap;
    bus_dma_segment sc_scr_seg;
    uint8_t* sc_scr;
    bus_space_tag sc_bus_memt, sc_bus_iot;
    // The front end's allocation of private memory (io false) or I/O space for the IOP.
    int (*sc_alloc_private)(iop_softc* sc, bool io, bus_size_t size, bus_addr_t* base);
    bus_addr_t sc_memaddr;
    int sc_pcibus, sc_pcidev;
    bool sc_ready;                         // initialisation done: iop_intr may claim
    uint8_t sc_status[I2O_STATUS_SIZE];
};

extern cfdriver iop_cd;
extern const cfattach iop_pci_ca;

// ---- Message layer.
// None when every wrapper is taken.
iop_msg* iop_msg_alloc(iop_softc* sc, uint32_t flags);
void iop_msg_free(iop_softc* sc, iop_msg* im);
// 0, the DMA load's error, 35 without a slot map, or 27 when the elements do not fit.
[[nodiscard]] int iop_msg_map(iop_softc* sc, iop_msg* im, uint32_t* mb, void* xferaddr, int xfersize, bool out,
                              proc* p);
// Slot 0, with a page list when simple elements do not fit; 27 when neither fits.
[[nodiscard]] int iop_msg_map_bio(iop_softc* sc, iop_msg* im, uint32_t* mb, void* xferaddr, int xfersize, bool out);
void iop_msg_unmap(iop_softc* sc, iop_msg* im);
[[nodiscard]] int iop_post(iop_softc* sc, uint32_t* mb);
[[nodiscard]] int iop_msg_post(iop_softc* sc, iop_msg* im, uint32_t* mb, int timo);
void iop_msg_poll(iop_softc* sc, iop_msg* im, int timo);
void iop_msg_wait(iop_softc* sc, iop_msg* im, int timo);
int iop_intr(void* arg);
int iop_handle_reply(iop_softc* sc, uint32_t rmfa);
void iop_release_mfa(iop_softc* sc, uint32_t mfa);
void iop_reply_print(iop_softc* sc, const uint8_t* reply);
void iop_initiator_register(iop_softc* sc, iop_initiator* ii);
void iop_initiator_unregister(iop_softc* sc, iop_initiator* ii);
// Bytes of the largest transfer whose page list fits a frame of `hdrwords` words before the
// list, at whatever alignment; at most IOP_MAX_XFER.
int iop_max_xfer(iop_softc* sc, int hdrwords);
// Callout ticks of a time-out in milliseconds.
int iop_ms_to_ticks(int ms);

// ---- Bring-up and configuration.
void iop_init(iop_softc* sc, const char* intrstr);
[[nodiscard]] int iop_reset(iop_softc* sc);
[[nodiscard]] int iop_status_get(iop_softc* sc, bool nosleep);
[[nodiscard]] int iop_ofifo_init(iop_softc* sc);
void iop_config_interrupts(device* self);
void iop_create_reconf_thread(void* arg);
void iop_reconf_thread(void* arg);
[[nodiscard]] int iop_reconfigure(iop_softc* sc, uint32_t chgind);
void iop_configure_devices(iop_softc* sc, int mask, int maskval);
void iop_adjust_queue_depth(iop_softc* sc, int n);
[[nodiscard]] int iop_hrt_get(iop_softc* sc);
[[nodiscard]] int iop_lct_get(iop_softc* sc);
[[nodiscard]] int iop_lct_fetch(iop_softc* sc, void* buf, int size, uint32_t chgind);
[[nodiscard]] int iop_systab_set(iop_softc* sc);
int iop_print(void* aux, const char* pnp);
int iop_submatch(device* parent, cfdata* cf, void* aux);
void iop_shutdown(void* junk);
void iop_intr_event(device* dv, iop_msg* im, void* reply);
// LCT entry i's fields.
int iop_lct_tid(iop_softc* sc, int i);
int iop_lct_class(iop_softc* sc, int i);
int iop_lct_usertid(iop_softc* sc, int i);
int iop_lct_parenttid(iop_softc* sc, int i);
uint16_t iop_orgid(iop_softc* sc);
// Forgets the shared state (initiator contexts, hash, generation, system table): for tests.
void iop_reset_globals();

// ---- Parameter and utility requests.
[[nodiscard]] int iop_field_get(iop_softc* sc, int tid, int group, void* buf, int size, iop_initiator* ii);
[[nodiscard]] int iop_field_set(iop_softc* sc, int tid, int group, const void* buf, int size, int field);
[[nodiscard]] int iop_table_clear(iop_softc* sc, int tid, int group);
[[nodiscard]] int iop_table_add_row(iop_softc* sc, int tid, int group, const void* buf, int size, int row);
[[nodiscard]] int iop_simple_cmd(iop_softc* sc, int tid, int function, uint32_t ictx, bool sleep, int timo);
[[nodiscard]] int iop_util_claim(iop_softc* sc, iop_initiator* ii, bool release, uint32_t flags);
[[nodiscard]] int iop_util_abort(iop_softc* sc, iop_initiator* ii, int func, uint32_t tctxabort, uint32_t flags);
[[nodiscard]] int iop_util_eventreg(iop_softc* sc, iop_initiator* ii, uint32_t mask);
void iop_ident_string(iop_softc* sc, const char* src, int slen, char* dst, int dlen);
void iop_print_ident(iop_softc* sc, int tid);

// ---- Control device.
constexpr uint32_t IOPIOCPT = 0xc03c7500, IOPIOCGLCT = 0xc0087501, IOPIOCGSTATUS = 0xc0087502;
constexpr uint32_t IOPIOCRECONFIG = 0x20007503, IOPIOCGTIDMAP = 0xc0087504;
struct ioppt_buf {
    uint32_t ptb_data;                     // user address
    uint32_t ptb_datalen;
    uint32_t ptb_out;                      // non-zero: to the IOP
};
struct ioppt {
    uint32_t pt_msg, pt_msglen;
    uint32_t pt_reply, pt_replylen;
    int32_t pt_timo;
    int32_t pt_nbufs;
    ioppt_buf pt_bufs[IOP_MAX_MSG_XFERS];
};
static_assert(sizeof(ioppt) == 60);
struct iovec32 {
    uint32_t iov_base;
    uint32_t iov_len;
};
int iopopen(dev_t dev, int flags, int mode, proc* p);
int iopclose(dev_t dev, int flags, int mode, proc* p);
int iopioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
int iop_passthrough(iop_softc* sc, ioppt* pt, proc* p);

// ---- PCI front end.
int iop_pci_match(device* parent, cfdata* cf, void* aux);
void iop_pci_attach(device* parent, device* self, void* aux);
