// Machine autoconfiguration, console start and the boot device; see autoconf.h.
//
// Rules:
// - Start-up only, in process 0's context; configure opens the interrupt level at its end.
#include "arch/i386/autoconf.h"

#include "arch/i386/bios32.h"
#include "arch/i386/bootinfo.h"
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/setroot.h"
#include "core/subr_autoconf.h"
#include "dev/console/bringup_cons.h"
#include "dev/console/pcdisplay.h"
#include "dev/console/vgavar.h"
#include "dev/pckbc/pckbcvar.h"

device* booted_device;
int booted_partition;

// Once; a second call returns at once. The record must name "pc"; the check follows the
// console's start so that its panic can be read.
void console_init() {
    static bool done;
    if (done) return;
    done = true;
    static const btinfo_console builtin{{0, 0}, "pc", 0, 0};
    auto* rec = static_cast<const btinfo_console*>(bootinfo_lookup(BTINFO_CONSOLE));
    if (rec == nullptr) rec = &builtin;
    // The text display of the workstation console (VGA, else MDA/CGA; the bring-up screen
    // when neither answers), then the keyboard behind the keyboard controller.
    if (vga_cnattach(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, -1, 1) != 0 &&
        pcdisplay_cnattach(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM) != 0)
        bringup_cons_attach();
    (void)pckbc_cnattach(I386_BUS_SPACE_IO, 0x60, 4, 0);
    if (strncmp(rec->devname, "pc", sizeof rec->devname) != 0)
        panic("invalid console device %s", rec->devname);
}

// From configure_devices: the clock chip, the BIOS32 directory, the device tree from the
// root bus; then every level opens and process 0 gets its task state.
void configure() {
    startrtclock();
    bios32_init();
    if (config_root_found("mainbus", nullptr) == nullptr) panic("configure: mainbus not configured");
    printf("biomask %x netmask %x ttymask %x\n", level_masks[IPL_BIO] & 0xffff,
           level_masks[IPL_NET] & 0xffff, level_masks[IPL_TTY] & 0xffff);
    spl0();
    proc0_tss_ldt_init();
    cpu_alloc_buffer_pages();
}

// Only network interfaces are matched against a boot interface record; no bus that could
// carry one hands out attach records yet.
void cpu_device_register(device*, void*) {}

void findroot() {
    if (booted_device != nullptr) return;
    if (bootinfo_lookup(BTINFO_NETIF) != nullptr) {
        printf("findroot: netboot interface not found\n");
        return;
    }
    auto* bd = static_cast<const btinfo_bootdisk*>(bootinfo_lookup(BTINFO_BOOTDISK));
    if (bd == nullptr) return;
    for (device* dv = device_list.first; dv != nullptr; dv = device_list_head::next(dv)) {
        if (dv->dev_class != DV_DISK || dv->dev_cfdata == nullptr) continue;
        // Floppies are matched by BIOS number; hard disks need their labels read, which
        // waits for the block-device layer.
        if (strcmp(dv->dev_cfdata->cf_driver->cd_name, "fd") != 0) continue;
        if ((bd->biosdev & 0x80) != 0 || bd->biosdev != dv->dev_unit) continue;
        if (booted_device != nullptr) {
            printf("warning: double match for boot device (%s, %s)\n", booted_device->dev_name,
                   dv->dev_name);
            continue;
        }
        booted_device = dv;
        booted_partition = bd->partition;
    }
}

void cpu_rootconf() {
    findroot();
    printf("boot device: %s\n", booted_device != nullptr ? booted_device->dev_name : "<unknown>");
    setroot(booted_device, booted_partition);
}
