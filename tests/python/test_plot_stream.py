# SPDX-License-Identifier: MIT
"""examples/python/plot_stream.py draws a stream recorded from the virtual chip."""

import subprocess
import sys
from pathlib import Path

import matplotlib.image

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"


def run(script, *arguments, timeout=120):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def picture_stats(path):
    pixels = matplotlib.image.imread(str(path))[:, :, :3]
    distinct = {tuple(p) for p in pixels.reshape(-1, 3)[::7].round(2).tolist()}
    return pixels.shape, float(pixels.std()), len(distinct)


def test_a_recorded_stream_becomes_a_picture_with_every_panel(virtual_chip, tmp_path):
    chip = virtual_chip("--motion-script", "tour")
    for form in ("jsonl", "csv"):
        stream = tmp_path / f"stream.{form}"
        recorded = run(
            "record_stream.py",
            "--i2c",
            chip.path,
            "--rate",
            "50",
            "--duration",
            "2",
            "--format",
            form,
            "-o",
            str(stream),
        )
        assert recorded.returncode == 0, recorded.stderr
        assert len(stream.read_text().splitlines()) >= 20

        picture = tmp_path / f"stream-{form}.png"
        drawn = run("plot_stream.py", str(stream), "-o", str(picture))
        assert drawn.returncode == 0, drawn.stderr
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        shape, spread, colours = picture_stats(picture)
        assert shape[0] > 500 and shape[1] > 500
        assert spread > 0.05 and colours > 5, "the picture is blank"


def test_a_stream_without_readings_is_refused(tmp_path):
    empty = tmp_path / "empty.csv"
    empty.write_text("t,seq,roll_deg\n")
    result = run("plot_stream.py", str(empty))
    assert result.returncode == 1
    assert "holds no readings" in result.stderr
    assert not (tmp_path / "empty.png").exists()
