#!/usr/bin/python3
"""quib against its peers, side by side: the curl command line and PycURL.

    python3 bench/compare.py [--build DIR] [--size MIB] [--rotations N]
                             [--only ID,...] [--out FILE] [--list] [--no-fail]

Every row is one piece of work done by each client in turn; a rotation
runs every client once, the order shifting from one rotation to the next,
and every ratio is taken within one rotation (the table shows the median
of those ratios, and the median time of each client).  Each body is
checked: its size, and its SHA-256 wherever the client lands it somewhere
(the counting rows only count, in every client alike).  The small measure
helper (bench/measure.c) starts each client and reads its wall time and
peak resident memory; method-call rows report the nanoseconds per call the
client measured itself (CPU time, the empty loop taken off).

Run alone it starts the fixtures' loopback servers (nginx among them)
through tests/fixtures/with_servers.py and stops them at the end.  The
table goes to standard output and to --out (default
DIR/bench/compare-DATE.md, next to a .json of the same numbers).  Exit
status 1 when a body is wrong or, unless --no-fail, a target is missed.

Other benchmark scripts join with one line in EXTERNAL below: a script
with a function compare_rows(ctx) gives rows that run in the rotations
like the ones here; any other script is run once with the common
arguments and its output is added to the report.
"""
import argparse
import datetime
import hashlib
import importlib.machinery
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEERS = os.path.join(HERE, "peers")
sys.path.insert(0, HERE)
from bench_common import run_measure, sha256_of  # noqa: E402
PYTHON = "/usr/bin/python3"  # Debian's, where python3-pycurl lives

# (name, script in bench/, arguments): the rows of scripts with
# compare_rows(ctx) join the rotations; the others run once after them.
# In the arguments {vorlaine}, {plugin}, {measure} and {build} stand for the
# paths this run uses, {size} for --size in MiB and {quarter_size} for a
# quarter of it (at least 1).  Missing scripts are left out.
COMMON = ["--vorlaine", "{vorlaine}", "--plugin", "{plugin}", "--measure", "{measure}"]
EXTERNAL = [
    ("multi", "multi_bench.py", COMMON),
    ("mime", "mime_bench.py", COMMON + ["--size", "{size}", "--reader-size", "{quarter_size}"]),
]

CLIENTS = ("curl", "pycurl", "quib")
TITLES = {"curl": "curl CLI", "pycurl": "PycURL", "quib": "quib"}


class BenchError(Exception):
    pass


# ---- running one client ---------------------------------------------------

class Command:
    """One client's command for a row; stdout goes to a file when given."""

    def __init__(self, argv, stdout_path=None):
        self.argv = argv
        self.stdout_path = stdout_path


def parse_pairs(text):
    pairs = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            pairs[key.strip()] = value.strip()
    return pairs


def run_measured(ctx, command, timeout=900):
    """Runs a command under the measure helper; returns (seconds, peak KiB, pairs)."""
    result = os.path.join(ctx.scratch, "compare-measure.txt")
    out = open(command.stdout_path, "wb") if command.stdout_path else subprocess.PIPE
    try:
        (seconds, peak, *_), stdout = run_measure(ctx.measure, result, command.argv, timeout=timeout,
                                                  stdout=out, error=BenchError)
    finally:
        if command.stdout_path:
            out.close()
    text = stdout.decode(errors="replace") if stdout else ""
    return float(seconds), int(peak), parse_pairs(text)


# ---- files and checks -----------------------------------------------------

def write_body(path, size):
    """Writes size bytes that never repeat (a seeded generator), so that no
    client gets blocks it has seen before (the script engine keeps one copy
    of equal strings); returns their SHA-256."""
    digest = hashlib.sha256()
    generator = random.Random(20261222)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = generator.randbytes(min(left, 1 << 20))
            f.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def check_file(path, size, digest):
    """A check that the client left exactly the expected bytes in path."""
    def check(who, pairs):
        got = os.path.getsize(path) if os.path.exists(path) else -1
        ok = got == size and sha256_of(path) == digest
        if os.path.exists(path):
            os.remove(path)
        if not ok:
            raise BenchError("%s left %d bytes in %s, %d expected%s" % (
                who, got, path, size, "" if got != size else " (content differs)"))
    return check


