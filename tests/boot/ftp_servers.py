"""FTP servers on the host's 127.0.0.1 for the boot tests and benchmarks of the image scripts:
pyftpdlib (through the ftp tool's test server, tests/host/user/rescue/ftp_server.py) and
vsftpd. The guest on the emulator's user network reaches them at 10.0.2.2. Each is a context
manager that stops (kills and reaps) the server however the test ends."""
import os
import socket
import subprocess
import time

from harness import host_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_PY = os.path.join(HERE, '..', 'host', 'user', 'rescue', 'ftp_server.py')
PYTHON = '/usr/bin/python3'
VSFTPD = '/usr/sbin/vsftpd'


def have_pyftpdlib():
    return subprocess.run([PYTHON, '-c', 'import pyftpdlib'], capture_output=True).returncode == 0


def have_vsftpd():
    return os.access(VSFTPD, os.X_OK)


def _free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def _can_connect(port):
    with socket.socket() as s:
        return s.connect_ex(('127.0.0.1', port)) == 0


class Server:
    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.port = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
        self.proc = None

    def _spawn(self, argv):
        log = open(os.path.join(self.workdir, 'server.log'), 'ab')
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()


class Pyftpdlib(Server):
    """pyftpdlib serving root (anonymous, or one user with a password), optionally throttled
    to `throttle` bytes a second, and answering the commands in `refuse` with 500."""

    def __init__(self, workdir, root, user=None, password=None, throttle=0, refuse=()):
        super().__init__(workdir)
        port_file = os.path.join(workdir, 'port')
        argv = [PYTHON, SERVER_PY, '--root', root, '--port-file', port_file]
        if user:
            argv += ['--user', user, '--password', password]
        if throttle:
            argv += ['--throttle', str(throttle)]
        for command in refuse:
            argv += ['--refuse', command]
        self._spawn(argv)
        deadline = time.monotonic() + host_seconds(10)
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read())
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError('pyftpdlib did not start')


class Vsftpd(Server):
    """vsftpd in the foreground, anonymous, root read-only with a writable pub/."""

    def __init__(self, workdir, root):
        super().__init__(workdir)
        empty = os.path.join(workdir, 'empty')
        os.makedirs(empty, exist_ok=True)
        pub = os.path.join(root, 'pub')
        os.makedirs(pub, exist_ok=True)
        os.chmod(pub, 0o777)
        port = _free_port()
        conf = os.path.join(workdir, 'vsftpd.conf')
        with open(conf, 'w') as f:
            f.write('listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n'
                    'run_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\n'
                    'anon_root=%s\nanon_upload_enable=YES\nanon_other_write_enable=YES\n'
                    'anon_world_readable_only=NO\nwrite_enable=YES\nlocal_enable=NO\n'
                    'pasv_enable=YES\nport_enable=YES\nseccomp_sandbox=NO\n'
                    'secure_chroot_dir=%s\nxferlog_enable=NO\nsyslog_enable=NO\n'
                    'vsftpd_log_file=%s\n' % (port, root, empty, os.path.join(workdir, 'vsftpd.log')))
        self._spawn([VSFTPD, conf])
        deadline = time.monotonic() + host_seconds(10)
        while time.monotonic() < deadline:
            if _can_connect(port):
                self.port = port
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError('vsftpd did not start')


