// Attach steps the PCI Ethernet drivers take alike: waking the function from a low power
// state, and mapping and establishing its interrupt with the usual messages.
//
// Rules:
// - Autoconfiguration context; each prints its failure as "<device>: ...".
#pragma once

#include "bus/pci/pcivar.h"

struct intr_handler;

// A function with the power-management capability found in D1 or D2 is brought to D0
// ("waking up from power state D%d"); false for D3, which cannot be left from here
// ("unable to wake up from power state D3").
[[nodiscard]] bool nic_pci_wake(pci_attach_args* pa, const char* name);

// The function's interrupt, established at IPL_NET for fn(arg) and announced
// ("interrupting at %s"); null with "unable to map interrupt" or "unable to establish
// interrupt[ at %s]" printed, their first words `failed`, which some drivers word
// differently ("couldn't").
intr_handler* nic_pci_intr_establish(pci_attach_args* pa, const char* name, int (*fn)(void*), void* arg,
                                     const char* failed = "unable to");
