"""The published releases: manifest/previous.json, and the rules a new release must keep.

The file is a JSON list of records, one per published release, oldest first. A record holds the
mod version ("version"), the launcher version ("launcher_version"), the archive's SHA-256 and size
("archive"), the release's file list ("files": path, sha256, size), the SHA-256 of what was
published ("installer", "manifest_sha256", "kit") and the commit it was built from ("commit").
tools/release adds the record of each release it makes; committed, it is what the next release
checks itself against, and the manifest writer enters every earlier mod release into the embedded
manifest as "previous", so that a launcher built for a new release verifies, rolls back and
upgrades an install of any of them. Records of an older form ({"version", "files"} only) are read
as mod releases without a launcher version.

The decisions are pure functions of the records (check_next, previous, summary); reading and
writing the file is apart.
"""

import json
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HISTORY = ROOT / "manifest" / "previous.json"
DIGEST = re.compile(r"[0-9a-f]{64}")
VERSION = re.compile(r"[0-9]+(\.[0-9]+)*")


class Contradiction(Exception):
    """The history cannot be used, or a release breaks its rules; its text says why and what to do."""


def version_key(text):
    """A version as numbers, so that 4.10 comes after 4.9 (and 4.2 equals 4.2.0)."""
    if not isinstance(text, str) or not VERSION.fullmatch(text):
        raise Contradiction(f"the version \"{text}\" is not numbers separated by dots (such as 4.3 or 0.1.5): "
                            "give one in that form.")
    numbers = [int(n) for n in text.split(".")]
    while len(numbers) > 1 and numbers[-1] == 0:
        numbers.pop()
    return tuple(numbers)


def _check_files(version, files):
    if not isinstance(files, list) or not files:
        raise Contradiction(f"release {version} has no file list")
    seen = set()
    for entry in files:
        if not isinstance(entry, dict):
            raise Contradiction(f"release {version}: a file is not an object")
        path, sha, size = entry.get("path"), entry.get("sha256"), entry.get("size")
        if not isinstance(path, str) or not path or path.startswith("/") or "\\" in path or ":" in path \
                or any(part in ("", ".", "..") for part in path.split("/")):
            raise Contradiction(f"release {version}: the path {path!r} breaks the game-folder path rules")
        if not isinstance(sha, str) or not DIGEST.fullmatch(sha) or not isinstance(size, int) or size < 0:
            raise Contradiction(f"release {version}: {path} has no released digest and size (placeholders?)")
        if path.upper() in seen:
            raise Contradiction(f"release {version} lists {path} twice")
        seen.add(path.upper())


def _files(record):
    return [{"path": f.get("path"), "sha256": f.get("sha256"), "size": f.get("size")}
            if isinstance(f, dict) else f for f in (record.get("files") or [])]


def checked(records):
    """The records, checked: each with a mod version and released files, a mod version never with
    two file lists, a launcher version never twice."""
    if not isinstance(records, list):
        raise Contradiction("the history is not a list of releases")
    files_of, launchers = {}, set()
    for record in records:
        if not isinstance(record, dict) or not isinstance(record.get("version"), str) or not record["version"]:
            raise Contradiction("every release of the history needs a version")
        version = record["version"]
        files = _files(record)
        _check_files(version, files)
        if files_of.setdefault(version, files) != files:
            raise Contradiction(f"release {version} is in the history twice, with different files")
        launcher = record.get("launcher_version")
        if launcher is not None:
            if launcher in launchers:
                raise Contradiction(f"launcher {launcher} is in the history twice")
            launchers.add(launcher)
    return records


def previous(records, version, files):
    """The earlier mod releases as the manifest of mod release version (with files) carries them:
    one {"version", "files"} each, in order. The release's own version recorded before (by a
    launcher-only release) is not an earlier one, but must have the same files."""
    out = []
    for record in checked(records):
        if record["version"] == version:
            if _files(record) != files:
                raise Contradiction(f"the release being built, {version}, is already recorded with other files")
            continue
        if all(r["version"] != record["version"] for r in out):
            out.append({"version": record["version"], "files": _files(record)})
    return out


