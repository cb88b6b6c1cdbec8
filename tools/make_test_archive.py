#!/usr/bin/python3
"""Writes a stand-in for the Witcher Online 4.2 ZIP archive, for tests.

The archive holds the 76 paths of the mod's release 4.2 (tests/data/witcher-online-4.2.json: the
test archives keep a version and paths of their own, whatever release the product's
manifest/witcher-online.json is at), plus a directory entry
for every folder on the way, a mix of DEFLATE and stored entries, and entries marked as made by
Unix (with mode bits) and by MS-DOS. Contents come from generators seeded by each path, and every
timestamp is fixed, so the same options give the same entries on every run.

  --size tiny        a few hundred bytes per file (unit and process tests)
  --size realistic   about 200 MB unpacked, mods/modWitcherOnline/content/blob0.bundle alone
                     over 100 MB, the archive itself over 100 MB: content is random bytes mixed
                     with text, so DEFLATE gains little
  --extra            adds entries the manifest does not name
  --next             the next release instead, "4.3": four files changed, one dropped, two
                     added (77 files); --template-out writes its path list as a template for
                     tools/write_manifest.py
  --out PATH         where to write (default: witcher-online-test.zip)
  --template FILE    another path list (a manifest), for benchmarks

Make a manifest for the result with tools/write_manifest.py.
"""

import argparse
import hashlib
import json
import random
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TEMPLATE = ROOT / "tests" / "data" / "witcher-online-4.2.json"
STAMP = (2024, 3, 14, 18, 42, 10)
CHUNK = 1 << 20

MB = 1_000_000
# Sizes of the large files in the realistic archive; every other file gets a few kilobytes to
# about a megabyte, depending on its kind.
REALISTIC_SIZES = {
    "mods/modWitcherOnline/content/blob0.bundle": 112 * MB,
    "dlc/dlcWitcherOnline/content/blob0.bundle": 38 * MB,
    "dlc/dlcWitcherOnline/content/buffers0.bundle": 21 * MB,
    "dlc/dlcWitcherOnline/content/texture.cache": 17 * MB,
    "bin/x64/WitcherOnlineClient.asi": 3 * MB,
    "bin/x64_dx12/WitcherOnlineClient.asi": 3 * MB,
}

# Stored rather than deflated, like a packer that skips data it would gain little on.
STORED_SUFFIXES = (".cache", ".store", ".w3strings")
# Written as by an MS-DOS/Windows tool; the rest as by Unix, with mode bits.
DOS_PREFIXES = ("bin/", "dlc/")

EXTRA_ENTRIES = [
    "LEIA-ME.txt",
    "screenshots/",
    "screenshots/lobby.txt",
    "mods/modWitcherOnline/content/scripts/local/client.ws.bak",
]

CONFIG_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Config>
\t<Username>Geralt</Username>
\t<ServerIP>127.0.0.1</ServerIP>
\t<Port>40000</Port>
\t<UpdateRate>30</UpdateRate>
\t<ShowNames>true</ShowNames>
\t<ChatEnabled>true</ChatEnabled>
</Config>
""".encode()

WORDS = ("function var local latent event class extends return if else while for statefull "
         "player ghost remote trade pin mappin oneliner annotation manager region camera vector "
         "entity hashmap array log time rng valid area witcher geralt ciri yennefer novigrad "
         "velen skellige kaer morhen toussaint gwent card deck horse roach sword silver steel").split()


# The stand-in next release: what changes from the 4.2 stand-in.
NEXT_VERSION = "4.3"
NEXT_CHANGED = (
    "bin/x64/WitcherOnlineClient.asi",
    "bin/x64_dx12/WitcherOnlineClient.asi",
    "mods/modWitcherOnline/content/en.csv",
    "mods/modWitcherOnline/content/scripts/local/client.ws",
)
NEXT_DROPPED = ("mods/modWitcherOnline/content/scripts/local/trade.ws",)
NEXT_ADDED = (
    "mods/modWitcherOnline/content/scripts/local/guild.ws",
    "mods/modWitcherOnline/content/scripts/local/party.ws",
)


def next_paths(paths):
    """The next release's paths, in manifest order (by path with letters taken as upper case)."""
    kept = [p for p in paths if p not in NEXT_DROPPED]
    return sorted(kept + list(NEXT_ADDED), key=str.upper)


def manifest_paths(template):
    with open(template, encoding="utf-8") as f:
        return [entry["path"] for entry in json.load(f)["files"]]


