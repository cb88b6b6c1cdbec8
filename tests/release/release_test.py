"""Tests of tools/release, each in throw-away clones of a snapshot of this checkout.

The snapshot is the working tree as it is (tracked and untracked, not ignored) committed into a
fresh repository, so the tests see uncommitted work too and never touch the real checkout.

  Refusals     every refusal of tools/release before the product is built: addresses, published
               names, archives the launcher's ZIP reader refuses (through the manifest writer and
               the release, with the launcher's reasons), dirty trees, a hidden edit of the release
               command or of the manifest writer, signing arguments, an existing release folder
  Rules        the rules of the published history (tools/history.py) as a table: versions compared
               as numbers, a launcher-only release, what is refused; the record and the manifest's
               earlier releases
  BuildGate    what a release configuration of the build refuses, the compile flags read back from
               it, and the development build that only warns
  Publishing   a kill at every step of putting the release folder in place leaves no folder or the
               new one complete, and an existing folder is never written over; a self-test that
               fails refuses the release
  Release      two releases of the realistic test archive from clones at different paths, one of
               them holding an ignored source, skip-worktree edits of a source and of the release's
               tools, a poisoned build/release cache, and started with CXXFLAGS, LDFLAGS and a stale
               QUENLOR_KIT_BUILD, are byte-identical (the check kit too) and carry no fault hooks;
               each proved itself under Wine; the version resource;
               the maintainer's road as the README writes it, in release A's checkout: A's record
               committed, the 4.3 stand-in prepared and committed, release B signed with a
               throw-away certificate, its record committed, the launcher-only release C for 4.3;
               on the way the refusals (a lower mod version, a launcher version not raised, an
               unrecorded published release, an archive file neither listed nor left out), each
               with nothing built or published; the player's journey through the real windows
               under Wine on the first release, and from it to the next ones

  tests/release/run [unittest arguments]   (QN_RELEASE_KEEP=1 keeps the temporary folder)
"""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True  # loading tools/release.py must leave no cache in the checkout
HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import pe_resources  # noqa: E402

SERVER = "203.0.113.7"
PUBLISHED = None  # QUENLOR-Instalador-<version>.exe, set once the version is read
BUILD_TIMEOUT = 3600  # one release build on a loaded 2-core machine; the bound only stops a hang
QUICK_TIMEOUT = 300
FIRST_VERSION = "0.1.4"  # the launcher's version in the first release the tests make (release A, mod 4.2)
NEXT_VERSION = "0.1.5"  # the launcher's version in the next release the tests make
THIRD_VERSION = "0.1.6"  # and in the release after it, the launcher's second update
SIGNING_PASSWORD = "s3nha-de-teste-ção"
TMP = None
ORIGIN = None
ZIP_TOOL = None
# What a maintainer's shell may hold that must not reach a release build.
POISONED_ENV = {"CXXFLAGS": "-DQN_FAULT_INJECTION", "CFLAGS": "-DQN_FAULT_INJECTION", "CPPFLAGS": "-DQN_FAULT_INJECTION",
                "LDFLAGS": "-Wl,--insert-timestamp", "CMAKE_BUILD_TYPE": "Debug"}


def setUpModule():
    global TMP, ORIGIN
    TMP = Path(tempfile.mkdtemp(prefix="quenlor-release-test-"))
    ORIGIN = TMP / "origin"
    ORIGIN.mkdir()
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, (n.decode() for n in listed)):
        source = ROOT / name
        if source.is_file() or source.is_symlink():  # deleted but still in the index: skipped
            (ORIGIN / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, ORIGIN / name, follow_symlinks=False)
    # The road starts before any release: the mod's 4.2 path list (the test archives' own) as the
    # manifest, no release recorded, the launcher at FIRST_VERSION, whatever this checkout is at.
    shutil.copyfile(ROOT / "tests" / "data" / "witcher-online-4.2.json", ORIGIN / "manifest" / "witcher-online.json")
    (ORIGIN / "manifest" / "previous.json").write_text("[]\n")
    lists = ORIGIN / "CMakeLists.txt"
    lists.write_text(re.sub(r"(project\(\S+\s+VERSION\s+)[0-9.]+", rf"\g<1>{FIRST_VERSION}", lists.read_text(), count=1))
    git(ORIGIN, "init", "-q")
    git(ORIGIN, "add", "-A")
    git(ORIGIN, "commit", "-q", "-m", "snapshot for the release tests")


def tearDownModule():
    if TMP and not os.environ.get("QN_RELEASE_KEEP"):
        shutil.rmtree(TMP, ignore_errors=True)


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.invalid", GIT_AUTHOR_DATE="2026-01-02T03:04:05Z",
               GIT_COMMITTER_DATE="2026-01-02T03:04:05Z")
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True, env=env).stdout


def clone(where):
    path = TMP / where
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "-q", str(ORIGIN), str(path)], check=True, timeout=QUICK_TIMEOUT)
    return path


