#!/usr/bin/env python3
"""Builds the user packages and checks them as a user would get them: the
.deb is unpacked with dpkg -x into a scratch directory and the program run
from there; the Windows .zip must hold siren.exe and the README, and the
siren.exe in it must write the same file as the native build (under wine).

Usage: package_check.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR
"""

import glob
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

DEFAULT_RUN_BYTES = 1764044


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


def main():
    linux_build = Path(sys.argv[1]).resolve()
    windows_build = Path(sys.argv[2]).resolve()
    checks = []

    expected = default_run_digest([str(linux_build / "siren")])
    checks.append(("the native build writes the default file",
                   expected is not None and expected[0] == DEFAULT_RUN_BYTES))

    deb = make_package(linux_build, "*.deb")
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg", "-x", str(deb), root], check=True)
        program = Path(root) / "usr" / "bin" / "siren"
        checks.append((f"{deb.name} holds usr/bin/siren", program.is_file()))
        checks.append((f"{deb.name} holds the man page",
                       (Path(root) / "usr" / "share" / "man" / "man1" / "siren.1").is_file()))
        checks.append(("the unpacked siren writes the same file as the build",
                       default_run_digest([str(program)]) == expected))

    archive = make_package(windows_build, "*.zip")
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as prefix:
        with zipfile.ZipFile(archive) as zipped:
            names = sorted(zipped.namelist())
            zipped.extractall(root)
        checks.append((f"{archive.name} holds siren.exe and README.md",
                       names == ["README.md", "siren.exe"]))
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
