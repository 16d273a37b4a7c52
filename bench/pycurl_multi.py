#!/usr/bin/python3
"""PycURL's CurlMulti fetching many small files, for the multi benchmark:

    pycurl_multi.py COUNT PARALLEL URL_LIST [perform | socket] [fresh]

At most PARALLEL transfers attached, a new Curl object per transfer, the
finished ones taken with info_read and replaced, bodies counted and
dropped.  perform (the default) is the usual PycURL loop: perform, then
select until something happens.  socket drives libcurl by socket_action
with the socket and timer callbacks and select.poll, as the socket mode of
tests/scripts/lib/multi_loop.lua does (select cannot watch the sockets of
thousands of transfers).  With "fresh" each transfer opens a connection of
its own and closes it at the end.  Prints the body bytes received; exit
status 1 when a transfer fails.
"""
import resource
import select
import sys

import pycurl


class Fetch:
    def __init__(self, multi, count, parallel, urls, fresh):
        self.multi, self.count, self.parallel = multi, count, parallel
        self.urls, self.fresh = urls, fresh
        self.started = self.active = self.failed = self.received = 0

    def sink(self, data):
        self.received += len(data)

    def fill(self):
        while self.active < self.parallel and self.started < self.count:
            easy = pycurl.Curl()
            easy.setopt(pycurl.URL, self.urls[self.started % len(self.urls)])
            easy.setopt(pycurl.WRITEFUNCTION, self.sink)
            if self.fresh:
                easy.setopt(pycurl.FRESH_CONNECT, 1)
                easy.setopt(pycurl.FORBID_REUSE, 1)
            self.multi.add_handle(easy)
            self.started += 1
            self.active += 1

    def drain(self):
        """Takes the finished transfers; returns how many there were."""
        taken = 0
        while True:
            queued, good, bad = self.multi.info_read()
            for easy in good + [b[0] for b in bad]:
                self.multi.remove_handle(easy)
                easy.close()
                self.active -= 1
                taken += 1
            self.failed += len(bad)
            if queued == 0:
                return taken


def run_perform(fetch):
    multi = fetch.multi
    fetch.fill()
    while fetch.active > 0:
        while True:
            code, _ = multi.perform()
            if code != pycurl.E_CALL_MULTI_PERFORM:
                break
        fetch.drain()
        fetch.fill()
        if fetch.active > 0:
            multi.select(1.0)


def run_socket(fetch):
    multi = fetch.multi
    poller = select.poll()
    watched = {}
    timeout = [-1]

    def on_socket(what, fd, _multi, _data):
        if what == pycurl.POLL_REMOVE:
            if watched.pop(fd, None) is not None:
                poller.unregister(fd)
            return
        mask = (select.POLLIN if what & pycurl.POLL_IN else 0) | \
               (select.POLLOUT if what & pycurl.POLL_OUT else 0)
        if fd in watched:
            poller.modify(fd, mask)
        else:
            poller.register(fd, mask)
        watched[fd] = mask

    def on_timer(ms):
        timeout[0] = ms

    multi.setopt(pycurl.M_SOCKETFUNCTION, on_socket)
    multi.setopt(pycurl.M_TIMERFUNCTION, on_timer)
    fetch.fill()
    multi.socket_action(pycurl.SOCKET_TIMEOUT, 0)
    while True:
        if fetch.drain() > 0:
            fetch.fill()
        if fetch.active == 0:
            break
        wait = timeout[0]
        if wait < 0 or wait > 1000:
            wait = 1000
        ready = poller.poll(wait)
        if not ready:
            multi.socket_action(pycurl.SOCKET_TIMEOUT, 0)
        for fd, events in ready:
            mask = (pycurl.CSELECT_IN if events & select.POLLIN else 0) | \
                   (pycurl.CSELECT_OUT if events & select.POLLOUT else 0) | \
                   (pycurl.CSELECT_ERR if events & (select.POLLERR | select.POLLHUP) else 0)
            multi.socket_action(fd, mask)


def main():
    count, parallel, listing = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "perform"
    fresh = len(sys.argv) > 5 and sys.argv[5] == "fresh"
    with open(listing) as f:
        urls = [line.strip() for line in f if line.strip()]
    if parallel > 900:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = parallel + 512 if hard == resource.RLIM_INFINITY else min(parallel + 512, hard)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    multi = pycurl.CurlMulti()
    fetch = Fetch(multi, count, parallel, urls, fresh)
    if mode == "socket":
        run_socket(fetch)
    elif mode == "perform":
        run_perform(fetch)
    else:
        raise SystemExit("pycurl_multi: unknown mode %s" % mode)
    multi.close()
    print(fetch.received)
    return 1 if fetch.failed else 0


if __name__ == "__main__":
    sys.exit(main())
