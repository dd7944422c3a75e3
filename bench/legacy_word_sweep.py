#!/usr/bin/env python3
"""How many dictionary words each build reads right as legacy entry names.
By hand, never in CI:

  bench/legacy_word_sweep.py --build NAME=PATH [--build NAME=PATH ...]
        [--new NAME] [--refs NAME,NAME] [--langs ru,uk,cs] [--containers zip-dos,tar]
        [--arrangements one,ascii,group,folder] [--jobs N] [--out FILE]
        [--cap 500] [--long 50] [--chance-cap 1500] [--seed 114]
        [--data DIR] [--wordlists DIR] [--no-install] [--no-expand]

  e.g. bench/legacy_word_sweep.py --build new=build/release/cli/varmo-cli \\
         --build prev=/work/builds/varmo-cli-57ef62b --build main=/work/builds/varmo-cli-01e68ac

The source is every word list Debian ships: the hunspell and myspell
dictionaries (/usr/share/hunspell), the aspell ones and the word lists of
/usr/share/dict. Those missing are installed with apt-get (as scripts/setup
does; without root the line to run is printed and the sweep goes on with
what is there); --no-install never installs, and --wordlists DIR takes plain
lists instead (DIR/LANG.txt, one word a line, UTF-8). Hunspell dictionaries
are expanded with their affixes by hunspell-tools' unmunch (at most
--unmunch-forms forms each, in the dictionary's order; the stems always),
aspell's by `aspell dump master | aspell expand`; the /usr/share/dict lists
are full forms already. --no-expand takes the stems only. The words of a
language (the union of its lists, NFC, letters and marks only, not all
ASCII) are kept in DATA/words/LANG.txt, so later runs read the same words.

For every language, each page it is written in that varmo reads (the ANSI
page of its Windows, the OEM page of its DOS shell, its Unix pages) and
UTF-8. Words the page cannot encode are skipped, and so are those whose
bytes an earlier page of the language already gave (the archive would be
the same one). Of the words of 1 to 7 letters (a Hangul syllable or an
ideograph is a letter) every word whose bytes in the page are valid UTF-8
is taken (up to --chance-cap) and a sample of --cap of the others; of the
longer ones a sample of --long. Samples are drawn with the seed (--seed and
the language and page), so a run is the same every time.

Arrangements of each word: "one", the word alone as a file name with an
extension; "ascii", that name beside an ASCII name; "group", four words of
the same page and language, each a file name; "folder", the word as a folder
("word/" and "word/photo 01.jpg"; a CAB keeps no folder entries, so there
only the file). Containers: "zip-dos" (a ZIP of host 0, as the Windows shell
and Windows archivers write it), "zip-unix" (host 3, as Info-ZIP writes it),
"cab" and "tar" (GNU): ZIPs and CABs without the UTF-8 flag, all names as
raw bytes.

An archive is right for a build when its `l --json` lists exactly the
intended names, in order. A U+FFFD that no warning names is never right; a
right listing that warns of a sound name counts as "warned" besides. Each
build lists many archives in one process (bench/legacy_name_list's
varmo-list-many, built from the build folder of the varmo-cli; for a
varmo-cli outside a build folder, from a build folder beside it whose
varmo-cli is the same file); without one, one process each.

Each build's listings are kept under DATA/listings (by the hash of its
varmo-cli and of the archives), so that a run after a change to the rules
lists only the changed build; --no-keep lists everything again. With the
defaults the sweep makes about 1.65 million archives of 77 languages (227
language and page pairs, 908 cells): about 15 minutes for two builds on 6
busy cores the first time, and the time of one build's listings after that.

The table gives for every cell (language, page, container) the archives and
how many each build reads right. --new (default: the first --build) is
compared with the better of --refs (default: the other builds) in every
cell: a cell is flagged where it reads fewer right than that, beyond
max(3, 1 %) of the better one's. The regressions list gives per cell the
first 10 archives a reference build reads right and --new does not. With
--out the report (summary, flagged cells, worst cells per build with
examples, the whole table) is written as markdown, the table also as FILE
with .tsv. A cell is "usual" where its page's writers put such names (the
DOS shell's OEM pages in ZIPs of host 0; the Windows ANSI, East Asian, Thai
and Vietnamese pages in ZIPs of host 0, CABs and TARs; the ISO-8859, KOI8,
EUC and gb18030 pages in TARs and ZIPs of host 3; UTF-8 everywhere); the
other cells are measured all the same. The exit code is 1 when a cell is
flagged.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import io
import json
import math
import os
import pathlib
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unicodedata
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# The pages of each language that varmo reads (Python codec names), the
# ANSI page of its Windows first, then the OEM page of its DOS shell, then
# the pages of Unix systems; UTF-8 is added to every language.
WESTERN = ["cp1252", "cp437", "iso8859_15"]
CENTRAL = ["cp1250", "cp852", "iso8859_2"]
CYRILLIC = ["cp1251", "cp866", "iso8859_5"]
PAGES = {
    **{lang: WESTERN for lang in ["af", "an", "br", "ca", "da", "de", "en", "es", "eu", "fo", "fr", "ga", "gd", "gl",
                                   "gug", "gv", "id", "is", "it", "nl", "no", "oc", "pt", "sv", "sw", "tl", "fi"]},
    **{lang: CENTRAL for lang in ["cs", "sk", "pl", "hu", "hr", "sl", "bs", "sr-latn", "sq", "hsb"]},
    "ro": CENTRAL + ["iso8859_16"],
    "cy": ["cp1252", "cp437", "iso8859_14"],
    "ru": ["cp1251", "cp866", "koi8_r", "iso8859_5"],
    "uk": ["cp1251", "cp866", "koi8_u"],
    "be": CYRILLIC, "bg": CYRILLIC, "sr": CYRILLIC, "mk": CYRILLIC,
    "kk": ["cp1251"], "mn": ["cp1251"], "uz": ["cp1251", "cp1254"], "ky": ["cp1251"], "tg": ["cp1251"],
    "el": ["cp1253", "iso8859_7"],
    "tr": ["cp1254", "iso8859_9"], "kmr": ["cp1254", "iso8859_9"], "ku": ["cp1254"], "ckb": ["cp1256"],
    "he": ["cp1255", "iso8859_8"],
    "ar": ["cp1256", "iso8859_6"], "fa": ["cp1256"],
    "lt": ["cp1257", "iso8859_13", "iso8859_4"], "lv": ["cp1257", "iso8859_13", "iso8859_4"],
    "et": ["cp1257", "iso8859_15", "iso8859_13"],
    "mt": ["iso8859_3"], "eo": ["iso8859_3"],
    "vi": ["cp1258"],
    "th": ["cp874", "tis_620"],
    "ko": ["cp949", "euc_kr"],
    "ja": ["cp932", "euc_jp"], "zh": ["gbk", "gb18030", "big5"],
}
PAGE_NAMES = {"utf-8": "UTF-8", "cp437": "IBM437", "cp852": "IBM852", "cp866": "IBM866", "cp949": "CP949",
              "koi8_r": "KOI8-R", "koi8_u": "KOI8-U", "gbk": "GBK", "gb18030": "gb18030", "big5": "Big5",
              "cp932": "Shift_JIS", "euc_jp": "EUC-JP", "euc_kr": "EUC-KR", "tis_620": "TIS-620", "cp874": "windows-874"}
CONTAINERS = ["zip-dos", "zip-unix", "cab", "tar"]
# Where names of a page are usually found: the OEM pages of the DOS shell in
# ZIPs of host 0; the ANSI pages of Windows (and the East Asian, Thai and
# Vietnamese ones, both OEM and ANSI there) in ZIPs of host 0, CABs and
# TARs; the pages of Unix systems in TARs and ZIPs of host 3; UTF-8 in all.
OEM_PAGES = {"cp437", "cp852", "cp866"}
UNIX_PAGES = {"koi8_r", "koi8_u", "euc_jp", "euc_kr", "gb18030", "tis_620"}


def usual(codec, container):
    if codec == "utf-8":
        return True
    if codec in OEM_PAGES:
        return container == "zip-dos"
    if codec in UNIX_PAGES or codec.startswith("iso8859"):
        return container in ("tar", "zip-unix")
    return container in ("zip-dos", "cab", "tar")
ARRANGEMENTS = ["one", "ascii", "group", "folder"]
EXTENSIONS = ["txt", "pdf", "jpg", "png", "docx", "xlsx", "mp3", "csv", "odt", "doc"]
ASCII_NAMES = ["readme.txt", "IMG_0042.jpg", "setup.exe", "notes.md", "data.csv", "index.html", "photo 01.jpg"]
GROUP = 4
# Longer words kept of each language to draw the sample of longer ones from.
LONG_KEPT = 20000

# /usr/share/dict lists and their languages.
DICT_LISTS = {"american-english": "en", "british-english": "en", "canadian-english": "en", "bulgarian": "bg",
              "brazilian": "pt", "portuguese": "pt", "danish": "da", "dutch": "nl", "esperanto": "eo", "ngerman": "de",
              "ogerman": "de", "swiss": "de", "irish": "ga", "manx": "gv", "polish": "pl", "faroese": "fo",
              "galician-minimos": "gl", "ukrainian": "uk", "bokmaal": "no", "nynorsk": "no", "catalan": "ca",
              "swedish": "sv", "french": "fr", "italian": "it", "spanish": "es", "gaelic": "gd"}
# The Debian packages of word lists; those that conflict with one of these
# (the other French and German variants, the myspell packages hunspell ones
# replace) are left out.
PACKAGES_HUNSPELL = ("af an ar be bg bn bo br bs ca cs da de-at de-ch de-de de-med dz el en-au en-ca en-gb en-med "
                     "en-us en-za es eu fr-comprehensive gd gl gu gug he hi hr hu id is it kk kmr ko lo lt lv ml "
                     "mn ne nl no oc pl pt-br pt-pt ro ru si sk sl sr sv sw te th tr uk uz vi").split()
PACKAGES_ASPELL = ("am ar ar-large bg bn br ca cs cy da de de-1901 el en eo eo-cx7 es et eu fa fo fr ga gl-minimos "
                   "gu he hi hr hsb hu hy is it kk kn ku lt lv ml mr nl no or pa pl pt pt-br pt-pt ro ru sk sl sv ta "
                   "te tl uk uz").split()
PACKAGES_MYSPELL = "eo et fa fo ga gv hy sq tl".split()
PACKAGES_LISTS = ("wamerican wbritish wbulgarian wbrazilian wdanish wdutch wesperanto wngerman wirish wmanx wpolish "
                  "wfaroese wgalician-minimos wukrainian wportuguese wnorwegian wcatalan wswedish wfrench witalian "
                  "wspanish wgaelic").split()


def packages():
    return (["hunspell-tools", "aspell"] + [f"hunspell-{p}" for p in PACKAGES_HUNSPELL]
            + [f"aspell-{p}" for p in PACKAGES_ASPELL] + [f"myspell-{p}" for p in PACKAGES_MYSPELL] + PACKAGES_LISTS)


def install_missing():
    """Installs the word list packages that are missing, as scripts/setup
    does; without root prints the line to run instead."""
    wanted = packages()
    query = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + wanted, capture_output=True,
                           text=True, check=False)
    present = {line.split()[0] for line in query.stdout.splitlines() if line.endswith("install ok installed")}
    missing = [p for p in wanted if p not in present]
    if not missing:
        return
    if os.geteuid() != 0:
        print("word lists missing; run as root:\n  apt-get update && apt-get install -y --no-install-recommends "
              + " ".join(missing), file=sys.stderr)
        return
    print(f"installing {len(missing)} word list packages", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], capture_output=True, check=False, env=env)
    done = subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                          capture_output=True, check=False, env=env)
    if done.returncode != 0:
        # One package Debian no longer has must not keep the others out.
        for p in missing:
            subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", p], capture_output=True,
                           check=False, env=env)


# ---------------------------------------------------------------- words

def lang_of(stem):
    """The language of a dictionary's file or aspell name: "de_AT" -> "de",
    "sr-Latn" -> "sr-latn", "nb_NO" -> "no"."""
    s = stem.replace("-", "_")
    if s.lower().startswith("sr_latn") or s.lower() == "sr_latn_rs":
        return "sr-latn"
    base = s.split("_")[0].lower()
    return {"nb": "no", "nn": "no"}.get(base, base)


def is_word(w):
    return bool(w) and not w.isascii() and all(unicodedata.category(c)[0] in "LM" for c in w)


def hunspell_sources():
    out, seen = [], set()
    for d in sorted(pathlib.Path("/usr/share/hunspell").glob("*.dic")):
        aff = d.with_suffix(".aff")
        real = (str(d.resolve()), str(aff.resolve()))
        if aff.exists() and real not in seen:  # many are links to one dictionary
            seen.add(real)
            out.append((lang_of(d.stem), "hunspell", str(d)))
    return out


def aspell_sources():
    if not shutil.which("aspell"):
        return []
    dicts = subprocess.run(["aspell", "dump", "dicts"], capture_output=True, text=True, check=False).stdout.split()
    out = []
    for d in dicts:
        # The plain dictionary of each language and country, not its
        # variants (size, spelling reform, "-w_accents"...).
        if re.fullmatch(r"[a-z]{2,3}(_[A-Z]{2})?", d):
            out.append((lang_of(d), "aspell", d))
    return out


def list_sources():
    out = []
    for f in sorted(pathlib.Path("/usr/share/dict").iterdir()) if pathlib.Path("/usr/share/dict").is_dir() else []:
        if f.name in DICT_LISTS and f.is_file():
            out.append((DICT_LISTS[f.name], "list", str(f)))
    return out


def dic_encoding(aff):
    for line in open(aff, "rb"):
        m = re.match(rb"(?:\xef\xbb\xbf)?\s*SET\s+(\S+)", line)
        if m:
            enc = m.group(1).decode("ascii", "replace").lower()
            return {"microsoft-cp1251": "cp1251", "iso8859-1": "latin_1", "tis620-2533": "tis_620"}.get(enc, enc)
    return "latin_1"


def words_of_source(kind, where, expand, unmunch_forms):
    """The words of one dictionary or list (a set of NFC strings)."""
    words = set()

    def take(text):
        for w in re.split(r"[\s/]+", text):
            w = unicodedata.normalize("NFC", w.strip())
            if is_word(w):
                words.add(w)

    if kind == "list":
        take(pathlib.Path(where).read_text(encoding="utf-8", errors="replace"))
    elif kind == "hunspell":
        dic = pathlib.Path(where)
        enc = dic_encoding(dic.with_suffix(".aff"))
        try:
            "".encode(enc)
        except LookupError:
            enc = "utf-8"
        lines = dic.read_bytes().decode(enc, errors="replace").splitlines()[1:]
        for line in lines:
            take(re.split(r"[/\t ]", line, 1)[0])
        if expand and shutil.which("unmunch"):
            proc = subprocess.Popen(["unmunch", str(dic), str(dic.with_suffix(".aff"))], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            n = 0
            for raw in proc.stdout:
                n += 1
                if n > unmunch_forms:
                    break
                take(raw.decode(enc, errors="replace"))
            proc.kill()
            proc.wait()
    elif kind == "aspell":
        dump = subprocess.run(["aspell", "-d", where, "--encoding=utf-8", "dump", "master"], capture_output=True,
                              check=False).stdout
        if expand:
            dump = subprocess.run(["aspell", "-d", where, "--encoding=utf-8", "expand"], input=dump,
                                  capture_output=True, check=False).stdout or dump
        take(dump.decode("utf-8", errors="replace"))
    return words


def _source_job(args):
    lang, kind, where, expand, unmunch_forms = args
    try:
        return lang, kind, where, words_of_source(kind, where, expand, unmunch_forms)
    except Exception as e:  # a broken dictionary must not stop the sweep
        print(f"{where}: {e}", file=sys.stderr)
        return lang, kind, where, set()


def _select_job(job):
    """Writes the words of 1-7 letters of a full list and a fixed sample of
    its longer ones (those first in the order of their hashes): what the
    sweep draws from, read fast."""
    full, sel = map(pathlib.Path, job)
    every = [w for w in full.read_text().split("\n") if w]
    short = [w for w in every if letters(w) <= 7]
    long_ones = sorted((w for w in every if letters(w) > 7),
                       key=lambda w: hashlib.sha1(w.encode()).digest())[:LONG_KEPT]
    tmp = sel.with_name(f".{sel.name}.{os.getpid()}")
    tmp.write_text("\n".join(short) + "\n\n" + "\n".join(sorted(long_ones)) + "\n")
    os.replace(tmp, sel)


def gather_words(data, langs, jobs, expand, unmunch_forms, wordlists):
    """{lang: sorted words}, from DATA/words (made once) or --wordlists."""
    if wordlists:
        out = {}
        for f in sorted(pathlib.Path(wordlists).glob("*.txt")):
            if langs and f.stem not in langs:
                continue
            every = sorted({unicodedata.normalize("NFC", w.strip()) for w in f.read_text().split()
                            if is_word(unicodedata.normalize("NFC", w.strip()))})
            out[f.stem] = ([w for w in every if letters(w) <= 7], [w for w in every if letters(w) > 7])
        return out, {lang: ["given list"] for lang in out}
    folder = data / "words"
    folder.mkdir(parents=True, exist_ok=True)
    sources = hunspell_sources() + aspell_sources() + list_sources()
    by_lang = collections.defaultdict(list)
    for lang, kind, where in sources:
        by_lang[lang].append((kind, where))
    wanted = [lang for lang in sorted(by_lang) if not langs or lang in langs]
    tag = "expanded" if expand else "stems"
    todo = []
    for lang in wanted:
        f = folder / f"{lang}.{tag}.txt"
        recipe = json.dumps([by_lang[lang], unmunch_forms])
        if not (f.exists() and (folder / f"{lang}.{tag}.src").exists()
                and (folder / f"{lang}.{tag}.src").read_text() == recipe):
            todo += [(lang, kind, where, expand, unmunch_forms) for kind, where in by_lang[lang]]
    if todo:
        print(f"reading {len(todo)} word lists", file=sys.stderr)
        got = collections.defaultdict(set)
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            for lang, kind, where, words in pool.map(_source_job, todo):
                got[lang] |= words
        for lang in got:
            (folder / f"{lang}.{tag}.txt").write_text("\n".join(sorted(got[lang])) + "\n")
            (folder / f"{lang}.{tag}.src").write_text(json.dumps([by_lang[lang], unmunch_forms]))
    stale = []
    for lang in wanted:
        full, sel = folder / f"{lang}.{tag}.txt", folder / f"{lang}.{tag}.sel.txt"
        if not sel.exists() or sel.stat().st_mtime < full.stat().st_mtime:
            stale.append((str(full), str(sel)))
    if stale:
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            list(pool.map(_select_job, stale))
    out = {}
    for lang in wanted:
        sel = folder / f"{lang}.{tag}.sel.txt"
        short, _, long_ones = sel.read_text().partition("\n\n")
        out[lang] = ([w for w in short.split("\n") if w], [w for w in long_ones.split("\n") if w])
    return out, {lang: [f"{k}:{os.path.basename(w)}" for k, w in by_lang[lang]] for lang in wanted}


# ---------------------------------------------------------------- pages

def encode(word, codec):
    """The bytes a Windows program writes: composed where the page has the
    letter, else base letter and combining marks (windows-1258); None when
    the page cannot write the word."""
    try:
        return word.encode(codec)
    except UnicodeEncodeError:
        if codec != "cp1258":
            return None
    out = b""
    for ch in word:
        try:
            out += ch.encode(codec)
            continue
        except UnicodeEncodeError:
            pass
        parts = unicodedata.normalize("NFD", ch)
        for cut in range(len(parts), 0, -1):
            try:
                out += unicodedata.normalize("NFC", parts[:cut]).encode(codec) + parts[cut:].encode(codec)
                break
            except UnicodeEncodeError:
                continue
        else:
            return None
    return out


def valid_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def page_name(codec):
    if codec in PAGE_NAMES:
        return PAGE_NAMES[codec]
    if codec.startswith("cp12"):
        return "windows-" + codec[2:]
    return codec.replace("iso8859_", "ISO-8859-")


def letters(word):
    return sum(1 for c in word if unicodedata.category(c)[0] == "L")


def choose(words, lang, codec, seen, cap, long_cap, chance_cap, seed):
    """(word, bytes) of the page's sample: every short word that is valid
    UTF-8 by chance (up to chance_cap), a sample of cap other short words
    and of long_cap longer ones. seen: the bytes earlier pages gave."""
    short_chance, short_rest, long_ones = [], [], []
    short, longer = words
    for w in short:
        raw = encode(w, codec)
        if raw is not None and raw not in seen:
            (short_chance if codec != "utf-8" and valid_utf8(raw) else short_rest).append((w, raw))
    for w in longer:
        raw = encode(w, codec)
        if raw is not None and raw not in seen:
            long_ones.append((w, raw))
    rng = random.Random(f"{seed}-{lang}-{codec}")

    def sample(items, k):
        return items if len(items) <= k else rng.sample(items, k)

    picked = sample(short_chance, chance_cap) + sample(short_rest, cap) + sample(long_ones, long_cap)
    rng.shuffle(picked)
    for _, raw in picked:
        seen.add(raw)
    return picked


def picks_of_language(job):
    """(lang, [(page, picked, how many valid UTF-8 by chance)])."""
    lang, words, args = job
    pages = [p for p in PAGES.get(lang, []) + ["utf-8"] if not args.pages or p in args.pages.split(",")]
    seen, out = set(), []
    for codec in pages:
        picked = choose(words, lang, codec, seen, args.cap, args.long, args.chance_cap, args.seed)
        if picked:
            by_chance = sum(1 for _, raw in picked if codec != "utf-8" and valid_utf8(raw))
            out.append((codec, picked, by_chance))
    return lang, out


# ---------------------------------------------------------------- archives

DT, DD = (12 << 11) | (30 << 5), ((2023 - 1980) << 9) | (5 << 5) | 17


def zip_bytes(raw, host):
    """A stored ZIP of the raw names, UTF-8 flag clear; host 0 (DOS/Windows,
    "version made by" 2.0, DOS attributes) or 3 (Unix, 3.0, Unix modes)."""
    out = io.BytesIO()
    cen = []
    for r in raw:
        folder = r.endswith(b"/")
        d = b"" if folder else b"ok"
        c = zlib.crc32(d)
        off = out.tell()
        out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, DT, DD, c, len(d), len(d), len(r), 0) + r + d)
        if host == 0:
            made, attr = 20, 0x10 if folder else 0x20
        else:
            made, attr = (3 << 8) | 30, ((0o40755 << 16) | 0x10) if folder else (0o100644 << 16)
        cen.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made, 20, 0, 0, DT, DD, c, len(d), len(d), len(r),
                               0, 0, 0, 0, attr, off) + r)
    cd = out.tell()
    out.write(b"".join(cen))
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(raw), len(raw), out.tell() - cd, cd, 0))
    return out.getvalue()


def tar_bytes(raw):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as t:
        for r in raw:
            info = tarfile.TarInfo(r.rstrip(b"/").decode("utf-8", "surrogateescape"))
            info.mtime = 1684326600
            if r.endswith(b"/"):
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            else:
                info.size, info.mode = 2, 0o644
                t.addfile(info, io.BytesIO(b"ok"))
    return buf.getvalue()


def cab_bytes(raw):
    """A cabinet of one stored folder, names as raw bytes (no UTF-8
    attribute); CAB keeps no folder entries."""
    raw = [r for r in raw if not r.endswith(b"/")]
    data = b"ok" * len(raw)
    files = b""
    for i, r in enumerate(raw):
        files += struct.pack("<IIHHHH", 2, 2 * i, 0, DD, DT, 0x20) + r.replace(b"/", b"\\") + b"\0"
    first_file = 36 + 8
    first_data = first_file + len(files)
    total = first_data + 8 + len(data)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, first_file, 0, 3, 1, 1, len(raw), 0, 86, 0)
    return header + struct.pack("<IHH", first_data, 1, 0) + files + struct.pack("<IHH", 0, len(data), len(data)) + data


WRITERS = {"zip-dos": (".zip", lambda raw: zip_bytes(raw, 0)), "zip-unix": (".zip", lambda raw: zip_bytes(raw, 3)),
           "cab": (".cab", cab_bytes), "tar": (".tar", tar_bytes)}


def arrangements(picked, lang, codec, seed, wanted):
    """(arrangement, [(name, raw)]) for the page's words: names end in "/"
    for folders."""
    rng = random.Random(f"{seed}-{lang}-{codec}-names")
    ascii_raw = lambda s: (s, s.encode("ascii"))
    for w, raw in picked:
        ext = rng.choice(EXTENSIONS)
        other = rng.choice(ASCII_NAMES)
        name = (f"{w}.{ext}", raw + b"." + ext.encode())
        if "one" in wanted:
            yield "one", [name]
        if "ascii" in wanted:
            yield "ascii", [name, ascii_raw(other)] if rng.random() < 0.5 else [ascii_raw(other), name]
        if "folder" in wanted:
            yield "folder", [(w + "/", raw + b"/"), (w + "/photo 01.jpg", raw + b"/photo 01.jpg")]
    if "group" in wanted:
        for i in range(0, len(picked) - GROUP + 1, GROUP):
            names = []
            for w, raw in picked[i:i + GROUP]:
                ext = rng.choice(EXTENSIONS)
                names.append((f"{w}.{ext}", raw + b"." + ext.encode()))
            yield "group", names


# ---------------------------------------------------------------- listing

UNDECODABLE = ": the name holds bytes that could not be decoded, shown as U+FFFD"


def parse_listing(stdout, code):
    try:
        doc = json.loads(stdout)
        paths = [e["path"].rstrip("/") for e in sorted(doc["entries"], key=lambda e: e.get("index", 0))]
    except (ValueError, KeyError, TypeError):
        return None
    warned = [w[:-len(UNDECODABLE)].rstrip("/") for w in doc.get("warnings") or [] if w.endswith(UNDECODABLE)]
    return paths, warned, doc.get("encoding")


def list_each(cli, folder, files):
    out = []
    for f in files:
        try:
            run = subprocess.run([cli, "l", "--json", "-q", f], capture_output=True, check=False, cwd=folder,
                                 timeout=60, env=dict(os.environ, VARMO_LANG="en"))
            out.append(parse_listing(run.stdout, run.returncode))
        except subprocess.TimeoutExpired:
            out.append(None)
    return out


def list_many(lister, cli, folder, files):
    """Listings of files by varmo-list-many in one process; what it leaves
    out (a crash, a hang) one process each."""
    out = []
    if lister:
        try:
            run = subprocess.run([lister], input="\n".join(files).encode() + b"\n", capture_output=True, check=False,
                                 cwd=folder, timeout=900, env=dict(os.environ, VARMO_LANG="en"))
            pieces = run.stdout.split(b"\x1e")
            for i in range(min(len(files), len(pieces) - 1)):
                text = pieces[i].split(b"\n", 1)[1] if i else pieces[i]
                out.append(parse_listing(text, int(pieces[i + 1].split(b"\n", 1)[0])))
        except subprocess.TimeoutExpired:
            out = []
    return out + list_each(cli, folder, files[len(out):])


def judge(expected, listing):
    """R right, W right but a sound name warned of, F a U+FFFD no warning
    names, X wrong, N no listing."""
    if listing is None:
        return "N"
    paths, warned, _ = listing
    if any("\ufffd" in p and p not in warned for p in paths):
        return "F"
    if paths != expected:
        return "X"
    return "W" if warned else "R"


def run_task(task):
    """Makes the task's archives, lists them with every build, and returns
    each archive's verdicts (and what the builds listed where one was not
    right)."""
    key, items, builds, tmp_root = task
    container = key[2]
    suffix, write = WRITERS[container]
    folder = tempfile.mkdtemp(prefix="lws-", dir=tmp_root)
    try:
        files, expected = [], []
        for i, (arr, names) in enumerate(items):
            f = f"a{i:05d}{suffix}"
            with open(os.path.join(folder, f), "wb") as out:
                out.write(write([raw for _, raw in names]))
            files.append(f)
            expected.append([unicodedata.normalize("NFC", n).rstrip("/") for n, _ in names
                             if not (container == "cab" and n.endswith("/"))])
        # A build's listings of the same archives are kept: the reference
        # builds do not change, so a later run lists only the new one.
        digest = hashlib.sha1(repr((container, [[raw for _, raw in names] for _, names in items])).encode()).hexdigest()
        listings, fresh = [], 0
        for _, cli, lister, cache in builds:
            kept = pathlib.Path(cache) / digest[:2] / f"{digest}.json" if cache else None
            if kept and kept.exists():
                listings.append(json.loads(kept.read_text()))
                continue
            fresh += len(files)
            got = list_many(lister, cli, folder, files)
            listings.append(got)
            if kept:
                kept.parent.mkdir(parents=True, exist_ok=True)
                tmp = kept.with_name(f".{kept.name}.{os.getpid()}")
                tmp.write_text(json.dumps(got))
                os.replace(tmp, kept)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    out = []
    for i, (arr, names) in enumerate(items):
        verdicts = "".join(judge(expected[i], listings[b][i]) for b in range(len(builds)))
        got = None
        if any(v not in "RW" for v in verdicts):
            got = [(listings[b][i][0], listings[b][i][2]) if listings[b][i] else None for b in range(len(builds))]
        out.append((arr, expected[i], verdicts, got))
    return key, out, fresh


# ---------------------------------------------------------------- builds

def find_build_dir(cli):
    """The build folder a varmo-cli was linked in: its parent's parent, or a
    build folder beside it (as /work/builds/src-HASH/build/release) whose
    varmo-cli is the same file."""
    cli = pathlib.Path(cli).resolve()
    if (cli.parent.parent / "build.ninja").exists():
        return cli.parent.parent
    size = cli.stat().st_size
    digest = None
    for other in sorted(cli.parent.glob("*/build/*/cli/varmo-cli")) + sorted(cli.parent.glob("*/*/cli/varmo-cli")):
        if other.stat().st_size != size:
            continue
        digest = digest or hashlib.sha1(cli.read_bytes()).hexdigest()
        if hashlib.sha1(other.read_bytes()).hexdigest() == digest and (other.parent.parent / "build.ninja").exists():
            return other.parent.parent
    return None


def lister_for(cli, data):
    build = find_build_dir(cli)
    if build is None:
        print(f"{cli}: no build folder found, one process per archive (slow)", file=sys.stderr)
        return None
    import legacy_name_readings
    lister = legacy_name_readings.lister_of(build / "cli/varmo-cli", data.resolve())
    return str(pathlib.Path(lister).resolve()) if lister else None


# ---------------------------------------------------------------- report

class Cell:
    __slots__ = ("archives", "right", "warned", "fffd", "by_arr", "wrong", "regress")

    def __init__(self, nb):
        self.archives = 0
        self.right = [0] * nb
        self.warned = [0] * nb
        self.fffd = [0] * nb
        self.by_arr = collections.defaultdict(lambda: [0, [0] * nb])
        self.wrong = [[] for _ in range(nb)]  # first examples per build
        self.regress = []


def fmt_names(names):
    return " + ".join(names)


def example(expected, got):
    if got is None:
        return f"{fmt_names(expected)} -> no listing"
    paths, enc = got
    return f"{fmt_names(expected)} -> {fmt_names(paths)} ({enc})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", default=[], metavar="NAME=PATH", help="a varmo-cli to measure")
    ap.add_argument("--new", help="the build compared with the others (default: the first)")
    ap.add_argument("--refs", help="the builds it is compared with, comma-separated (default: the others)")
    ap.add_argument("--langs", help="languages, comma-separated (default: every language with a word list)")
    ap.add_argument("--pages", help="only these pages (Python codec names, utf-8), comma-separated")
    ap.add_argument("--containers", default=",".join(CONTAINERS))
    ap.add_argument("--arrangements", default=",".join(ARRANGEMENTS))
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 2))
    ap.add_argument("--out", help="markdown report (and FILE.tsv with the whole table)")
    ap.add_argument("--cap", type=int, default=500, help="short words (1-7 letters) per language and page")
    ap.add_argument("--long", type=int, default=50, help="longer words per language and page")
    ap.add_argument("--chance-cap", type=int, default=1500,
                    help="short words whose bytes in the page are valid UTF-8, per language and page")
    ap.add_argument("--seed", default="114")
    ap.add_argument("--data", default=str(ROOT / "bench/data/legacy_word_sweep"))
    ap.add_argument("--wordlists", help="DIR/LANG.txt word lists instead of Debian's")
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--no-expand", action="store_true", help="stems only (no affix expansion)")
    ap.add_argument("--unmunch-forms", type=int, default=3_000_000)
    ap.add_argument("--batch", type=int, default=400, help="archives per listing process")
    ap.add_argument("--no-keep", action="store_true",
                    help="neither read nor keep the listings under DATA/listings (kept per build binary)")
    ap.add_argument("--examples", type=int, default=10)
    ap.add_argument("--worst", type=int, default=40, help="worst cells per build in the report")
    args = ap.parse_args()
    started = time.time()

    builds = []
    for b in args.build:
        name, _, path = b.partition("=")
        if not path:
            ap.error(f"--build {b}: NAME=PATH")
        p = pathlib.Path(path)
        if p.is_dir():
            p = p / "cli/varmo-cli"
        if not p.exists():
            ap.error(f"--build {b}: no such file")
        builds.append((name, str(p.resolve())))
    if not builds:
        ap.error("at least one --build NAME=PATH")
    names = [n for n, _ in builds]
    new = args.new or names[0]
    refs = args.refs.split(",") if args.refs else [n for n in names if n != new]
    if new not in names or any(r not in names for r in refs):
        ap.error("--new and --refs name builds given with --build")
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    langs = set(args.langs.split(",")) if args.langs else None
    containers = args.containers.split(",")
    wanted_arr = args.arrangements.split(",")

    if not args.no_install and not args.wordlists:
        install_missing()
    words, sources = gather_words(data, langs, args.jobs, not args.no_expand, args.unmunch_forms, args.wordlists)
    listers = []
    for n, cli in builds:
        cache = None
        if not args.no_keep:
            cache = str(data / "listings" / hashlib.sha1(pathlib.Path(cli).read_bytes()).hexdigest()[:16])
        listers.append((n, cli, lister_for(cli, data), cache))
    print("builds: " + ", ".join(f"{n}={cli}{'' if l else ' (one process each)'}" for n, cli, l, _ in listers),
          file=sys.stderr)
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None

    # The archives of every cell, in batches.
    tasks, sizes, chance = [], collections.Counter(), collections.Counter()
    jobs = [(lang, words[lang], args) for lang in sorted(words)]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        chosen = list(pool.map(picks_of_language, jobs))
    for lang, pages in chosen:
        for codec, picked, by_chance in pages:
            sizes[(lang, codec)] = len(picked)
            chance[(lang, codec)] = by_chance
            items = list(arrangements(picked, lang, codec, args.seed, wanted_arr))
            for container in containers:
                key = (lang, codec, container)
                for i in range(0, len(items), args.batch):
                    tasks.append((key, items[i:i + args.batch], listers, tmp_root))
    total = sum(len(t[1]) for t in tasks)
    print(f"{len(words)} languages, {sum(sizes.values())} words in {len(sizes)} pages, {total} archives, "
          f"{len(tasks)} batches, {args.jobs} jobs", file=sys.stderr)

    nb = len(builds)
    bi = {n: i for i, n in enumerate(names)}
    new_i, ref_i = bi[new], [bi[r] for r in refs]
    cells = {}
    done = listed = 0
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for key, results, fresh in pool.map(run_task, tasks, chunksize=1):
            listed += fresh
            cell = cells.setdefault(key, Cell(nb))
            for arr, expected, verdicts, got in results:
                cell.archives += 1
                per = cell.by_arr[arr]
                per[0] += 1
                for b, v in enumerate(verdicts):
                    if v in "RW":
                        cell.right[b] += 1
                        per[1][b] += 1
                    if v == "W":
                        cell.warned[b] += 1
                    if v == "F":
                        cell.fffd[b] += 1
                    if v not in "RW" and len(cell.wrong[b]) < args.examples:
                        cell.wrong[b].append((arr, example(expected, got[b])))
                if ref_i and verdicts[new_i] not in "RW" and any(verdicts[r] in "RW" for r in ref_i) \
                        and len(cell.regress) < args.examples:
                    cell.regress.append((arr, example(expected, got[new_i])))
            step = max(1, total // 20)
            if sys.stderr.isatty():
                print(f"\r{done + len(results)}/{total}", end="", file=sys.stderr)
            elif (done + len(results)) // step > done // step:
                print(f"{done + len(results)}/{total} archives, {(time.time() - started) / 60:.1f} min",
                      file=sys.stderr, flush=True)
            done += len(results)
    elapsed = time.time() - started
    if sys.stderr.isatty():
        print(file=sys.stderr)

    # Flags: --new below the better reference beyond max(3, 1 %).
    def flagged(cell):
        if not ref_i:
            return False
        best = max(cell.right[r] for r in ref_i)
        return best - cell.right[new_i] > max(3, math.ceil(best / 100))

    keys = sorted(cells)
    lines = []
    w = lines.append
    w(f"# Dictionary words as legacy entry names")
    w("")
    w("Made by `bench/legacy_word_sweep.py " + " ".join(a for a in sys.argv[1:]) + "`")
    w("")
    w(f"- builds: " + "; ".join(f"`{n}` = {cli}" for n, cli in builds))
    w(f"- compared: `{new}` against the better of " + (", ".join(f"`{r}`" for r in refs) or "nothing"))
    w(f"- words: {'affixes expanded (hunspell unmunch, at most %d forms a dictionary; aspell expand)' % args.unmunch_forms if not args.no_expand else 'stems only'}; "
      f"per language and page every word of 1-7 letters whose bytes are valid UTF-8 by chance (at most "
      f"{args.chance_cap}), {args.cap} other words of 1-7 letters and {args.long} longer ones, seed {args.seed}; "
      f"words an earlier page of the language gave the same bytes are left out")
    w(f"- {len(words)} languages, {sum(sizes.values())} words in {len(sizes)} (language, page) pairs, "
      f"{total} archives in {len(keys)} cells; {listed} listings made by this run (the others kept from "
      f"earlier runs of the same builds on the same archives), {args.jobs} jobs, {elapsed / 60:.1f} min")
    w(f"- arrangements: {', '.join(wanted_arr)}; containers: {', '.join(containers)}")
    w("")
    w("## Summary")
    w("")
    w("| | archives | " + " | ".join(f"{n} right" for n in names) + " | " +
      " | ".join(f"{n} U+FFFD unwarned" for n in names) + " | " + " | ".join(f"{n} warned sound" for n in names) + " |")
    w("|---" * (2 + 3 * nb) + "|")

    def sum_row(label, sel):
        cs = [cells[k] for k in keys if sel(k)]
        if not cs:
            return
        a = sum(c.archives for c in cs)
        w(f"| {label} | {a} | " + " | ".join(str(sum(c.right[b] for c in cs)) for b in range(nb)) + " | " +
          " | ".join(str(sum(c.fffd[b] for c in cs)) for b in range(nb)) + " | " +
          " | ".join(str(sum(c.warned[b] for c in cs)) for b in range(nb)) + " |")

    sum_row("all", lambda k: True)
    sum_row("usual cells", lambda k: usual(k[1], k[2]))
    sum_row("other cells", lambda k: not usual(k[1], k[2]))
    for c in containers:
        sum_row(c, lambda k, c=c: k[2] == c)
    for p in sorted({k[1] for k in keys}, key=page_name):
        sum_row(page_name(p), lambda k, p=p: k[1] == p)
    w("")
    flags = [k for k in keys if flagged(cells[k])]
    w(f"## Cells where `{new}` reads fewer right than the better of the others beyond max(3, 1 %): {len(flags)}")
    w("")
    for k in flags:
        c = cells[k]
        w(f"- {k[0]} {page_name(k[1])} {k[2]}: " + ", ".join(f"{n} {c.right[bi[n]]}" for n in names) +
          f" of {c.archives}")
    w("")
    w(f"## Regressions: archives a reference build reads right and `{new}` does not (first {args.examples} a cell)")
    w("")
    for k in keys:
        if cells[k].regress:
            w(f"- {k[0]} {page_name(k[1])} {k[2]}:")
            for arr, ex in cells[k].regress:
                w(f"  - [{arr}] {ex}")
    w("")
    for (b, n), kind in [(bn, kind) for bn in enumerate(names) for kind in ("usual", "other")]:
        these = [k for k in keys if cells[k].right[b] < cells[k].archives and usual(k[1], k[2]) == (kind == "usual")]
        worst = sorted(these, key=lambda k: (-(cells[k].archives - cells[k].right[b]), k))
        worst = worst[:args.worst if kind == "usual" else args.worst // 3]
        w(f"## Worst {kind} cells of `{n}` ({len(these)} {kind} cells with a wrong archive; "
          + ("a page where its writers put it" if kind == "usual" else "a page seldom found there") + ")")
        w("")
        for k in worst:
            c = cells[k]
            w(f"- {k[0]} {page_name(k[1])} {k[2]}: {c.archives - c.right[b]} wrong of {c.archives} (" +
              ", ".join(f"{a} {v[0] - v[1][b]}" for a, v in sorted(c.by_arr.items())) + ")")
            for arr, ex in c.wrong[b][:3]:
                w(f"  - [{arr}] {ex}")
        w("")
    w("## First wrong archive of every cell, per build")
    w("")
    for k in keys:
        c = cells[k]
        firsts = [(n, c.wrong[b][0]) for b, n in enumerate(names) if c.wrong[b]]
        if not firsts:
            continue
        if len({ex for _, ex in firsts}) == 1:
            w(f"- {k[0]} {page_name(k[1])} {k[2]}: {', '.join(n for n, _ in firsts)}: [{firsts[0][1][0]}] "
              f"{firsts[0][1][1]}")
        else:
            w(f"- {k[0]} {page_name(k[1])} {k[2]}: " + "; ".join(f"{n}: [{arr}] {ex}" for n, (arr, ex) in firsts))
    w("")
    w("## Every cell")
    w("")
    w("Right of archives per build, and per arrangement (" + "/".join(wanted_arr) + ").")
    w("")
    w("| language | page | container | archives | " + " | ".join(names) + " | usual | flag |")
    w("|---" * (6 + nb) + "|")
    tsv = ["\t".join(["language", "page", "container", "arrangement", "archives"] + names +
                     [f"{n} fffd" for n in names] + [f"{n} warned" for n in names])]
    for k in keys:
        c = cells[k]
        per = lambda b: "/".join(str(c.by_arr[a][1][b]) if a in c.by_arr else "-" for a in wanted_arr)
        w(f"| {k[0]} | {page_name(k[1])} | {k[2]} | {c.archives} | " +
          " | ".join(f"{c.right[b]} ({per(b)})" for b in range(nb)) +
          f" | {'yes' if usual(k[1], k[2]) else ''} | {'**below**' if flagged(c) else ''} |")
        tsv.append("\t".join([k[0], page_name(k[1]), k[2], "all", str(c.archives)] + [str(x) for x in c.right] +
                             [str(x) for x in c.fffd] + [str(x) for x in c.warned]))
        for a in wanted_arr:
            if a in c.by_arr:
                tsv.append("\t".join([k[0], page_name(k[1]), k[2], a, str(c.by_arr[a][0])] +
                                     [str(x) for x in c.by_arr[a][1]]))
    w("")
    w("## Sources")
    w("")
    for lang in sorted(sources):
        w(f"- {lang}: " + ", ".join(sources[lang]) +
          f" ({sum(len(part) for part in words.get(lang, ([], [])))} words of which "
          f"{len(words.get(lang, ([], []))[0])} of 1-7 letters; longer ones: a fixed sample of {LONG_KEPT} at most)")
    report = "\n".join(lines) + "\n"

    # Printed: the table per cell, the flags and the regressions.
    print(f"{'language':10} {'page':13} {'container':9} {'archives':>8} " + " ".join(f"{n:>10}" for n in names))
    for k in keys:
        c = cells[k]
        print(f"{k[0]:10} {page_name(k[1]):13} {k[2]:9} {c.archives:8} " + " ".join(f"{x:10}" for x in c.right) +
              ("  BELOW" if flagged(c) else ""))
    for b, n in enumerate(names):
        print(f"{n}: {sum(c.right[b] for c in cells.values())} of {total} right, "
              f"{sum(c.fffd[b] for c in cells.values())} with U+FFFD unwarned, "
              f"{sum(c.warned[b] for c in cells.values())} right but warned")
    print(f"cells where {new} is below the better of {', '.join(refs) or 'nothing'}: {len(flags)}")
    if any(cells[k].regress for k in keys):
        print(f"regressions ({new} wrong where a reference is right), first {args.examples} a cell:")
        for k in keys:
            for arr, ex in cells[k].regress:
                print(f"  {k[0]} {page_name(k[1])} {k[2]} [{arr}] {ex}")
    print(f"{elapsed / 60:.1f} min, {listed} listings made ({total * nb - listed} kept from earlier runs)")
    if args.out:
        out = pathlib.Path(args.out)
        out.write_text(report)
        out.with_suffix(".tsv").write_text("\n".join(tsv) + "\n")
    return 1 if flags else 0


if __name__ == "__main__":
    sys.exit(main())
