"""The one catalogue of the payloads found against the direct line's reader: each is kept
here once, and the tests, the seeds of both fuzzers (test_reader_differential.py and
fuzz/seeds.py, through `seed_payloads`) and the libFuzzer smoke all read it from here.

- found(): payloads that build far more than their size, in the classes the reader met:
  constructors without their data argument, containers and dtypes repeated through the memo
  and handed to calls, copying constructors over views, tuples nested deeper than C's hash
  recursion survives, and shared references that the client's Result expands; each a (name,
  pickle bytes, route) triple, route "both", or "client" for those that only the client's
  Result.deserialize expands;
- adversarial(): numpy's forms as numpy never writes them, nesting past every bound, memo and
  dtype states read otherwise (name, bytes, expected answer);
- work_cases(): payloads whose reading costs steps beyond their size unless each is charged;
- fuzz_findings(): what the fuzzers found that none of the above makes, as they found it.

A fuzzer's finding becomes a case of one of these lists (a function that makes it, or its
bytes), never a file beside them."""
import base64
import pickle
import struct

MULTIARRAY = b"cnumpy.core.multiarray\n"


def _text(value):
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def _bytes(data):
    return (b"C" + bytes([len(data)]) if len(data) < 256 else b"B" + struct.pack("<I", len(data))) + data


def _get(index):
    return b"j" + struct.pack("<I", index)


def _put(index):
    return b"r" + struct.pack("<I", index)


def _int(n):
    return b"J" + struct.pack("<i", n)


def _dtype(code):
    return b"cnumpy\ndtype\n" + _text(code) + b"\x89\x88\x87R"


def scalar_without_data(code):
    """numpy.core.multiarray.scalar(dtype(code)): numpy makes a zeroed item of its own."""
    return b"\x80\x02" + MULTIARRAY + b"scalar\n" + _dtype(code) + b"\x85R."


def scalars_of_one_dtype(code, times, data=b""):
    """One dtype, then `times` scalars of it through memo GETs, kept in a list."""
    out = b"\x80\x02" + _dtype(code) + _put(0) + b"0"
    out += MULTIARRAY + b"scalar\n" + _put(1) + b"0"
    if data:
        out += _bytes(data) + _put(2) + b"0"
    out += b"]("
    for _ in range(times):
        out += _get(1) + _get(0) + (_get(2) + b"\x86" if data else b"\x85") + b"R"
    return out + b"e."


def sets_of_one_container(kind, items, times, keep):
    """set() of one container of `items` ints `times` over, each kept or popped."""
    if kind == "list":
        made = b"](" + b"".join(_int(i) for i in range(items)) + b"e"
    else:
        made = b"}(" + b"".join(_int(i) + b"N" for i in range(items)) + b"u"
    out = b"\x80\x02" + made + _put(0) + b"0cbuiltins\nset\n" + _put(1) + b"0"
    call = _get(1) + _get(0) + b"\x85R"
    if keep:
        return out + b"](" + call * times + b"e."
    return out + (call + b"0") * times + b"N."


def bytearrays_over_a_view(size, times):
    """One array of `size` bytes of stride 0 over one byte (ndarray(shape, "u1", buffer, 0,
    (0,))), then bytearray() of it `times` over: each copies it whole."""
    data = (b"\x80\x02cnumpy\nndarray\n(" + _int(size) + b"\x85" + _text("u1") + _bytes(b"\x00") +
            _int(0) + b"K\x00\x85tR" + _put(0) + b"0cbuiltins\nbytearray\n" + _put(1) + b"0](")
    return data + (_get(1) + _get(0) + b"\x85R") * times + b"e."


def nested_tuples(depth, under):
    """A tuple nested `depth` deep as a dict key, or inside set() / frozenset()."""
    inner = b"K\x01" + b"\x85" * depth
    if under == "dict key":
        return b"\x80\x02}" + inner + b"K\x02s."
    return b"\x80\x02cbuiltins\n" + under.encode() + b"\n]" + inner + b"a\x85R."


def shared_rows(rows, width):
    """A result map whose column is `rows` references to one row of `width` floats."""
    row = list(map(float, range(width)))
    column = [row] * rows
    return pickle.dumps(result_map({"amp": column}, rows, {}), 4)


def shared_attachment(refs, width):
    """A result map whose attachment holds `refs` references to one list of `width` ints."""
    item = list(range(width))
    return pickle.dumps(result_map({}, 0, {"a": [item] * refs}), 4)


def result_map(data, rows, attachment):
    return {"format": "vqres", "version": 1, "complete": False, "final": True, "chunk_id": 0,
            "item_id_start": 0, "item_id_end": rows, "dims": [rows] if data else [],
            "attachment": attachment, "data": data}


