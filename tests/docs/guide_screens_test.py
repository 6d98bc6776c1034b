#!/usr/bin/env python3
"""The guide's kept screens (doc/guide/screens) are what the program shows today.

Run through tests/wine/run.sh with make_screens.py's options but --out: it takes every
loopback screen anew under Wine into a temporary folder and compares it with the kept one:
the same screens, each box's text, type and icon the same as the trace gives them now, and
the same picture (pixels, with a little room for the font's smoothing). A change to the
dialog or to a box's text fails here until `scripts/guide-screens` takes the screens anew.
The screens of the field rows (an entry with "row") are compared by those rows themselves
(tests/field), which alone can bring their boxes.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import screens  # noqa: E402

MAKE = os.path.join(HERE, "..", "..", "doc", "guide", "make_screens.py")


def kept_failures(kept, folder):
    """What is wrong with the kept screens themselves, one line each."""
    failures = []
    # The one success has the information icon, every other box the warning icon.
    for s in kept:
        if s["kind"] == "box":
            want = "information" if s["name"] == "done" else "warning"
            if s["icon"] != want:
                failures.append("kept %s: the %s icon, not the %s icon" % (s["name"], s["icon"], want))
    # A box that names a cause shows its paragraph below the message: its picture is taller
    # than the same message's without one (the trace gives the text, not what was drawn).
    plain = {s["msg"]: s for s in kept if s["kind"] == "box" and s["msg"] and "\n\n원인: " not in s["text"]}
    for s in kept:
        if s["kind"] == "box" and s["msg"] in plain and "\n\n원인: " in s["text"]:
            other = plain[s["msg"]]
            if screens.size(os.path.join(folder, s["file"]))[1] <= screens.size(os.path.join(folder, other["file"]))[1]:
                failures.append("kept %s: no taller than %s, its message without the cause's paragraph"
                                % (s["name"], other["name"]))
    return failures


def main():
    kept = screens.kept_screens()
    failures = kept_failures(kept, screens.KEPT)
    loopback = [s for s in kept if "row" not in s]
    with tempfile.TemporaryDirectory(prefix="korv-screens-") as out:
        made = subprocess.run([sys.executable, MAKE, *sys.argv[1:], "--out", out])
        if made.returncode != 0:
            print("FAIL the screens could not be taken", file=sys.stderr)
            return 1
        now = {s["name"]: s for s in screens.kept_screens(out)}
        if sorted(now) != sorted(s["name"] for s in loopback):
            failures.append("the screens are now %s, kept %s" % (sorted(now), [s["name"] for s in loopback]))
        for s in loopback:
            if s["name"] not in now:
                continue
            differ, differing = screens.compare(s, screens.KEPT, now[s["name"]], out)
            failures += differ
            print("  %s: %s pixels differ" % (s["name"], differing))
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    if failures:
        print("The guide's screens are stale: " + screens.STALE, file=sys.stderr)
        return 1
    print("PASS the guide's %d loopback screens are what the program shows; %d kept from the field rows"
          % (len(loopback), len(kept) - len(loopback)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