def check_count(size, key="bytes"):
    def check(who, pairs):
        got = int(float(pairs.get(key, "-1")))
        if got != size:
            raise BenchError("%s counted %d bytes, %d expected" % (who, got, size))
    return check


def check_reported(key):
    def check(who, pairs):
        if key not in pairs:
            raise BenchError("%s reported no %s" % (who, key))
    return check


# ---- rows -----------------------------------------------------------------

class Row:
    """One piece of work.  commands: client -> Command (absent: not run).
    value: "wall" (the measured wall time) or a key the client reports.
    scale converts the value to the unit shown."""

    def __init__(self, ident, work, commands, check, unit="s", value="wall", scale=1.0,
                 rss=False, rotations=None, extra=None):
        self.ident = ident
        self.work = work
        self.commands = commands
        self.check = check
        self.unit = unit
        self.value = value
        self.scale = scale
        self.rss = rss
        self.rotations = rotations
        self.extra = extra  # pairs -> text shown in the notes column


class Context:
    pass


def quib_command(ctx, *args, script=os.path.join(PEERS, "quib_work.lua")):
    return [ctx.vorlaine, "--plugin", ctx.plugin, script] + list(args)


def pycurl_command(*args):
    return [PYTHON, os.path.join(PEERS, "pycurl_work.py")] + list(args)


def curl_command(ctx, *args):
    return [ctx.curl, "-sS", "--fail"] + list(args)


def rss_growth_note(pairs):
    warm, end = int(pairs.get("rss_warm_kib", 0)), int(pairs.get("rss_end_kib", 0))
    return "RSS growth %+d KiB" % (end - warm)


def make_rows(ctx):
    big, small = ctx.big, ctx.small
    out = os.path.join(ctx.tmpfs, "compare-out.bin")
    seq_n = 1000
    seq_size = seq_n * len(ctx.small_body)
    seq_digest = hashlib.sha256(ctx.small_body * seq_n).hexdigest()
    reuse_n = ctx.reuse_transfers
    rows = [
        Row("count", "%s, write callback that counts" % ctx.size_text, {
            "curl": Command(curl_command(ctx, "-o", "/dev/null", "-w", "bytes=%{size_download}\n",
                                         big)),
            "pycurl": Command(pycurl_command("count", big)),
            "quib": Command(quib_command(ctx, "count", big)),
        }, check_count(ctx.size), rss=True),
        Row("file", "%s to a file (tmpfs): io write in the callback / WRITEDATA / -o" %
            ctx.size_text, {
                "curl": Command(curl_command(ctx, "-o", out, big)),
                "pycurl": Command(pycurl_command("file", big, out)),
                "quib": Command(quib_command(ctx, "file", big, out)),
            }, check_file(out, ctx.size, ctx.digest), rss=True),
        Row("adapter", "%s host adapter (vorlaine.download) vs curl -o" % ctx.size_text, {
            "curl": Command(curl_command(ctx, "-o", out, big)),
            "quib": Command(quib_command(ctx, "download", big, out, script=os.path.join(HERE, "host_transfer.lua"))),
        }, check_file(out, ctx.size, ctx.digest), rss=True),
    ]
    micro = [
        ("setopt_verbose", "setopt_verbose(0) per call (PycURL: setopt(VERBOSE, 0))"),
        ("setopt_number", "setopt(CURLOPT_VERBOSE, 0)"),
        ("unsetopt_verbose", "unsetopt_verbose()"),
        ("unsetopt_number", "unsetopt(CURLOPT_VERBOSE)"),
        ("getinfo_response_code", "getinfo_response_code() (PycURL: getinfo(RESPONSE_CODE))"),
        ("getinfo_number", "getinfo(CURLINFO_RESPONSE_CODE)"),
        ("setopt_url", "setopt_url(u) (PycURL: setopt(URL, u))"),
        ("setopt_url_number", "setopt(CURLOPT_URL, u)"),
        ("setopt_table", "setopt{url = u} (PycURL: setopt(URL, u))"),
        ("setopt_table_floor", "{url = u} made + setopt_url(u): the least a table call costs (PycURL: setopt(URL, u))"),
        ("create_close", "Easy() + close()"),
        ("create_close_nosignal", "Easy() + setopt_nosignal(1) + close()"),
        ("create_options_close", "Easy{nosignal = 1} + close() (PycURL: Curl(), setopt(NOSIGNAL, 1), close())"),
        ("create_options3_close", "Easy{nosignal = 1, url = u, verbose = 0} + close() (PycURL: three setopt)"),
        ("create_empty_table_close", "Easy(t) + close(), t one empty table (PycURL: Curl().close())"),
    ]
    no_pycurl = {"unsetopt_verbose", "unsetopt_number"}
    for ident, work in micro:
        commands = {"quib": Command(quib_command(ctx, "micro", ident))}
        if ident not in no_pycurl:
            commands["pycurl"] = Command(pycurl_command("micro", ident))
        unit, scale = ("µs", 1e-3) if ident.startswith("create") else ("ns", 1.0)
        rows.append(Row(ident, work, commands, check_reported("ns"), unit=unit, value="ns",
                        scale=scale))
    rows += [
        Row("callbacks", "%s with buffersize 1024 (~%d k callbacks)" % (
            ctx.size_text, ctx.size // 1024 // 1000), {
                "pycurl": Command(pycurl_command("count", big, "1024")),
                "quib": Command(quib_command(ctx, "count", big, "1024")),
            }, check_count(ctx.size), rss=True),
        Row("sequential", "%d sequential GETs of %d bytes on one handle" % (
            seq_n, len(ctx.small_body)), {
                "curl": Command(curl_command(ctx, *([small] * seq_n)), stdout_path=out),
                "pycurl": Command(pycurl_command("sequential", small, str(seq_n), out)),
                "quib": Command(quib_command(ctx, "sequential", small, str(seq_n), out)),
            }, check_file(out, seq_size, seq_digest)),
        Row("reuse", "%d transfers on one reused handle, resident memory" % reuse_n, {
            "pycurl": Command(pycurl_command("reuse", small, str(reuse_n))),
            "quib": Command(quib_command(ctx, "reuse", small, str(reuse_n))),
        }, check_count(reuse_n * len(ctx.small_body)), rss=True, rotations=ctx.reuse_rotations,
            extra=rss_growth_note),
    ]
    return rows


