// The packet capture device (character major 23): descriptors attached to interfaces,
// filtered copies of their packets in double buffers, and link-level frames written out.
//
// Rules:
// - bpf_mtap and bpf_tap run in drivers' interrupt handlers at the network level: every
//   change of a descriptor's buffers, lengths, filter or attachment happens at IPL_NET.
// - Packets that find no buffer are counted as dropped, never waited for.
#include "net/bpf.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "core/sigio_owner.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "net/bpf_filter.h"
#include "net/if.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "net/socket.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

namespace {
constexpr int NBPFILTER = 8;
constexpr uint32_t BPF_HDR_SIZE = 18;
constexpr uint32_t BPF_MINBUFSIZE = 32, BPF_MAXBUFSIZE = 32768, BPF_MAXINSNS = 512;
constexpr int BPF_MAJOR = 23;
constexpr int AF_HDRCMPLT = 30;            // the frame carries its own source address


struct bpf_d;
struct bpf_if {
    bpf_if* bif_next;
    bpf_d* bif_dlist;
    void** bif_driverp;                    // the interface's if_bpf word
    int bif_dlt;
    uint32_t bif_hdrlen;
    ifnet* bif_ifp;
};

struct bpf_d {
    bpf_d* bd_next;                        // on the attachment; a free descriptor: itself
    char* bd_sbuf;                         // store
    char* bd_hbuf;                         // hold: full, for the reader
    char* bd_fbuf;                         // free
    uint32_t bd_slen, bd_hlen;
    uint32_t bd_bufsize;
    bpf_if* bd_bif;
    int bd_rtout;                          // ticks; 0 for ever, -1 do not wait
    bpf_insn* bd_filter;
    uint32_t bd_filter_len;
    uint32_t bd_rcount, bd_dcount;
    uint8_t bd_promisc, bd_immediate, bd_hdrcmplt;
    int bd_async;
    int bd_pgid;                           // > 0 a process group, < 0 minus a process id
    sigio_setter bd_sigio;                 // who named bd_pgid
    select_info bd_sel;
};

static_assert(sizeof(bpf_hdr) == BPF_HDR_SIZE);

bpf_d bpf_dtab[NBPFILTER];
bpf_if* bpf_iflist;

bool is_free(const bpf_d* d) { return d->bd_next == d; }

bpf_d* descriptor(dev_t dev) {
    uint32_t m = dev_minor(dev);
    return m < NBPFILTER ? &bpf_dtab[m] : nullptr;
}

void bpf_wakeup(bpf_d* d) {
    wakeup(d);
    // The owner is kept the other way round from a socket's: a group positive.
    if (d->bd_async) sigio_signal(sigio_owner_negated(d->bd_pgid), d->bd_sigio, SIGIO);
    select_wakeup(&d->bd_sel);
}

void rotate(bpf_d* d) {
    d->bd_hbuf = d->bd_sbuf;
    d->bd_hlen = d->bd_slen;
    d->bd_sbuf = d->bd_fbuf;
    d->bd_slen = 0;
    d->bd_fbuf = nullptr;
}

void bpf_attachd(bpf_d* d, bpf_if* bp) {
    d->bd_bif = bp;
    d->bd_next = bp->bif_dlist;
    bp->bif_dlist = d;
    *bp->bif_driverp = bp;
}

void bpf_detachd(bpf_d* d) {
    bpf_if* bp = d->bd_bif;
    if (d->bd_promisc) {
        d->bd_promisc = 0;
        int error = ifpromisc(bp->bif_ifp, 0);
        if (error != 0 && error != EINVAL) panic("bpf: ifpromisc failed");
    }
    bpf_d** p = &bp->bif_dlist;
    while (*p != d) {
        if (*p == nullptr) panic("bpf_detachd: descriptor not in list");
        p = &(*p)->bd_next;
    }
    *p = d->bd_next;
    if (bp->bif_dlist == nullptr) *bp->bif_driverp = nullptr;
    d->bd_bif = nullptr;
    d->bd_next = nullptr;
}

void bpf_reset_d(bpf_d* d) {
    if (d->bd_hbuf != nullptr) {
        d->bd_fbuf = d->bd_hbuf;
        d->bd_hbuf = nullptr;
    }
    d->bd_slen = d->bd_hlen = 0;
    d->bd_rcount = d->bd_dcount = 0;
}

void free_buffers(bpf_d* d) {
    for (char** b : {&d->bd_sbuf, &d->bd_hbuf, &d->bd_fbuf})
        if (*b != nullptr) {
            free(*b, M_DEVBUF);
            *b = nullptr;
        }
    if (d->bd_filter != nullptr) free(d->bd_filter, M_DEVBUF);
    d->bd_filter = nullptr;
}

using copy_fn = void (*)(const void* src, void* dst, uint32_t len);
void flat_copy(const void* src, void* dst, uint32_t len) { memcpy(dst, src, len); }
void chain_copy(const void* src, void* dst, uint32_t len) {
    auto* m = static_cast<const mbuf*>(src);
    auto* out = static_cast<char*>(dst);
    while (len > 0) {
        if (m == nullptr) panic("bpf_mcpy");
        uint32_t n = static_cast<uint32_t>(m->m_len) < len ? static_cast<uint32_t>(m->m_len) : len;
        memcpy(out, m->m_data, n);
        out += n;
        len -= n;
        m = m->m_next;
    }
}

void catchpacket(bpf_d* d, const void* pkt, uint32_t pktlen, uint32_t snaplen, copy_fn cpy) {
    uint32_t hdrlen = d->bd_bif->bif_hdrlen;
    uint32_t total = hdrlen + (snaplen < pktlen ? snaplen : pktlen);
    if (total > d->bd_bufsize) total = d->bd_bufsize;
    uint32_t cur = bpf_wordalign(d->bd_slen);
    if (cur + total > d->bd_bufsize) {
        if (d->bd_fbuf == nullptr) {
            ++d->bd_dcount;
            return;
        }
        rotate(d);
        bpf_wakeup(d);
        cur = 0;
    } else if (d->bd_immediate) {
        bpf_wakeup(d);
    }
    timeval tv;
    clock_microtime(&tv);
    bpf_hdr h{tv.tv_sec, tv.tv_usec, total - hdrlen, pktlen, static_cast<uint16_t>(hdrlen)};
    memcpy(d->bd_sbuf + cur, &h, sizeof h);
    cpy(pkt, d->bd_sbuf + cur + hdrlen, total - hdrlen);
    d->bd_slen = cur + total;
}

int bpf_allocbufs(bpf_d* d) {
    d->bd_fbuf = static_cast<char*>(malloc(d->bd_bufsize, M_DEVBUF, 0));
    d->bd_sbuf = static_cast<char*>(malloc(d->bd_bufsize, M_DEVBUF, 0));
    d->bd_slen = d->bd_hlen = 0;
    return 0;
}

int bpf_setf(bpf_d* d, const bpf_program_args* fp) {
    bpf_insn* old = d->bd_filter;
    if (fp->bf_insns == nullptr) {
        if (fp->bf_len != 0) return EINVAL;
        spl_guard s(IPL_NET);
        d->bd_filter = nullptr;
        d->bd_filter_len = 0;
        bpf_reset_d(d);
        s.restore();
        if (old != nullptr) free(old, M_DEVBUF);
        return 0;
    }
    uint32_t n = fp->bf_len;
    if (n == 0 || n > BPF_MAXINSNS) return EINVAL;
    auto* prog = static_cast<bpf_insn*>(malloc(n * sizeof(bpf_insn), M_DEVBUF, 0));
    if (copy_from_user(fp->bf_insns, prog, n * sizeof(bpf_insn)) != 0 ||
        !bpf_validate(prog, static_cast<int>(n))) {
        free(prog, M_DEVBUF);
        return EINVAL;
    }
    spl_guard s(IPL_NET);
    d->bd_filter = prog;
    d->bd_filter_len = n;
    bpf_reset_d(d);
    s.restore();
    if (old != nullptr) free(old, M_DEVBUF);
    return 0;
}

int bpf_setif(bpf_d* d, ifreq* ifr) {
    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
    bool digit = false;
    for (int i = 1; i < IFNAMSIZ && ifr->ifr_name[i] != '\0'; ++i)
        if (ifr->ifr_name[i] >= '0' && ifr->ifr_name[i] <= '9') digit = true;
    if (!digit)
        for (int i = 0; i < IFNAMSIZ - 1; ++i) {
            char c = ifr->ifr_name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ifr->ifr_name[i] = '0';
        }
    for (bpf_if* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        ifnet* ifp = bp->bif_ifp;
        if (ifp == nullptr || strcmp(ifp->if_xname, ifr->ifr_name) != 0) continue;
        if ((if_flags_of(ifp) & IFF_UP) == 0) return ENETDOWN;
        if (d->bd_sbuf == nullptr) (void)bpf_allocbufs(d);
        spl_guard s(IPL_NET);
        if (bp != d->bd_bif) {
            if (d->bd_bif != nullptr) bpf_detachd(d);
            bpf_attachd(d, bp);
        }
        bpf_reset_d(d);
        return 0;
    }
    return ENXIO;
}

// The link header of a written frame, taken into the destination address.
struct movein_rule {
    int family;
    uint32_t hlen;
    uint32_t align;
};
bool movein_rule_of(int dlt, movein_rule* r) {
    switch (dlt) {
    case DLT_NULL: case DLT_PPP: *r = {AF_UNSPEC, 0, 0}; return true;
    case DLT_EN10MB: *r = {AF_UNSPEC, 14, 2}; return true;
    case DLT_ARCNET: *r = {AF_UNSPEC, 3, 5}; return true;
    case DLT_SLIP: *r = {AF_INET, 0, 0}; return true;
    case DLT_FDDI: *r = {AF_LINK, 16, 0}; return true;
    case DLT_ECONET: *r = {AF_UNSPEC, 6, 2}; return true;
    default: return false;
    }
}

int bpf_movein(uio* uio, int dlt, uint64_t mtu, mbuf** mp, sockaddr* sockp) {
    movein_rule rule;
    if (!movein_rule_of(dlt, &rule)) return EIO;
    uint32_t len = uio->uio_resid;
    if (len < rule.hlen || len - rule.hlen > mtu) return EMSGSIZE;
    if (len > MCLBYTES - rule.align) return EIO;
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.len = static_cast<int32_t>(len - rule.hlen);
    if (len > MHLEN - rule.align) {
        MCLGET(m, M_WAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    m->m_data += rule.align;
    m->m_len = static_cast<int32_t>(len);
    int error = uio_move(m->m_data, static_cast<int32_t>(len), uio);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    sockp->sa_family = static_cast<uint8_t>(rule.family);
    sockp->sa_len = sizeof *sockp;
    if (rule.hlen != 0) {
        memcpy(sockp->sa_data, m->m_data, rule.hlen < sizeof sockp->sa_data ? rule.hlen : sizeof sockp->sa_data);
        m->m_data += rule.hlen;
        m->m_len -= static_cast<int32_t>(rule.hlen);
    }
    *mp = m;
    return 0;
}
}  // namespace

// ---- the interface side

void bpf_pseudo_attach(int) {
    for (bpf_d& d : bpf_dtab) d.bd_next = &d;
}

void bpfattach(ifnet* ifp, int dlt, uint32_t hdrlen) {
    auto* bp = static_cast<bpf_if*>(malloc(sizeof(bpf_if), M_DEVBUF, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (bp == nullptr) panic("bpfattach");
    bp->bif_driverp = &ifp->if_bpf;
    bp->bif_dlt = dlt;
    bp->bif_ifp = ifp;
    bp->bif_hdrlen = ((hdrlen + BPF_HDR_SIZE + 3) & ~3u) - hdrlen;
    bp->bif_next = bpf_iflist;
    bpf_iflist = bp;
    ifp->if_bpf = nullptr;
}

void bpfdetach(ifnet* ifp) {
    for (int i = 0; i < NBPFILTER; ++i) {
        bpf_d* d = &bpf_dtab[i];
        if (is_free(d) || d->bd_bif == nullptr || d->bd_bif->bif_ifp != ifp) continue;
        {
            spl_guard s(IPL_NET);
            d->bd_promisc = 0;             // the interface is going: do not ask it
            bpf_detachd(d);
        }
        vdevgone(BPF_MAJOR, i, i, VCHR);
    }
    for (bpf_if** p = &bpf_iflist; *p != nullptr; p = &(*p)->bif_next)
        if ((*p)->bif_ifp == ifp) {
            bpf_if* gone = *p;
            *p = gone->bif_next;
            free(gone, M_DEVBUF);
            return;
        }
}

void bpf_change_type(ifnet* ifp, int dlt, uint32_t hdrlen) {
    for (bpf_if* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next)
        if (bp->bif_driverp == &ifp->if_bpf) {
            bp->bif_dlt = dlt;
            bp->bif_hdrlen = ((hdrlen + BPF_HDR_SIZE + 3) & ~3u) - hdrlen;
            return;
        }
    panic("bpf_change_type");
}

void bpf_tap(void* arg, const uint8_t* pkt, uint32_t pktlen) {
    auto* bp = static_cast<bpf_if*>(arg);
    for (bpf_d* d = bp->bif_dlist; d != nullptr; d = d->bd_next) {
        ++d->bd_rcount;
        // A buffer length of 0 would make the filter take the flat bytes for an mbuf chain:
        // an empty packet is given only to a descriptor without a program.
        uint32_t slen = pktlen != 0 || d->bd_filter == nullptr ? bpf_filter(d->bd_filter, pkt, pktlen, pktlen) : 0;
        if (slen != 0) catchpacket(d, pkt, pktlen, slen, flat_copy);
    }
}

void bpf_mtap(void* arg, mbuf* m) {
    auto* bp = static_cast<bpf_if*>(arg);
    uint32_t pktlen = 0;
    for (const mbuf* m0 = m; m0 != nullptr; m0 = m0->m_next) pktlen += static_cast<uint32_t>(m0->m_len);
    for (bpf_d* d = bp->bif_dlist; d != nullptr; d = d->bd_next) {
        ++d->bd_rcount;
        uint32_t slen = bpf_filter(d->bd_filter, reinterpret_cast<const uint8_t*>(m), pktlen, 0);
        if (slen != 0) catchpacket(d, m, pktlen, slen, chain_copy);
    }
}

// ---- the device

int bpfopen(dev_t dev, int, int, proc*) {
    bpf_d* d = descriptor(dev);
    if (d == nullptr) return ENXIO;
    if (!is_free(d)) return EBUSY;
    *d = bpf_d{};
    d->bd_bufsize = bpf_bufsize;
    return 0;
}

int bpfclose(dev_t dev, int, int, proc*) {
    bpf_d* d = descriptor(dev);
    {
        spl_guard s(IPL_NET);
        if (d->bd_bif != nullptr) bpf_detachd(d);
    }
    free_buffers(d);
    d->bd_next = d;
    return 0;
}

int bpfread(dev_t dev, uio* uio, int) {
    bpf_d* d = descriptor(dev);
    if (uio->uio_resid != d->bd_bufsize) return EINVAL;
    spl_guard s(IPL_NET);
    while (d->bd_hbuf == nullptr) {
        if (d->bd_immediate) {
            if (d->bd_slen == 0) return EWOULDBLOCK;
            rotate(d);
            break;
        }
        if (d->bd_rtout == -1) return EWOULDBLOCK;
        int error = timed_sleep(d, (PSOCK + 2) | PCATCH, "bpf", d->bd_rtout, nullptr);
        if (error == EINTR || error == ERESTART) return error;
        if (error == EWOULDBLOCK) {
            if (d->bd_hbuf != nullptr) break;
            if (d->bd_slen == 0) return 0;
            rotate(d);
            break;
        }
        if (error != 0) return error;
    }
    s.restore();
    int error = uio_move(d->bd_hbuf, static_cast<int32_t>(d->bd_hlen), uio);
    spl_guard s2(IPL_NET);
    d->bd_fbuf = d->bd_hbuf;
    d->bd_hbuf = nullptr;
    d->bd_hlen = 0;
    return error;
}

int bpfwrite(dev_t dev, uio* uio, int) {
    bpf_d* d = descriptor(dev);
    if (d->bd_bif == nullptr) return ENXIO;
    ifnet* ifp = d->bd_bif->bif_ifp;
    if (uio->uio_resid == 0) return 0;
    mbuf* m;
    sockaddr dst{};
    int error = bpf_movein(uio, d->bd_bif->bif_dlt, ifp->if_data.ifi_mtu, &m, &dst);
    if (error != 0) return error;
    if (d->bd_hdrcmplt) dst.sa_family = AF_HDRCMPLT;
    spl_guard s(IPL_SOFTNET);
    return ifp->if_output(ifp, m, &dst, nullptr);
}

int bpfioctl(dev_t dev, uint32_t cmd, void* data, int, proc* p) {
    bpf_d* d = descriptor(dev);
    auto* ip = static_cast<uint32_t*>(data);
    switch (cmd) {
    case BIOCGBLEN: *ip = d->bd_bufsize; return 0;
    case BIOCSBLEN: {
        if (d->bd_bif != nullptr) return EINVAL;
        uint32_t size = *ip;
        if (size > BPF_MAXBUFSIZE) size = BPF_MAXBUFSIZE;
        if (size < BPF_MINBUFSIZE) size = BPF_MINBUFSIZE;
        *ip = d->bd_bufsize = size;
        return 0;
    }
    case BIOCSETF: return bpf_setf(d, static_cast<bpf_program_args*>(data));
    case BIOCFLUSH: {
        spl_guard s(IPL_NET);
        bpf_reset_d(d);
        return 0;
    }
    case BIOCPROMISC: {
        if (d->bd_bif == nullptr) return EINVAL;
        spl_guard s(IPL_NET);
        if (d->bd_promisc) return 0;
        int error = ifpromisc(d->bd_bif->bif_ifp, 1);
        if (error == 0) d->bd_promisc = 1;
        return error;
    }
    case BIOCGDLT:
        if (d->bd_bif == nullptr) return EINVAL;
        *ip = static_cast<uint32_t>(d->bd_bif->bif_dlt);
        return 0;
    case BIOCGETIF:
        if (d->bd_bif == nullptr) return EINVAL;
        strlcpy(static_cast<ifreq*>(data)->ifr_name, d->bd_bif->bif_ifp->if_xname, IFNAMSIZ);
        return 0;
    case BIOCSETIF: return bpf_setif(d, static_cast<ifreq*>(data));
    case BIOCSRTIMEOUT: {
        auto* tv = static_cast<timeval*>(data);
        int64_t ticks = int64_t(tv->tv_sec) * hz + tv->tv_usec / tick;
        if (ticks == 0 && tv->tv_usec != 0) ticks = 1;
        // A hostile timeout cannot wrap into "do not wait" or "wait for ever".
        d->bd_rtout = ticks < 0 ? 0 : ticks > 0x7fffffff ? 0x7fffffff : static_cast<int>(ticks);
        return 0;
    }
    case BIOCGRTIMEOUT: {
        auto* tv = static_cast<timeval*>(data);
        int t = d->bd_rtout < 0 ? 0 : d->bd_rtout;
        tv->tv_sec = t / hz;
        tv->tv_usec = (t % hz) * tick;
        return 0;
    }
    case BIOCGSTATS: {
        auto* st = static_cast<bpf_stat*>(data);
        st->bs_recv = d->bd_rcount;
        st->bs_drop = d->bd_dcount;
        return 0;
    }
    case BIOCIMMEDIATE: d->bd_immediate = static_cast<uint8_t>(*ip); return 0;
    case BIOCVERSION: {
        auto* v = static_cast<bpf_version*>(data);
        v->bv_major = 1;
        v->bv_minor = 1;
        return 0;
    }
    case BIOCGHDRCMPLT: *ip = d->bd_hdrcmplt; return 0;
    case BIOCSHDRCMPLT: d->bd_hdrcmplt = *ip != 0; return 0;
    case FIONREAD: {
        spl_guard s(IPL_NET);
        *ip = d->bd_slen + (d->bd_hbuf != nullptr ? d->bd_hlen : 0);
        return 0;
    }
    case FIONBIO: d->bd_rtout = *ip != 0 ? -1 : 0; return 0;
    case FIOASYNC: d->bd_async = static_cast<int>(*ip); return 0;
    case TIOCSPGRP: {
        // Checked like any descriptor's owner: one the caller may signal.
        const int owner = static_cast<int>(*ip);
        if (int error = sigio_owner_accept(p, sigio_owner_negated(owner), &d->bd_sigio)) return error;
        d->bd_pgid = owner;
        return 0;
    }
    case TIOCGPGRP: *ip = static_cast<uint32_t>(d->bd_pgid); return 0;
    default: return EINVAL;
    }
}

int bpfpoll(dev_t dev, int events, proc* p) {
    bpf_d* d = descriptor(dev);
    int revents = events & (POLLOUT | POLLWRNORM);
    spl_guard s(IPL_NET);
    if (events & (POLLIN | POLLRDNORM)) {
        if (d->bd_hlen != 0 || (d->bd_immediate && d->bd_slen != 0))
            revents |= events & (POLLIN | POLLRDNORM);
        else
            select_record(p, &d->bd_sel);
    }
    return revents;
}
