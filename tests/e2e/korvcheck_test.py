#!/usr/bin/python3
"""Runs the built korvcheck against the simulated modem, one row of the table a run.

Each row sets up the modem's files (those of a whole update with the row's package, then
the row's change), runs korvcheck with or without the package and checks its exit status,
its report, that the modem received no command outside the read-only list, that neither
the FTP user name nor the password was shown, that its private folder is gone and that
the utility's work area was never made.

    korvcheck_test.py --korvcheck build/korvcheck --korvpack build/tools/korvpack \\
                      --modem-sim tools/modem-sim/modem_sim.py ROW
    korvcheck_test.py --list
"""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import korv_e2e as e2e
from korv_e2e import (CERTIFICATES, COMMON_UPLOADS, PASSWORD, RECORD, WEB_UPLOADS, Failure, check, modem_name,
                      package_files, write_files)
from harness import SKIPPED, Modem, free_port, make_package, table_parser  # noqa: E402  (on the path korv_e2e sets)

TIMEOUT_MS = 2000
IMAGE_SIZE = 256 * 1024
# The only commands korvcheck may send: none of them changes the modem.
READ_ONLY = {"USER", "PASS", "PWD", "CWD", "TYPE", "PORT", "EPRT", "RETR", "SIZE", "LIST", "NLST", "NOOP", "QUIT"}
LOGIN_ECHO = "530 Login for {user} with {password} refused."
NOTHING_LISTENS = (r"nothing answers at 127\.0\.0\.1 port \d+ \(the FTP service is not running, "
                   r"or the address or port setting is wrong\)")


def updated_modem(van, package):
    """The modem's files after a whole update with `package`: each upload lands where the
    modem's DOS-like disk puts it (REVISION.TXT on revision.txt)."""
    files = {"revision.txt": RECORD, "vxworks.z": b"old image\n", "doc/homemain.hkv": b"old page\n"}
    for local, remote in COMMON_UPLOADS + CERTIFICATES.get(van, []) + WEB_UPLOADS:
        if local in package:
            files[modem_name(files, remote)] = package[local]
    return files


def flip(name, at):
    def change(files):
        data = bytearray(files[name])
        data[at] ^= 1
        files[name] = bytes(data)
    return change


def rename_upper(files):
    """Every name in capitals, as a DOS tool would have written them."""
    for name in list(files):
        files[name.upper()] = files.pop(name)


def file_line(state, remote):
    return r"^%s +%s( |$)" % (re.escape(state), re.escape(remote))


# Programs in the package's place: each writes a marker if it is ever started.
MARKER = "#!/bin/sh\necho ran >'{marker}'\n"
IGNORES_SIGNALS = MARKER + "trap '' INT TERM HUP\necho $$ >'{marker}.pid'\nsleep 60 &\nwait\n"


def hostile_stub(data, marker):
    """The package's archive behind a stub of someone else's, as long as the one it
    replaces (the archive's offsets count from the file's start)."""
    end = data.rindex(b"PK\x05\x06")
    size, offset = int.from_bytes(data[end + 12:end + 16], "little"), int.from_bytes(data[end + 16:end + 20], "little")
    start = end - size - offset
    stub = (MARKER.format(marker=marker) + "exit 0\n").encode()
    return stub + b"#" * (start - len(stub) - 1) + b"\n" + data[start:]


