#!/usr/bin/env python3
"""Drives KorvUpdate.exe under Wine with xdotool and checks what it did.

Run through run.sh, which sets up the Wine prefix and the X display. Each case runs the
real executable in its own folder against the simulated modem on 127.0.0.1 and checks
the diagnostic trace, the modem's command log, the modem's files and the work folder.
Screenshots of the dialog and of the boxes are kept in the case folder.
"""
import argparse
import json
import contextlib
import os
import re
import select
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "tools", "tests")]
import cabinet  # noqa: E402  (Windows packages that carry a cabinet)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "messages"))
import catalogue  # noqa: E402  (the texts the utility shows)
import harness  # noqa: E402
from harness import Failure, Skip, check, free_port, wait_for, windows_path  # noqa: E402,F401
from harness.core import STEP_TIMEOUT  # noqa: E402
from harness.wine import (APP, START_TIMEOUT, WineRun, box_icon, capture, case_folder, start_server,  # noqa: E402,F401
                          windows_named, xdotool)

FACTORY_PASSWORD = "birchlot"  # the simulated modem's, as the utility's factory value

# The texts the user must see, as the trace gives them (UTF-8).
MSG_WRONG_MODEL = catalogue.MSG[3]
MSG_UPDATE_DONE = catalogue.MSG[9]
MSG_NETWORK_SETUP = catalogue.MSG[11]
MSG_CONNECTING = catalogue.MSG[12]
MSG_UPDATING = catalogue.MSG[1]
TEXT_UNREACHABLE = catalogue.TEXT["LoginModemUnreachable"]
MSG_ONE_RUN = catalogue.TEXT["AnotherRun"]
PROMPT = catalogue.prompt("{}", "{}")

ACCEPTED_RECORD = b"R041101 [KV5120M][NICE][2004][V3.12]\r\n"
WRONG_MODEL_RECORD = b"R041101 [KV9999X][NICE][2004][V3.12]\r\n"

# What a NICE package holds: every file the transfer sends for NICE, small and distinct.
NICE_FILES = {
    "REVISION.TXT": b"R041101 [KV5120M][NICE][2004][V3.13]\r\n",
    "vxworks.z": bytes(range(256)) * 64 + b"\x00\x1a\r\n tail",
    "config.reg": b"[config]\r\nvan=NICE\r\n",
    "dll.reg": b"dll\r\n",
    "modem.cfg": b"cfg\r\n",
    "factory.reg": b"factory\r\n",
    "SERVER2.PEM": b"-----BEGIN CERTIFICATE-----\r\nNICE\r\n",
    "homemain.hkv": b"<html>home</html>",
    "system.hkv": b"<html>system</html>",
    "korv.hkv": b"<html>korv</html>",
}
# Where each file lands on the modem (its disk ignores letter case: REVISION.TXT replaces
# revision.txt, which keeps its name).
NICE_REMOTE = {
    "REVISION.TXT": "revision.txt", "vxworks.z": "vxworks.z", "config.reg": "config.reg",
    "dll.reg": "dll.reg", "modem.cfg": "modem.cfg", "factory.reg": "factory.reg",
    "SERVER2.PEM": "SERVER2.PEM", "homemain.hkv": "doc/homemain.hkv",
    "system.hkv": "doc/system.hkv", "korv.hkv": "doc/korv.hkv",
}
# The commands the modem must receive for a NICE update, after the login, in order.
NICE_COMMANDS = [
    "RETR revision.txt",
    "DELE config.reg.bak", "DELE SERVER2.PEM", "DELE server.key", "DELE server.pem",
    "STOR REVISION.TXT", "STOR vxworks.z", "STOR config.reg", "STOR dll.reg",
    "STOR modem.cfg", "STOR factory.reg", "STOR \\SERVER2.PEM",
    "STOR \\doc\\homemain.hkv", "STOR \\doc\\system.hkv", "STOR \\doc\\korv.hkv",
    "RETR vxworks.z",
]


def expect_initialised(run):
    check(run.texts("status")[:2] == ["", MSG_NETWORK_SETUP], "the instruction in the status field")
    check(run.find("show", id=1004, visible=False), "the progress bar hidden at start")
    check(run.find("field", id=1005, text="") and run.find("field", id=1006, text=""),
          "empty VAN fields at start")


def click_cancel(run):
    """Clicks the Cancel button (57,92 39x23 dialog units), placed from the window's size."""
    geometry = xdotool("getwindowgeometry", "--shell", run.dialog)
    size = dict(item.split("=") for item in geometry if "=" in item)
    x, y = int(size["WIDTH"]) * 76 // 251, int(size["HEIGHT"]) * 100 // 137
    xdotool("mousemove", "--window", run.dialog, str(x), str(y))
    xdotool("click", "1")


def test_cancel(args):
    """Cancel before OK, by Esc, by the Cancel button and by the close box, and after F1
    asked for the missing help file: no box of ours, no modem traffic, and a work folder
    left by an earlier run is removed."""
    for way in ("escape", "button", "closebox", "help"):
        folder = case_folder(args.out, "cancel-" + way)
        leftover = os.path.join(os.environ["WINEPREFIX"], "drive_c", "KVtemp", "SetFile")
        os.makedirs(leftover, exist_ok=True)
        with open(os.path.join(leftover, "old.txt"), "w") as f:
            f.write("left by a killed run")
        try:
            with WineRun(folder, args.exe, free_port()) as run:
                cancel_by(run, way)
        except Failure as e:
            raise Failure("%s: %s" % (way, e))


