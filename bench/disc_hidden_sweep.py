#!/usr/bin/env python3
"""Random sound disc images with hidden files, hard links, empty files and
files of one size, from genisoimage and xorriso; each listed, tested and
extracted by varmo-cli, and then given one field of damage in one tree:

  disc_hidden_sweep.py build/release/cli/varmo-cli [--images 300] [--seed 1] [--first 0]
                       [--against OLD/varmo-cli]

Beside the plain trees, images of four more kinds: trees deeper than ISO
9660 allows (Rock Ridge relocates their folders; with and without
-hide-rr-moved, from genisoimage and xorriso), some with a path longer than
240 characters, which the writers leave out of Joliet; trees with links to
folders that the writer follows (-f), so that two folders show one
directory; and long names, which the plain tree cuts to 8.3 and Joliet at 64
characters. Images of long names get a size set to 0 in a record whose name
the other tree spells otherwise. Two more kinds: "alike", an empty file
hidden from the ISO 9660 / Rock Ridge tree and a file of data hidden from
Joliet whose names begin alike, every file of one time (the writer may give
the empty file the other's start); "clink", a file record whose Rock Ridge
TF entry becomes a CL entry leading to a folder's directory, after which x
must not write a copy of the folder in the file's place. With --against, each damage is also given
to an older varmo-cli, and a damage it said that is now silent is a failure.

Two kinds more. "legacy" (among the default turns): Rock Ridge names in a
legacy code page (words of Western Europe, Cyrillic, Korean or Japanese in
windows-1252, windows-1251, EUC-KR or Shift_JIS, as older Linux systems
wrote them), names longer than Joliet's 64 characters and files kept out of
Joliet; the names must come out as their code page reads them and no file
may be missing. "manylinks" (run when --kinds names it: its images hold up
to 400,000 entries): one folder of up to 12,000 files that many symbolic
links lead to, followed with -f; genisoimage gives every link's record the
folder's one directory, so that its files are shown again under each. Past
the reader's bound on entries shown again the image must say so (exit 2
and a warning) and still give every file at least once, each written right.

A sound image must list, test and extract with exit 0 and no warning, and
its files must come out whole as the tree read first shows them (Rock
Ridge, else Joliet): files hidden from that tree left out. A damaged one
must be said (exit 2 from l and t). Every damage is one a writer never
makes, on a file both trees show: the record marked associated, its size
made 0 or one block shorter or longer, its extent moved onto another file
of its size, into another file's data, to the image's start or into the
volume descriptors, a Rock Ridge file type of a pipe, a folder record that
lost its flag. The run prints both figures and the images that fail, each
with the command that made it; the last figures are in
bench/results/disc_hidden_sweep.md.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

BLOCK = 2048
SIZES = [0, 0, 1, 2, 5, 100, 2048, 3000, 3000, 8000, 8000, 5000]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


# ---------------------------------------------------------------------------
# The source tree and the image
# ---------------------------------------------------------------------------

KINDS = ["hidden", "deep", "links", "names"]


def file_name(rng, kind, k, rock_ridge):
    """The name of file k: f<k>.bin, or for long names one longer than 8.3,
    with Rock Ridge also one longer than Joliet's 64 characters."""
    if kind != "names" or rng.random() < 0.3:
        return f"f{k}.bin"
    length = rng.choice([12, 20, 40, 70, 90] if rock_ridge else [12, 20, 40, 50])
    stem = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_-") for _ in range(length))
    return f"{k}{stem}{rng.choice(['.bin', '.text', ''])}"