# Each row: `package` (False: the modem alone), `modem` (a change to its files), `faults`,
# `status`, `lines` (patterns the report must hold), `json` (run with --json and check the
# parsed object), `signal_on` (a command after which SIGINT is sent; a number: seconds after
# the start), `program` (a script in the package's place), `hostile_stub` (the package's
# archive behind a stub that marks its run), `keyed` (korvcheck built with a trusted key,
# whose key signs the package), `args` (the arguments instead of the package's name),
# `closed_port` (korvcheck is sent to a port where nothing listens). `json` may be a dict
# of fields and the patterns they must match, in place of the full check.
ROWS = {
    "holds_package": dict(status=0, lines=[file_line("same", "vxworks.z"), file_line("same", "\\SERVER2.PEM"),
                                           file_line("same", "\\doc\\korv.hkv"), "result: the modem holds every"]),
    "holds_smartro_package": dict(van="SMARTRO", status=0, lines=[file_line("same", "\\server.key")]),
    "config_changed": dict(modem=flip("config.reg", 3), status=1,
                           lines=[file_line("differs", "config.reg") , "first difference at byte 3;"]),
    "image_byte_changed": dict(modem=flip("vxworks.z", 100000), status=1,
                               lines=[r"differs +vxworks.z \(first difference at byte 100000; package 262144 bytes,"
                                      r" modem 262144 bytes\)"]),
    "web_page_missing": dict(modem=lambda files: files.pop("doc/korv.hkv"), status=1,
                             lines=[file_line("missing", "\\doc\\korv.hkv") + r".*\(not on the modem: 550 "]),
    # A name the modem will not serve is not a missing file: its reply shows.
    "web_page_name_refused": dict(faults={"rules": [{"cmd": "RETR", "arg": "\\doc\\korv.hkv",
                                                     "reply": "553 Prohibited file name."}]}, status=1,
                                  lines=[r"^refused +\\doc\\korv\.hkv \(refused by the modem: 553 Prohibited file name\.\)$"]),
    "no_such_package": dict(args=["nosuch.exe"], status=2, modem_asked=False,
                            lines=["^could not check: the package does not exist or cannot be read$"]),
    "version": dict(args=["--version"], status=0, modem_asked=False,
                    lines=[r"\Akorvcheck %s\n\Z" % re.escape(e2e.project_version())]),
    "size_refused": dict(faults={"rules": [{"cmd": "SIZE", "reply": "550 SIZE not allowed."}]}, status=0),
    "dos_names": dict(modem=rename_upper, status=0, lines=[file_line("same", "\\doc\\homemain.hkv")]),
    # Cut one byte past the package's image; the files after it are still compared.
    "endless_image": dict(faults={"rules": [{"cmd": "RETR", "arg": "vxworks.z", "action": "endless_data"}]},
                          status=1, within=10,
                          lines=[r"differs +vxworks.z \(package 262144 bytes, modem more than 262144 bytes\)",
                                 file_line("same", "\\doc\\korv.hkv")]),
    # Nothing listens on the port: the report says so, not that the login failed.
    "nothing_listens": dict(closed_port=True, status=2, modem_asked=False,
                            lines=[NOTHING_LISTENS]),
    "nothing_listens_json": dict(closed_port=True, json={"problem": NOTHING_LISTENS}, status=2, modem_asked=False),
    "silent_modem": dict(faults={"greet": False}, status=2, within=6, modem_asked=False,
                         lines=["login failed", "could not check"]),
    "silent_transfer": dict(faults={"rules": [{"cmd": "RETR", "arg": "config.reg", "action": "stall",
                                               "after_bytes": 1}]},
                            status=2, within=8, lines=["could not check: the modem stopped answering"]),
    "wrong_password_echoed": dict(password="not-the-password",
                                  faults={"rules": [{"cmd": "PASS", "reply": LOGIN_ECHO}]},
                                  status=2, lines=[r"530 Login for \*\*\*\* with \*\*\*\* refused\."]),
    "wrong_model": dict(package=False, record=b"R041101 2004/11/01 [KV5120X ADSL][VAN][LINE][V2.31]\r\n",
                        status=1, lines=["update: no, the utility would show message 3:", "모델명을 확인하세요."]),
    "updatable": dict(package=False, status=0, lines=["VAN version: V2.40", "update: yes"]),
    "json": dict(json=True, modem=flip("config.reg", 0), status=1),
    "windows_package": dict(kind="windows", status=0, lines=[file_line("same", "vxworks.z")]),
    # Signed with a key made for the row: the report names the key.
    "signed_package": dict(sign=True, status=0, lines=[r"^package: NICE\.exe \(VAN company NICE, signed, key SHA256:[0-9a-f]{64}\)$"]),
    # A package the utility would refuse (built anyway): not checked, the modem not asked.
    "package_refused": dict(omit=["SERVER2.PEM"], status=2, modem_asked=False,
                            lines=["refused: SERVER2.PEM", "could not check: the utility would refuse this package"]),
    # A package that ignores signals ends with korvcheck, within a second of Ctrl-C.
    "interrupted_in_the_package": dict(program=IGNORES_SIGNALS, signal_on=1.0, status=128 + signal.SIGINT,
                                       within=1.0, modem_asked=False),
    # Built with a trusted key, korvcheck reads the package and never runs it.
    "keyed_program_is_no_package": dict(keyed=True, program=MARKER, status=2, modem_asked=False,
                                        lines=["could not check: the package cannot be read: no package"]),
    "keyed_signed_package_behind_hostile_stub": dict(keyed=True, hostile_stub=True, status=0,
                                                     lines=["result: the modem holds every"]),
    # A modem that drips its record, a byte every half second: the speed floor ends the
    # download as the I/O time-out would a silent one, never after the whole record.
    "dripping_record": dict(package=False, faults={"rules": [{"cmd": "RETR", "arg": "revision.txt",
                                                              "action": "drip"}]},
                            status=2, within=8,
                            lines=["could not check: the modem stopped answering, or sent too slowly"]),
    "interrupted": dict(faults={"rules": [{"cmd": "RETR", "arg": "vxworks.z", "action": "stall",
                                           "after_bytes": 1000}]},
                        signal_on="RETR vxworks.z", status=128 + signal.SIGINT, within=1.0),
}