def cancel_by(run, way):
    """Cancels the dialog before OK in one of the four ways, then checks that nothing happened."""
    expect_initialised(run)
    if way == "escape":
        run.screenshot("dialog")
        run.press(run.dialog, "Escape")
    elif way == "button":
        click_cancel(run)
    elif way == "closebox":
        run.press(run.dialog, "alt+F4")
    else:
        # The help engine says the file is missing; the dialog lives on.
        run.press(run.dialog, "F1")
        others = lambda: [w for w in xdotool("search", "--onlyvisible", "--name", ".")
                          if w != run.dialog]
        helper = wait_for(others, "the help engine's answer")[0]
        time.sleep(0.5)
        run.screenshot("help")
        run.press(helper, "n")
        wait_for(lambda: not others(), "the help engine's box to close")
        check(run.process.poll() is None, "the utility ended after F1")
        click_cancel(run)
    run.wait_end()
    check(not run.find("box"), "a box was shown")
    check(not run.find("ftp"), "the modem was contacted")
    check(not os.path.exists(run.work_root()), "the work folder is left")


def test_refused(args):
    """A closed port: the unreachable-modem text in a box captioned with the program's
    own name, under its usual name and under another one, and no work folder."""
    for exe_name in (APP + ".exe", "Field Tool.exe"):
        caption = exe_name[:-4]
        folder = case_folder(args.out, "refused-" + caption.replace(" ", "-"))
        with WineRun(folder, args.exe, free_port(), exe_name) as run:
            run.press(run.dialog, "Return")
            event, window = run.box(1, caption)
            if exe_name == APP + ".exe":
                run.screenshot("box")
            run.press(window, "Return")
            wait_for(lambda: run.find("answer"), "the answer")
            run.wait_end()
            check(MSG_CONNECTING in run.texts("status"), "the connecting text")
            check(event["type"] == "ok" and event["msg"] is None, "an OK box with a text")
            check(event["text"] == TEXT_UNREACHABLE, "the unreachable text, got %r" % event["text"])
            check(len(run.find("box")) == 1, "exactly one box")
            check(not os.path.exists(run.work_root()), "a work folder after a failed login")


def test_wrong_model(args):
    """A modem of another model: message 3, nothing removed or sent, work folder gone."""
    folder = case_folder(args.out, "wrong-model")
    with start_modem(args, folder, WRONG_MODEL_RECORD) as modem, WineRun(folder, args.exe, modem.port) as run:
        run.press(run.dialog, "Return")
        _, window = run.box(1)
        capture(window, os.path.join(folder, "box.png"))
        icon = box_icon(os.path.join(folder, "box.png"))
        event = run.answer(1)
        run.wait_end()
        check(event["msg"] == 3 and event["text"] == MSG_WRONG_MODEL, "message 3, got %r" % event)
        check(icon == "warning", "the failure box's icon is %s" % icon)
        commands = modem.commands()
        check(commands[:2] == ["USER adsl", "PASS ****"], "the login, got %r" % commands[:2])
        check([c for c in commands if c.split()[0] in ("RETR", "STOR", "DELE")]
              == ["RETR revision.txt"], "only the record was read, got %r" % commands)
        check(not os.path.exists(run.work_root()), "the work folder is left")


def make_nice_package(args, folder, leave_out=(), options=(), files=NICE_FILES):
    harness.make_package(args.korvpack, os.path.join(folder, "NICE.exe"),
                         {name: data for name, data in files.items() if name not in leave_out}, options, args.stub)


def start_modem(args, folder, record=ACCEPTED_RECORD, image=None, **more):
    """The simulated modem serving `folder`/modem: the record, the files an update removes,
    an empty web folder and, when given, an old image; `more` goes to harness.Modem."""
    files = {"revision.txt": record}
    files.update({name: b"old " + name.encode() for name in ("config.reg.bak", "SERVER2.PEM", "server.key",
                                                              "server.pem")})
    if image is not None:
        files["vxworks.z"] = image
    os.makedirs(os.path.join(folder, "modem", "doc"))
    return harness.Modem(folder, files=files, sim=args.modem_sim, **more)


def check_private_work_area(args, folder):
    """The work root is made with an access list of its own: full control for the account
    the utility runs as, and nothing for Everyone, which a folder made without one gets.
    Wine keeps no access list on its disk: it turns the list into the Unix folder's mode
    (none for others) and reads back a list made from that mode, so the protection from
    what C:\\ passes on and the entries for SYSTEM and Administrators cannot be seen here."""
    if not args.acl_probe:
        print("  the work area's access list: not checked (no probe built)")
        return
    shutil.copy(args.acl_probe, os.path.join(folder, "acl_probe.exe"))
    result = subprocess.run(["wine", "acl_probe.exe", "C:\\KVtemp"], cwd=folder, capture_output=True, text=True,
                            timeout=STEP_TIMEOUT)
    print("  acl_probe: " + result.stdout.replace("\n", "; "))
    lines = result.stdout.splitlines()
    check(result.returncode == 0 and len(lines) == 2 and lines[0].startswith("user S-1-"),
          "the probe failed: %r %r" % (result.stdout, result.stderr))
    user = lines[0].split(" ", 1)[1]
    dacl = lines[1].split(" ", 1)[1]
    check("(A;OICI;FA;;;%s)" % user in dacl and ";WD)" not in dacl,
          "the work root's access list is %s" % dacl)
    mode = os.stat(os.path.join(os.environ["WINEPREFIX"], "drive_c", "KVtemp")).st_mode
    check(mode & 0o007 == 0, "the work root's Unix mode is %o" % mode)


def through_update(run, at_prompt=lambda prompt: None):
    """OK, then Return at the prompt (`at_prompt` acts while it is up) and at message 9's
    box, each once on screen, to the end; the two boxes' trace events."""
    run.press(run.dialog, "Return")
    prompt, window = run.box(1)
    at_prompt(prompt)
    run.press(window, "Return")
    done, window = run.box(2)
    run.screenshot("done")
    capture(window, os.path.join(run.folder, "done-box.png"))
    run.press(window, "Return")
    run.wait_end()
    return prompt, done


