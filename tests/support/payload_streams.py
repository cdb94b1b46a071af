"""Hand-made pickle streams and the reader's probe, shared by the payload reader's tests."""
import base64
import pickle
import struct

P2 = b"\x80\x02"
P4 = b"\x80\x04"
RECONSTRUCT = b"cnumpy.core.multiarray\n_reconstruct\n"
NDARRAY = b"cnumpy\nndarray\n"
SCALAR = b"cnumpy.core.multiarray\nscalar\n"
NESTING = "nests its containers more than 600 levels deep"


def J(n):
    return b"J" + struct.pack("<i", n)


def dtype(code):
    """dtype(code, False, True) as numpy writes it, without its state."""
    return b"cnumpy\ndtype\nU" + bytes([len(code)]) + code + b"\x89\x88\x87R"


def read(data):
    """The reader's value of the pickle `data`."""
    from solvarin_probe import plain_pickle

    return plain_pickle.read(base64.b64encode(data).decode())[0]


def refusal(data):
    """The pickle.UnpicklingError the reader raises for `data`, as text."""
    try:
        read(data)
    except pickle.UnpicklingError as error:
        return str(error)
    raise AssertionError("the reader took the payload")
