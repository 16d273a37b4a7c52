#!/usr/bin/python3
"""Benchmark of quib.http and its tasks against raw quib and their peers.

    http_bench.py [--build DIR | --vorlaine PATH --plugin PATH --measure PATH]
                  [--runs R] [--count N] [--parallel P] [--tasks T] [--no-fail]

Runs under tests/fixtures/with_servers.py --nginx (the `bench_http` target
of bench/module.cmake does that; started alone, the script runs itself
again under it).  It writes 1 KiB files into the nginx root and runs, in
each of R rotations (default 5), every client of every row once, the order
shifting from one rotation to the next; each ratio is taken within one
rotation and the table shows the median ratio and the median wall time of
each client (wall time and peak resident memory from the measure helper,
bench/measure.c):

- sequential: N GETs (default 1000) one after another on one
  `http.session` (bench/http_work.lua session), on one raw `quib.Easy`
  doing the same work (easy_full: the body collected and joined, the
  status read, the header lines kept), on one raw `quib.Easy` that only
  counts the body bytes (easy, for information) and on one Python
  `requests.Session` (bench/http_requests.py, Debian's python3-requests);
- fetch_all: N GETs through `http.fetch_all` at P at a time (default 100),
  and through `tasks.fetch_all` with a bare prepare and finish (a plain
  easy object and a counting write callback: the scheduler's share of the
  cost), against one raw `quib.Multi` driven by socketaction doing the
  work of easy_full per transfer (http_work.lua multi_full), the same
  counting only (bench/multi_fetch.lua, the loop of the multi benchmark)
  and `curl --parallel --parallel-max P`;
- tasks: T tasks at once (default 10,000), each one transfer through
  `tasks.transfer` (http_work.lua tasks) and each one `http.get`
  (tasks_get), against examples/socketaction.lua fetching the same T URLs
  (its code as it is, its URL list read from a file: http_work.lua example);
  every client runs once more with N at once, and the difference of the
  peak resident memory over the difference of the counts is the memory
  per task.

Every client's body bytes are counted and checked.  Targets, against the
raw clients that do the same work: session / raw easy at most 1.1,
session / requests below 1.0, http.fetch_all / raw multi at most 1.1,
tasks.fetch_all (which counts only) / the counting raw multi at most 1.1,
fetch_all / curl at most 1.2 (both fetch_all clients), tasks /
socketaction example at most 1.2 (both tasks clients).  The ratios
against the counting raw clients are printed without a target.  Exit status 1 when a target is missed (unless
--no-fail) or a client brings the wrong bytes.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import (nginx_places, rerun_under_servers, run_measure,  # noqa: E402
                          write_numbered_files)
SOURCE = os.path.dirname(HERE)
WORK = os.path.join(HERE, "http_work.lua")
REQUESTS = os.path.join(HERE, "http_requests.py")
MULTI_FETCH = os.path.join(HERE, "multi_fetch.lua")
LUA_LIB = os.path.join(SOURCE, "tests", "scripts", "lib", "?.lua")
PYTHON = "/usr/bin/python3"  # Debian's, where python3-requests lives
FILE_SIZE = 1024
FILES = 1000


class Client:
    """One client's command in a row; count(stdout) gives its body bytes."""

    def __init__(self, name, argv, count):
        self.name = name
        self.argv = argv
        self.count = count


def bytes_line(out):
    match = re.search(r"^bytes=(\d+)$", out, re.M)
    return int(match.group(1)) if match else -1


def last_number(out):
    words = out.split()
    return int(words[-1]) if words and words[-1].isdigit() else -1


def summed_lines(out):
    """curl -w size lines, or the socketaction example's "... N bytes" lines."""
    total = 0
    for line in out.splitlines():
        match = re.search(r"(\d+)(?: bytes)?\s*$", line)
        if match:
            total += int(match.group(1))
    return total