def test_nice_update(args):
    """A whole NICE update: the package unpacks into C:\\KVtemp\\SetFile, the prompt
    names NICE and the modem's VAN version, every file arrives byte for byte, message 9."""
    folder = case_folder(args.out, "nice-update")
    make_nice_package(args, folder)
    def unpacked(prompt):
        run.screenshot("prompt")
        # While the prompt is up the package has unpacked into the package folder.
        unpacked = os.path.join(run.work_root(), "SetFile")
        check(sorted(os.listdir(unpacked)) == sorted(NICE_FILES),
              "the package folder holds %r" % sorted(os.listdir(unpacked)))
        for name, data in NICE_FILES.items():
            with open(os.path.join(unpacked, name), "rb") as f:
                check(f.read() == data, name + " unpacked changed")
        check_private_work_area(args, folder)

    with start_modem(args, folder) as modem, WineRun(folder, args.exe, modem.port) as run:
        prompt, done = through_update(run, unpacked)
        # The one success has the information icon; every failure keeps the warning icon.
        icon = box_icon(os.path.join(folder, "done-box.png"))
        check(icon == "information", "the done box's icon is %s" % icon)

        process = run.find("process")
        check(len(process) == 1, "one package started")
        check(process[0]["path"] == windows_path(os.path.join(folder, "NICE.exe")),
              "the package path, got %r" % process[0]["path"])
        check(process[0]["cmdline"] == " /Q /T:C:\\KVtemp\\SetFile\\ /C", "the switches")
        check(run.find("field", id=1005, text="NICE"), "the VAN name in the dialog")
        check(run.find("field", id=1006, text="V3.12"), "the VAN version in the dialog")
        check(prompt["type"] == "okcancel" and prompt["text"] == PROMPT.format("NICE", "V3.12"),
              "the prompt, got %r" % prompt)
        check(done["msg"] == 9 and done["text"] == MSG_UPDATE_DONE, "message 9, got %r" % done)
        check(MSG_UPDATING in run.texts("status"), "the updating text")
        check(run.find("show", id=1004, visible=True), "the progress bar shown")
        check(run.find("progress")[-1]["value"] == 30, "the progress bar at 30")

        commands = modem.commands()
        transfer = [c for c in commands if c.split()[0] in ("RETR", "STOR", "DELE")]
        check(transfer == NICE_COMMANDS, "the modem's commands, got %r" % transfer)
        modes = {c.split()[0] for c in commands} & {"PORT", "EPRT", "PASV", "EPSV"}
        check(modes and modes <= {"PORT", "EPRT"}, "active mode only, got %r" % modes)
        for name, remote in NICE_REMOTE.items():
            with open(os.path.join(modem.root, *remote.split("/")), "rb") as f:
                check(f.read() == NICE_FILES[name], name + " arrived changed")
        check(not os.path.exists(run.work_root()), "the work folder is left")


def test_release(args):
    """The release folder as it ships (scripts/release-win's zip, unpacked), with the package
    copied beside the 64-bit utility as the guide says: the utility takes the package, not a
    program of the release, and the update ends with message 9."""
    if not os.path.exists(os.path.join(args.win32_build, "shipped-programs.txt")):
        raise Skip("the 32-bit build is missing: the release needs both")
    folder = case_folder(args.out, "release")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORV_SIGN_", "KORV_TRUSTED_KEYS"))}
    env.update(KORV_DIST_DIR=os.path.join(folder, "dist"), KORV_WIN_BUILD_DIR=os.path.dirname(args.exe),
               KORV_WIN32_BUILD_DIR=args.win32_build)
    made = subprocess.run([args.release_win, "--no-build"], env=env, capture_output=True, text=True, timeout=120)
    check(made.returncode == 0, "release-win failed: " + made.stderr)
    released = made.stdout.strip()
    with zipfile.ZipFile(released + ".zip") as shipped:
        shipped.extractall(os.path.join(folder, "unpacked"))
    top = os.path.join(folder, "unpacked", os.path.basename(released))
    make_nice_package(args, folder)
    shutil.copy(os.path.join(folder, "NICE.exe"), top)
    with start_modem(args, folder) as modem, WineRun(top, None, modem.port) as run:
        prompt, done = through_update(run)
        check(prompt["text"] == PROMPT.format("NICE", "V3.12"), "the prompt, got %r" % prompt)
        process = run.find("process")
        check([p["path"] for p in process] == [windows_path(os.path.join(top, "NICE.exe"))],
              "the package started, got %r" % process)
        check(done["msg"] == 9, "message 9, got %r" % done)
        transfer = modem.transfers()
        check(transfer == NICE_COMMANDS, "the modem's commands, got %r" % transfer)
        check(not os.path.exists(run.work_root()), "the work folder is left")


# The modem's image before a run: an image changed by an update is the package's.
OLD_IMAGE = b"old image\r\n" * 100
MESSAGES = catalogue.MSG


