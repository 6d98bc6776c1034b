#!/usr/bin/python3
"""Hostile packages, work folders and modems against the built KorvUpdate: one row a run.

Each row runs like a case of korv_e2e.py (the utility in tmux against the simulated modem
on 127.0.0.1) and checks the message, what the modem received (nothing, or exactly the
package's files), that nothing outside the work folder changed, that no work folder is
left, and prints how long the run took. A row that hangs meets the driver's hard limits.

    korv_hostile.py --korvupdate build/KorvUpdate --korvpack build/tools/korvpack \\
                    --modem-sim tools/modem-sim/modem_sim.py [--max-rss-mib N] ROW
    korv_hostile.py --list
"""

import hashlib
import json
import os
import signal
import stat
import struct
import sys
import time

import korv_e2e as e2e
from korv_e2e import (PASSWORD, SCREEN_DONE, SCREEN_EXTRACT_FAILED, SCREEN_FAILED, SCREEN_IDLE,
                      SCREEN_PROMPT, Failure, check, protocol, update_commands, write_files)
import cabinet  # noqa: E402  (on the path korv_e2e sets)

VAN = "NICE"
SMALL_IMAGE = 256 * 1024
USER = "adsl"


def trusted_work_area(ctx, screen):
    """At the prompt the package is unpacked: the work folders on the way are real
    folders of ours that nobody else can write to."""
    drive = ctx["drive"]
    for path in (drive, os.path.join(drive, "KVtemp"), os.path.join(drive, "KVtemp", "SetFile")):
        st = os.lstat(path)
        check(stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid()
              and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH),
              "%s is %s, owner %d" % (path, oct(st.st_mode), st.st_uid))


