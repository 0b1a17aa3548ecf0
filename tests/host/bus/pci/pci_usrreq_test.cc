/*
 * Exercises the two user-facing ways to configuration registers: pciioctl on a bus node, where the
 * request names bus, device and function, and pci_device_ioctl, where a tag has already fixed the
 * function. The fixture installs one bus as unit 0 of pci_cd and makes a superuser and an ordinary
 * process for the privilege checks. Requests go through the ioctl into the fake functions'
 * registers, which the tests read back directly to see whether a write arrived.
 */
#include "tests/host/support/hosted.h"

#include "bus/pci/pci_usrreq.h"
#include "bus/pci/pcivar.h"
#include "conf/conf.h"
#include "core/file.h"
#include "core/param.h"
#include "dev/pci/pciio.h"
#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/support/sched.h"

namespace {

// Owns the array that the global pci_cd points to, so the destructor must detach it before the
// array goes away. The scheduler is reset before the processes are made and again at the end, so
// that no test inherits another's processes.
struct usrreq_fixture : pci_fixture {
    pci_softc sc = {};
    device* units[1] = {&sc.sc_dev};
    proc* root = nullptr;
    proc* user = nullptr;
    explicit usrreq_fixture(int mech) : pci_fixture(mech) {
        hosted::sched_reset();
        root = hosted::proc_make(20, 0);
        user = hosted::proc_make(21, 1000);
        EXPECT_EQ(pci_mode_detect(), mech);
        sc.sc_maxndevs = pci_bus_maxdevs(nullptr, 0);
        sc.sc_bus = 0;
        pci_cd.cd_devs = units;
        pci_cd.cd_ndevs = 1;
    }
    ~usrreq_fixture() {
        pci_cd.cd_devs = nullptr;
        pci_cd.cd_ndevs = 0;
        hosted::sched_reset();
    }
};

TEST(pciioctl, reads_and_writes_registers_of_any_function_on_the_bus) {
    usrreq_fixture f(1);
    EXPECT_EQ(pciopen(dev_make(83, 0), FREAD, 0, nullptr), 0);
    // Only unit 0 exists, so minor 1 has no bus behind it.
    EXPECT_EQ(pciopen(dev_make(83, 1), FREAD, 0, nullptr), ENXIO);
    pciio_businfo bi = {};
    EXPECT_EQ(pciioctl(dev_make(83, 0), PCI_IOC_BUSINFO, &bi, FREAD, nullptr), 0);
    EXPECT_EQ(bi.busno, 0);
    EXPECT_EQ(bi.maxdevs, 32);

    f.add(7, 3, 1, 0xabcd1234).regs[0x40 / 4] = 0x55;
    // The bus in the request is used as given: only the device limit is the opened bus's.
    pciio_bdf_cfgreg r = {7, 3, 1, 0x00, 0};
    EXPECT_EQ(pciioctl(dev_make(83, 0), PCI_IOC_BDF_CFGREAD, &r, FREAD, nullptr), 0);
    EXPECT_EQ(r.value, 0xabcd1234u);
    r = {7, 3, 1, 0x40, 0x66};
    // The caller is the superuser, so the missing FWRITE is the only possible cause of the error.
    EXPECT_EQ(pciioctl(dev_make(83, 0), PCI_IOC_BDF_CFGWRITE, &r, FREAD, f.root), EBADF);
    EXPECT_EQ(f.at(7, 3, 1).regs[0x40 / 4], 0x55u) << "nothing written read-only";
    EXPECT_EQ(pciioctl(dev_make(83, 0), PCI_IOC_BDF_CFGWRITE, &r, FREAD | FWRITE, f.root), 0);
    EXPECT_EQ(f.at(7, 3, 1).regs[0x40 / 4], 0x66u);
    // A command that the node does not know gives ENOTTY and not EINVAL, which is kept for bad
    // addresses.
    EXPECT_EQ(pciioctl(dev_make(83, 0), 0x40045099, &r, FREAD, nullptr), ENOTTY);
}

TEST(pciioctl, refuses_addresses_outside_the_bus_and_the_register_space) {
    // The mechanism is part of the case because the device limit follows it: device 16 is refused
    // under mechanism 2, while under mechanism 1 the first refused number is 32.
    struct bad_case { const char* name; int mech; pciio_bdf_cfgreg r; };
    const bad_case cases[] = {
        {"device 16 under mechanism 2", 2, {0, 16, 0, 0, 0}},
        {"device 32", 1, {0, 32, 0, 0, 0}},
        {"function 8", 1, {0, 0, 8, 0, 0}},
        {"bus 256", 1, {256, 0, 0, 0, 0}},
        {"offset not a multiple of 4", 1, {0, 3, 1, 0x41, 0}},
        // High offset bits would reach another function's registers, or under mechanism 2
        // any port.
        {"offset 256", 1, {0, 3, 1, 0x100, 0}},
        {"offset with bit 11 set", 2, {0, 3, 1, 0x800, 0}},
    };
    for (const auto& c : cases) {
        usrreq_fixture f(c.mech);
        // A real function at 3/1 gives the bad offsets something to hit if they were let through.
        f.add(0, 3, 1, 0x11112222);
        for (uint32_t cmd : {PCI_IOC_BDF_CFGREAD, PCI_IOC_BDF_CFGWRITE}) {
            pciio_bdf_cfgreg r = c.r;
            // Even a configuration read has to write a port first to select its target, so an
            // unchanged count shows that a refused read touched nothing either.
            size_t writes = hosted::port_writes().size();
            // The helper returns "<no panic>" if the call comes back normally, so a bad address
            // must be turned away with an error before any lower layer panics over it.
            EXPECT_EQ(hosted::expect_panic([&] {
                          EXPECT_EQ(pciioctl(dev_make(83, 0), cmd, &r, FREAD | FWRITE, f.root), EINVAL) << c.name;
                      }), "<no panic>") << c.name;
            EXPECT_EQ(hosted::port_writes().size(), writes) << c.name << ": no configuration access";
        }
    }
}

TEST(pci_device_ioctl, passes_its_functions_registers_and_other_commands_through) {
    usrreq_fixture f(1);
    f.add(0, 2, 0, 0x12345678);
    pci_tag tag = pci_make_tag(nullptr, 0, 2, 0);
    pciio_cfgreg r = {0, 0};
    EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGREAD, &r, FREAD, f.user), 0);
    EXPECT_EQ(r.value, 0x12345678u);
    r = {0x44, 9};
    EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGWRITE, &r, FREAD, f.root), EBADF);
    // FWRITE alone is enough for a write; FREAD is not needed with it.
    EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGWRITE, &r, FWRITE, f.root), 0);
    EXPECT_EQ(f.at(0, 2, 0).regs[0x44 / 4], 9u);
    // 0x1000 is a multiple of 4, so it is refused for lying beyond the 256 bytes of register
    // space.
    r = {0x1000, 0};
    EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGREAD, &r, FREAD, f.user), EINVAL);
    // EPASSTHROUGH tells the calling driver that the command was not handled here, as opposed to
    // being handled and failing.
    EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_BUSINFO, &r, FREAD, f.user), EPASSTHROUGH);
    EXPECT_EQ(pcimmap(dev_make(83, 0), 0, 0), MMAP_NONE);
}

