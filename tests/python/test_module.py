# SPDX-License-Identifier: MIT
"""The module's surface without a chip: contents and order, enumerations, records, text
forms, argument conversion, and what the device methods give when nothing answers."""

import gc
import operator
import re
import weakref

import pytest
import tarvik

OP_MODES = [
    "Config", "AccOnly", "MagOnly", "GyroOnly", "AccMag", "AccGyro", "MagGyro", "AMG",
    "IMUPlus", "Compass", "M4G", "NDOF_FMC_Off", "NDOF",
]  # fmt: skip
PLACEMENTS = [f"P{i}" for i in range(8)]

DEVICE_METHODS = [
    "begin", "reset", "set_mode", "get_mode", "set_ext_crystal_use", "set_axis_remap",
    "set_axis_sign", "get_accelerometer", "get_magnetometer", "get_gyroscope",
    "get_euler_angles", "get_linear_acceleration", "get_gravity", "get_quaternion",
    "get_temperature", "get_raw_sensor_data", "get_all_data", "get_calibration_status",
    "get_diagnostics", "save_calibration_file", "load_calibration_file",
    "enable_auto_calibration", "disable_auto_calibration", "get_sensor_offsets",
    "set_sensor_offsets", "enter_suspend_mode", "enter_normal_mode", "start_async_reading",
    "stop_async_reading", "start_raw_async_reading", "stop_raw_async_reading",
    "start_interrupt_driven_reading", "stop_interrupt_driven_reading",
]  # fmt: skip


def public_names(namespace):
    # pybind11 adds its own private helpers (such as _pybind11_conduit_v1_) to every class.
    return [name for name in vars(namespace) if not name.startswith("_")]


def signature_of(function):
    """The first line of a pybind11 docstring: the generated signature."""
    return function.__doc__.split("\n", 1)[0]


def docstring_text(function):
    return function.__doc__.split("\n", 1)[1].strip()


# --- module contents ---------------------------------------------------------------------


def test_module_docstring():
    assert tarvik.__doc__ == "Python bindings for tarvik-linux C++ library"


def test_contents_in_registration_order():
    expected = (
        ["OpMode", *OP_MODES, "AxisMapConfig", *PLACEMENTS, "AxisMapSign"]
        + ["Vector3", "Quaternion", "CalibrationStatus", "Diagnostics", "RawSensorData"]
        + ["AllData", "BNO055", "to_euler_degrees"]
    )
    assert [n for n in public_names(tarvik)] == expected


def test_device_methods_in_registration_order():
    assert public_names(tarvik.BNO055) == DEVICE_METHODS


@pytest.mark.parametrize(
    "function, arguments",
    [
        (
            tarvik.BNO055.__init__,
            "self: tarvik.BNO055, address: int = 40, device: str = '/dev/i2c-1'",
        ),
        (tarvik.BNO055.begin, "self: tarvik.BNO055, mode: tarvik.OpMode = <OpMode.NDOF: 12>"),
        (tarvik.BNO055.set_mode, "self: tarvik.BNO055, mode: tarvik.OpMode"),
        (tarvik.BNO055.set_ext_crystal_use, "self: tarvik.BNO055, use_xtal: bool"),
        (tarvik.BNO055.set_axis_remap, "self: tarvik.BNO055, config: tarvik.AxisMapConfig"),
        (tarvik.BNO055.set_axis_sign, "self: tarvik.BNO055, sign: tarvik.AxisMapSign"),
        (tarvik.BNO055.save_calibration_file, "self: tarvik.BNO055, filepath: str"),
        (tarvik.BNO055.load_calibration_file, "self: tarvik.BNO055, filepath: str"),
        (tarvik.BNO055.enable_auto_calibration, "self: tarvik.BNO055, filepath: str"),
        (
            tarvik.BNO055.set_sensor_offsets,
            "self: tarvik.BNO055, data: Annotated[list[int], FixedSize(22)]",
        ),
        (
            tarvik.BNO055.start_async_reading,
            "self: tarvik.BNO055, rate_hz: float, callback: object",
        ),
        (
            tarvik.BNO055.start_raw_async_reading,
            "self: tarvik.BNO055, rate_hz: float, callback: object",
        ),
        (
            tarvik.BNO055.start_interrupt_driven_reading,
            "self: tarvik.BNO055, gpio_pin: int, callback: object",
        ),
        (tarvik.to_euler_degrees, "q: tarvik.Quaternion"),
        (
            tarvik.Vector3.__init__,
            "self: tarvik.Vector3, x: float = 0.0, y: float = 0.0, z: float = 0.0",
        ),
        (
            tarvik.Quaternion.__init__,
            "self: tarvik.Quaternion, w: float = 1.0, x: float = 0.0, y: float = 0.0, z: float = 0.0",
        ),
    ],
)
def test_generated_signatures(function, arguments):
    assert signature_of(function).split("(", 1)[1].rsplit(") -> ", 1)[0] == arguments


