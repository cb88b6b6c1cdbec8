#!/usr/bin/python3
"""Writes the package manifest for a Witcher Online ZIP archive.

  write_manifest.py ARCHIVE [--template manifest/witcher-online.json] [--previous HISTORY] [--out FILE]

Keeps the template's version, its list of paths in its order and its "source", and fills in the archive's
size and SHA-256 and, for every listed path, the size and SHA-256 of that entry's uncompressed
bytes. With --previous (manifest/previous.json, see tools/history.py) the earlier releases enter
the manifest as "previous"; a history that contradicts itself or names the template's version is
refused. Everything is streamed: neither the archive nor an entry is read whole. This is how the
release manifest is made from the real 4.2 archive, and test manifests from test archives
(tools/make_test_archive.py).

Refuses, with exit status 1 and the entry named, every archive the launcher's own ZIP reader
(src/install/zip.cpp) would refuse for the install: one that is not a ZIP, lacks a listed file,
holds a file name twice or a listed file as a folder, a link, a device or a FIFO; an entry
compressed otherwise than Stored or Deflate (BZip2, LZMA, ...) or encrypted; bytes before the
archive's first entry (a self-extractor stub), whose offsets Python's zipfile quietly corrects
and the launcher does not; and an entry that fails its CRC-32 check.
"""

import argparse
import hashlib
import json
import struct
import sys
import zipfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))
import history  # noqa: E402
CHUNK = 1 << 20


class Refused(Exception):
    """The archive cannot make a manifest; its text is the reason."""


def refuse(message):
    raise Refused(message)


def digest_of(stream):
    h = hashlib.sha256()
    size = 0
    while block := stream.read(CHUNK):
        h.update(block)
        size += len(block)
    return h.hexdigest(), size


# What the launcher's reader accepts: the compression methods it can read, and the host systems
# whose external attributes it reads as DOS attributes or as a Unix file mode.
METHODS = {0: "Stored", 8: "Deflate"}
METHOD_NAMES = {1: "Shrink", 6: "Implode", 9: "Deflate64", 12: "BZip2", 14: "LZMA", 93: "Zstandard", 95: "XZ",
                98: "PPMd", 99: "AES"}
DOS_SYSTEMS = (0, 11, 14)
UNIX_SYSTEMS = (3, 19)
UNIX_KINDS = {0x4000: "a folder", 0x1000: "a FIFO", 0x2000: "a character device", 0x6000: "a block device",
              0xA000: "a symbolic link", 0xC000: "a socket"}


def entry_kind(info):
    """None for a regular file, else what the launcher's reader takes the entry for."""
    if info.filename.endswith("/"):
        return "a folder"
    if info.create_system in DOS_SYSTEMS:
        return "a folder" if info.external_attr & 0x10 else None
    if info.create_system in UNIX_SYSTEMS:
        return UNIX_KINDS.get((info.external_attr >> 16) & 0xF000)
    return None


def stated_directory_offset(f, size):
    """The central directory's offset as the end record states it (ZIP64 values where saturated),
    found the way the launcher finds it: the last end-record signature whose comment fits."""
    tail_start = max(0, size - (22 + 0xFFFF))
    f.seek(tail_start)
    tail = f.read()
    at = len(tail) - 22
    while at >= 0:
        at = tail.rfind(b"PK\x05\x06", 0, at + 4)
        if at < 0:
            return None
        if at + 22 + struct.unpack_from("<H", tail, at + 20)[0] <= len(tail):
            break
        at -= 1
    else:
        return None
    entries, directory_size, directory_offset = struct.unpack_from("<HII", tail, at + 10)
    if entries == 0xFFFF or directory_size == 0xFFFFFFFF or directory_offset == 0xFFFFFFFF:
        record = tail_start + at
        if record < 20:
            return None
        f.seek(record - 20)
        locator = f.read(20)
        if locator[:4] != b"PK\x06\x07":
            return None
        f.seek(struct.unpack_from("<Q", locator, 8)[0])
        zip64 = f.read(56)
        if len(zip64) < 56 or zip64[:4] != b"PK\x06\x06":
            return None
        directory_offset = struct.unpack_from("<Q", zip64, 48)[0]
    return directory_offset


def local_header_at(f, offset):
    f.seek(offset)
    return f.read(4) == b"PK\x03\x04"


