#!/usr/bin/python3
"""Benchmark of many small transfers on one quib.Multi.

    multi_bench.py [--build DIR | --vorlaine PATH --plugin PATH --measure PATH
                    --cfetch PATH]
                   [--count N] [--parallel P] [--concurrent C] [--runs R]
                   [--max-curl-ratio X] [--max-pycurl-ratio Y] [--max-growth-ratio Z]

Runs under tests/fixtures/with_servers.py --nginx (the `bench_multi` target
of bench/module.cmake does that; started alone, the script runs itself
again under it).  The four programs default to those of the build folder
(--build, default build/).  It writes 1000 files of 1 KiB into the nginx
root and, in the same run, alternating the order:

- fetches COUNT of them PARALLEL at a time with `vorlaine multi_fetch.lua`,
  once driven by perform + wait and once by socketaction + vorlaine.poll,
  against `curl --parallel --parallel-max PARALLEL` on the same URLs and
  against PycURL's CurlMulti doing the same (pycurl_multi.py); connections
  are reused as the clients do by default;
- starts COUNT transfers, and CONCURRENT transfers, all at once, each on a
  connection of its own that closes when it ends (fresh_connect and
  forbid_reuse: the same work per transfer at both sizes), in three
  clients driven alike by socket_action and poll: quib, PycURL and a plain
  C program on libcurl (multi_fetch.c, bench_multi_fetch).  For each it
  shows the time per transfer at both sizes (the client's own start and
  end, measured with no transfer at all, taken off), how much it grows
  from COUNT to CONCURRENT in flight, and the peak resident memory per
  added transfer.  libcurl's own cost per transfer grows with the number in
  flight; the C program shows how much, and quib's growth is measured
  against it.

The quib handles set nosignal, as PycURL's do (without it libcurl changes
the SIGPIPE handler around every call: thousands of rt_sigaction calls).

The small measure helper (bench/measure.c) runs each command and reads its
wall time and peak resident memory from wait4; the figures are medians of
RUNS runs.  Targets: quib / curl at most 1.2, quib / PycURL below 1.0, and
quib's growth of the time per transfer at most 1.2 times the C program's.
Exit status 1 when a target is missed or a client brings the wrong number
of bytes.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import (nginx_places, rerun_under_servers, run_measure,  # noqa: E402
                          write_numbered_files)
SOURCE = os.path.dirname(HERE)
FETCH = os.path.join(HERE, "multi_fetch.lua")
PYCURL = os.path.join(HERE, "pycurl_multi.py")
LUA_LIB = os.path.join(SOURCE, "tests", "scripts", "lib", "?.lua")
FILE_SIZE = 1024
FILES = 1000


def run(measure, scratch, command, env=None):
    """Runs command under the measure helper; returns (seconds, peak KiB,
    CPU seconds (user and system), stdout)."""
    (seconds, peak, _, user, system, *_), out = run_measure(
        measure, os.path.join(scratch, "bench-measure.txt"), command, stdout=subprocess.PIPE,
        env=env)
    return float(seconds), int(peak), float(user) + float(system), out.decode()


def in_flight_clients(opts, quib, listing):
    """The clients of the in-flight rows: label -> command for n transfers
    all at once, each on a connection of its own."""
    return {
        "quib": lambda n: quib + ["socket", str(n), str(max(n, 1)), listing, "fresh"],
        "PycURL": lambda n: ["/usr/bin/python3", PYCURL, str(n), str(max(n, 1)), listing,
                             "socket", "fresh"],
        "C on libcurl": lambda n: [opts.cfetch, str(n), str(max(n, 1)), listing, "fresh"],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="build folder with vorlaine, quib.vlx, bench_measure and "
                             "bench_multi_fetch")
    parser.add_argument("--vorlaine")
    parser.add_argument("--plugin")
    parser.add_argument("--measure", help="the bench_measure helper")
    parser.add_argument("--cfetch", help="the plain C client (bench_multi_fetch)")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=100)
    parser.add_argument("--concurrent", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--max-curl-ratio", type=float, default=1.2)
    parser.add_argument("--max-pycurl-ratio", type=float, default=1.0)
    parser.add_argument("--max-growth-ratio", type=float, default=1.2,
                        help="quib's growth of the time per transfer from COUNT to CONCURRENT "
                             "in flight, over the C program's")
    opts = parser.parse_args()
    opts.vorlaine = opts.vorlaine or os.path.join(opts.build, "vorlaine")
    opts.plugin = opts.plugin or os.path.join(opts.build, "quib.vlx")
    opts.measure = opts.measure or os.path.join(opts.build, "bench_measure")
    # Built beside the measure helper (compare.py passes only the first three).
    opts.cfetch = opts.cfetch or os.path.join(os.path.dirname(opts.measure), "bench_multi_fetch")
    for path in (opts.vorlaine, opts.plugin, opts.measure, opts.cfetch):
        if not os.path.exists(path):
            raise SystemExit("benchmark: %s is missing; build it first (cmake --build %s "
                             "--target quib vorlaine bench_measure bench_multi_fetch)"
                             % (path, opts.build))
    if "QUIB_NGINX_PORT" not in os.environ:
        return rerun_under_servers(__file__, 1800)

    port, root, scratch = nginx_places()
    paths = write_numbered_files(root, "bench-multi", FILES, FILE_SIZE)
    urls = ["http://127.0.0.1:%s/%s" % (port, p) for p in paths]
    listing = os.path.join(scratch, "bench-multi-urls.txt")
    with open(listing, "w") as f:
        f.write("\n".join(urls) + "\n")
    config = os.path.join(scratch, "bench-multi-curl.cfg")
    with open(config, "w") as f:
        for i in range(opts.count):
            f.write('url = "%s"\noutput = "/dev/null"\n' % urls[i % len(urls)])

    env = dict(os.environ, LUA_PATH=LUA_LIB + ";;")
    quib = [opts.vorlaine, "--plugin", opts.plugin, FETCH]
    expected = opts.count * FILE_SIZE
    clients = {
        "quib perform": (quib + ["perform", str(opts.count), str(opts.parallel), listing], expected),
        "quib socket": (quib + ["socket", str(opts.count), str(opts.parallel), listing], expected),
        "curl": ([opts.curl, "-sS", "--fail", "--parallel", "--parallel-max", str(opts.parallel),
                  "-K", config], None),
        "pycurl": (["/usr/bin/python3", PYCURL, str(opts.count), str(opts.parallel), listing],
                   expected),
    }
    names = list(clients)
    flight = in_flight_clients(opts, quib, listing)
    # No transfers at all: the client's start and end, taken off the others.
    sizes = (0, opts.count, opts.concurrent)
    for label, command in flight.items():
        for n in sizes:
            clients["%s, %d in flight" % (label, n)] = (command(n), n * FILE_SIZE)
    times = {name: [] for name in clients}
    cpus = {name: [] for name in clients}
    peaks = {name: 0 for name in clients}
    labels = list(flight)
    for r in range(opts.runs):
        order = names if r % 2 == 0 else list(reversed(names))
        # Each client's in-flight runs together, the clients taking turns to
        # go first: thousands of closed connections wait in TIME_WAIT after
        # a 10,000 run and make the next connects dearer, so no client may
        # always follow another's 10,000 run.
        turn = labels[r % len(labels):] + labels[:r % len(labels)]
        order = order + ["%s, %d in flight" % (label, n) for label in turn for n in sizes]
        for name in order:
            command, want = clients[name]
            seconds, peak, cpu, out = run(opts.measure, scratch, command, env)
            if want is not None and int(out.split()[-1]) != want:
                raise SystemExit("benchmark: %s received %s bytes, not %d" % (name, out.strip(), want))
            times[name].append(seconds)
            cpus[name].append(cpu)
            peaks[name] = max(peaks[name], peak)
    med = {name: statistics.median(times[name]) for name in clients}
    med_cpu = {name: statistics.median(cpus[name]) for name in clients}

    print("%d x %d B from loopback nginx, %d at a time; median of %d runs" % (
        opts.count, FILE_SIZE, opts.parallel, opts.runs))
    print("%-18s %10s %12s" % ("client", "seconds", "peak RSS"))
    for name in names[:4]:
        print("%-18s %10.3f %8.1f MiB" % (name, med[name], peaks[name] / 1024.0))
    print()
    print("%d and %d transfers all at once, a connection each: wall and CPU (user + system)"
          " time per" % sizes[1:])
    print("transfer in ms, the client's own start and end (its run with no transfer) taken off;"
          " peak RSS")
    print("per transfer added from %d to %d" % sizes[1:])
    print("%-13s %9s %8s %8s %7s %8s %8s %7s %8s" % (
        "client", "start+end", "wall", "wall", "growth", "CPU", "CPU", "growth", "RSS"))
    print("%-13s %9s %8s %8s %7s %8s %8s %7s %8s" % (
        "", "", "at %d" % sizes[1], "at %d" % sizes[2], "", "at %d" % sizes[1],
        "at %d" % sizes[2], "", "KiB"))
    growth = {}
    for label in flight:
        idle, small, big = ["%s, %d in flight" % (label, n) for n in sizes]
        wall = [(med[n] - med[idle]) / size for n, size in ((small, sizes[1]), (big, sizes[2]))]
        cpu = [(med_cpu[n] - med_cpu[idle]) / size for n, size in ((small, sizes[1]), (big, sizes[2]))]
        growth[label] = wall[1] / wall[0]
        rss_per = (peaks[big] - peaks[small]) / float(sizes[2] - sizes[1])
        print("%-13s %6.1f ms %8.3f %8.3f %6.2fx %8.3f %8.3f %6.2fx %8.1f" % (
            label, med[idle] * 1000, wall[0] * 1000, wall[1] * 1000, growth[label],
            cpu[0] * 1000, cpu[1] * 1000, cpu[1] / cpu[0], rss_per))
    print()

    # (label, ratio, limit, strictly below the limit)
    ratios = [
        ("quib perform / curl --parallel", med["quib perform"] / med["curl"],
         opts.max_curl_ratio, False),
        ("quib socket / curl --parallel", med["quib socket"] / med["curl"],
         opts.max_curl_ratio, False),
        ("quib perform / PycURL CurlMulti", med["quib perform"] / med["pycurl"],
         opts.max_pycurl_ratio, True),
        ("quib socket / PycURL CurlMulti", med["quib socket"] / med["pycurl"],
         opts.max_pycurl_ratio, True),
        ("wall growth quib / C on libcurl", growth["quib"] / growth["C on libcurl"],
         opts.max_growth_ratio, False),
    ]
    missed = []
    for label, ratio, limit, strict in ratios:
        met = ratio < limit if strict else ratio <= limit
        print("%-36s %6.2f  (target %s %.2f)%s" % (label, ratio, "<" if strict else "<=", limit,
                                                   "" if met else "  MISSED"))
        if not met:
            missed.append(label)
    for label in missed:
        print("target missed: " + label)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
