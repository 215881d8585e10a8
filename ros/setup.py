# SPDX-License-Identifier: MIT
"""Setuptools entry for colcon (ament_python) and pip; metadata lives in pyproject.toml."""

from glob import glob

from setuptools import setup

PACKAGE = "tarvik_ros"

setup(
    data_files=[
        ("share/ament_index/resource_index/packages", [f"resource/{PACKAGE}"]),
        (f"share/{PACKAGE}", ["package.xml"]),
        (f"share/{PACKAGE}/launch", glob("launch/*.launch.py")),
        (f"share/{PACKAGE}/config", glob("config/*.yaml")),
    ],
)