class AnswerProbe:
    """answer_probe.exe, watching the dialog from before OK until the dialog closes."""

    def __init__(self, args, folder):
        # In a folder of its own: beside the utility it would be taken for the package.
        folder = os.path.join(folder, "probe")
        os.makedirs(folder)
        shutil.copy(args.answer_probe, os.path.join(folder, "answer_probe.exe"))
        self.process = subprocess.Popen(["wine", "answer_probe.exe", APP, "300"], cwd=folder, text=True,
                                        stdout=subprocess.PIPE, env=dict(os.environ, WINEDEBUG="-all"))
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        first = self.process.stdout.readline().strip() if ready else "nothing"
        check(first == "found", "the probe did not find the dialog: %s" % first)

    def result(self):
        try:
            said, _ = self.process.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure("the probe did not end with the dialog")
        check(self.process.returncode == 0, "the dialog stopped answering: " + said.strip())
        return said.strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run_fault(args, name, case, folder, extra_env=None, bound=STEP_TIMEOUT):
    """One whole run against a faulty modem (a row of the contract table, which runs it
    against both builds): OK, then Enter at each box, which must be exactly `boxes` (the
    prompt, a catalogue number, or a text), the bar ending at `progress`, the modem asked
    for its transfer `commands` and no more, its image new (`image_sent`) or old, the
    trace's `first_ftp` and `last_ftp` where given, and no work folder; the dialog of a
    `watch` case answers throughout. Optional: `leave_out` (package files), `version` (the
    record's), `last_key`. Returns the run and the seconds from the key before the last box
    to that box, which comes within `bound`."""
    make_nice_package(args, folder, case.get("leave_out", ()))
    version = case.get("version", "V3.12")
    record = b"R041101 [KV5120M][NICE][2004][" + version.encode() + b"]\r\n"
    if case.get("watch"):
        check(args.answer_probe, "no probe built (--answer-probe)")
    with start_modem(args, folder, record, image=OLD_IMAGE, faults=case["faults"]) as modem, \
            WineRun(folder, args.exe, modem.port, extra_env=extra_env) as run, \
            (AnswerProbe(args, folder) if case.get("watch") else contextlib.nullcontext()) as probe:
        pressed = time.monotonic()
        run.press(run.dialog, "Return")
        for count, expected in enumerate(case["boxes"], 1):
            event, window = run.box(count, timeout=bound if count == len(case["boxes"]) else STEP_TIMEOUT)
            took = run.last_box_at - pressed
            last = count == len(case["boxes"])
            if last:
                run.screenshot("box")
            pressed = time.monotonic()
            run.press(window, case.get("last_key", "Return") if last else "Return")
            wait_for(lambda: len(run.find("answer")) >= count, "the answer to box %d" % count)
            if expected == "prompt":
                check(event["type"] == "okcancel" and event["text"] == PROMPT.format("NICE", version),
                      "the prompt, got %.1000r" % event)
            elif isinstance(expected, str):
                check(event["type"] == "ok" and event["msg"] is None and event["text"] == expected,
                      "the text %r, got %r" % (expected, event))
            else:
                check(event["msg"] == expected and event["text"] == MESSAGES[expected],
                      "message %d, got %r" % (expected, event))
        run.wait_end()
        if probe:
            print("  %s: the dialog %s" % (name, probe.result()))
        check(len(run.find("box")) == len(case["boxes"]), "exactly the boxes expected")
        if case["progress"] is not None:
            check(run.find("progress")[-1]["value"] == case["progress"],
                  "the bar at %d, got %r" % (case["progress"], run.find("progress")[-1]))
        transfer = modem.transfers()
        check(transfer == case["commands"], "the modem's commands, got %r" % transfer)
        check_ftp_trace(run, modem, case)
        image = NICE_FILES["vxworks.z"] if case.get("image_sent") else OLD_IMAGE
        with open(os.path.join(modem.root, "vxworks.z"), "rb") as f:
            check(f.read() == image, "the modem's image is not the one expected")
        check(not os.path.exists(run.work_root()), "the work folder is left")
        return run, took


def check_ftp_trace(run, modem, case):
    """The trace claims only commands the modem received, each with its own reply, and
    shows neither the user name nor the password."""
    with open(run.trace, "rb") as f:
        raw = f.read()
    check_ftp_events(run.find("ftp"), modem.commands(), raw, case, (b"adsl", FACTORY_PASSWORD.encode()))


def check_ftp_events(ftp, received, raw, case, secrets):
    """`ftp`: the trace's ftp events; `received`: the modem's command log; `raw`: the
    trace's bytes, which hold none of `secrets`."""
    # One event a command, with its last reply: a build may trace a preliminary reply (125,
    # 150) too. A PORT is named without its address, which changes with each run.
    events = []
    for e in ftp:
        sent = "PORT" if e["sent"].startswith("PORT ") else e["sent"]
        if events and events[-1][0] == sent and sent:
            events.pop()
        events.append((sent, e["reply"]))
    # The greeting, where the build's FTP component reports it, is traced with nothing sent.
    traced = [sent for sent, _ in events if sent.split(" ")[0] in ("RETR", "STOR", "DELE")]
    received_transfers = [c for c in received if c.split()[0] in ("RETR", "STOR", "DELE")]
    check(traced == received_transfers, "traced as sent %r, the modem received %r" % (traced, received_transfers))
    check("QUIT" in received or all(sent != "QUIT" for sent, _ in events),
          "a QUIT traced that was never sent")
    if "last_ftp" in case:
        # Before the QUIT of the close, which only some FTP components send (Wine's never).
        # A reply of None: one the modem never finished, whatever part of it was read.
        before_quit = [e for e in events if e[0] != "QUIT"]
        sent, reply = case["last_ftp"]
        last = before_quit[-1] if before_quit else ("", "")
        check(last[0] == sent and (last[1] == reply if reply is not None else
                                   not re.search(r"^\d{3}( |$)", last[1], re.M)),
              "the last ftp event, got %.300r" % events[-2:])
    if "first_ftp" in case:
        check(case["first_ftp"] in events, "%r not traced, got %r" % (case["first_ftp"], events))
    for secret in secrets:
        check(secret not in raw, "the trace holds %r" % secret)


