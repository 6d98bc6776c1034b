"""The simulated modem (tools/modem-sim), started and always stopped by a `with` block."""
import json
import os
import re
import subprocess
import time

from .core import Failure, write_files

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "modem-sim", "modem_sim.py")


class Modem:
    """The simulated modem serving `root` (its files from `files`, when given), logging every
    command to `work`/modem.log (unless `log` is false) and telling its port through
    `work`/modem.port.

    `faults` is a fault script (written to `work`/faults.json), `options` more of the
    simulator's options, `user`/`password` the login it takes (the simulator's own
    defaults when None), `address`/`port` where it listens, `prefix` what its command runs
    under (taskset, ip netns exec) and `env` its environment. As a context manager it is
    stopped at the block's end, whatever happened in it."""

    def __init__(self, work, root=None, files=None, faults=None, options=(), user=None, password=None,
                 address=None, port=None, prefix=(), env=None, sim=SIM, start_within=20, log=True):
        os.makedirs(work, exist_ok=True)
        self.work = work
        self.root = root or os.path.join(work, "modem")
        os.makedirs(self.root, exist_ok=True)
        if files:
            write_files(self.root, files)
        self.log = os.path.join(work, "modem.log")
        port_file = os.path.join(work, "modem.port")
        if os.path.exists(port_file):
            os.remove(port_file)  # an earlier modem's, in the same folder
        command = list(prefix) + ["/usr/bin/python3", sim, "--root", self.root, "--port-file", port_file]
        command += (["--log", self.log] if log else []) + list(options)
        if user is not None:
            command += ["--user", user]
        if password is not None:
            password_file = os.path.join(work, "modem.password")
            with open(password_file, "w") as f:
                f.write(password + "\n")
            command += ["--password-file", password_file]
        if address is not None:
            command += ["--address", address]
        if port is not None:
            command += ["--port", str(port)]
        if faults is not None:
            script = os.path.join(work, "faults.json")
            with open(script, "w") as f:
                json.dump(faults, f)
            command += ["--faults", script]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + start_within
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("the simulated modem did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def commands(self):
        """Every command the modem received, as logged."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f if line.strip()]

    def logged(self):
        """The commands, a loopback PORT without its data port (which changes each run)."""
        return [re.sub(r"^PORT 127,0,0,1,\d+,\d+$", "PORT", line) for line in self.commands()]

    def transfers(self):
        """The commands that move or remove a file."""
        return [c for c in self.commands() if c.split()[0] in ("RETR", "STOR", "DELE")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
