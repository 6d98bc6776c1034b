#!/usr/bin/env python3
"""Times korvcheck built with a trusted key (korvcheck-signed) reading a signed cabinet
package whose 20 small files follow a gap of 256 MiB in their folder, for the benchmark
notes (not part of the test suite): the Linux build (libmspack) and the Windows build under
Wine (the system's cabinet library), each against the simulated modem on 127.0.0.1.

    bench/cabinet_gap.py --build build --windows-build build-win [--runs 1]

Needs both builds with their test keys (build*/trust), gcab and the mingw-w64 tools (the
package tests' cabinet carrier) and Wine; it makes a Wine prefix of its own in /tmp.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import cabinet  # noqa: E402
import korv_e2e as e2e  # noqa: E402
import korvcheck_test as rows  # noqa: E402
from harness import Modem, builds_parser, make_package  # noqa: E402  (on the path korv_e2e sets)

GAP = 256 << 20
FILES = 20


def gap_package(korvpack, stub, key, folder):
    """NICE.exe: a cabinet carrier whose signed files come after GAP zeros."""
    files = e2e.package_files("NICE", rows.IMAGE_SIZE)
    files.update({"doc/extra%02d.txt" % i: b"x" for i in range(FILES - len(files) - 2)})
    package = os.path.join(folder, "NICE.exe")
    make_package(korvpack, package, files, ["--sign", key], stub)
    with zipfile.ZipFile(package) as signed:
        packed = {name: signed.read(name) for name in signed.namelist() if not name.endswith("/")}
    packed["0-gap"] = bytes(GAP)
    cab = cabinet.without_record(cabinet.make_cab(packed), "0-gap")
    cabinet.make_carrier(cab, package)
    return files


def timed(command, folder, port, runs):
    env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(port), KORV_FTP_USER="adsl",
               KORV_FTP_PASSWORD=e2e.PASSWORD, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    took, codes = [], set()
    for _ in range(runs):
        start = time.monotonic()
        result = subprocess.run(command, cwd=folder, env=env, capture_output=True, timeout=3600)
        took.append(time.monotonic() - start)
        codes.add(result.returncode)
    return statistics.median(took), codes


def main():
    args = builds_parser(__doc__, runs=1).parse_args()
    build, windows = os.path.abspath(args.build), os.path.abspath(args.windows_build)
    korvpack, stub = os.path.join(build, "tools", "korvpack"), os.path.join(windows, "tools", "korvstub.exe")
    programs = [("Linux (libmspack)", [os.path.join(build, "korvcheck-signed"), "NICE.exe"],
                 os.path.join(build, "trust", "test-key.pem")),
                ("Windows under Wine (cabinet.dll)", ["wine", os.path.join(windows, "korvcheck-signed.exe"),
                                                      "NICE.exe"], os.path.join(windows, "trust", "test-key.pem"))]
    print("| korvcheck-signed, %d files after a %d MiB gap | exit | median of %d runs |"
          % (FILES, GAP >> 20, args.runs))
    print("|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="korv-bench-gap-") as work:
        modem = None
        try:
            for what, command, key in programs:
                folder = os.path.join(work, what.split()[0])
                os.makedirs(folder)
                files = gap_package(korvpack, stub, key, folder)
                if modem is None:
                    modem = Modem(work, files=rows.updated_modem("NICE", files), user="adsl", password=e2e.PASSWORD)
                took, codes = timed(command, folder, modem.port, args.runs)
                print("| %s | %s | %.1f s |" % (what, ",".join(map(str, sorted(codes))), took))
        finally:
            if modem:
                modem.stop()


if __name__ == "__main__":
    main()
