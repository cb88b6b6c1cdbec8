#!/usr/bin/python3
"""Writes the small ZIP archives the ZIP reader's unit tests read (tests/data/zip/*.zip).

Good archives come from two real writers: Debian's Info-ZIP `zip` (apt-get install zip) and
Python's zipfile. The broken ones are copies of a zipfile-made archive with one field or byte
changed, each named after its fault; src/install/zip_test.cpp lists the error each must give.
Entry contents follow simple formulas that the C++ tests compute again (text_lines, pattern_bytes).

Run from anywhere:  /usr/bin/python3 tests/data/zip/make_fixtures.py
Only encrypted.zip differs between runs (Info-ZIP salts the encryption header at random).
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
STAMP = (2024, 5, 17, 10, 30, 0)
STAMP_EPOCH = 1715941800  # the same moment, for file times given to Info-ZIP


def text_lines(count):
    return "".join(f"Linha {i} do arquivo de teste.\n" for i in range(1, count + 1)).encode()


def pattern_bytes(count):
    return bytes((i * 7 + i // 256) % 251 for i in range(count))


def info(name, system, attributes, method):
    z = zipfile.ZipInfo(name, STAMP)
    z.create_system = system
    z.external_attr = attributes
    z.compress_type = method
    return z


UNIX_FILE = 0o100644 << 16
DOS_ARCHIVE = 0x20
DOS_DIRECTORY = 0x10


def python_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(info("DOS/", 0, DOS_DIRECTORY, zipfile.ZIP_STORED), b"")
        z.writestr(info("DOS/LEIAME.TXT", 0, DOS_ARCHIVE, zipfile.ZIP_DEFLATED), text_lines(50))
        z.writestr(info("PASTA-SEM-BARRA", 0, DOS_DIRECTORY, zipfile.ZIP_STORED), b"")
        z.writestr(info("unix/script.sh", 3, 0o100755 << 16, zipfile.ZIP_STORED), pattern_bytes(300))
        z.writestr(info("unix/fifo", 3, 0o010644 << 16, zipfile.ZIP_STORED), b"")
        z.writestr(info("unix/sem-tipo", 3, 0, zipfile.ZIP_DEFLATED), text_lines(3))
    return buf.getvalue()


def base_archive(comment=b""):
    """texto.txt (DEFLATE, 200 lines) and dados.bin (stored, 2048 pattern bytes): the broken copies' source."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(info("texto.txt", 3, UNIX_FILE, zipfile.ZIP_DEFLATED), text_lines(200))
        z.writestr(info("dados.bin", 3, UNIX_FILE, zipfile.ZIP_STORED), pattern_bytes(2048))
        z.comment = comment
    return buf.getvalue()


def duplicate_archive():
    """Two regular entries named dados.bin and two folder entries named pasta/ (the install refuses
    only the first pair), and DADOS.BIN, which differs in case and so is no duplicate."""
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about the duplicate names it is asked for
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr(info("pasta/", 3, 0o040755 << 16, zipfile.ZIP_STORED), b"")
            z.writestr(info("pasta/", 3, 0o040755 << 16, zipfile.ZIP_STORED), b"")
            z.writestr(info("DADOS.BIN", 3, UNIX_FILE, zipfile.ZIP_STORED), pattern_bytes(10))
            z.writestr(info("dados.bin", 3, UNIX_FILE, zipfile.ZIP_STORED), pattern_bytes(2048))
            z.writestr(info("dados.bin", 0, DOS_ARCHIVE, zipfile.ZIP_DEFLATED), text_lines(3))
    return buf.getvalue()


def bzip2_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(info("texto.txt", 3, UNIX_FILE, zipfile.ZIP_BZIP2), text_lines(20))
    return buf.getvalue()


# Layout of the records patched below (APPNOTE 4.3.7, 4.3.12, 4.3.16).
END = b"PK\x05\x06"
CENTRAL = b"PK\x01\x02"


def end_record(data):
    at = data.rindex(END)
    return at, struct.unpack_from("<HHHHIIH", data, at + 4)


def central_record(data, name):
    at, (_, _, _, count, _, offset, _) = end_record(data)
    p = offset
    for _ in range(count):
        assert data[p:p + 4] == CENTRAL
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, p + 28)
        if data[p + 46:p + 46 + name_len] == name.encode():
            return p
        p += 46 + name_len + extra_len + comment_len
    raise KeyError(name)


def data_offset(data, name):
    local = struct.unpack_from("<I", data, central_record(data, name) + 42)[0]
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    return local + 30 + name_len + extra_len


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def central_field(data, name, field_offset, fmt, change):
    at = central_record(data, name) + field_offset
    return patched(data, at, fmt, change(struct.unpack_from(fmt, data, at)[0]))


def end_field(data, field_offset, fmt, change):
    at = end_record(data)[0] + field_offset
    return patched(data, at, fmt, change(struct.unpack_from(fmt, data, at)[0]))


