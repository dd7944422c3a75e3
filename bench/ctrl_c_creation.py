#!/usr/bin/env python3
"""Measures how fast one Ctrl-C ends a creation, and what memory it costs:

  ctrl_c_creation.py VARMO_CLI [ARCHIVE_NAME] [LEVEL] [SECONDS] [DATA] [OPTION...]
  ctrl_c_creation.py build/release/cli/varmo-cli o.tar.xz max 3
  ctrl_c_creation.py build/release/cli/varmo-cli o.7z max 3 text -p x --threads 1

In a fresh temporary folder it makes the input big.bin: DATA "zeros" (the
default) is a sparse file of 2 GiB of zeros (no disk space used), which most
encoders run through fast; "text" is 256 MiB of words (64 MiB of random
choices from a vocabulary, four times), on which the slow levels spend
seconds per chunk, job or block. It runs `a -l LEVEL OPTION... ARCHIVE_NAME
big.bin` (defaults: o.tar.xz, max, 3 s), sends SIGINT after SECONDS, and
reports the exit code, the time
from the signal to the exit, the peak resident memory before and after the
signal (sampled from /proc every 20 ms) and what is left in the folder.

Expected: exit 4 within 2 s, no higher peak after the signal than before
it (16 MiB of sampling noise allowed), nothing left but big.bin. Exits 1 when any of these fails.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

GiB = 1 << 30
SAMPLE = 0.02
LIMIT_SECONDS = 2.0
# Sampling noise allowed on the peak after the signal.
SLACK_KIB = 16 * 1024
MiB = 1 << 20
TEXT_UNIQUE = 64 * MiB
TEXT_REPEATS = 4
TEXT_WORDS = 5000


def make_input(path, data):
    """Writes big.bin: a sparse 2 GiB of zeros, or 256 MiB of words."""
    with open(path, "wb") as f:
        if data == "zeros":
            f.truncate(2 * GiB)
            return
        if data != "text":
            sys.exit(f"unknown DATA {data!r}: zeros or text")
        rng = random.Random(1)
        letters = "etaoinshrdlucmfwypvbgkjqxz"
        vocabulary = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(TEXT_WORDS)]
        text = bytearray()
        while len(text) < TEXT_UNIQUE:
            text += (" ".join(rng.choices(vocabulary, k=100000)) + "\n").encode()
        for _ in range(TEXT_REPEATS):
            f.write(text[:TEXT_UNIQUE])


def rss_kib(pid):
    """Resident memory of the process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cli = os.path.abspath(sys.argv[1])
    archive = sys.argv[2] if len(sys.argv) > 2 else "o.tar.xz"
    level = sys.argv[3] if len(sys.argv) > 3 else "max"
    delay = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
    data = sys.argv[5] if len(sys.argv) > 5 else "zeros"
    options = sys.argv[6:]

    with tempfile.TemporaryDirectory() as work:
        make_input(os.path.join(work, "big.bin"), data)
        started = time.monotonic()
        proc = subprocess.Popen([cli, "a", "-l", level, *options, archive, "big.bin"], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        before = 0
        while time.monotonic() - started < delay and proc.poll() is None:
            before = max(before, rss_kib(proc.pid) or 0)
            time.sleep(SAMPLE)
        signalled = time.monotonic()
        proc.send_signal(signal.SIGINT)
        after = 0
        while proc.poll() is None:
            after = max(after, rss_kib(proc.pid) or 0)
            time.sleep(SAMPLE)
        ended = time.monotonic()
        err = proc.stderr.read().decode(errors="replace").strip()
        left = sorted(n for n in os.listdir(work) if n != "big.bin")

    took = ended - signalled
    print(f"a -l {level} {' '.join(options + [archive])} ({data}), SIGINT after {delay:.1f} s")
    print(f"  exit code          {proc.returncode}")
    print(f"  signal to exit     {took:.2f} s")
    print(f"  peak before signal {before / 1024:.0f} MiB")
    print(f"  peak after signal  {after / 1024:.0f} MiB")
    print(f"  left behind        {left or 'nothing'}")
    print(f"  last message       {err.splitlines()[-1] if err else ''}")
    ok = proc.returncode == 4 and took <= LIMIT_SECONDS and after <= before + SLACK_KIB and not left
    print("  OK" if ok else "  FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
