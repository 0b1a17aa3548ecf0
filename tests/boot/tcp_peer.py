"""The host's end of the guest's tcp_fetch program: a one-connection TCP server on 127.0.0.1
(the guest reaches it as 10.0.2.2 through the emulator's user network). It sends a 4-byte
length (network order) and random bytes, then reads back what the guest returns until the
guest half-closes, and closes. Every socket wait is bounded."""
import hashlib
import os
import socket
import struct
import threading

from harness import host_seconds


class TcpPeer:
    def __init__(self, size, timeout=300):
        timeout = host_seconds(timeout)
        self.size = size
        self.data = os.urandom(size)
        self.sha256 = hashlib.sha256(self.data).hexdigest()
        self.returned = None            # the bytes the guest sent back
        self.error = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.listener.settimeout(timeout)
        self.port = self.listener.getsockname()[1]
        self.timeout = timeout
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self.thread.join(self.timeout)
        return False

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(self.timeout)
                conn.sendall(struct.pack('>I', self.size) + self.data)
                back = bytearray()
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        break
                    back += chunk
                    if len(back) > self.size:
                        break
                self.returned = bytes(back)
        except OSError as e:
            self.error = e

    def wait(self):
        """Waits for the exchange to end; the sha256 of what came back, or None."""
        self.thread.join(self.timeout)
        if self.returned is None:
            return None
        return hashlib.sha256(self.returned).hexdigest()