def make_source(rng, root, kind="hidden", rock_ridge=True):
    """Files f<k>.bin in the root and in folders, hard links l<k>.bin of some.
    Deep trees add a chain of folders more than 8 levels deep with files in
    it, and maybe a path longer than 240 characters; links to folders add
    two symbolic links to folders. Returns {relative path: bytes},
    {relative path: the path it links to}, {link: the folder it leads to}."""
    if kind in OWN_SOURCES:
        return OWN_SOURCES[kind](rng, root)
    folders = ["", *[f"d{j}" for j in range(rng.randint(0 if kind != "links" else 1, 2))]]
    if len(folders) > 1 and rng.random() < 0.3:
        folders.append(f"{folders[1]}/s0")
    if kind == "deep":
        chain = "/".join(f"level{j}" for j in range(rng.randint(9, 12)))
        folders += [chain, chain.rsplit("/", 1)[0]]
        if rng.random() < 0.5:
            folders.append("/".join(["p" * 60] * 4))
    files, links, folder_links = {}, {}, {}
    for k in range(rng.randint(3, 9)):
        path = os.path.join(rng.choice(folders), file_name(rng, kind, k, rock_ridge))
        files[path] = rng.randbytes(rng.choice(SIZES))
    data = [p for p, b in files.items() if b]
    for k in range(rng.randint(0, 2) if data else 0):
        target = rng.choice(data)
        links[os.path.join(rng.choice(folders), f"l{k}.bin")] = target
    for path, content in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)
    for path, target in links.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        os.link(os.path.join(root, target), os.path.join(root, path))
    if kind == "links":
        made = [f for f in folders[1:] if os.path.isdir(os.path.join(root, f))]
        for j, target in enumerate(rng.sample(made, min(2, len(made)))):
            link = f"link{j}"
            os.symlink(os.path.relpath(os.path.join(root, target), root), os.path.join(root, link))
            folder_links[link] = target
    return files, links, folder_links


def followed(paths, folder_links):
    """Every path of `paths` also under each link to a folder holding it."""
    out = dict(paths)
    for link, target in folder_links.items():
        for p, v in paths.items():
            if p.startswith(target + "/"):
                out[link + p[len(target):]] = v
    return out


WRITERS = {
    "hidden": ["genisoimage -J -R", "genisoimage -J", "xorriso -as mkisofs -J -R", "xorriso"],
    "deep": ["genisoimage -J -r -hide-rr-moved", "genisoimage -J -R", "xorriso -as mkisofs -J -r -hide-rr-moved",
             "xorriso -as mkisofs -J -R -hide-rr-moved", "xorriso -as mkisofs -J -r"],
    "links": ["genisoimage -f -R", "genisoimage -f -R -J", "genisoimage -f -J", "xorriso -as mkisofs -f -R -J"],
    "names": ["genisoimage -J -R", "genisoimage -J", "xorriso -as mkisofs -J -R", "xorriso -rockridge off"],
}


def writer_of(rng, kind):
    return rng.choice(WRITERS[kind])


def make_image(rng, src, out, paths, writer=None, kind="hidden"):
    """One image of `src` with some files hidden from a tree. Returns the
    command, whether it has Rock Ridge, and the paths hidden from the tree
    read first."""
    if kind in OWN_IMAGES:
        return OWN_IMAGES[kind](rng, src, out, paths, writer)
    hide_iso, hide_joliet = [], []
    for p in paths:
        r = rng.random()
        if r < 0.15:
            hide_iso.append(p)
        elif r < 0.30:
            hide_joliet.append(p)
        elif r < 0.34:
            hide_iso.append(p)
            hide_joliet.append(p)
    if writer is None:
        writer = rng.choice(WRITERS["hidden"])
    name = lambda p: os.path.basename(p)  # names are unique in the tree
    if writer.startswith("xorriso") and "-as" not in writer:
        cmd = ["xorriso", "-outdev", out, *writer.split()[1:], "-joliet", "on", "-hardlinks", "on", "-map", src, "/"]
        # Each -hide sets a file's state anew: hidden from both is "on".
        both = [p for p in hide_iso if p in hide_joliet]
        for trees, hidden in (("iso_rr", [p for p in hide_iso if p not in both]),
                              ("joliet", [p for p in hide_joliet if p not in both]), ("on", both)):
            if hidden:
                cmd += ["-hide", trees, *["/" + p for p in hidden], "--"]
    else:
        cmd = writer.split() + ["-quiet", "-o", out]
        if writer.startswith("genisoimage") and rng.random() < 0.5:
            cmd.append("-cache-inodes")
        for p in hide_iso:
            cmd += ["-hide", name(p)]
        for p in hide_joliet:
            cmd += ["-hide-joliet", name(p)]
        cmd.append(src)
    made = run(cmd)
    if made.returncode != 0:
        raise RuntimeError(" ".join(cmd) + "\n" + made.stdout.decode(errors="replace"))
    rock_ridge = has_rock_ridge(writer)
    hidden = hide_iso if rock_ridge else hide_joliet
    if not writer.startswith("xorriso") or "-as" in writer:
        # Hidden by name: wherever the name stands.
        names = {name(p) for p in hidden}
        hidden = [p for p in paths if name(p) in names]
    return cmd, rock_ridge, set(hidden)


