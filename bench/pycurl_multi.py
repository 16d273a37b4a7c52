#!/usr/bin/python3
"""PycURL's CurlMulti fetching many small files, for the multi benchmark:

    pycurl_multi.py COUNT PARALLEL URL_LIST

The usual PycURL loop: at most PARALLEL transfers attached, perform, take
the finished ones with info_read, select until something happens.  A new
Curl object per transfer, bodies counted and dropped.  Prints the body
bytes received; exit status 1 when a transfer fails.
"""
import sys

import pycurl


def main():
    count, parallel, listing = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(listing) as f:
        urls = [line.strip() for line in f if line.strip()]
    received = [0]

    def sink(data):
        received[0] += len(data)

    multi = pycurl.CurlMulti()
    started, active, failed = 0, 0, 0

    def start():
        nonlocal started, active
        easy = pycurl.Curl()
        easy.setopt(pycurl.URL, urls[started % len(urls)])
        easy.setopt(pycurl.WRITEFUNCTION, sink)
        multi.add_handle(easy)
        started += 1
        active += 1

    while active < parallel and started < count:
        start()
    while active > 0:
        while True:
            code, _ = multi.perform()
            if code != pycurl.E_CALL_MULTI_PERFORM:
                break
        while True:
            queued, good, bad = multi.info_read()
            for easy in good + [b[0] for b in bad]:
                multi.remove_handle(easy)
                easy.close()
                active -= 1
            failed += len(bad)
            if queued == 0:
                break
        while active < parallel and started < count:
            start()
        if active > 0:
            multi.select(1.0)
    multi.close()
    print(received[0])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
