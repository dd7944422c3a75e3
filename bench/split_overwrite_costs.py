#!/usr/bin/env python3
"""What writing a split set over an older one costs, by hand, never in CI:

  bench/split_overwrite_costs.py [--cli build/release/cli/varmo-cli] [--before OTHER-VARMO-CLI]
                                 [--mb 1024] [--split 100m] [--runs 5] [--data DIR]

--mb MB of random bytes (incompressible, in files of 64 MB) are made once
under --data (default bench/data/split_overwrite, kept, on the file system
the sets are written to). Each run writes `a --overwrite -l store --split
SPLIT set.zip src` over the set the run before it left (the first over
one made untimed), so every run replaces a whole set: the new volumes are
synced, then renamed over the old ones as one group. The table gives the
median wall, user and system seconds (`/usr/bin/time`) over --runs and,
with --before, each build's median and the ratio of the medians. The two
builds take turns run by run, so a machine that drifts weighs on both.
"""
import argparse
import pathlib
import random
import statistics
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
MB = 1 << 20


def make_source(src, mb):
    if (src / ".done").exists():
        return
    src.mkdir(parents=True, exist_ok=True)
    rng = random.Random(107)
    k = 0
    left = mb * MB
    while left > 0:
        size = min(64 * MB, left)
        (src / f"part{k:03d}.bin").write_bytes(rng.randbytes(size))
        left -= size
        k += 1
    (src / ".done").write_text("")


def write_set(cli, work, split):
    cmd = ["/usr/bin/time", "-f", "%e %U %S", cli, "a", "--overwrite", "-l", "store", "--split", split,
           "set.zip", "src"]
    r = subprocess.run(cmd, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall, user, system = (float(x) for x in r.stderr.strip().splitlines()[-1].split())
    return wall, user, system, r.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--split", default="100m")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--data", default=str(ROOT / "bench/data/split_overwrite"))
    args = ap.parse_args()
    data = pathlib.Path(args.data)
    make_source(data / "src", args.mb)
    tools = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    write_set(args.cli, data, args.split)  # the first set, untimed
    results = {name: [] for name, _ in tools}
    for _ in range(args.runs):
        for name, cli in tools:
            results[name].append(write_set(cli, data, args.split))
    print(f"| build | MB | split | wall s | user s | sys s | exit | vs before wall |")
    print("|---|---|---|---|---|---|---|---|")
    medians = {name: [statistics.median(r[i] for r in rows) for i in range(3)] for name, rows in results.items()}
    base = medians.get("varmo before")
    for name, (wall, user, system) in medians.items():
        ratio = f"{wall / base[0]:.2f}x" if base and name == "varmo" and base[0] > 0 else "-"
        code = results[name][-1][3]
        print(f"| {name} | {args.mb} | {args.split} | {wall:.2f} | {user:.2f} | {system:.2f} | {code} | {ratio} |")


if __name__ == "__main__":
    main()