def damaged_copy(source, target):
    """The package with one byte of its archive's data changed: its check fails."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    at = data.rfind(b"PK\x03\x04") + 200
    data[at] ^= 0xFF
    with open(target, "wb") as f:
        f.write(data)


def plant_link(path, target):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def second_run(run, modem):
    """While the first run's prompt waits, a second KorvUpdate.exe started in the same
    folder: one box that says a run is under way, then its end, with no login and the work
    folder and the folder's files as they were."""
    trace = run.folder.rstrip(os.sep) + ".second.jsonl"  # beside the folder, which must not change
    if os.path.exists(trace):
        os.remove(trace)  # an earlier test run's: the trace is appended to

    def state():
        files = {}
        for top in (run.work_root(), run.folder):
            for folder, _, names in os.walk(top):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        files[os.path.join(folder, name)] = f.read()
        return files, modem.commands()

    def events():
        if not os.path.exists(trace):
            return []
        with open(trace, encoding="utf-8", errors="replace") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    before = state()
    env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(modem.port),
               KORV_TRACE=windows_path(trace), WINEDEBUG="-all")
    shown = set(windows_named(APP))
    second = subprocess.Popen(["wine", APP + ".exe"], cwd=run.folder, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: [e for e in events() if e["ev"] == "box"], "the second run's box", START_TIMEOUT)
        window = wait_for(lambda: [w for w in windows_named(APP) if w not in shown], "its box on screen")[0]
        check(state() == before, "the second run touched the work folder, the folder or the modem")
        time.sleep(0.5)  # let it draw for the screenshot
        capture(window, run.folder.rstrip(os.sep) + ".second-box.png")
        run.press(window, "Return")
        check(second.wait(timeout=STEP_TIMEOUT) == 0, "the second run's exit status")
    finally:
        if second.poll() is None:
            second.kill()
    check(state() == before, "the second run touched the work folder, the folder or the modem")
    said = [(e["ev"], e.get("text")) for e in events() if e["ev"] in ("box", "status", "ftp", "end")]
    check(said == [("box", MSG_ONE_RUN), ("end", None)], "the second run's trace: %r" % said)


# A work area that a killed run or another user left behind, and packages that fail.
# Wine shows a Unix link that stands in for a folder as a reparse point, but it would
# remove, rename or write into the folder behind it; a link to a file it shows as a
# plain file. So such a link outlives the clean-up under Wine, and the work area must
# never be used through it: a work root that cannot be removed whole is never reused, and
# the update ends with message 7 before anything is read into it. So does one with a file
# that another program holds open without delete sharing ("held", under C:\KVtemp). Each
# row: what is planted in C:\KVtemp (or at it), the package, the boxes, the transfer
# commands the modem receives, and what may stay in the work root afterwards: nothing
# (None), the planted link itself ("link"), or a folder holding only what was planted.
WORK_AREA_CASES = {
    "stale-files-damaged-package": dict(
        stale=True, package="damaged", boxes=[2], commands=NICE_COMMANDS[:1], left=None),
    "package-exits-3": dict(
        stale=False, package="failing", boxes=[2], commands=NICE_COMMANDS[:1], left=None),
    "package-folder-link": dict(
        links={"KVtemp/SetFile": "dir"}, package="good", boxes=[7], commands=[], left=["SetFile"]),
    "work-root-link": dict(
        links={"KVtemp": "dir"}, package="good", boxes=[7], commands=[], left="link"),
    "read-back-link": dict(
        links={"KVtemp/vxworks.z": "file"}, package="good", boxes=[7], commands=[], left=["vxworks.z"]),
    "held-file": dict(
        stale=True, held="SetFile/vxworks.z", package="good", boxes=[7], commands=[], left=["SetFile"]),
    # Two runs in one folder: the second is refused at its start; the first goes on alone.
    "second-run": dict(
        package="good", boxes=["prompt", 9], commands=NICE_COMMANDS, left=None, at_prompt=second_run),
}


def modem_with_old_image(args, folder):
    """The simulated modem with an accepted record and an old image of its own."""
    return start_modem(args, folder, image=OLD_IMAGE)


def press_through(run, boxes, at_prompt=None, prompt_within=STEP_TIMEOUT):
    """OK in the dialog, then Enter at each box, which must be `boxes` (the prompt or a
    catalogue number) and no more, to the end; `at_prompt(run)` acts while the prompt waits,
    which comes within `prompt_within` seconds."""
    run.press(run.dialog, "Return")
    for count, expected in enumerate(boxes, 1):
        if expected == "prompt" and at_prompt:
            run.box(count, timeout=prompt_within)
            at_prompt(run)
        event = run.answer(count)
        if expected == "prompt":
            check(event["type"] == "okcancel", "the prompt, got %r" % event)
        else:
            # (number, cause): the message's text, an empty line and the cause's paragraph.
            number, cause = expected if isinstance(expected, tuple) else (expected, None)
            text = MESSAGES[number] + ("\n\n" + catalogue.TEXT[cause] if cause else "")
            check(event["msg"] == number and event["text"] == text, "message %r, got %r" % (expected, event))
    run.wait_end()
    check(len(run.find("box")) == len(boxes), "exactly the boxes expected")


