#!/usr/bin/python3
"""Times a whole update and its FTP part against the simulated modem, side by side with
standard tools (unzip, curl, cmp) doing the same work, times the FTP part again against
vsftpd (root only), times the FTP part on a loopback shaped like a modem's link against the
wire's lower bound (root only), and measures KorvUpdate's peak memory and start-up.

A self-test of the timers runs first; no table without it. Prints one table and writes it
to bench/results/. Traffic stays on 127.0.0.1; every run has a hard limit. See README.md."""
import argparse
import contextlib
import datetime
import json
import os
import platform
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import drive

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import vsftpd  # noqa: E402
from harness import Modem as SimulatedModem  # noqa: E402  (drive put the tests folder on the path)

LIMIT = 120  # seconds for any one run of KorvUpdate or of a baseline command
RECORD = b"R041101 bench modem [KV5120M 1.0][x][y][V9.9]\r\n"
SMALL_FILES = ["REVISION.TXT", "config.reg", "dll.reg", "modem.cfg", "factory.reg",
               "SERVER2.PEM", "homemain.hkv", "system.hkv", "korv.hkv"]
# The uploads in the order of an update, local name and remote name (URL-encoded).
UPLOADS = [("REVISION.TXT", "REVISION.TXT"), ("vxworks.z", "vxworks.z"),
           ("config.reg", "config.reg"), ("dll.reg", "dll.reg"), ("modem.cfg", "modem.cfg"),
           ("factory.reg", "factory.reg"), ("SERVER2.PEM", "%5CSERVER2.PEM"),
           ("homemain.hkv", "%5Cdoc%5Chomemain.hkv"), ("system.hkv", "%5Cdoc%5Csystem.hkv"),
           ("korv.hkv", "%5Cdoc%5Ckorv.hkv")]
DELETIONS = ["config.reg.bak", "SERVER2.PEM", "server.key", "server.pem"]
SLEEPS = (0.18, 0.22)  # the self-test's known times
TOLERANCE = 0.005
SELF_TEST_RUNS = 5
WIRE_MIB = 4  # the size of a real modem image
# Rates of the shaped loopback (Mbit/s) and runs at each. The burst holds one packet of
# the loopback's 64 KiB MTU, and so at most 1% of the bytes an update moves.
WIRE_RATES = ((100, 5), (10, 3))
WIRE_BURST = 80 * 1024
WIRE_QUEUE = 4 << 20
NAMESPACE = "korv-bench-"


# ---- running commands: a blocking wait, a timer that kills at the hard limit ----

@contextlib.contextmanager
def limited(cmd, limit=LIMIT, **popen):
    """cmd's process, killed by a timer once `limit` seconds pass and ended if the benchmark
    stops while it runs."""
    proc = subprocess.Popen(cmd, **popen)
    proc.over_limit = False

    def kill():
        proc.over_limit = True
        proc.kill()
    timer = threading.Timer(limit, kill)
    timer.start()
    try:
        yield proc
    finally:
        with drive.held():
            timer.cancel()
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    if proc.over_limit:
        raise SystemExit("not ended within %d s, killed: %s" % (limit, " ".join(cmd)))


def check(proc, cmd, ok=(0,), said=""):
    if proc.returncode not in ok:
        raise SystemExit("%s failed with status %d%s" % (" ".join(cmd), proc.returncode,
                                                          ": " + said.strip() if said.strip() else ""))


def timed(cmd, ok=(0,)):
    """Seconds from starting cmd to its end, waited for with a blocking wait."""
    start = time.monotonic()
    with limited(cmd, stdout=subprocess.DEVNULL) as proc:
        proc.wait()
        took = time.monotonic() - start
    check(proc, cmd, ok)
    return took


