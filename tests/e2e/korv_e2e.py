#!/usr/bin/python3
"""Runs the built KorvUpdate against the simulated modem, one case of the table a run.

The utility runs in a detached tmux session of its own (80x24, UTF-8); the driver waits
for each screen, presses keys, and then checks what happened through the utility's
trace (KORV_TRACE), the modem's command log and the modem's files.

    korv_e2e.py --korvupdate build/KorvUpdate --korvpack build/tools/korvpack \
                --modem-sim tools/modem-sim/modem_sim.py [--show-screens] \
                [--max-rss-mib N] CASE
    korv_e2e.py --list

Each case also reports how long the utility took to show its last screen after the key
that led there, how long the run took from the first key to its exit, and its peak memory
(VmHWM) while the last screen is up. Every case checks that nothing outside the work
folder changed: the package's folder, the drive folder beside the work folder, and an
"outside" folder that planted links point into.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "tools", "tests")]
import cabinet  # noqa: E402  (Windows packages that carry a cabinet)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "messages"))
import catalogue  # noqa: E402  (the texts the utility shows)
from harness import (SKIPPED, Failure, Modem, Terminal, check, free_port, make_package, read_trace,  # noqa: E402,F401
                     read_tree, shell_script, table_parser, write_files)

WAIT = 20.0          # longest wait for any one screen, in seconds
IO_TIMEOUT_MS = 2000  # the utility's connect and I/O time-outs in the tests: loopback work needs a fraction
PASSWORD = "e2e-modem-password"

RECORD = b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][V2.31]\r\n"
VERSION = "V2.31"
IMAGE_SIZE = 3 * 1024 * 1024  # the package's firmware image, unless a case says

# Texts the utility shows, as the trace has them (UTF-8).
MSG = catalogue.MSG
LOGIN_NETWORK = catalogue.TEXT["LoginNetworkSettings"]
LOGIN_UNREACHABLE = catalogue.TEXT["LoginModemUnreachable"]
ONE_RUN = catalogue.TEXT["AnotherRun"]


def with_cause(message, paragraph, **fields):
    """A box of message `message` followed by an empty line and the catalogue's paragraph
    `paragraph`, its fields filled in."""
    return (message, catalogue.TEXT[paragraph].format(**fields))


def prompt(van, version=VERSION):
    return catalogue.prompt(van, version)


# Screens to wait for: a piece of text that only that screen shows.
SCREEN_IDLE = "설정되어 있어야"
SCREEN_PROMPT = "실행하시겠습니까?"
SCREEN_DONE = "완료했습니다."
SCREEN_FAILED = "변경 실패!"
SCREEN_WRONG_MODEL = "모델명을 확인하세요."
SCREEN_UNREACHABLE = "모뎀에 연결할 수 없습니다."
SCREEN_NETWORK = "네크워크 설정 오류"
SCREEN_REFUSED_LOGIN = "530"
SCREEN_EXTRACT_FAILED = "풀 수 없습니다!"
SCREEN_ONE_RUN = "이미 실행 중입니다."

# What the modem holds before a run: files the update removes or replaces.
OLD_FILES = {
    "revision.txt": RECORD,
    "vxworks.z": b"old image\n" * 100,
    "config.reg.bak": b"old backup\n",
    "SERVER2.PEM": b"old NICE certificate\n",
    "server.key": b"old SMARTRO key\n",
    "server.pem": b"old SMARTRO certificate\n",
    "doc/homemain.hkv": b"old page\n",
}

COMMON_UPLOADS = [
    ("REVISION.TXT", "REVISION.TXT"),
    ("vxworks.z", "vxworks.z"),
    ("config.reg", "config.reg"),
    ("dll.reg", "dll.reg"),
    ("modem.cfg", "modem.cfg"),
    ("factory.reg", "factory.reg"),
]
WEB_UPLOADS = [
    ("homemain.hkv", "\\doc\\homemain.hkv"),
    ("system.hkv", "\\doc\\system.hkv"),
    ("korv.hkv", "\\doc\\korv.hkv"),
]
CERTIFICATES = {
    "NICE": [("SERVER2.PEM", "\\SERVER2.PEM")],
    "SMARTRO": [("server.key", "\\server.key"), ("server.pem", "\\server.pem")],
}
REMOVALS = ["config.reg.bak", "SERVER2.PEM", "server.key", "server.pem"]


def modem_name(files, remote):
    """Where a remote name lands on the modem's DOS-style disk: on the file of that name in
    any letter case when there is one (it keeps its own name), else on the name as sent."""
    name = remote.lstrip("\\").replace("\\", "/")
    return next((known for known in files if known.lower() == name.lower()), name)


def update_commands(van):
    """What a whole update asks of the modem after the check: removals, uploads, read-back."""
    uploads = COMMON_UPLOADS + CERTIFICATES.get(van, []) + WEB_UPLOADS
    return (["DELE " + name for name in REMOVALS]
            + ["STOR " + remote for _, remote in uploads]
            + ["RETR vxworks.z"])


def protocol(ops, login="ok", quit=True, confirmed=None):
    """The exact command sequence the modem receives for the update's operations `ops`
    (after the record's download): the login, then each operation with the FTP
    component's own PORT (active mode) and TYPE commands, then QUIT at the close. Each
    transfer sends its TYPE; libcurl adds a TYPE I of its own before the first one. Once
    the prompt is confirmed (by default: when there are operations) a NOOP asks whether
    the modem still holds the session."""
    if login == "never":
        return []
    log = ["USER adsl", "PASS ****"]
    if login != "ok":
        return log
    log.append("PWD")
    if confirmed is None:
        confirmed = bool(ops)
    for op in ["RETR revision.txt"] + (["NOOP"] if confirmed else []) + ops:
        if not op.startswith("DELE ") and op != "NOOP":
            log.append("PORT")
            if op == "RETR revision.txt":
                log.append("TYPE I")
            log.append("TYPE A" if op == "RETR revision.txt" else "TYPE I")
        log.append(op)
    if quit:
        log.append("QUIT")
    return log


CHANGED_RECORD = RECORD.replace(b"V2.31", b"V2.32")


def read_slowly(record=None):
    """A step's check: the prompt stays up 8 s, and the modem's record becomes `record`."""
    def wait(ctx, screen):
        if record is not None:
            with open(os.path.join(ctx["work"], "modem", "revision.txt"), "wb") as f:
                f.write(record)
        time.sleep(8)
    return wait


def second_run(ctx, screen):
    """A step's check: a second KorvUpdate, started in the same folder with the same drive
    folder while the first waits, shows the box that one is running and ends once it is
    closed, with the modem asked nothing and the first run's files as they were."""
    work = ctx["work"]
    second = os.path.join(work, "second")
    os.makedirs(second)
    with open(os.path.join(work, "run.sh")) as f:
        script = f.read()
    for leaf in ("pid", "rc", "trace.jsonl"):
        script = script.replace(os.path.join(work, leaf), os.path.join(second, leaf))
    with open(os.path.join(second, "run.sh"), "w") as f:
        f.write(script)

    def state():
        return [snapshot(ctx["drive"]), snapshot(ctx["folder"]), ctx["modem"].commands()]
    before = state()
    with Terminal(second, "second", os.path.join(second, "rc")) as term:
        term.start(os.path.join(second, "run.sh"))
        term.wait_for(SCREEN_ONE_RUN)
        check(state() == before, "the second run touched the work folder, the folder or the modem")
        term.press("Enter")
        check(term.wait_exit() == 0, "the second run's exit status")
    check(state() == before, "the second run touched the work folder, the folder or the modem")
    trace = read_trace(os.path.join(second, "trace.jsonl"))
    check([(e["ev"], e.get("text")) for e in trace if e["ev"] in ("box", "status", "ftp")]
          == [("box", ONE_RUN)], "the second run's trace: %r" % trace)


# The table. Each case: the package, the modem, the keys pressed at which screen, and
# what must have happened. "boxes" lists the message boxes in order: a catalogue
# number, or the text of a box shown as it is. A step may carry a third item, a check
# run once its screen is up. Hostile cases also use: "omit" (package files left out),
# "package_changes" (package files replaced or added; such a package is built with
# korvpack --unchecked), "modem_files" (the modem's files, in place of OLD_FILES),
# "refused" (a reason the trace must hold), "cause" (the name the trace's one "cause" event
# gives; a box written with_cause shows its paragraph),
# "make_package" and "prepare" (a package of their own, files planted before the run),
# "on_command" (actions run once the modem has received a command), "stderr" (a pattern
# the utility's standard error must match; "" for none at all), "exit_within",
# "file_limit_mib", "never_on_screen" and "after".
CASES = {
    "nice_update": dict(
        status=1,
        van="NICE",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands("NICE")),
        modem="updated", progress_end=30,
        # The VAN fields stay in view beside the prompt; the bar is full beside message 9.
        screens={1: ["VAN사 명 : NICE ", "VAN 버전 : V2.31 ", "위 버전으로"]}, blocks=21),
    "smartro_update_by_mouse": dict(
        status=1,
        van="SMARTRO",
        steps=[(SCREEN_IDLE, "click:확인"), (SCREEN_PROMPT, "click:확인"), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands("SMARTRO")),
        modem="updated", progress_end=30, screens={1: ["VAN사 명 : SMARTRO "]}, blocks=21),
    # Windows packages, unpacked by the Linux build itself: korvpack's (the Windows stub and
    # a zip archive) and a cabinet in an executable's resources.
    "nice_update_windows_package": dict(
        status=1, van="NICE", package="windows",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands("NICE")),
        modem="updated", progress_end=30),
    "nice_update_cabinet_package": dict(
        status=1, van="NICE", package="cabinet",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands("NICE")),
        modem="updated", progress_end=30),
    "cancel_before_ok": dict(
        status=11,
        # Tab moves the focus to Cancel, Enter presses it.
        steps=[(SCREEN_IDLE, "Tab"), (">[ 취소 ]<", "Enter")],
        boxes=[], commands=[], modem="untouched", stale_work_folder=True),
    # Without a UTF-8 locale the Korean texts are question marks, and the dialog says why,
    # whole, on a terminal of 80 columns.
    "no_utf8_locale": dict(
        status=11, locale="C",
        steps=[("LANG=C.UTF-8", "Tab"), (">[ ?? ]<", "Enter")],
        screens={0: ["The Korean texts show as ?? here: run it with LANG=C.UTF-8"]},
        boxes=[], commands=[], modem="untouched"),
    "cancel_at_prompt": dict(
        status=12,
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Escape")],
        boxes=["prompt"], answers=["cancel"], commands=protocol([]), modem="untouched"),
    "terminated_at_prompt": dict(
        status=12,
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "SIGTERM")],
        boxes=["prompt"], answers=[], commands=protocol([]), modem="untouched",
        exit_status=128 + signal.SIGTERM, stderr=""),
    # A record's VAN version of 3000 characters: the prompt keeps its head, the name and
    # its whole question, and shows as much of the version as the screen holds, then
    # "..."; the trace still has the whole prompt.
    "long_version_at_prompt": dict(
        status=12,
        record=b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][" + b"V" * 3000 + b"]\r\n",
        version="V" * 3000,
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Escape")],
        boxes=["prompt"], answers=["cancel"], commands=protocol([]), modem="untouched",
        screens={1: ["VAN사 명 : NICE , VAN 버전 :", "V" * 57 + "...",
                     "위 버전으로 모뎀 펌웨어 업데이트를 실행하시겠습니까?"]}),
    # A version wider than its field: the field shows its start and "...".
    "long_version_in_field": dict(
        status=12,
        record=b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][" + b"V" * 40 + b"]\r\n",
        version="V" * 40,
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Escape")],
        boxes=["prompt"], answers=["cancel"], commands=protocol([]), modem="untouched",
        screens={1: ["VAN 버전 : " + "V" * 16 + "...", "V" * 40 + " ", "실행하시겠습니까?"]}),
    "login_refused_port": dict(
        status=12,
        listener="refused", exe_name="ModemFix",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_UNREACHABLE, "Enter")],
        boxes=[LOGIN_UNREACHABLE], commands=None, modem="untouched", caption="ModemFix"),
    "login_never_greets": dict(
        status=12,
        faults={"greet": False},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_NETWORK, "Enter")],
        boxes=[LOGIN_NETWORK], commands=protocol([], login="never"), modem="untouched"),
    "login_wrong_password": dict(
        status=12,
        password="not-the-password",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_REFUSED_LOGIN, "Enter")],
        boxes=["530 Login incorrect."], commands=protocol([], login="refused"), modem="untouched"),
    "wrong_model": dict(
        status=12,
        record=b"R041101 2004/11/01 [KV5121M ADSL][VAN][LINE][V2.31]\r\n",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_WRONG_MODEL, "Enter")],
        boxes=[3], commands=protocol([]), modem="untouched"),
    # A package that would leave the modem refused by the next run, or whose name is NICE
    # in other letters (no certificate would replace the ones removed): nothing is touched.
    "package_record_names_another_model": dict(
        status=1,
        package_changes={"REVISION.TXT": b"R041101 2026/12/15 [KV5130M ADSL][VAN][LINE][V2.40]\r\n"},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"], commands=protocol([], confirmed=True),
        modem="untouched", progress_end=2, refused="does not name model KV5120M"),
    "package_named_nice_in_lowercase": dict(
        status=1, van="nice", package_changes={"SERVER2.PEM": b"certificate\n"},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"], commands=protocol([], confirmed=True),
        modem="untouched", progress_end=2, refused="differs from NICE only in letter case"),
    # A browser's second download of NICE.exe: the box says to give it its name back.
    "package_renamed_by_a_download": dict(
        status=1, van="NICE (1)", package_changes={"SERVER2.PEM": b"certificate\n"},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", with_cause(10, "CauseRenamedPackage", package="NICE (1).exe", file="SERVER2.PEM",
                                    expected="NICE.exe")],
        answers=["ok", "ok"], commands=protocol([], confirmed=True), modem="untouched", progress_end=2,
        refused="certificate of NICE packages", cause="renamed-package"),
    # The technician reads the prompt for 8 s and the modem ends sessions idle for 5 s:
    # the utility logs in once more and reads the record again before it removes anything.
    "slow_reader": dict(
        status=1, modem_options=["--idle-timeout", "5"],
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", read_slowly()), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"],
        commands=protocol([], quit=False) + protocol(update_commands("NICE"), confirmed=False),
        modem="updated", progress_end=30),
    # The same, and the modem's record names another VAN version by then: message 10, and
    # the modem keeps every file.
    "slow_reader_record_changed": dict(
        status=12, modem_options=["--idle-timeout", "5"],
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", read_slowly(CHANGED_RECORD)),
               (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"],
        commands=protocol([], quit=False) + protocol([], confirmed=False),
        modem=lambda before, after, package: check(
            after == dict(before, **{"revision.txt": hashlib.sha256(CHANGED_RECORD).hexdigest()}),
            "the modem's files changed"),
        refused="record changed"),
    # Two runs in one folder: the second is refused at its start; the first goes on alone.
    "second_run_refused": dict(
        status=1,
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", second_run), (SCREEN_DONE, "Enter")],
        boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands("NICE")),
        modem="updated", progress_end=30),
    "dropped_during_image_upload": dict(
        status=1,
        faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "action": "drop",
                           "after_bytes": 65536}]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"],
        commands=protocol(update_commands("NICE")[:6], quit=False),
        modem="partial", progress_end=28, blocks=19),
    # The data stops moving: the upload ends at the I/O time-out and nothing hangs.
    "stalled_during_image_upload": dict(
        status=1,
        faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "action": "stall",
                           "after_bytes": 65536}]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"],
        commands=protocol(update_commands("NICE")[:6], quit=False),
        modem="partial", progress_end=28),
}