def end_counts(data, count):
    at = end_record(data)[0]
    return patched(patched(data, at + 8, "<H", count), at + 10, "<H", count)


def broken_copies(base):
    crc, csize, usize, local = 16, 20, 24, 42
    end_cd_size, end_cd_offset = 12, 16
    dados = data_offset(base, "dados.bin")
    texto = data_offset(base, "texto.txt")
    cd_offset = end_record(base)[1][5]
    return {
        "crc-dados-byte.zip": patched(base, dados + 1000, "<B", base[dados + 1000] ^ 0x01),
        "crc-dados-header.zip": central_field(base, "dados.bin", crc, "<I", lambda v: v ^ 0x00010000),
        "crc-texto-header.zip": central_field(base, "texto.txt", crc, "<I", lambda v: v ^ 0x00010000),
        "deflate-corrupt.zip": patched(base, texto, "<B", 0xFF),  # block type 3 does not exist
        "size-texto-bigger.zip": central_field(base, "texto.txt", usize, "<I", lambda v: v + 1),
        "size-texto-smaller.zip": central_field(base, "texto.txt", usize, "<I", lambda v: v - 1),
        "size-texto-half.zip": central_field(base, "texto.txt", usize, "<I", lambda v: v // 2),
        "size-dados-smaller.zip": central_field(base, "dados.bin", usize, "<I", lambda v: v - 1),
        "compressed-texto-short.zip": central_field(base, "texto.txt", csize, "<I", lambda v: 10),
        "compressed-dados-past-end.zip": central_field(base, "dados.bin", csize, "<I", lambda v: 0x7FFFFFFF),
        # Saturated as if the real size were in a ZIP64 extra field, which is not there.
        "zip64-values-missing.zip": central_field(base, "dados.bin", usize, "<I", lambda v: 0xFFFFFFFF),
        "local-offset-past-end.zip": central_field(base, "texto.txt", local, "<I", lambda v: 0x7FFFFFF0),
        "local-offset-off-by-one.zip": central_field(base, "texto.txt", local, "<I", lambda v: v + 1),
        "truncated-central.zip": base[:cd_offset + 30],
        "central-size-short.zip": end_field(base, end_cd_size, "<I", lambda v: v - 10),
        "central-size-overlaps-end.zip": end_field(base, end_cd_size, "<I", lambda v: v + 5),
        "central-offset-past-end.zip": end_field(base, end_cd_offset, "<I", lambda v: 0x7FFFFFF0),
        # Both counts (this disk's and the total) tell the same lie.
        "count-too-big.zip": end_counts(base, 3),
        "count-too-small.zip": end_counts(base, 1),
    }


def infozip_archives(out):
    """infozip.zip, infozip-zip64.zip (zip -fz) and encrypted.zip (zip -P) from a small folder."""
    if shutil.which("zip") is None:
        sys.exit("make_fixtures: Info-ZIP zip is missing (apt-get install zip)")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        pasta = root / "pasta"
        pasta.mkdir()
        (pasta / "texto.txt").write_bytes(text_lines(200))
        (pasta / "dados.bin").write_bytes(pattern_bytes(2048))
        (pasta / "vazio.txt").write_bytes(b"")
        os.symlink("texto.txt", pasta / "ligação")
        for p in [pasta / "texto.txt", pasta / "dados.bin", pasta / "vazio.txt", pasta]:
            os.utime(p, (STAMP_EPOCH, STAMP_EPOCH))
        os.utime(pasta / "ligação", (STAMP_EPOCH, STAMP_EPOCH), follow_symlinks=False)
        # Names are given one by one (no -r) so the order never depends on the file system's.
        names = ["pasta/", "pasta/texto.txt", "pasta/dados.bin", "pasta/vazio.txt", "pasta/ligação"]
        for archive, extra in [("infozip.zip", ["-y", "-n", ".bin"]),
                               ("infozip-zip64.zip", ["-fz", "-n", ".bin"]),
                               ("encrypted.zip", ["-P", "segredo"])]:
            members = names if archive == "infozip.zip" else names[:3]
            subprocess.run(["zip", "-q", "-X", *extra, archive, *members], cwd=root, check=True)
            out[archive] = (root / archive).read_bytes()


def main():
    out = {"python.zip": python_archive(), "base.zip": base_archive(), "bzip2.zip": bzip2_archive(),
           "duplicate.zip": duplicate_archive()}
    # A comment that holds an end-record signature whose own comment length cannot fit: the
    # search must pass over it and find the real record.
    out["comment-decoy.zip"] = base_archive(comment=END + b"\xff" * 18 + b" comentario qualquer")
    out["not-a-zip.zip"] = text_lines(40)
    out.update(broken_copies(out["base.zip"]))
    infozip_archives(out)
    z64 = out["infozip-zip64.zip"]
    locator = z64.rindex(b"PK\x06\x07")
    out["zip64-locator-missing.zip"] = z64[:locator] + b"XX" + z64[locator + 2:]
    for name, data in sorted(out.items()):
        assert len(data) < 50_000, name
        (HERE / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