def has_rock_ridge(writer):
    return not (writer in ("genisoimage -J", "genisoimage -f -J") or "rockridge off" in writer)



# ---------------------------------------------------------------------------
# Legacy Rock Ridge names, and many links to one folder
# ---------------------------------------------------------------------------

# Words of one language each, as older systems wrote them: their bytes in the
# code page are what Rock Ridge holds.
LEGACY_WORDS = {
    "cp1252": ["café", "naïve", "Größe", "résumé", "Übersicht", "français", "über", "España", "niño",
               "Bücher", "crème brûlée", "déjà vu", "smörgåsbord", "façade", "Straße"],
    "cp1251": ["привет", "документы", "отчёт", "фотографии", "письмо", "музыка", "договор", "счёт"],
    "euc_kr": ["한글", "문서", "사진", "보고서", "음악", "회의록", "계약서", "설명서"],
    "shift_jis": ["日本語", "写真", "資料", "報告書", "音楽", "会議", "説明書", "請求書"],
}

WRITERS["legacy"] = ["env LC_ALL=C genisoimage -J -R", "env LC_ALL=C genisoimage -J -r",
                     "env LC_ALL=C xorriso -as mkisofs -J -r", "env LC_ALL=C xorriso -as mkisofs -J -R",
                     "env LC_ALL=C genisoimage -R", "genisoimage -input-charset {page} -J -R",
                     "xorriso -as mkisofs -input-charset {page} -J -r"]
WRITERS["manylinks"] = ["genisoimage -f -R", "genisoimage -f -J -R", "xorriso -as mkisofs -f -R -J"]
# Legacy names are cheap and go by turns with the others; many links make
# images of up to 400,000 entries and are asked for by name.
KINDS.append("legacy")


def legacy_page(rng):
    return rng.choice(sorted(LEGACY_WORDS))


def make_legacy_source(rng, root, page):
    """Files named with words of one code page, their bytes as the page
    writes them (str paths hold them as surrogate escapes), beside ASCII
    names, names of 80 to 100 characters and a folder of a legacy name.
    Returns {path: bytes}, {} and {}, as make_source does."""
    words = LEGACY_WORDS[page]
    legacy = lambda text: text.encode(page).decode("utf-8", "surrogateescape")
    folders = ["", "docs", legacy(rng.choice(words))]
    files = {}
    for k in range(rng.randint(3, 8)):
        r = rng.random()
        if r < 0.5:
            stem = legacy(rng.choice(words)) + (f" {k}" if rng.random() < 0.5 else "")
        elif r < 0.75:
            stem = f"{k}" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(80, 100)))
        else:
            stem = f"f{k}"
        files[os.path.join(rng.choice(folders), f"{stem}.txt")] = rng.randbytes(rng.choice(SIZES[2:]))
    for path, content in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)
    return files, {}, {}


def legacy_name(path, page):
    """A path as its code page reads it."""
    return os.fsencode(path).decode(page)


# Entries the reader shows again under further folders that lead to one
# directory before it stops.
SHOWN_AGAIN_BOUND = 250_000


def make_manylinks_source(rng, root):
    """big/ with many files (maybe a folder big/sub), and links l<k> to big/
    (a few to big/sub). Returns {path: bytes}, {}, {link: folder}."""
    count, links = rng.choice([(300, 4), (2000, 3), (3000, 20), (10000, 24), (10000, 26), (12000, 30)])
    files = {f"big/f{k}.txt": f"{k}\n".encode() for k in range(count)}
    if rng.random() < 0.5:
        files.update({f"big/sub/s{k}.bin": rng.randbytes(rng.choice(SIZES)) for k in range(rng.randint(1, 5))})
    for path, content in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)
    folder_links = {}
    has_sub = os.path.isdir(os.path.join(root, "big", "sub"))
    for k in range(links):
        target = "big/sub" if has_sub and rng.random() < 0.1 else "big"
        os.symlink(os.path.relpath(os.path.join(root, target), root), os.path.join(root, f"l{k}"))
        folder_links[f"l{k}"] = target
    return files, {}, folder_links


