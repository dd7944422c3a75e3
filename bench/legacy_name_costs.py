#!/usr/bin/env python3
"""What choosing and applying a legacy code page costs a listing. By hand,
never in CI:

  bench/legacy_name_costs.py [--cli build/release/cli/varmo-cli] [--runs 5]
                             [--before OTHER-VARMO-CLI] [--data DIR]
                             [--instructions] [--only TEXT]

The archives (made once under --data, default bench/data/legacy_names, and
kept): 20,000 empty files in 100 folders whose names are in a legacy code
page without the UTF-8 flag, as the tools of that language's Windows write
them: cp949_20k.zip (Korean, CP949), sjis_20k.zip (Japanese, Shift_JIS),
gbk_20k.zip (Chinese, GBK), cp1251_20k.zip and cp1251_20k.tar (Russian,
windows-1251, the TAR a GNU one), cp1250_20k.zip and cp1250_20k.tar (Czech,
windows-1250); and one_cp1252.tar, a single file "Käse.jpg" in
windows-1252, listed with --json: what a small archive's listing pays
for choosing its page (the start of the program, mostly). Each `l` runs once
to warm up, then --runs times; the table gives the median wall time and the
median peak resident set (`/usr/bin/time`), and with --before the same for
another build (the figures before a change) and the ratio. --instructions
adds the instructions each listing executes, counted by valgrind's callgrind
(slow, but the same on a busy machine). Output goes to /dev/null.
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
CZECH = ["Zpráva", "Fotky", "Smlouva", "Rozpočet", "Účet", "Plán prací", "Seznam", "Poznámky", "Léto", "Projekt"]
JAPANESE = ["報告書", "写真", "議事録", "見積書", "契約書", "予定表", "一覧", "メモ", "夏休み", "プロジェクト計画"]
CHINESE = ["报告", "照片", "会议记录", "报价单", "合同", "日程表", "目录", "备忘录", "暑假", "项目计划"]
ENTRIES = 20_000


def names(words, ext):
    for i in range(ENTRIES):
        yield f"{words[i % 10]} {i // 100:03d}/{words[(i // 10) % 10]} {i:05d}.{ext}"


class RawName(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800


def zip_of(words, ext, codec):
    def make(path):
        warnings.filterwarnings("ignore", "Duplicate name")
        with zipfile.ZipFile(path, "w") as z:
            for name in names(words, ext):
                info = RawName("x")
                info.raw = name.encode(codec)
                z.writestr(info, b"")
    return make


def tar_of(listed, codec):
    def make(path):
        with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, encoding=codec) as t:
            for name in listed():
                t.addfile(tarfile.TarInfo(name), io.BytesIO(b""))
    return make


# (file, how it is made, the listing's options)
ARCHIVES = [
    ("one_cp1252.tar", tar_of(lambda: ["Käse.jpg"], "cp1252"), ["--json"]),
    ("cp949_20k.zip", zip_of(KOREAN, "txt", "cp949"), []),
    ("sjis_20k.zip", zip_of(JAPANESE, "txt", "shift_jis"), []),
    ("gbk_20k.zip", zip_of(CHINESE, "txt", "gbk"), []),
    ("cp1251_20k.zip", zip_of(RUSSIAN, "doc", "cp1251"), []),
    ("cp1251_20k.tar", tar_of(lambda: names(RUSSIAN, "doc"), "cp1251"), []),
    ("cp1250_20k.zip", zip_of(CZECH, "doc", "cp1250"), []),
    ("cp1250_20k.tar", tar_of(lambda: names(CZECH, "doc"), "cp1250"), []),
]


def archives(data):
    data.mkdir(parents=True, exist_ok=True)
    out = []
    for file, make, options in ARCHIVES:
        path = data / file
        if not path.exists():
            make(path)
        out.append((path, options))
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


def measure(cli, archive, options, runs, count):
    cmd = [str(cli), "l"] + options + [str(archive)]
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
    ap.add_argument("--only", help="measure only the archives whose file name holds this text")
    args = ap.parse_args()

    builds = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    print("| archive | build | wall s | peak MB | instructions | vs before (wall) | vs before (instructions) |")
    print("|---|---|---|---|---|---|---|")
    for archive, options in archives(pathlib.Path(args.data)):
        if args.only and args.only not in archive.name:
            continue
        rows = {label: measure(cli, archive, options, args.runs, args.instructions) for label, cli in builds}
        base = rows.get("varmo before")
        for label, (wall, peak, count) in rows.items():
            ratio = f"{wall / base[0]:.2f}x" if base and label == "varmo" and base[0] > 0 else "-"
            iratio = f"{count / base[2]:.3f}x" if base and label == "varmo" and count and base[2] else "-"
            shown = f"{count / 1e6:.1f} M" if count else "-"
            print(f"| {archive.name} | {label} | {wall:.3f} | {peak:.0f} | {shown} | {ratio} | {iratio} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
