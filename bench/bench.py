#!/usr/bin/python3
"""Times a whole update against the simulated modem, side by side with standard tools,
times the FTP part again against vsftpd (root only), and measures KorvUpdate's peak memory
and start-up. Prints one table and writes it to bench/results/. Every figure is the median
of the runs; traffic stays on 127.0.0.1; every step has a hard limit."""
import argparse
import datetime
import json
import os
import platform
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIM = os.path.join(ROOT, "tools", "modem-sim", "modem_sim.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import vsftpd  # noqa: E402

LIMIT = 120  # seconds for any one run of KorvUpdate or of the baseline
RECORD = b"R041101 bench modem [KV5120M 1.0][x][y][V9.9]\r\n"
SMALL_FILES = ["REVISION.TXT", "config.reg", "dll.reg", "modem.cfg", "factory.reg",
               "SERVER2.PEM", "homemain.hkv", "system.hkv", "korv.hkv"]


def make_package(korvpack, work, mib, sign=None):
    content = os.path.join(work, f"content-{mib}")
    os.makedirs(content)
    for name in SMALL_FILES:
        with open(os.path.join(content, name), "wb") as f:
            # The modem's disk ignores letter case: REVISION.TXT replaces the record that
            # the next run reads, so it must be an accepted one.
            f.write(RECORD if name == "REVISION.TXT" else os.urandom(4096))
    with open(os.path.join(content, "vxworks.z"), "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    folder = os.path.join(work, f"shop-{mib}")
    os.makedirs(folder)
    subprocess.run([korvpack, "-o", os.path.join(folder, "NICE.exe")] + (["--sign", sign] if sign else [])
                   + [content], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


class Modem:
    def __init__(self, work, password):
        self.root = os.path.join(work, "modem")
        os.makedirs(os.path.join(self.root, "doc"))
        with open(os.path.join(self.root, "revision.txt"), "wb") as f:
            f.write(RECORD)
        pw = os.path.join(work, "password")
        with open(pw, "w") as f:
            f.write(password + "\n")
        port_file = os.path.join(work, "port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SIM, "--root", self.root, "--port-file", port_file,
             "--user", "bench", "--password-file", pw],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("the simulated modem did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read().strip())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def ours(binary, folder, env, work, drawn=False):
    trace = os.path.join(work, "trace.jsonl")
    command = ["/usr/bin/python3", os.path.join(HERE, "drive.py"), "--binary", binary,
               "--folder", folder, "--trace", trace, "--limit", str(LIMIT)]
    try:
        out = subprocess.run(command + (["--drawn"] if drawn else []), env=env,
                             capture_output=True, text=True, timeout=LIMIT + 60)
    except subprocess.TimeoutExpired:
        raise SystemExit("drive.py did not end within %d s" % (LIMIT + 60))
    if out.returncode != 0:
        raise SystemExit(out.stderr.strip() or "drive.py failed with status %d" % out.returncode)
    result = json.loads(out.stdout)
    if result["message"] != 9:
        with open(trace, errors="replace") as f:
            tail = f.readlines()[-5:]
        raise SystemExit(f"the update did not succeed: {result}\n{''.join(tail)}")
    return result


def timed(cmd):
    start = time.monotonic()
    try:
        subprocess.run(cmd, check=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        raise SystemExit("the baseline did not end within %d s: %s" % (LIMIT, " ".join(cmd)))
    return time.monotonic() - start


def curl_operations(cmd):
    """Seconds curl spends on the operations of an update's FTP part: each transfer's own
    time, added up, the login left out (KorvUpdate has logged in before its FTP part)."""
    try:
        out = subprocess.run(cmd, check=True, timeout=LIMIT, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        raise SystemExit("the baseline did not end within %d s: %s" % (LIMIT, " ".join(cmd)))
    times = [float(line) for line in out.stdout.split()]
    return sum(times[1:])


def write_netrc(path, user, password):
    with open(path, "w") as f:
        f.write(f"machine 127.0.0.1 login {user} password {password}\n")
    os.chmod(path, 0o600)


def against_vsftpd(binary, folder, env, work, base_work, package, runs):
    """The FTP part against vsftpd, pairs of KorvUpdate and curl on the same operations
    followed by cmp of the read-back image (KorvUpdate's check); None (with the reason)
    when vsftpd cannot run here."""
    reason = vsftpd.skip_reason()
    if reason:
        return None, reason
    with vsftpd.Vsftpd() as server:
        server.put("revision.txt", RECORD)
        netrc = os.path.join(work, "netrc-vsftpd")
        write_netrc(netrc, server.user, server.password)
        env = dict(env, KORV_MODEM_PORT=str(server.port), KORV_FTP_USER=server.user,
                   KORV_FTP_PASSWORD=server.password)
        baseline = [os.path.join(HERE, "baseline.sh"), package, base_work, str(server.port), netrc,
                    "ftp-ops"]
        check = ["cmp", "-s", os.path.join(base_work, "SetFile", "vxworks.z"),
                 os.path.join(base_work, "vxworks.z")]

        def pair():
            mine = ours(binary, folder, env, work)["prompt_to_final"]
            theirs = curl_operations(baseline) + timed(check)
            return mine, theirs

        # A first pair unrecorded, so every recorded one replaces files that exist.
        pair()
        rows = {"ours": [], "base": []}
        for _ in range(runs):
            mine, theirs = pair()
            rows["ours"].append(mine)
            rows["base"].append(theirs)
    return rows, None


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{platform.system()} {platform.release()}, {os.cpu_count()} cores ({cpu}), {mem:.0f} GiB"


def vsftpd_row(rows, skipped):
    if rows is None:
        return f"| FTP part against vsftpd | not measured: {skipped} | | | <= 1.05 |"
    what = (f"FTP part against vsftpd, {len(rows['ours'])} pairs (curl's transfers on the "
            "same operations, login left out, and cmp)")
    ratio = statistics.median(o / b for o, b in zip(rows["ours"], rows["base"]))
    return (f"| {what} | {statistics.median(rows['ours']):.3f} s | "
            f"{statistics.median(rows['base']):.3f} s | {ratio:.2f} | <= 1.05 |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sign", metavar="KEY.pem",
                        help="sign the packages: the utility then checks every file against the manifest")
    args = parser.parse_args()
    binary = os.path.join(args.build, "KorvUpdate")
    korvpack = os.path.join(args.build, "tools", "korvpack")
    work = tempfile.mkdtemp(prefix="korv-bench-")
    password = secrets.token_hex(8)
    modem = Modem(work, password)
    try:
        env = dict(os.environ, KORV_MODEM_ADDRESS="127.0.0.1", KORV_MODEM_PORT=str(modem.port),
                   KORV_FTP_USER="bench", KORV_FTP_PASSWORD=password,
                   KORV_DRIVE_C=os.path.join(work, "drive_c"), LANG="C.UTF-8")
        netrc = os.path.join(work, "netrc")
        write_netrc(netrc, "bench", password)

        folders = {mib: make_package(korvpack, work, mib, args.sign) for mib in (1, 64, 256)}
        package64 = os.path.join(folders[64], "NICE.exe")
        base_work = os.path.join(work, "baseline")
        baseline = [os.path.join(HERE, "baseline.sh"), package64, base_work, str(modem.port), netrc]

        rows = {k: [] for k in ("ours_total", "base_total", "ours_ftp", "base_ftp", "drawn")}
        for _ in range(args.runs):
            r = ours(binary, folders[64], env, work, drawn=True)
            rows["ours_total"].append(r["ok_to_final"])
            rows["ours_ftp"].append(r["prompt_to_final"])
            rows["drawn"].append(r["start_to_drawn"])
            rows["base_total"].append(timed(baseline))
            rows["base_ftp"].append(timed(baseline + ["ftp-only"]))
        memory = {}
        for mib, folder in folders.items():
            memory[mib] = statistics.median(
                ours(binary, folder, env, work)["peak_rss_kib"] for _ in range(3)) / 1024
        # Pairs of a few tenths of a second each: three times as many, for a steadier ratio.
        real, skipped = against_vsftpd(binary, folders[64], env, work, base_work, package64,
                                       3 * args.runs)
    finally:
        modem.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in rows.items()}
    ratio_total = statistics.median(o / b for o, b in zip(rows["ours_total"], rows["base_total"]))
    ratio_ftp = statistics.median(o / b for o, b in zip(rows["ours_ftp"], rows["base_ftp"]))
    lines = [
        f"KorvUpdate benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"machine: {machine()}",
        f"medians of {args.runs} runs, each pair measured side by side; 64 MiB image unless noted",
        "",
        "| figure | KorvUpdate | baseline (unzip + curl + cmp) | ratio (median of pairs) | target |",
        "|---|---|---|---|---|",
        f"| whole update, OK to final message | {med['ours_total']:.3f} s | {med['base_total']:.3f} s | {ratio_total:.2f} | <= 1.10 |",
        f"| FTP part against the simulated modem (17 operations and the check) | {med['ours_ftp']:.3f} s | {med['base_ftp']:.3f} s | {ratio_ftp:.2f} | <= 1.10 |",
        vsftpd_row(real, skipped),
        f"| start to dialog drawn (80x24 terminal) | {med['drawn'] * 1000:.1f} ms | | | < 100 ms |",
    ]
    for mib, value in memory.items():
        lines.append(f"| peak resident memory, {mib} MiB image | {value:.1f} MiB | | | < 16 MiB |")
    table = "\n".join(lines)
    print(table)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    name = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(HERE, "results", f"{name}.md"), "w") as f:
        f.write(table + "\n")


if __name__ == "__main__":
    sys.exit(main())