def bound_fault(files, expected, names, written, warnings, exits):
    """For an image whose files are shown again more often than the bound
    allows: None when varmo said so (exit 2 from l, t and x, a warning) and
    still listed and wrote every file at least once, the files under their
    first folder, each written right; else what is wrong."""
    if exits != (2, 2, 2) or not any("shown again" in w for w in warnings):
        return f"the bound was not said: exits {exits}"
    if len(expected) - len(files) <= SHOWN_AGAIN_BOUND:
        return "the bound said below it"
    if any(p not in expected or expected[p] != b for p, b in written.items()):
        return "a file written wrong"
    if not set(files) <= set(written) or set(written) != names:
        return "a file missing"
    return None

# ---------------------------------------------------------------------------
# The records of an image
# ---------------------------------------------------------------------------

def descriptor(image, tree):
    for sector in range(16, 40):
        d = image[sector * BLOCK:(sector + 1) * BLOCK]
        if d[1:6] != b"CD001" or d[0] == 255:
            break
        if tree == "p" and d[0] == 1:
            return d
        if tree == "j" and d[0] == 2 and d[88:90] == b"%/":
            return d
    return None


def records(image, tree):
    """{lower-case path: (record offset, location, size, flags, system use offset)}"""
    d = descriptor(image, tree)
    out = {}
    if d is None:
        return out

    def walk(loc, size, path, depth):
        for b in range(loc * BLOCK, loc * BLOCK + size, BLOCK):
            pos = b
            while pos < b + BLOCK and image[pos] != 0:
                length = image[pos]
                rec = image[pos:pos + length]
                n = rec[32]
                raw = rec[33:33 + n]
                su = 33 + n + (1 - n % 2)
                if not (n == 1 and raw[0] in (0, 1)):
                    name = raw.decode("utf-16-be") if tree == "j" else raw.decode("latin1")
                    i = su
                    while tree == "p" and i + 4 <= length and rec[i + 2] >= 4:
                        if rec[i:i + 2] == b"NM":
                            name = rec[i + 5:i + rec[i + 2]].decode("latin1")
                        i += rec[i + 2]
                    name = name.split(";")[0].rstrip(".").lower()
                    full = f"{path}/{name}".lstrip("/")
                    loc_, size_ = struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0]
                    out[full] = (pos, loc_, size_, rec[25], pos + su)
                    if rec[25] & 2 and depth < 8:
                        walk(loc_, size_, full, depth + 1)
                pos += length

    root = d[156:190]
    walk(struct.unpack_from("<I", root, 2)[0], struct.unpack_from("<I", root, 10)[0], "", 0)
    return out


def put_both32(image, at, value):
    image[at:at + 4] = struct.pack("<I", value)
    image[at + 4:at + 8] = struct.pack(">I", value)


def spelled_otherwise(image):
    """(tree, path, record offset) of files of data whose name only one tree
    spells so, while the other tree has a file of data at the same place."""
    trees = {t: records(image, t) for t in "pj"}
    out = []
    for t, o in (("p", "j"), ("j", "p")):
        starts = {r[1] for p, r in trees[o].items() if not r[3] & 2 and r[2] > 0}
        for p, r in trees[t].items():
            if not r[3] & 2 and r[2] > 0 and p not in trees[o] and r[1] in starts:
                out.append((t, p, r[0]))
    return out


