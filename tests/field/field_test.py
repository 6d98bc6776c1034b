#!/usr/bin/python3
"""Both builds on the field's own network, with the factory settings, one row a run.

Two network namespaces of this run's own, joined by a veth pair: "modem" at
192.168.1.1/24 runs the simulated modem on port 21, "pc" at 192.168.1.2/24 (gateway
192.168.1.1) runs the utility exactly as shipped: no connection setting at all, so it
logs into 192.168.1.1 on port 21 and the modem's active-mode data connections come back
to 192.168.1.2 from another host. The rows are the network faults a technician meets.

    field_test.py linux ROW --korvupdate build/KorvUpdate --korvpack ... --modem-sim ... --out DIR
    field_test.py windows ROW --exe KorvUpdate.exe --korvpack ... --modem-sim ... --out DIR [--screen FILE.png]
        (the Windows build through tests/wine/run.sh, for its Wine prefix and X display)
    field_test.py --list

The technician's guide shows the boxes some rows bring, which loopback never can: with
--screen the Windows row takes its last box as FILE.png before answering it and writes the
guide's entry for it beside (FILE.json), for scripts/guide-screens. Without it, a row whose
box the guide keeps (doc/guide/screens/screens.json, the entry's "row") takes the box all the
same and fails while it differs from the kept one.

Safety: before anything is started in "pc" the harness checks that "pc" holds no
interface but lo and its veth end, whose peer is in "modem" (and "modem" likewise), so
every packet can only reach the other namespace; it refuses to run otherwise. Nothing
runs against these addresses outside the namespaces. Both namespaces are removed at
every ending (a signal included), and a run killed outright has its namespaces removed by
the next run. Without root the row is skipped (status 77) with a line saying why.
"""
import contextlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "e2e"), os.path.join(HERE, "..", "wine")]

import gui_test as wine  # noqa: E402
import harness  # noqa: E402
import korv_e2e as tty  # noqa: E402
from harness import (Failure, Skip, Terminal, check, check_boxes, outcome, read_trace, read_tree, skip_if,  # noqa: E402
                     table_parser, wait_for)
from harness import screens  # noqa: E402
from harness.wine import WineRun  # noqa: E402

PREFIX = "korvfield-"
MODEM_ADDRESS, PC_ADDRESS = "192.168.1.1", "192.168.1.2"
# The settings a shipped utility runs without; the run's environment holds none of them.
CONNECTION_SETTINGS = ("KORV_MODEM_ADDRESS", "KORV_MODEM_PORT", "KORV_FTP_USER", "KORV_FTP_PASSWORD",
                       "KORV_CONNECT_TIMEOUT_MS", "KORV_IO_TIMEOUT_MS")
FACTORY_TIMEOUT = 60.0  # seconds, the factory connect and I/O time-outs
BOX_WAIT = FACTORY_TIMEOUT + 30  # the longest wait for any box, under load
PULL_SECONDS = 5.0
PULL_AT = 256 * 1024  # bytes of the image on the modem when the cable is pulled
BIG_IMAGE = bytes(range(256)) * (8 * 1024)  # 2 MiB: about 2 s on the throttled link

UNREACHABLE = tty.LOGIN_UNREACHABLE
MESSAGES = {7: tty.MSG[7], 9: tty.MSG[9], 10: tty.MSG[10]}


