"""The Windows dialog under Wine, driven with xdotool: a run of KorvUpdate.exe started and
always ended by a `with` block. Runs inside tests/wine/run.sh (the Wine prefix, the X display)."""
import os
import re
import shutil
import subprocess
import time

from .core import STEP_TIMEOUT, Failure, check, read_trace, wait_for, windows_path

APP = "KorvUpdate"
# Seconds for the dialog to come up: Wine's own start (its services, then the program) takes
# a few seconds alone and, with the other tests' Wine prefixes starting beside it on two
# CPUs, half a minute and more.
START_TIMEOUT = 120


def xdotool(*args):
    result = subprocess.run(["timeout", "10", "xdotool", *args], capture_output=True, text=True)
    return result.stdout.split()


def windows_named(name):
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % name)


def capture(window, path):
    """The window alone, as a PNG with no date or other text chunk: the same picture gives
    the same bytes."""
    raw = path + ".raw.png"
    subprocess.run(["timeout", "20", "/usr/bin/import", "-window", window, raw], check=True)
    subprocess.run(["timeout", "20", "/usr/bin/convert", raw, "-strip", "-define", "png:exclude-chunks=date,time",
                    "PNG24:" + path], check=True)
    os.remove(raw)


def box_icon(path):
    """The icon a box's picture shows, told by the colours at its place below the caption
    bar, left of the text (as low as a long text centres it): the information icon is blue,
    the warning icon orange."""
    height = int(subprocess.run(["/usr/bin/identify", "-format", "%h", path], capture_output=True, text=True,
                                check=True).stdout)
    text = subprocess.run(["/usr/bin/convert", path, "-crop", "60x%d+0+22" % max(height - 22, 1), "+repage",
                           "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    blue = yellow = 0
    for r, g, b in re.findall(r"\((\d+),(\d+),(\d+)", text):
        r, g, b = int(r), int(g), int(b)
        if b > 150 and r < 100 and g < 160:
            blue += 1
        elif r > 200 and 80 < g < 200 and b < 90:
            yellow += 1
    if blue > 20 and blue > 4 * yellow:
        return "information"
    if yellow > 20 and yellow > 4 * blue:
        return "warning"
    return "none"


def case_folder(base, name):
    """`base`/`name`, new and empty."""
    folder = os.path.join(base, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def start_server():
    """One wineserver for the whole test, so each start of a program is quick."""
    subprocess.run(["timeout", "30", "wineserver", "-p"], check=False)


class WineRun:
    """One run of the executable in `folder`, with its trace; `exe` None runs the one the
    folder holds. `command` runs it otherwise (under ip netns exec, say); `env` replaces the
    environment and `extra_env` adds to it. The program is killed at the block's end if it
    is still running, and when its dialog never came up."""

    def __init__(self, folder, exe, port=None, exe_name=APP + ".exe", extra_env=None, env=None, trace=None,
                 command=None, log=None):
        self.folder = folder
        self.trace = trace or os.path.join(folder, "trace.jsonl")
        self.drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.process = None
        if env is None:
            env = dict(os.environ)
            env.update({
                "KORV_MODEM_ADDRESS": "127.0.0.1",
                "KORV_MODEM_PORT": str(port),
                "KORV_CONNECT_TIMEOUT_MS": "10000",
                "KORV_IO_TIMEOUT_MS": "10000",
            })
        env = dict(env, KORV_TRACE=windows_path(self.trace))
        env.update(extra_env or {})
        if exe:
            shutil.copy(exe, os.path.join(folder, exe_name))
        # Beside the folder, whose files some cases check.
        log = log or folder.rstrip(os.sep) + ".wine.log"
        self.launch(command or ["wine", exe_name], folder, env, log)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def launch(self, command, folder, env, log):
        """Starts the program and waits for its dialog to initialise. Wine's complaints about
        the display go to the log, which a failed start quotes."""
        env = dict(env, WINEDEBUG="-all,err+winediag")
        with open(log, "wb") as f:
            self.process = subprocess.Popen(command, cwd=folder, env=env, stdout=f, stderr=f)
        try:
            found = wait_for(lambda: windows_named("KorvUpdate") or
                             (["ended"] if self.process.poll() is not None else []),
                             "the dialog", START_TIMEOUT)
            if found == ["ended"]:
                raise Failure("the program ended before its dialog existed")
            self.dialog = found[0]
            wait_for(lambda: self.find("show"), "the dialog to initialise")
        except Failure as e:
            self.fail_start(e, log)

    def fail_start(self, failure, log):
        # What the next look needs: did the program start, is it still there, what Wine said.
        with open(log, "rb") as f:
            said = f.read()[-1000:].decode(errors="replace")
        state = ("still runs" if self.process.poll() is None else
                 "ended with status %d" % self.process.returncode)
        self.kill()
        raise Failure("%s (the program %s, %d trace events, DISPLAY %s); Wine said: %r"
                      % (failure, state, len(self.events()), os.environ.get("DISPLAY"), said))

    def events(self):
        return read_trace(self.trace)

    def find(self, ev, **fields):
        return [e for e in self.events()
                if e["ev"] == ev and all(e.get(k) == v for k, v in fields.items())]

    def texts(self, ev):
        return [e["text"] for e in self.find(ev)]

    def press(self, window, key):
        # With no window manager the keyboard focus follows the pointer.
        xdotool("mousemove", "--window", window, "5", "5")
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", key)

    def box(self, count, caption=APP, timeout=STEP_TIMEOUT):
        """The box on screen once the trace has shown `count` boxes: (event, window)."""
        event = wait_for(lambda: self.find("box")[count - 1:count], "box %d" % count, timeout)[0]
        self.last_box_at = time.monotonic()
        window = wait_for(lambda: [w for w in windows_named(caption) if w != self.dialog],
                          "box %d on screen" % count)[0]
        time.sleep(0.5)  # let it draw for the screenshot
        return event, window

    def wait_answer(self, count):
        wait_for(lambda: len(self.find("answer")) >= count, "the answer to box %d" % count)

    def answer(self, count, key="Return", caption=APP, timeout=STEP_TIMEOUT, look=None):
        """Presses `key` at box `count` once it is on screen, after `look(event, window)`
        when given; its trace event."""
        event, window = self.box(count, caption, timeout)
        if look:
            look(event, window)
        self.press(window, key)
        self.wait_answer(count)
        return event

    def answer_all(self, boxes, timeout=STEP_TIMEOUT, look_last=None):
        """OK in the dialog, then Return at each of `boxes` boxes to the end, the last one
        after `look_last(event, window)` when given; the seconds from each key to the box
        it led to."""
        self.press(self.dialog, "Return")
        took = []
        for count in range(1, boxes + 1):
            pressed = time.monotonic()
            self.answer(count, timeout=timeout, look=look_last if count == boxes else None)
            took.append(self.last_box_at - pressed)
        self.wait_end()
        return took

    def screenshot(self, name):
        subprocess.run(["timeout", "20", "/usr/bin/import", "-window", "root",
                        os.path.join(self.folder, name + ".png")], check=False)

    def wait_end(self):
        try:
            code = self.process.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("the utility did not end")
        check(self.find("end", result=2), "no end event with the cancel result")
        check(not windows_named("KorvUpdate"), "a window is left on screen")
        return code

    def work_root(self):
        return os.path.join(self.drive_c, "KVtemp")
