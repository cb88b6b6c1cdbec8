#!/usr/bin/python3
"""Writes the package manifest for a Witcher Online ZIP archive.

  write_manifest.py ARCHIVE [--template manifest/witcher-online.json] [--out FILE]

Keeps the template's list of paths in its order and its "source", and fills in the archive's
size and SHA-256 and, for every listed path, the size and SHA-256 of that entry's uncompressed
bytes. Everything is streamed: neither the archive nor an entry is read whole. This is how the
release manifest is made from the real 4.2 archive, and test manifests from test archives
(tools/make_test_archive.py).

Refuses, with exit status 1, an archive that is not a ZIP, one that lacks a listed file or holds
it twice or as a folder, and one whose entry fails its CRC-32 check.
"""

import argparse
import hashlib
import json
import sys
import zipfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHUNK = 1 << 20


def refuse(message):
    print(f"write_manifest: {message}", file=sys.stderr)
    sys.exit(1)


def digest(stream):
    h = hashlib.sha256()
    size = 0
    while block := stream.read(CHUNK):
        h.update(block)
        size += len(block)
    return h.hexdigest(), size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("archive")
    parser.add_argument("--template", default=str(ROOT / "manifest" / "witcher-online.json"))
    parser.add_argument("--out", help="output file (default: standard output)")
    args = parser.parse_args()

    with open(args.template, encoding="utf-8") as f:
        template = json.load(f)
    paths = [entry["path"] for entry in template["files"]]

    try:
        archive = zipfile.ZipFile(args.archive)
    except (zipfile.BadZipFile, OSError) as e:
        refuse(f"{args.archive} is not a readable ZIP archive: {e}")
    files = []
    with archive:
        counts = Counter(archive.namelist())
        for path in paths:
            if counts[path] == 0:
                refuse(f"{args.archive} has no entry {path}")
            if counts[path] > 1:
                refuse(f"{args.archive} holds {path} {counts[path]} times")
            info = archive.getinfo(path)
            if info.is_dir():
                refuse(f"{args.archive}: {path} is a folder")
            try:
                with archive.open(info) as entry:
                    sha, size = digest(entry)
            except (zipfile.BadZipFile, NotImplementedError, RuntimeError, OSError) as e:
                refuse(f"{args.archive}: cannot read {path}: {e}")
            files.append({"path": path, "sha256": sha, "size": size})

    with open(args.archive, "rb") as f:
        archive_sha, archive_size = digest(f)

    manifest = {
        "version": "4.2",
        "sha256": archive_sha,
        "size": archive_size,
        "files": files,
        "source": template["source"],
    }
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
