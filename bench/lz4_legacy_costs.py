#!/usr/bin/env python3
"""What `t` of a small LZ4 file costs, in the legacy frame (`lz4 -l`) and in
the normal frame. By hand, never in CI:

  bench/lz4_legacy_costs.py [--cli build/release/cli/varmo-cli] [--runs 5]
                            [--before OTHER-VARMO-CLI]

The files (made in a temporary folder by the `lz4` tool): the same 39 bytes
of text, and 6 MiB of text, each as a legacy and as a normal frame. Each `t`
runs once to warm up, then --runs times; the table gives the median CPU time
(user + system) and the median peak resident set (`/usr/bin/time`), and
with --before the same for another build (the figures before a change).
A legacy frame should cost what the normal frame of the same data costs:
its buffers follow the data, not the 8 MiB block limit.
"""
import argparse
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_files(folder):
    rng = random.Random(5)
    words = ["archive", "block", "frame", "legacy", "stream", "header", "data", "file"]
    big = " ".join(rng.choice(words) for _ in range(800_000)).encode()[: 6 << 20]
    out = []
    for name, data in (("small", b"a short note of thirty-nine bytes, lz4\n"), ("6mib", big)):
        plain = folder / f"{name}.txt"
        plain.write_bytes(data)
        for kind, flag in (("legacy", ["-l"]), ("frame", [])):
            packed = folder / f"{name}-{kind}.txt.lz4"
            subprocess.run(["lz4", "-q", "-f", *flag, str(plain), str(packed)], check=True)
            out.append(packed)
    return out


def timed(cmd):
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        user, system, peak_kb = report.read().split()[-3:]
    return float(user) + float(system), int(peak_kb) / 1024


def measure(cli, archive, runs):
    cmd = [str(cli), "t", str(archive)]
    timed(cmd)
    results = [timed(cmd) for _ in range(runs)]
    return statistics.median(r[0] for r in results), statistics.median(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    builds = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    print("| file | build | CPU s | peak MB |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for archive in make_files(pathlib.Path(tmp)):
            for label, cli in builds:
                cpu, peak = measure(cli, archive, args.runs)
                print(f"| {archive.name} | {label} | {cpu:.2f} | {peak:.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
