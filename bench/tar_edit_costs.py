#!/usr/bin/env python3
"""What adding one small file to a large TAR costs, per format. By hand,
never in CI:

  bench/tar_edit_costs.py [--cli build/release/cli/varmo-cli] [--before OTHER-VARMO-CLI]
                          [--mb 300] [--xz-mb 64] [--runs 3] [--data DIR] [--only EXT]

The archives hold a tree of --mb MB made once under --data (default
bench/data/tar_edit, kept): half text that compresses well, half random
bytes, in files of 1 to 8 MB with a few hundred small ones between them.
GNU tar writes tar, tar.gz and tar.zst of it, and a tar.xz of the first
--xz-mb MB of it only (xz takes minutes for what gzip does in seconds, for
varmo as for tar), in one xz block as `tar -cJf` makes it: such a stream
can only be decoded on one thread, which makes every extra reading of it
show. Each run edits a fresh copy of the archive (the copy is
not timed) with `varmo-cli edit COPY --add new.txt`; for the plain tar,
`tar -rf COPY new.txt` does the same as a yardstick. The table gives the
median wall time and peak resident set (`/usr/bin/time`) and, with
--before, the ratio to that build's same edit. Each command runs --runs
times (xz: once, unless --only names it) after no warm-up: the archive is
read from a warm cache anyway, since it was just copied.
"""
import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MB = 1 << 20


def make_tree(src, mb):
    if (src / ".done").exists():
        return
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(81)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    written = 0
    k = 0
    while written < mb * MB:
        folder = src / f"dir{k // 40:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        size = min(rng.randint(1, 8) * MB, mb * MB - written)
        if k % 2 == 0:
            line = b" ".join(rng.choice(words) for _ in range(4096)) + b"\n"
            data = (line * (size // len(line) + 1))[:size]
        else:
            data = rng.randbytes(size)
        (folder / f"file{k:05d}.bin").write_bytes(data)
        for s in range(20):  # small files between the large ones
            (folder / f"small{k:05d}_{s:02d}.txt").write_bytes(rng.randbytes(rng.randint(10, 4000)))
        written += size
        k += 1
    (src / ".done").write_text("")


def make_archives(data, mb, xz_mb):
    src = data / "src"
    make_tree(src, mb)
    names = sorted(p.name for p in src.iterdir() if p.is_dir())
    archives = {}
    for ext, flags in (("tar", []), ("tar.gz", ["-z"]), ("tar.zst", ["--zstd"])):
        archive = data / f"big.{ext}"
        if not archive.exists():
            subprocess.run(["tar", "-C", str(src), "-cf", str(archive)] + flags + names, check=True)
        archives[ext] = archive
    archive = data / "big.tar.xz"
    if not archive.exists():
        total, some = 0, []
        for path in sorted(p for p in src.rglob("*") if p.is_file() and p.name != ".done"):
            if total >= xz_mb * MB:
                break
            some.append(str(path.relative_to(src)))
            total += path.stat().st_size
        subprocess.run(["tar", "-C", str(src), "-cJf", str(archive), "-T", "-"], input="\n".join(some) + "\n",
                       text=True, check=True)
    archives["tar.xz"] = archive
    return archives


def measure(cmd, archive, work, runs):
    results = []
    for _ in range(runs):
        copy = work / archive.name
        shutil.copyfile(archive, copy)
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + [str(copy) if c == "{}" else c for c in cmd],
                           cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall, peak = r.stderr.strip().splitlines()[-1].split()
        results.append((float(wall), int(peak) / 1024, r.returncode))
        copy.unlink()
    return statistics.median(r[0] for r in results), statistics.median(r[1] for r in results), results[-1][2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--mb", type=int, default=300)
    ap.add_argument("--xz-mb", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--data", default=str(ROOT / "bench/data/tar_edit"))
    ap.add_argument("--only", help="one format: tar, tar.gz, tar.zst or tar.xz")
    args = ap.parse_args()
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    archives = make_archives(data, args.mb, args.xz_mb)
    work = data / "work"
    work.mkdir(exist_ok=True)
    (work / "new.txt").write_text("one small new file\n")

    tools = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    print("| archive | MB | tool | wall s | peak MB | exit | vs before wall |")
    print("|---|---|---|---|---|---|---|")
    for ext, archive in archives.items():
        if args.only and ext != args.only:
            continue
        runs = 1 if ext == "tar.xz" and not args.only else args.runs
        rows = [(name, measure([cli, "edit", "{}", "--add", "new.txt"], archive, work, runs)) for name, cli in tools]
        if ext == "tar":
            rows.append(("tar -rf", measure(["tar", "-rf", "{}", "new.txt"], archive, work, runs)))
        base = dict(rows).get("varmo before")
        size = archive.stat().st_size / MB
        for name, (wall, peak, code) in rows:
            ratio = f"{wall / base[0]:.2f}x" if base and name == "varmo" and base[0] > 0 else "-"
            print(f"| {ext} | {size:.0f} | {name} | {wall:.2f} | {peak:.0f} | {code} | {ratio} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