# Targets: (text, function of the summaries by row id -> (value, limit)).
def ratio(summary, ident, key):
    return summary[ident]["ratios"].get(key)


def quib_value(summary, ident):
    return summary[ident]["values"]["quib"]


def same_run_ratio(summary, ident):
    """quib's loop of the row over the loop measured beside it (ns_against),
    in the row's last run."""
    pairs = summary[ident]["pairs"]["quib"]
    return float(pairs["ns"]) / float(pairs["ns_against"])


def reuse_growth(summary):
    pairs = summary["reuse"]["pairs"]["quib"]
    return (int(pairs["rss_end_kib"]) - int(pairs["rss_warm_kib"])) / 1024.0


TARGETS = [
    ("counting callback download <= PycURL", lambda s: (ratio(s, "count", "pycurl"), 1.0)),
    ("adapter download <= 1.05 x curl -o", lambda s: (ratio(s, "adapter", "curl"), 1.05)),
    ("adapter peak RSS < 64 MiB",
     lambda s: (s["adapter"]["rss"]["quib"] / 1024.0, 64.0)),
    ("setopt_verbose <= PycURL setopt", lambda s: (ratio(s, "setopt_verbose", "pycurl"), 1.0)),
    ("getinfo_response_code <= PycURL getinfo",
     lambda s: (ratio(s, "getinfo_response_code", "pycurl"), 1.0)),
    ("setopt_url <= PycURL setopt(URL)", lambda s: (ratio(s, "setopt_url", "pycurl"), 1.0)),
    ("setopt(number) <= 1.2 x setopt_verbose",
     lambda s: (quib_value(s, "setopt_number") / quib_value(s, "setopt_verbose"), 1.2)),
    ("unsetopt(number) <= 1.2 x unsetopt_verbose",
     lambda s: (quib_value(s, "unsetopt_number") / quib_value(s, "unsetopt_verbose"), 1.2)),
    ("getinfo(number) <= 1.2 x getinfo_response_code",
     lambda s: (quib_value(s, "getinfo_number") / quib_value(s, "getinfo_response_code"), 1.2)),
    ("setopt{url = u} <= 2 x setopt_url",
     lambda s: (quib_value(s, "setopt_table") / quib_value(s, "setopt_url"), 2.0)),
    ("setopt{url = u} <= 1.6 x PycURL setopt(URL)",
     lambda s: (ratio(s, "setopt_table", "pycurl"), 1.6)),
    ("Easy() + close() <= PycURL", lambda s: (ratio(s, "create_close", "pycurl"), 1.0)),
    ("Easy{nosignal = 1} + close() <= PycURL",
     lambda s: (ratio(s, "create_options_close", "pycurl"), 1.0)),
    ("Easy{3 options} + close() <= PycURL",
     lambda s: (ratio(s, "create_options3_close", "pycurl"), 1.0)),
    # Reading the table at all takes one lua_next (about 1 % here).
    ("Easy(empty table) + close() <= 1.03 x Easy() + close(), same run",
     lambda s: (same_run_ratio(s, "create_empty_table_close"), 1.03)),
    ("sequential GETs < curl CLI", lambda s: (ratio(s, "sequential", "curl"), 1.0)),
    ("sequential GETs < PycURL", lambda s: (ratio(s, "sequential", "pycurl"), 1.0)),
    ("reused handle: RSS growth < 1 MiB", lambda s: (reuse_growth(s), 1.0)),
]


