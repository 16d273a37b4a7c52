#!/usr/bin/python3
"""The PycURL side of bench/compare.py: the work of bench/peers/quib_work.lua.

    pycurl_work.py count URL [BUFFERSIZE]
    pycurl_work.py file URL PATH
    pycurl_work.py sequential URL N PATH
    pycurl_work.py reuse URL N
    pycurl_work.py micro NAME

Results are "key=value" lines on standard output.
"""
import gc
import sys
import time

import pycurl


def say(key, value):
    sys.stdout.write("%s=%s\n" % (key, value))


def resident_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def handle(url):
    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)
    c.setopt(pycurl.FAILONERROR, 1)
    return c


def counted(url, buffersize=None):
    total = 0

    def write(data):
        nonlocal total
        total += len(data)

    c = handle(url)
    if buffersize:
        c.setopt(pycurl.BUFFERSIZE, buffersize)
    c.setopt(pycurl.WRITEFUNCTION, write)
    c.perform()
    say("bytes", total)
    say("size_download", int(c.getinfo(pycurl.SIZE_DOWNLOAD)))
    c.close()


def to_file(url, path):
    with open(path, "wb") as out:
        c = handle(url)
        c.setopt(pycurl.WRITEDATA, out)
        c.perform()
        say("size_download", int(c.getinfo(pycurl.SIZE_DOWNLOAD)))
        c.close()


def sequential(url, n, path):
    with open(path, "wb") as out:
        c = handle(url)
        c.setopt(pycurl.WRITEDATA, out)
        for _ in range(n):
            c.perform()
        c.close()
    say("transfers", n)


def reuse(url, n):
    total = 0

    def write(data):
        nonlocal total
        total += len(data)

    c = handle(url)
    c.setopt(pycurl.WRITEFUNCTION, write)
    warm = n // 10
    rss_warm = 0
    for i in range(1, n + 1):
        c.perform()
        if i == warm:
            gc.collect()
            rss_warm = resident_kib()
    c.close()
    gc.collect()
    say("bytes", total)
    say("rss_warm_kib", rss_warm)
    say("rss_end_kib", resident_kib())


VERBOSE, URL, RESPONSE_CODE, NOSIGNAL = (pycurl.VERBOSE, pycurl.URL, pycurl.RESPONSE_CODE,
                                         pycurl.NOSIGNAL)
TARGET = "http://127.0.0.1/"
Curl = pycurl.Curl


def loop_empty(c, n):
    for _ in range(n):
        pass


def loop_setopt(c, n):
    for _ in range(n):
        c.setopt(VERBOSE, 0)


def loop_getinfo(c, n):
    for _ in range(n):
        c.getinfo(RESPONSE_CODE)


def loop_setopt_url(c, n):
    for _ in range(n):
        c.setopt(URL, TARGET)


def loop_create_close(c, n):
    for _ in range(n):
        Curl().close()


def loop_create_close_nosignal(c, n):
    for _ in range(n):
        h = Curl()
        h.setopt(NOSIGNAL, 1)
        h.close()


def loop_create_options3_close(c, n):
    for _ in range(n):
        h = Curl()
        h.setopt(NOSIGNAL, 1)
        h.setopt(URL, TARGET)
        h.setopt(VERBOSE, 0)
        h.close()


# PycURL has no per-option methods: its setopt stands in for them, and
# setopt calls after Curl() for the options of a constructor's table.
LOOPS = {
    "setopt_verbose": loop_setopt,
    "setopt_number": loop_setopt,
    "getinfo_response_code": loop_getinfo,
    "getinfo_number": loop_getinfo,
    "setopt_url": loop_setopt_url,
    "setopt_url_number": loop_setopt_url,
    "setopt_table": loop_setopt_url,
    "setopt_table_floor": loop_setopt_url,
    "create_close": loop_create_close,
    "create_close_nosignal": loop_create_close_nosignal,
    "create_options_close": loop_create_close_nosignal,
    "create_options3_close": loop_create_options3_close,
    "create_empty_table_close": loop_create_close,
}


def best_seconds(loop, c, n):
    best = float("inf")
    for _ in range(5):
        started = time.process_time()
        loop(c, n)
        best = min(best, time.process_time() - started)
    return best


def micro(name):
    loop = LOOPS[name]
    n = 100000 if name.startswith("create") else 1000000
    c = Curl()
    seconds = best_seconds(loop, c, n) - best_seconds(loop_empty, c, n)
    c.close()
    say("ns", seconds / n * 1e9)


def main(argv):
    mode, args = argv[1], argv[2:]
    if mode == "count":
        counted(args[0], int(args[1]) if len(args) > 1 else None)
    elif mode == "file":
        to_file(args[0], args[1])
    elif mode == "sequential":
        sequential(args[0], int(args[1]), args[2])
    elif mode == "reuse":
        reuse(args[0], int(args[1]))
    elif mode == "micro":
        micro(args[0])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
