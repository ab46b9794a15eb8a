#!/usr/bin/env python3
"""Builds the user packages and checks them as a user would get them: the
.deb must pass lintian --pedantic with no error or warning (but for the
placeholder maintainer address, which packagers replace), is unpacked with
dpkg -x into a scratch directory and the program run from there, and must
carry the man page, the machine-readable copyright with the licence and the
changelog; the Windows .zip must hold siren.exe and text files Windows opens
as they are (CRLF line endings, plain ASCII): a README naming only files the
.zip holds, the man page rendered as text with every section, and the
licence; the siren.exe in it must write the same file as the native build
(under wine).

Usage: package_check.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR
"""

import glob
import gzip
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

DEFAULT_RUN_BYTES = 1764044
SOURCE_DIR = Path(__file__).resolve().parent.parent

# SIREN_PACKAGE_MAINTAINER's default; lintian rightly calls its host bogus.
PLACEHOLDER_ADDRESS = "siren@localhost"
PLACEHOLDER_TAGS = {"bogus-mail-host", "bogus-mail-host-in-debian-changelog"}


def make_package(build_dir, pattern):
    for old in glob.glob(str(build_dir / pattern)):
        os.remove(old)
    subprocess.run(["cpack"], cwd=build_dir, check=True, stdout=subprocess.DEVNULL)
    found = glob.glob(str(build_dir / pattern))
    if len(found) != 1:
        raise SystemExit(f"expected one {pattern} in {build_dir}, found {found}")
    return Path(found[0])


def default_run_digest(command, env=None):
    with tempfile.TemporaryDirectory() as work:
        try:
            done = subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        except subprocess.TimeoutExpired:
            return None
        output = Path(work) / "sirene.wav"
        if done.returncode != 0 or not output.is_file():
            return None
        data = output.read_bytes()
        return len(data), hashlib.sha256(data).hexdigest()


