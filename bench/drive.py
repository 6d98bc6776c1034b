#!/usr/bin/python3
"""Runs KorvUpdate in a pseudo-terminal, answers every box at once, and times the run.

Prints one JSON object: start_to_drawn (s), ok_to_final (s), prompt_to_final (s),
message (the final box's number) and peak_rss_kib (VmHWM while the final box is up).
"""
import argparse
import fcntl
import json
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

CANCEL_LABEL = "취소".encode()


def read_trace(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
    except FileNotFoundError:
        return [], offset
    end = data.rfind(b"\n") + 1
    events = [json.loads(line) for line in data[:end].splitlines() if line.strip()]
    return events, offset + end


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def run(binary, folder, env, trace, limit):
    if os.path.exists(trace):
        os.unlink(trace)
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execve(binary, [binary], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    result = {"start_to_drawn": None, "ok_to_final": None, "prompt_to_final": None,
              "message": None, "peak_rss_kib": None}
    screen = b""
    offset = 0
    t_ok = t_prompt = None
    deadline = start + limit
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.001)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
            now = time.monotonic()
            if t_ok is None and CANCEL_LABEL in screen:
                result["start_to_drawn"] = now - start
                t_ok = time.monotonic()
                os.write(fd, b"\r")
            events, offset = read_trace(trace, offset)
            for ev in events:
                if ev.get("ev") != "box":
                    continue
                if ev.get("type") == "okcancel":
                    t_prompt = time.monotonic()
                    os.write(fd, b"\r")
                else:
                    now = time.monotonic()
                    result["message"] = ev.get("msg")
                    result["ok_to_final"] = now - t_ok
                    if t_prompt is not None:
                        result["prompt_to_final"] = now - t_prompt
                    result["peak_rss_kib"] = peak_rss_kib(pid)
                    os.write(fd, b"\r")
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        os.close(fd)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--folder", required=True, help="folder holding the package")
    parser.add_argument("--trace", required=True)
    parser.add_argument("--limit", type=float, default=300)
    args = parser.parse_args()
    if os.environ.get("KORV_MODEM_ADDRESS") not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("drive.py: set KORV_MODEM_ADDRESS to the loopback modem first")
    env = dict(os.environ, KORV_TRACE=args.trace, TERM=os.environ.get("TERM", "xterm-256color"))
    env.setdefault("LANG", "C.UTF-8")
    print(json.dumps(run(os.path.abspath(args.binary), args.folder, env, args.trace, args.limit)))


if __name__ == "__main__":
    sys.exit(main())
