#!/usr/bin/python3
"""Makes a release of the QUENLOR Launcher (run it through tools/release, which installs what it needs).

  tools/release prepare --archive ARCHIVE --launcher-version X.Y.Z [--mod-version V] [--leave-out PATH]...
  tools/release --archive ARCHIVE --server-ip ADDRESS [--name FILE.exe]
                [--sign CERT.pfx --sign-password-file FILE [--timestamp-url URL]] [--out DIR]

prepare, on a clean checkout, writes manifest/witcher-online.json from a new archive (every file
the launcher's ZIP reader finds in it, in install order, but those left out, digests left to the
release; the version given or taken from the archive's name) and raises the launcher's version in
CMakeLists.txt, after the rules below; it prints the files added, removed and changed against the
last published release and the git commit line, and commits nothing itself.

Before anything is built both refuse while a published release is not in the committed history
(manifest/previous.json changed but not committed, or a release folder whose record it lacks), a
launcher version not higher than every published one, and a mod version lower than the last
published one, or equal to it with another archive or other files (a launcher-only release keeps
the archive). A release ends by adding its own record to manifest/previous.json, to commit.

From a clean checkout: copies the archive once, hashing it on the way; exports the checked-out
commit (git archive) into a fresh folder, from which every later step takes its sources and tools;
builds there the launcher's ZIP reader as a native tool and writes the package manifest from the
copy with it (tools/write_manifest.py), so the manifest refuses what the launcher refuses; builds the
windows preset's product as a release build (QUENLOR_RELEASE) in a fresh build folder, with that
manifest and address embedded and the earlier releases of manifest/previous.json entered into it,
in an environment of listed names only, and reads its compile flags back; checks that the executable embeds exactly that manifest and no build path;
optionally signs it with osslsigncode; then proves it: the executable itself, in a throw-away Wine
prefix, installs the archive into a stand-in game folder, verifies it and rolls it back
(tools/demo). Only then is DIR (default dist/<launcher version>/, a new folder: no release's folder
is ever written over) written, in one rename: the executable under the
name players download, QUENLOR-Instalador-<version>.exe (started under any name but
QUENLOR-Launcher.exe it installs itself), witcher-online.json, SHA256SUMS, release.json and the
Windows check kit, whose test product and UI driver are built from the same export.

Refuses (exit status 1, DIR left as it was) an address that is the placeholder, loopback or not
dotted-decimal IPv4, a published name that would start the installed launcher instead of setup, a
working tree with uncommitted or untracked files, a release command that differs from the commit
(a hidden edit of tools/release.py), an archive the launcher would refuse, a manifest/previous.json
that contradicts itself, an archive file the manifest neither lists nor leaves out, a release
build whose compile flags are not the project's (a define such as QN_FAULT_INJECTION, a compiler
launcher), and a DIR that exists and is not empty; the release build itself refuses a manifest
with placeholders or the tests' manifest.
"""

import argparse
import ctypes
import errno
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Started with no arguments under this name (in any letter case) the program opens the installed
# launcher; under any other it runs setup. The download must run setup.
INSTALLED_NAME = "QUENLOR-Launcher.exe"
PUBLISHED_NAME = "QUENLOR-Instalador-{version}.exe"
MANIFEST = "witcher-online.json"
SUMS = "SHA256SUMS"
RECORD = "release.json"
HISTORY = "manifest/previous.json"
TEMPLATE = "manifest/witcher-online.json"
KIT = re.compile(r"QUENLOR-verificacao-[^/\\]*\.zip")
SELF_TEST_TIMEOUT = 1800
OCTET = r"(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
IPV4 = re.compile(rf"{OCTET}\.{OCTET}\.{OCTET}\.{OCTET}")
# Debian packages whose versions decide the executable's bytes; a rebuild that is to compare
# equal needs the same ones.
BUILD_PACKAGES = ["cmake", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                  "libz-mingw-w64-dev", "nlohmann-json3-dev", "python3"]
BUILD_TIMEOUT = 3600
# The files of the working tree that run before the commit is exported; everything else the
# release runs (the manifest writer, the demo, the check kit) is taken from the export.
SELF = ["tools/release", "tools/release.py", "tools/install-deps"]
# What a build sees of the environment: these names and no other. CXXFLAGS, LDFLAGS, MAKEFLAGS,
# compiler launchers, CMAKE_* defaults and whatever else the caller's shell holds never reach it.
BUILD_PATH = "/usr/bin:/bin"
# What the release product's compile commands may hold beside include folders, its output and its
# source: the defines the project sets and the flags of the windows preset's Release build.
ALLOWED_DEFINES = {"NOMINMAX", "UNICODE", "_UNICODE", "WIN32_LEAN_AND_MEAN", "_WIN32_WINNT", "NDEBUG", "QN_VERSION",
                   "QN_SERVER_IP"}