@pytest.mark.parametrize(
    "method, result",
    [
        ("get_accelerometer", "Optional[tarvik.Vector3]"),
        ("get_quaternion", "Optional[tarvik.Quaternion]"),
        ("get_temperature", "Optional[int]"),
        ("get_raw_sensor_data", "Optional[tarvik.RawSensorData]"),
        ("get_all_data", "Optional[tarvik.AllData]"),
        ("get_calibration_status", "Optional[tarvik.CalibrationStatus]"),
        ("get_diagnostics", "tarvik.Diagnostics"),
        ("get_mode", "tarvik.OpMode"),
        ("get_sensor_offsets", "Annotated[list[int], FixedSize(22)]"),
    ],
)
def test_result_types(method, result):
    assert signature_of(getattr(tarvik.BNO055, method)).endswith(f") -> {result}")


DOCSTRINGS = {
    "set_axis_remap": "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in "
    "CONFIGMODE or will auto-switch.",
    "set_axis_sign": "Set axis sign remapping (P0-P7 per datasheet Table 3-37).",
    "get_all_data": "Single 45-byte burst read returning all sensor outputs atomically. 8x "
    "fewer I2C transactions vs reading sensors individually.",
    "start_async_reading": "Start background async polling at rate_hz Hz. Callback(AllData) "
    "called from C++ thread with GIL held.",
    "stop_async_reading": "Stop the background async reading thread.",
    "start_raw_async_reading": "Start background raw burst async reading at rate_hz Hz. "
    "Callback(RawSensorData) called from C++ thread.",
    "stop_raw_async_reading": "Stop the background raw async reading thread.",
    "start_interrupt_driven_reading": "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). "
    "Callback(RawSensorData) fires on rising edge.",
    "stop_interrupt_driven_reading": "Stop the GPIO IRQ-driven reading thread.",
}


@pytest.mark.parametrize("method", DEVICE_METHODS)
def test_docstrings_only_where_documented(method):
    assert docstring_text(getattr(tarvik.BNO055, method)) == DOCSTRINGS.get(method, "")


def test_to_euler_degrees_docstring():
    assert (
        docstring_text(tarvik.to_euler_degrees) == "Convert Quaternion to Euler angles in degrees"
    )


@pytest.mark.parametrize("hidden", ["Offsets", "LogLevel", "IMUError", "Transport", "UARTConfig"])
def test_driver_internals_are_not_exposed(hidden):
    assert not hasattr(tarvik, hidden)
    assert not hasattr(tarvik.BNO055, hidden)


# --- enumerations ------------------------------------------------------------------------

ENUM_VALUES = {
    tarvik.OpMode: dict(zip(OP_MODES, range(13))),
    tarvik.AxisMapConfig: dict(zip(PLACEMENTS, [0x21, 0x24, 0x24, 0x21, 0x24, 0x21, 0x21, 0x24])),
    tarvik.AxisMapSign: dict(zip(PLACEMENTS, [0x04, 0x00, 0x06, 0x02, 0x03, 0x01, 0x07, 0x05])),
}


@pytest.mark.parametrize("enum", ENUM_VALUES, ids=lambda e: e.__name__)
def test_enumeration_members_values_and_order(enum):
    assert list(enum.__members__) == list(ENUM_VALUES[enum])
    for name, value in ENUM_VALUES[enum].items():
        member = enum.__members__[name]
        assert member.value == value
        assert int(member) == value
        assert operator.index(member) == value
        assert enum(value) == member


def test_enumeration_is_not_an_integer():
    assert (tarvik.OpMode.NDOF == 12) is False
    assert tarvik.OpMode.NDOF != 12
    assert int(tarvik.OpMode.NDOF) == 12
    assert tarvik.OpMode(12) == tarvik.OpMode.NDOF
    # Different enumerations never compare equal, even with the same number (0).
    assert (tarvik.OpMode.Config == tarvik.AxisMapSign.P1) is False
    assert tarvik.OpMode.Config != tarvik.AxisMapSign.P1
    with pytest.raises(TypeError):
        _ = tarvik.OpMode.Config < tarvik.OpMode.NDOF
    with pytest.raises(TypeError):
        _ = tarvik.OpMode.NDOF | tarvik.OpMode.AMG


