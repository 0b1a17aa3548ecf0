#!/usr/bin/python3
"""The host's side of the TCP peer tests, run inside the test's network namespace.

  tcp_peer_host.py exchange PORT NBYTES OUT   accept one connection on 192.0.2.1:PORT, read
      NBYTES, send NBYTES back, then wait for the peer to close; OUT gets the sha256 of what
      came in, the sha256 of the pattern, and `ss -tin` of the connection.
  tcp_peer_host.py stall PORT NBYTES OUT      accept one connection, read nothing for 6 s (the
      peer's window probes), then read NBYTES; OUT gets the sha256s.

  tcp_peer_host.py abort PORT NBYTES OUT     accept one connection, send NBYTES, wait half a
      second and close with a zero linger (a reset); OUT gets "aborted".

  tcp_peer_host.py ftp PORT ROOT             an anonymous FTP server (pyftpdlib, passive mode)
      on 192.0.2.1:PORT serving ROOT read-write, until ROOT/stop appears or 120 s pass.

The pattern is byte i = (i * 7 + 13) mod 256 over a period of 251 bytes. Every wait is bounded.
"""
import hashlib
import socket
import struct
import subprocess
import sys
import time

BLOCK = bytes((i * 7 + 13) % 256 for i in range(251))


def pattern(offset, n):
    start = offset % 251
    reps = (start + n) // 251 + 1
    return (BLOCK * reps)[start:start + n]


def ftp(port, root):
    import logging
    import os
    import warnings
    warnings.simplefilter("ignore")
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elradfmw")
    FTPHandler.authorizer = auth
    FTPHandler.passive_ports = range(port + 1, port + 20)
    server = FTPServer(("192.0.2.1", port), FTPHandler)
    deadline = time.time() + 120
    while time.time() < deadline and not os.path.exists(os.path.join(root, "stop")):
        server.serve_forever(timeout=0.1, blocking=False)
    server.close_all()


def main():
    if sys.argv[1] == "ftp":
        ftp(int(sys.argv[2]), sys.argv[3])
        return
    mode, port, nbytes, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "stall":
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("192.0.2.1", port))
    ls.listen(1)
    ls.settimeout(60)
    c, _ = ls.accept()
    c.settimeout(120)
    if mode == "abort":
        c.sendall(pattern(0, nbytes))
        time.sleep(0.5)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        with open(out, "w") as f:
            f.write("aborted\n")
        return
    report = []
    if mode == "exchange":
        report.append(subprocess.run(["ss", "-tin", "state", "established", f"( sport = :{port} )"],
                                     capture_output=True, text=True, timeout=10).stdout)
    else:
        time.sleep(6)
    h, want = hashlib.sha256(), hashlib.sha256()
    got = 0
    deadline = time.time() + 240
    while got < nbytes and time.time() < deadline:
        b = c.recv(min(1 << 16, nbytes - got))
        if not b:
            break
        h.update(b)
        got += len(b)
    want.update(pattern(0, nbytes))
    if mode == "exchange":
        sent = 0
        while sent < nbytes and time.time() < deadline:
            chunk = pattern(sent, min(1 << 16, nbytes - sent))
            c.sendall(chunk)
            sent += len(chunk)
        c.shutdown(socket.SHUT_WR)
        while time.time() < deadline and c.recv(4096):
            pass
    with open(out, "w") as f:
        f.write(f"{got} {h.hexdigest()} {want.hexdigest()}\n")
        f.write("\n".join(report))
    c.close()


if __name__ == "__main__":
    main()
