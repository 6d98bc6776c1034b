#!/usr/bin/env python3
"""Builds the technician's guide, one self-contained HTML page, from its template and the
screens taken from the program (doc/guide/screens, see scripts/guide-screens).

    make_guide.py OUTPUT.html

The template's marks: @SCREEN:name@ (the screen as a figure), @THUMB:name@ (the same,
small, for the table of boxes), @FIRST:name@ (the first line of the screen's box text, as
the program showed it), @FIRST:text-Name@ (the first line of the catalogue's named text) and
@FIRST:N@ (the first line of catalogue message N, for a box no
screen shows). Images go inside the page as data: URIs, so the page fetches nothing; the
same template and screens give the same bytes.
"""
import base64
import html
import json
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))


sys.path.insert(0, os.path.join(SOURCE, "messages"))
import catalogue as messages_catalogue  # noqa: E402  (the one source of the programs' texts)


def catalogue():
    """The catalogue's texts by number."""
    return dict(messages_catalogue.MSG)


def first_line(text):
    return next((line.strip() for line in text.split("\n") if line.strip()), "")


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def build(template, screens_dir):
    with open(os.path.join(screens_dir, "screens.json"), encoding="utf-8") as f:
        screens = {s["name"]: s for s in json.load(f)}
    messages = catalogue()

    def screen(name):
        if name not in screens:
            raise KeyError("the template names a screen that screens.json lacks: " + name)
        return screens[name]

    def image(name, css_class=""):
        s = screen(name)
        with open(os.path.join(screens_dir, s["file"]), "rb") as f:
            data = f.read()
        width, height = png_size(data)
        alt = s.get("text") or s.get("status") or name
        return '<img%s src="data:image/png;base64,%s" width="%d" height="%d" alt="%s">' % (
            ' class="%s"' % css_class if css_class else "", base64.b64encode(data).decode("ascii"), width,
            height, html.escape(" ".join(alt.split()), quote=True))

    def replace(match):
        kind, name = match.group(1), match.group(2)
        if kind == "SCREEN":
            return "<figure>%s</figure>" % image(name)
        if kind == "THUMB":
            return image(name, "thumb")
        if name.isdigit():
            return html.escape(first_line(messages[int(name)]))
        if name.startswith("text-"):
            return html.escape(first_line(messages_catalogue.TEXT[name[len("text-"):]]))
        return html.escape(first_line(screen(name)["text"]))

    page = re.sub(r"@(SCREEN|THUMB|FIRST):([A-Za-z0-9-]+)@", replace, template)
    left = re.findall(r"@[A-Z]+:[^@]*@", page)
    if left:
        raise ValueError("marks the guide does not know: %s" % left)
    return page


def main():
    if len(sys.argv) != 2:
        print("usage: make_guide.py OUTPUT.html", file=sys.stderr)
        return 2
    with open(os.path.join(HERE, "guide-ko.html.in"), encoding="utf-8") as f:
        template = f.read()
    try:
        page = build(template, os.path.join(HERE, "screens"))
    except (KeyError, ValueError, OSError) as e:
        print("make_guide: %s" % e, file=sys.stderr)
        return 1
    out = sys.argv[1]
    with open(out + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write(page)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