def rng_for(name):
    return random.Random(int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "little"))


def text_line(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(3, 12))]
    return ("    " * rng.randint(0, 3) + " ".join(words) + ";\n").encode()


def text_chunks(rng, size):
    """Lines of script-like text, size bytes in all."""
    left = size
    while left > 0:
        block = bytearray()
        while len(block) < min(left, CHUNK):
            block += text_line(rng)
        block = bytes(block[:min(left, CHUNK)])
        left -= len(block)
        yield block


def binary_chunks(rng, size):
    """Random runs interleaved with text runs, roughly two parts noise to one of text."""
    left = size
    while left > 0:
        block = bytearray()
        target = min(left, CHUNK)
        while len(block) < target:
            run = rng.randint(256, 8192)
            if rng.random() < 0.67:
                block += rng.randbytes(run)
            else:
                while run > 0:
                    line = text_line(rng)
                    block += line
                    run -= len(line)
        block = bytes(block[:target])
        left -= len(block)
        yield block


def is_text(path):
    return path.endswith((".ws", ".txt", ".md", ".csv", ".xml"))


def file_size(path, size_mode, rng):
    if size_mode == "tiny":
        return rng.randint(200, 600)
    if path in REALISTIC_SIZES:
        return REALISTIC_SIZES[path]
    if path.endswith(".w3strings"):
        return rng.randint(150_000, 400_000)
    if path.endswith((".store", ".dll")):
        return rng.randint(300_000, 900_000)
    return rng.randint(2_000, 60_000)


def content(path, size_mode, release=None):
    if path == "bin/WitcherOnline/config.xml":
        yield CONFIG_XML
        return
    rng = rng_for(f"{release}:{path}" if release else path)
    size = file_size(path, size_mode, rng)
    if path.endswith(".xml"):
        yield b'<?xml version="1.0" encoding="UTF-16"?>\n<UserConfig>\n'
        size = max(0, size - 80)
        yield from text_chunks(rng, size)
        yield b"</UserConfig>\n"
    elif is_text(path):
        yield from text_chunks(rng, size)
    else:
        yield from binary_chunks(rng, size)


def entry_info(name):
    info = zipfile.ZipInfo(name, STAMP)
    directory = name.endswith("/")
    if name.startswith(DOS_PREFIXES):
        info.create_system = 0
        info.external_attr = 0x10 if directory else 0x20  # MS-DOS directory / archive bits
    else:
        info.create_system = 3
        info.external_attr = ((0o40755 if directory else 0o100644) << 16) | (0x10 if directory else 0)
    if directory or name.endswith(STORED_SUFFIXES):
        info.compress_type = zipfile.ZIP_STORED
    else:
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


def folders(paths):
    seen = []
    for path in paths:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i]) + "/"
            if folder not in seen:
                seen.append(folder)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=["tiny", "realistic"], default="tiny")
    parser.add_argument("--extra", action="store_true", help="add entries the manifest does not name")
    parser.add_argument("--out", default="witcher-online-test.zip")
    parser.add_argument("--next", action="store_true", help="the next release's stand-in (4.3)")
    parser.add_argument("--template-out", help="with --next: where to write its path list as a manifest template")
    parser.add_argument("--template", default=str(TEMPLATE), help="the path list to write (a manifest)")
    args = parser.parse_args()

    paths = manifest_paths(args.template)
    if args.next:
        paths = next_paths(paths)
        if args.template_out:
            with open(args.template, encoding="utf-8") as f:
                template = json.load(f)
            template["version"] = NEXT_VERSION
            template["files"] = [{"path": p, "sha256": "", "size": 0} for p in paths]
            Path(args.template_out).write_text(json.dumps(template, indent=2, ensure_ascii=False) + "\n",
                                               encoding="utf-8")
    names = paths + (EXTRA_ENTRIES if args.extra else [])
    with zipfile.ZipFile(args.out, "w", compresslevel=6) as archive:
        # Folders first, as an archiver walking a tree writes them; files in manifest order.
        for folder in folders(names):
            archive.writestr(entry_info(folder), b"")
        for name in names:
            if name.endswith("/"):
                continue
            with archive.open(entry_info(name), "w") as out:
                changed = args.next and name in NEXT_CHANGED + NEXT_ADDED
                for block in content(name, args.size, NEXT_VERSION if changed else None):
                    out.write(block)
    print(f"{args.out}: {len(names)} names, {Path(args.out).stat().st_size} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