@contextlib.contextmanager
def held_open(args, folder, path):
    """Another Windows program holds `path` (under C:\\KVtemp) open, without delete sharing,
    until the block ends."""
    shutil.copy(args.hold_file, os.path.join(folder, "hold_file.exe"))
    holder = subprocess.Popen(["wine", "hold_file.exe", "C:\\KVtemp\\" + path.replace("/", "\\")],
                              cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        said = holder.stdout.readline().strip()
        check(said == "held", "the holding program said %r" % said)
        yield
    finally:
        holder.stdin.close()
        try:
            holder.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            holder.kill()


def test_work_area(args):
    """Whatever a killed run or another user left in C:\\KVtemp, nothing outside the work
    area is written or deleted, nothing stale is sent, and a failing package stops the
    update before the modem is touched."""
    for name, case in WORK_AREA_CASES.items():
        if case["package"] == "failing" and not args.failing_package:
            print("  %s: skipped (no failing package built)" % name)
            continue
        if "held" in case and not args.hold_file:
            print("  %s: skipped (no holding program built)" % name)
            continue
        folder = case_folder(args.out, "work-" + name)
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        root = os.path.join(drive_c, "KVtemp")
        shutil.rmtree(root, ignore_errors=True)
        if os.path.islink(root):
            os.unlink(root)
        # The folder and the file the planted links lead to, and what they hold.
        outside = os.path.join(folder, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "wb") as f:
            f.write(b"not the utility's")
        outside_file = os.path.join(folder, "outside-file")
        with open(outside_file, "wb") as f:
            f.write(b"not the utility's either")
        for where, kind in case.get("links", {}).items():
            plant_link(os.path.join(drive_c, *where.split("/")),
                       outside if kind == "dir" else outside_file)
        if case.get("stale"):
            stale = os.path.join(root, "SetFile")
            os.makedirs(stale)
            for file_name in NICE_FILES:
                with open(os.path.join(stale, file_name), "wb") as f:
                    f.write(b"stale " + file_name.encode())

        try:
            with contextlib.ExitStack() as stack:
                if "held" in case:
                    stack.enter_context(held_open(args, folder, case["held"]))
                make_nice_package(args, folder)
                package = os.path.join(folder, "NICE.exe")
                if case["package"] == "damaged":
                    damaged_copy(package, package)
                elif case["package"] == "failing":
                    shutil.copy(args.failing_package, package)
                modem = stack.enter_context(modem_with_old_image(args, folder))
                run = stack.enter_context(WineRun(folder, args.exe, modem.port))
                press_through(run, case["boxes"], case.get("at_prompt") and (lambda r: case["at_prompt"](r, modem)))
                transfer = modem.transfers()
                check(transfer == case["commands"], "the modem's commands, got %r" % transfer)
                check_ftp_trace(run, modem, case)
                image = NICE_FILES["vxworks.z"] if "STOR vxworks.z" in transfer else OLD_IMAGE
                with open(os.path.join(modem.root, "vxworks.z"), "rb") as f:
                    check(f.read() == image, "the modem's image is not what was sent")
                check(sorted(os.listdir(outside)) == ["keep.txt"], "the outside folder now holds %r"
                      % sorted(os.listdir(outside)))
                with open(os.path.join(outside, "keep.txt"), "rb") as f:
                    check(f.read() == b"not the utility's", "the outside folder's file changed")
                with open(outside_file, "rb") as f:
                    check(f.read() == b"not the utility's either", "the outside file changed")
                if case["left"] is None:
                    check(not os.path.lexists(root), "the work folder is left")
                elif case["left"] == "link":
                    check(os.path.islink(root), "the planted work root is gone")
                else:
                    check(sorted(os.listdir(root)) == case["left"],
                          "the work root holds %r" % sorted(os.listdir(root)))
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
        finally:
            if os.path.islink(root):
                os.unlink(root)
            shutil.rmtree(root, ignore_errors=True)
        print("  %s: ok" % name)


def signed_package(args, folder, sign):
    """The NICE package signed by the key the utility trusts ("trusted"), by another key
    ("other"), by none, or signed and then changed ("tampered")."""
    if sign is None:
        make_nice_package(args, folder)
        return
    key = args.signing_key
    if sign == "other":
        key = os.path.join(folder, "other-key.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                       check=True, timeout=30)
    make_nice_package(args, folder, options=["--sign", key])
    if sign == "tampered":
        with zipfile.ZipFile(os.path.join(folder, "NICE.exe")) as package:
            files = dict(NICE_FILES, **{n: package.read(n) for n in ("KORVSUMS.TXT", "KORVSUMS.SIG")})
        files["config.reg"] = files["config.reg"].replace(b"NICE", b"KICC")
        # korvpack refuses a folder its manifest no longer fits, but for a test package.
        make_nice_package(args, folder, files=files, options=["--unchecked"])


def zip_start(data):
    """Where the archive at the end of a package begins: its first local header, found
    from the end record and the central directory."""
    end = data.rindex(b"PK\x05\x06")
    size = int.from_bytes(data[end + 12:end + 16], "little")
    base = end - size - int.from_bytes(data[end + 16:end + 20], "little")
    return base + min(int.from_bytes(data[at + 42:at + 46], "little")
                      for at in range(end - size, end) if data[at:at + 4] == b"PK\x01\x02")


def hostile(args, folder, how):
    """NICE.exe is the program that marks its runs: alone ("alone"), running the signed
    package beside it ("runs-signed"), or as the stub before the signed package's archive,
    padded to the length of the stub it replaces ("stub")."""
    package = os.path.join(folder, "NICE.exe")
    make_nice_package(args, folder, options=["--sign", args.signing_key])
    with open(package, "rb") as f:
        data = f.read()
    with open(args.hostile_package, "rb") as f:
        program = f.read()
    if how == "runs-signed":
        os.rename(package, os.path.join(folder, "real-NICE.exe"))
    if how == "stub":
        start = zip_start(data)
        check(len(program) <= start, "the marking program is longer than the stub")
        program += b"\0" * (start - len(program)) + data[start:]
    with open(package, "wb") as f:
        f.write(program)


# The gap before the files of a cabinet whose first data belongs to no file, and the
# files after it: the signed package's and one-byte extras, 40 in all. Unpacked once for
# each file, as FDI's passes from the folder's start did, that is 10 GiB.
CABINET_GAP = 128 << 20
GAP_FILES = 40


def signed_cabinet(args, folder, how):
    """NICE.exe as a Windows tool makes it: an executable carrying the signed files in a
    cabinet (MSZIP), whole, with a byte of its compressed data changed, or with GAP_FILES
    files after a gap of CABINET_GAP zeros in their folder."""
    extras = {}
    if how == "gap":
        extras = {"extra%02d.txt" % i: b"%d" % (i % 10) for i in range(GAP_FILES - len(NICE_FILES) - 2)}
    make_nice_package(args, folder, options=["--sign", args.signing_key], files=dict(NICE_FILES, **extras))
    package = os.path.join(folder, "NICE.exe")
    with zipfile.ZipFile(package) as signed:
        files = {name: signed.read(name) for name in signed.namelist() if not name.endswith("/")}
    if how == "gap":
        files["0-gap"] = bytes(CABINET_GAP)  # first in the folder, then left out of the table
    cab = cabinet.make_cab(files)
    if how == "damaged":
        cab[len(cab) // 2] ^= 0xFF
    if how == "gap":
        cab = cabinet.without_record(cab, "0-gap")
    cabinet.make_carrier(cab, package)


# Wine told to prefer a DLL file it finds to its own WinInet, CNG and cabinet library.
PREFER_PLANTED = ";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES"), "wininet,bcrypt,cabinet=n,b"]))


