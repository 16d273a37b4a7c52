#!/usr/bin/python3
"""Benchmark of MIME uploads from a script against the curl command line.

    mime_bench.py --vorlaine PATH --plugin PATH --measure PATH
                  [--size MIB] [--reader-size MIB] [--runs N]
                  [--max-time-ratio R] [--max-rss-mib M]

Runs under tests/fixtures/with_servers.py --nginx (bench/module.cmake's
`bench_mime` target does that): the fixtures' loopback nginx takes the
uploads (WebDAV PUT below /upload/) and goes away afterwards.

Two rows, each a multipart body PUT to nginx:
  file    a MIME part reading a file of --size MiB (part:filedata), by
          `vorlaine mime_upload.lua file`, against `curl -X PUT -F file=@FILE`;
  reader  a part of --reader-size MiB fed by a script read callback
          (part:data(reader, size)), against `curl -F` of a file holding the
          same bytes.
The two clients alternate; the small measure helper (bench/measure.c)
reads each one's wall time and peak resident memory from wait4.  Every
stored body is parsed and the part's bytes compared (SHA-256) with what was
sent.  Reported: median times, the ratio script/curl and the peak resident
memory of each.  Targets: the time ratio (default at most 1.1) and a
ceiling for the script's peak resident memory (default 64 MiB, whatever
the size).  Exit status 1 when a target is missed or a body differs.
"""
import argparse
import hashlib
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import nginx_places, run_measure, write_pattern  # noqa: E402
SCRIPT = os.path.join(HERE, "mime_upload.lua")
MiB = 1 << 20


def run(measure, scratch, command):
    """Runs command under the measure helper; returns (seconds, peak KiB)."""
    (seconds, peak, status, *_), _ = run_measure(measure, os.path.join(scratch, "bench-measure.txt"),
                                                 command)
    if status != "0":
        raise SystemExit("benchmark: %s exited with %s" % (" ".join(command), status))
    return float(seconds), int(peak)


def part_digest(path):
    """(length, SHA-256) of the one part's content in a stored multipart body."""
    total = os.path.getsize(path)
    with open(path, "rb") as f:
        boundary = f.readline().rstrip(b"\r\n")
        if not boundary.startswith(b"--"):
            raise SystemExit("benchmark: %s is no multipart body" % path)
        while f.readline() not in (b"\r\n", b""):
            pass
        start = f.tell()
        tail = b"\r\n" + boundary + b"--\r\n"
        length = total - start - len(tail)
        digest = hashlib.sha256()
        left = length
        while left > 0:
            block = f.read(min(left, MiB))
            if not block:
                break
            digest.update(block)
            left -= len(block)
        if f.read() != tail:
            raise SystemExit("benchmark: %s does not end with its boundary" % path)
    return length, digest.hexdigest()


def measure(name, commands, runs, check, run_one):
    """Alternates the two commands runs times; returns the result row."""
    times = {"script": [], "curl": []}
    peaks = {"script": 0, "curl": 0}
    for i in range(runs):
        order = ["script", "curl"] if i % 2 == 0 else ["curl", "script"]
        for who in order:
            seconds, peak = run_one(commands[who])
            check(who)
            times[who].append(seconds)
            peaks[who] = max(peaks[who], peak)
    script = statistics.median(times["script"])
    curl = statistics.median(times["curl"])
    return {"name": name, "script_s": script, "curl_s": curl, "ratio": script / curl,
            "script_rss": peaks["script"], "curl_rss": peaks["curl"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorlaine", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--measure", required=True, help="the bench_measure helper")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--size", type=int, default=1024, help="file part size in MiB")
    parser.add_argument("--reader-size", type=int, default=256, help="reader part size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--max-time-ratio", type=float, default=1.1)
    parser.add_argument("--max-rss-mib", type=float, default=64.0)
    opts = parser.parse_args()

    port, root, scratch = nginx_places()
    base = "http://127.0.0.1:%s/upload/" % port
    upload_dir = os.path.join(root, "upload")

    def run_one(command):
        return run(opts.measure, scratch, command)

    def checker(size, expected):
        def check(who):
            stored = os.path.join(upload_dir, who + ".bin")
            if part_digest(stored) != (size, expected):
                raise SystemExit("benchmark: the %s upload differs from what was sent" % who)
            os.remove(stored)
        return check

    host = [opts.vorlaine, "--plugin", opts.plugin, SCRIPT]
    curl = [opts.curl, "-sS", "--fail", "-o", "/dev/null", "-X", "PUT"]
    rows = []
    for name, size, script_args in (
            ("file", opts.size * MiB, lambda path, size: ["file", base + "script.bin", path]),
            ("reader", opts.reader_size * MiB,
             lambda path, size: ["reader", base + "script.bin", str(size)])):
        path = os.path.join(scratch, "bench-%s.bin" % name)
        expected = write_pattern(path, size)
        rows.append(measure(name, {
            "script": host + script_args(path, size),
            "curl": curl + ["-F", "file=@%s;filename=%s" % (path, os.path.basename(path)),
                            base + "curl.bin"],
        }, opts.runs, checker(size, expected), run_one))
        os.remove(path)

    print("MIME uploads over loopback nginx (file part %d MiB, reader part %d MiB), "
          "median of %d runs each" % (opts.size, opts.reader_size, opts.runs))
    print("%-7s %9s %9s %7s %13s %13s" % ("part", "script s", "curl s", "ratio",
                                          "script RSS", "curl RSS"))
    missed = []
    for r in rows:
        print("%-7s %9.2f %9.2f %7.2f %9.1f MiB %9.1f MiB" % (
            r["name"], r["script_s"], r["curl_s"], r["ratio"],
            r["script_rss"] / 1024.0, r["curl_rss"] / 1024.0))
        if r["ratio"] > opts.max_time_ratio:
            missed.append("%s: time ratio %.2f above %.2f" % (r["name"], r["ratio"],
                                                            opts.max_time_ratio))
        if r["script_rss"] / 1024.0 > opts.max_rss_mib:
            missed.append("%s: script peak RSS %.1f MiB above %.1f MiB" % (
                r["name"], r["script_rss"] / 1024.0, opts.max_rss_mib))
    for line in missed:
        print("target missed: " + line)
    if not missed:
        print("all targets met (time ratio <= %.2f, script peak RSS <= %.0f MiB)" % (
            opts.max_time_ratio, opts.max_rss_mib))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
