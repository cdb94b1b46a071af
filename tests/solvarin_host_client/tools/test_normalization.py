import numpy as np
import pytest

from solvarin_host_client.tools.normalization import (
    extract_population_statistics, normalize_to_integers)


@pytest.mark.parametrize("data, shots, expected", [
    ({"a": 1, "b": 1, "c": 1}, 10, {"a": 4, "b": 3, "c": 3}),
    ({"00": 0.5, "01": 0.25, "10": 0.125, "11": 0.125}, 100,
     {"00": 50, "01": 25, "10": 13, "11": 12}),
    ({"a": 1.3, "b": -0.15, "c": -0.15}, 10, {"a": 12, "b": -1, "c": -1}),
    ({"a": 0, "b": 0, "c": 0}, 10, {"a": 4, "b": 3, "c": 3}),
    ({"a": 1, "b": -1, "c": 0}, 10, {"a": 4, "b": 3, "c": 3}),
    ({"a": 0, "b": 0, "c": 0}, -7, {"a": -2, "b": -2, "c": -3}),
    ({"a": 2, "b": 3}, 0, {"a": 0, "b": 0}),
    ({"only": 0.37}, 1000, {"only": 1000}),
    ({"z": 0, "y": 1}, 5, {"z": 0, "y": 5}),
    ({"a": "0.5", "b": np.float64(0.5)}, 3, {"a": 2, "b": 1}),
    ({"a": 1, "b": 1}, 1000.9, {"a": 500, "b": 500}),
    ({"a": 1, "b": 1}, True, {"a": 1, "b": 0}),
])
def test_normalize_to_integers(data, shots, expected):
    result = normalize_to_integers(data, shots)
    assert result == expected and list(result) == list(expected)
    assert all(type(v) is int for v in result.values())
    assert sum(result.values()) == int(shots)


@pytest.mark.parametrize("data, shots", [
    ({"a": 1, "b": 2}, 10 ** 30),                  # products beyond a double's integers
    ({"a": 0.1, "b": 0.2, "c": -0.3}, 10 ** 6),    # nearly cancelling weights
])
def test_a_large_difference_is_spread_in_whole_rounds(data, shots):
    # Walking the order |difference| times gives every entry the same number of rounds,
    # the entries first in the order one more.
    result = normalize_to_integers(data, shots)
    assert sum(result.values()) == shots
    total = sum(float(v) for v in data.values())
    truncated = [int(float(v) / total * shots) for v in data.values()]
    added = [result[k] - t for k, t in zip(data, truncated)]
    assert max(added) - min(added) <= 1 and abs(sum(added)) > len(data)


def test_a_list_is_named_by_positions():
    assert normalize_to_integers([1, 2, 3], 10) == {"0": 2, "1": 3, "2": 5}
    assert normalize_to_integers([0, 0], 3) == {"0": 2, "1": 1}


def test_data_is_left_unchanged():
    data = {"a": 1, "b": 2}
    normalize_to_integers(data, 7)
    assert data == {"a": 1, "b": 2}


@pytest.mark.parametrize("data, shots, error, text", [
    ({"a": 1}, "10", TypeError, "Argument 'shots' has incorrect type (expected int, got str)"),
    ({"a": 1}, None, TypeError, "Argument 'shots' has incorrect type (expected int, got NoneType)"),
    ((1, 2), 10, TypeError, "Argument 'data' has incorrect type (expected dict or list, got tuple)"),
    ({}, 10, ZeroDivisionError, None),
    ({"a": "x"}, 10, ValueError, None),
    ({"a": None}, 10, TypeError, None),
    ({"a": float("nan"), "b": 1}, 10, ValueError, "cannot convert float NaN to integer"),
    ({"a": float("inf")}, 10, ValueError, "cannot convert float NaN to integer"),
    ({"a": 2, "b": -1}, 10 ** 308, OverflowError, "cannot convert float infinity to integer"),
])
def test_normalize_to_integers_errors(data, shots, error, text):
    with pytest.raises(error) as caught:
        normalize_to_integers(data, shots)
    if text is not None:
        assert str(caught.value) == text


@pytest.mark.parametrize("counts, expected", [
    ({"01": 30, "11": 70}, {"q01": [30, 70], "q02": [0, 100]}),
    ({"01": 5, "1": 3}, {"q01": [5, 3], "q02": [0, 5]}),
    ({"0 1": 2}, {"q01": [2, 0], "q02": [0, 0], "q03": [0, 2]}),
    ({"01x": 1, "10": 2.5}, {"q01": [1, 2.5], "q02": [2.5, 1], "q03": [0, 0]}),
    ({"0" * 100: 1}, {f"q{i:02d}": [1, 0] for i in range(1, 101)}),
    ({}, {}),
    (None, {}),
])
def test_extract_population_statistics(counts, expected):
    result = extract_population_statistics(counts)
    assert result == expected and list(result) == list(expected)


def test_counts_add_with_python_arithmetic():
    result = extract_population_statistics({"0": np.int64(2), "1": 3})
    assert type(result["q01"][0]) is np.int64 and type(result["q01"][1]) is int
    assert type(extract_population_statistics({"0": 1.5})["q01"][0]) is float


def test_a_longer_key_fails_on_a_position_beyond_the_first():
    with pytest.raises(KeyError) as caught:
        extract_population_statistics({"0": 5, "01": 3})
    assert caught.value.args == ("q02",)


def test_counts_data_must_be_a_dict():
    with pytest.raises(TypeError) as caught:
        extract_population_statistics([("01", 1)])
    assert str(caught.value) == ("Argument 'counts_data' has incorrect type "
                                 "(expected dict, got list)")


def test_argument_errors_keywords_and_docstrings():
    assert normalize_to_integers(shots=2, data={"a": 1}) == {"a": 2}
    assert extract_population_statistics(counts_data={"1": 1}) == {"q01": [0, 1]}
    with pytest.raises(TypeError) as caught:
        normalize_to_integers({"a": 1})
    assert str(caught.value) == ("normalize_to_integers() missing 1 required positional "
                                 "argument: 'shots'")
    assert "shots" in normalize_to_integers.__doc__ and "numpy.float64" in normalize_to_integers.__doc__
    assert "counts_data" in extract_population_statistics.__doc__
