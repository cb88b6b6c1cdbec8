#!/usr/bin/python3
"""Makes a release of QUENLOR-Launcher.exe (run it through tools/release, which installs what it needs).

  tools/release --archive ARCHIVE --server-ip ADDRESS
                [--sign CERT.pfx --sign-password-file FILE [--timestamp-url URL]] [--out DIR]

From a clean checkout: writes the package manifest from the archive (tools/write_manifest.py),
builds the windows preset's product as a release build (QUENLOR_RELEASE, in build/release) with
that manifest and address embedded, checks that the executable embeds exactly that manifest and no
build path, optionally signs it with osslsigncode, and writes into DIR (default dist/):
QUENLOR-Launcher.exe, witcher-online.json, SHA256SUMS and release.json.

Refuses (exit status 1, nothing written into DIR) an address that is the placeholder, loopback or
not dotted-decimal IPv4, a working tree with uncommitted or untracked files, an archive that is not
a ZIP or lacks a listed file; the release build itself refuses a manifest with placeholders or the
tests' manifest.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXE = "QUENLOR-Launcher.exe"
MANIFEST = "witcher-online.json"
OCTET = r"(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
IPV4 = re.compile(rf"{OCTET}\.{OCTET}\.{OCTET}\.{OCTET}")
# Debian packages whose versions decide the executable's bytes; a rebuild that is to compare
# equal needs the same ones.
BUILD_PACKAGES = ["cmake", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                  "libz-mingw-w64-dev", "nlohmann-json3-dev", "python3"]
BUILD_TIMEOUT = 3600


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


def write_manifest(archive, out):
    p = run([sys.executable, str(ROOT / "tools" / "write_manifest.py"), str(archive), "--out", str(out)],
            capture_output=True)
    if p.returncode != 0:
        reason = p.stderr.strip().removeprefix("write_manifest: ")
        raise Refusal(f"cannot write the package manifest from the archive: {reason}")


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


def build(root, manifest, server_ip, epoch):
    """Configures and builds the release product in build/release; returns the executable's path."""
    folder = root / "build" / "release"
    folder.mkdir(parents=True, exist_ok=True)
    embedded = folder / "release-manifest.json"
    shutil.copyfile(manifest, embedded)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC", LC_ALL="C.UTF-8")
    # Every object is compiled here, from these sources, never taken from a compiler cache.
    for name in ("CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER"):
        env.pop(name, None)
    configure = ["cmake", "--preset", "windows", "-B", str(folder), "-DQUENLOR_RELEASE=ON", "-DQUENLOR_TESTS=OFF",
                 "-DQUENLOR_FAULT_INJECTION=OFF", f"-DQUENLOR_MANIFEST={embedded}",
                 f"-DQUENLOR_SERVER_IP={server_ip}", "-DCMAKE_C_COMPILER_LAUNCHER=", "-DCMAKE_CXX_COMPILER_LAUNCHER="]
    p = run(configure, cwd=root, env=env, timeout=BUILD_TIMEOUT, stdout=sys.stderr, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        refused = re.search(r"Refusing a release build: (.*?)(?:\nCall Stack|\n\n|\Z)", p.stderr, re.S)
        reason = " ".join(refused.group(1).split()) if refused else "configuring the release build failed."
        raise Refusal(reason)
    p = run(["cmake", "--build", str(folder), "--target", "QUENLOR-Launcher", "-j", "2"], cwd=root, env=env,
            timeout=BUILD_TIMEOUT, stdout=sys.stderr)
    if p.returncode != 0:
        raise Refusal("building the release product failed (see the compiler output above).")
    exe = folder / EXE
    check_embedded(exe, embedded, [root, folder])
    return exe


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
        bare = Path(tmp) / EXE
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


def publish(staging, out, names):
    """Moves the finished files into out, each replacing an older one of the same name."""
    out.mkdir(parents=True, exist_ok=True)
    for name in names:
        os.replace(staging / name, out / name)


def release(args):
    check_server_ip(args.server_ip)
    archive = Path(args.archive).resolve()
    if not archive.is_file():
        raise Refusal(f"the archive {args.archive} does not exist or is not a file.")
    if bool(args.sign) != bool(args.sign_password_file):
        raise Refusal("--sign and --sign-password-file go together.")
    if args.sign and not Path(args.sign).is_file():
        raise Refusal(f"the certificate {args.sign} does not exist.")
    if args.sign and not Path(args.sign_password_file).is_file():
        raise Refusal(f"the password file {args.sign_password_file} does not exist.")
    commit, epoch = source_state(ROOT)
    out = Path(args.out).resolve() if args.out else ROOT / "dist"
    out.parent.mkdir(parents=True, exist_ok=True)

    # Everything is made in a folder beside DIR and moved in only when the release is complete,
    # so a refused or failed run leaves DIR as it was.
    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}-", dir=out.parent))
    try:
        manifest = staging / MANIFEST
        write_manifest(archive, manifest)
        built = build(ROOT, manifest, args.server_ip, epoch)
        exe = staging / EXE
        shutil.copyfile(built, exe)
        unsigned_sha = sha256_file(exe)
        tools = {"packages": package_versions(BUILD_PACKAGES)}
        if args.sign:
            signed = staging / (EXE + ".signed")
            tools["osslsigncode"] = sign(exe, signed, args.sign, args.sign_password_file, args.timestamp_url)
            os.replace(signed, exe)
        # The sums are written last, over the files as they ship (after signing).
        sums = "".join(f"{sha256_file(staging / name)}  {name}\n" for name in (EXE, MANIFEST))
        (staging / "SHA256SUMS").write_text(sums)
        info = {
            "version": project_version(ROOT),
            "mod_version": json.loads(manifest.read_text())["version"],
            "source_commit": commit,
            "source_date_epoch": epoch,
            "archive": {"name": archive.name, "size": archive.stat().st_size, "sha256": sha256_file(archive)},
            "server_ip": args.server_ip,
            "executable": {"sha256": sha256_file(exe), "sha256_unsigned": unsigned_sha},
            "signed": bool(args.sign),
            "timestamped": bool(args.sign and args.timestamp_url),
            "build_tools": tools,
        }
        (staging / "release.json").write_text(json.dumps(info, indent=2, ensure_ascii=False) + "\n")
        # The Windows check kit, for the maintainer's run on a Windows PC before publishing.
        kit = f"QUENLOR-verificacao-{info['version']}.zip"
        if run([str(ROOT / "tools" / "check-kit"), "--exe", str(exe), "--out", str(staging)], timeout=BUILD_TIMEOUT,
               stdout=sys.stderr).returncode != 0:
            raise Refusal("the Windows check kit could not be written (see tools/check-kit's output above).")
        publish(staging, out, [EXE, MANIFEST, "SHA256SUMS", "release.json", kit])
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"Release {info['version']} of {commit[:12]} for {args.server_ip} in {out}:")
    print(sums, end="")
    if not args.sign:
        print("Unsigned (no --sign certificate given).")


def main():
    parser = argparse.ArgumentParser(prog="tools/release", description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True, help="the mod's ZIP archive")
    parser.add_argument("--server-ip", required=True, help="the test server's IPv4 address")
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
