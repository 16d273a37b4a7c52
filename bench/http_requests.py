#!/usr/bin/python3
"""Python requests (Debian's python3-requests) for bench/http_bench.py:

    http_requests.py URL N

N sequential GETs of URL on one requests.Session (one kept-alive
connection), the way a Python script fetches pages one after another.
Prints the body bytes received as "bytes=B"; exit status 1 when a
response is not 200.
"""
import sys

import requests


def main():
    url, count = sys.argv[1], int(sys.argv[2])
    received = 0
    with requests.Session() as session:
        for _ in range(count):
            response = session.get(url)
            if response.status_code != 200:
                sys.stderr.write("status %d for %s\n" % (response.status_code, url))
                return 1
            received += len(response.content)
    print("bytes=%d" % received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