def release(checkout, *args, timeout=QUICK_TIMEOUT, extra_env=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE")}
    env.update(extra_env or {})
    return subprocess.run([str(checkout / "tools" / "release"), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def releases_side_by_side(*runs):
    """Makes two releases at once, each run a (checkout, arguments, extra environment) triple, and
    returns their finished processes in that order; raises, naming the checkout, when one failed.
    A release has long stretches on one core (configuring, linking, its self-test under Wine), which
    the other one fills."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda run: release(run[0], *run[1], timeout=BUILD_TIMEOUT, extra_env=run[2]), runs))
    for (checkout, _, _), p in zip(runs, done):
        if p.returncode != 0:
            raise AssertionError(f"tools/release failed in {checkout}:\n{p.stdout}\n{p.stderr[-6000:]}")
    return done


def prepare(checkout, *args):
    return subprocess.run([str(checkout / "tools" / "release"), "prepare", *map(str, args)], capture_output=True,
                          text=True, timeout=BUILD_TIMEOUT)


def commit_as_printed(checkout, output):
    """Runs the git commit line a prepare or a release printed, as the maintainer copies it."""
    line = re.search(r"(git commit .*)$", output, re.M)
    assert line, output
    words = shlex.split(line.group(1))
    git(checkout, *words[1:])


def tree(folder):
    """Every file below folder with its digest: what a refusal must leave as it was."""
    return {str(p.relative_to(folder)): sha256(p) for p in sorted(folder.rglob("*")) if p.is_file()} \
        if folder.exists() else None


def zip_tool():
    """qn-zip-entries built once from the snapshot (with the caller's compiler cache, if any)."""
    global ZIP_TOOL
    if ZIP_TOOL is None:
        ZIP_TOOL = load_module(ORIGIN / "tools" / "write_manifest.py").build_tool(ORIGIN, TMP / "zip-entries")
    return ZIP_TOOL


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def make_archive(path, size="tiny"):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "make_test_archive.py"), "--size", size, "--out", str(path)],
                   check=True, capture_output=True, timeout=QUICK_TIMEOUT)
    return path


def load_module(path):
    loader = importlib.machinery.SourceFileLoader(f"tool_{path.stem}", str(path))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def load_release_module():
    return load_module(ROOT / "tools" / "release.py")


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkout = clone("refusals/src")
        cls.archive = make_archive(TMP / "refusals" / "tiny.zip")
        # The same archive without one listed file.
        cls.missing = TMP / "refusals" / "missing.zip"
        cls.dropped = "mods/modWitcherOnline/content/scripts/local/trade.ws"
        with zipfile.ZipFile(cls.archive) as source, zipfile.ZipFile(cls.missing, "w") as out:
            for info in source.infolist():
                if info.filename != cls.dropped:
                    out.writestr(info, source.read(info))
        cls.not_zip = TMP / "refusals" / "Witcher Online 4.2.zip"
        cls.not_zip.write_text("<html>Nexus Mods: faça login para baixar</html>\n")
        cls.refused_archives = refused_archives(cls.archive, TMP / "refusals")

    def refused(self, checkout, *args, expect, timeout=QUICK_TIMEOUT):
        out = TMP / "refusals" / "dist"
        p = release(checkout, *args, "--out", out, timeout=timeout)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertRegex(p.stderr, expect)
        self.assertNotIn("Traceback", p.stderr)
        self.assertFalse(out.exists(), "a refused release wrote its folder")
        self.assertEqual([], [n.name for n in out.parent.iterdir() if n.name.startswith(".dist-")],
                         "a refused release left its staging folder")
        self.assertEqual("", git(checkout, "status", "--porcelain", "--untracked-files=all"))
        return p

    def test_server_address(self):
        cases = [
            ("127.0.0.1", r"placeholder 127\.0\.0\.1"),
            ("127.1.2.3", r"loopback"),
            ("0.0.0.0", r"unspecified"),
            ("servidor.quenlor.com.br", r"not an IPv4 address in dotted-decimal form"),
            ("1.2.3", r"not an IPv4 address"),
            ("203.0.113.07", r"not an IPv4 address"),
            ("203.0.113.256", r"not an IPv4 address"),
            ("203.0.113.7:40000", r"not an IPv4 address"),
            (" 203.0.113.7", r"not an IPv4 address"),
            ("2001:db8::7", r"not an IPv4 address"),
        ]
        for address, expect in cases:
            with self.subTest(address=address):
                self.refused(self.checkout, "--archive", self.archive, "--server-ip", address, expect=expect)

    def test_archive(self):
        # The manifest writer refuses every archive the launcher refuses, with the launcher's reason.
        writer = load_module(ROOT / "tools" / "write_manifest.py")
        template = ORIGIN / "manifest" / "witcher-online.json"
        cases = [
            (self.not_zip, r"registro final do diretório central não encontrado"),
            (self.missing, rf"Entrada ausente/inválida: {re.escape(self.dropped)}$"),
        ]
        cases += self.refused_archives
        for archive, expect in cases:
            with self.subTest(archive=archive.name):
                with self.assertRaisesRegex(writer.Refused, rf"the launcher refuses this archive: .*{expect}"):
                    writer.write(archive, template, tool=zip_tool())
        written = json.loads(writer.write(self.archive, template, tool=zip_tool()))
        with zipfile.ZipFile(self.archive) as z:
            self.assertEqual([(f["path"], f["size"], f["sha256"]) for f in written["files"]],
                             [(f["path"], len(z.read(f["path"])), hashlib.sha256(z.read(f["path"])).hexdigest())
                              for f in written["files"]])
        self.refused(self.checkout, "--archive", TMP / "refusals" / "absent.zip", "--server-ip", SERVER,
                     expect=r"does not exist")

    def test_hidden_edits_of_the_release_tools(self):
        # An edit git does not show (--skip-worktree) of the release command, which runs from the
        # working tree, refuses the release.
        checkout = clone("hidden-release/src")
        script = checkout / "tools" / "release.py"
        script.write_text(script.read_text() + "\n# an edit never committed\n")
        git(checkout, "update-index", "--skip-worktree", "tools/release.py")
        self.refused(checkout, "--archive", self.archive, "--server-ip", SERVER,
                     expect=r"tools/release\.py differs from the commit it is to release")
        # The same of tools/install-deps, which runs first, with administrator rights: refused before
        # it runs (the edit would leave its mark).
        checkout = clone("hidden-deps/src")
        deps = checkout / "tools" / "install-deps"
        mark = checkout.parent / "install-deps-ran"
        deps.write_text(deps.read_text().replace("set -euo pipefail\n", f"set -euo pipefail\ntouch '{mark}'\n", 1))
        git(checkout, "update-index", "--skip-worktree", "tools/install-deps")
        self.refused(checkout, "--archive", self.archive, "--server-ip", SERVER,
                     expect=r"tools/install-deps differs from the commit it is to release")
        self.assertFalse(mark.exists(), "the hidden edit of tools/install-deps ran")
        # A version raised in CMakeLists.txt but never committed would name the release and its
        # record after a version the executable is not.
        checkout = clone("hidden-version/src")
        lists = checkout / "CMakeLists.txt"
        text = lists.read_text()
        raised = re.sub(r"(project\(\S+\s+VERSION\s+)[0-9.]+", r"\g<1>9.9.9", text, count=1)
        self.assertNotEqual(raised, text)
        lists.write_text(raised)
        git(checkout, "update-index", "--skip-worktree", "CMakeLists.txt")
        self.refused(checkout, "--archive", self.archive, "--server-ip", SERVER,
                     expect=r"CMakeLists\.txt names version 9\.9\.9 here and \S+ in the commit to release")
        # One of the manifest writer, made to accept any archive unread, has no effect: the writer
        # and the launcher's reader run from the export, and refuse an end record one entry short.
        checkout = clone("hidden-writer/src")
        writer = checkout / "tools" / "write_manifest.py"
        text = writer.read_text()
        head = "def entry_digests(archive_path, paths, tool):\n"
        self.assertIn(head, text)
        writer.write_text(text.replace(head, head + "    return [(\"0\" * 64, 1)] * len(paths)\n"))
        git(checkout, "update-index", "--skip-worktree", "tools/write_manifest.py")
        one_short = next(a for a, _ in self.refused_archives if a.name == "one-short.zip")
        self.refused(checkout, "--archive", one_short, "--server-ip", SERVER, timeout=BUILD_TIMEOUT,
                     expect=r"the launcher refuses this archive: ZIP inválido: sobram dados no diretório central")

    def test_history_that_contradicts_itself(self):
        manifest = json.loads(subprocess.run(
            ["/usr/bin/python3", str(ROOT / "tools" / "write_manifest.py"), str(self.archive), "--template",
             str(ORIGIN / "manifest" / "witcher-online.json"), "--tool", str(zip_tool())],
            check=True, capture_output=True, text=True, timeout=QUICK_TIMEOUT).stdout)
        files = manifest["files"]
        other = [dict(f, sha256="0" * 64) if i == 0 else f for i, f in enumerate(files)]
        cases = [
            ("one version, two file lists", [{"version": "4.1", "files": files}, {"version": "4.1", "files": other}],
             r"release 4\.1 is in the history twice, with different files"),
            ("placeholders", [{"version": "4.1", "files": [dict(f, sha256="", size=0) for f in files]}],
             r"release 4\.1: \S+ has no released digest"),
            ("not JSON", "[{", r"the history cannot be read as JSON"),
        ]
        for what, releases, expect in cases:
            with self.subTest(what):
                checkout = clone(f"refusals/history-{len(what)}")
                (checkout / "manifest" / "previous.json").write_text(
                    releases if isinstance(releases, str) else json.dumps(releases), encoding="utf-8")
                git(checkout, "commit", "-q", "-am", "history")
                self.refused(checkout, "--archive", self.archive, "--server-ip", SERVER,
                             expect=r"manifest/previous\.json: " + expect)

    def test_published_name(self):
        cases = [
            # Started from Downloads under any of these, the program opens the installed launcher.
            ("QUENLOR-Launcher.exe", r"installed launcher's name in another letter case"),
            ("quenlor-launcher.EXE", r"installed launcher's name in another letter case"),
            ("QUENLOR-LAUNCHER.EXE", r"installed launcher's name in another letter case"),
            ("Quenlor-Launcher.Exe", r"installed launcher's name in another letter case"),
            ("Instalar QUENLOR.exe", r"without spaces or path separators"),
            ("dist/QUENLOR-Instalador.exe", r"without spaces or path separators"),
            ("QUENLOR-Instalador.zip", r"ending in \.exe"),
        ]
        for name, expect in cases:
            with self.subTest(name=name):
                self.refused(self.checkout, "--archive", self.archive, "--server-ip", SERVER, "--name", name,
                             expect=expect)

    def test_existing_release_folder(self):
        # Another release's folder, or anyone's, is never written over: refused before the build.
        out = TMP / "refusals" / "dist"
        for name, text in (("notas do jogador.txt", "não apague\n"), ("release.json", '{"version": "0.0.9"}\n')):
            with self.subTest(file=name):
                out.mkdir()
                (out / name).write_text(text)
                try:
                    p = release(self.checkout, "--archive", self.archive, "--server-ip", SERVER, "--out", out)
                    self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                    self.assertRegex(p.stderr, r"exists already: a release never writes over another release's folder"
                                     if name != "release.json" else r"holds the published release 0\.0\.9, whose record")
                    self.assertEqual({name: text}, {n.name: n.read_text() for n in out.iterdir()})
                finally:
                    shutil.rmtree(out)

    def test_dirty_tree(self):
        def edit_tracked(checkout):
            with open(checkout / "src" / "actions" / "install.cpp", "a") as f:
                f.write("// an edit never committed\n")
            return "src/actions/install.cpp"

        def add_untracked(checkout):
            # The build globs src/*/*.cpp: an untracked source would be built into the release.
            (checkout / "src" / "install" / "extra.cpp").write_text("int extra = 1;\n")
            return "src/install/extra.cpp"

        def stage_only(checkout):
            (checkout / "manifest" / "witcher-online.json").write_text("{}\n")
            git(checkout, "add", "manifest/witcher-online.json")
            return "manifest/witcher-online.json"

        for change in (edit_tracked, add_untracked, stage_only):
            with self.subTest(change=change.__name__):
                checkout = clone(f"dirty-{change.__name__}/src")
                name = change(checkout)
                before = git(checkout, "status", "--porcelain", "--untracked-files=all")
                out = TMP / f"dirty-{change.__name__}" / "dist"
                p = release(checkout, "--archive", self.archive, "--server-ip", SERVER, "--out", out)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn("uncommitted or untracked changes", p.stderr)
                self.assertIn(name, p.stderr)
                self.assertFalse(out.exists())
                self.assertEqual(before, git(checkout, "status", "--porcelain", "--untracked-files=all"))

    def test_signing_arguments(self):
        cases = [
            (["--sign", self.archive], r"go together"),
            (["--sign", TMP / "absent.pfx", "--sign-password-file", self.archive], r"certificate .* does not exist"),
        ]
        for extra, expect in cases:
            with self.subTest(extra=[str(e) for e in extra]):
                self.refused(self.checkout, "--archive", self.archive, "--server-ip", SERVER, *extra, expect=expect)


class Rules(unittest.TestCase):
    """The published history's rules (tools/history.py), without a build."""

    @classmethod
    def setUpClass(cls):
        cls.history = load_module(ROOT / "tools" / "history.py")

    @staticmethod
    def files(*paths, digest="a"):
        return [{"path": p, "sha256": digest * 64, "size": 1} for p in paths]

    def records(self):
        return [
            {"version": "4.2", "launcher_version": "0.1.4", "archive": {"sha256": "1" * 64, "size": 10},
             "files": self.files("a.ws", "old.ws")},
            {"version": "4.3", "launcher_version": "0.1.5", "archive": {"sha256": "2" * 64, "size": 20},
             "files": self.files("a.ws", "b.ws", digest="b")},
        ]

    def test_what_the_next_release_may_be(self):
        a43 = ("2" * 64, 20)
        cases = [
            # mod version, paths, archive, launcher version: the refusal, None when accepted
            ("4.4", ["a.ws"], ("3" * 64, 30), "0.1.6", None),
            ("4.10", ["a.ws"], ("3" * 64, 30), "0.1.10", None),  # numbers: 4.10 > 4.3, 0.1.10 > 0.1.5
            ("4.3", ["a.ws", "b.ws"], a43, "0.1.6", None),  # launcher-only: the last archive and files
            ("4.3.0", ["a.ws", "b.ws"], a43, "0.2", None),
            ("4.1", ["a.ws"], ("3" * 64, 30), "0.1.6", r"^the mod version 4\.1 is lower than 4\.3, already published"),
            ("4.2", ["a.ws", "old.ws"], ("1" * 64, 10), "0.1.6", r"^the mod version 4\.2 is lower than 4\.3"),
            ("4.3", ["a.ws", "b.ws"], ("9" * 64, 20), "0.1.6", r"^the mod version 4\.3 is already published with "
                                                                 r"another archive"),
            ("4.3", ["a.ws"], a43, "0.1.6", r"^the mod version 4\.3 is already published with other files"),
            ("4.4", ["a.ws"], ("3" * 64, 30), "0.1.5", r"^the launcher version 0\.1\.5 is not higher than 0\.1\.5"),
            ("4.4", ["a.ws"], ("3" * 64, 30), "0.1.4.9", r"^the launcher version 0\.1\.4\.9 is not higher than 0\.1\.5"),
            ("4.4-beta", ["a.ws"], ("3" * 64, 30), "0.1.6", r"^the version \"4\.4-beta\" is not numbers"),
        ]
        for mod, paths, archive, launcher, expect in cases:
            with self.subTest(mod=mod, launcher=launcher, paths=paths):
                if expect is None:
                    self.history.check_next(self.records(), mod, paths, archive, launcher)
                else:
                    with self.assertRaisesRegex(self.history.Contradiction, expect) as refused:
                        self.history.check_next(self.records(), mod, paths, archive, launcher)
                    # One sentence that says what to do.
                    self.assertNotIn(". ", str(refused.exception))
                    self.assertTrue(str(refused.exception).endswith("."))
        # Nothing recorded yet: any numeric versions.
        self.history.check_next([], "4.2", ["a.ws"], None, "0.1.4")

    def test_earlier_releases_and_records(self):
        records = self.records()
        # A launcher-only release of 4.3 carries 4.2 alone as earlier; 4.3 with other files is refused.
        self.assertEqual([{"version": "4.2", "files": self.files("a.ws", "old.ws")}],
                         self.history.previous(records, "4.3", self.files("a.ws", "b.ws", digest="b")))
        with self.assertRaisesRegex(self.history.Contradiction, r"4\.3, is already recorded with other files"):
            self.history.previous(records, "4.3", self.files("a.ws", "b.ws"))
        self.assertEqual((["c.ws"], ["b.ws"], ["a.ws"]),
                         self.history.summary(records, self.files("a.ws", "c.ws", digest="c")))
        folder = TMP / "rules"
        folder.mkdir(exist_ok=True)
        path = folder / "previous.json"
        path.write_text(json.dumps(records[:1]))
        for _ in range(2):  # the same record again changes nothing
            self.history.record(records[1], path)
            self.assertEqual(records, json.loads(path.read_text()))
        before = path.read_bytes()
        for entry, expect in ((dict(records[1], commit="other"), r"launcher 0\.1\.5 is already recorded with other bytes"),
                              (dict(records[1], launcher_version="0.1.6", files=self.files("a.ws")),
                               r"release 4\.3 is in the history twice, with different files"),
                              (dict(records[1], launcher_version="0.1.6", files=[dict(self.files("a.ws")[0], sha256="")]),
                               r"has no released digest")):
            with self.subTest(expect=expect):
                with self.assertRaisesRegex(self.history.Contradiction, expect):
                    self.history.record(entry, path)
                self.assertEqual(before, path.read_bytes())


    def test_published_folders_without_a_record(self):
        # The folders of dist/ that hold a release.json, dist/ itself too (releases made before each
        # had a folder of its own); the work and staging folders of a release being made are not.
        tool = load_release_module()
        dist = TMP / "rules-dist"
        for folder, version, sha in (("", "0.1.3", "3"), ("0.1.4", "0.1.4", "4"), (".0.1.5-staging", "0.1.5", "5")):
            (dist / folder).mkdir(parents=True, exist_ok=True)
            (dist / folder / "release.json").write_text(json.dumps({"version": version, "executable": {"sha256": sha * 64}}))
        records = [{"launcher_version": v, "installer": {"sha256": s * 64}} for v, s in (("0.1.3", "3"), ("0.1.4", "4"))]
        folders = tool.release_folders([dist, dist])
        self.assertEqual([dist, dist / "0.1.4"], [f for f, _ in folders])
        self.assertIsNone(tool.unrecorded(folders, records))
        cases = [("0.1.3 lost", records[1:], dist), ("0.1.4 lost", records[:1], dist / "0.1.4"),
                 ("0.1.4 with other bytes", [records[0], {"launcher_version": "0.1.4", "installer": {"sha256": "9" * 64}}],
                  dist / "0.1.4")]
        for what, known, missing in cases:
            with self.subTest(what):
                self.assertEqual(missing, tool.unrecorded(folders, known)[0])


class BuildGate(unittest.TestCase):
    """The release configuration refuses what a development configuration only warns about."""

    @classmethod
    def setUpClass(cls):
        cls.checkout = clone("gate/src")
        folder = TMP / "gate"
        tiny = make_archive(folder / "tiny.zip")
        # Exactly what the test builds embed: the tiny archive with the extra entries.
        subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "make_test_archive.py"), "--size", "tiny", "--extra",
                        "--out", str(folder / "tiny-extra.zip")], check=True, capture_output=True)
        cls.test_manifest = cls.write_manifest(folder / "tiny-extra.zip", folder / "tests.json")
        # A manifest of an archive that is not the tests' (its bytes differ by an archive comment).
        other = folder / "other.zip"
        shutil.copyfile(tiny, other)
        with zipfile.ZipFile(other, "a") as z:
            z.comment = b"another release"
        cls.good_manifest = cls.write_manifest(other, folder / "good.json")

    @staticmethod
    def write_manifest(archive, out):
        subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "write_manifest.py"), str(archive), "--out", str(out),
                        "--template", str(ORIGIN / "manifest" / "witcher-online.json"), "--tool", str(zip_tool())],
                       check=True, capture_output=True)
        return out

    def configure(self, name, *defines, checkout=None, env=None):
        folder = TMP / "gate" / name
        return subprocess.run(["cmake", "--preset", "windows", "-B", str(folder), "-DQUENLOR_TESTS=OFF", *defines],
                              cwd=checkout or self.checkout, capture_output=True, text=True, timeout=QUICK_TIMEOUT,
                              env=env)

    def test_release_configuration_refuses(self):
        placeholder = self.checkout / "manifest" / "witcher-online.json"
        one_placeholder = TMP / "gate" / "one-placeholder.json"
        data = json.loads(self.good_manifest.read_text())
        data["files"][40]["sha256"] = ""
        blank = re.escape(data["files"][40]["path"])
        one_placeholder.write_text(json.dumps(data, indent=2))
        cases = [
            ("placeholders", placeholder, SERVER, r"still holds placeholders instead of the archive's size and SHA-256\."),
            ("one-placeholder", one_placeholder, SERVER, rf"placeholder digest for {blank}\."),
            ("tests-manifest", self.test_manifest, SERVER, r"is the tests' \(written from the tiny test archive"),
            ("placeholder-ip", self.good_manifest, "127.0.0.1",
             r"127\.0\.0\.1, which would point every installed client at the player's own machine\."),
        ]
        for name, manifest, address, expect in cases:
            with self.subTest(case=name):
                p = self.configure(name, "-DQUENLOR_RELEASE=ON", f"-DQUENLOR_MANIFEST={manifest}",
                                   f"-DQUENLOR_SERVER_IP={address}")
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertIn("Refusing a release build", p.stderr)
                self.assertRegex(" ".join(p.stderr.split()), expect)

    def test_development_build_only_warns(self):
        p = self.configure("development")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("still holds placeholders", p.stderr)
        self.assertIn("QUENLOR_SERVER_IP is the placeholder 127.0.0.1", " ".join(p.stderr.split()))
        self.assertNotIn("Refusing", p.stderr)

    def test_release_configuration_accepts_release_data(self):
        p = self.configure("accepted", "-DQUENLOR_RELEASE=ON", f"-DQUENLOR_MANIFEST={self.good_manifest}",
                           f"-DQUENLOR_SERVER_IP={SERVER}")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("Refusing", p.stderr)

    def test_compile_flags_read_back(self):
        # The release configures in an environment of listed names; whatever still reaches the
        # build's flags (from a variable, a launcher or the sources) is read back and refused.
        tool = load_release_module()
        work = TMP / "gate" / "flags-work"
        work.mkdir(exist_ok=True)
        clean = tool.build_environment(work, 1767322800)
        defines = ["-DQUENLOR_RELEASE=ON", f"-DQUENLOR_MANIFEST={self.good_manifest}", f"-DQUENLOR_SERVER_IP={SERVER}"]
        edited = clone("gate-edited/src")
        lists = edited / "CMakeLists.txt"
        lists.write_text(lists.read_text() + "\nadd_compile_definitions(QN_FAULT_INJECTION)\n")
        cases = [
            ("clean", clean, [], self.checkout, None),
            # What the release's own environment would have passed on before it was listed.
            ("cxxflags", dict(clean, CXXFLAGS="-DQN_FAULT_INJECTION"), [], self.checkout,
             r"CMAKE_CXX_FLAGS is \"-DQN_FAULT_INJECTION\""),
            ("ldflags", dict(clean, LDFLAGS="-Wl,--insert-timestamp"), [], self.checkout, r"CMAKE_EXE_LINKER_FLAGS is"),
            ("launcher", clean, ["-DCMAKE_CXX_COMPILER_LAUNCHER=/usr/bin/env"], self.checkout,
             r"CMAKE_CXX_COMPILER_LAUNCHER is \"/usr/bin/env\""),
            ("sources", clean, [], edited, r"with QN_FAULT_INJECTION defined"),
            ("flag", clean, ["-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -finstrument-functions"], self.checkout,
             r"CMAKE_CXX_FLAGS_RELEASE is"),
        ]
        for name, env, extra, checkout, expect in cases:
            with self.subTest(case=name):
                p = self.configure(f"flags-{name}", *defines, *extra, checkout=checkout, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                if expect is None:
                    tool.check_build_flags(TMP / "gate" / f"flags-{name}")
                else:
                    with self.assertRaisesRegex(tool.Refusal, expect):
                        tool.check_build_flags(TMP / "gate" / f"flags-{name}")
        # A compile command that a launcher or an unknown flag reaches, written as the build writes them.
        folder = TMP / "gate" / "flags-clean"
        commands = json.loads((folder / "compile_commands.json").read_text())
        first = commands[0]["command"]
        for name, command, expect in [
            ("launcher", "/usr/bin/ccache " + first, r"compiled through /usr/bin/ccache"),
            ("flag", first + " -fsanitize=address", r"with -fsanitize=address, which the project does not set"),
            ("define", first.replace(" -o ", " -D QN_FAULT_INJECTION -o ", 1), r"with QN_FAULT_INJECTION defined"),
        ]:
            with self.subTest(command=name):
                forged = TMP / "gate" / f"forged-{name}"
                shutil.rmtree(forged, ignore_errors=True)
                shutil.copytree(folder, forged, symlinks=True)
                (forged / "compile_commands.json").write_text(json.dumps([dict(commands[0], command=command)]))
                with self.assertRaisesRegex(tool.Refusal, expect):
                    tool.check_build_flags(forged)

    def test_executable_must_embed_the_release_manifest(self):
        tool = load_release_module()
        folder = TMP / "gate" / "embedded"
        folder.mkdir(exist_ok=True)
        release_manifest = self.good_manifest.read_bytes()
        cases = [
            ("release", b"MZ\0" + release_manifest + b"\0", None),
            ("tests", b"MZ\0" + self.test_manifest.read_bytes() + b"\0", r"does not embed the release manifest"),
            ("truncated", b"MZ\0" + release_manifest[:-2] + b"\0", r"does not embed the release manifest"),
            ("build-path", b"MZ\0" + release_manifest + "/home/ci/quenlor/src".encode("utf-16-le"),
             r"carries the build path"),
        ]
        for name, data, expect in cases:
            with self.subTest(case=name):
                exe = folder / f"{name}.exe"
                exe.write_bytes(data)
                if expect is None:
                    tool.check_embedded(exe, self.good_manifest, [Path("/home/ci/quenlor/src")])
                else:
                    with self.assertRaisesRegex(tool.Refusal, expect):
                        tool.check_embedded(exe, self.good_manifest, [Path("/home/ci/quenlor/src")])


class Publishing(unittest.TestCase):
    """How the finished release folder replaces DIR, and the self-test's refusal."""

    KILLER = r"""
import os, signal, sys
from pathlib import Path
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import release as tool
staging, out, kill_at = Path(sys.argv[2]), Path(sys.argv[3]), int(sys.argv[4])
events = 0
def tracer(frame, event, arg):
    global events
    # Only the release tool's own lines: a kill inside the library calls it makes adds nothing.
    if frame.f_code.co_filename != tool.__file__:
        return None
    if event == "line":
        events += 1
        if events == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
    return tracer
sys.settrace(tracer)
tool.publish(staging, out)
sys.settrace(None)
print(events)
"""

    @staticmethod
    def release_folder(path, tag):
        path.mkdir(parents=True)
        files = {f"QUENLOR-Instalador-{tag}.exe": f"MZ {tag}\n" * 100, "witcher-online.json": f"{{{tag}}}\n",
                 "SHA256SUMS": f"sums {tag}\n", "release.json": f"{{\"release\": \"{tag}\"}}\n"}
        for name, text in files.items():
            (path / name).write_text(text)
        return {name: text.encode() for name, text in files.items()}

    @staticmethod
    def contents(path):
        return {n.name: n.read_bytes() for n in path.iterdir()} if path.exists() else None

    def test_a_kill_at_any_step_leaves_no_release_or_the_new_one_complete(self):
        # An empty folder prepared for it, or none.
        for previous in (True, False):
            kill_at, outcomes = 1, set()
            while True:
                with self.subTest(previous=previous, kill_at=kill_at):
                    work = TMP / "publish" / f"{previous}-{kill_at}"
                    out = work / "dist"
                    if previous:
                        out.mkdir(parents=True)
                    old = {} if previous else None
                    new = self.release_folder(work / ".dist-staging", "new")
                    p = subprocess.run([sys.executable, "-c", self.KILLER, str(ROOT / "tools"),
                                        str(work / ".dist-staging"), str(out), str(kill_at)],
                                       capture_output=True, text=True, timeout=QUICK_TIMEOUT)
                    # The empty folder may be gone: taken away right before the rename.
                    found = self.contents(out)
                    self.assertTrue(found in (old, None, new), f"killed at line event {kill_at}: DIR holds "
                                    f"{sorted(found) if found is not None else 'nothing'}")
                    outcomes.add("new" if found == new else "old")
                    shutil.rmtree(work)
                if p.returncode == 0:
                    break
                self.assertEqual(p.returncode, -signal.SIGKILL, p.stderr)
                kill_at += 1
            # The sweep reached past the last step, and both outcomes occurred on the way.
            self.assertGreater(kill_at, 3)
            self.assertEqual({"old", "new"}, outcomes)
        # A folder that holds anything is never written over, nor taken away.
        tool = load_release_module()
        work = TMP / "publish" / "existing"
        old = self.release_folder(work / "dist", "old")
        self.release_folder(work / ".dist-staging", "new")
        with self.assertRaisesRegex(tool.Refusal, r"exists already"):
            tool.publish(work / ".dist-staging", work / "dist")
        self.assertEqual(old, self.contents(work / "dist"))

    def test_a_failed_self_test_refuses_the_release(self):
        # The development build embeds the manifest with placeholders, so its install refuses any
        # archive: the self-test must fail and say so.
        tool = load_release_module()
        tiny = make_archive(TMP / "publish-selftest" / "tiny.zip")
        exe = ROOT / "build" / "windows" / "QUENLOR-Launcher.exe"
        if not exe.exists():
            self.skipTest(f"{exe} is not built")
        manifest = TMP / "publish-selftest" / "realistic.json"
        manifest.write_text(json.dumps({"files": [{"path": "x"}]}))
        with self.assertRaisesRegex(tool.Refusal, r"did not install, verify and roll back its own archive"):
            tool.self_test(ROOT / "tools", exe, tiny, manifest, SERVER, TMP / "publish-selftest" / "wine",
                           tool.build_environment(TMP / "publish-selftest", 0))


class Release(unittest.TestCase):
    """Two real releases from clones at different paths, then the checks on what they made."""

    @classmethod
    def setUpClass(cls):
        cls.archive = make_archive(TMP / "Witcher Online 4.2.zip", "realistic")
        cls.a = clone("a/src")
        cls.b = clone("release-b/another checkout")
        poison(cls.b)
        # A goes to its default folder, dist/<launcher version> of its checkout; B to another.
        cls.dist_a = cls.a / "dist" / FIRST_VERSION
        cls.dist_b = TMP / "other" / "dist-b"
        # B is started as from a maintainer's shell holding compile flags and a stale kit build.
        cls.stale_kit = stale_kit_build(TMP / "stale-kit-build")
        # ... and a Python path whose sitecustomize.py runs in every Python started with it.
        cls.python_mark = TMP / "python-path-ran"
        site = TMP / "python-path"
        site.mkdir()
        (site / "sitecustomize.py").write_text(f"open({str(cls.python_mark)!r}, 'a').close()\n")
        poisoned = dict(POISONED_ENV, QUENLOR_KIT_BUILD=str(cls.stale_kit), PYTHONPATH=str(site))
        common = ["--archive", cls.archive, "--server-ip", SERVER]
        made = releases_side_by_side((cls.a, common, None), (cls.b, common + ["--out", cls.dist_b], poisoned))
        cls.runs = dict(zip((cls.dist_a, cls.dist_b), made))
        cls.exe = cls.dist_a / published_name()
        # What the release left in its checkout: its record, to commit.
        cls.commit_a = git(cls.a, "rev-parse", "HEAD").strip()  # the road goes on from there
        cls.status_after_a = git(cls.a, "status", "--porcelain", "--untracked-files=all")
        cls.history_after_a = json.loads((cls.a / "manifest" / "previous.json").read_text())
        cls.next = None

    @classmethod
    def refused(cls, checkout, run, expect):
        """Runs run (a finished-process maker) in checkout and checks a refusal that built and
        published nothing: exit status 1, the sentence, the checkout's dist/ and history untouched."""
        before = (tree(checkout / "dist") or {}, git(checkout, "status", "--porcelain", "--untracked-files=all"))
        p = run()
        assert p.returncode == 1 and re.search(expect, p.stderr) and "Traceback" not in p.stderr, \
            f"not refused with {expect!r}:\n{p.stdout}\n{p.stderr[-4000:]}"
        after = (tree(checkout / "dist") or {}, git(checkout, "status", "--porcelain", "--untracked-files=all"))
        assert before == after, f"a refusal changed the checkout: {before} -> {after}"
        assert not [n for n in (checkout / "dist").glob(".*")], "a refusal left a work folder in dist/"
        cls.refusals.append(p.stderr.strip().splitlines()[-1])
        return p

    @classmethod
    def next_release(cls):
        """The maintainer's road from release A, in A's checkout, as the README writes it: A's
        record committed; the 4.3 stand-in prepared and committed; release B, signed with a
        throw-away certificate (beside it, in a clone, the same commit refused an archive with a
        file the manifest does not name); B's record committed; the launcher-only release C of the
        same 4.3 archive. The refusals on the way built and published nothing. Made once, for the
        signing checks and for the journey from one release to the next ones. Returns B's folder;
        C's is cls.third."""
        if cls.next is not None:
            return cls.next
        road = cls.a
        cls.refusals = []
        git(road, "commit", "-q", "manifest/previous.json", "-m", f"Record release {FIRST_VERSION}")
        cls.next_archive = TMP / "next" / "Witcher Online 4.3.zip"
        cls.next_archive.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/python3", str(road / "tools" / "make_test_archive.py"), "--size", "realistic",
                        "--next", "--out", str(cls.next_archive)], check=True, capture_output=True,
                       timeout=QUICK_TIMEOUT)
        # Prepare refuses a launcher version not raised and a mod version lower than the last.
        cls.refused(road, lambda: prepare(road, "--archive", cls.next_archive, "--launcher-version", FIRST_VERSION),
                    r"prepare: refused: the launcher version 0\.1\.4 is not higher than 0\.1\.4, already published")
        cls.refused(road, lambda: prepare(road, "--archive", cls.next_archive, "--launcher-version", NEXT_VERSION,
                                          "--mod-version", "4.1"),
                    r"prepare: refused: the mod version 4\.1 is lower than 4\.2, already published")
        cls.prepared = prepare(road, "--archive", cls.next_archive, "--launcher-version", NEXT_VERSION)
        assert cls.prepared.returncode == 0, cls.prepared.stdout + cls.prepared.stderr
        commit_as_printed(road, cls.prepared.stdout)
        assert git(road, "status", "--porcelain", "--untracked-files=all") == ""
        cls.prepared_manifest = json.loads((road / "manifest" / "witcher-online.json").read_text())

        # An archive with one file more than the prepared manifest names, released from a clone of
        # the prepared commit while B is made.
        extra = TMP / "next-extra" / "Witcher Online 4.3.zip"
        extra.parent.mkdir(parents=True)
        shutil.copyfile(cls.next_archive, extra)
        with zipfile.ZipFile(extra, "a") as z:
            z.writestr("LEIA-ME.txt", "Instale pelo QUENLOR Launcher.\n")
        beside = TMP / "next-extra" / "src"
        subprocess.run(["git", "clone", "-q", str(road), str(beside)], check=True, timeout=QUICK_TIMEOUT)

        folder = TMP / "signing"
        folder.mkdir()
        (folder / "password").write_text(SIGNING_PASSWORD)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=QUENLOR Teste", "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                       check=True, capture_output=True, timeout=QUICK_TIMEOUT)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(folder / "key.pem"), "-in", str(folder / "cert.pem"),
                        "-out", str(folder / "cert.pfx"), "-passout", f"file:{folder / 'password'}"],
                       check=True, capture_output=True, timeout=QUICK_TIMEOUT)
        with ThreadPoolExecutor(max_workers=1) as pool:
            refusing = pool.submit(cls.refused, beside, lambda: release(
                beside, "--archive", extra, "--server-ip", SERVER, timeout=BUILD_TIMEOUT),
                r"release: refused: the archive holds LEIA-ME\.txt, which manifest/witcher-online\.json neither lists "
                r"nor leaves out")
            cls.next_run = release(road, "--archive", cls.next_archive, "--server-ip", SERVER, "--sign",
                                   folder / "cert.pfx", "--sign-password-file", folder / "password",
                                   timeout=BUILD_TIMEOUT)
            refusing.result()
        assert cls.next_run.returncode == 0, cls.next_run.stdout + cls.next_run.stderr[-6000:]
        dist = road / "dist" / NEXT_VERSION

        # B's record not committed: the next release and the next prepare refuse; and so they do with
        # the record lost while B's folder is in dist/.
        record = (road / "manifest" / "previous.json").read_text()
        for run in (lambda: release(road, "--archive", cls.next_archive, "--server-ip", SERVER),
                    lambda: prepare(road, "--archive", cls.next_archive, "--launcher-version", THIRD_VERSION)):
            cls.refused(road, run, r"refused: manifest/previous\.json holds a release record that is not committed")
        git(road, "checkout", "manifest/previous.json")
        cls.refused(road, lambda: release(road, "--archive", cls.next_archive, "--server-ip", SERVER),
                    rf"release: refused: {re.escape(str(dist))} holds the published release 0\.1\.5, whose record the "
                    r"committed manifest/previous\.json lacks")
        (road / "manifest" / "previous.json").write_text(record)
        commit_as_printed(road, cls.next_run.stdout)
        # The same launcher version again, and a lower mod version, are refused.
        cls.refused(road, lambda: release(road, "--archive", cls.next_archive, "--server-ip", SERVER),
                    r"release: refused: the launcher version 0\.1\.5 is not higher than 0\.1\.5, already published")
        lower = TMP / "next-lower" / "src"
        subprocess.run(["git", "clone", "-q", str(road), str(lower)], check=True, timeout=QUICK_TIMEOUT)
        template = json.loads((lower / "manifest" / "witcher-online.json").read_text())
        (lower / "manifest" / "witcher-online.json").write_text(json.dumps(dict(template, version="4.1"), indent=2))
        lists = lower / "CMakeLists.txt"
        lists.write_text(lists.read_text().replace(f"VERSION {NEXT_VERSION}", "VERSION 0.1.9", 1))
        git(lower, "commit", "-q", "-am", "A lower mod version")
        cls.refused(lower, lambda: release(lower, "--archive", cls.next_archive, "--server-ip", SERVER),
                    r"release: refused: the mod version 4\.1 is lower than 4\.3, already published")

        # The launcher-only release C: the same archive, the launcher raised.
        cls.third_prepared = prepare(road, "--archive", cls.next_archive, "--launcher-version", THIRD_VERSION)
        assert cls.third_prepared.returncode == 0, cls.third_prepared.stdout + cls.third_prepared.stderr
        commit_as_printed(road, cls.third_prepared.stdout)
        cls.third_run = release(road, "--archive", cls.next_archive, "--server-ip", SERVER, timeout=BUILD_TIMEOUT)
        assert cls.third_run.returncode == 0, cls.third_run.stdout + cls.third_run.stderr[-6000:]
        commit_as_printed(road, cls.third_run.stdout)
        cls.signing = folder
        cls.third = road / "dist" / THIRD_VERSION
        cls.next = dist
        print("\n  refusals on the road:\n    " + "\n    ".join(cls.refusals), file=sys.stderr)
        return dist

    def test_two_releases_are_byte_identical(self):
        names = sorted(p.name for p in self.dist_a.iterdir())
        self.assertEqual(sorted([published_name(), f"QUENLOR-verificacao-{launcher_version()}.zip", "SHA256SUMS",
                                 "release.json", "witcher-online.json"]), names)
        self.assertEqual(names, sorted(p.name for p in self.dist_b.iterdir()))
        for name in names:
            with self.subTest(file=name):
                self.assertEqual(sha256(self.dist_a / name), sha256(self.dist_b / name))
        print(f"\n  release A {sha256(self.exe)}\n  release B {sha256(self.dist_b / published_name())}",
              file=sys.stderr)
        # The release folder as a reviewer receives it: name, size, checksum.
        for name in names:
            path = self.dist_a / name
            print(f"  {name:<24} {path.stat().st_size:>9}  {sha256(path)}", file=sys.stderr)
        self.assertEqual(pe_resources.PE(self.exe.read_bytes()).timestamp, 0)
        data = self.exe.read_bytes()
        for checkout in (self.a, self.b):
            self.assertNotIn(str(checkout).encode(), data)
        # No fault or pause hook: the variables they read are named nowhere in the product.
        for hook in ("QUENLOR_FAULT", "QUENLOR_PAUSE"):
            for encoded in (hook.encode(), hook.encode("utf-16-le")):
                self.assertNotIn(encoded, data)

    def test_no_python_of_the_release_reads_the_callers_python_path(self):
        # B's shell named a Python path: the release command, the manifest writer, the self-test's
        # demo and the kit's writer all run without it.
        self.assertFalse(self.python_mark.exists(), "a Python of release B ran the caller's sitecustomize.py")

    def test_check_kit_is_made_from_the_commit(self):
        kit = zipfile.ZipFile(self.dist_b / f"QUENLOR-verificacao-{launcher_version()}.zip")
        info = json.loads(kit.read("kit.json"))
        self.assertEqual(info["commit"], git(self.b, "rev-parse", "HEAD").strip())
        self.assertEqual(info["published_sha256"], sha256(self.dist_b / published_name()))
        # Nothing of the stale build B's shell named, nor of B's hidden edits.
        stale = {p.name: p.read_bytes() for p in self.stale_kit.rglob("*") if p.is_file()}
        for name in kit.namelist():
            with self.subTest(entry=name):
                self.assertNotIn(kit.read(name), stale.values())
        committed = git(self.b, "show", "HEAD:tools/kit/verificar.ps1").encode()
        self.assertEqual(kit.read("verificar.ps1"), b"\xef\xbb\xbf" + committed)
        self.assertEqual(kit.read("ui/native.ps1"), git(self.b, "show", "HEAD:ui/native.ps1").encode())
        # The test product is a test build of the commit: the tiny archive's manifest and the hooks.
        test_exe = kit.read("QUENLOR-Launcher-test.exe")
        self.assertIn(kit.read("witcher-online-tiny.json"), test_exe)
        self.assertIn(b"QUENLOR_FAULT", test_exe)

    def test_sums_and_release_record(self):
        p = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=self.dist_a, capture_output=True,
                           text=True, timeout=QUICK_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # A player with the installer alone checks it as the README says.
        alone = TMP / "player-download"
        alone.mkdir()
        for name in (published_name(), "SHA256SUMS"):
            shutil.copyfile(self.dist_a / name, alone / name)
        p = subprocess.run(["sha256sum", "-c", "--ignore-missing", "SHA256SUMS"], cwd=alone, capture_output=True,
                           text=True, timeout=QUICK_TIMEOUT)
        self.assertEqual((p.returncode, p.stdout), (0, f"{published_name()}: OK\n"), p.stderr)
        self.assertEqual([f"{sha256(self.exe)}  {published_name()}",
                          f"{sha256(self.dist_a / 'witcher-online.json')}  witcher-online.json"],
                         (self.dist_a / "SHA256SUMS").read_text().splitlines())
        info = json.loads((self.dist_a / "release.json").read_text())
        self.assertEqual(info["version"], launcher_version())
        self.assertEqual(info["source_commit"], self.commit_a)
        self.assertEqual(info["server_ip"], SERVER)
        self.assertEqual(info["archive"], {"name": self.archive.name, "size": self.archive.stat().st_size,
                                           "sha256": sha256(self.archive)})
        self.assertFalse(info["signed"])
        self.assertEqual(info["executable"], {"name": published_name(), "sha256": sha256(self.exe),
                                              "sha256_unsigned": sha256(self.exe)})
        for package, version in info["build_tools"]["packages"].items():
            with self.subTest(package=package):
                self.assertTrue(version, f"no version recorded for {package}")
        manifest = json.loads((self.dist_a / "witcher-online.json").read_text())
        template = json.loads((ORIGIN / "manifest" / "witcher-online.json").read_text())
        self.assertEqual([f["path"] for f in manifest["files"]], [f["path"] for f in template["files"]])
        self.assertEqual((manifest["size"], manifest["sha256"]), (self.archive.stat().st_size, sha256(self.archive)))
        # The release added its own record to the history, and changed nothing else of the checkout.
        self.assertEqual(" M manifest/previous.json\n", self.status_after_a)
        kit = f"QUENLOR-verificacao-{launcher_version()}.zip"
        self.assertEqual(self.history_after_a, [{
            "version": "4.2", "launcher_version": FIRST_VERSION,
            "archive": {"sha256": sha256(self.archive), "size": self.archive.stat().st_size},
            "files": manifest["files"], "installer": {"name": published_name(), "sha256": sha256(self.exe)},
            "manifest_sha256": sha256(self.dist_a / "witcher-online.json"),
            "kit": {"name": kit, "sha256": sha256(self.dist_a / kit)}, "commit": info["source_commit"]}])
        self.assertIn("commit the record: git commit manifest/previous.json", self.runs[self.dist_a].stdout)

    def test_the_maintainers_road(self):
        self.next_release()
        road = self.a
        # prepare wrote the 4.3 stand-in's files in install order, digests left to the release, and
        # said what changed against 4.2.
        paths = [f["path"] for f in self.prepared_manifest["files"]]
        self.assertEqual(paths, sorted(paths, key=str.upper))
        self.assertEqual((self.prepared_manifest["version"], len(paths)), ("4.3", 77))
        self.assertEqual({("", 0)}, {(f["sha256"], f["size"]) for f in self.prepared_manifest["files"]})
        out = self.prepared.stdout
        self.assertIn("Against the last published release (launcher 0.1.4, Witcher Online 4.2): 2 added, 1 removed, "
                      "4 changed.", out)
        for line in ("added     mods/modWitcherOnline/content/scripts/local/guild.ws",
                     "removed   mods/modWitcherOnline/content/scripts/local/trade.ws",
                     "changed   bin/x64/WitcherOnlineClient.asi"):
            self.assertIn(line, out)
        self.assertIn("0 added, 0 removed, 0 changed.", self.third_prepared.stdout)
        # Three folders, each its own release; the history names all three, committed.
        self.assertEqual([FIRST_VERSION, NEXT_VERSION, THIRD_VERSION], sorted(p.name for p in (road / "dist").iterdir()))
        records = json.loads((road / "manifest" / "previous.json").read_text())
        self.assertEqual([("4.2", FIRST_VERSION), ("4.3", NEXT_VERSION), ("4.3", THIRD_VERSION)],
                         [(r["version"], r["launcher_version"]) for r in records])
        self.assertEqual("", git(road, "status", "--porcelain", "--untracked-files=all"))
        for record in records:
            folder = road / "dist" / record["launcher_version"]
            self.assertEqual(record["installer"]["sha256"], sha256(folder / record["installer"]["name"]))
        # C, the launcher-only release, installs the same 4.3 and knows 4.2 as the earlier release.
        third = json.loads((self.third / "witcher-online.json").read_text())
        second = json.loads((self.next / "witcher-online.json").read_text())
        self.assertEqual((third["files"], third["previous"]), (second["files"], second["previous"]))
        self.assertEqual(["4.2"], [p["version"] for p in third["previous"]])
        self.assertEqual(8, len(self.refusals), self.refusals)

    def test_version_resource(self):
        data = self.exe.read_bytes()
        version = launcher_version()
        numbers = tuple(int(n) for n in version.split(".")) + (0,)
        info = pe_resources.version_info(data)
        self.assertEqual(info["fixed"], (numbers, numbers))
        self.assertEqual(info["translations"], [(0x0416, 1200)])
        strings = info["strings"]["041604b0"]
        expected = {
            "CompanyName": "QUENLOR",
            "FileDescription": "QUENLOR Launcher",
            "FileVersion": version,
            "InternalName": "QUENLOR-Launcher",
            "LegalCopyright": "© 2026 QUENLOR. Todos os direitos reservados.",
            "OriginalFilename": "QUENLOR-Launcher.exe",
            "ProductName": "QUENLOR Launcher",
            "ProductVersion": version,
        }
        for key, value in expected.items():
            with self.subTest(field=key):
                self.assertEqual(strings.get(key), value)
        manifest = pe_resources.manifest(data)
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest)
        self.assertIn(">PerMonitorV2, PerMonitor</dpiAwareness>", manifest)
        self.assertIn(">true/pm</dpiAware>", manifest)
        self.assertIn(f'name="QUENLOR.Launcher" version="{version}.0"', manifest)

    def test_each_release_proved_itself_under_wine(self):
        # tools/release runs tools/demo's flow with the executable it is about to publish.
        for dist, p in self.runs.items():
            with self.subTest(release=dist.name):
                self.assertIn("self-test under Wine passed: Demo passed: detect -> install -> verify -> verify -> "
                              "rollback -> rollback", p.stderr)
        # None of the release's work or staging folders is left beside the release folders.
        for parent in (self.dist_a.parent, self.dist_b.parent):
            self.assertEqual([], [n.name for n in parent.iterdir() if n.name.startswith(".")])

    def test_the_players_journey_under_wine(self):
        # The UI suites' Journey cases (tests/ui/journey_test.cpp) on this release's bytes, and from
        # it to the next release, through
        # the ui.wine.journey test of the native build, which tools/test has built before. Only a release
        # can run it: the test product gives its window 4 seconds to show, which real PowerShell
        # under Wine does not meet.
        build = ROOT / "build" / "native"
        needed = [build / "tests" / "ui_tests", ROOT / "build" / "windows" / "tests" / "qn-ui.exe",
                  ROOT / "build" / "windows" / "tests" / "qn-witcher3.exe"]
        missing = [str(n) for n in needed if not n.exists()]
        if missing:
            self.skipTest(f"the UI suites are not built: {', '.join(missing)}")
        shots = build / "ui-screenshots"
        for old in shots.glob("Journey*"):
            old.unlink()
        nxt = self.next_release()
        env = dict(os.environ, QN_JOURNEY_EXE=str(self.exe), QN_JOURNEY_ARCHIVE=str(self.archive),
                   QN_JOURNEY_NEXT_EXE=str(nxt / f"QUENLOR-Instalador-{NEXT_VERSION}.exe"),
                   QN_JOURNEY_NEXT_ARCHIVE=str(self.next_archive),
                   QN_JOURNEY_THIRD_EXE=str(self.third / f"QUENLOR-Instalador-{THIRD_VERSION}.exe"))
        started = time.monotonic()
        p = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "ctest", "--test-dir", str(build), "-R",
                            r"^ui\.wine\.journey$", "--output-on-failure"], env=env, capture_output=True, text=True,
                           timeout=1800)
        took = time.monotonic() - started
        self.assertEqual(p.returncode, 0, p.stdout[-8000:] + p.stderr[-2000:])
        # The cases ran (GTEST_SKIP would pass too) and left their pictures.
        for case, count in (("FromTheDownloadToTheUninstall", 10), ("FromOneReleaseToTheNext", 9)):
            taken = sorted(n.name for n in shots.glob(f"Journey.{case}-*.png"))
            self.assertEqual(count, len(taken), taken)
        print(f"\n  the journey took {took:.0f} s; its pictures are in {shots}", file=sys.stderr)

    def test_signed_release(self):
        dist = self.next_release()
        folder = self.signing
        p = self.next_run
        self.assertNotIn(SIGNING_PASSWORD, p.stdout + p.stderr)
        exe = dist / f"QUENLOR-Instalador-{NEXT_VERSION}.exe"
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(folder / "cert.pem"), "-in", str(exe)],
                                capture_output=True, text=True, timeout=QUICK_TIMEOUT)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Signature verification: ok", verify.stdout)
        self.assertIn("Subject: /CN=QUENLOR Teste", verify.stdout)
        self.assertRegex(verify.stdout, r"Message digest algorithm\s*:\s*SHA256")
        self.assertIn("Timestamp is not available", verify.stdout)

        sums = dict(reversed(line.split("  ", 1)) for line in (dist / "SHA256SUMS").read_text().splitlines())
        self.assertEqual(sums[exe.name], sha256(exe))
        info = json.loads((dist / "release.json").read_text())
        self.assertEqual((info["version"], info["mod_version"]), (NEXT_VERSION, "4.3"))
        self.assertTrue(info["signed"])
        self.assertFalse(info["timestamped"])
        self.assertEqual(info["executable"]["sha256"], sha256(exe))
        # The signature is all that was added: without it the file is the rebuildable bytes.
        bare = folder / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(exe), "-out", str(bare)], check=True,
                       capture_output=True, timeout=QUICK_TIMEOUT)
        self.assertEqual(info["executable"]["sha256_unsigned"], sha256(bare))
        self.assertNotEqual(sha256(bare), sha256(exe))
        # The next release knows the first: its manifest carries release A's files as 4.2.
        manifest = json.loads((dist / "witcher-online.json").read_text())
        first = json.loads((self.dist_a / "witcher-online.json").read_text())
        self.assertEqual(manifest["previous"], [{"version": "4.2", "files": first["files"]}])
        self.assertEqual(len(manifest["files"]), 77)

        # A wrong password refuses at the signing step, naming neither password. The step is called
        # by itself on the release just made: a whole release around it would rebuild the same
        # bytes for minutes, and how a refused release leaves DIR is the Refusals' subject.
        (folder / "wrong").write_text("not the password")
        tool = load_module(self.a / "tools" / "release.py")
        with self.assertRaisesRegex(tool.Refusal, "could not sign") as refused:
            tool.sign(self.exe, folder / "wrong-signed.exe", folder / "cert.pfx", folder / "wrong", None)
        self.assertNotIn(SIGNING_PASSWORD, str(refused.exception))
        self.assertNotIn("not the password", str(refused.exception))


