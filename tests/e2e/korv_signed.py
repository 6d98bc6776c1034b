#!/usr/bin/python3
"""Signed packages against the built KorvUpdate: one row a run.

The rows run like the cases of korv_e2e.py. "signed_build" rows run KorvUpdate-signed, the
same utility built to trust one key (made at build time): only a package signed by that
key and matching its manifest is sent. The other rows run the default build, which takes
unsigned packages but holds a signed one to its manifest. A refused package shows message
2, the modem gives only its record, and the trace names the file and the reason.

    korv_signed.py --korvupdate build/KorvUpdate --korvpack build/tools/korvpack \\
                   --korvupdate-signed build/KorvUpdate-signed --signing-key build/trust/test-key.pem \\
                   --modem-sim tools/modem-sim/modem_sim.py [--max-rss-mib N] ROW
    korv_signed.py --list
"""

import os
import struct
import sys
import zipfile

import korv_e2e as e2e
import cabinet  # noqa: E402  (on the path korv_e2e sets)
from harness import flip_middle_byte  # noqa: E402  (likewise)
from korv_e2e import (SCREEN_DONE, SCREEN_EXTRACT_FAILED, SCREEN_FAILED, SCREEN_IDLE, SCREEN_PROMPT,
                      check, protocol, update_commands, with_cause)

VAN = "NICE"
SIGNATURE_FILES = ("KORVSUMS.TXT", "KORVSUMS.SIG")
UNTRUSTED = with_cause(2, "CauseUntrustedPackage")


def update(**row):
    """The update goes through: message 9, the modem holds the package."""
    base = dict(status=1, steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_DONE, "Enter")],
                boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands(VAN)),
                modem="updated", progress_end=30)
    return dict(base, **row)


def refused(file, reason, **row):
    """Message 2 before the prompt; the trace says which file and why, the screen nothing more."""
    def traced(ctx, trace):
        said = [(e["file"], e["reason"]) for e in trace if e["ev"] == "refused"]
        check(len(said) == 1 and said[0][0] == file and reason in said[0][1],
              "the trace's refusal: %r, expected %r for %r" % (said, reason, file))
    base = dict(status=12, steps=[(SCREEN_IDLE, "Enter"), (SCREEN_EXTRACT_FAILED, "Enter")],
                boxes=[2], commands=protocol([]), modem="untouched", after=traced,
                never_on_screen=[reason])
    return dict(base, **row)


def tampered(ctx):
    """A package signed with the trusted key, whose configuration was changed afterwards:
    the signed manifest and signature beside a file that differs from it."""
    path = os.path.join(ctx["folder"], VAN + ".exe")
    ctx["pack"](path, options=["--sign", ctx["args"].signing_key])
    with zipfile.ZipFile(path) as package:
        files = dict(ctx["package"], **{name: package.read(name) for name in SIGNATURE_FILES})
    files["config.reg"] = files["config.reg"].replace(b"NICE", b"KICC")  # the same size
    os.remove(path)
    ctx["pack"](path, files, options=["--unchecked"])  # korvpack refuses a folder its manifest no longer fits


# Hostile packages against the build with a trusted key, which reads a package and never
# runs it: each program writes a marker outside the work area if it is ever started.
MARKER = """#!/bin/sh
echo ran >'{marker}'
"""


def marker_path(ctx):
    return os.path.join(ctx["work"], "ran")


def never_ran(ctx, trace):
    check(not os.path.exists(marker_path(ctx)), "the package was started")


def write_program(ctx, text):
    path = os.path.join(ctx["folder"], VAN + ".exe")
    with open(path, "wb") as f:
        f.write(text)
    os.chmod(path, 0o755)


def program_not_package(ctx):
    """NICE.exe is a program that holds no package."""
    write_program(ctx, MARKER.format(marker=marker_path(ctx)).encode())


def script_running_signed_package(ctx):
    """NICE.exe is a script that runs the real signed package kept elsewhere."""
    payload = os.path.join(ctx["work"], "payload", VAN + ".exe")
    os.makedirs(os.path.dirname(payload))
    ctx["pack"](payload, options=["--sign", ctx["args"].signing_key])
    write_program(ctx, (MARKER + "exec '{payload}' \"$@\"\n").format(
        marker=marker_path(ctx), payload=payload).encode())


