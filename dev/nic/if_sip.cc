// The sip driver, and with SIP_GIGABIT set (if_gsip.cc) the gsip driver: product tables,
// attach, the serial EEPROM, reset, init and stop, the transmit and receive paths, the
// interrupt, media and the chip operations of each family. See if_sipvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order (the interrupt is disestablished, the registers unmapped).
// - Everything else runs at IPL_NET; the tick, ioctl and shutdown raise it.
// - One transmit enable per start pass: the chip is told of a whole batch at once, and the
//   first descriptor of the batch is handed over last, so it never starts on a half-written
//   batch.
// - A receive pass looks at each descriptor at most once; lengths and chains are checked
//   against the buffers given before anything is passed up.
#include "dev/nic/if_sipvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/nic/nic_dma.h"
#include "dev/nic/nic_pci.h"
#include "net/bpf.h"
#include "net/mbuf.h"
#include "sys/errno.h"

#ifndef SIP_GIGABIT
#define SIP_GIGABIT 0
#endif

#if SIP_GIGABIT
// The prefix gives every external function and table a name of its own per build, so the sip and
// gsip objects can be linked into one program. The helpers in the unnamed namespaces need no
// prefix, because they stay private to each object.
#define SIP_DECL(x) gsip_##x
#else
#define SIP_DECL(x) sip_##x
#endif

namespace {

// A constant rather than a template parameter: the functions here are ordinary ones, so the branch
// that an if constexpr does not take must still compile. That is why both softc types need the
// members used on either side, and why the extended-status helpers below have empty overloads for
// the smaller descriptor.
constexpr bool GIG = SIP_GIGABIT != 0;
using softc = sip_softc_t<GIG>;
using desc_t = softc::desc;
constexpr int NRXDESC = softc::NRXDESC;
// This size is written into the descriptor's length bits by sip_init_rxdesc and is also the amount
// each full buffer of a chained frame counts for in rxintr, so the two uses must stay the same
// value.
constexpr uint32_t RXBUF = GIG ? GSIP_RXBUF : SIP_RXBUF;
constexpr uint32_t RXLEN_MASK = GIG ? CMDSTS_DP83820_SIZE_MASK : CMDSTS_SIZE_MASK;
constexpr uint32_t REG_TXCFG = GIG ? SIP_DP83820_TXCFG : SIP_TXCFG;
constexpr uint32_t REG_RXCFG = GIG ? SIP_DP83820_RXCFG : SIP_RXCFG;
constexpr uint32_t DRAIN_MAX = GIG ? GSIP_TX_DRAIN_MAX : SIP_TX_DRAIN_MAX;
constexpr int COPY_MAX = GIG ? GSIP_COPY_MAX : SIP_COPY_MAX;
constexpr uint32_t IMR_PROTO = GIG ? GSIP_IMR_PROTO : SIP_IMR_PROTO;
constexpr uint32_t ISR_RTABT_ = GIG ? ISR_DP83820_RTABT : ISR_RTABT;
constexpr uint32_t ISR_RMABT_ = GIG ? ISR_DP83820_RMABT : ISR_RMABT;
constexpr uint32_t ISR_SSERR_ = GIG ? ISR_DP83820_SSERR : ISR_SSERR;
constexpr uint32_t ISR_DPERR_ = GIG ? ISR_DP83820_DPERR : ISR_DPERR;
constexpr uint32_t IFM_FLOW = 0x00400000;  // the media word's flow-control option

constexpr int SIP_PCI_IOBA = 0x10, SIP_PCI_MMBA = 0x14, SIP_PCI_ROM = 0x30;
// With 2 us between polls, reset waits about 1000 * 2 us = 2 ms before it reports failure.
constexpr int RESET_POLLS = 1000;          // 2 us apart
// The bound keeps a cause that returns on each pass from holding the CPU in the handler.
constexpr int INTR_ROUNDS = 16;            // status-register passes per interrupt
// Loaded into if_timer after each batch and cleared by txintr once no job is outstanding.
constexpr int TX_TIMEOUT = 5;              // seconds
constexpr uint32_t IFF_DEBUG_ = IFF_DEBUG;

inline softc* sip_of(ifnet* ifp) { return static_cast<softc*>(ifp->if_softc); }
// Attach and the MII callbacks get a device pointer; the cast holds only while the generic device
// is the first member of the softc.
inline softc* sip_of(device* self) { return reinterpret_cast<softc*>(self); }
inline ifnet* sip_ifp(softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint32_t CSR_READ(const softc* sc, uint32_t r) { return sip_csr_read(sc, r); }
inline void CSR_WRITE(const softc* sc, uint32_t r, uint32_t v) { sip_csr_write(sc, r, v); }

// Offsets inside control_data serve both sides: added to the kernel address they reach the
// descriptor for the CPU, added to the bus address they reach it for the chip, and bus_dmamap_sync
// takes them as they are.
constexpr uint32_t CDTXOFF(int x) { return offsetof(softc::control_data, scd_txdescs) + sizeof(desc_t) * x; }
constexpr uint32_t CDRXOFF(int x) { return offsetof(softc::control_data, scd_rxdescs) + sizeof(desc_t) * x; }
// Only segment 0 is looked at, so the control data must be loaded as one contiguous piece. The
// result is 32 bits wide, as are the chip's ring pointer registers.
inline uint32_t CDADDR(const softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

// The extended status word, which only the 16-byte descriptor has.
inline void set_extsts(sip_desc*, uint32_t) {}
// Overload resolution on the descriptor type picks the real store for gsip and the empty function
// for sip, so start and sip_init_rxdesc can call it without a branch.
inline void set_extsts(gsip_desc* d, uint32_t v) { d->sipd_extsts = v; }
inline void or_extsts(sip_desc*, uint32_t) {}
inline void or_extsts(gsip_desc* d, uint32_t v) { d->sipd_extsts |= v; }
inline uint32_t get_extsts(const sip_desc*) { return 0; }
inline uint32_t get_extsts(const gsip_desc* d) { return d->sipd_extsts; }

// Syncs transmit descriptors [x, x + n), in two pieces when the range wraps.
void sip_cdtxsync(softc* sc, int x, int n, int ops) {
    // With x = SIP_NTXDESC - 2 and n = 5, the first sync covers the last two descriptors, then n
    // becomes 3 and x becomes 0, and the second sync covers descriptors 0 to 2. When x + n equals
    // SIP_NTXDESC exactly, one call is enough.
    if (x + n > SIP_NTXDESC) {
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(x), sizeof(desc_t) * (SIP_NTXDESC - x), ops);
        n -= SIP_NTXDESC - x;
        x = 0;
    }
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(x), sizeof(desc_t) * n, ops);
}

// One descriptor at a time, so a receive range never has to be split at the end of the ring.
void sip_cdrxsync(softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDRXOFF(x), sizeof(desc_t), ops);
}