@pytest.mark.parametrize("argument", [256, -1, 1.0, "NDOF", None])
def test_enumeration_constructor_rejects_non_bytes(argument):
    with pytest.raises(TypeError):
        tarvik.OpMode(argument)


def test_shared_placement_values_take_the_first_name():
    assert tarvik.AxisMapConfig.P3 == tarvik.AxisMapConfig.P0
    assert tarvik.AxisMapConfig.P1 == tarvik.AxisMapConfig.P2
    assert tarvik.AxisMapSign.P1 != tarvik.AxisMapSign.P2
    assert tarvik.AxisMapConfig.P3.name == "P0"
    assert str(tarvik.AxisMapConfig.P2) == "AxisMapConfig.P1"


@pytest.mark.parametrize(
    "member, text, representation",
    [
        (tarvik.OpMode.NDOF, "OpMode.NDOF", "<OpMode.NDOF: 12>"),
        (tarvik.OpMode.Config, "OpMode.Config", "<OpMode.Config: 0>"),
        (tarvik.AxisMapConfig.P7, "AxisMapConfig.P1", "<AxisMapConfig.P1: 36>"),
        (tarvik.AxisMapSign.P6, "AxisMapSign.P6", "<AxisMapSign.P6: 7>"),
        (tarvik.OpMode(200), "OpMode.???", "<OpMode.???: 200>"),
    ],
)
def test_enumeration_text_forms(member, text, representation):
    assert str(member) == text
    assert repr(member) == representation


def test_module_level_members():
    assert tarvik.NDOF is tarvik.OpMode.NDOF
    assert tarvik.Config is tarvik.OpMode.Config
    for name in PLACEMENTS:
        member = getattr(tarvik, name)
        assert type(member) is tarvik.AxisMapSign
        assert member == getattr(tarvik.AxisMapSign, name)
    assert tarvik.P5 != tarvik.AxisMapConfig.P5


# --- records -----------------------------------------------------------------------------


def vector(x, y, z):
    return tarvik.Vector3(x, y, z)


@pytest.mark.parametrize(
    "record, text",
    [
        (tarvik.Vector3(), "<Vector3 x=0.000000 y=0.000000 z=0.000000>"),
        (tarvik.Quaternion(), "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>"),
        (tarvik.AllData(), "<AllData accel=(0.000000,0.000000,0.000000) temp=0>"),
        (vector(1e10, -0.0, -1.5), "<Vector3 x=10000000000.000000 y=-0.000000 z=-1.500000>"),
        (vector(0.1, 3.4e38, -3.4e38), ("<Vector3 x=0.100000 "
         "y=339999995214436424907732413799364296704.000000 "
         "z=-339999995214436424907732413799364296704.000000>")),
        (vector(float("inf"), float("-inf"), float("nan")), "<Vector3 x=inf y=-inf z=nan>"),
        (tarvik.Quaternion(0.5, -0.25, 1e-7, 2),
         "<Quaternion w=0.500000 x=-0.250000 y=0.000000 z=2.000000>"),
    ],
)  # fmt: skip
def test_record_text_forms(record, text):
    assert repr(record) == text
    assert str(record) == text


def test_all_data_text_shows_acceleration_and_temperature_only():
    data = tarvik.AllData()
    data.accel = vector(9.81, -0.5, 1e10)
    data.gyro = vector(7, 7, 7)
    data.quat = tarvik.Quaternion(0.0, 1.0, 0.0, 0.0)
    data.temp = -25
    assert repr(data) == "<AllData accel=(9.810000,-0.500000,10000000000.000000) temp=-25>"


def test_record_classes_without_constructor():
    for name in ["CalibrationStatus", "Diagnostics", "RawSensorData"]:
        with pytest.raises(TypeError) as raised:
            getattr(tarvik, name)()
        assert str(raised.value) == f"tarvik.{name}: No constructor defined!"


def test_device_records_text_forms():
    diagnostics = tarvik.BNO055().get_diagnostics()
    assert repr(diagnostics) == (
        "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>"
    )
    diagnostics.write_failures = 4294967295
    diagnostics.read_failures = 7
    assert repr(diagnostics) == (
        "<Diagnostics write_failures=4294967295 read_failures=7 reconnect_attempts=0>"
    )


