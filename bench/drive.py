#!/usr/bin/python3
"""Runs KorvUpdate in a tmux terminal of its own (80x24), answers each box with Enter once
the box is on screen, and times the run from the diagnostic trace.

Prints one JSON object (times in seconds): ok_to_prompt (from OK to the prompt),
answer_to_final (from the answer to the prompt to the final message), ok_to_record (from
OK to the end of the revision record's read), message (the final box's number),
peak_rss_kib (VmHWM while the final box is up) and, with --drawn, start_to_drawn
(measured first in a pseudo-terminal of its own, left with Esc).

The utility discards keys typed before a box is drawn, so a key is sent only once the
tmux screen shows the box. The times come from the trace: the driver blocks on inotify
until the utility writes to it, so each event is stamped as it is written. OK is the first
event after the key, the prompt and the final message their `box` events, the answer its
`answer` event, the record's end the last `ftp` event before the package runs. The whole
run has a hard limit (--limit): past it the utility is killed and the driver says which
step it was waiting for (exit status 1).
"""
import argparse
import contextlib
import ctypes
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import Failure, Terminal, shell_script  # noqa: E402

CANCEL_LABEL = "[ 취소 ]"
# A piece of each box that only shows once that box is drawn.
BOX_SCREENS = {"prompt": "실행하시겠습니까?", 9: "완료했습니다.", 10: "변경 실패!"}


# The signals that end a benchmark run.
ENDING = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}


class Stuck(Exception):
    pass


@contextlib.contextmanager
def held():
    """Signals that end the run wait until the block is done, so a clean-up runs whole."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


_libc = ctypes.CDLL(None, use_errno=True)
IN_MODIFY, IN_CREATE, IN_NONBLOCK, IN_CLOEXEC = 0x2, 0x100, 0o4000, 0o2000000


class Trace:
    """The trace file, read as it grows. wait() blocks until something in the trace's folder
    is written (inotify), so each event gets the time it was written (`stamps`)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.events = []
        self.stamps = []
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        folder = os.path.dirname(os.path.abspath(path)).encode()
        if _libc.inotify_add_watch(self.fd, folder, IN_MODIFY | IN_CREATE) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch")

    def close(self):
        os.close(self.fd)

    def wait(self, pause):
        """Returns once the folder sees a write, or after `pause` seconds."""
        if select.select([self.fd], [], [], pause)[0]:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass

    def poll(self):
        now = time.monotonic()
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b"\n") + 1
        new = [json.loads(line) for line in data[:end].splitlines() if line.strip()]
        self.events += new
        self.stamps += [now] * len(new)
        self.offset += end

    def stamp(self, count, ev=None):
        """The time of event number `count` (from 0) of kind `ev` (any kind when None)."""
        seen = [t for t, e in zip(self.stamps, self.events) if ev is None or e.get("ev") == ev]
        return seen[count] if len(seen) > count else None

    def of(self, ev):
        return [e for e in self.events if e.get("ev") == ev]