def make_rows(opts, urls, scratch):
    listing = os.path.join(scratch, "bench-http-urls.txt")
    with open(listing, "w") as f:
        f.write("\n".join(urls) + "\n")
    config = os.path.join(scratch, "bench-http-curl.cfg")
    with open(config, "w") as f:
        for i in range(opts.count):
            f.write('url = "%s"\noutput = "/dev/null"\n' % urls[i % len(urls)])
    vorlaine = [opts.vorlaine, "--plugin", opts.plugin]
    work = vorlaine + [WORK]
    n, p, t = str(opts.count), str(opts.parallel), opts.tasks
    seq = opts.count * FILE_SIZE
    rows = [
        ("sequential", "%d sequential GETs of 1 KiB, one connection" % opts.count, [
            Client("http.session", work + ["session", urls[0], n], bytes_line),
            Client("quib easy", work + ["easy_full", urls[0], n], bytes_line),
            Client("quib easy count", work + ["easy", urls[0], n], bytes_line),
            Client("requests.Session", [PYTHON, REQUESTS, urls[0], n], bytes_line),
        ], seq),
        ("fetch_all", "%d GETs of 1 KiB, %d at a time" % (opts.count, opts.parallel), [
            Client("http.fetch_all", work + ["fetch_all", listing, n, p], bytes_line),
            Client("tasks.fetch_all", work + ["tasks_fetch_all", listing, n, p], bytes_line),
            Client("quib multi", work + ["multi_full", listing, n, p], bytes_line),
            Client("quib multi count", vorlaine + [MULTI_FETCH, "socket", n, p, listing], last_number),
            Client("curl --parallel", [opts.curl, "-sS", "--fail", "--parallel", "--parallel-max", p,
                                       "-w", "%{size_download}\\n", "-K", config], summed_lines),
        ], seq),
        ("tasks", "%d tasks at once, one GET of 1 KiB each" % t, [
            Client("tasks", work + ["tasks", listing, str(t)], bytes_line),
            Client("tasks http.get", work + ["tasks_get", listing, str(t)], bytes_line),
            Client("socketaction example", work + ["example", listing, str(t)], summed_lines),
        ], t * FILE_SIZE),
        ("tasks_small", "%d tasks at once (for the memory per task)" % opts.count, [
            Client("tasks", work + ["tasks", listing, n], bytes_line),
            Client("tasks http.get", work + ["tasks_get", listing, n], bytes_line),
            Client("socketaction example", work + ["example", listing, n], summed_lines),
        ], seq),
    ]
    return rows


