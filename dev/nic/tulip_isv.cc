// The media of ISV serial ROMs (21140, 21142, 21143 and the MX98713): the controller's
// information leaf is parsed block by block into media entries (general-purpose, SIA and
// SYM media, MII PHYs with their reset and general-purpose sequences), and media changes are
// carried out by each entry's own operations. See tulipvar.h.
//
// Rules:
// - Attach context for the parser; get and set at IPL_NET.
// - The leaf is the board's data: a block is used only when the whole of it lies inside the
//   ROM copy and inside its own stated length; parsing ends at the first block that does not.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/malloc.h"

namespace {

// One block of a leaf: its type and the bytes of its data.
struct isv_block {
    int type;
    uint32_t data;                         // offset of the data in the copy
    uint32_t len;                          // bytes of data
};

// Whether `n` bytes at `off` of the block's data exist.
bool blk_has(const isv_block& b, uint32_t off, uint32_t n) { return off <= b.len && n <= b.len - off; }

tlp_media_entry* isv_entry(tlp_softc* sc, const tlp_srom_to_ifmedia* tsti, int type,
                           void (*get)(tlp_softc*, ifmediareq*), int (*set)(tlp_softc*)) {
    tlp_media_entry* tm = tlp_media_entry_alloc();
    tlp_srom_media_info(sc, tsti, tm);
    tm->tm_type = type;
    tm->tm_get = get;
    tm->tm_set = set;
    return tm;
}

void isv_add(tlp_softc* sc, const tlp_srom_to_ifmedia* tsti, tlp_media_entry* tm, int inst) {
    ifmedia_add(&sc->sc_mii.mii_media, ifm_make_word(IFM_ETHER, tsti->tsti_subtype, tsti->tsti_options, inst), 0, tm);
}

// The operation-mode bits and the link test a general-purpose or SYM block's command word
// gives.
void isv_command(tlp_media_entry* tm, const tlp_srom_to_ifmedia* tsti, uint32_t cmd) {
    tm->tm_opmode = (tsti->tsti_opmode & OPMODE_FD) | ((cmd & TULIP_ROM_MB_OPMODE_BITS) << 18);
    if ((cmd & TULIP_ROM_MB_NOINDICATOR) == 0) {
        tm->tm_actmask = 1u << TULIP_ROM_MB_BITPOS(cmd);
        tm->tm_actdata = (cmd & TULIP_ROM_MB_POLARITY) ? 0 : tm->tm_actmask;
    }
}

// A 21140 or 21142 MII block: its sequences replayed, its PHY attached. The PHY's auto
// medium, or 0 when the PHY did not answer.
uint32_t isv_mii_block(tlp_softc* sc, const isv_block& b) {
    const uint8_t* rom = sc->sc_srom;
    const uint8_t* d = rom + b.data;
    const bool words = b.type == TULIP_ROM_MB_21142_MII;
    const uint32_t unit = words ? 2 : 1;
    if (!blk_has(b, 0, 2)) return 0;
    int phyno = d[0];
    uint32_t gplen = d[1], gpoff = 2;
    uint32_t rstoff = gpoff + gplen * unit;
    if (!blk_has(b, gpoff, gplen * unit) || !blk_has(b, rstoff, 1)) return 0;
    uint32_t rstlen = d[rstoff];
    if (!blk_has(b, rstoff + 1, rstlen * unit)) return 0;

    tlp_media_entry* tm = tlp_media_entry_alloc();
    tm->tm_type = b.type;
    tm->tm_get = tlp_mii_getmedia;
    tm->tm_set = tlp_mii_setmedia;
    tm->tm_opmode = OPMODE_PS;
    tm->tm_phyno = phyno;
    tm->tm_gp_length = static_cast<int>(gplen);
    tm->tm_gp_offset = static_cast<int>(b.data + gpoff);
    tm->tm_reset_length = static_cast<int>(rstlen);
    tm->tm_reset_offset = static_cast<int>(b.data + rstoff + 1);
    sc->sc_srom_mediatypes |= 1u << b.type;
    if (words) {
        if (sc->sc_reset == nullptr) sc->sc_reset = tlp_21142_reset;
        tlp_21142_replay(sc, tm);
    } else {
        if (sc->sc_reset == nullptr) sc->sc_reset = tlp_21140_reset;
        tlp_21140_replay(sc, tm);
    }

    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, phyno, 0);
    mii_softc* phy = nullptr;
    for (mii_softc* p = sc->sc_mii.mii_phys.first; p != nullptr; p = mii_phys_head::next(p))
        if (p->mii_offset == phyno) phy = p;
    if (phy == nullptr) {
        printf("%s: unable to configure MII\n", sc->sc_dev.dev_name);
        free(tm, M_DEVBUF);
        return 0;
    }
    sc->sc_flags |= TULIPF_HAS_MII;
    sc->sc_tick = tlp_mii_tick;
    for (ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_list.first; ife != nullptr; ife = ifmedia_list::next(ife))
        if (ifm_instance(ife->ifm_media) == phy->mii_inst) ife->ifm_aux = tm;
    return ifm_make_word(IFM_ETHER, IFM_AUTO, 0, phy->mii_inst);
}

