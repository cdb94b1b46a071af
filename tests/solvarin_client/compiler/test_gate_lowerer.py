import pytest

from solvarin_client.compiler.gate_lowerer import GateLowerer
from solvarin_client.group.group import Group
from solvarin_client.qc import gates
from solvarin_client.waveform import WavePackage


@pytest.fixture
def group():
    return Group("g1", 1, None, {}, None)


def test_holds_group_and_read_only_name(group):
    lowerer = GateLowerer(group, "mine")
    assert lowerer.group is group
    assert lowerer.compiler_name == "mine"
    with pytest.raises(AttributeError):
        lowerer.compiler_name = "other"
    lowerer.group = None
    assert lowerer.group is None


@pytest.mark.parametrize("name", [None, 3, b"mine"])
def test_name_must_be_text(group, name):
    with pytest.raises(TypeError, match="compiler_name"):
        GateLowerer(group, name)


def test_group_alone_is_refused_also_for_subclasses(group):
    class Kept(GateLowerer):
        pass

    for cls in (GateLowerer, Kept):
        with pytest.raises(TypeError):
            cls(group)


@pytest.mark.parametrize("gate", [("X", "q01"), ("CZ", ["q01", "q02"]), gates.X("q01")])
@pytest.mark.parametrize("timestamp", [None, 5, 2.7])
def test_base_lowers_nothing(group, gate, timestamp):
    package = GateLowerer(group, "mine").compile(gate, timestamp=timestamp)
    assert isinstance(package, WavePackage)
    assert package.waves == []


@pytest.mark.parametrize("timestamp, error, text", [
    ("5", TypeError, "Argument 'timestamp' has incorrect type (expected int, got str)"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
])
def test_base_refuses_a_timestamp_that_is_no_integer(group, timestamp, error, text):
    with pytest.raises(error) as info:
        GateLowerer(group, "mine").compile(("X", "q01"), timestamp=timestamp)
    assert str(info.value) == text


def test_declared_types_are_text():
    assert GateLowerer.__annotations__ == {"group": "Group", "compiler_name": "str"}
    assert GateLowerer.compile.__annotations__["return"] == "WavePackage"


def test_gate_list_is_a_new_empty_dict_each_call(group):
    lowerer = GateLowerer(group, "mine")
    first = lowerer.gate_list()
    first["X"] = 1
    assert lowerer.gate_list() == {}


def test_python_subclass_passes_its_own_name(group):
    class Mine(GateLowerer):
        def __init__(self, group):
            super().__init__(group, "mine")

    lowerer = Mine(group)
    assert isinstance(lowerer, GateLowerer)
    assert lowerer.compiler_name == "mine"
