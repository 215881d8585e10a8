# SPDX-License-Identifier: MIT
"""The type stub python/tarvik.pyi describes the module as built: the same names in the
same order, the same enumeration members, methods and argument names (with defaults in
the same places)."""

import ast
import inspect
from pathlib import Path

import pytest
import tarvik

STUB = Path(__file__).resolve().parents[2] / "python" / "tarvik.pyi"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text())


def split_top_level(text):
    """Splits a signature's argument list at the commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_arguments(function):
    """(name, has default) for each argument of pybind11's generated signature."""
    line = function.__doc__.split("\n", 1)[0]
    inside = line[line.index("(") + 1 : line.rindex(") -> ")]
    return [(part.split(":", 1)[0].strip(), "=" in part) for part in split_top_level(inside)]


def stub_arguments(node):
    arguments = node.args.args
    first_default = len(arguments) - len(node.args.defaults)
    return [(a.arg, i >= first_default) for i, a in enumerate(arguments)]


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def class_body(node):
    attributes = [
        n.target.id
        for n in node.body
        if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)
    ]
    methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    return attributes, methods


def module_level_order(tree):
    names = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
    return [name for name in names if not name.startswith("_")]  # the stub's own helpers


def test_module_names_and_order(stub):
    enumerations = (tarvik.OpMode, tarvik.AxisMapConfig, tarvik.AxisMapSign)
    runtime = [n for n in vars(tarvik) if not n.startswith("__")]
    members = [n for n in runtime if isinstance(getattr(tarvik, n), enumerations)]
    types_and_functions = [n for n in runtime if n not in members]
    # The stub declares the types and the function first and the exported enumeration
    # members after them; each group keeps the module's order.
    assert module_level_order(stub) == types_and_functions + members


def test_module_level_member_types(stub):
    for node in stub.body:
        if isinstance(node, ast.AnnAssign):
            assert type(getattr(tarvik, node.target.id)).__name__ == node.annotation.id


def test_stub_docstring(stub):
    assert ast.get_docstring(stub) == tarvik.__doc__


@pytest.mark.parametrize("name", ["OpMode", "AxisMapConfig", "AxisMapSign"])
def test_enumeration_members(stub, name):
    attributes, _ = class_body(stub_classes(stub)[name])
    assert [a for a in attributes if not a.startswith("__")] == list(
        getattr(tarvik, name).__members__
    )


@pytest.mark.parametrize(
    "name",
    [
        "Vector3",
        "Quaternion",
        "CalibrationStatus",
        "Diagnostics",
        "RawSensorData",
        "AllData",
        "BNO055",
    ],
)
def test_class_attributes_and_methods(stub, name):
    runtime_class = getattr(tarvik, name)
    attributes, methods = class_body(stub_classes(stub)[name])
    runtime_names = [n for n in vars(runtime_class) if not n.startswith("_")]
    runtime_attributes = [n for n in runtime_names if isinstance(vars(runtime_class)[n], property)]
    runtime_methods = [n for n in runtime_names if n not in runtime_attributes]
    assert attributes == runtime_attributes
    assert [m for m in methods if not m.startswith("_")] == runtime_methods
    # A constructor exactly where the module has one.
    # (without one, pybind11's own __init__ raises "No constructor defined!").
    has_constructor = (runtime_class.__init__.__doc__ or "").startswith("__init__(")
    assert ("__init__" in methods) == has_constructor


@pytest.mark.parametrize(
    "owner, name",
    [("BNO055", n) for n in vars(tarvik.BNO055) if not n.startswith("_")]
    + [
        ("BNO055", "__init__"),
        ("Vector3", "__init__"),
        ("Quaternion", "__init__"),
        ("AllData", "__init__"),
    ]
    + [("CalibrationStatus", "is_fully_calibrated")],
)
def test_argument_names_and_defaults(stub, owner, name):
    _, methods = class_body(stub_classes(stub)[owner])
    assert stub_arguments(methods[name]) == runtime_arguments(getattr(getattr(tarvik, owner), name))


@pytest.mark.parametrize(
    "name",
    ["OpMode", "AxisMapConfig", "AxisMapSign", "Vector3", "Quaternion", "CalibrationStatus"]
    + ["Diagnostics", "RawSensorData", "AllData", "BNO055"],
)
def test_classes_carry_no_docstring_of_their_own(stub, name):
    # The enumerations' runtime __doc__ is pybind11's generated member list.
    if name not in ("OpMode", "AxisMapConfig", "AxisMapSign"):
        assert getattr(tarvik, name).__doc__ is None
    assert ast.get_docstring(stub_classes(stub)[name]) is None


def test_function_arguments(stub):
    functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    assert list(functions) == ["to_euler_degrees"]
    assert stub_arguments(functions["to_euler_degrees"]) == runtime_arguments(
        tarvik.to_euler_degrees
    )


# The module's docstring names libgpiod, which the interrupt worker does not use; an editor
# shows the stub's text, which says what the worker really opens.
STUB_CORRECTIONS = {
    "start_interrupt_driven_reading": (
        "libgpiod",
        (
            "Start GPIO IRQ-driven reading on the sysfs GPIO number gpio_pin (/sys/class/gpio). "
            "Callback(RawSensorData) fires on rising edge."
        ),
    ),
}


@pytest.mark.parametrize("name", [n for n in vars(tarvik.BNO055) if not n.startswith("_")])
def test_method_docstrings(stub, name):
    _, methods = class_body(stub_classes(stub)["BNO055"])
    runtime_text = getattr(tarvik.BNO055, name).__doc__.split("\n", 1)[1].strip()
    stub_text = ast.get_docstring(methods[name]) or ""
    if name in STUB_CORRECTIONS:
        wrong, corrected = STUB_CORRECTIONS[name]
        assert wrong in runtime_text and stub_text == corrected
    else:
        assert stub_text == runtime_text


def test_stub_is_installed_beside_the_module():
    module_file = Path(inspect.getfile(tarvik))
    if "site-packages" not in module_file.parts:
        pytest.skip(f"module loaded from a build tree ({module_file}), not from an installation")
    installed = module_file.with_name("tarvik.pyi")
    assert installed.read_text() == STUB.read_text()
