#!/usr/bin/python3
"""Faults and hostile input against the built KorvUpdate: one case of the table a run.

Every fault the simulated modem can inject, at every command of a run where it can
happen, and the hostile records, package and replies. Each case runs like a case of
korv_e2e.py (same options, same checks of the trace, the modem's log and files and the
work folder) and must also end within its time-outs plus a margin.

    korv_faults.py --korvupdate build/KorvUpdate --korvpack build/tools/korvpack \\
                   --modem-sim tools/modem-sim/modem_sim.py [--max-rss-mib N] CASE
    korv_faults.py --list
"""

import hashlib
import struct
import sys

import korv_e2e as e2e
from korv_e2e import (LOGIN_NETWORK, LOGIN_UNREACHABLE, RECORD, SCREEN_IDLE, SCREEN_PROMPT,
                      Failure, check, protocol, update_commands)

TIMEOUT_MS = 2000
MARGIN = 6.0  # seconds on top of the time-outs a case may sit through
SMALL_IMAGE = 256 * 1024  # more than the 64 KiB after which a transfer is cut
VAN = "NICE"
OPS = update_commands(VAN)  # DELE x4, STOR x10, RETR vxworks.z
LOCAL = {remote: local for local, remote in
         e2e.COMMON_UPLOADS + e2e.WEB_UPLOADS + e2e.CERTIFICATES[VAN]}

# Screens: the failure box shown as a catalogue message, or the login texts.
SCREEN_BY_MSG = {2: e2e.SCREEN_EXTRACT_FAILED, 7: "확인할 수 없습니다.", 8: "없는 모뎀입니다.", 9: e2e.SCREEN_DONE,
                 10: e2e.SCREEN_FAILED}
SCREEN_BY_TEXT = {LOGIN_NETWORK: e2e.SCREEN_NETWORK, LOGIN_UNREACHABLE: e2e.SCREEN_UNREACHABLE}


def sha(data):
    return hashlib.sha256(data).hexdigest()


# The faults, by what they do to the command they hit: "effect" is what becomes of the
# command's file on the modem, "lost" whether the connection is given up afterwards,
# "waits" how many time-outs the run sits through.
FAULTS = {
    "refused": dict(rule={"reply": "550 Requested action not taken."}, effect="none"),
    "slow": dict(rule={"delay": 3 * TIMEOUT_MS / 1000}, effect="unknown", lost=True, waits=1),
    "dropped": dict(rule={"action": "drop"}, effect="none", lost=True),
    "dropped_midway": dict(rule={"action": "drop", "after_bytes": None}, effect="unknown", lost=True),
    "stalled_midway": dict(rule={"action": "stall", "after_bytes": None}, effect="unknown",
                           lost=True, waits=1),
    "truncated": dict(rule={"action": "truncate", "after_bytes": None}, effect="unknown",
                      stor_only=True),
    "kept_old": dict(rule={"action": "keep_old"}, effect="none", stor_only=True),
    "silent_after_data": dict(rule={"action": "mute"}, effect="done", lost=True, waits=1,
                              transfer_only=True),
    "endless_reply": dict(rule={"action": "endless"}, effect="none", lost=True, waits=1),
    # The upload is whole on the modem; its 226 comes once the modem has written its flash,
    # inside the I/O time-out or past it.
    "acknowledged_late": dict(rule={"ack_delay": TIMEOUT_MS / 2000}, effect="done",
                              waits=0.5, stor_only=True),
    "acknowledged_too_late": dict(rule={"ack_delay": 3 * TIMEOUT_MS / 1000}, effect="done",
                                  lost=True, waits=1, stor_only=True),
}


def modem_after(faulted, effect, lost):
    """A check of the modem's files after a run whose operation `faulted` (an index into
    OPS) met a fault: what came before took effect, what came after only if the
    connection was kept."""
    def checker(before, after, package):
        expected = dict(before)
        unknown = set()
        for index, op in enumerate(OPS):
            verb, remote = op.split(" ", 1)
            name = e2e.modem_name(expected, remote)
            if index == faulted and effect != "done":
                if effect == "unknown":
                    unknown.add(name)
                continue
            if index > faulted and lost:
                break
            if verb == "DELE":
                expected.pop(name, None)
            elif verb == "STOR":
                expected[name] = sha(package[LOCAL[remote]])
        for name in unknown:
            # Whatever the modem made of it (absent, empty, cut short, old), but an
            # upload cut short is never the whole new file.
            expected.pop(name, None)
            got = after.pop(name, None)
            verb, remote = OPS[faulted].split(" ", 1)
            check(verb != "STOR" or got != sha(package[LOCAL[remote]]),
                  "%s on the modem is the whole new file" % name)
        check(after == expected, "the modem holds:\n  %s\nexpected:\n  %s" % (
            "\n  ".join("%s %s" % i for i in sorted(after.items())),
            "\n  ".join("%s %s" % i for i in sorted(expected.items()))))
    return checker


