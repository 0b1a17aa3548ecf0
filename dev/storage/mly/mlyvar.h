// The Mylex memory-mailbox RAID controllers: command packets submitted through the register
// mailbox during bring-up and the memory mailbox afterwards, completions from the status
// mailboxes; physical channels and logical drives offered as SCSI channels with a device
// table; a monitoring thread that follows the health buffer and the event log; and the
// control device (character major 80).
//
// Rules:
// - The free list, the ready queue, submission, the mailbox indexes, the device table and
//   the event counters are used at IPL_BIO.
// - A completion is taken only for a slot the controller holds (submitted); any other slot
//   is printed and dropped.
// - A CCB whose poll or wait timed out stays off the free list until the controller
//   returns its slot; it is then freed (with any buffer it still owns) without its callback.
// - The interrupt routine claims nothing until attach is done.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/mly/mlyreg.h"

struct mly_softc;
struct mly_ccb;
struct pci_attach_args;
struct proc;
struct buf;
struct uio;
using mly_callback = void (*)(mly_softc* sc, mly_ccb* mc);

enum : int {
    MLY_CCB_DATAIN = 0x1,
    MLY_CCB_DATAOUT = 0x2,
    MLY_CCB_MAPPED = 0x4,
    MLY_CCB_COMPLETE = 0x8,
    MLY_CCB_SUBMITTED = 0x10,              // with the controller
    MLY_CCB_ABANDONED = 0x20,              // its poll or wait gave up
    MLY_CCB_RELEASED = 0x40,               // abandoned and freed by its user
};

struct mly_ccb {                           // fields in this order
    mly_ccb* mc_link;
    uint16_t mc_slot;
    int mc_flags;
    uint8_t mc_status;
    uint8_t mc_sense;
    int32_t mc_resid;
    uint8_t* mc_packet;
    bus_addr_t mc_packetphys;
    void* mc_data;
    uint32_t mc_length;
    bus_dmamap_t mc_datamap;
    int mc_sgoff;                          // external list index, or -1
    mly_callback mc_complete;
    void* mc_private;
    // A scan's channel and target: the packet doubles as the sense buffer.
    int mc_btl_channel, mc_btl_target;
    void* mc_orphan;                       // a buffer to free when an abandoned CCB returns
};

// The device table.
enum : int {
    MLY_BTL_PHYSICAL = 0x01, MLY_BTL_LOGICAL = 0x02, MLY_BTL_PROTECTED = 0x04, MLY_BTL_TQING = 0x08,
    MLY_BTL_SCANNING = 0x10, MLY_BTL_RESCAN = 0x20,
};
struct mly_btl {
    int mb_flags;
    int mb_state;
    int mb_type;
    int mb_speed;
    int mb_width;
};

enum : int { MLY_SC_OPEN = 0x1, MLY_SC_MMBOX = 0x2, MLY_SC_ONLINE = 0x4 };

struct mly_softc {                         // fields in this order
    device mly_dv;
    bus_space_handle mly_ioh;
    bus_space_tag mly_iot;
    bus_dma_tag* mly_dmat;
    intr_handler* mly_ih;
    uint8_t* mly_sg;
    bus_addr_t mly_sg_busaddr;
    bus_dmamap_t mly_sg_dmamap;
    bus_dma_segment mly_sg_seg;
    uint8_t* mly_mmbox;
    bus_addr_t mly_mmbox_busaddr;
    bus_dmamap_t mly_mmbox_dmamap;
    bus_dma_segment mly_mmbox_seg;
    int mly_mmbox_cmd_idx;
    int mly_mmbox_sts_idx;
    uint8_t* mly_pkt;
    bus_addr_t mly_pkt_busaddr;
    bus_dmamap_t mly_pkt_dmamap;
    bus_dma_segment mly_pkt_seg;
    mly_ccb* mly_ccbs;
    mly_ccb* mly_ccb_free;
    mly_ccb* mly_ccb_ready;
    mly_ccb** mly_ccb_ready_tail;
    int mly_ncmds;
    int mly_hwif;
    mly_regs mly_reg;
    int mly_state;
    uint8_t* mly_controllerinfo;           // 1024 bytes
    uint8_t* mly_controllerparam;          // the own device record, 128 bytes
    mly_btl mly_table[MLY_MAX_CHANNELS][MLY_MAX_TARGETS];
    uint32_t mly_event_change;
    uint32_t mly_event_counter;            // the next to fetch
    uint32_t mly_event_waiting;            // the number the controller reached
    proc* mly_thread;
    scsipi_adapter mly_adapt;
    scsipi_channel mly_chans[MLY_MAX_CHANNELS];
    int mly_nchans;
};

extern const cfattach mly_ca;
extern cfdriver mly_cd;