// A general-purpose, SIA or SYM block.
void isv_port_block(tlp_softc* sc, const isv_block& b) {
    const uint8_t* rom = sc->sc_srom;
    const uint8_t* d = rom + b.data;
    const uint32_t need = b.type == TULIP_ROM_MB_21140_GPR ? 4 : b.type == TULIP_ROM_MB_21143_SYM ? 7 : 5;
    if (!blk_has(b, 0, need)) return;
    int inst = tlp_get_minst(sc);
    sc->sc_srom_mediatypes |= 1u << b.type;
    const tlp_srom_to_ifmedia* tsti = tlp_srom_media_lookup(d[0] & TULIP_ROM_MB_MEDIA_CODE);
    if (tsti == nullptr) return;
    tlp_media_entry* tm;
    switch (b.type) {
    case TULIP_ROM_MB_21140_GPR:
        tm = isv_entry(sc, tsti, b.type, tlp_21140_gpio_get, tlp_21140_gpio_set);
        tm->tm_gpdata = d[1];
        isv_command(tm, tsti, tlp_srom_word(rom, b.data + 2));
        break;
    case TULIP_ROM_MB_21142_SIA: {
        uint32_t off = 1;
        if (d[0] & TULIP_ROM_MB_EXT) {
            if (!blk_has(b, 1, 10)) return;
            off = 7;
        }
        tm = isv_entry(sc, tsti, b.type, tlp_sia_get, tlp_sia_set);
        if (off == 7) {
            tm->tm_siaconn = tlp_srom_word(rom, b.data + 1);
            tm->tm_siatxrx = tlp_srom_word(rom, b.data + 3);
            tm->tm_siagen = tlp_srom_word(rom, b.data + 5);
        }
        tm->tm_gpctl = uint32_t(tlp_srom_word(rom, b.data + off)) << 16;
        tm->tm_gpdata = uint32_t(tlp_srom_word(rom, b.data + off + 2)) << 16;
        break;
    }
    default:                               // TULIP_ROM_MB_21143_SYM
        tm = isv_entry(sc, tsti, b.type, tlp_sia_get, tlp_sia_set);
        tm->tm_gpctl = uint32_t(tlp_srom_word(rom, b.data + 1)) << 16;
        tm->tm_gpdata = uint32_t(tlp_srom_word(rom, b.data + 3)) << 16;
        isv_command(tm, tsti, tlp_srom_word(rom, b.data + 5));
        break;
    }
    isv_add(sc, tsti, tm, inst);
}

}  // namespace

