import collections
import copy
import io
import os
import pickle
import sys
import threading

import msgpack
import msgpack_numpy
import numpy as np
import pytest

from solvarin_client.experiment.result import Result, ResultField

ORDER_TEXT = ("Current Result object is ending at step {}, the next step should start from {}, "
              "however the next step in the result object is {}.")
DATA_WRONG = "The data of result object does not consistent."


def chunk(start, stop, dims=None, final=False, fields=("amp",), chunk_id=0):
    """A result holding steps start..stop-1, each field's value at step i being i (+ offset)."""
    r = Result(complete=False, final=final, chunk_id=chunk_id, item_id_start=start, data=None, dims=dims)
    if stop > start:
        r.put_data({name: [float(i) + k / 10 for i in range(start, stop)] for k, name in enumerate(fields)})
    return r


def values(result, key):
    return np.asarray(result[key])


# ---- Construction, ids and sweep size -------------------------------------------------------

def test_pusher_steps_read_by_the_plot_windows():
    r = Result(complete=False, final=False, chunk_id=0, item_id_start=0, data=None, dims=[3, 1, 1])
    r.put_data({"avg_iq/q01_amp": [0.5], "timing/qhal_timestamp": [10.0]})
    r.put_data({"avg_iq/q01_amp": [0.7], "timing/qhal_timestamp": [11.0]})
    assert r.length == len(r) == 2
    assert r.item_id_end == 1 and r.total_sweep_steps == 3
    assert r.keys(hierarchy=True) == {"avg_iq": ["q01_amp"], "timing": ["qhal_timestamp"]}
    swept = r["avg_iq/q01_amp"].reshape()
    assert swept.dtype == np.float64
    np.testing.assert_array_equal(swept, [0.5, 0.7, np.nan])
    assert repr(r) == ("<Result complete=False final=False chunk_id=0 item_id_start=0 "
                       "item_id_end=1 dim=[3, 1, 1]>")
    with pytest.raises(KeyError) as err:
        r["x"]
    assert err.value.args == ("Field x is not in the result data.",)


def test_empty_result_from_two_flags():
    acc = Result(False, False)
    assert acc.keys() == [] and acc.item_id_end == -1 and acc.length == 0
    assert not acc and acc is not None
    assert list(acc) == [] and "x" not in acc
    done = Result(True, True)
    assert done.complete is True and done.final is True and done.dims is None


def test_batch_chunk_ids_and_settable_flags():
    r = Result(complete=False, final=False, chunk_id=1, item_id_start=4, data=None, dims=[10])
    assert r.item_id_end == 3  # empty chunk: the next step continues it
    r.put_data({"amp": [1.0, 2.0, 3.0, 4.0]})
    assert (r.item_id_start, r.item_id_end, r.length) == (4, 7, 4)
    r.final, r.complete, r.chunk_id = 1, [], 7
    assert r.final is True and r.complete is False and r.chunk_id == 7
    for name in ("item_id_start", "item_id_end", "length", "total_sweep_steps", "dims"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)


def test_constructor_data_goes_to_put_data():
    r = Result(False, False, 0, 0, {"a": [1.0, 2.0]}, [2])
    assert r.length == 2 and r.dims == [2]


@pytest.mark.parametrize("dims, total", [
    (None, 1), ([], 1), ([5], 5), ([3, 2], 6), ([3, 1, 1], 3), ([0, 4, 0], 4), ((2, 2), 4),
    ([np.int64(3)], 3),
])
def test_dims_of_any_length(dims, total):
    r = Result(dims=dims)
    assert r.total_sweep_steps == total
    got = r.dims
    assert got == (None if dims is None else [int(d) for d in dims])
    if got is not None:
        got.append(99)
        assert r.dims != got  # a new list each time


@pytest.mark.parametrize("dims", [3, "3", [3, -1], [2.5], [True, 1], {"a": 1}, [2**64],
                                  [2**31, 2**31, 2**31]])
def test_bad_dims_refused(dims):
    with pytest.raises(ValueError) as err:
        Result(dims=dims)
    assert str(err.value) == f"Unsupported dimension settings: {dims}."


def test_step_ids_stay_in_range():
    with pytest.raises(OverflowError):
        Result(item_id_start=2**62 + 1)
    r = Result(item_id_start=2**62)
    r.put_data({"a": [1.0]})
    with pytest.raises(OverflowError):
        r.put_data({"a": [2.0]})
    assert r.item_id_end == 2**62 and r.length == 1


def test_total_without_dims_follows_the_steps():
    r = chunk(0, 5)
    assert r.dims is None and r.total_sweep_steps == 5
    np.testing.assert_array_equal(r["amp"].reshape(), [0, 1, 2, 3, 4])


# ---- put_data ------------------------------------------------------------------------------

def test_fields_missing_from_a_step_hold_nan_and_keep_first_appearance_order():
    r = Result(dims=[4])
    r.put_data({"b": [1.0]})
    r.put_data({"a": [2.0], "b": [3.0]})
    r.put_data({"a": [4.0]})
    assert r.keys() == ["b", "a"]
    np.testing.assert_array_equal(values(r, "b"), [1, 3, np.nan])
    np.testing.assert_array_equal(values(r, "a"), [np.nan, 2, 4])


def test_entries_convert_to_float_or_complex_columns():
    r = Result()
    r.put_data({"n": [1, True, np.int32(3), np.float32(0.5)], "z": [1.0, 2j, np.complex64(1 + 1j), 0],
                "a": np.arange(4, dtype=np.int16), "s": (1.0, 2.0, 3.0, 4.0)})
    assert r["n"].dtype == np.float64 and r["a"].dtype == np.float64 and r["s"].dtype == np.float64
    assert r["z"].dtype == np.complex128
    np.testing.assert_array_equal(values(r, "z"), [1, 2j, 1 + 1j, 0])
    # Plain ints and floats side by side, as the hardware stage hands them on.
    plain = Result()
    plain.put_data({"i": [1, 2 ** 53 + 1, -0.0], "f": [float("nan"), float("inf"), 3]})
    np.testing.assert_array_equal(values(plain, "i"), [1.0, float(2 ** 53 + 1), -0.0])
    assert np.signbit(values(plain, "i")[2])
    np.testing.assert_array_equal(values(plain, "f"), [np.nan, np.inf, 3.0])
    # A real field turns complex once a complex entry arrives; earlier steps keep their values.
    r.put_data({"n": [1 + 1j]})
    np.testing.assert_array_equal(values(r, "n"), [1, 1, 3, 0.5, 1 + 1j])


def test_shot_rows_from_lists_and_arrays():
    r = Result(dims=[3])
    r.put_data({"full_iq/q01": [[1 + 1j, 2, 3]]})
    r.put_data({"full_iq/q01": np.full((2, 3), 5.0)})
    f = r["full_iq/q01"]
    assert f.shape == (3, 3) and f.dtype == np.complex128
    np.testing.assert_array_equal(f[0], [1 + 1j, 2, 3])
    np.testing.assert_array_equal(f[2], [5, 5, 5])
    # A batch handed on as lists of its fields' entries, as the direct push does.
    pushed = Result(complete=False, final=False, chunk_id=0, item_id_start=0, data=None, dims=[3])
    pushed.put_data({key: list(field) for key, field in r.items()})
    assert pushed == r


