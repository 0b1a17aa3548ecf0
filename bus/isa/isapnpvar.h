// ISA Plug-and-Play: the "isapnp" bus under the ISA bus that isolates the Plug-and-Play
// cards, reads their resource data, chooses and programs a configuration for each logical
// device and offers it to the drivers; the records the drivers receive.
//
// Rules:
// - Runs once, from the ISA bus's deferred configuration during start-up; its waits are busy
//   waits.
// - Resource data comes from the hardware: every description is checked against the
//   record's fixed arrays before it is stored.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"

struct bus_dma_tag;
struct isa_chipset;
struct isa_softc;

// Ports and card registers.
constexpr uint16_t ISAPNP_ADDR = 0x279, ISAPNP_WRDATA = 0xa79;
constexpr uint16_t ISAPNP_RDDATA_MIN = 0x203, ISAPNP_RDDATA_MAX = 0x3ff;
enum : uint8_t {
    ISAPNP_SET_RD_DATA = 0x00, ISAPNP_SERIAL_ISOLATION = 0x01, ISAPNP_CONFIG_CONTROL = 0x02,
    ISAPNP_WAKE = 0x03, ISAPNP_RESOURCE_DATA = 0x04, ISAPNP_STATUS = 0x05,
    ISAPNP_CARD_SELECT_NUM = 0x06, ISAPNP_LOGICAL_DEV_NUM = 0x07, ISAPNP_ACTIVATE = 0x30,
};
constexpr uint8_t ISAPNP_CC_RESET = 0x1, ISAPNP_CC_WAIT_FOR_KEY = 0x2, ISAPNP_CC_RESET_CSN = 0x4;
constexpr uint8_t ISAPNP_CC_RESET_ALL = 0x7;
constexpr uint8_t ISAPNP_MEM_DESC[4] = {0x40, 0x48, 0x50, 0x58};
constexpr uint8_t ISAPNP_IO_DESC[8] = {0x60, 0x62, 0x64, 0x66, 0x68, 0x6a, 0x6c, 0x6e};
constexpr uint8_t ISAPNP_IRQ_DESC[2] = {0x70, 0x72};
constexpr uint8_t ISAPNP_DMA_DESC[2] = {0x74, 0x75};
constexpr uint8_t ISAPNP_MEM32_DESC[4] = {0x76, 0x80, 0x90, 0xa0};
constexpr uint8_t ISAPNP_DMA_NONE = 4;
constexpr int ISAPNP_MAX_CARDS = 8;
constexpr int ISAPNP_SERIAL_SIZE = 9;
constexpr uint8_t ISAPNP_LFSR_INIT = 0x6a;

// Array sizes of the attach record.
constexpr int ISAPNP_NUM_IO = 8, ISAPNP_NUM_MEM = 4, ISAPNP_NUM_MEM32 = 4, ISAPNP_NUM_IRQ = 16,
              ISAPNP_NUM_DRQ = 8;
constexpr uint8_t ISAPNP_DEP_CONFLICTING = 0x81;

struct isapnp_region {                     // 28 bytes
    bus_space_handle h;                    // valid once mapped
    uint32_t base;                         // chosen
    uint32_t minbase, maxbase;
    uint32_t length;
    uint32_t align;                        // step between candidate bases; 0 a single try
    uint8_t flags;
};
static_assert(sizeof(isapnp_region) == 28);

struct isapnp_pin {
    uint8_t num;
    uint8_t flags;                         // bits 0-3 the description's, 4-7 the type chosen
    uint16_t bits;                         // allowed values
};

struct isapnp_attach_args {                // 656 bytes
    bus_space_tag ipa_iot;
    bus_space_tag ipa_memt;
    bus_dma_tag* ipa_dmat;
    isa_chipset* ipa_ic;
    isapnp_attach_args* ipa_sibling;
    isapnp_attach_args* ipa_child;
    char ipa_devident[32];                 // the card's ANSI name
    char ipa_devlogic[16];                 // logical device ID
    char ipa_devcompat[16];                // compatible device ID
    char ipa_devclass[16];                 // the logical device's ANSI name
    uint8_t ipa_pref;                      // the dependent function's; 0x81 conflicting
    uint8_t ipa_nio, ipa_nirq, ipa_ndrq, ipa_nmem, ipa_nmem32;
    isapnp_region ipa_io[ISAPNP_NUM_IO];
    isapnp_region ipa_mem[ISAPNP_NUM_MEM];
    isapnp_region ipa_mem32[ISAPNP_NUM_MEM32];
    isapnp_pin ipa_irq[ISAPNP_NUM_IRQ];
    isapnp_pin ipa_drq[ISAPNP_NUM_DRQ];
};
static_assert(sizeof(isapnp_attach_args) == 656);

