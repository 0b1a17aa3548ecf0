// The autoconfiguration table and the NIC of mii_fixture.h.
#include "tests/host/dev/mii/mii_fixture.h"

#include "core/autoconf.h"
#include "core/malloc.h"

namespace {

int nic_match(device*, cfdata*, void*) { return 1; }
void nic_attach(device*, device*, void*) {}
// The attachment allocates a bare device, so the NIC keeps no state of its own; the interface, the
// MII record and the bus model belong to the fixture.
constexpr cfattach nic_ca = {sizeof(device), nic_match, nic_attach, nullptr, nullptr};
cfdriver nic_cd = {nullptr, "nic", DV_IFNET, 0};
cfdriver ex_cd = {nullptr, "ex", DV_IFNET, 0};
cfdriver url_cd = {nullptr, "url", DV_IFNET, 0};
cfdriver tl_cd = {nullptr, "tl", DV_IFNET, 0};

// Rows of config_table that may be the parent of a PHY: the four NIC rows. -1 ends the list.
constexpr int16_t at_nics[] = {0, 1, 2, 3, -1};
constexpr int16_t none[] = {-1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const phy_locnames[] = {"phy", nullptr};
constexpr const char* const no_names[] = {nullptr};

struct phy_driver {
    const cfattach* ca;
    cfdriver* cd;
};
const phy_driver phy_drivers[] = {
    {&acphy_ca, &acphy_cd},       {&amhphy_ca, &amhphy_cd},   {&bmtphy_ca, &bmtphy_cd},
    {&brgphy_ca, &brgphy_cd},     {&nsphy_ca, &nsphy_cd},     {&nsphyter_ca, &nsphyter_cd},
    {&glxtphy_ca, &glxtphy_cd},   {&gphyter_ca, &gphyter_cd}, {&qsphy_ca, &qsphy_cd},
    {&inphy_ca, &inphy_cd},       {&iophy_ca, &iophy_cd},     {&lxtphy_ca, &lxtphy_cd},
    {&icsphy_ca, &icsphy_cd},     {&sqphy_ca, &sqphy_cd},     {&tqphy_ca, &tqphy_cd},
    {&dmphy_ca, &dmphy_cd},       {&pnaphy_ca, &pnaphy_cd},   {&tlphy_ca, &tlphy_cd},
    {&exphy_ca, &exphy_cd},       {&urlphy_ca, &urlphy_cd},   {&ukphy_ca, &ukphy_cd},
};
constexpr int n_phy_drivers = sizeof phy_drivers / sizeof phy_drivers[0];
// 4 NIC rows and 21 PHY rows make 25; config_table has one row more, filled with null pointers, to
// end it.
constexpr int n_rows = 4 + n_phy_drivers;

}  // namespace

cfdata config_table[n_rows + 1];
const int16_t config_root_table[] = {0, 1, 2, 3, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace miitest {

// Tests also call this by hand to start over in the middle of a test, so the tables and counters
// are rebuilt here and not once per process. Those tests empty bus.phys themselves.
void mii_fixture::SetUp() {
    // The kernel memory map is global and outlives a test, so only the first call builds it.
    if (kmem_map == nullptr) kmem_map_init();
    cfdriver* nics[] = {&nic_cd, &ex_cd, &url_cd, &tl_cd};
    // Rewriting the driver record drops the units of the previous run, so that numbering starts
    // again at nic0.
    for (int i = 0; i < 4; ++i) {
        *nics[i] = {nullptr, nics[i]->cd_name, DV_IFNET, 0};
        config_table[i] = {&nic_ca, nics[i], 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names};
    }
    // FSTATE_STAR lets one row attach many units, as a bus with 16 generic PHYs needs; a NIC row
    // serves a single unit.
    for (int i = 0; i < n_phy_drivers; ++i) {
        cfdriver* cd = phy_drivers[i].cd;
        *cd = {nullptr, cd->cd_name, DV_DULL, 0};
        config_table[4 + i] = {phy_drivers[i].ca, cd, 0, FSTATE_STAR, any_loc, 0, at_nics, phy_locnames};
    }
    config_table[n_rows] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
    device_list.init();
    cold = 1;
    hosted::clock_start();
    delay_reset();
    ifmsgs_reset();
    hosted::console_clear();
    mii = mii_data{};
    ifp = ifnet{};
    // The media list lives inside mii, so it can be set up only after mii has been replaced.
    ifmedia_init(&mii.mii_media, 0, nullptr, nullptr);
    mii.mii_ifp = &ifp;
    if_flags_set(&ifp, IFF_UP);
    bus.connect(&mii);
}

void mii_fixture::TearDown() {
    if (mii.mii_flags & MIIF_INITDONE) ifmedia_delete_instance(&mii.mii_media, IFM_INST_ANY);
    cold = 0;
}

void mii_fixture::make_nic(const char* driver) {
    nic = config_root_found(driver, nullptr);
    ASSERT_NE(nic, nullptr);
}

std::vector<mii_softc*> mii_fixture::phys() const {
    std::vector<mii_softc*> v;
    for (mii_softc* sc = mii.mii_phys.first; sc != nullptr; sc = mii_phys_head::next(sc)) v.push_back(sc);
    return v;
}

void mii_fixture::select(uint32_t media) {
    // The mask of 0 demands an exact match, options and instance bits included. This only records
    // the choice; the PHY is programmed when the test calls mii_media_change or mii_phy_setmedia.
    ifmedia_entry* e = ifmedia_match(&mii.mii_media, media, 0);
    ASSERT_NE(e, nullptr) << std::hex << media;
    mii.mii_media.ifm_cur = e;
    mii.mii_media.ifm_media = media;
}

std::vector<uint32_t> mii_fixture::media_words() const {
    std::vector<uint32_t> v;
    for (ifmedia_entry* e = mii.mii_media.ifm_list.first; e != nullptr; e = e->ifm_link.next) v.push_back(e->ifm_media);
    return v;
}

}  // namespace miitest
