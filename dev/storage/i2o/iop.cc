// The I2O message layer: wrappers, initiators, posting, reply dispatch and scatter/gather
// lists; see iopvar.h.
#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "dev/storage/i2o/iopvar.h"
#include "sys/errno.h"

namespace {
// Shared by every IOP: initiator contexts (the first is 1), their hash, and the generation
// of transaction contexts, which makes a late reply to a reused wrapper fail its check.
uint32_t iop_ictxgen;
iop_initiator* iop_ictxhash[IOP_ICTX_HASH];
uint32_t iop_tctxgen;

uint32_t iop_inl(iop_softc* sc, int off) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, off); }
void iop_outl(iop_softc* sc, int off, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, off, v); }

// Frees a kernel allocation that may not have been made.
void free_if(void* p) {
    if (p != nullptr) free(p, M_DEVBUF);
}

void dma_sync(iop_softc* sc, bus_dmamap_t map, uint32_t off, uint32_t len, int ops) {
    if (sc->sc_dmat->dmamap_sync != nullptr) sc->sc_dmat->dmamap_sync(sc->sc_dmat, map, off, len, ops);
}

// A request frame the IOP names (a free frame, a preserved one) must lie past the registers
// and hold a whole frame inside the window.
bool frame_in_window(iop_softc* sc, uint32_t mfa) {
    return (mfa & 3) == 0 && mfa >= static_cast<uint32_t>(IOP_REG_END) && mfa <= sc->sc_window &&
           sc->sc_window - mfa >= static_cast<uint32_t>(sc->sc_framesize);
}

// A reply address must name one of the reply frames the host handed out.
bool reply_in_area(iop_softc* sc, uint32_t rmfa) {
    if (sc->sc_rep == nullptr || rmfa < sc->sc_rep_phys) return false;
    uint32_t off = rmfa - sc->sc_rep_phys;
    return off < sc->sc_rep_size && off % static_cast<uint32_t>(sc->sc_framesize) == 0;
}

uint32_t read_ofifo(iop_softc* sc) {
    uint32_t rmfa = iop_inl(sc, IOP_REG_OFIFO);
    if (rmfa == IOP_MFA_EMPTY) rmfa = iop_inl(sc, IOP_REG_OFIFO);
    return rmfa;
}

// IPL_BIO. Processes one reply address from the outbound queue; a frame of the reply area
// is handed back afterwards, anything else is reported and left alone.
void take_reply(iop_softc* sc, uint32_t rmfa) {
    if (!reply_in_area(sc, rmfa)) {
        printf("%s: WARNING: bad reply frame address 0x%08x\n", sc->sc_dv.dev_name, rmfa);
        return;
    }
    (void)iop_handle_reply(sc, rmfa);
    iop_outl(sc, IOP_REG_OFIFO, rmfa);
}

int count_page_list(const bus_dmamap_t map) {
    int n = 0;
    for (int i = 0; i < map->dm_nsegs; ++i) {
        uint32_t a = map->dm_segs[i].ds_addr, end = a + map->dm_segs[i].ds_len;
        while (a < end) {
            ++n;
            a = (a & ~4095u) + 4096;
        }
    }
    return n;
}

void xfer_sync(iop_softc* sc, iop_xfer* ix, bool pre) {
    int ops = ix->ix_flags == IX_OUT ? (pre ? BUS_DMASYNC_PREWRITE : BUS_DMASYNC_POSTWRITE)
                                     : (pre ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_POSTREAD);
    dma_sync(sc, ix->ix_map, 0, ix->ix_size, ops);
}
}  // namespace

int iop_ms_to_ticks(int ms) {
    int ticks = ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz;
    return ticks > 0 || ms <= 0 ? ticks : 1;   // a short time-out is still one
}

int iop_max_xfer(iop_softc* sc, int hdrwords) {
    // The page list's header word, then one address per page touched: an unaligned buffer
    // of n pages' worth touches n + 1 pages.
    int addrs = sc->sc_framesize / 4 - hdrwords - 1;
    int bytes = (addrs - 1) * 4096;
    if (bytes > IOP_MAX_XFER) bytes = IOP_MAX_XFER;
    return bytes > 0 ? bytes : 0;
}

// ---- Initiators.
void iop_initiator_register(iop_softc* sc, iop_initiator* ii) {
    ii->ii_ictx = ++iop_ictxgen;
    if (ii->ii_flags & II_UTILITY) {
        ++sc->sc_nuii;
    } else {
        ii->ii_list_next = sc->sc_iilist;
        if (sc->sc_iilist != nullptr) sc->sc_iilist->ii_list_prev = &ii->ii_list_next;
        sc->sc_iilist = ii;
        ii->ii_list_prev = &sc->sc_iilist;
        ++sc->sc_nii;
    }
    spl_guard s(IPL_BIO);
    iop_initiator** head = &iop_ictxhash[ii->ii_ictx & (IOP_ICTX_HASH - 1)];
    ii->ii_hash_next = *head;
    if (*head != nullptr) (*head)->ii_hash_prev = &ii->ii_hash_next;
    *head = ii;
    ii->ii_hash_prev = head;
}

void iop_initiator_unregister(iop_softc* sc, iop_initiator* ii) {
    if (ii->ii_flags & II_UTILITY) {
        --sc->sc_nuii;
    } else {
        *ii->ii_list_prev = ii->ii_list_next;
        if (ii->ii_list_next != nullptr) ii->ii_list_next->ii_list_prev = ii->ii_list_prev;
        --sc->sc_nii;
    }
    spl_guard s(IPL_BIO);
    *ii->ii_hash_prev = ii->ii_hash_next;
    if (ii->ii_hash_next != nullptr) ii->ii_hash_next->ii_hash_prev = ii->ii_hash_prev;
}

// ---- Wrappers.
iop_msg* iop_msg_alloc(iop_softc* sc, uint32_t flags) {
    spl_guard s(IPL_BIO);
    iop_msg* im = sc->sc_im_freelist;
    if (im == nullptr) return nullptr;
    sc->sc_im_freelist = im->im_next;
    im->im_tctx = static_cast<uint32_t>(im - sc->sc_ims) | iop_tctxgen;
    iop_tctxgen += 1u << IOP_TCTX_SHIFT;
    im->im_flags = flags | IM_ALLOCED;
    im->im_rb = nullptr;
    im->im_rbsize = 0;
    im->im_reqstatus = 0;
    for (iop_xfer& ix : im->im_xfer) ix.ix_size = 0;
    return im;
}

void iop_msg_free(iop_softc* sc, iop_msg* im) {
    spl_guard s(IPL_BIO);
    im->im_flags = 0;
    im->im_next = sc->sc_im_freelist;
    sc->sc_im_freelist = im;
}

int iop_msg_map(iop_softc* sc, iop_msg* im, uint32_t* mb, void* xferaddr, int xfersize, bool out, proc* p) {
    bus_dma_tag* t = sc->sc_dmat;
    int slot = 0;
    while (slot < IOP_MAX_MSG_XFERS && im->im_xfer[slot].ix_size != 0) ++slot;
    if (slot == IOP_MAX_MSG_XFERS) return EFBIG;
    iop_xfer* ix = &im->im_xfer[slot];
    if (slot != 0) {
        int rv = t->dmamap_create(t, IOP_MAX_XFER, IOP_MAX_SEGS, IOP_MAX_XFER, 0, BUS_DMA_NOWAIT, &ix->ix_map);
        if (rv != 0) return rv;
    }
    int rv = t->dmamap_load(t, ix->ix_map, xferaddr, static_cast<uint32_t>(xfersize), p,
                            p != nullptr ? BUS_DMA_WAITOK : BUS_DMA_NOWAIT);
    if (rv != 0) {
        if (slot != 0) t->dmamap_destroy(t, ix->ix_map);
        return rv;
    }
    bus_dmamap_t map = ix->ix_map;
    uint32_t off = i2o_msg_words(mb[0]);
    int nfree = sc->sc_framesize / 4 - static_cast<int>(off);
    if (nfree / 2 < map->dm_nsegs) {
        t->dmamap_unload(t, map);
        if (slot != 0) t->dmamap_destroy(t, map);
        return EFBIG;
    }
    uint32_t flg = I2O_SGL_SIMPLE | (out ? I2O_SGL_DATA_OUT : 0);
    uint32_t* p2 = mb + off;
    for (int i = 0; i < map->dm_nsegs; ++i) {
        uint32_t w = flg | map->dm_segs[i].ds_len;
        if (i == map->dm_nsegs - 1) w |= I2O_SGL_END_BUFFER;
        *p2++ = w;
        *p2++ = map->dm_segs[i].ds_addr;
    }
    ix->ix_size = static_cast<uint32_t>(xfersize);
    ix->ix_flags = out ? IX_OUT : IX_IN;
    xfer_sync(sc, ix, true);
    if (!(im->im_flags & IM_SGLOFFADJ)) {
        mb[0] |= off << 4;
        im->im_flags |= IM_SGLOFFADJ;
    }
    mb[0] += static_cast<uint32_t>(2 * map->dm_nsegs) << 16;
    return 0;
}