def damage(rng, image, rock_ridge, kind="hidden"):
    """One field of one tree changed; returns its words, or None when the
    image offers no file both trees show."""
    if kind in OWN_DAMAGES:
        return OWN_DAMAGES[kind](rng, image, rock_ridge)
    if kind == "names":
        # A size set to 0 where the other tree spells the name otherwise.
        choices = spelled_otherwise(image)
        if choices:
            tree, path, at = rng.choice(choices)
            put_both32(image, at + 10, 0)
            return f"size 0 of {path} (spelled otherwise) in {'the primary tree' if tree == 'p' else 'Joliet'}"
    trees = {t: records(image, t) for t in "pj"}
    both = [p for p in trees["p"] if p in trees["j"] and not trees["p"][p][3] & 2 and trees["p"][p][2] > 0]
    if not both:
        return None
    tree = rng.choice("pj")
    recs = trees[tree]
    path = rng.choice(both)
    at, loc, size, flags, su = recs[path]
    kinds = ["associated", "size 0", "shorter", "longer", "into", "to 0", "descriptors"]
    same = [q for q in both if q != path and recs[q][2] == size and recs[q][1] != loc]
    if same:
        kinds.append("onto")
    if tree == "p" and rock_ridge:
        kinds.append("pipe")
    folders = [q for q, r in recs.items() if r[3] & 2]
    if folders:
        kinds.append("folder flag")
    kind = rng.choice(kinds)
    if kind == "associated":
        image[at + 25] |= 0x04
    elif kind == "size 0":
        put_both32(image, at + 10, 0)
    elif kind == "shorter":
        put_both32(image, at + 10, size - BLOCK if size > BLOCK else size - 1 if size > 1 else size + 1)
    elif kind == "longer":
        put_both32(image, at + 10, size + BLOCK)
    elif kind == "into":
        # The second block of a longer file, else the root directory.
        others = [recs[q][1] + 1 for q in both if recs[q][1] != loc and recs[q][2] > BLOCK]
        root = struct.unpack_from("<I", descriptor(image, tree), 158)[0]
        put_both32(image, at + 2, rng.choice(others) if others else root)
    elif kind == "to 0":
        put_both32(image, at + 2, 0)
    elif kind == "descriptors":
        put_both32(image, at + 2, 16 + rng.randint(0, 1))
    elif kind == "onto":
        put_both32(image, at + 2, recs[rng.choice(same)][1])
    elif kind == "pipe":
        px = image.find(b"PX", su, at + image[at])
        if px < 0:
            return None
        mode = struct.unpack_from("<I", image, px + 4)[0]
        put_both32(image, px + 4, (mode & 0o7777) | 0o010000)
    elif kind == "folder flag":
        q = rng.choice(folders)
        image[recs[q][0] + 25] &= ~0x02 & 0xFF
        path = q
    return f"{kind} of {path} in {'the primary tree' if tree == 'p' else 'Joliet'}"


# ---------------------------------------------------------------------------
# Hidden files whose names begin alike, all of one time
# ---------------------------------------------------------------------------
#
# An empty file kept out of the ISO 9660 / Rock Ridge tree and a file of data
# kept out of Joliet, whose names begin with the same letters (one per
# system, as a cross-platform disc keeps them), every file and folder of one
# time. genisoimage gives the empty file the start of the next data it
# writes, which may be the file hidden from Joliet: both trees then show a
# record at one start, one empty and one of data, under names that begin
# alike. Damage of these images: a size set to 0 where the other tree
# spells the name otherwise, else the damages of the plain kind.

ONE_TIME = 1577836800  # 2020-01-01 00:00:00 UTC
_alike = {}  # the empty file and the file of data of the image being made


def alike_source(rng, root):
    folders = ["", "d0", *(["d0/s0"] if rng.random() < 0.5 else []), *(["d1"] if rng.random() < 0.5 else [])]
    stem = "".join(rng.choice("abcde") for _ in range(1)) + "".join(
        rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 5)))
    words = ["windows", "linux", "macos", "readme", "setup", "install", "data", "empty", "zzz", "aaa"]
    first, second = rng.sample(words, 2)
    empty = f"{stem}_{first}_{rng.choice(['placeholder', 'empty_file', 'x'])}.{rng.choice(['txt', 'bin'])}"
    full = f"{stem}_{second}{rng.choice(['', '_notes'])}.{rng.choice(['txt', 'bin'])}"
    place = rng.choice([("", "d0"), ("", "d0"), ("d0", "d0/s0"), ("d0", "d1"), ("", "")])
    place = tuple(f if f in folders else "d0" for f in place)
    files = {os.path.join(place[0], empty): b"", os.path.join(place[1], full): rng.randbytes(rng.choice(SIZES[2:]))}
    for k in range(rng.randint(1, 5)):
        files[os.path.join(rng.choice(folders), f"f{k}.bin")] = rng.randbytes(rng.choice(SIZES))
    links = {}
    data = [p for p, b in files.items() if b]
    if rng.random() < 0.3:
        links[os.path.join(rng.choice(folders), "l0.bin")] = rng.choice(data)
    for f in folders:
        os.makedirs(os.path.join(root, f), exist_ok=True)
    for path, content in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)
    for path, target in links.items():
        os.link(os.path.join(root, target), os.path.join(root, path))
    for dirpath, dirs, names in os.walk(root):
        for n in [*names, *dirs]:
            os.utime(os.path.join(dirpath, n), (ONE_TIME, ONE_TIME))
    _alike.clear()
    _alike.update(empty=os.path.join(place[0], empty), full=os.path.join(place[1], full))
    return files, links, {}


def writer_rock_ridge(writer):
    """xorriso writes Rock Ridge unless told not to, also as mkisofs."""
    words = writer.split()
    return "-R" in words or "-r" in words or (writer.startswith("xorriso") and "rockridge off" not in writer)


