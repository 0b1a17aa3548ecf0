// The RealTek 8019/8029 media hooks; see rtl80x9var.h.
//
// The chip takes its port from CONFIG2 and its duplex from CONFIG3, both writable only while
// the EEPROM command register says so. Automatic selection and 10BASE-T leave the port bits
// at automatic (the chip finds the twisted pair itself); only 10BASE2 forces the port.
#include "dev/nic/rtl80x9var.h"

#include "core/kprintf.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/rtl80x9reg.h"
#include "net/if_var.h"

namespace {

// The command register's base: the prototype, started while the interface runs.
uint8_t base_command(dp8390_softc* sc) {
    return static_cast<uint8_t>(sc->cr_proto |
                                ((if_flags_of(dp8390_ifp(sc)) & IFF_RUNNING) ? ED_CR_STA : ED_CR_STP));
}

}  // namespace

int rtl80x9_mediachange(dp8390_softc* sc) {
    // The re-initialisation programs the new selection through rtl80x9_init_card.
    dp8390_reset(sc);
    return 0;
}

void rtl80x9_mediastatus(dp8390_softc* sc, ifmediareq* req) {
    const uint8_t cr = base_command(sc);
    NIC_PUT(sc, ED_P0_CR, cr | ED_CR_PAGE_3);
    uint32_t active = IFM_ETHER | ((NIC_GET(sc, RTL3_CONFIG0) & RTL3_CONFIG0_BNC) ? IFM_10_2 : IFM_10_T);
    if (NIC_GET(sc, RTL3_CONFIG3) & RTL3_CONFIG3_FUDUP) active |= IFM_FDX;
    NIC_PUT(sc, ED_P0_CR, cr | ED_CR_PAGE_0);
    req->ifm_active = static_cast<int32_t>(active);
}

void rtl80x9_init_card(dp8390_softc* sc) {
    const uint32_t media = sc->sc_media.ifm_cur->ifm_media;
    const uint8_t cr = base_command(sc);
    NIC_PUT(sc, ED_P0_CR, cr | ED_CR_PAGE_3);
    NIC_PUT(sc, RTL3_9346CR, RTL3_9346CR_EEM_CONFIG);
    uint8_t config2 = NIC_GET(sc, RTL3_CONFIG2) & static_cast<uint8_t>(~RTL3_CONFIG2_PL_MASK);
    if (ifm_subtype(media) == IFM_10_2) config2 |= RTL3_CONFIG2_PL_10_2 | RTL3_CONFIG2_PL_10_T;
    NIC_PUT(sc, RTL3_CONFIG2, config2);
    uint8_t config3 = NIC_GET(sc, RTL3_CONFIG3);
    if (media & IFM_FDX) config3 |= RTL3_CONFIG3_FUDUP;
    else config3 &= static_cast<uint8_t>(~RTL3_CONFIG3_FUDUP);
    NIC_PUT(sc, RTL3_CONFIG3, config3);
    NIC_PUT(sc, RTL3_9346CR, 0);
    NIC_PUT(sc, ED_P0_CR, cr | ED_CR_PAGE_0);
}

// Autoconfiguration: the four media, the default as the chip's configuration has it.
void rtl80x9_media_init(dp8390_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    printf("%s: 10base2, 10baseT, 10baseT-FDX, auto, default ", name);
    NIC_PUT(sc, ED_P0_CR, ED_CR_PAGE_3);
    const uint8_t config2 = NIC_GET(sc, RTL3_CONFIG2);
    const uint8_t config3 = NIC_GET(sc, RTL3_CONFIG3);
    printf("[0x%02x 0x%02x] ", config2, config3);

    uint32_t defmedia;
    switch (config2 & RTL3_CONFIG2_PL_MASK) {
    case RTL3_CONFIG2_PL_AUTO:
        defmedia = IFM_ETHER | IFM_AUTO;
        printf("auto\n");
        break;
    case RTL3_CONFIG2_PL_10_T:
        if (config3 & RTL3_CONFIG3_FUDUP) {
            defmedia = IFM_ETHER | IFM_10_T | IFM_FDX;
            printf("10baseT-FDX\n");
        } else {
            defmedia = IFM_ETHER | IFM_10_T;
            printf("10baseT\n");
        }
        break;
    default:
        defmedia = IFM_ETHER | IFM_10_2;
        printf("10base2\n");
        break;
    }
    NIC_PUT(sc, ED_P0_CR, ED_CR_PAGE_0);

    ifmedia_init(&sc->sc_media, 0, dp8390_mediachange, dp8390_mediastatus);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_AUTO, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_T, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_T | IFM_FDX, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_10_2, 0, nullptr);
    ifmedia_set(&sc->sc_media, defmedia);
}