// A register write moves a device's decoders: only the superuser's goes through, on either
// node; another user's (or one made without a process) gets 1 and reaches no register.
TEST(pci_config_writes, are_the_superusers_alone) {
    usrreq_fixture f(1);
    f.add(0, 2, 0, 0x12345678).regs[0x40 / 4] = 0xe0000000;
    pci_tag tag = pci_make_tag(nullptr, 0, 2, 0);
    struct who { const char* name; proc* p; int error; };
    // All callers open the node for writing, so only the process decides the result. A null
    // process counts as unprivileged.
    const who callers[] = {{"uid 1000", f.user, EPERM}, {"no process", nullptr, EPERM},
                           {"the superuser", f.root, 0}};
    for (const who& c : callers) {
        // The superuser's write leaves 0 behind, so the register is loaded anew before each of the
        // two write paths is tried.
        f.at(0, 2, 0).regs[0x40 / 4] = 0xe0000000;
        pciio_cfgreg r = {0x40, 0};
        EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGWRITE, &r, FREAD | FWRITE, c.p), c.error) << c.name;
        // A refused write must leave 0xe0000000 in place, and the permitted one must store the 0
        // from the request.
        EXPECT_EQ(f.at(0, 2, 0).regs[0x40 / 4], c.error ? 0xe0000000u : 0u) << c.name;
        f.at(0, 2, 0).regs[0x40 / 4] = 0xe0000000;
        pciio_bdf_cfgreg b = {0, 2, 0, 0x40, 0};
        EXPECT_EQ(pciioctl(dev_make(83, 0), PCI_IOC_BDF_CFGWRITE, &b, FREAD | FWRITE, c.p), c.error) << c.name;
        EXPECT_EQ(f.at(0, 2, 0).regs[0x40 / 4], c.error ? 0xe0000000u : 0u) << c.name;
        r = {0x40, 0};
        EXPECT_EQ(pci_device_ioctl(nullptr, tag, PCI_IOC_CFGREAD, &r, FREAD, c.p), 0) << c.name << ": reads stay open";
    }
}

}  // namespace