def alike_image(rng, src, out, paths, writer):
    """The empty file hidden from the ISO 9660 / Rock Ridge tree, the file of
    data from Joliet, now and then another file hidden from one of them."""
    hide_iso, hide_joliet = [_alike["empty"]], [_alike["full"]]
    for p in paths:
        if p not in (_alike["empty"], _alike["full"]) and rng.random() < 0.15:
            (hide_iso if rng.random() < 0.5 else hide_joliet).append(p)
    cmd = writer.split() + ["-quiet", "-o", out]
    for p in hide_iso:
        cmd += ["-hide", os.path.basename(p)]
    for p in hide_joliet:
        cmd += ["-hide-joliet", os.path.basename(p)]
    cmd.append(src)
    made = run(cmd)
    if made.returncode != 0:
        raise RuntimeError(" ".join(cmd) + "\n" + made.stdout.decode(errors="replace"))
    rock_ridge = writer_rock_ridge(writer)
    names = {os.path.basename(p) for p in (hide_iso if rock_ridge else hide_joliet)}
    return cmd, rock_ridge, {p for p in paths if os.path.basename(p) in names}


def alike_damage(rng, image, rock_ridge):
    choices = spelled_otherwise(image)
    if choices and rng.random() < 0.6:
        tree, path, at = rng.choice(choices)
        put_both32(image, at + 10, 0)
        return f"size 0 of {path} (spelled otherwise) in {'the primary tree' if tree == 'p' else 'Joliet'}"
    return damage(rng, image, rock_ridge, "hidden")


# ---------------------------------------------------------------------------
# A file record made a link to a folder
# ---------------------------------------------------------------------------
#
# Sound images of files in the root and in folders, from writers with Rock
# Ridge; the damage rewrites one field: the Rock Ridge TF entry of a file
# record becomes a CL entry ("child link") of the same length leading to
# an existing folder's directory, the rest of the entry an ST entry. The
# file must not be lost, nor replaced by a copy of the folder.

def clink_source(rng, root):
    folders = ["", "d0", "d1", *(["d0/s0"] if rng.random() < 0.5 else [])]
    files = {}
    for k in range(rng.randint(3, 8)):
        files[os.path.join(rng.choice(folders), f"f{k}.bin")] = rng.randbytes(rng.choice(SIZES))
    files["d0/a.bin"] = rng.randbytes(3000)
    files["top.txt"] = rng.randbytes(100)
    links = {}
    if rng.random() < 0.5:
        links[os.path.join(rng.choice(folders), "l0.bin")] = "d0/a.bin"
    for f in folders:
        os.makedirs(os.path.join(root, f), exist_ok=True)
    for path, content in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(content)
    for path, target in links.items():
        os.link(os.path.join(root, target), os.path.join(root, path))
    return files, links, {}


def clink_image(rng, src, out, paths, writer):
    if writer.startswith("xorriso") and "-as" not in writer:
        cmd = ["xorriso", "-outdev", out, *writer.split()[1:], "-map", src, "/"]
    else:
        cmd = writer.split() + ["-quiet", "-o", out, src]
    made = run(cmd)
    if made.returncode != 0:
        raise RuntimeError(" ".join(cmd) + "\n" + made.stdout.decode(errors="replace"))
    return cmd, True, set()


def clink_damage(rng, image, rock_ridge):
    recs = records(image, "p")
    files = [p for p, r in recs.items() if not r[3] & 2]
    folders = [p for p, r in recs.items() if r[3] & 2]
    rng.shuffle(files)
    for path in files:
        at, loc, size, flags, su = recs[path]
        end = at + image[at]
        i = su
        while i + 4 <= end and image[i + 2] >= 4:
            sig, length = bytes(image[i:i + 2]), image[i + 2]
            if sig == b"TF" and length >= 12:
                folder = rng.choice(folders)
                image[i:i + 4] = b"CL\x0c\x01"
                put_both32(image, i + 4, recs[folder][1])
                if length > 12:
                    image[i + 12:i + length] = bytes(length - 12)
                    image[i + 12:i + 12 + min(4, length - 12)] = b"ST\x04\x01"[:min(4, length - 12)]
                clink_damage.last = path
                return f"TF of {path} made a CL to {folder} in the primary tree"
            i += length
    return None