def lintian_complaints(deb):
    """Errors and warnings from lintian --pedantic, less the placeholder's."""
    done = subprocess.run(["lintian", "--pedantic", str(deb)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    complaints = []
    for line in done.stdout.splitlines():
        print("lintian: " + line)
        fields = line.split()
        if not line.startswith(("E:", "W:")):
            continue
        if len(fields) > 2 and fields[2] in PLACEHOLDER_TAGS and PLACEHOLDER_ADDRESS in line:
            continue
        complaints.append(line)
    # Status 2 only says that tags were found; 1 is lintian's own failure.
    if done.returncode not in (0, 2):
        complaints.append(f"lintian failed with status {done.returncode}")
    return complaints


def licence_of_copyright_file(text):
    """The licence text of a copyright file's "License: Expat" paragraph,
    with the one-space indent and the " ." empty lines undone."""
    lines = text.splitlines()
    if "License: Expat" not in lines:
        return None
    body = []
    for line in lines[lines.index("License: Expat") + 1:]:
        if not line.startswith(" "):
            break
        body.append("" if line == " ." else line[1:])
    return "\n".join(body) + "\n"


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def changelog_field(path, name):
    done = subprocess.run(["dpkg-parsechangelog", "-l", str(path), "-S", name],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


ZIP_NAMES = ["LICENSE.txt", "README.txt", "siren.exe", "siren.txt"]


def windows_text(path):
    """The file's text with its line endings undone, or None unless it is
    plain printable ASCII whose every line ends in CRLF (no overstriking
    or escape sequences left from the man page's rendering)."""
    data = path.read_bytes() if path.is_file() else b""
    if not data.endswith(b"\r\n") or b"\n" in data.replace(b"\r\n", b""):
        return None
    text = data.decode("ascii", errors="replace").replace("\r\n", "\n")
    if re.search(r"[^\n\x20-\x7e]", text):
        return None
    return text


def main():
    linux_build = Path(sys.argv[1]).resolve()
    windows_build = Path(sys.argv[2]).resolve()
    checks = []

    expected = default_run_digest([str(linux_build / "siren")])
    checks.append(("the native build writes the default file",
                   expected is not None and expected[0] == DEFAULT_RUN_BYTES))

    deb = make_package(linux_build, "*.deb")
    complaints = lintian_complaints(deb)
    checks.append((f"lintian --pedantic finds no error or warning in {deb.name} "
                   f"but the placeholder maintainer's ({len(complaints)} others)", not complaints))
    licence = (SOURCE_DIR / "LICENSE").read_text()
    licence_body = licence.split("\n\n", 2)[2]  # after the title and the copyright line
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg", "-x", str(deb), root], check=True)
        program = Path(root) / "usr" / "bin" / "siren"
        docs = Path(root) / "usr" / "share" / "doc" / "siren"
        man_page = Path(root) / "usr" / "share" / "man" / "man1" / "siren.1.gz"
        checks.append((f"{deb.name} holds usr/bin/siren", program.is_file()))
        checks.append((f"{deb.name} holds the man page, gzipped",
                       man_page.is_file() and gzip.decompress(man_page.read_bytes())
                       == (SOURCE_DIR / "docs" / "siren.1").read_bytes()))
        copyright_file = docs / "copyright"
        copyright_text = copyright_file.read_text() if copyright_file.is_file() else ""
        checks.append((f"{deb.name} holds the copyright file in the machine-readable format",
                       copyright_text.startswith("Format: https://www.debian.org/doc/"
                                                 "packaging-manuals/copyright-format/1.0/\n")
                       and "\nCopyright: 2026 the siren developers\n" in copyright_text))
        checks.append(("its licence text is LICENSE's",
                       licence_of_copyright_file(copyright_text) == licence_body))
        changelog = docs / "changelog.gz"
        changelog_text = Path(root) / "changelog"
        if changelog.is_file():
            changelog_text.write_bytes(gzip.decompress(changelog.read_bytes()))
        checks.append((f"{deb.name}'s changelog.gz has an entry for its version "
                       f"{control_field(deb, 'Version')}",
                       changelog.is_file() and changelog_field(changelog_text, "Version")
                       == control_field(deb, "Version")))
        checks.append(("the changelog entry is signed by the package's maintainer",
                       changelog.is_file() and changelog_field(changelog_text, "Maintainer")
                       == control_field(deb, "Maintainer")))
        checks.append(("the unpacked siren writes the same file as the build",
                       default_run_digest([str(program)]) == expected))
        version = subprocess.run([str(program), "--version"], stdout=subprocess.PIPE, text=True)
        checks.append(("the unpacked siren --version names the package's version",
                       version.stdout == f"siren {control_field(deb, 'Version')}\n"))

    archive = make_package(windows_build, "*.zip")
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as prefix:
        with zipfile.ZipFile(archive) as zipped:
            names = sorted(zipped.namelist())
            zipped.extractall(root)
        checks.append((f"{archive.name} holds {', '.join(ZIP_NAMES)} (holds {', '.join(names)})",
                       names == ZIP_NAMES))
        checks.append((f"the README names the .zip as build/windows-zip/{archive.name}",
                       f"build/windows-zip/{archive.name}"
                       in (SOURCE_DIR / "README.md").read_text()))
        texts = {name: windows_text(Path(root) / name) for name in ZIP_NAMES
                 if name.endswith(".txt")}
        for name, text in sorted(texts.items()):
            checks.append((f"the zipped {name} is plain ASCII with CRLF line endings",
                           text is not None))
        checks.append(("the zipped LICENSE.txt is the repository's LICENSE",
                       texts["LICENSE.txt"] == licence))
        readme = texts["README.txt"] or ""
        named = sorted(set(re.findall(r"\b[\w-]+\.(?:txt|exe|md)\b", readme)))
        checks.append((f"the zipped README.txt names only files the .zip holds "
                       f"(names {', '.join(named)})",
                       named and set(named) <= set(names)))
        checks.append(("the zipped README.txt names the package's version",
                       archive.name.split("-")[1] in readme))
        sections = [line[4:].strip('"') for line in
                    (SOURCE_DIR / "docs" / "siren.1").read_text().splitlines()
                    if line.startswith(".SH ")]
        reference = texts["siren.txt"] or ""
        missing = [name for name in sections if f"\n{name}\n" not in reference]
        checks.append((f"the zipped siren.txt is the man page as text, every section in it "
                       f"(missing: {missing})", reference and not missing))
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        checks.append(("the zipped siren.exe writes the same file (under wine)",
                       default_run_digest(["/usr/lib/wine/wine64",
                                           str(Path(root) / "siren.exe")], env) == expected))

    failed = [what for what, ok in checks if not ok]
    for what, ok in checks:
        print(("ok:     " if ok else "FAILED: ") + what)
    print(f"package_check: {len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