def check_entries(name, archive, f, size, paths):
    """Refuses what the launcher's reader would refuse, naming the entry and the reason."""
    stated = stated_directory_offset(f, size)
    # Python's zipfile moves every offset by the bytes found before the directory where the end
    # record says it is; the launcher reads the offsets as they are written.
    shift = archive.start_dir - stated if stated is not None else 0
    checked = {}
    names = Counter(i.filename for i in archive.infolist() if entry_kind(i) != "a folder")
    for entry, count in names.items():
        if count > 1:
            refuse(f"{name} holds {entry} {count} times (the launcher refuses an archive with a duplicate entry)")
    for path in paths:
        infos = [i for i in archive.infolist() if i.filename == path]
        if not infos:
            refuse(f"{name} has no entry {path}")
        # The launcher looks a name up among the entries that are not folders.
        files = [i for i in infos if entry_kind(i) != "a folder"]
        info = files[0] if files else infos[0]
        kind = entry_kind(info)
        if kind:
            refuse(f"{name}: {path} is {kind}, not a regular file (the launcher refuses it as a missing or "
                   "invalid entry)")
        if info.flag_bits & 0x1:
            refuse(f"{name}: {path} is encrypted (the launcher reads no password-protected entry)")
        if info.compress_type not in METHODS:
            method = METHOD_NAMES.get(info.compress_type, "unknown")
            refuse(f"{name}: {path} is compressed with method {info.compress_type} ({method}); the launcher "
                   "reads only Stored (0) and Deflate (8) entries")
        raw = info.header_offset - shift
        if shift != 0 or not local_header_at(f, raw):
            how = (f"the archive has {shift} bytes before its first entry (a self-extractor stub or another "
                   "file prepended), which the launcher does not skip" if shift > 0
                   else "the offsets of the central directory are wrong")
            refuse(f"{name}: the local header of {path} is not at offset {raw}, where the central directory "
                   f"puts it: {how}")
        checked[path] = info
    return checked


def write(archive_path, template_path, digest=None, previous=None):
    """The manifest text for the archive; digest is its (SHA-256, size) when the caller has it,
    previous the earlier releases (tools/history.py's normalised list) to carry."""
    with open(template_path, encoding="utf-8") as f:
        template = json.load(f)
    paths = [entry["path"] for entry in template["files"]]

    try:
        archive = zipfile.ZipFile(archive_path)
    except (zipfile.BadZipFile, OSError) as e:
        refuse(f"{archive_path} is not a readable ZIP archive: {e}")
    files = []
    with archive, open(archive_path, "rb") as raw:
        checked = check_entries(archive_path, archive, raw, raw.seek(0, 2), paths)
        for path in paths:
            try:
                with archive.open(checked[path]) as entry:
                    sha, size = digest_of(entry)
            except (zipfile.BadZipFile, NotImplementedError, RuntimeError, OSError) as e:
                refuse(f"{archive_path}: cannot read {path}: {e}")
            files.append({"path": path, "sha256": sha, "size": size})

    if digest is None:
        with open(archive_path, "rb") as f:
            digest = digest_of(f)
    archive_sha, archive_size = digest

    manifest = {
        "version": template["version"],
        "sha256": archive_sha,
        "size": archive_size,
        "files": files,
    }
    if previous:
        manifest["previous"] = previous
    manifest["source"] = template["source"]
    return json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"


def read_previous(history_path, template_path):
    """The earlier releases in history_path, checked against the template's version; none without a path."""
    if not history_path:
        return None
    with open(template_path, encoding="utf-8") as f:
        version = json.load(f)["version"]
    try:
        return history.read(history_path, version)
    except history.Contradiction as contradiction:
        refuse(f"{history_path}: {contradiction}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("archive")
    parser.add_argument("--template", default=str(ROOT / "manifest" / "witcher-online.json"))
    parser.add_argument("--previous", help="the earlier releases to carry (manifest/previous.json)")
    parser.add_argument("--out", help="output file (default: standard output)")
    args = parser.parse_args()
    try:
        text = write(args.archive, args.template, previous=read_previous(args.previous, args.template))
    except Refused as refusal:
        print(f"write_manifest: {refusal}", file=sys.stderr)
        sys.exit(1)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