def published_name():
    return f"QUENLOR-Instalador-{launcher_version()}.exe"


def poison(checkout):
    """What a developer's checkout may hold that its commit does not, none of which may reach a
    release: a source the build's glob would compile, hidden by .gitignore (it does not compile);
    an edit of a tracked source hidden by --skip-worktree; and a build/release cache that turns the
    fault hooks on."""
    (checkout / "src" / "build").mkdir()
    (checkout / "src" / "build" / "extra.cpp").write_text("#error this file is not in the commit\n")
    paths = checkout / "src" / "install" / "paths.cpp"
    paths.write_text(paths.read_text().replace("Caminho de arquivo inválido", "Caminho de arquivo inválido!"))
    git(checkout, "update-index", "--skip-worktree", "src/install/paths.cpp")
    # The release's own tools, edited the same way: the manifest writer, the kit's writer and its script.
    writer = checkout / "tools" / "write_manifest.py"
    writer.write_text(writer.read_text().replace('"version": "4.2",', '"version": "4.2-editado",'))
    kit = checkout / "tools" / "check-kit"
    kit.write_text(kit.read_text().replace('"published": exe.name,', '"published": exe.name, "editado": True,'))
    with open(checkout / "tools" / "kit" / "verificar.ps1", "a") as f:
        f.write("# editado\n")
    git(checkout, "update-index", "--skip-worktree", "tools/write_manifest.py", "tools/check-kit",
        "tools/kit/verificar.ps1")
    cache = checkout / "build" / "release"
    cache.mkdir(parents=True)
    (cache / "CMakeCache.txt").write_text("CMAKE_CXX_FLAGS:STRING=-DQN_FAULT_INJECTION\n"
                                          "QUENLOR_FAULT_INJECTION:BOOL=ON\n")
    # The tree check sees none of it.
    assert git(checkout, "status", "--porcelain", "--untracked-files=all") == ""