def check_next(records, mod_version, paths, archive, launcher_version):
    """Refuses (Contradiction, one sentence naming the rule and what to do) a release of
    launcher_version carrying mod_version, made of archive ((sha256, size) or None when unknown)
    with the manifest's paths, that the published releases in records forbid."""
    mod, launcher = version_key(mod_version), version_key(launcher_version)
    checked(records)
    launchers = [r["launcher_version"] for r in records if r.get("launcher_version")]
    if launchers:
        highest = max(launchers, key=version_key)
        if launcher <= version_key(highest):
            raise Contradiction(f"the launcher version {launcher_version} is not higher than {highest}, already "
                                "published: raise it (tools/release prepare --launcher-version <higher>).")
    if not records:
        return
    last = records[-1]
    highest = max((r["version"] for r in records), key=version_key)
    if mod > version_key(highest):
        return
    if mod != version_key(last["version"]) or version_key(last["version"]) != version_key(highest):
        raise Contradiction(f"the mod version {mod_version} is lower than {highest}, already published: a release "
                            f"never goes back; prepare the new archive with a mod version higher than {highest}.")
    # The same mod version as the last release: only a launcher-only release, of the same archive
    # with the same files.
    recorded = last.get("archive") or {}
    if archive is not None and (recorded.get("sha256"), recorded.get("size")) != tuple(archive):
        raise Contradiction(f"the mod version {mod_version} is already published with another archive: a changed "
                            "archive needs a higher mod version (tools/release prepare --mod-version <higher>).")
    if [f["path"] for f in _files(last)] != list(paths):
        raise Contradiction(f"the mod version {mod_version} is already published with other files: a changed file "
                            "list needs a higher mod version (tools/release prepare --mod-version <higher>).")


def record_of(info, manifest):
    """The history's record of a release, from its release.json (info) and its manifest."""
    return {"version": manifest["version"], "launcher_version": info["version"], "archive": {
                "sha256": info["archive"]["sha256"], "size": info["archive"]["size"]},
            "files": _files(manifest),
            "installer": {"name": info["executable"]["name"], "sha256": info["executable"]["sha256"]},
            "manifest_sha256": info["manifest_sha256"], "kit": info["kit"], "commit": info["source_commit"]}


def summary(records, files):
    """(added, removed, changed) paths of files against the last recorded release's."""
    before = {f["path"]: (f["sha256"], f["size"]) for f in _files(records[-1])} if records else {}
    now = {f["path"]: (f["sha256"], f["size"]) for f in files}
    return ([p for p in now if p not in before], [p for p in before if p not in now],
            [p for p in now if p in before and before[p] != now[p]])


def parse(text, name="the history"):
    """The checked records in a history file's text."""
    try:
        records = json.loads(text)
    except ValueError as e:
        raise Contradiction(f"{name} cannot be read as JSON: {e}") from e
    return checked(records)


def read(path):
    """The checked records in the file at path (an absent file is an empty history)."""
    path = Path(path)
    if not path.exists():
        return []
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        raise Contradiction(f"{path} cannot be read: {e}") from e
    return parse(text, str(path))


def text_of(records):
    return json.dumps(records, indent=2, ensure_ascii=False) + "\n"


def record(entry, history_path):
    """Adds a release's record to the history file; nothing when it is there already, byte for
    byte. Refuses a record with placeholders, and a release (launcher version) recorded with other
    bytes. Returns the records."""
    records = read(history_path)
    same = [r for r in records if entry.get("launcher_version") is not None
            and r.get("launcher_version") == entry.get("launcher_version")]
    if same:
        if same[0] != entry:
            raise Contradiction(f"launcher {entry['launcher_version']} is already recorded with other bytes")
        return records
    if entry.get("launcher_version") is None and any(r == entry for r in records):
        return records
    records = checked(records + [entry])
    Path(history_path).write_text(text_of(records), encoding="utf-8")
    return records
