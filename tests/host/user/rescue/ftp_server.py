#!/usr/bin/python3
# An FTP server on 127.0.0.1 for the ftp tool's tests (Debian's python3-pyftpdlib): a free
# port, written to --port-file once listening; variants that refuse commands, name a wrong address
# in PASV replies, greet with an overlong line or move data slowly.
import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True)
ap.add_argument("--port-file", required=True)
ap.add_argument("--user")
ap.add_argument("--password")
ap.add_argument("--refuse", action="append", default=[], help="a command to answer with 500")
ap.add_argument("--masquerade")
ap.add_argument("--banner-len", type=int, default=0)
ap.add_argument("--throttle", type=int, default=0)
a = ap.parse_args()

auth = DummyAuthorizer()
if a.user:
    auth.add_user(a.user, a.password, a.root, perm="elradfmw")
else:
    auth.add_anonymous(a.root, perm="elradfmw")


class Handler(FTPHandler):
    pass


Handler.authorizer = auth
Handler.auth_failed_timeout = 0
if a.refuse:
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in a.refuse}
if a.masquerade:
    Handler.masquerade_address = a.masquerade
if a.banner_len:
    Handler.banner = "x" * a.banner_len
if a.throttle:
    class Slow(ThrottledDTPHandler):
        read_limit = a.throttle
        write_limit = a.throttle
    Handler.dtp_handler = Slow

server = FTPServer(("127.0.0.1", 0), Handler)
tmp = a.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.socket.getsockname()[1]))
os.rename(tmp, a.port_file)
server.serve_forever()
