import sys
import types

import pytest

from solvarin_client.group.group import Group
from solvarin_client.group.local_fleet import LocalFleet


@pytest.fixture
def wave_package(monkeypatch):
    """The real WavePackage when its module is built, else a stand-in of the same shape."""
    try:
        from solvarin_client.waveform.waveform import WavePackage
        return WavePackage
    except ImportError:
        pass

    class WavePackage:
        def serialize(self):
            return {"waves": []}

        @staticmethod
        def deserialize(json_dict):
            return WavePackage()

    stand_in = types.ModuleType("solvarin_client.waveform.waveform")
    stand_in.WavePackage = WavePackage
    monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
    return WavePackage


def test_is_a_group_with_the_group_state_only():
    assert issubclass(LocalFleet, Group)
    sp = {"/a": 1}
    lf = LocalFleet("lf", 1.9, 2, sp)
    assert (lf.group_name, lf.space_id, lf.space_version) == ("lf", 1, 2)
    assert lf.space_parameters is sp
    assert all(name.startswith("_Group__") or name == "last_download_space_parameter_time"
               for name in vars(lf))


def test_space_is_fixed():
    lf = LocalFleet("lf", 1)
    with pytest.raises(AttributeError):
        lf.space_id = 3
    assert lf.space_id == 1 and lf.parent_space_ids == [1]


def test_set_and_submit_reach_the_callers_map():
    sp = {}
    lf = LocalFleet("lf", 1, space_parameters=sp)
    lf.set_space_parameter({"/x": 1})
    lf.submit_space_parameter()
    assert sp["/x"] == 1 and lf.waiting_for_submit == {}
    assert lf.get_space_parameter("/x") == 1
    lf.submit_space_parameter()  # nothing queued: nothing changes
    assert sp == {"/x": 1}


def test_submit_without_a_space_does_nothing():
    lf = LocalFleet("lf", space_parameters={"/a": 1})
    assert lf.submit_space_parameter() is None
    assert lf.parent_space_ids == []
    with pytest.raises(RuntimeError, match="Experiment space ID is not set."):
        lf.set_space_parameter({"/a": 2})


def test_temporaries_come_first_until_cleared():
    lf = LocalFleet("lf", 1, space_parameters={"/a/b": 5})
    lf.set_temporary_parameter("/a/b", 1)
    assert lf.get_space_parameter("/a/b") == 1
    lf.set_temporary_parameter("no slash", 2)
    assert lf.temporary_parameters == {"/a/b": 1, "no slash": 2}
    lf.clear_temporary_parameters()
    assert lf.get_space_parameter("/a/b") == 5


def test_serialized_temporaries(wave_package):
    lf = LocalFleet("lf", 1, space_parameters={})
    m = {"/w": {"v": '{"waves":[]}', "t": "wave_package"},
         "/c": {"v": "(1+2j)", "t": "complex"}}
    lf.set_serialized_temporary_parameters(m)
    assert lf.get_space_parameter("/c") == 1 + 2j
    assert lf.get_serialized_temporary_parameters() == m
    lf.clear_temporary_parameters()
    with pytest.raises(RuntimeError):
        lf.set_serialized_temporary_parameters(
            {"/a": {"v": "1", "t": "int"}, "/b": {"v": "{", "t": "dict"}})
    assert lf.temporary_parameters == {}
    with pytest.raises(TypeError, match="parameters"):
        lf.set_serialized_temporary_parameters(None)


@pytest.mark.parametrize("key, ok", [("/a/b", True), ("a/b", False), ("/a/", False),
                                     ("/a//b", False)])
def test_check_key_format(key, ok):
    assert LocalFleet("lf").check_key_format(key) is ok


@pytest.mark.parametrize("call, name", [
    (lambda: LocalFleet(None), "group_name"),
    (lambda: LocalFleet("lf", "1"), "space_id"),
    (lambda: LocalFleet("lf", 1, None, []), "space_parameters"),
    (lambda: LocalFleet("lf", temporary_parameters=type("D", (dict,), {})()),
     "temporary_parameters"),
    (lambda: LocalFleet("lf").check_key_format(None), "key"),
    (lambda: LocalFleet("lf").set_temporary_parameter(1, 2), "key"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        call()


def test_service_operations_stay_empty():
    lf = LocalFleet("lf", 1, space_parameters={"/a": 1})
    assert lf.get_device_parameter(["/a"]) is None
    assert lf.terminate_exp(3) is None
    with pytest.raises(RuntimeError, match="Historical space parameter query requires CloudFleet"):
        lf.get_space_parameter("/a", timestamp=5)