int iop_msg_map_bio(iop_softc* sc, iop_msg* im, uint32_t* mb, void* xferaddr, int xfersize, bool out) {
    bus_dma_tag* t = sc->sc_dmat;
    iop_xfer* ix = &im->im_xfer[0];
    if (ix->ix_size != 0) return EFBIG;
    bus_dmamap_t map = ix->ix_map;
    int rv = t->dmamap_load(t, map, xferaddr, static_cast<uint32_t>(xfersize), nullptr, BUS_DMA_NOWAIT);
    if (rv != 0) return rv;
    uint32_t off = i2o_msg_words(mb[0]);
    int nfree = sc->sc_framesize / 4 - static_cast<int>(off);
    uint32_t* p = mb + off;
    uint32_t listwords;
    if (nfree / 2 >= map->dm_nsegs) {
        uint32_t flg = I2O_SGL_SIMPLE | (out ? I2O_SGL_DATA_OUT : 0);
        for (int i = 0; i < map->dm_nsegs; ++i) {
            uint32_t w = flg | map->dm_segs[i].ds_len;
            if (i == map->dm_nsegs - 1) w |= I2O_SGL_END_BUFFER | I2O_SGL_END;
            *p++ = w;
            *p++ = map->dm_segs[i].ds_addr;
        }
        listwords = static_cast<uint32_t>(2 * map->dm_nsegs);
    } else {
        // A page list: the buffer's start, then every page boundary it crosses.
        int naddr = count_page_list(map);
        if (1 + naddr > nfree) {
            t->dmamap_unload(t, map);
            return EFBIG;
        }
        *p++ = static_cast<uint32_t>(xfersize) | I2O_SGL_PAGE_LIST | I2O_SGL_END_BUFFER | I2O_SGL_END |
               (out ? I2O_SGL_DATA_OUT : 0);
        for (int i = 0; i < map->dm_nsegs; ++i) {
            uint32_t a = map->dm_segs[i].ds_addr, end = a + map->dm_segs[i].ds_len;
            while (a < end) {
                *p++ = a;
                a = (a & ~4095u) + 4096;
            }
        }
        listwords = 1 + static_cast<uint32_t>(naddr);
    }
    ix->ix_size = static_cast<uint32_t>(xfersize);
    ix->ix_flags = out ? IX_OUT : IX_IN;
    xfer_sync(sc, ix, true);
    mb[0] += (off << 4) + (listwords << 16);
    return 0;
}

void iop_msg_unmap(iop_softc* sc, iop_msg* im) {
    bus_dma_tag* t = sc->sc_dmat;
    for (int i = 0; i < IOP_MAX_MSG_XFERS; ++i) {
        iop_xfer* ix = &im->im_xfer[i];
        if (ix->ix_size == 0) break;
        xfer_sync(sc, ix, false);
        t->dmamap_unload(t, ix->ix_map);
        if (i != 0) t->dmamap_destroy(t, ix->ix_map);
        ix->ix_size = 0;
    }
}

// ---- Posting.
int iop_post(iop_softc* sc, uint32_t* mb) {
    uint32_t words = i2o_msg_words(mb[0]);
    if (words * 4 > static_cast<uint32_t>(sc->sc_framesize)) return EINVAL;
    spl_guard s(IPL_BIO);
    uint32_t mfa = iop_inl(sc, IOP_REG_IFIFO);
    if (mfa == IOP_MFA_EMPTY) mfa = iop_inl(sc, IOP_REG_IFIFO);
    if (mfa == IOP_MFA_EMPTY) {
        printf("%s: mfa not forthcoming\n", sc->sc_dv.dev_name);
        return EAGAIN;
    }
    if (!frame_in_window(sc, mfa)) {
        printf("%s: WARNING: bad request frame offset 0x%08x\n", sc->sc_dv.dev_name, mfa);
        return EAGAIN;
    }
    if (sc->sc_curib++ == 0 && sc->sc_rep != nullptr)
        dma_sync(sc, sc->sc_rep_dmamap, 0, sc->sc_rep_size, BUS_DMASYNC_PREREAD);
    for (uint32_t i = 0; i < words; ++i) iop_outl(sc, static_cast<int>(mfa + 4 * i), mb[i]);
    iop_outl(sc, IOP_REG_IFIFO, mfa);
    return 0;
}

int iop_msg_post(iop_softc* sc, iop_msg* im, uint32_t* mb, int timo) {
    if (im->im_flags & IM_SGLOFFADJ) mb[i2o_msg_words(mb[0]) - 2] |= I2O_SGL_END;
    int rv = iop_post(sc, mb);
    if (rv != 0) return rv;
    if (!(im->im_flags & (IM_POLL | IM_WAIT))) return 0;
    if (im->im_flags & IM_POLL) iop_msg_poll(sc, im, timo);
    else iop_msg_wait(sc, im, timo);
    spl_guard s(IPL_BIO);
    if (!(im->im_flags & IM_REPLIED)) return EBUSY;
    if (im->im_flags & IM_NOSTATUS) return 0;
    if (im->im_flags & IM_FAIL) return ENXIO;
    if (im->im_reqstatus != 0) return EIO;
    return 0;
}

void iop_msg_poll(iop_softc* sc, iop_msg* im, int timo) {
    spl_guard s(IPL_BIO);
    for (int i = 0; i < timo * 10; ++i) {
        if (iop_inl(sc, IOP_REG_INTR_STATUS) & IOP_INTR_OFIFO) {
            uint32_t rmfa = read_ofifo(sc);
            if (rmfa != IOP_MFA_EMPTY) take_reply(sc, rmfa);
        }
        if (im->im_flags & IM_REPLIED) break;
        delay(100);
    }
}

void iop_msg_wait(iop_softc*, iop_msg* im, int timo) {
    spl_guard s(IPL_BIO);
    if (im->im_flags & IM_REPLIED) return;
    (void)timed_sleep(im, PRIBIO, "iopmsg", timo != 0 ? iop_ms_to_ticks(timo) : 0, nullptr);
}

// ---- Replies.
int iop_intr(void* arg) {
    auto* sc = static_cast<iop_softc*>(arg);
    if (!sc->sc_ready) return 0;
    if (!(iop_inl(sc, IOP_REG_INTR_STATUS) & IOP_INTR_OFIFO)) return 0;
    // No more replies per call than there are reply frames: an IOP that keeps answering
    // cannot hold the processor here.
    for (int n = 0; n < sc->sc_maxob; ++n) {
        uint32_t rmfa = read_ofifo(sc);
        if (rmfa == IOP_MFA_EMPTY) break;
        take_reply(sc, rmfa);
    }
    return 1;
}

