#!/usr/bin/env python3
"""Measures how fast one Ctrl-C ends a creation, and what memory it costs:

  ctrl_c_creation.py VARMO_CLI [ARCHIVE_NAME] [LEVEL] [SECONDS]
  ctrl_c_creation.py build/release/cli/varmo-cli o.tar.xz max 3

In a fresh temporary folder it makes a sparse file of 2 GiB of zeros (no
disk space used), runs `a -l LEVEL ARCHIVE_NAME big.bin` (defaults: o.tar.xz,
max, 3 s), sends SIGINT after SECONDS, and reports the exit code, the time
from the signal to the exit, the peak resident memory before and after the
signal (sampled from /proc every 20 ms) and what is left in the folder.

Expected: exit 4 within 2 s, no higher peak after the signal than before
it (16 MiB of sampling noise allowed), nothing left but big.bin. Exits 1 when any of these fails.
"""
import os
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

    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.truncate(2 * GiB)
        started = time.monotonic()
        proc = subprocess.Popen([cli, "a", "-l", level, archive, "big.bin"], cwd=work,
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
    print(f"a -l {level} {archive}, SIGINT after {delay:.1f} s")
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