def stamped(cmd):
    """Runs cmd to its end; returns each line of its standard error with the seconds from
    the start at which it came (read with blocking reads)."""
    start = time.monotonic()
    lines = []
    with limited(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as proc:
        for line in proc.stderr:
            lines.append((time.monotonic() - start, line.decode(errors="replace").rstrip()))
        proc.wait()
        proc.stderr.close()
    check(proc, cmd, said="\n".join(text for _, text in lines))
    return lines


def trace_gap(seconds, work):
    """Seconds between two trace events written `seconds` apart, from the driver's stamps."""
    path = os.path.join(work, "self-test", "trace.jsonl")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    trace = drive.Trace(path)
    script = 'echo \'{"ev":"a"}\' >>"$1"; sleep %s; echo \'{"ev":"b"}\' >>"$1"' % seconds
    try:
        with limited(["sh", "-c", script, "sh", path]) as proc:
            deadline = time.monotonic() + LIMIT
            while time.monotonic() < deadline:
                trace.poll()
                if len(trace.events) >= 2:
                    break
                trace.wait(0.01)
            proc.wait()
    finally:
        trace.close()
    if len(trace.events) < 2:
        raise SystemExit("self-test: the second trace event never came")
    return trace.stamps[1] - trace.stamps[0]


def self_test(work):
    """Times `sleep` with both timers, SELF_TEST_RUNS times each: lines to print, and
    whether each timer, less the cost of starting and ending `sleep`, was within TOLERANCE
    of the truth. That cost (a `sleep 0` timed the same way, each run beside a `sleep N`
    run, so that both meet the same load) is the machine's, not the timer's: here 2 to 4
    ms, more while other work keeps the CPUs busy. Medians, as single starts now and then
    take several milliseconds longer; a timer that is off every time is off in the median
    too."""
    lines, good = [], True
    for seconds in SLEEPS:
        for how, measure in (("blocking wait", lambda s: timed(["sleep", str(s)])),
                             ("trace stamps", lambda s: trace_gap(s, work))):
            times, starts = [], []
            for _ in range(SELF_TEST_RUNS):
                starts.append(measure(0))
                times.append(measure(seconds))
            start = statistics.median(starts)
            off = statistics.median(times) - start - seconds
            good = good and abs(off) <= TOLERANCE
            lines.append("self-test: sleep %s by %s: median %.4f s, less %.1f ms of sleep 0: %+.1f ms; each %s; sleep 0 %s"
                         % (seconds, how, statistics.median(times), start * 1000, off * 1000,
                            " ".join("%.4f" % t for t in times), " ".join("%.4f" % t for t in starts)))
    lines.append("self-test: %s (each within %.0f ms once sleep 0 is taken off)"
                 % ("passed" if good else "FAILED", TOLERANCE * 1000))
    return lines, good


# ---- the modem and its state ----

def make_package(korvpack, work, mib, sign=None):
    """The package of a `mib` MiB image: its folder and the bytes an update uploads."""
    content = os.path.join(work, f"content-{mib}")
    os.makedirs(content)
    for name in SMALL_FILES:
        with open(os.path.join(content, name), "wb") as f:
            # The modem's disk ignores letter case: REVISION.TXT replaces the record that
            # the next run reads, so it must be an accepted one.
            f.write(RECORD if name == "REVISION.TXT" else os.urandom(4096))
    write_random(os.path.join(content, "vxworks.z"), mib)
    folder = os.path.join(work, f"shop-{mib}")
    os.makedirs(folder)
    signing = ["--sign", sign] if sign else []
    subprocess.run([korvpack, "-o", os.path.join(folder, "NICE.exe")] + signing + [content], check=True,
                   stdout=subprocess.DEVNULL, timeout=LIMIT)
    uploaded = sum(os.path.getsize(os.path.join(content, n)) for n in os.listdir(content))
    return folder, uploaded


def write_random(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def restore(root, old_image, owner=None):
    """The modem as every run of either side finds it: the record and an old image of the
    same size as the new, nothing else."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    os.mkdir(os.path.join(root, "doc"))
    with open(os.path.join(root, "revision.txt"), "wb") as f:
        f.write(RECORD)
    shutil.copyfile(old_image, os.path.join(root, "vxworks.z"))
    if owner:
        for folder, names, files in os.walk(root):
            for name in names + files + [""]:
                shutil.chown(os.path.join(folder, name), owner)


def pinned(cpu):
    return ["taskset", "-c", str(cpu)] if cpu is not None else []


class Modem(SimulatedModem):
    """The simulated modem on 127.0.0.1, its files in `folder`/modem; `prefix` goes in
    front of its command (taskset, ip netns exec). Its command log is left out: the
    benchmark reads none of it."""

    def __init__(self, folder, password, prefix=()):
        try:
            super().__init__(folder, user="bench", password=password, prefix=prefix, log=False)
        except drive.Failure as e:
            raise SystemExit(str(e))

    def stop(self):
        with drive.held():
            super().stop()


# ---- the two sides ----

def ours(binary, folder, env, work, drawn=False, prefix=()):
    """One whole update by KorvUpdate, driven in tmux; the driver's times."""
    trace = os.path.join(work, "trace.jsonl")
    command = list(prefix) + ["/usr/bin/python3", os.path.join(HERE, "drive.py"),
                              "--binary", binary, "--folder", folder, "--trace", trace,
                              "--limit", str(LIMIT)] + (["--drawn"] if drawn else [])
    with limited(command, LIMIT + 60, env=env, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True) as proc:
        out, err = proc.communicate()
    check(proc, ["drive.py"], said=err)
    result = json.loads(out)
    if result["message"] != 9:
        with open(trace, errors="replace") as f:
            tail = f.readlines()[-5:]
        raise SystemExit(f"the update did not succeed: {result}\n{''.join(tail)}")
    return result


class Baseline:
    """The same work with standard tools: unzip of the package, one curl invocation (one
    connection, active mode) fetching the record, making the four deletions, the ten
    uploads and the read-back, then cmp of the read-back image with the package's."""

    def __init__(self, package, work, port, netrc):
        self.package, self.work = package, work
        self.set_file = os.path.join(work, "SetFile")
        url = f"ftp://127.0.0.1:{port}"
        # Each transfer writes one line to standard error as it ends.
        common = ["-s", "-S", "--netrc-file", netrc, "--ftp-port", "-", "--disable-eprt",
                  "--ftp-method", "nocwd", "-w", "%{stderr}ended %{url_effective}\n"]
        self.curl = ["curl"] + common + ["-o", os.path.join(work, "kv_re.tmp"),
                                         f"{url}/revision.txt;type=a", "--next"]
        self.curl += common + ["-I"] + [a for d in DELETIONS for a in ("-Q", "*DELE " + d)]
        self.curl += [f"{url}/"]
        for local, remote in UPLOADS:
            self.curl += ["--next"] + common + ["-T", os.path.join(self.set_file, local),
                                                f"{url}/{remote}"]
        self.curl += ["--next"] + common + ["-o", os.path.join(work, "vxworks.z"),
                                            f"{url}/vxworks.z"]
        self.transfers = 3 + len(UPLOADS)

    def run(self):
        """Seconds for the whole work (from unzip's start to cmp's end, curl's closing of the
        connection left out) and for its FTP part (from the end of the record's transfer,
        logged in, to cmp's end)."""
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        # unzip warns about the stub in front of the archive (status 1) but unpacks it all.
        unzip = timed(["unzip", "-q", "-o", self.package, "-d", self.set_file], ok=(0, 1))
        ends = [t for t, line in stamped(self.curl) if line.startswith("ended ")]
        if len(ends) != self.transfers:
            raise SystemExit("curl reported %d transfers, not %d" % (len(ends), self.transfers))
        compare = timed(["cmp", "-s", os.path.join(self.set_file, "vxworks.z"),
                         os.path.join(self.work, "vxworks.z")])
        return unzip + ends[-1] + compare, ends[-1] - ends[0] + compare


def write_netrc(path, user, password):
    with open(path, "w") as f:
        f.write(f"machine 127.0.0.1 login {user} password {password}\n")
    os.chmod(path, 0o600)


def pairs(count, reset, mine, theirs):
    """`count` pairs of runs, the side that goes first taking turns, the modem restored
    before every run; each side's results in a list."""
    rows = {"ours": [], "base": []}
    for i in range(count):
        sides = [("ours", mine), ("base", theirs)]
        for key, side in sides[::-1] if i % 2 else sides:
            reset()
            rows[key].append(side(i))
    return rows


def against_vsftpd(binary, folder, env, work, package, old_image, count):
    """The FTP part against vsftpd; None and the reason when vsftpd cannot run here."""
    reason = vsftpd.skip_reason()
    if reason:
        return None, reason
    server = vsftpd.Vsftpd()
    try:
        netrc = os.path.join(work, "netrc-vsftpd")
        write_netrc(netrc, server.user, server.password)
        env = dict(env, KORV_MODEM_PORT=str(server.port), KORV_FTP_USER=server.user,
                   KORV_FTP_PASSWORD=server.password)
        baseline = Baseline(package, os.path.join(work, "baseline"), server.port, netrc)
        # A first pair unrecorded: vsftpd's first logins are slower.
        rows = pairs(count + 1, lambda: restore(server.root, old_image, server.user),
                     lambda i: ours(binary, folder, env, work)["answer_to_final"],
                     lambda i: baseline.run()[1])
    finally:
        with drive.held():
            server.stop()
    return {k: v[1:] for k, v in rows.items()}, None


# ---- the wire's limit: a loopback shaped like a modem's link ----

def ip(*args):
    result = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def shape(namespace, mbit, verb="add"):
    result = subprocess.run(
        ["tc", "-n", namespace, "qdisc", verb, "dev", "lo", "root", "tbf", "rate", f"{mbit}mbit",
         "burst", str(WIRE_BURST), "limit", str(WIRE_QUEUE)],
        capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("tc: " + result.stderr.strip())


def remove_stale_namespaces():
    """Namespaces of earlier benchmarks that were killed before they could remove them."""
    for line in ip("netns", "list").splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.fullmatch(re.escape(NAMESPACE) + r"(\d+)", name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            ip("netns", "del", name)


def on_the_wire(binary, korvpack, env, work, password):
    """The FTP of a whole update with a WIRE_MIB image, the modem and KorvUpdate in a
    network namespace of our own whose loopback is shaped to each rate; per rate the
    measured times and the wire's lower bound. None and the reason when it cannot run."""
    if os.geteuid() != 0:
        return None, "a network namespace needs root"
    if not shutil.which("ip") or not shutil.which("tc"):
        return None, "ip and tc are missing (Debian's iproute2)"
    folder, uploaded = make_package(korvpack, work, WIRE_MIB)
    old_image = os.path.join(work, f"old-{WIRE_MIB}")
    write_random(old_image, WIRE_MIB)
    # Uploads, the image read back and the record read: the bytes that must cross.
    crossing = uploaded + (WIRE_MIB << 20) + len(RECORD)
    namespace = NAMESPACE + str(os.getpid())
    try:
        remove_stale_namespaces()
        ip("netns", "add", namespace)
    except RuntimeError as e:
        return None, f"no network namespace here ({e})"
    inside = ["ip", "netns", "exec", namespace]
    results = {}
    try:
        ip("-n", namespace, "link", "set", "lo", "up")
        shape(namespace, WIRE_RATES[0][0])
        modem = Modem(os.path.join(work, "wire"), password, inside)
        try:
            env = dict(env, KORV_MODEM_PORT=str(modem.port))
            for i, (mbit, runs) in enumerate(WIRE_RATES):
                if i:
                    shape(namespace, mbit, "change")
                bound = crossing * 8 / (mbit * 1e6)
                times = []
                for _ in range(runs):
                    restore(modem.root, old_image)
                    r = ours(binary, folder, env, work, prefix=inside)
                    times.append(r["ok_to_record"] + r["answer_to_final"])
                results[mbit] = (times, bound)
        finally:
            modem.stop()
    except RuntimeError as e:
        return None, str(e)
    finally:
        with drive.held():
            ip("netns", "del", namespace)
    return results, None


# ---- the table ----

def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{platform.system()} {platform.release()}, {os.cpu_count()} cores ({cpu}), {mem:.0f} GiB"


def spread(values, fmt="%.2f"):
    """The median, then the smallest and the largest."""
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def pair_row(what, rows, target):
    mine, theirs = rows["ours"], rows["base"]
    ratios = [o / b for o, b in zip(mine, theirs)]
    return (f"| {what}, {len(ratios)} pairs | {statistics.median(mine):.3f} s | "
            f"{statistics.median(theirs):.3f} s | {spread(ratios)} | {target} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", help="the build folder (not needed for --self-test)")
    parser.add_argument("--pairs", type=int, default=25,
                        help="pairs against the simulated modem (vsftpd: the same)")
    parser.add_argument("--self-test", action="store_true", help="only time sleep, both ways")
    parser.add_argument("--sign", metavar="KEY.pem",
                        help="sign the packages: the utility then checks every file against the manifest")
    args = parser.parse_args()
    if not args.self_test and not args.build:
        parser.error("--build is needed")
    # A benchmark ended by a signal still stops its servers and removes what it made.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit("bench.py: ended by signal %d" % number))
    # Against the simulated modem, the server on one CPU and everything of the client
    # (KorvUpdate, its terminal and driver, curl, unzip, cmp) on another: the Python server's
    # speed then no longer depends on where the scheduler puts it.
    cpus = sorted(os.sched_getaffinity(0))
    server_cpu = cpus[0] if len(cpus) > 1 else None
    load, started = [os.getloadavg()[0]], time.monotonic()
    work = tempfile.mkdtemp(prefix="korv-bench-")
    modem = None
    try:
        lines, good = self_test(work)
        print("\n".join(lines), flush=True)
        if not good:
            raise SystemExit("bench.py: the timers are off (load average %.2f); no table"
                             % os.getloadavg()[0])
        if args.self_test:
            return 0

        binary = os.path.join(args.build, "KorvUpdate")
        korvpack = os.path.join(args.build, "tools", "korvpack")
        password = secrets.token_hex(8)
        if server_cpu is not None:
            os.sched_setaffinity(0, {cpus[1]})
        modem = Modem(work, password, pinned(server_cpu))
        env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(modem.port),
                   KORV_FTP_USER="bench", KORV_FTP_PASSWORD=password,
                   KORV_DRIVE_C=os.path.join(work, "drive_c"), LANG="C.UTF-8")
        netrc = os.path.join(work, "netrc")
        write_netrc(netrc, "bench", password)

        folders, olds = {}, {}
        for mib in (1, 64, 256):
            folders[mib] = make_package(korvpack, work, mib, args.sign)[0]
            olds[mib] = os.path.join(work, f"old-{mib}")
            write_random(olds[mib], mib)
        package64 = os.path.join(folders[64], "NICE.exe")
        baseline = Baseline(package64, os.path.join(work, "baseline"), modem.port, netrc)

        drawn = []

        def mine(i):
            r = ours(binary, folders[64], env, work, drawn=i < 5)
            if "start_to_drawn" in r:
                drawn.append(r["start_to_drawn"])
            return r["ok_to_prompt"] + r["answer_to_final"], r["answer_to_final"]

        sim = pairs(args.pairs, lambda: restore(modem.root, olds[64]), mine,
                    lambda i: baseline.run())
        memory = {}
        for mib, folder in folders.items():
            memory[mib] = []
            for _ in range(3):
                restore(modem.root, olds[mib])
                memory[mib].append(ours(binary, folder, env, work)["peak_rss_kib"] / 1024)
        modem.stop()
        modem = None
        os.sched_setaffinity(0, cpus)

        real, skipped = against_vsftpd(binary, folders[64], env, work, package64, olds[64],
                                       args.pairs)
        wire, wire_skipped = on_the_wire(binary, korvpack, env, work, password)
        load.append(os.getloadavg()[0])
    finally:
        with drive.held():
            if modem:
                modem.stop()
            shutil.rmtree(work, ignore_errors=True)

    whole = {k: [o[0] for o in v] for k, v in sim.items()}
    ftp = {k: [o[1] for o in v] for k, v in sim.items()}
    pins = ("against the simulated modem, server on CPU %d, client on CPU %d (taskset)"
            % (cpus[0], cpus[1]) if server_cpu is not None else "one CPU: nothing pinned")
    table = [
        f"KorvUpdate benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"machine: {machine()}; {pins}",
        "load average (1 min) at the start and at the end: %.2f, %.2f; %.0f s in all"
        % (load[0], load[1], time.monotonic() - started),
        "64 MiB image unless noted; ratios are KorvUpdate / baseline (or bound) of each pair "
        "(or run): median (smallest-largest)",
        "",
        "| figure | KorvUpdate | baseline (unzip + curl + cmp) or bound | ratio | target |",
        "|---|---|---|---|---|",
        pair_row("whole update against the simulated modem", whole, "<= 1.10"),
        pair_row("FTP part against the simulated modem", ftp, "<= 1.10"),
    ]
    if real is None:
        table.append(f"| FTP part against vsftpd | skipped: {skipped} | | | <= 1.05 |")
    else:
        table.append(pair_row("FTP part against vsftpd", real, "<= 1.05"))
    if wire is None:
        table.append(f"| FTP of a whole update, {WIRE_MIB} MiB image, shaped loopback | "
                     f"skipped: {wire_skipped} | | | <= 1.10 |")
    else:
        for mbit, (times, bound) in wire.items():
            ratios = [t / bound for t in times]
            note = " (below 1.00: a wrong measurement)" if min(ratios) < 1 else ""
            table.append(f"| FTP of a whole update, {WIRE_MIB} MiB image, loopback shaped to "
                         f"{mbit} Mbit/s, {len(times)} runs | {statistics.median(times):.3f} s | "
                         f"wire's lower bound {bound:.3f} s | {spread(ratios)}{note} | <= 1.10 |")
    table.append(f"| start to dialog drawn (80x24 terminal), {len(drawn)} runs | "
                 f"{spread([d * 1000 for d in drawn], '%.1f')} ms | | | < 100 ms |")
    for mib, values in memory.items():
        table.append(f"| peak resident memory, {mib} MiB image, {len(values)} runs | "
                     f"{spread(values, '%.1f')} MiB | | | < 16 MiB |")
    text = "\n".join(lines + [""] + table)
    print("\n".join(table))
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    name = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(HERE, "results", f"{name}.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    sys.exit(main())
