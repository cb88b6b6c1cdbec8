#!/usr/bin/python3
"""Records a published release in manifest/previous.json, so that the next release knows it.

  record_release.py DIR/witcher-online.json [--history manifest/previous.json]

Run it once after publishing, with the manifest the release wrote beside its executable, and
commit the file: the launchers built from then on recognise that release's installs, verify and
roll them back, and upgrade them with one install. Running it again for the same release changes
nothing; a release already recorded with other files, or a manifest still holding placeholders,
is refused (exit status 1).
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import history  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest")
    parser.add_argument("--history", default=str(history.HISTORY))
    args = parser.parse_args()
    try:
        manifest = json.loads(Path(args.manifest).read_text(encoding="utf-8"))
        releases = history.record(manifest, args.history)
    except (OSError, ValueError) as e:
        print(f"record_release: {args.manifest}: {e}", file=sys.stderr)
        sys.exit(1)
    except history.Contradiction as refusal:
        print(f"record_release: {refusal}", file=sys.stderr)
        sys.exit(1)
    print(f"record_release: {args.history} lists {', '.join(r['version'] for r in releases)}", file=sys.stderr)


if __name__ == "__main__":
    main()
