#!/usr/bin/python3
"""Benchmark of the host's own transfers through the network adapter.

    netadapter_bench.py --vorlaine PATH --plugin PATH --measure PATH
                        [--size MIB] [--runs N]
                        [--max-time-ratio R] [--max-user-ratio U]
                        [--max-easy-ratio E] [--max-rss-mib M]

Runs under tests/fixtures/with_servers.py --nginx (bench/module.cmake's
`bench` target does that), so the loopback nginx of the test fixtures
serves the file and takes the uploads, and goes away afterwards.

For a download of a generated file (and an upload of the same file with
PUT) it times `vorlaine host_transfer.lua` (vorlaine.download /
vorlaine.upload through the plugin) against the curl command line on the
same file in the same run, alternating the two, and a script's own
download with an easy object (the easy row) against the same curl
download; the small measure helper (bench/measure.c) starts each one and
reads its wall time, user CPU time and peak resident memory from wait4.
It reports the median wall time of each, the ratio plugin/curl, the median
user CPU time of each and their ratio ("u ratio"), and the peak resident
memory of each.

Each target applies to the rows it is meant for:
  --max-time-ratio R   time ratio of the adapter rows (download, upload)
  --max-user-ratio U   user CPU ratio of the adapter rows (0: not checked)
  --max-easy-ratio E   time ratio of the easy row, a script's transfer
  --max-rss-mib M      peak resident memory of the plugin's side, every row
Exit status 1 when a target is missed or a transferred file differs.
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import nginx_places, run_measure, sha256_of, write_pattern  # noqa: E402
SCRIPT = os.path.join(HERE, "host_transfer.lua")


def run(measure, scratch, command):
    """Runs command under the measure helper; returns (seconds, peak KiB,
    user CPU seconds)."""
    (seconds, peak, _, user, *_), _ = run_measure(
        measure, os.path.join(scratch, "bench-measure.txt"), command, timeout=600)
    return float(seconds), int(peak), float(user)


def measure(name, commands, runs, check, run_one):
    """Alternates the two commands runs times; returns the result rows."""
    times = {"adapter": [], "curl": []}
    users = {"adapter": [], "curl": []}
    peaks = {"adapter": 0, "curl": 0}
    for i in range(runs):
        order = ["adapter", "curl"] if i % 2 == 0 else ["curl", "adapter"]
        for who in order:
            seconds, peak, user = run_one(commands[who])
            check(who)
            times[who].append(seconds)
            users[who].append(user)
            peaks[who] = max(peaks[who], peak)
    adapter = statistics.median(times["adapter"])
    curl = statistics.median(times["curl"])
    adapter_user = statistics.median(users["adapter"])
    curl_user = statistics.median(users["curl"])
    return {"name": name, "adapter_s": adapter, "curl_s": curl, "ratio": adapter / curl,
            "adapter_user": adapter_user, "curl_user": curl_user,
            "user_ratio": adapter_user / curl_user if curl_user > 0 else float("inf"),
            "adapter_rss": peaks["adapter"], "curl_rss": peaks["curl"]}


ADAPTER_ROWS = ("download", "upload")


def targets_of(opts, row):
    """The targets of one row: (label, value, limit, unit) each."""
    targets = []
    if row["name"] in ADAPTER_ROWS:
        targets.append(("time ratio", row["ratio"], opts.max_time_ratio, ""))
        if opts.max_user_ratio > 0:
            targets.append(("user CPU ratio", row["user_ratio"], opts.max_user_ratio, ""))
    else:
        targets.append(("time ratio", row["ratio"], opts.max_easy_ratio, ""))
    targets.append(("peak RSS", row["adapter_rss"] / 1024.0, opts.max_rss_mib, " MiB"))
    return targets


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorlaine", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--measure", required=True, help="the bench_measure helper")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--size", type=int, default=1024, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--max-time-ratio", type=float, default=2.0,
                        help="time ratio ceiling of the adapter rows (download, upload)")
    parser.add_argument("--max-user-ratio", type=float, default=0.0,
                        help="user CPU ratio ceiling of the adapter rows (0: not checked)")
    parser.add_argument("--max-easy-ratio", type=float, default=2.0,
                        help="time ratio ceiling of the easy row (a script's own transfer)")
    parser.add_argument("--max-rss-mib", type=float, default=64.0,
                        help="peak resident memory ceiling of the plugin's side, every row")
    opts = parser.parse_args()

    port, root, scratch = nginx_places()
    size = opts.size << 20
    served = os.path.join(root, "bench.bin")
    expected = write_pattern(served, size)
    base = "http://127.0.0.1:%s" % port
    got = os.path.join(scratch, "bench-download.bin")
    upload_dir = os.path.join(root, "upload")

    def download_check(who):
        if os.path.getsize(got) != size or sha256_of(got) != expected:
            raise SystemExit("benchmark: the %s download differs from the served file" % who)
        os.remove(got)

    def upload_check(who):
        stored = os.path.join(upload_dir, who + ".bin")
        if os.path.getsize(stored) != size or sha256_of(stored) != expected:
            raise SystemExit("benchmark: the %s upload differs from the sent file" % who)
        os.remove(stored)

    def run_one(command):
        return run(opts.measure, scratch, command)

    host = [opts.vorlaine, "--plugin", opts.plugin, SCRIPT]
    rows = [
        measure("download", {
            "adapter": host + ["download", base + "/bench.bin", got],
            "curl": [opts.curl, "-sS", "--fail", "-o", got, base + "/bench.bin"],
        }, opts.runs, download_check, run_one),
        measure("easy", {
            "adapter": host + ["easy", base + "/bench.bin", got],
            "curl": [opts.curl, "-sS", "--fail", "-o", got, base + "/bench.bin"],
        }, opts.runs, download_check, run_one),
        measure("upload", {
            "adapter": host + ["upload", base + "/upload/adapter.bin", served],
            "curl": [opts.curl, "-sS", "--fail", "-o", "/dev/null", "-T", served,
                     base + "/upload/curl.bin"],
        }, opts.runs, upload_check, run_one),
    ]
    os.remove(served)

    print("%d MiB over loopback nginx, median of %d runs each" % (opts.size, opts.runs))
    print("%-9s %10s %10s %8s %10s %10s %8s %14s %14s" % (
        "transfer", "plugin s", "curl s", "ratio", "plugin u", "curl u", "u ratio",
        "plugin RSS", "curl RSS"))
    for r in rows:
        print("%-9s %10.2f %10.2f %8.2f %10.2f %10.2f %8.2f %10.1f MiB %10.1f MiB" % (
            r["name"], r["adapter_s"], r["curl_s"], r["ratio"], r["adapter_user"],
            r["curl_user"], r["user_ratio"], r["adapter_rss"] / 1024.0, r["curl_rss"] / 1024.0))
    missed = 0
    for r in rows:
        for label, value, limit, unit in targets_of(opts, r):
            met = value <= limit
            missed += 0 if met else 1
            print("target %-8s %-22s %7.2f%s <= %.2f%s  %s" % (
                r["name"], label, value, unit, limit, unit, "met" if met else "MISSED"))
    print("all targets met" if not missed else "%d target(s) missed" % missed)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
