#!/usr/bin/python3
"""The layers of src/ (tools/check-includes): the real tree passes, and a tree holding each kind of
include against the layers is refused line by line, while the allowed ones pass."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check-includes"

# (file under src, the include line, refused?)
CASES = [
    ("install/journal.cpp", '#include "game/folder.h"', True),
    ("install/zip.h", '#include "actions/install.h"', True),
    ("install/paths.cpp", '#include "backend/records.h"', True),
    ("game/probes.cpp", '#include "install/journal.h"', True),
    ("game/folder.h", '#include "actions/verify.h"', True),
    ("game/parsers.cpp", '#include "../install/manifest.h"', True),  # relative, by where it leads
    ("platform/text.cpp", '#include "install/paths.h"', True),
    ("platform/files_test.cpp", '#include "game/folder.h"', True),  # tests keep their folder's rule
    ("platform/internal.h", '#  include <entry/locks.h>', True),
    ("actions/play.cpp", '#include "entry/locks.h"', True),
    ("actions/verify.cpp", '#include "backend/backend.h"', True),  # only the records are allowed
    ("backend/records.cpp", '#include "entry/ui_launch.h"', True),  # only the lock header is allowed
    ("install/manifest.cpp", '#include "install/journal.h"', False),
    ("install/zip.cpp", '#include "platform/platform.h"', False),
    ("game/detect_probe.cpp", '#include "game/codepage_tables.inc"', False),
    ("actions/install.cpp", '#include "game/probes.h"', False),
    ("actions/install.cpp", '#include "install/zip.h"', False),
    ("actions/rollback.h", '#include "backend/records.h"', False),
    ("backend/backend.cpp", '#include "entry/locks.h"', False),
    ("backend/backend.cpp", '#include "actions/play.h"', False),
    ("entry/dispatch.cpp", '#include "backend/backend.h"', False),
    ("install/journal.cpp", '// #include "game/folder.h"', False),  # a comment, not an include
    ("install/journal.cpp", "#include <string>", False),
    ("main.cpp", '#include "entry/dispatch.h"', False),  # the entry point sits above every layer
]


def run(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=60)


class Layers(unittest.TestCase):
    def test_repository_tree_keeps_the_layers(self):
        p = run(ROOT / "src")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout, "")

    def test_each_include_against_the_layers_is_refused_by_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp) / "src"
            lines = {}
            expected = set()
            for file, include, refused in CASES:
                body = lines.setdefault(file, ["// fixture"])
                body.append(include)
                if refused:
                    expected.add((f"src/{file}", len(body)))
            for file, body in lines.items():
                (src / file).parent.mkdir(parents=True, exist_ok=True)
                (src / file).write_text("\n".join(body) + "\n")
            p = run(src)
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            reported = set()
            for line in p.stdout.splitlines():
                where, _, what = line.partition(": includes ")
                path, _, number = where.rpartition(":")
                self.assertIn(" may include only ", what)
                reported.add((path, int(number)))
            self.assertEqual(reported, expected)

    def test_missing_folder_is_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = run(pathlib.Path(tmp) / "absent")
            self.assertEqual(p.returncode, 2)
            self.assertIn("is not a folder", p.stderr)


if __name__ == "__main__":
    unittest.main()
