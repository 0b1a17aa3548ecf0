// Configuration-space access from user programs: the commands of the PCI bus device and of
// drivers that pass a function's registers through their own device node. Shared by the
// kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/ioctl.h"

// The bus's number and how many devices it can hold.
struct pciio_businfo {                     // 8 bytes
    int32_t busno;
    int32_t maxdevs;
};
static_assert(sizeof(pciio_businfo) == 8);

// One register of a function named by bus, device and function.
struct pciio_bdf_cfgreg {                  // 20 bytes
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t reg;                          // offset: a multiple of 4 below 256
    uint32_t value;
};
static_assert(sizeof(pciio_bdf_cfgreg) == 20 && offsetof(pciio_bdf_cfgreg, value) == 16);

// One register of the function a driver's node stands for.
struct pciio_cfgreg {                      // 8 bytes
    uint32_t reg;
    uint32_t value;
};
static_assert(sizeof(pciio_cfgreg) == 8);

constexpr uint32_t PCI_IOC_BDF_CFGREAD = ioc_make(IOC_INOUT, 'P', 2, sizeof(pciio_bdf_cfgreg));
constexpr uint32_t PCI_IOC_BDF_CFGWRITE = ioc_make(IOC_IN, 'P', 3, sizeof(pciio_bdf_cfgreg));
constexpr uint32_t PCI_IOC_BUSINFO = ioc_make(IOC_OUT, 'P', 4, sizeof(pciio_businfo));
constexpr uint32_t PCI_IOC_CFGREAD = ioc_make(IOC_INOUT, 'P', 0, sizeof(pciio_cfgreg));
constexpr uint32_t PCI_IOC_CFGWRITE = ioc_make(IOC_IN, 'P', 1, sizeof(pciio_cfgreg));
static_assert(PCI_IOC_BDF_CFGREAD == 0xc0145002 && PCI_IOC_BDF_CFGWRITE == 0x80145003 &&
              PCI_IOC_BUSINFO == 0x40085004 && PCI_IOC_CFGREAD == 0xc0085000 &&
              PCI_IOC_CFGWRITE == 0x80085001);