def terminal(work, binary, folder, env):
    """The utility in a tmux terminal of our own (80x24), its environment `env` exported; its
    process id goes to `work`/pid, its exit status to `work`/rc once it ends."""
    pid_file, rc = os.path.join(work, "pid"), os.path.join(work, "rc")
    script = shell_script(os.path.join(work, "run.sh"), folder, env, [binary], rc, pid_file=pid_file)
    term = Terminal(work, "bench", rc, env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"), pid_file=pid_file)
    return term, script


def utility_pid(term):
    try:
        with open(term.pid_file) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def screen_of(term):
    """What the terminal shows; nothing once the utility has ended (its session with it)."""
    try:
        return term.screen()
    except Failure:
        return ""


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(binary, folder, env, trace_path, limit):
    """One whole update, every box answered with Enter."""
    if os.path.exists(trace_path):
        os.unlink(trace_path)
    deadline = time.monotonic() + limit
    trace = Trace(trace_path)
    work = tempfile.mkdtemp(prefix="korv-drive-")
    term, script = terminal(work, binary, folder, env)
    result = {"ok_to_prompt": None, "answer_to_final": None, "ok_to_record": None,
              "message": None, "peak_rss_kib": None}

    def until(what, condition, wait=None):
        try:
            return term.until(what, condition, deadline, wait)
        except Failure as e:
            raise Stuck(str(e).replace("timed out", "timed out after %.0f s" % limit))

    def new_event(count, ev=None):
        """The time of the trace's event number `count` (from 0) of kind `ev`, once there."""
        def grown():
            trace.poll()
            return trace.stamp(count, ev)
        return grown

    def on_screen(text):
        return lambda: text in screen_of(term)

    def written():
        trace.wait(0.01)

    try:
        try:
            term.start(script)
        except Failure as e:
            raise Stuck("tmux did not start: %s" % e)
        until("the dialog on screen", on_screen(CANCEL_LABEL))
        trace.poll()
        before = len(trace.events)
        term.press("Enter")
        t_ok = until("the utility to take OK", new_event(before), written)

        boxes = 0
        t_answer = None
        while True:
            t_box = until("box %d in the trace" % (boxes + 1), new_event(boxes, "box"), written)
            box = trace.of("box")[boxes]
            boxes += 1
            if box.get("type") == "okcancel":
                result["ok_to_prompt"] = t_box - t_ok
                until("the prompt on screen", on_screen(BOX_SCREENS["prompt"]))
                answers = len(trace.of("answer"))
                term.press("Enter")
                t_answer = until("the answer to the prompt", new_event(answers, "answer"), written)
                continue
            result["message"] = box.get("msg")
            if t_answer is not None:
                result["answer_to_final"] = t_box - t_answer
            result["ok_to_record"] = record_read(trace, before, t_ok)
            result["peak_rss_kib"] = peak_rss_kib(utility_pid(term))
            text = BOX_SCREENS.get(box.get("msg")) or box.get("text", "").strip().split("\n")[0]
            until("message %s on screen" % box.get("msg"), on_screen(text))
            term.press("Enter")
            break
        until("the utility to end", term.ended)
    except (Stuck, Failure) as e:
        raise Stuck("%s; the screen was:\n%s" % (e, screen_of(term)))
    finally:
        with held():
            term.kill()
            trace.close()
            shutil.rmtree(work, ignore_errors=True)
    return result


def record_read(trace, first, t_ok):
    """Seconds from OK to the last FTP reply before the package runs (the revision record's
    read ends there), or None."""
    for i in range(first, len(trace.events)):
        if trace.events[i].get("ev") == "process":
            ftp = [t for t, e in zip(trace.stamps[first:i], trace.events[first:i])
                   if e.get("ev") == "ftp"]
            return ftp[-1] - t_ok if ftp else None
    return None


def drawn(binary, folder, env, limit):
    """Seconds from the start to the dialog drawn in an 80x24 pseudo-terminal; then Esc."""
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execve(binary, [binary], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    label = CANCEL_LABEL.encode()
    output = b""
    took = None
    deadline = start + limit
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.001)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if took is None and label in output:
                took = time.monotonic() - start
                os.write(fd, b"\x1b")
        else:
            os.kill(pid, signal.SIGKILL)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        raise
    finally:
        with held():
            os.waitpid(pid, 0)
            os.close(fd)
    if took is None:
        raise Stuck("the dialog did not show in the pseudo-terminal (waited up to %.0f s)" % limit)
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--folder", required=True, help="folder holding the package")
    parser.add_argument("--trace", required=True)
    parser.add_argument("--limit", type=float, default=120, help="seconds for the whole run")
    parser.add_argument("--drawn", action="store_true", help="also time the start in a pty")
    args = parser.parse_args()
    if os.environ.get("KORV_MODEM_ADDRESS") not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("drive.py: set KORV_MODEM_ADDRESS to the loopback modem first")
    env = {k: v for k, v in os.environ.items() if k.startswith("KORV_")}
    env.update(KORV_TRACE=os.path.abspath(args.trace), TERM="screen",
               LANG=os.environ.get("LANG", "C.UTF-8"), PATH=os.environ.get("PATH", "/usr/bin:/bin"))
    binary = os.path.abspath(args.binary)
    # A SIGTERM or SIGHUP still takes the tmux server and the utility down.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit("drive.py: ended by signal %d" % number))
    try:
        result = {}
        if args.drawn:
            pty_env = dict(env)
            pty_env.pop("KORV_TRACE")
            result["start_to_drawn"] = drawn(binary, args.folder, pty_env, args.limit)
        result.update(run(binary, args.folder, env, args.trace, args.limit))
    except Stuck as e:
        sys.exit("drive.py: " + str(e))
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
