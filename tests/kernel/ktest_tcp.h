// Two sockets of the kernel connected over the loopback interface (127.0.0.1 on lo0), for
// the TCP self-test and the TCP benchmark of the test kernel.
#pragma once

#include <cstdint>

struct socket;

struct ktest_tcp_pair {
    socket* listener;
    socket* client;
    socket* server;                        // the accepted end
};

// Gives lo0 its address and connects a pair on `port`; false (with the failure recorded)
// when that does not work out. The pair is closed with ktest_tcp_close in every case.
bool ktest_tcp_open(ktest_tcp_pair* p, uint16_t port);
// Moves `total` bytes from the client to the server, reading as they arrive; the bytes
// received. With `digests` (16 bytes sent, then 16 received) the MD5 of both streams.
uint32_t ktest_tcp_move(ktest_tcp_pair* p, uint32_t total, uint8_t* digests);
// Resets the connection (nothing lingers in TIME_WAIT), closes all three sockets and takes
// lo0's address away again.
void ktest_tcp_close(ktest_tcp_pair* p);
