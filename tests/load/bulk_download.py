#!/usr/bin/python3
"""Load for tests/load/suite_under_load.sh: a loopback server streaming
zeros and a reader that throws them away, for at most --seconds."""
import argparse
import socket
import threading
import time

CHUNK = b"\0" * (1 << 20)


def serve(listener, deadline):
    conn, _ = listener.accept()
    with conn:
        while time.monotonic() < deadline:
            try:
                conn.sendall(CHUNK)
            except OSError:
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    threading.Thread(target=serve, args=(listener, deadline), daemon=True).start()
    reader = socket.create_connection(listener.getsockname())
    while time.monotonic() < deadline:
        if not reader.recv(1 << 20):
            break


if __name__ == "__main__":
    main()
