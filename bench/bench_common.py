"""What the benchmark scripts share: running a command under the measure
helper, the test pattern and file digests, the nginx fixture's place, the
small files served from it, and running a script under the servers."""
import hashlib
import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PATTERN_BLOCK = bytes(i % 251 for i in range(251 * 4096))


def run_measure(measure, result, command, timeout=900, stdout=subprocess.DEVNULL, env=None,
                error=SystemExit):
    """Runs command under the measure helper, which writes its figures
    (seconds, peak KiB, exit status, user and system CPU seconds) to result.
    Returns those fields as texts and the command's output (None unless
    stdout is a pipe); raises error when the helper fails."""
    done = subprocess.run([measure, result] + command, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout, env=env)
    if done.returncode != 0:
        raise error("%s failed (%d): %s" % (" ".join(command[:4]), done.returncode,
                                            done.stderr.decode(errors="replace")[-2000:]))
    with open(result) as f:
        fields = f.read().split()
    os.remove(result)
    return fields, done.stdout


def write_pattern(path, size):
    """Writes the test pattern (byte i is i mod 251); returns its SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            # Every block starts at phase 0: its length is a multiple of 251.
            piece = PATTERN_BLOCK[:min(left, len(PATTERN_BLOCK))]
            f.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def nginx_places():
    """(port, root, scratch folder) of the fixtures' nginx, or an exit."""
    port = os.environ.get("QUIB_NGINX_PORT")
    root = os.environ.get("QUIB_NGINX_ROOT")
    scratch = os.environ.get("QUIB_TEST_TMP")
    if not (port and root and scratch):
        raise SystemExit("benchmark: run under tests/fixtures/with_servers.py --nginx")
    return port, root, scratch


def write_numbered_files(root, folder, count, size):
    """count files of size bytes in root/folder, each its number repeated;
    returns their paths below root."""
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    paths = ["%s/%05d.bin" % (folder, i) for i in range(count)]
    for i, path in enumerate(paths):
        head = b"%05d " % i
        with open(os.path.join(root, path), "wb") as f:
            f.write((head * (size // len(head) + 1))[:size])
    return paths


def rerun_under_servers(script, timeout, python="/usr/bin/python3"):
    """Runs script again, with this run's arguments, under the fixtures'
    servers (nginx included); returns its exit status."""
    runner = os.path.join(SOURCE, "tests", "fixtures", "with_servers.py")
    return subprocess.call([python, runner, "--nginx", "--timeout", str(timeout), "--",
                            python, os.path.abspath(script)] + sys.argv[1:])