# ---- rotations and summaries ----------------------------------------------

def run_row(ctx, row):
    who_all = [w for w in CLIENTS if w in row.commands]
    rotations = row.rotations or ctx.rotations
    values = {w: [] for w in who_all}
    rss = {w: 0 for w in who_all}
    pairs = {}
    ratios = {"curl": [], "pycurl": []}
    for r in range(rotations):
        shift = r % len(who_all)
        order = who_all[shift:] + who_all[:shift]
        this = {}
        for who in order:
            seconds, peak, got = run_measured(ctx, row.commands[who])
            row.check(who, got)
            value = seconds if row.value == "wall" else float(got[row.value])
            this[who] = value * row.scale
            rss[who] = max(rss[who], peak)
            pairs[who] = got
        for who, v in this.items():
            values[who].append(v)
        for peer in ratios:
            if peer in this and "quib" in this and this[peer] > 0:
                ratios[peer].append(this["quib"] / this[peer])
    return {
        "work": row.work, "unit": row.unit, "rotations": rotations,
        "values": {w: statistics.median(v) for w, v in values.items()},
        "ratios": {p: statistics.median(v) for p, v in ratios.items() if v},
        "rss": rss if row.rss else {},
        "pairs": pairs,
        "note": row.extra(pairs["quib"]) if row.extra and "quib" in pairs else "",
    }


def fmt_value(value, unit):
    if value is None:
        return "—"
    if unit == "s":
        return "%.3f s" % value
    if unit == "µs":
        return "%.2f µs" % value
    return "%.0f ns" % value


def fmt_rss(summary):
    if not summary["rss"]:
        return ""
    return " / ".join("%.1f" % (summary["rss"][w] / 1024.0) if w in summary["rss"] else "—"
                      for w in CLIENTS)


def render_table(summaries):
    lines = ["| work | curl CLI | PycURL | quib | quib/CLI | quib/PycURL | peak RSS MiB (CLI / PycURL / quib) | notes |",
             "|---|---|---|---|---|---|---|---|"]
    for s in summaries:
        v, r = s["values"], s["ratios"]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            s["work"], fmt_value(v.get("curl"), s["unit"]), fmt_value(v.get("pycurl"), s["unit"]),
            fmt_value(v.get("quib"), s["unit"]),
            "%.2f" % r["curl"] if "curl" in r else "—",
            "%.2f" % r["pycurl"] if "pycurl" in r else "—",
            fmt_rss(s), s["note"]))
    return lines


def evaluate_targets(by_ident):
    results = []
    for text, target in TARGETS:
        try:
            value, limit = target(by_ident)
        except (KeyError, TypeError, ZeroDivisionError):
            continue  # its rows were not run
        if value is None:
            continue
        results.append((text, value, limit, value <= limit if "<=" in text else value < limit))
    return results


