// Packet capture: the interface side (attaching an interface's capture point and tapping
// packets to the listening capture descriptors) and the capture device (character major 23).
//
// Rules:
// - bpf_mtap and bpf_tap may be called at any level up to IPL_NET; they never keep or free
//   the packet. Drivers test the interface's if_bpf word first: non-null exactly while a
//   descriptor listens.
// - The device entries run in process context and may sleep.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "net/bpf_abi.h"

struct ifnet;
struct mbuf;
struct proc;
struct uio;

// The initial buffer size of a new descriptor.
constexpr uint32_t bpf_bufsize = 8192;

void bpf_pseudo_attach(int count);
// Registers the capture point of an interface with its data-link type and header length.
void bpfattach(ifnet* ifp, int dlt, uint32_t hdrlen);
// Removes the interface's capture point; its listeners see the interface gone.
void bpfdetach(ifnet* ifp);
void bpf_change_type(ifnet* ifp, int dlt, uint32_t hdrlen);
// Hands a copy of the packet to every descriptor listening on the attachment.
void bpf_mtap(void* bpf, mbuf* m);
void bpf_tap(void* bpf, const uint8_t* pkt, uint32_t len);

int bpfopen(dev_t dev, int flags, int mode, proc* p);
int bpfclose(dev_t dev, int flags, int mode, proc* p);
int bpfread(dev_t dev, uio* uio, int flags);
int bpfwrite(dev_t dev, uio* uio, int flags);
int bpfioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
int bpfpoll(dev_t dev, int events, proc* p);
