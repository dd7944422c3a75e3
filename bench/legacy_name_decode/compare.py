#!/usr/bin/env python3
"""The name sets of bench/legacy_name_readings.py decoded as a ZIP listing
decodes them, by drivers built from several commits (build.sh), without
writing or listing archives. By hand:

  bench/legacy_name_decode/compare.py LABEL=DRIVER [LABEL=DRIVER ...]
                                      [--groups G1,G2] [--wrong FILE]

The first driver is this build. Prints per group, then per code page and
single or several legacy names (the groups of legacy names only), the sets
each build decodes right; --wrong
writes the sets this build decodes wrong (and which other build had them
right).
"""
import argparse
import collections
import importlib.util
import pathlib
import subprocess
import unicodedata

HERE = pathlib.Path(__file__).resolve().parent
loader_info = importlib.util.spec_from_file_location("readings", HERE.parent / "legacy_name_readings.py")
readings = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(readings)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("drivers", nargs="+")
    ap.add_argument("--groups")
    ap.add_argument("--wrong")
    args = ap.parse_args()
    drivers = [tuple(d.split("=", 1)) for d in args.drivers]
    wanted = set(args.groups.split(",")) if args.groups else None
    sets = [(g, s, n) for g, s, n, _ in readings.sets() if wanted is None or g in wanted]
    lines = "".join(s + "\t" + "\t".join(readings.encode(n, c).hex() for n, c in names) + "\n" for _, s, names in sets)
    decoded = {}
    for label, driver in drivers:
        out = subprocess.run([driver], input=lines.encode(), capture_output=True, check=True).stdout.decode()
        decoded[label] = {line.split("\t")[0]: line.split("\t")[1:] for line in out.splitlines()}
    labels = [label for label, _ in drivers]
    by_group = collections.defaultdict(collections.Counter)
    by_page = collections.defaultdict(collections.Counter)
    wrong = []
    for group, stem, names in sets:
        expected = [unicodedata.normalize("NFC", n).rstrip("/") for n, _ in names]
        legacy = [c for n, c in names if c != "utf-8" and not n.isascii()]
        page = (legacy or ["utf-8"])[0], "several" if len(legacy) > 1 else "single"
        right = {label: decoded[label].get(stem, ["?"])[1:] == expected for label in labels}
        for label in labels:
            by_group[group][label] += right[label]
            if not group.startswith("mixed"):
                by_page[page][label] += right[label]
        by_group[group]["n"] += 1
        if not group.startswith("mixed"):
            by_page[page]["n"] += 1
        if not right[labels[0]]:
            others = [label for label in labels[1:] if right[label]]
            wrong.append(f"{stem} (right in: {', '.join(others) or 'none'}): {' | '.join(decoded[labels[0]][stem])}")
    print("| group | sets | " + " | ".join(labels) + " |")
    print("|---|---|" + "---|" * len(labels))
    for group, c in sorted(by_group.items()):
        print(f"| {group} | {c['n']} | " + " | ".join(str(c[label]) for label in labels) + " |")
    print("\n| code page | legacy names | sets | " + " | ".join(labels) + " |")
    print("|---|---|---|" + "---|" * len(labels))
    for (page, kind), c in sorted(by_page.items()):
        print(f"| {page} | {kind} | {c['n']} | " + " | ".join(str(c[label]) for label in labels) + " |")
    if args.wrong:
        pathlib.Path(args.wrong).write_text("\n".join(wrong) + "\n")


if __name__ == "__main__":
    main()