int iop_handle_reply(iop_softc* sc, uint32_t rmfa) {
    const char* name = sc->sc_dv.dev_name;
    if (!reply_in_area(sc, rmfa)) return -1;
    uint32_t off = rmfa - sc->sc_rep_phys;
    uint8_t* rb = sc->sc_rep + off;
    dma_sync(sc, sc->sc_rep_dmamap, off, static_cast<uint32_t>(sc->sc_framesize), BUS_DMASYNC_POSTREAD);
    if (sc->sc_curib > 0 && --sc->sc_curib > 0)
        dma_sync(sc, sc->sc_rep_dmamap, 0, sc->sc_rep_size, BUS_DMASYNC_PREREAD);

    uint32_t ictx = i2o_le32(rb + 8);
    iop_initiator* ii = nullptr;
    if (ictx != 0) {
        for (ii = iop_ictxhash[ictx & (IOP_ICTX_HASH - 1)]; ii != nullptr; ii = ii->ii_hash_next)
            if (ii->ii_ictx == ictx) break;
        if (ii == nullptr) {
            printf("%s: WARNING: bad ictx returned (%x)\n", name, ictx);
            return -1;
        }
    }

    bool fail = (i2o_le32(rb) & I2O_MSGFLAGS_FAIL) != 0;
    uint32_t status, tctx;
    if (fail) {
        status = 0;
        iop_reply_print(sc, rb);
        uint32_t pmfa = i2o_le32(rb + I2O_REPLY_PRESERVED);
        if (!frame_in_window(sc, pmfa)) {
            printf("%s: WARNING: bad preserved frame offset 0x%08x\n", name, pmfa);
            return -1;
        }
        tctx = iop_inl(sc, static_cast<int>(pmfa + 12));
        iop_release_mfa(sc, pmfa);
    } else {
        status = rb[I2O_REPLY_STATUS];
        tctx = i2o_le32(rb + 12);
    }

    if (ii != nullptr && (ii->ii_flags & II_NOTCTX)) {
        ii->ii_intr(ii->ii_dv, nullptr, rb);
        return static_cast<int>(status);
    }

    uint32_t idx = tctx & IOP_TCTX_MASK;
    iop_msg* im = idx < static_cast<uint32_t>(sc->sc_maxib) ? &sc->sc_ims[idx] : nullptr;
    // A wrapper already answered is not answered twice.
    if (im == nullptr || (im->im_flags & (IM_ALLOCED | IM_REPLIED)) != IM_ALLOCED || im->im_tctx != tctx) {
        printf("%s: WARNING: bad tctx returned (0x%08x, %p)\n", name, tctx, static_cast<void*>(im));
        if (im != nullptr) printf("%s: flags=0x%08x tctx=0x%08x\n", name, im->im_flags, im->im_tctx);
        return -1;
    }
    if (fail) im->im_flags |= IM_FAIL;
    im->im_flags |= IM_REPLIED;
    im->im_reqstatus = status;
    if (im->im_rb != nullptr) {
        // The reply's own size, within the frame and the receiving buffer.
        uint32_t n = i2o_msg_words(i2o_le32(rb)) * 4;
        if (n > static_cast<uint32_t>(sc->sc_framesize)) n = static_cast<uint32_t>(sc->sc_framesize);
        if (n > im->im_rbsize) n = im->im_rbsize;
        memcpy(im->im_rb, rb, n);
    }
    if (im->im_flags & IM_WAIT) {
        wakeup(im);
    } else if (ii != nullptr && (!(im->im_flags & IM_POLL) || (im->im_flags & IM_POLL_INTR))) {
        // Context 0 names no initiator: nothing to call.
        ii->ii_intr(ii->ii_dv, im, rb);
    }
    return static_cast<int>(status);
}

void iop_release_mfa(iop_softc* sc, uint32_t mfa) {
    const uint32_t nop[4] = {i2o_msg_word0(4), i2o_msgfunc(0, I2O_UTIL_NOP), 0, 0};
    for (int i = 0; i < 4; ++i) iop_outl(sc, static_cast<int>(mfa) + 4 * i, nop[i]);
    iop_outl(sc, IOP_REG_IFIFO, mfa);
}

void iop_reply_print(iop_softc* sc, const uint8_t* rb) {
    const char* name = sc->sc_dv.dev_name;
    printf("%s: WARNING: transport failure:\n", name);
    printf("%s:  ictx=0x%08x tctx=0x%08x\n", name, i2o_le32(rb + 8), i2o_le32(rb + 12));
    printf("%s:  failurecode=0x%02x severity=0x%02x\n", name, rb[19], rb[18]);
    printf("%s:  highestver=0x%02x lowestver=0x%02x\n", name, rb[17], rb[16]);
}

// ---- Bring-up and configuration.
#include "core/hooks.h"
#include "core/kern_kthread.h"
#include "core/proc.h"

namespace {
// The system table: one for every IOP, built by the first deferred configuration.
uint8_t* iop_systab;
uint32_t iop_systab_size;
bool iop_hash_ready;
bool iop_sdh_done;

struct class_row {
    int ic_class;
    int ic_flags;
};
constexpr int IC_CONFIGURE = 0x1, IC_PRIORITY = 0x2;
constexpr class_row iop_class[] = {
    {0x000, 0}, {0x001, 0}, {0x010, IC_CONFIGURE | IC_PRIORITY}, {0x011, IC_CONFIGURE | IC_PRIORITY},
    {0x020, IC_CONFIGURE | IC_PRIORITY}, {0x030, IC_CONFIGURE | IC_PRIORITY}, {0x040, IC_CONFIGURE},
    {0x041, 0}, {0x051, 0}, {0x060, IC_CONFIGURE}, {0x061, 0}, {0x070, IC_CONFIGURE}, {0x071, 0},
    {0x080, IC_CONFIGURE},
};

void hold(int d) {
    if (curproc != nullptr) curproc->p_holdcnt += d;
}

uint32_t scratch_word(iop_softc* sc) {
    dma_sync(sc, sc->sc_scr_dmamap, 0, 4, BUS_DMASYNC_POSTREAD);
    return i2o_le32(sc->sc_scr);
}
void scratch_clear(iop_softc* sc, uint32_t len) {
    memset(sc->sc_scr, 0, len);
    dma_sync(sc, sc->sc_scr_dmamap, 0, len, BUS_DMASYNC_PREREAD);
}
uint32_t scratch_phys(iop_softc* sc) { return sc->sc_scr_dmamap->dm_segs[0].ds_addr; }

const uint8_t* lct_entry(iop_softc* sc, int i) { return sc->sc_lct + I2O_LCT_HEADER + I2O_LCT_ENTRY * i; }

int iop_print_none(void*, const char*) { return QUIET; }

// An executive request with `payload` after its four header words and one buffer the IOP
// fills, sent with a sleeping wrapper.
int exec_read(iop_softc* sc, uint32_t fn, std::initializer_list<uint32_t> payload, void* buf, int size, int timo) {
    iop_msg* im = iop_msg_alloc(sc, IM_WAIT);
    if (im == nullptr) return EAGAIN;
    uint32_t mb[IOP_MAX_FRAME / 4];
    uint32_t n = 4;
    for (uint32_t w : payload) mb[n++] = w;
    mb[0] = i2o_msg_word0(n);
    mb[1] = i2o_msgfunc(0, fn);
    mb[2] = 0;
    mb[3] = im->im_tctx;
    int rv = iop_msg_map(sc, im, mb, buf, size, false, nullptr);
    if (rv == 0) {
        rv = iop_msg_post(sc, im, mb, timo);
        iop_msg_unmap(sc, im);
    }
    iop_msg_free(sc, im);
    return rv;
}

int iop_hrt_fetch(iop_softc* sc, void* buf, int size) { return exec_read(sc, I2O_EXEC_HRT_GET, {}, buf, size, 30000); }

void undo_init(iop_softc* sc, int stage) {
    bus_dma_tag* t = sc->sc_dmat;
    if (stage >= 5 && sc->sc_ims != nullptr) {
        for (int i = 0; i < sc->sc_maxib; ++i)
            if (sc->sc_ims[i].im_xfer[0].ix_map != nullptr) t->dmamap_destroy(t, sc->sc_ims[i].im_xfer[0].ix_map);
        free(sc->sc_ims, M_DEVBUF);
        sc->sc_ims = nullptr;
        sc->sc_im_freelist = nullptr;
    }
    if (stage >= 4) t->dmamap_unload(t, sc->sc_scr_dmamap);
    if (stage >= 3) t->dmamem_unmap(t, sc->sc_scr, IOP_SCRATCH_SIZE);
    if (stage >= 2) t->dmamem_free(t, &sc->sc_scr_seg, 1);
    if (stage >= 1) t->dmamap_destroy(t, sc->sc_scr_dmamap);
}

// A zeroed TID map of `n` records (one at least).
iop_tidmap* tidmap_alloc(int n) {
    return static_cast<iop_tidmap*>(
        malloc(static_cast<uint32_t>(n > 0 ? n : 1) * sizeof(iop_tidmap), M_DEVBUF, M_NOWAIT | M_ZERO));
}
}  // namespace

int iop_lct_tid(iop_softc* sc, int i) { return i2o_le16(lct_entry(sc, i) + I2O_LCTE_TID) & 0xfff; }
int iop_lct_class(iop_softc* sc, int i) { return i2o_le16(lct_entry(sc, i) + I2O_LCTE_CLASS) & 0xfff; }
int iop_lct_usertid(iop_softc* sc, int i) { return i2o_le32(lct_entry(sc, i) + I2O_LCTE_USER) & 0xfff; }
int iop_lct_parenttid(iop_softc* sc, int i) { return (i2o_le32(lct_entry(sc, i) + I2O_LCTE_USER) >> 12) & 0xfff; }
uint16_t iop_orgid(iop_softc* sc) { return i2o_le16(sc->sc_status + I2O_STATUS_ORGID); }

