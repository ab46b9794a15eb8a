#!/usr/bin/env python3
"""Runs a test command, or reports the test as skipped (exit status 77,
which ctest is told to count as a skip) where a Python module it needs
cannot be imported, naming the Debian package that has it. The module is
looked for when the test runs, so installing it later needs no new
configure.

Usage: run_or_skip.py MODULE DEBIAN_PACKAGE COMMAND [ARGUMENT...]
"""
import importlib
import subprocess
import sys

SKIP = 77


def main():
    module, package, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        importlib.import_module(module)
    except ImportError as error:
        print(f"skipped: Python's {module} cannot be imported ({error}); "
              f"it comes with the Debian package {package}")
        return SKIP
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
