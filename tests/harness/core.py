"""Failures, waits, files, packages, the trace and the boxes: what every driver checks with."""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIPPED = 77  # the exit status of a test whose tools are missing (ctest's SKIP_RETURN_CODE)
STEP_TIMEOUT = 30  # seconds for any one thing to happen, unless a caller says


class Failure(Exception):
    """A check that did not hold: the test fails with this one message."""


class Skip(Exception):
    """The test cannot run here (a tool or a build is missing): it is skipped with this reason."""


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, what, timeout=STEP_TIMEOUT, pause=0.1):
    """The first true value of `predicate`, asked every `pause` seconds; a Failure naming
    `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    raise Failure("timed out waiting for " + what)


def write_files(root, files):
    """Each of `files` (relative path: bytes) under `root`, folders made as needed."""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def read_tree(root, digest=True):
    """Every file under `root` by its relative path: its SHA-256, or its bytes."""
    tree = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            tree[os.path.relpath(path, root)] = hashlib.sha256(data).hexdigest() if digest else data
    return tree


def free_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    """The path as a program under Wine names it (Wine's Z: drive is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_package(korvpack, path, files, options=(), stub=None):
    """The package at `path`, made by korvpack from `files` (name: bytes); a Windows package
    around `stub` when one is given. A Failure quotes korvpack's complaint."""
    content = tempfile.mkdtemp(prefix="korv-content-")
    try:
        write_files(content, files)
        windows = ["--windows", "--stub", stub] if stub else []
        made = subprocess.run([korvpack, "-o", path] + windows + list(options) + [content], timeout=120,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    finally:
        shutil.rmtree(content, ignore_errors=True)
    check(made.returncode == 0, "korvpack: " + made.stderr.strip())


def read_trace(path):
    """The trace's events so far (KORV_TRACE, one JSON object a line); a line still being
    written has no line end yet and is left for the next read."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]


def check_boxes(trace, expected, prompt, messages):
    """The trace's boxes are `expected` in order, and no more: "prompt" (the OK/Cancel
    question, whose text is `prompt`), a catalogue number (its text from `messages`), or
    the text of a box shown as it is."""
    shown = [(e["type"], e["msg"], e["text"]) for e in trace if e["ev"] == "box"]
    wanted = []
    for box in expected:
        if box == "prompt":
            wanted.append(("okcancel", None, prompt))
        elif isinstance(box, int):
            wanted.append(("ok", box, messages[box]))
        else:
            wanted.append(("ok", None, box))
    check(shown == wanted, "boxes %.2000r, expected %.2000r" % (shown, wanted))


def skip_if(reason):
    """Skips the test when `reason` (what is missing) is not None."""
    if reason:
        raise Skip(reason)


def outcome(name, test, *args):
    """Runs `test(*args)` and prints one line on how it ended: PASS, FAIL with the failure,
    or SKIP with the reason; the exit status for ctest (0, 1 or SKIPPED)."""
    try:
        test(*args)
    except Failure as failure:
        print("FAIL %s: %s" % (name, failure))
        return 1
    except Skip as skip:
        print("SKIP %s: %s" % (name, skip))
        return SKIPPED
    print("PASS %s" % name)
    return 0


def table_parser(doc, table, positional="case", order=sorted, before=()):
    """The command line of a driver over a table: `--list` prints the table's names for ctest
    (`;` between them, in `order`) and ends the program; otherwise a parser whose positional
    argument names one entry of the table, after the positional arguments `before` (name:
    choices), described by the first line of `doc`."""
    if sys.argv[1:] == ["--list"]:
        print(";".join(order(table)))
        sys.exit(0)
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    for name, choices in before:
        parser.add_argument(name, choices=choices)
    parser.add_argument(positional, choices=sorted(table))
    return parser


def flip_middle_byte(path):
    """Changes the byte in the middle of the file at `path`, which is replaced whole (by a
    rename), as another program that rewrites it would."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0xFF
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)


def builds_parser(doc, runs):
    """The command line of a timing over the builds: the Linux build's folder (--build), the
    Windows build's (--windows-build) and how many runs the median is of (--runs)."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--windows-build", default="build-win")
    parser.add_argument("--runs", type=int, default=runs)
    return parser
