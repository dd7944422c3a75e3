#!/usr/bin/env python3
"""What output planning costs an extraction of many small files. By hand,
never in CI:

  bench/planning_costs.py --cli BUILD/cli/varmo-cli [--before OTHER-VARMO-CLI]
                          [--data DIR] [--out bench/results/planning_costs.md]

The tree (made once under --data, default bench/data/planning, and kept):
34,924 small text files in 2,645 folders three levels deep, about 13 files a
folder, as a source tree has them. tree.tar is GNU tar's archive of it
(--sort=name, folder entries included), tree.zip Info-ZIP's (deflate, the same
order, folder entries included).

Each archive is extracted with `x --threads 1` into a new folder under
valgrind's callgrind, which counts the instructions the program executes
(the same on a busy machine, unlike its time). The table gives the total and
the share of ExtractContext::plan_output (inclusive), for each build, and
with --before the ratio of the totals. Release builds, both: a debug build's
counts tell nothing. The table is printed and written to --out.
"""
import argparse
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

FILES = 34_924
TOP, MIDDLE, LOW = 23, 19, 5  # folders at each level: 23 + 437 + 2185


def relative_name(i):
    return f"lib{i % TOP:02d}/sub{(i // TOP) % MIDDLE:02d}/grp{(i // (TOP * MIDDLE)) % LOW}/file{i:05d}.txt"


def make_tree(tree):
    tmp = tree.with_name(tree.name + ".tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    for i in range(FILES):
        path = tmp / relative_name(i)
        path.parent.mkdir(parents=True, exist_ok=True)
        # 100 to 900 bytes of text that differs between files.
        line = f"line of file {i}: {'abcdefghij' * (i % 7 + 1)}\n"
        path.write_text(line * (1 + (i * 7919) % 9))
    tmp.rename(tree)


def sorted_members(tree):
    names = []
    for folder, dirs, files in os.walk(tree):
        rel = pathlib.Path(folder).relative_to(tree)
        if str(rel) != ".":
            names.append(f"{rel}/")
        names.extend(str(rel / f) if str(rel) != "." else f for f in files)
    return sorted(names)


def archives(data):
    data = data.resolve()
    data.mkdir(parents=True, exist_ok=True)
    tree = data / "tree"
    if not tree.exists():
        make_tree(tree)
    tar, zip_ = data / "tree.tar", data / "tree.zip"
    if not tar.exists():
        subprocess.run(["tar", "--sort=name", "--format=gnu", "-cf", str(tar), "-C", str(tree), "."], check=True)
    if not zip_.exists():
        listing = "\n".join(sorted_members(tree)) + "\n"
        subprocess.run(["zip", "-q", "-X", "-@", str(zip_)], input=listing, text=True, cwd=tree, check=True)
    return [tar, zip_]


def count(cli, archive):
    """Total instructions and plan_output's inclusive share of `x --threads 1`."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = f"{tmp}/cg.out"
        run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                              str(cli), "x", "--threads", "1", "-q", str(archive), "-o", f"{tmp}/dest"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if run.returncode != 0:
            sys.exit(f"{cli} x {archive.name} failed:\n{run.stderr[-2000:]}")
        extracted = sum(len(files) for _, _, files in os.walk(f"{tmp}/dest"))
        if extracted != FILES:
            sys.exit(f"{cli} x {archive.name}: {extracted} files, not {FILES}")
        total = int(re.search(r"Collected : (\d+)", run.stderr).group(1))
        annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                                  capture_output=True, text=True, check=True).stdout
        plan = None
        for line in annotate.splitlines():
            if "ExtractContext::plan_output" in line:
                plan = int(line.split()[0].replace(",", ""))
                break
        return total, plan


def describe(cli):
    """The commit a build was made from, when its folder lies in a work tree."""
    head = subprocess.run(["git", "-C", str(pathlib.Path(cli).resolve().parent), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True, check=False)
    return head.stdout.strip() or "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--before")
    ap.add_argument("--data", default=str(ROOT / "bench/data/planning"))
    ap.add_argument("--out", default=str(ROOT / "bench/results/planning_costs.md"))
    args = ap.parse_args()

    builds = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    lines = [
        "# Output planning: instructions of `x --threads 1` on 34,924 small files",
        "",
        f"Made by bench/planning_costs.py on {datetime.date.today()}: callgrind instruction counts "
        "(release builds), one extraction into a new folder each.",
        "",
        "| archive | build | commit | instructions | plan_output (inclusive) | plan_output per file | vs before |",
        "|---|---|---|---|---|---|---|",
    ]
    for archive in archives(pathlib.Path(args.data)):
        rows = [(label, cli, *count(cli, archive)) for label, cli in builds]
        base = rows[-1][2] if args.before else None
        for label, cli, total, plan in rows:
            ratio = f"{total / base:.3f}x" if base and label == "varmo" else "-"
            shown_plan = f"{plan / 1e6:.1f} M" if plan else "-"
            per_file = f"{plan / FILES:,.0f}" if plan else "-"
            lines.append(f"| {archive.name} | {label} | {describe(cli)} | {total / 1e9:.3f} G | {shown_plan} | "
                         f"{per_file} | {ratio} |")
    text = "\n".join(lines) + "\n"
    print(text, end="")
    pathlib.Path(args.out).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
