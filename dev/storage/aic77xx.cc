// The aic7770 part of the ahc core (EISA and VL-bus boards): the interrupt line the board
// is set to, read from a bare register window, and the chip-specific steps of the attach.
//
// Rules:
// - ahc_aic77xx_irq pauses the chip and keeps its interrupt type; the softc need not exist.
// - ahc_aic77xx_attach runs during autoconfiguration after ahc_alloc, ahc_reset, the
//   interrupt and the EEPROM read of the front end.
#include "core/kprintf.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

int ahc_aic77xx_irq(bus_space_tag tag, bus_space_handle bsh) {
    uint8_t hcntrl = bus_space_read_1(tag, bsh, AHC_HCNTRL);
    bus_space_write_1(tag, bsh, AHC_HCNTRL, static_cast<uint8_t>((hcntrl & HCNTRL_IRQMS) | HCNTRL_PAUSE));
    uint8_t intdef = bus_space_read_1(tag, bsh, AHC_INTDEF);
    int irq = intdef & 0x0f;
    if (irq < 9 || irq == 13 || irq > 15) {
        printf("ahc_aic77xx_irq: illegal irq setting %d\n", intdef);
        return -1;
    }
    return irq;
}

int ahc_aic77xx_attach(ahc_softc* sc) {
    uint8_t sblkctl = ahc_inb(sc, AHC_SBLKCTL);
    ahc_outb(sc, AHC_SBLKCTL, sblkctl ^ SBLKCTL_7770_PROBE);
    uint8_t now = ahc_inb(sc, AHC_SBLKCTL);
    const char* rev;
    if (now == sblkctl) {
        rev = "aic7770 <= Rev C, ";
    } else {
        ahc_outb(sc, AHC_SBLKCTL, now & ~SBLKCTL_7770_PROBE);
        rev = "aic7770 >= Rev E, ";
    }
    printf("%s: %s", ahc_name(sc), rev);
    uint8_t hostconf = ahc_inb(sc, AHC_HOSTCONF);
    ahc_outb(sc, AHC_BUSSPD, hostconf & 0xc0);
    ahc_outb(sc, AHC_BUSTIME, static_cast<uint8_t>((hostconf << 2) & 0xf0));
    if (ahc_init(sc) != 0) return 6;
    ahc_outb(sc, AHC_BCTL, 0x01);
    (void)ahc_attach(sc);
    return 0;
}