def ip(*args, ns=None, check_rc=True):
    command = ["ip"] + (["-n", ns] if ns else []) + list(args)
    result = subprocess.run(command, capture_output=True, text=True, timeout=20)
    if check_rc and result.returncode != 0:
        raise Failure("%s: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


class FieldNetwork:
    """The two namespaces and their veth pair, made for one run and removed at its end."""

    def __init__(self):
        tag = "%d-%s" % (os.getpid(), secrets.token_hex(3))
        self.modem = PREFIX + tag + "-modem"
        self.pc = PREFIX + tag + "-pc"
        self.made = []

    def __enter__(self):
        sweep_leftovers()
        for ns in (self.modem, self.pc):
            ip("netns", "add", ns)
            self.made.append(ns)
        # Both ends are made inside their namespaces: no interface ever appears outside.
        ip("link", "add", "veth-pc", "netns", self.pc, "type", "veth", "peer", "name", "veth-modem",
           "netns", self.modem)
        for ns in (self.modem, self.pc):
            ip("link", "set", "lo", "up", ns=ns)
        ip("addr", "add", MODEM_ADDRESS + "/24", "dev", "veth-modem", ns=self.modem)
        ip("link", "set", "veth-modem", "up", ns=self.modem)
        self.pc_at(PC_ADDRESS)
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        for ns in reversed(self.made):
            kill_inside(ns)
            ip("netns", "del", ns, check_rc=False)
        self.made = []

    def pc_at(self, address):
        """The PC's veth end with this one address, up, and the gateway when it can reach it."""
        ip("addr", "flush", "dev", "veth-pc", ns=self.pc)
        ip("addr", "add", address + "/24", "dev", "veth-pc", ns=self.pc)
        self.cable(True)

    def cable(self, plugged):
        ip("link", "set", "veth-pc", "up" if plugged else "down", ns=self.pc)
        if plugged and ip("-o", "addr", "show", "dev", "veth-pc", ns=self.pc).find(" 192.168.1.") >= 0:
            ip("route", "replace", "default", "via", MODEM_ADDRESS, ns=self.pc)

    def check_isolated(self):
        """Refuses to go on unless each namespace holds lo and its veth end only, the two
        ends joined to each other; "pc" may hold dummy interfaces too, which carry no
        packet anywhere."""
        for ns, end, other in ((self.pc, "veth-pc", self.modem), (self.modem, "veth-modem", self.pc)):
            names = {re.split(r"[@:]", line.split(": ", 1)[1])[0]
                     for line in ip("-o", "link", ns=ns).splitlines() if line.strip()}
            if ns == self.pc:
                names -= {name for name in names - {"lo", end}
                          if "dummy" in ip("-o", "-d", "link", "show", name, ns=ns).split()}
            if names != {"lo", end}:
                raise Failure("refusing to run: namespace %s holds %s, not only lo and %s"
                              % (ns, sorted(names), end))
            detail = ip("-o", "-d", "link", "show", end, ns=ns)
            if "link-netns %s " % other not in detail + " " or "veth" not in detail:
                raise Failure("refusing to run: %s in %s is not joined to %s" % (end, ns, other))

    def run_in(self, ns, command):
        """The command as run inside `ns`, once the namespaces are checked."""
        self.check_isolated()
        return ["ip", "netns", "exec", ns] + list(command)


def kill_inside(ns):
    """Ends what a run left running inside its own namespace."""
    result = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=20)
    for pid in result.stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def sweep_leftovers():
    """Namespaces of runs that were killed outright (their process is gone) are removed."""
    result = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=20)
    for line in result.stdout.splitlines():
        name = line.split(" ")[0]
        found = re.match(re.escape(PREFIX) + r"(\d+)-[0-9a-f]+-(modem|pc)$", name)
        if found and not os.path.exists("/proc/" + found.group(1)):
            kill_inside(name)
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=20)


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if not shutil.which("ip") or not shutil.which("tc"):
        return "needs ip and tc (iproute2)"
    probe = "%sprobe-%d" % (PREFIX, os.getpid())
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        return "cannot make a network namespace: " + made.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=20)
    return None


def start_modem(net, args, folder, image=b"old image\r\n" * 100, options=()):
    """The simulated modem in the "modem" namespace, on 192.168.1.1 port 21, with the
    factory user and password, and the files an old modem holds."""
    return wine.start_modem(args, folder, image=image, prefix=net.run_in(net.modem, []), address=MODEM_ADDRESS,
                            port=21, env=clean_env(), options=options)


class CablePull(threading.Thread):
    """Pulls the PC's cable once the image has begun to arrive on the modem, and plugs it
    back in after PULL_SECONDS."""

    def __init__(self, net, modem):
        super().__init__(daemon=True)
        self.net, self.modem = net, modem
        self.pulled_at = None
        self.error = None
        self.done = threading.Event()

    def run(self):
        image = os.path.join(self.modem.root, "vxworks.z")
        try:
            deadline = time.monotonic() + 4 * BOX_WAIT
            while time.monotonic() < deadline and not self.done.is_set():
                if "STOR vxworks.z" in self.modem.commands() and os.path.getsize(image) >= PULL_AT:
                    self.pulled_at = os.path.getsize(image)
                    self.net.cable(False)
                    time.sleep(PULL_SECONDS)
                    self.net.cable(True)
                    return
                time.sleep(0.01)
        except Exception as e:  # reported by the row, not lost in the thread
            self.error = e