ALLOWED_FLAGS = re.compile(r"-O3|-Wall|-Wextra|-Wno-missing-field-initializers|-std=c\+\+23|-ffile-prefix-map=[^\s]*")
# The cache entries through which the caller's flags would enter, with the values a clean
# configuration of the windows preset gives them.
CLEAN_CACHE = {f"CMAKE_{kind}_FLAGS{config}": "" for kind in ("C", "CXX", "RC") for config in ("", "_RELEASE")}
CLEAN_CACHE |= {f"CMAKE_{kind}_LINKER_FLAGS{config}": "" for kind in ("EXE", "SHARED", "MODULE", "STATIC")
                for config in ("", "_RELEASE")}
CLEAN_CACHE |= {"CMAKE_C_FLAGS_RELEASE": "-O3 -DNDEBUG", "CMAKE_CXX_FLAGS_RELEASE": "-O3 -DNDEBUG",
                "CMAKE_BUILD_TYPE": "Release", "CMAKE_C_COMPILER_LAUNCHER": "", "CMAKE_CXX_COMPILER_LAUNCHER": "",
                "QUENLOR_FAULT_INJECTION": "OFF", "QUENLOR_TESTS": "OFF", "QUENLOR_SANITIZE": "OFF"}


class Refusal(Exception):
    """A reason not to produce a release; its text is the sentence shown."""


def run(args, timeout=600, **kwargs):
    return subprocess.run(args, check=False, text=True, timeout=timeout, **kwargs)


def stream_digest(stream):
    """(SHA-256, size) of a stream read to its end."""
    h = hashlib.sha256()
    size = 0
    while block := stream.read(1 << 20):
        h.update(block)
        size += len(block)
    return h.hexdigest(), size


def sha256_file(path):
    with open(path, "rb") as f:
        return stream_digest(f)[0]


def copy_hashed(source, target):
    """Copies source to target through a fixed buffer; returns the copy's (SHA-256, size), the one
    digest of the archive that the manifest, release.json and the self-test all use."""
    h = hashlib.sha256()
    size = 0
    with open(source, "rb") as f, open(target, "xb") as out:
        while block := f.read(1 << 20):
            h.update(block)
            out.write(block)
            size += len(block)
    return h.hexdigest(), size


def fold_table(root):
    """The launcher's own simple case folding (src/platform/unicode_tables.inc) as a dict."""
    text = (root / "src" / "platform" / "unicode_tables.inc").read_text()
    body = text[text.index("kCaseFold["):]
    body = body[:body.index("};")]
    return {int(a, 16): int(b, 16) for a, b in re.findall(r"\{0x([0-9A-Fa-f]+), 0x([0-9A-Fa-f]+)\}", body)}


def check_published_name(name, root):
    """Refuses a download name that would not run setup, or that a player would find hard to keep."""
    if not re.fullmatch(r"[^\x00-\x1f<>:\"/\\|?*\s]+\.exe", name, re.I):
        raise Refusal(f"the published name \"{name}\" is not a plain Windows file name ending in .exe without "
                      "spaces or path separators.")
    table = fold_table(root)
    fold = lambda text: [table.get(ord(c), ord(c)) for c in text]  # noqa: E731
    if fold(name) == fold(INSTALLED_NAME):
        raise Refusal(f"the published name \"{name}\" is the installed launcher's name in another letter case: "
                      "started from Downloads it would open the launcher instead of installing it. Publish "
                      "it under another name (default QUENLOR-Instalador-<version>.exe).")


def check_server_ip(text):
    """Refuses anything but the dotted-decimal IPv4 address of a server players can reach."""
    if not IPV4.fullmatch(text):
        raise Refusal(f"the server address \"{text}\" is not an IPv4 address in dotted-decimal form "
                      "(four numbers from 0 to 255 without leading zeros, such as 203.0.113.7); "
                      "host names, ports and IPv6 are not accepted.")
    if text == "127.0.0.1":
        raise Refusal("the server address is the placeholder 127.0.0.1: every installed client would look "
                      "for the test server on the player's own machine. Give the test server's address.")
    if text.startswith("127.") or text == "0.0.0.0":
        raise Refusal(f"the server address {text} is not one players can reach (loopback or unspecified).")


def source_state(root):
    """(commit, commit time) of a checkout without uncommitted or untracked files."""
    try:
        top = run(["git", "-C", str(root), "rev-parse", "--show-toplevel"], capture_output=True)
    except FileNotFoundError:
        raise Refusal("git is not installed: a release is built from a commit of a git checkout.") from None
    if top.returncode != 0:
        raise Refusal(f"{root} is not a git checkout: a release is built from a commit.")
    status = run(["git", "-C", str(root), "status", "--porcelain=v1", "--untracked-files=all"],
                 capture_output=True)
    if status.returncode != 0:
        raise Refusal(f"git status failed: {status.stderr.strip()}")
    changes = status.stdout.splitlines()
    if changes:
        shown = "\n  ".join(changes[:10]) + ("\n  ..." if len(changes) > 10 else "")
        raise Refusal("the working tree has uncommitted or untracked changes, so the release would not be "
                      f"the commit it names. Commit or remove them first:\n  {shown}")
    commit = run(["git", "-C", str(root), "log", "-1", "--format=%H %ct"], capture_output=True).stdout.split()
    return commit[0], int(commit[1])


