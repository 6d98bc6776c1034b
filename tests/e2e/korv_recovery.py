#!/usr/bin/python3
"""The technician's remedy after message 10, "run the utility again": an update cut off at
each operation of the transfer in turn (the modem closes the connection), then run again
on the same modem, must end with message 9 and the modem holding the package. The modem
keeps its DOS-like names, so the record the first run uploaded is the one the rerun reads.

    korv_recovery.py --korvupdate build/KorvUpdate --korvpack build/tools/korvpack \\
                     --modem-sim tools/modem-sim/modem_sim.py [--max-rss-mib N] CASE
    korv_recovery.py --list
"""

import os
import sys

import korv_e2e as e2e
import korv_faults as faults
from korv_e2e import SCREEN_IDLE, SCREEN_PROMPT, Failure, protocol, update_commands

VAN = faults.VAN
OPS = faults.OPS


def run_again(name):
    """Runs the whole update again on the modem as the cut-off run left it."""
    def after(ctx, trace):
        left = e2e.read_tree(os.path.join(ctx["work"], "modem"), digest=False)
        record = ctx["package"]["REVISION.TXT"]
        rerun = dict(
            status=1, van=VAN, image_size=faults.SMALL_IMAGE, modem_files=left,
            version="V2.40" if left["revision.txt"] == record else e2e.VERSION,
            steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (e2e.SCREEN_DONE, "Enter")],
            boxes=["prompt", 9], answers=["ok", "ok"], commands=protocol(update_commands(VAN)),
            modem="updated", progress_end=30)
        if e2e.run_case(ctx["args"], name + "_rerun", rerun) != 0:
            raise Failure("the run after the cut did not complete the update")
    return after


def cut_at(index):
    verb, remote = OPS[index].split(" ", 1)
    name = "cut_at_%02d_%s_%s" % (index + 1, verb.lower(), remote.lstrip("\\").replace("\\", "_"))
    return name, dict(
        status=1, van=VAN, image_size=faults.SMALL_IMAGE,
        faults={"rules": [{"cmd": verb, "arg": remote, "action": "drop"}]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (e2e.SCREEN_FAILED, "Enter")],
        boxes=["prompt", 10], answers=["ok", "ok"], commands=protocol(OPS[:index + 1], quit=False),
        modem=faults.modem_after(index, "none", True), progress_end=28, after=run_again(name))


CASES = dict(cut_at(index) for index in range(len(OPS)))

if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