def check_json(report, row):
    if isinstance(row["json"], dict):
        check(report["status"] == row["status"], "status: %r" % report)
        for field, pattern in row["json"].items():
            check(re.search(pattern, report[field] or ""), "%s: %r" % (field, report[field]))
        return
    check(report["status"] == row["status"] and report["problem"] is None, "status and problem: %r" % report)
    check(report["revision"] == "R041101" and report["model"] == "KV5120M" and report["van_version"] == "V2.40",
          "record fields: %r" % report)
    check(report["updatable"] is True and report["message"] is None, "verdict: %r" % report)
    check(report["package"]["van"] == "NICE" and report["package"]["refused"] == [], "package: %r" % report["package"])
    files = {f["remote"]: f for f in report["files"]}
    check(sorted(files) == sorted(r for _, r in COMMON_UPLOADS + CERTIFICATES["NICE"] + WEB_UPLOADS),
          "files: %r" % sorted(files))
    config = files["config.reg"]
    check(config["state"] == "differs" and config["first_difference"] == 0
          and config["package_size"] == config["modem_size"] and config["modem_longer"] is False,
          "config.reg: %r" % config)
    check(all(f["state"] == "same" for r, f in files.items() if r != "config.reg"), "the others: %r" % files)


def run_row(args, name, row):
    van = row.get("van", "NICE")
    work = tempfile.mkdtemp(prefix="korvcheck-%s-" % name)
    modem = None
    try:
        package = package_files(van, IMAGE_SIZE)
        for omitted in row.get("omit", ()):
            del package[omitted]
        folder = os.path.join(work, "run")
        os.makedirs(folder)
        kind = row.get("kind", "linux")
        signing = []
        if row.get("keyed"):
            if not (args.korvcheck_signed and args.signing_key):
                print("%s: skipped: no korvcheck with a trusted key (--korvcheck-signed, --signing-key)" % name)
                return SKIPPED
            signing = ["--sign", args.signing_key]
        elif row.get("sign"):
            key = os.path.join(work, "van-key.pem")
            subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                           check=True, timeout=30)
            signing = ["--sign", key]
        try:
            make_package(args.korvpack, os.path.join(folder, van + ".exe"), package,
                         (["--windows"] if kind == "windows" else []) + (["--unchecked"] if "omit" in row else [])
                         + signing)
        except Failure as failure:
            if kind == "windows" and "stub is missing" in str(failure):
                print("%s: skipped: %s" % (name, str(failure)[len("korvpack: "):]))
                return SKIPPED
            raise
        marker = os.path.join(work, "ran")
        path = os.path.join(folder, van + ".exe")
        if "program" in row or row.get("hostile_stub"):
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(row["program"].format(marker=marker).encode() if "program" in row
                        else hostile_stub(data, marker))
            os.chmod(path, 0o755)

        files = updated_modem(van, package)
        files["revision.txt"] = row.get("record", files["revision.txt"])
        if "modem" in row:
            row["modem"](files)
        root = os.path.join(work, "modem")
        write_files(root, files)
        before = e2e.read_tree(root)
        modem = Modem(work, root, faults=row.get("faults"), user="adsl", password=PASSWORD, sim=args.modem_sim)
        port = free_port() if row.get("closed_port") else modem.port

        tmp = os.path.join(work, "tmp")
        drive = os.path.join(work, "drive_c")
        os.makedirs(tmp)
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TMPDIR=tmp, KORV_DRIVE_C=drive,
                   KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(port), KORV_FTP_USER="adsl",
                   KORV_FTP_PASSWORD=row.get("password", PASSWORD),
                   KORV_CONNECT_TIMEOUT_MS=str(TIMEOUT_MS), KORV_IO_TIMEOUT_MS=str(TIMEOUT_MS))
        command = [args.korvcheck_signed if row.get("keyed") else args.korvcheck] + (["--json"] if row.get("json") else []) + \
                  row.get("args", [van + ".exe"] if row.get("package", True) else [])
        started = time.monotonic()
        run = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        signalled = None
        if isinstance(row.get("signal_on"), float):
            time.sleep(row["signal_on"])
            signalled = time.monotonic()
            run.send_signal(signal.SIGINT)
        elif "signal_on" in row:
            deadline = time.monotonic() + 20
            while row["signal_on"] not in modem.logged() and run.poll() is None:
                check(time.monotonic() < deadline, "the modem never received " + row["signal_on"])
                time.sleep(0.02)
            time.sleep(0.3)  # the transfer is under way
            signalled = time.monotonic()
            run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=60)
        ended = time.monotonic()
        out, err = out.decode("utf-8"), err.decode("utf-8")
        took = ended - (signalled or started)
        print("%s: exit %d after %.2f s\n%s%s" % (name, run.returncode, took, out, err))

        check(run.returncode == row["status"], "exit status %d, not %d" % (run.returncode, row["status"]))
        if "within" in row:
            check(took <= row["within"], "took %.2f s, more than %s s" % (took, row["within"]))
        for pattern in row.get("lines", []):
            check(re.search(pattern, out, re.M), "no line matches %r" % pattern)
        for secret in ("adsl", PASSWORD, row.get("password", PASSWORD)):
            check(secret not in out + err, "the output shows %r" % secret)
        if row.get("json"):
            check_json(json.loads(out), row)
        commands = modem.logged()
        check(bool(commands) == row.get("modem_asked", True), "the modem received %r" % commands)
        sent = {line.split(" ", 1)[0].upper() for line in commands}
        check(sent <= READ_ONLY, "commands outside the read-only list: %s" % sorted(sent - READ_ONLY))
        check(e2e.read_tree(root) == before, "the modem's files changed")
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
        check(not args.max_rss_mib or peak <= args.max_rss_mib, "peak memory %d MiB" % peak)
        check(os.listdir(tmp) == [], "left in the temporary folder: %s" % os.listdir(tmp))
        check(not os.path.exists(drive), "the drive folder was made: %s" % drive)
        if row.get("keyed"):
            check(not os.path.exists(marker), "the package was started")
        if os.path.exists(marker + ".pid"):
            with open(marker + ".pid") as f:
                pid = int(f.read())
            check(not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z",
                  "the package %d outlived korvcheck" % pid)
        print("%s: ok" % name)
        return 0
    except Failure as failure:
        print("%s: FAILED: %s" % (name, failure))
        return 1
    finally:
        if modem:
            modem.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = table_parser(__doc__, ROWS, "row")
    parser.add_argument("--korvcheck", required=True)
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--korvcheck-signed", help="korvcheck built to trust --signing-key")
    parser.add_argument("--signing-key", help="the private key (PEM) korvcheck-signed trusts")
    parser.add_argument("--max-rss-mib", type=int, default=0,
                        help="fail when korvcheck's peak memory exceeds this (0: no bound)")
    args = parser.parse_args()
    return run_row(args, args.row, ROWS[args.row])


if __name__ == "__main__":
    sys.exit(main())