def committed_module(root, name):
    """The module tools/<name>.py as the checked-out commit holds it: the rules are checked before
    the export, and an edit git does not show (--skip-worktree) must not change them."""
    p = run(["git", "-C", str(root), "show", f"HEAD:tools/{name}.py"], capture_output=True)
    if p.returncode != 0:
        raise Refusal(f"tools/{name}.py is not in the commit to release: {p.stderr.strip()}")
    module = type(sys)(f"committed_{name}")
    module.__file__ = f"HEAD:tools/{name}.py"
    exec(compile(p.stdout, module.__file__, "exec"), module.__dict__)  # noqa: S102 - the commit's own code
    return module


def release_folders(places):
    """(folder, release.json) of every release folder directly in places (such as dist/)."""
    found = []
    for place in dict.fromkeys(places):
        if not place.is_dir():
            continue
        # Releases made before each had a folder of its own lie in dist/ itself.
        for folder in [place] + sorted(place.iterdir()):
            info = folder / RECORD
            # Hidden names are the work and staging folders of a release being made.
            if folder.is_dir() and not folder.is_symlink() and (folder == place or not folder.name.startswith(".")) \
                    and info.is_file():
                try:
                    found.append((folder, json.loads(info.read_text(encoding="utf-8"))))
                except ValueError:
                    found.append((folder, {}))
    return found


def unrecorded(folders, records):
    """The first release folder (folder, release.json) whose release the records lack, or None."""
    known = {(r.get("launcher_version"), (r.get("installer") or {}).get("sha256")) for r in records}
    for folder, info in folders:
        if (info.get("version"), (info.get("executable") or {}).get("sha256")) not in known:
            return folder, info
    return None


def published_history(root, places, history):
    """The committed records of the published releases; refuses while one is not committed: the
    history changed in the working tree, or a release folder in places whose record it lacks."""
    status = run(["git", "-C", str(root), "status", "--porcelain=v1", "--", HISTORY], capture_output=True)
    if status.returncode == 0 and status.stdout.strip():
        raise Refusal(f"{HISTORY} holds a release record that is not committed (a published release the next "
                      f"one would not know): commit it first (git commit {HISTORY} -m \"Record the release\").")
    shown = run(["git", "-C", str(root), "show", f"HEAD:{HISTORY}"], capture_output=True)
    try:
        records = history.parse(shown.stdout) if shown.returncode == 0 else []
    except history.Contradiction as contradiction:
        raise Refusal(f"{HISTORY}: {contradiction}") from None
    missing = unrecorded(release_folders(places), records)
    if missing:
        folder, info = missing
        raise Refusal(f"{folder} holds the published release {info.get('version', '?')}, whose record the committed "
                      f"{HISTORY} lacks: record it (/usr/bin/python3 tools/record_release.py {folder}) and commit "
                      f"{HISTORY} before the next release.")
    return records


def check_rules(history, records, template, digest, launcher_version):
    """The release rules of tools/history.py for this launcher version and manifest template."""
    try:
        history.check_next(records, template["version"], [f["path"] for f in template["files"]], digest,
                           launcher_version)
    except history.Contradiction as contradiction:
        raise Refusal(str(contradiction)) from None


def export(root, commit, folder):
    """Writes the files of commit, and nothing else, into the fresh folder: no ignored file, no
    skip-worktree edit and no earlier build folder of the checkout can reach the build."""
    folder.mkdir()
    archive = subprocess.Popen(["git", "-C", str(root), "archive", "--format=tar", commit], stdout=subprocess.PIPE)
    try:
        untar = run(["tar", "-x", "-C", str(folder)], stdin=archive.stdout, capture_output=True)
    finally:
        archive.stdout.close()
        archive.wait(timeout=600)
    if archive.returncode != 0 or untar.returncode != 0:
        raise Refusal(f"cannot export commit {commit}: {untar.stderr.strip()}")


def load_module(path):
    """The Python module in path (a tool of the export), loaded without leaving a bytecode cache."""
    loader = importlib.machinery.SourceFileLoader(path.stem, str(path))
    spec = importlib.util.spec_from_loader(path.stem, loader)
    module = importlib.util.module_from_spec(spec)
    sys.dont_write_bytecode = True
    loader.exec_module(module)
    return module