def test_all_data_defaults():
    data = tarvik.AllData()
    for name in ["accel", "mag", "gyro", "euler", "linear_accel", "gravity"]:
        part = getattr(data, name)
        assert (part.x, part.y, part.z) == (0.0, 0.0, 0.0)
    assert (data.quat.w, data.quat.x, data.quat.y, data.quat.z) == (1.0, 0.0, 0.0, 0.0)
    assert data.temp == 0


def test_records_have_no_value_equality():
    assert tarvik.Vector3(1, 2, 3) != tarvik.Vector3(1, 2, 3)


def test_constructor_keywords_and_float_fields():
    v = tarvik.Vector3(z=3, x=1)
    assert (v.x, v.y, v.z) == (1.0, 0.0, 3.0)
    q = tarvik.Quaternion(x=0.5)
    assert (q.w, q.x, q.y, q.z) == (1.0, 0.5, 0.0, 0.0)
    v.y = 2  # an int is taken as a float
    assert v.y == 2.0 and isinstance(v.y, float)
    # Single precision: the stored value is the nearest float.
    v.x = 0.1
    assert v.x != 0.1 and abs(v.x - 0.1) < 1e-8


@pytest.mark.parametrize(
    "record, field, bad",
    [
        (tarvik.Vector3(1, 2, 3), "x", "1.0"),
        (tarvik.Vector3(1, 2, 3), "z", None),
        (tarvik.Quaternion(), "w", [1.0]),
        (tarvik.AllData(), "temp", 128),
        (tarvik.AllData(), "temp", -129),
        (tarvik.AllData(), "temp", 1.5),
        (tarvik.AllData(), "accel", tarvik.Quaternion()),
    ],
)
def test_unconvertible_attribute_values_leave_the_record_unchanged(record, field, bad):
    before = repr(getattr(record, field))
    with pytest.raises(TypeError):
        setattr(record, field, bad)
    assert repr(getattr(record, field)) == before


@pytest.mark.parametrize(
    "field, good, bad",
    [
        ("write_failures", [0, 4294967295], [4294967296, -1]),
        ("read_failures", [123], [2**40, "1"]),
        ("reconnect_attempts", [1], [0.5]),
    ],
)
def test_counter_ranges(field, good, bad):
    diagnostics = tarvik.BNO055().get_diagnostics()
    for value in good:
        setattr(diagnostics, field, value)
        assert getattr(diagnostics, field) == value
    for value in bad:
        with pytest.raises(TypeError):
            setattr(diagnostics, field, value)


def test_temperature_range():
    data = tarvik.AllData()
    for value in (-128, 127):
        data.temp = value
        assert data.temp == value


def test_record_attributes_are_views_into_the_container():
    data = tarvik.AllData()
    data.accel.x = 2.5
    assert data.accel.x == 2.5
    data.quat.z = -1.0
    assert data.quat.z == -1.0
    assert repr(data) == "<AllData accel=(2.500000,0.000000,0.000000) temp=0>"


def test_assigning_a_record_attribute_copies_it():
    data = tarvik.AllData()
    source = tarvik.Vector3(1, 2, 3)
    data.gravity = source
    source.x = 99
    assert data.gravity.x == 1.0
    view = data.gravity
    data.gravity = tarvik.Vector3(4, 5, 6)
    assert view.x == 4.0  # the view sees the member, not the record it was read from


def test_a_view_keeps_its_container_alive():
    data = tarvik.AllData()
    container = weakref.ref(data)
    gyro = data.gyro
    del data
    gc.collect()
    assert container() is not None
    gyro.y = 1.25
    assert container().gyro.y == 1.25
    del gyro
    gc.collect()
    assert container() is None


def test_calibration_status_methods():
    assert "is_fully_calibrated" in vars(tarvik.CalibrationStatus)
    assert public_names(tarvik.CalibrationStatus) == [
        "sys", "gyro", "accel", "mag", "is_fully_calibrated",
    ]  # fmt: skip


def test_to_euler_degrees():
    identity = tarvik.to_euler_degrees(tarvik.Quaternion())
    assert (identity.x, identity.y, identity.z) == (0.0, 0.0, 0.0)
    # A quarter turn about -z is a heading of 270 degrees, not -90.
    turned = tarvik.to_euler_degrees(tarvik.Quaternion(0.7071068, 0, 0, -0.7071068))
    assert turned.z == pytest.approx(270.0, abs=1e-3)
    rolled = tarvik.to_euler_degrees(tarvik.Quaternion(0.7071068, 0.7071068, 0, 0))
    assert rolled.x == pytest.approx(90.0, abs=1e-3)
    with pytest.raises(TypeError):
        tarvik.to_euler_degrees(tarvik.Vector3())


