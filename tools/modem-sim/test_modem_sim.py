#!/usr/bin/python3
"""The simulated modem's own behaviour: names, log and the fault script's actions."""

import ftplib
import io
import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modem_sim.py")
PASSWORD = "pw-for-test"



def timed_retr(ftp, name):
    """Downloads `name` and returns each piece as it came: (seconds since RETR, bytes)."""
    started = time.monotonic()
    arrivals = []
    with ftp.transfercmd("RETR " + name) as conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return arrivals
            arrivals.append((time.monotonic() - started, chunk))

class Sim:
    def __init__(self, folder, faults=None, options=()):
        self.folder = folder
        port_file = os.path.join(folder, "port")
        self.log = os.path.join(folder, "log")
        with open(os.path.join(folder, "password"), "w") as f:
            f.write(PASSWORD + "\n")
        args = ["/usr/bin/python3", SIM, "--root", os.path.join(folder, "root"),
                "--port-file", port_file, "--log", self.log,
                "--user", "adsl", "--password-file", os.path.join(folder, "password")]
        args += list(options)
        if faults is not None:
            with open(os.path.join(folder, "faults.json"), "w") as f:
                json.dump(faults, f)
            args += ["--faults", os.path.join(folder, "faults.json")]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        with open(port_file) as f:
            assert int(f.read()) == self.port

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=5)
        ftp.set_pasv(False)  # the modem is driven in active mode
        ftp.login("adsl", PASSWORD)
        return ftp

    def commands(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=10)
        self.proc.stdout.close()
        return code


class ModemSimTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        os.makedirs(os.path.join(self.root, "doc"))
        self.write("vxworks.z", b"old image")
        self.sim = None

    def tearDown(self):
        if self.sim and self.sim.proc.poll() is None:
            self.sim.proc.kill()
            self.sim.proc.wait()
            self.sim.proc.stdout.close()
        self.tmp.cleanup()

    def write(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def start(self, faults=None, options=()):
        self.sim = Sim(self.tmp.name, faults, options)
        return self.sim

    def names(self):
        found = []
        for folder, _, files in os.walk(self.root):
            found += [os.path.relpath(os.path.join(folder, f), self.root) for f in files]
        return sorted(found)

    def test_backslash_paths_log_and_clean_stop(self):
        sim = self.start()
        ftp = sim.login()
        ftp.storbinary("STOR \\doc\\homemain.hkv", io.BytesIO(b"home"))
        with self.assertRaises(ftplib.error_perm):
            ftp.login("adsl", "wrong")
        ftp.quit()
        self.assertEqual(self.read("doc/homemain.hkv"), b"home")
        log = sim.commands()
        self.assertEqual(log[:2], ["USER adsl", "PASS ****"])
        self.assertIn("STOR \\doc\\homemain.hkv", log)
        self.assertNotIn(PASSWORD, "\n".join(log))
        self.assertEqual(sim.stop(), 0)

    def test_names_like_a_dos_disk(self):
        self.write("revision.txt", b"old record")
        self.write("SERVER2.PEM", b"old certificate")
        sim = self.start()
        ftp = sim.login()
        # An upload in another case replaces the file, which keeps the name it had.
        ftp.storbinary("STOR REVISION.TXT", io.BytesIO(b"new record"))
        ftp.storbinary("STOR \\DOC\\Home.HKV", io.BytesIO(b"home"))
        ftp.storbinary("STOR \\doc\\HOME.hkv", io.BytesIO(b"home again"))
        received = bytearray()
        ftp.retrbinary("RETR VxWorks.Z", received.extend)
        self.assertEqual(received, b"old image")
        ftp.delete("server2.pem")
        ftp.quit()
        sim.stop()
        self.assertEqual(self.names(), ["doc/Home.HKV", "revision.txt", "vxworks.z"])
        self.assertEqual(self.read("revision.txt"), b"new record")
        self.assertEqual(self.read("doc/Home.HKV"), b"home again")

    def test_case_sensitive_option(self):
        self.write("revision.txt", b"old record")
        sim = self.start(options=["--case-sensitive"])
        ftp = sim.login()
        ftp.storbinary("STOR REVISION.TXT", io.BytesIO(b"new record"))
        with self.assertRaises(ftplib.error_perm):
            ftp.delete("VXWORKS.Z")
        ftp.quit()
        sim.stop()
        self.assertEqual(self.names(), ["REVISION.TXT", "revision.txt", "vxworks.z"])
        self.assertEqual(self.read("revision.txt"), b"old record")

    def test_replies_echo_the_login(self):
        sim = self.start({"rules": [
            {"cmd": "PASS", "nth": 1, "reply": "530 No {user} with {password} here."},
            {"cmd": "SIZE", "reply": "550 SIZE not allowed."}]})
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", sim.port, timeout=5)
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("adsl", PASSWORD)
        self.assertEqual(str(refused.exception), "530 No adsl with %s here." % PASSWORD)
        ftp.login("adsl", PASSWORD)
        with self.assertRaises(ftplib.error_perm) as size:
            ftp.size("vxworks.z")
        self.assertEqual(str(size.exception), "550 SIZE not allowed.")
        ftp.quit()
        self.assertNotIn(PASSWORD, "\n".join(sim.commands()))
        sim.stop()

    def test_reply_in_another_encoding(self):
        sim = self.start({"rules": [{"cmd": "PASS", "reply": "530 \ud55c\uae00 {user}", "encoding": "cp949"}]})
        with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as s:
            s.recv(100)
            s.sendall(b"USER adsl\r\nPASS x\r\n")
            received = b""
            while not received.endswith(b"adsl\r\n"):
                received += s.recv(100)
            self.assertTrue(received.endswith(b"530 \xc7\xd1\xb1\xdb adsl\r\n"), received)
        sim.stop()

    def test_store_faults(self):
        cases = [
            ({"cmd": "STOR", "action": "truncate", "after_bytes": 4}, None, b"new "),
            ({"cmd": "STOR", "action": "keep_old"}, None, b"old image"),
            ({"cmd": "STOR", "reply": "553 Could not create file."}, ftplib.error_perm,
             b"old image"),
            ({"cmd": "STOR", "action": "drop", "after_bytes": 4}, EOFError, None),
        ]
        for rule, error, stored in cases:
            with self.subTest(rule=rule):
                self.write("vxworks.z", b"old image")
                sim = self.start({"rules": [rule]})
                ftp = sim.login()
                data = io.BytesIO(b"new image " * 100000)
                if error:
                    with self.assertRaises((error, OSError)):
                        ftp.storbinary("STOR vxworks.z", data)
                    ftp.close()
                else:
                    ftp.storbinary("STOR vxworks.z", data)
                    ftp.quit()
                if stored is not None:
                    self.assertEqual(self.read("vxworks.z"), stored)
                sim.stop()

    def test_connection_faults(self):
        self.write("vxworks.z", os.urandom(1 << 20))
        # The third command (after USER and PASS) gets no reply: the connection ends.
        sim = self.start({"rules": [{"nth": 3, "action": "drop"}]})
        ftp = sim.login()
        with self.assertRaises((EOFError, OSError)):
            ftp.voidcmd("NOOP")
        ftp.close()
        sim.stop()

        sim = self.start({"rules": [{"cmd": "RETR", "action": "drop", "after_bytes": 65536}]})
        ftp = sim.login()
        received = bytearray()
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            ftp.retrbinary("RETR vxworks.z", received.extend)
        self.assertLess(len(received), 1 << 20)
        ftp.close()
        sim.stop()

        sim = self.start({"greet": False})
        with socket.create_connection(("127.0.0.1", sim.port), timeout=1) as s:
            with self.assertRaises(socket.timeout):
                s.recv(100)
        sim.stop()

    def test_silent_and_endless_replies(self):
        # mute: the upload arrives whole, then the modem says nothing, now or later.
        sim = self.start({"rules": [{"cmd": "STOR", "arg": "vxworks.z", "action": "mute"}]})
        ftp = sim.login()
        ftp.sock.settimeout(1)
        with self.assertRaises(socket.timeout):
            ftp.storbinary("STOR vxworks.z", io.BytesIO(b"new image"))
        self.assertEqual(self.read("vxworks.z"), b"new image")
        ftp.sock.sendall(b"NOOP\r\n")
        with self.assertRaises(socket.timeout):
            ftp.sock.recv(100)
        ftp.close()
        sim.stop()

        # endless: one reply line that keeps coming and never ends.
        sim = self.start({"rules": [{"cmd": "USER", "action": "endless"}]})
        with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as s:
            s.recv(100)  # the greeting
            s.sendall(b"USER adsl\r\n")
            received = b""
            while len(received) < 1 << 20:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                received += chunk
            self.assertTrue(received.startswith(b"500 x"))
            self.assertNotIn(b"\n", received)
        sim.stop()

    def test_endless_multi_line_replies(self):
        # greet "endless": 220- lines keep coming, a tenth of a second apart, never the last one.
        sim = self.start({"greet": "endless"})
        with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as s:
            received = b""
            started = time.monotonic()
            while received.count(b"\n") < 6:
                received += s.recv(4096)
            self.assertGreater(time.monotonic() - started, 0.4)
            self.assertEqual({line[:4] for line in received.split(b"\r\n")[:6]}, {b"220-"})
        sim.stop()
        # endless_lines: the command's reply is 200- lines for ever.
        sim = self.start({"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "endless_lines"}]})
        ftp = sim.login()
        ftp.sock.sendall(b"RETR revision.txt\r\n")
        lines = [ftp.getline() for _ in range(5)]
        self.assertTrue(all(line.startswith("200-") for line in lines), lines)
        ftp.close()
        sim.stop()

    def test_drip_in_bursts(self):
        # drip_bytes every drip_every seconds, in either direction, whole in the end.
        self.write("revision.txt", b"R041101 [KV5120M]")
        sim = self.start({"rules": [{"cmd": "RETR", "action": "drip", "drip_bytes": 6, "drip_every": 0.5},
                                    {"cmd": "STOR", "action": "drip", "drip_bytes": 4, "drip_every": 0.2}]})
        ftp = sim.login()
        arrivals = timed_retr(ftp, "revision.txt")
        self.assertTrue(ftp.voidresp().startswith("226"))
        self.assertEqual([len(chunk) for _, chunk in arrivals], [6, 6, 5])
        self.assertGreater(arrivals[-1][0], 0.9)
        started = time.monotonic()
        ftp.storbinary("STOR up.bin", io.BytesIO(b"0123456789ab"))
        self.assertGreater(time.monotonic() - started, 0.35)
        self.assertEqual(self.read("up.bin"), b"0123456789ab")
        ftp.quit()
        sim.stop()

    def test_late_acknowledgement_and_endless_data(self):
        # ack_delay: the upload is whole on the disk while its 226 is still to come.
        sim = self.start({"rules": [{"cmd": "STOR", "arg": "vxworks.z", "ack_delay": 3}]})
        ftp = sim.login()
        data = b"new image " * 100000
        with ftp.transfercmd("STOR vxworks.z") as conn:
            conn.sendall(data)
        deadline = time.monotonic() + 10
        while self.read("vxworks.z") != data and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.read("vxworks.z"), data)
        self.assertEqual(select.select([ftp.sock], [], [], 0)[0], [])
        self.assertTrue(ftp.voidresp().startswith("226"))
        ftp.quit()
        sim.stop()

        # end_reply: the upload is whole on the disk, and the transfer still ends in the rule's reply.
        sim = self.start({"rules": [{"cmd": "STOR", "arg": "vxworks.z", "end_reply": "451 Flash write failed."}]})
        ftp = sim.login()
        with ftp.transfercmd("STOR vxworks.z") as conn:
            conn.sendall(b"image")
        with self.assertRaises(ftplib.error_temp) as refused:
            ftp.voidresp()
        self.assertEqual(str(refused.exception), "451 Flash write failed.")
        self.assertEqual(self.read("vxworks.z"), b"image")
        ftp.quit()
        sim.stop()

        # endless_data: the file, then filler for as long as the client reads.
        self.write("revision.txt", b"R041101 [KV5120M][V")
        sim = self.start({"rules": [{"cmd": "RETR", "arg": "revision.txt",
                                     "action": "endless_data"}]})
        ftp = sim.login()
        for kind in ("I", "A"):
            ftp.voidcmd("TYPE " + kind)
            with ftp.transfercmd("RETR revision.txt") as conn:
                received = b""
                while len(received) < 4 << 20:
                    chunk = conn.recv(65536)
                    self.assertTrue(chunk)
                    received += chunk
            self.assertTrue(received.startswith(b"R041101 [KV5120M][Vxxx"), kind)
            ftp.close()
            ftp = sim.login()
        ftp.quit()
        sim.stop()

        # drip: one byte every half second, the whole file in the end.
        self.write("revision.txt", b"R0411")
        sim = self.start({"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "drip"}]})
        ftp = sim.login()
        arrivals = timed_retr(ftp, "revision.txt")
        self.assertEqual(b"".join(chunk for _, chunk in arrivals), b"R0411")
        self.assertEqual([len(chunk) for _, chunk in arrivals], [1] * 5)
        self.assertGreater(arrivals[-1][0], 1.8)
        self.assertTrue(ftp.voidresp().startswith("226"))
        ftp.quit()
        sim.stop()

    def test_idle_limit(self):
        # A session that stays silent past the limit gets 421 and is closed; a transfer
        # does not count as silence, and the next login starts afresh.
        sim = self.start(options=["--idle-timeout", "1"])
        ftp = sim.login()
        ftp.voidcmd("NOOP")
        time.sleep(0.6)
        ftp.voidcmd("NOOP")
        time.sleep(1.6)
        with self.assertRaises(ftplib.error_temp) as ended:
            ftp.voidcmd("NOOP")
        self.assertTrue(str(ended.exception).startswith("421"))
        with self.assertRaises((EOFError, OSError)):
            ftp.voidcmd("NOOP")
        ftp.close()
        ftp = sim.login()
        ftp.voidcmd("NOOP")
        ftp.quit()
        sim.stop()

    def test_bad_fault_script_is_refused(self):
        with open(os.path.join(self.tmp.name, "bad.json"), "w") as f:
            json.dump({"rules": [{"cmd": "STOR", "action": "explode"}]}, f)
        result = subprocess.run(["/usr/bin/python3", SIM, "--root", self.root, "--faults",
                                 os.path.join(self.tmp.name, "bad.json")],
                                capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("explode", result.stderr)


if __name__ == "__main__":
    unittest.main()