def write_release_manifest(source, archive, out, digest, tool):
    """Writes the manifest of archive into out with the export's tools/write_manifest.py, which
    reads the entries with tool, the launcher's ZIP reader built from the same export, and carries
    the earlier releases of the export's history; refuses an archive file the template neither
    lists nor leaves out."""
    write_manifest = load_module(source / "tools" / "write_manifest.py")
    template_path = source / TEMPLATE
    template = json.loads(template_path.read_text(encoding="utf-8"))
    try:
        records = write_manifest.history.read(source / HISTORY)
        extra = write_manifest.unlisted(archive, template, tool)
        if extra:
            raise Refusal(f"the archive holds {', '.join(extra[:3])}{' ...' if len(extra) > 3 else ''}, which "
                          f"{TEMPLATE} neither lists nor leaves out: prepare the manifest from this archive "
                          "(tools/release prepare), leaving out what is not to be installed (--leave-out).")
        text = write_manifest.write(archive, template_path, digest, tool=tool, previous=records)
    except write_manifest.Refused as refusal:
        raise Refusal(f"cannot write the package manifest from the archive: {refusal}") from None
    except write_manifest.history.Contradiction as contradiction:
        raise Refusal(f"{HISTORY}: {contradiction}") from None
    out.write_text(text, encoding="utf-8")
    written = json.loads(text)
    if (written["sha256"], written["size"]) != digest:
        raise Refusal("the manifest's archive digest is not the archive's.")


def check_self(root, source):
    """Refuses when a file of the release command that runs from the working tree differs from the
    commit's (an edit hidden by --skip-worktree or --assume-unchanged): the rest runs from source."""
    for name in SELF:
        if (root / name).read_bytes() != (source / name).read_bytes():
            raise Refusal(f"{name} differs from the commit it is to release (an edit git does not show, such as "
                          f"--skip-worktree): run the committed release command.")


def build_environment(work, epoch):
    """The whole environment of every build and tool run of the release: a listed set of names."""
    home = work / "home"
    home.mkdir(exist_ok=True)
    return {"PATH": BUILD_PATH, "HOME": str(home), "TMPDIR": str(work), "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8",
            "TZ": "UTC", "SOURCE_DATE_EPOCH": str(epoch)}


def read_cache(folder):
    entries = {}
    for line in (folder / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)", line)
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def check_build_flags(folder):
    """Refuses a configured release build whose flags are not the project's own: reads them back from
    the cache and from every compile command, so a define or flag that came from anywhere (a
    variable of the environment, a cache, a launcher) and that the build would carry is named."""
    cache = read_cache(folder)
    for name, value in CLEAN_CACHE.items():
        if cache.get(name, "") != value:
            raise Refusal(f"the release build's {name} is \"{cache.get(name, '')}\" instead of \"{value}\": "
                          "it would not be built from the commit alone.")
    commands = json.loads((folder / "compile_commands.json").read_text())
    if not commands:
        raise Refusal("the release build lists no compile command.")
    # The compilers CMake found for the toolchain (a launcher would stand before them).
    compilers = set()
    for found in folder.glob("CMakeFiles/*/CMake*Compiler.cmake"):
        compilers |= set(re.findall(r'^set\(CMAKE_(?:C|CXX)_COMPILER "([^"]+)"\)$', found.read_text(), re.M))
    for command in commands:
        source = command["file"]
        words = shlex.split(command["command"])
        if words[0] not in compilers:
            raise Refusal(f"{source} is compiled through {words[0]}, not the toolchain's compiler.")
        rest = iter(words[1:])
        for word in rest:
            if word.startswith("@") and word.endswith(".rsp"):
                included = shlex.split((Path(command["directory"]) / word[1:]).read_text())
                if not all(w.startswith(("-I", "-isystem")) or w.startswith("/") for w in included):
                    raise Refusal(f"the include list {word[1:]} of {source} holds more than include folders.")
            elif word in ("-o", "-c", "-isystem"):
                next(rest, None)
            elif word.startswith("-I"):
                continue
            elif word.startswith("-D"):
                define = (word[2:] or next(rest, "")).split("=", 1)[0]
                if define not in ALLOWED_DEFINES:
                    raise Refusal(f"the release build would compile {source} with {define} defined: fault hooks, "
                                  "test switches and defines from the environment stay out of a release.")
            elif not ALLOWED_FLAGS.fullmatch(word):
                raise Refusal(f"the release build would compile {source} with {word}, which the project does not set.")


def check_embedded(exe, manifest, build_paths):
    """Refuses an executable that does not embed exactly this manifest or that names a build path."""
    data = Path(exe).read_bytes()
    if Path(manifest).read_bytes() not in data:
        raise Refusal(f"{exe} does not embed the release manifest {manifest} (a test or stale manifest "
                      "was built in).")
    for path in build_paths:
        text = str(path)
        for encoded in (text.encode(), text.encode("utf-16-le")):
            if encoded in data:
                raise Refusal(f"{exe} carries the build path {text}: it would not rebuild to the same bytes "
                              "elsewhere.")


