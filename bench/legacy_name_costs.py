#!/usr/bin/env python3
"""What choosing and applying a legacy code page costs a listing. By hand,
never in CI:

  bench/legacy_name_costs.py [--cli build/release/cli/varmo-cli] [--runs 5]
                             [--before OTHER-VARMO-CLI] [--data DIR]
                             [--instructions]

The archives (made once under --data, default bench/data/legacy_names, and
kept): cp949_20k.zip, 20,000 empty files whose names are Korean in CP949
without the UTF-8 flag (as Korean Windows tools write them), in 100 folders;
cp1251_20k.tar, the same in Russian in windows-1251, a GNU TAR. Each `l`
runs once to warm up, then --runs times; the table gives the median wall
time and the median peak resident set (`/usr/bin/time`), and with --before
the same for another build (the figures before a change) and the ratio.
--instructions adds the instructions each listing executes, counted by
valgrind's callgrind (slow, but the same on a busy machine). Output goes to
/dev/null.
"""
import argparse
import io
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

KOREAN = ["보고서", "사진", "회의록", "견적서", "계약서", "일정표", "목록", "메모", "여름 휴가", "프로젝트 계획"]
RUSSIAN = ["Отчёт", "Фото", "Договор", "Смета", "Счёт", "План работ", "Список", "Заметки", "Лето", "Проект"]
ENTRIES = 20_000


def names(words, ext):
    for i in range(ENTRIES):
        yield f"{words[i % 10]} {i // 100:03d}/{words[(i // 10) % 10]} {i:05d}.{ext}"


class RawName(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800


def make_zip(path):
    warnings.filterwarnings("ignore", "Duplicate name")
    with zipfile.ZipFile(path, "w") as z:
        for name in names(KOREAN, "txt"):
            info = RawName("x")
            info.raw = name.encode("cp949")
            z.writestr(info, b"")


def make_tar(path):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, encoding="cp1251") as t:
        for name in names(RUSSIAN, "doc"):
            info = tarfile.TarInfo(name)
            t.addfile(info, io.BytesIO(b""))


def archives(data):
    data.mkdir(parents=True, exist_ok=True)
    out = []
    for file, make in (("cp949_20k.zip", make_zip), ("cp1251_20k.tar", make_tar)):
        path = data / file
        if not path.exists():
            make(path)
        out.append(path)
    return out


def timed(cmd):
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        wall, peak_kb = report.read().split()[-2:]
    return float(wall), int(peak_kb) / 1024


def instructions(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out"] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        m = re.search(r"Collected : (\d+)", out.stderr)
        return int(m.group(1)) if m else None


def measure(cli, archive, runs, count):
    cmd = [str(cli), "l", str(archive)]
    timed(cmd)
    results = [timed(cmd) for _ in range(runs)]
    wall = statistics.median(r[0] for r in results)
    peak = statistics.median(r[1] for r in results)
    return wall, peak, instructions(cmd) if count else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--data", default=str(ROOT / "bench/data/legacy_names"))
    ap.add_argument("--instructions", action="store_true")
    args = ap.parse_args()

    builds = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    print("| archive | build | wall s | peak MB | instructions | vs before (wall) | vs before (instructions) |")
    print("|---|---|---|---|---|---|---|")
    for archive in archives(pathlib.Path(args.data)):
        rows = {label: measure(cli, archive, args.runs, args.instructions) for label, cli in builds}
        base = rows.get("varmo before")
        for label, (wall, peak, count) in rows.items():
            ratio = f"{wall / base[0]:.2f}x" if base and label == "varmo" and base[0] > 0 else "-"
            iratio = f"{count / base[2]:.3f}x" if base and label == "varmo" and count and base[2] else "-"
            shown = f"{count / 1e6:.1f} M" if count else "-"
            print(f"| {archive.name} | {label} | {wall:.3f} | {peak:.0f} | {shown} | {ratio} | {iratio} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