def zip_start(data):
    """Where the archive at the end of a package begins: its first local header, found from
    the end record (the stub before it may be of any length)."""
    end = data.rindex(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    base = end - size - offset
    first = min(struct.unpack_from("<I", data, at + 42)[0]
                for at in range(end - size, end) if data[at:at + 4] == b"PK\x01\x02")
    return base + first


def signed_zip_behind_hostile_stub(ctx):
    """The archive of a correctly signed package behind a stub of someone else's that
    writes the marker: read as data, it is the signed package."""
    path = os.path.join(ctx["folder"], VAN + ".exe")
    ctx["pack"](path, options=["--sign", ctx["args"].signing_key])
    with open(path, "rb") as f:
        data = f.read()
    start = zip_start(data)
    stub = (MARKER.format(marker=marker_path(ctx)) + "exit 0\n").encode()
    # As long as the stub it replaces: the archive's offsets count from the file's start.
    stub += b"#" * (start - len(stub) - 1) + b"\n"
    write_program(ctx, stub + data[start:])


def signed_files(ctx):
    """The package's files with the manifest and signature korvpack makes for them."""
    os.makedirs(os.path.join(ctx["work"], "signed"))
    path = os.path.join(ctx["work"], "signed", VAN + ".exe")
    ctx["pack"](path, options=["--sign", ctx["args"].signing_key])
    with zipfile.ZipFile(path) as package:
        return dict(ctx["package"], **{name: package.read(name) for name in SIGNATURE_FILES})


def signed_windows_package(ctx):
    ctx["pack"](os.path.join(ctx["folder"], VAN + ".exe"), options=["--windows", "--sign", ctx["args"].signing_key])


def signed_cabinet_package(ctx):
    """A Windows executable that carries the signed files in a cabinet, as a Windows tool makes it."""
    cabinet.make_carrier(cabinet.make_cab(signed_files(ctx)), os.path.join(ctx["folder"], VAN + ".exe"))


def swap_image(ctx, screen):
    """While the prompt waits, the unpacked image is replaced by one of the same size, as
    a helper left behind by a package would."""
    flip_middle_byte(os.path.join(ctx["drive"], "KVtemp", "SetFile", "vxworks.z"))


def image_refused_at_proof(ctx, trace):
    said = [(e["file"], e["reason"]) for e in trace if e["ev"] == "refused"]
    check(len(said) == 1 and said[0][0] == "vxworks.z" and "changed after the package check" in said[0][1]
          and "nothing on the modem was touched" in said[0][1], "the trace's refusal: %r" % said)


def change_config(ctx):
    """Once the first removal has reached the modem, the unpacked configuration is
    rewritten in place, with bytes of the same length."""
    path = os.path.join(ctx["drive"], "KVtemp", "SetFile", "config.reg")
    with open(path, "r+b") as f:
        data = f.read()
        check(b"NICE" in data, "config.reg names no NICE: %r" % data)
        f.seek(0)
        f.write(data.replace(b"NICE", b"KICC"))


# The first removal waits a little, so that the file changes before it is sent.
SLOW_FIRST_REMOVAL = {"rules": [{"cmd": "DELE", "arg": "config.reg.bak", "delay": 1.5}]}


ROWS = {
    "keyed_program_is_no_package": refused(VAN + ".exe", "no package this build reads", signed_build=True,
                                           make_package=program_not_package, after=never_ran),
    "keyed_script_runs_the_signed_package": refused(VAN + ".exe", "no package this build reads",
                                                    signed_build=True, make_package=script_running_signed_package,
                                                    after=never_ran),
    "keyed_signed_zip_behind_hostile_stub": update(signed_build=True, make_package=signed_zip_behind_hostile_stub,
                                                   after=never_ran),
    # Every kind of package the reader knows, read as data.
    "keyed_signed_windows_package": update(signed_build=True, make_package=signed_windows_package),
    "keyed_signed_cabinet_package": update(signed_build=True, make_package=signed_cabinet_package),
    # Every file is proven against the manifest before the first removal: one changed at the
    # prompt stops the update there, with nothing on the modem removed or written.
    "keyed_image_changed_at_prompt": update(
        signed_build=True, sign="trusted", boxes=["prompt", 10], progress_end=2, modem="untouched",
        commands=protocol([], confirmed=True),
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter", swap_image), (SCREEN_FAILED, "Enter")],
        after=image_refused_at_proof),
    # A file changed once it is proven never reaches the modem: what is sent is the source
    # that was proven, and the update goes through with the package's own bytes.
    "keyed_config_changed_after_proof": update(
        signed_build=True, sign="trusted", faults=SLOW_FIRST_REMOVAL,
        on_command=[("DELE config.reg.bak", change_config)]),
    "unsigned_config_changed_after_proof": update(
        faults=SLOW_FIRST_REMOVAL, on_command=[("DELE config.reg.bak", change_config)]),
    "signed_by_trusted_key": update(signed_build=True, sign="trusted"),
    # Without a signature by a key this build trusts, the box says to ask for a signed package.
    "unsigned_with_trusted_key": refused("", "not signed", signed_build=True, boxes=[UNTRUSTED],
                                         cause="untrusted-package"),
    "signed_by_other_key": refused("KORVSUMS.TXT", "which this build does not trust", boxes=[UNTRUSTED],
                                   cause="untrusted-package", signed_build=True, sign="other"),
    "tampered_with_trusted_key": refused("config.reg", "differs from its SHA-256",
                                         signed_build=True, make_package=tampered),
    # The default build trusts no key but holds a signed package to its manifest.
    "signed_without_keys": update(sign="other"),
    "tampered_without_keys": refused("config.reg", "differs from its SHA-256", make_package=tampered),
}
for row in ROWS.values():
    row.setdefault("image_size", 256 * 1024)
    row.setdefault("van", VAN)

if __name__ == "__main__":
    sys.exit(e2e.main(ROWS))