struct isapnp_softc {
    device sc_dev;
    uint32_t sc_read_port;
    bus_space_tag sc_iot, sc_memt;
    isa_chipset* sc_ic;
    bus_dma_tag* sc_dmat;
    bus_space_handle sc_addr_ioh, sc_wrdata_ioh, sc_read_ioh;
    uint8_t sc_ncards;
    uint8_t sc_id[ISAPNP_MAX_CARDS][ISAPNP_SERIAL_SIZE];
};

// A driver's match table: logical IDs, then compatible IDs, each with a variant number.
struct isapnp_matchinfo {
    const char* name;
    int variant;
};
struct isapnp_devinfo {
    const isapnp_matchinfo* devlogic;
    int nlogic;
    const isapnp_matchinfo* devcompat;
    int ncompat;
};

extern cfdriver isapnp_cd;
extern const cfattach isapnp_ca;

// Register access of the selected card.
inline void isapnp_write_reg(isapnp_softc* sc, uint8_t r, uint8_t v) {
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, r);
    bus_space_write_1(sc->sc_iot, sc->sc_wrdata_ioh, 0, v);
}
inline uint8_t isapnp_read_reg(isapnp_softc* sc, uint8_t r) {
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, r);
    return bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
}

// Machine glue.
[[nodiscard]] int isapnp_map(isapnp_softc* sc);
void isapnp_unmap(isapnp_softc* sc);
[[nodiscard]] int isapnp_map_readport(isapnp_softc* sc);
void isapnp_unmap_readport(isapnp_softc* sc);

// The protocol. The key and the isolation checksum step the same shift register: the byte
// shifted right by one, with bit 7 the XOR of the old bits 0 and 1.
constexpr uint8_t isapnp_lfsr_next(uint8_t v) {
    return static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
}
void isapnp_init(isapnp_softc* sc);
int isapnp_findcard(isapnp_softc* sc);
int isapnp_find(isapnp_softc* sc, int all);
// Puts every Plug-and-Play card into the wait-for-key state with its card select number
// cleared, so that no card answers at the addresses legacy drivers probe.
void isapnp_isa_attach_hook(isa_softc* sc);

// Configuration: 0 or 22.
[[nodiscard]] int isapnp_alloc_region(bus_space_tag t, isapnp_region* r);
void isapnp_free_region(bus_space_tag t, isapnp_region* r);
[[nodiscard]] int isapnp_alloc_irq(isa_chipset* ic, isapnp_pin* pin);
[[nodiscard]] int isapnp_alloc_drq(isa_chipset* ic, isapnp_pin* pin);
[[nodiscard]] int isapnp_testconfig(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa,
                                    int alloc);
// Claims the record's resources for the driver (they stay mapped).
[[nodiscard]] int isapnp_config(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa);
void isapnp_unconfig(bus_space_tag iot, bus_space_tag memt, isapnp_attach_args* ipa);
isapnp_attach_args* isapnp_bestconfig(isapnp_softc* sc, isapnp_attach_args** ipa);
void isapnp_configure(isapnp_softc* sc, const isapnp_attach_args* ipa);

// Autoconfiguration.
int isapnp_match(device* parent, cfdata* cf, void* aux);
void isapnp_attach(device* parent, device* self, void* aux);
void isapnp_callback(device* self);
int isapnp_print(void* aux, const char* pnp);
int isapnp_submatch(device* parent, cfdata* cf, void* aux);
// 1 (and the variant) when the record's logical ID, or else its compatible ID, is listed.
int isapnp_devmatch(const isapnp_attach_args* ipa, const isapnp_devinfo* dinfo, int* variant);

// Resource data.
isapnp_attach_args* isapnp_get_resource(isapnp_softc* sc, int c);
int isapnp_wait_status(isapnp_softc* sc);
int isapnp_process_tag(uint8_t tag, uint8_t len, uint8_t* buf, isapnp_attach_args** card,
                       isapnp_attach_args** dev, isapnp_attach_args** conf);
isapnp_attach_args* isapnp_newdev(isapnp_attach_args* card);
isapnp_attach_args* isapnp_newconf(isapnp_attach_args* dev);
void isapnp_merge(isapnp_attach_args* c, const isapnp_attach_args* d);
isapnp_attach_args* isapnp_flatten(isapnp_attach_args* card);
void isapnp_id_to_vendor(char* v, const uint8_t* id);
