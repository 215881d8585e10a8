# SPDX-License-Identifier: MIT
"""The delivered shared object: its one exported symbol, and the interpreter-version check
that runs before anything else at import."""

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import tarvik

MODULE_FILE = Path(tarvik.__file__)
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def test_only_the_initialisation_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", str(MODULE_FILE)], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_tarvik"]


def other_interpreters(same_minor):
    """Interpreters on this machine, by whether their minor version is the module's."""
    candidates = set()
    for minor in range(6, 20):
        found = shutil.which(f"python3.{minor}")
        if found:
            candidates.add(os.path.realpath(found))
    candidates.update(
        os.path.realpath(p)
        for p in glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    )
    candidates.update(os.path.realpath(p) for p in glob.glob("/usr/bin/python3.*[0-9]"))
    found = []
    for interpreter in sorted(candidates):
        probe = subprocess.run(
            [
                interpreter,
                "-c",
                "import sys; print(sys.version_info[0], sys.version_info[1]); print(sys.version)",
            ],
            capture_output=True,
            text=True,
            check=False,
        )
        if probe.returncode != 0:
            continue
        numbers, version = probe.stdout.split("\n", 1)
        minor = int(numbers.split()[1])
        if (f"3.{minor}" == BUILT_FOR) == same_minor:
            found.append((minor, interpreter, version.rstrip("\n")))
    # Nearest minor versions first, the newer of two equally near ones first: a far-off
    # interpreter may lack C functions that pybind11 itself calls, and then refuses to load
    # the module before its initialisation function (and so the version check) can run.
    found.sort(key=lambda entry: (abs(entry[0] - sys.version_info.minor), -entry[0]))
    return [(interpreter, version) for _, interpreter, version in found]


def import_under(interpreter, tmp_path):
    # Another interpreter looks for its own file-name suffix; a plain .so is found by all.
    tmp_path.mkdir(exist_ok=True)
    (tmp_path / "tarvik.so").symlink_to(MODULE_FILE)
    return subprocess.run(
        [interpreter, "-c", "import tarvik; print(tarvik.__doc__)"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
        env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(tmp_path)},
    )


def test_import_under_another_minor_version_fails_with_the_version_message(tmp_path):
    others = other_interpreters(same_minor=False)
    if not others:
        pytest.skip(f"no interpreter other than Python {BUILT_FOR} is installed")
    for index, (interpreter, version) in enumerate(others):
        result = import_under(interpreter, tmp_path / str(index))
        if "undefined symbol" in result.stderr:
            continue  # the loader refused the module before its initialisation function ran
        assert result.returncode == 1
        expected = (
            f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
            f"but the interpreter version is incompatible: {version}."
        )
        assert result.stderr.endswith(expected + "\n")
        return
    pytest.skip("no other interpreter here can load a module built for this one")


def test_import_under_another_build_of_the_same_minor_version(tmp_path):
    same = [(i, v) for i, v in other_interpreters(same_minor=True) if v != sys.version]
    if not same:
        pytest.skip(f"no second build of Python {BUILT_FOR} is installed")
    interpreter, _ = same[0]
    result = import_under(interpreter, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Python bindings for tarvik-linux C++ library\n"