void tlp_2114x_isv_tmsw_init(tlp_softc* sc) {
    ifmedia* ifm = &sc->sc_mii.mii_media;
    const uint8_t* rom = sc->sc_srom;
    const char* name = sc->sc_dev.dev_name;
    sc->sc_mii.mii_ifp = tlp_ifp(sc);
    sc->sc_mii.mii_readreg = tlp_bitbang_mii_readreg;
    sc->sc_mii.mii_writereg = tlp_bitbang_mii_writereg;
    sc->sc_mii.mii_statchg = sc->sc_statchg;
    ifmedia_init(ifm, IFM_IMASK, tlp_mediachange, tlp_mediastatus);

    // The leaf: connection type, the direction byte on some chips, the media count.
    int idx = tlp_isv_srom_controller(sc);
    uint32_t leaf = idx >= 0 ? tlp_srom_word(rom, TULIP_ROM_CHIPn_INFO_LEAF_OFFSET(idx)) : 0;
    uint32_t head = tlp_has_gpdir(sc->sc_chip) ? 4 : 3;
    if (idx < 0 || !tlp_srom_has(sc, leaf, head)) {
        printf("%s: unable to locate info leaf in SROM\n", name);
        // The interface still needs a medium to report and to set.
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        return;
    }
    uint32_t p = leaf + 2;
    if (tlp_has_gpdir(sc->sc_chip)) sc->sc_gp_dir = rom[p++];
    int count = rom[p++];

    uint32_t defmedia = 0;
    for (int i = 0; i < count && tlp_srom_has(sc, p, 1); ++i) {
        isv_block b;
        uint32_t next;
        if ((rom[p] & TULIP_ROM_MB_EXTENDED) == 0 && sc->sc_chip != TULIP_CHIP_21143) {
            // The compact form of a general-purpose block.
            if (!tlp_srom_has(sc, p, 4)) break;
            b = {TULIP_ROM_MB_21140_GPR, p, 4};
            next = p + 4;
        } else {
            uint32_t len = rom[p] & 0x7f;  // bytes after the first
            if (!tlp_srom_has(sc, p, 1 + len)) break;
            next = p + 1 + len;
            if (len == 0) {
                p = next;
                continue;
            }
            b = {rom[p + 1] & 0x3f, p + 2, len - 1};
        }
        switch (b.type) {
        case TULIP_ROM_MB_21140_GPR:
        case TULIP_ROM_MB_21142_SIA:
        case TULIP_ROM_MB_21143_SYM: isv_port_block(sc, b); break;
        case TULIP_ROM_MB_21140_MII:
        case TULIP_ROM_MB_21142_MII:
            if (uint32_t m = isv_mii_block(sc, b); m != 0 && defmedia == 0) defmedia = m;
            break;
        case TULIP_ROM_MB_21143_RESET: printf("%s: 21143 reset block\n", name); break;
        default: printf("%s: unknown ISV media block type 0x%02x\n", name, b.type); break;
        }
        p = next;
    }

    if (ifm->ifm_list.empty()) {
        printf("%s: no media found!\n", name);
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        return;
    }
    if (defmedia == 0) {
        uint32_t c = sc->sc_chip;
        if (tlp_is_2114x_sia(c) || (c >= TULIP_CHIP_MX98713A && c <= TULIP_CHIP_MX98725)) {
            tlp_2114x_nway_add_auto(sc);
            defmedia = IFM_ETHER | IFM_AUTO;
        } else {
            defmedia = IFM_ETHER | IFM_10_T;
        }
    }
    // A ROM without the medium asked for gets its first one.
    if (ifmedia_match(ifm, defmedia, ifm->ifm_mask) == nullptr) defmedia = ifm->ifm_list.first->ifm_media;
    ifmedia_set(ifm, defmedia);
    if (sc->sc_srom_mediatypes & ~((1u << TULIP_ROM_MB_21140_MII) | (1u << TULIP_ROM_MB_21142_MII)))
        tlp_print_media(sc);
    tlp_pmac_check_sia(sc);
}

void tlp_2114x_nway_add_auto(tlp_softc* sc) {
    tlp_media_entry* tm = tlp_media_entry_alloc();
    tm->tm_name = "auto";
    tm->tm_get = tlp_2114x_nway_get;
    tm->tm_set = tlp_2114x_nway_set;
    ifmedia_add(&sc->sc_mii.mii_media, ifm_make_word(IFM_ETHER, IFM_AUTO, 0, tlp_get_minst(sc)), IFM_NONE,
                tm);
    sc->sc_statchg = tlp_2114x_nway_statchg;
    sc->sc_tick = tlp_2114x_nway_tick;
}

void tlp_2114x_isv_tmsw_get(tlp_softc* sc, ifmediareq* req) {
    const tlp_media_entry* tm = tlp_cur_media(sc);
    if (tm == nullptr || tm->tm_get == nullptr) {
        req->ifm_status = 0;
        req->ifm_active = IFM_ETHER | IFM_NONE;
        return;
    }
    tm->tm_get(sc, req);
}

int tlp_2114x_isv_tmsw_set(tlp_softc* sc) {
    const tlp_media_entry* tm = tlp_cur_media(sc);
    if (tm == nullptr || tm->tm_set == nullptr) return 0;
    // A running chip cannot change ports under it; from tlp_init (not running yet) the
    // entry programs its port itself.
    ifnet* ifp = tlp_ifp(sc);
    if ((sc->sc_opmode & OPMODE_MEDIA_BITS) == (tm->tm_opmode & OPMODE_MEDIA_BITS) ||
        (if_flags_of(ifp) & IFF_RUNNING) == 0)
        return tm->tm_set(sc);
    return tlp_init(ifp);
}

void tlp_pmac_check_sia(tlp_softc* sc) {
    uint32_t c = sc->sc_chip;
    if (c != TULIP_CHIP_82C115 && !(c >= TULIP_CHIP_MX98713A && c <= TULIP_CHIP_MX98725)) return;
    for (ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_list.first; ife != nullptr; ife = ifmedia_list::next(ife)) {
        auto* tm = static_cast<tlp_media_entry*>(ife->ifm_aux);
        if (tm == nullptr) continue;
        tm->tm_siaconn &= PMAC_SIACONN_MASK;
        tm->tm_siatxrx &= PMAC_SIATXRX_MASK;
        tm->tm_siagen &= PMAC_SIAGEN_MASK;
    }
}
