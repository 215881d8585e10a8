# SPDX-License-Identifier: MIT
"""Every shell block of the guides runs, so the docs never rot.

Fenced ```sh blocks in docs/*.md and the README are run with bash (-e, pipefail) in a
fresh directory, with `bno055` and `bno055-sim` on PATH as the built programs; they use
`--sim` or bno055-sim and need no hardware (`bno055-sim run --i2c-bus` also needs root and
Debian's i2c-tools; `bno055-mcap` the wheel's mcap extra). A block whose first line is a
comment starting with "# on the board" needs a real chip, and one starting with
"# interactive" needs several terminals: both are listed as skipped with their reason.

A ```text block that follows a ```sh block with nothing but blank lines between them is
the output the commands print (stdout and stderr as they arrive), and must be exactly it.
"""

import importlib.util
import os
import re
import shutil
import subprocess

import pytest
from tool_support import REPO_ROOT, find_mcap_command, find_sim

DOCUMENTS = sorted((REPO_ROOT / "docs").glob("*.md")) + [REPO_ROOT / "README.md"]
FENCE = re.compile(
    r"^```sh[^\n]*\n(.*?)^```[ \t]*\n(?:[ \t]*\n)*(?:```text[ \t]*\n(.*?)^```)?",
    re.MULTILINE | re.DOTALL,
)
SKIP_MARKS = ("# on the board", "# interactive")
BLOCK_TIMEOUT_S = 180


def shell_blocks():
    blocks = []
    for document in DOCUMENTS:
        text = document.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            name = f"{document.relative_to(REPO_ROOT)}:{line}"
            blocks.append(pytest.param(match.group(1), match.group(2), id=name))
    return blocks


def test_the_docs_have_runnable_blocks_and_link_each_other():
    assert len(shell_blocks()) >= 10
    readme = (REPO_ROOT / "README.md").read_text()
    for document in DOCUMENTS[:-1]:
        assert f"docs/{document.name}" in readme, f"README does not link {document.name}"


@pytest.mark.parametrize("block, shown", shell_blocks())
def test_shell_block_runs_and_prints_what_is_shown(block, shown, tool, tmp_path):
    first = block.lstrip().splitlines()[0]
    if first.startswith(SKIP_MARKS):
        pytest.skip(first.lstrip("# "))
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "bno055").symlink_to(os.path.abspath(tool))
    if "bno055-sim" in block:
        if not os.path.exists("/dev/fuse"):
            pytest.skip("/dev/fuse is missing: bno055-sim's faces need FUSE")
        sim = find_sim()
        if sim is None:
            pytest.skip("bno055-sim not found")
        (bin_dir / "bno055-sim").symlink_to(os.path.abspath(sim))
        # A private /dev/i2c-N takes a mount namespace of its own.
        if "--i2c-bus" in block and os.geteuid() != 0:
            pytest.skip("bno055-sim run --i2c-bus needs root (a private mount namespace)")
    if re.search(r"\bi2c(detect|get|set|dump)\b", block) and shutil.which("i2cdetect") is None:
        pytest.skip("i2c-tools is missing")
    if "bno055-mcap" in block:
        if importlib.util.find_spec("mcap_ros2") is None:
            pytest.skip("the mcap extra is not installed (pip install 'tarvik[mcap]')")
        mcap_command = find_mcap_command(tool)
        if mcap_command is not None:
            (bin_dir / "bno055-mcap").symlink_to(os.path.abspath(mcap_command))
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run(
        ["bash", "-e", "-o", "pipefail", "-c", block],
        cwd=work,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=BLOCK_TIMEOUT_S,
        check=False,
    )
    assert result.returncode == 0, f"{block}\n--- output\n{result.stdout}"
    if shown is not None:
        assert result.stdout == shown, f"{block}\n--- shown\n{shown}\n--- printed\n{result.stdout}"
