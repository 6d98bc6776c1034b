"""The guide's screens (doc/guide/screens): a box taken as a picture with its entry, as the
guide keeps it, and a screen taken now compared with the kept one. The guide's own scenes
(doc/guide/make_screens.py) and the field rows that bring a box loopback never can
(tests/field) take and compare their screens alike."""
import json
import os
import subprocess

from .wine import box_icon, capture

KEPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "guide",
                                     "screens"))
# Pixels that may differ between two takes of one screen: none did in practice, this is
# room for a smoothing difference; a changed word differs in hundreds.
ROOM = 0.002
FIELDS = ("name", "kind", "type", "msg", "text", "status", "icon")
STALE = "take the screens anew with scripts/guide-screens"


def take_box(event, window, path, name, what, **more):
    """The box `window`, whose trace event is `event`, as the PNG `path`; its entry."""
    capture(window, path)
    return dict({"name": name, "file": os.path.basename(path), "what": what, "kind": "box",
                 "type": event["type"], "msg": event["msg"], "text": event["text"], "icon": box_icon(path)},
                **more)


def kept_screens(folder=KEPT):
    with open(os.path.join(folder, "screens.json"), encoding="utf-8") as f:
        return json.load(f)


def size(path):
    result = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], capture_output=True, text=True,
                            check=True)
    return tuple(map(int, result.stdout.split()))


def differing_pixels(a, b):
    """How many pixels differ, or None when the two pictures differ in size."""
    if size(a) != size(b):
        return None
    result = subprocess.run(["/usr/bin/compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return int(float(result.stderr.split()[0]))


def compare(kept, kept_folder, fresh, fresh_folder):
    """What differs between the kept screen and the one taken now, one line each, and the
    count of differing pixels (None for another size)."""
    failures = ["%s: %s kept %r, the program shows %r" % (kept["name"], field, kept.get(field), fresh.get(field))
                for field in FIELDS if kept.get(field) != fresh.get(field)]
    fresh_path = os.path.join(fresh_folder, fresh["file"])
    differing = differing_pixels(os.path.join(kept_folder, kept["file"]), fresh_path)
    width, height = size(fresh_path)
    if differing is None:
        failures.append("%s: the picture's size changed" % kept["name"])
    elif differing > ROOM * width * height:
        failures.append("%s: %d pixels differ from the kept picture" % (kept["name"], differing))
    return failures, differing
