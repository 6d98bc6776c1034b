#!/usr/bin/env python3
"""The guide's kept screens (doc/guide/screens) are what the program shows today.

Run through tests/wine/run.sh with make_screens.py's options but --out: it takes every
screen anew under Wine into a temporary folder and compares it with the kept one: the same
screens, each box's text, type and icon the same as the trace gives them now, and the same
picture (pixels, with a little room for the font's smoothing). A change to the dialog or to
a box's text fails here until `scripts/guide-screens` takes the screens anew.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEPT = os.path.join(HERE, "..", "..", "doc", "guide", "screens")
MAKE = os.path.join(HERE, "..", "..", "doc", "guide", "make_screens.py")
# Pixels that may differ between two takes of one screen: none did in practice, this is
# room for a smoothing difference; a changed word differs in hundreds.
ROOM = 0.002
FIELDS = ("name", "kind", "type", "msg", "text", "status", "icon")


def differing_pixels(a, b):
    """How many pixels differ, or None when the two pictures differ in size."""
    size = lambda p: subprocess.run(["/usr/bin/identify", "-format", "%w %h", p], capture_output=True, text=True,
                                    check=True).stdout
    if size(a) != size(b):
        return None
    result = subprocess.run(["/usr/bin/compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return int(float(result.stderr.split()[0]))


def main():
    with open(os.path.join(KEPT, "screens.json"), encoding="utf-8") as f:
        kept = json.load(f)
    failures = []
    # The kept screens themselves: the one success has the information icon, every other
    # box the warning icon.
    for s in kept:
        if s["kind"] == "box":
            want = "information" if s["name"] == "done" else "warning"
            if s["icon"] != want:
                failures.append("kept %s: the %s icon, not the %s icon" % (s["name"], s["icon"], want))
    with tempfile.TemporaryDirectory(prefix="korv-screens-") as out:
        made = subprocess.run([sys.executable, MAKE, *sys.argv[1:], "--out", out])
        if made.returncode != 0:
            print("FAIL the screens could not be taken", file=sys.stderr)
            return 1
        with open(os.path.join(out, "screens.json"), encoding="utf-8") as f:
            now = {s["name"]: s for s in json.load(f)}
        if sorted(now) != sorted(s["name"] for s in kept):
            failures.append("the screens are now %s, kept %s" % (sorted(now), [s["name"] for s in kept]))
        for s in kept:
            fresh = now.get(s["name"])
            if not fresh:
                continue
            for field in FIELDS:
                if s.get(field) != fresh.get(field):
                    failures.append("%s: %s kept %r, the program shows %r" % (s["name"], field, s.get(field),
                                                                               fresh.get(field)))
            differing = differing_pixels(os.path.join(KEPT, s["file"]), os.path.join(out, fresh["file"]))
            width, height = map(int, subprocess.run(["/usr/bin/identify", "-format", "%w %h",
                                                     os.path.join(out, fresh["file"])],
                                                    capture_output=True, text=True).stdout.split())
            if differing is None:
                failures.append("%s: the picture's size changed" % s["name"])
            elif differing > ROOM * width * height:
                failures.append("%s: %d pixels differ from the kept picture" % (s["name"], differing))
            print("  %s: %s pixels differ" % (s["name"], differing))
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    if failures:
        print("The guide's screens are stale: take them anew with scripts/guide-screens", file=sys.stderr)
        return 1
    print("PASS the guide's %d screens are what the program shows" % len(kept))
    return 0


if __name__ == "__main__":
    sys.exit(main())