struct mly_ident {
    uint16_t vendor, product, subvendor, subproduct;
    int hwif;
    const char* desc;
};
const mly_ident* mly_find_ident(const pci_attach_args* pa);
int mly_match(device* parent, cfdata* cf, void* aux);
void mly_attach(device* parent, device* self, void* aux);
int mly_intr(void* arg);
void mly_shutdown(void* arg);

// Transport. IPL_BIO or below unless said.
[[nodiscard]] int mly_ccb_alloc(mly_softc* sc, mly_ccb** mcp);   // 0 or 35
void mly_ccb_free(mly_softc* sc, mly_ccb* mc);
[[nodiscard]] int mly_ccb_map(mly_softc* sc, mly_ccb* mc);
void mly_ccb_unmap(mly_softc* sc, mly_ccb* mc);
[[nodiscard]] int mly_ccb_submit(mly_softc* sc, mly_ccb* mc);    // IPL_BIO: 0 or 16
void mly_start(mly_softc* sc, mly_ccb* mc);
// Busy-waits: 0, 1 on time-out (the CCB abandoned), or the submission's error.
[[nodiscard]] int mly_ccb_poll(mly_softc* sc, mly_ccb* mc, int timo_ms);
// May sleep: 0, or the sleep's error (the CCB abandoned).
[[nodiscard]] int mly_ccb_wait(mly_softc* sc, mly_ccb* mc, int timo_ms);
// One controller request, polled. `*data` none: a buffer of `size` bytes is allocated for
// data to the host and handed back there; else the buffer goes to the controller.
[[nodiscard]] int mly_ioctl(mly_softc* sc, const uint8_t* packet, void** data, uint32_t size, uint8_t* sense,
                            uint32_t* sense_len);
[[nodiscard]] int mly_flush(mly_softc* sc);

// SCSI adapter and device table.
void mly_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void mly_minphys(buf* bp);
int mly_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void* data, int flag, proc* p);
[[nodiscard]] int mly_scan_btl(mly_softc* sc, int chan, int target);
void mly_scan_channel(mly_softc* sc, int chan);
void mly_get_xfer_mode(mly_softc* sc, int chan, scsipi_xfer_mode* xm);
void mly_padstr(char* dst, const char* src, int len);
const char* mly_describe_raid(int level);
const char* mly_describe_state(int state);

// Monitoring, events and the control device.
[[nodiscard]] int mly_get_eventstatus(mly_softc* sc);
void mly_check_event(mly_softc* sc);
void mly_process_event(mly_softc* sc, const uint8_t* event);
void mly_thread_create(void* arg);
// One pass of the monitoring thread: the event check and at most one rescan.
void mly_thread_pass(mly_softc* sc);
int mlyopen(dev_t dev, int flag, int mode, proc* p);
int mlyclose(dev_t dev, int flag, int mode, proc* p);
int mlyioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p);
int mlyread(dev_t dev, uio* uio, int flag);
int mlywrite(dev_t dev, uio* uio, int flag);

// Register and packet access shared by the driver's files.
inline const char* mly_name(mly_softc* sc) { return sc->mly_dv.dev_name; }
inline uint8_t mly_rd1(mly_softc* sc, int r) { return bus_space_read_1(sc->mly_iot, sc->mly_ioh, r); }
inline void mly_wr1(mly_softc* sc, int r, uint8_t v) { bus_space_write_1(sc->mly_iot, sc->mly_ioh, r, v); }
// Doorbells and the error status with the interface's polarity applied.
inline uint8_t mly_idbr(mly_softc* sc) { return mly_rd1(sc, sc->mly_reg.idbr) ^ sc->mly_reg.true_value; }
inline uint8_t mly_odbr(mly_softc* sc) { return mly_rd1(sc, sc->mly_reg.odbr) ^ sc->mly_reg.true_value; }
inline uint8_t mly_error_status(mly_softc* sc) {
    return mly_rd1(sc, sc->mly_reg.error_status) ^ sc->mly_reg.true_value;
}
inline void mly_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void mly_put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t mly_le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t mly_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The control device's records.
struct mly_user_command {
    uint8_t controller;
    uint8_t packet[MLY_PACKET_SIZE];
    uint8_t pad[3];
    int32_t data_length;                   // > 0: to the user; < 0: from the user
    uint32_t sense_length;
    uint32_t data_addr;
    uint32_t sense_addr;
    int32_t command_status;
};
static_assert(sizeof(mly_user_command) == 88 && __builtin_offsetof(mly_user_command, data_length) == 68);
struct mly_user_health {
    uint32_t pad;
    uint32_t health_addr;                  // 128 bytes
};
static_assert(sizeof(mly_user_health) == 8);
constexpr uint32_t MLYIO_COMMAND = 0xc0584dc8, MLYIO_HEALTH = 0x80084dc9;
constexpr uint32_t MLY_SCSI_RESCAN = 0x20005503;
constexpr int MLY_CHAR_MAJOR = 80;
