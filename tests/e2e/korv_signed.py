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
import sys
import zipfile

import korv_e2e as e2e
from korv_e2e import (SCREEN_DONE, SCREEN_EXTRACT_FAILED, SCREEN_IDLE, SCREEN_PROMPT, check,
                      protocol, update_commands)

VAN = "NICE"
SIGNATURE_FILES = ("KORVSUMS.TXT", "KORVSUMS.SIG")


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


ROWS = {
    "signed_by_trusted_key": update(signed_build=True, sign="trusted"),
    "unsigned_with_trusted_key": refused("", "not signed", signed_build=True),
    "signed_by_other_key": refused("KORVSUMS.TXT", "which this build does not trust",
                                   signed_build=True, sign="other"),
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