def configure(root, folder, env, defines):
    """Configures the windows preset from root into folder with env; refusals of the release
    configuration become the release's."""
    p = run(["cmake", "--preset", "windows", "-B", str(folder), *defines], cwd=root, env=env, timeout=BUILD_TIMEOUT,
            stdout=sys.stderr, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        refused = re.search(r"Refusing a release build: (.*?)(?:\nCall Stack|\n\n|\Z)", p.stderr, re.S)
        reason = " ".join(refused.group(1).split()) if refused else f"configuring {folder.name} failed."
        raise Refusal(reason)


def build_targets(folder, env, targets):
    p = run(["cmake", "--build", str(folder), "--target", *targets, "-j", "2"], env=env, timeout=BUILD_TIMEOUT,
            stdout=sys.stderr)
    if p.returncode != 0:
        raise Refusal(f"building {', '.join(targets)} failed (see the compiler output above).")


def build(root, folder, manifest, server_ip, env):
    """Configures the sources in root into the fresh build folder and builds the release product
    there with env (build_environment); returns the executable's path."""
    folder.mkdir()
    embedded = folder / "release-manifest.json"
    shutil.copyfile(manifest, embedded)
    configure(root, folder, env, ["-DQUENLOR_RELEASE=ON", "-DQUENLOR_TESTS=OFF", "-DQUENLOR_FAULT_INJECTION=OFF",
                                  f"-DQUENLOR_MANIFEST={embedded}", f"-DQUENLOR_SERVER_IP={server_ip}",
                                  "-DCMAKE_C_COMPILER_LAUNCHER=", "-DCMAKE_CXX_COMPILER_LAUNCHER="])
    check_build_flags(folder)
    build_targets(folder, env, ["QUENLOR-Launcher"])
    exe = folder / INSTALLED_NAME
    check_embedded(exe, embedded, [root, folder])
    return exe


def build_zip_tool(root, folder, env):
    """The launcher's ZIP reader as the native qn-zip-entries, built from the export root by its own
    tools/write_manifest.py; returns the program's path."""
    write_manifest = load_module(root / "tools" / "write_manifest.py")
    try:
        return write_manifest.build_tool(root, folder, env=env)
    except write_manifest.Refused as refusal:
        raise Refusal(str(refusal)) from None


def build_kit_pieces(root, folder, env, tool):
    """Builds what the check kit carries beside the published file, from the same export: the test
    product (the tiny archive's manifest and the fault hooks) and the UI driver, reproducibly."""
    folder.mkdir()
    configure(root, folder, env, ["-DQUENLOR_TESTS=ON", "-DQUENLOR_FAULT_INJECTION=ON", "-DQUENLOR_REPRODUCIBLE=ON",
                                  f"-DQUENLOR_ZIP_TOOL={tool}", "-DCMAKE_C_COMPILER_LAUNCHER=",
                                  "-DCMAKE_CXX_COMPILER_LAUNCHER="])
    build_targets(folder, env, ["QUENLOR-Launcher-test", "qn-ui"])


def sign(exe, out, cert, password_file, timestamp_url):
    """Authenticode-signs exe into out (SHA-256) and checks the signature; returns osslsigncode's version."""
    # The password travels in a file osslsigncode reads itself: never on a command line (other
    # users see those in ps) and never in this program's output.
    args = ["osslsigncode", "sign", "-pkcs12", str(cert), "-readpass", str(password_file), "-h", "sha256",
            "-n", "QUENLOR Launcher", "-in", str(exe), "-out", str(out)]
    if timestamp_url:
        args += ["-ts", timestamp_url]
    p = run(args, capture_output=True)
    if p.returncode != 0:
        raise Refusal(f"osslsigncode could not sign the executable: {p.stderr.strip() or p.stdout.strip()}")
    p = run(["osslsigncode", "verify", "-in", str(out)], capture_output=True)
    current = re.search(r"Current message digest\s*:\s*([0-9A-Fa-f]+)", p.stdout)
    calculated = re.search(r"Calculated message digest\s*:\s*([0-9A-Fa-f]+)", p.stdout)
    if not current or not calculated or current.group(1) != calculated.group(1):
        raise Refusal(f"the signature of {out} does not verify:\n{p.stdout}{p.stderr}")
    if p.returncode != 0:
        print("release: the signature matches the executable; its certificate chain is not trusted on this "
              "machine (expected for a self-signed or private certificate).", file=sys.stderr)
    # Signing may add only the signature: without it the file must be the built one, byte for byte.
    with tempfile.TemporaryDirectory() as tmp:
        bare = Path(tmp) / "unsigned.exe"
        run(["osslsigncode", "remove-signature", "-in", str(out), "-out", str(bare)], capture_output=True)
        if not bare.exists() or sha256_file(bare) != sha256_file(exe):
            raise Refusal(f"{out} without its signature is not the built executable.")
    return run(["osslsigncode", "--version"], capture_output=True).stdout.splitlines()[0].strip()


def package_versions(names):
    versions = {}
    for name in names:
        p = run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True)
        versions[name] = p.stdout.strip() if p.returncode == 0 else None
    return versions


def project_version(root):
    match = re.search(r"project\(\S+\s+VERSION\s+([0-9.]+)", (root / "CMakeLists.txt").read_text())
    return match.group(1)


