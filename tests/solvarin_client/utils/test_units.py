import math

import pytest

from solvarin_client.utils import units

TABLE = [
    (("THz", "thz", "terahertz"), 1000.0),
    (("GHz", "ghz", "gigahertz"), 1.0),
    (("Mhz", "mhz", "megahertz"), 0.001),
    (("KHz", "khz", "kilohertz"), 1e-6),
    (("Hz", "hz", "hertz"), 1e-9),
    (("ps", "picosecond"), 0.001),
    (("ns", "nanosecond"), 1.0),
    (("us", "microsecond"), 1000.0),
    (("ms", "millisecond"), 1e6),
    (("s", "second"), 1e9),
    (("rad",), 1.0),
    (("degree",), 0.017453292519943295),
    (("pi",), 3.141592653589793),
    (("au", "arbitraryunit"), 1.0),
]


def test_names_values_and_order():
    public = [name for name in vars(units) if not name.startswith("_")]
    assert public == [name for names, _ in TABLE for name in names]
    for names, value in TABLE:
        for name in names:
            constant = getattr(units, name)
            assert type(constant) is float and constant == value, name


def test_there_is_no_MHz():
    assert not hasattr(units, "MHz") and not hasattr(units, "Khz")


@pytest.mark.parametrize("product, expected", [
    (units.Hz * units.s, 1.0),
    (units.KHz * units.ms, 1.0),
    (units.Mhz * units.us, 1.0),
    (units.GHz * units.ns, 1.0),
    (1e9 * units.ns, units.second),
    (1000.0 * units.ns, units.us),
    (180 * units.degree, units.pi),
    (90 * units.degree, units.pi / 2),
])
def test_products_are_exact(product, expected):
    assert product == expected


def test_angles_come_from_the_runtime_pi():
    assert units.pi == math.pi
    assert units.degree == math.pi / 180
