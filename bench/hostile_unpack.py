#!/usr/bin/env python3
"""Times the Linux build's own unpacking of two hostile Windows packages, for the
benchmark notes (not part of the test suite):

- a cabinet of 200 files over 8 MiB, each followed by an empty file whose recorded place
  lies inside the previous file's bytes;
- a zip package of 9,999 empty files in one folder 505 folders deep.

    bench/hostile_unpack.py --build build [--runs 3]

Needs a built korv_unpack (build/tools/tests), the Windows stub (build-win) and gcab with
the mingw-w64 tools (the package tests' cabinet carrier).
"""
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import cabinet  # noqa: E402
from harness import builds_parser  # noqa: E402

PAIRS = 200
DEEP = 505
DEEP_FILES = 9999


def cabinet_with_empty_files_inside(path):
    files = {}
    for i in range(PAIRS):
        files["f%03d" % i] = os.urandom(8 * 1024 * 1024 // PAIRS)
        files["g%03d" % i] = b"x"  # made empty below
    cab = cabinet.make_cab(files)
    for i in range(PAIRS):
        cabinet.hollow(cab, ["g%03d" % i], inside="f%03d" % i)
    cabinet.make_carrier(cab, path)


def deep_zip_package(path, stub):
    buffer = io.BytesIO()
    folder = "a/" * DEEP
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        for i in range(DEEP_FILES):
            z.writestr(folder + "%04d" % i, b"")
    with open(stub, "rb") as f, open(path, "wb") as out:
        out.write(f.read() + buffer.getvalue())


def timed(unpack, package, drive):
    shutil.rmtree(drive, True)
    start = time.monotonic()
    result = subprocess.run([unpack, package], env=dict(os.environ, KORV_DRIVE_C=drive),
                            capture_output=True, timeout=3600)
    took = time.monotonic() - start
    return took, result.returncode, result.stderr.decode(errors="replace").strip()


def main():
    args = builds_parser(__doc__, runs=3).parse_args()
    unpack = os.path.abspath(os.path.join(args.build, "tools", "tests", "korv_unpack"))
    stub = os.path.abspath(os.path.join(args.windows_build, "tools", "korvstub.exe"))
    with tempfile.TemporaryDirectory(prefix="korv-bench-unpack-") as tmp:
        packages = {"cabinet, 200 empty files inside other files' bytes": os.path.join(tmp, "CAB.exe"),
                    "zip, 9,999 empty files 505 folders deep": os.path.join(tmp, "DEEP.exe")}
        paths = list(packages.values())
        cabinet_with_empty_files_inside(paths[0])
        deep_zip_package(paths[1], stub)
        print("| package | exit | median of %d runs |" % args.runs)
        print("|---|---|---|")
        for what, path in packages.items():
            runs = [timed(unpack, path, os.path.join(tmp, "drive_c")) for _ in range(args.runs)]
            codes = {code for _, code, _ in runs}
            print("| %s | %s | %.2f s |" % (what, ",".join(map(str, sorted(codes))),
                                           statistics.median(t for t, _, _ in runs)))
            for _, code, err in runs[:1]:
                if code:
                    print("  (%s)" % err[:300])


if __name__ == "__main__":
    main()