def snapshot(top, skip=()):
    """Every entry under `top` (paths in `skip` left out, with what is under them): a file
    by its contents and mode, a folder by its mode, a link by its target, never followed."""
    state = {}
    for folder, dirs, names in os.walk(top):
        for name in sorted(dirs + names):
            path = os.path.join(folder, name)
            if path in skip:
                if name in dirs:
                    dirs.remove(name)
                continue
            st = os.lstat(path)
            key = os.path.relpath(path, top)
            if os.path.islink(path):
                state[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[key] = ("folder", oct(st.st_mode))
            elif not stat.S_ISREG(st.st_mode):
                state[key] = ("special", oct(st.st_mode))  # a FIFO is never read
            else:
                with open(path, "rb") as f:
                    state[key] = ("file", oct(st.st_mode), hashlib.sha256(f.read()).hexdigest())
    return state


def outside_changes(before, after):
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    return "; ".join("%s: %s -> %s" % (k, before.get(k), after.get(k)) for k in changed[:20])


def new_signing_key(workdir):
    """An ECDSA P-256 private key made now, as a signer makes one."""
    path = os.path.join(workdir, "other-key.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path],
                   check=True, timeout=30)
    return path


def signing_options(args, case, workdir):
    """korvpack's options for the case's "sign": the key the signed build trusts, or another."""
    sign = case.get("sign")
    if sign is None:
        return []
    return ["--sign", args.signing_key if sign == "trusted" else new_signing_key(workdir)]


class LogWatch(threading.Thread):
    """Runs each action once the modem's log holds its command: a way to act in the middle
    of a run (plant a link, send a signal) at a known point of the protocol."""

    def __init__(self, modem, actions, ctx):
        super().__init__(daemon=True)
        self.modem, self.pending, self.ctx = modem, list(actions), ctx
        self.stop = threading.Event()
        self.error = None

    def run(self):
        while self.pending and not self.stop.wait(0.02):
            commands = self.modem.logged()
            while self.pending and self.pending[0][0] in commands:
                _, action = self.pending.pop(0)
                try:
                    action(self.ctx)
                except Exception as err:  # reported by the case, not lost in the thread
                    self.error = err
                    return


def package_files(van, image_size=IMAGE_SIZE):
    """The files a package delivers: a firmware image and small configuration files."""
    image = hashlib.sha256(b"seed").digest() * (image_size // 32)
    files = {"REVISION.TXT": b"R041101 2026/12/15 [KV5120M ADSL][VAN][LINE][V2.40]\r\n",
             "vxworks.z": image}
    for local, _ in COMMON_UPLOADS[2:] + WEB_UPLOADS + CERTIFICATES.get(van, []):
        files[local] = ("%s for %s\n" % (local, van)).encode()
    return files


def peak_memory_kib(pid):
    """The process's peak resident set (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure("no VmHWM for process %d" % pid)


def run_case(args, name, case):
    van = case.get("van", "NICE")
    timeout_ms = case.get("timeout_ms", IO_TIMEOUT_MS)
    package = package_files(van, case.get("image_size", IMAGE_SIZE))
    for omitted in case.get("omit", ()):
        del package[omitted]
    package.update(case.get("package_changes", {}))
    work = tempfile.mkdtemp(prefix="korv-e2e-%s-" % name)
    modem = None
    watch = None
    tmux = Terminal(work, "e2e-" + name, os.path.join(work, "rc"))
    try:
        folder = os.path.join(work, "run")
        os.makedirs(folder)
        exe = os.path.join(folder, case.get("exe_name", "KorvUpdate"))
        if case.get("signed_build") and not (args.korvupdate_signed and args.signing_key):
            print("%s: skipped: no build with a trusted key (--korvupdate-signed, --signing-key)" % name)
            return SKIPPED
        shutil.copy(args.korvupdate_signed if case.get("signed_build") else args.korvupdate, exe)
        kind = case.get("package", "linux")
        if kind == "cabinet":
            missing = cabinet.missing_tools()
            if missing:
                print("%s: skipped: missing %s" % (name, missing))
                return SKIPPED
            cabinet.make_carrier(cabinet.make_cab(package), os.path.join(folder, van + ".exe"))
        else:
            # A case that leaves files out, or names another company, is built as a test package.
            unfit = "omit" in case or "package_changes" in case or case.get("unchecked")
            try:
                make_package(args.korvpack, os.path.join(folder, van + ".exe"), package,
                             (["--windows"] if kind == "windows" else []) + (["--unchecked"] if unfit else [])
                             + signing_options(args, case, work))
            except Failure as failure:
                if kind == "windows" and "stub is missing" in str(failure):
                    print("%s: skipped: %s" % (name, str(failure)[len("korvpack: "):]))
                    return SKIPPED
                raise
        if "spoil_package" in case:
            case["spoil_package"](os.path.join(folder, van + ".exe"))

        # What a case may plant or make instead: an "outside" folder that planted links
        # point into, and a package of its own in place of the one made above.
        outside = os.path.join(work, "outside")
        write_files(outside, {"keep.txt": b"not the utility's\n", "SetFile/vxworks.z": b"not ours\n"})
        ctx = dict(args=args, work=work, folder=folder, drive=os.path.join(work, "drive_c"),
                   outside=outside, van=van, package=package,
                   pack=lambda path, files=package, options=(): make_package(args.korvpack, path, files, options))
        if "make_package" in case:
            os.remove(os.path.join(folder, van + ".exe"))
            case["make_package"](ctx)

        root = os.path.join(work, "modem")
        files = case.get("modem_files") or dict(OLD_FILES, **{"revision.txt": case.get("record", RECORD)})
        write_files(root, files)
        before = read_tree(root)

        drive = os.path.join(work, "drive_c")
        if case.get("stale_work_folder"):
            write_files(drive, {"KVtemp/SetFile/left.over": b"from an earlier run\n"})
        if "prepare" in case:
            case["prepare"](ctx)

        if case.get("listener") == "refused":
            port = free_port()
        else:
            modem = Modem(work, root, faults=case.get("faults"), options=case.get("modem_options", ()),
                          user="adsl", password=PASSWORD, sim=args.modem_sim)
            port = modem.port
        ctx["modem"] = modem

        locale = case.get("locale", "C.UTF-8")
        env = {"LANG": locale, "LC_ALL": locale, "TERM": "screen",
               "KORV_MODEM_ADDRESS": "127.0.0.1", "KORV_MODEM_PORT": str(port),
               "KORV_FTP_USER": "adsl", "KORV_FTP_PASSWORD": case.get("password", PASSWORD),
               "KORV_CONNECT_TIMEOUT_MS": str(timeout_ms), "KORV_IO_TIMEOUT_MS": str(timeout_ms),
               "KORV_DRIVE_C": drive, "KORV_TRACE": os.path.join(work, "trace.jsonl")}
        # A run that writes without bound is stopped before it fills the disk.
        limit = ["ulimit -f %d" % (case["file_limit_mib"] * 2048)] if "file_limit_mib" in case else []
        # The utility's own process id, for the signal cases, then its exit status.
        # Its standard error to a file, in the same process (its id is the one signalled).
        errors = os.path.join(work, "stderr")
        script = shell_script(os.path.join(work, "run.sh"), folder, env,
                              ["sh", "-c", 'exec "$0" 2>"$1"', exe, errors], os.path.join(work, "rc"),
                              lines=limit, pid_file=os.path.join(work, "pid"))
        changing = {os.path.join(work, n) for n in ("modem", "trace.jsonl", "modem.log", "pid",
                                                    "rc", "rc.tmp", "probe", "second", "stderr")}
        changing.add(os.path.join(drive, "KVtemp"))
        outside_before = snapshot(work, changing)
        if "on_command" in case:
            watch = LogWatch(modem, case["on_command"], ctx)
            watch.start()
        tmux.start(script)

        screens = []
        peak_kib = None
        first_key = None
        for index, step in enumerate(case["steps"]):
            text, key = step[:2]
            started = time.monotonic()
            # The first screen is checked whole, and stays as it is until the first key.
            screen = tmux.wait_for(text, settled=index == 0)
            screens.append((time.monotonic() - started, screen))
            if len(step) > 2:
                step[2](ctx, screen)
            first_key = first_key or time.monotonic()
            if index == len(case["steps"]) - 1 and key != "SIGTERM":
                # The last screen is up: the run has done all it will do.
                with open(os.path.join(work, "pid")) as f:
                    peak_kib = peak_memory_kib(int(f.read()))
            if key == "SIGTERM":
                with open(os.path.join(work, "pid")) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            elif key.startswith("click:"):
                tmux.click(screen, key[len("click:"):])
            else:
                tmux.press(key)
        status = tmux.wait_exit(case.get("exit_within", WAIT))
        took = time.monotonic() - first_key
        if watch:
            watch.stop.set()
            watch.join()
            check(watch.error is None, "acting on the modem's log: %r" % watch.error)
            check(not watch.pending, "the modem never received %r" % [c for c, _ in watch.pending])
        if args.show_screens:
            for waited, screen in screens:
                print("---- after %.1f s\n%s" % (waited, screen.rstrip("\n")))

        check(status == case.get("exit_status", 0), "exit status %d" % status)
        if "stderr" in case:
            with open(errors, encoding="utf-8", errors="replace") as f:
                said = f.read()
            check(re.search(case["stderr"], said) if case["stderr"] else not said, "standard error: %r" % said)
        ended = screens[-1][0]
        if "time_limit" in case:
            check(ended <= case["time_limit"], "the last screen came %.1f s after the key before it, "
                  "more than the time-outs allow (%.1f s)" % (ended, case["time_limit"]))
        bound = case.get("max_rss_mib", args.max_rss_mib) if args.max_rss_mib else 0
        if peak_kib is not None and bound:
            check(peak_kib <= bound * 1024, "peak memory %.1f MiB, more than %d MiB" % (peak_kib / 1024, bound))
        first = screens[0][1]
        if "locale" not in case:
            check(">[ 확인 ]<" in first and "██" not in first and "VAN사 명 :    " in first,
                  "at the start OK has the focus, the VAN fields are empty and the bar is hidden")
        for index, texts in case.get("screens", {}).items():
            for text in texts:
                check(text in screens[index][1], "%r on screen %d:\n%s" % (text, index, screens[index][1]))
        if "blocks" in case:
            blocks = screens[-1][1].count("██")
            check(blocks == case["blocks"], "%d blocks of the bar on the last screen" % blocks)
        trace = read_trace(os.path.join(work, "trace.jsonl"))
        events = [e["ev"] for e in trace]
        check(events.count("end") == 1 and events[-1] == "end",
              "the run ends once, through the clean-up: %s" % events[-3:])
        statuses = [e["text"] for e in trace if e["ev"] == "status"]
        check(statuses and statuses[-1] == MSG[case["status"]], "last status %r" % statuses[-1:])
        boxes = [e for e in trace if e["ev"] == "box"]
        expected = []
        for box in case["boxes"]:
            if box == "prompt":
                expected.append(("okcancel", None, prompt(van, case.get("version", VERSION))))
            elif isinstance(box, int):
                expected.append(("ok", box, MSG[box]))
            elif isinstance(box, tuple):
                expected.append(("ok", box[0], MSG[box[0]] + "\n\n" + box[1]))
            else:
                expected.append(("ok", None, box))
        causes = [e["cause"] for e in trace if e["ev"] == "cause"]
        check(causes == ([case["cause"]] if "cause" in case else []), "the trace's causes %r" % causes)
        check([(b["type"], b["msg"], b["text"]) for b in boxes] == expected,
              "boxes %.2000r, expected %.2000r" % ([(b["type"], b["msg"], b["text"]) for b in boxes],
                                                 expected))
        if "answers" in case:
            answers = [e["button"] for e in trace if e["ev"] == "answer"]
            check(answers == case["answers"], "answers %r" % answers)
        if "progress_end" in case:
            progress = [e["value"] for e in trace if e["ev"] == "progress" and e["op"] == "stepit"]
            check(progress and progress[-1] == case["progress_end"], "progress %r" % progress)
        if "caption" in case:
            check(any(" %s " % case["caption"] in s for _, s in screens[1:]),
                  "caption %s on the box" % case["caption"])

        if "refused" in case:
            said = [e["reason"] for e in trace if e["ev"] == "refused"]
            check(any(case["refused"] in reason for reason in said),
                  "the refusal %r in the trace: %r" % (case["refused"], said))
        if "refusal" in case:
            said = [e.get("output", "") for e in trace if e["ev"] == "process"]
            check(any(case["refusal"] in line for line in said),
                  "the package's refusal %r in the trace: %r" % (case["refusal"], said))

        check(not os.path.lexists(os.path.join(drive, "KVtemp")), "the work folder is gone")
        outside_after = snapshot(work, changing)
        if "drive_c" not in outside_before:
            outside_after.pop("drive_c", None)  # the drive folder a first run makes
        check(outside_after == outside_before, "outside the work folder: " +
              outside_changes(outside_before, outside_after))
        for text in case.get("never_on_screen", ()):
            for _, screen in screens:
                check(text not in screen, "%r on the screen:\n%s" % (text, screen))

        if case["commands"] is not None:
            commands = modem.logged()
            check(commands == case["commands"],
                  "modem received:\n  %s\nexpected:\n  %s" % ("\n  ".join(commands),
                                                             "\n  ".join(case["commands"])))
            log = "\n".join(commands)
            check(PASSWORD not in log and PASSWORD not in json.dumps(trace), "the password stays secret")

        after = read_tree(root)
        if callable(case["modem"]):
            case["modem"](before, after, package)
        elif case["modem"] == "untouched":
            check(after == before, "the modem's files are unchanged")
        elif case["modem"] == "updated":
            uploads = COMMON_UPLOADS + CERTIFICATES.get(van, []) + WEB_UPLOADS
            expected = {name: before[name] for name in before if name not in REMOVALS}
            for local, remote in uploads:
                expected[modem_name(expected, remote)] = hashlib.sha256(package[local]).hexdigest()
            check(after == expected, "the modem holds %s, expected %s" % (sorted(after), sorted(expected)))
        elif case["modem"] == "partial":
            check(not set(REMOVALS) & set(after), "the old files were removed")
            check(after.get("vxworks.z") != hashlib.sha256(package["vxworks.z"]).hexdigest(),
                  "the image on the modem is not the whole new image")
        if "after" in case:
            case["after"](ctx, trace)
        print("%s: ok (last screen %.1f s after its key, run %.1f s from the first key to the "
              "exit%s)" % (name, ended, took, "" if peak_kib is None
                           else ", peak memory %.1f MiB" % (peak_kib / 1024)))
        return 0
    except Failure as err:
        print("%s: FAILED: %s" % (name, err))
        print("work folder kept: " + work)
        work = None
        return 1
    finally:
        if watch:
            watch.stop.set()
        tmux.kill()
        if modem is not None:
            modem.stop()
        if work:
            shutil.rmtree(work, ignore_errors=True)


def run_without_terminal(args):
    """Without a terminal the utility says so in one line and ends with an error."""
    result = subprocess.run([args.korvupdate], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=10, env=dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1"))
    lines = result.stderr.splitlines()
    if result.returncode != 0 and len(lines) == 1 and "terminal" in lines[0] and not result.stdout:
        print("no_terminal: ok")
        return 0
    print("no_terminal: FAILED: status %d, stderr %r" % (result.returncode, result.stderr))
    return 1


def project_version():
    """The release's version, as the build names it (CMakeLists.txt's project line)."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        return re.search(r"^project\(KorvUpdate VERSION ([0-9.]+)", f.read(), re.M).group(1)


def run_command_line(args):
    """The Linux build answers --help and --version and refuses any other argument with
    its usage, before it looks for a terminal or a modem."""
    usage = r"^usage: KorvUpdate \[-h \| --help \| --version\]$"
    rows = [(["--help"], 0, usage, None),
            (["-h"], 0, usage, None),
            (["--version"], 0, r"\AKorvUpdate %s\n\Z" % re.escape(project_version()), None),
            (["--bogus"], 2, None, r'\AKorvUpdate: unknown argument "--bogus"\n' + usage[1:]),
            (["NICE.exe"], 2, None, r'\AKorvUpdate: unknown argument "NICE.exe"\n'),
            (["--version", "x"], 2, None, r'\AKorvUpdate: unknown argument "x"\n'),
            (["-x"], 2, None, r'unknown argument "-x"')]
    failed = 0
    for argv, status, out, err in rows:
        # No terminal and an address nobody listens on: a run of the dialog would show.
        result = subprocess.run([args.korvupdate] + argv, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=10, env=dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1",
                                                                 KORV_MODEM_PORT=str(free_port())))
        good = (result.returncode == status
                and (re.search(out, result.stdout, re.M) if out else not result.stdout)
                and (re.search(err, result.stderr, re.M) if err else not result.stderr))
        print("%s: %s (status %d)\n%s%s" % (argv, "ok" if good else "FAILED", result.returncode,
                                            result.stdout, result.stderr))
        failed += not good
    print("command_line: %s" % ("FAILED" if failed else "ok"))
    return 1 if failed else 0


def main(cases=None):
    """Runs one case of `cases` (this file's table, no_terminal and command_line when None)."""
    extra = {} if cases is not None else {"no_terminal": None, "command_line": None}
    cases = dict(CASES if cases is None else cases, **extra)
    parser = table_parser(__doc__, cases)
    parser.add_argument("--korvupdate", required=True)
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--korvupdate-signed", help="the utility built to trust --signing-key")
    parser.add_argument("--signing-key", help="the private key (PEM) the signed build trusts")
    parser.add_argument("--show-screens", action="store_true", help="print each screen waited for")
    parser.add_argument("--max-rss-mib", type=int, default=0,
                        help="fail when the utility's peak memory exceeds this (0: no bound)")
    args = parser.parse_args()
    if args.case == "no_terminal":
        return run_without_terminal(args)
    if args.case == "command_line":
        return run_command_line(args)
    return run_case(args, args.case, cases[args.case])


if __name__ == "__main__":
    sys.exit(main())