def copies_written(cli, bad, out):
    """Whether x writes something below the path of the file made a link."""
    shutil.rmtree(out, ignore_errors=True)
    run([cli, "x", bad, "-o", out])
    path = clink_damage.last
    for root, _, names in os.walk(out):
        for n in names:
            if os.path.relpath(os.path.join(root, n), out).lower().startswith(path + "/"):
                return True
    return False


KINDS += ["alike", "clink"]
WRITERS["alike"] = ["genisoimage -J -R", "genisoimage -J", "genisoimage -J -r", "genisoimage -J -cache-inodes",
                    "genisoimage -J -R -cache-inodes", "genisoimage -J -R -joliet-long",
                    "genisoimage -J -iso-level 4", "genisoimage -J -R -iso-level 4", "xorriso -as mkisofs -J -R",
                    "xorriso -as mkisofs -J"]
WRITERS["clink"] = ["xorriso -as mkisofs -J -R", "xorriso -as mkisofs -r", "xorriso -hardlinks on",
                    "xorriso -hardlinks on -joliet on", "genisoimage -J -r", "genisoimage -J -R", "genisoimage -R",
                    "genisoimage -J -R -cache-inodes"]
OWN_SOURCES = {"alike": alike_source, "clink": clink_source}
OWN_IMAGES = {"alike": alike_image, "clink": clink_image}
OWN_DAMAGES = {"alike": alike_damage, "clink": clink_damage}


# ---------------------------------------------------------------------------
# What varmo says
# ---------------------------------------------------------------------------

def said(cli, iso, out):
    """(l exit, warnings, listed file paths, t exit, x exit, written {path: bytes})"""
    listed = run([cli, "l", "--json", iso])
    try:
        doc = json.loads(listed.stdout)
        warnings = doc.get("warnings", [])
        names = {e["path"] for e in doc.get("entries", []) if not e["isDir"]}
    except ValueError:
        warnings, names = [listed.stdout.decode(errors="replace")], set()
    tested = run([cli, "t", iso])
    shutil.rmtree(out, ignore_errors=True)
    extracted = run([cli, "x", iso, "-o", out])
    written = {}
    for root, _, files in os.walk(out):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                written[os.path.relpath(p, out)] = fh.read()
    return listed.returncode, warnings, names, tested.returncode, extracted.returncode, written


