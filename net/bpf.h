// The interface side of packet capture: attaching an interface's capture point and tapping
// packets to the listening capture descriptors.
//
// Rules:
// - bpf_mtap may be called at any level up to IPL_NET; it never keeps or frees the packet.
#pragma once

#include <cstdint>

struct ifnet;
struct mbuf;

// Registers the capture point of an interface with its data-link type and header length.
void bpfattach(ifnet* ifp, int dlt, uint32_t hdrlen);
// Removes the interface's capture point; its listeners see the interface gone.
void bpfdetach(ifnet* ifp);
// Hands a copy of the chain to every descriptor listening on the attachment.
void bpf_mtap(void* bpf, mbuf* m);
