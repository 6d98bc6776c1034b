#!/usr/bin/env python3
"""Takes the guide's screens from KorvUpdate.exe under Wine, against the simulated modem.

Run through tests/wine/run.sh (the Wine prefix and a private X display), as
scripts/guide-screens does:

    run.sh WINE_DIR make_screens.py --exe KorvUpdate.exe --korvpack korvpack \\
        --stub korvstub.exe --modem-sim modem_sim.py --out FOLDER

Each scene is one run of the program: a whole update (the dialog at each step, the prompt
and the done box), a second run while one runs and, for each box a technician can meet,
the fault of the modem or of the package that brings it. FOLDER gets one PNG a screen and screens.json: for each screen
its file, what it shows, the box's text and type as the trace gives them, and its icon as
it is drawn. The boxes that name a network's cause come from the field rows
(tests/field), which scripts/guide-screens runs after these scenes.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "wine"))
import gui_test as gui  # noqa: E402
from harness import read_trace, screens  # noqa: E402

# The modem's version in the record, and the package's: the prompt shows the modem's.
RECORD = gui.ACCEPTED_RECORD
# How long the modem holds a reply in the scenes that show the dialog at work: long enough
# to take the picture, well within the I/O time-out below.
HOLD_S = 4
ENV = {"KORV_CONNECT_TIMEOUT_MS": "10000", "KORV_IO_TIMEOUT_MS": "10000"}


class Scenes:
    def __init__(self, args):
        self.args = args
        self.screens = []
        self.work = os.path.join(args.out, "work")
        os.makedirs(self.work, exist_ok=True)

    def folder(self, name):
        return gui.case_folder(self.work, name)

    def dialog(self, run, name, what):
        time.sleep(0.5)  # let it draw
        path = os.path.join(self.args.out, name + ".png")
        gui.capture(run.dialog, path)
        self.screens.append({"name": name, "file": name + ".png", "what": what, "kind": "dialog",
                             "status": run.texts("status")[-1]})

    def box(self, run, count, name, what):
        event, window = run.box(count)
        self.take(event, window, name, what)
        return window

    def take(self, event, window, name, what):
        self.screens.append(screens.take_box(event, window, os.path.join(self.args.out, name + ".png"), name, what))

    def run(self, name, record=RECORD, faults=None, package="good", port=None, env=None):
        """Starts the program in a folder of its own; returns (run, modem or None)."""
        folder = self.folder(name)
        if package == "none":
            # The box names the folder searched: one of a fixed name, as a technician's would be.
            folder = gui.case_folder(os.path.join(os.environ["WINEPREFIX"], "drive_c"), "KorvUpdate")
        if package != "none":
            gui.make_nice_package(self.args, folder)
            if package == "damaged":
                gui.damaged_copy(os.path.join(folder, "NICE.exe"), os.path.join(folder, "NICE.exe"))
            if package == "renamed":  # a browser's second download of NICE.exe
                os.rename(os.path.join(folder, "NICE.exe"), os.path.join(folder, "NICE (1).exe"))
        modem = None
        if port is None:
            modem = gui.start_modem(self.args, folder, record, faults=faults)
            port = modem.port
        try:
            return gui.WineRun(folder, self.args.exe, port, extra_env=dict(ENV, **(env or {}))), modem
        except BaseException:
            if modem:
                modem.stop()
            raise

    def finish(self, run, modem, answered):
        try:
            if run.process.poll() is None:
                gui.wait_for(lambda: len(run.find("answer")) >= answered, "the last answer")
                run.process.wait(timeout=gui.STEP_TIMEOUT)
        finally:
            if run.process.poll() is None:
                run.process.kill()
            if modem:
                modem.stop()

    def update(self):
        """A whole update, the modem holding its record's and the image's replies a moment
        so that the dialog can be seen at work."""
        faults = {"rules": [{"cmd": "RETR", "arg": "revision.txt", "delay": HOLD_S},
                            {"cmd": "STOR", "arg": "vxworks.z", "delay": HOLD_S}]}
        run, modem = self.run("update", faults=faults)
        try:
            self.dialog(run, "dialog", "start")
            run.press(run.dialog, "Return")
            gui.wait_for(lambda: "RETR revision.txt" in modem.commands(), "the record's download")
            self.dialog(run, "connecting", "connecting")
            window = self.box(run, 1, "prompt", "prompt")
            run.press(window, "Return")
            gui.wait_for(lambda: "STOR vxworks.z" in modem.commands(), "the image's upload")
            self.dialog(run, "progress", "updating")
            window = self.box(run, 2, "done", "done")
            run.press(window, "Return")
        finally:
            self.finish(run, modem, 2)

    def another_run(self, name="box-another-run"):
        """While the prompt waits, a second KorvUpdate.exe started in the same folder: its
        one box. The first run then goes on to its end."""
        run, modem = self.run(name)
        second = None
        try:
            run.press(run.dialog, "Return")
            run.box(1)
            trace = os.path.join(self.work, "second.jsonl")
            env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(modem.port),
                       KORV_TRACE=gui.windows_path(trace), WINEDEBUG="-all", **ENV)
            shown = set(gui.windows_named(gui.APP))
            second = subprocess.Popen(["wine", gui.APP + ".exe"], cwd=run.folder, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            event = gui.wait_for(lambda: [e for e in read_trace(trace) if e["ev"] == "box"],
                                 "the second run's box", gui.START_TIMEOUT)[0]
            window = gui.wait_for(lambda: [w for w in gui.windows_named(gui.APP) if w not in shown],
                                  "its box on screen")[0]
            time.sleep(0.5)  # let it draw
            self.take(event, window, name, "a second run while one runs")
            run.press(window, "Return")
            second.wait(timeout=gui.STEP_TIMEOUT)
            run.answer(1)
            run.answer(2)
        finally:
            if second and second.poll() is None:
                second.kill()
            self.finish(run, modem, 2)

    def failure(self, name, what, prompt=False, **how):
        """A run that ends in one box (after the prompt, confirmed, when `prompt`)."""
        run, modem = self.run(name, **how)
        try:
            run.press(run.dialog, "Return")
            if prompt:
                run.answer(1)
            window = self.box(run, 2 if prompt else 1, name, what)
            run.press(window, "Return")
        finally:
            self.finish(run, modem, 2 if prompt else 1)


# Each box a technician can meet, and what brings it. Message 6 (the record fetched but
# not readable on the PC) has no fault that brings it here.
FAILURES = [
    ("box-login-refused", "the modem's own refusal of the login",
     dict(faults={"rules": [{"cmd": "PASS", "reply": "530 Not logged in."}]})),
    ("box-unreachable", "nothing answers at the modem's address", dict(port="closed")),
    ("box-network", "the login timed out", dict(faults={"greet": False}, env={"KORV_CONNECT_TIMEOUT_MS": "3000"})),
    ("box-no-version", "the record cannot be fetched",
     dict(faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "reply": "550 No such file."}]})),
    ("box-not-updatable", "a record of another revision",
     dict(record=RECORD.replace(b"R041101", b"R030101"))),
    ("box-wrong-model", "a record of another model", dict(record=gui.WRONG_MODEL_RECORD)),
    ("box-no-package", "no package beside the program", dict(package="none")),
    ("box-extract-failed", "a damaged package", dict(package="damaged")),
    ("box-change-failed", "the modem refuses the image",
     dict(prompt=True, faults={"rules": [{"cmd": "STOR", "arg": "vxworks.z", "reply": "553 Could not create file."}]})),
    ("box-renamed-package", "a package renamed by a browser's second download",
     dict(prompt=True, package="renamed")),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--stub", required=True, help="the Windows stub Wine runs here (64-bit)")
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    subprocess.run(["timeout", "30", "wineserver", "-p"], check=False)
    scenes = Scenes(args)
    try:
        scenes.update()
        scenes.another_run()
        for name, what, how in FAILURES:
            if how.get("port") == "closed":
                how = dict(how, port=gui.free_port())
            scenes.failure(name, what, **how)
    except gui.Failure as e:
        print("make_screens: %s" % e, file=sys.stderr)
        return 1
    finally:
        subprocess.run(["rm", "-rf", scenes.work, os.path.join(os.environ["WINEPREFIX"], "drive_c", "KorvUpdate")],
                       check=False)
    with open(os.path.join(args.out, "screens.json"), "w", encoding="utf-8") as f:
        json.dump(scenes.screens, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("make_screens: %d screens in %s" % (len(scenes.screens), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
