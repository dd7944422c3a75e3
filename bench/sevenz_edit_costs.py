#!/usr/bin/env python3
"""What a 7z edit that replaces every entry costs, by hand, never in CI:

  bench/sevenz_edit_costs.py [--cli build/release/cli/varmo-cli] [--before OTHER-VARMO-CLI]
                             [--files 10000,20000] [--runs 3] [--data DIR] [--format 7z]

For each number of --files, a folder "docs" of that many small files (100
to 2,000 bytes of text, seeded) is made once under --data (default
bench/data/sevenz_edit, kept, on the file system the edits run on), packed
into base.7z by --cli (untimed), and then every file is changed. Each run
edits a fresh copy of base.7z (the copy is not timed) with `varmo-cli edit
COPY --add docs`, so every entry is replaced; the builds take turns run by
run, so a machine that drifts weighs on both. The table gives the median
wall, user and system seconds (`/usr/bin/time`) and the median count of
write requests the block device under --data completed during the run
(/sys/class/block/<device>/stat; "-" where the device cannot be found; on
a shared disk other programs' writes count too, a loop-mounted image of its
own counts only the edit's), and, with --before, the ratio of the median
walls. --format zip or tar runs the same edit of a ZIP or TAR instead.
"""
import argparse
import pathlib
import random
import shutil
import statistics
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_docs(folder, count, version):
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(count)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
    for i in range(count):
        size = rng.randint(100, 2000)
        text = version + b" " + b" ".join(rng.choice(words) for _ in range(size // 5))
        (folder / f"f{i:06d}.txt").write_bytes(text[:size] + b"\n")


def make_set(data, cli, count, fmt):
    place = data / f"{count}"
    base = place / f"base.{fmt}"
    if (place / ".done").exists() and base.exists():
        return place, base
    shutil.rmtree(place, ignore_errors=True)
    make_docs(place / "docs", count, b"old")
    subprocess.run([cli, "a", "-q", base.name, "docs"], cwd=place, check=True, stdout=subprocess.DEVNULL)
    make_docs(place / "docs", count, b"new")
    (place / ".done").write_text("")
    return place, base


def block_device_stat(path):
    """The /sys stat file of the block device that holds `path`, if any."""
    source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "-T", str(path)], capture_output=True,
                            text=True).stdout.strip()
    name = pathlib.Path(source.split("[")[0]).name
    stat = pathlib.Path("/sys/class/block") / name / "stat"
    return stat if name and stat.exists() else None


def writes_done(stat):
    return int(stat.read_text().split()[4]) if stat else 0


def edit_once(cli, place, base, stat):
    copy = place / ("edited" + base.suffix)
    shutil.copyfile(base, copy)
    subprocess.run(["sync", "-f", str(copy)], check=False)
    before = writes_done(stat)
    r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S", cli, "edit", "-q", copy.name, "--add", "docs"], cwd=place,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # What the edit left to write back is written now, and counted with it.
    subprocess.run(["sync", "-f", str(copy)], check=False)
    writes = writes_done(stat) - before
    wall, user, system = (float(x) for x in r.stderr.strip().splitlines()[-1].split())
    copy.unlink()
    return wall, user, system, writes, r.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--files", default="10000,20000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--data", default=str(ROOT / "bench/data/sevenz_edit"))
    ap.add_argument("--format", default="7z", choices=["7z", "zip", "tar"])
    args = ap.parse_args()
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    stat = block_device_stat(data)
    tools = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    print(f"device: {stat.parent.name if stat else '-'}")
    print("| files | build | wall s | user s | sys s | write requests | exit | vs before wall |")
    print("|---|---|---|---|---|---|---|---|")
    for count in (int(n) for n in args.files.split(",")):
        place, base = make_set(data, args.cli, count, args.format)
        results = {name: [] for name, _ in tools}
        for _ in range(args.runs):
            for name, cli in tools:
                results[name].append(edit_once(cli, place, base, stat))
        medians = {name: [statistics.median(r[i] for r in rows) for i in range(4)] for name, rows in results.items()}
        base_wall = medians["varmo before"][0] if args.before else None
        for name, (wall, user, system, writes) in medians.items():
            ratio = f"{wall / base_wall:.2f}x" if base_wall and name == "varmo" else "-"
            code = results[name][-1][4]
            shown = f"{writes:.0f}" if stat else "-"
            print(f"| {count} | {name} | {wall:.2f} | {user:.2f} | {system:.2f} | {shown} | {code} | {ratio} |",
                  flush=True)


if __name__ == "__main__":
    main()