def self_test(tools, exe, archive, manifest, server_ip, work, env):
    """The executable as it ships, under Wine, installs the archive into a stand-in game folder,
    verifies it clean and after an edit, and rolls it back (tools/demo of the released commit).
    It runs with env (build_environment) and the caller's display alone, which only decides where a
    window would be drawn: the caller's Python path, Wine settings or library paths stay out."""
    prefix = work / "wineprefix"
    env = dict(env, **{name: os.environ[name] for name in ("DISPLAY", "XAUTHORITY") if name in os.environ})
    try:
        p = run([sys.executable, "-I", str(tools / "demo"), "--exe", str(exe), "--archive", str(archive), "--manifest",
                 str(manifest), "--server-ip", server_ip, "--work", str(work)], capture_output=True,
                timeout=SELF_TEST_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        raise Refusal(f"the release's own install under Wine did not end within {SELF_TEST_TIMEOUT} s.") from None
    finally:
        run(["/usr/lib/wine/wineserver64", "-k"], env=dict(env, WINEPREFIX=str(prefix)), capture_output=True)
    if p.returncode != 0 or "Demo passed" not in p.stdout:
        raise Refusal("the released executable did not install, verify and roll back its own archive under "
                      f"Wine:\n{p.stdout[-4000:]}{p.stderr[-2000:]}")
    print(f"release: self-test under Wine passed: {p.stdout.strip().splitlines()[-1]}", file=sys.stderr)


def check_new_folder(out):
    """Refuses a DIR that exists and is not an empty folder: every release keeps its own folder,
    and none is ever written over."""
    if not os.path.lexists(out):
        return
    if out.is_symlink() or not out.is_dir() or any(out.iterdir()):
        raise Refusal(f"{out} exists already: a release never writes over another release's folder or other "
                      "files; give a new release folder (--out), or raise the launcher version.")


_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_NOREPLACE = 1


def rename2(source, target, flags):
    """renameat2(2), here a rename that never replaces."""
    if _libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), str(target))


def publish(staging, out):
    """Puts the complete staging folder in place as DIR in one rename that never replaces: DIR is
    either absent or the whole new release."""
    check_new_folder(out)
    try:
        if os.path.lexists(out):
            os.rmdir(out)  # empty (check_new_folder)
        rename2(staging, out, RENAME_NOREPLACE)
    except OSError as e:
        if e.errno in (errno.ENOSYS, errno.EINVAL):
            raise Refusal(f"the file system of {out.parent} cannot rename without replacing ({e}).") from None
        raise Refusal(f"cannot put the release in place as {out}: {e}") from None


