#!/usr/bin/env python3
"""Checks the resources compiled into KorvUpdate.exe, read back from the executable.

Usage: check_resources.py WINDRES OBJDUMP KorvUpdate.exe
The resource compiler adds styles of its own to some statements; this reads what the
executable really holds: the dialog template, string table language, icon, logo,
version record, and the manifest that gives the dialog Common Controls 6 and no elevation
(tests/ship checks every manifest in full).
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "messages"))
from catalogue import TEXT  # noqa: E402  (the dialog's labels)

RT_BITMAP, RT_ICON, RT_DIALOG, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 2, 3, 5, 6, 14, 16, 24
KOREAN = 0x0412

WS_CHILD, WS_VISIBLE, WS_TABSTOP, WS_GROUP, WS_BORDER = 0x40000000, 0x10000000, 0x10000, 0x20000, 0x800000
BUTTON, STATIC = "button", "static"
CLASS_ORDINALS = {0x80: BUTTON, 0x82: STATIC}

# id, class, text, x, y, cx, cy, style: the controls in template order.
CONTROLS = [
    (1, BUTTON, TEXT["OkLabel"], 7, 92, 39, 23, WS_CHILD | WS_VISIBLE | WS_TABSTOP | 0x1),
    (2, BUTTON, TEXT["CancelLabel"], 57, 92, 39, 23, WS_CHILD | WS_VISIBLE | WS_TABSTOP | 0x0),
    (1003, STATIC, "", 105, 7, 139, 108, WS_CHILD | WS_VISIBLE | WS_GROUP | 0x1 | 0x1000),
    (1000, STATIC, TEXT["VanNameLabel"], 7, 60, 41, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | 0x200),
    (1001, STATIC, TEXT["VanVersionLabel"], 7, 75, 41, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | 0x200),
    (1005, STATIC, "", 50, 60, 50, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | 0x200),
    (1006, STATIC, "", 50, 75, 50, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | 0x200),
    (1002, STATIC, 129, 7, 7, 107, 49, WS_CHILD | WS_VISIBLE | 0xE),
    (1004, "msctls_progress32", "Progress1", 7, 119, 237, 10, WS_CHILD | WS_VISIBLE | WS_BORDER),
]
# WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
DIALOG_STYLE = 0x80000000 | 0x10000000 | 0xC00000 | 0x80000 | 0x80 | 0x40
WS_EX_APPWINDOW = 0x40000

PALETTE = [0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
           0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def align(self, n=4):
        self.pos = (self.pos + n - 1) // n * n

    def string(self):
        end = self.pos
        while self.data[end:end + 2] != b"\0\0":
            end += 2
        text = self.data[self.pos:end].decode("utf-16-le")
        self.pos = end + 2
        return text

    def name(self):
        """A string or, after 0xFFFF, an ordinal."""
        first = struct.unpack_from("<H", self.data, self.pos)[0]
        if first == 0xFFFF:
            self.pos += 2
            return self.take("H")
        return self.string()


def resources(res):
    """(type, name, language, data) of every entry in a .res file."""
    r = Reader(res)
    out = []
    while r.pos + 8 <= len(res):
        start = r.pos
        size, header = r.take("II")
        kind, name = r.name(), r.name()
        r.align()
        r.take("I")
        _, language = r.take("HH")
        data = res[start + header:start + header + size]
        if size:
            out.append((kind, name, language, data))
        r.pos = start + header + size
        r.align()
    return out


def check_dialog(data):
    r = Reader(data)
    check(r.take("HH") == (1, 0xFFFF), "an extended dialog template")
    _, ex_style, style, count = r.take("IIIH")
    check(style == DIALOG_STYLE, "dialog style %#x" % style)
    check(ex_style == WS_EX_APPWINDOW, "dialog extended style %#x" % ex_style)
    check(r.take("hhhh") == (0, 0, 251, 137), "dialog position and size")
    check(r.name() == "" and r.name() == "", "no menu and the system's dialog class")
    check(r.string() == "KorvUpdate", "dialog caption")
    check(r.take("HHBB") == (9, 0, 0, 1), "font 9 points, normal, not italic, charset 1")
    check(r.string() == "굴림", "font face")
    check(count == len(CONTROLS), "%d controls" % count)
    for expected in CONTROLS:
        r.align()
        _, ex, st, x, y, cx, cy, ident = r.take("IIIhhhhI")
        cls, text = r.name(), r.name()
        extra = r.take("H")
        r.pos += extra
        cls = CLASS_ORDINALS.get(cls, cls) if isinstance(cls, int) else cls.lower()
        got = (ident, cls, text, x, y, cx, cy, st)
        check(got == expected and ex == 0, "control %s: got %r" % (expected[0], got))


def check_bitmap(data):
    header = struct.unpack_from("<IiiHHIIiiII", data)
    size, width, height, planes, bits, compression = header[:6]
    check((size, width, height, planes, bits, compression) == (40, 160, 70, 1, 4, 0),
          "logo: 160 x 70, bottom-up, 4 bits, uncompressed, got %r" % (header[:6],))
    palette = [struct.unpack_from("<I", data, 40 + 4 * i)[0] & 0xFFFFFF for i in range(16)]
    check(palette == PALETTE, "logo: the standard 16-colour palette")


def check_icon_group(data):
    reserved, kind, count = struct.unpack_from("<HHH", data)
    entries = [struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i) for i in range(count)]
    sizes = sorted((w, h, colours, bits) for w, h, colours, _, _, bits, _, _ in entries)
    check((reserved, kind) == (0, 1) and sizes == [(16, 16, 16, 4), (32, 32, 16, 4)],
          "icon 128: 32 x 32 and 16 x 16 in 16 colours, got %r" % sizes)


def check_version(data):
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed > 0, "version: fixed file information")
    if fixed > 0:
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
        check((file_ms, file_ls, product_ms, product_ls) == (0x10000, 0x1, 0x10000, 0x1),
              "version 1.0.0.1")
    for text in ("041204b0", "KorvUpdate MFC 응용 프로그램", "KorvUpdate 응용 프로그램",
                 "KorvUpdate.EXE", "1, 0, 0, 1"):
        check(text.encode("utf-16-le") in data.replace(b"041204B0".decode().encode("utf-16-le"),
                                                       "041204b0".encode("utf-16-le")),
              "version: %s" % text)
    check(struct.pack("<HH", 0x412, 1200) in data, "version: translation 0x412, 1200")


def main():
    windres, objdump, exe = sys.argv[1:4]
    # The .res form drops the languages: read them from the executable's directory.
    listing = subprocess.run([objdump, "-x", exe], capture_output=True, text=True, check=True,
                             timeout=60).stdout.splitlines()
    languages = [listing[i + 1].split("ID:")[1].split(",")[0].strip()
                 for i, line in enumerate(listing) if "Language Table" in line]
    check(languages and all(int(l, 16) == KOREAN for l in languages),
          "every resource in Korean, got %r" % languages)
    with tempfile.NamedTemporaryFile(suffix=".res") as res:
        subprocess.run([windres, "-i", exe, "-J", "coff", "-O", "res", "-o", res.name],
                       check=True, timeout=60)
        entries = resources(open(res.name, "rb").read())
    by_kind = {}
    for kind, name, language, data in entries:
        by_kind.setdefault(kind, {})[name] = data
    check(set(by_kind.get(RT_MANIFEST, {})) == {1}, "one manifest, 1")
    manifest = by_kind.get(RT_MANIFEST, {}).get(1, b"")
    for text in (b'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', b'level="asInvoker"'):
        check(text in manifest, "manifest: " + text.decode())
    check(b"dpiAware" not in manifest, "manifest: DPI awareness left to the system")
    check(set(by_kind.get(RT_DIALOG, {})) == {102}, "one dialog, 102")
    check(set(by_kind.get(RT_BITMAP, {})) == {129}, "one bitmap, 129")
    check(set(by_kind.get(RT_GROUP_ICON, {})) == {128}, "one icon group, 128")
    check(RT_STRING in by_kind and RT_VERSION in by_kind, "a string table and a version record")
    if 102 in by_kind.get(RT_DIALOG, {}):
        check_dialog(by_kind[RT_DIALOG][102])
    if 129 in by_kind.get(RT_BITMAP, {}):
        check_bitmap(by_kind[RT_BITMAP][129])
    if 128 in by_kind.get(RT_GROUP_ICON, {}):
        check_icon_group(by_kind[RT_GROUP_ICON][128])
    for data in by_kind.get(RT_VERSION, {}).values():
        check_version(data)
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