# --- the device without a chip -----------------------------------------------------------


@pytest.fixture
def absent(tmp_path):
    """A device whose i2c-dev file does not exist: every transfer fails."""
    return tarvik.BNO055(device=str(tmp_path / "no-such-i2c"))


@pytest.mark.parametrize("address", [256, -1, 0.5, "40"])
def test_address_must_be_a_byte(address):
    with pytest.raises(TypeError):
        tarvik.BNO055(address)


@pytest.mark.parametrize(
    ("address", "device", "message"),
    [
        (0x00, "/dev/i2c-1", r"^I2C address 0x00 is outside the device range 0x08-0x77$"),
        (0x7F, "/dev/i2c-1", r"^I2C address 0x7F is outside the device range 0x08-0x77$"),
        (0x28, "/dev/i2c-1\0/tmp/x", r"^I2C device path contains a NUL byte$"),
    ],
)
def test_arguments_no_bus_can_use_are_refused(capfd, address, device, message):
    with pytest.raises(ValueError, match=message):
        tarvik.BNO055(address, device)
    assert capfd.readouterr().err == ""


def test_constructor_defaults_touch_no_hardware():
    device = tarvik.BNO055()
    diagnostics = device.get_diagnostics()
    assert (diagnostics.write_failures, diagnostics.read_failures) == (0, 0)


@pytest.mark.parametrize("kind", [str, bytes, bytearray])
def test_device_path_reaches_the_driver(tmp_path, capfd, kind):
    path = str(tmp_path / f"missing-{kind.__name__}")
    raw = path if kind is str else kind(path.encode())
    device = tarvik.BNO055(0x29, raw)
    assert device.get_temperature() is None
    assert f"[tarvik::BNO055] [ERROR] Failed to open I2C device: {path}\n" in capfd.readouterr().err


@pytest.mark.parametrize(
    "getter",
    [
        "get_accelerometer", "get_magnetometer", "get_gyroscope", "get_euler_angles",
        "get_linear_acceleration", "get_gravity", "get_quaternion", "get_temperature",
        "get_raw_sensor_data", "get_all_data", "get_calibration_status",
    ],
)  # fmt: skip
def test_getters_give_none_without_a_chip(absent, getter):
    assert getattr(absent, getter)() is None
    assert absent.get_diagnostics().read_failures > 0


def test_failures_without_a_chip(absent, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Failed to get OPR_MODE$"):
        absent.get_mode()
    with pytest.raises(RuntimeError, match=r"^Failed to get sensor offsets$"):
        absent.get_sensor_offsets()
    assert absent.enter_suspend_mode() is None
    assert absent.enter_normal_mode() is None
    calibration = tmp_path / "calibration.bin"
    assert absent.save_calibration_file(str(calibration)) is False
    assert not calibration.exists()
    assert absent.load_calibration_file(str(calibration)) is False
    # The object stays usable after every failure.
    assert absent.get_accelerometer() is None


def test_set_mode_takes_only_members(absent):
    with pytest.raises(TypeError):
        absent.set_mode(12)
    with pytest.raises(TypeError):
        absent.set_axis_remap(tarvik.AxisMapSign.P1)
    with pytest.raises(TypeError):
        absent.set_axis_sign(tarvik.AxisMapConfig.P1)
    with pytest.raises(TypeError):
        absent.begin(tarvik.AxisMapSign.P0)
    assert absent.get_diagnostics().write_failures == 0


@pytest.mark.parametrize(
    "data",
    [[0] * 21, [0] * 23, [0] * 21 + [256], [0] * 21 + [-1], [0.0] * 22, "a" * 22, 22, None],
)
def test_offset_block_conversion_failures_write_nothing(absent, data):
    with pytest.raises(TypeError):
        absent.set_sensor_offsets(data)
    assert absent.get_diagnostics().write_failures == 0


@pytest.mark.parametrize(
    "method, arguments",
    [
        ("start_async_reading", ("fast", None)),
        ("start_raw_async_reading", (None, None)),
        ("start_interrupt_driven_reading", (2**31, None)),
        ("start_interrupt_driven_reading", (1.5, None)),
        ("save_calibration_file", (3,)),
        ("set_ext_crystal_use", ("yes",)),
    ],
)
def test_argument_conversion_failures(absent, method, arguments):
    with pytest.raises(TypeError, match=re.escape(f"{method}(): incompatible function arguments")):
        getattr(absent, method)(*arguments)