@pytest.mark.parametrize("data, exc, text", [
    ([("a", [1.0])], TypeError, "Input is not a dictionary."),
    ({}, ValueError, "Dictionary is empty."),
    ({"a": 1.0}, ValueError, "Value for key `a` is not a list."),
    ({"a": np.float64(1.0)}, ValueError, "Value for key `a` is not a list."),
    ({"a": "12"}, ValueError, "Value for key `a` is not a list."),
    ({"a": [1.0], "b": [1.0, 2.0]}, ValueError, "List lengths are inconsistent: {'a': 1, 'b': 2}"),
    # Shots are one entry: a flat list of shots beside one-element lists is refused.
    ({"avg": [0.5], "full_iq/q01": [1j, 2j, 3j]}, ValueError,
     "List lengths are inconsistent: {'avg': 1, 'full_iq/q01': 3}"),
    ({"a": [1.0, "x"]}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 1 is str, expected float"),
    # An int no float holds, among plain numbers.
    ({"b": [1.0, 2.0], "a": [1.0, 10 ** 400]}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 1 is int, expected float"),
    ({"a": [np.float64(1.0), "x"]}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 1 is str, expected float64"),
    ({"a": [None]}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 0 is NoneType, expected number"),
    ({"a": [[1.0, [2.0]]]}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 0 is list, expected number"),
    ({"a": np.array(["x"])}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 0 is str_, expected number"),
    ({"a": np.zeros((1, 2, 2))}, ValueError,
     "List for key 'a' has inconsistent types. Element at index 0 is ndarray, expected number"),
    ({"a": [1.0, [1.0, 2.0]]}, ValueError, DATA_WRONG),
    ({"a": [[1.0], [1.0, 2.0]]}, ValueError, DATA_WRONG),
])
def test_put_data_refusals(data, exc, text):
    r = Result()
    with pytest.raises(exc) as err:
        r.put_data(data)
    assert str(err.value) == text
    assert r.length == 0 and r.keys() == []


@pytest.mark.parametrize("later", [{"amp": [[1.0, 2.0]]}, {"shots": [1.0]}, {"shots": [[1.0, 2.0]]}])
def test_kind_or_width_change_refused_and_nothing_changes(later):
    r = Result()
    r.put_data({"amp": [1.0], "shots": [[1.0, 2.0, 3.0]]})
    with pytest.raises(ValueError) as err:
        r.put_data({"ok": [5.0], **later})
    assert str(err.value) == DATA_WRONG
    assert r.length == 1 and r.keys() == ["amp", "shots"]


def test_empty_lists_append_nothing():
    r = Result()
    r.put_data({"a": []})
    assert r.length == 0 and r.keys() == []


# ---- Keys and lookups ----------------------------------------------------------------------

def test_key_listings_and_default_category():
    r = Result()
    r.put_data({"avg_iq/q01_amp": [1.0], "plain": [2.0], "a/b/c": [3.0], "avg_iq/q02_amp": [4.0]})
    assert r.keys() == r.keys(hierarchy=False) == list(r) == ["avg_iq/q01_amp", "plain", "a/b/c",
                                                                "avg_iq/q02_amp"]
    assert r.keys(hierarchy=True) == {"avg_iq": ["q01_amp", "q02_amp"], "Default": ["plain"], "a": ["b/c"]}
    # The full key of a field without category is "Default/" + its name.
    assert "Default/plain" in r and values(r, "Default/plain")[0] == 2.0
    assert "plain" in r and "avg_iq" not in r and 0 not in r
    listing = r.keys()
    listing.append("x")
    assert "x" not in r.keys()
    pairs = r.items()
    assert [k for k, _ in pairs] == r.keys() and pairs[0][1][0] == 1.0
    with pytest.raises(KeyError) as err:
        r[0]
    assert err.value.args == ("Field 0 is not in the result data.",)


def test_equality_and_hash():
    a, b = chunk(0, 3, dims=[3]), chunk(0, 3, dims=[3])
    assert a == b and not (a != b)
    assert Result.__hash__ is None
    b.put_data({"amp": [np.nan]})
    a.put_data({"amp": [np.nan]})
    assert a == b  # NaN equals NaN
    b.attachment["x"] = np.arange(3)
    assert a != b
    a.attachment["x"] = np.arange(3)
    assert a == b
    for change in (lambda r: setattr(r, "final", True), lambda r: setattr(r, "chunk_id", 5),
                   lambda r: r.put_data({"amp": [1.0]})):
        c = copy.deepcopy(a)
        change(c)
        assert c != a
    assert (a == "x") is False


def holding_itself():
    d = {}
    d["self"] = d
    return {"d": d}


def list_holding_itself():
    items = []
    items.append(items)
    return {"l": items}


def nested_deeply():
    value = 0.0
    for _ in range(100_000):
        value = [value]
    return {"deep": value}


@pytest.mark.parametrize("make", [holding_itself, list_holding_itself, nested_deeply])
def test_comparing_attachments_that_hold_themselves_or_nest_deeply(make):
    a, b = chunk(0, 1), chunk(0, 1)
    a.attachment.update(make())
    b.attachment.update(make())
    with pytest.raises(RecursionError):
        a == b
    assert a == a  # the same objects inside


@pytest.mark.parametrize("make", [holding_itself, list_holding_itself, nested_deeply])
def test_serializing_attachments_that_hold_themselves_or_nest_deeply(make):
    r = chunk(0, 1)
    r.attachment.update(make())
    with pytest.raises(RecursionError, match="while copying a result attachment"):
        r.serialize()
    with pytest.raises(RecursionError):
        pickle.dumps(r)
    s = chunk(0, 1).serialize()
    s["attachment"].update(make())
    with pytest.raises(ValueError) as err:
        Result.deserialize(s)
    assert str(err.value) == DATA_WRONG and isinstance(err.value.__context__, RecursionError)


def test_attachments_nested_within_the_recursion_limit_keep_working(tmp_path):
    value = 1.5
    for _ in range(300):
        value = [value, {"k": value}] if _ % 50 == 0 else [value]
    r = chunk(0, 2)
    r.attachment["deep"] = value
    s = r.serialize()
    assert s["attachment"]["deep"] == value and s["attachment"]["deep"] is not value
    back = Result.deserialize(s)
    assert back == r and pickle.loads(pickle.dumps(r)) == r
    r.save_to_file(tmp_path / "deep.vqres")
    assert Result.load_from_file(tmp_path / "deep.vqres") == r


def test_nan_in_the_attachment_equals_nan():
    a, b = chunk(0, 1), chunk(0, 1)
    for r in (a, b):  # separate NaN objects on each side
        r.attachment.update(fit=float("nan"), phase=complex(float("nan"), 1.0),
                            trace=[1.0, float("nan")], single=np.float32("nan"))
    assert a == b
    b.attachment["phase"] = complex(float("nan"), 2.0)
    assert a != b


# ---- Fields and their sweep arrays -------------------------------------------------------

def test_field_is_a_read_only_snapshot():
    r = chunk(0, 3, dims=[10])
    f = r["amp"]
    assert isinstance(f, np.ndarray) and isinstance(f, ResultField) and len(f) == 3
    with pytest.raises(ValueError):
        f[0] = 5.0
    with pytest.raises(ValueError):
        f.flags.writeable = True
    swept = f.reshape()
    r.put_data({"amp": [3.0]})
    r.concatenate(chunk(4, 5))
    assert len(f) == 3 and len(r["amp"]) == 5
    np.testing.assert_array_equal(f.reshape(), swept)
    assert np.isnan(swept[3:]).all() and not swept.flags.writeable


def arrays_behind(array):
    """The array and every array its memory is reached through."""
    while isinstance(array, np.ndarray):
        yield array
        array = array.base


def via_file(r, tmp_path):
    r.save_to_file(tmp_path / "r.vqres")
    return Result.load_from_file(tmp_path / "r.vqres")


@pytest.mark.parametrize("hand_out", [
    lambda r, _: r["amp"],
    lambda r, _: r["full_iq/q01"][1:],
    lambda r, _: r["amp"].reshape(),  # steps missing: a new array
    lambda r, _: r["amp"][:2].base,
    lambda r, _: r.serialize()["data"]["amp"],
    lambda r, _: copy.copy(r)["amp"],
    lambda r, _: copy.deepcopy(r)["amp"],
    lambda r, _: pickle.loads(pickle.dumps(r))["amp"],
    lambda r, _: Result.deserialize(r.serialize())["amp"],
    lambda r, tmp_path: via_file(r, tmp_path)["amp"],
    lambda r, _: chunk(0, 4, dims=[2, 2])["amp"].reshape(),  # steps cover the sweep: a view
])
def test_no_handed_out_array_can_be_made_writeable(tmp_path, hand_out):
    r = Result(dims=[8])
    r.put_data({"amp": [0.0, 1.0, 2.0], "full_iq/q01": np.ones((3, 2), complex)})
    got = hand_out(r, tmp_path)
    largest_held = max(got.nbytes, r["full_iq/q01"].nbytes)
    for array in arrays_behind(got):
        with pytest.raises(ValueError):
            array.setflags(write=True)
        assert array.nbytes <= largest_held  # no spare rows past the steps held
    np.testing.assert_array_equal(values(r, "amp"), [0, 1, 2])


@pytest.mark.parametrize("shots, layout", [
    (0, ((1,), 1, 10**6, "x")),
    (0, ((8, 3), 0, 8, "x")),
    (0, ((8,), 0, 8.0, "x")),
    (0, ((8,), 0, 8)),
    (0, "junk"),
    (0, ((2,), 0, 2, "[2]")),
    (0, ((8,), -1, 8, "[8]")),
    (5, ((8,), 0, 8, "x")),
    (5, ((8, 4), 0, 8, "x")),
])
def test_a_changed_sweep_layout_is_refused(shots, layout):
    r = Result(dims=[8])
    r.put_data({"f": [[1.0] * shots if shots else 1.0] * 4})
    f = r["f"]
    f._ResultField__layout = layout
    with pytest.raises(ValueError):
        f.reshape()


@pytest.mark.parametrize("dims, steps, shots, shape", [
    ([101, 1, 1], 101, 0, (101,)),
    ([2, 3, 1], 6, 0, (2, 3)),
    ([2, 3, 1], 4, 5, (2, 3, 5)),
    ([1, 1, 1], 1, 5, (1, 5)),
    ([1, 1, 1], 1, 0, (1,)),
    ([], 1, 0, (1,)),
    ([4, 0, 2], 3, 0, (4, 1, 2)),
    (None, 3, 2, (3, 2)),
])
def test_sweep_array_shapes(dims, steps, shots, shape):
    r = Result(dims=dims)
    entry = (lambda i: [complex(i, k) for k in range(shots)]) if shots else (lambda i: float(i))
    r.put_data({"f": [entry(i) for i in range(steps)]})
    swept = r["f"].reshape()
    assert swept.shape == shape
    flat = swept.reshape(-1, shots) if shots else swept.reshape(-1)
    # Flat index = step id, dimension 0 outermost.
    for i in range(steps):
        np.testing.assert_array_equal(flat[i], entry(i))
    assert np.isnan(flat[steps:]).all()


def test_complex_shots_grid_with_missing_steps():
    r = Result(dims=[2, 3, 1])
    r.put_data({"full_iq/q01": np.full((4, 5), 1 + 2j)})
    swept = r["full_iq/q01"].reshape()
    assert swept.shape == (2, 3, 5) and swept.dtype == np.complex128
    assert np.isnan(swept[1, 1:].real).all() and np.isnan(swept[1, 1:].imag).all()
    f = r["full_iq/q01"]
    assert len(f) == 4 and f[2:].shape == (2, 5)
    np.testing.assert_array_equal(np.real(f[2:]), np.ones((2, 5)))


def test_sweep_array_of_a_later_chunk_places_steps_by_id():
    r = chunk(3, 5, dims=[6])
    np.testing.assert_array_equal(r["amp"].reshape(), [np.nan] * 3 + [3, 4, np.nan])
    assert values(r, "amp")[0] == 3.0  # entry i is step item_id_start + i


def test_full_sweep_is_a_view_and_repeated_reads_are_cached():
    r = chunk(0, 6, dims=[2, 3])
    swept = r["amp"].reshape()
    assert np.shares_memory(swept, r["amp"]) and swept.shape == (2, 3)
    partial = chunk(0, 4, dims=[2, 3])
    assert partial["amp"].reshape() is partial["amp"].reshape()
    first = partial["amp"].reshape()
    partial.put_data({"amp": [9.0]})
    assert partial["amp"].reshape() is not first and partial["amp"].reshape()[1, 1] == 9.0


def test_views_and_explicit_shapes_are_ndarray_behaviour():
    r = chunk(0, 4, dims=[4])
    f = r["amp"]
    assert f.reshape(2, 2).shape == (2, 2) and f.reshape((4, 1)).shape == (4, 1)
    assert np.reshape(f, (2, 2)).shape == (2, 2)
    view = f[1:]
    plain = view.reshape()
    assert type(plain) is np.ndarray and plain.shape == (3,)


def test_step_beyond_the_sweep_refused_when_shaped():
    r = chunk(0, 4, dims=[2, 1, 1])
    assert len(r["amp"]) == 4  # the data is kept
    with pytest.raises(ValueError) as err:
        r["amp"].reshape()
    assert str(err.value) == "Unsupported dimension settings: [2, 1, 1]."


# ---- concatenate and merge_from_objs -------------------------------------------------------

def test_concatenate_checks_the_order_and_changes_nothing_on_refusal():
    acc = Result(False, False)
    acc.concatenate(chunk(0, 10))
    assert acc.item_id_end == 9 and acc.keys() == ["amp"]
    with pytest.raises(RuntimeError) as err:
        acc.concatenate(chunk(20, 25))
    assert str(err.value) == ORDER_TEXT.format(9, 10, 20)
    with pytest.raises(RuntimeError):
        acc.concatenate(chunk(5, 12))
    assert acc.item_id_end == 9 and acc.length == 10
    with pytest.raises(TypeError):
        acc.concatenate({"amp": [1.0]})


def test_concatenate_joins_fields_flags_attachment_and_dims():
    acc = Result(False, False)
    c0 = chunk(0, 2, fields=("a",))
    c0.attachment.update(exp_id=5, start_time=1.5)
    c1 = chunk(2, 3, dims=[4], final=True, fields=("b",))
    c1.attachment["end_time"] = 2.5
    acc.concatenate(c0)
    acc.concatenate(c1)
    assert acc.keys() == ["a", "b"]
    np.testing.assert_array_equal(values(acc, "a"), [0, 1, np.nan])
    np.testing.assert_array_equal(values(acc, "b"), [np.nan, np.nan, 2])
    assert acc.final is True and acc.complete is False
    assert acc.attachment == {"exp_id": 5, "start_time": 1.5, "end_time": 2.5}
    assert acc.dims == [4]
    # The chunk keeps its own data.
    assert c1.length == 1 and c1.keys() == ["b"]


def test_concatenate_with_itself_does_not_deadlock():
    empty = Result()
    empty.concatenate(empty)
    r = chunk(0, 2)
    with pytest.raises(RuntimeError):
        r.concatenate(r)
    with pytest.raises(RuntimeError):
        r.merge_from_objs([chunk(2, 3), r])
    assert r.length == 2


def test_merge_of_saved_chunks_leaves_missing_steps_nan(tmp_path):
    dims = [40, 1, 1]
    parts = [chunk(0, 10, dims), chunk(10, 20, dims), chunk(30, 40, dims, final=True)]
    loaded = []
    for i, part in enumerate(parts):
        path = tmp_path / f"{i}.vqres"
        part.save_to_file(path)
        loaded.append(Result.load_from_file(str(path)))
    merged = Result(False, False)
    merged.merge_from_objs(loaded)
    assert merged.length == 40 and merged.item_id_end == 39 and merged.final is True
    got = values(merged, "amp")
    assert np.isnan(got[20:30]).all()
    np.testing.assert_array_equal(got[:20], np.arange(20))
    np.testing.assert_array_equal(got[30:], np.arange(30, 40))
    assert merged["amp"].reshape().shape == (40,)


@pytest.mark.parametrize("starts, end", [([0, 10, 5], 14), ([0, 0], 9), ([10, 5], 14)])
def test_merge_refuses_overlap_or_going_back_all_or_nothing(starts, end):
    target = chunk(0, 2, fields=("old",))
    target.attachment["keep"] = 1
    parts = []
    for s in starts:
        part = chunk(s + 2, s + 7)
        part.attachment["x"] = s
        parts.append(part)
    with pytest.raises(RuntimeError) as err:
        target.merge_from_objs(parts)
    assert str(err.value).startswith("Current Result object is ending at step ")
    assert target.length == 2 and target.keys() == ["old"] and target.attachment == {"keep": 1}


def test_merge_refuses_an_empty_chunk_that_goes_back():
    target = chunk(0, 10)
    with pytest.raises(RuntimeError) as err:
        target.merge_from_objs([chunk(10, 12), chunk(5, 5)])
    assert str(err.value) == ORDER_TEXT.format(11, 12, 5)
    assert target.length == 10


@pytest.mark.parametrize("join", [lambda t, parts: t.merge_from_objs(parts),
                                  lambda t, parts: t.concatenate(parts[-1])])
@pytest.mark.parametrize("spoilt", ["target", "chunk"])
def test_attachment_that_is_not_a_dict_is_refused_before_any_change(join, spoilt):
    target = chunk(0, 2)
    target.attachment["keep"] = 1
    part = chunk(2, 4, dims=[4], final=True)
    (target if spoilt == "target" else part).attachment = None
    with pytest.raises(TypeError):
        join(target, [chunk(2, 2), part])
    assert (target.length, target.final, target.dims) == (2, False, None)
    if spoilt == "chunk":
        assert target.attachment == {"keep": 1}


@pytest.mark.parametrize("arg, exc, text", [
    ([], RuntimeError, "No result object input."),
    ((), RuntimeError, "No result object input."),
    ({"a": 1}, TypeError, None),
    ([chunk(0, 1), "x"], TypeError, None),
])
def test_merge_argument_refusals(arg, exc, text):
    with pytest.raises(exc) as err:
        Result().merge_from_objs(arg)
    if text:
        assert str(err.value) == text


def test_merge_continues_a_held_result_and_merges_real_into_complex():
    target = chunk(0, 3, fields=("z",))
    z = chunk(3, 5, fields=("z", "new"))
    z.put_data({"z": [1j]})
    target.merge_from_objs((z, chunk(6, 6), chunk(6, 8, fields=("new",))))
    assert target.length == 8 and target["z"].dtype == np.complex128
    np.testing.assert_array_equal(values(target, "z"), [0, 1, 2, 3, 4, 1j, np.nan, np.nan])
    np.testing.assert_array_equal(values(target, "new"), [np.nan] * 3 + [3.1, 4.1, np.nan, 6, 7])


def test_merge_keeps_every_chunks_attachment():
    first, last = chunk(0, 1), chunk(1, 2, final=True)
    first.attachment.update(exp_id=1, start_time=1.0)
    last.attachment["end_time"] = 9.0
    target = Result(False, False)
    target.merge_from_objs([first, last])
    assert target.attachment == {"exp_id": 1, "start_time": 1.0, "end_time": 9.0}


# ---- Serialised form -----------------------------------------------------------------------

class PlainDataUnpickler(pickle.Unpickler):
    """Admits builtins' plain data and numpy's array reconstruction only."""

    ALLOWED = {("numpy.core.multiarray", "_reconstruct"), ("numpy", "ndarray"), ("numpy", "dtype")}

    def find_class(self, module, name):
        if (module, name) in self.ALLOWED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"{module}.{name} is not allowed")


def rich_result():
    r = Result(complete=False, final=False, chunk_id=1, item_id_start=4, data=None, dims=[10])
    r.put_data({"amp": [1.0, 2.0, 3.0, 4.0], "full_iq/q01": [[1j, 2], [3, 4], [5, 6], [7, 8j]]})
    r.attachment.update(exp_id=np.int64(3), start=np.float32(1.5), names=("a", "b"), nested={"k": [1, None]})
    return r


def test_serialized_form_is_plain_and_shares_nothing():
    r = rich_result()
    s = r.serialize()
    assert list(s) == ["format", "version", "complete", "final", "chunk_id", "item_id_start",
                       "item_id_end", "dims", "attachment", "data"]
    assert (s["format"], s["version"], s["item_id_end"], s["dims"]) == ("vqres", 1, 7, [10])
    assert type(s["attachment"]["exp_id"]) is int and type(s["attachment"]["start"]) is float
    assert s["attachment"]["names"] == ["a", "b"]
    assert s["data"]["amp"].dtype == np.float64 and not s["data"]["amp"].flags.writeable
    assert s["data"]["full_iq/q01"].shape == (4, 2)
    copy_ = Result.deserialize(s)
    assert copy_ == r
    r.put_data({"amp": [5.0]})
    r.attachment["nested"]["k"].append(2)
    assert copy_.length == 4 and copy_.attachment["nested"] == {"k": [1, None]}
    # What the direct line's restricted pickle reader admits is enough.
    back = PlainDataUnpickler(io.BytesIO(pickle.dumps(copy_.serialize()))).load()
    assert Result.deserialize(back) == copy_


def test_serialize_refuses_attachment_values_that_are_not_plain():
    r = Result()
    r.attachment["obj"] = object()
    with pytest.raises(TypeError):
        r.serialize()


def broken(change):
    s = rich_result().serialize()
    change(s)
    return s


@pytest.mark.parametrize("payload", [
    "not a dict",
    broken(lambda s: s.pop("data")),
    broken(lambda s: s.pop("item_id_end")),
    broken(lambda s: s.update(format="other")),
    broken(lambda s: s.update(version=2)),
    broken(lambda s: s.update(final="yes")),
    broken(lambda s: s.update(chunk_id=1.5)),
    broken(lambda s: s.update(item_id_end=8)),
    broken(lambda s: s.update(item_id_end=1)),
    broken(lambda s: s.update(dims=[-1])),
    broken(lambda s: s.update(attachment=[1])),
    broken(lambda s: s["attachment"].update(bad=object())),
    broken(lambda s: s["data"].update(amp=np.arange(3.0))),
    broken(lambda s: s["data"].update(amp=np.array(["a"] * 4))),
    broken(lambda s: s["data"].update(amp=np.array([object()] * 4))),
    broken(lambda s: s["data"].update(amp=np.zeros((4, 1, 1)))),
    broken(lambda s: s["data"].update(amp=[1.0, [2.0], 3.0, 4.0])),
    broken(lambda s: s["data"].update({b"amp": np.zeros(4)})),
])
def test_deserialize_refusals(payload):
    with pytest.raises(ValueError) as err:
        Result.deserialize(payload)
    assert str(err.value) == DATA_WRONG


# ---- Result files --------------------------------------------------------------------------

def test_file_round_trip_and_msgpack_numpy_interop(tmp_path):
    r = rich_result()
    r.attachment["phase"] = 1 + 2j
    path = tmp_path / "complete_7.vqres"
    r.save_to_file(path)
    assert path.read_bytes() == msgpack_numpy.packb(r.serialize())
    assert Result.load_from_file(path) == r
    plain = msgpack_numpy.unpackb(path.read_bytes())
    np.testing.assert_array_equal(plain["data"]["full_iq/q01"], r["full_iq/q01"])
    assert plain["attachment"]["phase"] == 1 + 2j
    other = tmp_path / "other.vqres"
    other.write_bytes(msgpack_numpy.packb(r.serialize()))
    assert Result.load_from_file(other) == r
    # Saving again replaces the file whole, with the mode of a plain write.
    r.put_data({"amp": [9.0]})
    r.save_to_file(str(path))
    assert Result.load_from_file(path).length == 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["complete_7.vqres", "other.vqres"]
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


def test_file_of_more_parts_than_one_system_call_takes(tmp_path):
    # 1,500 fields: several thousand parts, past the most one gathered write may carry.
    r = Result(dims=[2])
    r.put_data({f"avg_iq/q{k:04d}_amp": [k + 0.5, -k] for k in range(1500)})
    path = tmp_path / "wide.vqres"
    r.save_to_file(path)
    assert path.read_bytes() == msgpack_numpy.packb(r.serialize())
    assert Result.load_from_file(path) == r


@pytest.mark.parametrize("value", [
    [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1],
    [-1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
    ["", "x" * 31, "x" * 32, "é" * 128, "x" * 65535, "x" * 65536],
    [b"", b"y" * 255, b"y" * 256, b"y" * 70000],
    [None, True, False, 0.1, -0.0, float("inf"), 1 + 2j, (1, 2)],
    [list(range(15)), list(range(16)), list(range(70000)), {str(i): i for i in range(16)}, {1: "a"}],
])
def test_result_file_bytes_are_msgpack_numpy_bytes(tmp_path, value):
    r = chunk(0, 2, fields=("a", "b"))
    r.attachment["v"] = value
    path = tmp_path / "f.vqres"
    r.save_to_file(path)
    assert path.read_bytes() == msgpack_numpy.packb(r.serialize())


class ExtraSerialized(Result):
    """A result whose serialised form carries one more attachment value of any kind."""

    extra = None

    def serialize(self):
        s = super().serialize()
        s["attachment"]["extra"] = self.extra
        return s


@pytest.mark.parametrize("extra", [
    memoryview(b"abc"), bytearray(b"abc"), b"abc", np.arange(3, dtype=np.int16),
    np.array([1.0, 2.0], dtype=">f8"), np.float32(1.5), (1, 2), 1 + 2j,
    collections.OrderedDict(a=1), [True, {1: None}],
])
def test_other_serialized_values_are_written_by_msgpack(tmp_path, extra):
    r = ExtraSerialized(dims=[2])
    r.put_data({"a": [1.0, 2.0], "z": [1j, 2.0]})
    r.extra = extra
    path = tmp_path / "x.vqres"
    r.save_to_file(path)
    assert path.read_bytes() == msgpack.packb(r.serialize(), default=msgpack_numpy.encode)
    back = Result.load_from_file(path)
    assert back.length == 2 and back["z"].dtype == np.complex128 and "extra" in back.attachment


def test_nan_in_the_attachment_survives_a_file(tmp_path):
    r = chunk(0, 2)
    r.attachment.update(fit=float("nan"), phase=complex(float("nan"), 1.0), trace=[float("nan")])
    r.save_to_file(tmp_path / "n.vqres")
    assert Result.load_from_file(tmp_path / "n.vqres") == r


@pytest.mark.parametrize("change", [
    dict(item_id_start=-2**63, item_id_end=2**63 - 1),
    dict(item_id_start=2**62 + 1, item_id_end=2**62),
    dict(item_id_start=0, item_id_end=10**12),  # steps claimed, no field holds them
    dict(dims=[2**40, 2**40]),
    dict(dims=[2**63]),
])
def test_ids_and_dims_out_of_range_in_a_file_are_refused(tmp_path, change):
    payload = Result().serialize()
    payload.update(change)
    path = tmp_path / "big.vqres"
    path.write_bytes(msgpack.packb(payload))
    with pytest.raises(ValueError) as err:
        Result.load_from_file(path)
    assert str(err.value) == DATA_WRONG


def test_save_keeps_an_existing_files_mode_and_takes_names_up_to_the_limit(tmp_path):
    path = tmp_path / "complete_1.vqres"
    chunk(0, 1).save_to_file(path)
    path.chmod(0o640)
    chunk(0, 2).save_to_file(path)
    assert path.stat().st_mode & 0o7777 == 0o640
    longest = tmp_path / ("c" * (os.pathconf(tmp_path, "PC_NAME_MAX") - 6) + ".vqres")
    chunk(0, 3).save_to_file(longest)
    assert Result.load_from_file(longest).length == 3
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, longest.name])


def test_loaded_result_grows_independently_of_its_file(tmp_path):
    path = tmp_path / "c.vqres"
    chunk(0, 3).save_to_file(path)
    a, b = Result.load_from_file(path), Result.load_from_file(path)
    a.put_data({"amp": [7.0]})
    a.concatenate(chunk(4, 6))
    assert b.length == 3 and a.length == 6
    np.testing.assert_array_equal(values(a, "amp"), [0, 1, 2, 7, 4, 5])


def test_other_widths_and_byte_orders_convert(tmp_path):
    def arr(a):
        return {b"nd": True, b"type": a.dtype.str, b"kind": b"", b"shape": list(a.shape), b"data": a.tobytes()}

    payload = chunk(0, 3).serialize()
    payload["data"] = {"be": arr(np.array([1.0, 2.0, 3.0], dtype=">f8")),
                       "i": arr(np.array([1, 2, 3], dtype="<i4")),
                       "c": arr(np.array([1j, 2, 3], dtype=">c8")),
                       "b": {b"nd": True, b"type": "|b1", b"shape": [3], b"data": b"\x01\x00\x01"}}
    payload["attachment"] = {"n": {b"nd": False, b"type": "<i8", b"data": np.int64(5).tobytes()}}
    path = tmp_path / "x.vqres"
    path.write_bytes(msgpack.packb(payload))
    r = Result.load_from_file(path)
    np.testing.assert_array_equal(values(r, "be"), [1, 2, 3])
    np.testing.assert_array_equal(values(r, "c"), [1j, 2, 3])
    np.testing.assert_array_equal(values(r, "b"), [1, 0, 1])
    assert r["i"].dtype == np.float64 and r.attachment == {"n": 5}



# Files read natively and through msgpack's own unpackb (a replacement is always called, so a
# wrapper of it makes the library read the file) give the same result: rows, their types
# and flags, field order, ids, flags, dims and attachment.
def library_reading(monkeypatch):
    calls = []
    library = msgpack.unpackb

    def wrapper(*args, **kwargs):
        calls.append(args[0])
        return library(*args, **kwargs)

    monkeypatch.setattr(msgpack, "unpackb", wrapper)
    return calls


def described(result):
    form = result.serialize()
    data = form.pop("data")
    fields = [(k, a.dtype.str, a.shape, a.tobytes(), a.flags.aligned, a.flags.writeable)
              for k, a in data.items()]
    return type(result), repr(form), fields


def shifted(name_length, data, dims=None, attachment=None, start=0, chunk_id=3, final=True):
    """A result whose first field's name has `name_length` characters: the rows of each
    field then sit at another offset of the file's bytes (aligned for numpy or not)."""
    r = Result(complete=False, final=final, chunk_id=chunk_id, item_id_start=start, data=None,
               dims=dims)
    r.put_data({("k" * name_length if i == 0 else key): value
                for i, (key, value) in enumerate(data.items())})
    r.attachment.update(attachment or {})
    return r


FIVE_STEPS = np.arange(5.0)


@pytest.mark.parametrize("name_length", range(1, 9))
@pytest.mark.parametrize("made", [
    lambda n: shifted(n, {"a": FIVE_STEPS, "z": FIVE_STEPS + 1j * FIVE_STEPS}),
    lambda n: shifted(n, {"shots": np.arange(15.0).reshape(5, 3), "é/ü": FIVE_STEPS}, dims=[5, 1]),
    lambda n: shifted(n, {"a": FIVE_STEPS}, start=-2, chunk_id=2**63 - 1, final=False,
                      attachment={"fit": [1, 2.5, None, "s", {"n": np.arange(3.0)}], "c": 1 + 2j,
                                  "nan": float("nan"), "b": b"raw", 7: {"deep": [[1]]}}),
    lambda n: Result(complete=True, final=True, chunk_id=0, item_id_start=4, data=None, dims=[0]),
])
def test_files_read_natively_are_what_the_library_reading_gives(tmp_path, monkeypatch, made,
                                                                name_length):
    path = tmp_path / "c.vqres"
    made(name_length).save_to_file(path)
    native = Result.load_from_file(path)
    calls = library_reading(monkeypatch)
    assert described(native) == described(Result.load_from_file(path))
    assert len(calls) == 1
    # The rows read in place outlive the file's bytes and grow like any others.
    if native.length:
        before = described(native)[2]
        native.concatenate(shifted(name_length, {k: np.asarray(native[k])
                                                 for k in native.keys()},
                                   start=native.item_id_end + 1))
        assert [f[3] for f in described(native)[2]] == [f[3] * 2 for f in before]


def array_map(a, change=()):
    return {b"nd": True, b"type": a.dtype.str, b"kind": b"", b"shape": list(a.shape),
            b"data": a.tobytes(), **dict(change)}


@pytest.mark.parametrize("edit", [
    lambda p: p.update(extra="ignored by the reader"),
    lambda p: p["data"].update(be=array_map(np.arange(5.0, dtype=">f8"))),
    lambda p: p["data"].update(i=array_map(np.arange(5, dtype="<i8"))),
    lambda p: p["data"].update(b={k: v for k, v in array_map(FIVE_STEPS).items() if k != b"kind"}),
    lambda p: p.update(chunk_id=2**63),
    lambda p: p.update(chunk_id=True),
    lambda p: p.update(version=1.0),
    lambda p: p.update(dims=(2, -1)),
    lambda p: p.update(item_id_end=3),
    lambda p: p["data"].update(s=array_map(np.ones((5, 0)))),
    lambda p: p["data"].update(t=array_map(FIVE_STEPS, {b"kind": b"x"})),
    lambda p: p["data"].update(u=array_map(FIVE_STEPS, {b"extra": 1})),
    lambda p: p["attachment"].update(x=msgpack.ExtType(1, b"e")),
    lambda p: p.update(attachment={b"nd": True}),
    lambda p: p.update(attachment=[1]),
])
def test_other_files_are_read_by_the_library_alike(tmp_path, monkeypatch, edit):
    payload = chunk(0, 5, fields=("a", "z")).serialize()
    edit(payload)
    path = tmp_path / "o.vqres"
    path.write_bytes(msgpack.packb(payload, default=msgpack_numpy.encode))

    def outcome():
        try:
            return described(Result.load_from_file(path))
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            return type(error), str(error)

    native = outcome()
    library_reading(monkeypatch)
    assert native == outcome()



def one_field_file(shape, type_="<f8", data=b"", rows=None):
    """The bytes of a result file whose one field declares `shape` over `data`."""
    payload = chunk(0, 0).serialize()
    rows = shape[0] if rows is None else rows
    payload["item_id_end"] = rows - 1
    payload["data"] = {"x": {b"nd": True, b"type": type_, b"kind": b"", b"shape": list(shape),
                             b"data": data}}
    return msgpack.packb(payload)


# Declared shapes whose sizes wrap around 2**64 (or 2**63) in one product or another: the
# row's bytes (width times item size), rows times those bytes, or both.
@pytest.mark.parametrize("shape, type_, data", [
    ([1, 2**61], "<f8", b""),                  # width * 8 wraps to 0
    ([1, 2**60], "<c16", b""),                 # width * 16 wraps to 0
    ([1, 2**61 + 1], "<f8", b"\0" * 8),        # wraps to 8: one row's worth of data
    ([2, 2**63 // 8], "<f8", b""),             # width * 8 is 2**63, past the signed range
    ([2**61, 1], "<f8", b""),                  # rows * 8 wraps
    ([2**60 + 1, 1], "<c16", b"\0" * 16),
    ([2**62, 2**62], "<f8", b""),
    ([0, 2**61], "<f8", b""),                  # no rows, a row too large for numpy
    ([0, 2**62], "<c16", b""),
    ([2**61], "<f8", b""),
    ([2**63 - 1], "<f8", b""),
])
def test_declared_sizes_that_wrap_are_refused_as_the_library_refuses_them(
        tmp_path, monkeypatch, shape, type_, data):
    path = tmp_path / "wrapped.vqres"
    path.write_bytes(one_field_file(shape, type_, data, rows=1 if shape[0] == 0 else None))
    with pytest.raises(ValueError) as native:
        Result.load_from_file(path)
    assert str(native.value) == DATA_WRONG
    library_reading(monkeypatch)
    with pytest.raises(ValueError) as library:
        Result.load_from_file(path)
    assert str(library.value) == str(native.value)


def test_a_field_of_no_rows_and_a_wide_row_reads_as_the_library_reads_it(tmp_path, monkeypatch):
    # (0, 2**59) float64: numpy takes it (its byte count, 2**62, fits), so both readings do.
    path = tmp_path / "wide.vqres"
    path.write_bytes(one_field_file([0, 2**59], rows=0))
    native = Result.load_from_file(path)
    assert native == native and native["x"].shape == (0, 2**59)
    library_reading(monkeypatch)
    assert described(native) == described(Result.load_from_file(path))
    with pytest.raises(ValueError):  # rows of another width
        native.concatenate(chunk(0, 1, fields=("x",)))


def test_a_field_written_twice_is_read_as_the_library_reads_it(tmp_path, monkeypatch):
    packer = msgpack.Packer(default=msgpack_numpy.encode)
    payload = chunk(0, 2, fields=("a",)).serialize()
    raw = packer.pack_map_header(len(payload))
    for key, value in payload.items():
        raw += packer.pack(key)
        if key == "data":  # "a", then "b", then "a" again with other rows
            raw += packer.pack_map_header(3) + b"".join(
                packer.pack(k) + packer.pack(np.array(v)) for k, v in
                [("a", [1.0, 2.0]), ("b", [3.0, 4.0]), ("a", [5.0, 6.0])])
        else:
            raw += packer.pack(value)
    path = tmp_path / "twice.vqres"
    path.write_bytes(raw)
    native = described(Result.load_from_file(path))
    library_reading(monkeypatch)
    assert native == described(Result.load_from_file(path))
    assert np.frombuffer(native[2][0][3]).tolist() == [5.0, 6.0]

def test_a_replaced_unpackb_reads_every_file(tmp_path, monkeypatch):
    path = tmp_path / "c.vqres"
    chunk(0, 3).save_to_file(path)
    monkeypatch.setattr(msgpack, "unpackb", lambda data, **options: {"format": "other"})
    with pytest.raises(ValueError) as err:
        Result.load_from_file(path)
    assert str(err.value) == DATA_WRONG


def test_an_unpackb_replaced_before_the_import_reads_every_file(run_snippet):
    proc = run_snippet("""
        import msgpack
        library, seen = msgpack.unpackb, []
        msgpack.unpackb = lambda data, **options: seen.append(len(data)) or library(data, **options)
        from solvarin_client.experiment.result import Result
        Result(False, False, 0, 0, {"a": [1.0, 2.0]}, None).save_to_file("r.vqres")
        print(Result.load_from_file("r.vqres").length, len(seen))
    """)
    assert proc.stdout.split() == ["2", "1"]


class MakesMarker:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def packed_with_array(array_map):
    payload = chunk(0, 1).serialize()
    payload["data"]["amp"] = array_map
    return msgpack.packb(payload)


@pytest.mark.parametrize("kind, type_", [(b"O", "|O"), (b"", "|O"), (b"V", "|V8"), (b"", "<U1"),
                                         (b"", "<M8[s]"), (b"", "[('a', '<f8')]")])
def test_object_and_other_kinds_are_refused_without_unpickling(tmp_path, kind, type_):
    marker = tmp_path / "marker"
    raw = packed_with_array({b"nd": True, b"type": type_, b"kind": kind, b"shape": [1],
                             b"data": pickle.dumps(np.array([MakesMarker(str(marker))], dtype=object))})
    path = tmp_path / "evil.vqres"
    path.write_bytes(raw)
    with pytest.raises(ValueError) as err:
        Result.load_from_file(path)
    assert str(err.value) == DATA_WRONG
    assert not marker.exists()


@pytest.mark.parametrize("raw", [
    None,  # truncated, filled in below
    b"",
    b"\xc1",
    msgpack.packb([1, 2]),
    msgpack.packb({"format": "vqres"}),
    packed_with_array({b"nd": True, b"type": "<f8", b"kind": b"", b"shape": [2], b"data": b"\0" * 8}),
    packed_with_array({b"nd": True, b"type": "<f8", b"kind": b"", b"shape": [-1], b"data": b""}),
    packed_with_array({b"nd": True, b"type": "nonsense", b"kind": b"", b"shape": [1], b"data": b"\0" * 8}),
    packed_with_array(msgpack.ExtType(5, b"\0" * 8)),
    packed_with_array(msgpack.Timestamp(1, 0)),
    msgpack.packb(chunk(0, 2).serialize(), default=msgpack_numpy.encode) + b"\0",
])
def test_undecodable_files_raise_value_error(tmp_path, raw):
    if raw is None:
        full = msgpack.packb(chunk(0, 100).serialize(), default=msgpack_numpy.encode)
        raw = full[: len(full) // 2]
    path = tmp_path / "bad.vqres"
    path.write_bytes(raw)
    with pytest.raises(ValueError) as err:
        Result.load_from_file(path)
    assert str(err.value) == DATA_WRONG


def test_truncated_file_error_comes_from_the_decoder(tmp_path):
    path = tmp_path / "t.vqres"
    chunk(0, 50).save_to_file(path)
    path.write_bytes(path.read_bytes()[:-10])
    with pytest.raises(ValueError) as err:
        Result.load_from_file(path)
    assert err.value.__cause__ is not None


def test_file_errors_are_the_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        Result.load_from_file(tmp_path / "missing.vqres")
    assert err.value.filename == str(tmp_path / "missing.vqres")
    with pytest.raises(IsADirectoryError):
        Result.load_from_file(tmp_path)
    with pytest.raises(FileNotFoundError):
        chunk(0, 1).save_to_file(tmp_path / "no_dir" / "x.vqres")


def test_failed_save_leaves_the_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "complete_1.vqres"
    chunk(0, 3).save_to_file(path)
    before = path.read_bytes()
    bad = chunk(0, 5)
    bad.attachment["x"] = object()
    with pytest.raises(TypeError):
        bad.save_to_file(path)
    busy = tmp_path / "busy"
    (busy / "inside").mkdir(parents=True)
    with pytest.raises(OSError):
        chunk(0, 5).save_to_file(busy)  # the rename over a folder fails after the write
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["busy", "complete_1.vqres"]


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith((".vqtmp-", ".vqres-")))


def killed_while_saving(target):
    """The pid of a child killed (SIGKILL) while it was writing `target`, its temporary left."""
    import signal
    import subprocess
    import sys
    import time

    code = ("import sys, numpy as np\n"
            "from solvarin_client.experiment.result import Result\n"
            "r = Result(False, False, 0, 0, {'a': np.zeros(2_000_000)}, None)\n"
            "while True: r.save_to_file(sys.argv[1])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code, str(target)], env=env)
    try:
        deadline = time.monotonic() + 60
        while not any(name.startswith(f".vqtmp-{child.pid}.") for name in temporaries(target.parent)):
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.001)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    return child.pid


@pytest.mark.parametrize("name_length", [len("complete_7.vqres"), None])  # None: the longest
def test_the_temporary_of_a_killed_save_goes_with_the_next_save_and_a_live_ones_stays(
        tmp_path, name_length):
    import subprocess

    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    target = tmp_path / ("complete_7.vqres" if name_length else "c" * (longest - 6) + ".vqres")
    dead = killed_while_saving(target)
    [left] = temporaries(tmp_path)
    if name_length:
        assert left.startswith(f".vqtmp-{dead}.") and "-complete_7.vqres-" in left
    assert len(left) <= longest
    # Beside it: a temporary of a process that lives, the killed one's of another file, and
    # one named as older versions named theirs; a dead writer's go whatever file they were of.
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        live = left.replace(f"-{dead}.", f"-{sleeper.pid}.", 1)
        other = f".vqtmp-{dead}-complete_8.vqres-Ab12Cd"
        older = f".vqres-{dead}-complete_9.vqres-Xy34Zw"
        (tmp_path / live).write_bytes(b"a live writer's rows")
        (tmp_path / other).write_bytes(b"another file's rows")
        (tmp_path / older).write_bytes(b"an older writer's rows")
        chunk(0, 3).save_to_file(target)
        assert temporaries(tmp_path) == [live]
        assert (tmp_path / live).read_bytes() == b"a live writer's rows"
        assert Result.load_from_file(target).length == 3
    finally:
        sleeper.kill()
        sleeper.wait()
    # The writer gone: this process's later saves into the folder do not list it again, the
    # next process's first save removes its temporary.
    chunk(0, 4).save_to_file(target)
    assert temporaries(tmp_path) == [live]
    code = ("import sys\n"
            "from solvarin_client.experiment.result import Result\n"
            "Result(False, False, 0, 0, {'a': [1.0]}, None).save_to_file(sys.argv[1])\n")
    subprocess.run([sys.executable, "-c", code, str(target)], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert temporaries(tmp_path) == []


# ---- The class: subclassing, copies, concurrency ----------------------------------------

def test_subclass_without_super_init_and_classmethods_build_it(tmp_path):
    class Mine(Result):
        def __init__(self):
            self.extra = 1

    m = Mine()
    m.put_data({"a": [1.0]})
    assert m.length == 1 and m.attachment == {} and m.keys() == ["a"]
    m.save_to_file(tmp_path / "m.vqres")
    assert type(Mine.load_from_file(tmp_path / "m.vqres")) is Mine
    assert type(Mine.deserialize(m.serialize())) is Mine


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_are_independent(make_copy):
    r = chunk(0, 3, dims=[8])
    r.attachment["k"] = 1
    r.me = r
    c = make_copy(r)
    assert c == r and type(c) is Result
    deep = make_copy is copy.deepcopy
    assert c.me is (c if deep else r)
    # A shallow copy shares the steps held (which never change); a deep one shares nothing.
    assert np.shares_memory(c["amp"], r["amp"]) is not deep
    c.put_data({"amp": [10.0], "new": [1.0]})
    c.attachment["k"] = 2
    r.put_data({"amp": [20.0]})
    assert values(r, "amp")[3] == 20.0 and values(c, "amp")[3] == 10.0
    assert r.keys() == ["amp"] and r.attachment == {"k": 1}


# What a caller may hold of a result's rows while it grows on.
HOLDERS = {
    "nothing": lambda r: None,
    "field": lambda r: r["a"],
    "slice of a field": lambda r: np.asarray(r["a"])[5:],
    "base of a field": lambda r: r["a"].base,
    "serialised array": lambda r: r.serialize()["data"]["a"],
    "memoryview of a field": lambda r: memoryview(r["a"]),
    "sweep view of a field": lambda r: r["a"].reshape(),
    "shallow copy": lambda r: copy.copy(r),
}


@pytest.mark.parametrize("hold", list(HOLDERS))
def test_large_columns_grow_and_keep_what_was_handed_out(hold):
    """Past a megabyte a growing column may grow in place, but only while nothing besides
    the result holds its rows: whatever was handed out keeps the rows it had."""
    r = Result()
    expected = np.empty(0)
    handed = []
    for step in range(12):
        block = np.arange(step * 40_000, (step + 1) * 40_000, dtype=np.float64)
        a = block * (1 + 1j) if step == 9 else block  # a real column turns complex
        r.put_data({"a": a, "z": block * 1j})
        expected = np.concatenate([expected, a])
        if step in (3, 7, 10):
            held = HOLDERS[hold](r)
            if held is not None:
                handed.append((held, expected.copy()))
    np.testing.assert_array_equal(values(r, "a"), expected)
    np.testing.assert_array_equal(values(r, "z"), np.arange(480_000.0) * 1j)
    for held, then in handed:
        if hold == "slice of a field":
            then = then[5:]
        rows = values(held, "a") if isinstance(held, Result) else np.asarray(held)
        np.testing.assert_array_equal(rows, then)
    if hold == "shallow copy":
        copy_of = handed[0][0]
        copy_of.put_data({"a": [-1.0]})
        r.put_data({"a": [-2.0]})
        assert values(copy_of, "a")[-1] == -1.0 and values(r, "a")[-1] == -2.0
        assert copy_of.length == 160_001 and r.length == 480_001


def test_pickled_result_keeps_its_data_and_own_attributes():
    r = rich_result()
    r.note = "mine"
    back = pickle.loads(pickle.dumps(r))
    assert back == r and back.note == "mine" and back.attachment == r.attachment
    back.put_data({"amp": [1.0]})
    assert r.length == 4


# Every way into the native store, with the store attribute replaced by something else.
STORE_READERS = {
    "len": lambda r, _: len(r), "repr": lambda r, _: repr(r), "bool": lambda r, _: bool(r),
    "keys": lambda r, _: r.keys(),
    "keys(hierarchy)": lambda r, _: r.keys(True), "items": lambda r, _: r.items(),
    "[]": lambda r, _: r["amp"], "in": lambda r, _: "amp" in r, "iter": lambda r, _: list(r),
    "copy": lambda r, _: copy.copy(r), "deepcopy": lambda r, _: copy.deepcopy(r),
    "pickle": lambda r, _: pickle.dumps(r),
    "serialize": lambda r, _: r.serialize(), "__getstate__": lambda r, _: r.__getstate__(),
    "save_to_file": lambda r, path: r.save_to_file(path),
    "==": lambda r, _: r == chunk(0, 2), "== (other side)": lambda r, _: chunk(0, 2) == r,
    "length": lambda r, _: r.length, "dims": lambda r, _: r.dims,
    "set complete": lambda r, _: setattr(r, "complete", True),
    "put_data": lambda r, _: r.put_data({"amp": [1.0]}),
    "__init__": lambda r, _: r.__init__(),
    "concatenate": lambda r, _: r.concatenate(chunk(2, 3)),
    "concatenate (chunk)": lambda r, _: chunk(0, 0).concatenate(r),
    "merge_from_objs": lambda r, _: r.merge_from_objs([chunk(2, 3)]),
    "merge_from_objs (chunk)": lambda r, _: chunk(0, 0).merge_from_objs([r]),
}


@pytest.mark.parametrize("replacement", [None, 3, object(), chunk(0, 1)],
                         ids=["None", "int", "object", "Result"])
@pytest.mark.parametrize("reader", list(STORE_READERS))
def test_a_replaced_store_is_refused_by_every_reader(tmp_path, reader, replacement):
    r = chunk(0, 2)
    r._Result__store = replacement
    path = tmp_path / "r.vqres"
    with pytest.raises(TypeError) as err:
        STORE_READERS[reader](r, path)
    assert str(err.value) == ("'_Result__store' must hold a native _ResultStore object, not "
                              + type(replacement).__name__)
    assert not path.exists()
    del r._Result__store
    with pytest.raises(AttributeError):
        len(r)


def test_opposite_joins_on_two_threads_do_not_deadlock():
    a, b = Result(), Result()
    a.put_data({"x": [1.0]})
    b.put_data({"x": [2.0]})

    def join(target, other):
        for _ in range(2000):
            with pytest.raises(RuntimeError):
                target.merge_from_objs([other])  # both start at 0: an overlap, refused
            target == other

    threads = [threading.Thread(target=join, args=pair, daemon=True) for pair in ((a, b), (b, a))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=20)
    assert not any(thread.is_alive() for thread in threads)


def test_a_second_import_works_beside_the_first(run_snippet):
    proc = run_snippet("""
        import sys
        import solvarin_client.experiment.result as first
        del sys.modules["solvarin_client.experiment.result"]
        import solvarin_client.experiment.result as second
        assert second.Result is not first.Result
        old = first.Result(data={"a": [1.0]})
        new = second.Result()
        new.concatenate(old)
        new.merge_from_objs([first.Result(item_id_start=1, data={"a": [2.0]})])
        print(list(new["a"]), new == first.Result(data={"a": [1.0, 2.0]}))
    """)
    assert proc.stdout.split() == ["[1.0,", "2.0]", "True"]


class SlowAttachment(Result):
    """A result whose attachment takes a while to fetch, while another thread joins `later`."""

    joiner = None

    @property
    def attachment(self):
        if self.joiner is None and "later" in vars(self):
            self.joiner = threading.Thread(target=self.concatenate, args=(vars(self).pop("later"),))
            self.joiner.start()
            self.joiner.join(timeout=0.2)
        return vars(self)["_attachment"]

    @attachment.setter
    def attachment(self, value):
        vars(self)["_attachment"] = value


@pytest.mark.parametrize("read", ["serialize", "compare"])
def test_rows_and_attachment_are_read_at_one_moment(read):
    r = SlowAttachment(data={"amp": [0.0]})
    r.attachment["last"] = 0
    before = Result(data={"amp": [0.0]})
    before.attachment["last"] = 0
    later = Result(item_id_start=1, data={"amp": [1.0]})
    later.attachment["last"] = 1
    r.later = later
    if read == "serialize":
        s = r.serialize()
        assert s["attachment"]["last"] == s["item_id_end"]
    else:
        assert r == before
    r.joiner.join()
    assert r.length == 2 and r.attachment["last"] == 1


@pytest.mark.parametrize("chunks, size", [(500, 4), (40, 40_000)])  # large: copied without the GIL
def test_reader_sees_whole_chunks_while_another_thread_concatenates(chunks, size):
    acc = Result(False, False, dims=[chunks * size])
    acc.put_data({"amp": np.zeros(size)})
    parts = [Result(item_id_start=i * size, data={"amp": np.arange(i * size, (i + 1) * size, dtype=float)})
             for i in range(1, chunks)]
    done = threading.Event()
    failures = []

    def reader():
        while not done.is_set():
            swept = acc["amp"].reshape()
            measured = int(np.count_nonzero(~np.isnan(swept)))
            if measured % size or np.isnan(swept[:measured]).any() or not np.isnan(swept[measured:]).all():
                failures.append(measured)

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for part in parts:
            acc.concatenate(part)
    finally:
        done.set()
        thread.join()
    assert failures == [] and acc.length == chunks * size
    np.testing.assert_array_equal(values(acc, "amp")[size:], np.arange(size, chunks * size))


# ---- rows read in place from a decoded file ---------------------------------------------------

def test_a_loaded_result_grows_and_copies_like_any_other(tmp_path):
    import copy
    import numpy as np
    from solvarin_client.experiment.result import Result
    steps = np.arange(1000.0)
    Result(False, False, 0, 0, {"a": steps, "z": steps * 1j,
                                "shots": np.arange(3000.0).reshape(1000, 3)}, None).save_to_file(
        str(tmp_path / "r.vqres"))
    loaded = Result.load_from_file(str(tmp_path / "r.vqres"))
    shallow, deep = copy.copy(loaded), copy.deepcopy(loaded)
    view = np.asarray(loaded["a"])
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view.setflags(write=True)
    loaded.put_data({"a": [1000.0, 1001.0], "z": [1j, 2j], "shots": [[1.0, 2.0, 3.0]] * 2})
    loaded.concatenate(Result(False, True, 0, 1002, {"a": [5.0], "z": [0j],
                                                      "shots": [[0.0, 0.0, 0.0]]}, None))
    np.testing.assert_array_equal(np.asarray(loaded["a"])[:1002], np.arange(1002.0))
    assert np.asarray(loaded["a"])[-1] == 5.0 and loaded.item_id_end == 1002
    np.testing.assert_array_equal(np.asarray(loaded["z"])[:1000], steps * 1j)
    for other in (shallow, deep):
        assert other.item_id_end == 999
        np.testing.assert_array_equal(np.asarray(other["a"]), steps)
        np.testing.assert_array_equal(np.asarray(other["shots"]), np.arange(3000.0).reshape(1000, 3))
    np.testing.assert_array_equal(view, steps)


@pytest.mark.parametrize("source", ["writeable array", "read-only view of a writeable array",
                                    "read-only array over a bytearray"])
def test_a_result_shares_no_rows_that_can_change(source):
    import numpy as np
    from solvarin_client.experiment.result import Result
    payload = Result(False, False, 0, 0, {"a": [0.0, 1.0, 2.0]}, None).serialize()
    if source == "writeable array":
        rows = np.array([0.0, 1.0, 2.0])
        payload["data"]["a"] = rows
    elif source == "read-only view of a writeable array":
        rows = np.array([0.0, 1.0, 2.0])
        view = rows.view()
        view.flags.writeable = False
        payload["data"]["a"] = view
    else:
        buffer = bytearray(np.array([0.0, 1.0, 2.0]).tobytes())
        rows = np.frombuffer(buffer, dtype=np.float64)  # writeable through the bytearray
        payload["data"]["a"] = np.frombuffer(memoryview(buffer).toreadonly(), dtype=np.float64)
    result = Result.deserialize(payload)
    rows[:] = 7.0
    np.testing.assert_array_equal(np.asarray(result["a"]), [0.0, 1.0, 2.0])