def found():
    cases = [
        ("scalar of V 2**30 without data", scalar_without_data("V1073741824"), "both"),
        ("scalar of S 2**30 without data", scalar_without_data("S1073741824"), "both"),
        ("scalar of U 2**28 without data", scalar_without_data("U268435456"), "both"),
        ("scalar of (2**30,)u1 without data", scalar_without_data("(1073741824,)u1"), "both"),
        ("scalar of (1024,1024)V1024 without data", scalar_without_data("(1024,1024)V1024"), "both"),
        ("1,500 scalars of one V 2**20 dtype", scalars_of_one_dtype("V1048576", 1500), "both"),
        ("2,000 scalars of V500000 over one 500 KB bytes",
         scalars_of_one_dtype("V500000", 2000, b"\x01" * 500_000), "both"),
        ("300 sets of one list of 65,536 ints, kept", sets_of_one_container("list", 65536, 300, True),
         "both"),
        ("40,000 sets of one list of 65,536 ints, popped",
         sets_of_one_container("list", 65536, 40_000, False), "both"),
        ("40,000 sets of one dict of 65,536 ints, popped",
         sets_of_one_container("dict", 65536, 40_000, False), "both"),
        ("900 bytearrays of a zero-stride array of 10**6 bytes", bytearrays_over_a_view(10**6, 900),
         "both"),
    ]
    for depth in (150_000, 200_000, 300_000, 900_000):
        for under in ("dict key", "set", "frozenset"):
            cases.append((f"a tuple {depth} deep as {under}", nested_tuples(depth, under), "both"))
    cases.append(("a column of 50,000 references to one row of 2,000 floats",
                  shared_rows(50_000, 2_000), "both"))
    cases.append(("an attachment of 200,000 references to one list of 1,000 ints",
                  shared_attachment(200_000, 1_000), "both"))
    return cases



# --- payloads an adversary writes: numpy's forms as numpy never writes them, nesting past every
# bound, memo and dtype states read otherwise ------------------------------------------------
# Each is (name, pickle bytes, expected): "same" (read, equal to pickle.loads with the
# allow-list), "refused" (pickle.UnpicklingError), or "either" (refused, or read equal).

RECONSTRUCT = MULTIARRAY + b"_reconstruct\n"
NDARRAY = b"cnumpy\nndarray\n"
DTYPE = b"cnumpy\ndtype\n"
# A marker no payload of these cases writes: a returned array that holds it holds memory of
# an earlier upload.
MARKER = b"\xa5\x5aMARK\x5a\xa5"


def _fast(value, protocol=2):
    """The pickle body of `value` (no PROTO, no STOP) without memo opcodes."""
    import io

    stream = io.BytesIO()
    pickler = pickle.Pickler(stream, protocol)
    pickler.fast = True
    pickler.dump(value)
    return stream.getvalue()[2:-1]


def marker_upload():
    """A result of 4 MiB of markers, bytes and an array of them, uploaded before a case."""
    import numpy as np

    data = MARKER * (1 << 19)
    return pickle.dumps([data, np.frombuffer(data, "u1").copy()], 4)


def direct_object_ndarray():
    """numpy.ndarray(10, 'O', None, 0, (4,)): object items 4 bytes apart, 32 bytes."""
    return b"\x80\x02" + NDARRAY + b"(K\nU\x01ONK\x00K\x04\x85tR."


def nested_object_arrays(levels, record):
    """Arrays of one object item each, each holding the next, `levels` deep: items of dtype
    'O', or of [('a', 'O')] (the item a 1-tuple), as numpy's own pickle writes one level."""
    import numpy as np

    array = np.empty(1, dtype=[("a", "O")] if record else object)
    array[0] = ("@inner@",) if record else "@inner@"
    opened, closed = _fast(array).split(_fast("@inner@"))
    return b"\x80\x02" + opened * levels + b"N" + closed * levels + b"."


def nested_subarray_dtypes(levels):
    """dtype((prev, (1,))) `levels` deep from 'u1', as numpy's BUILD states write them, as the
    key of a dict."""
    head = b"\x80\x02}" + DTYPE + _put(0) + b"0" + _text("V1") + _put(1) + b"0" + _text("|") + \
        _put(2) + b"0"
    opened = _get(0) + _get(1) + b"\x89\x88\x87R(K\x03" + _get(2)
    closed = b"K\x01\x85\x86NNK\x01K\x01K\x00tb"
    inner = _get(0) + _text("u1") + b"\x89\x88\x87R"
    return head + opened * levels + inner + closed * levels + b"N."


def scalar_of_empty_text():
    """scalar(dtype('U0'), b'ab'): an item of no size over two bytes."""
    return b"\x80\x02" + MULTIARRAY + b"scalar\n" + _dtype("U0") + _bytes(b"ab") + b"\x86R."


def reconstruct_without_build(size):
    """_reconstruct(ndarray, (size,), b'B') and no BUILD: an array numpy never filled."""
    return b"\x80\x02" + RECONSTRUCT + NDARRAY + b"(" + _int(size) + b"tC\x01B\x87R."


def numbers_over_objects():
    """ndarray((2,), 'i8', <an array of two objects>): int64 items over the object pointers."""
    import numpy as np

    objects = np.array([None, "x"], dtype=object)
    return b"\x80\x02" + NDARRAY + b"(K\x02\x85" + _text("i8") + _fast(objects) + b"tR."


