"""The terminal dialog in a tmux server of its own (80x24, UTF-8), started and always ended
by a `with` block."""
import os
import shlex
import signal
import subprocess
import time
import unicodedata

from .core import STEP_TIMEOUT, Failure, read_trace, wait_for

WAIT = 20.0  # the longest wait for any one screen, in seconds


def shell_script(path, folder, env, command, rc, unset=(), lines=(), pid_file=None):
    """Writes a script that runs `command` (a list) in `folder` with `env` exported and
    `unset` unset, `lines` before it, writing the command's process id to `pid_file` when
    given and its exit status to `rc` once it ends (whole, by rename)."""
    q = shlex.quote
    with open(path, "w") as f:
        if unset:
            f.write("unset %s\n" % " ".join(unset))
        f.write("cd %s || exit 99\n" % q(folder))
        for key, value in env.items():
            f.write("export %s=%s\n" % (key, q(value)))
        for line in lines:
            f.write(line + "\n")
        if pid_file:
            f.write("sh -c 'echo $$ >\"$0\"; exec \"$@\"' %s " % q(pid_file))
        f.write(" ".join(q(part) for part in command) + "\n")
        f.write("echo $? >%s && mv %s %s\n" % (q(rc + ".tmp"), q(rc + ".tmp"), q(rc)))
    return path


class Terminal:
    """A tmux server of our own, named after `name` and this process, with one 80x24
    session "main" running one script; `rc` is the file the script writes the exit status
    to, `pid_file` the one it writes the utility's process id to (when it does), `env` the
    environment of tmux. The server is killed at the block's end, whatever happened in it,
    and the utility with it; with a `pid_file`, a utility still running is killed outright."""

    def __init__(self, work, name, rc, env=None, pid_file=None):
        self.socket = "korv-%s-%d" % (name, os.getpid())
        self.rc = rc
        self.env = env
        self.pid_file = pid_file
        self.conf = os.path.join(work, "tmux.conf")
        with open(self.conf, "w") as f:
            f.write("set -g default-terminal screen\nset -g status off\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def run(self, *args, check_rc=True):
        result = subprocess.run(["tmux", "-L", self.socket, "-f", self.conf] + list(args),
                                capture_output=True, text=True, timeout=10, env=self.env)
        if check_rc and result.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def start(self, script):
        self.run("new-session", "-d", "-s", "main", "-x", "80", "-y", "24", "sh " + shlex.quote(script))

    def screen(self):
        """What the terminal shows; a Failure once the session has ended."""
        return self.run("capture-pane", "-p", "-t", "main")

    def press(self, key):
        self.run("send-keys", "-t", "main", key)

    def ended(self):
        return os.path.exists(self.rc)

    def status(self):
        with open(self.rc) as f:
            return int(f.read())

    def wait_for(self, text, timeout=WAIT, settled=False):
        """The first screen that shows `text`; with `settled`, one that a second look 50 ms
        later finds unchanged: on a busy machine tmux can show a screen half drawn."""
        deadline = time.monotonic() + timeout
        screen = ""
        while True:
            try:
                screen = self.screen()
            except Failure:
                ended = " (exit status %d)" % self.status() if self.ended() else ""
                raise Failure("KorvUpdate ended%s before a screen with %r; the last screen was:\n%s"
                              % (ended, text, screen))
            if text in screen:
                if not settled:
                    return screen
                time.sleep(0.05)
                if self.screen() == screen:
                    return screen
            if time.monotonic() > deadline:
                raise Failure("no screen with %r; the screen is:\n%s" % (text, screen))
            time.sleep(0.1)

    def wait_exit(self, timeout=WAIT):
        """The exit status, once the script has written it."""
        deadline = time.monotonic() + timeout
        while not self.ended():
            if time.monotonic() > deadline:
                raise Failure("KorvUpdate is still running; the screen is:\n" + self.screen())
            time.sleep(0.1)
        return self.status()

    def click(self, screen, label):
        """Clicks the left button on the first button with `label` (X10 mouse report)."""
        for y, line in enumerate(screen.split("\n")):
            index = line.find("[ %s ]" % label)
            if index >= 0:
                x = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line[:index])
                x += 2
                for button in (0, 3):  # press, release
                    report = "\x1b[M" + chr(32 + button) + chr(33 + x) + chr(33 + y)
                    self.run("send-keys", "-t", "main", "-l", report)
                return
        raise Failure("no button %r on the screen:\n%s" % (label, screen))

    def until(self, what, condition, deadline, wait=None):
        """The first true value of `condition`, asked again after each `wait()` (10 ms when
        None); a Failure naming `what` once time.monotonic() passes `deadline`, or once the
        script has ended and `condition` still does not hold. Whether it has ended is read
        before `condition` is asked: what the condition waits for may come with the end
        itself (the exit status, the last trace event), and is then still seen."""
        while True:
            ended = self.ended()
            value = condition()
            if value:
                return value
            if ended:
                raise Failure("KorvUpdate ended while the driver was waiting for %s" % what)
            if time.monotonic() > deadline:
                raise Failure("timed out waiting for %s" % what)
            if wait:
                wait()
            else:
                time.sleep(0.01)

    def kill(self):
        """Ends the utility (when the script wrote its process id) and the tmux server."""
        pid = None
        if self.pid_file and not self.ended():
            try:
                with open(self.pid_file) as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                pass
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.run("kill-server", check_rc=False)


def answer_boxes(term, trace, first, screens, wait=STEP_TIMEOUT):
    """Enter at the dialog once `first` shows, then at each box once the trace (the file
    `trace`) has it and the screen shows its piece of `screens` (a key typed before a box
    is drawn is discarded); the exit status and the seconds from each key to its box."""
    term.wait_for(first)
    term.press("Enter")
    took = []
    for count, screen in enumerate(screens, 1):
        pressed = time.monotonic()
        wait_for(lambda: len([e for e in read_trace(trace) if e["ev"] == "box"]) >= count,
                 "box %d in the trace" % count, wait)
        took.append(time.monotonic() - pressed)
        term.wait_for(screen)
        term.press("Enter")
    return term.wait_exit(), took
