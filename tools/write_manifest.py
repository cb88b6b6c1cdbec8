#!/usr/bin/python3
"""Writes the package manifest for a Witcher Online ZIP archive.

  write_manifest.py ARCHIVE [--template manifest/witcher-online.json] [--previous HISTORY] [--earlier MANIFEST]...
                    [--out FILE]
                    [--tool QN-ZIP-ENTRIES | --tool-build DIR]

Keeps the template's list of paths in its order and its "source", and fills in the archive's
size and SHA-256 and, for every listed path, the size and SHA-256 of that entry's uncompressed
bytes. With --previous (manifest/previous.json, see tools/history.py) the earlier releases enter
the manifest as "previous"; a history that contradicts itself or records the template's version
with other files is refused; --earlier names the manifest of an earlier release to carry instead
(the test builds' next release). The template's "leave_out" (the archive's files not to install,
written by tools/release prepare) stays out of the written manifest. This is how the release manifest is made from the real archive, and test manifests from
test archives (tools/make_test_archive.py).

The entries are read by the launcher's own ZIP reader (src/install/zip.cpp) and entry lookup, in
the native program qn-zip-entries (tools/zip_entries.cpp): --tool names a built one; otherwise it
is built from this checkout's sources in DIR (default build/zip-entries). So the writer refuses,
with exit status 1 and the launcher's own reason, exactly the archives an install refuses: one
that is not a ZIP or whose directory does not add up, a listed file missing, a name held twice, a
listed file that is a folder, a link or a device, an entry compressed otherwise than Stored or
Deflate or encrypted, an entry whose bytes fail their length or CRC-32 check.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))
import history  # noqa: E402
CHUNK = 1 << 20
TOOL = "qn-zip-entries"
TOOL_TIMEOUT = 1800  # building the reader on a loaded machine, or reading a 200 MB archive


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


def build_tool(source, folder, env=None):
    """Builds qn-zip-entries from the sources in source into the native build folder folder (made
    when missing) with the environment env; returns the program's path."""
    folder = Path(folder)
    # Run from a custom command of a cross build, this is a make inside make: the outer make's job
    # server is not passed on, so its variables are not either.
    env = {k: v for k, v in (os.environ if env is None else env).items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    steps = [["cmake", "--build", str(folder), "--target", TOOL, "-j", "2"]]
    if not (folder / "CMakeCache.txt").exists():
        steps.insert(0, ["cmake", "-S", str(source), "-B", str(folder), "-DQUENLOR_TESTS=OFF"])
    for step in steps:
        p = subprocess.run(step, cwd=source, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=TOOL_TIMEOUT)
        if p.returncode != 0:
            refuse(f"building the launcher's ZIP reader ({TOOL}) failed:\n{p.stdout[-4000:]}")
    return folder / TOOL


def entry_digests(archive_path, paths, tool):
    """(SHA-256, size) of each listed entry, read by the launcher's reader; refuses with its reason."""
    try:
        p = subprocess.run([str(tool), str(archive_path), *paths], capture_output=True, timeout=TOOL_TIMEOUT)
    except OSError as e:
        refuse(f"cannot run {tool}: {e}")
    reason = p.stderr.decode("utf-8", "replace").strip()
    if p.returncode == 1:
        refuse(f"{archive_path}: the launcher refuses this archive: {reason}")
    lines = p.stdout.decode().splitlines()
    if p.returncode != 0 or len(lines) != len(paths):
        refuse(f"{tool} ended with {p.returncode} after {len(lines)} of {len(paths)} entries: {reason}")
    digests = []
    for line in lines:
        sha, size = line.split()
        digests.append((sha, int(size)))
    return digests


def list_entries(archive_path, tool):
    """The names of the archive's entries that are not folders, in its directory's order, read by
    the launcher's reader; refuses with its reason."""
    try:
        p = subprocess.run([str(tool), "--list", str(archive_path)], capture_output=True, timeout=TOOL_TIMEOUT)
    except OSError as e:
        refuse(f"cannot run {tool}: {e}")
    reason = p.stderr.decode("utf-8", "replace").strip()
    if p.returncode == 1:
        refuse(f"{archive_path}: the launcher refuses this archive: {reason}")
    if p.returncode != 0:
        refuse(f"{tool} --list ended with {p.returncode}: {reason}")
    return p.stdout.decode("utf-8", "surrogateescape").splitlines()


def unlisted(archive_path, template, tool):
    """The archive's files that the template (a loaded manifest) neither lists nor leaves out."""
    known = {f["path"] for f in template["files"]} | set(template.get("leave_out") or [])
    return [name for name in list_entries(archive_path, tool) if name not in known]


def write(archive_path, template_path, digest=None, tool=None, previous=None):
    """The manifest text for the archive; digest is its (SHA-256, size) when the caller has it, tool
    a built qn-zip-entries (built from this checkout when None), previous the records of the
    published releases (tools/history.py), whose earlier mod releases it carries."""
    with open(template_path, encoding="utf-8") as f:
        template = json.load(f)
    paths = [entry["path"] for entry in template["files"]]
    if tool is None:
        tool = build_tool(ROOT, ROOT / "build" / "zip-entries")
    files = [{"path": path, "sha256": sha, "size": size}
             for path, (sha, size) in zip(paths, entry_digests(archive_path, paths, tool))]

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
        try:
            earlier = history.previous(previous, template["version"], files)
        except history.Contradiction as contradiction:
            refuse(str(contradiction))
        if earlier:
            manifest["previous"] = earlier
    manifest["source"] = template["source"]
    return json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"


def read_previous(history_path):
    """The records in history_path; none without a path."""
    if not history_path:
        return None
    try:
        return history.read(history_path)
    except history.Contradiction as contradiction:
        refuse(f"{history_path}: {contradiction}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("archive")
    parser.add_argument("--template", default=str(ROOT / "manifest" / "witcher-online.json"))
    parser.add_argument("--previous", help="the earlier releases to carry (manifest/previous.json)")
    parser.add_argument("--earlier", action="append", default=[], metavar="MANIFEST",
                        help="the manifest of an earlier release to carry (instead of --previous)")
    parser.add_argument("--out", help="output file (default: standard output)")
    parser.add_argument("--tool", help=f"a built {TOOL} (default: built from this checkout)")
    parser.add_argument("--tool-build", metavar="DIR", default=str(ROOT / "build" / "zip-entries"),
                        help=f"native build folder where {TOOL} is built when --tool is not given")
    args = parser.parse_args()
    try:
        if not os.path.isfile(args.archive):
            refuse(f"{args.archive} does not exist or is not a file")
        tool = args.tool or build_tool(ROOT, args.tool_build)
        previous = read_previous(args.previous)
        if args.earlier:
            previous = (previous or []) + [{k: json.loads(Path(m).read_text(encoding="utf-8"))[k]
                                            for k in ("version", "files")} for m in args.earlier]
        text = write(args.archive, args.template, tool=tool, previous=previous)
    except Refused as refusal:
        print(f"write_manifest: {refusal}", file=sys.stderr)
        sys.exit(1)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