void iop_init(iop_softc* sc, const char* intrstr) {
    const char* name = sc->sc_dv.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    printf("I2O adapter");
    if (!iop_hash_ready) {
        memset(iop_ictxhash, 0, sizeof iop_ictxhash);
        iop_hash_ready = true;
    }
    iop_outl(sc, IOP_REG_INTR_MASK, iop_inl(sc, IOP_REG_INTR_MASK) | IOP_INTR_OFIFO);
    sc->sc_framesize = IOP_MIN_FRAME;      // the executive requests of bring-up are smaller

    int rseg, rv;
    if (t->dmamap_create(t, IOP_SCRATCH_SIZE, 1, IOP_SCRATCH_SIZE, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                         &sc->sc_scr_dmamap) != 0) {
        printf("%s: cannot create scratch dmamap\n", name);
        return;
    }
    if (t->dmamem_alloc(t, IOP_SCRATCH_SIZE, 4096, 0, &sc->sc_scr_seg, 1, &rseg, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot alloc scratch dmamem\n", name);
        undo_init(sc, 1);
        return;
    }
    void* kva;
    if (t->dmamem_map(t, &sc->sc_scr_seg, rseg, IOP_SCRATCH_SIZE, &kva, 0) != 0) {
        printf("%s: cannot map scratch dmamem\n", name);
        undo_init(sc, 2);
        return;
    }
    sc->sc_scr = static_cast<uint8_t*>(kva);
    if (t->dmamap_load(t, sc->sc_scr_dmamap, sc->sc_scr, IOP_SCRATCH_SIZE, nullptr, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot load scratch dmamap\n", name);
        undo_init(sc, 3);
        return;
    }
    if (iop_reset(sc) != 0) {
        printf("%s: not responding (reset)\n", name);
        undo_init(sc, 4);
        return;
    }
    if (iop_status_get(sc, true) != 0) {
        printf("%s: not responding (get status)\n", name);
        undo_init(sc, 4);
        return;
    }
    sc->sc_flags |= IOP_HAVESTATUS;
    char ident[64];
    iop_ident_string(sc, reinterpret_cast<const char*>(sc->sc_status + I2O_STATUS_PRODUCT), 24, ident, sizeof ident);
    printf(" <%s>\n", ident);

    uint32_t ob = i2o_le32(sc->sc_status + I2O_STATUS_MAXOUTBOUND);
    uint32_t ib = i2o_le32(sc->sc_status + I2O_STATUS_MAXINBOUND);
    uint32_t fs = i2o_le16(sc->sc_status + I2O_STATUS_FRAMESIZE) * 4u;
    sc->sc_maxob = static_cast<int>(ob < IOP_MAX_OUTBOUND ? ob : IOP_MAX_OUTBOUND);
    sc->sc_maxib = static_cast<int>(ib < IOP_MAX_INBOUND ? ib : IOP_MAX_INBOUND);
    int framesize = static_cast<int>(fs < IOP_MAX_FRAME ? fs : IOP_MAX_FRAME);
    // No frames at all, or frames too small for the block and SCSI requests with a list.
    if (sc->sc_maxob == 0 || sc->sc_maxib == 0 || framesize < IOP_MIN_FRAME) {
        printf("%s: unsupported frame limits\n", name);
        undo_init(sc, 4);
        return;
    }
    sc->sc_framesize = framesize;

    sc->sc_ims = static_cast<iop_msg*>(
        malloc(static_cast<uint32_t>(sc->sc_maxib) * sizeof(iop_msg), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->sc_ims == nullptr) {
        printf("%s: memory allocation failure\n", name);
        undo_init(sc, 4);
        return;
    }
    for (int i = 0; i < sc->sc_maxib; ++i) {
        iop_msg* im = &sc->sc_ims[i];
        rv = t->dmamap_create(t, IOP_MAX_XFER, IOP_MAX_SEGS, IOP_MAX_XFER, 0, BUS_DMA_NOWAIT, &im->im_xfer[0].ix_map);
        if (rv != 0) {
            printf("%s: couldn't create dmamap (%d)", name, rv);
            undo_init(sc, 5);
            return;
        }
        im->im_tctx = static_cast<uint32_t>(i);
        im->im_next = sc->sc_im_freelist;
        sc->sc_im_freelist = im;
    }
    if (iop_ofifo_init(sc) != 0) {
        printf("%s: unable to init oubound FIFO\n", name);
        undo_init(sc, 5);
        return;
    }
    // The lock, the hook and the reply interrupt are ready before the deferred
    // configuration is registered: it runs at once when the system is already up.
    lock_init(&sc->sc_conflock, PRIBIO, "iopconf", 30 * hz, 0);
    if (!iop_sdh_done) {
        iop_sdh_done = true;
        shutdownhook_establish(iop_shutdown, nullptr);
    }
    sc->sc_ready = true;
    iop_outl(sc, IOP_REG_INTR_MASK, iop_inl(sc, IOP_REG_INTR_MASK) & ~IOP_INTR_OFIFO);
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);
    config_interrupts(&sc->sc_dv, iop_config_interrupts);
}

int iop_reset(iop_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    scratch_clear(sc, 4);
    uint32_t mb[8] = {i2o_msg_word0(8), i2o_msgfunc(0, I2O_EXEC_IOP_RESET), 0, 0, 0, 0, scratch_phys(sc), 0};
    if (int rv = iop_post(sc, mb); rv != 0) return rv;
    int i = 0;
    for (; i < 25000 && scratch_word(sc) == 0; ++i) delay(100);
    uint32_t st = scratch_word(sc);
    if (st != I2O_RESET_IN_PROGRESS) {
        printf("%s: reset rejected, status 0x%x\n", name, st);
        return EIO;
    }
    for (i = 0; i < 100000; ++i) {
        uint32_t mfa = iop_inl(sc, IOP_REG_IFIFO);
        if (mfa != IOP_MFA_EMPTY) {
            if (frame_in_window(sc, mfa)) iop_release_mfa(sc, mfa);
            return 0;
        }
        delay(100);
    }
    printf("%s: reset failed\n", name);
    return EIO;
}

int iop_status_get(iop_softc* sc, bool nosleep) {
    scratch_clear(sc, I2O_STATUS_SIZE);
    uint32_t mb[9] = {i2o_msg_word0(9), i2o_msgfunc(0, I2O_EXEC_STATUS_GET), 0, 0, 0, 0, scratch_phys(sc), 0,
                      I2O_STATUS_SIZE};
    if (int rv = iop_post(sc, mb); rv != 0) return rv;
    bool synced = false;
    for (int i = 0; i < 25; ++i) {
        dma_sync(sc, sc->sc_scr_dmamap, 0, I2O_STATUS_SIZE, BUS_DMASYNC_POSTREAD);
        if (sc->sc_scr[I2O_STATUS_SYNC] == 0xff) {
            synced = true;
            break;
        }
        if (nosleep) delay(100000);
        else (void)timed_sleep(&sc->sc_status, PWAIT, "iopstat", hz / 10 > 0 ? hz / 10 : 1, nullptr);
    }
    if (!synced) {
        printf("%s: STATUS_GET timed out\n", sc->sc_dv.dev_name);
        return EIO;
    }
    memcpy(sc->sc_status, sc->sc_scr, I2O_STATUS_SIZE);
    return 0;
}

int iop_ofifo_init(iop_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    scratch_clear(sc, 4);
    uint32_t mb[8] = {i2o_msg_word0(8),
                      i2o_msgfunc(0, I2O_EXEC_OUTBOUND_INIT),
                      0,
                      0,
                      4096,
                      static_cast<uint32_t>(sc->sc_framesize / 4) << 16 | 0x80,
                      I2O_SGL_SIMPLE | I2O_SGL_END_BUFFER | I2O_SGL_END | 4,
                      scratch_phys(sc)};
    if (int rv = iop_post(sc, mb); rv != 0) return rv;
    for (int i = 0; i < 50000 && scratch_word(sc) != I2O_OUTBOUND_INIT_COMPLETE; ++i) delay(100);
    if (uint32_t st = scratch_word(sc); st != I2O_OUTBOUND_INIT_COMPLETE) {
        printf("%s: outbound FIFO init failed (%d)\n", name, static_cast<int>(st));
        return EIO;
    }
    if (sc->sc_rep == nullptr) {
        sc->sc_rep_size = static_cast<uint32_t>(sc->sc_maxob * sc->sc_framesize);
        int rseg, rv;
        if ((rv = t->dmamem_alloc(t, sc->sc_rep_size, 4096, 0, &sc->sc_rep_seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
            printf("%s: dma alloc = %d\n", name, rv);
            return rv;
        }
        void* kva;
        if ((rv = t->dmamem_map(t, &sc->sc_rep_seg, rseg, sc->sc_rep_size, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) !=
            0) {
            printf("%s: dma map = %d\n", name, rv);
            t->dmamem_free(t, &sc->sc_rep_seg, 1);
            return rv;
        }
        if ((rv = t->dmamap_create(t, sc->sc_rep_size, 1, sc->sc_rep_size, 0, BUS_DMA_NOWAIT, &sc->sc_rep_dmamap)) !=
            0) {
            printf("%s: dma create = %d\n", name, rv);
            t->dmamem_unmap(t, kva, sc->sc_rep_size);
            t->dmamem_free(t, &sc->sc_rep_seg, 1);
            return rv;
        }
        if ((rv = t->dmamap_load(t, sc->sc_rep_dmamap, kva, sc->sc_rep_size, nullptr, BUS_DMA_NOWAIT)) != 0) {
            printf("%s: dma load = %d\n", name, rv);
            t->dmamap_destroy(t, sc->sc_rep_dmamap);
            t->dmamem_unmap(t, kva, sc->sc_rep_size);
            t->dmamem_free(t, &sc->sc_rep_seg, 1);
            return rv;
        }
        sc->sc_rep = static_cast<uint8_t*>(kva);
        sc->sc_rep_phys = sc->sc_rep_dmamap->dm_segs[0].ds_addr;
    }
    for (int i = 0; i < sc->sc_maxob; ++i)
        iop_outl(sc, IOP_REG_OFIFO, sc->sc_rep_phys + static_cast<uint32_t>(i * sc->sc_framesize));
    return 0;
}

void iop_config_interrupts(device* self) {
    auto* sc = reinterpret_cast<iop_softc*>(self);
    const char* name = sc->sc_dv.dev_name;
    sc->sc_iilist = nullptr;
    sc->sc_nii = 0;
    printf("%s: configuring...\n", name);
    if (iop_hrt_get(sc) != 0) {
        printf("%s: unable to retrieve HRT\n", name);
        return;
    }
    if (iop_systab == nullptr) {
        int niop = 0;
        for (int i = 0; i < iop_cd.cd_ndevs; ++i) {
            auto* iop = reinterpret_cast<iop_softc*>(iop_cd.cd_devs[i]);
            if (iop == nullptr || !(iop->sc_flags & IOP_HAVESTATUS)) continue;
            if (iop_status_get(iop, true) != 0) {
                printf("%s: unable to retrieve status\n", iop->sc_dv.dev_name);
                iop->sc_flags &= ~IOP_HAVESTATUS;
                continue;
            }
            ++niop;
        }
        if (niop == 0) return;
        uint32_t size = 16 + 32 * static_cast<uint32_t>(niop);
        auto* st = static_cast<uint8_t*>(malloc(size, M_DEVBUF, M_NOWAIT | M_ZERO));
        if (st == nullptr) {
            printf("%s: memory allocation failure\n", name);
            return;
        }
        st[0] = static_cast<uint8_t>(niop);
        st[1] = 1;
        uint8_t* e = st + 16;
        for (int i = 0; i < iop_cd.cd_ndevs; ++i) {
            auto* iop = reinterpret_cast<iop_softc*>(iop_cd.cd_devs[i]);
            if (iop == nullptr || !(iop->sc_flags & IOP_HAVESTATUS)) continue;
            i2o_put16(e + 0, iop_orgid(iop));
            i2o_put32(e + 4, static_cast<uint32_t>(iop->sc_dv.dev_unit + 2));
            i2o_put32(e + 8, i2o_le32(iop->sc_status + I2O_STATUS_SEGNUMBER) & ~0xfffu);
            i2o_put16(e + 12, i2o_le16(iop->sc_status + I2O_STATUS_FRAMESIZE));
            i2o_put32(e + 20, i2o_le32(iop->sc_status + I2O_STATUS_CAPABILITIES));
            i2o_put32(e + 24, iop->sc_memaddr + IOP_REG_IFIFO);
            e += 32;
        }
        iop_systab = st;
        iop_systab_size = size;
    }
    if (iop_systab_set(sc) != 0) {
        printf("%s: unable to set system table\n", name);
        return;
    }
    if (iop_simple_cmd(sc, 0, I2O_EXEC_SYS_ENABLE, 0, true, 30000) != 0) {
        printf("%s: unable to enable system\n", name);
        return;
    }
    iop_initiator* ii = &sc->sc_eventii;
    memset(ii, 0, sizeof *ii);
    ii->ii_dv = &sc->sc_dv;
    ii->ii_intr = iop_intr_event;
    ii->ii_flags = II_NOTCTX | II_UTILITY;
    ii->ii_tid = 0;
    iop_initiator_register(sc, ii);
    if (iop_util_eventreg(sc, ii, 0xc40004ffu) != 0) {
        printf("%s: unable to register for events", name);
        return;
    }
    iop_attach_args ia{-1, 0};
    config_found(&sc->sc_dv, &ia, iop_print_none, iop_submatch);

    if (lockmgr(&sc->sc_conflock, LK_EXCLUSIVE, nullptr) != 0) return;
    int rv = iop_reconfigure(sc, 0);
    (void)lockmgr(&sc->sc_conflock, LK_RELEASE, nullptr);
    if (rv != 0) {
        printf("%s: configure failed (%d)\n", name, rv);
        return;
    }
    kthread_create_deferred(iop_create_reconf_thread, sc);
}

void iop_create_reconf_thread(void* arg) {
    auto* sc = static_cast<iop_softc*>(arg);
    sc->sc_flags |= IOP_ONLINE;
    int rv = kthread_create_named(iop_reconf_thread, sc, &sc->sc_reconf_proc, "%s", sc->sc_dv.dev_name);
    if (rv != 0) printf("%s: unable to create reconfiguration thread (%d)", sc->sc_dv.dev_name, rv);
}

void iop_reconf_thread(void* arg) {
    auto* sc = static_cast<iop_softc*>(arg);
    uint8_t lct[48];
    uint32_t chgind = sc->sc_chgind + 1;
    for (;;) {
        // The IOP answers only once its table has changed past `chgind`.
        hold(1);
        int rv = iop_lct_fetch(sc, lct, sizeof lct, chgind);
        hold(-1);
        if (rv == 0 && lockmgr(&sc->sc_conflock, LK_EXCLUSIVE, nullptr) == 0) {
            (void)iop_reconfigure(sc, i2o_le32(lct + I2O_LCT_CHANGE));
            chgind = sc->sc_chgind + 1;
            (void)lockmgr(&sc->sc_conflock, LK_RELEASE, nullptr);
        }
        (void)timed_sleep(lct, PWAIT, "iopzzz", 5 * hz, nullptr);
    }
}

int iop_reconfigure(iop_softc* sc, uint32_t chgind) {
    const char* name = sc->sc_dv.dev_name;
    int rv;
    if (chgind == 0) {
        if ((rv = iop_lct_get(sc)) != 0) return rv;
        for (int i = 0; i < sc->sc_nlctent; ++i)
            if (iop_lct_class(sc, i) == I2O_CLASS_BUS_ADAPTER_PORT)
                (void)iop_simple_cmd(sc, iop_lct_tid(sc, i), I2O_HBA_BUS_SCAN, 0, true, 300000);
    } else if (chgind <= sc->sc_chgind) {
        return 0;
    }
    if ((rv = iop_lct_get(sc)) != 0) return rv;
    uint32_t now = i2o_le32(sc->sc_lct + I2O_LCT_CHANGE);
    if (now == sc->sc_chgind) return 0;
    sc->sc_chgind = now;

    iop_tidmap* tm = tidmap_alloc(sc->sc_nlctent);
    if (tm == nullptr) {
        printf("%s: memory allocation failure\n", name);
        return ENOMEM;
    }
    free_if(sc->sc_tidmap);
    sc->sc_tidmap = tm;
    sc->sc_ntidmap = sc->sc_nlctent;

    iop_adjust_queue_depth(sc, 1);
    iop_configure_devices(sc, IC_CONFIGURE | IC_PRIORITY, IC_CONFIGURE | IC_PRIORITY);
    if (iop_lct_get(sc) == 0 && sc->sc_nlctent != sc->sc_ntidmap) {
        // The table changed between the passes: a map for the entries it has now.
        if ((tm = tidmap_alloc(sc->sc_nlctent)) == nullptr) {
            printf("%s: memory allocation failure\n", name);
            return ENOMEM;
        }
        int keep = sc->sc_ntidmap < sc->sc_nlctent ? sc->sc_ntidmap : sc->sc_nlctent;
        memcpy(tm, sc->sc_tidmap, static_cast<size_t>(keep) * sizeof *tm);
        free_if(sc->sc_tidmap);
        sc->sc_tidmap = tm;
        sc->sc_ntidmap = sc->sc_nlctent;
    }
    iop_configure_devices(sc, IC_CONFIGURE | IC_PRIORITY, IC_CONFIGURE);

    iop_initiator* next;
    for (iop_initiator* ii = sc->sc_iilist; ii != nullptr; ii = next) {
        next = ii->ii_list_next;
        bool owned = false;
        for (int i = 0; i < sc->sc_ntidmap; ++i)
            if (sc->sc_tidmap[i].it_tid == ii->ii_tid && (sc->sc_tidmap[i].it_flags & IT_CONFIGURED)) {
                owned = true;
                break;
            }
        if (!owned) {
            (void)config_detach(ii->ii_dv, DETACH_FORCE);
            continue;
        }
        if (ii->ii_reconfig != nullptr && (rv = ii->ii_reconfig(ii->ii_dv)) != 0)
            printf("%s: %s failed reconfigure (%d)\n", name, ii->ii_dv->dev_name, rv);
    }
    if (sc->sc_nii != 0) {
        int depth = (sc->sc_maxib - sc->sc_nuii - 4) / sc->sc_nii;
        iop_adjust_queue_depth(sc, depth > 0 ? depth : 1);
    }
    return 0;
}

void iop_configure_devices(iop_softc* sc, int mask, int maskval) {
    int n = sc->sc_nlctent < sc->sc_ntidmap ? sc->sc_nlctent : sc->sc_ntidmap;
    for (int i = 0; i < n; ++i) {
        int tid = iop_lct_tid(sc, i);
        sc->sc_tidmap[i].it_tid = static_cast<uint16_t>(tid);
        int user = iop_lct_usertid(sc, i);
        if (user != I2O_TID_NONE && user != I2O_TID_HOST) continue;
        int cls = iop_lct_class(sc, i);
        bool skip = false;
        for (const class_row& r : iop_class)
            if (r.ic_class == cls) {
                skip = (r.ic_flags & mask) != maskval;
                break;
            }
        if (skip) continue;
        iop_initiator* ii;
        for (ii = sc->sc_iilist; ii != nullptr; ii = ii->ii_list_next)
            if (static_cast<int>(ii->ii_tid) == tid) break;
        device* dv = nullptr;
        if (ii != nullptr) {
            dv = ii->ii_dv;
        } else {
            iop_attach_args ia{cls, tid};
            dv = config_found(&sc->sc_dv, &ia, iop_print, iop_submatch);
        }
        if (dv != nullptr) {
            sc->sc_tidmap[i].it_flags |= IT_CONFIGURED;
            strlcpy(sc->sc_tidmap[i].it_dvname, dv->dev_name, sizeof sc->sc_tidmap[i].it_dvname);
        }
    }
}

void iop_adjust_queue_depth(iop_softc* sc, int n) {
    if (n < 1) n = 1;
    iop_initiator* next;
    for (iop_initiator* ii = sc->sc_iilist; ii != nullptr; ii = next) {
        next = ii->ii_list_next;
        if (ii->ii_adjqparam != nullptr) ii->ii_adjqparam(ii->ii_dv, n);
    }
}

int iop_hrt_get(iop_softc* sc) {
    uint8_t hdr[24];
    hold(1);
    int rv = iop_hrt_fetch(sc, hdr, sizeof hdr);
    hold(-1);
    if (rv != 0) return rv;
    uint32_t size = i2o_le16(hdr) * 16u + 8;
    auto* hrt = static_cast<uint8_t*>(malloc(size, M_DEVBUF, M_NOWAIT));
    if (hrt == nullptr) {
        printf("%s: memory allocation failure\n", sc->sc_dv.dev_name);
        return ENOMEM;
    }
    if ((rv = iop_hrt_fetch(sc, hrt, static_cast<int>(size))) != 0) {
        free(hrt, M_DEVBUF);
        return rv;
    }
    free_if(sc->sc_hrt);
    sc->sc_hrt = hrt;
    return 0;
}

int iop_lct_get(iop_softc* sc) {
    // Sizes the IOP names are kept to what one transfer can carry and at least the header.
    auto clamp = [](uint32_t n) -> uint32_t {
        if (n < I2O_LCT_HEADER) return I2O_LCT_HEADER;
        return n > IOP_MAX_XFER ? IOP_MAX_XFER : n;
    };
    uint32_t esize = clamp(i2o_le32(sc->sc_status + I2O_STATUS_LCTSIZE));
    auto* lct = static_cast<uint8_t*>(malloc(esize, M_DEVBUF, 0));
    if (lct == nullptr) return ENOMEM;
    int rv = iop_lct_fetch(sc, lct, static_cast<int>(esize), 0);
    if (rv == 0 && i2o_le16(lct) * 4u != esize) {
        // Once more with the size the table gives; that answer is final.
        esize = clamp(i2o_le16(lct) * 4u);
        free(lct, M_DEVBUF);
        if ((lct = static_cast<uint8_t*>(malloc(esize, M_DEVBUF, 0))) == nullptr) return ENOMEM;
        rv = iop_lct_fetch(sc, lct, static_cast<int>(esize), 0);
    }
    if (rv != 0) {
        free(lct, M_DEVBUF);
        return rv;
    }
    free_if(sc->sc_lct);
    sc->sc_lct = lct;
    sc->sc_lctsize = esize;
    // Entries only from what both the header and the buffer read cover.
    uint32_t have = i2o_le16(lct) * 4u;
    if (have > esize) have = esize;
    sc->sc_nlctent = have < I2O_LCT_HEADER ? 0 : static_cast<int>((have - I2O_LCT_HEADER) / I2O_LCT_ENTRY);
    return 0;
}

int iop_lct_fetch(iop_softc* sc, void* buf, int size, uint32_t chgind) {
    memset(buf, 0, static_cast<size_t>(size));
    // Every class; with an indicator the IOP answers once its table has changed past it.
    return exec_read(sc, I2O_EXEC_LCT_NOTIFY, {0xffffffffu, chgind}, buf, size, chgind == 0 ? 120000 : 0);
}

int iop_systab_set(iop_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    iop_msg* im = iop_msg_alloc(sc, IM_WAIT);
    if (im == nullptr) return EAGAIN;
    uint32_t mb[IOP_MAX_FRAME / 4];
    mb[0] = i2o_msg_word0(6);
    mb[1] = i2o_msgfunc(0, I2O_EXEC_SYS_TAB_SET);
    mb[2] = 0;
    mb[3] = im->im_tctx;
    mb[4] = static_cast<uint32_t>(sc->sc_dv.dev_unit + 2) << 12;
    mb[5] = 0;
    uint32_t mem[2] = {0, 0}, io[2] = {0, 0};
    if ((mem[1] = i2o_le32(sc->sc_status + I2O_STATUS_PRIVMEM)) != 0) {
        int rv = sc->sc_alloc_private != nullptr ? sc->sc_alloc_private(sc, false, mem[1], &mem[0]) : EOPNOTSUPP;
        if (rv != 0) {
            printf("%s: can't alloc priv mem space, err = %d\n", name, rv);
            mem[0] = mem[1] = 0;
        }
    }
    if ((io[1] = i2o_le32(sc->sc_status + I2O_STATUS_PRIVIO)) != 0) {
        int rv = sc->sc_alloc_private != nullptr ? sc->sc_alloc_private(sc, true, io[1], &io[0]) : EOPNOTSUPP;
        if (rv != 0) {
            printf("%s: can't alloc priv i/o space, err = %d\n", name, rv);
            io[0] = io[1] = 0;
        }
    }
    hold(1);
    int rv = iop_msg_map(sc, im, mb, iop_systab, static_cast<int>(iop_systab_size), true, nullptr);
    if (rv == 0) rv = iop_msg_map(sc, im, mb, mem, sizeof mem, true, nullptr);
    if (rv == 0) rv = iop_msg_map(sc, im, mb, io, sizeof io, true, nullptr);
    if (rv == 0) rv = iop_msg_post(sc, im, mb, 5000);
    iop_msg_unmap(sc, im);
    hold(-1);
    iop_msg_free(sc, im);
    return rv;
}

void iop_intr_event(device* dv, iop_msg*, void* reply) {
    const auto* rb = static_cast<const uint8_t*>(reply);
    if (i2o_le32(rb) & I2O_MSGFLAGS_FAIL) return;
    printf("%s: event 0x%08x received\n", dv->dev_name, i2o_le32(rb + 16));
}

int iop_print(void* aux, const char* pnp) {
    auto* ia = static_cast<iop_attach_args*>(aux);
    if (pnp != nullptr) printf("device (class 0x%x) at %s", ia->ia_class, pnp);
    printf(" tid %d", ia->ia_tid);
    return UNCONF;
}

int iop_submatch(device* parent, cfdata* cf, void* aux) {
    auto* ia = static_cast<iop_attach_args*>(aux);
    if (cf->cf_loc[IOPCF_TID] != LOC_ANY && cf->cf_loc[IOPCF_TID] != ia->ia_tid) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

void iop_shutdown(void*) {
    printf("shutting down iop devices...");
    for (int i = 0; i < iop_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<iop_softc*>(iop_cd.cd_devs[i]);
        if (sc == nullptr || !(sc->sc_flags & IOP_ONLINE)) continue;
        (void)iop_simple_cmd(sc, 0, I2O_EXEC_SYS_QUIESCE, 0, false, 5000);
        if (iop_orgid(sc) != I2O_ORG_AMI) (void)iop_simple_cmd(sc, 0, I2O_EXEC_IOP_CLEAR, 0, false, 1000);
    }
    delay(5000000);
    printf(" done\n");
}

void iop_reset_globals() {
    iop_ictxgen = 0;
    iop_tctxgen = 0;
    memset(iop_ictxhash, 0, sizeof iop_ictxhash);
    free_if(iop_systab);
    iop_systab = nullptr;
    iop_systab_size = 0;
    iop_hash_ready = false;
}

cfdriver iop_cd = {nullptr, "iop", DV_DULL, 0};

// ---- Parameter and utility requests.
#include "arch/i386/user_access.h"
#include "core/cred.h"

namespace {
// Posts a parameter operation list (host to IOP) to `tid` and a result buffer (IOP to host)
// when given; the reply goes to `rf` (20 bytes) when given.
int params_post(iop_softc* sc, int tid, uint32_t fn, void* ops, int opsize, void* result, int rsize, void* rf,
                uint32_t flags) {
    iop_msg* im = iop_msg_alloc(sc, flags);
    if (im == nullptr) return EAGAIN;
    im->im_dvcontext = ops;
    if (rf != nullptr) {
        im->im_rb = rf;
        im->im_rbsize = I2O_REPLY_MIN;
    }
    uint32_t mb[IOP_MAX_FRAME / 4];
    mb[0] = i2o_msg_word0(5);
    mb[1] = i2o_msgfunc(static_cast<uint32_t>(tid), fn);
    mb[2] = 0;
    mb[3] = im->im_tctx;
    mb[4] = 0;
    int rv = iop_msg_map(sc, im, mb, ops, opsize, true, nullptr);
    if (rv == 0 && result != nullptr) rv = iop_msg_map(sc, im, mb, result, rsize, false, nullptr);
    if (rv == 0) rv = iop_msg_post(sc, im, mb, 30000);
    if (rv == 0 && (flags & IM_NOSTATUS)) {
        // A partial transfer still answers the read.
        uint32_t st = im->im_reqstatus;
        uint16_t detail = rf != nullptr ? i2o_le16(static_cast<uint8_t*>(rf) + I2O_REPLY_DETAIL) : 0;
        if (st != 0 && !(st == I2O_STATUS_PARTIAL && detail == I2O_DETAIL_PARTIAL)) rv = EIO;
    }
    iop_msg_unmap(sc, im);
    iop_msg_free(sc, im);
    return rv;
}

void put_ops(uint8_t* p, std::initializer_list<uint16_t> words) {
    for (uint16_t w : words) {
        i2o_put16(p, w);
        p += 2;
    }
}
}  // namespace

int iop_field_get(iop_softc* sc, int tid, int group, void* buf, int size, iop_initiator*) {
    auto* ops = static_cast<uint8_t*>(malloc(12, M_DEVBUF, M_ZERO));
    auto* rf = static_cast<uint8_t*>(malloc(I2O_REPLY_MIN, M_DEVBUF, M_ZERO));
    if (ops == nullptr || rf == nullptr) {
        free_if(ops);
        free_if(rf);
        return ENOMEM;
    }
    put_ops(ops, {1, 0, I2O_PARAMS_OP_FIELD_GET, static_cast<uint16_t>(group), 0xffff});
    hold(1);
    memset(buf, 0, static_cast<size_t>(size));
    int rv = params_post(sc, tid, I2O_UTIL_PARAMS_GET, ops, 12, buf, size, rf, IM_WAIT | IM_NOSTATUS);
    hold(-1);
    if (rv == EIO) printf("%s: FIELD_GET failed for tid %d group %d\n", sc->sc_dv.dev_name, tid, group);
    free(ops, M_DEVBUF);
    free(rf, M_DEVBUF);
    return rv;
}

int iop_field_set(iop_softc* sc, int tid, int group, const void* buf, int size, int field) {
    uint32_t n = static_cast<uint32_t>(size) + 12;
    auto* ops = static_cast<uint8_t*>(malloc(n, M_DEVBUF, M_ZERO));
    if (ops == nullptr) return ENOMEM;
    put_ops(ops, {1, 0, I2O_PARAMS_OP_FIELD_SET, static_cast<uint16_t>(group), 1, static_cast<uint16_t>(field)});
    memcpy(ops + 12, buf, static_cast<size_t>(size));
    int rv = params_post(sc, tid, I2O_UTIL_PARAMS_SET, ops, static_cast<int>(n), nullptr, 0, nullptr, IM_WAIT);
    if (rv != 0) printf("%s: FIELD_SET failed for tid %d group %d\n", sc->sc_dv.dev_name, tid, group);
    free(ops, M_DEVBUF);
    return rv;
}

int iop_table_clear(iop_softc* sc, int tid, int group) {
    uint8_t ops[12];
    put_ops(ops, {1, 0, I2O_PARAMS_OP_TABLE_CLEAR, static_cast<uint16_t>(group), 0, 0});
    hold(1);
    int rv = params_post(sc, tid, I2O_UTIL_PARAMS_SET, ops, sizeof ops, nullptr, 0, nullptr, IM_WAIT);
    hold(-1);
    if (rv != 0) printf("%s: TABLE_CLEAR failed for tid %d group %d\n", sc->sc_dv.dev_name, tid, group);
    return rv;
}

int iop_table_add_row(iop_softc* sc, int tid, int group, const void* buf, int size, int row) {
    uint32_t n = static_cast<uint32_t>(size) + 16;
    auto* ops = static_cast<uint8_t*>(malloc(n, M_DEVBUF, M_ZERO));
    if (ops == nullptr) return ENOMEM;
    put_ops(ops, {1, 0, I2O_PARAMS_OP_ROW_ADD, static_cast<uint16_t>(group), 1, 0, 1, static_cast<uint16_t>(row)});
    memcpy(ops + 16, buf, static_cast<size_t>(size));
    int rv = params_post(sc, tid, I2O_UTIL_PARAMS_SET, ops, static_cast<int>(n), nullptr, 0, nullptr, IM_WAIT);
    if (rv != 0)
        printf("%s: ADD_ROW failed for tid %d group %d row %d\n", sc->sc_dv.dev_name, tid, group, row);
    free(ops, M_DEVBUF);
    return rv;
}

namespace {
int small_request(iop_softc* sc, uint32_t flags, uint32_t w1, uint32_t ictx, std::initializer_list<uint32_t> payload,
                  int timo) {
    iop_msg* im = iop_msg_alloc(sc, flags);
    if (im == nullptr) return EAGAIN;
    uint32_t mb[8];
    uint32_t n = 4;
    mb[1] = w1;
    mb[2] = ictx;
    mb[3] = im->im_tctx;
    for (uint32_t w : payload) mb[n++] = w;
    mb[0] = i2o_msg_word0(n);
    int rv = iop_msg_post(sc, im, mb, timo);
    iop_msg_free(sc, im);
    return rv;
}
}  // namespace

int iop_simple_cmd(iop_softc* sc, int tid, int function, uint32_t ictx, bool sleep, int timo) {
    return small_request(sc, sleep ? IM_WAIT : IM_POLL,
                         i2o_msgfunc(static_cast<uint32_t>(tid), static_cast<uint32_t>(function)), ictx, {}, timo);
}

int iop_util_claim(iop_softc* sc, iop_initiator* ii, bool release, uint32_t flags) {
    return small_request(sc, IM_WAIT, i2o_msgfunc(ii->ii_tid, release ? I2O_UTIL_CLAIM_RELEASE : I2O_UTIL_CLAIM),
                         ii->ii_ictx, {flags}, 5000);
}

int iop_util_abort(iop_softc* sc, iop_initiator* ii, int func, uint32_t tctxabort, uint32_t flags) {
    return small_request(sc, IM_WAIT, i2o_msgfunc(ii->ii_tid, I2O_UTIL_ABORT), ii->ii_ictx,
                         {static_cast<uint32_t>(func) << 24 | flags, tctxabort}, 5000);
}

int iop_util_eventreg(iop_softc* sc, iop_initiator* ii, uint32_t mask) {
    uint32_t mb[5] = {i2o_msg_word0(5), i2o_msgfunc(ii->ii_tid, I2O_UTIL_EVENT_REGISTER), ii->ii_ictx, 0, mask};
    return iop_post(sc, mb);
}

void iop_ident_string(iop_softc* sc, const char* src, int slen, char* dst, int dlen) {
    bool terminated = iop_orgid(sc) != I2O_ORG_DPT;
    int i = 0, out = 0, last = 0;
    bool seen = false;
    for (; i < slen && out < dlen - 1; ++i) {
        char c = src[i];
        if (terminated && c == '\0') break;
        if (c > 0x20 && c < 0x7f) {
            dst[out++] = c;
            last = out;
            seen = true;
        } else if (seen) {
            dst[out++] = ' ';
        }
    }
    if (dlen > 0) dst[last] = '\0';
}

void iop_print_ident(iop_softc* sc, int tid) {
    uint8_t buf[74];
    if (iop_field_get(sc, tid, 0xf100, buf, sizeof buf, nullptr) != 0) return;
    char text[32];
    iop_ident_string(sc, reinterpret_cast<const char*>(buf + 16), 16, text, sizeof text);
    printf(" <%s, ", text);
    iop_ident_string(sc, reinterpret_cast<const char*>(buf + 32), 16, text, sizeof text);
    printf("%s, ", text);
    iop_ident_string(sc, reinterpret_cast<const char*>(buf + 64), 8, text, sizeof text);
    printf("%s>", text);
}

// ---- Control device.
namespace {
iop_softc* iop_of(dev_t dev) {
    uint32_t unit = dev_minor(dev);
    if (unit >= static_cast<uint32_t>(iop_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<iop_softc*>(iop_cd.cd_devs[unit]);
}

int copy_out_lowered(const void* src, uint32_t have, iovec32* iov) {
    if (iov->iov_len > have) iov->iov_len = have;
    if (iov->iov_len == 0) return 0;
    return copy_to_user(src, reinterpret_cast<void*>(static_cast<uintptr_t>(iov->iov_base)), iov->iov_len) != 0
               ? EFAULT
               : 0;
}
}  // namespace

int iopopen(dev_t dev, int, int, proc*) {
    iop_softc* sc = iop_of(dev);
    if (sc == nullptr || !(sc->sc_flags & IOP_ONLINE)) return ENXIO;
    if (sc->sc_flags & IOP_OPEN) return EBUSY;
    sc->sc_flags |= IOP_OPEN;
    return 0;
}

int iopclose(dev_t dev, int, int, proc*) {
    if (iop_softc* sc = iop_of(dev)) sc->sc_flags &= ~IOP_OPEN;
    return 0;
}

int iopioctl(dev_t dev, uint32_t cmd, void* data, int, proc* p) {
    iop_softc* sc = iop_of(dev);
    if (sc == nullptr) return ENXIO;
    if (securelevel >= 2) return EPERM;
    auto* iov = static_cast<iovec32*>(data);
    int rv;
    switch (cmd) {
    case IOPIOCGSTATUS:
        if ((rv = iop_status_get(sc, false)) != 0) return rv;
        return copy_out_lowered(sc->sc_status, I2O_STATUS_SIZE, iov);
    case IOPIOCGLCT:
    case IOPIOCGTIDMAP:
    case IOPIOCRECONFIG:
        if ((rv = lockmgr(&sc->sc_conflock, cmd == IOPIOCRECONFIG ? LK_EXCLUSIVE : LK_SHARED, nullptr)) != 0)
            return rv;
        if (cmd == IOPIOCGLCT) {
            // What the table's header claims, within what was read.
            uint32_t have = sc->sc_lct != nullptr ? i2o_le16(sc->sc_lct) * 4u : 0;
            if (have > sc->sc_lctsize) have = sc->sc_lctsize;
            rv = copy_out_lowered(sc->sc_lct, have, iov);
        } else if (cmd == IOPIOCGTIDMAP) {
            rv = copy_out_lowered(sc->sc_tidmap, static_cast<uint32_t>(sc->sc_ntidmap) * sizeof(iop_tidmap), iov);
        } else {
            rv = iop_reconfigure(sc, 0);
        }
        (void)lockmgr(&sc->sc_conflock, LK_RELEASE, nullptr);
        return rv;
    case IOPIOCPT:
        return iop_passthrough(sc, static_cast<ioppt*>(data), p);
    default:
        return ENOTTY;
    }
}

int iop_passthrough(iop_softc* sc, ioppt* pt, proc* p) {
    if (pt->pt_msglen > static_cast<uint32_t>(sc->sc_framesize) || pt->pt_msglen < 16) return EINVAL;
    if (pt->pt_nbufs > IOP_MAX_MSG_XFERS || pt->pt_nbufs < 0) return EINVAL;
    if (pt->pt_timo < 1000 || pt->pt_timo > 300000) return EINVAL;
    for (int i = 0; i < pt->pt_nbufs; ++i)
        if (pt->pt_bufs[i].ptb_datalen > IOP_MAX_XFER) return ENOMEM;

    auto* mf = static_cast<uint32_t*>(malloc(static_cast<uint32_t>(sc->sc_framesize), M_DEVBUF, M_ZERO));
    if (mf == nullptr) return ENOMEM;
    int rv = 0;
    iop_msg* im = nullptr;
    if (copy_from_user(reinterpret_cast<void*>(static_cast<uintptr_t>(pt->pt_msg)), mf, pt->pt_msglen) != 0) {
        rv = EFAULT;
    } else if (i2o_msg_words(mf[0]) * 4 > pt->pt_msglen || i2o_msg_words(mf[0]) < 4 ||
               i2o_msg_words(mf[0]) + 2 * static_cast<uint32_t>(pt->pt_nbufs) >
                   static_cast<uint32_t>(sc->sc_framesize) / 4) {
        // The frame must be what was copied: posting and mapping stay within the buffer. It
        // holds the 4-word header the driver fills in, and room for at least one list entry
        // per buffer after it: the entries go where the declared size ends, so a size inside
        // the header would have them overwrite the size word itself.
        rv = EINVAL;
    } else if ((im = iop_msg_alloc(sc, IM_WAIT | IM_NOSTATUS)) == nullptr) {
        rv = EAGAIN;
    } else {
        im->im_rb = mf;
        im->im_rbsize = static_cast<uint32_t>(sc->sc_framesize);
        mf[2] = 0;
        mf[3] = im->im_tctx;
        for (int i = 0; i < pt->pt_nbufs && rv == 0; ++i)
            rv = iop_msg_map(sc, im, mf, reinterpret_cast<void*>(static_cast<uintptr_t>(pt->pt_bufs[i].ptb_data)),
                             static_cast<int>(pt->pt_bufs[i].ptb_datalen), pt->pt_bufs[i].ptb_out != 0, p);
        if (rv == 0) {
            rv = iop_msg_post(sc, im, mf, pt->pt_timo);
            if (rv == EBUSY) {
                // Timed out, but the IOP holds the frame and may still move data to or from
                // the buffers: they stay mapped, and the wrapper and its reply buffer held,
                // until it answers, or until the IOP stops being ready (only its reset
                // gives up the frames it holds). The caller still learns of the time-out.
                spl_guard s(IPL_BIO);
                while (!(im->im_flags & IM_REPLIED) && sc->sc_ready)
                    (void)timed_sleep(im, PRIBIO, "ioppt", hz, nullptr);
            }
        }
        if (rv == 0) {
            uint32_t n = i2o_msg_words(mf[0]) * 4;
            if (n > static_cast<uint32_t>(sc->sc_framesize)) n = static_cast<uint32_t>(sc->sc_framesize);
            if (n > pt->pt_replylen) n = pt->pt_replylen;
            if (n != 0 && copy_to_user(mf, reinterpret_cast<void*>(static_cast<uintptr_t>(pt->pt_reply)), n) != 0)
                rv = EFAULT;
        }
    }
    if (im != nullptr) {
        iop_msg_unmap(sc, im);
        iop_msg_free(sc, im);
    }
    free(mf, M_DEVBUF);
    return rv;
}