def transfer_case(index, fault, message):
    verb, remote = OPS[index].split(" ", 1)
    kind = FAULTS[fault]
    rule = dict(kind["rule"], cmd=verb, arg=remote)
    if "after_bytes" in rule:
        rule["after_bytes"] = 65536 if remote == "vxworks.z" else 8
    lost = kind.get("lost", False)
    return dict(
        status=1, van=VAN, faults={"rules": [rule]},
        steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_BY_MSG[message], "Enter")],
        boxes=["prompt", message], answers=["ok", "ok"],
        commands=protocol(OPS[:index + 1], quit=False) if lost else protocol(OPS),
        modem=modem_after(index, kind["effect"], lost),
        progress_end=30 if message == 9 else 28,
        time_limit=kind.get("waits", 0) * TIMEOUT_MS / 1000 + MARGIN)


def early_case(rules, screen, box, commands, waits=0, record=RECORD, spoil=None, package="linux"):
    """A run that ends before the prompt: at the login, at the record or at the package."""
    case = dict(
        status=12, faults={"rules": rules}, record=record, van=VAN, package=package,
        steps=[(SCREEN_IDLE, "Enter"), (screen, "Enter")], boxes=[box],
        commands=commands, modem="untouched",
        time_limit=waits * TIMEOUT_MS / 1000 + MARGIN)
    if spoil:
        case["spoil_package"] = spoil
    return case


def record_case(fault):
    kind = FAULTS[fault]
    rule = dict(kind["rule"], cmd="RETR", arg="revision.txt")
    if "after_bytes" in rule:
        rule["after_bytes"] = 16
    lost = kind.get("lost", False)
    return early_case([rule], SCREEN_BY_MSG[7], 7, protocol([], quit=not lost), kind.get("waits", 0))


def login_case(command, fault, box):
    kind = FAULTS[fault]
    rule = dict(kind["rule"], cmd=command)
    if fault == "refused":
        rule["reply"] = box  # a refused login shows the modem's own reply
    commands = ["USER adsl"] if command == "USER" else ["USER adsl", "PASS ****"]
    screen = SCREEN_BY_TEXT.get(box, box)
    return early_case([rule], screen, box, commands, kind.get("waits", 0))


def rename_in_package(old, new):
    """Spoils a package: the first occurrence of the name `old` becomes `new`, as long."""
    def spoil(path):
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            at = data.index(old.encode())
            data[at:at + len(new)] = new.encode()
            f.seek(0)
            f.write(data)
    return spoil


def claim_entry_size(name, size):
    """Spoils a package: its archive claims `size` bytes for the entry `name`, in the
    directory and in the entry's own header."""
    def spoil(path):
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            encoded = name.encode()
            for signature, size_at, name_at in ((b"PK\x01\x02", 24, 46), (b"PK\x03\x04", 22, 30)):
                at = data.find(signature)
                found = False
                while at >= 0:
                    if data[at + name_at:at + name_at + len(encoded)] == encoded:
                        struct.pack_into("<I", data, at + size_at, size)
                        found = True
                    at = data.find(signature, at + 4)
                if not found:
                    raise Failure("no %r header for %s in the package" % (signature, name))
            f.seek(0)
            f.write(data)
    return spoil