def plant_dlls(args, folder):
    """Copies of the marking DLL beside the program under the names of the system DLLs it
    uses that are no KnownDLLs; their paths."""
    check(args.planted_dll, "no DLL to plant built (--planted-dll)")
    planted = [os.path.join(folder, name) for name in ("wininet.dll", "bcrypt.dll", "cabinet.dll")]
    for path in planted:
        shutil.copy(args.planted_dll, path)
    return planted


def never_ran(folder):
    check(not os.path.exists(os.path.join(folder, "NICE.exe.ran")), "the package was started")


def swap_image(run):
    """While the prompt waits, the unpacked image is replaced by one of the same size."""
    harness.flip_middle_byte(os.path.join(run.work_root(), "SetFile", "vxworks.z"))


# Each: how the package is signed (or a marking program in its place), the boxes, the file
# a refusal names in the trace, and what is done while the prompt waits.
SIGNED_CASES = {
    "trusted-key": dict(sign="trusted", boxes=["prompt", 9]),
    "unsigned": dict(sign=None, boxes=[(2, "CauseUntrustedPackage")], refused=""),
    "other-key": dict(sign="other", boxes=[(2, "CauseUntrustedPackage")], refused="KORVSUMS.TXT"),
    "tampered": dict(sign="tampered", boxes=[2], refused="config.reg"),
    # Hostile packages: the build with a trusted key reads a package, never runs it.
    "program-no-package": dict(hostile="alone", boxes=[2], refused="NICE.exe"),
    "program-runs-signed-package": dict(hostile="runs-signed", boxes=[2], refused="NICE.exe"),
    "signed-archive-behind-hostile-stub": dict(hostile="stub", boxes=["prompt", 9]),
    # A cabinet is read by the system's cabinet library, never by running its carrier; the
    # whole one beside DLLs planted under the names of WinInet, CNG and the cabinet library.
    "signed-cabinet": dict(cabinet="whole", boxes=["prompt", 9]),
    "signed-cabinet-damaged": dict(cabinet="damaged", boxes=[2], refused="NICE.exe"),
    # Every file of a folder in one pass: the gap before them is unpacked once per pass
    # (twice in all: the check, then the unpacking), not once per file, so the prompt comes
    # within 45 s even on a busy machine (a few seconds when idle; a pass per file, over a
    # minute).
    "signed-cabinet-gap": dict(cabinet="gap", boxes=["prompt", 9], prompt_within=45),
    # Every file is proven before the first removal: an image changed at the prompt stops the
    # update there, with nothing on the modem removed or written.
    "image-changed-at-prompt": dict(sign="trusted", boxes=["prompt", 10], refused="vxworks.z",
                                    at_prompt=swap_image),
}


def test_signed(args):
    """KorvUpdate.exe built to trust one key (KorvUpdate-signed.exe): a package signed by it
    is sent; an unsigned one, one signed by another key and a changed one show message 2
    before the prompt, the modem untouched and the reason in the trace only."""
    # A row that cannot run fails: a pass must mean every row ran.
    missing = cabinet.missing_tools()
    check(not missing, "the cabinet rows need %s (scripts/lib/deps.sh installs them)" % missing)
    check(args.hostile_package, "the hostile rows need the marking program (--hostile-package)")
    for name, case in SIGNED_CASES.items():
        folder = case_folder(args.out, "signed-" + name)
        if "cabinet" in case:
            signed_cabinet(args, folder, case["cabinet"])
        elif "hostile" in case:
            hostile(args, folder, case["hostile"])
        else:
            signed_package(args, folder, case["sign"])
        planted = plant_dlls(args, folder) if case.get("cabinet") == "whole" else []
        try:
            with modem_with_old_image(args, folder) as modem, \
                    WineRun(folder, args.signed_exe, modem.port,
                            extra_env=planted and {"WINEDLLOVERRIDES": PREFER_PLANTED}) as run:
                pressed = time.monotonic()
                prompt_at = []

                def at_prompt(run):
                    prompt_at.append(time.monotonic() - pressed)
                    if case.get("at_prompt"):
                        case["at_prompt"](run)
                press_through(run, case["boxes"], at_prompt, case.get("prompt_within", STEP_TIMEOUT))
                if "prompt_within" in case:
                    check(prompt_at[0] <= case["prompt_within"], "the prompt came %.1f s after OK" % prompt_at[0])
                    print("  %s: the prompt %.1f s after OK" % (name, prompt_at[0]))
                loaded = [os.path.basename(p) for p in planted if os.path.exists(p + ".loaded")]
                check(not loaded, "the utility loaded the DLLs planted beside it: %s" % loaded)
                transfer = modem.transfers()
                refused = run.find("refused")
                never_ran(folder)
                check(not run.find("process"), "a process was started: %r" % run.find("process"))
                if "refused" in case:
                    check(transfer == NICE_COMMANDS[:1], "the modem's commands, got %r" % transfer)
                    check(len(refused) == 1 and refused[0]["file"] == case["refused"],
                          "the trace's refusal, got %r" % refused)
                    with open(os.path.join(modem.root, "vxworks.z"), "rb") as f:
                        check(f.read() == OLD_IMAGE, "the modem's image changed")
                else:
                    check(transfer == NICE_COMMANDS and not refused, "the modem's commands, got %r" % transfer)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
        print("  %s: ok" % name)


