"""The table of odd values the sweep passes to every callable.

Each entry is a Python expression, written into the statement of every call that uses it:
the value is made afresh for each call (a call may change a list or a dict it is given), and
the statements of a failure report repeat the call as they stand. The expressions need
nothing but the builtins (numpy is reached through `__import__`).

`LARGE` values set work without bound when they land on a count, a size or a time-out (2**64
retries, an infinite time-out, an array of ten million elements): a call given one of them
runs in the crash check only, where reaching the time limit is not a failure.
"""

_NP = "__import__('numpy')"

# Raises from every protocol slot Python code or C++ might ask an argument for.
_HOSTILE = (
    "type('Hostile', (), {name: (lambda *a: 1 / 0) for name in ("
    "'__eq__', '__hash__', '__len__', '__index__', '__int__', '__float__', '__str__', "
    "'__repr__', '__bool__', '__iter__', '__getitem__', '__fspath__', '__lt__')})()")

VALUES = {
    "None": "None",
    "True": "True",
    "False": "False",
    "0": "0",
    "-1": "-1",
    "2**64": "2 ** 64",
    "2**200": "2 ** 200",
    "nan": "float('nan')",
    "inf": "float('inf')",
    "-inf": "float('-inf')",
    "-0.0": "-0.0",
    "1j": "1j",
    "empty text": "''",
    "NUL text": "'\\x00'",
    "lone surrogate": "'\\ud800'",
    "1 MB text": "'x' * 2 ** 20",
    "bytes": "b'\\x00\\xff'",
    "bytearray": "bytearray(b'odd')",
    "memoryview": "memoryview(b'odd')",
    "empty list": "[]",
    "nested lists": "[[], [[]], [1, [2.5, ['x']]]]",
    "empty tuple": "()",
    "empty dict": "{}",
    "dict of odd keys": "{None: 0, (): 1, 1.5: 2, '': 3, frozenset(): 4, b'k': 5, -0.0: 6}",
    "nested dict": "{'a': {'b': {'c': [None, {}]}}, 'shots': -1, 'name': ''}",
    "empty set": "set()",
    "mixed set": "{0, 'a', None, ()}",
    "str subclass": "type('StrSub', (str,), {})('odd')",
    "dict subclass": "type('DictSub', (dict,), {})(a=1)",
    "list subclass": "type('ListSub', (list,), {})([1, 2])",
    "hostile object": _HOSTILE,
    "plain object": "object()",
    "exception": "ValueError('odd')",
    "exception class": "KeyError",
    "callable giving a dict": "lambda *args, **kwargs: {}",
    "class": "int",
    "range": "range(3)",
    "empty array": f"{_NP}.empty(0)",
    "0-d array": f"{_NP}.array(5.0)",
    "complex array": f"{_NP}.array([1 + 2j, -1j])",
    "object array": f"{_NP}.array([None, 'a', []], dtype=object)",
    "text array": f"{_NP}.array(['a', 'bc'])",
    "bool array": f"{_NP}.array([True, False, True])",
    "float16 matrix": f"{_NP}.zeros((2, 3), dtype={_NP}.float16)",
    "empty 3-d array": f"{_NP}.zeros((2, 0, 3))",
    "strided view": f"{_NP}.arange(12.0).reshape(3, 4)[::2, ::-3]",
    "nan and inf array": f"{_NP}.array([{_NP}.nan, {_NP}.inf, -{_NP}.inf])",
    "datetime array": f"{_NP}.array(['2024-01-01'], dtype='datetime64[D]')",
    "structured array": f"{_NP}.zeros(2, dtype=[('a', 'i4'), ('b', 'f8')])",
    "million-element array": f"{_NP}.zeros(10 ** 6)",
    "ten-million-element view": f"{_NP}.broadcast_to({_NP}.float64(1.5), (10 ** 7,))",
    "self-containing list": "(lambda l: (l.append(l), l)[1])([])",
    "self-containing dict": "(lambda d: (d.setdefault('self', d), d)[1])({})",
    "list nested 100,000 deep":
        "__import__('functools').reduce(lambda inner, _: [inner], range(100000), [])",
}

LARGE = frozenset({"2**64", "2**200", "inf", "-inf", "ten-million-element view"})

# Plain values, half of those given to the parameters a call does not probe, so that the
# probed value often gets past the checks of the other arguments.
PLAIN = ["'sweep'", "1", "'1'", "{}", "[]", "None", "0.5", "True"]

