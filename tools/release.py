#!/usr/bin/python3
"""Makes a release of the QUENLOR Launcher (run it through tools/release, which installs what it needs).

  tools/release --archive ARCHIVE --server-ip ADDRESS [--name FILE.exe]
                [--sign CERT.pfx --sign-password-file FILE [--timestamp-url URL]] [--out DIR]

From a clean checkout: copies the archive once, hashing it on the way; exports the checked-out
commit (git archive) into a fresh folder, from which every later step takes its sources and tools;
builds there the launcher's ZIP reader as a native tool and writes the package manifest from the
copy with it (tools/write_manifest.py), so the manifest refuses what the launcher refuses; builds the
windows preset's product as a release build (QUENLOR_RELEASE) in a fresh build folder, with that
manifest and address embedded and the earlier releases of manifest/previous.json entered into it,
in an environment of listed names only, and reads its compile flags back; checks that the executable embeds exactly that manifest and no build path;
optionally signs it with osslsigncode; then proves it: the executable itself, in a throw-away Wine
prefix, installs the archive into a stand-in game folder, verifies it and rolls it back
(tools/demo). Only then is DIR (default dist/) written, in one rename: the executable under the
name players download, QUENLOR-Instalador-<version>.exe (started under any name but
QUENLOR-Launcher.exe it installs itself), witcher-online.json, SHA256SUMS, release.json and the
Windows check kit, whose test product and UI driver are built from the same export.

Refuses (exit status 1, DIR left as it was) an address that is the placeholder, loopback or not
dotted-decimal IPv4, a published name that would start the installed launcher instead of setup, a
working tree with uncommitted or untracked files, a release command that differs from the commit
(a hidden edit of tools/release.py), an archive the launcher would refuse, a manifest/previous.json
that contradicts itself or names this release, a release build whose compile flags are not the
project's (a define such as QN_FAULT_INJECTION, a compiler launcher), and a DIR that holds anything but an earlier release; the release build itself refuses a manifest with
placeholders or the tests' manifest.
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
# What an earlier release folder may hold: this command's files and the check kit written beside them.
RELEASE_FILES = re.compile(r"(QUENLOR-[^/\\]*\.exe|QUENLOR-verificacao-[^/\\]*\.zip|witcher-online\.json|"
                           r"SHA256SUMS|release\.json)")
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


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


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


def earlier_releases(source, version):
    """The earlier releases recorded beside the template (manifest/previous.json, see
    tools/history.py, both taken from the export), which the manifest carries so that this
    launcher upgrades their installs; refused when they contradict themselves or name the release
    being made."""
    history = load_module(source / "tools" / "history.py")
    try:
        return history.read(source / "manifest" / "previous.json", version)
    except history.Contradiction as contradiction:
        raise Refusal(f"manifest/previous.json: {contradiction}") from None


def write_release_manifest(source, archive, out, digest, tool):
    """Writes the manifest of archive into out with the export's tools/write_manifest.py, which
    reads the entries with tool, the launcher's ZIP reader built from the same export, and carries
    the earlier releases."""
    write_manifest = load_module(source / "tools" / "write_manifest.py")
    template = source / "manifest" / "witcher-online.json"
    previous = earlier_releases(source, json.loads(template.read_text(encoding="utf-8"))["version"])
    try:
        text = write_manifest.write(archive, template, digest, tool=tool, previous=previous)
    except write_manifest.Refused as refusal:
        raise Refusal(f"cannot write the package manifest from the archive: {refusal}") from None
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


def check_replaceable(out):
    """Refuses a DIR that is a link, a file, or a folder holding anything but an earlier release:
    the previous folder is removed once the new one is in place."""
    if not os.path.lexists(out):
        return
    if out.is_symlink() or not out.is_dir():
        raise Refusal(f"{out} exists and is not a folder: give a release folder (--out) that is a folder or "
                      "does not exist yet.")
    foreign = sorted(n.name for n in out.iterdir() if not (RELEASE_FILES.fullmatch(n.name) and n.is_file()
                                                            and not n.is_symlink()))
    if foreign:
        raise Refusal(f"{out} holds {', '.join(foreign[:5])}, which no release writes: it is not replaced. "
                      "Give an empty or new release folder (--out).")


_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


def rename2(source, target, flags):
    """renameat2(2): a rename that never replaces, or an atomic exchange of two names."""
    if _libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), str(target))


def publish(staging, out):
    """Puts the complete staging folder in place as DIR in one step. A previous DIR is swapped with
    it in one exchange, so DIR is always either the whole old release or the whole new one, and is
    removed (now under the staging name) only afterwards."""
    check_replaceable(out)
    try:
        if os.path.lexists(out):
            rename2(staging, out, RENAME_EXCHANGE)
            shutil.rmtree(staging)  # the previous release
        else:
            rename2(staging, out, RENAME_NOREPLACE)
    except OSError as e:
        if e.errno in (errno.ENOSYS, errno.EINVAL):
            raise Refusal(f"the file system of {out.parent} cannot exchange two folders atomically ({e}).") from None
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
    commit, epoch = source_state(ROOT)
    out = Path(os.path.abspath(args.out)) if args.out else ROOT / "dist"
    check_replaceable(out)
    out.parent.mkdir(parents=True, exist_ok=True)

    # Everything is made beside DIR: the sources, the build and the archive's copy in a work
    # folder, the release's files in a staging folder that becomes DIR in one rename when
    # complete, so a refused, failed or killed run leaves DIR as it was.
    work = Path(tempfile.mkdtemp(prefix=f".{out.name}-work-", dir=out.parent))
    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}-", dir=out.parent))
    try:
        copy = work / "archive" / archive.name
        copy.parent.mkdir()
        digest = copy_hashed(archive, copy)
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
    print(f"Release {version} of {commit[:12]} for {args.server_ip} in {out}:")
    print(sums, end="")
    if not args.sign:
        print("Unsigned (no --sign certificate given).")


def main():
    parser = argparse.ArgumentParser(prog="tools/release", description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True, help="the mod's ZIP archive")
    parser.add_argument("--server-ip", required=True, help="the test server's IPv4 address")
    parser.add_argument("--name", metavar="FILE.exe",
                        help="the executable's published name (default QUENLOR-Instalador-<version>.exe)")
    parser.add_argument("--sign", metavar="CERT.pfx", help="PKCS#12 file with the code-signing certificate")
    parser.add_argument("--sign-password-file", metavar="FILE", help="file holding the certificate's password")
    parser.add_argument("--timestamp-url", metavar="URL", help="RFC 3161 time-stamping server (needs network)")
    parser.add_argument("--out", metavar="DIR", help="release folder (default: dist/)")
    args = parser.parse_args()
    try:
        release(args)
    except Refusal as refusal:
        print(f"release: refused: {refusal}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