def test_package_child(args):
    """A package (the marking program, running the real one beside it) that starts two
    children which would outlive it, one holding a duplicate of the utility's handle to the
    package's job: both end with the package and never write their mark. The package never
    sees the modem's login, given here in the utility's environment."""
    check(args.hostile_package, "no marking program built (--hostile-package)")
    folder = case_folder(args.out, "package-child")
    make_nice_package(args, folder)
    os.rename(os.path.join(folder, "NICE.exe"), os.path.join(folder, "real-NICE.exe"))
    shutil.copy(args.hostile_package, os.path.join(folder, "NICE.exe"))
    open(os.path.join(folder, "leave-child"), "w").close()
    login = {"KORV_FTP_USER": "adsl", "KORV_FTP_PASSWORD": FACTORY_PASSWORD}
    with modem_with_old_image(args, folder) as modem, WineRun(folder, args.exe, modem.port, extra_env=login) as run:
        run.press(run.dialog, "Return")
        run.box(1)
        prompt_at = time.monotonic()
        check(os.path.exists(os.path.join(folder, "NICE.exe.ran")), "the package did not run")
        check(not os.path.exists(os.path.join(folder, "NICE.exe.nojob")),
              "the package found no handle to its job to hand on")
        check(not os.path.exists(os.path.join(folder, "NICE.exe.login")), "the package saw the modem's login")
        run.answer(1)
        run.answer(2)
        run.wait_end()
        # The children would write their mark 5 s after they started, before the prompt.
        time.sleep(max(0.0, prompt_at + 6 - time.monotonic()))
        check(not os.path.exists(os.path.join(folder, "NICE.exe.late")), "a child of the package outlived it")


def test_slow_reader(args):
    """The prompt read for 8 s while the modem ends sessions idle for 5 s: one more login
    and a second read of the record before anything is removed; then message 9, or, when
    the record names another VAN version by then, message 10 with nothing removed."""
    changed = ACCEPTED_RECORD.replace(b"V3.12", b"V3.20")
    for name, record in (("same-record", None), ("record-changed", changed)):
        folder = case_folder(args.out, "slow-reader-" + name)
        make_nice_package(args, folder)
        try:
            with start_modem(args, folder, image=OLD_IMAGE, options=["--idle-timeout", "5"]) as modem, \
                    WineRun(folder, args.exe, modem.port) as run:
                before = {n: open(os.path.join(modem.root, n), "rb").read() for n in os.listdir(modem.root)
                          if os.path.isfile(os.path.join(modem.root, n))}
                run.press(run.dialog, "Return")
                _, window = run.box(1)
                if record is not None:
                    with open(os.path.join(modem.root, "revision.txt"), "wb") as f:
                        f.write(record)
                time.sleep(8)
                run.press(window, "Return")
                event, window = run.box(2)
                run.press(window, "Return")
                wait_for(lambda: len(run.find("answer")) >= 2, "the answer to box 2")
                run.wait_end()
                commands = modem.commands()
                transfer = [c for c in commands if c.split()[0] in ("RETR", "STOR", "DELE")]
                check(commands.count("USER adsl") == 2, "two logins, got %r" % commands)
                if record is None:
                    check(event["msg"] == 9, "message 9, got %r" % event)
                    check(transfer == NICE_COMMANDS[:1] + NICE_COMMANDS, "the modem's commands, got %r" % transfer)
                    with open(os.path.join(modem.root, "vxworks.z"), "rb") as f:
                        check(f.read() == NICE_FILES["vxworks.z"], "the image did not arrive")
                else:
                    check(event["msg"] == 10 and event["text"] == MESSAGES[10], "message 10, got %r" % event)
                    check(transfer == NICE_COMMANDS[:1] * 2, "the modem's commands, got %r" % transfer)
                    for n, data in before.items():
                        with open(os.path.join(modem.root, n), "rb") as f:
                            check(f.read() == (record if n == "revision.txt" else data), n + " changed")
                check(not os.path.exists(run.work_root()), "the work folder is left")
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
        print("  %s: ok" % name)


CASES = {
    "package-child": test_package_child,
    "signed": test_signed,
    "slow-reader": test_slow_reader,
    "cancel": test_cancel,
    "refused": test_refused,
    "wrong-model": test_wrong_model,
    "nice-update": test_nice_update,
    "release": test_release,
    "work-area": test_work_area,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True, help="folder for the case's files and screenshots")
    parser.add_argument("--modem-sim")
    parser.add_argument("--korvpack")
    parser.add_argument("--stub", help="the Windows stub Wine runs here (64-bit)")
    parser.add_argument("--release-win", help="scripts/release-win")
    parser.add_argument("--win32-build", help="the 32-bit Windows build, which the release holds too")
    parser.add_argument("--failing-package", help="a Windows package that exits with 3")
    parser.add_argument("--hostile-package", help="a Windows program that marks each run (hostile_package.c)")
    parser.add_argument("--planted-dll", help="a DLL that marks its loading (planted_dll.c)")
    parser.add_argument("--acl-probe", help="a Windows program that prints the access lists of its arguments")
    parser.add_argument("--answer-probe", help="a Windows program that says whether a window went on answering")
    parser.add_argument("--hold-file", help="a Windows program that holds a file open without delete sharing")
    parser.add_argument("--signed-exe", help="the utility built to trust --signing-key")
    parser.add_argument("--signing-key", help="the private key (PEM) the signed utility trusts")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    start_server()
    try:
        CASES[args.case](args)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e), file=sys.stderr)
        return 1
    except Skip as e:
        print("SKIP %s: %s" % (args.case, e))
        return 77
    print("PASS " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
