#!/usr/bin/python3
"""Both builds of KorvUpdate against FTP servers nobody here wrote, and the two FTP
components' command sequences side by side.

    interop_test.py linux|windows CASE --korvupdate ... --korvpack ... --modem-sim ... \
        --exe KorvUpdate.exe --out FOLDER
    interop_test.py sequences ...      (needs Wine and an X display: run it through tests/wine/run.sh)

linux and windows run one case of the table against vsftpd (started here on 127.0.0.1
with a configuration of its own and a throw-away local user; root only, otherwise the
case is skipped with status 77). The Linux build runs under tmux as in tests/e2e, the
Windows build under Wine as in tests/wine. Each case checks the boxes, the commands the
server received, the server's files and the work folder, and prints what the server
keeps for the names with backslashes (a Unix server keeps them as literal names, the
modem treats the backslash as a folder separator: neither is wrong here). After a whole
update, korvcheck of the same build must find the package on the server, as a user who
may no longer write there. A server whose disk fills up during the image's upload
refuses it mid-way ("451 Failure writing to local file."): the update still sends every
other file and reads the image back on the same session, ends with message 10 and
QUIT, and the trace holds the refusal as the answer to its STOR.

sequences runs a whole NICE update with each build against the simulated modem and
compares the command sequences the modem logged, apart from what each FTP library adds
by itself (LIBRARY_EXTRAS below).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[:0] = [HERE, TESTS, os.path.join(TESTS, "e2e"), os.path.join(TESTS, "wine")]

import gui_test as wine  # noqa: E402
import harness  # noqa: E402
import korv_e2e as tty  # noqa: E402
from harness import Failure, Terminal, check, outcome, read_trace, skip_if  # noqa: E402
from harness.wine import WineRun, case_folder, start_server  # noqa: E402
from vsftpd import ServerError, Vsftpd, skip_reason  # noqa: E402

TIMEOUT_MS = 15000  # vsftpd's PAM takes ~3 s to refuse a password

# What the server holds before an update: the files the update removes, an old image
# and the web folder.
OLD_FILES = {
    "config.reg.bak": b"old backup\r\n",
    "SERVER2.PEM": b"old NICE certificate\r\n",
    "server.key": b"old SMARTRO key\r\n",
    "server.pem": b"old SMARTRO certificate\r\n",
    "vxworks.z": b"old image\r\n" * 100,
    "doc/homemain.hkv": b"old page\r\n",
}
REMOVED = ["config.reg.bak", "SERVER2.PEM", "server.key", "server.pem"]
TRANSFER_VERBS = ("RETR", "STOR", "DELE")
# All korvcheck may send: nothing that changes the server.
READ_ONLY = {"USER", "PASS", "PWD", "CWD", "TYPE", "PORT", "EPRT", "RETR", "SIZE", "LIST", "NLST", "NOOP", "QUIT"}

# The table. record: the server's "revision.txt" (None: the server has none);
# boxes: in order, "prompt", a catalogue number or a text shown as it is;
# transfer: the RETR/STOR/DELE commands the server must receive.
CASES = {
    "nice-update": dict(record=wine.ACCEPTED_RECORD, boxes=["prompt", 9],
                        transfer=wine.NICE_COMMANDS, server="updated"),
    "wrong-password": dict(record=wine.ACCEPTED_RECORD, password="not-the-password",
                           boxes=["530 Login incorrect."], transfer=[], server="untouched"),
    "no-record": dict(record=None, boxes=[7], transfer=wine.NICE_COMMANDS[:1],
                      server="untouched"),
    # The disk holds 512 KiB; the image is far bigger than what the loopback connection
    # holds in flight, so the server resets the data connection while it is still sent.
    "disk-full": dict(record=wine.ACCEPTED_RECORD, boxes=["prompt", 10],
                      transfer=wine.NICE_COMMANDS, server="full", disk_bytes=512 * 1024,
                      image=wine.NICE_FILES["vxworks.z"] * 1000,
                      refused=("STOR vxworks.z", "451 Failure writing to local file.")),
}
MESSAGES = {7: tty.MSG[7], 9: tty.MSG[9], 10: tty.MSG[10]}
# A piece of each box that shows once the box is drawn in the terminal.
SCREENS = {"prompt": tty.SCREEN_PROMPT, 9: tty.SCREEN_DONE, 10: tty.SCREEN_FAILED,
           7: "확인할 수 없습니다.", "530 Login incorrect.": "530 Login incorrect."}

# What each FTP library sends, or leaves out, by itself: not asked for by the engine, so
# not part of the comparison. Every other command must be the same, in the same order.
LIBRARY_EXTRAS = {
    "PWD": "libcurl asks for the working folder right after the login",
    "QUIT": "libcurl says QUIT when the connection closes; Wine's WinInet closes the "
            "connection without it (Windows' own WinInet sends it)",
    "TYPE": "where each library puts TYPE differs (libcurl after PORT, WinInet before PORT "
            "at every transfer): compared as the type in effect at each transfer",
    "PORT": "the data port differs from run to run: compared without its argument",
}


def make_package(args, folder, windows, image=None):
    files = dict(wine.NICE_FILES, **({"vxworks.z": image} if image else {}))
    # The 64-bit stub, which Wine runs here (packages for the field carry the 32-bit one).
    harness.make_package(args.korvpack, os.path.join(folder, "NICE.exe"), files, stub=args.stub if windows else None)


def run_linux(args, folder, port, user, password, boxes, image=None):
    """Runs the Linux build from `folder` under tmux, presses Enter at the dialog and at
    each box once it is drawn, and returns the trace. The work folder must be gone."""
    make_package(args, folder, windows=False, image=image)
    exe = os.path.join(folder, "KorvUpdate")
    shutil.copy(args.korvupdate, exe)
    trace = os.path.join(folder, "trace.jsonl")
    drive = os.path.join(folder, "drive_c")
    env = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "screen",
           "KORV_MODEM_ADDRESS": "127.0.0.1", "KORV_MODEM_PORT": str(port),
           "KORV_CONNECT_TIMEOUT_MS": str(TIMEOUT_MS), "KORV_IO_TIMEOUT_MS": str(TIMEOUT_MS),
           "KORV_DRIVE_C": drive, "KORV_TRACE": trace}
    if user is not None:
        env.update(KORV_FTP_USER=user, KORV_FTP_PASSWORD=password)
    rc = os.path.join(folder, "rc")
    # The Wine environment's locale folder holds no C.UTF-8.
    script = harness.shell_script(os.path.join(folder, "run.sh"), folder, env, [exe], rc,
                                  unset=("LOCPATH", "KORV_FTP_USER", "KORV_FTP_PASSWORD"))
    with Terminal(folder, "interop", rc) as screen:
        screen.start(script)
        status, _ = harness.answer_boxes(screen, trace, tty.SCREEN_IDLE, [SCREENS[box] for box in boxes])
    check(status == 0, "exit status %d" % status)
    check(not os.path.exists(os.path.join(drive, "KVtemp")), "the work folder is left")
    return read_trace(trace)


def run_windows(args, folder, port, user, password, boxes, image=None):
    """Runs the Windows build from `folder` under Wine, presses Return at the dialog and
    at each box once it is on screen, and returns the trace."""
    make_package(args, folder, windows=True, image=image)
    if user is not None:
        os.environ.update(KORV_FTP_USER=user, KORV_FTP_PASSWORD=password)
    with WineRun(folder, args.exe, port) as run:
        run.answer_all(len(boxes))
        check(not os.path.exists(run.work_root()), "the work folder is left")
        return run.events()


def check_boxes(trace, expected):
    harness.check_boxes(trace, expected, wine.PROMPT.format("NICE", "V3.12"), MESSAGES)
    check([e["ev"] for e in trace][-1:] == ["end"], "the run ends through the clean-up")


def check_server(server, case, before, commands):
    transfer = [c for c in commands if c.split(" ")[0] in TRANSFER_VERBS]
    check(transfer == case["transfer"], "the server received %r, expected %r"
          % (transfer, case["transfer"]))
    modes = {c.split(" ")[0] for c in commands} & {"PORT", "EPRT", "PASV", "EPSV"}
    check(modes <= {"PORT"}, "active mode with PORT only, got %r" % sorted(modes))
    after = server.files()
    if case["server"] == "full":
        # The session outlived the refusal: every later command went on it, and it ended
        # as every session does.
        check(commands[-1:] == ["QUIT"], "the session did not end with QUIT: %r" % commands[-3:])
        check(commands.count(commands[0]) == 1, "the server was logged into again")
        return
    if case["server"] == "untouched":
        check(after == before, "the server's files changed: %r" % sorted(after))
        return
    for name in REMOVED:
        check(name not in after, name + " was not removed")
    # A Unix server keeps letter case: REVISION.TXT is a file of its own there, beside
    # the record, where the modem's disk would replace revision.txt.
    for local, remote in dict(wine.NICE_REMOTE, **{"REVISION.TXT": "REVISION.TXT"}).items():
        if "/" not in remote and remote != "SERVER2.PEM":
            check(after.get(remote) == wine.NICE_FILES[local], remote + " arrived changed")
    check(after.get("revision.txt") == before["revision.txt"], "revision.txt changed")
    # Recorded, not checked: where the names with a backslash ended up.
    print("  the server keeps the names with a backslash as:")
    for name in sorted(n for n in after if n not in before or after[n] != before[n]):
        if "\\" in name or "/" in name:
            same = [k for k, v in wine.NICE_FILES.items() if v == after[name]]
            print("    %-22r %d bytes (%s)" % (name, len(after[name]),
                                               "the package's " + same[0] if same else "?"))
    for name in sorted(n for n in before if "/" in n):
        print("    %-22r %s" % (name, "unchanged" if after.get(name) == before[name] else "changed"))


def check_korvcheck(args, build, folder, server):
    """After the update, this build's korvcheck as a user who may no longer write: the
    server holds the package (exit 0) and received only read-only commands."""
    program = args.korvcheck if build == "linux" else args.check_exe
    if not program:
        return
    for top, dirs, names in os.walk(server.root):
        for name in dirs + names + ["."]:
            path = os.path.join(top, name)
            os.chmod(path, os.stat(path).st_mode & ~0o222)
    done = len(server.commands())
    env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(server.port),
               KORV_FTP_USER=server.user, KORV_FTP_PASSWORD=server.password,
               KORV_CONNECT_TIMEOUT_MS=str(TIMEOUT_MS), KORV_IO_TIMEOUT_MS=str(TIMEOUT_MS))
    if build == "linux":
        env = dict(env, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env.pop("LOCPATH", None)
        command = [program, "NICE.exe"]
    else:
        shutil.copy(program, os.path.join(folder, "korvcheck.exe"))
        command = ["wine", "korvcheck.exe", "NICE.exe"]
    result = subprocess.run(command, cwd=folder, env=env, capture_output=True, timeout=120)
    report = result.stdout.decode("utf-8", errors="replace")
    print("  korvcheck: exit %d\n%s" % (result.returncode, report))
    check(result.returncode == 0, "korvcheck exit status %d" % result.returncode)
    check(server.user not in report and server.password not in report, "korvcheck shows the login")
    sent = {c.split(" ")[0].upper() for c in server.commands()[done:]}
    check(sent and sent <= READ_ONLY, "korvcheck sent %r" % sorted(sent - READ_ONLY))


def check_refusal(trace, case):
    """The refused transfer is in the trace with the server's reply, and every transfer
    after it got a reply of its own."""
    if "refused" not in case:
        return
    command, reply = case["refused"]
    ftp = [e for e in trace if e["ev"] == "ftp"]
    replies = [e.get("reply", "") for e in ftp if e.get("sent") == command]
    check(any(r.startswith(reply) for r in replies),
          "the trace's replies to %s: %r, expected %r" % (command, replies, reply))
    later = ftp[[e.get("sent") for e in ftp].index(command):]
    unanswered = [e["sent"] for e in later if e.get("sent", "").split(" ")[0] in TRANSFER_VERBS
                  and not e.get("reply")]
    check(not unanswered, "unanswered after the refusal: %r" % unanswered)


def run_case(args, build, name):
    skip_if(skip_reason())
    case = CASES[name]
    folder = case_folder(args.out, "%s-%s" % (build, name))
    try:
        with Vsftpd(disk_bytes=case.get("disk_bytes")) as server:
            files = dict(OLD_FILES)
            if case["record"] is not None:
                files["revision.txt"] = case["record"]
            for path, data in files.items():
                server.put(path, data)
            before = server.files()
            runner = run_linux if build == "linux" else run_windows
            trace = runner(args, folder, server.port, server.user,
                           case.get("password", server.password), case["boxes"], case.get("image"))
            commands = server.commands()
            with open(os.path.join(folder, "vsftpd.log"), "w") as f:
                f.write("\n".join(commands) + "\n")
            print("  vsftpd received: " + " | ".join(re.sub(r"^(PORT|USER) .*", r"\1", c)
                                                    for c in commands))
            check_boxes(trace, case["boxes"])
            check_server(server, case, before, commands)
            check_refusal(trace, case)
            if case["server"] == "updated":
                check_korvcheck(args, build, folder, server)
    except (Failure, ServerError) as e:
        raise Failure("%s\n  files kept in %s" % (e, folder))


def canonical(commands):
    """The sequence with each library's own additions set aside (LIBRARY_EXTRAS): every
    transfer as TYPE in effect, PORT, command."""
    out = []
    current = None
    port = False
    for command in commands:
        verb = command.split(" ")[0]
        if verb in ("PWD", "QUIT"):
            continue
        if verb == "TYPE":
            current = command
        elif verb == "PORT":
            port = True
        elif verb in ("RETR", "STOR", "LIST", "NLST"):
            out += [current or "TYPE ?"] + (["PORT"] if port else []) + [command]
            port = False
        else:
            out.append(command)
    return out


def run_sequences(args):
    """A whole NICE update with each build against the simulated modem: the commands
    the modem logged, side by side, the same apart from the libraries' own additions."""
    logs = {}
    try:
        for build, runner in (("linux", run_linux), ("windows", run_windows)):
            folder = case_folder(args.out, "sequences-" + build)
            with wine.start_modem(args, folder) as modem:
                trace = runner(args, folder, modem.port, None, None, ["prompt", 9])
                check_boxes(trace, ["prompt", 9])
                logs[build] = [re.sub(r"^PORT .*", "PORT", c) for c in modem.commands()]
    except Failure as e:
        print("FAIL sequences: %s" % e)
        return 1

    width = max(len(c) for c in logs["linux"]) + 2
    print("  %-*s %s" % (width, "Linux build (libcurl)", "Windows build (WinInet under Wine)"))
    for i in range(max(len(logs["linux"]), len(logs["windows"]))):
        left = logs["linux"][i] if i < len(logs["linux"]) else ""
        right = logs["windows"][i] if i < len(logs["windows"]) else ""
        print("  %-*s %s" % (width, left, right))
    print("  set aside as each library's own:")
    for verb, why in LIBRARY_EXTRAS.items():
        print("    %s: %s" % (verb, why))

    seen = {b: canonical(log) for b, log in logs.items()}
    expected = ["USER adsl", "PASS ****"]
    for command in wine.NICE_COMMANDS:
        if command == "DELE config.reg.bak":
            expected.append("NOOP")  # after the prompt: does the modem still hold the session?
        if command.startswith("DELE"):
            expected.append(command)
        else:
            ascii_record = command == "RETR revision.txt"
            expected += ["TYPE A" if ascii_record else "TYPE I", "PORT", command]
    problems = []
    for build in ("linux", "windows"):
        if "SIZE" in {c.split(" ")[0] for c in logs[build]}:
            problems.append("the %s build asks SIZE before a download" % build)
        if seen[build] != expected:
            problems.append("the %s build's sequence, set aside what the libraries add:\n    %s"
                            "\nexpected:\n    %s" % (build, "\n    ".join(seen[build]),
                                                     "\n    ".join(expected)))
    if problems:
        print("FAIL sequences: " + "\n".join(problems))
        return 1
    print("PASS sequences: the same commands in the same order")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", choices=["linux", "windows", "sequences"])
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    parser.add_argument("--korvupdate", required=True)
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--exe", help="KorvUpdate.exe of the Windows build")
    parser.add_argument("--korvcheck", help="korvcheck of the Linux build, run after a whole update")
    parser.add_argument("--check-exe", help="korvcheck.exe of the Windows build, likewise")
    parser.add_argument("--stub", help="the stub of the Windows packages this machine runs (64-bit)")
    parser.add_argument("--out", required=True, help="folder for each case's files")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.build != "linux":
        start_server()
    if args.build == "sequences":
        return run_sequences(args)
    if args.case is None:
        parser.error("which case?")
    return outcome("vsftpd %s %s" % (args.build, args.case), run_case, args, args.build, args.case)


if __name__ == "__main__":
    sys.exit(main())