def state_of_empty_items(code):
    """An array of 3 items of dtype(code) (of no size), its state's data b''."""
    import numpy as np

    return b"\x80\x02" + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R(K\x01K\x03\x85" + \
        _fast(np.dtype(code)) + b"\x89C\x00tb."


def array_list_cycle():
    """An array of one object that is a list holding the array."""
    import numpy as np

    array = np.empty(1, dtype=object)
    array[0] = [array]
    return pickle.dumps(array, 4)


def deep_chain(kind, depth):
    """A list holding a chain of `depth` containers of `kind`, each holding the next."""
    if kind == "tuple":
        return b"\x80\x02]K\x01" + b"\x85" * depth + b"a."
    if kind == "list":
        return b"\x80\x02]" + b"]" * depth + b"K\x01" + b"a" * depth + b"a."
    if kind == "dict":
        return b"\x80\x02]" + b"}K\x01" * depth + b"N" + b"s" * depth + b"a."
    # frozensets of one frozenset each, as protocol 4 writes them
    return b"\x80\x04]" + b"(" * depth + b"K\x01" + b"\x91" * depth + b"a."


def fields(count):
    """numpy's own pickle of a dtype of `count` one-byte fields."""
    import numpy as np

    return pickle.dumps(np.dtype([(f"f{i}", "u1") for i in range(count)]), 4)


def comma_dtypes(count, times):
    """dtype('u1,u1,...') of `count` fields, made `times` from one memoized text."""
    text = ",".join(["u1"] * count)
    return (b"\x80\x02" + DTYPE + _put(0) + b"0" + _text(text) + _put(1) + b"0](" +
            (_get(0) + _get(1) + b"\x89\x88\x87R") * times + b"e.")


def memo_far_then_near(protocol4):
    """A far slot (PUT 2000) while the memo is short, then the near slots grown past it (PUT
    0, 1, ... but 2000, or MEMOIZE), then GET 2000 and GET of the last MEMOIZE."""
    out = b"\x80\x04" + b"K\x07" + _put(2000) + b"0"
    if protocol4:
        out += b"(" + b"K\x01\x94" * 2100 + b"l" + _get(1999) + _get(2000) + b"\x86\x86."
        return out
    for index in range(2101):
        if index != 2000:
            out += b"K\x01" + _put(index) + b"0"
    return out + _get(2000) + b"."


def dtype_with_state(code, order, extra=None):
    """dtype(code, False, True) with a BUILD state of another byte order (and metadata)."""
    import numpy as np

    state = list(np.dtype(code).__reduce__()[2])
    state[1] = order
    if extra is not None:
        state.append(extra)
    return b"\x80\x02" + DTYPE + b"(" + _text(code) + b"\x89\x88tR" + _fast(tuple(state)) + b"b."


def adversarial():
    cases = [
        ("ndarray(10, 'O', None, 0, (4,))", direct_object_ndarray(), "refused"),
        ("scalar(dtype('U0'), b'ab')", scalar_of_empty_text(), "same"),
        ("_reconstruct(ndarray, (40000,), b'B') without BUILD", reconstruct_without_build(40000),
         "refused"),
        ("ndarray((2,), 'i8') over an array of objects", numbers_over_objects(), "refused"),
        ("an array state of 3 items 'S0'", state_of_empty_items("S0"), "same"),
        ("an array state of 3 items 'U0'", state_of_empty_items("U0"), "same"),
        ("an array of objects holding a list holding it", array_list_cycle(), "refused"),
        ("a dict keyed by 4-D offsets -2..2", pickle.dumps(
            {(a, b, c, d): a * b for a in range(-2, 3) for b in range(-2, 3)
             for c in range(-2, 3) for d in range(-2, 3)}, 4), "same"),
        ("a global named with a lone surrogate",
         b"\x80\x04X\x03\x00\x00\x00\xed\xa0\x80X\x01\x00\x00\x00a\x93.", "refused"),
        ("a dict of one key freed and made again 9 times", b"\x80\x02" + b"}K\x01Ns0" * 9 + b"N.",
         "same"),
        ("a far PUT shadowed by near ones", memo_far_then_near(False), "same"),
        ("a far PUT, then MEMOIZE past it", memo_far_then_near(True), "same"),
    ]
    for levels in (300, 3_000, 30_000):
        for record in (False, True):
            kind = "[('a', 'O')]" if record else "'O'"
            cases.append((f"arrays of {kind} nested {levels} deep",
                          nested_object_arrays(levels, record), "either"))
    for levels in (1_000, 20_000, 200_000):
        cases.append((f"sub-array dtypes nested {levels} deep as a key",
                      nested_subarray_dtypes(levels), "either"))
    for kind in ("tuple", "list", "dict", "frozenset"):
        for depth in (1_000, 20_000, 900_000):
            cases.append((f"a {kind} chain {depth} deep in a list", deep_chain(kind, depth),
                          "either"))
    for opcode in (0x99, 0xA0, 0xC3, 0xED, 0xFF):
        cases.append((f"opcode byte {opcode:#x}", b"\x80\x04" + bytes([opcode]) + b".", "refused"))
    for code, order, extra in (("f8", "|", None), ("<i4", "|", None), ("?", ">", None),
                               ("f8", "<", {"unit": 1}), ("V8", ">", None)):
        cases.append((f"dtype {code} with a state of order {order!r}"
                      f"{' and metadata' if extra else ''}", dtype_with_state(code, order, extra),
                      "either"))
    return cases


def named_text_calls(count, times, call):
    """`call` ("frombuffer": _frombuffer(b'', text, (0,), 'C'); "reconstruct":
    _reconstruct(ndarray, (0,), text), never built) `times` over, its dtype text 'u1,...' of
    `count` fields one memoized text."""
    text = ",".join(["u1"] * count)
    if call == "frombuffer":
        made = b"cnumpy.core.numeric\n_frombuffer\n" + _put(0) + b"0"
        each = _get(0) + b"(C\x00" + _get(1) + b"K\x00\x85" + _text("C") + b"tR"
    else:
        made = RECONSTRUCT + _put(0) + b"0" + NDARRAY + _put(2) + b"0"
        each = _get(0) + _get(2) + b"K\x00\x85" + _get(1) + b"\x87R"
    return b"\x80\x03" + made + _text(text) + _put(1) + b"0](" + each * times + b"e."


def keys_of_one_hash(kinds, width, count):
    """A set of `count` distinct keys sharing one hash, from -1 and -2, each level of `kinds`
    tuples or frozensets of the level below (payload_grammar.colliding_keys), their parts
    named through the memo."""
    import random

    import payload_grammar

    keys = payload_grammar.colliding_keys([-1, -2], kinds, width, count)
    grammar = payload_grammar.Grammar(random.Random(0), protocol=4)
    return b"\x80\x04" + grammar.keys_in(keys, "set") + b"."


def work_cases():
    """The payloads whose reading costs steps beyond their size unless each is charged: (name,
    pickle bytes)."""
    return [("numpy's dtype of 20,000 one-byte fields", fields(20_000)),
            ("numpy's dtype of 100,000 one-byte fields", fields(100_000)),
            ("dtype('u1,...') of 30,000 fields 60 times from one text", comma_dtypes(30_000, 60)),
            ("dtype('u1,...') of 100,000 fields 64 times from one text",
             comma_dtypes(100_000, 64)),
            ("_frombuffer(b'', 'u1,...') of 100,000 fields 64 times from one text",
             named_text_calls(100_000, 64, "frombuffer")),
            ("_frombuffer(b'', 'u1,...') of 10,000 fields 64 times from one text",
             named_text_calls(10_000, 64, "frombuffer")),
            ("_reconstruct(ndarray, (0,), 'u1,...') of 100,000 fields 140 times, never built",
             named_text_calls(100_000, 140, "reconstruct")),
            ("256 frozensets of frozensets of tuples of tuples of -1 or -2, one hash",
             keys_of_one_hash(["tuple", "tuple", "frozenset", "frozenset"], 8, 256)),
            ("700 frozensets of frozensets of tuples of -1 or -2, one hash",
             keys_of_one_hash(["tuple", "frozenset", "frozenset"], 8, 700))]


def in_result(data):
    """The stream of a final Result map whose attachment holds the value of `data` (a pickle of
    protocol 2 or more), for the client's route: the map written without memo opcodes, so
    that the value's memo indices stay its own."""
    protocol = data[1] if data[:1] == b"\x80" else 2
    body = data[2:] if data[:1] == b"\x80" else data
    assert body.endswith(b".")
    import numpy as np
    from solvarin_client.experiment.result import Result

    made = Result(False, True, 0, 0, {"amp": np.arange(4.0)}, [4]).serialize()
    head = _fast(dict(made, attachment=None), 2)
    # The map's items are written in one SETITEMS: the attachment's None becomes the value.
    before, after = head.split(b"X\n\x00\x00\x00attachmentN", 1)
    return (b"\x80" + bytes([max(protocol, 2)]) + before + b"X\n\x00\x00\x00attachment}" +
            _text("value") + body[:-1] + b"s" + after + b".")


# --- inputs the fuzzers found, kept as they found them --------------------------------------

# A protocol-0 result map whose PUT line's digits end at NULs (the library reads the digits
# before them), then a LONG_BINPUT far past the memo: the library's unpickler would make its
# memo of 2**30 entries, so the reference gives no verdict on it (payload_reference's
# needs_too_much); found by the libFuzzer target.
PUT_LINE_WITH_NULS = base64.b64decode(
    "KGRwMApWZm9ybWF0CnAxClZ2cXJlcwpwMgpzVnZlcnNpb24KcDMKSTEKc1Zjb21wbGV0ZQpwNApJMDAKc1ZmaW5h"
    "bApwNQpJMDEKc1ZjaHVua19pZApwNgpJMApzVml0ZW1faWRfc3RhcnQKcDcKSTAKc1ZpdGVtX2lkX2VuZApwOApJ"
    "MwpzVmRpbXMKcDkKKGxwMTAKSTQKYXNWYXR0YWNobWVudApwMTEKKGRwMTIKVnZhbHVlc3Vycm9nbHAxNAooKGxw"
    "MTUKKChscDE2CigobHAxNwooKGxwMTgKKChscDE5CigobHAyMAooKGxwMjEKKChscDIyAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAKKChscDIzCigobHAyNAooKGxwMjUK"
    "KChscDI2CigobHAyNwooKGxwMjgKKChscDI5CigobHAzMAooKGxwMzEKKChscDMyCigobHAzMwooKGxwMzQKKChs"
    "cDM1CigobHAzNgooKGxwMzcKKChscDM4CigobHAzOQooKGxwNDAKKChscDQxCigobHA0MgooKGxwNDMKKChscDQ0"
    "CigobHA0NQooKGxwNDYKKChscDQ3CigobHA0OAooKGxwNDkKKChscDUwCigobHA1MQooKGxwNTIKKChscDUzCigo"
    "bHA1NAooKGxwNTUKKChscjU2CigobHA1NwooKGxwNTgKKChscDU5CigobHA2MAouKGxwNjEKKChscDYyCigobHA2"
    "MwooKGxwNjQKKChscDY1CigobHA2NgooKGxwNjcKKChscDY4CigobHA2OQooKGxwNzAKKChscDcxCigobHA3Mgoo"
    "KGxwNzMKKChscDc0CigobHA3NQooKGxwNzYKKChscDc3CigobHA3OAooKGxwNzkKKChscDgwCigobHA4MQooKGxw"
    "ODIKKChscDgzCigobHA4NAooKGxwODUKKChscDg2CigobHA4NwooKGxwODgKKChscDg5CigobHA5MAooKGxwOTEK"
    "KChscDkyCigobHA5MwooKGxwOTQKKChscDk1CigobHA5NgooKGxwOTcKKChscDk4CigobHA5OQooKGxwMTAwCigo"
    "bHAxMDEKKChscDEwMgooKGxwMTAzCigobHAxMDQKKChscDEwNQooKGxwMTA2CigobHAxMDcKKChscDEwOAooKGxw"
    "MTA5CigobHAxMTAKKChscDExMQooKGxwMTEyCigobHAxMTMKKFZib3R0b20KcDExNAp0cDExNQphdHAxMTYKYXRw"
    "MTE3CmF0cDExOAphdHAxMTkKYXRwMTIwCmF0cDEyMQphdHAxMjIKYXRwMTIzCmF0cApwMjE1CihkcDIxNgpWYW1w"
    "CnAyMTcKY251bXB5LmNvcmUubXVsdGlhcnJheQpfcmVjb25zdHJ1Y3QKcDIxOHUIAAAAAAAACm5kYXJyYXkKcDIx"
    "OQooSTAKdHAyMjAKY19jb2RlY3MKZW5jb2RlCnAyMjEKKFZiCnAyMjIKVmxhdGluMQpwMjIzCnRwMjI0ClJwMjI1"
    "CnRwMjI2ClJwMjI3CihJMQooSTQKdHAyMjgKY251bXB5CmR0eXBlCnAyMjkKKFZmOApwMjMwCkkwMApJMDEKdHAy"
    "MzEKUnAyMzIKKEkzClY8CnAyMzMKTk5OSS0xCkktMQpJMAp0cDIzNApiSTAwCmcyMjEKKFZcdTAwMF9fYnVpbHRp"
    "bl9fMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBcdTAwMDBc"
    "dTAwMDDwP1x1MDAwMFx1MDAwMFx1MDAwMFx1MDAwMFx1MDAwMFx1MDAwMFx1MLAwMEBcdTAwMDBcdTAwMDBcdTAw"
    "MDBcdTAwMDBcdTAwMDBcdTAwMDAIQApwMjM1CmcyMjMKdHAyMzYKUnAyMzcKdHAyMzgKYnNzLg==")


# What the structure-aware generator (payload_grammar.py) found first of each class, through
# the differential fuzzer or the libFuzzer target from its seeds, as it wrote them: the cycles
# dropped or returned through an object array and through a dtype's metadata, item sizes
# numpy gives as negative, numpy's argument positions read otherwise than numpy reads them.
GENERATED = {
    "an object array and a list that hold each other, the list returned":
        "gARdcQAwjBVudW1weS5jb3JlLm11bHRpYXJyYXmMDF9yZWNvbnN0cnVjdJOMBW51bXB5jAduZGFycmF5k5UEAAAA"
        "AAAAAEsAhZUEAAAAAAAAAEMBYodScQEoSwGVBAAAAAAAAABLAYWMBW51bXB5jAVkdHlwZZOMAk84iYiHUihLA5UE"
        "AAAAAAAAAIwBfE5OTpUGAAAAAAAAAEr/////lQYAAAAAAAAASv////9OdGKJXWgAYXRiMGgAaAFhLg==",
    "a list in an object dtype's metadata holding an array of that dtype":
        "gANdcQAwY251bXB5CmR0eXBlClgBAAAAT4mIh1IoSwRYAQAAAHxOTk5K/////0r/////Sz99KFgBAAAAbWgAdXRi"
        "cQIwY251bXB5LmNvcmUubXVsdGlhcnJheQpfcmVjb25zdHJ1Y3QKY251bXB5Cm5kYXJyYXkKSwCFQwFih1JxAShL"
        "AUsBhWgCiV1OYXRiMGgAaAFhLg==",
    "_frombuffer of a dtype 'u1,U536870912' (a negative item size)":
        "gARdKIwSbnVtcHkuY29yZS5udW1lcmljjAtfZnJvbWJ1ZmZlcpMolRkAAAAAAAAAjAhidWlsdGluc4wJYnl0ZWFy"
        "cmF5kylSjA11MSxVNTM2ODcwOTEylREAAAAAAAAAiggAAAAAAAAAgEr+////hk50UowVbnVtcHkuY29yZS5tdWx0"
        "aWFycmF5jAxfcmVjb25zdHJ1Y3STjAVudW1weYwHbmRhcnJheZOVBAAAAAAAAABLAIWVBAAAAAAAAABDAWKHUnEA"
        "KEsBKYwFbnVtcHmMBWR0eXBlk4wCYjGJiIdSKEsDlQQAAAAAAAAAjAF8Tk5OlQYAAAAAAAAASv////+VBgAAAAAA"
        "AABK/////0sAdGJLAZUEAAAAAAAAAEMBy3RiZS4=",
    "an array state whose fortran flag is 2**70":
        "gANjbnVtcHkuY29yZS5tdWx0aWFycmF5Cl9yZWNvbnN0cnVjdApjbnVtcHkKbmRhcnJheQpLAIVDAWKHUnEAKEsB"
        "KWNudW1weQpkdHlwZQpYAgAAAFMziYiHUihLA1gBAAAAfE5OTksDSwFLAHRiigkAAAAAAAAAAEBDA7yhp3RiLg==",
    "an object array state whose fortran flag is 2":
        "gANjbnVtcHkuY29yZS5tdWx0aWFycmF5Cl9yZWNvbnN0cnVjdApjbnVtcHkKbmRhcnJheQpLAIVDAWKHUnEAKEsB"
        "KWNudW1weQpkdHlwZQpYAgAAAE84iYiHUihLA1gBAAAAfE5OTkr/////Sv////9LP3RiSwJdKEfAAAAAAAAAAGV0"
        "Yi4=",
    "scalar of a sub-array dtype V12 of (3, 2)i2":
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwGc2NhbGFyk4wFbnVtcHmMBWR0eXBlk4wDVjEyiYiHUihLA5UEAAAA"
        "AAAAAIwBfIwFbnVtcHmMBWR0eXBlk4wCaTKJiIdSKEsDlQQAAAAAAAAAjAE8Tk5OlQYAAAAAAAAASv////+VBgAA"
        "AAAAAABK/////0sAdGJLA0sChoZOTksMSwJLAHRilQ8AAAAAAAAAQwwAAAAAAAAAAAAAAACGUi4=",
    "scalar of a dtype V4294967296 whose state gives it the item size 0":
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwGc2NhbGFyk4wFbnVtcHmMBWR0eXBlk4wLVjQyOTQ5NjcyOTaJiIdS"
        "KEsDlQQAAAAAAAAAjAF8Tk5OSwBLAUsAdGKFUi4=",
    "_frombuffer of 16 bytes of a sub-array dtype (2,)f8 in the shape ()":
        "gAWJMIwVbnVtcHkuY29yZS5tdWx0aWFycmF5jAZzY2FsYXKTjAVudW1weYwFZHR5cGWTjAJTM4mIh1IoSwOVBAAA"
        "AAAAAACMAXxOTk5LA0sBSwB0YpUGAAAAAAAAAEMDAAAAhlIwjBJudW1weS5jb3JlLm51bWVyaWOMC19mcm9tYnVm"
        "ZmVykyiWEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAjAVudW1weYwFZHR5cGWTjANWMTaJiIdSKEsDlQQAAAAAAAAA"
        "jAF8jAVudW1weYwFZHR5cGWTjAJmOImIh1IoSwOVBAAAAAAAAACMATxOTk6VBgAAAAAAAABK/////5UGAAAAAAAA"
        "AEr/////SwB0YksChYZOTksQSwhLAHRiKZUEAAAAAAAAAIwBRnRSLg==",
    "_frombuffer(b'', '(1073741824,)u1', (3, 0), 'C')":
        "gAJjbnVtcHkuY29yZS5udW1lcmljCl9mcm9tYnVmZmVyCihjX19idWlsdGluX18KYnl0ZXMKKVJYDwAAACgxMDcz"
        "NzQxODI0LCl1MUsDSwCGWAEAAABDdFIu",
    "_frombuffer(bytearray(), 'm8', None, 'K')":
        "gARdKEMAjBJudW1weS5jb3JlLm51bWVyaWOMC19mcm9tYnVmZmVykyiVGQAAAAAAAACMCGJ1aWx0aW5zjAlieXRl"
        "YXJyYXmTKVKMAm04TpUEAAAAAAAAAIwBS3RSZS4=",
    # numpy 1.24 writes 8 bytes into the 1-byte item of this scalar on tobytes(), item() or
    # ==, and recurses without end in asarray(); pickle.loads makes it too.
    "scalar of a sub-array dtype V0 of (0,)f8, over b''":
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwGc2NhbGFyk4wFbnVtcHmMBWR0eXBlk4wCVjCJiIdSKEsDjAF8jAVu"
        "dW1weYwFZHR5cGWTjAJmOImIh1IoSwOMATxOTk5K/////0r/////SwB0YksAhYZOTksASwhLAHRiQwCGUi4=",
    # numpy takes a tuple for the metadata of this state, and its dtype's metadata then
    # raises TypeError.
    "a dtype whose state's metadata is a tuple, after a cycle through metadata":
        "gAJdcQAwY251bXB5CmR0eXBlClgBAAAAT4mIh1IoSwRYAQAAAHxOTk5K/////0r/////Sz99KFgBAAAAbWgAdXRi"
        "cQIwY251bXB5LmNvcmUubXVsdGlhcnJheQpfcmVjb25zdHJ1Y3QKY251bXB5Cm5kYXJyYXkKSwCFY19jb2RlY3MK"
        "ZW5jb2RlClgBAAAAYlgGAAAAbGF0aW4xhlKHUnEBKEsBSwGFaAKJXU5hdGIwaABoAWEwY251bXB5CmR0eXBlClgB"
        "AAAARomIh1IoSwRYAQAAAD5OTk5K/////0r/////SwB9KGNfY29kZWNzCmVuY29kZQpYAgAAAG5zWAYAAABsYXRp"
        "bjGGUksBSwFLAXSGdGIu",
    "an array state of the shape (0, 2**32, 2**63 - 1)":
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwMX3JlY29uc3RydWN0k4wFbnVtcHmMB25kYXJyYXmTlQQAAAAAAAAA"
        "SwCFlQQAAAAAAAAAQwFih1JxAChLAZUVAAAAAAAAAEsAigUAAAAAAYoI/////////3+HjAVudW1weYwFZHR5cGWT"
        "jAJmOImIh1IoSwOVBAAAAAAAAACMATxOTk6VBgAAAAAAAABK/////5UGAAAAAAAAAEr/////SwB0YolDAHRiLg==",
}


# Sets of frozensets of colliding ints that share one frozenset holding a NaN: a NaN hashes
# by its identity, so that two readings of it iterate the sets in orders of their own, which
# the comparison once took for another sharing; found by the libFuzzer target under the
# sanitizers from a generated seed.
SETS_SHARING_A_NAN = base64.b64decode(
    "gAJdKGNidWlsdGlucwpzZXQKXShjYnVpbHRpbnMKZnJvemVuc2V0Cl0oY2J1aWx0aW5zCmZyb3plbnNldApdKEsA"
    "R0PkAAAAAAAAigj/////////H4oI/v///////z9lhVJxAGNidWlsdGlucwpmcm96ZW5zZXQKXShLAIoI////////"
    "/x+KCP7///////8/igj9////////X2WFUnEBY2J1aWx0aW5zCmZyb3plbnNldApdKEsAign7////////nwCKCP//"
    "//////8fR0PYAAAAAAAAZYVScQJjYnVpbHRpbnMKZnJvemVuc2V0Cl0oR///X/AAISxHign7////////nwCKCP7/"
    "//////8/igj9////////X2WFUnEDZYVScQRjYnVpbHRpbnMKZnJvemVuc2V0Cl0oaABoAWgCY2J1aWx0aW5zCmZy"
    "b3plbnNldApdKIoJ+////////58Aigj/////////H4oI/v///////z+KCP3///////9fZYVScQVlhVJxBmNidWls"
    "dGlucwpmcm96ZW5zZXQKXShoAGgBaANoBWWFUnEHY2J1aWx0aW5zCmZyb3plbnNldApdKGgBaAJoA2gFZYVScQhj"
    "YnVpbHRpbnMKZnJvemVuc2V0Cl0oaABoAmgDaAVlhVJxCWWFUmNudW1weQpkdHlwZQpYAgAAAHU0iYiHUihLA1gB"
    "AAAAPk5OTkr/////Sv////9LAHRiZS4=")


# A result map whose LONG_BINPUT runs past its frame's end: the library's unpickler reads
# the index from the bytes after the frame and makes a memo of 10 GiB (payload_reference's
# needs_too_much gives no verdict on it); found by the libFuzzer target under the
# sanitizers, its limit on one allocation reached in the reference.
PUT_PAST_A_FRAME = base64.b64decode(
    "gASVWwIAAAAAAAB9lCiMBmZvcm1hdJSMBXZxcmVzlIwHdmVyc2lvbpRLAYwIY29tcGxldGWUiYwFZmluYWyUiIwI"
    "Y2h1bmtfaWSUSwCMDWl0ZW1faWRfc3RhcnSUSwCMC2l0ZW1faWRfZW5klEsDjARkaW1zlF2USwRhjAphdHRhY2ht"
    "ZW50lH2UjAV2YWx1ZZSMFW51bXB5LmNvcmUubXVsdGlhcnJheZSMDF9yZWNvbnN0cnVjdJSTlIwFbnVtcHmUjAdu"
    "ZGFycmF5lJOUSwCFlEMBYpSHlFKUKEsBSwJLAEsKh5RoEYwFZHR5cGWUk5SMA1YyMJSJiIeUUpQoSwOMAXyUTowB"
    "YZSMAWKUhpR9lChoH2gajAJWM5SJiIeUUpQoSwNoHmgajAJ1MZSJiIeUUpQoSwNoHk5OTkr/////Sv////9LAHSU"
    "YksDhZSGlE5OSwNLAUsAdJRiSwCGlGggaBqMAlY3lImIh5RSlChLA2geTowBY5SMAWSUhpR9lChoMWgajAJpNJSJ"
    "iIeUTowBYZSMAWKUhpR9lChoH2gajAJWM5SJiIeUUpQoSwNoHmgajAJ1MZSJiIeUUpQoSwNoHk5OTkr/////Sv//"
    "//9LAHSUYksDhZSGlE5OSwNLAUsAdJRiSwCGlGggaBqMAgAoaAIoaCFoKpFy2AEAAJFy2QEAAChoAihoIWgtkXLa"
    "AQAAkXLbAQAAKGgCKGghaDCRctwBAACRct0BAAAoaAIoaCFoM5Fy3gEAAJFy3wEAAChoAihoIWg2kXLgAQAAkXLh"
    "AQAAKGgCKGg5aCGRcuIBAACRcuMBAAAoaAIoaDxoIZFy5AEAAJFy5QEAAChoAihoP2ghkXLmAQAAkXLnAQAAKGgC"
    "KGhCaCGRcugBAACRcukBAAAoaAIoaEVoIZFy6gEAAJFy6wEAAChoAihoJ2gkkXLsAQAAkXLtAQAAKGgCKGgkaCqR"
    "cu4BAACRcu8BAAAoaAIoaCRoLZFy8AEAAJFy8QEAAChoAihoJGgwkXLyAQAAkXLzAQAAKGgCKGgkaDORcvQBAACR"
    "cvUBAAAoaAIoaCRoNpFy9gEAAJFy9wEAAChoAihoOWgkkXL4AQAAkXL5AQAAKGgCKGg8aCSRcvoBAACRcvsBAAAo"
    "aAIoaD9oJJFy/AEAAJFy/QEAAChoAihoQmgDViSRcv4BAACRcv8BAAAoaAIoaEVoJJFyAAIAAJFyAQIAAChoAiho"
    "J2gqkXICAgAAkXIDAgAAKGgCKGgxaC2RcgQCAACRcgUCAAAoaAIoaCdoMJFyBgIAAJFyBwIAAChoAihoJ2gzkXII"
    "AgAAkXIJAgAAKGgCKGgnaDaRcgoCAACRcgsCAAAoaAIoaDloJ5FyDAIAAJFyDQIAAChoAihoPGgnkXIOAgAAkXIP"
    "AgAAKGgCKGg/aCeRchACAACRchECAAAoaAIoaEJoJ5FyEgIAAJFyEwIAAChoAihoRWgnkXIUAgAAkXIVAgAAKGgC"
    "KGhoKi2RchYCAACRchcCAAAoaARoB5FyGAIAAJAxXXIZAgAAMIwVYnVpbHRudW1weS5jb3JlLm11bHRpYXJyYXmM"
    "DF9yZWNvbnN0cnVjdJOMBW51bXB5jAduZGFycmF5k0sAhUMBYodSchoCAAAoSwFLAYWMBW51bXh5jAVkdHlwZZOP"
    "KEsBKEcAAGgDKGgAaAGKCP////////8figj+////////P0sAh3FlkXFmh3FnaANoAyhoAGgBigj/////////H4oI"
    "/v///////z+KCP////////8fh3FoKGgCKGg5aAyRchABAACRchEBAAAoaAIoaDxoDJEbkXEckXEdKGgCKGgAigj+"
    "////////P4oI/////////x+GcR6RcR+RcSAoaAIoaACKCP7///////8/P4dxa5FxbIdxbWgDaAMoaABoAUdoP2gM"
    "kXIUAQAAkXIVAUM=")


def fuzz_findings():
    """(name, bytes) of the inputs the fuzzers found that no case above makes."""
    return [("a far memo index past a PUT line with NULs", PUT_LINE_WITH_NULS),
            ("sets of frozensets that share one holding a NaN", SETS_SHARING_A_NAN),
            ("a memo index past its frame's end", PUT_PAST_A_FRAME)] + [
        (name, base64.b64decode(text)) for name, text in GENERATED.items()]


def seed_payloads():
    """(name, bytes) of every payload kept here, once each: the seeds of both fuzzers and of
    the libFuzzer smoke."""
    made = [(name, data) for name, data, _ in found() + adversarial()]
    made += work_cases() + fuzz_findings()
    unique = {}
    for name, data in made:
        unique.setdefault(data, name)
    return [(name, data) for data, name in unique.items()]


# --- one case in this process -----------------------------------------------------------------

def server_route():
    """decode(text) through a DirectLineServer's /upload_result, then /get_result:
    ("refused", detail) or ("accepted", what came back)."""
    import base64
    import types

    from solvarin_host_client.server import direct_line

    made = {}
    direct_line.uvicorn = types.SimpleNamespace(run=lambda app, **options: made.update(app=app))
    direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=1).start_server()
    routes = {route.path: route.endpoint for route in made["app"].routes}

    def decode(text):
        request = direct_line.UploadResultRequest(group_name="G", direct_exp_id=1, result=text,
                                                  status="RUNNING")
        try:
            routes["/upload_result"](request=request)
            record = routes["/get_result"](direct_exp_id=1, group_name="G")
        except direct_line.HTTPException as error:
            return "refused", f"{error.status_code} {error.detail}"
        return "accepted", type(pickle.loads(base64.b64decode(record.result))).__name__

    return decode