# (label, row, client, peer, limit, strictly below)
TARGETS = [
    ("http.session / quib easy", "sequential", "http.session", "quib easy", 1.1, False),
    ("http.session / requests.Session", "sequential", "http.session", "requests.Session", 1.0, True),
    ("http.fetch_all / quib multi", "fetch_all", "http.fetch_all", "quib multi", 1.1, False),
    ("http.fetch_all / curl --parallel", "fetch_all", "http.fetch_all", "curl --parallel", 1.2, False),
    ("tasks.fetch_all / quib multi count", "fetch_all", "tasks.fetch_all", "quib multi count", 1.1, False),
    ("tasks.fetch_all / curl --parallel", "fetch_all", "tasks.fetch_all", "curl --parallel", 1.2, False),
    ("tasks / socketaction example", "tasks", "tasks", "socketaction example", 1.2, False),
    ("tasks http.get / socketaction example", "tasks", "tasks http.get", "socketaction example",
     1.2, False),
    # For information: against the raw clients that only count the body bytes.
    ("http.session / quib easy count", "sequential", "http.session", "quib easy count", None, False),
    ("http.fetch_all / quib multi count", "fetch_all", "http.fetch_all", "quib multi count", None, False),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="build folder with vorlaine, quib.vlx and bench_measure")
    parser.add_argument("--vorlaine")
    parser.add_argument("--plugin")
    parser.add_argument("--measure", help="the bench_measure helper")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=100)
    parser.add_argument("--tasks", type=int, default=10000)
    parser.add_argument("--only", help="comma-separated row names (sequential,fetch_all,tasks)")
    parser.add_argument("--no-fail", action="store_true", help="exit 0 even when a target is missed")
    opts = parser.parse_args()
    opts.vorlaine = opts.vorlaine or os.path.join(opts.build, "vorlaine")
    opts.plugin = opts.plugin or os.path.join(opts.build, "quib.vlx")
    opts.measure = opts.measure or os.path.join(opts.build, "bench_measure")
    for path in (opts.vorlaine, opts.plugin, opts.measure):
        if not os.path.exists(path):
            raise SystemExit("benchmark: %s is missing; build it first (cmake --build %s "
                             "--target quib vorlaine bench_measure)" % (path, opts.build))
    if "QUIB_NGINX_PORT" not in os.environ:
        return rerun_under_servers(__file__, 3600, PYTHON)

    port, root, scratch = nginx_places()
    paths = write_numbered_files(root, "bench-http", FILES, FILE_SIZE)
    urls = ["http://127.0.0.1:%s/%s" % (port, p) for p in paths]
    rows = make_rows(opts, urls, scratch)
    if opts.only:
        wanted = set(opts.only.split(","))
        if "tasks" in wanted:
            wanted.add("tasks_small")
        rows = [r for r in rows if r[0] in wanted]
    env = dict(os.environ, LUA_PATH=LUA_LIB + ";;")
    result = os.path.join(scratch, "bench-http-measure.txt")

    times = {}   # (row, client) -> [seconds]
    peaks = {}   # (row, client) -> [KiB]
    ratios = {}  # label -> [ratio per rotation]
    for r in range(opts.runs):
        for row, _, clients, want in rows:
            shift = r % len(clients)
            order = clients[shift:] + clients[:shift]
            this = {}
            for client in order:
                (seconds, peak, *_), out = run_measure(opts.measure, result, client.argv,
                                                       stdout=subprocess.PIPE, env=env,
                                                       timeout=1800)
                got = client.count(out.decode(errors="replace"))
                if got != want:
                    raise SystemExit("benchmark: %s (%s) received %d bytes, not %d" % (
                        client.name, row, got, want))
                this[client.name] = float(seconds)
                times.setdefault((row, client.name), []).append(float(seconds))
                peaks.setdefault((row, client.name), []).append(int(peak))
            for label, trow, mine, peer, _, _ in TARGETS:
                if trow == row:
                    ratios.setdefault(label, []).append(this[mine] / this[peer])

    print("median of %d rotations; wall time and peak resident memory per client" % opts.runs)
    print("%-24s %10s %12s" % ("client", "seconds", "peak RSS"))
    for row, title, clients, _ in rows:
        print(title)
        for client in clients:
            key = (row, client.name)
            print("  %-22s %10.3f %8.1f MiB" % (client.name, statistics.median(times[key]),
                                                statistics.median(peaks[key]) / 1024.0))
    missed = []
    print()
    for label, _, _, _, limit, strict in TARGETS:
        if label not in ratios:
            continue
        value = statistics.median(ratios[label])
        if limit is None:
            print("%-40s %6.2f  (no target)" % (label, value))
            continue
        met = value < limit if strict else value <= limit
        print("%-40s %6.2f  (target %s %.2f)%s" % (label, value, "<" if strict else "<=", limit,
                                                   "" if met else "  MISSED"))
        if not met:
            missed.append(label)
    if any(r[0] == "tasks_small" for r in rows):
        span = opts.tasks - opts.count
        for name in ("tasks", "tasks http.get", "socketaction example"):
            big = statistics.median(peaks[("tasks", name)])
            small = statistics.median(peaks[("tasks_small", name)])
            print("peak resident memory per task, %-22s %6.1f KiB" % (name + ":", (big - small) / span))
    for label in missed:
        print("target missed: " + label)
    return 1 if missed and not opts.no_fail else 0


if __name__ == "__main__":
    sys.exit(main())