def build_cases():
    cases = {}
    # The login: the greeting, USER and PASS.
    login_texts = {"refused": "530 Not logged in.", "slow": LOGIN_NETWORK,
                   "dropped": LOGIN_UNREACHABLE, "endless_reply": LOGIN_UNREACHABLE}
    for command in ("USER", "PASS"):
        for fault, box in login_texts.items():
            cases["login_%s_%s" % (command.lower(), fault)] = login_case(command, fault, box)
    cases["login_every_reply_421"] = early_case(
        [{"reply": "421 Service not available, closing control connection."}],
        "421 Service", "421 Service not available, closing control connection.", ["USER adsl"])

    # The record's download, then each command of the transfer.
    for fault, kind in FAULTS.items():
        if not kind.get("stor_only"):
            cases["record_" + fault] = record_case(fault)
    phases = {"removal": "DELE SERVER2.PEM", "image_upload": "STOR vxworks.z",
              "config_upload": "STOR config.reg", "certificate_upload": "STOR \\SERVER2.PEM",
              "page_upload": "STOR \\doc\\homemain.hkv", "read_back": "RETR vxworks.z"}
    for phase, op in phases.items():
        verb = op.split(" ", 1)[0]
        for fault, kind in FAULTS.items():
            if verb == "DELE" and ("after_bytes" in kind["rule"] or kind.get("transfer_only")):
                continue
            if kind.get("stor_only") and verb != "STOR":
                continue
            # A refused removal is not examined. A modem that says it stored a file it
            # cut short or kept old is believed, except for the image, which is read back.
            message = 10
            if verb == "DELE" and fault == "refused":
                message = 9
            if fault in ("truncated", "kept_old") and op != "STOR vxworks.z":
                message = 9
            if fault == "acknowledged_late":
                message = 9
            cases["%s_%s" % (phase, fault)] = transfer_case(OPS.index(op), fault, message)

    # The modem ends the session at the NOOP after the prompt (421, a hang-up, silence):
    # one more login, the record read again, and the update goes on in the new session.
    for name, rule, waits in (("421", {"reply": "421 Timeout."}, 0), ("dropped", {"action": "drop"}, 0),
                              ("silent", {"action": "mute"}, 1)):
        cases["resumed_after_noop_" + name] = dict(
            status=1, van=VAN, faults={"rules": [dict(rule, cmd="NOOP")]},
            steps=[(SCREEN_IDLE, "Enter"), (SCREEN_PROMPT, "Enter"), (SCREEN_BY_MSG[9], "Enter")],
            boxes=["prompt", 9], answers=["ok", "ok"],
            commands=protocol([], quit=False) + ["NOOP"] + protocol(OPS, confirmed=False),
            modem="updated", progress_end=30, time_limit=waits * TIMEOUT_MS / 1000 + MARGIN)

    # Hostile records that fit the 64 KiB a record may take: each is refused with message 8
    # (a revision that is not the one accepted, or a VAN version beyond the search limit)
    # and nothing on the modem changes.
    limit = 64 * 1024
    head = b"R041101 [KV5120M ADSL]"
    for name, record in {"empty": b"", "all_ff": b"\xff" * 4096, "all_brackets": b"[" * 4096,
                         "of_64_kib": head + b"x" * (limit - len(head))}.items():
        cases["record_" + name] = early_case([], SCREEN_BY_MSG[8], 8, protocol([]), record=record)
    # A record past 64 KiB is cut there and counts as unreadable (message 7), so a modem
    # that sends without end costs neither the disk nor the memory; the connection that
    # still carries the rest of it is given up.
    long_version = b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][" + b"V" * (10 << 20)
    for name, record in {"of_64_kib_and_a_byte": head + b"x" * (limit + 1 - len(head)),
                         "ten_mib": head + b"x" * (10 << 20),
                         "with_a_ten_mib_version": long_version}.items():
        cases["record_" + name] = early_case([], SCREEN_BY_MSG[7], 7, protocol([], quit=False),
                                             record=record)
    # A record whose VAN version runs to the 64 KiB a record may hold: the prompt shows
    # what fits of it, and Cancel ends the run.
    long_version = b"V" * (64 * 1024 - 64)
    cases["record_long_version"] = dict(
        status=12, van=VAN, record=b"R041101 2004/11/01 [KV5120M ADSL][VAN][LINE][" + long_version,
        steps=[(SCREEN_IDLE, "Enter"), ("NICE , VAN 버전 :", "Escape")],
        boxes=["prompt"], answers=["cancel"], version=long_version.decode(),
        commands=protocol([]), modem="untouched", time_limit=MARGIN)
    # Packages that cannot be unpacked: the update ends with message 2 before anything on
    # the modem is touched. korvpack's packages for Linux and for Windows (the Linux build
    # unpacks those itself), and a Windows cabinet package with a name that climbs out.
    for kind in ("linux", "windows"):
        cases["%s_package_claims_4_gib_image" % kind] = early_case(
            [], SCREEN_BY_MSG[2], 2, protocol([]), spoil=claim_entry_size("vxworks.z", 0xFFFFFFFE), package=kind)
    cases["windows_package_claims_4_gib_image"]["refusal"] = "larger than 1 GiB"
    cases["cabinet_package_climbing_name"] = early_case(
        [], SCREEN_BY_MSG[2], 2, protocol([]), spoil=rename_in_package("korv.hkv", "..\\x.hkv"), package="cabinet")
    cases["cabinet_package_climbing_name"]["refusal"] = "climbs out"
    for case in cases.values():
        case.update(timeout_ms=TIMEOUT_MS, image_size=SMALL_IMAGE)
    return cases


CASES = build_cases()

if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
