#!/usr/bin/env python3
"""Writes 7z archives whose small packed header declares counts or sizes its
bytes do not back, for measuring by hand what reading them costs:

  hostile_7z_headers.py OUT_FOLDER
  /usr/bin/time -v build/release/cli/varmo-cli t OUT_FOLDER/files20m.7z

  files20m.7z    20 million files with data over 20 MiB of zeros (4.5 KB)
  files200m.7z   200 million files with data over 200 MiB of zeros (45 KB)
  names20m.7z    20 million empty files with names for half of them
  unnamed20m.7z  20 million empty files without names
  declared1g.7z  an encoded header that declares 1 GiB over a few bytes
  honest20m.7z   two honest entries and 20 MiB of padding: lists (7zz too)
  folders1m.7z   1 million Copy folders over empty pack streams, no files
  folders4m.7z   the same with 4 million folders (2.5 KB)
  entries1m.7z   1 million empty files named "a" (under 1 KB): a header
                 that is legal, to list within 2x of 7zz's time and peak:
  /usr/bin/time -v 7zz l OUT_FOLDER/entries1m.7z >/dev/null
  bench/sevenz_header_costs.py measures it (l, l --json, t) against 7zz,
  with an ordinary archive of 200k files beside it; its last figures are
  in bench/results/sevenz_header_costs.md.

Each hostile one should fail as damage at once, with a peak near the size of
its decoded header. The header is packed with LZMA2 in chunks that each
reset the dictionary, so a MiB of zeros is one small chunk repeated.
"""
import lzma
import struct
import sys
import zlib

MiB = 1 << 20
DATA = b"hello"
END_FILES_AND_HEADER = b"\0\0"


def number(v):
    """The header's variable-length number."""
    extra = 0
    while extra < 8 and v >= 1 << (7 * (extra + 1)):
        extra += 1
    if extra == 8:
        return b"\xff" + v.to_bytes(8, "little")
    ones = (0xFF00 >> extra) & 0xFF
    return bytes([ones | (v >> (8 * extra))]) + (v & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def lzma2_chunks(data):
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": MiB}]
    out = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    assert out[-1] == 0
    return out[:-1]


ZERO_CHUNK = lzma2_chunks(bytes(MiB))


class PackedHeader:
    def __init__(self):
        self.pending, self.packed, self.size = b"", b"", 0

    def add(self, b):
        self.pending += b
        return self

    def zero_mib(self, count):
        self.flush()
        self.packed += ZERO_CHUNK * count
        self.size += count * MiB
        return self

    def flush(self):
        if self.pending:
            self.packed += lzma2_chunks(self.pending)
            self.size += len(self.pending)
            self.pending = b""

    def done(self):
        self.flush()
        return self.packed + b"\0", self.size


def header_start(files):
    """One pack stream of DATA, one Copy folder, the files-info count."""
    return (b"\x01\x04" + b"\x06\x00\x01\x09" + number(len(DATA)) + b"\0"
            + b"\x07\x0b\x01\x00\x01\x01\x00\x0c" + number(len(DATA)) + b"\0" + b"\0"
            + b"\x05" + number(files))


def prop(ident, size):
    return bytes([ident]) + number(size)


def archive(header, declared=None):
    packed, size = header.done()
    declared = size if declared is None else declared
    nxt = (b"\x17" + b"\x06" + number(len(DATA)) + b"\x01\x09" + number(len(packed)) + b"\0"
           + b"\x07\x0b\x01\x00" + b"\x01\x21\x21\x01\x10" + b"\x0c" + number(declared) + b"\0" + b"\0")
    start = struct.pack("<QQI", len(DATA) + len(packed), len(nxt), zlib.crc32(nxt))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + DATA + packed + nxt


def honest(padding_mib):
    h = PackedHeader().add(header_start(2)).add(prop(0x0E, 1) + b"\x40").add(prop(0x11, 9) + b"\0a\0\0\0d\0\0\0")
    if padding_mib:
        h.add(prop(0x19, padding_mib * MiB)).zero_mib(padding_mib)
    return h.add(END_FILES_AND_HEADER)


def with_data(files, padding_mib):
    return (PackedHeader().add(header_start(files)).add(prop(0x19, padding_mib * MiB)).zero_mib(padding_mib)
            .add(END_FILES_AND_HEADER))


def empty_folders(count):
    """`count` pack streams of 0 bytes, each the input of a one-Copy-coder
    folder of 0 bytes, and no files."""
    h = PackedHeader().add(b"\x01\x04" + b"\x06\x00" + number(count) + b"\x09")
    h.add(bytes(count)).add(b"\0")
    h.add(b"\x07\x0b" + number(count) + b"\x00").add(b"\x01\x01\x00" * count)
    h.add(b"\x0c").add(bytes(count)).add(b"\0")
    return h.add(b"\0" + b"\0")


def empty_files(count):
    """`count` empty files, all named "a", without streams."""
    bits = (count + 7) // 8
    h = PackedHeader().add(b"\x01\x05" + number(count))
    h.add(prop(0x0E, bits) + b"\xff" * bits)
    h.add(prop(0x0F, bits) + b"\xff" * bits)
    h.add(prop(0x11, 1 + 4 * count) + b"\0").add(b"a\0\0\0" * count)
    return h.add(END_FILES_AND_HEADER)


def main(out):
    all_empty = prop(0x0E, 20000000 // 8) + b"\xff" * (20000000 // 8)
    names = (PackedHeader().add(header_start(20000000)).add(all_empty).add(prop(0x11, 1 + 20 * MiB) + b"\0")
             .zero_mib(20).add(END_FILES_AND_HEADER))
    archives = {
        "files20m.7z": archive(with_data(20000000, 20)),
        "files200m.7z": archive(with_data(200000000, 200)),
        "names20m.7z": archive(names),
        "unnamed20m.7z": archive(PackedHeader().add(header_start(20000000)).add(all_empty)
                                 .add(prop(0x19, 20 * MiB)).zero_mib(20).add(END_FILES_AND_HEADER)),
        "declared1g.7z": archive(honest(0), 1 << 30),
        "honest20m.7z": archive(honest(20)),
        "folders1m.7z": archive(empty_folders(1 << 20)),
        "folders4m.7z": archive(empty_folders(4 << 20)),
        "entries1m.7z": archive(empty_files(1 << 20)),
    }
    for name, data in archives.items():
        with open(f"{out}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
