#!/usr/bin/python3
"""Benchmark of many small transfers on one quib.Multi.

    multi_bench.py [--build DIR | --vorlaine PATH --plugin PATH --measure PATH]
                   [--count N] [--parallel P] [--concurrent C] [--runs R]
                   [--max-curl-ratio X] [--max-pycurl-ratio Y] [--max-flat-ratio Z]

Runs under tests/fixtures/with_servers.py --nginx (the `bench_multi` target
of bench/module.cmake does that; started alone, the script runs itself
again under it).  The three programs default to those of the build folder
(--build, default build/).  It writes COUNT files of 1 KiB into the
nginx root and, in the same run, alternating the order:

- fetches them COUNT at PARALLEL at a time with `vorlaine multi_fetch.lua`,
  once driven by perform + wait and once by socketaction + vorlaine.poll,
  against `curl --parallel --parallel-max PARALLEL` on the same URLs and
  against PycURL's CurlMulti doing the same (pycurl_multi.py);
- fetches CONCURRENT transfers all at once and COUNT all at once with the
  socketaction driver, each transfer on a connection of its own
  (fresh_connect and forbid_reuse: with thousands of connections to one
  host, libcurl's search of its connection cache for one to reuse grows
  with their number): the time per transfer at CONCURRENT against that at
  COUNT (flat cost), and the peak resident memory per concurrent transfer.

The quib handles set nosignal, as PycURL's do (without it libcurl changes
the SIGPIPE handler around every call: thousands of rt_sigaction calls).

The small measure helper (bench/measure.c) runs each command and reads its
wall time and peak resident memory from wait4; the figures are medians of
RUNS runs.  Targets: quib / curl at most 1.2, quib / PycURL below 1.0, time
per transfer at CONCURRENT at most 1.2 times that at COUNT.  Exit status 1
when a target is missed or a client brings the wrong number of bytes.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import nginx_places, run_measure  # noqa: E402
SOURCE = os.path.dirname(HERE)
FETCH = os.path.join(HERE, "multi_fetch.lua")
PYCURL = os.path.join(HERE, "pycurl_multi.py")
LUA_LIB = os.path.join(SOURCE, "tests", "scripts", "lib", "?.lua")
FILE_SIZE = 1024
FILES = 1000


def run(measure, scratch, command, env=None):
    """Runs command under the measure helper; returns (seconds, peak KiB, stdout)."""
    (seconds, peak, *_), out = run_measure(measure, os.path.join(scratch, "bench-measure.txt"),
                                           command, stdout=subprocess.PIPE, env=env)
    return float(seconds), int(peak), out.decode()


def write_files(root):
    folder = os.path.join(root, "bench-multi")
    os.makedirs(folder, exist_ok=True)
    for i in range(FILES):
        head = b"%05d " % i
        body = (head * (FILE_SIZE // len(head) + 1))[:FILE_SIZE]
        with open(os.path.join(folder, "%05d.bin" % i), "wb") as f:
            f.write(body)
    return ["bench-multi/%05d.bin" % i for i in range(FILES)]


def under_servers():
    """Runs this script again under the fixtures' servers (nginx included)."""
    runner = os.path.join(SOURCE, "tests", "fixtures", "with_servers.py")
    return subprocess.call(["/usr/bin/python3", runner, "--nginx", "--timeout", "1800", "--",
                            "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="build folder with vorlaine, quib.vlx and bench_measure")
    parser.add_argument("--vorlaine")
    parser.add_argument("--plugin")
    parser.add_argument("--measure", help="the bench_measure helper")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=100)
    parser.add_argument("--concurrent", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--max-curl-ratio", type=float, default=1.2)
    parser.add_argument("--max-pycurl-ratio", type=float, default=1.0)
    parser.add_argument("--max-flat-ratio", type=float, default=1.2)
    opts = parser.parse_args()
    opts.vorlaine = opts.vorlaine or os.path.join(opts.build, "vorlaine")
    opts.plugin = opts.plugin or os.path.join(opts.build, "quib.vlx")
    opts.measure = opts.measure or os.path.join(opts.build, "bench_measure")
    for path in (opts.vorlaine, opts.plugin, opts.measure):
        if not os.path.exists(path):
            raise SystemExit("benchmark: %s is missing; build it first (cmake --build %s "
                             "--target quib vorlaine bench_measure)" % (path, opts.build))
    if "QUIB_NGINX_PORT" not in os.environ:
        return under_servers()

    port, root, scratch = nginx_places()
    paths = write_files(root)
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
        "quib all %d" % opts.count: (quib + ["socket", str(opts.count), str(opts.count), listing,
                                              "fresh"], expected),
        "quib all %d" % opts.concurrent: (quib + ["socket", str(opts.concurrent),
                                                  str(opts.concurrent), listing, "fresh"],
                                          opts.concurrent * FILE_SIZE),
    }
    times = {name: [] for name in clients}
    peaks = {name: 0 for name in clients}
    names = list(clients)
    for r in range(opts.runs):
        order = names if r % 2 == 0 else list(reversed(names))
        for name in order:
            command, want = clients[name]
            seconds, peak, out = run(opts.measure, scratch, command, env)
            if want is not None and int(out.split()[-1]) != want:
                raise SystemExit("benchmark: %s received %s bytes, not %d" % (name, out.strip(), want))
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
    med = {name: statistics.median(times[name]) for name in clients}

    print("%d x %d B from loopback nginx, %d at a time; median of %d runs" % (
        opts.count, FILE_SIZE, opts.parallel, opts.runs))
    print("%-18s %10s %12s" % ("client", "seconds", "peak RSS"))
    for name in names:
        print("%-18s %10.3f %8.1f MiB" % (name, med[name], peaks[name] / 1024.0))

    small, big = "quib all %d" % opts.count, "quib all %d" % opts.concurrent
    per_small = med[small] / opts.count
    per_big = med[big] / opts.concurrent
    rss_per = (peaks[big] - peaks[small]) / float(opts.concurrent - opts.count)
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
        ("per transfer at %d / at %d" % (opts.concurrent, opts.count), per_big / per_small,
         opts.max_flat_ratio, False),
    ]
    missed = []
    for label, ratio, limit, strict in ratios:
        met = ratio < limit if strict else ratio <= limit
        print("%-36s %6.2f  (target %s %.2f)%s" % (label, ratio, "<" if strict else "<=", limit,
                                                   "" if met else "  MISSED"))
        if not met:
            missed.append(label)
    print("time per transfer: %.3f ms at %d, %.3f ms at %d concurrent" % (
        per_small * 1000, opts.count, per_big * 1000, opts.concurrent))
    print("peak resident memory per concurrent transfer: %.1f KiB" % rss_per)
    for label in missed:
        print("target missed: " + label)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