def said_damaged(cli, bad):
    return run([cli, "l", bad]).returncode == 2 and run([cli, "t", bad]).returncode == 2


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cli")
    ap.add_argument("--against", help="an older varmo-cli: damages it said must still be said")
    ap.add_argument("--kinds", default=",".join(KINDS), help="kinds of images, by turns: " + ",".join(KINDS))
    ap.add_argument("--images", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="the number of the first image (to run a sweep in parts)")
    ap.add_argument("--keep", help="a folder to copy failing images into")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    old = os.path.abspath(args.against) if args.against else None
    kinds = args.kinds.split(",")
    made, alarms, damages, damages_said, failures = 0, 0, 0, 0, []
    by_kind = {k: [0, 0, 0, 0] for k in kinds}  # images, alarms, damages, damages said
    old_said, now_silent = 0, 0
    copies = 0  # damaged images whose x writes a folder in a file's place
    bounds_said = 0  # sound images past the bound on entries shown again, said so and whole once
    with tempfile.TemporaryDirectory() as work:
        for i in range(args.first, args.first + args.images):
            rng = random.Random(f"{args.seed}-{i}")
            src = os.path.join(work, f"src{i}")
            iso = os.path.join(work, "sound.iso")
            if os.path.exists(iso):
                os.remove(iso)
            kind = kinds[i % len(kinds)]
            writer = writer_of(rng, kind)
            page = None
            if kind == "legacy":
                page = legacy_page(rng)
                writer = writer.format(page={"euc_kr": "cp949", "shift_jis": "sjis"}.get(page, page))
                files, links, folder_links = make_legacy_source(rng, src, page)
            elif kind == "manylinks":
                files, links, folder_links = make_manylinks_source(rng, src)
            else:
                files, links, folder_links = make_source(rng, src, kind, has_rock_ridge(writer))
            originals = dict(files)
            if "-f" in writer.split():
                files, links = followed(files, folder_links), followed(links, folder_links)
            try:
                # Many links hide nothing: the point is the files shown again.
                hideable = [] if kind == "manylinks" else sorted([*files, *links])
                cmd, rock_ridge, hidden = make_image(rng, src, iso, hideable, writer, kind)
            except RuntimeError as e:
                # A writer that fails (xorriso 1.5.4 crashes now and then)
                # made no image to weigh.
                print(f"image {i} not made: {str(e).splitlines()[0]}", flush=True)
                shutil.rmtree(src)
                continue
            made += 1
            by_kind[kind][0] += 1
            l_exit, warnings, names, t_exit, x_exit, written = said(cli, iso, os.path.join(work, "out"))
            expected = {p: files[links.get(p, p)] for p in [*files, *links] if p not in hidden}
            if folder_links:
                # genisoimage leaves out a link to a folder another followed
                # link already holds: what it left out is no file to find.
                with open(iso, "rb") as f:
                    shown = records(f.read(), "p" if rock_ridge else "j")
                for link in folder_links:
                    if link.lower() not in shown:
                        expected = {p: v for p, v in expected.items() if not p.startswith(link + "/")}
            if not rock_ridge:
                # Joliet leaves out paths longer than 240 characters.
                expected = {p: v for p, v in expected.items() if len(p) <= 240}
            if not rock_ridge:
                written = {p: b for p, b in written.items()}
            if page and rock_ridge:
                expected = {legacy_name(p, page): v for p, v in expected.items()}
            wrong = written != expected or names != set(expected)
            bound = None
            if kind == "manylinks" and any("shown again" in w for w in warnings):
                bound = bound_fault(originals, expected, names, written, warnings, (l_exit, t_exit, x_exit))
                if bound is None:
                    bounds_said += 1
                    print(f"image {i}: the bound said, {len(written)} of {len(expected)} files written", flush=True)
                    l_exit = t_exit = x_exit = 0
                    warnings, wrong = [], False
                else:
                    wrong = True
            if l_exit or t_exit or x_exit or warnings or wrong:
                alarms += 1
                by_kind[kind][1] += 1
                failures.append(f"sound image {i}: l {l_exit} t {t_exit} x {x_exit} {warnings}"
                                f"{' files differ' if wrong else ''}{': ' + bound if bound else ''}"
                                f"\n  {' '.join(cmd)}")
                print(failures[-1], flush=True)
                if args.keep:
                    shutil.copy(iso, os.path.join(args.keep, f"sound{i}.iso"))
            with open(iso, "rb") as f:
                image = bytearray(f.read())
            words = damage(rng, image, rock_ridge, kind)
            if words is not None:
                bad = os.path.join(work, "damaged.iso")
                with open(bad, "wb") as f:
                    f.write(image)
                damages += 1
                by_kind[kind][2] += 1
                l_exit = run([cli, "l", bad]).returncode
                t_exit = run([cli, "t", bad]).returncode
                now = l_exit == 2 and t_exit == 2
                if old and said_damaged(old, bad):
                    old_said += 1
                    if not now:
                        now_silent += 1
                        failures.append(f"said by the older one, silent now, image {i}: {words}\n  {' '.join(cmd)}")
                        print(failures[-1], flush=True)
                if kind == "clink" and copies_written(cli, bad, os.path.join(work, "out")):
                    copies += 1
                    failures.append(f"a folder written in a file's place, image {i}: {words}\n  {' '.join(cmd)}")
                    print(failures[-1], flush=True)
                if now:
                    damages_said += 1
                    by_kind[kind][3] += 1
                else:
                    failures.append(f"damage unsaid, image {i}: {words}: l {l_exit} t {t_exit}\n  {' '.join(cmd)}")
                    print(failures[-1], flush=True)
                    if args.keep:
                        shutil.copy(bad, os.path.join(args.keep, f"damaged{i}.iso"))
            shutil.rmtree(src)
    for kind, (images, kind_alarms, kind_damages, kind_said) in by_kind.items():
        print(f"{kind}: alarms {kind_alarms} of {images} sound images; damages said {kind_said} of {kind_damages}")
    print(f"alarms on sound images: {alarms} of {made}")
    if bounds_said:
        print(f"sound images past the bound on entries shown again, said with every file once: {bounds_said}")
    print(f"damages said: {damages_said} of {damages}")
    if old:
        print(f"damages the older one said: {old_said}; silent now: {now_silent}")
    if copies:
        print(f"folders written in a file's place: {copies}")
    return 1 if alarms or now_silent or copies else 0


if __name__ == "__main__":
    sys.exit(main())