def second_adapter(net):
    """A dummy interface in "pc" with a second address in the modem's network, whose route
    wins over the cable's: the packets for the modem leave by it, as by a Wi-Fi adapter."""
    made = subprocess.run(["ip", "-n", net.pc, "link", "add", "dummy-wifi", "type", "dummy"],
                          capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        raise Skip("cannot make a dummy interface: " + made.stderr.strip())
    ip("link", "set", "dummy-wifi", "up", ns=net.pc)
    ip("route", "replace", "192.168.1.0/24", "dev", "veth-pc", "src", PC_ADDRESS, "metric", "100", ns=net.pc)
    ip("route", "del", "192.168.1.0/24", "dev", "veth-pc", "metric", "0", ns=net.pc, check_rc=False)
    ip("addr", "add", "192.168.1.3/24", "dev", "dummy-wifi", ns=net.pc)


def firewall(net):
    """The PC's firewall drops every new connection to it: the modem's data connections."""
    if not shutil.which("nft"):
        raise Skip("needs nft (nftables)")
    rules = ("table inet korv {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
             "  ct state new drop\n }\n}\n")
    subprocess.run(net.run_in(net.pc, ["nft", "-f", "-"]), input=rules, text=True, check=True, timeout=20)


def gateway_kept(net):
    net.pc_at("192.168.0.2")
    ip("route", "add", "default", "via", MODEM_ADDRESS, "dev", "veth-pc", "onlink", ns=net.pc)


# The rows. Each: how the network and the modem are set before the run ("setup"), what
# happens during it ("during"), the boxes the technician sees (the prompt, a catalogue
# number, or a text), the system error code behind a login box, each build's (the Linux
# build gives Windows' own codes), and whether the modem must then hold the package.
# "rerun": the boxes of a second run on the same modem and network. "cause": what the last
# box adds after an empty line, named by the trace's "cause" event, each build's.
ROWS = {
    "whole-update": dict(boxes=["prompt", 9], updated=True),
    "pc-at-192.168.0.2": dict(setup=lambda net, modem: net.pc_at("192.168.0.2"),
                              boxes=[UNREACHABLE], code=12029, cause="no-address"),
    # The gateway kept although it is not on the PC's network, as Windows keeps it: the
    # modem answers the PC's ARP but has no way back to 192.168.0.2, so the connection
    # attempt is never answered. Both builds give up at the connect time-out (60 s), which
    # the utility bounds itself (Wine ignores the system's time-outs).
    "pc-at-192.168.0.2-gateway-kept": dict(setup=lambda net, modem: gateway_kept(net),
                                           boxes=[UNREACHABLE], code=12029, wait=250, cause="no-address"),
    "cable-out": dict(setup=lambda net, modem: net.cable(False), boxes=[UNREACHABLE], code=12029,
                      cause="no-link"),
    "cable-pulled-during-image-upload": dict(
        throttle=True, image=BIG_IMAGE, during=CablePull, boxes=["prompt", 9], rerun=["prompt", 9],
        updated=True),
    "modem-address-gone": dict(
        setup=lambda net, modem: ip("addr", "flush", "dev", "veth-modem", ns=net.modem),
        boxes=[UNREACHABLE], code=12029, cause="modem-silent"),
    "nothing-on-port-21": dict(no_modem=True, boxes=[UNREACHABLE], code=12029, cause="no-ftp-service"),
    # The connection attempt goes nowhere: the login gives up at the connect time-out. Wine
    # shows a dummy as an Ethernet adapter (a real Wi-Fi adapter is no such one), so there
    # the route looks right and the modem silent.
    "second-adapter-in-the-modems-network": dict(setup=lambda net, modem: second_adapter(net),
                                                 boxes=[UNREACHABLE], code=12029, wait=250,
                                                 cause={"linux": "other-adapter", "windows": "modem-silent"}),
    # The modem's connection for the record is dropped: it answers 425 after its own
    # 30 s attempt.
    # The modem gives its data connection up (421) well before the PC's own waits end, as
    # pyftpdlib's 30 s and Wine's would otherwise race.
    "firewall-on-the-pc": dict(setup=lambda net, modem: firewall(net), boxes=[7], cause="data-blocked",
                               modem_options=["--data-timeout", "10"]),
}


def clean_env():
    return {k: v for k, v in os.environ.items() if k not in CONNECTION_SETTINGS}


def make_package(args, build, folder, image):
    files = dict(wine.NICE_FILES, **({"vxworks.z": image} if image else {}))
    if build == "windows":
        wine.make_nice_package(args, folder, files=files)
    else:
        harness.make_package(args.korvpack, os.path.join(folder, "NICE.exe"), files)


def box_screen(box):
    """A piece of the box that shows once the terminal has drawn it."""
    if box == "prompt":
        return tty.SCREEN_PROMPT
    text = MESSAGES[box] if isinstance(box, int) else box
    return text.split("\n")[0][:12]


def run_linux(args, net, folder, boxes, name, wait=BOX_WAIT):
    """The Linux build in "pc" under tmux, Enter at the dialog and at each box once drawn;
    returns the trace and the seconds from each key to the box it led to."""
    trace = os.path.join(folder, "trace-%s.jsonl" % name)
    drive = os.path.join(folder, "drive_c")
    exe = os.path.join(folder, "KorvUpdate")
    shutil.copy(args.korvupdate, exe)
    rc = os.path.join(folder, "rc-" + name)
    script = harness.shell_script(os.path.join(folder, "run-%s.sh" % name), folder,
                                  {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "screen",
                                   "KORV_DRIVE_C": drive, "KORV_TRACE": trace},
                                  net.run_in(net.pc, [exe]), rc, unset=("LOCPATH",) + CONNECTION_SETTINGS)
    with Terminal(folder, "field-" + name, rc) as screen:
        screen.start(script)
        status, took = harness.answer_boxes(screen, trace, tty.SCREEN_IDLE, [box_screen(b) for b in boxes], wait)
    check(status == 0, "exit status %d" % status)
    check(not os.path.exists(os.path.join(drive, "KVtemp")), "the work folder is left")
    return read_trace(trace), took


def wineservers():
    """The wine servers of this Wine prefix, by process id: Wine has its sockets made and
    connected by the server, so its network namespace is the one the utility's FTP uses."""
    st = os.stat(os.environ["WINEPREFIX"])
    folder = "server-%x-%x" % (st.st_dev, st.st_ino)  # in a temporary folder of Wine's
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            if os.path.basename(os.readlink("/proc/%s/cwd" % pid)) == folder:
                found.append(int(pid))
        except OSError:
            pass
    return found


def start_wineserver_inside(net):
    """The prefix's wine server, started in "pc"; refuses to go on while one of its servers
    runs anywhere else."""
    subprocess.run(["timeout", "30", "wineserver", "-k"], capture_output=True)
    wait_for(lambda: not wineservers(), "the prefix's wine server to end", 30)
    subprocess.run(net.run_in(net.pc, ["timeout", "30", "wineserver", "-p"]), check=True, timeout=40)
    pc = os.stat("/run/netns/" + net.pc).st_ino
    servers = wait_for(wineservers, "the prefix's wine server in the pc namespace", 30)
    for pid in servers:
        if os.stat("/proc/%d/ns/net" % pid).st_ino != pc:
            raise Failure("refusing to run: the Wine prefix's server %d is outside the pc namespace" % pid)


def run_windows(args, net, folder, boxes, name, wait=BOX_WAIT, look_last=None):
    """KorvUpdate.exe in "pc" under Wine, without a connection setting, Return at the dialog
    and at each box (the last after `look_last(event, window)`); returns the trace and the
    seconds from each key to the box it led to."""
    try:
        start_wineserver_inside(net)
        with WineRun(folder, args.exe, env=clean_env(), trace=os.path.join(folder, "trace-%s.jsonl" % name),
                     command=net.run_in(net.pc, ["wine", wine.APP + ".exe"]),
                     log=os.path.join(folder, "wine-%s.log" % name)) as run:
            took = run.answer_all(len(boxes), wait, look_last)
            check(not os.path.exists(run.work_root()), "the work folder is left")
            return run.events(), took
    finally:
        # The server lives in "pc": it ends before the namespace does.
        subprocess.run(["timeout", "30", "wineserver", "-k"], capture_output=True)


def cause_of(row, build):
    cause = row.get("cause")
    return cause.get(build) if isinstance(cause, dict) else cause


def check_field_boxes(trace, expected, version="V3.12", cause=None):
    """The boxes; with a cause, the last one is its text, an empty line and a paragraph,
    and the trace names the cause."""
    causes = [e["cause"] for e in trace if e["ev"] == "cause" and e["cause"]]
    check(causes == ([cause] if cause else []), "causes %r, expected %r" % (causes, cause))
    boxes = [i for i, e in enumerate(trace) if e["ev"] == "box"]
    if cause and boxes:
        last = dict(trace[boxes[-1]])
        head, gap, paragraph = last["text"].partition("\n\n원인: ")
        check(gap and paragraph, "the last box has no cause's paragraph: %r" % last["text"])
        trace = trace[:boxes[-1]] + [dict(last, text=head)] + trace[boxes[-1] + 1:]
    check_boxes(trace, expected, wine.PROMPT.format("NICE", version), MESSAGES)


def check_updated(modem, image):
    files = read_tree(modem.root, digest=False)
    for local, remote in wine.NICE_REMOTE.items():
        want = image if local == "vxworks.z" and image else wine.NICE_FILES[local]
        check(files.get(remote) == want, "%s on the modem is not the package's" % remote)
    for name in ("config.reg.bak", "server.key", "server.pem"):
        check(name not in files, name + " was not removed")


def describe(box):
    return "prompt" if box == "prompt" else "message %d" % box if isinstance(box, int) else \
        "message 4 (the modem-unreachable text)" if box == UNREACHABLE else repr(box)


class GuideScreen:
    """The row's last box as the guide shows it: taken to `args.screen`, or, when the guide
    keeps this row's box, taken into the row's folder and compared with the kept one."""

    def __init__(self, args, build, name, folder):
        self.name, self.entry = name, None
        kept = [s for s in screens.kept_screens() if s.get("row") == name] if build == "windows" else []
        self.kept = None if args.screen else (kept or [None])[0]
        self.path = args.screen or (os.path.join(folder, self.kept["file"]) if self.kept else None)

    def look(self, event, window):
        screen = os.path.splitext(os.path.basename(self.path))[0]
        self.entry = screens.take_box(event, window, self.path, screen, "the field row " + self.name, row=self.name)

    def check(self):
        """Writes the entry beside the picture, or compares the picture with the kept one."""
        check(self.entry, "the last box was not taken")
        if not self.kept:
            with open(os.path.splitext(self.path)[0] + ".json", "w", encoding="utf-8") as f:
                json.dump(self.entry, f, ensure_ascii=False, indent=1)
                f.write("\n")
            print("  the last box taken as %s" % self.path)
            return
        failures, differing = screens.compare(self.kept, screens.KEPT, self.entry, os.path.dirname(self.path))
        check(not failures, "the guide's screen %s is stale: %s; %s"
              % (self.kept["name"], "; ".join(failures), screens.STALE))
        print("  the guide's screen %s: %s pixels differ" % (self.kept["name"], differing))


def run_row(args, build, name):
    skip_if(skip_reason())
    row = ROWS[name]
    folder = wine.case_folder(args.out, "%s-%s" % (build, name))
    runner = run_linux if build == "linux" else run_windows
    if args.screen and build != "windows":
        raise Failure("--screen takes a box of the Windows build only")
    guide = GuideScreen(args, build, name, folder)
    more = dict(look_last=guide.look) if guide.path else {}
    modem = None
    during = None
    try:
        # The modem stops before the namespaces go.
        with FieldNetwork() as net, contextlib.ExitStack() as stack:
            net.check_isolated()
            make_package(args, build, folder, row.get("image"))
            if not row.get("no_modem"):
                modem = stack.enter_context(start_modem(net, args, folder, options=row.get("modem_options", ())))
            if row.get("throttle"):
                # About 1 MB/s from the PC, so that the image's upload lasts long enough
                # to pull the cable in the middle of it.
                subprocess.run(["tc", "-n", net.pc, "qdisc", "add", "dev", "veth-pc", "root", "tbf",
                                "rate", "8mbit", "burst", "32kb", "latency", "400ms"], check=True, timeout=20)
            if "setup" in row:
                row["setup"](net, modem)
            if "during" in row:
                during = row["during"](net, modem)
                during.start()
            trace, took = runner(args, net, folder, row["boxes"], "first", row.get("wait", BOX_WAIT), **more)
            if during:
                during.done.set()
                during.join()
                check(during.error is None, "pulling the cable: %r" % during.error)
                check(during.pulled_at is not None, "the cable was never pulled during the upload")
                print("  the cable was pulled with %d bytes of the image on the modem, for %.0f s"
                      % (during.pulled_at, PULL_SECONDS))
            check_field_boxes(trace, row["boxes"], cause=cause_of(row, build))
            codes = [e["code"] for e in trace if e["ev"] == "error"]
            if "code" in row:
                check(codes == [row["code"]], "system error code %r, expected %d" % (codes, row["code"]))
            # Wine ignores the time-outs: its waits are bounded by the row's own.
            for box, seconds in zip(row["boxes"], took if build == "linux" else []):
                check(seconds <= FACTORY_TIMEOUT + 20, "%s came %.1f s after its key" % (describe(box), seconds))
            if cause_of(row, build):
                print("  cause: " + cause_of(row, build))
            print("  %s build: %s%s" % (build, ", ".join("%s after %.1f s" % (describe(b), s)
                                                         for b, s in zip(row["boxes"], took)),
                                       ", error code %s" % codes[0] if codes else ""))
            if "rerun" in row:
                trace, took = runner(args, net, folder, row["rerun"], "rerun")
                # The modem now holds the package's own record.
                check_field_boxes(trace, row["rerun"], version="V3.13")
                print("  rerun: %s" % ", ".join("%s after %.1f s" % (describe(b), s)
                                                for b, s in zip(row["rerun"], took)))
            if modem:
                commands = modem.commands()
                if "code" in row:
                    check(commands == [], "a modem nobody could reach received %r" % commands)
                else:
                    check(commands[:2] == ["USER adsl", "PASS ****"], "the factory login, got %r" % commands[:2])
                ports = [c for c in commands if c.split(" ")[0] in ("PORT", "EPRT", "PASV", "EPSV")]
                check(all(c.startswith("PORT 192,168,1,2,") for c in ports),
                      "active mode from 192.168.1.2, got %r" % sorted(set(ports)))
                if row.get("updated"):
                    check_updated(modem, row.get("image"))
                    check(ports, "no data connection")
            if guide.path:
                guide.check()
    except Failure as e:
        raise Failure("%s\n  files kept in %s" % (e, folder))
    finally:
        if during:
            during.done.set()


def on_signal(signum, frame):
    # The namespaces are removed on the way out.
    raise SystemExit(128 + signum)


def main():
    parser = table_parser(__doc__, ROWS, "row", order=list, before=[("build", ["linux", "windows"])])
    parser.add_argument("--korvupdate", help="the Linux build")
    parser.add_argument("--exe", help="KorvUpdate.exe of the Windows build")
    parser.add_argument("--korvpack", required=True)
    parser.add_argument("--stub", help="the stub of the Windows packages (the 64-bit one: this machine "
                        "cannot run the 32-bit one that ships)")
    parser.add_argument("--modem-sim", required=True)
    parser.add_argument("--out", required=True, help="folder for each row's files")
    parser.add_argument("--screen", metavar="FILE.png", help="the Windows row's last box, taken for the guide "
                        "(its entry beside, in FILE.json)")
    args = parser.parse_args()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    os.makedirs(args.out, exist_ok=True)
    return outcome("field %s %s" % (args.build, args.row), run_row, args, args.build, args.row)


if __name__ == "__main__":
    sys.exit(main())