def release(args):
    check_server_ip(args.server_ip)
    version = project_version(ROOT)
    name = args.name or PUBLISHED_NAME.format(version=version)
    check_published_name(name, ROOT)
    archive = Path(args.archive).resolve()
    if not archive.is_file():
        raise Refusal(f"the archive {args.archive} does not exist or is not a file.")
    if bool(args.sign) != bool(args.sign_password_file):
        raise Refusal("--sign and --sign-password-file go together.")
    if args.sign and not Path(args.sign).is_file():
        raise Refusal(f"the certificate {args.sign} does not exist.")
    if args.sign and not Path(args.sign_password_file).is_file():
        raise Refusal(f"the password file {args.sign_password_file} does not exist.")
    # The tree check is for the user's sake (a release of uncommitted work would not be the commit
    # it names); what is built is the commit alone, exported below.
    out = Path(os.path.abspath(args.out)) if args.out else ROOT / "dist" / version
    history = committed_module(ROOT, "history")
    records = published_history(ROOT, [ROOT / "dist", out.parent], history)
    commit, epoch = source_state(ROOT)
    template = json.loads((ROOT / TEMPLATE).read_text(encoding="utf-8"))
    with open(archive, "rb") as f:
        digest = stream_digest(f)
    check_rules(history, records, template, digest, version)
    check_new_folder(out)
    out.parent.mkdir(parents=True, exist_ok=True)

    # Everything is made beside DIR: the sources, the build and the archive's copy in a work
    # folder, the release's files in a staging folder that becomes DIR in one rename when
    # complete, so a refused, failed or killed run leaves DIR as it was.
    work = Path(tempfile.mkdtemp(prefix=f".{out.name}-work-", dir=out.parent))
    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}-", dir=out.parent))
    try:
        copy = work / "archive" / archive.name
        copy.parent.mkdir()
        if copy_hashed(archive, copy) != digest:
            raise Refusal(f"the archive {archive} changed while the release was made.")
        source = work / "src"
        export(ROOT, commit, source)
        check_self(ROOT, source)
        # The version and the published name were read from the working tree, for a quick refusal;
        # the commit's own must say the same, or release.json and the file's name would tell another
        # version than the executable built from it.
        if project_version(source) != version:
            raise Refusal(f"CMakeLists.txt names version {version} here and {project_version(source)} in the commit "
                          "to release (an edit git does not show, such as --skip-worktree): release the commit as "
                          "it is.")
        check_published_name(name, source)
        env = build_environment(work, epoch)
        tool = build_zip_tool(source, work / "zip-entries", env)
        manifest = staging / MANIFEST
        write_release_manifest(source, copy, manifest, digest, tool)
        built = build(source, work / "build", manifest, args.server_ip, env)
        exe = staging / name
        shutil.copyfile(built, exe)
        unsigned_sha = sha256_file(exe)
        tools = {"packages": package_versions(BUILD_PACKAGES)}
        if args.sign:
            signed = work / "signed.exe"
            tools["osslsigncode"] = sign(exe, signed, args.sign, args.sign_password_file, args.timestamp_url)
            os.replace(signed, exe)
        self_test(source / "tools", exe, copy, manifest, args.server_ip, work / "self-test", env)
        # The archive must still be the one the manifest was written from, byte count and digest.
        if (sha256_file(copy), copy.stat().st_size) != digest or archive.stat().st_size != digest[1]:
            raise Refusal(f"the archive {archive} changed while the release was made.")
        # The Windows check kit, for the maintainer's run on a Windows PC before publishing; it is
        # not for players, so the sums and the record below name only what players download. Its
        # pieces, scripts and writer all come from the export.
        build_kit_pieces(source, work / "kit-build", env, tool)
        if run([str(source / "tools" / "check-kit"), "--exe", str(exe), "--build", str(work / "kit-build"), "--commit",
                commit, "--out", str(staging)], env=env, timeout=BUILD_TIMEOUT, stdout=sys.stderr).returncode != 0:
            raise Refusal("the Windows check kit could not be written (see tools/check-kit's output above).")
        kits = [n.name for n in staging.iterdir() if KIT.fullmatch(n.name)]
        if len(kits) != 1:
            raise Refusal(f"the check kit wrote {kits or 'no kit'} instead of one QUENLOR-verificacao-*.zip.")
        sums = "".join(f"{sha256_file(staging / n)}  {n}\n" for n in (name, MANIFEST))
        (staging / SUMS).write_text(sums)
        info = {
            "version": version,
            "mod_version": json.loads(manifest.read_text())["version"],
            "source_commit": commit,
            "source_date_epoch": epoch,
            "archive": {"name": archive.name, "size": digest[1], "sha256": digest[0]},
            "server_ip": args.server_ip,
            "executable": {"name": name, "sha256": sha256_file(exe), "sha256_unsigned": unsigned_sha},
            "manifest_sha256": sha256_file(manifest),
            "kit": {"name": kits[0], "sha256": sha256_file(staging / kits[0])},
            "signed": bool(args.sign),
            "timestamped": bool(args.sign and args.timestamp_url),
            "build_tools": tools,
        }
        (staging / RECORD).write_text(json.dumps(info, indent=2, ensure_ascii=False) + "\n")
        os.chmod(staging, 0o755)
        publish(staging, out)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print(f"Release {version} (Witcher Online {info['mod_version']}) of {commit[:12]} for {args.server_ip} in {out}:")
    print(sums, end="")
    if not args.sign:
        print("Unsigned (no --sign certificate given).")
    try:
        history.record(history.record_of(info, json.loads((out / MANIFEST).read_text(encoding="utf-8"))),
                       ROOT / HISTORY)
    except (OSError, history.Contradiction) as e:
        raise Refusal(f"the release is in {out}, but its record could not be added to {HISTORY} ({e}): record it "
                      f"(/usr/bin/python3 tools/record_release.py {out}) and commit it.") from None
    print(f"Recorded in {HISTORY}. Once published, commit the record: "
          f"git commit {HISTORY} -m \"Record release {version} (Witcher Online {info['mod_version']})\"")


def mod_version_of(archive_name):
    """The mod version an archive's name carries ("Witcher Online 4.3.zip": 4.3), or None."""
    found = re.findall(r"(?<![0-9.])[0-9]+(?:\.[0-9]+)+(?![0-9])", Path(archive_name).stem)
    return found[-1] if found else None


def install_order(paths):
    """The manifest's order: by path with letters taken as upper case ("_" after the letters)."""
    return sorted(paths, key=str.upper)


def raised_project(text, version):
    """CMakeLists.txt's text with the project version set to version."""
    raised, count = re.subn(r"(project\(\S+\s+VERSION\s+)[0-9.]+", rf"\g<1>{version}", text, count=1)
    if count != 1:
        raise Refusal("CMakeLists.txt has no project(... VERSION ...) to raise.")
    return raised


