#!/usr/bin/python3
"""Load for tests/load/suite_under_load.sh: holds (and touches) all but
--leave-mib of the memory available now, for at most --seconds."""
import argparse
import time


def available_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    raise SystemExit("no MemAvailable in /proc/meminfo")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--leave-mib", type=int, default=1536)
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    blocks = []
    for _ in range(max(0, available_mib() - args.leave_mib) // 64):
        block = bytearray(64 << 20)
        for i in range(0, len(block), 4096):
            block[i] = 1
        blocks.append(block)
    time.sleep(args.seconds)


if __name__ == "__main__":
    main()