// Hands receive slot x's buffer to the chip again.
void sip_init_rxdesc(softc* sc, int x) {
    // The slot's map must already be loaded with its buffer, since the bus address is taken from
    // there. The last slot links back to the first through NEXTRX, which closes the ring.
    desc_t* d = &sc->sc_control_data->scd_rxdescs[x];
    d->sipd_link = CDADDR(sc, CDRXOFF(softc::NEXTRX(x)));
    d->sipd_bufptr = sc->sc_rxsoft[x].rxs_dmamap->dm_segs[0].ds_addr;
    // On the receive side a clear OWN bit means the chip may fill the buffer, and the chip sets it
    // when done. Writing the word without OWN is therefore what gives the slot away, so the link
    // and the buffer address are stored first.
    d->sipd_cmdsts = CMDSTS_INTR | RXBUF;
    set_extsts(d, 0);
    // Pushes the descriptor out to the chip and prepares for reading the status it will write
    // back.
    sip_cdrxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// A receive slot whose frame is dropped: its buffer goes back to the chip.
void sip_rx_recycle(softc* sc, int x) {
    sip_rx_slot* rxs = &sc->sc_rxsoft[x];
    // The CPU may have looked at the buffer, so it is synced for device writes again before the
    // descriptor offers it to the chip.
    bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    sip_init_rxdesc(sc, x);
}

// A SiS 900 of revision 0x90 or 0x03: the 256-bit hash table, the CFG prototype, bursts.
bool sip_is_sis900_rev90(const softc* sc) {
    return sc->sc_model->sip_vendor == PCI_VENDOR_SIS && sc->sc_model->sip_product == PCI_PRODUCT_SIS_900 &&
           (sc->sc_rev == SIS_REV_635 || sc->sc_rev == SIS_REV_900B);
}


// Every map and the control data, released in reverse order of their making; each step only
// what exists.
void sip_release_dma(softc* sc) {
    // Usable after a partial setup as well as a complete one: sip_alloc_dma calls it when only
    // some of the maps have been made.
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &sip_rx_slot::rxs_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &sip_tx_job::txs_dmamap);
    // The free routine takes the address of a void pointer, so a local copy is passed and the
    // typed member is cleared by hand afterwards.
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(softc::control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

// Control data comes first, then the transmit maps, then the receive maps. A transmit map takes up
// to SIP_NTXSEGS pieces of one packet; a receive map takes one, because a receive descriptor has a
// single buffer address.
int sip_alloc_dma(softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(softc::control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    // No slot map exists yet at this point, so there is nothing for sip_release_dma to undo.
    if (error != 0) return error;
    sc->sc_control_data = static_cast<softc::control_data*>(kva);
    if ((error = nic_slot_maps_create(t, name, "tx", sc->sc_txsoft, &sip_tx_job::txs_dmamap, MCLBYTES, SIP_NTXSEGS,
                                      MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->sc_rxsoft, &sip_rx_slot::rxs_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        sip_release_dma(sc);
        return error;
    }
    // A null mbuf marks a slot without a buffer. Init fills such slots and reposts the others, and
    // rxintr stops at one.
    for (sip_rx_slot& rxs : sc->sc_rxsoft) rxs.rxs_mbuf = nullptr;
    return 0;
}

// The receive chain of a frame spread over several buffers (DP83820).
void sip_rxchain_reset(softc* sc) {
    // The empty state: the tail link points at the head pointer itself, so the first
    // sip_rxchain_link stores into sc_rxhead without a special case. This only forgets the mbufs;
    // a caller that still owns them must free or save the head first.
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    sc->sc_rxtailp = &sc->sc_rxhead;
    sc->sc_rxlen = 0;
}

void sip_rxchain_link(softc* sc, mbuf* m) {
    *sc->sc_rxtailp = m;
    // The link pointer always addresses the field that takes the next mbuf: sc_rxhead for an empty
    // chain, m_next of the tail otherwise. The tail is kept apart because rxintr has to trim the
    // length of the last buffer.
    sc->sc_rxtail = m;
    sc->sc_rxtailp = &m->m_next;
}

// The receive filter of one chip family: where the station address and the hash table sit
// in the filter RAM, and how a CRC picks a hash bit.
struct filter_layout {
    uint32_t proto;                        // the RFCR bits every setting has
    // What remains of the 32-bit CRC must index exactly the bits of the table, so 16 * nwords
    // equals 1 << (32 - hash_shift). A shift of 21 leaves 11 bits, or 2048 positions, which is 128
    // words; a shift of 25 leaves 7 bits, 128 positions and 8 words.
    int hash_shift;                        // hash index = crc >> hash_shift
    int nwords;                            // 16-bit words of the hash table
    uint32_t addr_step;                    // RFCR selector of address word n = n * addr_step
    uint32_t hash_base, hash_step;         // of hash word n = base + n * step
    bool hash_enable;                      // RFCR_MHEN turns the table on
};

// Programs the filter: broadcast, promiscuous or all-multicast, the station address and,
// unless all multicast frames are taken, the hash table; then RFCR. Every filter-RAM write
// is given a microsecond.
void sip_program_filter(softc* sc, const filter_layout& l) {
    ifnet* ifp = sip_ifp(sc);
    // Sized for the largest layout, 128 words. It starts at zero, so with an empty multicast list
    // the whole hash table is cleared on the chip.
    uint16_t table[128] = {};
    bool allmulti = false;
    // The value is gathered in the softc and reaches the register at the very end, since the
    // filter-RAM writes in between use the same register.
    sc->sc_rfcr = l.proto;
    if (if_flags_of(ifp) & IFF_BROADCAST) sc->sc_rfcr |= RFCR_AAB;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        sc->sc_rfcr |= RFCR_AAU;
        allmulti = true;
    } else {
        for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr;
             enm = ether_multi_list::next(enm)) {
            // A range cannot be hashed: take every multicast frame.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                allmulti = true;
                break;
            }
            // The top bits of the CRC select the table bit: h >> 4 is the word and h & 15 the bit
            // in it. For h = 0x5a3 that is word 90, bit 3. Two addresses with the same h share one
            // bit.
            uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> l.hash_shift;
            table[h >> 4] = static_cast<uint16_t>(table[h >> 4] | 1u << (h & 15));
        }
        // Reached when the list could be hashed in full, so an all-multicast state left by an
        // earlier list is taken back.
        if (!allmulti) if_flags_clear(ifp, IFF_ALLMULTI);
    }
    if (allmulti) {
        if_flags_set(ifp, IFF_ALLMULTI);
        sc->sc_rfcr |= RFCR_AAM;
    } else if (l.hash_enable) {
        sc->sc_rfcr |= RFCR_MHEN;
    }
    // RFCR doubles as the address register of the filter RAM: the selector goes there and the data
    // word through RFDR. Each call therefore overwrites the filter settings.
    auto put = [sc](uint32_t sel, uint32_t v) {
        CSR_WRITE(sc, SIP_RFCR, sel);
        delay(1);
        CSR_WRITE(sc, SIP_RFDR, v);
        delay(1);
    };
    const auto* ea = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    // Two address bytes per word, the first in the low half: an address starting 02:11 gives
    // 0x1102 as word 0.
    for (int n = 0; n < 3; ++n) put(l.addr_step * n, uint32_t(ea[2 * n + 1]) << 8 | ea[2 * n]);
    if (!allmulti)
        for (int n = 0; n < l.nwords; ++n) put(l.hash_base + l.hash_step * n, table[n]);
    // Must follow the last put, whose selector is still in RFCR; this write brings the wanted
    // filter bits into force.
    CSR_WRITE(sc, SIP_RFCR, sc->sc_rfcr);
    delay(1);
}

// The EEPROM checksum of the National chips: 0x55 and the bytes before the check byte,
// against the check byte's two's complement; a mismatch is reported and the contents used.
void sip_ns_checksum(softc* sc, const uint16_t* words, int nbytes, int check_byte) {
    // The byte sum is kept modulo 256, with the low byte of each word taken first. If the bytes
    // add up to 0x10, sum is 0x65 and the check byte has to be 0x9b, as 0x65 + 0x9b = 0x100.
    uint8_t sum = 0x55;
    for (int i = 0; i < nbytes; ++i) sum = static_cast<uint8_t>(sum + (words[i / 2] >> (8 * (i & 1))));
    uint8_t check = static_cast<uint8_t>(words[check_byte / 2] >> (8 * (check_byte & 1)));
    uint8_t want = static_cast<uint8_t>(-check);
    if (sum != want) printf("%s: Checksum (%x) mismatch (%x)", sc->sc_dev.dev_name, sum, want);
}

}  // namespace

// When nonzero, received frames of up to COPY_MAX bytes are copied into a small mbuf and the
// cluster goes straight back to the chip. Zero passes the cluster itself up and needs a new one
// for the slot.
int SIP_DECL(copy_short_frames) = 0;

// ---- Products.

#if SIP_GIGABIT
namespace {
// Shared code reaches these functions through sc_model->sip_variant, so the paths above need no
// test for the chip when they set the filter, read the address or talk to the PHY.
constinit const sip_variant_t<gsip_softc> gsip_dp83820_variant = {
    .sipv_mii_readreg = gsip_dp83820_mii_readreg,
    .sipv_mii_writereg = gsip_dp83820_mii_writereg,
    .sipv_mii_statchg = gsip_dp83820_mii_statchg,
    .sipv_set_filter = gsip_dp83820_set_filter,
    .sipv_read_macaddr = gsip_dp83820_read_macaddr,
};
}  // namespace
constinit const gsip_product gsip_products[] = {
    {PCI_VENDOR_NS, PCI_PRODUCT_NS_DP83820, "NatSemi DP83820 Gigabit Ethernet", &gsip_dp83820_variant},
    {0, 0, nullptr, nullptr},
};
#else
namespace {
constinit const sip_variant_t<sip_softc> sip_sis900_variant = {
    .sipv_mii_readreg = sip_sis900_mii_readreg,
    .sipv_mii_writereg = sip_sis900_mii_writereg,
    .sipv_mii_statchg = sip_sis900_mii_statchg,
    .sipv_set_filter = sip_sis900_set_filter,
    .sipv_read_macaddr = sip_sis900_read_macaddr,
};
constinit const sip_variant_t<sip_softc> sip_dp83815_variant = {
    .sipv_mii_readreg = sip_dp83815_mii_readreg,
    .sipv_mii_writereg = sip_dp83815_mii_writereg,
    .sipv_mii_statchg = sip_dp83815_mii_statchg,
    .sipv_set_filter = sip_dp83815_set_filter,
    .sipv_read_macaddr = sip_dp83815_read_macaddr,
};
}  // namespace
// The null name in the last row ends the search in the lookup, so new rows go before it. Two
// products may share a variant, as the SiS 900 and 7016 do; code that must tell them apart looks
// at the product ID.
constinit const sip_product sip_products[] = {
    {PCI_VENDOR_SIS, PCI_PRODUCT_SIS_900, "SiS 900 10/100 Ethernet", &sip_sis900_variant},
    {PCI_VENDOR_SIS, PCI_PRODUCT_SIS_7016, "SiS 7016 10/100 Ethernet", &sip_sis900_variant},
    {PCI_VENDOR_NS, PCI_PRODUCT_NS_DP83815, "NatSemi DP83815 10/100 Ethernet", &sip_dp83815_variant},
    {0, 0, nullptr, nullptr},
};
#endif

// The device size must be that of the whole softc, because autoconfiguration allocates it and
// attach casts the device pointer to it. Without a detach function an attached interface stays for
// good.
constinit const cfattach SIP_DECL(ca) = {
    .ca_devsize = sizeof(softc),
    .ca_match = SIP_DECL(match),
    .ca_attach = SIP_DECL(attach),
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Both IDs must agree and the first matching row wins. Match and attach share this search, so a
// device accepted by the one is found again by the other.
const sip_product_t<softc>* SIP_DECL(lookup)(const pci_attach_args* pa) {
    for (const sip_product_t<softc>* p = SIP_DECL(products); p->sip_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->sip_vendor && pci_product(pa->pa_id) == p->sip_product) return p;
    return nullptr;
}

int SIP_DECL(match)(device*, cfdata*, void* aux) {
    return SIP_DECL(lookup)(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

// ---- Attach. Autoconfiguration.

void SIP_DECL(attach)(device*, device* self, void* aux) {
    softc* sc = sip_of(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = sip_ifp(sc);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    // Done before anything can fail, so the callout is in a known state by the time init arms it
    // or stop cancels it.
    callout_init(&sc->sc_tick_ch);
    const sip_product_t<softc>* sip = SIP_DECL(lookup)(pa);
    // Match has already found this device in the same table, so a miss here means the kernel is
    // inconsistent.
    if (sip == nullptr) {
        printf("\n");
        panic("SIP_DECL(attach): impossible");
    }
    // Has to be set before the address is read and before init runs: sip_is_sis900_rev90 and the
    // PHY routines look at the model and the revision.
    sc->sc_model = sip;
    sc->sc_rev = pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG));
    printf(": %s, rev %#02x\n", sip->sip_name, sc->sc_rev);

    // The boot ROM stays out of the address map.
    pci_conf_write(pc, pa->pa_tag, SIP_PCI_ROM, pci_conf_read(pc, pa->pa_tag, SIP_PCI_ROM) & ~1u);

    // Registers: memory space when it maps, else I/O space.
    int memtype = PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT;
    // The gigabit chip's memory register may be 32 or 64 bits wide, so its type is read from the
    // device; the others use the fixed 32-bit type. A type that is neither leaves mapped false and
    // leads to the I/O mapping.
    if constexpr (GIG) memtype = pci_bar_type(pc, pa->pa_tag, SIP_PCI_MMBA);
    bool mapped = (memtype == PCI_MAPREG_MEM_TYPE_32BIT || memtype == PCI_MAPREG_MEM_TYPE_64BIT) &&
                  pci_bar_map(pa, SIP_PCI_MMBA, memtype, 0, &sc->sc_st, &sc->sc_sh, nullptr, &sc->sc_sz) == 0;
    if (!mapped &&
        pci_bar_map(pa, SIP_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &sc->sc_sz) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // Runs on each early return below until keep() is called. The interrupt guard is declared
    // later and so is destroyed first, which takes the handler away before the registers it reads
    // are unmapped.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, sc->sc_sz); });
    sc->sc_dmat = pa->pa_dmat;

    // Bus mastering lets the chip fetch descriptors and buffers by itself.
    // Memory-write-and-invalidate is turned on only where the bus says it is acceptable; for gsip,
    // CFG_MWI_DIS further down follows the same flag.
    uint32_t cmd = pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE;
    if (pa->pa_flags & PCI_FLAGS_MWI_OKAY) cmd |= PCI_COMMAND_INVALIDATE_ENABLE;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG, cmd);

    if (!nic_pci_wake(pa, name)) return;
    // From here on a shared line can call the handler before init has run. The interface is not
    // marked running yet, so intr does no more than acknowledge.
    if ((sc->sc_ih = nic_pci_intr_establish(pa, name, SIP_DECL(intr), sc)) == nullptr) return;
    // A failed attach takes its handler back: the line may be shared with a working device.
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });

    sc->sc_txfreeq.init();
    sc->sc_txdirtyq.init();
    // The two guards undo the interrupt and the mapping; sip_alloc_dma has already released
    // whatever it made.
    if (sip_alloc_dma(sc) != 0) return;

    SIP_DECL(reset)(sc);

    // Cleared before the address is read, because the DP83820 routine ORs its clock and
    // ten-bit-interface bits into this word while it has the EEPROM contents at hand.
    sc->sc_cfg = 0;
    if constexpr (!GIG)
        if (sip_is_sis900_rev90(sc)) sc->sc_cfg = CFG_SIS900_REV90;

    uint8_t enaddr[ETHER_ADDR_LEN];
    sip->sip_variant->sipv_read_macaddr(sc, pa, enaddr);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));

    if constexpr (GIG) {
        if (CSR_READ(sc, SIP_CFG) & CFG_EDBMASTEN) printf("%s: 64-bit PCI slot detected\n", name);
        if (sc->sc_cfg & (CFG_EXT_125 | CFG_TBI_EN)) {
            const char* sep = "";
            printf("%s: using ", name);
            if (sc->sc_cfg & CFG_EXT_125) {
                printf("%s125MHz clock", sep);
                sep = ", ";
            }
            if (sc->sc_cfg & CFG_TBI_EN) printf("%sten-bit interface", sep);
            printf("\n");
        }
        if ((pa->pa_flags & PCI_FLAGS_MRM_OKAY) == 0) sc->sc_cfg |= CFG_MRM_DIS;
        if ((pa->pa_flags & PCI_FLAGS_MWI_OKAY) == 0) sc->sc_cfg |= CFG_MWI_DIS;
        // The transmit and receive paths use the extended status word for checksums and VLAN tags,
        // and init writes this configuration to the chip at each start.
        sc->sc_cfg |= CFG_EXTSTS_EN;
    }

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = sip->sip_variant->sipv_mii_readreg;
    sc->sc_mii.mii_writereg = sip->sip_variant->sipv_mii_writereg;
    sc->sc_mii.mii_statchg = sip->sip_variant->sipv_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, SIP_DECL(mediachange), SIP_DECL(mediastatus));
    if (GIG && (sc->sc_cfg & CFG_TBI_EN)) {
        // No fibre media are driven yet: one "none" entry, so media requests find one.
        printf("%s: TBI -- FIXME\n", name);
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        // Searches all PHY addresses for any PHY. The read and write callbacks must be in place by
        // now, since the probe goes through them.
        mii_attach(self, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, 0);
        // With no PHY found there is still one entry to select, so later media requests have
        // something to match.
        if (sc->sc_mii.mii_phys.first == nullptr) {
            ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
            ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        } else {
            ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
        }
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = SIP_DECL(ioctl);
    ifp->if_start = SIP_DECL(start);
    ifp->if_watchdog = SIP_DECL(watchdog);
    ifp->if_init = SIP_DECL(init);
    ifp->if_stop = SIP_DECL(stop);
    // A limit that was set earlier is respected.
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if constexpr (GIG) {
        // These announce what the paths in this build handle: tags taken from and put into the
        // extended status, and frames spread over several receive buffers.
        sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU;
        ifp->if_capabilities |= IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4;
    } else {
        sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    }
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    // Both transmit thresholds count units of 32 bytes. The drain value is where the tuning
    // starts: intr raises it by one unit after a FIFO underrun, and it keeps the raised value
    // across later inits.
    sc->sc_tx_fill_thresh = 2;             // 64 bytes
    sc->sc_tx_drain_thresh = 47;           // 1504 bytes
    sc->sc_rx_drain_thresh = 16;

    // Nothing after this point makes the attach fail, so the mapping and the handler now belong to
    // the running driver.
    unmap_regs.keep();
    unhook_intr.keep();

    sc->sc_sdhook = shutdownhook_establish(SIP_DECL(shutdown), sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
}

void SIP_DECL(shutdown)(void* arg) {
    auto* sc = static_cast<softc*>(arg);
    // Stop asserts IPL_NET, and a shutdown hook may be called at a lower level.
    spl_guard s(IPL_NET);
    SIP_DECL(stop)(sip_ifp(sc), 1);
}

// Reads 16-bit words from the serial EEPROM behind MEAR. Autoconfiguration or IPL_NET.
void SIP_DECL(read_eeprom)(softc* sc, int word, int wordcnt, uint16_t* data) {
    // Each word is a transaction of its own: chip select goes up, a command with the address is
    // shifted out, sixteen bits are shifted in, and writing 0 to MEAR drops the select again.
    for (int i = 0; i < wordcnt; ++i) {
        CSR_WRITE(sc, SIP_MEAR, EROM_EESEL);
        // Nine bits go out, highest first: three of the read opcode, then the six-bit word
        // address. The mask wraps addresses at 64 words.
        uint32_t bits = SIP_EEPROM_OPC_READ << 6 | (static_cast<uint32_t>(word + i) & 0x3f);
        for (int x = 8; x >= 0; --x) {
            // The data bit is on the line before the clock rises and is held until after it falls.
            uint32_t v = EROM_EESEL | ((bits >> x) & 1 ? uint32_t(EROM_EEDI) : 0u);
            CSR_WRITE(sc, SIP_MEAR, v);
            CSR_WRITE(sc, SIP_MEAR, v | EROM_EECLK);
            delay(4);
            CSR_WRITE(sc, SIP_MEAR, v);
            delay(4);
        }
        uint16_t val = 0;
        for (int x = 15; x >= 0; --x) {
            // The bit is read while the clock is high. The first one to arrive is bit 15, so x
            // counts down and val fills from the top.
            CSR_WRITE(sc, SIP_MEAR, EROM_EESEL | EROM_EECLK);
            delay(4);
            if (CSR_READ(sc, SIP_MEAR) & EROM_EEDO) val = static_cast<uint16_t>(val | 1u << x);
            CSR_WRITE(sc, SIP_MEAR, EROM_EESEL);
            delay(4);
        }
        data[i] = val;
        CSR_WRITE(sc, SIP_MEAR, 0);
        delay(4);
    }
}

// ---- Reset, init, stop. IPL_NET (reset also during attach).

void SIP_DECL(reset)(softc* sc) {
    // Interrupts and the receive filter are shut off before the reset bit is written, so nothing
    // is signalled or accepted while the chip goes down.
    CSR_WRITE(sc, SIP_IER, 0);
    CSR_WRITE(sc, SIP_IMR, 0);
    CSR_WRITE(sc, SIP_RFCR, 0);
    CSR_WRITE(sc, SIP_CR, CR_RST);
    int i;
    for (i = 0; i < RESET_POLLS; ++i) {
        // The chip clears the bit itself when the reset is complete.
        if ((CSR_READ(sc, SIP_CR) & CR_RST) == 0) break;
        delay(2);
    }
    // A reset that does not finish is reported and no more; the callers get no result and carry
    // on.
    if (i == RESET_POLLS) printf("%s: reset failed to complete\n", sc->sc_dev.dev_name);
    delay(1000);
    if constexpr (GIG) {
        // The value comes from the EEPROM, which attach reads after its own reset. The resets done
        // by init are thus the ones that restore the board's pin settings.
        CSR_WRITE(sc, SIP_GPIOR, sc->sc_gpior);
        delay(1000);
    }
}

int SIP_DECL(init)(ifnet* ifp) {
    spl_assert(IPL_NET);
    softc* sc = sip_of(ifp);
    int error = 0;

    // An argument of 0 keeps the receive buffers, so the ring loop below can repost them instead
    // of allocating. Stop also unloads the maps of pending transmit jobs, which must happen before
    // the ring and the queues are wiped.
    SIP_DECL(stop)(ifp, 0);
    SIP_DECL(reset)(sc);

    if constexpr (!GIG) {
        if (sc->sc_model->sip_vendor == PCI_VENDOR_NS && sc->sc_model->sip_product == PCI_PRODUCT_NS_DP83815 &&
            CSR_READ(sc, SIP_SRR) == SIP_SRR_REV_302) {
            // The registers are written at each init because the reset just above precedes them.
            // They apply to a DP83815 whose SRR reads SIP_SRR_REV_302 and to no other chip.
            CSR_WRITE(sc, SIP_NS_PGSEL, 0x0001);
            CSR_WRITE(sc, SIP_NS_PMDCSR, 0x189c);
            CSR_WRITE(sc, SIP_NS_TSTDAT, 0x0000);
            CSR_WRITE(sc, SIP_NS_DSPCFG, 0x5040);
            CSR_WRITE(sc, SIP_NS_SDCFG, 0x008c);
        }
    }

    // The transmit ring, empty, each descriptor linked to the next.
    desc_t* tx = sc->sc_control_data->scd_txdescs;
    // Zeroed status words have OWN clear, which on the transmit side means there is nothing for
    // the chip to send.
    memset(tx, 0, sizeof sc->sc_control_data->scd_txdescs);
    for (int i = 0; i < SIP_NTXDESC; ++i) tx[i].sipd_link = CDADDR(sc, CDTXOFF(SIP_NEXTTX(i)));
    sip_cdtxsync(sc, 0, SIP_NTXDESC, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // These counters, the two queues and the ring have to agree: everything free, next slot 0,
    // each job on the free queue. TXDP is loaded from sc_txnext further down so that the chip
    // starts at the same slot.
    sc->sc_txfree = SIP_NTXDESC;
    sc->sc_txnext = 0;
    sc->sc_txfreeq.init();
    sc->sc_txdirtyq.init();
    for (sip_tx_job& txs : sc->sc_txsoft) {
        txs.txs_mbuf = nullptr;
        sc->sc_txfreeq.append(&txs);
    }

    for (int i = 0; i < NRXDESC; ++i) {
        // A buffer that survived the last stop still has its map loaded, so a fresh descriptor is
        // all it needs.
        if (sc->sc_rxsoft[i].rxs_mbuf != nullptr) {
            sip_init_rxdesc(sc, i);
            continue;
        }
        if ((error = SIP_DECL(add_rxbuf)(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", sc->sc_dev.dev_name, i, error);
            // The receiver is not started on a partly filled ring: the buffers already gained are
            // freed too, and since stop cleared IFF_RUNNING the interface stays down.
            SIP_DECL(rxdrain)(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;
    if constexpr (GIG) {
        sc->sc_rxdiscard = 0;
        sip_rxchain_reset(sc);
    }

    CSR_WRITE(sc, SIP_CFG, sc->sc_cfg);

    if (sc->sc_rx_drain_thresh == 0) sc->sc_rx_drain_thresh = 31;
    if constexpr (GIG) {
        sc->sc_txcfg = TXCFG_ATP | TXCFG_DP83820_MXDMA | sc->sc_tx_fill_thresh << TXCFG_FLTH_SHIFT |
                       sc->sc_tx_drain_thresh;
        sc->sc_rxcfg = RXCFG_DP83820_MXDMA | sc->sc_rx_drain_thresh << RXCFG_DRTH_SHIFT;
    } else {
        // A SiS 900 of the later revisions in a slot that bursts gets 512-byte DMA bursts.
        uint32_t burst = sip_is_sis900_rev90(sc) && (CSR_READ(sc, SIP_CFG) & CFG_EDBMASTEN) ? uint32_t(TXCFG_MXDMA_512) : 0u;
        // For every other chip or slot burst is 0, which leaves the burst field at its zero
        // setting.
        sc->sc_txcfg = burst | TXCFG_ATP | sc->sc_tx_fill_thresh << TXCFG_FLTH_SHIFT | sc->sc_tx_drain_thresh;
        sc->sc_rxcfg = burst | sc->sc_rx_drain_thresh << RXCFG_DRTH_SHIFT;
    }
    CSR_WRITE(sc, REG_TXCFG, sc->sc_txcfg);
    CSR_WRITE(sc, REG_RXCFG, sc->sc_rxcfg);

    if constexpr (GIG) {
        // Any one of the three enabled capabilities turns checksum work on in both directions.
        // Which packets need it on transmit is then decided per packet by the extended status bits
        // that start sets.
        bool csum = (ifp->if_capenable & (IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4)) != 0;
        bool vlans = sc->sc_ethercom.ec_nvlans > 0;
        CSR_WRITE(sc, SIP_VRCR, (csum ? uint32_t(VRCR_IPEN) : 0u) | (vlans ? uint32_t(VRCR_VTDEN_VTREN) : 0u));
        CSR_WRITE(sc, SIP_VTCR, (csum ? uint32_t(VTCR_PPCHK) : 0u) | (vlans ? uint32_t(VTCR_VPPTI) : 0u));
        if (vlans) CSR_WRITE(sc, SIP_VDR, SIP_VDR_VLAN);
    }

    // Both pointers must be loaded after the rings are built and before the enable bits are
    // written.
    CSR_WRITE(sc, SIP_TXDP, CDADDR(sc, CDTXOFF(sc->sc_txnext)));
    CSR_WRITE(sc, SIP_RXDP, CDADDR(sc, CDRXOFF(sc->sc_rxptr)));

    sc->sc_imr = IMR_PROTO;
    // intr tests causes against the copy in the softc, so the copy and the register have to change
    // together.
    CSR_WRITE(sc, SIP_IMR, sc->sc_imr);

    // The filter is set before the receiver is enabled, so the first frames already meet it. The
    // media change that follows may call back into statchg, which rewrites the transmit and
    // receive configuration with the duplex bits.
    sc->sc_model->sip_variant->sipv_set_filter(sc);
    (void)mii_media_change(&sc->sc_mii);

    CSR_WRITE(sc, SIP_IER, 1);
    CSR_WRITE(sc, SIP_CR, CR_TXE | CR_RXE);

    // The reset chip has forgotten a pause the link partner asked for.
    sc->sc_flags &= ~SIPF_PAUSED;
    // The callout fires once; tick arms it again each second until stop cancels it.
    callout_reset(&sc->sc_tick_ch, hz, SIP_DECL(tick), sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

out:
    if (error != 0) printf("%s: interface not running\n", sc->sc_dev.dev_name);
    // After a failure the caller finds the interface stopped, with the error passed on.
    return error;
}

void SIP_DECL(stop)(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    softc* sc = sip_of(ifp);
    // Goes first, so that the periodic PHY poll does not come back while the chip is being shut
    // down.
    callout_stop(&sc->sc_tick_ch);
    mii_stop_all(&sc->sc_mii);
    CSR_WRITE(sc, SIP_IER, 0);
    CSR_WRITE(sc, SIP_CR, CR_TXD | CR_RXD);

    uint32_t summary = 0;
    bool debug = if_flags_of(ifp) & IFF_DEBUG_;
    // Unlike txintr this does not wait for OWN to clear: each pending job is unloaded and its
    // packet freed whether it was sent or not, without touching the packet counters.
    while (sip_tx_job* txs = sc->sc_txdirtyq.take()) {
        uint32_t st = sc->sc_control_data->scd_txdescs[txs->txs_lastdesc].sipd_cmdsts;
        // The job has already been taken, so an empty queue means it was the newest one, whose
        // last descriptor start marked with INTR.
        if (debug && sc->sc_txdirtyq.head == nullptr && (st & CMDSTS_INTR) == 0)
            printf("%s: sip_stop: last descriptor does not have INTR bit set\n", sc->sc_dev.dev_name);
        summary |= st;
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, txs->txs_dmamap);
        m_freem(txs->txs_mbuf);
        txs->txs_mbuf = nullptr;
        sc->sc_txfreeq.append(txs);
    }
    // Drains the receive buffers when the interface goes down for good; a restart through init
    // passes 0 and keeps them.
    if (disable) SIP_DECL(rxdrain)(sc);
    if constexpr (GIG) {
        // A frame half gathered when the receiver stopped is not finished by the next start.
        m_freem(sc->sc_rxhead);
        // The pointers still name freed mbufs until this resets them.
        sip_rxchain_reset(sc);
        sc->sc_rxdiscard = 0;
    }
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    // Nothing is outstanding any more, so the watchdog must not fire.
    ifp->if_timer = 0;
    if (debug && (summary & CMDSTS_INTR) == 0 && sc->sc_txfree != SIP_NTXDESC)
        printf("%s: sip_stop: no INTR bits set in dirty tx descriptors\n", sc->sc_dev.dev_name);
}

// ---- Transmit. IPL_NET.

void SIP_DECL(start)(ifnet* ifp) {
    spl_assert(IPL_NET);
    softc* sc = sip_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    if (sc->sc_flags & SIPF_PAUSED) if_flags_set(ifp, IFF_OACTIVE);
    // A single test for running and not blocked. While the link partner has us paused, the line
    // above has just set OACTIVE, so the queue is left alone.
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    // firsttx is the slot whose OWN bit is held back. If it is 5 and two packets take slots 5, 6
    // and 7, then 6 and 7 get OWN as they are written and 5 gets it after the loop; a chip waiting
    // at slot 5 sees nothing until then.
    const int ofree = sc->sc_txfree, firsttx = sc->sc_txnext;
    int lasttx = -1;
    desc_t* descs = sc->sc_control_data->scd_txdescs;

    while (sc->sc_txfreeq.head != nullptr && sc->sc_txfree > 0) {
        // The packet is only looked at here and is dequeued once it is sure to go out, so each
        // break leaves it at the head in its old order.
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        sip_tx_job* txs = sc->sc_txfreeq.head;
        bus_dmamap_t dmamap = txs->txs_dmamap;
        // Set when a flat copy replaces the packet; until the packet is dequeued, both mbufs have
        // to be accounted for.
        mbuf* copy = nullptr;

        int error = t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        if (error != 0 && m0->m_pkthdr.len > MCLBYTES) {
            // Neither the map nor a copy can ever take it: dropped, not left to block the
            // queue.
            printf("%s: Tx packet consumes too many DMA segments, dropping...\n", sc->sc_dev.dev_name);
            // The oversized packet is counted as an output error and the loop goes on to the next
            // one.
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        if constexpr (GIG) {
            // More pieces than the map takes: a flat copy goes instead, so that a
            // retransmission of the same layout is not lost each time.
            if (error == EFBIG) {
                // A failed copy drops the packet here, whereas the other errors leave it queued:
                // its layout would exceed the map again on the next try.
                if ((copy = nic_tx_copy(t, dmamap, sc->sc_dev.dev_name, m0, false)) == nullptr) {
                    printf("%s: Tx packet consumes too many DMA segments, dropping...\n", sc->sc_dev.dev_name);
                    m_freem(IF_DEQUEUE(&ifp->if_snd));
                    ++ifp->if_data.ifi_oerrors;
                    continue;
                }
            } else if (error != 0) {
                break;
            }
        } else if (error != 0) {
            // The packet stays queued when no copy can be made.
            if ((copy = nic_tx_copy(t, dmamap, sc->sc_dev.dev_name, m0, false)) == nullptr) break;
        }

        // One descriptor always stays empty, so that the ring never fills.
        if (dmamap->dm_nsegs > sc->sc_txfree - 1) {
            // txintr clears the flag when it runs, and the packet is then loaded afresh. For that
            // its map is unloaded and any copy freed now.
            if_flags_set(ifp, IFF_OACTIVE);
            t->dmamap_unload(t, dmamap);
            m_freem(copy);
            break;
        }

        (void)IF_DEQUEUE(&ifp->if_snd);
        // Checksum requests go on the packet's first descriptor and the VLAN tag on its last; for
        // a packet in one piece both end up in the same word.
        uint32_t extsts_first = 0, extsts_last = 0;
        if constexpr (GIG) {
            // The checksum requests and the tag come from the packet as queued.
            uint32_t csum = m0->m_pkthdr.csum_flags;
            if (csum & M_CSUM_IPv4) extsts_first |= EXTSTS_IPPKT;
            if (csum & M_CSUM_TCPv4) extsts_first |= EXTSTS_TCPPKT;
            else if (csum & M_CSUM_UDPv4) extsts_first |= EXTSTS_UDPPKT;
            if (sc->sc_ethercom.ec_nvlans > 0)
                if (mbuf* tag = m_aux_find(m0, AF_LINK, ETHERTYPE_VLAN)) {
                    // The tag travels in an auxiliary mbuf attached to the packet, stored as a
                    // 32-bit value of which the low 16 bits count.
                    uint16_t v = static_cast<uint16_t>(*mtod<uint32_t>(tag));
                    // The chip wants the two bytes exchanged: tag 0x0123 goes into the descriptor
                    // as 0x2301.
                    extsts_last = EXTSTS_VPKT | static_cast<uint16_t>(v << 8 | v >> 8);
                }
        }
        if (copy != nullptr) {
            // The original is freed only now, after its checksum flags and tag have been read; the
            // copy belongs to the job from here on.
            m_freem(m0);
            m0 = copy;
        }
        // Flushes the packet data before any descriptor that points to it can reach the chip.
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        int nexttx = sc->sc_txnext, seg;
        for (seg = 0; seg < dmamap->dm_nsegs; ++seg, nexttx = SIP_NEXTTX(nexttx)) {
            desc_t* d = &descs[nexttx];
            // One descriptor per segment, written in ring order. MORE is set on all of them and
            // then taken off the last, which marks the end of the packet.
            d->sipd_bufptr = dmamap->dm_segs[seg].ds_addr;
            // The batch's first descriptor is handed over once the batch is written.
            d->sipd_cmdsts = dmamap->dm_segs[seg].ds_len | CMDSTS_MORE | (nexttx == firsttx ? 0u : uint32_t(CMDSTS_OWN));
            set_extsts(d, seg == 0 ? extsts_first : 0);
            lasttx = nexttx;
        }
        descs[lasttx].sipd_cmdsts &= ~CMDSTS_MORE;
        or_extsts(&descs[lasttx], extsts_last);
        // May cover the held-back first slot as well, which is harmless as its OWN bit is still
        // clear.
        sip_cdtxsync(sc, sc->sc_txnext, dmamap->dm_nsegs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        txs->txs_mbuf = m0;
        // txintr syncs from the first descriptor and reads the status of the last, so both ends
        // are recorded.
        txs->txs_firstdesc = sc->sc_txnext;
        txs->txs_lastdesc = lasttx;
        sc->sc_txfree -= dmamap->dm_nsegs;
        sc->sc_txnext = nexttx;
        (void)sc->sc_txfreeq.take();
        sc->sc_txdirtyq.append(txs);
        // The tap sees the mbuf that is really sent, so after a copy it gets the copy.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    // With one descriptor left nothing more can be queued, because that one has to stay empty.
    if (sc->sc_txfreeq.head == nullptr || sc->sc_txfree <= 1) if_flags_set(ifp, IFF_OACTIVE);

    // A pass that queued nothing skips all this, and lasttx, still -1, is not used as an index.
    if (sc->sc_txfree != ofree) {
        // Only the last descriptor of the batch asks for an interrupt; the first goes to the
        // chip last, then one transmit enable starts it on the whole batch.
        descs[lasttx].sipd_cmdsts |= CMDSTS_INTR;
        sip_cdtxsync(sc, lasttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // The descriptor with INTR was synced just before, so once the chip sees this bit the rest
        // of the batch is already in memory.
        descs[firsttx].sipd_cmdsts |= CMDSTS_OWN;
        sip_cdtxsync(sc, firsttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        CSR_WRITE(sc, SIP_CR, CR_TXE);
        // Restarted with each batch; when it runs out the watchdog looks at the ring.
        ifp->if_timer = TX_TIMEOUT;
    }
}

// Reclaims the jobs the chip has finished. IPL_NET.
void SIP_DECL(txintr)(softc* sc) {
    ifnet* ifp = sip_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    bool debug = if_flags_of(ifp) & IFF_DEBUG_;
    // Lets start try again even if nothing is reclaimed in this pass, unless a pause is in force.
    if ((sc->sc_flags & SIPF_PAUSED) == 0) if_flags_clear(ifp, IFF_OACTIVE);
    // Jobs are appended in the order they were queued, so the first one the chip still owns ends
    // the search.
    while (sip_tx_job* txs = sc->sc_txdirtyq.head) {
        int nsegs = txs->txs_dmamap->dm_nsegs;
        sip_cdtxsync(sc, txs->txs_firstdesc, nsegs, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // The chip finishes a packet at its last descriptor, so that one's status stands for the
        // whole job.
        uint32_t st = sc->sc_control_data->scd_txdescs[txs->txs_lastdesc].sipd_cmdsts;
        if (st & CMDSTS_OWN) break;
        (void)sc->sc_txdirtyq.take();
        // The descriptor count comes from the map, so it is read before nic_tx_done gives the map
        // up.
        sc->sc_txfree += nsegs;
        nic_tx_done(t, txs->txs_dmamap, &txs->txs_mbuf);
        sc->sc_txfreeq.append(txs);

        if (st & CMDSTS_TX_ERRORS) {
            ++ifp->if_data.ifi_oerrors;
            // Ethernet gives up on a frame after sixteen attempts, so the full number is added
            // rather than the descriptor's count.
            if (st & CMDSTS_EXCOLL) ifp->if_data.ifi_collisions += 16;
            if (debug && (st & CMDSTS_TX_ED)) printf("%s: excessive deferral\n", sc->sc_dev.dev_name);
            if (debug && (st & CMDSTS_EXCOLL)) printf("%s: excessive collisions\n", sc->sc_dev.dev_name);
        } else {
            ++ifp->if_data.ifi_opackets;
            // The collision count sits in the status word from bit 16 up.
            ifp->if_data.ifi_collisions += (st & CMDSTS_TX_CCNT) >> 16;
        }
    }
    // Jobs still in the queue keep the timer running.
    if (sc->sc_txdirtyq.head == nullptr) ifp->if_timer = 0;
}

// ---- Receive. IPL_NET.

namespace {

// Passes a frame up: counted, marked as carrying its check sequence, tapped.
void sip_rx_deliver(softc* sc, mbuf* m) {
    ifnet* ifp = sip_ifp(sc);
    ++ifp->if_data.ifi_ipackets;
    // The frame length still includes the trailing check sequence; the flag tells the layers above
    // that it is there.
    m->m_flags |= M_HASFCS;
    m->m_pkthdr.rcvif = ifp;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    // Ownership of the mbuf passes to the input routine, so the callers do not touch it
    // afterwards.
    ifp->if_input(ifp, m);
}

// The receive error bits of a frame: counted and named; true when there was one.
bool sip_rx_errors(softc* sc, uint32_t cmdsts) {
    if ((cmdsts & CMDSTS_RX_ERRORS) == 0) return false;
    ifnet* ifp = sip_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    // Counted once per frame, however many of the bits below are set and named.
    ++ifp->if_data.ifi_ierrors;
    if ((cmdsts & CMDSTS_ABORT) && (cmdsts & CMDSTS_UNDERRUN) == 0) printf("%s: receive descriptor error\n", name);
    static constexpr struct {
        uint32_t bit;
        const char* what;
    } errs[] = {{CMDSTS_RX_RUNT, "runt packet"}, {CMDSTS_EXCOLL, "invalid symbol error"},
                {CMDSTS_RX_CRCE, "CRC error"}, {CMDSTS_RX_FAE, "frame alignment error"}};
    for (const auto& e : errs)
        if (cmdsts & e.bit) printf("%s: %s\n", name, e.what);
    return true;
}

// A short frame in a fresh header mbuf, `off` bytes in: from one buffer, or from a chain
// whose lengths are set. Null when no mbuf can be had.
mbuf* sip_rx_copy(const char* buf, const mbuf* chain, int len, int off) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    // Moving the data start by 2 puts the end of a 14-byte Ethernet header at offset 16, so the IP
    // header is aligned to four bytes. The copy limit must leave room for this offset in a header
    // mbuf.
    m->m_data += off;
    // m_copydata goes by the m_len of each mbuf, so the tail must have been trimmed to its real
    // length first.
    if (chain != nullptr) m_copydata(chain, 0, len, mtod(m));
    else memcpy(mtod(m), buf, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.len = len;
    return m;
}

}  // namespace

void SIP_DECL(rxintr)(softc* sc) {
    ifnet* ifp = sip_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    int i = sc->sc_rxptr;
    // Each way out by break leaves i at a slot that has not been consumed, and a full round brings
    // it back to where it began; either way it is the right place to resume.
    for (int n = 0; n < NRXDESC; ++n, i = softc::NEXTRX(i)) {
        sip_rx_slot* rxs = &sc->sc_rxsoft[i];
        desc_t* d = &sc->sc_control_data->scd_rxdescs[i];
        sip_cdrxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // Read once, after the sync, so all decisions about the frame rest on the same value.
        uint32_t cmdsts = d->sipd_cmdsts;
        if ((cmdsts & CMDSTS_OWN) == 0) {
            // The slot is still the chip's, so the earlier sync is reversed before leaving it.
            sip_cdrxsync(sc, i, BUS_DMASYNC_PREREAD);
            break;
        }
        if (rxs->rxs_mbuf == nullptr) break;   // never posted: not the chip's to fill

        if constexpr (GIG) {
            uint32_t extsts = get_extsts(d);
            bool last = (cmdsts & CMDSTS_MORE) == 0;
            // Part of this frame was dropped earlier, so its other buffers go back unread. The one
            // without MORE ends the frame, and the next slot starts a new one.
            if (sc->sc_rxdiscard) {
                sip_init_rxdesc(sc, i);
                if (last) sc->sc_rxdiscard = 0;
                continue;
            }
            bus_dmamap_sync(t, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
            mbuf* m = rxs->rxs_mbuf;
            // Drops what has been gathered so far. When the frame continues in further buffers,
            // the discard flag makes later slots, possibly in a later call, skip the rest of it.
            auto drop_chain = [&](bool rest_follows) {
                ++ifp->if_data.ifi_ierrors;
                if (rest_follows) sc->sc_rxdiscard = 1;
                m_freem(sc->sc_rxhead);
                sip_rxchain_reset(sc);
            };
            // The slot gets its new buffer before the old one is used, so the ring never has a
            // hole. If none can be had, the old buffer goes back to the chip and the frame is
            // lost.
            if (SIP_DECL(add_rxbuf)(sc, i) != 0) {
                rxs->rxs_mbuf = m;
                sip_rx_recycle(sc, i);
                drop_chain(!last);
                continue;
            }
            // Each buffer but the last is filled completely; the last one is trimmed below, when
            // the total is known.
            m->m_len = static_cast<int32_t>(RXBUF);
            if (sc->sc_rxhead != nullptr) m->m_flags &= ~M_PKTHDR;   // only the first carries the header
            sip_rxchain_link(sc, m);
            if (!last) {
                // A chain longer than any frame the chip takes is the chip gone wrong.
                sc->sc_rxlen += static_cast<int>(RXBUF);
                // The last buffer is not part of this sum, so after it the value is the number of
                // bytes in front of the tail.
                if (sc->sc_rxlen > GSIP_MAX_FRAME) drop_chain(true);
                continue;
            }
            *sc->sc_rxtailp = nullptr;
            mbuf* head = sc->sc_rxhead;
            mbuf* tail = sc->sc_rxtail;
            int before = sc->sc_rxlen;
            // Done before the checks, so that each continue below leaves an empty chain behind and
            // has just the local head to free.
            sip_rxchain_reset(sc);
            if (sip_rx_errors(sc, cmdsts)) {
                m_freem(head);
                continue;
            }
            // The length must end inside the last buffer and cover a header and check sequence.
            int len = static_cast<int>(cmdsts & RXLEN_MASK);
            if (len < before || len > before + static_cast<int>(RXBUF) || len < ETHER_HDR_LEN + ETHER_CRC_LEN) {
                ++ifp->if_data.ifi_ierrors;
                m_freem(head);
                continue;
            }
            // The chip reports the length of the whole frame. For one spread over three buffers,
            // before is 2 * RXBUF, and the tail gets what remains of len.
            tail->m_len = len - before;
            head->m_pkthdr.len = len;
            if (SIP_DECL(copy_short_frames) != 0 && len <= COPY_MAX) {
                mbuf* c = sip_rx_copy(nullptr, head, len, 2);
                // The chain is freed whether or not the copy succeeded; without a copy the frame
                // is lost.
                m_freem(head);
                if (c == nullptr) {
                    ++ifp->if_data.ifi_ierrors;
                    continue;
                }
                head = c;
            }
            if (sc->sc_ethercom.ec_nvlans > 0 && (extsts & EXTSTS_VPKT)) {
                mbuf* tag = m_aux_add(head, AF_LINK, ETHERTYPE_VLAN);
                // Without its tag the frame would appear to belong to the untagged interface, so
                // it is dropped.
                if (tag == nullptr) {
                    ++ifp->if_data.ifi_ierrors;
                    printf("%s: unable to allocate VLAN tag\n", sc->sc_dev.dev_name);
                    m_freem(head);
                    continue;
                }
                uint16_t v = static_cast<uint16_t>(extsts & EXTSTS_VTCI);
                *mtod<uint32_t>(tag) = static_cast<uint16_t>(v << 8 | v >> 8);
                tag->m_len = 4;
            }
            // The flags say which checksums the chip looked at, with a BAD flag added for each
            // that failed. Frames with a wrong checksum are still passed up, and the layer above
            // decides about them.
            uint32_t csum = 0;
            if (extsts & EXTSTS_IPPKT) csum |= M_CSUM_IPv4 | (extsts & EXTSTS_IPERR ? uint32_t(M_CSUM_IPv4_BAD) : 0u);
            if (extsts & EXTSTS_TCPPKT)
                csum |= M_CSUM_TCPv4 | (extsts & EXTSTS_TCPERR ? uint32_t(M_CSUM_TCP_UDP_BAD) : 0u);
            else if (extsts & EXTSTS_UDPPKT)
                csum |= M_CSUM_UDPv4 | (extsts & EXTSTS_UDPERR ? uint32_t(M_CSUM_TCP_UDP_BAD) : 0u);
            head->m_pkthdr.csum_flags = csum;
            sip_rx_deliver(sc, head);
        } else {
            if (cmdsts & CMDSTS_RX_COL) ++ifp->if_data.ifi_collisions;
            if (sip_rx_errors(sc, cmdsts)) {
                // The buffer has not been synced for or read by the CPU, so a new descriptor alone
                // is enough.
                sip_init_rxdesc(sc, i);
                continue;
            }
            int len = static_cast<int>(cmdsts & RXLEN_MASK);
            bus_dmamap_sync(t, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
            // A frame too short for its header and check sequence is the chip's error.
            if (len < ETHER_HDR_LEN + ETHER_CRC_LEN) {
                ++ifp->if_data.ifi_ierrors;
                sip_rx_recycle(sc, i);
                continue;
            }
            mbuf* m;
            if (SIP_DECL(copy_short_frames) != 0 && len <= COPY_MAX) {
                // The data has to be copied out before the recycle, because the chip may overwrite
                // the buffer right after.
                m = sip_rx_copy(rxs->rxs_mbuf->m_ext.ext_buf, nullptr, len, 0);
                sip_rx_recycle(sc, i);
                if (m == nullptr) {
                    ++ifp->if_data.ifi_ierrors;
                    continue;
                }
            } else {
                m = rxs->rxs_mbuf;
                if (SIP_DECL(add_rxbuf)(sc, i) != 0) {
                    // The old buffer is put back into the slot and offered to the chip again, so a
                    // shortage of mbufs costs this frame but not the slot.
                    rxs->rxs_mbuf = m;
                    ++ifp->if_data.ifi_ierrors;
                    sip_rx_recycle(sc, i);
                    continue;
                }
                m->m_len = m->m_pkthdr.len = len;
            }
            sip_rx_deliver(sc, m);
        }
    }
    // Intr also reads this pointer to restart a receiver that ran dry.
    sc->sc_rxptr = i;
}

// A fresh cluster for the slot, handed to the chip: 0, or 55 with the slot as it was.
int SIP_DECL(add_rxbuf)(softc* sc, int idx) {
    sip_rx_slot* rxs = &sc->sc_rxsoft[idx];
    // On success the slot's mbuf is the new one and the caller alone holds the old one, so rxintr
    // saves its pointer before calling.
    if (int error = nic_rx_replace(sc->sc_dmat, rxs->rxs_dmamap, &rxs->rxs_mbuf, sc->sc_dev.dev_name, idx,
                                   "sip_add_rxbuf");
        error != 0)
        return error;
    if constexpr (GIG) rxs->rxs_mbuf->m_len = static_cast<int32_t>(RXBUF);
    sip_init_rxdesc(sc, idx);
    return 0;
}

void SIP_DECL(rxdrain)(softc* sc) {
    // The chip must not be using these buffers: stop disables the receiver first, and init calls
    // this before enabling it.
    nic_slots_drain(sc->sc_dmat, sc->sc_rxsoft, &sip_rx_slot::rxs_mbuf, &sip_rx_slot::rxs_dmamap);
}

// ---- Interrupt, watchdog, tick. IPL_NET.

int SIP_DECL(intr)(void* arg) {
    auto* sc = static_cast<softc*>(arg);
    ifnet* ifp = sip_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int handled = 0;
    for (int round = 0; round < INTR_ROUNDS; ++round) {
        // As the read clears the causes, each one found has to be dealt with in this pass; it will
        // not be shown again.
        uint32_t isr = CSR_READ(sc, SIP_ISR);    // reading acknowledges
        // Zero on the first pass means that another device on the line interrupted, and handled
        // stays 0.
        if ((isr & sc->sc_imr) == 0) break;
        handled = 1;
        // A stopped interface's rings are not the chip's: the causes are only acknowledged.
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) continue;

        if (isr & (ISR_RXOK | ISR_RXIDLE | ISR_RXORN)) {
            SIP_DECL(rxintr)(sc);
            if (isr & ISR_RXORN) printf("%s: receive FIFO overrun\n", name);
            if (isr & ISR_RXIDLE) {
                printf("%s: receive ring overrun\n", name);
                // The receiver ran out of free descriptors and stopped. rxintr has just emptied
                // the ring, so it is pointed at the next slot we will look at and enabled again.
                CSR_WRITE(sc, SIP_RXDP, CDADDR(sc, CDRXOFF(sc->sc_rxptr)));
                CSR_WRITE(sc, SIP_CR, CR_RXE);
            }
        }
        if (isr & (ISR_TXDESC | ISR_TXURN)) {
            SIP_DECL(txintr)(sc);
            if (isr & ISR_TXURN) {
                // One step is 32 bytes. From 47 the first underrun gives 48, or 1536 bytes. If
                // MCLBYTES is 2048 and the fill threshold 2, the limit is 2048 - 64 = 1984 bytes,
                // unless DRAIN_MAX is lower.
                uint32_t thresh = sc->sc_tx_drain_thresh + 1;
                printf("%s: transmit FIFO underrun", name);
                if (thresh <= DRAIN_MAX && thresh * 32 <= MCLBYTES - sc->sc_tx_fill_thresh * 32) {
                    printf("; increasing Tx drain threshold to %u bytes\n", thresh * 32);
                    // Stored before init, which builds the transmit configuration from it.
                    sc->sc_tx_drain_thresh = thresh;
                    (void)SIP_DECL(init)(ifp);
                } else {
                    (void)SIP_DECL(init)(ifp);
                    printf("\n");
                }
            }
        }
        if constexpr (!GIG) {
            // The pause bits are in the mask only when statchg has found flow control on the link.
            if (sc->sc_imr & (ISR_PAUSE_ST | ISR_PAUSE_END)) {
                if (isr & ISR_PAUSE_ST) {
                    sc->sc_flags |= SIPF_PAUSED;
                    if_flags_set(ifp, IFF_OACTIVE);
                }
                // Tested after the start bit, so if one read shows both, the interface ends up
                // unpaused.
                if (isr & ISR_PAUSE_END) {
                    sc->sc_flags &= ~SIPF_PAUSED;
                    if_flags_clear(ifp, IFF_OACTIVE);
                }
            }
        }
        if (isr & ISR_HIBERR) {
            static constexpr struct {
                uint32_t bit;
                const char* what;
            } errs[] = {{ISR_DPERR_, "parity error"}, {ISR_SSERR_, "system error"}, {ISR_RMABT_, "master abort"},
                        {ISR_RTABT_, "target abort"}, {ISR_RXSOVR, "receive status FIFO overrun"}};
            // All that apply are named, then a single full restart clears them. Should init fail,
            // IFF_RUNNING is off and the remaining passes just acknowledge.
            for (const auto& e : errs)
                if (isr & e.bit) printf("%s: %s\n", name, e.what);
            (void)SIP_DECL(init)(ifp);
        }
    }
    // One start after all passes picks up the descriptors freed by txintr; it returns at once if
    // the interface is stopped or paused.
    SIP_DECL(start)(ifp);
    return handled;
}

void SIP_DECL(watchdog)(ifnet* ifp) {
    softc* sc = sip_of(ifp);
    // Only the last descriptor of a batch interrupts: finished jobs are no timeout.
    SIP_DECL(txintr)(sc);
    // Any descriptor still in use after the reclaim means the chip did not finish in time, so the
    // interface is restarted and the pending packets are lost.
    if (sc->sc_txfree != SIP_NTXDESC) {
        printf("%s: device timeout\n", sc->sc_dev.dev_name);
        ++ifp->if_data.ifi_oerrors;
        (void)SIP_DECL(init)(ifp);
    } else if (if_flags_of(ifp) & IFF_DEBUG_) {
        printf("%s: recovered from device timeout\n", sc->sc_dev.dev_name);
    }
    SIP_DECL(start)(ifp);
}

void SIP_DECL(tick)(void* arg) {
    auto* sc = static_cast<softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    // A callout fires once, so each tick arms the next; stop ends the series with callout_stop.
    callout_reset(&sc->sc_tick_ch, hz, SIP_DECL(tick), sc);
}

// Process context; runs at IPL_NET.
int SIP_DECL(ioctl)(ifnet* ifp, uint32_t cmd, void* data) {
    softc* sc = sip_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET tells that the multicast list changed in a way the chip has to know about.
        // Rewriting the filter is enough for that, so the rings are not restarted and the caller
        // sees success.
        if (error == ENETRESET) {
            sc->sc_model->sip_variant->sipv_set_filter(sc);
            error = 0;
        }
        break;
    }
    // Runs after each request, since init may have left the interface ready to send.
    SIP_DECL(start)(ifp);
    return error;
}

int SIP_DECL(mediachange)(ifnet* ifp) {
    // While the interface is down only the selection is kept; init applies it through the same
    // call when it comes up.
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&sip_of(ifp)->sc_mii);
    return 0;
}

void SIP_DECL(mediastatus)(ifnet* ifp, ifmediareq* req) {
    softc* sc = sip_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

// ---- The chip families' operations.

namespace {

// Full duplex: no carrier sense or heartbeat check, and the receiver takes our own frames.
void sip_duplex(softc* sc) {
    // Changes only the copies in the softc; each statchg routine then writes them to its family's
    // registers. Both directions are handled because the link can go from full back to half
    // duplex.
    if (sc->sc_mii.mii_media_active & IFM_FDX) {
        sc->sc_txcfg |= TXCFG_CSI | TXCFG_HBI;
        sc->sc_rxcfg |= RXCFG_ATX;
    } else {
        sc->sc_txcfg &= ~(TXCFG_CSI | TXCFG_HBI);
        sc->sc_rxcfg &= ~RXCFG_ATX;
    }
}

}  // namespace

#if SIP_GIGABIT

namespace {
uint32_t gsip_mii_bitbang_read(device* self) { return CSR_READ(sip_of(self), SIP_MEAR); }
void gsip_mii_bitbang_write(device* self, uint32_t v) { CSR_WRITE(sip_of(self), SIP_MEAR, v); }
// Input and output share the MDIO pin, so the direction bit decides who drives it: set while the
// host sends, clear while the PHY answers.
constinit const mii_bitbang_ops gsip_mii_bitbang_ops = {
    .mbo_read = gsip_mii_bitbang_read,
    .mbo_write = gsip_mii_bitbang_write,
    .mbo_mdo = EROM_MDIO,
    .mbo_mdi = EROM_MDIO,
    .mbo_mdc = EROM_MDC,
    .mbo_dir_host2phy = EROM_MDDIR,
    .mbo_dir_phy2host = 0,
};
}  // namespace

int gsip_dp83820_mii_readreg(device* self, int phy, int reg) {
    return mii_bitbang_read_reg(self, &gsip_mii_bitbang_ops, phy, reg);
}

void gsip_dp83820_mii_writereg(device* self, int phy, int reg, int val) {
    mii_bitbang_write_reg(self, &gsip_mii_bitbang_ops, phy, reg, val);
}

void gsip_dp83820_mii_statchg(device* self) {
    softc* sc = sip_of(self);
    sip_duplex(sc);
    // The gigabit mode bit is added to a local copy. sc_cfg stays without it, so a later change to
    // a slower speed writes the register with the bit clear.
    uint32_t cfg = sc->sc_cfg;
    if (sc->sc_ethercom.ec_if.if_data.ifi_baudrate == 1000000000ull) cfg |= CFG_MODE_1000;
    CSR_WRITE(sc, SIP_CFG, cfg);
    CSR_WRITE(sc, SIP_DP83820_TXCFG, sc->sc_txcfg);
    CSR_WRITE(sc, SIP_DP83820_RXCFG, sc->sc_rxcfg);
}

void gsip_dp83820_set_filter(gsip_softc* sc) {
    // Shift 21 gives an 11-bit hash, 2048 positions in 128 words of 16 bits.
    sip_program_filter(sc, {.proto = RFCR_RFEN | RFCR_APM, .hash_shift = 21, .nwords = 128, .addr_step = 2,
                            .hash_base = RFCR_DP83820_HASH, .hash_step = 2, .hash_enable = true});
}

void gsip_dp83820_read_macaddr(gsip_softc* sc, const pci_attach_args*, uint8_t* enaddr) {
    uint16_t w[14];
    gsip_read_eeprom(sc, 0, 14, w);
    // Sums bytes 0 to 25, which are words 0 to 12, and compares with byte 27, the high half of
    // word 13.
    sip_ns_checksum(sc, w, 26, 27);
    for (int i = 0; i < 3; ++i) {
        // The address words are stored in reverse order, with the low byte first in each: w[12]
        // gives bytes 0 and 1, w[11] bytes 2 and 3, w[10] bytes 4 and 5.
        enaddr[2 * i] = static_cast<uint8_t>(w[12 - i]);
        enaddr[2 * i + 1] = static_cast<uint8_t>(w[12 - i] >> 8);
    }
    // Kept for reset, which writes it back after each chip reset.
    sc->sc_gpior = w[4];
    if (w[5] & 0x1) sc->sc_cfg |= CFG_EXT_125;
    if (w[5] & 0x200) sc->sc_cfg |= CFG_TBI_EN;
}

#else

namespace {
// The SiS 900 before revision 0x90 answers only at PHY address 0.
bool sis_phy_absent(const softc* sc, int phy) {
    // Access to any other address is refused without touching the chip: reads give 0 and writes do
    // nothing, so the probe finds no PHY there.
    return sc->sc_model->sip_product == PCI_PRODUCT_SIS_900 && sc->sc_rev <= SIS_REV_LAST_PHY0_ONLY && phy != 0;
}
// Waits for the chip to finish a PHY access: false when it never does.
bool sis_enphy_wait(softc* sc) {
    // One microsecond between polls, so a dead chip costs about SIP_PHY_POLLS microseconds per
    // access.
    for (int i = 0; i < SIP_PHY_POLLS; ++i) {
        if ((CSR_READ(sc, SIP_ENPHY) & ENPHY_ACCESS) == 0) return true;
        delay(1);
    }
    return false;
}
}  // namespace

int sip_sis900_mii_readreg(device* self, int phy, int reg) {
    softc* sc = sip_of(self);
    if (sis_phy_absent(sc, phy)) return 0;
    CSR_WRITE(sc, SIP_ENPHY, uint32_t(phy) << ENPHY_PHYADDR_SHIFT | uint32_t(reg) << ENPHY_REGADDR_SHIFT |
                                 ENPHY_RWCMD | ENPHY_ACCESS);
    if (!sis_enphy_wait(sc)) return 0;
    // The data sits in the upper part of the register, above the address and command bits, so the
    // shift alone isolates it.
    return static_cast<int>(CSR_READ(sc, SIP_ENPHY) >> ENPHY_DATA_SHIFT);
}

void sip_sis900_mii_writereg(device* self, int phy, int reg, int val) {
    softc* sc = sip_of(self);
    if (sis_phy_absent(sc, phy)) return;
    CSR_WRITE(sc, SIP_ENPHY, (uint32_t(val) & 0xffff) << ENPHY_DATA_SHIFT | uint32_t(phy) << ENPHY_PHYADDR_SHIFT |
                                 uint32_t(reg) << ENPHY_REGADDR_SHIFT | ENPHY_ACCESS);
    (void)sis_enphy_wait(sc);
}

void sip_sis900_mii_statchg(device* self) {
    softc* sc = sip_of(self);
    sip_duplex(sc);
    CSR_WRITE(sc, SIP_TXCFG, sc->sc_txcfg);
    CSR_WRITE(sc, SIP_RXCFG, sc->sc_rxcfg);
    uint32_t flow = 0;
    if (sc->sc_mii.mii_media_active & IFM_FLOW) {
        // Pause interrupts are wanted only while flow control is active. The mask is updated in
        // the softc and in the register, as intr checks the softc copy.
        sc->sc_imr |= ISR_PAUSE_ST | ISR_PAUSE_END;
        flow = 1;
    } else {
        sc->sc_imr &= ~(ISR_PAUSE_ST | ISR_PAUSE_END);
    }
    CSR_WRITE(sc, SIP_IMR, sc->sc_imr);
    CSR_WRITE(sc, SIP_FLOWCTL, flow);
}

void sip_sis900_set_filter(sip_softc* sc) {
    // The later revisions have a 256-bit table, an 8-bit hash in 16 words; the others have 128
    // bits, a 7-bit hash in 8 words.
    bool wide = sip_is_sis900_rev90(sc);
    sip_program_filter(sc, {.proto = RFCR_RFEN, .hash_shift = wide ? 24 : 25, .nwords = wide ? 16 : 8,
                            .addr_step = RFCR_SIS_ADDR(1), .hash_base = RFCR_SIS_HASH(0),
                            .hash_step = RFCR_SIS_HASH(1) - RFCR_SIS_HASH(0), .hash_enable = false});
}

void sip_sis900_read_macaddr(sip_softc* sc, const pci_attach_args*, uint8_t* enaddr) {
    uint16_t w[3];
    uint32_t rev = sc->sc_rev;
    // Revision 635 is named separately from the 630E to 630ET range, so revisions between them
    // take the EEPROM path.
    if ((rev >= SIS_REV_630E && rev <= SIS_REV_630ET) || rev == SIS_REV_635) {
        // These keep the address in the filter RAM, reloaded from their NVRAM.
        CSR_WRITE(sc, SIP_CR, CR_RELOAD);
        // Uses the same selectors as sip_program_filter, which later writes the station address to
        // these words.
        for (int i = 0; i < 3; ++i) {
            CSR_WRITE(sc, SIP_RFCR, RFCR_SIS_ADDR(i));
            w[i] = static_cast<uint16_t>(CSR_READ(sc, SIP_RFDR));
        }
    } else {
        sip_read_eeprom(sc, 8, 3, w);
    }
    for (int i = 0; i < 3; ++i) {
        // Both sources deliver words with the first address byte in the low half.
        enaddr[2 * i] = static_cast<uint8_t>(w[i]);
        enaddr[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
}

int sip_dp83815_mii_readreg(device* self, int phy, int reg) {
    softc* sc = sip_of(self);
    // The PHY is built in and answers at address 0 only; the others read as absent.
    if (phy != 0) return 0;
    // The PHY's registers are mapped into the chip's own register space, four bytes apart, so no
    // serial transfer is needed.
    uint32_t v = CSR_READ(sc, SIP_NS_PHY + 4u * reg);
    // The status register may read 0 for a while after a reset; a PHY that keeps answering 0
    // is given up on.
    if (reg == 1)
        for (int i = 0; v == 0; ++i) {
            // The limit keeps the loop finite; 0 is then returned like for a missing PHY.
            if (i == SIP_PHY_POLLS) return 0;
            v = CSR_READ(sc, SIP_NS_PHY + 4u * reg);
        }
    return static_cast<int>(v & 0xffff);
}

void sip_dp83815_mii_writereg(device* self, int phy, int reg, int val) {
    softc* sc = sip_of(self);
    if (phy != 0) return;
    CSR_WRITE(sc, SIP_NS_PHY + 4u * reg, static_cast<uint32_t>(val));
}

void sip_dp83815_mii_statchg(device* self) {
    softc* sc = sip_of(self);
    sip_duplex(sc);
    CSR_WRITE(sc, SIP_TXCFG, sc->sc_txcfg);
    CSR_WRITE(sc, SIP_RXCFG, sc->sc_rxcfg);
}

void sip_dp83815_set_filter(sip_softc* sc) {
    // Shift 23 gives a 9-bit hash, 512 positions in 32 words.
    sip_program_filter(sc, {.proto = RFCR_RFEN | RFCR_APM, .hash_shift = 23, .nwords = 32, .addr_step = 2,
                            .hash_base = RFCR_NS_HASH, .hash_step = 2, .hash_enable = true});
}

void sip_dp83815_read_macaddr(sip_softc* sc, const pci_attach_args*, uint8_t* enaddr) {
    static constexpr uint8_t bbr4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint16_t w[12];
    sip_read_eeprom(sc, 0, 12, w);
    // Sums bytes 0 to 21, which are words 0 to 10, and compares with byte 23, the high half of
    // word 11.
    sip_ns_checksum(sc, w, 22, 23);
    // The address is stored bit-serially from the last bit of word 6 on.
    uint32_t w6 = w[6], w7 = w[7], w8 = w[8], w9 = w[9];
    // The 48 bits are shifted by one against the word boundaries. Bit 0 of w6 becomes the top bit
    // of b[0] and bits 15 to 9 of w7 fill the rest; bits 8 to 1 of w7 make b[1], and its bit 0
    // starts b[2]. The pattern repeats through w9, whose bit 0 is unused.
    uint8_t b[6] = {
        static_cast<uint8_t>((w6 & 1) << 7 | w7 >> 9), static_cast<uint8_t>(w7 >> 1),
        static_cast<uint8_t>((w7 & 1) << 7 | w8 >> 9), static_cast<uint8_t>(w8 >> 1),
        static_cast<uint8_t>((w8 & 1) << 7 | w9 >> 9), static_cast<uint8_t>(w9 >> 1),
    };
    // The two halves of each byte change places, and each half goes through the table on the way.
    for (int i = 0; i < 6; ++i) enaddr[i] = static_cast<uint8_t>(bbr4[b[i] & 0xf] << 4 | bbr4[b[i] >> 4]);
}

#endif