def prepare(args):
    archive = Path(args.archive).resolve()
    if not archive.is_file():
        raise Refusal(f"the archive {args.archive} does not exist or is not a file.")
    mod_version = args.mod_version or mod_version_of(archive.name)
    if not mod_version:
        raise Refusal(f"the archive's name \"{archive.name}\" carries no version: give it (--mod-version 4.3).")
    history = committed_module(ROOT, "history")
    records = published_history(ROOT, [ROOT / "dist"], history)
    source_state(ROOT)
    with open(archive, "rb") as f:
        digest = stream_digest(f)
    # The versions first, before the reader is built: they need the archive's digest alone, and a
    # launcher-only release (the last mod version again) the paths as well, checked below.
    try:
        history.version_key(args.launcher_version)
        history.version_key(mod_version)
    except history.Contradiction as contradiction:
        raise Refusal(str(contradiction)) from None
    if records and history.version_key(mod_version) == history.version_key(records[-1]["version"]):
        check_rules(history, records, {"version": mod_version, "files": records[-1]["files"]}, digest,
                    args.launcher_version)
    else:
        check_rules(history, records, {"version": mod_version, "files": []}, None, args.launcher_version)
    template_path = ROOT / TEMPLATE
    template = json.loads(template_path.read_text(encoding="utf-8"))

    write_manifest = load_module(ROOT / "tools" / "write_manifest.py")
    try:
        tool = write_manifest.build_tool(ROOT, ROOT / "build" / "zip-entries")
        names = write_manifest.list_entries(archive, tool)
    except write_manifest.Refused as refusal:
        raise Refusal(str(refusal)) from None
    asked = list(dict.fromkeys(args.leave_out or []))
    for path in asked:
        if path not in names:
            raise Refusal(f"--leave-out {path}: the archive has no such file; name a file by its path inside the "
                          "archive, such as mods/modWitcherOnline/LEIA-ME.txt.")
    kept = [p for p in template.get("leave_out") or [] if p in names]
    leave_out = list(dict.fromkeys(kept + asked))
    paths = install_order([n for n in names if n not in leave_out])
    if not paths:
        raise Refusal("the archive has no file to install once the left-out ones are taken away.")
    try:
        files = [{"path": p, "sha256": sha, "size": size}
                 for p, (sha, size) in zip(paths, write_manifest.entry_digests(archive, paths, tool))]
    except write_manifest.Refused as refusal:
        raise Refusal(str(refusal)) from None
    check_rules(history, records, {"version": mod_version, "files": files}, digest, args.launcher_version)

    written = {"version": mod_version, "sha256": "", "size": 0,
               "files": [{"path": p, "sha256": "", "size": 0} for p in paths]}
    if leave_out:
        written["leave_out"] = leave_out
    written["source"] = template["source"]
    lists = ROOT / "CMakeLists.txt"
    lists_text = raised_project(lists.read_text(), args.launcher_version)
    template_path.write_text(json.dumps(written, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    lists.write_text(lists_text)

    added, removed, changed = history.summary(records, files)
    against = (f"launcher {records[-1].get('launcher_version') or '?'}, Witcher Online {records[-1]['version']}"
               if records else None)
    print(f"Prepared Witcher Online {mod_version} ({len(paths)} files from {archive.name}) and launcher "
          f"{args.launcher_version}.")
    for path in leave_out:
        print(f"  left out  {path}")
    if against:
        print(f"Against the last published release ({against}): {len(added)} added, {len(removed)} removed, "
              f"{len(changed)} changed.")
        for word, group in (("added", added), ("removed", removed), ("changed", changed)):
            for path in group:
                print(f"  {word:<8}  {path}")
    else:
        print("No published release is recorded to compare with.")
    print(f"Check the lists above, then commit: git commit -m \"Prepare Witcher Online {mod_version} with "
          f"launcher {args.launcher_version}\" CMakeLists.txt {TEMPLATE}")


def prepare_main(argv):
    parser = argparse.ArgumentParser(prog="tools/release prepare",
                                     description="Prepares the next version's manifest and launcher version.")
    parser.add_argument("--archive", required=True, help="the new ZIP archive of the mod")
    parser.add_argument("--launcher-version", required=True, metavar="X.Y.Z",
                        help="the launcher's new version, higher than every published one")
    parser.add_argument("--mod-version", help="the mod's version (default: from the archive's name)")
    parser.add_argument("--leave-out", action="append", metavar="PATH",
                        help="a file of the archive that is not installed (kept out by later prepares too)")
    args = parser.parse_args(argv)
    try:
        prepare(args)
    except Refusal as refusal:
        print(f"prepare: refused: {refusal}", file=sys.stderr)
        sys.exit(1)


def main():
    if sys.argv[1:2] == ["prepare"]:
        return prepare_main(sys.argv[2:])
    parser = argparse.ArgumentParser(prog="tools/release", description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True, help="the mod's ZIP archive")
    parser.add_argument("--server-ip", required=True, help="the test server's IPv4 address")
    parser.add_argument("--name", metavar="FILE.exe",
                        help="the executable's published name (default QUENLOR-Instalador-<version>.exe)")
    parser.add_argument("--sign", metavar="CERT.pfx", help="PKCS#12 file with the code-signing certificate")
    parser.add_argument("--sign-password-file", metavar="FILE", help="file holding the certificate's password")
    parser.add_argument("--timestamp-url", metavar="URL", help="RFC 3161 time-stamping server (needs network)")
    parser.add_argument("--out", metavar="DIR", help="new release folder (default: dist/<launcher version>)")
    args = parser.parse_args()
    try:
        release(args)
    except Refusal as refusal:
        print(f"release: refused: {refusal}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
