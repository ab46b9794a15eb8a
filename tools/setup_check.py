#!/usr/bin/env python3
"""Checks the steps a new user takes that a build on a full machine hides:

- the .deb made as the README says (cmake --workflow --preset package)
  with dpkg-shlibdeps off PATH must fail with the one message naming
  dpkg-dev, and leave no package; made normally it must declare
  Depends: libc6;
- a plain install into a DESTDIR must hold every file the installed
  README links to, where the links point;
- the given test build, configured and tested with Python's mpmath
  hidden, must list the sine coefficient check and report it skipped, not
  leave it out (it is configured again normally afterwards);
- the commands the README and docs/building.md give must name presets
  that exist, and the README's install command the .deb the package
  preset made.

Usage: setup_check.py TEST_BUILD_DIR
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
PACKAGE_DIR = SOURCE_DIR / "build" / "package"


def run(command, env=None, cwd=SOURCE_DIR):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def path_without(tool, scratch):
    """A PATH of links to everything on PATH but the tool, in scratch."""
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            link = Path(scratch) / name
            if name == tool or os.path.lexists(link):
                continue
            link.symlink_to(Path(directory) / name)
    return str(scratch)


def debs():
    return glob.glob(str(PACKAGE_DIR / "*.deb"))


def package_checks(checks):
    package = ["cmake", "--workflow", "--preset", "package"]
    for old in debs():
        os.remove(old)
    # Configured with the whole PATH first: a first configure on the
    # scratch PATH would keep the compiler and Ninja by their links there,
    # which go with it.
    status, output = run(["cmake", "--preset", "package"])
    if status != 0:
        print(output)
    checks.append(("the package preset configures", status == 0))
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PATH=path_without("dpkg-shlibdeps", scratch))
        status, output = run(package, env)
    print(output)
    message = " ".join(output.split())  # CMake wraps its messages
    checks.append(("without dpkg-shlibdeps on PATH the package preset fails", status != 0))
    checks.append(("... saying which tool and which Debian package",
                   "dpkg-shlibdeps" in message and "apt-get install dpkg-dev" in message))
    checks.append(("... and makes no .deb", not debs()))

    status, output = run(package)
    print(output)
    found = debs()
    checks.append(("with it the package preset makes one .deb", status == 0 and len(found) == 1))
    depends = ""
    if len(found) == 1:
        depends = run(["dpkg-deb", "--field", found[0], "Depends"])[1].strip()
    print(f"Depends: {depends}")
    checks.append(("its Depends is libc6 with a version",
                   re.fullmatch(r"libc6 \(>= [0-9][0-9.]*\)", depends) is not None))
    readme = (SOURCE_DIR / "README.md").read_text()
    checks.append(("the README installs the .deb the package preset made",
                   len(found) == 1 and f"./build/package/{Path(found[0]).name}" in readme))


def preset_checks(checks):
    presets = json.loads((SOURCE_DIR / "CMakePresets.json").read_text())
    kinds = {"cmake --workflow": "workflowPresets", "cmake --build": "buildPresets",
             "ctest": "testPresets", "cmake": "configurePresets"}
    for document in ["README.md", "docs/building.md"]:
        text = (SOURCE_DIR / document).read_text()
        named = re.findall(r"(cmake --workflow|cmake --build|ctest|cmake) --preset ([\w-]+)", text)
        unknown = sorted({f"{command} --preset {name}" for command, name in named
                          if name not in {p["name"] for p in presets.get(kinds[command], [])}})
        checks.append((f"{document} names presets that exist ({len(named)} commands; "
                       f"unknown: {unknown})", named and not unknown))


def installed_links_checks(checks):
    with tempfile.TemporaryDirectory() as destdir:
        env = dict(os.environ, DESTDIR=destdir)
        status, output = run(["cmake", "--install", str(PACKAGE_DIR), "--prefix", "/usr"], env)
        print(output)
        checks.append(("cmake --install into a DESTDIR succeeds", status == 0))
        docs = Path(destdir) / "usr" / "share" / "doc" / "siren"
        readme = docs / "README.md"
        text = readme.read_text() if readme.is_file() else ""
        # Markdown links and images whose target is a file here, not a site
        # or an anchor.
        targets = sorted({target for target in re.findall(r"\]\(([^)\s]+)\)", text)
                          if not re.match(r"[a-z]+:|#", target)})
        missing = [target for target in targets if not (docs / target).is_file()]
        print(f"installed README links to: {' '.join(targets)}")
        checks.append((f"the installed README links to files ({len(targets)})", len(targets) > 0))
        checks.append((f"every one is installed where it points (missing: {missing})",
                       not missing))


def skipped_test_checks(checks, test_build):
    with tempfile.TemporaryDirectory() as hidden:
        (Path(hidden) / "mpmath").mkdir()
        (Path(hidden) / "mpmath" / "__init__.py").write_text(
            'raise ImportError("hidden by setup_check.py")\n')
        env = dict(os.environ, PYTHONPATH=hidden)
        # Configured without it too, as on a machine that never had it.
        status, output = run(["cmake", str(test_build)], env)
        checks.append(("the test build configures without mpmath", status == 0))
        status, listed = run(["ctest", "-N", "-R", "^sine_coefficients$"], env, test_build)
        checks.append(("without mpmath the coefficient check is listed",
                       status == 0 and "Total Tests: 1" in listed))
        status, output = run(["ctest", "-V", "-R", "^sine_coefficients$"], env, test_build)
    print(output)
    run(["cmake", str(test_build)])
    checks.append(("... reported skipped, not passed or failed",
                   status == 0 and re.search(r"sine_coefficients \.+\s*\*+Skipped", output)
                   is not None))
    checks.append(("... with the reason and the Debian package",
                   "mpmath cannot be imported" in output and "python3-mpmath" in output))


def main():
    test_build = Path(sys.argv[1]).resolve()
    if not (test_build / "CTestTestfile.cmake").is_file():
        raise SystemExit(f"setup_check: {test_build} is not a build with the tests")
    checks = []
    preset_checks(checks)
    package_checks(checks)
    installed_links_checks(checks)
    skipped_test_checks(checks, test_build)
    failed = [what for what, ok in checks if not ok]
    for what, ok in checks:
        print(("ok:     " if ok else "FAILED: ") + what)
    print(f"setup_check: {len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
