#!/usr/bin/python3
"""Records a published release in manifest/previous.json, from its release folder.

  record_release.py DIR [--history manifest/previous.json]

tools/release records every release it makes by itself; this is for a release folder whose record
was lost (the next release refuses while a published folder has none). Commit the file afterwards.
Running it again for the same release changes nothing; a release already recorded with other
bytes, or a folder whose files are not the ones its release.json names, is refused (exit status 1).
"""

import argparse
import hashlib
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import history  # noqa: E402


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def folder_record(folder):
    """The record of the release in folder, checked against the files it holds."""
    folder = Path(folder)
    info = json.loads((folder / "release.json").read_text(encoding="utf-8"))
    manifest_path = folder / "witcher-online.json"
    for name, sha in ((info["executable"]["name"], info["executable"]["sha256"]),
                      (manifest_path.name, info["manifest_sha256"]), (info["kit"]["name"], info["kit"]["sha256"])):
        if sha256_file(folder / name) != sha:
            raise history.Contradiction(f"{folder / name} is not the file its release.json names")
    return history.record_of(info, json.loads(manifest_path.read_text(encoding="utf-8")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="the release folder (dist/<launcher version>)")
    parser.add_argument("--history", default=str(history.HISTORY))
    args = parser.parse_args()
    try:
        records = history.record(folder_record(args.folder), args.history)
    except (OSError, ValueError, KeyError) as e:
        print(f"record_release: {args.folder}: not a release folder of tools/release ({e})", file=sys.stderr)
        sys.exit(1)
    except history.Contradiction as refusal:
        print(f"record_release: {refusal}", file=sys.stderr)
        sys.exit(1)
    print(f"record_release: {args.history} lists launchers "
          f"{', '.join(r.get('launcher_version') or '?' for r in records)}; commit it.", file=sys.stderr)


if __name__ == "__main__":
    main()
