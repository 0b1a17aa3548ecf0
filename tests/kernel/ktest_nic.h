// What the in-kernel tests and benchmarks of the Ethernet drivers share: bringing an
// interface up with its received frames handed to the test, and down again.
#pragma once

#include <cstdint>

struct ifnet;
struct mbuf;

// The emulator's user-mode network: this machine's address and its gateway's.
constexpr uint8_t nic_our_ip[4] = {10, 0, 2, 15}, nic_gateway_ip[4] = {10, 0, 2, 2};

// The interface by name, up and running, every received frame going to `input` (which owns
// it); null when there is no such interface or it would not start. Its link-level address
// is made when nothing gave it one (no Ethernet layer), outside the leak counts.
ifnet* nic_up(const char* name, void (*input)(ifnet*, mbuf*));
// Stops the interface with its buffers freed, and gives it back its input hook.
void nic_down(ifnet* ifp);
// The interface's own address.
const uint8_t* nic_address(ifnet* ifp);
// A 60-byte ARP request for the gateway from this machine; the gateway learns our address
// from it.
void nic_arp_request(const uint8_t* ours, uint8_t* frame);
// Queues a frame of `len` bytes at `frame` and starts the driver, at IPL_NET.
void nic_send(ifnet* ifp, const uint8_t* frame, int len);