def stale_kit_build(folder):
    """A windows build folder holding every piece the check kit takes, none of them the commit's."""
    for name in ("QUENLOR-Launcher-test.exe", "tests/qn-ui.exe", "tests/qn-pshost.exe",
                 "testdata/witcher-online-tiny.zip", "testdata/witcher-online-tiny.json"):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(f"stale {name} of another commit\n".encode())
    return folder


def refused_archives(tiny, folder):
    """(archive, expected refusal) for archives the launcher's ZIP reader would refuse, each the tiny
    test archive with one listed entry changed, made with Python's zipfile or by hand."""
    entry = "bin/x64/dinput8.dll"
    first = json.loads((ORIGIN / "manifest" / "witcher-online.json").read_text())["files"][0]["path"]

    def rewrite(name, change):
        out = folder / name
        with zipfile.ZipFile(tiny) as source, zipfile.ZipFile(out, "w") as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename == entry:
                    data = change(info, data)
                target.writestr(info, data)
        return out

    def method(number):
        def change(info, data):
            info.compress_type = number
            return data
        return change

    def link(info, data):
        info.create_system, info.external_attr = 3, 0o120777 << 16
        return b"../../../../Windows/System32/drivers/etc/hosts"

    def dos_folder(info, data):
        info.create_system, info.external_attr = 0, 0x10
        return data

    def encrypted():
        # zipfile writes no encrypted entry: the flag is set by hand in both headers.
        data = bytearray(tiny.read_bytes())
        for signature, flags, name_at, length_at in ((b"PK\x01\x02", 8, 46, 28), (b"PK\x03\x04", 6, 30, 26)):
            at = data.find(signature)
            while at >= 0:
                length = struct.unpack_from("<H", data, at + length_at)[0]
                if data[at + name_at:at + name_at + length] == entry.encode():
                    data[at + flags] |= 1
                at = data.find(signature, at + 4)
        out = folder / "encrypted.zip"
        out.write_bytes(bytes(data))
        return out

    def patched(name, change):
        data = bytearray(tiny.read_bytes())
        change(data)
        out = folder / name
        out.write_bytes(bytes(data))
        return out

    def central_record(data):
        at = data.find(b"PK\x01\x02")
        while at >= 0:
            length = struct.unpack_from("<H", data, at + 28)[0]
            if data[at + 46:at + 46 + length] == entry.encode():
                return at
            at = data.find(b"PK\x01\x02", at + 4)
        raise AssertionError(f"{entry} not in {tiny}")

    def one_short(data):
        # The end record announces one entry fewer than the directory holds; Python's zipfile reads
        # the directory to its end regardless.
        end = data.rfind(b"PK\x05\x06")
        for field in (8, 10):
            struct.pack_into("<H", data, end + field, struct.unpack_from("<H", data, end + field)[0] - 1)

    def wrong_crc(data):
        at = central_record(data)
        struct.pack_into("<I", data, at + 16, struct.unpack_from("<I", data, at + 16)[0] ^ 1)

    def duplicate():
        out = folder / "duplicate.zip"
        with zipfile.ZipFile(tiny) as source, zipfile.ZipFile(out, "w") as target:
            for info in source.infolist():
                target.writestr(info, source.read(info))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # zipfile warns of the duplicate name it writes
                target.writestr(entry, b"another file under the same name")
        return out

    stub = folder / "sfx.zip"
    stub.write_bytes(b"MZ" + bytes(4094) + tiny.read_bytes())
    e = re.escape(entry)
    return [
        (rewrite("bzip2.zip", method(zipfile.ZIP_BZIP2)), rf"Método de compressão não suportado em {e}\."),
        (rewrite("lzma.zip", method(zipfile.ZIP_LZMA)), rf"Método de compressão não suportado em {e}\."),
        (rewrite("link.zip", link), rf"Entrada ausente/inválida: {e}$"),
        (rewrite("dos-folder.zip", dos_folder), rf"Entrada ausente/inválida: {e}$"),
        (encrypted(), rf"Entrada protegida por senha não suportada em {e}\."),
        (duplicate(), r"Entrada duplicada$"),
        (patched("wrong-crc.zip", wrong_crc), rf"Arquivo interno inválido: {e} \(.*CRC"),
        (patched("one-short.zip", one_short), r"ZIP inválido: sobram dados no diretório central depois das entradas "
                                              r"anunciadas\."),
        (stub, rf"ZIP inválido: (entrada 1 do diretório central sem assinatura|cabeçalho local de {re.escape(first)})"),
    ]


def launcher_version():
    """Release A's launcher version: the road's start (setUpModule)."""
    return FIRST_VERSION


if __name__ == "__main__":
    unittest.main()
