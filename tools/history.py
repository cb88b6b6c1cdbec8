"""The earlier releases of the mod that a launcher keeps recognising: manifest/previous.json.

The file is a JSON list of {"version", "files"} objects, one per release published before the one
being built, oldest first; "files" is that release's manifest list (path, sha256, size). The
manifest writer enters it into the embedded manifest as "previous", so that a launcher built for a
new release verifies, rolls back and upgrades an install of any of them. tools/record_release.py
adds the release just published.
"""

import json
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HISTORY = ROOT / "manifest" / "previous.json"
DIGEST = re.compile(r"[0-9a-f]{64}")


class Contradiction(Exception):
    """The history cannot be used; its text says why."""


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


def normalise(releases, current_version):
    """The history as the manifest carries it: one {"version", "files"} per release, in order,
    identical repetitions merged. Refuses a history that contradicts itself or the release being
    built: one version with two different file lists, the current version among the earlier ones,
    a release without released digests or with a path the launcher would refuse."""
    if not isinstance(releases, list):
        raise Contradiction("the history is not a list of releases")
    out = []
    for release in releases:
        if not isinstance(release, dict) or not isinstance(release.get("version"), str) or not release["version"]:
            raise Contradiction("every release of the history needs a version")
        version = release["version"]
        if version == current_version:
            raise Contradiction(f"the release being built, {version}, is already among the earlier ones")
        files = [{"path": f.get("path"), "sha256": f.get("sha256"), "size": f.get("size")}
                 if isinstance(f, dict) else f for f in (release.get("files") or [])]
        _check_files(version, files)
        same = [r for r in out if r["version"] == version]
        if same:
            if same[0]["files"] != files:
                raise Contradiction(f"release {version} is in the history twice, with different files")
            continue
        out.append({"version": version, "files": files})
    return out


def read(path, current_version):
    """The normalised history in the file at path (an absent file is an empty history)."""
    path = Path(path)
    if not path.exists():
        return []
    try:
        releases = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise Contradiction(f"{path} cannot be read as JSON: {e}") from e
    return normalise(releases, current_version)


def record(manifest, history_path):
    """Adds the release a manifest describes to the history file (nothing when it is there already
    with the same files); refuses a manifest with placeholders and a contradicting history."""
    version = manifest.get("version")
    entry = {"version": version, "files": manifest.get("files")}
    releases = read(history_path, None) + [entry]
    releases = normalise(releases, None)
    Path(history_path).write_text(json.dumps(releases, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return releases
