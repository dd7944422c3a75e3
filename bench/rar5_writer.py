"""A small RAR 5 writer for the benchmarks: stored entries, optionally
encrypted with AES-256 as RAR 5 does it. No tool here writes RAR, and the
extraction rows need a RAR archive of a whole corpus.

Format: the signature, a main header, one file header (+ data) per entry and
an end-of-archive header. A header is CRC32 (of what follows it), a vint
size, then type, flags and the type's fields; extra records go at the end.
"""
import hashlib
import os
import zlib
from pathlib import Path

SIGNATURE = b"Rar!\x1a\x07\x01\x00"


def vint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def block(kind, flags, fields, extra=b"", data_size=None):
    hflags = flags | (0x1 if extra else 0) | (0x2 if data_size is not None else 0)
    body = vint(kind) + vint(hflags)
    if extra:
        body += vint(len(extra))
    if data_size is not None:
        body += vint(data_size)
    body += fields + extra
    sized = vint(len(body)) + body
    return zlib.crc32(sized).to_bytes(4, "little") + sized


class Aes:
    """AES-256-CBC with RAR 5's key, check value and record."""

    def __init__(self, password, log2=15):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        self._cipher, self._algorithms, self._modes = Cipher, algorithms, modes
        self.log2 = log2
        self.salt = os.urandom(16)
        rounds = 1 << log2
        pw = password.encode()
        self.key = hashlib.pbkdf2_hmac("sha256", pw, self.salt, rounds)
        full = hashlib.pbkdf2_hmac("sha256", pw, self.salt, rounds + 32)
        check = bytearray(8)
        for i, b in enumerate(full):
            check[i % 8] ^= b
        self.check = bytes(check) + hashlib.sha256(bytes(check)).digest()[:4]

    def record(self, iv):
        rec = vint(1) + vint(0) + vint(0x1) + bytes([self.log2]) + self.salt + iv + self.check
        return vint(len(rec)) + rec

    def encrypt(self, data, iv):
        data += b"\0" * (-len(data) % 16)
        enc = self._cipher(self._algorithms.AES(self.key), self._modes.CBC(iv)).encryptor()
        return enc.update(data) + enc.finalize()


def write(folder, out, password=None):
    folder = Path(folder)
    aes = Aes(password) if password else None
    with open(out, "wb") as f:
        f.write(SIGNATURE + block(1, 0, vint(0)))
        for path in sorted(folder.rglob("*")):
            name = path.relative_to(folder).as_posix().encode()
            st = path.lstat()
            mtime = int(st.st_mtime).to_bytes(4, "little")
            if path.is_dir() and not path.is_symlink():
                fields = vint(0x1 | 0x2) + vint(0) + vint(0x10) + mtime + vint(0) + vint(0) + vint(len(name)) + name
                f.write(block(2, 0, fields, data_size=0))
                continue
            if not path.is_file() or path.is_symlink():
                continue
            data = path.read_bytes()
            crc = zlib.crc32(data).to_bytes(4, "little")
            fields = vint(0x2 | 0x4) + vint(len(data)) + vint(0x20) + mtime + crc + vint(0) + vint(0)
            fields += vint(len(name)) + name
            extra = b""
            if aes:
                iv = os.urandom(16)
                extra = aes.record(iv)
                data = aes.encrypt(data, iv)
            f.write(block(2, 0, fields, extra, len(data)))
            f.write(data)
        f.write(block(5, 0, vint(0)))
