"""vsftpd on 127.0.0.1 for the tests and the benchmark: a configuration of its own, a free
port, and a throw-away local user whose login folder is a temporary folder. Needs root
(useradd, and vsftpd itself); `skip_reason()` says why it cannot run otherwise.

    with Vsftpd() as server:
        server.root, server.port, server.user, server.password, server.commands()

Vsftpd(disk_bytes=N) gives the login folder a disk of its own that holds N bytes (a tmpfs),
mounted in a mount namespace of this process's own: the mount is gone with the process
and its children however they end, and `stop()` unmounts it before that.
"""
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import free_port  # noqa: E402

VSFTPD = "/usr/sbin/vsftpd"

CONFIG = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root={root}
port_enable=YES
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
secure_chroot_dir={empty}
pam_service_name=vsftpd
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file={log}
dual_log_enable=NO
syslog_enable=NO
use_localtime=NO
"""


class ServerError(Exception):
    pass


def skip_reason():
    """Why vsftpd cannot be run here, or None."""
    if os.geteuid() != 0:
        return "vsftpd needs root: it logs a throw-away local user in through PAM"
    if not os.path.exists(VSFTPD):
        return "vsftpd is not installed (scripts/lib/deps.sh: korv_need_interop)"
    return None


def _run_locked(command):
    """useradd and userdel give up when another one holds /etc/passwd: try again."""
    for _ in range(50):
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
        if result.returncode == 0:
            return
        if "lock" not in result.stderr:
            break
        time.sleep(0.2)
    raise ServerError("%s: %s" % (" ".join(command), result.stderr.strip()))


_CLONE_NEWNS = 0x00020000
_private_mounts = False


def _make_mounts_private():
    """This process, and every process it starts from now on, in a mount namespace of
    its own, which shares no mount with the machine's."""
    global _private_mounts
    if _private_mounts:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        raise ServerError("unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True, timeout=30)
    _private_mounts = True


class Vsftpd:
    def __init__(self, disk_bytes=None):
        reason = skip_reason()
        if reason:
            raise ServerError(reason)
        self.process = None
        self.user = None
        self.mounted = None
        self.disk_bytes = disk_bytes
        self.work = tempfile.mkdtemp(prefix="korv-vsftpd-")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        # The user reaches its login folder through the work folder.
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "root")
        empty = os.path.join(self.work, "empty")
        os.mkdir(self.root)
        if self.disk_bytes is not None:
            _make_mounts_private()
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % self.disk_bytes,
                            "korv-disk", self.root], check=True, timeout=30)
            self.mounted = self.root
        os.mkdir(empty, 0o755)
        self.log = os.path.join(self.work, "vsftpd.log")
        self.password = secrets.token_hex(12)
        user = "korv%d%s" % (os.getpid(), secrets.token_hex(3))
        _run_locked(["useradd", "-M", "-N", "-d", self.root, "-s", "/bin/sh", user])
        self.user = user
        subprocess.run(["chpasswd"], input="%s:%s\n" % (user, self.password), text=True,
                       check=True, timeout=30)
        shutil.chown(self.root, user)

        # Another program may take the free port between the look and vsftpd's bind.
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.work, "vsftpd.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(port=self.port, root=self.root, empty=empty, log=self.log))
            self.stderr = open(os.path.join(self.work, "vsftpd.stderr"), "w+")
            self.process = subprocess.Popen([VSFTPD, config], stdin=subprocess.DEVNULL,
                                            stdout=self.stderr, stderr=self.stderr,
                                            start_new_session=True)
            if self._greets():
                return
            self._end_process()
        raise ServerError("vsftpd did not start: " + self._stderr_text())

    def _greets(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(64).startswith(b"220"):
                        return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().strip() or "(nothing on stderr)"

    def _end_process(self):
        if self.process is None:
            return
        # vsftpd forks a process per session: end the whole group it leads.
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        # Sessions of the group may outlive the listener for a moment.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        self.stderr.close()
        self.process = None

    def commands(self):
        """The commands the server received, in order, as the client sent them (the
        password shows as vsftpd logs it)."""
        if not os.path.exists(self.log):
            return []
        commands = []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            for line in f:
                # ... FTP command: Client "127.0.0.1", "STOR \doc\korv.hkv"
                marker = 'FTP command: Client "127.0.0.1", "'
                if marker in line:
                    commands.append(line.rstrip("\n").split(marker, 1)[1][:-1])
        return commands

    def files(self):
        """Every file the server holds, by its name relative to the login folder."""
        found = {}
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.root)] = f.read()
        return found

    def put(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        for folder, _, names in os.walk(self.root):
            for name in names + [""]:
                shutil.chown(os.path.join(folder, name), self.user)

    def stop(self):
        self._end_process()
        if self.mounted:
            # Lazily if something still holds it: the namespace ends with this process anyway.
            if subprocess.run(["umount", self.mounted], timeout=30).returncode != 0:
                subprocess.run(["umount", "-l", self.mounted], timeout=30)
            self.mounted = None
        if self.user:
            _run_locked(["userdel", self.user])
            self.user = None
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