def update(**row):
    """A row where the update goes through: message 9, the modem holds the package."""
    steps = [(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", trusted_work_area),
             (SCREEN_DONE, "Enter")]
    base = dict(status=1, steps=steps, boxes=["prompt", 9], answers=["ok", "ok"],
                commands=protocol(update_commands(VAN)), modem="updated", progress_end=30)
    return dict(base, **row)


def refused_package(**row):
    """A row where the package fails: message 2, and the modem only gave its record."""
    base = dict(status=12, steps=[(SCREEN_IDLE, "Enter"), (SCREEN_EXTRACT_FAILED, "Enter")],
                boxes=[2], commands=protocol([]), modem="untouched")
    return dict(base, **row)


# Packages -----------------------------------------------------------------------------

def entries(data, name, required=True):
    """Offsets of the local (PK 3 4) and central (PK 1 2) headers that name `name`, with
    the offset of the name field and of its length in each."""
    encoded = name.encode()
    found = []
    for signature, length_at, name_at in ((b"PK\x03\x04", 26, 30), (b"PK\x01\x02", 28, 46)):
        at = data.find(signature)
        while at >= 0:
            (length,) = struct.unpack_from("<H", data, at + length_at)
            if length == len(encoded) and data[at + name_at:at + name_at + length] == encoded:
                found.append((signature, at, at + name_at))
            at = data.find(signature, at + 4)
    if required and len(found) < 2:
        raise Failure("no local and central header for %s in the package" % name)
    return found


def spoil_data(name):
    """A damaged package: one byte of the entry's stored data flipped."""
    def spoil(path):
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            for signature, at, name_at in entries(data, name):
                if signature == b"PK\x03\x04":
                    size, = struct.unpack_from("<I", data, at + 18)
                    extra, = struct.unpack_from("<H", data, at + 28)
                    data[name_at + len(name) + extra + size // 2] ^= 0xFF
            f.seek(0)
            f.write(data)
    return spoil


def renamed_package(extra, renames):
    """A package with the NICE files plus `extra`, whose entries are then renamed in place
    (names of the same length): the way to get names that korvpack itself refuses."""
    def make(ctx):
        path = os.path.join(ctx["folder"], VAN + ".exe")
        ctx["pack"](path, dict(ctx["package"], **extra))
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            for old, new in renames.items():
                # A folder may have no entry of its own.
                for _, _, name_at in entries(data, old, required=not old.endswith("/")):
                    data[name_at:name_at + len(old)] = new.encode()
            f.seek(0)
            f.write(data)
    return make


def script_package(script):
    """NICE.exe as an executable script; `script` is formatted with payload (a genuine
    package of the row's files, outside the package folder) and probe (a folder outside
    the work area the script may write to)."""
    def make(ctx):
        payload = os.path.join(ctx["work"], "payload", "NICE.exe")
        os.makedirs(os.path.dirname(payload))
        ctx["pack"](payload)
        probe = os.path.join(ctx["work"], "probe")
        os.makedirs(probe)
        path = os.path.join(ctx["folder"], VAN + ".exe")
        with open(path, "w") as f:
            f.write(script.format(payload=payload, probe=probe))
        os.chmod(path, 0o755)
    return make


EXITS_3 = """#!/bin/sh
'{payload}' "$@" || exit 100
echo unpacked >'{probe}/unpacked'
exit 3
"""

# Lists its open descriptors without opening one, writes them and its environment outside
# the work area, fills the terminal with text (a clear-screen first), then unpacks.
PROBE = """#!/usr/bin/python3
import json, os, sys
fds = {{}}
for fd in range(1024):
    try:
        os.fstat(fd)
    except OSError:
        continue
    try:
        fds[fd] = [os.readlink("/proc/self/fd/%d" % fd), os.isatty(fd)]
    except OSError:
        fds[fd] = ["?", os.isatty(fd)]
with open("{probe}/probe.json", "w") as f:
    json.dump({{"fds": fds, "env": dict(os.environ)}}, f)
for fd, text in ((1, "PROBE-STDOUT"), (2, "PROBE-STDERR")):
    try:
        os.write(fd, ("\\x1b[2J\\x1b[H" + ("%s " % text * 6 + "\\n") * 24).encode())
    except OSError:
        pass
os.execv("{payload}", ["{payload}"] + sys.argv[1:])
"""


def probe_saw_nothing(ctx, trace):
    with open(os.path.join(ctx["work"], "probe", "probe.json")) as f:
        probe = json.load(f)
    fds = {int(fd): value for fd, value in probe["fds"].items()}
    check(sorted(fds) == [0, 1, 2], "the package inherited descriptors %r" % fds)
    check(fds[0][0] == "/dev/null", "the package's stdin is %s" % fds[0][0])
    check(not fds[1][1] and not fds[2][1], "the package writes to the terminal: %r" % fds)
    env = probe["env"]
    leaked = sorted(k for k in env if k in ("KORV_FTP_PASSWORD", "KORV_FTP_USER")
                    or PASSWORD in env[k])
    check(not leaked, "the package's environment holds %s" % leaked)


# Leaves a child behind that would write into the package folder after the check, and
# names it for the test.
LEAVES_A_CHILD = """#!/bin/sh
'{payload}' "$@" || exit 100
sh -c 'sleep 5; echo late >"$KORV_DRIVE_C/KVtemp/SetFile/vxworks.z"' &
echo $! >'{probe}/child'
"""

# The same child in a session of its own, out of the package's process group: the
# package ends once the child is there.
LEAVES_A_CHILD_IN_ITS_OWN_SESSION = """#!/bin/sh
'{payload}' "$@" || exit 100
setsid sh -c 'echo $$ >"$0/child"; sleep 5; echo late >"$KORV_DRIVE_C/KVtemp/SetFile/vxworks.z"' '{probe}' &
while [ ! -s '{probe}/child' ]; do sleep 0.05; done
"""

# Ignores every signal it can and takes its time, with a child in a session of its own.
IGNORES_SIGNALS = """#!/bin/sh
trap '' INT TERM HUP
setsid sh -c 'echo $$ >"$0/escaped"; exec sleep 60' '{probe}' &
while [ ! -s '{probe}/escaped' ]; do sleep 0.05; done
echo $$ >'{probe}/child'
sleep 60
"""


def gone(pid):
    """No such process, or one that has ended and waits only to be reaped. A killed process
    takes a moment to be torn down on a busy machine: it has 2 s, well short of the 5 s the
    child sleeps before it writes."""
    deadline = time.monotonic() + 2
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def child_gone(ctx, screen, name="child"):
    with open(os.path.join(ctx["work"], "probe", name)) as f:
        pid = int(f.read())
    check(gone(pid), "the package's %s %d is still running" % (name, pid))


def probe_file(name):
    def checker(ctx, trace):
        check(os.path.exists(os.path.join(ctx["work"], "probe", name)),
              "the package never got as far as writing %s" % name)
    return checker


# The plan's files in capitals, as a Windows tool may store them: found all the same.
CAPITALS = {"config.reg": "CONFIG.REG", "dll.reg": "DLL.REG", "homemain.hkv": "HOMEMAIN.HKV"}


def capitals_package(ctx):
    files = {CAPITALS.get(name, name): data for name, data in ctx["package"].items()}
    ctx["pack"](os.path.join(ctx["folder"], VAN + ".exe"), files)


# Leaves config.reg twice, in two letter cases, as only a package that is a program can.
TWICE_IN_TWO_CASES = """#!/bin/sh
'{payload}' "$@" || exit 100
cp "$KORV_DRIVE_C/KVtemp/SetFile/config.reg" "$KORV_DRIVE_C/KVtemp/SetFile/CONFIG.REG"
"""


def kept_old(local):
    """The update went through without `local`: the modem keeps its own copy."""
    def checker(before, after, package):
        expected = {name: digest for name, digest in before.items() if name not in e2e.REMOVALS}
        for name, remote in e2e.COMMON_UPLOADS + e2e.CERTIFICATES[VAN] + e2e.WEB_UPLOADS:
            if name != local:
                expected[e2e.modem_name(expected, remote)] = hashlib.sha256(package[name]).hexdigest()
        check(after == expected, "the modem holds %s, expected %s" % (sorted(after), sorted(expected)))
    return checker


def fifo_package(ctx):
    os.mkfifo(os.path.join(ctx["folder"], VAN + ".exe"), 0o755)


def hollow_cabinet(ctx):
    """A cabinet package whose empty files are recorded inside the image's bytes."""
    empty = ["empty/%02d.txt" % i for i in range(20)]
    cab = cabinet.make_cab(dict(ctx["package"], **{name: b"x" for name in empty}))
    cabinet.make_carrier(cabinet.hollow(cab, empty, inside="vxworks.z"),
                         os.path.join(ctx["folder"], VAN + ".exe"))


# Work folders -------------------------------------------------------------------------

def stale_run(ctx):
    """What a killed run of another package left: a whole SetFile, and a read-back copy
    that matches its image."""
    stale = {"SetFile/" + name: b"stale " + data[:64] for name, data in ctx["package"].items()}
    stale["vxworks.z"] = stale["SetFile/vxworks.z"]
    stale["kv_re.tmp"] = e2e.RECORD
    write_files(os.path.join(ctx["drive"], "KVtemp"), stale)


def drive_folder(ctx):
    os.makedirs(ctx["drive"], mode=0o700)
    os.chmod(ctx["drive"], 0o700)


def work_root_link(ctx):
    drive_folder(ctx)
    os.symlink(ctx["outside"], os.path.join(ctx["drive"], "KVtemp"))


def world_writable_work_root(ctx):
    drive_folder(ctx)
    for folder in ("KVtemp", "KVtemp/SetFile"):
        os.mkdir(os.path.join(ctx["drive"], folder))
        os.chmod(os.path.join(ctx["drive"], folder), 0o777)
    write_files(os.path.join(ctx["drive"], "KVtemp"), {"planted": b"by someone else\n"})


def setfile_link(ctx):
    # Planted while the record is on its way: after the run made its work root afresh.
    os.symlink(os.path.join(ctx["outside"], "SetFile"),
               os.path.join(ctx["drive"], "KVtemp", "SetFile"))


def backslash_name(ctx):
    """Only an empty file named ..\\x\\NICE.exe in the package folder, and a package in
    the folder that name would reach as a path, which records that it ran."""
    elsewhere = os.path.join(ctx["work"], "x")
    os.makedirs(elsewhere)
    with open(os.path.join(elsewhere, "NICE.exe"), "w") as f:
        f.write("#!/bin/sh\necho ran >'%s/ran'\n" % elsewhere)
    os.chmod(os.path.join(elsewhere, "NICE.exe"), 0o755)
    literal = os.path.join(ctx["folder"], "..\\x\\NICE.exe")
    open(literal, "w").close()
    os.chmod(literal, 0o755)


# The modem ------------------------------------------------------------------------------

def terminate_after(seconds):
    def act(ctx):
        time.sleep(seconds)
        with open(os.path.join(ctx["work"], "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    return act


def no_secret_in_trace(ctx, trace):
    text = json.dumps(trace, ensure_ascii=False)
    check(USER not in text and PASSWORD not in text, "the trace holds the user or the password")
    echoed = [e for e in trace if "****" in json.dumps(e, ensure_ascii=False)
              and e["ev"] in ("box", "ftp") and "PASS" not in e.get("sent", "")]
    check(echoed, "no masked echo in the trace")


def kept_removals(before, after, package):
    """The removals were refused and the uploads went through."""
    expected = dict(before)
    uploads = e2e.COMMON_UPLOADS + e2e.CERTIFICATES[VAN] + e2e.WEB_UPLOADS
    for local, remote in uploads:
        expected[e2e.modem_name(expected, remote)] = hashlib.sha256(package[local]).hexdigest()
    check(after == expected, "the modem holds %s, expected %s" % (sorted(after), sorted(expected)))


ENDLESS_RECORD = b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][V"
ECHO = "{user} may not do that with {password}."

ROWS = {
    # A killed run's files are never taken for this run's: the damaged package fails.
    "stale_files_and_damaged_package": refused_package(
        prepare=stale_run, spoil_package=spoil_data("vxworks.z")),
    # The removals would take the modem's certificate with no replacement to send.
    "package_without_its_certificate": dict(
        status=1, omit=["SERVER2.PEM"],
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"], commands=protocol([], confirmed=True),
        modem="untouched", progress_end=2),
    "package_unpacks_everything_and_exits_3": refused_package(
        make_package=script_package(EXITS_3), after=probe_file("unpacked")),
    "package_prints_and_probes": update(
        make_package=script_package(PROBE), after=probe_saw_nothing,
        never_on_screen=["PROBE-STDOUT", "PROBE-STDERR"]),
    "work_root_is_a_link": update(prepare=work_root_link),
    "work_root_is_world_writable": update(prepare=world_writable_work_root),
    "package_folder_is_a_link": update(
        faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "delay": 1.5}]},
        on_command=[("RETR revision.txt", setfile_link)]),
    "package_named_with_backslashes": refused_package(make_package=backslash_name),
    # A modem that sends its record without end: the download stops, the run ends.
    "endless_record": dict(
        status=12, record=ENDLESS_RECORD, timeout_ms=30000, file_limit_mib=16,
        faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "endless_data"}]},
        steps=[(SCREEN_IDLE, "Enter"), ("확인할 수 없습니다.", "Enter")], boxes=[7],
        commands=protocol([], quit=False), modem="untouched"),
    # A modem that drips its data, a byte every half second, meets every time-out: the
    # speed floor ends the record's download (message 7) and the image's read-back
    # (message 10, never 9) within the I/O time-out and a little.
    "record_drips": dict(
        status=12, faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "drip"}]},
        steps=[(SCREEN_IDLE, "Enter"), ("확인할 수 없습니다.", "Enter")], boxes=[7], exit_within=10,
        commands=protocol([], quit=False), modem="untouched"),
    "image_read_back_drips": dict(
        status=1, faults={"rules": [{"cmd": "RETR", "arg": "vxworks.z", "action": "drip"}]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"],
        commands=protocol(update_commands(VAN), quit=False), modem="updated", progress_end=28),
    # The image arrives whole and the modem then refuses it (its flash failed): never "done".
    "image_refused_after_its_data": dict(
        status=1, faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "end_reply": "451 Flash write failed."}]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"],
        commands=protocol(update_commands(VAN)), modem="updated", progress_end=28),
    # The image's upload stalls and the I/O time-out is a minute away: SIGTERM ends the
    # run within a few seconds, through the clean-up, and says the modem may be half updated.
    "terminated_during_stalled_upload": dict(
        status=1, timeout_ms=60000, exit_status=128 + signal.SIGTERM, exit_within=12,
        faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "action": "stall",
                           "after_bytes": 65536}]},
        on_command=[("STOR vxworks.z", terminate_after(1.0))],
        stderr=r"\A[^\n]*: the update was stopped after it began to change the modem: the modem may be half "
               r"updated\. Run [^\n]* again before switching the modem off\.\n\Z",
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter")],
        boxes=["prompt"], answers=["ok"],
        commands=protocol(update_commands(VAN)[:6], quit=False),
        modem="partial"),
    # The box shows the modem's text with the secrets hidden; the trace never holds them.
    "login_reply_echoes_user_and_password": dict(
        status=12, faults={"rules": [{"cmd": "PASS", "reply": "530 " + ECHO}]},
        steps=[(SCREEN_IDLE, "Enter"), ("530 **** may not", "Enter")],
        boxes=["530 **** may not do that with ****."],
        commands=protocol([], login="refused"), modem="untouched", after=no_secret_in_trace),
    "removal_replies_echo_user_and_password": update(
        faults={"rules": [{"cmd": "DELE", "reply": "550 " + ECHO}]},
        modem=kept_removals, after=no_secret_in_trace),
    # Names a Windows disk cannot hold: the package is refused before it writes anything.
    "package_holds_a_device_name": refused_package(
        make_package=renamed_package({"COM": b"device\n"}, {"COM": "CON"})),
    # Windows finds the plan's files whatever their letter case; two names that differ
    # only in it are never guessed between: neither is sent.
    "package_names_in_capitals": update(make_package=capitals_package),
    "package_leaves_a_name_in_two_cases": update(
        make_package=script_package(TWICE_IN_TWO_CASES), modem=kept_old("config.reg"),
        commands=protocol([c for c in update_commands(VAN) if c != "STOR config.reg"])),
    # Nothing a package starts outlives it, and a stop ends a package that ignores signals.
    "package_leaves_a_child_behind": update(
        make_package=script_package(LEAVES_A_CHILD),
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", child_gone), (SCREEN_DONE, "Enter")]),
    "package_leaves_a_child_in_its_own_session": update(
        make_package=script_package(LEAVES_A_CHILD_IN_ITS_OWN_SESSION),
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", child_gone), (SCREEN_DONE, "Enter")]),
    "terminated_while_the_package_ignores_signals": dict(
        status=12, exit_status=128 + signal.SIGTERM, exit_within=3,
        make_package=script_package(IGNORES_SIGNALS),
        on_command=[("RETR revision.txt", terminate_after(1.0))],
        # Message 2 goes to the trace, but the stop ends the run before it is drawn.
        steps=[(SCREEN_IDLE, "Enter")], boxes=[2], commands=protocol([]), modem="untouched",
        after=lambda ctx, trace: [child_gone(ctx, None, name) for name in ("child", "escaped")]),
    # A FIFO in the package's place is not waited on.
    "package_is_a_fifo": refused_package(make_package=fifo_package),
    # Empty files need no unpacking, wherever the cabinet records them.
    "cabinet_with_empty_files_inside_the_image": update(make_package=hollow_cabinet),
    "package_names_differ_in_case": refused_package(
        make_package=renamed_package({"A": b"file\n", "z/b": b"file in folder\n"},
                                     {"z/b": "a/b", "z/": "a/"})),
}
for row in ROWS.values():
    row.setdefault("image_size", SMALL_IMAGE)
    row.setdefault("van", VAN)

if __name__ == "__main__":
    sys.exit(e2e.main(ROWS))
