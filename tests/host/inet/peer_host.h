// The host's side of the peer tests: a network namespace of the test's own, a tap device in
// it, and the host stack's ping and UDP clients. Compiled without kernel headers (the host's
// socket names would clash with the kernel's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {
// Moves this process into a fresh network namespace; false (with the reason) when it cannot.
bool enter_netns(std::string* why);
// A tap device (no packet information) named `name`; -1 on failure.
int tap_open(const char* name);
// Runs a shell command in the namespace; its exit status.
int run(const std::string& cmd);
// One frame from the tap within timeout_ms; its length, 0 on timeout, -1 on error.
int tap_read(int fd, uint8_t* buf, size_t len, int timeout_ms);
bool tap_write(int fd, const uint8_t* buf, size_t len);
void tap_close(int fd);

struct ping_result {
    int sent = 0, received = 0;
    bool record_route = false;             // a reply carried a record-route option
    std::string error;
};
// Echo requests of `size` data bytes from the host stack to dst, one at a time, each
// waiting up to 3 s for its reply (checked: identifier, sequence, data).
ping_result ping(const char* dst, int size, int count, bool record_route);
// A connected UDP socket sends to a closed port twice; the error the second call reports.
int udp_closed_port_error(const char* dst, uint16_t port);
}  // namespace peer
