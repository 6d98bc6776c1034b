#!/usr/bin/python3
"""One table of modem and package faults that both builds must meet alike.

Each row names a fault of the simulated modem or of the package, ONE outcome (exit status
and report of korvcheck, or the boxes of a whole KorvUpdate run) and ONE time bound, and
runs against the Linux build or, under Wine, against the Windows build. A row that one
build passes and the other fails is a failing test: the two builds decide every rule in
the same portable code, so they must end alike.

    contract.py --build linux --korvcheck build/korvcheck --korvpack build/tools/korvpack \\
                --modem-sim tools/modem-sim/modem_sim.py [...] ROW
    run.sh WINE_DIR contract.py --build windows --korvcheck build-win/korvcheck.exe \\
                --stub build-win/tools/korvstub.exe [...] ROW
    contract.py --list

Rows of kind "korvcheck" run korvcheck (the cheapest way to meet a fault with both builds:
korvcheck.exe is a console program); rows of kind "korvupdate" and "fault" run a whole
update, driven through tmux (tests/e2e/korv_e2e.py) or xdotool (tests/wine/gui_test.py).
The Linux build's matrix of every fault at every command (korv_faults.py) has the same
shape: a fault script, the boxes, the modem's commands, what the modem holds afterwards.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The e2e folder last, so that first: its korvcheck_test is the table of rows (the Wine
# folder has a korvcheck_test of its own).
sys.path.insert(0, os.path.join(HERE, "..", "wine"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))
import cabinet  # noqa: E402
import gui_test as gui  # noqa: E402
import harness  # noqa: E402
import korv_e2e as e2e  # noqa: E402
import korv_faults  # noqa: E402
import korvcheck_test  # noqa: E402
from harness import SKIPPED, Failure, Modem, Skip, check, table_parser, windows_path  # noqa: E402
from harness.wine import WineRun, start_server  # noqa: E402
from korv_e2e import PASSWORD  # noqa: E402

CONNECT_S = 5  # KORV_CONNECT_TIMEOUT_MS / 1000 in every row
IO_S = 5       # KORV_IO_TIMEOUT_MS / 1000, unless a row sets its own
# On top of the time-outs: a program's start (korvcheck.exe under Wine takes 7 to 13 s with
# three Wine prefixes busy on two cores, even once warm) and the run's own work.
MARGIN = 15
# A run still going this long after its bound is stopped: the row has failed already.
OVERRUN = 10
COULD_NOT = r"^could not check: "
# The long password of the echo rows: the modem's reply carries it past a display cut.
SECRET = "birchlot-sQ7zK"
HANGUL_CP949 = "\ud55c\uae00"  # two double-byte characters in code page 949

LATE_CHILD_S = 5  # the package's child writes its mark this long after it started


def padded_record(size):
    """An accepted record padded with comment lines to `size` bytes."""
    head = b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][V2.40]\r\n"
    return head + (b"#" * 78 + b"\r\n") * ((size - len(head)) // 80)


def no_piece_of(secret, texts, size=4):
    for text in texts:
        for at in range(len(secret) - size + 1):
            check(secret[at:at + size] not in text, "%r (of the password) in %.300r" % (secret[at:at + size], text))


def package_env_clean(ctx):
    env_file = ctx["marker"] + ".env"
    check(os.path.exists(env_file), "the package did not run (no %s)" % env_file)
    with open(env_file, "rb") as f:
        env = f.read().decode("latin-1")
    names = [v.split("=", 1)[0] for v in re.split("[\0\n]", env) if "=" in v]
    check("KORV_FTP_USER" not in names and "KORV_FTP_PASSWORD" not in names,
          "the package sees %s" % [n for n in names if n.startswith("KORV_FTP")])
    check(SECRET not in env and ctx["user"] not in env, "the package's environment holds the login")


def child_never_wrote(ctx):
    check(os.path.exists(ctx["marker"] + ".ran"), "the package did not run")
    # The child writes its mark LATE_CHILD_S after the package started, which was after
    # korvcheck started: wait until then and a second more.
    time.sleep(max(0.0, ctx["started"] + LATE_CHILD_S + 1.5 - time.monotonic()))
    check(not os.path.exists(ctx["marker"] + ".late"), "the package's child outlived the run and wrote its mark")


def cut_at_character(ctx):
    report = json.loads(ctx["out"])
    shown = report.get("login_text") or ""
    # 254 bytes of code page 949 hold "530 ", 249 x and half of the first Hangul character.
    check(shown == "530 " + "x" * 249, "the login text shown: %r" % shown[-12:])


# Each row: `kind` (korvcheck by default), what the modem holds and does (`record`,
# `faults`, `package`: None for the modem alone, "ours" for korvpack's package for the
# build, "program" for a program of the row in its place, "cabinet" for a cabinet carrier),
# the settings (`env`, `password`, `io_s`), the outcome (`status`, `lines`, `secret`,
# `after`) and the bound (`within`, seconds from the start to the exit).
ROWS = {
    # A greeting of 220- lines that never ends: the greeting's wait is bounded as a whole,
    # not by the pause between two lines.
    "endless_greeting": dict(
        faults={"greet": "endless"}, status=2, within=CONNECT_S + MARGIN, lines=[COULD_NOT],
        modem_asked=False),
    # The reply to the record's RETR is 200- lines for ever: the wait for a reply is bounded
    # as a whole by the I/O time-out.
    "endless_reply_to_record": dict(
        faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "endless_lines"}]},
        status=2, within=CONNECT_S + IO_S + MARGIN, lines=[COULD_NOT]),
    # The record in 6 KiB bursts every 9 s (683 B/s) with a 10 s I/O time-out: below the
    # 1 KiB/s floor over the window, whatever the bursts do to a shorter measure.
    "drip_in_bursts": dict(
        record=padded_record(60 * 1024), io_s=10,
        faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "drip",
                           "drip_bytes": 6144, "drip_every": 9}]},
        status=2, within=CONNECT_S + 2 * 10 + MARGIN, lines=[COULD_NOT + "the modem stopped answering"]),
    # A port setting past 65535 is refused as a setting: nothing is contacted, neither the
    # port it names modulo 65536 (the modem's) nor the factory port 21 (a witness listens
    # there, as root can), and the technician sees the modem-unreachable text.
    "port_out_of_range": dict(
        env=lambda port: {"KORV_MODEM_PORT": str(65536 + port)}, status=2, within=MARGIN,
        lines=[COULD_NOT, "모뎀에 연결할 수 없습니다."], modem_asked=False, witness_port=21),
    # The modem echoes the password after 240 other bytes of its refusal: masked before the
    # text is cut for display, so no piece of it shows, in the report, its JSON or the trace.
    "password_echoed_late": dict(
        password=SECRET, faults={"rules": [{"cmd": "PASS", "reply": "530 " + "y" * 240 + "{password} refused."}]},
        status=2, within=MARGIN, lines=[r"\*\*\*\*"], secret=SECRET, json_too=True),
    # A refusal cut for display in the middle of a double-byte character: the cut falls on
    # the character boundary before it, the same in both builds.
    "reply_cut_at_a_character": dict(
        faults={"rules": [{"cmd": "PASS", "reply": "530 " + "x" * 249 + HANGUL_CP949 * 20, "encoding": "cp949"}]},
        password="not-the-password", json=True, status=2, within=MARGIN, after=cut_at_character),
    # A package that is a program (the unkeyed build runs it): it never sees the login.
    "package_never_sees_the_login": dict(
        package="program", program="env", password=SECRET, user="korvtech7", status=2, within=MARGIN,
        modem_asked=None, after=package_env_clean),
    # A package's child that leaves its process group (Linux) or holds its job (Windows)
    # is still ended with the run: it never writes its mark afterwards.
    "package_child_outlives_it": dict(
        package="program", program="child", status=2, within=MARGIN, modem_asked=None,
        after=child_never_wrote),
    # A cabinet of one 128 MiB folder of zeros with 20 one-byte files at its end, read by
    # the build with a trusted key: its reader never goes back through the folder for each
    # file, so the package is refused (it is not signed) within the bound.
    "cabinet_read_once": dict(
        package="cabinet", keyed=True, status=2, within=30, lines=[COULD_NOT], modem_asked=False),
    # A whole update whose config.reg upload the modem refuses after its data (vsftpd with
    # its disk full): every other upload and the read-back go on, message 10, QUIT at the
    # end, and the trace shows the 451.
    "upload_refused_after_data": dict(
        kind="korvupdate",
        faults={"rules": [{"cmd": "STOR", "arg": "config.reg", "end_reply": "451 Failure writing to local file."}]},
        boxes=["prompt", 10], within=IO_S + MARGIN, refused_reply="451 Failure writing to local file."),
    # The modem takes the first 64 KiB of a 2 MiB image and then, its disk full, closes the
    # data connection under the upload and answers 451: the write under way fails, yet the
    # 451 is the upload's answer and the connection goes on to every other file and the
    # read-back.
    "upload_refused_during_data": dict(
        kind="korvupdate", file="vxworks.z", image_size=2 << 20,
        faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "action": "refuse_data", "after_bytes": 65536}]},
        boxes=["prompt", 10], within=IO_S + MARGIN, refused_reply="451 Failure writing to local file."),
}


# Rows of kind "fault": a whole run against a faulty modem, NICE's package and a record the
# build accepts. Each: the fault script, the boxes in order (the prompt, a catalogue number
# or a text), where the bar ends (None: never shown), the transfer commands the modem
# receives (RETR, STOR, DELE), and the bound: seconds from the key before the last box to
# that box. Optional: files the package leaves out, the record's VAN version, the key that
# answers the last box, whether the image reached the modem, the first or last ftp event of
# the trace, and whether the dialog must answer throughout (`watch`: a Windows program
# watches it, so the Windows build's run alone checks it).
NICE = gui.NICE_COMMANDS


def fault(faults, boxes, progress, commands, within=MARGIN, **more):
    return dict(kind="fault", faults=faults and {"rules": faults}, boxes=boxes, progress=progress,
                commands=commands, within=within, **more)


ROWS.update({
    "login_refused": fault(
        [{"cmd": "PASS", "reply": "530 Not logged in."}],
        # A refused login shows the modem's own reply.
        ["530 Not logged in."], None, []),
    "record_refused": fault(
        [{"cmd": "RETR", "arg": "revision.txt", "reply": "550 No such file."}], [7], None, NICE[:1]),
    "image_upload_refused": fault(
        [{"cmd": "STOR", "arg": "vxworks.z", "reply": "553 Could not create file."}], ["prompt", 10], 28, NICE),
    # The image arrives whole and the modem then refuses it (its flash failed): the upload
    # failed, whatever the read-back shows.
    "image_refused_after_its_data": fault(
        [{"cmd": "STOR", "arg": "vxworks.z", "end_reply": "451 Flash write failed."}], ["prompt", 10], 28, NICE,
        image_sent=True),
    "image_kept_old": fault(
        [{"cmd": "STOR", "arg": "vxworks.z", "action": "keep_old"}], ["prompt", 10], 28, NICE),
    "dropped_during_removals": fault(
        [{"cmd": "DELE", "arg": "SERVER2.PEM", "action": "drop"}], ["prompt", 10], 28, NICE[:3]),
    # A modem that goes silent: the one command is given up at the I/O time-out with the
    # connection, and nothing later is sent or traced.
    "silent_during_removals": fault(
        [{"cmd": "DELE", "arg": "SERVER2.PEM", "action": "mute"}], ["prompt", 10], 28, NICE[:3],
        within=IO_S + MARGIN, last_ftp=("DELE SERVER2.PEM", ""), watch=True),
    # A reply of 200- lines that never ends, to a command after the login: the command is
    # given up at its bound (the I/O time-out), nothing later is sent or traced, and the run
    # ends. The trace never shows that reply as finished (the Linux build's holds the lines
    # read so far; WinInet hands the Windows build none of them).
    "endless_reply_during_removals": fault(
        [{"cmd": "DELE", "arg": "SERVER2.PEM", "action": "endless_lines"}], ["prompt", 10], 28, NICE[:3],
        within=IO_S + MARGIN, last_ftp=("DELE SERVER2.PEM", None), watch=True),
    # A modem slow to send its record (8 s, within a 10 s time-out): the update goes on, and
    # the dialog answers all the while it waits (it paints, never "Not Responding").
    "slow_record": fault(
        [{"cmd": "RETR", "arg": "revision.txt", "delay": 8}], ["prompt", 9], 30, NICE, io_s=10,
        image_sent=True, watch=True),
    # The read-back's PORT refused: the RETR never goes out and is not traced as sent.
    "read_back_port_refused": fault(
        [{"cmd": "PORT", "nth": 12, "reply": "550 Not allowed."}], ["prompt", 10], 28, NICE[:-1],
        image_sent=True, last_ftp=("PORT", "550 Not allowed.")),
    # Replies that echo the user name and the password: neither the box nor the trace shows them.
    "login_refused_echoing": fault(
        [{"cmd": "PASS", "reply": "530 User {user} password {password} refused."}],
        ["530 User **** password **** refused."], None, [],
        last_ftp=("PASS ****", "530 User **** password **** refused.")),
    # A refusal longer than the box's text: its first 254 bytes show.
    "login_refused_at_length": fault(
        [{"cmd": "PASS", "reply": "530 " + "Login incorrect; " * 30}],
        [("530 " + "Login incorrect; " * 30)[:254]], None, []),
    # The modem never logged the user in: it refuses the TYPE before the record's RETR,
    # which is then never sent.
    "login_echoing": fault(
        [{"cmd": "PASS", "reply": "230 User {user} logged in"}], [7], None, [],
        first_ftp=("PASS ****", "230 User **** logged in")),
    # A package without one web page: its upload is passed over, never traced as sent.
    "package_without_a_page": fault(
        None, ["prompt", 9], 30, [c for c in NICE if c != "STOR \\doc\\korv.hkv"], leave_out=["korv.hkv"],
        image_sent=True),
    # A record whose VAN version runs for 60 KB: the prompt comes up at once, showing what
    # fits, and Esc answers it.
    "long_version": fault(None, ["prompt"], None, NICE[:1], version="V" * 60000, last_key="Escape"),
    # A record of 10 MiB: its download stops at 64 KiB.
    "ten_mib_record": fault(None, [7], None, NICE[:1], version="V" * (10 << 20)),
})


def fault_status(row):
    """The status text a fault row's run ends with: the updating text once the prompt is
    confirmed, else the connecting text."""
    return 1 if len(row["boxes"]) > 1 and row["boxes"][0] == "prompt" else 12


def fault_linux(args, name, row):
    """A fault row through the tmux driver, whose own checks include every box, the bar,
    the last status text, the time bound and the work folder."""
    screens = [(e2e.SCREEN_PROMPT if box == "prompt" else korv_faults.SCREEN_BY_MSG[box] if isinstance(box, int)
                else box[:12]) for box in row["boxes"]]
    keys = ["Enter"] * (len(screens) - 1) + [row.get("last_key", "Enter")]
    version = row.get("version", e2e.VERSION)

    def modem(before, after, package):
        image = hashlib.sha256(package["vxworks.z"]).hexdigest() if row.get("image_sent") else before["vxworks.z"]
        check(after.get("vxworks.z") == image, "the modem's image is not the one expected")

    def traced(ctx, trace):
        received = ctx["modem"].logged()
        transfer = [c for c in received if c.split()[0] in ("RETR", "STOR", "DELE")]
        check(transfer == row["commands"], "the modem's commands, got %r" % transfer)
        with open(os.path.join(ctx["work"], "trace.jsonl"), "rb") as f:
            raw = f.read()
        gui.check_ftp_events([e for e in trace if e["ev"] == "ftp"], received, raw, row, (b"adsl", PASSWORD.encode()))

    io_s = row.get("io_s", IO_S)
    case = dict(status=fault_status(row), van="NICE", faults=row["faults"], timeout_ms=io_s * 1000,
                record=b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][" + version.encode() + b"]\r\n",
                version=version, omit=row.get("leave_out", ()),
                steps=[(e2e.SCREEN_IDLE, "Enter")] + list(zip(screens, keys)),
                boxes=row["boxes"], commands=None, modem=modem, time_limit=row["within"], after=traced)
    if row["progress"] is not None:
        case["progress_end"] = row["progress"]
    if not case["omit"]:
        del case["omit"]
    e2e_args = argparse.Namespace(korvupdate=args.korvupdate, korvpack=args.korvpack, modem_sim=args.modem_sim,
                                  korvupdate_signed=None, signing_key=None, show_screens=False, max_rss_mib=0)
    if e2e.run_case(e2e_args, name, case) != 0:
        raise Failure("see above")


def fault_windows(args, name, row, work):
    """A fault row through the Wine driver's own run of a fault, with the same time-outs as
    the Linux run."""
    check(args.korvupdate, "no KorvUpdate.exe (--korvupdate)")
    folder = os.path.join(work, "run")
    os.makedirs(folder)
    timeout_ms = str(row.get("io_s", IO_S) * 1000)
    gui_args = argparse.Namespace(korvpack=args.korvpack, stub=args.stub, modem_sim=args.modem_sim,
                                  exe=args.korvupdate, answer_probe=args.answer_probe)
    start_server()
    run, took = gui.run_fault(gui_args, name, row, folder, bound=row["within"] + OVERRUN,
                              extra_env={"KORV_CONNECT_TIMEOUT_MS": timeout_ms, "KORV_IO_TIMEOUT_MS": timeout_ms})
    statuses = run.texts("status")
    check(statuses and statuses[-1] == e2e.MSG[fault_status(row)], "the last status %r" % statuses[-1:])
    check(took <= row["within"], "the last box came %.1f s after the key before it, bound %d s"
          % (took, row["within"]))
    print("%s: the last box %.1f s after the key before it" % (name, took))


def linux_program(row, marker):
    if row["program"] == "env":
        return "#!/bin/sh\nenv >'%s.env'\necho ran >'%s.ran'\n" % (marker, marker)
    # A child in a session of its own: out of the package's process group.
    return ("#!/bin/sh\necho ran >'{m}.ran'\n"
            "setsid sh -c 'echo $$ >\"{m}.pid\"; sleep {late}; echo late >\"{m}.late\"' "
            "</dev/null >/dev/null 2>&1 &\nexit 0\n").format(m=marker, late=LATE_CHILD_S)


def make_package(args, row, folder, work):
    """The row's package in `folder` as NICE.exe; returns the marker path of a program."""
    path = os.path.join(folder, "NICE.exe")
    marker = path
    kind = row.get("package", "ours" if row.get("kind") == "korvupdate" else None)
    if kind == "ours":
        harness.make_package(args.korvpack, path, e2e.package_files("NICE", korvcheck_test.IMAGE_SIZE),
                             stub=args.stub if args.build == "windows" else None)
    elif kind == "program" and args.build == "linux":
        with open(path, "w") as f:
            f.write(linux_program(row, marker))
        os.chmod(path, 0o755)
    elif kind == "program":
        check(args.hostile_package, "no marking program built (--hostile-package)")
        shutil.copy(args.hostile_package, path)
        flags = ["dump-env"] if row["program"] == "env" else ["leave-child"]
        for flag in flags:
            open(os.path.join(folder, flag), "w").close()
    elif kind == "cabinet":
        missing = cabinet.missing_tools()
        if missing:
            raise Skip("missing " + missing)
        files = {"a-zeros.bin": bytes(128 << 20)}
        files.update({"z%02d.txt" % i: b"%d" % (i % 10) for i in range(20)})
        cabinet.make_carrier(cabinet.make_cab(files), path)
    return marker