# ---- other benchmark scripts ----------------------------------------------

def load_external(ctx):
    """Rows from scripts with compare_rows(ctx); the others, to run once."""
    rows, scripts = [], []
    for name, script, args in EXTERNAL:
        path = os.path.join(HERE, script)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            gives_rows = "def compare_rows(" in f.read()
        if gives_rows:
            loader = importlib.machinery.SourceFileLoader("bench_" + name.replace(" ", "_"), path)
            module = types.ModuleType(loader.name)
            module.__file__ = path
            loader.exec_module(module)
            rows += module.compare_rows(ctx)
        else:
            scripts.append((name, path, args))
    return rows, scripts


def run_external_script(ctx, name, path, args):
    paths = {"vorlaine": ctx.vorlaine, "plugin": ctx.plugin, "measure": ctx.measure,
             "build": ctx.build, "size": ctx.size >> 20, "quarter_size": max(1, (ctx.size >> 20) // 4)}
    command = [PYTHON, path] + [a.format(**paths) for a in args]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3600)
    text = done.stdout.decode(errors="replace").rstrip()
    return "### %s (`%s`, exit status %d)\n\n```\n%s\n```" % (
        name, os.path.basename(path), done.returncode, text)


# ---- main -----------------------------------------------------------------

def under_servers(argv):
    """Runs this script again under the fixtures' servers (nginx included)."""
    runner = os.path.join(ROOT, "tests", "fixtures", "with_servers.py")
    command = [PYTHON, runner, "--nginx", "--timeout", "7200", "--",
               PYTHON, os.path.abspath(__file__)] + argv
    return subprocess.call(command)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build directory with vorlaine, quib.vlx and bench_measure")
    parser.add_argument("--vorlaine")
    parser.add_argument("--plugin")
    parser.add_argument("--measure")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--size", type=int, default=1024, help="large body in MiB")
    parser.add_argument("--small", type=int, default=1024, help="small body in bytes")
    parser.add_argument("--rotations", type=int, default=3)
    parser.add_argument("--reuse-transfers", type=int, default=100000)
    parser.add_argument("--reuse-rotations", type=int, default=1)
    parser.add_argument("--only", help="comma-separated row ids (see --list)")
    parser.add_argument("--no-external", action="store_true", help="skip EXTERNAL scripts")
    parser.add_argument("--out", help="the report file (Markdown); a .json goes next to it")
    parser.add_argument("--list", action="store_true", help="list the row ids and exit")
    parser.add_argument("--no-fail", action="store_true", help="exit 0 when targets are missed")
    return parser.parse_args(argv)


def git_revision():
    try:
        return subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=10).stdout.decode().strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def make_context(opts):
    ctx = Context()
    ctx.vorlaine = opts.vorlaine or os.path.join(opts.build, "vorlaine")
    ctx.plugin = opts.plugin or os.path.join(opts.build, "quib.vlx")
    ctx.measure = opts.measure or os.path.join(opts.build, "bench_measure")
    for path in (ctx.vorlaine, ctx.plugin, ctx.measure):
        if not os.path.exists(path):
            raise SystemExit("compare: %s is missing; build it first "
                             "(cmake --build %s --target quib vorlaine bench_measure)" % (
                                 path, opts.build))
    ctx.build = opts.build
    ctx.curl = opts.curl
    ctx.rotations = opts.rotations
    ctx.reuse_transfers = opts.reuse_transfers
    ctx.reuse_rotations = opts.reuse_rotations
    ctx.scratch = os.environ["QUIB_TEST_TMP"]
    ctx.tmpfs = "/dev/shm" if os.path.isdir("/dev/shm") else ctx.scratch
    root = os.environ["QUIB_NGINX_ROOT"]
    base = "http://127.0.0.1:%s" % os.environ["QUIB_NGINX_PORT"]
    ctx.base_url = base
    ctx.nginx_root = root
    ctx.size = opts.size << 20
    ctx.size_text = "%d MiB" % opts.size if opts.size % 1024 else "%d GiB" % (opts.size // 1024)
    ctx.digest = write_body(os.path.join(root, "compare-big.bin"), ctx.size)
    ctx.small_body = bytes((i * 7 + 3) % 256 for i in range(opts.small))
    with open(os.path.join(root, "compare-small.bin"), "wb") as f:
        f.write(ctx.small_body)
    ctx.big = base + "/compare-big.bin"
    ctx.small = base + "/compare-small.bin"
    ctx.run_measured = lambda command: run_measured(ctx, command)
    return ctx


def versions():
    import_pycurl = subprocess.run([PYTHON, "-c", "import pycurl; print(pycurl.version)"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    curl = subprocess.run(["curl", "--version"], stdout=subprocess.PIPE, timeout=30)
    return (curl.stdout.decode().splitlines() or ["?"])[0], import_pycurl.stdout.decode().strip()


def main(argv):
    opts = parse_args(argv)
    if subprocess.run([PYTHON, "-c", "import pycurl"], stderr=subprocess.DEVNULL).returncode:
        raise SystemExit("compare: PycURL is missing (apt-get install python3-pycurl)")
    if not os.environ.get("QUIB_NGINX_PORT"):
        return under_servers(argv)
    ctx = make_context(opts)
    rows, scripts = load_external(ctx)
    rows = make_rows(ctx) + rows
    if opts.list:
        for row in rows:
            print("%-24s %s" % (row.ident, row.work))
        return 0
    if opts.only:
        wanted = set(opts.only.split(","))
        unknown = wanted - {r.ident for r in rows}
        if unknown:
            raise SystemExit("compare: unknown row ids: %s (see --list)" % ", ".join(sorted(unknown)))
        rows = [r for r in rows if r.ident in wanted]
        scripts = []
    if opts.no_external:
        scripts = []

    summaries = []
    failures = []
    for row in rows:
        sys.stderr.write("compare: %s ...\n" % row.work)
        try:
            s = run_row(ctx, row)
        except (BenchError, subprocess.TimeoutExpired) as e:
            failures.append("%s: %s" % (row.ident, e))
            sys.stderr.write("compare: %s FAILED: %s\n" % (row.ident, e))
            continue
        s["ident"] = row.ident
        summaries.append(s)
    by_ident = {s["ident"]: s for s in summaries}
    targets = evaluate_targets(by_ident)
    external = [run_external_script(ctx, *entry) for entry in scripts]

    curl_version, pycurl_version = versions()
    stamp = datetime.datetime.now(datetime.timezone.utc)
    report = ["# quib against its peers", "",
              "%s UTC, revision %s, %s, %d CPUs, %s" % (
                  stamp.strftime("%Y-%m-%d %H:%M:%S"), git_revision(), platform.machine(),
                  os.cpu_count(), platform.release()),
              "curl: %s" % curl_version, "PycURL: %s" % pycurl_version,
              "Median of %d rotations (ratios taken within each rotation); loopback nginx; "
              "method calls in CPU time per call with the empty loop taken off." % ctx.rotations,
              ""]
    report += render_table(summaries)
    report += ["", "| target | value | limit | |", "|---|---|---|---|"]
    for text, value, limit, ok in targets:
        report.append("| %s | %.3g | %.3g | %s |" % (text, value, limit, "met" if ok else "MISSED"))
    for line in failures:
        report.append("")
        report.append("FAILED: " + line)
    for block in external:
        report += ["", block]
    text = "\n".join(report) + "\n"
    sys.stdout.write(text)

    out = opts.out or os.path.join(opts.build, "bench", "compare-%s.md" % stamp.strftime(
        "%Y%m%d-%H%M%S"))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        f.write(text)
    with open(os.path.splitext(out)[0] + ".json", "w") as f:
        json.dump({"time": stamp.isoformat(), "revision": git_revision(), "rows": summaries,
                   "targets": [{"target": t, "value": v, "limit": l, "met": ok}
                               for t, v, l, ok in targets],
                   "failures": failures}, f, indent=1, ensure_ascii=False)
    sys.stderr.write("compare: report written to %s\n" % out)
    for name in ("compare-big.bin", "compare-small.bin"):
        os.remove(os.path.join(ctx.nginx_root, name))
    if failures:
        return 1
    if not opts.no_fail and not all(ok for *_, ok in targets):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
