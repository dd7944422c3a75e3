#!/usr/bin/env python3
"""Writes the ALZ and EGG archives of bench/compare from a corpus folder.

No tool here writes either format, so this script lays out their records
itself (deflate through zlib, raw, level 6):

  alz_egg_archives.py alz FOLDER OUT          ALZ, every file deflated
  alz_egg_archives.py egg FOLDER OUT          EGG, every file deflated
  alz_egg_archives.py egg-store FOLDER OUT    EGG, every file stored
  alz_egg_archives.py egg-solid FOLDER OUT    EGG, one solid deflate stream

Files larger than 4 GiB are not supported (EGG blocks carry 32-bit sizes;
they are cut into 64 MiB blocks here).
"""
import os
import struct
import sys
import zlib
from pathlib import Path

EGG_END = struct.pack("<I", 0x08E28222)
EGG_BLOCK_SIZE = 64 << 20
READ_PIECE = 1 << 20


def files_of(folder):
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            p = Path(root) / n
            if p.is_file() and not p.is_symlink():
                yield p, p.relative_to(folder).as_posix()


def dos_time(mtime):
    import time
    t = time.localtime(max(mtime, 315532800))
    date = ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
    clock = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
    return (date << 16) | clock


def deflate_file(path):
    """Raw deflate of a file, streamed; returns (packed bytes, crc, size)."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out, crc, size = [], 0, 0
    with open(path, "rb") as f:
        while piece := f.read(READ_PIECE):
            crc = zlib.crc32(piece, crc)
            size += len(piece)
            out.append(c.compress(piece))
    out.append(c.flush())
    return b"".join(out), crc, size


def write_alz(folder, out):
    with open(out, "wb") as o:
        o.write(b"ALZ\x01\x0a\x00\x00\x00")
        for path, name in files_of(folder):
            packed, crc, size = deflate_file(path)
            raw = name.replace("/", "\\").encode("utf-8")
            o.write(b"BLZ\x01" + struct.pack("<HBIBBBBI", len(raw), 0x20, dos_time(path.stat().st_mtime),
                                             0x80, 0, 2, 0, crc))
            o.write(struct.pack("<QQ", len(packed), size) + raw + packed)
        o.write(b"CLZ\x01" + bytes(8) + b"CLZ\x02")


def egg_field(sig, payload):
    return struct.pack("<IBH", sig, 0, len(payload)) + payload


def egg_entry_head(file_id, name, size, mtime):
    head = struct.pack("<IIQ", 0x0A8590E3, file_id, size)
    head += egg_field(0x0A8591AC, name.encode("utf-8"))
    filetime = int((mtime + 11644473600) * 10_000_000)
    head += egg_field(0x2C86950B, struct.pack("<QB", filetime, 0x20))
    return head + EGG_END


def egg_block(method, unpacked, packed, crc):
    return struct.pack("<IBBIII", 0x02B50C13, method, 0, unpacked, len(packed), crc) + EGG_END + packed


def egg_archive_head(solid):
    head = b"EGGA" + struct.pack("<HII", 0x0100, 0x1234, 0)
    if solid:
        head += egg_field(0x24E5A060, b"")
    return head + EGG_END


def write_egg(folder, out, method):
    with open(out, "wb") as o:
        o.write(egg_archive_head(False))
        for i, (path, name) in enumerate(files_of(folder)):
            size = path.stat().st_size
            o.write(egg_entry_head(i + 1, name, size, path.stat().st_mtime))
            with open(path, "rb") as f:
                while True:
                    data = f.read(EGG_BLOCK_SIZE)
                    if not data and size != 0:
                        break
                    if method == 0:
                        packed = data
                    else:
                        c = zlib.compressobj(6, zlib.DEFLATED, -15)
                        packed = c.compress(data) + c.flush()
                    o.write(egg_block(method, len(data), packed, zlib.crc32(data)))
                    if len(data) < EGG_BLOCK_SIZE:
                        break
        o.write(EGG_END)


def write_egg_solid(folder, out):
    """One deflate stream over all files, cut into one block per 64 MiB piece
    of each file; each block carries its piece's sizes and CRC-32 and an even
    share of the packed stream."""
    entries = []  # (head, [(unpacked, crc)])
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed_parts = []
    for i, (path, name) in enumerate(files_of(folder)):
        blocks = []
        with open(path, "rb") as f:
            while data := f.read(EGG_BLOCK_SIZE):
                blocks.append((len(data), zlib.crc32(data)))
                packed_parts.append(c.compress(data))
        entries.append((egg_entry_head(i + 1, name, path.stat().st_size, path.stat().st_mtime), blocks))
    packed_parts.append(c.flush())
    packed = b"".join(packed_parts)
    total_blocks = sum(len(b) for _, b in entries)
    with open(out, "wb") as o:
        o.write(egg_archive_head(True))
        k = 0
        at = 0
        for head, blocks in entries:
            o.write(head)
            for unpacked, crc in blocks:
                k += 1
                end = len(packed) if k == total_blocks else len(packed) * k // total_blocks
                o.write(egg_block(1, unpacked, packed[at:end], crc))
                at = end
        o.write(EGG_END)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    kind, folder, out = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    if kind == "alz":
        write_alz(folder, out)
    elif kind == "egg":
        write_egg(folder, out, 1)
    elif kind == "egg-store":
        write_egg(folder, out, 0)
    elif kind == "egg-solid":
        write_egg_solid(folder, out)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