def run_korvcheck(args, row, folder, port, work, extra):
    """Runs the build's korvcheck in `folder`; returns (status, stdout, stderr, seconds)."""
    keyed = row.get("keyed")
    program = args.korvcheck_signed if keyed else args.korvcheck
    check(program, "no korvcheck built with a trusted key (--korvcheck-signed)")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", KORV_MODEM_ADDRESS="127.0.0.1",
               KORV_MODEM_PORT=str(port), KORV_FTP_USER=row.get("user", "adsl"),
               KORV_FTP_PASSWORD=row.get("password", PASSWORD),
               KORV_CONNECT_TIMEOUT_MS=str(CONNECT_S * 1000),
               KORV_IO_TIMEOUT_MS=str(row.get("io_s", IO_S) * 1000), TMPDIR=os.path.join(work, "tmp"),
               KORV_DRIVE_C=os.path.join(work, "drive_c"))
    env.update(row["env"](port) if "env" in row else {})
    trace = os.path.join(work, "trace.jsonl")
    if args.build == "windows":
        # As the release lays it out: in a folder of its own, run from the package's folder.
        os.makedirs(os.path.join(folder, "korvcheck"), exist_ok=True)
        shutil.copy(program, os.path.join(folder, "korvcheck", "korvcheck.exe"))
        command = ["wine", "korvcheck\\korvcheck.exe"]
        env.update(KORV_TRACE=windows_path(trace), WINEDEBUG="-all")
    else:
        command = [program]
        env.update(KORV_TRACE=trace)
    command += extra + (["NICE.exe"] if row.get("package") else [])
    bound = row["within"]
    started = time.monotonic()
    run = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)
    try:
        out, err = run.communicate(timeout=bound + OVERRUN)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        out, err = run.communicate()
        raise Failure("still running %d s after the start, its bound is %d s; it said:\n%s%s"
                      % (bound + OVERRUN, bound, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")))
    took = time.monotonic() - started
    return run.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), took, started


def warm_up_wine(args, folder):
    """Starts the prefix's server and loads korvcheck.exe once, so a row's time is its own."""
    start_server()
    os.makedirs(os.path.join(folder, "korvcheck"), exist_ok=True)
    shutil.copy(args.korvcheck, os.path.join(folder, "korvcheck", "korvcheck.exe"))
    subprocess.run(["wine", "korvcheck\\korvcheck.exe", "--version"], cwd=folder, timeout=180,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"))


def contacted(witness):
    try:
        witness.accept()[0].close()
        return True
    except BlockingIOError:
        return False


def korvcheck_row(args, name, row, work):
    folder = os.path.join(work, "run")
    os.makedirs(folder)
    os.makedirs(os.path.join(work, "tmp"))
    if args.build == "windows":
        warm_up_wine(args, folder)
    marker = make_package(args, row, folder, work)
    modem = Modem(work, files={"revision.txt": row.get("record", e2e.RECORD), "vxworks.z": b"old image\n"},
                  faults=row.get("faults"), user="adsl", password=PASSWORD, sim=args.modem_sim)
    port = modem.port
    witness = None
    if "witness_port" in row:
        witness = socket.socket()
        witness.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            witness.bind(("127.0.0.1", row["witness_port"]))
            witness.listen(8)
            witness.setblocking(False)
        except OSError as err:
            print("no witness on port %d (%s): only the modem's port is watched" % (row["witness_port"], err))
            witness.close()
            witness = None
    try:
        runs = [["--json"]] if row.get("json") else [[]] + ([["--json"]] if row.get("json_too") else [])
        said = []
        for extra in runs:
            try:
                status, out, err, took, started = run_korvcheck(args, row, folder, port, work, extra)
            except Failure as failure:
                if witness is not None and contacted(witness):
                    raise Failure("%s; port %d was contacted" % (failure, row["witness_port"]))
                raise
            print("%s %s: exit %d after %.1f s\n%s%s" % (args.build, " ".join(extra), status, took, out, err))
            said += [out, err]
            check(status == row["status"], "exit status %d, not %d" % (status, row["status"]))
            check(took <= row["within"], "took %.1f s, more than its bound of %d s" % (took, row["within"]))
            for pattern in row.get("lines", []):
                check(re.search(pattern, out, re.M), "no line matches %r" % pattern)
            for text in row.get("never", []):
                check(text not in out, "the report says %r" % text)
            if "after" in row:
                row["after"](dict(marker=marker, out=out, started=started, user=row.get("user", "adsl")))
        if row.get("secret"):
            trace = os.path.join(work, "trace.jsonl")
            with open(trace, "rb") as f:
                said.append(f.read().decode("utf-8", "replace"))
            no_piece_of(row["secret"], said)
        check(witness is None or not contacted(witness), "port %d was contacted" % row.get("witness_port", 0))
        if row.get("modem_asked") is not None:
            commands = modem.logged()
            check(bool(commands) == row.get("modem_asked", True), "the modem received %r" % commands)
    finally:
        if witness is not None:
            witness.close()
        modem.stop()
        pid_file = marker + ".pid"
        if os.path.exists(pid_file):  # the Linux child of the child row, if it is still there
            try:
                os.kill(int(open(pid_file).read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass


def korvupdate_linux(args, name, row):
    """The row through the tmux driver, whose checks include every box, the modem's commands
    (QUIT last), the trace's end and the work folder."""
    van = "NICE"
    reply = row["refused_reply"]

    def holds_the_rest(before, after, package):
        import hashlib
        check(after.get("SERVER2.PEM") == hashlib.sha256(package["SERVER2.PEM"]).hexdigest(),
              "the certificate SERVER2.PEM is not on the modem")
        check(after.get("doc/korv.hkv") == hashlib.sha256(package["korv.hkv"]).hexdigest(),
              "the last page is not on the modem")

    stor = "STOR " + row.get("file", "config.reg")

    def traced(ctx, trace):
        replies = [e.get("reply", "") for e in trace if e["ev"] == "ftp" and e.get("sent") == stor]
        check(any(r.startswith(reply) for r in replies), "the trace's replies to %s: %r" % (stor, replies))

    case = dict(status=1, van=van, faults=row["faults"], timeout_ms=IO_S * 1000,
                image_size=row.get("image_size", korvcheck_test.IMAGE_SIZE),
                steps=[(e2e.SCREEN_IDLE, "Enter"), (e2e.SCREEN_PROMPT, "Enter"), (e2e.SCREEN_FAILED, "Enter")],
                boxes=["prompt", 10], answers=["ok", "ok"], commands=e2e.protocol(e2e.update_commands(van)),
                modem=holds_the_rest, progress_end=28, time_limit=row["within"], after=traced)
    e2e_args = argparse.Namespace(korvupdate=args.korvupdate, korvpack=args.korvpack, modem_sim=args.modem_sim,
                                  korvupdate_signed=None, signing_key=None, show_screens=False, max_rss_mib=0)
    if e2e.run_case(e2e_args, name, case) != 0:
        raise Failure("see above")


def korvupdate_windows(args, name, row, work):
    """The row through the Wine driver's own helpers: the dialog, its boxes, the trace."""
    check(args.korvupdate, "no KorvUpdate.exe (--korvupdate)")
    folder = os.path.join(work, "run")
    os.makedirs(folder)
    gui_args = argparse.Namespace(korvpack=args.korvpack, stub=args.stub, modem_sim=args.modem_sim)
    files = dict(gui.NICE_FILES)
    if "image_size" in row:
        files["vxworks.z"] = (bytes(range(256)) * (row["image_size"] // 256 + 1))[:row["image_size"]]
    gui.make_nice_package(gui_args, folder, files=files)
    start_server()
    with gui.start_modem(gui_args, work, faults=row["faults"]) as modem, \
            WineRun(folder, args.korvupdate, modem.port) as run:
        run.press(run.dialog, "Return")
        run.answer(1)
        started = time.monotonic()
        event, window = run.box(2, timeout=row["within"] + OVERRUN)
        took = time.monotonic() - started
        run.press(window, "Return")
        run.wait_end()
        check(event["msg"] == 10, "message 10, got %r" % event)
        check(took <= row["within"], "message 10 came %.1f s after the prompt, bound %d s" % (took, row["within"]))
        commands = modem.commands()
        transfer = [c for c in commands if c.split()[0] in ("RETR", "STOR", "DELE")]
        check(transfer == gui.NICE_COMMANDS, "the modem's commands, got %r" % transfer)
        # The connection ends with QUIT where the build's FTP component says it at all:
        # Windows' WinInet does as it closes a connection, Wine's never does.
        check("QUIT" not in commands or commands[-1] == "QUIT", "QUIT is not the last command: %r" % commands[-3:])
        with open(os.path.join(modem.root, "SERVER2.PEM"), "rb") as f:
            check(f.read() == gui.NICE_FILES["SERVER2.PEM"], "the certificate SERVER2.PEM is not on the modem")
        stor = "STOR " + row.get("file", "config.reg")
        replies = [e["reply"] for e in run.find("ftp") if e["sent"] == stor]
        check(any(r.startswith(row["refused_reply"]) for r in replies),
              "the trace's replies to %s: %r" % (stor, replies))
        check(not os.path.exists(run.work_root()), "the work folder is left")


def main():
    parser = table_parser(__doc__, ROWS, "row", order=list)
    parser.add_argument("--build", choices=("linux", "windows"), required=True)
    parser.add_argument("--korvcheck", required=True)
    parser.add_argument("--korvcheck-signed", help="korvcheck built to trust a key")
    parser.add_argument("--korvupdate", help="KorvUpdate (KorvUpdate.exe) of the build")
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--stub", help="the Windows stub Wine runs here (64-bit)")
    parser.add_argument("--hostile-package", help="the Windows marking program (hostile_package.c)")
    parser.add_argument("--answer-probe", help="the Windows program that watches the dialog answer (answer_probe.c)")
    parser.add_argument("--modem-sim", required=True)
    args = parser.parse_args()
    for option in ("korvcheck", "korvcheck_signed", "korvupdate", "korvpack", "stub", "hostile_package",
                   "answer_probe", "modem_sim"):
        if getattr(args, option):
            setattr(args, option, os.path.abspath(getattr(args, option)))
    row = ROWS[args.row]
    name = "%s.%s" % (args.build, args.row)
    work = tempfile.mkdtemp(prefix="korv-contract-%s-" % name)
    try:
        if row.get("kind") == "fault" and args.build == "linux":
            check(args.korvupdate, "no KorvUpdate (--korvupdate)")
            fault_linux(args, args.row, row)
        elif row.get("kind") == "fault":
            fault_windows(args, args.row, row, work)
        elif row.get("kind") == "korvupdate" and args.build == "linux":
            check(args.korvupdate, "no KorvUpdate (--korvupdate)")
            korvupdate_linux(args, args.row, row)
        elif row.get("kind") == "korvupdate":
            korvupdate_windows(args, args.row, row, work)
        else:
            korvcheck_row(args, name, row, work)
    except Skip as skip:
        print("%s: skipped: %s" % (name, skip))
        return SKIPPED
    except Failure as failure:
        print("%s: FAILED: %s" % (name, failure))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: ok" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
