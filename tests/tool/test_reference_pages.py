# SPDX-License-Identifier: MIT
"""The manual page and the bash completion, made from the command tree: every subcommand
and exit status is in the page, groff reads it without a warning, and the completion
offers commands, options, modes and placements."""

import shutil
import subprocess

import pytest
from tool_support import COMMANDS


@pytest.fixture(scope="module")
def manual_page(tool):
    return subprocess.run(
        [tool, "--manual-page"], capture_output=True, text=True, check=True
    ).stdout


@pytest.fixture(scope="module")
def completion(tool, tmp_path_factory):
    script = tmp_path_factory.mktemp("completion") / "bno055"
    script.write_text(
        subprocess.run(
            [tool, "--bash-completion"], capture_output=True, text=True, check=True
        ).stdout
    )
    return script


def test_the_manual_page_names_every_command_option_and_exit_status(manual_page):
    for command in COMMANDS:
        assert f".SS {command}\n" in manual_page, command
    assert ".SS calibration load\n" in manual_page
    for option in ("\\-\\-i2c PATH", "\\-\\-duration S", "\\-\\-mode MODE", "\\-\\-json"):
        assert option in manual_page
    for status in (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130, 143):
        assert f".TP\n.B {status}\n" in manual_page


def test_groff_reads_the_manual_page_without_a_warning(manual_page):
    groff = shutil.which("groff")
    if groff is None:
        pytest.skip("groff is missing (Debian: groff-base)")
    result = subprocess.run(
        [groff, "-man", "-ww", "-z"],
        input=manual_page,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr


@pytest.mark.parametrize(
    "words, offered",
    [
        (["bno055", "mo"], ["mode"]),
        (["bno055", "cal"], ["calibrate", "calibration"]),
        (["bno055", "calibration", "l"], ["load"]),
        (["bno055", "mode", "ND"], ["NDOF", "NDOF_FMC_OFF"]),
        (["bno055", "--sim", "placement", "P"], [f"P{i}" for i in range(8)]),
        (["bno055", "stream", "--format", ""], ["csv", "jsonl", "table"]),
        (["bno055", "stream", "--du"], ["--duration"]),
        (["bno055", "crystal", "e"], ["external"]),
        (["bno055", "read", "--mode", "IM"], ["IMU"]),
    ],
)
def test_the_completion_offers(completion, words, offered):
    script = (
        f"source {completion}\n"
        f"COMP_WORDS=({' '.join(repr(w) for w in words)})\n"
        f"COMP_CWORD={len(words) - 1}\n"
        '_bno055\nprintf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    assert sorted(result.stdout.split()) == sorted(offered), result.stderr
