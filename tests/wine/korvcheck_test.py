#!/usr/bin/python3
"""korvcheck.exe under Wine against the simulated modem: a modem that holds the package
checks as exit 0 with the same report as the Linux build gives, and one that does not (a
changed file and a missing one; a wrong model, without the package) as exit 1, again with the same report
(Korean included); the modem receives read-only commands only and the
private folder under %TEMP% is gone afterwards. A modem that drips its record ends both
builds' checks at their speed floor.

    run.sh WINE_DIR korvcheck_test.py --exe build-win/korvcheck.exe --korvcheck build/korvcheck \\
        --korvpack build/tools/korvpack --modem-sim tools/modem-sim/modem_sim.py
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import korv_e2e as e2e  # noqa: E402
import korvcheck_test as rows  # noqa: E402
from harness import Failure, Modem, check, make_package, read_tree, write_files  # noqa: E402
from korv_e2e import PASSWORD  # noqa: E402


def run(command, folder, port, extra_env=None, timeout=120):
    env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(port), KORV_FTP_USER="adsl",
               KORV_FTP_PASSWORD=PASSWORD, KORV_CONNECT_TIMEOUT_MS="5000", KORV_IO_TIMEOUT_MS="5000",
               **(extra_env or {}))
    result = subprocess.run(command, cwd=folder, env=env, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--korvcheck", required=True)
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--stub", required=True, help="the Windows stub Wine runs here (64-bit)")
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--planted-dll", required=True, help="a DLL that marks its loading (planted_dll.c)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="korvcheck-wine-")
    modem = None
    try:
        package = e2e.package_files("NICE", rows.IMAGE_SIZE)
        folder = os.path.join(work, "run")
        os.makedirs(folder)
        make_package(args.korvpack, os.path.join(folder, "NICE.exe"), package, stub=args.stub)
        # As the release lays it out: in a folder of its own, run from the package's folder.
        os.makedirs(os.path.join(folder, "korvcheck"))
        shutil.copy(args.exe, os.path.join(folder, "korvcheck", "korvcheck.exe"))
        files = rows.updated_modem("NICE", package)
        root = os.path.join(work, "modem")
        write_files(root, files)
        before = read_tree(root)
        modem = Modem(work, root, user="adsl", password=PASSWORD, sim=args.modem_sim)
        port = modem.port
        temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Local", "Temp",
                            "korvcheck-*")
        left_before = set(glob.glob(temp))

        def changed(files):
            rows.flip("config.reg", 5)(files)
            del files["doc/korv.hkv"]
            shutil.rmtree(root)

        wrong_model = {"revision.txt": b"R041101 [KV5120X ADSL][VAN][LINE][V2.40]\r\n"}
        # The last round, without the package, shows the utility's Korean message 3.
        for status, change, package_args in ((0, None, ["NICE.exe"]), (1, changed, ["NICE.exe"]),
                                             (1, lambda f: f.update(wrong_model), [])):
            if change:
                change(files)
                write_files(root, files)
                before = read_tree(root)
            windows = run(["wine", "korvcheck\\korvcheck.exe"] + package_args, folder, port)
            linux = run([args.korvcheck] + package_args, folder, port, {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
            print("korvcheck.exe: exit %d\n%s" % windows)
            check(windows[0] == status, "korvcheck.exe exit %d, not %d" % (windows[0], status))
            check(windows == linux, "the Linux build says otherwise: exit %d\n%s" % linux)
            check(read_tree(root) == before, "the modem's files changed")
        # DLLs planted beside it under the names of system DLLs that are no KnownDLLs, and
        # Wine told to prefer such files to its own: the system's are used all the same.
        planted = [os.path.join(folder, "korvcheck", name) for name in ("wininet.dll", "bcrypt.dll", "cabinet.dll")]
        for path in planted:
            shutil.copy(args.planted_dll, path)
        overrides = ";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES"), "wininet,bcrypt,cabinet=n,b"]))
        try:
            windows = run(["wine", "korvcheck\\korvcheck.exe"], folder, port, {"WINEDLLOVERRIDES": overrides}, 60)
        except subprocess.TimeoutExpired:
            windows = None  # a program that got a DLL without the functions it imports
        loaded = [os.path.basename(p) for p in planted if os.path.exists(p + ".loaded")]
        check(not loaded, "korvcheck.exe loaded the DLLs planted beside it: %s" % loaded)
        check(windows and windows[0] == 1, "korvcheck.exe beside planted DLLs: %r" % (windows,))
        for path in planted:
            os.remove(path)
        windows = run(["wine", "korvcheck\\korvcheck.exe", "--version"], folder, port)
        check(windows == (0, "korvcheck %s\n" % e2e.project_version()), "korvcheck.exe --version: %r" % (windows,))
        sent = {line.split(" ", 1)[0].upper() for line in modem.logged()}
        # A modem that drips its record: both builds give up on it at their speed floor, as on
        # a silent one, long before the whole record could arrive.
        modem.stop()
        modem = Modem(work, root, faults={"rules": [{"cmd": "RETR", "arg": "revision.txt", "action": "drip"}]},
                      user="adsl", password=PASSWORD, sim=args.modem_sim)
        port = modem.port
        for command in (["wine", "korvcheck\\korvcheck.exe"], [args.korvcheck]):
            started = time.monotonic()
            status, out = run(command, folder, port, {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
            took = time.monotonic() - started
            print("%s on a dripping modem: exit %d after %.1f s\n%s" % (command[-1], status, took, out))
            check(status == 2 and "could not check: the modem stopped answering, or sent too slowly" in out,
                  "%s on a dripping modem: exit %d" % (command[-1], status))
            check(took < 20, "%s took %.1f s on a dripping modem" % (command[-1], took))
        check(sent <= rows.READ_ONLY, "commands outside the read-only list: %s" % sorted(sent - rows.READ_ONLY))
        check(set(glob.glob(temp)) == left_before, "a private folder is left in %TEMP%")
        print("wine.korvcheck: ok")
        return 0
    except Failure as failure:
        print("wine.korvcheck: FAILED: %s" % failure)
        return 1
    finally:
        if modem:
            modem.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