class _Answer:
    status_code = 200

    def __init__(self, text):
        self.text = text

    def json(self):
        return {"status": "COMPLETE", "result": self.text}

    def raise_for_status(self):
        pass


class _Session:
    """A stand-in for the client's HTTP session: /get_result answers one payload."""

    def __init__(self):
        self.text = None

    def get(self, url, params=None, timeout=None):
        return _Answer(self.text)

    def close(self):
        pass


def client_route():
    """decode(text) through DirectLineWorkerClient.get_result over a stand-in session."""
    from solvarin_host_client.direct_fleet import DirectLineClientError, DirectLineWorkerClient

    session = _Session()
    client = DirectLineWorkerClient("http://127.0.0.1:1")
    client._get_session = lambda: session

    def decode(text):
        session.text = text
        try:
            # A payload of None is waited for again: the time-out ends the wait.
            return "accepted", type(client.get_result(1, timeout=1, group_name="G")).__name__
        except DirectLineClientError as error:
            return "refused", str(error)

    return decode


def peak_and_resident():
    with open("/proc/self/status") as file:
        text = file.read()
    return [int(text.split(field + ":")[1].split()[0]) << 10 for field in ("VmHWM", "VmRSS")]


def run_one(index, route):
    """Runs case `index` through `route` in this process; prints one JSON line."""
    import base64
    import contextlib
    import io
    import json
    import resource
    import time

    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    name, data, _ = found()[index]
    decode = server_route() if route == "server" else client_route()
    text = base64.b64encode(data).decode()
    with contextlib.redirect_stdout(io.StringIO()):
        decode(base64.b64encode(pickle.dumps(1.5)).decode())  # the first use, not measured
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        resident = peak_and_resident()[1]
        started = time.monotonic()
        try:
            outcome, detail = decode(text)
        except MemoryError:
            outcome, detail = "MemoryError", ""
        seconds = time.monotonic() - started
    grown = peak_and_resident()[0] - resident
    print(json.dumps({"name": name, "route": route, "size": len(data), "outcome": outcome,
                      "detail": detail[-160:], "grown": grown, "seconds": seconds}))


if __name__ == "__main__":
    import sys

    run_one(int(sys.argv[1]), sys.argv[2])
