#!/usr/bin/env python3
"""What a large 7z header costs to list and test, against 7zz. By hand,
never in CI:

  bench/sevenz_header_costs.py [--cli build/release/cli/varmo-cli] [--runs 3]
                               [--before OTHER-VARMO-CLI] [--data DIR]

The archives: entries1m.7z (1 M empty files named "a" in under 1 KB, from
hostile_7z_headers.py), folders4m.7z (4 M empty folders in 2.5 KB: varmo
refuses it as damage), and ordinary200k.7z, what `7zz a -mx1` makes of 400
folders of 500 small text files each (made once under --data, default
bench/data/sevenz_headers, and kept). Each command runs once to warm up, then
--runs times; the table gives the median wall time and the median peak
resident set (`/usr/bin/time`), and for varmo the ratio to 7zz's same
command ("l" for "l --json"). --before adds the rows of another build (the
figures before a change). Output goes to /dev/null.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_ordinary(data):
    archive = data / "ordinary200k.7z"
    if archive.exists():
        return archive
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for d in range(400):
            folder = src / f"dir{d:03d}" / "sub"
            folder.mkdir(parents=True)
            for f in range(500):
                (folder / f"file_{f:05d}.txt").write_text(f"content {d} {f}\n")
        subprocess.run(["7zz", "a", "-bd", "-bso0", "-mx1", str(archive.resolve()), "src"], cwd=tmp, check=True)
    return archive


def measure(cmd, runs):
    def once():
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        wall, peak = r.stderr.strip().splitlines()[-1].split()
        return float(wall), int(peak) / 1024, r.returncode

    once()
    results = [once() for _ in range(runs)]
    return (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results), results[-1][2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--data", default=str(ROOT / "bench/data/sevenz_headers"))
    args = ap.parse_args()
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(ROOT / "bench/hostile_7z_headers.py"), str(data)], check=True)
    archives = {"entries1m": data / "entries1m.7z", "folders4m": data / "folders4m.7z",
                "ordinary200k": make_ordinary(data)}
    tools = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    cases = [("entries1m", ["l", "l --json", "t"]), ("ordinary200k", ["l", "l --json", "t"]), ("folders4m", ["l"])]

    print("| archive | command | tool | wall s | peak MB | exit | vs 7zz wall | vs 7zz peak |")
    print("|---|---|---|---|---|---|---|---|")
    for name, commands in cases:
        path = str(archives[name])
        peer = {}
        for command in dict.fromkeys(c.split()[0] for c in commands):
            peer[command] = measure(["7zz", command, path], args.runs)
        for command in commands:
            for tool, cli in tools:
                wall, peak, rc = measure([cli] + command.split() + [path], args.runs)
                pw, pp, _ = peer[command.split()[0]]
                print(f"| {name} | {command} | {tool} | {wall:.2f} | {peak:.0f} | {rc} | {wall / pw:.2f}x | {peak / pp:.2f}x |")
        for command, (wall, peak, rc) in peer.items():
            print(f"| {name} | {command} | 7zz | {wall:.2f} | {peak:.0f} | {rc} | - | - |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
