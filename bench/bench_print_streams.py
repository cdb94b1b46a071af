"""The toolkit's print (support::print) against the interpreter's print, into a file.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_print_streams.py
Both sides write the same 20,000 lines into a text file of their own, opened as open() opens
one (its buffer, its encoding), and flush it; each side's file must hold the same bytes. Our
side is the test module's plain C function over the toolkit's writer (a pybind11 dispatcher
in between alone costs about what print costs).
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

sys.path.insert(1, str(harness.BUILD / "test_python"))  # the toolkit's test module
from solvarin_probe import toolkit  # noqa: E402

LINES = harness.size(20_000, 100)
FOLDER = Path(harness.scratch("bench-print-streams-"))


def lines_into(name, say):
    path = FOLDER / name
    with open(path, "w") as stream:
        for index in range(LINES):
            say("a line number", index, file=stream)
        stream.flush()
    return path.read_bytes()


def build():
    bench = harness.Bench(__file__)
    bench.path(f"{LINES:,} lines into a file", lambda: lines_into("ours", toolkit.say),
               lambda: lines_into("peer", print), peer_label="print(..., file=stream)",
               rounds=7, sense=harness.OURS_PER_PEER,
               check=lambda a, b: a == b == b"".join(b"a line number %d\n" % index
                                                     for index in range(LINES)))
    return bench


if __name__ == "__main__":
    harness.main(build)
