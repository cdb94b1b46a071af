"""Ground-state vectors."""
import typing

import pytest

from solvarin_client.qc.states import state0


@pytest.mark.parametrize("levels, expected", [
    ([2], [1, 0]), ([2, 2], [1, 0, 0, 0]), ([3, 2], [1, 0, 0, 0, 0, 0]), ([], [1]), ([0], [1]),
    ([1], [1]),
])
def test_state0(levels, expected):
    result = state0(levels)
    assert result == expected and type(result) is list and all(type(v) is int for v in result)


@pytest.mark.parametrize("value", [(2, 2), None, [2.0]])
def test_refused(value):
    with pytest.raises(TypeError):
        state0(value)


def test_a_list_subclass_is_refused_with_a_note():
    class Levels(list):
        pass

    with pytest.raises(TypeError, match=r"Argument 'energy_levels' has incorrect type \(expected list, got Levels\)") as info:
        state0(Levels([2]))
    assert "Subclasses of built-in types are not accepted" in info.value.__notes__[0]


def test_documentation():
    assert state0.__doc__.startswith("Get a state vector of the ground state.")
    assert "list of energy levels." in state0.__doc__ and "Ground state vector." in state0.__doc__
    assert state0.__annotations__ == {"energy_levels": typing.List[int]}
